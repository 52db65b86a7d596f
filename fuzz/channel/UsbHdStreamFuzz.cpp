// The USB HD receive ring's contents come from the driver. Byte 0 picks the standard and
// the input's form: the bytes as they are, or a generated stream of frames of one kind
// with bytes of the input XORed in. The stream goes through the parser in slot lengths
// drawn from the input; a slot may never be written past its arrays, and a parse error
// leaves the parser searching for the next frame.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Channel/Sdi/HdChannelUsb.h"
#include "VidStd/MxFramePropsSdi.h"
#include "support/UsbHdStream.h"

using namespace Kvapi;

namespace {

const MxFramePropsSdi& UsbFuzzProps(int pick)
{
    static const MxFramePropsSdi p625{KvVideoStandard{KVAPI_VIDSTD_625I50, 0}};
    static const MxFramePropsSdi p525{KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0}};
    static const MxFramePropsSdi p1080{KvVideoStandard{KVAPI_VIDSTD_1080I59_94, 0}};
    static const MxFramePropsSdi p720{KvVideoStandard{KVAPI_VIDSTD_720P59_94, 0}};
    switch (pick & 3) {
    case 0: return p625;
    case 1: return p525;
    case 2: return p1080;
    default: return p720;
    }
}

void UsbFuzzCheckSlots(const HdChannelUsb& ch, const MxFramePropsSdi& p)
{
    const uint32_t hanc = uint32_t(p.GetNumSymsHanc(false));
    const uint32_t video = uint32_t(p.GetNumSymsVideo());
    for (int i = 0; i < HdChannelUsb::kNumSlots; ++i) {
        const UsbFrameSlot* s = ch.GetSlot(i);
        for (const auto& c : s->m_LineCounts)
            if (c[0] + c[1] > hanc || c[2] + c[3] > video)
                __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool generated = data[0] & 4;
    // Generated frames are SD: whole HD frames cost too much per input.
    const MxFramePropsSdi& props = UsbFuzzProps(generated ? data[0] & 1 : data[0]);
    static constexpr int kKinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15};
    std::vector<uint8_t> stream;
    size_t at = 2;
    if (generated) {
        const int kind = kKinds[data[1] % 11];
        // One stream of two frames per standard and kind, built once.
        static std::vector<uint8_t> built[2][16];
        std::vector<uint8_t>& cached = built[data[0] & 1][kind];
        if (cached.empty()) {
            KvTest::UsbSourceFrame src(props);
            for (size_t i = 0; i < src.m_Symbols.size(); ++i)
                src.m_Symbols[i] = uint16_t(0x40 + (i * 7) % 0x380);
            src.m_HancY[5] = {0x000, 0x3FF, 0x3FF, 0x141, 0x101, 0x102, 0x200, 0x200, 0x1EA};
            src.m_VancY[9] = src.m_HancY[5];
            KvTest::UsbStreamWriter w(cached);
            w.Frame(src, kind, 1);
            w.Frame(src, kind, 2);
            w.End();
        }
        stream = cached;
        // Pairs {16-bit position, byte} flip bytes of the stream.
        for (; at + 3 <= size; at += 3) {
            const size_t pos = (size_t(data[at]) | size_t(data[at + 1]) << 8) * 37 % stream.size();
            stream[pos] ^= data[at + 2];
        }
    } else {
        stream.assign(data + 2, data + size);
    }
    static std::unique_ptr<HdChannelUsb> channels[4];
    auto& ch = channels[&props == &UsbFuzzProps(0) ? 0 : &props == &UsbFuzzProps(1) ? 1
                        : &props == &UsbFuzzProps(2) ? 2 : 3];
    if (!ch)
        ch = std::make_unique<HdChannelUsb>(props);
    ch->PrepareSlots(0);
    // Slot lengths from a small generator seeded by the input.
    uint32_t x = data[1] * 2654435761u + uint32_t(size);
    for (size_t pos = 0; pos < stream.size();) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const size_t len = std::min<size_t>(stream.size() - pos, 1 + x % 9000);
        ch->ParseChunk(stream.data() + pos, uint32_t(len));
        pos += len;
    }
    UsbFuzzCheckSlots(*ch, props);
    return 0;
}
