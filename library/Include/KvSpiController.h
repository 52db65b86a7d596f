// The SPI master of a device or of one of its ports, for devices with a function-block
// core: attach takes the master's exclusive access, transfers go straight to its block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class SpiControllerImpl;

class KvSpiController
{
public:
    KvSpiController();
    /// Detaches.
    ~KvSpiController();
    KvSpiController(const KvSpiController&) = delete;
    KvSpiController& operator=(const KvSpiController&) = delete;

    /// As KvI2cController::Attach.
    KVAPI_RESULT Attach(KvDevice* device, int port, const char* name);
    /// Always KVAPI_OK.
    KVAPI_RESULT Detach();

    /// KVAPI_E_NOT_ATTACHED before attach.
    KVAPI_RESULT Write(const std::vector<uint8_t>& bytes);
    /// The vector holds what the device delivered, at most count bytes.
    KVAPI_RESULT Read(int count, std::vector<uint8_t>& bytes);
    KVAPI_RESULT WriteRead(const std::vector<uint8_t>& write, int count,
                           std::vector<uint8_t>& bytes);

private:
    std::unique_ptr<SpiControllerImpl> m_Impl;
};

} // namespace Kvapi
