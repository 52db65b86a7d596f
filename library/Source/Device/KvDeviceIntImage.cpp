// KvDeviceInt's check of the firmware images in a PCIe card's flash: each variant's image
// is read back under the flash block's exclusive access and its MD5 digest compared with
// the one the package description gives.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Common/Md5.h"
#include "Device/Pcie/PcieDevice.h"
#include "KvDeviceInt.h"

namespace Kvapi {

namespace {

/// "0x" and the lower-case digest.
std::string DigestText(const std::vector<uint8_t>& data)
{
    std::string hex = Md5HexDigest(data);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return "0x" + hex;
}

// Digest texts compare without regard to the case of their hexadecimal digits.
bool SameDigest(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

// On a match and on a mismatch md5 holds the computed digest; the failures that return earlier
// leave it empty, so a caller can tell a mismatch from a failed read.
KVAPI_RESULT KvDeviceInt::GetImageMd5(const KvFirmwareVariantInfo& image, std::string& md5)
{
    md5.clear();
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (image.m_Size < 0)
        return KVAPI_E_INVALID_SIZE;
    const std::string name = PcieDevice::FirmwareFlashName;
    if (const KVAPI_RESULT r = FlashFunctionExclusiveAccess(-1, name, true); KvapiFailed(r))
        return r;
    std::vector<uint8_t> data(size_t(image.m_Size), 0);
    KVAPI_RESULT read = KVAPI_OK;
    // An image of zero bytes is not read; its digest is that of empty data.
    if (!data.empty())
        read = FlashFunctionRead(-1, name, image.m_Address, image.m_Size, data.data());
    // Exclusive access is given back before the read's result is looked at, so a failed read does
    // not leave it held. If the release fails too, its code is the one returned.
    if (const KVAPI_RESULT r = FlashFunctionExclusiveAccess(-1, name, false); KvapiFailed(r))
        return r;
    if (KvapiFailed(read))
        return read;
    md5 = DigestText(data);
    // Without an expected digest there is nothing to compare and the computed one is accepted.
    // Otherwise the expected text needs the "0x" as well, since SameDigest compares the lengths
    // first: 2 + 32 characters.
    if (image.m_Md5.empty() || SameDigest(md5, image.m_Md5))
        return KVAPI_OK;
    return KVAPI_E_INVALID;
}

KVAPI_RESULT KvDeviceInt::GetVariantImageMd5(int variant, std::string& md5)
{
    md5.clear();
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    KvFirmwareReleaseInfo release;
    if (const KVAPI_RESULT r = GetFirmwareReleaseInfo(&release, true); KvapiFailed(r))
        return r;
    if (variant < 1)
        return KVAPI_E_INVALID_ARG;
    const auto it = release.m_Variants.find(variant);
    if (it == release.m_Variants.end())
        return KVAPI_E_NOT_FOUND;
    return GetImageMd5(it->second, md5);
}

KVAPI_RESULT KvDeviceInt::GetVariantImageMd5(int variant)
{
    std::string md5;
    return GetVariantImageMd5(variant, md5);
}

// Appends to checks without clearing it. A mismatch is recorded and the loop goes on, so one
// differing image does not hide the state of the others; a different failure ends the call, with
// the entries made so far left in checks.
KVAPI_RESULT KvDeviceInt::CheckFirmwareImages(std::vector<FwImageCheck>& checks)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    KvFirmwareReleaseInfo release;
    if (const KVAPI_RESULT r = GetFirmwareReleaseInfo(&release, true); KvapiFailed(r))
        return r;
    bool allMatch = true;
    for (const auto& [variant, image] : release.m_Variants) {
        FwImageCheck check{{}, image, false};
        const KVAPI_RESULT r = GetImageMd5(image, check.m_Md5);
        if (KvapiFailed(r) && r != KVAPI_E_INVALID)
            return r;
        check.m_Matches = r == KVAPI_OK;
        allMatch = allMatch && check.m_Matches;
        checks.push_back(std::move(check));
    }
    return allMatch ? KVAPI_OK : KVAPI_E_INVALID;
}

} // namespace Kvapi
