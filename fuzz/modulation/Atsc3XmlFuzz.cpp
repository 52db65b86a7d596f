// Arbitrary text through the ATSC 3.0 record reader; whatever it accepts holds at most 64
// inputs in use and must write back and read again to the same record.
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

    KvAtsc3Pars p;
    if (p.FromXml(text) != KVAPI_OK)
        return 0;
    if (p.m_NumPlpInputs < 0 || p.m_NumPlpInputs > KvAtsc3Pars::kMaxPlpInputs)
        std::abort();
    std::wstring out;
    KvAtsc3Pars again;
    if (p.ToXml(out) != KVAPI_OK || again.FromXml(out) != KVAPI_OK || !(again == p) ||
        again.m_NumPlpInputs != p.m_NumPlpInputs || !(again.m_VirtOutput == p.m_VirtOutput))
        std::abort();
    for (int i = 0; i < p.m_NumPlpInputs; i++)
        if (!(again.m_PlpInputs[i] == p.m_PlpInputs[i]))
            std::abort();
    return 0;
}
