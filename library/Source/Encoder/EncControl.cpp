/*
 * Runs the encoder of one port from boot to shutdown. Attach opens the channel HAL, claims the
 * encoder and starts a monitor thread, which polls until the encoder is ready, records baseline
 * values, loads the configuration and requests the idle state. State is what callers see, mode is
 * what SetMode last put the encoder into; RequestState changes both under the state lock. Most
 * public calls pass StateCheck first, so they are refused while the encoder boots or has failed.
 * SetEncPars lowers the mode only as far as the change demands and then returns to the earlier
 * one.
 */
#include "Encoder/EncControl.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"
#include "Encoder/EncArgs.h"
#include "IoConfigRecord.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Also bounds how long StopMonitor waits on a sleeping monitor, since the stop flag is read
// between polls.
constexpr unsigned kEncMonitorPollMs = 100;

// A state not listed here, ENC_STATE_ERROR among them, counts as an error state.
KVAPI_RESULT EncStateCode(int state)
{
    switch (state) {
    case ENC_STATE_BOOTING:
    case ENC_STATE_LOADING: return KVAPI_E_INITIALIZING;
    case ENC_STATE_IDLE:
    case ENC_STATE_ENCODING: return KVAPI_OK;
    case ENC_STATE_FAN_FAIL: return KVAPI_E_FAN_FAIL;
    case ENC_STATE_NO_POWER: return KVAPI_E_NO_POWER;
    default: return KVAPI_E_IN_ERROR_STATE;
    }
}

// Holds the state lock for a scope.
class EncStateHold
{
public:
    // A null lock is accepted and holds nothing, as before Attach has created the state lock.
    explicit EncStateHold(IXpCritSec* lock) : m_Lock(lock)
    {
        if (m_Lock != nullptr)
            m_Lock->Lock();
    }
    ~EncStateHold()
    {
        if (m_Lock != nullptr)
            m_Lock->Unlock();
    }
    // A copy would unlock the same lock a second time.
    EncStateHold(const EncStateHold&) = delete;
    EncStateHold& operator=(const EncStateHold&) = delete;

private:
    IXpCritSec* m_Lock;
};

} // namespace

EncControl::EncControl(int portIndex) : m_PortIndex(portIndex) {}

EncControl::~EncControl()
{
    // The monitor thread uses the HAL, the lock and the event, so it has to end before they are
    // torn down.
    StopMonitor();
    // m_Exclusive is set only after EncAccess(1) succeeded, so an access that was refused is not
    // given back.
    if (m_Exclusive && m_KvaHal != nullptr)
        m_KvaHal->EncAccess(2, m_PortIndex);
    if (m_StateEvent)
        m_StateEvent->Close();
    if (m_StateLock)
        m_StateLock->Close();
    m_Events.Unsubscribe();
    // Points into the object m_Hal owns, so it is cleared first.
    m_KvaHal = nullptr;
    m_Hal.reset();
    if (m_Device != nullptr)
        m_Device->Release();
}

KVAPI_RESULT EncControl::Attach(Device* device)
{
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    m_StateEvent = Xp::Instance().CreateEvent();
    m_StateLock = Xp::Instance().CreateCritSec();
    if (!m_StateEvent || !m_StateLock)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_StateEvent->Create(false); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_StateLock->Create(); r != KVAPI_OK)
        return r;

    m_Device = device;
    m_Device->AddRef();
    // Takes back the HAL and the device reference. The event, the lock and the subscription are
    // left to the destructor.
    auto undo = [this](KVAPI_RESULT r) {
        m_KvaHal = nullptr;
        m_Hal.reset();
        m_Device->Release();
        m_Device = nullptr;
        return r;
    };
    if (device->GetHal() == nullptr)
        return undo(KVAPI_E_NOT_INITIALIZED);
    if (const KVAPI_RESULT r = device->GetHal()->CreateChannelHal(&m_Hal, m_PortIndex, 0); r != KVAPI_OK)
        return undo(r);
    m_KvaHal = dynamic_cast<IKvaHal*>(m_Hal.get());
    if (m_KvaHal == nullptr)
        return undo(KVAPI_E_NOT_SUPPORTED);

    const KVAPI_RESULT subscribed = m_Events.Subscribe(device);
    m_PortCaps = device->GetPortCaps(m_PortIndex);
    m_Category = device->Category();
    m_FirmwareVersion = device->FirmwareVersion();
    m_TypeNumber = device->TypeNumber();
    m_PortCount = device->PortCount();
    // The subscription is judged with KvapiFailed, so a code that is not KVAPI_OK but no failure
    // either is accepted.
    if (KvapiFailed(subscribed))
        return undo(subscribed);

    if (const KVAPI_RESULT r = m_KvaHal->EncAccess(1, m_PortIndex); r != KVAPI_OK)
        return undo(r);
    m_Exclusive = true;
    // Returns while the encoder may still be booting; WaitForInitialized waits for the outcome. If
    // the thread does not start, the claimed access stays until the destructor gives it back.
    return StartMonitor();
}

KVAPI_RESULT EncControl::StartMonitor()
{
    m_Monitor = Xp::Instance().CreateThread();
    if (!m_Monitor)
        return KVAPI_E_OUT_OF_MEM;
    // Cleared before the start, or a monitor restarted by Reset would see the old stop request and
    // return at once.
    m_StopMonitor = false;
    if (const KVAPI_RESULT r = m_Monitor->Start(&EncControl::MonitorEntry, this); r != KVAPI_OK) {
        m_Monitor.reset();
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT EncControl::StopMonitor()
{
    // Does nothing without a monitor, so the destructor can call it after a failed Attach. Because
    // of the join it must not be called on the monitor thread itself.
    if (m_Monitor) {
        m_StopMonitor = true;
        m_Monitor->Join();
        m_Monitor->Release();
        m_Monitor.reset();
    }
    return KVAPI_OK;
}

void EncControl::MonitorEntry(void* self)
{
    static_cast<EncControl*>(self)->Monitor();
}

// Polls until the encoder is ready, fails or runs out of boot time, then loads it. Each failure
// ends in a state of its own or in ENC_STATE_ERROR, so waiting callers are released; only a stop
// request leaves the state as it is.
void EncControl::Monitor()
{
    RequestState(ENC_STATE_BOOTING, -1);
    const uint32_t start = XpGetTickCount();
    KVAPI_RESULT r = KVAPI_OK;
    for (;;) {
        if (m_StopMonitor)
            return;
        bool ready = false;
        r = PollReady(&ready);
        if (r == KVAPI_E_NO_POWER) {
            RequestState(ENC_STATE_NO_POWER, -1);
            return;
        }
        if (r != KVAPI_OK || ready)
            break;
        // Tested after the poll, so the encoder is asked at least once however short the timeout
        // is.
        if (XpGetTickCount() - start > uint32_t(GetBootTimeout())) {
            RequestState(ENC_STATE_ERROR, -1);
            return;
        }
        XpSleep(kEncMonitorPollMs);
    }
    // A stop that arrives during the last poll must not begin the loading.
    if (m_StopMonitor)
        return;
    if (r == KVAPI_E_FAN_FAIL) {
        RequestState(ENC_STATE_FAN_FAIL, -1);
        return;
    }
    if (r != KVAPI_OK) {
        RequestState(ENC_STATE_ERROR, -1);
        return;
    }
    RequestState(ENC_STATE_LOADING, -1);
    bool ready = false;
    int values[3] = {0, 0, 0};
    r = ReadReadyState(&ready, &values[0], &values[1], &values[2]);
    if (r == KVAPI_OK && ready) {
        // The values are stored before the flag that makes GetState compare with them.
        for (int i = 0; i < 3; ++i)
            m_Baseline[i] = values[i];
        m_BaselineValid = true;
        r = LoadConfiguration();
        if (r == KVAPI_OK)
            r = RequestState(ENC_STATE_IDLE, ENC_MODE_IDLE);
    } else if (r == KVAPI_OK) {
        // The encoder was ready in the loop but is not any more; this is turned into an error so
        // that the state does not stay at loading.
        r = KVAPI_E_INIT_ERROR;
    }
    if (r != KVAPI_OK)
        RequestState(ENC_STATE_ERROR, -1);
}

// The caller holds the state lock. The event is set only on a real change, and it wakes
// WaitForInitialized.
void EncControl::SetStateLocked(int state)
{
    const int old = m_State.exchange(state);
    if (old != state && m_StateEvent)
        m_StateEvent->Set();
}

KVAPI_RESULT EncControl::RequestState(int state, int mode)
{
    EncStateHold hold(m_StateLock.get());
    // With -1 the mode follows from the state: idle and encoding have their own, any other state
    // keeps the current mode. SetEncPars passes a mode explicitly to combine the idle state with
    // standby.
    if (mode == -1)
        mode = state == ENC_STATE_IDLE ? ENC_MODE_IDLE : state == ENC_STATE_ENCODING ? ENC_MODE_ENCODING : m_Mode;
    if (mode != m_Mode) {
        // When SetMode fails, m_Mode keeps its old value and the state becomes ENC_STATE_ERROR,
        // whatever was requested.
        if (const KVAPI_RESULT r = SetMode(mode); r != KVAPI_OK) {
            SetStateLocked(ENC_STATE_ERROR);
            return r;
        }
        m_Mode = mode;
    }
    SetStateLocked(state);
    return KVAPI_OK;
}

// More than a getter: once the baseline is valid, the encoder is read again and a deviation
// changes the state. Values 0 and 2 are tested first, so ENC_STATE_NO_POWER wins over
// ENC_STATE_FAN_FAIL when both apply.
KVAPI_RESULT EncControl::GetState(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_BaselineValid) {
        bool ready = false;
        int values[3] = {0, 0, 0};
        const KVAPI_RESULT r = ReadReadyState(&ready, &values[0], &values[1], &values[2]);
        if (r != KVAPI_OK)
            RequestState(ENC_STATE_ERROR, -1);
        else if (values[0] != m_Baseline[0] || values[2] != m_Baseline[2])
            RequestState(ENC_STATE_NO_POWER, -1);
        else if (values[1] != m_Baseline[1])
            RequestState(ENC_STATE_FAN_FAIL, -1);
    }
    // Makes the read wait for a RequestState in progress, so the state is not taken in the middle
    // of a mode change.
    EncStateHold hold(m_StateLock.get());
    *state = m_State.load();
    return KVAPI_OK;
}

KVAPI_RESULT EncControl::StateCheck()
{
    int state = 0;
    if (GetState(&state) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    return EncStateCode(state);
}

KVAPI_RESULT EncControl::SetUserState(int state)
{
    // A request while booting would mark the encoder idle before its configuration is in.
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    return RequestState(state, -1);
}

KVAPI_RESULT EncControl::WaitForInitialized(int timeoutMs)
{
    const uint32_t start = XpGetTickCount();
    // The event also fires on the step from booting to loading, so the state is read again after
    // each wake-up.
    for (;;) {
        const int state = m_State.load();
        if (state != ENC_STATE_BOOTING && state != ENC_STATE_LOADING)
            return StateCheck();
        // Signed, so an overrun turns negative: 500 ms allowed and 620 ms gone gives -120 and ends
        // the wait.
        const int64_t left = int64_t(timeoutMs) - int64_t(XpGetTickCount() - start);
        if (left < 1)
            return KVAPI_E_TIMEOUT;
        const KVAPI_RESULT r = m_StateEvent->WaitTimeout(uint32_t(left));
        // A wait that timed out is not returned directly; the next round looks at the state once
        // more.
        if (r != KVAPI_OK && r != KVAPI_E_TIMEOUT)
            return r;
    }
}

KVAPI_RESULT EncControl::GetEncPars(KvEncPars& pars)
{
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    pars = m_ActivePars;
    return KVAPI_OK;
}

KVAPI_RESULT EncControl::GetFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate)
{
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    return ReadFwVersion(fwMajor, fwMinor, fwBuild, fwDate);
}

KVAPI_RESULT EncControl::BuildArgs(const KvEncPars& pars, std::unique_ptr<EncArgs>& args)
{
    // The version stays at -1, meaning unknown, wherever the read leaves an entry alone. args is
    // replaced before Build runs, so after a failed Build it holds a set that must not be applied.
    int fw[4] = {-1, -1, -1, -1};
    if (const KVAPI_RESULT r = GetFwVersion(&fw[0], &fw[1], &fw[2], &fw[3]); r != KVAPI_OK)
        return r;
    args = std::make_unique<EncArgs>(m_TypeNumber);
    return args->Build(pars, fw[0], fw[1], fw[2], fw[3]);
}

KVAPI_RESULT EncControl::CanApplySeamlessly(const KvEncPars& pars, bool* result)
{
    if (result == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    *result = false;
    // With nothing applied yet there is nothing to compare with, and the answer is false with
    // KVAPI_OK.
    if (!m_Applied)
        return KVAPI_OK;
    if (m_ActivePars.Validate(false) != KV_ENC_OK || pars.Validate(false) != KV_ENC_OK)
        return KVAPI_E_INVALID_PARS;
    // Both sides are built with the version unknown, so the encoder is not asked for it and the
    // comparison shows only differences between the parameters.
    EncArgs active(m_TypeNumber), next(m_TypeNumber);
    if (const KVAPI_RESULT r = active.Build(m_ActivePars, -1, -1, -1, -1); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = next.Build(pars, -1, -1, -1, -1); r != KVAPI_OK)
        return r;
    const int change = next.Compare(active);
    *result = change == ENC_CHANGE_NONE || change == ENC_CHANGE_LIVE;
    return KVAPI_OK;
}

KVAPI_RESULT EncControl::SetEncPars(const KvEncPars& pars)
{
    if (const KVAPI_RESULT r = StateCheck(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = CheckEncPars(pars); r != KVAPI_OK)
        return r;
    // Both sets are built before the mode is touched, so parameters that cannot be built leave a
    // running encoder undisturbed.
    std::unique_ptr<EncArgs> next, active;
    if (const KVAPI_RESULT r = BuildArgs(pars, next); r != KVAPI_OK)
        return r;
    if (m_Applied)
        if (const KVAPI_RESULT r = BuildArgs(m_ActivePars, active); r != KVAPI_OK)
            return r;

    const int current = m_Mode;
    int target = current;
    // An idle encoder needs no step down. Otherwise a restart change goes to standby and an init
    // change to idle, while a live change or none keeps the mode; without applied parameters to
    // compare with, idle is the choice.
    if (current != ENC_MODE_IDLE) {
        if (!m_Applied) {
            target = ENC_MODE_IDLE;
        } else {
            const int change = next->Compare(*active);
            target = change == ENC_CHANGE_RESTART ? ENC_MODE_STANDBY
                   : change == ENC_CHANGE_INIT    ? ENC_MODE_IDLE
                                                  : current;
        }
    }
    if (target != current && RequestState(ENC_STATE_IDLE, target) != KVAPI_OK) {
        RequestState(ENC_STATE_ERROR, -1);
        return KVAPI_E_IN_ERROR_STATE;
    }

    KVAPI_RESULT result = ApplyEncArgs(*next);
    if (result == KVAPI_OK) {
        m_ActivePars = pars;
        m_Applied = true;
    } else {
        int fw[4] = {-1, -1, -1, -1};
        // Read directly, because GetFwVersion would stop at StateCheck. With a fourth value of 0
        // the old arguments are not written back.
        ReadFwVersion(&fw[0], &fw[1], &fw[2], &fw[3]);
        // Only arguments that were applied before can be written back.
        if (fw[3] != 0 && m_Applied) {
            std::unique_ptr<EncArgs> restore;
            if (BuildArgs(m_ActivePars, restore) != KVAPI_OK || ApplyEncArgs(*restore) != KVAPI_OK) {
                RequestState(ENC_STATE_ERROR, -1);
                return KVAPI_E_IN_ERROR_STATE;
            }
        }
        // The caller gets this code whatever ApplyEncArgs reported; the previous parameters stay
        // the active ones.
        result = KVAPI_E_INVALID_PARS;
    }

    // Runs after a refused set too, so an encoder that was encoding goes on with its old
    // parameters.
    if (target != current) {
        const KVAPI_RESULT r = current == ENC_MODE_ENCODING ? RequestState(ENC_STATE_ENCODING, ENC_MODE_ENCODING)
                                                            : RequestState(ENC_STATE_IDLE, current);
        if (r != KVAPI_OK) {
            RequestState(ENC_STATE_ERROR, -1);
            return KVAPI_E_IN_ERROR_STATE;
        }
    }
    return result;
}

KVAPI_RESULT EncControl::Detach()
{
    // An encoder in a failed or booting state skips the idle request, but Shutdown runs in each
    // case.
    if (StateCheck() == KVAPI_OK)
        RequestState(ENC_STATE_IDLE, -1);
    return Shutdown();
}

// Booting is requested first, so StateCheck turns callers away. The baseline and the applied flag
// are dropped because they describe the encoder before the reset: GetState must not compare with
// them, nor SetEncPars restore from them.
KVAPI_RESULT EncControl::Reset()
{
    if (const KVAPI_RESULT r = RequestState(ENC_STATE_BOOTING, -1); r != KVAPI_OK)
        return r;
    {
        EncStateHold hold(m_StateLock.get());
        // Only the record is changed here; SetMode is not called.
        m_Mode = ENC_MODE_IDLE;
    }
    m_BaselineValid = false;
    m_Applied = false;
    KVAPI_RESULT first = ResetEncoder();
    const KVAPI_RESULT stopped = StopMonitor();
    if (first == KVAPI_OK)
        first = stopped;
    // The monitor is started even after a failed reset, and the earliest error is the one
    // returned.
    const KVAPI_RESULT started = StartMonitor();
    return first != KVAPI_OK ? first : started;
}

KVAPI_RESULT EncControl::GetIoConfig(int group, int* value, int* subValue, int64_t* parXtra0, int64_t* parXtra1)
{
    IoConfigRecord record;
    // The record counts ports from 1, so port index 0 becomes port 1.
    record.m_Port = m_PortIndex + 1;
    record.m_Group = group;
    if (const KVAPI_RESULT r = m_Hal->GetIoConfig(&record, 1); r != KVAPI_OK)
        return r;
    *value = record.m_Value;
    *subValue = record.m_SubValue;
    *parXtra0 = record.m_ParXtra0;
    *parXtra1 = record.m_ParXtra1;
    return KVAPI_OK;
}

KVAPI_RESULT EncControl::SetIoConfig(int group, int value, int subValue, int64_t parXtra0, int64_t parXtra1)
{
    IoConfigRecord record;
    record.m_Port = m_PortIndex + 1;
    record.m_Group = group;
    record.m_Value = value;
    record.m_SubValue = subValue;
    record.m_ParXtra0 = parXtra0;
    record.m_ParXtra1 = parXtra1;
    return m_Hal->SetIoConfig(&record, 1);
}

KVAPI_RESULT EncControl::GetSourcePort(int* port)
{
    if (port == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The HAL counts from 0 and the caller from 1: index 2 comes out as port 3, and an index left
    // at -1 as 0.
    int index = -1;
    if (const KVAPI_RESULT r = m_KvaHal->GetEncSourcePort(&index); r != KVAPI_OK)
        return r;
    *port = index + 1;
    return KVAPI_OK;
}

} // namespace Kvapi
