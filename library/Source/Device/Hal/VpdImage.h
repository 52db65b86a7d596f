// The empty VPD area of a fresh EEPROM image, in the resource format of the PCI VPD.
#pragma once

#include <cstdint>
#include <cstring>

namespace Kvapi {

/// Zeroes image[start .. roEnd + rwSize] and writes an empty identifier string at start, the
/// read-only section (tag 0x90) up to roEnd, the read-write section (tag 0x91) of rwSize
/// bytes from roEnd, and the end tag at roEnd + rwSize. Lengths are little-endian. The
/// caller keeps the layout inside the image: start + 6 <= roEnd, rwSize >= 3.
inline void PutEmptyVpd(uint8_t* image, int start, int roEnd, int rwSize)
{
    std::memset(image + start, 0, size_t(roEnd + rwSize - start + 1));
    image[start] = 0x82;
    const int roLength = roEnd - start - 6;
    image[start + 3] = 0x90;
    image[start + 4] = uint8_t(roLength);
    image[start + 5] = uint8_t(roLength >> 8);
    const int rwLength = rwSize - 3;
    image[roEnd] = 0x91;
    image[roEnd + 1] = uint8_t(rwLength);
    image[roEnd + 2] = uint8_t(rwLength >> 8);
    image[roEnd + rwSize] = 0x78;
}

} // namespace Kvapi
