/*
 * Implements the common part of a receive channel whose demodulator is controlled through a
 * service client while its data arrives through hardware hooks. Attaching links the port, connects
 * and version-checks the client, caches four service attributes and then sets up the hardware;
 * only after that is the channel marked attached. Public methods first pass CheckAttached, then go
 * to the client or to an Hw hook, with the receive state and mode cached here. Reads are counted
 * so that Detach can wait for them before releasing the data path. Data can also be pushed to one
 * registered callback, under a lock.
 */
#include "Channel/Base/DemodInpChannel_Bb2.h"

#include <algorithm>

#include "Device/Core/Device.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

// Upper limit for one wait-and-read step in ReadCounted, so a large read needs no more than this
// much data in the FIFO at a time.
constexpr int kDemodReadChunk = 1024 * 1024;
// Also bounds how long a waiting reader takes to notice that it must leave, and with it much of
// the time Detach waits.
constexpr int kDemodReadPollMs = 5;
// Type number for which CheckDemodPars applies its own IQ limits instead of the general validity
// check.
constexpr int kDemodIqDeviceType = 5923;

// Holds a critical section for a scope.
class DemodCritSecHold
{
public:
    explicit DemodCritSecHold(IXpCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~DemodCritSecHold() { m_lock->Unlock(); }
    DemodCritSecHold(const DemodCritSecHold&) = delete;
    DemodCritSecHold& operator=(const DemodCritSecHold&) = delete;

private:
    // Borrowed from the channel; the holder locks and unlocks it but does not own it.
    IXpCritSec* m_lock;
};

// The key by which delivered data finds its open stream; false: the type has none.
bool DemodStreamKey(const KvStreamSelPars& s, int* key)
{
    // The four transport stream types share key 0, so among them the first open one gets the data.
    // The PLP types take the key from their parameters: an ATSC3 or DVB-T2 selection with
    // m_Pars[0] equal to 5 matches stream id 5, while DVB-C2 looks at m_Pars[1]. For other types
    // the key is left unset.
    switch (s.m_StreamType) {
    case KVAPI_STREAM_ATSC_TS:
    case KVAPI_STREAM_DVBS_TS:
    case KVAPI_STREAM_DVBT_TS:
    case KVAPI_STREAM_QAM_TS: *key = 0; return true;
    case KVAPI_STREAM_ATSC3_PLP:
    case KVAPI_STREAM_DVBT2_PLP: *key = s.m_Pars[0]; return true;
    case KVAPI_STREAM_DVBC2_PLP: *key = s.m_Pars[1]; return true;
    default: return false;
    }
}

} // namespace

// Converts to ticks of a 54 MHz clock. One second and 500 ns give 54000000 + 500 * 54 / 1000 =
// 54000027.
uint64_t DemodTime54MHz(const SecNsTime& time)
{
    // Multiplying before dividing keeps the precision; the division still drops part ticks, so 10
    // ns adds 0. The 64-bit casts come first so that the seconds product does not overflow 32
    // bits.
    return uint64_t(time.m_seconds) * 54000000ull + uint64_t(time.m_nanoseconds) * 54ull / 1000ull;
}

// A constructor cannot return a result, so the outcome of creating the callback lock is kept and
// handed out by AttachDemod.
DemodInpChannel_Bb2::DemodInpChannel_Bb2(int port) : InpChannel(port)
{
    m_CurrentPars.SetModType(KvDemodPars::NoParameters);
    m_CallbackLock = Xp::Instance().CreateCritSec();
    m_CreateResult = m_CallbackLock != nullptr ? m_CallbackLock->Create() : KVAPI_E_OUT_OF_MEM;
}

DemodInpChannel_Bb2::~DemodInpChannel_Bb2()
{
    // Variants detach in their own destructors; the client goes with the members.
    if (m_CallbackLock != nullptr)
        m_CallbackLock->Close();
}

// Shared entry check. The order fixes which error wins: not attached, then missing exclusive
// access, then a virtual port. The flags say which of the last two tests the calling method needs.
KVAPI_RESULT DemodInpChannel_Bb2::CheckAttached(bool exclusive, bool notVirtual)
{
    if (!IsAttached())
        return KVAPI_E_NOT_INITIALIZED;
    if (exclusive && !IsExclusive())
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (notVirtual && IsVirtualPort())
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::Attach(Device* device, bool exclusive)
{
    return AttachDemod(device, exclusive, false);
}

// Runs the steps as a chain in which each is skipped once r holds an error, so a single cleanup at
// the end serves all failures.
KVAPI_RESULT DemodInpChannel_Bb2::AttachDemod(Device* device, bool exclusive, bool delivery)
{
    if (IsAttached())
        return KVAPI_E_INIT_ERROR;
    if (!IsValid())
        return m_CreateResult;
    m_Delivery = delivery;
    m_CurrentPars.SetModType(KvDemodPars::NoParameters);

    KVAPI_RESULT r = KVAPI_OK;
    // The port link is made once per channel object; a later attach reuses it.
    if (m_Link.m_Device == nullptr)
        r = InpChannel::Attach(device, exclusive);
    else if (m_Link.m_Device != device)
        r = KVAPI_E_INIT_ERROR;
    if (r == KVAPI_OK) {
        // A new client for each attach, since Detach destroys the old one while the port link
        // stays.
        m_Client = NewDemodSvcClient();
        r = m_Client != nullptr ? KVAPI_OK : KVAPI_E_OUT_OF_MEM;
    }
    if (r == KVAPI_OK)
        r = m_Client->Attach(device->Serial(), Port(), device->TypeNumber());
    if (r == KVAPI_OK) {
        // The version is read from the service and handed back to the client to judge; an
        // unsuitable service stops the attach before any attribute or hardware is touched.
        int major = 0, minor = 0, patch = 0, build = 0;
        r = m_Client->GetServiceVersion(&major, &minor, &patch, &build);
        if (r == KVAPI_OK)
            r = m_Client->CheckServiceVersion(major, minor, patch, build);
    }
    if (r == KVAPI_OK)
        r = ReadServiceAttributes();
    if (r == KVAPI_OK) {
        // The hardware hook asks IsExclusive while it sets up.
        m_Exclusive = exclusive;
        r = AttachHw(device, exclusive);
    }
    if (r != KVAPI_OK) {
        // Runs for a failure at any step, so ReleaseHw must cope with hardware that AttachHw set
        // up partly or not at all.
        Detach();
        return r;
    }
    m_Exclusive = exclusive;
    // Set last: a method that passes CheckAttached may then rely on the client, the attributes and
    // the data path being there.
    m_Attached = true;
    return KVAPI_OK;
}

// Leaves m_Link in place, so the same object can attach again, but only to the same device.
void DemodInpChannel_Bb2::Detach()
{
    // Readers waiting for data see the cleared flag and leave (within one poll step)
    // before the data path goes.
    m_Attached = false;
    while (m_Readers.load() > 0)
        XpSleep(1);
    // The data path goes before the client, the reverse of the order in which AttachDemod made
    // them.
    ReleaseHw();
    m_Client.reset();
}

KVAPI_RESULT DemodInpChannel_Bb2::ReadServiceAttributes()
{
    if (m_Client == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Zeroed first, so after a failure partway the entries not yet read hold 0 and not values from
    // an earlier attach.
    std::fill(std::begin(m_Attributes), std::end(m_Attributes), 0);
    for (int i = 0; i < 4; i++) {
        int32_t value = 0;
        // Attribute ids 4 to 7 land in slots 0 to 3; GetAttribute and CheckTunerFrequency rely on
        // this offset.
        if (const KVAPI_RESULT r = m_Client->GetAttribute(4 + i, &value); r != KVAPI_OK)
            return r;
        m_Attributes[i] = value;
    }
    return KVAPI_OK;
}

// Answers from the values cached at attach, without asking the service. Id 5, for example, gives
// m_Attributes[1].
KVAPI_RESULT DemodInpChannel_Bb2::GetAttribute(int id, int* value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_INITIALIZED;
    if (id < 4 || id > 7)
        return KVAPI_E_NOT_SUPPORTED;
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    *value = m_Attributes[id - 4];
    return KVAPI_OK;
}

bool DemodInpChannel_Bb2::IsVirtualPort()
{
    return GetCaps().Has(CAP_VIRTUAL);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetAntPower(int value)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->SetAntPower(value);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetChannelOption(int value)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->SetDemodOption(value);
}

// Refuses only negative sizes: there is no alignment rule, the buffer is not looked at, and the
// channel need not be attached.
KVAPI_RESULT DemodInpChannel_Bb2::CheckReadSize(const void*, int size)
{
    return size < 0 ? KVAPI_E_INVALID_SIZE : KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::ClearFlags(int flags)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    return HwClearFlags(flags);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetFifoLoad(int* load)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    // While idle the load is reported as 0 without asking the hardware.
    if (m_RxControl == KVAPI_RXCTRL_IDLE) {
        *load = 0;
        return KVAPI_OK;
    }
    return HwGetFifoLoad(load);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetFlags(int* status, int* latched)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (status == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    return HwGetFlags(status, latched);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetMaxFifoSize(int* size)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    return HwGetMaxFifoSize(size);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetRxControl(int* control)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    *control = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetRxMode(int* mode)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    *mode = m_RxMode;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetTsRateBps(int* bps)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    return HwGetTsRateBps(bps);
}

// Tells a waiting reader whether to go on. KVAPI_OK means keep waiting; detaching is reported
// ahead of device removal, and removal ahead of an idle receiver. The m_Detaching flag is optional
// and may be null.
KVAPI_RESULT DemodInpChannel_Bb2::WaitEnded()
{
    if (!IsAttached() || (m_Detaching != nullptr && m_Detaching->load()))
        return KVAPI_E_CANCELLED;
    if (m_Link.m_Events.Removed())
        return KVAPI_E_EVENT_REMOVAL;
    if (m_RxControl == KVAPI_RXCTRL_IDLE)
        return KVAPI_E_IDLE;
    return KVAPI_OK;
}

// Wraps ReadCounted so that each of its many returns passes the decrement; a missed one would
// leave Detach waiting forever.
KVAPI_RESULT DemodInpChannel_Bb2::Read(uint8_t* buffer, int size)
{
    // Counted before the attached flag is read, so Detach waits for this read to leave.
    m_Readers++;
    const KVAPI_RESULT r = ReadCounted(buffer, size);
    m_Readers--;
    return r;
}

KVAPI_RESULT DemodInpChannel_Bb2::ReadCounted(uint8_t* buffer, int size)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (m_RxControl != KVAPI_RXCTRL_RCV)
        return KVAPI_E_IDLE;
    if (size < 0 || (buffer == nullptr && size > 0))
        return KVAPI_E_INVALID_ARG;
    int load = 0;
    if (const KVAPI_RESULT r = GetFifoLoad(&load); KvapiFailed(r))
        return r;
    // Enough data is there already, so one transfer does it, whatever the size. A size of 0 also
    // ends here.
    if (load >= size)
        return HwRead(buffer, size);
    // Chunks of at most 1 MiB, each once it is there; the wait ends when reception
    // stops, the channel detaches or the device goes.
    for (int done = 0; done < size;) {
        // A request of 2.5 MiB that has to wait is read as 1 MiB, 1 MiB and 0.5 MiB.
        const int step = std::min(size - done, kDemodReadChunk);
        for (;;) {
            // Asked before the load in every round: GetFifoLoad reports 0 for an idle channel, so
            // without this test a reader would poll on after reception stopped.
            if (const KVAPI_RESULT r = WaitEnded(); r != KVAPI_OK)
                return r;
            if (const KVAPI_RESULT r = GetFifoLoad(&load); KvapiFailed(r))
                return r;
            if (load >= step)
                break;
            XpSleep(kDemodReadPollMs);
        }
        // Chunks already copied stay in the buffer if a later step fails, but the caller gets only
        // the error, not the number of bytes done.
        if (const KVAPI_RESULT r = HwRead(buffer + done, step); KvapiFailed(r))
            return r;
        done += step;
    }
    return KVAPI_OK;
}

// The mode is checked first, so a bad one is reported even on a detached channel. Reception is
// stopped before the hardware reset and is not restarted afterwards.
KVAPI_RESULT DemodInpChannel_Bb2::Reset(int mode)
{
    if (mode != 0 && mode != 1)
        return KVAPI_E_INVALID_MODE;
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); KvapiFailed(r))
        return r;
    return HwReset(mode);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetRxControl(int control)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    // Asking for the current state succeeds without touching the hardware or checking the
    // parameters again.
    if (control == m_RxControl)
        return KVAPI_OK;
    // Starting needs parameters that are valid in themselves and also covered by the port's
    // capabilities; stopping needs neither, so it is not blocked by bad parameters.
    if (control == 1) {
        if (const KVAPI_RESULT r = CheckDemodPars(m_CurrentPars); r != KVAPI_OK)
            return r;
        if (!IsDemodParsSupported(m_CurrentPars))
            return KVAPI_E_NOT_SUPPORTED;
    }
    if (const KVAPI_RESULT r = HwSetRxControl(control); KvapiFailed(r))
        return r;
    // Stored only once the hardware has accepted it, because Read, WaitEnded and GetFifoLoad
    // decide by this cached value.
    m_RxControl = control;
    return KVAPI_OK;
}

// Allowed only while idle. The cached mode follows the hardware: a failed change keeps the old
// one.
KVAPI_RESULT DemodInpChannel_Bb2::SetRxMode(int mode)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    const KVAPI_RESULT r = HwSetRxMode(mode);
    if (!KvapiFailed(r))
        m_RxMode = mode;
    return r;
}

KVAPI_RESULT DemodInpChannel_Bb2::SetSpectralInversion(bool inverted)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    return HwSetSpectralInversion(inverted);
}

// Needs only a client, not a completed attach or exclusive access. Without one the answer is
// KVAPI_E_NOT_SUPPORTED, where the other client calls give KVAPI_E_NOT_INITIALIZED.
KVAPI_RESULT DemodInpChannel_Bb2::CancelSpectrumScan()
{
    if (m_Client == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Client->CancelSpectrumScan();
}

// Works on a virtual port too and without exclusive access, unlike the antenna and LNB calls,
// which refuse virtual ports.
KVAPI_RESULT DemodInpChannel_Bb2::GetTunerFrequency(int64_t* frequencyHz, int tunerId)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    return m_Client->GetTunerFrequency(frequencyHz, tunerId);
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbEnable(bool enable)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->LnbEnable(enable, 0);
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbEnableTone(bool enable)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->LnbEnableTone(enable ? 1 : 0);
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbGetStatus(LnbStatus* status)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->LnbGetStatus(status);
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbSendBurst(int value)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->LnbSendBurst(value);
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    // A negative length must stop here: cast to uint32_t, -1 would become 4294967295.
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    int32_t replyLength = 0;
    return m_Client->LnbSendDiseqcMsg(message, uint32_t(length), nullptr, &replyLength);
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbSendDiseqcMsg(const uint8_t* message, int length,
                                                   uint8_t* reply, int* replyLength)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    if (length < 0 || replyLength == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A local copy goes in with the caller's value, and whatever the client leaves in it is
    // written back, on failure as well.
    int32_t n = *replyLength;
    const KVAPI_RESULT r = m_Client->LnbSendDiseqcMsg(message, uint32_t(length), reply, &n);
    *replyLength = n;
    return r;
}

KVAPI_RESULT DemodInpChannel_Bb2::LnbSetVoltage(int value)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->LnbSetVoltage(value);
}

KVAPI_RESULT DemodInpChannel_Bb2::RegisterEventCallback(void*, int64_t)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    // The client takes an event handler object; a bare callback with a 64-bit context
    // cannot safely be taken for one.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel_Bb2::SpectrumScan(int64_t startHz, int64_t endHz, int64_t stepHz,
                                               int kind, void (*callback)(const void*, void*),
                                               void* user)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    // The client wants the callback pair first and the step ahead of the range, so the arguments
    // are reordered.
    return m_Client->SpectrumScan(callback, user, kind, stepHz, startHz, endHz);
}

// The plain and the timed callback exclude each other. Registering again replaces the callback of
// the same kind; passing null for both callback and user frees the place for the other kind.
KVAPI_RESULT DemodInpChannel_Bb2::RegisterDataCallback(DataCallback callback, void* user)
{
    DemodCritSecHold hold(m_CallbackLock.get());
    if (m_TimedCallback != nullptr || m_TimedUser != nullptr)
        return KVAPI_E_IN_USE;
    m_DataCallback = callback;
    m_DataUser = user;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::RegisterTimedDataCallback(TimedDataCallback callback, void* user)
{
    DemodCritSecHold hold(m_CallbackLock.get());
    // A leftover user pointer alone is enough to keep the place taken, so both must be cleared.
    if (m_DataCallback != nullptr || m_DataUser != nullptr)
        return KVAPI_E_IN_USE;
    m_TimedCallback = callback;
    m_TimedUser = user;
    return KVAPI_OK;
}

// Finds the open stream that the data belongs to and passes it to the registered callback. Data
// that matches no open stream is dropped silently.
void DemodInpChannel_Bb2::DeliverData(const SecNsTime& time, int streamId, const uint8_t* data,
                                      int length)
{
    // Held during the callback too, so another thread that registers or clears a callback waits
    // until the running one has returned.
    DemodCritSecHold hold(m_CallbackLock.get());
    const KvStreamSelPars* found = nullptr;
    for (const KvStreamSelPars& s : m_OpenStreams) {
        int key = 0;
        // Stream id -1 fits any stream, so the first open one is taken. Otherwise the first with
        // an equal key wins.
        if (streamId == -1 || (DemodStreamKey(s, &key) && key == streamId)) {
            found = &s;
            break;
        }
    }
    if (found == nullptr)
        return;
    const KvStreamSelPars copy = *found;
    if (m_DataCallback != nullptr)
        m_DataCallback(m_DataUser, copy, data, length);
    else if (m_TimedCallback != nullptr)
        m_TimedCallback(m_TimedUser, copy, data, length, DemodTime54MHz(time));
}

KVAPI_RESULT DemodInpChannel_Bb2::CheckDemodPars(const KvDemodPars& pars)
{
    if (!IsAttached())
        return KVAPI_E_NOT_INITIALIZED;
    // IQ on this device type has its own rules and skips CheckValidity. A physical port is judged
    // by bandwidth, 80000000 to 248000000 with both ends allowed; a virtual port by sample rate,
    // which must equal one of six values, each half of the one before.
    if (pars.IsIq() && GetTypeNumber() == kDemodIqDeviceType) {
        const KvDemodIqPars* iq = pars.GetIqPars();
        if (iq == nullptr || iq->m_IqType != 1)
            return KVAPI_E_INVALID_ARG;
        if (!IsVirtualPort()) {
            if (iq->m_Bandwidth < 80000000 || iq->m_Bandwidth > 248000000)
                return KVAPI_E_INVALID_BANDWIDTH;
        } else {
            static constexpr int32_t kRates[] = {160000000, 80000000, 40000000,
                                                 20000000,  10000000, 5000000};
            if (std::find(std::begin(kRates), std::end(kRates), iq->m_SampleRate) == std::end(kRates))
                return KVAPI_E_INVALID_SAMPRATE;
        }
        return KVAPI_OK;
    }
    return pars.CheckValidity();
}

KVAPI_RESULT DemodInpChannel_Bb2::CheckTunerFrequency(int64_t frequencyHz)
{
    if (!IsAttached())
        return KVAPI_E_NOT_INITIALIZED;
    // Slot 1 holds the lower limit and slot 0 the upper, in MHz. Widening comes before the
    // multiplication because 2150 MHz, as 2150000000 Hz, would no longer fit in a signed 32-bit
    // integer. Both limits are themselves allowed.
    const int64_t low = int64_t(m_Attributes[1]) * 1000000;
    const int64_t high = int64_t(m_Attributes[0]) * 1000000;
    if (frequencyHz < low || frequencyHz > high)
        return KVAPI_E_INVALID_FREQ;
    return KVAPI_OK;
}

bool DemodInpChannel_Bb2::IsDemodParsSupported(const KvDemodPars& pars)
{
    return IsModTypeOnCaps(pars, GetCaps());
}

// Maps a modulation type to the capability it needs. Types not listed count as unsupported, so a
// new type must be added here before SetRxControl will start it.
bool DemodInpChannel_Bb2::IsModTypeOnCaps(const KvDemodPars& pars, const KvCaps& caps)
{
    const int type = pars.GetModType();
    switch (type) {
    case 0: return caps.Has(CAP_RX_DVBS);
    case 3: case 4: case 5: case 6: case 7: case 8: case 54: {
        const KvDemodQamPars* qam = pars.GetQamPars();
        // The QAM types share one set of cases and are told apart by annex: 1 needs QAMC, 2 QAMA
        // and 3 QAMB. Missing QAM parameters give -1, which matches none and so counts as
        // unsupported.
        const int annex = qam != nullptr ? qam->m_Annex : -1;
        if (annex == 1)
            return caps.Has(CAP_RX_QAMC);
        if (annex == 2)
            return caps.Has(CAP_RX_QAMA);
        if (annex == 3)
            return caps.Has(CAP_RX_QAMB);
        return false;
    }
    case 9: return caps.Has(CAP_RX_DVBT);
    case 10: return caps.Has(CAP_RX_ATSC);
    case 11: return caps.Has(CAP_RX_DVBT2);
    case 12: return caps.Has(CAP_RX_ISDBT);
    case 15: return caps.Has(CAP_RX_IQ);
    case 32: case 33: case 34: case 35: case 37:
    case 60: case 61: case 62: case 63: case 64: case 65: case 66: case 67:
        return caps.Has(CAP_RX_DVBS2);
    case 52: return caps.Has(CAP_RX_DVBC2);
    case 53: return caps.Has(CAP_RX_DAB);
    case 69: return caps.Has(CAP_RX_ATSC3);
    // Accepted whatever the capabilities say, unlike type 15, which needs CAP_RX_IQ.
    case KvDemodPars::IqAlias: return true;
    default: return false;
    }
}

// Brings the receive DMA and burst FIFO to a known starting state. The first failing step ends it
// and its result is returned; a buffer allocated before that is not released here.
KVAPI_RESULT DemodInpChannel_Bb2::PrepareRxDma(KvPalCDMAC_Rx* dma, KvPalBURSTFIFO_Rx* fifo, int size)
{
    if (dma == nullptr || fifo == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = dma->AllocateBuffer(size); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = dma->SetRxControl(0); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = fifo->SetOperationalMode(0); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = dma->ClearFifo(); r != KVAPI_OK)
        return r;
    // Comes last, so that flags raised during the steps above are cleared too; 255 covers the low
    // eight flag bits.
    return fifo->ClearFlags(255);
}

} // namespace Kvapi
