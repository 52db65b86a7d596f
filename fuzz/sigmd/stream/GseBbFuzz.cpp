// Baseband frames into the GSE extractor.
#include <cstdint>

#include "FuzzFrames.h"
#include "core/owned.h"
#include "stream/gse_bb.h"

namespace {

// Reads every byte of the record, so a sanitizer build notices a length that runs past the memory
// behind it.
void OnRecord(void* user, int, const uint8_t* rec, int len, int, const time_stamp*)
{
    auto* sum = static_cast<unsigned*>(user);
    for (int i = 0; i < len; ++i)
        *sum += rec[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Declared before the extractor, which is given its address, so it is destroyed after it.
    unsigned sum = 0;
    gse_bb_params p{&sum, 0, OnRecord};
    const sigmd::COwned<gse_bb, &gse_bb_end> gse{gse_bb_init(&p)};
    if (!gse)
        return 0;
    // The first byte is skipped because SplitFrames expects the records after the configuration
    // byte.
    for (auto& f : SplitFrames(data + 1, size - 1))
        gse_bb_decode(gse.get(), f.bytes.data(), static_cast<int>(f.bytes.size()), f.fec_failed);
    gse_bb_stats st;
    gse_bb_get_stats(gse.get(), &st);
    return 0;
}
