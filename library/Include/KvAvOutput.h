// Control of an HDMI output without opening a channel: a thin handle over the port's AV
// output back end. Classic devices only.
#pragma once

#include <cstdint>
#include <memory>

#include "HdmiStatusRecord.h"
#include "HwFunctionDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class AvOutput;
class KvDevice;

class KvAvOutput
{
public:
    KvAvOutput();
    /// Detaches; should calls stay in flight, it waits for them in bounded steps first.
    virtual ~KvAvOutput();
    KvAvOutput(const KvAvOutput&) = delete;
    KvAvOutput& operator=(const KvAvOutput&) = delete;

    /// Port 1-based; it must be an output or monitor with HDMI.
    KVAPI_RESULT Attach(KvDevice* device, int port, bool exclusive);
    /// KVAPI_E_TIMEOUT when calls between EnterUse and LeaveUse stay for about 100 ms.
    KVAPI_RESULT Detach();
    KVAPI_RESULT SetControlA(uint8_t value);
    KVAPI_RESULT SetControlB(uint8_t value);
    KVAPI_RESULT SetControlC(uint8_t value);
    KVAPI_RESULT GetOutputStatus(HdmiStatusRecord& status);
    KVAPI_RESULT SetOutputValue(int32_t value);
    KVAPI_RESULT SetOutputPair(int32_t a, int32_t b);
    KVAPI_RESULT GetOutputPair(int32_t& a, int32_t& b);
    /// The third value is 0.
    KVAPI_RESULT SetOutputTriple(int32_t a, int32_t b);
    /// The back end's third value is not handed out.
    KVAPI_RESULT GetOutputTriple(int32_t& a, int32_t& b);
    /// Bracket calls shared across threads; the operations do not enter by themselves.
    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

private:
    HwFunctionDescriptor m_Function{};
    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    std::unique_ptr<AvOutput> m_Impl;
};

} // namespace Kvapi
