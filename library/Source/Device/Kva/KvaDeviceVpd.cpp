// The default serial-EEPROM image of a classic card: the PCI bridge's configuration (when
// the card has the bridge), the PCI VPD area and, when asked, a vendor extension.
#include <cstring>
#include <vector>

#include "Device/Kva/KvaDevice.h"
#include "Device/Hal/VpdImage.h"

namespace Kvapi {

namespace {
constexpr uint16_t kBridgeVendor = 0x10B5;
constexpr uint16_t kBridgeDevice9056 = 0x9056;
constexpr int kBaseSize = 512;
constexpr int kRoEnd = 256;
constexpr int kMinExtension = 1024;
constexpr int kMaxItemLength = 0xFFFF;

// Stores the high byte first, so 0x9056 becomes 0x90, 0x56. The caller must keep at + 1 inside the
// image, as there is no range check.
void Put16Be(std::vector<uint8_t>& image, int at, uint16_t v)
{
    image[size_t(at)] = uint8_t(v >> 8);
    image[size_t(at) + 1] = uint8_t(v);
}

void PutBytes(std::vector<uint8_t>& image, int at, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes)
        image[size_t(at++)] = b;
}
} // namespace

KVAPI_RESULT KvaDevice::InitVpd(int typeNumber, uint8_t extended, int port)
{
    // A type number of -1 skips the comparison; another value must match the card, which keeps an
    // image from being written to the wrong type.
    if (typeNumber != -1 && typeNumber != m_TypeNumber)
        return KVAPI_E_INVALID_ARG;
    int vpdSize = 0;
    if (const KVAPI_RESULT r = GetPropertyInt("VPD_SIZE", -1, &vpdSize); KvapiFailed(r))
        return r;
    int size = kBaseSize;
    int extension = 0;
    if (extended != 0) {
        // The extension is what lies beyond the first 512 bytes. A VPD_SIZE of 2048 gives 1536,
        // and sizes from 1536 to 66058 are accepted.
        extension = vpdSize - kBaseSize;
        // The extension's read-only length (extension - 11) lives in a 16-bit field.
        if (extension < kMinExtension || extension - 11 > kMaxItemLength)
            return KVAPI_E_EEPROM_FORMAT;
        size = vpdSize;
    }

    uint16_t vendor = 0, device = 0;
    if (const KVAPI_RESULT r = GetPropertyUInt16("PCI_VENDOR_ID", -1, &vendor); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetPropertyUInt16("PCI_DEVICE_ID", -1, &device); KvapiFailed(r))
        return r;
    // Bytes that nothing below writes keep the value 0xFF.
    std::vector<uint8_t> image(size_t(size), 0xFF);
    // The first 88 bytes are set aside for the bridge configuration even on a card without the
    // bridge, where they stay 0xFF.
    int start = 88;
    if (vendor == kBridgeVendor) {
        uint16_t subVendor = 0, subSystem = 0, mask = 0;
        int prio = 0;
        if (const KVAPI_RESULT r = GetPropertyUInt16("PCI_SUB_VENDOR_ID", -1, &subVendor);
            KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = GetPropertyUInt16("PCI_SUB_SYSTEM_ID", -1, &subSystem);
            KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = GetPropertyUInt16("PLX_REGS_ADDR_MASK", -1, &mask);
            KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = GetPropertyInt("PLX_DMA_PRIO", -1, &prio); KvapiFailed(r))
            return r;
        // Clears the whole block first, so the gaps between the pieces written below, such as
        // bytes 12 to 19, are zero and not 0xFF.
        std::memset(image.data(), 0, 88);
        Put16Be(image, 0, device);
        Put16Be(image, 2, vendor);
        PutBytes(image, 4, {0x04, 0x80, 0x00, 0x00, 0x1A, 0x10, 0x01, 0x00});
        PutBytes(image, 20, {0xFF, 0xFF});
        // The address mask is stored inverted with its low four bits cleared: 0x01FF becomes
        // 0xFE00.
        Put16Be(image, 22, uint16_t(~mask & 0xFFF0));
        PutBytes(image, 24, {0x00, 0x00, 0x00, 0x01, 0x02});
        image[29] = prio == 0 ? 0x00 : prio == 2 ? 0x10 : 0x08;
        PutBytes(image, 30, {0x00, 0x00, 0x00, 0x7F, 0x05, 0x00, 0x00, 0x00});
        PutBytes(image, 42, {0x00, 0x00, 0x43, 0x43, 0x01, 0x43, 0x00, 0x00});
        Put16Be(image, 68, subSystem);
        Put16Be(image, 70, subVendor);
        PutBytes(image, 80, {0x03, 0x43, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x06});
        if (device == kBridgeDevice9056) {
            // This bridge has 11 more configuration bytes, 88 to 98, so the VPD area has to begin
            // at 99.
            std::memset(image.data() + 88, 0, 11);
            PutBytes(image, 92, {0x00, 0x02, 0x48, 0x01});
            start = 99;
        }
    }

    PutEmptyVpd(image.data(), start, kRoEnd, kBaseSize - 1 - kRoEnd);
    if (extension > 0) {
        std::memset(image.data() + kBaseSize, 0, size_t(extension));
        const char vendorTag[] = "Vorlex";
        image[kBaseSize] = 0x76;
        // Copies the six letters without the terminating zero; they fill bytes 513 to 518,
        // directly before the next item.
        std::memcpy(image.data() + kBaseSize + 1, vendorTag, 6);
        // The 11 bytes of overhead are the tag and six letters (7), the item header (3) and the
        // closing byte (1). An extension of 1536 thus has length 1525, stored low byte first as
        // 0xF5, 0x05.
        const int extLength = extension - 11;
        PutBytes(image, 519, {0x90, uint8_t(extLength), uint8_t(extLength >> 8)});
        image.back() = 0x78;
    }

    // The image goes out before the identifier, because writing it afterwards would overwrite the
    // identifier with the empty area.
    if (const KVAPI_RESULT r = VpdWriteRaw(0, image.data(), 0, size, port); KvapiFailed(r))
        return r;
    image.clear();
    char id[64] = {};
    // Tells the property call how large the buffer is.
    int idSize = sizeof id;
    // Read only after the image is written, so a failure here leaves the default image on the card
    // without the identifier text.
    if (const KVAPI_RESULT r = GetPropertyStr("VPD_ID", -1, id, &idSize); KvapiFailed(r))
        return r;
    return VpdWriteId(id, true, port);
}

} // namespace Kvapi
