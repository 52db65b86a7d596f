// Arbitrary bytes through the DRM AF-packet walk: any packet length, up to 2^32 - 1, must
// end the walk or skip ahead, never read past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KvModRecords.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An exact-size copy, so that any read past the data is caught.
    std::vector<uint8_t> copy(data, data + size);
    DrmMdiInfo info;
    const KVAPI_RESULT r = DrmParseMdi(copy.data(), static_cast<int32_t>(copy.size()), &info);
    if (r != KVAPI_OK && r != KVAPI_E_INVALID_STREAM)
        std::abort();
    if (info.m_Found && r == KVAPI_OK && (info.m_Robustness > 4 || info.m_Bandwidth <= 0))
        std::abort();
    return 0;
}
