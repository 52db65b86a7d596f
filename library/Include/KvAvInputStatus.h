// What arrives on an SDI, HDMI or matrix input, without opening a channel: a thin handle
// over the port's status back end. Classic devices only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "HwFunctionDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class IAvInputStatus;
class KvDevice;

/// Ten words in the back end's order; GetStatus presets them to -1, 0, -1, -1, 0, 0, 0, -1,
/// 0, -1.
struct KvAvInputStatusRecord
{
    int32_t m_Values[10] = {};
};

class KvAvInputStatus
{
public:
    KvAvInputStatus();
    /// Detaches; should calls stay in flight, it waits for them in bounded steps first.
    virtual ~KvAvInputStatus();
    KvAvInputStatus(const KvAvInputStatus&) = delete;
    KvAvInputStatus& operator=(const KvAvInputStatus&) = delete;

    /// Port 1-based; it must be an input (or internal input) with MATRIX2, SDIRX or HDMI.
    KVAPI_RESULT Attach(KvDevice* device, int port);
    /// KVAPI_E_TIMEOUT when calls between EnterUse and LeaveUse stay for about 100 ms.
    KVAPI_RESULT Detach();
    KVAPI_RESULT GetStatus(KvAvInputStatusRecord& record);
    KVAPI_RESULT GetDetailStatus(std::vector<int32_t>& values);
    KVAPI_RESULT GetStatusRecords(std::vector<KvAvInputStatusRecord>& records);
    /// Bracket calls shared across threads; the operations do not enter by themselves.
    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

private:
    HwFunctionDescriptor m_Function{};
    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::unique_ptr<IAvInputStatus> m_Impl;
};

} // namespace Kvapi
