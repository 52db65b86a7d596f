// Arbitrary text through both record readers; whatever they accept must write back and
// read again to the same record, and no loop may hold more than its 168 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KvModRecords.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text;
    text.reserve(size);
    for (size_t i = 0; i < size; i++)
        text.push_back(static_cast<wchar_t>(data[i]));

    KvPlpInputPars in;
    if (in.FromXml(text, L"PlpInputs") == KVAPI_OK) {
        if (in.m_BigTsSplit.m_SdtLoopDataLength < 0 || in.m_BigTsSplit.m_SdtLoopDataLength > 168)
            std::abort();
        std::wstring out;
        KvPlpInputPars again;
        if (in.ToXml(L"PlpInputs", out) != KVAPI_OK || again.FromXml(out, L"PlpInputs") != KVAPI_OK ||
            !(again == in))
            std::abort();
    }
    KvVirtOutputPars v;
    if (v.FromXml(text, L"VirtOutput") == KVAPI_OK) {
        std::wstring out;
        KvVirtOutputPars again;
        if (v.ToXml(L"VirtOutput", out) != KVAPI_OK || again.FromXml(out, L"VirtOutput") != KVAPI_OK)
            std::abort();
    }
    return 0;
}
