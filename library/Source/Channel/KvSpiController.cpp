/*
 * Passes serial controller calls unchanged to a SpiControllerImpl that is created with the object
 * and lives as long as it does.
 */
#include "KvSpiController.h"

#include "Device/Core/SerialControllerImpl.h"

namespace Kvapi {

KvSpiController::KvSpiController() : m_Impl(std::make_unique<SpiControllerImpl>()) {}

// Defaulted here, where SpiControllerImpl is a complete type, because unique_ptr needs that to
// delete it.
KvSpiController::~KvSpiController() = default;

KVAPI_RESULT KvSpiController::Attach(KvDevice* device, int port, const char* name)
{
    return m_Impl->Attach(device, port, name);
}

KVAPI_RESULT KvSpiController::Detach()
{
    return m_Impl->Detach();
}

KVAPI_RESULT KvSpiController::Write(const std::vector<uint8_t>& bytes)
{
    return m_Impl->Write(bytes);
}

KVAPI_RESULT KvSpiController::Read(int count, std::vector<uint8_t>& bytes)
{
    return m_Impl->Read(count, bytes);
}

KVAPI_RESULT KvSpiController::WriteRead(const std::vector<uint8_t>& write, int count,
                                        std::vector<uint8_t>& bytes)
{
    return m_Impl->WriteRead(write, count, bytes);
}

} // namespace Kvapi
