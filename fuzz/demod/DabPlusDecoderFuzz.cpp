// Logical frames of any content into both DAB+ decoders: the first byte picks the bit
// rate, the rest is cut into logical frames of that rate (the last one short). Every
// block handed on must lie inside the decoder's superframe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Demod/DemodDecoder.h"

namespace {

struct FuzzDabOut {
    int payload;
    static void Cb(void* o, const Kvapi::KvStreamSelPars*, const uint8_t* d, int n, int64_t, int64_t)
    {
        const auto* out = static_cast<const FuzzDabOut*>(o);
        if (n <= 0 || n > out->payload + 7)
            std::abort();
        volatile uint8_t sink = 0;
        for (int i = 0; i < n; ++i)
            sink = sink ^ d[i];
        (void)sink;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int bitRate = 8 * (1 + data[0] % 48);
    const int frame = 3 * bitRate;
    FuzzDabOut out{110 * (bitRate / 8)};
    Kvapi::AacDecoder aac(bitRate);
    Kvapi::SuperFrameDecoder sfd(bitRate);
    const Kvapi::KvStreamSelPars sel;
    for (size_t at = 1; at < size; at += size_t(frame)) {
        const int n = int(size - at < size_t(frame) ? size - at : size_t(frame));
        aac.Process(data + at, n, &FuzzDabOut::Cb, &out, &sel, 0, 1);
        sfd.Process(data + at, n, &FuzzDabOut::Cb, &out, &sel, 0, 1);
    }
    return 0;
}
