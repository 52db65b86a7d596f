// The family interfaces of network devices, as the public device reaches them by a
// run-time type test of the held Device. The network-device family implements them.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class IKveDevice
{
public:
    virtual ~IKveDevice() = default;
    virtual KVAPI_RESULT FlashDisplay(int numFlashes, int onTime, int offTime) = 0;
    /// At least 16 bytes.
    virtual KVAPI_RESULT GetDisplayName(char* name) = 0;
    virtual KVAPI_RESULT SetDisplayName(const char* name) = 0;
};

/// The manufacturing requests; each attaches the manufacturing connection first when needed.
class IKveDeviceInt
{
public:
    virtual ~IKveDeviceInt() = default;
    virtual KVAPI_RESULT ExecuteTest(int command, int argument, int flags, int* code) = 0;
    virtual KVAPI_RESULT GetApplication(int* application) = 0;
    virtual KVAPI_RESULT SetApplication(int application, int* flags) = 0;
    virtual KVAPI_RESULT UploadFirmware(const uint8_t* data, int length, bool noData,
                                        int* progress) = 0;
};

} // namespace Kvapi
