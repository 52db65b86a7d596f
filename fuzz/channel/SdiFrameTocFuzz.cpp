// Frames for the table of contents come from callers: the fuzzer's bytes choose the width
// and collection mask (byte 0) and where in a black frame (bytes 1-3) the rest of them
// lands. Every extraction then runs over every entry, into outputs of exactly the
// capacity given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Channel/Sdi/KvSdi.h"

using namespace Kvapi;

// Patches the input into a copy of a black frame, builds a table of contents from it and runs the
// packet, line, audio and field extractions on the result. The KvSdi object and the black frames
// are static and carry over between runs, while the patched frame is new each time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    static KvSdi sdi;
    const uint32_t lines = (data[0] & 1) ? KV_SDI_625 : KV_SDI_525;
    // Bits 1 and 2 pick the width, and both 4 and 6 give plain 10-bit. Byte 0x12 gives 525 lines,
    // the combined 10-bit and 16-bit flags, and mask 1 + 2 % 3 = 3.
    const uint32_t width = (data[0] & 6) == 0 ? KV_SDI_8B : (data[0] & 6) == 2 ? (KV_SDI_10B | KV_SDI_16B) : KV_SDI_10B;
    const int mask = width == KV_SDI_8B ? 1 : 1 + ((data[0] >> 3) % 3);
    const uint32_t format = KV_SDI_FULL | lines | width;
    // Black frames of each width, made once.
    static std::vector<uint8_t> blacks[2][3];
    const int wi = width == KV_SDI_8B ? 0 : width == KV_SDI_10B ? 1 : 2;
    std::vector<uint8_t>& black = blacks[lines == KV_SDI_625 ? 1 : 0][wi];
    if (black.empty()) {
        const uint32_t blackFormat = KV_SDI_FULL | lines | (width == KV_SDI_8B ? KV_SDI_8B : KV_SDI_10B);
        std::vector<uint8_t> made(size_t(GetSdiFrameSize(blackFormat)));
        int n = int(made.size());
        if (sdi.MakeBlackFrame(made.data(), &n, blackFormat) != KVAPI_OK)
            std::abort();
        // The wide frame is converted from the 10-bit one just made, as MakeBlackFrame is asked
        // only for 8 or 10 bits.
        if (wi == 2) {
            std::vector<uint8_t> wide(size_t(GetSdiFrameSize(format)));
            int in = int(made.size()), out = int(wide.size());
            if (sdi.ConvertFrameFormat(made.data(), &in, blackFormat, wide.data(), &out,
                                       KV_SDI_FULL | lines | KV_SDI_16B) != KVAPI_OK)
                std::abort();
            made.swap(wide);
        }
        black.swap(made);
    }
    // A copy, so that the patch below leaves the cached black frame unchanged.
    std::vector<uint8_t> frame = black;
    // Bytes 1, 2 and 3 give offset 66051 before the modulo, which keeps it inside the frame; the
    // length is then cut to the room left.
    const size_t at = (size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3]) % frame.size();
    const size_t n = std::min(size - 4, frame.size() - at);
    std::memcpy(frame.data() + at, data + 4, n);

    const KvSdiTocEntry* entries = nullptr;
    int count = 0;
    // A failed build does not end the run if GetFrameToc still delivers a table.
    if (sdi.BuildFrameToc(frame.data(), int(frame.size()), format, mask, &entries, &count) != KVAPI_OK &&
        sdi.GetFrameToc(&entries, &count) != KVAPI_OK)
        return 0;
    if (count < 0 || count > KvSdiUtility::kTocCapacity)
        std::abort();
    for (int i = 0; i < count; ++i) {
        const KvSdiTocEntry& e = entries[i];
        std::vector<uint16_t> words(size_t(e.m_Length > 0 ? e.m_Length : 1));
        int capacity = int(words.size());
        (void)sdi.ExtractAncPacket(&e, words.data(), &capacity);
        // Half the entry's length, but at least 1: length 5 gives 2 and length 1 gives 1. Capacity
        // is set again before each call because it is passed by address.
        capacity = e.m_Length / 2 > 0 ? e.m_Length / 2 : 1;
        std::vector<uint16_t> line(static_cast<size_t>(capacity));
        (void)sdi.ExtractVideoLine(&e, line.data(), &capacity);
        std::vector<int16_t> audio(64);
        int channels = 0xF;
        capacity = int(audio.size());
        (void)sdi.ExtractAudio(e.m_Did, &channels, audio.data(), &capacity);
    }
    for (int field = 1; field <= 2; ++field)
        for (int stride : {-1, 700, 1000}) {
            // The room stays at 216000 words for every stride, so only capacity tells the call
            // where to stop.
            std::vector<uint16_t> out(size_t(720) * 300);
            int capacity = int(out.size());
            (void)sdi.ExtractVideoField(out.data(), &capacity, field, stride);
        }
    return 0;
}
