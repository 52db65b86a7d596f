/*
 * Couples an output port with a software modulator: the base class drives the port, and m_Context
 * holds the modulator and, where there is one, the writer. Attach opens a real port and then
 * builds the context on it, while AttachVirtual builds the context alone and hands its output to a
 * caller's sink. After that, m_Context decides whether modulator calls are accepted, and m_Virtual
 * decides whether port calls go to the base class or are refused. Detach, ClearFifo and Reset take
 * the modulator to idle before they touch the port.
 */
#include "KvMplpOutpChannel.h"

#include <vector>

#include "Channel/Mplp/MplpContext.h"
#include "DeviceDescriptor.h"
#include "KvCaps.h"
#include "KvDevice.h"

namespace Kvapi {

namespace {

// Transmit state given to the context before its modulator is destroyed or the port behind it is
// cleared or reset.
constexpr int kMplpOutpIdle = 1;
// Port class written into the descriptor that AttachVirtual makes up, since no real port supplies
// one.
constexpr int kOutputClass = 2;
// Smallest port FIFO accepted, 256 KiB: SetFifoSize refuses 262143 and passes 262144 on to the
// base class.
constexpr int kMinFifoSize = 262144;

// What a port of the source device may offer for software modulation.
constexpr int kVirtualCaps[] = {CAP_TX_ATSC3,    CAP_TX_DVBC2, CAP_TX_DVBS2, CAP_TX_DVBT2,
                                CAP_TX_ISDBTMM, CAP_TX_T2MI,  CAP_TX_IQ,    CAP_CM};

// Gate for SetModControl(type, record). A typed overload whose constant is missing from this list
// compiles, but its calls end in KVAPI_E_NOT_SUPPORTED.
bool MultiPlpType(int type)
{
    switch (type) {
    case KVAPI_MOD_DVBT:
    case KVAPI_MOD_DVBT2:
    case KVAPI_MOD_DVBS2_MIS:
    case KVAPI_MOD_DVBC2:
    case KVAPI_MOD_ISDBTMM:
    case KVAPI_MOD_ATSC3:
    case KVAPI_MOD_ISDBS3:
        return true;
    default:
        return false;
    }
}

} // namespace

KvMplpOutpChannel::KvMplpOutpChannel() = default;

// The context was given a pointer to this channel, so it has to go while the channel is still
// whole, before the base destructor runs.
KvMplpOutpChannel::~KvMplpOutpChannel()
{
    // Flag 1 makes the base class reset the port rather than wait for its FIFO to drain.
    if (IsAttached())
        KvMplpOutpChannel::Detach(1);
    // Detach returns early when the modulator refuses to go idle, and then the context still
    // exists; this releases it in that case too.
    m_Context.reset();
}

// A virtual channel never attaches the base class, so m_Virtual has to count as well. Both attach
// methods test this, which keeps a channel from being real and virtual at once.
bool KvMplpOutpChannel::IsAttached() const
{
    return KvOutpChannel::IsAttached() || m_Virtual;
}

KVAPI_RESULT KvMplpOutpChannel::Attach(KvDevice* device, int port, bool probeOnly)
{
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    // The base class goes first because it fills m_Function, from which the context is built. A
    // probe ends here with the base class's answer and creates no context.
    const KVAPI_RESULT r = KvOutpChannel::Attach(device, port, probeOnly);
    if (KvapiFailed(r) || probeOnly)
        return r;
    m_Context = std::make_unique<MplpContext>(this, m_Function);
    return KVAPI_OK;
}

// Works out the capabilities, builds the context and installs the sink in local variables. The
// members change only after the last step that can fail, so a failed call leaves the channel
// unattached and free for another try.
KVAPI_RESULT KvMplpOutpChannel::AttachVirtual(KvDevice* source, MplpOutputFunc sink, void* context)
{
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    if (source == nullptr)
        return KVAPI_E_DEVICE;
    HwFunctionDescriptor port{};
    DeviceDescriptor device{};
    const bool described = source->GetDescriptor(&device) == KVAPI_OK;
    // A source with the no-device serial stands for no hardware at all: it need not be attached
    // and gets a fixed capability set instead of one read from ports.
    const bool noDevice = described && device.m_Serial == kNoDeviceSerial;
    KvCaps caps;
    if (noDevice) {
        // Without a device the whole table is granted except CAP_TX_DVBS2. The table includes
        // CAP_TX_T2MI, so the extra step for T2-MI is needed only in the other branch.
        for (int cap : kVirtualCaps)
            if (cap != CAP_TX_DVBS2)
                caps = KvCaps::Or(caps, KvCaps::FromIndex(cap));
    } else {
        // A real source must both describe itself and be attached, as its ports are read next.
        if (!described || !source->IsAttached())
            return KVAPI_E_DEVICE;
        port.m_Device = device;
        // Ask for the count first, then for the records.
        int count = 0;
        source->GetHwFuncDescs(0, &count, nullptr);
        // A count of zero or less gives an empty vector, and then the second query is skipped and
        // no capability is collected.
        std::vector<HwFunctionDescriptor> functions(static_cast<size_t>(count > 0 ? count : 0));
        KvCaps all;
        if (!functions.empty() &&
            source->GetHwFuncDescs(int(functions.size()), &count, functions.data()) == KVAPI_OK) {
            // The second query writes count again, so the loop is bounded by the vector too: with
            // room for 3 records and a count of 5, only 3 are read.
            for (int i = 0; i < count && i < int(functions.size()); ++i)
                all = KvCaps::Or(all, functions[size_t(i)].m_Caps);
        }
        // The capabilities of the device's ports are merged first and then cut down to the table,
        // so one port may supply CAP_TX_IQ and another CAP_CM.
        for (int cap : kVirtualCaps)
            if (all.Has(cap))
                caps = KvCaps::Or(caps, KvCaps::FromIndex(cap));
        // T2-MI is granted along with DVB-T2 even if no port reports it: ports offering
        // CAP_TX_DVBT2 and CAP_CM give those two plus CAP_TX_T2MI.
        if (caps.Has(CAP_TX_DVBT2))
            caps = KvCaps::Or(caps, KvCaps::FromIndex(CAP_TX_T2MI));
    }
    port.m_PortClass = kOutputClass;
    port.m_Caps = caps;
    port.m_ClassIndex = 0;
    // The null channel pointer marks the difference from Attach: there is no port channel behind
    // this context, and its output goes to the sink set next.
    auto ctx = std::make_unique<MplpContext>(nullptr, port);
    if (const KVAPI_RESULT r = ctx->Modulator().SetOutput(sink, context); KvapiFailed(r))
        return r;
    m_Function = port;
    m_Context = std::move(ctx);
    m_Virtual = true;
    return KVAPI_OK;
}

// Stops the modulator, destroys the context and then releases the port, in that order, because the
// context refers to this channel. The flags matter to the port only; a virtual channel ignores
// them.
KVAPI_RESULT KvMplpOutpChannel::Detach(int flags)
{
    if (m_Context) {
        // If the modulator does not go idle, nothing has been released yet and the channel stays
        // attached, so the caller can call again.
        if (const KVAPI_RESULT r = m_Context->SetTxControl(kMplpOutpIdle); KvapiFailed(r))
            return r;
        m_Context.reset();
    }
    if (!m_Virtual) {
        // The port can fail to detach, for example by a timeout, after the context is gone. A
        // repeated call then skips the modulator step and goes straight to the port.
        if (const KVAPI_RESULT r = KvOutpChannel::Detach(flags); KvapiFailed(r))
            return r;
    }
    m_Virtual = false;
    return KVAPI_OK;
}

// The base version asks for an attached port, which a virtual channel lacks. This one hands out
// m_Function, filled by either attach method.
KVAPI_RESULT KvMplpOutpChannel::GetDescriptor(HwFunctionDescriptor& descriptor)
{
    descriptor = m_Function;
    return KVAPI_OK;
}

// Own operations.

KVAPI_RESULT KvMplpOutpChannel::GetFifoFree(int fifo, int& bytes)
{
    // The forms that take a fifo number ask the modulator about its own input FIFOs. The forms
    // without one, further down, ask about the port's FIFO.
    return m_Context ? m_Context->Modulator().GetFifoFree(fifo, &bytes) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvMplpOutpChannel::GetFifoLoad(int fifo, int& bytes)
{
    return m_Context ? m_Context->Modulator().GetFifoLoad(fifo, &bytes) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvMplpOutpChannel::GetFifoSize(int fifo, int& bytes)
{
    return m_Context ? m_Context->Modulator().GetFifoSize(fifo, &bytes) : KVAPI_E_NOT_ATTACHED;
}

// The status pointer is untyped, so the compiler cannot check it: the caller must pass the record
// that belongs to this standard.
KVAPI_RESULT KvMplpOutpChannel::GetDvbC2Status(void* status)
{
    return m_Context ? m_Context->Modulator().GetDvbC2Status(status) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvMplpOutpChannel::GetDvbS2MisStatus(void* status)
{
    return m_Context ? m_Context->Modulator().GetDvbS2MisStatus(status) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvMplpOutpChannel::GetDvbT2Status(void* output0)
{
    // Room for the second output's record, which the caller does not want.
    alignas(16) uint8_t discarded[1024];
    return GetDvbT2Status(output0, discarded);
}

KVAPI_RESULT KvMplpOutpChannel::GetDvbT2Status(void* output0, void* output1)
{
    return m_Context ? m_Context->Modulator().GetDvbT2Status(output0, output1)
                     : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvMplpOutpChannel::SetChannelModelling(bool enable, const void* set, int channel)
{
    if (!m_Context)
        return KVAPI_E_NOT_ATTACHED;
    // Caps come from the context, so a virtual channel has channel modelling only if AttachVirtual
    // granted CAP_CM.
    if (!m_Context->Caps().Has(CAP_CM))
        return KVAPI_E_NOT_SUPPORTED;
    return m_Context->Modulator().SetChannelModelling(enable, set, channel);
}

KVAPI_RESULT KvMplpOutpChannel::QueueAtsc3Setting(int64_t value)
{
    if (!m_Context)
        return KVAPI_E_NOT_ATTACHED;
    // One 64-bit value carries two 32-bit numbers, the upper half first: 0x0000000500000007 is
    // queued as 5 and 7. The lower half is read as signed, so 0xFFFFFFFF there becomes -1.
    return m_Context->Modulator().QueueAtsc3Setting(int32_t(value >> 32), int32_t(value));
}

KVAPI_RESULT KvMplpOutpChannel::WriteData(int fifo, const uint8_t* data, int length)
{
    return m_Context ? m_Context->Modulator().WriteData(fifo, data, length) : KVAPI_E_NOT_ATTACHED;
}

// Without a time stamp the packet carries the fraction 0/1, whose denominator passes the zero test
// in the full form.
KVAPI_RESULT KvMplpOutpChannel::WritePacket(int fifo, const uint8_t* data, int length)
{
    return WritePacket(fifo, data, length, 0, 1);
}

KVAPI_RESULT KvMplpOutpChannel::WritePacket(int fifo, const uint8_t* data, int length,
                                            int64_t num, int64_t den)
{
    if (!m_Context)
        return KVAPI_E_NOT_ATTACHED;
    // A time stamp over 0 is no time at all.
    if (den == 0)
        return KVAPI_E_INVALID_ARG;
    return m_Context->Modulator().WritePacket(fifo, data, length, KvFraction(num, den).Normalized());
}

// The typed overloads below end up here. The attachment is tested before the type, so an
// unattached channel answers KVAPI_E_NOT_ATTACHED even for a type it would refuse.
KVAPI_RESULT KvMplpOutpChannel::SetModControl(int type, const void* record)
{
    if (!m_Context)
        return KVAPI_E_NOT_ATTACHED;
    if (!MultiPlpType(type))
        return KVAPI_E_NOT_SUPPORTED;
    return m_Context->SetModControl(type, record);
}

// The record travels on as an untyped pointer, so the constant beside it is all that tells the
// context what it points to. Each pair of constant and parameter type must match.
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvAtsc3Pars& p) { return SetModControl(KVAPI_MOD_ATSC3, &p); }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvDvbC2Pars& p) { return SetModControl(KVAPI_MOD_DVBC2, &p); }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvDvbS2MisPars& p)
{
    return SetModControl(KVAPI_MOD_DVBS2_MIS, &p);
}
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvDvbTPars& p) { return SetModControl(KVAPI_MOD_DVBT, &p); }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvDvbT2Pars& p) { return SetModControl(KVAPI_MOD_DVBT2, &p); }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvIsdbs3Pars& p) { return SetModControl(KVAPI_MOD_ISDBS3, &p); }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvIsdbTmmPars& p)
{
    return SetModControl(KVAPI_MOD_ISDBTMM, &p);
}
// The single-stream standards are not the multi-PLP modulator's.
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvAtsc3StltpPars&) { return KVAPI_E_NOT_SUPPORTED; }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvCmmbPars&) { return KVAPI_E_NOT_SUPPORTED; }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvDrmPars&) { return KVAPI_E_NOT_SUPPORTED; }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvDvbS2ModPars&) { return KVAPI_E_NOT_SUPPORTED; }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvIqDirectPars&) { return KVAPI_E_NOT_SUPPORTED; }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvIsdbsPars&) { return KVAPI_E_NOT_SUPPORTED; }
KVAPI_RESULT KvMplpOutpChannel::SetModControl(const KvIsdbtPars&) { return KVAPI_E_NOT_SUPPORTED; }
// Plain integers are refused too: this channel takes modulation parameters only as a record.
KVAPI_RESULT KvMplpOutpChannel::SetModControl(int, int, int, int) { return KVAPI_E_NOT_SUPPORTED; }

KVAPI_RESULT KvMplpOutpChannel::SetModControl(KvCidPars& p)
{
    if (!m_Context)
        return KVAPI_E_NOT_ATTACHED;
    // These parameters belong to the port, not the modulator, so a virtual channel has nowhere to
    // send them.
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetModControl(p);
}

KVAPI_RESULT KvMplpOutpChannel::GetModControl(int& type, int& parXtra0, int& parXtra1,
                                              int& parXtra2, const void*& record)
{
    if (!m_Context)
        return KVAPI_E_NOT_ATTACHED;
    // The modulator reports only a type and a record, so the three extra integers are set to -1
    // rather than left unset.
    parXtra0 = parXtra1 = parXtra2 = -1;
    return m_Context->Modulator().GetModControl(&type, &record);
}

// Overrides that involve the modulator.

KVAPI_RESULT KvMplpOutpChannel::SetTxControl(int state)
{
    // The state goes to the context, and the base class's SetTxControl is not called from here.
    return m_Context ? m_Context->SetTxControl(state) : KVAPI_E_NOT_ATTACHED;
}

// The modulator goes idle before the port's FIFO is emptied, and if that fails the FIFO is left
// alone. For a virtual channel, going idle is the whole job.
KVAPI_RESULT KvMplpOutpChannel::ClearFifo()
{
    if (m_Context) {
        if (const KVAPI_RESULT r = m_Context->SetTxControl(kMplpOutpIdle); KvapiFailed(r))
            return r;
    }
    return m_Virtual ? KVAPI_OK : KvOutpChannel::ClearFifo();
}

KVAPI_RESULT KvMplpOutpChannel::Reset(int mode)
{
    if (m_Context) {
        if (const KVAPI_RESULT r = m_Context->SetTxControl(kMplpOutpIdle); KvapiFailed(r))
            return r;
    }
    // The mode concerns only the port; the modulator is taken to idle whatever its value.
    return m_Virtual ? KVAPI_OK : KvOutpChannel::Reset(mode);
}

KVAPI_RESULT KvMplpOutpChannel::ClearFlags(int flags)
{
    if (m_Context) {
        m_Context->Modulator().ClearIsdbTmmMuxFlags(flags);
        // Only bit 2 concerns the writer, which may also be absent: flags of 1 skip it, while 2 or
        // 3 reach it.
        if ((flags & 2) && m_Context->Writer() != nullptr)
            m_Context->Writer()->ClearFlags(flags);
    }
    return m_Virtual ? KVAPI_OK : KvOutpChannel::ClearFlags(flags);
}

// Merges the flags of up to three sources with OR: the modulator's multiplexer, the writer and the
// port. If the first reports 1 and the port 4, the caller sees 5.
KVAPI_RESULT KvMplpOutpChannel::GetFlags(int& flags, int& latched)
{
    flags = latched = 0;
    KVAPI_RESULT writeError = KVAPI_OK;
    if (m_Context) {
        int f = 0, l = 0;
        // A multiplexer that cannot report its status just adds no flags; the call goes on.
        if (!KvapiFailed(m_Context->Modulator().GetIsdbTmmMuxStatus(&f, &l))) {
            flags |= f;
            latched |= l;
        }
        if (AsyncWriter* w = m_Context->Writer(); w != nullptr) {
            if (w->GetFlags(f, l) == KVAPI_OK) {
                flags |= f;
                latched |= l;
            }
            writeError = w->WriteError();  // samples the port refused
        }
    }
    // The write error is kept back until the flags are complete, so the caller gets valid flags
    // together with a failing result.
    if (m_Virtual)
        return writeError;
    int f = 0, l = 0;
    // A failure of the port takes precedence over the writer's error.
    if (const KVAPI_RESULT r = KvOutpChannel::GetFlags(f, l); KvapiFailed(r))
        return r;
    flags |= f;
    latched |= l;
    return writeError;
}

// Adds a lower limit to the base class's rules: 262150 passes the test here but is refused there,
// as it is not a multiple of 16.
KVAPI_RESULT KvMplpOutpChannel::SetFifoSize(int bytes)
{
    if (m_Virtual)
        return KVAPI_E_NOT_SUPPORTED;
    if (bytes < kMinFifoSize)
        return KVAPI_E_INVALID_SIZE;
    return KvOutpChannel::SetFifoSize(bytes);
}

// Refused: the modulator owns the rate and the data path.

KVAPI_RESULT KvMplpOutpChannel::SetTsRateBps(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvMplpOutpChannel::SetTsRateBps(int64_t, int64_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvMplpOutpChannel::SetTsRateRatio(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Data enters through WriteData or WritePacket, which name a modulator FIFO.
KVAPI_RESULT KvMplpOutpChannel::Write(const uint8_t*, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The rest: the port's, which a virtual channel does not have.

KVAPI_RESULT KvMplpOutpChannel::GetExtTsRateBps(int& bps)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetExtTsRateBps(bps);
}

KVAPI_RESULT KvMplpOutpChannel::GetFailsafeAlive(bool& alive)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetFailsafeAlive(alive);
}

KVAPI_RESULT KvMplpOutpChannel::GetFailsafeConfig(bool& enable, int& timeout)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetFailsafeConfig(enable, timeout);
}

KVAPI_RESULT KvMplpOutpChannel::GetFifoLoad(int& bytes)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetFifoLoad(bytes);
}

KVAPI_RESULT KvMplpOutpChannel::GetFifoSize(int& bytes)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetFifoSize(bytes);
}

KVAPI_RESULT KvMplpOutpChannel::GetMaxFifoSize(int& bytes)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetMaxFifoSize(bytes);
}

KVAPI_RESULT KvMplpOutpChannel::GetDefaultFifoSize(int& bytes)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetDefaultFifoSize(bytes);
}

KVAPI_RESULT KvMplpOutpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                                            int64_t& par1)
{
    // A virtual channel leaves the output arguments untouched, whereas the base class first sets
    // them to -1.
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED
                     : KvOutpChannel::GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvMplpOutpChannel::GetSpiClock(int& hz)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetSpiClock(hz);
}

KVAPI_RESULT KvMplpOutpChannel::QueryPortState(int& state, int& value)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::QueryPortState(state, value);
}

KVAPI_RESULT KvMplpOutpChannel::GetTsRateBps(int& bps)
{
    // The rate of a real port can be read here although the setters above refuse to change it.
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetTsRateBps(bps);
}

KVAPI_RESULT KvMplpOutpChannel::GetTsRateBps(KvFraction& bps)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetTsRateBps(bps);
}

KVAPI_RESULT KvMplpOutpChannel::GetTxControl(int& state)
{
    // Reads the state of the port, not that of the modulator.
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetTxControl(state);
}

KVAPI_RESULT KvMplpOutpChannel::GetTxMode(int& mode, int& stuffing)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::GetTxMode(mode, stuffing);
}

KVAPI_RESULT KvMplpOutpChannel::LedControl(int state)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::LedControl(state);
}

KVAPI_RESULT KvMplpOutpChannel::SetFailsafeAlive()
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetFailsafeAlive();
}

KVAPI_RESULT KvMplpOutpChannel::SetFailsafeConfig(bool enable, int timeout)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetFailsafeConfig(enable, timeout);
}

KVAPI_RESULT KvMplpOutpChannel::SetFifoSizeMax()
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetFifoSizeMax();
}

KVAPI_RESULT KvMplpOutpChannel::SetDefaultFifoSize()
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetDefaultFifoSize();
}

KVAPI_RESULT KvMplpOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                            int64_t par1)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED
                     : KvOutpChannel::SetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvMplpOutpChannel::SetSpiClock(int hz)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetSpiClock(hz);
}

KVAPI_RESULT KvMplpOutpChannel::SetTxMode(int mode, int stuffing)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetTxMode(mode, stuffing);
}

KVAPI_RESULT KvMplpOutpChannel::SetTxPolarity(int polarity)
{
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::SetTxPolarity(polarity);
}

KVAPI_RESULT KvMplpOutpChannel::WriteEx(const uint8_t* value, int count, int third)
{
    // Unlike Write, this call does reach a real port.
    return m_Virtual ? KVAPI_E_NOT_SUPPORTED : KvOutpChannel::WriteEx(value, count, third);
}

} // namespace Kvapi
