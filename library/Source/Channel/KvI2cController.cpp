/*
 * Offers an I2C port of a device to callers and leaves the work to an I2cControllerImpl, whose
 * results come back unchanged.
 */
#include "KvI2cController.h"

#include "Device/Core/SerialControllerImpl.h"

namespace Kvapi {

// The implementation exists from construction on, so the methods can use m_Impl without a null
// check, and a call before Attach is answered by the implementation.
KvI2cController::KvI2cController() : m_Impl(std::make_unique<I2cControllerImpl>()) {}

KvI2cController::~KvI2cController() = default;

KVAPI_RESULT KvI2cController::Attach(KvDevice* device, int port, const char* name)
{
    return m_Impl->Attach(device, port, name);
}

KVAPI_RESULT KvI2cController::Detach()
{
    return m_Impl->Detach();
}

KVAPI_RESULT KvI2cController::Write(int address, const std::vector<uint8_t>& bytes)
{
    return m_Impl->Write(address, bytes);
}

KVAPI_RESULT KvI2cController::Read(int address, int count, std::vector<uint8_t>& bytes)
{
    return m_Impl->Read(address, count, bytes);
}

KVAPI_RESULT KvI2cController::WriteRead(int address, const std::vector<uint8_t>& write, int count,
                                        std::vector<uint8_t>& bytes)
{
    return m_Impl->WriteRead(address, write, count, bytes);
}

} // namespace Kvapi
