/*
 * Drives one output port through an OutpChannel implementation that Attach picks from the port's
 * capabilities. Nearly every operation runs through Forward, which takes a reference on m_Guard,
 * checks that the device is still there, takes the implementation's lock if asked, makes the call
 * and gives the reference back. Detach closes that guard before it destroys the implementation, so
 * no call is left running inside it. Attach also keeps the port's descriptor in m_Function, and
 * several methods check capabilities or device type against that copy before they forward.
 */
#include "KvOutpChannel.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "Channel/Base/ChannelClassChoice.h"
#include "Channel/Base/OutpChannel.h"
#include "Channel/Base/PublicChannelChecks.h"
#include "Device/Core/Device.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvDevice.h"
#include "Xp/Base/XpRefCount.h"

namespace Kvapi {

namespace {

// Write and WriteEx refuse data in this state, and Detach puts the port in it before letting go.
constexpr int kOutpIdle = 1;
// A type and firmware whose FIFO holds a hidden reserve.
constexpr int kReserveType = 5295;
// Bytes taken off the reported FIFO size for that type with firmware version 1: 65536 is shown as
// 61424.
constexpr int kFifoReserve = 4112;
// The one device type whose SPI output takes an option.
constexpr int kSpiOptionType = 918;

// Both the address and the length must be multiples of 4, tested on their two lowest bits: a count
// of 188 passes, 190 does not.
bool Aligned(const void* p, int count)
{
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0 && (count & 3) == 0;
}

// A frequency truncated toward zero; out of range saturates and NaN gives 0, so that no
// reading is undefined.
template <class T>
T Truncated(double v)
{
    // NaN has to be caught first: it compares false with both limits and would reach the cast.
    if (std::isnan(v))
        return 0;
    if (v <= double(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // The test must include equality. The largest int64_t rounds up to 2 to the power 63 as a
    // double, and that value no longer fits the type.
    if (v >= double(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    // Within range the fraction is dropped: 474000000.9 gives 474000000 and -1.5 gives -1.
    return T(std::trunc(v));
}

} // namespace

KvOutpChannel::KvOutpChannel() = default;

// Any result but a timeout ends the loop, including KVAPI_E_NOT_ATTACHED for a channel that was
// never attached. The call names its class because the derived parts are already gone.
KvOutpChannel::~KvOutpChannel()
{
    // A timed-out detach leaves calls in flight: wait for them, in bounded steps, before
    // the guard and the implementation go.
    while (KvOutpChannel::Detach(1) == KVAPI_E_TIMEOUT) {
    }
}

// Checks the port, picks and creates an implementation, attaches it and only then stores it. Until
// that point it is a local variable, so every early return destroys it and leaves m_Impl empty.
KVAPI_RESULT KvOutpChannel::Attach(KvDevice* device, int port, bool probeOnly)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    Device* classic = nullptr;
    KvCaps caps;
    if (const KVAPI_RESULT r = CheckClassicPort(device, port, &classic, &caps); r != KVAPI_OK)
        return r;
    // Callers count ports from 1 and the implementation from 0, so port 1 becomes index 0.
    const int index = port - 1;
    // One of the three capabilities is enough; a port with none of them cannot be opened as an
    // output.
    if (!caps.Has(CAP_OUTPUT) && !caps.Has(CAP_IP) && !caps.Has(CAP_PHASENOISE))
        return KVAPI_E_NO_KV_OUTPUT;
    // A probe only reports whether the port could be had; no implementation is created and the
    // channel stays unattached.
    if (probeOnly)
        return ProbeClassicPort(*classic, index, caps, IOCONFIG_OUTPUT, KVAPI_E_NO_KV_OUTPUT);

    const OutpChannelClass kind =
        ChooseOutpChannelClass(caps, classic->HasCoreProxy(), classic->Category());
    if (kind == OutpChannelClass::None)
        return KVAPI_E_NOT_SUPPORTED;
    // The implementation gets the address of m_Detaching and so can see a detach begin. The flag
    // therefore has to outlive the implementation.
    std::unique_ptr<OutpChannel> impl = CreateOutpChannel(kind, classic, index, &m_Detaching);
    if (!impl)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = impl->Attach(classic);
    if (KvapiFailed(r))
        return r;
    m_Impl = std::move(impl);
    m_Function = PortFunction(*device, port);
    m_Detaching = false;
    // The guard is set up last, because calls that EnterUse lets in rely on m_Impl and m_Function
    // being filled.
    XpTakeRefCount(&m_Guard);
    // Passes on the implementation's own result, which may be a success code other than KVAPI_OK.
    return r;
}

// Closes the guard, brings the port to rest and destroys the implementation. It can be called
// again after a failure, and the destructor depends on that.
KVAPI_RESULT KvOutpChannel::Detach(int flags)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // Bit 1 resets the port and bit 2 lets its FIFO drain. The two contradict each other, so 3 is
    // refused; 0 does neither.
    if ((flags & 3) == 3)
        return KVAPI_E_INVALID_FLAGS;
    // Raised before the wait on the guard, so that calls still in progress can notice it through
    // the pointer the implementation holds.
    m_Detaching = true;
    // On a timeout m_Impl stays in place, because calls may still be using it, and m_Detaching
    // stays true until a later Attach clears it.
    if (const KVAPI_RESULT r = XpDetachRefCount(&m_Guard); r != KVAPI_OK)
        return r;
    if (flags & 2)
        m_Impl->WaitFifoEmpty();
    if (flags & 1)
        m_Impl->Reset(0);
    // Idle comes after the drain, so the data still queued is waited for first.
    m_Impl->SetTxControl(kOutpIdle);
    const KvCaps caps = m_Impl->GetCaps();
    // Only a port that can be both input and output gets this call, the same condition that
    // LedControl applies.
    if (caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT))
        m_Impl->LedControl(5);
    m_Impl.reset();
    return KVAPI_OK;
}

// The reference comes first, so that a detach cannot destroy m_Impl while it is used here. On
// failure no reference is kept, so LeaveUse belongs only after KVAPI_OK.
KVAPI_RESULT KvOutpChannel::EnterUse()
{
    if (const KVAPI_RESULT r = XpAddRef(&m_Guard); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Impl->CheckNotRemoved(); r != KVAPI_OK) {
        XpRelease(&m_Guard);
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvOutpChannel::LeaveUse()
{
    return XpRelease(&m_Guard);
}

// Runs one call on the implementation between EnterUse and LeaveUse. With locked set, the call
// also runs under the implementation's lock, and if the lock cannot be had the call is skipped and
// that error returned.
template <class F>
KVAPI_RESULT KvOutpChannel::Forward(bool locked, F&& call)
{
    if (const KVAPI_RESULT r = EnterUse(); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r = KVAPI_OK;
    if (!locked) {
        r = call(*m_Impl);
    } else if (r = m_Impl->Lock(); r == KVAPI_OK) {
        r = call(*m_Impl);
        m_Impl->Unlock();
    }
    // The reference is returned on both paths, also when locking failed. The result of the release
    // is dropped in favour of the call's own.
    LeaveUse();
    return r;
}

KVAPI_RESULT KvOutpChannel::GetDescriptor(HwFunctionDescriptor& descriptor)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    descriptor = m_Function;
    return KVAPI_OK;
}

KVAPI_RESULT KvOutpChannel::ClearFifo()
{
    // Mode 0 is also what Detach uses for its flag 1. Naming the class keeps a derived Reset from
    // running, so a derived ClearFifo can do its own work first.
    return KvOutpChannel::Reset(0);
}

KVAPI_RESULT KvOutpChannel::ClearFlags(int flags)
{
    return Forward(false, [&](OutpChannel& c) { return c.ClearFlags(flags); });
}

KVAPI_RESULT KvOutpChannel::GetExtTsRateBps(int& bps)
{
    const KvCaps& caps = m_Function.m_Caps;
    // Either capability will do. The test uses the stored descriptor, so an unsuitable port is
    // refused without taking a reference.
    if (!caps.Has(CAP_EXTTSRATE) && !caps.Has(CAP_EXTRATIO))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, [&](OutpChannel& c) { return c.GetExtTsRateBps(&bps); });
}

KVAPI_RESULT KvOutpChannel::GetFailsafeAlive(bool& alive)
{
    if (!m_Function.m_Caps.Has(CAP_FAILSAFE))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, [&](OutpChannel& c) { return c.GetFailsafeAlive(&alive); });
}

KVAPI_RESULT KvOutpChannel::GetFailsafeConfig(bool& enable, int& timeout)
{
    if (!m_Function.m_Caps.Has(CAP_FAILSAFE))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, [&](OutpChannel& c) { return c.GetFailsafeConfig(&enable, &timeout); });
}

KVAPI_RESULT KvOutpChannel::GetFifoLoad(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetFifoLoad(&bytes, 0); });
}

KVAPI_RESULT KvOutpChannel::GetFifoSize(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) {
        const KVAPI_RESULT r = c.GetFifoSize(&bytes);
        // The reserve is subtracted only from a size that was really read; after a failure bytes
        // is left as the implementation left it.
        if (!KvapiFailed(r) && m_Function.m_Device.m_TypeNumber == kReserveType &&
            m_Function.m_Device.m_FirmwareVersion == 1)
            bytes -= kFifoReserve;
        return r;
    });
}

KVAPI_RESULT KvOutpChannel::GetMaxFifoSize(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetMaxFifoSize(&bytes); });
}

KVAPI_RESULT KvOutpChannel::GetDefaultFifoSize(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetDefaultFifoSize(&bytes); });
}

KVAPI_RESULT KvOutpChannel::GetFlags(int& flags, int& latched)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetFlags(&flags, &latched); });
}

// The shorter forms call the full one and drop what the caller did not ask for. The locals need no
// starting value, as they are never read here.
KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value)
{
    int subValue;
    int64_t par0, par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value, int& subValue)
{
    int64_t par0, par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0)
{
    int64_t par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                                        int64_t& par1)
{
    // Set before any check, so a call that fails leaves -1 in all four outputs instead of old
    // values.
    value = subValue = -1;
    par0 = par1 = -1;
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckIoGroupForPort(m_Impl->GetCaps(), group); r != KVAPI_OK)
        return r;
    return Forward(false, [&](OutpChannel& c) {
        // The query fills local variables, and the caller's arguments change only once the result
        // has been accepted.
        int v = -1, s = -1;
        int64_t p0 = -1, p1 = -1;
        const KVAPI_RESULT r = c.GetIoConfig(group, &v, &s, &p0, &p1);
        if (KvapiFailed(r))
            return r;
        // A port now set as input has no direction an output channel could report, so the query is
        // refused and the outputs stay at -1.
        if (group == IOCONFIG_IODIR && v == IOCONFIG_INPUT)
            return KVAPI_E_NOT_SUPPORTED;
        value = v;
        subValue = s;
        par0 = p0;
        par1 = p1;
        return r;
    });
}

KVAPI_RESULT KvOutpChannel::GetSpiClock(int& hz)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetSpiClock(&hz); });
}

KVAPI_RESULT KvOutpChannel::QueryPortState(int& state, int& value)
{
    return Forward(false, [&](OutpChannel& c) { return c.QueryPortState(&state, &value); });
}

KVAPI_RESULT KvOutpChannel::GetTsRateBps(int& bps)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTsRateBps(&bps); });
}

KVAPI_RESULT KvOutpChannel::GetTsRateBps(KvFraction& bps)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTsRateBps(&bps); });
}

KVAPI_RESULT KvOutpChannel::GetTxControl(int& state)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTxControl(&state); });
}

KVAPI_RESULT KvOutpChannel::GetTxMode(int& mode, int& stuffing)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTxMode(&mode, &stuffing); });
}

KVAPI_RESULT KvOutpChannel::LedControl(int state)
{
    if (!ValidLedState(state))
        return KVAPI_E_INVALID_MODE;
    // The state was checked without the port; whether the port has both directions is asked of the
    // implementation itself, inside the guarded call.
    return Forward(false, [&](OutpChannel& c) {
        const KvCaps caps = c.GetCaps();
        if (!caps.Has(CAP_INPUT) || !caps.Has(CAP_OUTPUT))
            return KVAPI_E_NOT_SUPPORTED;
        return c.LedControl(state);
    });
}

KVAPI_RESULT KvOutpChannel::Reset(int mode)
{
    return Forward(true, [&](OutpChannel& c) { return c.Reset(mode); });
}

KVAPI_RESULT KvOutpChannel::SetFailsafeAlive()
{
    return Forward(false, [&](OutpChannel& c) { return c.SetFailsafeAlive(); });
}

KVAPI_RESULT KvOutpChannel::SetFailsafeConfig(bool enable, int timeout)
{
    return Forward(false, [&](OutpChannel& c) { return c.SetFailsafeConfig(enable, timeout); });
}

// Accepts multiples of 16 from 16 up to the port's maximum: 40 is refused because 8 is left over,
// while 48 goes on to the comparison with the maximum.
KVAPI_RESULT KvOutpChannel::SetFifoSize(int bytes)
{
    if (bytes < 16 || bytes % 16 != 0)
        return KVAPI_E_INVALID_SIZE;
    int max = 0;
    // This query takes and returns its own reference before the locked call below starts.
    if (const KVAPI_RESULT r = GetMaxFifoSize(max); KvapiFailed(r))
        return r;
    if (bytes > max)
        return KVAPI_E_INVALID_SIZE;
    return Forward(true, [&](OutpChannel& c) { return c.SetFifoSize(bytes); });
}

KVAPI_RESULT KvOutpChannel::SetFifoSizeMax()
{
    int max = 0;
    if (const KVAPI_RESULT r = GetMaxFifoSize(max); KvapiFailed(r))
        return r;
    // The maximum goes through the same checks as any other size, including the multiple of 16.
    return SetFifoSize(max);
}

KVAPI_RESULT KvOutpChannel::SetDefaultFifoSize()
{
    return Forward(true, [&](OutpChannel& c) { return c.SetDefaultFifoSize(); });
}

KVAPI_RESULT KvOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                        int64_t par1)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // The general check of group and value against the port comes first; the rules below concern
    // only the direction group.
    if (const KVAPI_RESULT r =
            CheckIoValueForPort(m_Impl->GetCaps(), m_Impl->HasCoreProxy(), group, value, subValue);
        r != KVAPI_OK)
        return r;
    if (group == IOCONFIG_IODIR) {
        // An output channel may not turn its own port into an input.
        if (value == IOCONFIG_INPUT)
            return KVAPI_E_INVALID_ARG;
        // For these four settings par0 must be a port number counted from 1. On a device with 4
        // ports, 1 to 4 pass while 0 and 5 are refused; with other settings par0 is not checked
        // here.
        const bool partnered = subValue == IOCONFIG_DBLBUF || subValue == IOCONFIG_LOOPS2L3 ||
                               subValue == IOCONFIG_LOOPS2TS || subValue == IOCONFIG_LOOPTHR;
        if (value == IOCONFIG_OUTPUT && partnered &&
            (par0 < 1 || par0 > m_Impl->GetPortCount()))
            return KVAPI_E_INVALID_ARG;
    }
    return Forward(true, [&](OutpChannel& c) {
        return c.SetIoConfig(group, value, subValue, par0, par1);
    });
}

KVAPI_RESULT KvOutpChannel::SetSpiClock(int hz)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetSpiClock(hz); });
}

KVAPI_RESULT KvOutpChannel::SetTsRateBps(int bps)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetTsRateBps(bps); });
}

KVAPI_RESULT KvOutpChannel::SetTsRateBps(int64_t num, int64_t den)
{
    // A rate over 0 has no value, so it is refused before the fraction is built.
    if (den == 0)
        return KVAPI_E_INVALID_ARG;
    const KvFraction rate = KvFraction(num, den).Normalized();
    return Forward(true, [&](OutpChannel& c) { return c.SetTsRateBps(rate); });
}

KVAPI_RESULT KvOutpChannel::SetTsRateRatio(int a, int b)
{
    // Setting a ratio needs CAP_EXTRATIO itself, whereas reading the external rate also accepts
    // CAP_EXTTSRATE.
    if (!m_Function.m_Caps.Has(CAP_EXTRATIO))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(true, [&](OutpChannel& c) { return c.SetTsRateRatio(a, b); });
}

KVAPI_RESULT KvOutpChannel::SetTxControl(int state)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetTxControl(state); });
}

KVAPI_RESULT KvOutpChannel::SetTxMode(int mode, int stuffing)
{
    // Bits 0x1000 and 0x10 may not be set together: 0x1012 is refused, 0x1002 passes. The test
    // sees the mode as the caller gave it, before the SDI defaults are added.
    if ((mode & 0x1010) == 0x1010)
        return KVAPI_E_INVALID_MODE;
    return Forward(true, [&](OutpChannel& c) {
        // Device type 918 refuses bit 0x20; all other types refuse 0x12 in the lowest five bits.
        // So 0x12 is refused everywhere except on type 918.
        if (m_Function.m_Device.m_TypeNumber == 918 ? (mode & 0x20) != 0 : (mode & 0x1F) == 0x12)
            return KVAPI_E_INVALID_MODE;
        if (mode & KVAPI_RXMODE_SDI) {
            // For SDI, bits 0x1F00 select a sub-mode. 0x1100 and 0x1200 are kept, and a mode
            // without any of these bits gets 0x1100. Only the local copy of mode changes.
            const int sub = mode & 0x1F00;
            if (sub != 0x1100 && sub != 0x1200)
                mode |= 0x1100;
            const KvCaps caps = c.GetCaps();
            // Each of the two SDI options is accepted only if the port has the matching
            // capability.
            if (((mode & KVAPI_RXMODE_SDI_HUFFMAN) && !caps.Has(CAP_HUFFMAN)) ||
                ((mode & KVAPI_RXMODE_SDI_NBO) && !caps.Has(CAP_SDI10BNBO)))
                return KVAPI_E_INVALID_MODE;
        }
        return c.SetTxMode(mode, stuffing);
    });
}

KVAPI_RESULT KvOutpChannel::SetTxPolarity(int polarity)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetTxPolarity(polarity); });
}

KVAPI_RESULT KvOutpChannel::Write(const uint8_t* buffer, int count, int high)
{
    // Must come before the conversion to uint32_t below, where -1 would turn into 4294967295
    // bytes.
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    return Forward(true, [&](OutpChannel& c) {
        int state = 0;
        const KVAPI_RESULT r = c.GetTxControl(&state);
        // Alignment matters only if the implementation asks for it. A misaligned buffer is then
        // reported ahead of an idle port or a failed state query; with an aligned buffer those two
        // decide the result.
        const bool misaligned = c.AlignedWrites() && !Aligned(buffer, count);
        if (!KvapiFailed(r) && state == kOutpIdle)
            return misaligned ? KVAPI_E_INVALID_BUF : KVAPI_E_IDLE;
        if (misaligned)
            return KVAPI_E_INVALID_BUF;
        if (KvapiFailed(r))
            return r;
        return c.Write(buffer, uint32_t(count), uint32_t(high));
    });
}

// Has no alignment test, unlike Write. A failed state query is reported before the idle check,
// since state means nothing after a failure.
KVAPI_RESULT KvOutpChannel::WriteEx(const uint8_t* value, int count, int third)
{
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    return Forward(true, [&](OutpChannel& c) {
        int state = 0;
        const KVAPI_RESULT r = c.GetTxControl(&state);
        if (KvapiFailed(r))
            return r;
        if (state == kOutpIdle)
            return KVAPI_E_IDLE;
        return c.WriteEx(value, count, third);
    });
}

// Modulator operations. The implementation checks the port's capabilities (TX_SFN for the
// single-frequency network, CM for channel modelling); nothing here holds the lock.

#define KV_MOD_FORWARD(call) Forward(false, [&](OutpChannel& outp) { return outp.call; })

KVAPI_RESULT KvOutpChannel::ClearSfnFlags()
{
    return KV_MOD_FORWARD(ClearSfnFlags());
}

KVAPI_RESULT KvOutpChannel::GetModLimit(int id, int& value)
{
    return KV_MOD_FORWARD(GetModLimit(id, &value));
}

KVAPI_RESULT KvOutpChannel::GetModLimitForPars(int id, const ModParsData& settings, int& value)
{
    return KV_MOD_FORWARD(GetModLimitForPars(id, settings, &value));
}

KVAPI_RESULT KvOutpChannel::GetIpPars(IpParsFixed* pars)
{
    // The helper works on the fixed record and gets the data through the full form below, so both
    // share one path to the implementation.
    return ReadFixedIpPars(pars, [this](IpPars* full) { return KvOutpChannel::GetIpPars(full); });
}

KVAPI_RESULT KvOutpChannel::GetIpPars(IpPars* pars)
{
    // A null pointer is refused here, before a reference is taken.
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    return KV_MOD_FORWARD(GetIpPars(pars));
}

KVAPI_RESULT KvOutpChannel::GetModControl(int& modType, int& parXtra0, int& parXtra1,
                                          int& parXtra2, const void*& pars)
{
    // The caller gets a pointer set by the implementation; no record is copied here.
    return KV_MOD_FORWARD(GetModControl(&modType, &parXtra0, &parXtra1, &parXtra2, &pars));
}

KVAPI_RESULT KvOutpChannel::GetOutputLevel(int& level)
{
    return KV_MOD_FORWARD(GetOutputLevel(&level));
}

// Both integer forms read the frequency as a double and truncate it. The local starts at 0, so a
// call that fails without writing a value gives 0 Hz.
KVAPI_RESULT KvOutpChannel::GetRfControl(int64_t& hz, int& lock)
{
    double exact = 0;
    const KVAPI_RESULT r = KvOutpChannel::GetRfControl(exact, lock);
    hz = Truncated<int64_t>(exact);
    return r;
}

KVAPI_RESULT KvOutpChannel::GetRfControl(int& hz, int& lock)
{
    double exact = 0;
    const KVAPI_RESULT r = KvOutpChannel::GetRfControl(exact, lock);
    // A frequency beyond the range of int is capped: 3000000000 Hz comes out as 2147483647, while
    // the 64-bit form returns it in full.
    hz = Truncated<int>(exact);
    return r;
}

KVAPI_RESULT KvOutpChannel::GetRfControl(double& hz, int& lock)
{
    return KV_MOD_FORWARD(GetRfControl(&hz, &lock));
}

KVAPI_RESULT KvOutpChannel::GetSfnControl(int& mode, int& offset)
{
    return KV_MOD_FORWARD(GetSfnControl(&mode, &offset));
}

KVAPI_RESULT KvOutpChannel::GetSfnTimeDiff(int& diff)
{
    return KV_MOD_FORWARD(GetSfnTimeDiff(&diff));
}

KVAPI_RESULT KvOutpChannel::GetSfnInfo(int64_t num, int64_t den, int& value)
{
    const KvFraction time = KvFraction(num, den).Normalized();
    return KV_MOD_FORWARD(GetSfnInfo(time, &value));
}

KVAPI_RESULT KvOutpChannel::GetSfnDelay(int& ns)
{
    return KV_MOD_FORWARD(GetSfnDelay(&ns));
}

KVAPI_RESULT KvOutpChannel::GetSfnStatus(int& status, int& errors)
{
    return KV_MOD_FORWARD(GetSfnStatus(&status, &errors));
}

KVAPI_RESULT KvOutpChannel::SetChannelModelling(bool enable, const KvCmPars& model)
{
    return KV_MOD_FORWARD(SetChannelModelling(enable, model));
}

KVAPI_RESULT KvOutpChannel::SetCustomRollOff(bool enable, const std::vector<KvRollOffCoef>& taps)
{
    return KV_MOD_FORWARD(SetCustomRollOff(enable, taps));
}

KVAPI_RESULT KvOutpChannel::SetIpPars(const IpParsFixed* pars)
{
    // Mirrors the reading side: the helper takes the fixed record and hands a full one to the
    // overload below.
    return WriteFixedIpPars(pars,
                            [this](const IpPars* full) { return KvOutpChannel::SetIpPars(full); });
}

KVAPI_RESULT KvOutpChannel::SetIpPars(const IpPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    return KV_MOD_FORWARD(SetIpPars(pars));
}

// ATSC 3.0 and ISDB-Tmm are modulated by the multi-PLP output channel only.
KVAPI_RESULT KvOutpChannel::SetModControl(const KvAtsc3Pars&)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvOutpChannel::SetModControl(const KvIsdbTmmPars&)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Each record goes to the modulator's operation for its standard.
#define KV_SET_MOD_CONTROL(Record, Op)                                                   \
    KVAPI_RESULT KvOutpChannel::SetModControl(Record& pars)                              \
    {                                                                                    \
        return KV_MOD_FORWARD(Op(pars));                                                 \
    }

// The const is part of the macro argument because KvCidPars is the one record passed by a
// non-const reference, and its definition must match that overload.
KV_SET_MOD_CONTROL(const KvAtsc3StltpPars, SetModControlType72)
KV_SET_MOD_CONTROL(const KvCmmbPars, SetModControlCmmb)
KV_SET_MOD_CONTROL(const KvDrmPars, SetModControlDrm)
KV_SET_MOD_CONTROL(const KvDvbC2Pars, SetModControlDvbC2)
KV_SET_MOD_CONTROL(KvCidPars, SetCidPars)
KV_SET_MOD_CONTROL(const KvDvbS2MisPars, SetModControlDvbS2Mis)
KV_SET_MOD_CONTROL(const KvDvbS2ModPars, SetModControlDvbS2)
KV_SET_MOD_CONTROL(const KvDvbTPars, SetModControlDvbT)
KV_SET_MOD_CONTROL(const KvDvbT2Pars, SetModControlDvbT2)
KV_SET_MOD_CONTROL(const KvIqDirectPars, SetModControlIq)
KV_SET_MOD_CONTROL(const KvIsdbsPars, SetModControlIsdbs)
KV_SET_MOD_CONTROL(const KvIsdbs3Pars, SetModControlIsdbs3)
KV_SET_MOD_CONTROL(const KvIsdbtPars, SetModControlIsdbt)

#undef KV_SET_MOD_CONTROL

KVAPI_RESULT KvOutpChannel::SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2)
{
    // The type and its three extra integers go on unchecked; the implementation judges them.
    return KV_MOD_FORWARD(SetModControl(modType, parXtra0, parXtra1, parXtra2));
}

KVAPI_RESULT KvOutpChannel::SetModTag(const uint8_t* tag)
{
    // The tag is a bare pointer with no length, so null is the only thing that can be checked
    // here.
    if (tag == nullptr)
        return KVAPI_E_INVALID_ARG;
    return KV_MOD_FORWARD(SetModTag(tag));
}

KVAPI_RESULT KvOutpChannel::SetMultiModConfig(int channels, int spacing)
{
    return KV_MOD_FORWARD(SetMultiModConfig(channels, spacing));
}

KVAPI_RESULT KvOutpChannel::SetOutputLevel(int level)
{
    return KV_MOD_FORWARD(SetOutputLevel(level));
}

KVAPI_RESULT KvOutpChannel::SetSampleRate(const KvFraction& hz)
{
    return KV_MOD_FORWARD(SetSampleRate(hz));
}

KVAPI_RESULT KvOutpChannel::SetSpiOption(int option)
{
    // The device type is tested first, so other devices answer KVAPI_E_NOT_SUPPORTED whatever the
    // option. Only 0 and 1 are valid after that.
    if (m_Function.m_Device.m_TypeNumber != kSpiOptionType)
        return KVAPI_E_NOT_SUPPORTED;
    if (option != 0 && option != 1)
        return KVAPI_E_INVALID_MODE;
    return KV_MOD_FORWARD(SetSpiOption(option));
}

KVAPI_RESULT KvOutpChannel::SetRfControl(int64_t hz)
{
    // The cast selects the double overload; without it the call would pick this same method and
    // never end. Whole hertz values stay exact up to 2 to the power 53.
    return KvOutpChannel::SetRfControl(double(hz));
}

KVAPI_RESULT KvOutpChannel::SetRfControl(double hz)
{
    return KV_MOD_FORWARD(SetRfControl(hz));
}

KVAPI_RESULT KvOutpChannel::SetRfControl(int hz)
{
    // Cast for the same reason as in the 64-bit form; a double holds every int exactly.
    return KvOutpChannel::SetRfControl(double(hz));
}

KVAPI_RESULT KvOutpChannel::SetRfMode(int mode)
{
    return KV_MOD_FORWARD(SetRfMode(mode));
}

KVAPI_RESULT KvOutpChannel::SetRfModeItem(int selector, int value)
{
    return KV_MOD_FORWARD(SetRfModeItem(selector, value));
}

KVAPI_RESULT KvOutpChannel::SetSfnAllowedTimeDiff(int diff)
{
    return KV_MOD_FORWARD(SetSfnAllowedTimeDiff(diff));
}

KVAPI_RESULT KvOutpChannel::SetSfnControl(int mode, int offset)
{
    return KV_MOD_FORWARD(SetSfnControl(mode, offset));
}

KVAPI_RESULT KvOutpChannel::SetSnr(int mode, int snr)
{
    return KV_MOD_FORWARD(SetSnr(mode, snr));
}

KVAPI_RESULT KvOutpChannel::GetSwModBufferStatus(bool& engine, int& a, int& b, int& c)
{
    // Forward takes no lock for this, so a status query does not wait here for a Write that is
    // holding it.
    return KV_MOD_FORWARD(GetSwModBufferStatus(&engine, &a, &b, &c));
}

KVAPI_RESULT KvOutpChannel::GetSwModBufferStatusNow(bool& engine, int& a, int& b, int& c, int& d)
{
    return KV_MOD_FORWARD(GetSwModBufferStatusNow(&engine, &a, &b, &c, &d));
}

#undef KV_MOD_FORWARD

} // namespace Kvapi
