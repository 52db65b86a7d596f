// Arbitrary text through the ATSC 3.0 record reader; whatever it accepts holds at most 64
// inputs in use and must write back and read again to the same record. The same bytes as
// a library block of up to 4 subframes of up to 4 PLPs go through the block's XML form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvModRecords.h"
#include "atsc3/atsc3_mod_params.h"

using namespace Kvapi;

namespace {

/// Fills a value from the next bytes of the input, zeros once it runs out.
void FuzzTake(const uint8_t*& data, size_t& size, void* out, size_t n)
{
    std::memset(out, 0, n);
    const size_t k = n < size ? n : size;
    std::memcpy(out, data, k);
    data += k;
    size -= k;
}

void FuzzLibBlock(const uint8_t* data, size_t size)
{
    atsc3_mod_params p;
    FuzzTake(data, size, &p, sizeof(p));
    std::memset(&p.h, 0, sizeof(p.h));
    p.tap_opaque = p.read_input_opaque = nullptr;
    p.tap = nullptr;
    p.read_input = nullptr;
    p.l1_detail_reserved_data = nullptr;
    p.num_subframes = static_cast<int32_t>(static_cast<uint32_t>(p.num_subframes) % 5);
    std::vector<atsc3_subframe_params> subframes(static_cast<size_t>(p.num_subframes));
    std::vector<std::vector<atsc3_plp_params>> plps(subframes.size());
    for (size_t s = 0; s < subframes.size(); s++) {
        FuzzTake(data, size, &subframes[s], sizeof(subframes[s]));
        subframes[s].num_plps = static_cast<int32_t>(static_cast<uint32_t>(subframes[s].num_plps) % 5);
        plps[s].resize(static_cast<size_t>(subframes[s].num_plps));
        for (atsc3_plp_params& plp : plps[s])
            FuzzTake(data, size, &plp, sizeof(plp));
        subframes[s].plps = plps[s].empty() ? nullptr : plps[s].data();
    }
    p.subframes = subframes.empty() ? nullptr : subframes.data();
    std::wstring out;
    if (Atsc3LibParsToXml(&p, out) != KVAPI_OK)
        return;
    KvAtsc3Pars back;
    if (back.FromXml(out) != KVAPI_OK)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLibBlock(data, size);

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
