// The compressed SDI frame: the code table, round trips through every layout and width,
// decompression into each output format, 10/16-bit packing and the refused conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Channel/Sdi/KvSdi.h"
#include "Channel/Sdi/KvSdiCompress.h"
#include "SdiTestFrames.h"

using namespace Kvapi;
using SdiTest::MakeSymbols;
using SdiTest::Pack;

namespace {

constexpr uint32_t kLayouts = KV_SDI_FULL | KV_SDI_ACTVID;

// Spells a code in the order its bits enter the stream, lowest bit of m_Bits first, so m_Bits = 2
// with a length of 2 reads "01". The prefix checks below index into this string and depend on that
// order.
std::string SentBits(const KvSdiCompress::Code& c)
{
    std::string s;
    for (int i = 0; i < c.m_Length; ++i)
        s += ((c.m_Bits >> i) & 1) ? '1' : '0';
    return s;
}

// Expected code length for a difference of magnitude m, stated apart from the table under test.
// The steps lie after 0, 4, 25 and 137: 25 takes 8 bits, 26 takes 12, and 138 to 1023 take 16.
// Pass the magnitude, since a negative m would fall into the 4-bit class.
int CodeLength(int m)
{
    return m == 0 ? 2 : m <= 4 ? 4 : m <= 25 ? 8 : m <= 137 ? 12 : 16;
}

// Every difference of Y, -1023 to 1023, appears within the active runs of three lines.
uint16_t YSweep(int line, int i)
{
    // Even symbols are chroma and stay on the ramp; the sweep runs through the odd ones, the luma
    // samples, numbered by j.
    if (i % 2 == 0)
        return SdiTest::Ramp(line, i);
    const int j = (i - 1) / 2;
    return j % 2 == 0 ? 0 : uint16_t((line * 360 + j / 2) % 1024);
}

// Outcome of one conversion. On failure data is empty, so a test must look at result before it
// reads anything into the contents.
struct Converted
{
    KVAPI_RESULT result;
    std::vector<uint8_t> data;
    int consumed;
};

// Runs one conversion into a fresh buffer of exactly capacity bytes. Both sizes are in/out
// arguments: consumed goes in as the input size and comes back as the bytes used, written goes in
// as the room and comes back as the bytes produced.
Converted Convert(KvSdi& sdi, const std::vector<uint8_t>& in, uint32_t fi, uint32_t fo,
                  int capacity)
{
    Converted c{KVAPI_OK, std::vector<uint8_t>(size_t(capacity)), int(in.size())};
    int written = capacity;
    c.result = sdi.ConvertFrameFormat(in.data(), &c.consumed, fi, c.data.data(), &written, fo);
    // The buffer shrinks to the bytes produced, so that comparing data with a packed frame also
    // compares the lengths.
    c.data.resize(c.result == KVAPI_OK ? size_t(written) : 0);
    return c;
}

// Shares the converter between the steps of a test. The usual path is MakeSymbols for the 10-bit
// words, Pack for the bytes of a format, Convert to the compressed form and Convert back, with the
// result compared to the packed bytes.
class SdiCompressTest : public ::testing::Test
{
protected:
    KvSdi m_Sdi;
    // Room enough that capacity cannot be why a conversion fails. The longest code has 16 bits, so
    // the 625 x 1720 coded samples of the largest frame take about 2150000 bytes, and an
    // uncompressed 16-bit frame takes 2160000.
    static constexpr int kRoom = 4500000;
};

} // namespace

// Checks the table in two ways: code by code through CodeOf, then through the encoder and decoder
// with a frame made by YSweep. The second part would catch a table that has the right lengths but
// decodes to other differences.
TEST_F(SdiCompressTest, EveryDifferenceHasItsCodeAndComesBack)
{
    const KvSdiCompress codes;
    for (int d = -1023; d <= 1023; ++d) {
        SCOPED_TRACE(d);
        // The string length stands for m_Length, which is compared with the class of the
        // magnitude; the sign must not alter it.
        const std::string bits = SentBits(codes.CodeOf(d));
        ASSERT_EQ(int(bits.size()), CodeLength(d < 0 ? -d : d));
        const int m = d < 0 ? -d : d;
        // Small differences carry their sign in the first two bits. Zero has no sign and is left
        // to the length check here; the flat frame test shows that its two bits are both 0.
        if (m >= 1 && m <= 4) {
            EXPECT_EQ(bits.substr(0, 2), d > 0 ? "01" : "10");
        } else if (m >= 5) {
            EXPECT_EQ(bits[3], d > 0 ? '0' : '1');  // the sign bit of the prefix
        }
    }
    // Literal codes pin the exact bits, which the length and sign checks leave open. They include
    // the first code of the 8-bit class (5), the first of the 12-bit class (26) and the largest
    // negative difference.
    EXPECT_EQ(SentBits(codes.CodeOf(21)), "11100000");
    EXPECT_EQ(SentBits(codes.CodeOf(26)), "111001010000");
    EXPECT_EQ(SentBits(codes.CodeOf(-1023)), "1111111101110101");
    EXPECT_EQ(SentBits(codes.CodeOf(-3)), "1010");
    EXPECT_EQ(SentBits(codes.CodeOf(5)), "11000000");

    // Decoded back: a frame whose Y runs through every difference.
    const uint32_t f = KV_SDI_FULL | KV_SDI_625 | KV_SDI_16B;
    const std::vector<uint8_t> frame = Pack(MakeSymbols(f, YSweep), f);
    const Converted packed = Convert(m_Sdi, frame, f, f | KV_SDI_COMPRESSED, kRoom);
    ASSERT_EQ(packed.result, KVAPI_OK);
    const Converted back = Convert(m_Sdi, packed.data, f | KV_SDI_COMPRESSED, f, kRoom);
    ASSERT_EQ(back.result, KVAPI_OK);
    // The decoder must account for the whole stream, including the bits that fill up its last
    // 32-bit word.
    EXPECT_EQ(back.consumed, int(packed.data.size()));
    EXPECT_TRUE(back.data == frame);
}

TEST_F(SdiCompressTest, FlatFrameTakesTwoBitsPerSample)
{
    const uint32_t f = KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B;
    const std::vector<uint8_t> frame = Pack(MakeSymbols(f, SdiTest::Black), f);
    const Converted c = Convert(m_Sdi, frame, f, f | KV_SDI_COMPRESSED, kRoom);
    ASSERT_EQ(c.result, KVAPI_OK);
    // An 18-bit marker comes first, then two bits for each coded sample. A line of 1728 symbols
    // codes 280 of horizontal blanking and 1440 of video; the 8 words of the two timing references
    // are not stored. That makes 2150018 bits, rounded up to 67189 words of 32 bits, or 268756
    // bytes.
    const int64_t bits = 18 + 2 * int64_t(625) * (280 + 1440);
    ASSERT_EQ(int64_t(c.data.size()), (bits + 31) / 32 * 4);
    // The marker is 18 one bits, lowest bit first: two full bytes and the two low bits of the
    // third. The zeros after it show that even the first sample of a line gives a zero difference.
    EXPECT_EQ(c.data[0], 0xFF);
    EXPECT_EQ(c.data[1], 0xFF);
    EXPECT_EQ(c.data[2], 0x03);
    for (size_t i = 3; i < c.data.size(); ++i)
        ASSERT_EQ(+c.data[i], 0) << i;
}

TEST_F(SdiCompressTest, RoundTripsAreByteExact)
{
    struct Content { const char* name; std::function<uint16_t(int, int)> fn; bool packets; };
    const Content contents[] = {
        {"black", SdiTest::Black, false}, {"ramp", SdiTest::Ramp, false},
        {"noise", SdiTest::Noise(7), false}, {"packets", SdiTest::Black, true},
    };
    for (uint32_t layout : {uint32_t(KV_SDI_FULL), uint32_t(KV_SDI_ACTVID)})
        for (uint32_t lines : {uint32_t(KV_SDI_525), uint32_t(KV_SDI_625)})
            for (const Content& content : contents) {
                // The packets go to symbol 4, in the horizontal blanking, which the active-video
                // layout does not carry.
                if (content.packets && layout != KV_SDI_FULL)
                    continue;
                // One set of 10-bit symbols serves the three widths. The comparison is with the
                // bytes packed at the same width, so bits that 8-bit packing cannot hold do not
                // count as a loss.
                SdiTest::Symbols s = MakeSymbols(layout | lines, content.fn);
                if (content.packets)
                    for (int line : {3, 10, 100, 300, 400})
                        SdiTest::PutAncPacket(s, line, 4, 0x2FF, 0x2E3, {0x200, 0x1FF, 0x3FF, 0x000, 0x155});
                for (uint32_t width : {uint32_t(KV_SDI_8B), uint32_t(KV_SDI_10B), uint32_t(KV_SDI_16B)}) {
                    const uint32_t f = layout | lines | width;
                    SCOPED_TRACE(testing::Message() << content.name << " format " << f);
                    const std::vector<uint8_t> frame = Pack(s, f);
                    const Converted packed = Convert(m_Sdi, frame, f, f | KV_SDI_COMPRESSED, kRoom);
                    ASSERT_EQ(packed.result, KVAPI_OK);
                    EXPECT_EQ(packed.consumed, int(frame.size()));
                    const Converted back = Convert(m_Sdi, packed.data, f | KV_SDI_COMPRESSED, f, kRoom);
                    ASSERT_EQ(back.result, KVAPI_OK);
                    EXPECT_EQ(back.consumed, int(packed.data.size()));
                    EXPECT_TRUE(back.data == frame);
                }
            }
}

TEST_F(SdiCompressTest, OneCompressedFrameIntoEachOutputFormat)
{
    const uint32_t act = KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_10B;
    const uint32_t full = KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B;
    // Blanking as the decoder fills it: blank groups, and blank video on blanking lines.
    SdiFrameProps props;
    // Code 89 is the 625-line standard that matches the formats above; props supplies the blanking
    // lines for the expected frames.
    props.Init({89, 0}, 1);
    // Expected full frame when the source held active video alone: the ramp from symbol 288 on
    // lines with picture, and 512 for chroma and 64 for luma elsewhere.
    auto filled = [&](int line, int i) {
        const bool video = i >= 288 && !props.IsVbiLine(line);
        return video ? SdiTest::Ramp(line, i) : uint16_t(i % 2 == 0 ? 512 : 64);
    };
    const std::vector<uint8_t> activeFrame = Pack(MakeSymbols(act, SdiTest::Ramp), act);
    const Converted packed = Convert(m_Sdi, activeFrame, act, act | KV_SDI_COMPRESSED, kRoom);
    ASSERT_EQ(packed.result, KVAPI_OK);
    // Flipping the 10-bit and 16-bit flags together swaps one width for the other. This works
    // because the starting format has the first set and the second clear.
    const struct { uint32_t fo; std::vector<uint8_t> want; } outputs[] = {
        {act, Pack(MakeSymbols(act, SdiTest::Ramp), act)},
        {act ^ KV_SDI_10B ^ KV_SDI_16B, Pack(MakeSymbols(act, SdiTest::Ramp), act ^ KV_SDI_10B ^ KV_SDI_16B)},
        {full, Pack(MakeSymbols(full, filled), full)},
        {full ^ KV_SDI_10B ^ KV_SDI_16B, Pack(MakeSymbols(full, filled), full ^ KV_SDI_10B ^ KV_SDI_16B)},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.fo);
        const Converted c = Convert(m_Sdi, packed.data, act | KV_SDI_COMPRESSED, o.fo, kRoom);
        ASSERT_EQ(c.result, KVAPI_OK);
        EXPECT_TRUE(c.data == o.want);
    }
    // A full compressed frame keeps its blanking: it cannot become active video alone.
    const std::vector<uint8_t> fullFrame = Pack(MakeSymbols(full, SdiTest::Ramp), full);
    const Converted fullPacked = Convert(m_Sdi, fullFrame, full, full | KV_SDI_COMPRESSED, kRoom);
    ASSERT_EQ(fullPacked.result, KVAPI_OK);
    // kRoom would hold the result, so the refusal comes from the pair of formats and not from the
    // size.
    EXPECT_EQ(Convert(m_Sdi, fullPacked.data, full | KV_SDI_COMPRESSED, act, kRoom).result, KVAPI_E_UNSUP_CONV);
    const Converted wide = Convert(m_Sdi, fullPacked.data, full | KV_SDI_COMPRESSED, full ^ KV_SDI_10B ^ KV_SDI_16B, kRoom);
    ASSERT_EQ(wide.result, KVAPI_OK);
    EXPECT_TRUE(wide.data == Pack(MakeSymbols(full, SdiTest::Ramp), full ^ KV_SDI_10B ^ KV_SDI_16B));
    // Full input into an active-video compressed frame drops the blanking lines.
    const Converted dropped = Convert(m_Sdi, fullFrame, full, act | KV_SDI_COMPRESSED, kRoom);
    ASSERT_EQ(dropped.result, KVAPI_OK);
    // The stream must equal the one made from the active frame, byte for byte: both sources carry
    // the same ramp in the picture, and nothing of the blanking may leave a trace.
    EXPECT_TRUE(dropped.data == packed.data);
}

TEST_F(SdiCompressTest, PackingRoundTrips)
{
    for (uint32_t f : {uint32_t(KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B), uint32_t(KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B),
                       uint32_t(KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_10B),
                       uint32_t(KV_SDI_ACTVID | KV_SDI_525 | KV_SDI_10B)}) {
        SCOPED_TRACE(f);
        const SdiTest::Symbols s = MakeSymbols(f, SdiTest::Noise(3));
        const uint32_t f16 = f ^ KV_SDI_10B ^ KV_SDI_16B;
        const std::vector<uint8_t> packed = Pack(s, f);
        // The capacity is exactly the size of the output format, so a conversion that asked for
        // spare room would fail here.
        const Converted wide = Convert(m_Sdi, packed, f, f16, GetSdiFrameSize(f16));
        ASSERT_EQ(wide.result, KVAPI_OK);
        EXPECT_TRUE(wide.data == Pack(s, f16));
        const Converted narrow = Convert(m_Sdi, wide.data, f16, f, GetSdiFrameSize(f));
        ASSERT_EQ(narrow.result, KVAPI_OK);
        // With 525 lines the full frame has 1126125 bytes of symbols in a size of 1126128, so
        // three bytes of padding must match as well.
        EXPECT_TRUE(narrow.data == packed);  // the zero bytes of the frame size included
    }
}

TEST_F(SdiCompressTest, RefusedConversions)
{
    const uint32_t f10 = KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B;
    const uint32_t a10 = KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_10B;
    const uint32_t f8 = KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B;
    const uint32_t f16 = KV_SDI_FULL | KV_SDI_625 | KV_SDI_16B;
    const uint32_t c = KV_SDI_COMPRESSED;
    // Sizes of a full 625-line frame of 1080000 symbols: 10 bits each give 1350000 bytes, two
    // bytes each give 2160000.
    const int s10 = 1350000, s16 = 2160000;
    // Each row names the condition it breaks and the code that must come back. The buffer of zeros
    // has no marker, yet "decompress into too little" expects the capacity error, so room is
    // checked before the stream is read. Input sizes that are too large by 4 bytes are refused
    // just like those too small.
    const struct { const char* what; uint32_t fi, fo; int inSize, capacity; KVAPI_RESULT want; } cases[] = {
        {"both layouts", f10 | KV_SDI_ACTVID, f16, s10, s16, KVAPI_E_UNSUP_CONV},
        {"other line count", f10, f16 ^ KV_SDI_625 ^ KV_SDI_525, s10, s16, KVAPI_E_UNSUP_CONV},
        {"no line count", f10 & ~uint32_t(KV_SDI_625), f16 & ~uint32_t(KV_SDI_625), s10, s16, KVAPI_E_UNSUP_CONV},
        {"both compressed", f10 | c, f10 | c, s10, s16, KVAPI_E_UNSUP_CONV},
        {"no data format", KV_SDI_FULL | KV_SDI_625, f16, s10, s16, KVAPI_E_UNSUP_CONV},
        {"network order", f10 | KV_SDI_10B_NBO, f16, s10, s16, KVAPI_E_UNSUP_CONV},
        {"empty input", f10, f16, 0, s16, KVAPI_E_INCOMP_FRAME},
        {"no capacity", f10, f16, s10, 0, KVAPI_E_OUTBUF_TOO_SMALL},
        {"compressed full to active", f10 | c, a10, s10, s16, KVAPI_E_UNSUP_CONV},
        {"compressed 10 to 8", f10 | c, f8, s10, s16, KVAPI_E_UNSUP_CONV},
        {"compressed 8 to 16", f8 | c, f16, s10, s16, KVAPI_E_UNSUP_CONV},
        {"compressed 16 to 10", f16 | c, f10, s10, s16, KVAPI_E_UNSUP_CONV},
        {"decompress into too little", f10 | c, f16, s10, s16 - 1, KVAPI_E_OUTBUF_TOO_SMALL},
        {"active into full compressed", a10, f10 | c, 1039680, s16, KVAPI_E_UNSUP_CONV},
        {"compress into other width", f8, f10 | c, 1080000, s16, KVAPI_E_UNSUP_CONV},
        {"compress part of a frame", f10, f10 | c, s10 - 4, s16, KVAPI_E_INCOMP_FRAME},
        {"full to active", f10, a10 ^ KV_SDI_10B ^ KV_SDI_16B, s10, s16, KVAPI_E_UNSUP_CONV},
        {"8 to 16", f8, f16, 1080000, s16, KVAPI_E_UNSUP_CONV},
        {"10 to 10", f10, f10, s10, s16, KVAPI_E_UNSUP_CONV},
        {"unpack part of a frame", f10, f16, s10 + 4, s16, KVAPI_E_INCOMP_FRAME},
        {"unpack into too little", f10, f16, s10, s16 - 2, KVAPI_E_OUTBUF_TOO_SMALL},
    };
    // Both buffers have the largest size in the table, so the sizes passed in stay within real
    // memory.
    std::vector<uint8_t> in(static_cast<size_t>(s16)), out(static_cast<size_t>(s16));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Fresh copies for each row, because the call takes both sizes by pointer and may change
        // them.
        int inSize = k.inSize, capacity = k.capacity;
        EXPECT_EQ(m_Sdi.ConvertFrameFormat(in.data(), &inSize, k.fi, out.data(), &capacity, k.fo), k.want);
    }
}

// Data from a device or a file: whatever their end, the decoder stops at it.
TEST_F(SdiCompressTest, BadCompressedDataGetsItsCode)
{
    const uint32_t full = KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B;
    const uint32_t act = KV_SDI_ACTVID | KV_SDI_525 | KV_SDI_10B;
    const Converted fullPacked = Convert(m_Sdi, Pack(MakeSymbols(full, SdiTest::Ramp), full), full, full | KV_SDI_COMPRESSED, kRoom);
    const Converted actPacked = Convert(m_Sdi, Pack(MakeSymbols(act, SdiTest::Ramp), act), act, act | KV_SDI_COMPRESSED, kRoom);
    ASSERT_EQ(fullPacked.result, KVAPI_OK);
    ASSERT_EQ(actPacked.result, KVAPI_OK);
    auto cut = [](const std::vector<uint8_t>& v, size_t n) { return std::vector<uint8_t>(v.begin(), v.begin() + long(n)); };
    std::vector<uint8_t> noMarker = fullPacked.data;
    // The marker ends in the two low bits of the third byte. Writing 0x01 clears the last of its
    // 18 ones, which must be enough to reject the stream.
    noMarker[2] = 0x01;
    // The cuts fall at different depths: within the marker's own bytes, halfway, and a few bytes
    // before the end. The 0xFF data pass the marker test and then offer codes of ones, so they
    // fail on the value and not on the length.
    const struct { const char* what; std::vector<uint8_t> data; uint32_t fi, fo; } cases[] = {
        {"ends before a line", cut(fullPacked.data, fullPacked.data.size() / 2), full | KV_SDI_COMPRESSED, full},
        {"ends inside the last line", cut(fullPacked.data, fullPacked.data.size() - 8), full | KV_SDI_COMPRESSED, full},
        {"active stream ends early", cut(actPacked.data, actPacked.data.size() - 4), act | KV_SDI_COMPRESSED, act},
        {"active stream into full", cut(actPacked.data, 1000), act | KV_SDI_COMPRESSED, full},
        {"three bytes", cut(fullPacked.data, 3), full | KV_SDI_COMPRESSED, full},
        {"no marker", noMarker, full | KV_SDI_COMPRESSED, full},
        {"codes beyond 1023", std::vector<uint8_t>(400000, 0xFF), full | KV_SDI_COMPRESSED, full},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The output has its full size, which leaves the input as the one reason for failure.
        EXPECT_EQ(Convert(m_Sdi, k.data, k.fi, k.fo, GetSdiFrameSize(k.fo)).result, KVAPI_E_INCOMP_FRAME);
    }
    // Noise codes to more bytes than it has: refused, and nothing written past the capacity.
    const uint32_t f16 = KV_SDI_FULL | KV_SDI_525 | KV_SDI_16B;
    // At the longest code of 16 bits, 525 lines of 1708 coded samples need about 1.79 million
    // bytes, while the call below offers the 1126128 of a 10-bit frame.
    const std::vector<uint8_t> noise = Pack(MakeSymbols(f16, SdiTest::Noise(11)), f16);
    EXPECT_EQ(Convert(m_Sdi, noise, f16, f16 | KV_SDI_COMPRESSED, GetSdiFrameSize(full)).result,
              KVAPI_E_OUTBUF_TOO_SMALL);
}
