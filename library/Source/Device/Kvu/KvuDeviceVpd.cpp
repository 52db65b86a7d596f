// The default EEPROM image of a USB device: the bridge's boot header, then an empty VPD.
#include <algorithm>
#include <iterator>
#include <vector>

#include "Device/Kvu/KvuDevice.h"
#include "Device/Hal/VpdImage.h"

namespace Kvapi {

namespace {
constexpr int kUsb3Start = 32;
constexpr int kUsb2Start = 88;
constexpr int kBootRecordBytes = 24;  ///< the type-647 header with its two records
constexpr int kMaxImage = 0xFFFF;

bool IsUsb3(int type)
{
    return type >= 700 && type <= 799;
}

void Put16(std::vector<uint8_t>& image, int at, uint16_t v)
{
    image[size_t(at)] = uint8_t(v);
    image[size_t(at) + 1] = uint8_t(v >> 8);
}

/// Bytes 5-6 of a plain USB-2 header.
uint16_t DeviceRelease(int type, int hwRevision)
{
    if (type == 631 || type == 682 || type == 608)
        return 5;
    if (type == 694)
        return uint16_t(hwRevision > 599 ? hwRevision / 100 : 5);
    return 0;
}

void PutBootHeader(std::vector<uint8_t>& image, int type, uint16_t vendor, uint16_t device,
                   int hwRevision)
{
    if (IsUsb3(type)) {
        const uint8_t magic[] = {0x43, 0x59, 0x04, 0xB2};
        std::copy(std::begin(magic), std::end(magic), image.begin());
        Put16(image, 4, device);
        Put16(image, 6, vendor);
        return;
    }
    image[0] = type == 647 ? 0xC2 : 0xC0;
    Put16(image, 1, vendor);
    Put16(image, 3, device);
    Put16(image, 5, type == 647 ? 0 : DeviceRelease(type, hwRevision));
    image[7] = 4;
    if (type == 647) {
        const uint8_t records[] = {0x00, 0x07, 0x00, 0x00, 0x90, 0xE6, 0x80, 0xE4,
                                   0xF0, 0x80, 0xFE, 0x80, 0x01, 0xE6, 0x00, 0x00};
        std::copy(std::begin(records), std::end(records), image.begin() + 8);
    }
}
} // namespace

KVAPI_RESULT KvuDevice::InitVpd(int typeNumber, uint8_t /*flag*/, int /*port*/)
{
    const int type = typeNumber == -1 ? m_TypeNumber : typeNumber;
    if (type < 600 || type > 799)
        return KVAPI_E_INVALID_TYPE;
    PropQualifiers q;
    q.m_Q1 = type;
    int size = 0, roSize = 0, rwSize = 0;
    uint16_t vendor = 0, device = 0;
    if (const KVAPI_RESULT r = GetPropertyInt("VPD_SIZE", -1, &size, q); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetPropertyInt("VPD_RO_SIZE", -1, &roSize, q); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetPropertyInt("VPD_RW_SIZE", -1, &rwSize, q); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetPropertyUInt16("USB_VENDOR_ID", -1, &vendor, q); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetPropertyUInt16("USB_DEVICE_ID", -1, &device, q); KvapiFailed(r))
        return r;
    if (type == 647 && size < kBootRecordBytes)
        return KVAPI_E_BUF_TOO_SMALL;
    // Sizes that would put a section over the header or outside the image, or an image
    // larger than one raw EEPROM write carries (which keeps both 16-bit lengths in range),
    // write nothing.
    const int start = IsUsb3(type) ? kUsb3Start : kUsb2Start;
    if (roSize < start + 6 || rwSize < 3 || int64_t(roSize) + rwSize >= size || size > kMaxImage)
        return KVAPI_E_EEPROM_FORMAT;

    std::vector<uint8_t> image(size_t(size), 0xFF);
    PutBootHeader(image, type, vendor, device, m_HwRevision);
    std::fill(image.begin() + start, image.end(), uint8_t(0));
    PutEmptyVpd(image.data(), start, roSize, rwSize);
    if (const KVAPI_RESULT r = VpdWriteRaw(0, image.data(), 0, size, -1); KvapiFailed(r))
        return r;
    char id[64] = {};
    int idSize = sizeof id;
    if (const KVAPI_RESULT r = GetPropertyStr("VPD_ID", -1, id, &idSize, q); KvapiFailed(r))
        return r;
    return VpdWriteId(id, true, -1);
}

} // namespace Kvapi
