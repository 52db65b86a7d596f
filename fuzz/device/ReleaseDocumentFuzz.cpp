// The release document comes out of a card's flash: the fuzzer's bytes go to the document
// reader as they are (no terminator but the one they may hold) and, as text, to the
// attribute parsers. Whatever they accept keeps the shapes the reader promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Device/Pcie/PcieReleaseDocument.h"
#include "FuzzCheck.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so a read past its end is an error of the reader.
    const std::vector<char> text(data, data + size);
    KvFirmwareReleaseInfo record;
    const KVAPI_RESULT r = ParseReleaseDocument(text.data(), int(text.size()), &record);
    FuzzCheck(r == KVAPI_OK || r == KVAPI_E_NOT_FOUND || r == KVAPI_E_INVALID_FORMAT);
    for (const auto& [number, v] : record.m_Variants) {
        FuzzCheck(number == v.m_Number && number >= 0 && number <= 9);
        FuzzCheck(v.m_Md5.empty() || v.m_Md5.size() == 34);
        FuzzCheck(!v.m_BootCode.empty());
    }

    const std::wstring wide(data, data + size);
    int32_t d[5] = {};
    if (ParseBuildDate(wide, &d[0], &d[1], &d[2], &d[3], &d[4]) == KVAPI_OK)
        FuzzCheck(wide.size() == 16);
    int32_t number = -1;
    if (ParseVariantNumber(wide, &number) == KVAPI_OK)
        FuzzCheck(number >= 0 && number <= 9);
    std::vector<uint8_t> bytes;
    if (ParseHexBytes(wide, &bytes) == KVAPI_OK)
        FuzzCheck(2 + 2 * bytes.size() == wide.size());
    std::string md5;
    if (ParseMd5(wide, &md5) == KVAPI_OK)
        FuzzCheck(md5.empty() || md5.size() == 34);
    bool flag = false;
    ParseBool(wide, &flag);
    TrimWhiteSpace(wide);
    return 0;
}
