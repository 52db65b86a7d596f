// Compressed SDI frames come from devices and files: the first byte chooses the line
// count, layout and sample width the data claim, the rest is the compressed frame. It is
// converted into every output format the conversion accepts, from a buffer of exactly
// its size into outputs of exactly one frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Channel/Sdi/KvSdi.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static KvSdi sdi;
    const uint32_t lines = (data[0] & 1) ? KV_SDI_625 : KV_SDI_525;
    const uint32_t layout = (data[0] & 2) ? KV_SDI_ACTVID : KV_SDI_FULL;
    const uint32_t width = (data[0] & 4) ? KV_SDI_8B : KV_SDI_10B;
    const uint32_t fi = KV_SDI_COMPRESSED | lines | layout | width;
    const std::vector<uint8_t> in(data + 1, data + size);
    for (uint32_t outLayout : {uint32_t(KV_SDI_FULL), uint32_t(KV_SDI_ACTVID)})
        for (uint32_t outWidth : {uint32_t(KV_SDI_8B), uint32_t(KV_SDI_10B), uint32_t(KV_SDI_16B)}) {
            const uint32_t fo = lines | outLayout | outWidth;
            std::vector<uint8_t> out(size_t(GetSdiFrameSize(fo)));
            int inSize = int(in.size()), capacity = int(out.size());
            const KVAPI_RESULT r = sdi.ConvertFrameFormat(in.empty() ? data : in.data(), &inSize, fi,
                                                          out.data(), &capacity, fo);
            if (r == KVAPI_OK && (inSize > int(in.size()) || capacity > int(out.size())))
                std::abort();
        }
    return 0;
}
