// A VPD area is outside input: the fuzzer's bytes go through the compact walk, the PCI
// read-only image (both start rules) and the keyword items. Every item they accept lies
// inside the area, with its stated length and its terminating 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Device/Firmware/VpdParse.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

void CheckItems(const VpdItemList& items, size_t size)
{
    size_t total = 0;
    for (const VpdItem& item : items) {
        FuzzCheck(item.m_Length >= 0 && size_t(item.m_Length) + 1 == item.m_Data.size());
        FuzzCheck(item.m_Data.back() == 0);
        FuzzCheck(!item.m_Keyword.empty() && item.m_Keyword.size() <= 15);
        total += item.m_Keyword.size() + size_t(item.m_Length);
    }
    FuzzCheck(total <= size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VpdItemList compact;
    const KVAPI_RESULT r = ParseCompactVpd(data, size, compact);
    FuzzCheck(r == KVAPI_OK || r == KVAPI_E_EEPROM_FORMAT);
    CheckItems(compact, size);

    for (const bool usb3 : {false, true}) {
        VpdItemList pci;
        const KVAPI_RESULT p = ParsePciVpdReadOnly(data, size, usb3, pci);
        FuzzCheck(p == KVAPI_OK || (p == KVAPI_E_EEPROM_FORMAT && pci.empty()));
        CheckItems(pci, size);
    }
    VpdItemList keywords;
    ParsePciVpdKeywords(data, size, keywords);
    CheckItems(keywords, size);
    return 0;
}
