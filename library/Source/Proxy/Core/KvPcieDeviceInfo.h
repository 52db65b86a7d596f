// The device record that the PCIe driver of the new generation hands out.
#pragma once

#include <cstdint>

namespace Kvapi {

class KvDeviceInfoBase
{
public:
    virtual ~KvDeviceInfoBase() = default;
};

class KvPcieDeviceInfo : public KvDeviceInfoBase
{
public:
    uint16_t m_DeviceId = 0;
    int32_t m_SubType = 0;
    uint16_t m_VendorId = 0;
    uint16_t m_SubSystemId = 0;
    uint16_t m_SubVendorId = 0;
    int32_t m_TypeNumber = 0;
    int32_t m_Reserved24 = 0;
    int32_t m_Revision = 0;
    int32_t m_FirmwareVersion = 0;
    int32_t m_FirmwareVariant = 0;
    int32_t m_NewestFirmwareVersion = 0;
    int32_t m_FirmwareStatus = -1;  ///< 0..5, -1 unknown
    int32_t m_Word48 = 0;
    int32_t m_Byte52 = 0;
    int32_t m_Byte56 = 0;
    int32_t m_Byte60 = 0;
    int32_t m_Byte64 = 0;
    uint64_t m_Serial = 0;
    int32_t m_PciBus = 0;
    int32_t m_PciSlot = 0;
    int32_t m_Ext[7] = {};  ///< the last one only from the newer request, else 0
};

} // namespace Kvapi
