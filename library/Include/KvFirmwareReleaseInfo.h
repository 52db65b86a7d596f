// The firmware release record of a PCIe card of the new driver: the package that was
// programmed into its flash, with one entry per firmware variant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Kvapi {

struct KvFirmwareVariantInfo
{
    std::wstring m_Mnemonic;
    int32_t m_Number = 0;
    int32_t m_Version = 0;
    int32_t m_BuildYear = 0;
    int32_t m_BuildMonth = 0;
    int32_t m_BuildDay = 0;
    int32_t m_BuildHour = 0;
    int32_t m_BuildMinute = 0;
    std::vector<uint8_t> m_BootCode;
    uint32_t m_Address = 0;  ///< byte offset of the image in the firmware flash
    int32_t m_Size = 0;
    bool m_Compressed = false;
    std::string m_Md5;  ///< empty, or "0x" and 32 hexadecimal digits
    std::wstring m_Name;
    std::wstring m_Description;
};

struct KvFirmwareReleaseInfo
{
    std::wstring m_Mnemonic;
    int32_t m_Version = 0;  ///< newest released firmware version
    int32_t m_BuildYear = 0;  ///< 0: no build date
    int32_t m_BuildMonth = 0;
    int32_t m_BuildDay = 0;
    int32_t m_BuildHour = 0;
    int32_t m_BuildMinute = 0;
    std::map<int32_t, KvFirmwareVariantInfo> m_Variants;
};

} // namespace Kvapi
