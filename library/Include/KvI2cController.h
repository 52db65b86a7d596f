// The I2C master of a device or of one of its ports, for devices with a function-block
// core: attach takes the master's exclusive access, transfers go straight to its block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class I2cControllerImpl;

class KvI2cController
{
public:
    KvI2cController();
    /// Detaches.
    ~KvI2cController();
    KvI2cController(const KvI2cController&) = delete;
    KvI2cController& operator=(const KvI2cController&) = delete;

    /// Port 1 and up, or below 1 for the device-wide master; name is the master's role
    /// name. KVAPI_E_ATTACHED, KVAPI_E_NOT_ATTACHED (device), KVAPI_E_NOT_SUPPORTED
    /// (new-generation device or no function-block core), or the block's failure; a failed
    /// attach keeps nothing.
    KVAPI_RESULT Attach(KvDevice* device, int port, const char* name);
    /// Always KVAPI_OK.
    KVAPI_RESULT Detach();

    /// Addresses are 7 bits (the caller's address AND 0x7F). KVAPI_E_NOT_ATTACHED before
    /// attach.
    KVAPI_RESULT Write(int address, const std::vector<uint8_t>& bytes);
    /// The vector holds what the device delivered, at most count bytes.
    KVAPI_RESULT Read(int address, int count, std::vector<uint8_t>& bytes);
    KVAPI_RESULT WriteRead(int address, const std::vector<uint8_t>& write, int count,
                           std::vector<uint8_t>& bytes);

private:
    std::unique_ptr<I2cControllerImpl> m_Impl;
};

} // namespace Kvapi
