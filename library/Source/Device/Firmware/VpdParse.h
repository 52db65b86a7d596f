// The two VPD area formats read into item lists: the PCI keyword format (identification
// string, VPD-R and VPD-W keyword items) and the compact item format. Every read is bounded
// by the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KvDeviceInt.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Keyword items from the start of the area until fewer than 3 bytes remain, a keyword
/// character is not a digit or upper-case letter, an item passes the end, or "RV". Never fails.
void ParsePciVpdKeywords(const uint8_t* area, size_t size, VpdItemList& items);

/// The read-only items of a PCI VPD image inside a read-only section: the image starts at
/// 32 for USB-3 devices, else at 99 when the byte there is 0x82, else at 88. The image
/// must start with tag 0x82 and hold tag 0x90 right after the identification string,
/// within its first 168 bytes; otherwise, or when the section ends first,
/// KVAPI_E_EEPROM_FORMAT.
KVAPI_RESULT ParsePciVpdReadOnly(const uint8_t* section, size_t size, bool usb3,
                                 VpdItemList& items);

/// Items of type 0xE of a compact area; type 0xD items are stepped over. A bad item (other
/// type, empty keyword, running past the end) gives KVAPI_E_EEPROM_FORMAT, the items before
/// it kept.
KVAPI_RESULT ParseCompactVpd(const uint8_t* area, size_t size, VpdItemList& items);

} // namespace Kvapi
