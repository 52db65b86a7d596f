// A demodulator's L3 stream comes from the card: the fuzzer's first byte picks the prefix
// size, padding and chunking, the rest is the stream. Every frame handed out has a valid
// header and a length its header explains; transport packets stay 188 bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Channel/L3/L3FrameParser.h"

using namespace Kvapi;

namespace {

void Sink(void* ctx, const uint8_t* packet, uint32_t)
{
    *static_cast<uint32_t*>(ctx) += packet[0] + packet[187];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static L3FrameParser parser;
    parser.Reset();
    const int h = (data[0] & 1) ? 8 : 4;
    parser.SetHeaderOffset(h);
    parser.SetPadding((data[0] & 2) != 0);
    const size_t chunk = 1 + (data[0] >> 2) * 37;
    ++data;
    --size;

    L3TsExtractor ts;
    L3DummyFrameEstimator dummies;
    uint32_t sum = 0;
    bool first = true;
    size_t at = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const uint8_t* f = nullptr;
        size_t len = 0;
        const KVAPI_RESULT r = parser.NextFrame(&f, &len);
        if (r == KVAPI_E_OUT_OF_SYNC) {
            first = true;
            if (parser.Resync())
                continue;
        } else if (len > 0) {
            if (len < static_cast<size_t>(h) + kL3FixedBytes || !L3IsValidHeader(f, h))
                std::abort();
            const uint8_t* l3 = f + h;
            const size_t need = static_cast<size_t>(h) + kL3FixedBytes + (L3Dfl(l3) + 7) / 8;
            if (len != need + static_cast<size_t>(parser.FramePadding()))
                std::abort();
            const L3Matype m = L3DecodeMatype(l3);
            ts.Extract(l3, len - h - parser.FramePadding(), m.npd, m.issyi, 0, first, Sink, &sum);
            dummies.Estimate(l3, static_cast<uint32_t>(at * 100), first);
            first = false;
            parser.FrameDone();
            continue;
        }
        if (at == size)
            break;
        uint8_t* space = nullptr;
        size_t room = 0;
        parser.GetWriteSpace(&space, &room);
        const size_t n = std::min({chunk, room, size - at});
        std::memcpy(space, data + at, n);
        parser.CommitWritten(n);
        at += n;
    }
    // The raw bytes as one frame too, so the extractor sees any header.
    if (size >= kL3FixedBytes) {
        const L3Matype m = L3DecodeMatype(data);
        ts.Extract(data, size, m.npd, m.issyi, 0, false, Sink, &sum);
    }
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
