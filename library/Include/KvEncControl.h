// The on-board encoder behind one port of an encoder card (types 5029 and 5643): attach to
// the port, wait for the encoder to boot, set and read its parameters, switch it between
// idle (2) and encoding (3), read its state, firmware version, statistics and IO
// configuration, and detach. Every call but the string queries is guarded: Detach waits
// for calls in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HwFunctionDescriptor.h"
#include "KvEncPars.h"
#include "KvStatistic.h"
#include "KvapiResult.h"

namespace Kvapi {

class EncControl;
class IXpMutex;
class KvDevice;

class KvEncControl
{
public:
    KvEncControl();
    virtual ~KvEncControl();
    KvEncControl(const KvEncControl&) = delete;
    KvEncControl& operator=(const KvEncControl&) = delete;

    /// port from 1. accessOnly asks the driver for the port's encoder access and attaches
    /// nothing.
    KVAPI_RESULT AttachToPort(KvDevice* device, int port, bool accessOnly = false);
    /// KVAPI_E_TIMEOUT, still attached, while calls stay in flight for 100 ms.
    KVAPI_RESULT Detach();
    bool IsAttached() const { return m_Impl != nullptr; }

    /// The call lock (recursive), to group calls.
    KVAPI_RESULT Lock();
    KVAPI_RESULT Unlock();

    KVAPI_RESULT GetDescriptor(HwFunctionDescriptor& descriptor) const;
    KVAPI_RESULT GetVersionString(int item, std::string& text);
    KVAPI_RESULT GetDescriptionString(int item, std::string& text);

    KVAPI_RESULT GetIoConfig(int group, int* value);
    KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue);
    KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue, int64_t* parXtra0);
    KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue, int64_t* parXtra0, int64_t* parXtra1);
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue = -1, int64_t parXtra0 = -1, int64_t parXtra1 = -1);

    /// 0 booting, 1 loading the configuration, 2 idle, 3 encoding, 4 error, 5 fan failure,
    /// 6 no power.
    KVAPI_RESULT GetState(int* state);
    /// 2 or 3.
    KVAPI_RESULT SetState(int state);
    KVAPI_RESULT WaitForInitialized(int timeoutMs);

    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics);
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics);
    KVAPI_RESULT GetStatistic(int id, bool* value);
    KVAPI_RESULT GetStatistic(int id, int* value);
    KVAPI_RESULT GetStatistic(int id, double* value);

    KVAPI_RESULT GetEncPars(KvEncPars& pars);
    KVAPI_RESULT SetEncPars(const KvEncPars& pars);
    KVAPI_RESULT GetFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate);
    /// The port, from 1, the encoder takes its video from.
    KVAPI_RESULT GetSourcePort(int* port);
    KVAPI_RESULT CanApplySeamlessly(const KvEncPars& pars, bool* result);
    /// Reboots the encoder; the parameters must be set again.
    KVAPI_RESULT Reset();
    KVAPI_RESULT SetAuxFlag(bool flag);

private:
    template <class F>
    KVAPI_RESULT Guarded(F&& call);
    template <class F>
    KVAPI_RESULT GuardedLocked(F&& call);

    HwFunctionDescriptor m_HwFuncDesc{};
    std::unique_ptr<EncControl> m_Impl;
    std::unique_ptr<IXpMutex> m_Lock;
    int32_t m_Guard = -1;
};

} // namespace Kvapi
