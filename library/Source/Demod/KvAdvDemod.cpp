/*
 * Gives callers one interface to several demodulator implementations, for a device port or for
 * samples the application supplies. Attach picks the implementation from the device kind and port
 * capabilities: either m_Adv is set, or m_Classic or m_Channel is set with m_Active pointing at
 * it. AttachSampleSource always uses m_Classic. The forwarded calls then run through Forward,
 * which counts the call in m_Guard, checks exclusive access and takes m_Lock where asked, before a
 * lambda calls the chosen implementation. Detach gives up m_Guard before it deletes the
 * implementations, so a forwarded call does not lose its object halfway.
 */
#include "KvAdvDemod.h"

#include <vector>

#include "Bb2/KvBb2Device.h"
#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Base/PublicChannelChecks.h"
#include "Demod/AdvDemod.h"
#include "Demod/AdvDemod_Bb2.h"
#include "Demod/Bb2AdvSdrRx.h"
#include "Device/Core/Device.h"
#include "KvChannelCodes.h"
#include "KvDevice.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Base/XpRefCount.h"

namespace Kvapi {

namespace {

// A descriptor with this serial lets AttachSampleSource go on without an attached device, using
// the fixed placeholder capabilities below.
constexpr int64_t kAdvNoDeviceSerial = int64_t(0xFFFFFFFF13579BDFull);

// What samples of the application can be demodulated with, by the device's functions.
constexpr int kAdvSourceCaps[] = {CAP_DEMOD,   CAP_RX_ADV,   CAP_RX_ADV_A3, CAP_RX_ADV_BASIC,
                                  CAP_RX_ADV_T2, CAP_RX_ATSC3, CAP_RX_DVBC2, CAP_RX_DVBT,
                                  CAP_RX_DVBT2, CAP_RX_IQ,    CAP_RX_ISDBT, CAP_RX_T2MI};
// Stands in for the capabilities of a device's functions when there is no device. CAP_RX_ADV in
// the list is what lets the set pass AdvHasAdvanced.
constexpr int kAdvPlaceholderCaps[] = {CAP_DEMOD, CAP_RX_ADV, CAP_RX_ATSC3, CAP_RX_DVBT2, CAP_RX_IQ, CAP_RX_T2MI};

// Joins the capabilities in the half-open range from first to last, so last itself is not read.
KvCaps AdvCapsOf(const int* first, const int* last)
{
    KvCaps caps;
    for (const int* c = first; c != last; ++c)
        caps.OrAssign(KvCaps::FromIndex(*c));
    return caps;
}

// One of the four is enough; AttachSampleSource refuses a capability set that has none of them.
bool AdvHasAdvanced(const KvCaps& caps)
{
    return caps.Has(CAP_RX_ADV) || caps.Has(CAP_RX_ADV_A3) || caps.Has(CAP_RX_ADV_BASIC) || caps.Has(CAP_RX_ADV_T2);
}

// count is the room in the target on entry and the number of entries on success. With five
// entries, a count of 8 copies five and sets count to 5, while a count of 3 returns
// KVAPI_E_BUF_TOO_SMALL and leaves count at 3.
template <class T>
KVAPI_RESULT AdvCopyOut(const std::vector<T>& from, int& count, T* to)
{
    if (count < int(from.size()))
        return KVAPI_E_BUF_TOO_SMALL;
    // A null target is an error only if there is something to copy; an empty list succeeds and
    // sets count to 0.
    if (!from.empty() && to == nullptr)
        return KVAPI_E_INVALID_BUF;
    for (size_t i = 0; i < from.size(); ++i)
        to[i] = from[i];
    count = int(from.size());
    return KVAPI_OK;
}

bool AdvFitsBool(int32_t type) { return type == KvStatistic::kBool; }
bool AdvFitsInt(int32_t type) { return type == KvStatistic::kInt; }
// Integer statistics may also be read as double, because OneStatistic converts them.
bool AdvFitsDouble(int32_t type) { return type == KvStatistic::kDouble || type == KvStatistic::kInt; }

} // namespace

// A constructor returns no code, so a mutex that could not be made shows up later, when Lock,
// Unlock or a locking Forward returns KVAPI_E_OUT_OF_MEM.
KvAdvDemod::KvAdvDemod()
{
    m_Descriptor.m_Caps.Clear();
    m_Lock = Xp::Instance().CreateMutex();
    if (m_Lock != nullptr)
        m_Lock->Create();
}

// Only a timeout repeats the loop, so an object that is not attached leaves it at once with
// KVAPI_E_NOT_ATTACHED. Flag 1 makes Detach also reset an implementation held exclusively. The
// mutex is closed last, when no implementation is left.
KvAdvDemod::~KvAdvDemod()
{
    // A timed-out detach leaves calls in flight: they end before anything goes.
    while (Detach(1) == KVAPI_E_TIMEOUT) {
    }
    DeleteImplementations();
    if (m_Lock != nullptr)
        m_Lock->Close();
}

// m_Active owns nothing and points into m_Channel or m_Classic, so it is cleared before they go.
// Calling this with nothing set is harmless, which lets Attach, Detach and the destructor share
// it.
void KvAdvDemod::DeleteImplementations()
{
    m_Active = nullptr;
    m_Adv.reset();
    m_Channel.reset();
    m_Classic.reset();
}

// This is the mutex Forward takes for Reset, Tune and SetDemodPars, among others. Holding it keeps
// those calls from other threads waiting, but calls forwarded without the lock, such as GetPars
// and SetPars, still run.
KVAPI_RESULT KvAdvDemod::Lock()
{
    return m_Lock == nullptr ? KVAPI_E_OUT_OF_MEM : m_Lock->Lock();
}

KVAPI_RESULT KvAdvDemod::Unlock()
{
    return m_Lock == nullptr ? KVAPI_E_OUT_OF_MEM : m_Lock->Unlock();
}

// Only a call that got KVAPI_OK here may go on to LeaveUse; on failure the reference has already
// been returned. A sample source is not counted, since AttachSampleSource never takes the guard,
// and it has no device that could be removed.
KVAPI_RESULT KvAdvDemod::EnterUse()
{
    if (m_SampleSource)
        return KVAPI_OK;
    if (const KVAPI_RESULT r = XpAddRef(&m_Guard); r != KVAPI_OK)
        return r;
    // After this test at least one of m_Adv and m_Active is set, which is why the lambdas given to
    // Forward use them without a null check.
    const KVAPI_RESULT r = m_Adv != nullptr ? m_Adv->CheckNotRemoved()
                           : m_Active != nullptr ? m_Active->CheckNotRemoved()
                                                 : KVAPI_E_NOT_ATTACHED;
    if (r != KVAPI_OK)
        XpRelease(&m_Guard);
    return r;
}

KVAPI_RESULT KvAdvDemod::LeaveUse()
{
    return m_SampleSource ? KVAPI_OK : XpRelease(&m_Guard);
}

bool KvAdvDemod::IsExclusive()
{
    if (m_Adv != nullptr)
        return m_Adv->IsExclusive();
    return m_Active != nullptr && m_Active->IsExclusive();
}

// Every path after EnterUse must reach LeaveUse, so errors are kept in r instead of being returned
// early. The exclusive test is waived for a sample source, which has no port to share. If the
// mutex cannot be taken, the call is not made and the lock error is returned.
template <class F>
KVAPI_RESULT KvAdvDemod::Forward(bool exclusive, bool lock, F&& call)
{
    if (const KVAPI_RESULT r = EnterUse(); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r;
    if (exclusive && !m_SampleSource && !IsExclusive())
        r = KVAPI_E_EXCL_ACCESS_REQD;
    else if (!lock)
        r = call();
    else if (m_Lock == nullptr)
        r = KVAPI_E_OUT_OF_MEM;
    else if (r = m_Lock->Lock(); r == KVAPI_OK) {
        // The result of the call is what the caller gets; those of Unlock and LeaveUse are dropped
        // so that they cannot hide it.
        r = call();
        m_Lock->Unlock();
    }
    LeaveUse();
    return r;
}

// Does not count itself in m_Guard, and gives a default KvCaps when nothing is attached; callers
// test Attached first.
KvCaps KvAdvDemod::PortCaps()
{
    if (m_Adv != nullptr)
        return m_Adv->GetCaps();
    return m_Active != nullptr ? m_Active->GetCaps() : KvCaps();
}

// Returns the copy stored while attaching and does not ask the device again.
KVAPI_RESULT KvAdvDemod::GetDescriptor(HwFunctionDescriptor& descriptor)
{
    if (!Attached())
        return KVAPI_E_NOT_ATTACHED;
    descriptor = m_Descriptor;
    return KVAPI_OK;
}

// Answers for Attach with probeOnly set, and creates no implementation. Ports count from 1 here
// and in the Bb2 calls, while the classic device calls take a zero-based index, so port 1 becomes
// 0 there.
KVAPI_RESULT KvAdvDemod::Probe(KvDevice& device, int port, const KvCaps& caps)
{
    Device* classic = device.GetDevice();
    KvBb2Device* bb2 = device.GetBb2Device();
    // Only a port that can be both input and output needs its direction read; it must currently be
    // set to input.
    if (caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT)) {
        IoConfigRecord rec{port, IOCONFIG_IODIR, -1, -1, -1, -1};
        const KVAPI_RESULT r = bb2 != nullptr ? bb2->GetIoConfig(rec)
                                              : classic->GetIoConfigValue(port - 1, IOCONFIG_IODIR, &rec.m_Value);
        if (KvapiFailed(r))
            return r;
        if (rec.m_Value != IOCONFIG_INPUT)
            return KVAPI_E_NO_KV_INPUT;
    }
    if (bb2 != nullptr)
        return Bb2AdvSdrRx::ProbePort(bb2, port);
    // The order matches that in Attach, so the probe asks the same implementation that would be
    // attached.
    if (classic->HasCoreProxy() && caps.Has(CAP_RX_IQ))
        return AdvDemod_Bb2::ProbePort(classic, port);
    return classic->ProbePortAccess(port - 1);
}

// Nothing is stored until the checks have passed, so a refused attach leaves the object as it was.
// Non-exclusive use is refused even for a probe.
KVAPI_RESULT KvAdvDemod::Attach(KvDevice& device, int port, bool exclusive, bool probeOnly)
{
    if (Attached())
        return KVAPI_E_ATTACHED;
    if (!device.IsAttached())
        return KVAPI_E_DEVICE;
    Device* classic = device.GetDevice();
    KvBb2Device* bb2 = device.GetBb2Device();
    if (bb2 == nullptr && classic == nullptr)
        return KVAPI_E_DEVICE;
    if (bb2 == nullptr)
        if (const KVAPI_RESULT r = classic->CheckFirmwareStatus(); KvapiFailed(r))
            return r;
    // Valid ports run from 1 to ports. On a device with four ports, 0 and 5 are refused, and port
    // 4 reads its capabilities at index 3.
    const int ports = bb2 != nullptr ? bb2->NumPorts() : classic->PortCount();
    if (port < 1 || port > ports)
        return KVAPI_E_NO_SUCH_PORT;
    const KvCaps caps = bb2 != nullptr ? bb2->GetPortCaps(port - 1) : classic->GetPortCaps(port - 1);
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (!caps.Has(CAP_INPUT) && !caps.Has(CAP_IP))
        return KVAPI_E_NO_KV_INPUT;
    if (probeOnly)
        return Probe(device, port, caps);

    // This result stands if no branch below matches: a classic device with a core proxy whose port
    // has neither CAP_RX_IQ nor CAP_RX_ATSC3. CAP_RX_IQ is tested first, so a port with both gets
    // AdvDemod_Bb2.
    KVAPI_RESULT r = KVAPI_E_NOT_SUPPORTED;
    if (bb2 != nullptr) {
        auto adv = std::make_unique<Bb2AdvSdrRx>();
        r = adv->Attach(bb2, port, true);
        // Stored even if the attach failed; the common failure path below deletes it.
        m_Adv = std::move(adv);
    } else if (classic->HasCoreProxy() && caps.Has(CAP_RX_IQ)) {
        auto adv = std::make_unique<AdvDemod_Bb2>();
        r = adv->Attach(classic, port, true);
        m_Adv = std::move(adv);
    } else if (classic->HasCoreProxy() && caps.Has(CAP_RX_ATSC3)) {
        m_Channel.reset(CreateDemodInpChannel_Bb2(classic, port - 1));
        // No variant of the factory serves the port.
        r = m_Channel != nullptr ? m_Channel->AttachDemod(classic, true, true) : KVAPI_E_NOT_SUPPORTED;
        m_Active = m_Channel.get();
    } else if (!classic->HasCoreProxy()) {
        m_Classic = std::make_unique<AdvDemod>(port - 1);
        r = m_Classic->AttachDevice(classic, true);
        m_Active = m_Classic.get();
    }
    if (KvapiFailed(r)) {
        DeleteImplementations();
        return r;
    }
    // The eight spare entries leave room for more functions than ports: four ports give 12
    // entries. The loop stops at the vector's size even if count is larger.
    std::vector<HwFunctionDescriptor> functions(size_t(ports) + 8);
    int count = 0;
    // A failed listing does not fail the attach. If several functions name this port, the last one
    // is kept.
    if (device.GetHwFuncDescs(int(functions.size()), &count, functions.data()) == KVAPI_OK)
        for (int i = 0; i < count && i < int(functions.size()); ++i)
            if (functions[size_t(i)].m_Port == port)
                m_Descriptor = functions[size_t(i)];
    m_Port = port;
    // Taken last, when the implementation, descriptor and port are in place; Detach gives it up
    // through XpDetachRefCount.
    XpTakeRefCount(&m_Guard);
    return r;
}

// The members that mark the object as attached to samples are set only after the implementation
// accepts the callback, and m_Guard is not used at all.
KVAPI_RESULT KvAdvDemod::AttachSampleSource(KvDevice& device, KvAdvSampleCallback callback, void* user)
{
    if (Attached())
        return KVAPI_E_ATTACHED;
    DeviceDescriptor dd{};
    const bool placeholder = device.GetDescriptor(&dd) == KVAPI_OK && dd.m_Serial == kAdvNoDeviceSerial;
    HwFunctionDescriptor desc{};
    KvCaps caps;
    if (placeholder) {
        caps = AdvCapsOf(std::begin(kAdvPlaceholderCaps), std::end(kAdvPlaceholderCaps));
    } else {
        if (!device.IsAttached())
            return KVAPI_E_DEVICE;
        desc.m_Device = dd;
        // A negative port count would turn into a huge size_t, so it is raised to 0 first: -1
        // gives a vector of 8 entries.
        std::vector<HwFunctionDescriptor> functions(size_t(std::max(dd.m_NumPorts, 0)) + 8);
        int count = 0;
        (void)device.GetHwFuncDescs(int(functions.size()), &count, functions.data());
        // Collects the capabilities of all functions, whatever their port, and then keeps only
        // those in kAdvSourceCaps, since samples are not tied to a port.
        for (int i = 0; i < count && i < int(functions.size()); ++i)
            caps.OrAssign(functions[size_t(i)].m_Caps);
        caps.AndAssign(AdvCapsOf(std::begin(kAdvSourceCaps), std::end(kAdvSourceCaps)));
    }
    desc.m_Port = 1;
    desc.m_PortClass = 0;
    desc.m_ClassIndex = 0;
    desc.m_Caps = caps;
    if (!AdvHasAdvanced(caps))
        return KVAPI_E_NOT_SUPPORTED;
    m_Classic = std::make_unique<AdvDemod>(AdvDemod::SampleSourceTag{});
    const KVAPI_RESULT r = m_Classic->AttachSampleSource(callback, caps, user);
    if (KvapiFailed(r)) {
        DeleteImplementations();
        return r;
    }
    m_Active = m_Classic.get();
    m_Descriptor = desc;
    m_Port = 1;
    m_SampleSource = true;
    return r;
}

// Bit 0 of flags asks for a reset before the implementation goes.
KVAPI_RESULT KvAdvDemod::Detach(int flags)
{
    if (!Attached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_SampleSource) {
        // EnterUse never counted calls for a sample source, so there is no guard to wait for.
        m_SampleSource = false;
        DeleteImplementations();
        return KVAPI_OK;
    }
    // On any other result the implementations stay, because calls may still be using them. The
    // caller can try again, as the destructor does after a timeout.
    if (const KVAPI_RESULT r = XpDetachRefCount(&m_Guard); r != KVAPI_OK)
        return r;
    // Only an exclusive holder changes the hardware state on the way out. Results are ignored so
    // that one failing step does not stop the others or the deletion.
    if (m_Adv != nullptr && m_Adv->IsExclusive()) {
        if (flags & 1)
            (void)m_Adv->Reset(0);
        (void)m_Adv->LedControl(5);
        (void)m_Adv->SetRxControl(KVAPI_RXCTRL_IDLE);
    } else if (m_Adv == nullptr && m_Active != nullptr && m_Active->IsExclusive()) {
        if (flags & 1)
            (void)m_Active->Reset(0);
        (void)m_Active->LedControl(5);
        (void)m_Active->SetRxControl(KVAPI_RXCTRL_IDLE);
    }
    DeleteImplementations();
    return KVAPI_OK;
}

// --- forwarding ------------------------------------------------------------------------

KVAPI_RESULT KvAdvDemod::ClearFlags(int flags)
{
    return Forward(true, false, [&] { return m_Adv ? m_Adv->ClearFlags(flags) : m_Active->ClearFlags(flags); });
}

KVAPI_RESULT KvAdvDemod::CloseStream(int streamNumber)
{
    // Stream calls go through the concrete objects instead of m_Active. m_Channel is the one left
    // when m_Adv and m_Classic are both null.
    return Forward(true, false, [&] {
        if (m_Adv)
            return m_Adv->CloseStream(streamNumber);
        return m_Classic ? m_Classic->CloseStream(streamNumber) : m_Channel->CloseStream(streamNumber);
    });
}

KVAPI_RESULT KvAdvDemod::GetDemodPars(KvDemodPars& pars)
{
    return Forward(false, false, [&] { return m_Adv ? m_Adv->GetDemodPars(pars) : m_Active->GetDemodPars(&pars); });
}

KVAPI_RESULT KvAdvDemod::GetFlags(int& flags, int& latched)
{
    return Forward(false, false,
                   [&] { return m_Adv ? m_Adv->GetFlags(flags, latched) : m_Active->GetFlags(&flags, &latched); });
}

KVAPI_RESULT KvAdvDemod::GetRxControl(int& control)
{
    return Forward(true, false, [&] { return m_Adv ? m_Adv->GetRxControl(control) : m_Active->GetRxControl(&control); });
}

KVAPI_RESULT KvAdvDemod::GetTsRateBps(int streamNumber, int& bps)
{
    // Only m_Adv and m_Classic can report a rate; a port served by m_Channel gets
    // KVAPI_E_NOT_SUPPORTED.
    return Forward(false, false, [&] {
        if (m_Adv)
            return m_Adv->GetTsRateBps(streamNumber, bps);
        return m_Classic ? m_Classic->GetTsRateBps(streamNumber, &bps) : KVAPI_E_NOT_SUPPORTED;
    });
}

KVAPI_RESULT KvAdvDemod::GetOpenStreams(std::vector<KvStreamSelPars>& streams)
{
    return Forward(true, false, [&] {
        if (m_Adv)
            return m_Adv->GetOpenStreams(streams);
        return m_Classic ? m_Classic->GetOpenStreams(streams) : m_Channel->GetOpenStreams(&streams);
    });
}

KVAPI_RESULT KvAdvDemod::GetTunerFrequency(int64_t& hz)
{
    // This has to be tested here, because EnterUse lets a sample source through.
    if (m_SampleSource)
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, false,
                   [&] { return m_Adv ? m_Adv->GetTunerFrequency(hz, -1) : m_Active->GetTunerFrequency(&hz, -1); });
}

KVAPI_RESULT KvAdvDemod::LedControl(int mode)
{
    if (m_SampleSource)
        return KVAPI_E_NOT_SUPPORTED;
    // Leaves modes 0 to 3 and 5. The test comes before Forward, so mode 4 gives
    // KVAPI_E_INVALID_MODE even when nothing is attached.
    if (mode < 0 || mode == 4 || mode > 5)
        return KVAPI_E_INVALID_MODE;
    return Forward(true, false, [&] { return m_Adv ? m_Adv->LedControl(mode) : m_Active->LedControl(mode); });
}

KVAPI_RESULT KvAdvDemod::OpenStream(KvStreamSelPars stream)
{
    return Forward(true, false, [&] {
        if (m_Adv)
            return m_Adv->OpenStream(stream);
        return m_Classic ? m_Classic->OpenStream(stream) : m_Channel->OpenStream(stream);
    });
}

KVAPI_RESULT KvAdvDemod::RegisterTsRateCallback(KvAdvTsRateCallback callback, void* user)
{
    return Forward(false, false, [&] {
        if (m_Adv)
            return m_Adv->RegisterTsRateCallback(callback, user);
        return m_Classic ? m_Classic->RegisterTsRateCallback(callback, user) : KVAPI_E_NOT_SUPPORTED;
    });
}

KVAPI_RESULT KvAdvDemod::RegisterStreamInfoCallback(KvAdvStreamInfoCallback callback, void* user)
{
    return Forward(false, false, [&] {
        if (m_Adv)
            return m_Adv->RegisterStreamInfoCallback(callback, user);
        return m_Classic ? m_Classic->RegisterStreamInfoCallback(callback, user) : KVAPI_E_NOT_SUPPORTED;
    });
}

KVAPI_RESULT KvAdvDemod::RegisterDataCallback(KvAdvDataCallback callback, void* user)
{
    return Forward(false, false, [&] {
        if (m_Adv)
            return m_Adv->RegisterDataCallback(callback, user);
        return m_Classic ? m_Classic->RegisterDataCallback(callback, user)
                         : m_Channel->RegisterDataCallback(callback, user);
    });
}

KVAPI_RESULT KvAdvDemod::RegisterTimedDataCallback(KvAdvTimedDataCallback callback, void* user)
{
    return Forward(false, false, [&] {
        if (m_Adv)
            return m_Adv->RegisterTimedDataCallback(callback, user);
        return m_Classic ? m_Classic->RegisterTimedDataCallback(callback, user)
                         : m_Channel->RegisterTimedDataCallback(callback, user);
    });
}

KVAPI_RESULT KvAdvDemod::Reset(int mode)
{
    return Forward(true, true, [&] { return m_Adv ? m_Adv->Reset(mode) : m_Active->Reset(mode); });
}

KVAPI_RESULT KvAdvDemod::SetAntPower(int value)
{
    if (m_SampleSource)
        return KVAPI_E_NOT_SUPPORTED;
    if (!Attached())
        return KVAPI_E_NOT_ATTACHED;
    // Without an attached port the set would be empty of meaning, so the attachment test comes
    // first and yields its own error code.
    if (!PortCaps().Has(CAP_ANTPWR))
        return KVAPI_E_NOT_SUPPORTED;
    if (value > 1)
        return KVAPI_E_INVALID_ARG;
    return Forward(true, false, [&] { return m_Adv ? m_Adv->SetAntPower(value) : m_Active->SetAntPower(value); });
}

// Needs no exclusive access at this level, but takes the lock so that it does not overlap with
// Tune, Reset or SetRxControl.
KVAPI_RESULT KvAdvDemod::SetDemodPars(const KvDemodPars& pars)
{
    return Forward(false, true, [&] { return m_Adv ? m_Adv->SetDemodPars(pars) : m_Active->SetDemodPars(&pars); });
}

KVAPI_RESULT KvAdvDemod::SetRxControl(int control)
{
    return Forward(true, true, [&] { return m_Adv ? m_Adv->SetRxControl(control) : m_Active->SetRxControl(control); });
}

KVAPI_RESULT KvAdvDemod::SetSpectralInversion(bool on)
{
    return Forward(false, true, [&] {
        return m_Adv ? m_Adv->SetSpectralInversion(on ? 1 : 0) : m_Active->SetSpectralInversion(on);
    });
}

KVAPI_RESULT KvAdvDemod::SetTunerFrequency(int64_t hz)
{
    return Forward(false, true,
                   [&] { return m_Adv ? m_Adv->SetTunerFrequency(hz, -1) : m_Active->SetTunerFrequency(hz, -1); });
}

KVAPI_RESULT KvAdvDemod::Tune(int64_t hz, const KvDemodPars& pars)
{
    // Samples of the application have no tuner.
    if (m_SampleSource)
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, true, [&] { return m_Adv ? m_Adv->Tune(hz, pars) : m_Active->Tune(hz, &pars); });
}

// The parameters are built first, so a modulation that SetModControl refuses never reaches the
// tuner.
KVAPI_RESULT KvAdvDemod::Tune(int64_t hz, int modType, int parXtra0, int parXtra1, int parXtra2)
{
    KvDemodPars pars;
    if (const KVAPI_RESULT r = pars.SetModControl(modType, parXtra0, parXtra1, parXtra2); KvapiFailed(r))
        return r;
    return Tune(hz, pars);
}

// The shorter overloads give the full one throwaway variables for the values their caller did not
// ask for.
KVAPI_RESULT KvAdvDemod::GetIoConfig(int group, int& value)
{
    int sub = -1;
    int64_t p0 = -1, p1 = -1;
    return GetIoConfig(group, value, sub, p0, p1);
}

KVAPI_RESULT KvAdvDemod::GetIoConfig(int group, int& value, int& subValue)
{
    int64_t p0 = -1, p1 = -1;
    return GetIoConfig(group, value, subValue, p0, p1);
}

KVAPI_RESULT KvAdvDemod::GetIoConfig(int group, int& value, int& subValue, int64_t& par0)
{
    int64_t p1 = -1;
    return GetIoConfig(group, value, subValue, par0, p1);
}

KVAPI_RESULT KvAdvDemod::GetIoConfig(int group, int& value, int& subValue, int64_t& par0, int64_t& par1)
{
    if (m_SampleSource)
        return KVAPI_E_NOT_SUPPORTED;
    // The outputs are written again only at the very end, so from here on any failure leaves them
    // all at -1.
    value = subValue = -1;
    par0 = par1 = -1;
    if (!Attached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckIoGroupForPort(PortCaps(), group); r != KVAPI_OK)
        return r;
    return Forward(true, false, [&] {
        IoConfigRecord rec{m_Port, group, -1, -1, -1, -1};
        KVAPI_RESULT r;
        if (m_Adv) {
            // m_Adv takes a list of records, so the single query goes in as a list of one and the
            // answer is read back from it.
            std::vector<IoConfigRecord> one{rec};
            r = m_Adv->GetIoConfig(one);
            rec = one[0];
        } else {
            r = m_Active->GetIoConfig(group, &rec.m_Value, &rec.m_SubValue, &rec.m_ParXtra0, &rec.m_ParXtra1);
        }
        if (KvapiFailed(r))
            return r;
        if (group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_OUTPUT)
            return KVAPI_E_NOT_SUPPORTED;
        // The port of a shared antenna is zero-based underneath and counts from 1 for the caller,
        // so a stored 0 is reported as 1. SetIoConfig does the reverse.
        if (group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_INPUT && rec.m_SubValue == IOCONFIG_SHAREDANT)
            rec.m_ParXtra0 += 1;
        value = rec.m_Value;
        subValue = rec.m_SubValue;
        par0 = rec.m_ParXtra0;
        par1 = rec.m_ParXtra1;
        return r;
    });
}

KVAPI_RESULT KvAdvDemod::SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1)
{
    if (m_SampleSource)
        return KVAPI_E_NOT_SUPPORTED;
    if (!Attached())
        return KVAPI_E_NOT_ATTACHED;
    const bool core = m_Adv != nullptr || m_Channel != nullptr;
    if (const KVAPI_RESULT r = CheckIoValueForPort(PortCaps(), core, group, value, subValue); r != KVAPI_OK)
        return r;
    if (group == IOCONFIG_IODIR) {
        if (value == IOCONFIG_OUTPUT)
            return KVAPI_E_INVALID_ARG;
        if (value == IOCONFIG_INPUT && subValue == IOCONFIG_SHAREDANT) {
            // m_Adv accepts only its own port as the shared one; the others accept any port from 1
            // to the device's port count. The value is then made zero-based, so 2 is passed on as
            // 1.
            const bool ok = m_Adv ? par0 == m_Port : par0 >= 1 && par0 <= m_Active->GetPortCount();
            if (!ok)
                return KVAPI_E_INVALID_ARG;
            par0 -= 1;
        }
    }
    return Forward(true, true, [&] {
        const IoConfigRecord rec{m_Port, group, value, subValue, par0, par1};
        if (m_Adv)
            return m_Adv->SetIoConfig({rec});
        return m_Active->SetIoConfig(group, value, subValue, par0, par1);
    });
}

KVAPI_RESULT KvAdvDemod::GetSupportedPars(int& count, KvPar* pars)
{
    return Forward(false, false, [&] {
        if (!m_Adv)
            return m_Active->GetSupportedPars(&count, pars);
        std::vector<KvPar> v;
        if (const KVAPI_RESULT r = m_Adv->GetSupportedPars(v); KvapiFailed(r))
            return r;
        return AdvCopyOut(v, count, pars);
    });
}

KVAPI_RESULT KvAdvDemod::GetPars(int count, KvPar* pars)
{
    return Forward(false, false, [&] {
        if (!m_Adv)
            return m_Active->GetPars(count, pars);
        // The vector is built from the range pars to pars + count, so a negative count or a null
        // array must be stopped first. A count of 0 with a null array is allowed.
        if (count < 0 || (count > 0 && pars == nullptr))
            return KVAPI_E_INVALID_BUF;
        std::vector<KvPar> v(pars, pars + count);
        const KVAPI_RESULT r = m_Adv->GetPars(v);
        // Copied back only on success; after an error the caller's array is as it was.
        if (r == KVAPI_OK)
            for (int i = 0; i < count; ++i)
                pars[i] = v[size_t(i)];
        return r;
    });
}

KVAPI_RESULT KvAdvDemod::SetPars(int count, const KvPar* pars)
{
    return Forward(false, false, [&] {
        if (!m_Adv)
            return m_Active->SetPars(count, pars);
        if (count < 0 || (count > 0 && pars == nullptr))
            return KVAPI_E_INVALID_BUF;
        return m_Adv->SetPars(std::vector<KvPar>(pars, pars + count));
    });
}

KVAPI_RESULT KvAdvDemod::GetSupportedStatistics(int& count, KvStatistic* statistics)
{
    return Forward(false, false, [&] {
        if (!m_Adv)
            return m_Active->GetSupportedStatistics(&count, statistics);
        std::vector<KvStatistic> v;
        if (const KVAPI_RESULT r = m_Adv->GetSupportedStatistics(v); KvapiFailed(r))
            return r;
        return AdvCopyOut(v, count, statistics);
    });
}

KVAPI_RESULT KvAdvDemod::GetStatistics(int count, KvStatistic* statistics)
{
    return Forward(false, false, [&] {
        if (!m_Adv)
            return m_Active->GetStatistics(count, statistics);
        if (count < 0 || (count > 0 && statistics == nullptr))
            return KVAPI_E_INVALID_BUF;
        std::vector<KvStatistic> v(statistics, statistics + count);
        const KVAPI_RESULT r = m_Adv->GetStatistics(v);
        if (r == KVAPI_OK)
            for (int i = 0; i < count; ++i)
                statistics[i] = v[size_t(i)];
        return r;
    });
}

// Reads a single statistic through GetStatistics. SetId supplies the value type, and fits decides
// whether T can hold it. value is written only on success.
template <class T>
KVAPI_RESULT KvAdvDemod::OneStatistic(int id, T& value, bool (*fits)(int32_t))
{
    KvStatistic stat;
    if (stat.SetId(id) != KVAPI_OK || stat.m_StatisticId == 0 || !fits(stat.m_ValueType))
        return KVAPI_E_INVALID_ARG;
    // An integer statistic read as double is requested as double; if the answer still comes back
    // as an integer, it is converted below, so 12 becomes 12.0.
    if constexpr (std::is_same_v<T, double>)
        stat.m_ValueType = KvStatistic::kDouble;
    const KVAPI_RESULT r = GetStatistics(1, &stat);
    if (r != KVAPI_OK)
        return r;
    // The call as a whole can succeed while this entry carries an error of its own.
    if (stat.m_Result != KVAPI_OK)
        return stat.m_Result;
    if constexpr (std::is_same_v<T, double>) {
        if (stat.m_ValueType == KvStatistic::kInt) {
            value = double(stat.m_Value.m_Int);
            return KVAPI_OK;
        }
    }
    T got{};
    if (const KVAPI_RESULT g = stat.GetValue(got); KvapiFailed(g))
        return g;
    value = got;
    return KVAPI_OK;
}

KVAPI_RESULT KvAdvDemod::GetStatistic(int id, bool& value)
{
    return OneStatistic(id, value, &AdvFitsBool);
}

KVAPI_RESULT KvAdvDemod::GetStatistic(int id, double& value)
{
    return OneStatistic(id, value, &AdvFitsDouble);
}

KVAPI_RESULT KvAdvDemod::GetStatistic(int id, int& value)
{
    return OneStatistic(id, value, &AdvFitsInt);
}

} // namespace Kvapi
