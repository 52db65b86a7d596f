#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// What a driver needs to set a driver-triggered event: the driver sends real-time
/// signal 50 with Address as its value.
struct DriverEventInfo
{
    int32_t EventId;
    int32_t Reserved0;
    uint64_t Address;  // the event object; upper half zero in 32-bit builds
    uint8_t Reserved1[16];
};
static_assert(sizeof(DriverEventInfo) == 32, "handed to the driver as 32 bytes");

/// Automatic-reset event set by a kernel driver through real-time signal 50.
class IXpTrigEvtDriver : public IInterface
{
public:
    /// The id must be positive.
    virtual KVAPI_RESULT Create(int32_t eventId) = 0;
    virtual KVAPI_RESULT GetDriverEventInfo(DriverEventInfo* info) = 0;
    virtual KVAPI_RESULT WaitTimeout(uint32_t ms) = 0;
    virtual void Close() = 0;
};

} // namespace Kvapi
