// The network-only operations of a network device's HAL; the device object and the
// output channels reach them by a run-time type test of the HAL.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

struct KveDeviceInfo;

class IKveHal
{
public:
    virtual ~IKveHal() = default;
    /// name has room for at least 16 bytes.
    virtual KVAPI_RESULT GetDisplayName(char* name) = 0;
    virtual KVAPI_RESULT SetDisplayName(const char* name) = 0;
    virtual KVAPI_RESULT FlashDisplay(int numFlashes, int onTime, int offTime) = 0;
    virtual KVAPI_RESULT GetDescriptor(KveDeviceInfo* info) = 0;
    /// ip: the four address bytes, first octet first.
    virtual KVAPI_RESULT Connect(const uint8_t* ip) = 0;
    virtual KVAPI_RESULT GetTxTsRate(int* bps) = 0;
    virtual KVAPI_RESULT SetTxTsRate(int bps) = 0;
};

} // namespace Kvapi
