// The encoder control behind KvEncControl: the port's HAL, the device's removal and power
// events, the monitor thread that waits for the encoder to boot and loads its
// configuration, the encoder state, and parameter changes with as little interruption as
// the change allows. An encoder family implements the slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Channel/Base/ChannelEvents.h"
#include "KvCaps.h"
#include "KvEncPars.h"
#include "KvStatistic.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class EncArgs;
class IKvHal;
class IKvaHal;
class IXpCritSec;
class IXpEvent;
class IXpThread;

/// Encoder states.
enum : int {
    ENC_STATE_BOOTING = 0,
    ENC_STATE_LOADING = 1,
    ENC_STATE_IDLE = 2,
    ENC_STATE_ENCODING = 3,
    ENC_STATE_ERROR = 4,
    ENC_STATE_FAN_FAIL = 5,
    ENC_STATE_NO_POWER = 6,
};

/// Encoder modes.
enum : int { ENC_MODE_IDLE = 0, ENC_MODE_STANDBY = 1, ENC_MODE_ENCODING = 2 };

class EncControl
{
public:
    explicit EncControl(int portIndex);
    virtual ~EncControl();
    EncControl(const EncControl&) = delete;
    EncControl& operator=(const EncControl&) = delete;

    // The encoder family's slots.
    virtual KVAPI_RESULT GetVersionString(int item, std::string& text) = 0;
    virtual KVAPI_RESULT GetDescriptionString(int item, std::string& text) = 0;
    virtual KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) = 0;
    virtual KVAPI_RESULT ApplyEncArgs(EncArgs& args) = 0;
    virtual KVAPI_RESULT ReadReadyState(bool* ready, int* status1, int* status2, int* status3) = 0;
    virtual KVAPI_RESULT ReadFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate) = 0;
    virtual KVAPI_RESULT LoadConfiguration() = 0;
    virtual int GetBootTimeout() = 0;
    virtual KVAPI_RESULT ResetEncoder() = 0;
    virtual KVAPI_RESULT SetMode(int mode) = 0;
    virtual KVAPI_RESULT PollReady(bool* ready) = 0;
    virtual KVAPI_RESULT Shutdown() = 0;
    virtual KVAPI_RESULT CheckEncPars(const KvEncPars& pars) = 0;
    virtual KVAPI_RESULT VerifyConfiguration() = 0;

    KVAPI_RESULT Attach(Device* device);
    KVAPI_RESULT Detach();
    KVAPI_RESULT Reset();
    /// A change the encoder refuses while it is written (a device write error included)
    /// answers KVAPI_E_INVALID_PARS and leaves the active set; when a set was applied
    /// before, it is written back, and a failure there is the error state.
    KVAPI_RESULT SetEncPars(const KvEncPars& pars);
    /// KVAPI_E_EVENT_REMOVAL, KVAPI_E_EVENT_POWER or KVAPI_OK.
    KVAPI_RESULT CheckEvents() const { return m_Events.Check(); }
    KVAPI_RESULT GetState(int* state);
    /// mode -1: derived from the state (idle mode 0, encoding mode 2).
    KVAPI_RESULT RequestState(int state, int mode);
    /// An application's request for idle (2) or encoding (3): only an encoder that is idle
    /// or encoding changes, others answer their state's code.
    KVAPI_RESULT SetUserState(int state);
    KVAPI_RESULT WaitForInitialized(int timeoutMs);
    KVAPI_RESULT GetEncPars(KvEncPars& pars);
    KVAPI_RESULT GetFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate);
    KVAPI_RESULT CanApplySeamlessly(const KvEncPars& pars, bool* result);
    KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue, int64_t* parXtra0, int64_t* parXtra1);
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t parXtra0, int64_t parXtra1);
    KVAPI_RESULT GetSourcePort(int* port);
    void SetAuxFlag(bool flag) { m_AuxFlag = flag; }

    const KvCaps& PortCaps() const { return m_PortCaps; }
    int PortCount() const { return m_PortCount; }
    int TypeNumber() const { return m_TypeNumber; }

protected:
    /// The code of the state for calls that need a usable encoder; KVAPI_OK when idle or
    /// encoding.
    KVAPI_RESULT StateCheck();
    KVAPI_RESULT StartMonitor();
    KVAPI_RESULT StopMonitor();
    IKvaHal* KvaHal() const { return m_KvaHal; }
    IKvHal* Hal() const { return m_Hal.get(); }
    Device* GetDevice() const { return m_Device; }
    int PortIndex() const { return m_PortIndex; }
    bool StopRequested() const { return m_StopMonitor.load(); }

private:
    static void MonitorEntry(void* self);
    void Monitor();
    KVAPI_RESULT BuildArgs(const KvEncPars& pars, std::unique_ptr<EncArgs>& args);
    void SetStateLocked(int state);

    KvCaps m_PortCaps;
    int m_Category = -1;
    Device* m_Device = nullptr;
    int m_FirmwareVersion = -1;
    std::unique_ptr<IKvHal> m_Hal;
    IKvaHal* m_KvaHal = nullptr;
    int m_PortCount = -1;
    int m_PortIndex;
    int m_TypeNumber = -1;
    ChannelEventFlags m_Events;
    KvEncPars m_ActivePars{-1};
    bool m_Applied = false;
    std::atomic<bool> m_StopMonitor{false};
    std::unique_ptr<IXpThread> m_Monitor;
    std::atomic<int> m_State{ENC_STATE_BOOTING};
    std::unique_ptr<IXpEvent> m_StateEvent;
    std::unique_ptr<IXpCritSec> m_StateLock;
    int m_Mode = ENC_MODE_IDLE;
    bool m_AuxFlag = false;
    std::atomic<bool> m_BaselineValid{false};
    int m_Baseline[3] = {0, 0, 0};
    bool m_Exclusive = false;
};

} // namespace Kvapi
