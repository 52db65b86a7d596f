// One network device as the device service and discovery describe it.
#pragma once

#include <cstdint>

namespace Kvapi {

struct KveDeviceInfo
{
    int64_t m_Serial = 0;
    int32_t m_TypeNumber = 0;
    int32_t m_FirmwareVersion = 0;
    int32_t m_FirmwareVariant = 0;
    uint8_t m_Ip[4] = {};
    uint8_t m_Mac[6] = {};
    int32_t m_OpMode = 0;
    int32_t m_Port = 0;
};
static_assert(sizeof(KveDeviceInfo) == 40);

} // namespace Kvapi
