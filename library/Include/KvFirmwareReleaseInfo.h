// The firmware release record of a PCIe card of the new driver: the package that was
// programmed into its flash, with one entry per firmware variant. Also the records of the
// release information a device type's properties describe, and of an image check.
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

/// One variant's image read back from the flash: its digest ("0x" and 32 lower-case
/// hexadecimal digits), the image record, and whether the digest matched the record's.
struct FwImageCheck
{
    std::string m_Md5;
    KvFirmwareVariantInfo m_Image;
    bool m_Matches = false;
};

/// A build date; all zero when unknown.
struct FwBuildDate
{
    int32_t m_Year = 0;
    int32_t m_Month = 0;
    int32_t m_Day = 0;
    int32_t m_Hour = 0;
    int32_t m_Minute = 0;
    bool operator==(const FwBuildDate&) const = default;
};

struct FwRelease
{
    int32_t m_Version = 0;
    int32_t m_Variant = 0;
    int32_t m_Extra = -1;
    FwBuildDate m_Date;
    bool m_Obsolete = false;
    std::vector<std::wstring> m_Notes;  ///< one line each
};

/// The released versions of one firmware variant.
struct FwHistory
{
    int32_t m_Variant = 0;
    int32_t m_NewestVersion = -1;
    std::wstring m_Description;
    std::map<int32_t, FwRelease> m_Releases;  ///< by version
};

struct FwVariantNotes
{
    int32_t m_Variant = 0;
    std::vector<std::wstring> m_Notes;
};

} // namespace Kvapi
