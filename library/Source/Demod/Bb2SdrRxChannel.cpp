/*
 * Runs one SDR receive port as an input channel. Attach clones the device, connects a service
 * client and, for exclusive use, opens the firmware sample path with a receive path object, m_Rx,
 * on top. Tuner, LNB and RF level requests go to the client; samples, receive control and
 * demodulation go to m_Rx. SetDemodControl chooses between the direct IQ and the demodulating path
 * and replays the remembered settings on a new one. The outcome of the last hardware configuration
 * stays in m_ConfigStatus, which must be KVAPI_OK before reception can start.
 */
#include "Demod/Bb2SdrRxChannel.h"

#include <algorithm>

#include "Bb2/KvBb2Device.h"
#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Sdr/SdrRxChannelCreate.h"
#include "Demod/SdrRxFwItf.h"
#include "Demod/SdrRxPaths.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Hal/IDemodSvcClient.h"
#include "Xp/Base/XpFunctions.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr uint32_t kSdrEventRemoval = 2;
constexpr uint32_t kSdrEventPower = 4;

// These two statistics are measured by the service, so GetStatistics fetches them there and not
// from the receive path.
bool IsRfLevelStatistic(const KvStatistic& s)
{
    return s.m_StatisticId == KVAPI_STAT_RF_LVL_CHAN || s.m_StatisticId == KVAPI_STAT_RF_LVL_UNCALIB;
}

// A vector into the caller's array of count records: KVAPI_E_BUF_TOO_SMALL, and nothing
// changed, when it holds more.
template <class T>
KVAPI_RESULT CopyOut(const std::vector<T>& from, int* count, T* to)
{
    // A null array is accepted when the count is 0.
    if (count == nullptr || (*count > 0 && to == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (*count < int(from.size()))
        return KVAPI_E_BUF_TOO_SMALL;
    // The count changes from room to number used: with room for 10 and 4 records, it comes back as
    // 4.
    std::copy(from.begin(), from.end(), to);
    *count = int(from.size());
    return KVAPI_OK;
}

template <class T>
KVAPI_RESULT CopyIn(int count, const T* from, std::vector<T>& to)
{
    // Checked before assign, which would otherwise get a bad range; a null array with count 0
    // gives an empty vector.
    if (count < 0 || (count > 0 && from == nullptr))
        return KVAPI_E_INVALID_BUF;
    to.assign(from, from + count);
    return KVAPI_OK;
}

} // namespace

int SdrPortInstance(const KvBb2Description& description, int port)
{
    // Finds the first block that belongs to the port and returns its position in the table. With
    // namespaces 1, 1, 2, port 2 gives 2; a port without blocks gives -1.
    for (size_t i = 0; i < description.m_Blocks.size(); ++i)
        if (description.m_Blocks[i].m_Namespace == port)
            return int(i);
    return -1;
}

Bb2SdrRxChannel::Bb2SdrRxChannel()
{
    // -1 marks the traits as belonging to no port until Attach reads the real ones.
    for (KvBb2TraitValue* t : {&m_TraitTriple.m_RfFreq, &m_TraitTriple.m_Bandwidth, &m_TraitTriple.m_SampleRate})
        t->m_Namespace = -1;
}

Bb2SdrRxChannel::~Bb2SdrRxChannel()
{
    // Comes first because the registry holds this object as callback context, and OnEvent writes
    // to its members.
    Unsubscribe();
    ReleaseAll();
}

void Bb2SdrRxChannel::ReleaseAll()
{
    // Users go before what they use: m_Rx works on the plain m_Fw pointer, and m_Fw was
    // initialised on the device, so the device is released last.
    m_Rx.reset();
    if (m_Fw != nullptr)
        m_Fw->Exit();
    m_Fw.reset();
    m_Client.reset();
    m_Device.reset();
}

void Bb2SdrRxChannel::Unsubscribe()
{
    // Clearing the handle makes a second call harmless and lets Attach see that it has to
    // subscribe again.
    for (void** sub : {&m_GlobalSub, &m_DeviceSub}) {
        if (*sub != nullptr)
            KvEventWatcherRegistry::Instance().Unsubscribe(*sub);
        *sub = nullptr;
    }
}

uint32_t Bb2SdrRxChannel::OnEvent(uint32_t event, KvEventArgs* args)
{
    auto* self = args != nullptr ? static_cast<Bb2SdrRxChannel*>(args->m_Context) : nullptr;
    // The global subscription names no device, so events of other devices can arrive here too; the
    // serial number sorts them out.
    if (self == nullptr || args->m_Serial != self->m_Serial)
        return 0;
    // Removal is final until the next Attach, while the power flag is set by value 2 and cleared
    // again by value 1.
    if (event == kSdrEventRemoval)
        self->m_Removed = true;
    else if (event == kSdrEventPower && args->m_Value1 == 2)
        self->m_Power = true;
    else if (event == kSdrEventPower && args->m_Value1 == 1)
        self->m_Power = false;
    return 0;
}

KVAPI_RESULT Bb2SdrRxChannel::Attach(KvBb2Device* device, int port, bool exclusive)
{
    if (m_Device != nullptr || m_Rx != nullptr || m_Client != nullptr)
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Failures after this point go through here, so a half-built channel gives up its objects and
    // Attach can be tried again.
    auto fail = [this](KVAPI_RESULT r) {
        ReleaseAll();
        return r;
    };
    std::unique_ptr<IDevice2> copy;
    if (const KVAPI_RESULT r = device->Clone(copy, false); r != KVAPI_OK)
        return fail(r);
    // Until release, copy still owns the clone, so a failed cast does not leak it.
    m_Device.reset(dynamic_cast<KvBb2Device*>(copy.get()));
    if (m_Device == nullptr)
        return fail(KVAPI_E_DEVICE);
    copy.release();
    m_Port = port;
    // Needed before the subscriptions below, since OnEvent compares against it.
    m_Serial = m_Device->GetSerial();

    m_Client = NewDemodSvcClient();
    if (m_Client == nullptr)
        return fail(KVAPI_E_OUT_OF_MEM);
    // The service counts ports from 0, this class from 1.
    if (const KVAPI_RESULT r = m_Client->Attach(m_Serial, port - 1, m_Device->GetTypeNumber()); r != KVAPI_OK)
        return fail(r);
    int major = 0, minor = 0, revision = 0, build = 0;
    // The client reads the version of the running service and then judges it itself; a version it
    // refuses ends the attach.
    if (const KVAPI_RESULT r = m_Client->GetServiceVersion(&major, &minor, &revision, &build); r != KVAPI_OK)
        return fail(r);
    if (const KVAPI_RESULT r = m_Client->CheckServiceVersion(major, minor, revision, build); r != KVAPI_OK)
        return fail(r);

    SdrRxTraits traits;
    if (const KVAPI_RESULT r = ReadSdrRxTraits(m_Device->GetDescription(), port, &traits); r != KVAPI_OK)
        return fail(r);
    m_TraitTriple = traits;
    m_Traits = std::make_unique<Bb2SdrRxUtils>(traits);

    // Starting values for the settings that SetDemodControl later replays. The two event flags are
    // cleared before subscribing, so that an event arriving right after is not overwritten.
    m_RxControl = KVAPI_RXCTRL_IDLE;
    m_RxMode = kStartRxMode;
    m_Frequency = kStartFrequency;
    m_Inversion = false;
    m_TuningPars.clear();
    m_Power = false;
    m_Removed = false;

    // Category 3 devices get no subscription. Only OnEvent raises m_Removed and m_Power, so
    // without one CheckNotRemoved has nothing to report.
    if (m_Device->Category() != 3) {
        KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
        if (m_GlobalSub == nullptr)
            if (const KVAPI_RESULT r = registry.Subscribe(KV_EVENTS_GLOBAL, nullptr, nullptr, &OnEvent, 2, this,
                                                          &m_GlobalSub);
                KvapiFailed(r))
                return fail(r);
        if (m_DeviceSub == nullptr)
            if (const KVAPI_RESULT r = registry.Subscribe(KV_EVENTS_DEVICE, nullptr, m_Device.get(), &OnEvent, 4,
                                                          this, &m_DeviceSub);
                KvapiFailed(r))
                return fail(r);
    }

    // Without exclusive access there is no m_Fw and no m_Rx: the calls that start with CheckExcl
    // are refused, and those that need only the client still work.
    if (exclusive) {
        m_Fw = std::make_unique<SdrRxFwItf>();
        const int instance = SdrPortInstance(m_Device->GetDescription(), port);
        if (const KVAPI_RESULT r = m_Fw->Init(m_Device.get(), instance, true, kStreamBufferSize); r != KVAPI_OK)
            return fail(r);
        // The direct path is the starting one, so that m_Rx exists before demodulation parameters
        // are known.
        m_Rx = std::make_unique<IqDirectRx>(m_TraitTriple, m_Fw.get());
        (void)m_Client->SetTunerFrequency(kStartFrequency, -1);
        (void)m_Rx->Tune(kStartFrequency);
        (void)m_Rx->SetRxMode(kStartRxMode);
        (void)m_Rx->SetSpectralInversion(false);
        (void)m_Rx->SetPars({});
        // The results above are ignored, so this makes the first SetDemodControl apply the
        // settings again and check them.
        m_PathConfigured = false;
    }
    m_Exclusive = exclusive;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::ProbePort(KvBb2Device* device, int port)
{
    if (m_Device != nullptr || m_Rx != nullptr || m_Client != nullptr)
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Works on the caller's device without cloning it, and keeps nothing.
    return SdrRxFwItf::ControlIqDemodRx(device, SdrPortInstance(device->GetDescription(), port));
}

KVAPI_RESULT Bb2SdrRxChannel::CheckExcl() const
{
    return m_Exclusive && m_Rx != nullptr ? KVAPI_OK : KVAPI_E_EXCL_ACCESS_REQD;
}

KvCaps Bb2SdrRxChannel::GetCaps()
{
    return m_Device != nullptr ? m_Device->GetPortCaps(m_Port - 1) : KvCaps();
}

KVAPI_RESULT Bb2SdrRxChannel::CheckNotRemoved()
{
    // When both flags are set, removal is the one reported.
    if (m_Removed)
        return KVAPI_E_EVENT_REMOVAL;
    if (m_Power)
        return KVAPI_E_EVENT_POWER;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::CheckReadSize(const void* buffer, int bytes)
{
    // Sizes must be multiples of 4, so 6 bytes are refused and 8 pass; the buffer address needs
    // the same alignment.
    if (bytes < 0 || bytes % 4 != 0)
        return KVAPI_E_INVALID_SIZE;
    if (reinterpret_cast<uintptr_t>(buffer) % 4 != 0)
        return KVAPI_E_INVALID_BUF;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::ClearFifo()
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    // This also ends reception, because Reset goes to idle first.
    return Reset(0);
}

KVAPI_RESULT Bb2SdrRxChannel::ClearFlags(int flags)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    return m_Rx->ClearFlags(flags);
}

KVAPI_RESULT Bb2SdrRxChannel::GetFifoLoad(int* bytes)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    // While idle the load is given as 0 without asking the receive path.
    if (!Receiving()) {
        *bytes = 0;
        return KVAPI_OK;
    }
    return m_Rx->GetFifoLoad(*bytes);
}

KVAPI_RESULT Bb2SdrRxChannel::GetFlags(int* flags, int* latched)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Rx->GetFlags(*flags, *latched);
}

KVAPI_RESULT Bb2SdrRxChannel::GetIoConfig(IoConfigRecord* records, int count)
{
    if (m_Device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (count < 0 || (count > 0 && records == nullptr))
        return KVAPI_E_INVALID_ARG;
    // Stops at the first failure; records before it have been filled by then.
    for (int i = 0; i < count; ++i)
        if (const KVAPI_RESULT r = m_Device->GetIoConfig(records[i]); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::GetMaxFifoSize(int* bytes)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Rx->GetMaxFifoSize(*bytes);
}

KVAPI_RESULT Bb2SdrRxChannel::GetRxControl(int* state)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    *state = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::GetRxMode(int* mode)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    *mode = m_RxMode;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                                        int* inversion)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (packetSize == nullptr || invalid == nullptr || clock == nullptr || lock == nullptr ||
        rateOk == nullptr || inversion == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_ConfigStatus != KVAPI_OK)
        return m_ConfigStatus;
    // The path offers a single lock flag. Three outputs follow it, and the other three are -1
    // whether locked or not.
    const bool locked = m_Rx->IsLocked();
    *packetSize = locked ? 2 : 0;
    *clock = locked ? 1 : 0;
    *rateOk = locked ? 1 : 0;
    *invalid = *lock = *inversion = -1;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::GetTsRateBps(int* bps)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Rx->GetTsRateBps(*bps);
}

KVAPI_RESULT Bb2SdrRxChannel::LedControl(int state)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    return m_Device->SetLed(state);
}

KVAPI_RESULT Bb2SdrRxChannel::Read(uint8_t* buffer, int bytes)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (buffer == nullptr && bytes > 0)
        return KVAPI_E_INVALID_BUF;
    // When everything asked for is already there, one read does it; otherwise the loop below waits
    // for the data piece by piece.
    int load = 0;
    if (const KVAPI_RESULT r = GetFifoLoad(&load); r != KVAPI_OK)
        return r;
    if (load >= bytes)
        return m_Rx->Read(buffer, bytes);
    int done = 0;
    while (done < bytes) {
        // Waiting for chunks rather than the whole lets a request be larger than the FIFO. A
        // request of two and a half kReadChunk takes three rounds, the last one half size.
        const int chunk = std::min(bytes - done, kReadChunk);
        for (;;) {
            // GetFifoLoad gives 0 once reception has stopped, so a stop during the wait leads to
            // the idle check below. After an error the start of the buffer may hold data from
            // earlier rounds.
            if (const KVAPI_RESULT r = GetFifoLoad(&load); r != KVAPI_OK)
                return r;
            if (load >= chunk)
                break;
            // The wait ends with the reception, the device or the channel.
            if (!Receiving())
                return KVAPI_E_IDLE;
            if (const KVAPI_RESULT r = CheckNotRemoved(); r != KVAPI_OK)
                return r;
            // The flag belongs to someone else and is optional; with no flag set, this test is
            // skipped.
            if (m_Detaching != nullptr && m_Detaching->load())
                return KVAPI_E_CANCELLED;
            XpSleep(kPollMs);
        }
        if (const KVAPI_RESULT r = m_Rx->Read(buffer + done, chunk); r != KVAPI_OK)
            return r;
        done += chunk;
    }
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::Reset(int mode)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    // Reception has to stop before the path is reset; if it is idle already, SetRxControl returns
    // at once.
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    return m_Rx->Reset(mode);
}

KVAPI_RESULT Bb2SdrRxChannel::SetIoConfig(const std::vector<IoConfigRecord>& records)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    // The whole list is checked before the device sees it, so one record for another port rejects
    // them all.
    for (const IoConfigRecord& rec : records)
        if (rec.m_Port != m_Port)
            return KVAPI_E_INVALID_PORT;
    if (const KVAPI_RESULT r = m_Rx->CheckIoConfig(records); r != KVAPI_OK)
        return r;
    return m_Device->SetIoConfig(records);
}

KVAPI_RESULT Bb2SdrRxChannel::SetRxControl(int state)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (state == m_RxControl)
        return KVAPI_OK;
    // State 1 is refused with the stored error while the last configuration failed. Other states
    // are not held back by it, so stopping still works.
    if (state == 1 && m_ConfigStatus != KVAPI_OK)
        return m_ConfigStatus;
    if (const KVAPI_RESULT r = m_Rx->SetRxControl(state); r != KVAPI_OK)
        return r;
    // Updated only after the path has accepted the state, so a failed start leaves the old one on
    // record.
    m_RxControl = state;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::SetRxMode(int mode)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (Receiving())
        return KVAPI_E_NOT_IDLE;
    if (const KVAPI_RESULT r = m_Rx->SetRxMode(mode); r != KVAPI_OK)
        return r;
    // Remembered because SetDemodControl must set it again when it has replaced the path.
    m_RxMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::CancelScan()
{
    return m_Client != nullptr ? m_Client->CancelSpectrumScan() : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::GetDemodControl(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The exclusive owner asks its own path; other channels learn the parameters through the
    // service.
    if (m_Exclusive && m_Rx != nullptr)
        return m_Rx->GetDemodPars(*pars);
    return m_Client != nullptr ? m_Client->GetDemodPars(pars) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::GetPars(int count, KvPar* pars)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    std::vector<KvPar> v;
    if (const KVAPI_RESULT r = CopyIn(count, pars, v); r != KVAPI_OK)
        return r;
    // Works on a copy, so the caller's array stays as it was on failure.
    const KVAPI_RESULT r = m_Rx->GetPars(v);
    if (r == KVAPI_OK)
        std::copy(v.begin(), v.end(), pars);
    return r;
}

KVAPI_RESULT Bb2SdrRxChannel::SetPars(int count, const KvPar* pars)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    std::vector<KvPar> v;
    if (const KVAPI_RESULT r = CopyIn(count, pars, v); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = m_Rx->SetPars(v);
    // Kept for replay on a new path; refused parameters do not displace the last good ones.
    if (r == KVAPI_OK)
        m_TuningPars = std::move(v);
    return r;
}

KVAPI_RESULT Bb2SdrRxChannel::GetStatistics(int count, KvStatistic* stats)
{
    if (m_Client == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (count < 0 || (count > 0 && stats == nullptr))
        return KVAPI_E_INVALID_BUF;
    // Without a receive path of its own, the channel lets the service answer the whole request.
    if (!m_Exclusive || m_Rx == nullptr)
        return m_Client->GetStatistics(count, stats);
    if (m_ConfigStatus != KVAPI_OK)
        return m_ConfigStatus;
    std::vector<KvStatistic> v(stats, stats + count);
    if (const KVAPI_RESULT r = m_Rx->GetStatistics(v); r != KVAPI_OK)
        return r;
    KVAPI_RESULT last = KVAPI_OK;
    // The RF level records are filled by the service, one call each, over what the path left in
    // them.
    for (KvStatistic& s : v)
        if (IsRfLevelStatistic(s)) {
            (void)s.SetId(s.m_StatisticId);
            last = m_Client->GetStatistics(1, &s);
        }
    // Copied even when the service reported an error, so the path's statistics still reach the
    // caller.
    std::copy(v.begin(), v.end(), stats);
    return last;
}

KVAPI_RESULT Bb2SdrRxChannel::GetStreamSelection(KvStreamSelPars* sel)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (sel == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Rx->GetStreamSelection(*sel);
}

KVAPI_RESULT Bb2SdrRxChannel::GetSupportedPars(int* count, KvPar* pars)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    std::vector<KvPar> v;
    if (const KVAPI_RESULT r = m_Rx->GetSupportedPars(v); r != KVAPI_OK)
        return r;
    return CopyOut(v, count, pars);
}

KVAPI_RESULT Bb2SdrRxChannel::GetSupportedStatistics(int* count, KvStatistic* stats)
{
    if (m_Device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    std::vector<KvStatistic> v;
    if (m_Exclusive && m_Rx != nullptr)
        if (const KVAPI_RESULT r = m_Rx->GetSupportedStatistics(v); r != KVAPI_OK)
            return r;
    // Added for non-exclusive channels too, because the service supplies these two without a
    // receive path.
    v.emplace_back(KVAPI_STAT_RF_LVL_CHAN);
    v.emplace_back(KVAPI_STAT_RF_LVL_UNCALIB);
    return CopyOut(v, count, stats);
}

KVAPI_RESULT Bb2SdrRxChannel::GetTunerFrequency(int64_t* hz)
{
    if (hz == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Client != nullptr ? m_Client->GetTunerFrequency(hz, -1) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::LnbEnable(bool on)
{
    return m_Client != nullptr ? m_Client->LnbEnable(on, 0) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::LnbEnableTone(bool on)
{
    return m_Client != nullptr ? m_Client->LnbEnableTone(on ? 1 : 0) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::LnbGetStatus(LnbStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Client != nullptr ? m_Client->LnbGetStatus(status) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::LnbSendBurst(int burst)
{
    return m_Client != nullptr ? m_Client->LnbSendBurst(burst) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    if (message == nullptr || length < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_Client == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    int32_t none = 0;
    // No reply buffer and a length of 0 tell the service that no answer is expected.
    return m_Client->LnbSendDiseqcMsg(message, uint32_t(length), nullptr, &none);
}

KVAPI_RESULT Bb2SdrRxChannel::LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                               int* replyLength)
{
    if (message == nullptr || length < 0 || replyLength == nullptr || *replyLength < 0 ||
        (*replyLength > 0 && reply == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (m_Client == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    std::vector<uint8_t> answer(static_cast<size_t>(*replyLength));
    // Carries the available room in and the received length out.
    int32_t got = *replyLength;
    const KVAPI_RESULT r = m_Client->LnbSendDiseqcMsg(message, uint32_t(length), answer.data(), &got);
    if (KvapiFailed(r)) {
        *replyLength = 0;
        return r;
    }
    // Never more than the caller has room for, whatever the service claims.
    got = std::clamp(got, 0, *replyLength);
    std::copy(answer.begin(), answer.begin() + got, reply);
    *replyLength = got;
    return r;
}

KVAPI_RESULT Bb2SdrRxChannel::LnbSetVoltage(int voltage)
{
    return m_Client != nullptr ? m_Client->LnbSetVoltage(voltage) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::SetAntPower(int on)
{
    return m_Client != nullptr ? m_Client->SetAntPower(on) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::SetErrorStatMode(int mode)
{
    return m_Client != nullptr ? m_Client->SetErrorStatMode(mode, 0) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::SetStreamOption(int on, int)
{
    // The second argument has no name and no effect; a nonzero first one enables.
    return m_Client != nullptr ? m_Client->SetEnable(on != 0) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT Bb2SdrRxChannel::SetSpectralInversion(int on)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Rx->SetSpectralInversion(on != 0); r != KVAPI_OK)
        return r;
    m_Inversion = on != 0;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::SetStreamSelection(const KvStreamSelPars* sel)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (sel == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Rx->SetStreamSelection(*sel);
}

KVAPI_RESULT Bb2SdrRxChannel::SwitchPath(const KvDemodPars& pars)
{
    const bool direct = IsDirectIqPars(pars);
    // A path of the right kind is kept along with its settings, so only a change of kind leads to
    // a replay.
    if (m_Rx->IsDirect() == direct)
        return KVAPI_OK;
    // The old path is destroyed before the new one is made, so two paths never share m_Fw.
    m_Rx.reset();
    m_PathConfigured = false;
    if (direct)
        m_Rx = std::make_unique<IqDirectRx>(m_TraitTriple, m_Fw.get());
    else
        m_Rx = std::make_unique<SdrRx>(m_TraitTriple, m_Fw.get());
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::ConfigureTuner(int64_t hz, SdrIqSettings& iq)
{
    SdrTunerSettings tuner;
    // Plans from m_Pars, not from an argument, so callers must store new parameters first. The IQ
    // settings go back to the caller, who needs the sample rate for SetDemodPars.
    if (const KVAPI_RESULT r = m_Rx->MakeTuningPlan(m_Pars, iq, tuner); r != KVAPI_OK)
        return r;
    int32_t feRate = 0;
    const KVAPI_RESULT r = m_Client->ConfigureTuner(hz, tuner.m_TunerBandwidth, tuner.m_TunerStandard,
                                                    iq.m_IqBandwidth, iq.m_IqSampleRate, &feRate, false);
    // m_FeRate keeps its old value when the tuner refuses.
    if (r == KVAPI_OK)
        m_FeRate = feRate;
    return r;
}

KVAPI_RESULT Bb2SdrRxChannel::SetDemodControl(const KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (Receiving())
        return KVAPI_E_NOT_IDLE;
    if (!DemodInpChannel_Bb2::IsModTypeOnCaps(*pars, GetCaps()))
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = pars->CheckValidity(); r != KVAPI_OK)
        return r;
    (void)SwitchPath(*pars);
    // A new path knows none of the earlier settings, so frequency, rx mode, inversion and tuning
    // parameters are applied in full. The flag is set only after all four succeed, so a failure
    // here is retried on the next call.
    if (!m_PathConfigured) {
        if (const KVAPI_RESULT r = m_Rx->Tune(m_Frequency); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = m_Rx->SetRxMode(m_RxMode); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = m_Rx->SetSpectralInversion(m_Inversion); r != KVAPI_OK)
            return r;
        if (m_Rx->SetPars(m_TuningPars) != KVAPI_OK)
            return KVAPI_E_INVALID_PARS;
        m_PathConfigured = true;
    }
    SdrIqSettings iq;
    SdrTunerSettings tuner;
    // A trial run: parameters without a valid plan are refused before m_Pars is overwritten.
    // ConfigureTuner makes the plan again for the real request.
    if (const KVAPI_RESULT r = m_Rx->MakeTuningPlan(*pars, iq, tuner); r != KVAPI_OK)
        return r;
    m_Pars = *pars;
    // Tuner, demodulator and path frequency follow in this order, and each step runs only if the
    // one before succeeded.
    KVAPI_RESULT status = ConfigureTuner(m_Frequency, iq);
    if (status == KVAPI_OK)
        status = m_Rx->SetDemodPars(m_Pars, iq.m_IqSampleRate, m_FeRate);
    if (status == KVAPI_OK)
        status = m_Rx->Tune(m_Frequency);
    // A hardware failure is stored, not returned: the parameters themselves were accepted. It
    // shows up in GetStatus, GetStatistics and the next start of reception, and SetTunerFrequency
    // can clear it.
    m_ConfigStatus = status;
    return KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::SetTunerFrequency(int64_t hz)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    if (!m_Traits->IsFrequencySupported(hz))
        return KVAPI_E_INVALID_FREQ;
    SdrIqSettings iq;
    KVAPI_RESULT r = ConfigureTuner(hz, iq);
    // After an earlier failure the demodulator may not have received its parameters, so they are
    // sent again; after a success, retuning is enough.
    if (r == KVAPI_OK && m_ConfigStatus != KVAPI_OK)
        r = m_Rx->SetDemodPars(m_Pars, iq.m_IqSampleRate, m_FeRate);
    if (r == KVAPI_OK)
        r = m_Rx->Tune(hz);
    m_ConfigStatus = r;
    // While idle, the frequency is kept even if tuning failed, so the next SetDemodControl tries
    // it again. During reception a failed change leaves the old one on record.
    if (r == KVAPI_OK || !Receiving())
        m_Frequency = hz;
    // An idle channel reports success and leaves the error in m_ConfigStatus; during reception the
    // caller gets it directly.
    return Receiving() ? r : KVAPI_OK;
}

KVAPI_RESULT Bb2SdrRxChannel::Tune(int64_t hz, const KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckExcl(); r != KVAPI_OK)
        return r;
    // SetDemodControl refuses while receiving, so this call needs an idle channel as well. With a
    // frequency of 0 or less, only the parameters are applied.
    const KVAPI_RESULT r = SetDemodControl(pars);
    if (r != KVAPI_OK || hz <= 0)
        return r;
    return SetTunerFrequency(hz);
}

namespace {

// The comma expression installs the creator during static initialisation; the constant itself only
// gives that call a place to run.
const bool g_SdrRxChannelInPlace =
    (InstallSdrRxChannelCreator([]() -> std::unique_ptr<IInpChannel2> { return std::make_unique<Bb2SdrRxChannel>(); }),
     true);

} // namespace

} // namespace Kvapi

// The link step asks for this name (library/CMakeLists.txt), so every program keeps it.
extern "C" {
// A const array would otherwise have internal linkage in C++, even inside this block; declaring it
// extern first makes the name visible to the linker.
extern const char kvapi_sdr_rx_channel_in_place[];
const char kvapi_sdr_rx_channel_in_place[] = "SDR receive channel";
}
