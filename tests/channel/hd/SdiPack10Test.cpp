/*
 * Checks the packing of 10-bit SDI symbols into 32-bit words, and the copying, blanking and
 * downscaling of such symbols. Seeded random symbols are packed, unpacked to 16 or 8 bits and
 * compared with the input, while a slow bit-by-bit reader gives a second view of the packed bytes.
 * Guard values beside the destinations reveal writes beyond the requested count. The writer and
 * downscale tests use small hand-computed data, and the packed downscale must agree with the 8-bit
 * one.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Sdi/SdiPack10.h"

namespace Kvapi {
namespace {

std::vector<uint16_t> RandomSymbols(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(static_cast<size_t>(n));
    // Values stay within ten bits, since packing drops anything higher and the round trip would
    // then differ.
    for (auto& s : v)
        s = uint16_t(rng() & 0x3FF);
    return v;
}

// Reference: symbol k at bits 10k..10k+9 of a byte stream.
uint16_t RefSymbol(const std::vector<uint8_t>& bytes, int64_t bit)
{
    uint16_t v = 0;
    for (int b = 0; b < 10; ++b) {
        // Start bit 10 reads bits 2..7 of byte 1 into v's bits 0..5, then bits 0..3 of byte 2 into
        // bits 6..9. The caller keeps bit + 9 inside the bytes.
        const int64_t p = bit + b;
        v |= uint16_t(((bytes[size_t(p / 8)] >> (p % 8)) & 1) << b);
    }
    return v;
}

TEST(SdiPack10, SixteenSymbolsFillFiveWords)
{
    std::vector<uint16_t> in(16);
    for (int i = 0; i < 16; ++i)
        in[size_t(i)] = uint16_t(i);
    uint32_t words[6] = {0, 0, 0, 0, 0, 0xDEADBEEF};
    Pack16To10(words, in.data(), 16);
    // Symbol 3 straddles two words: its low two bits fill bits 30 and 31, and its other eight,
    // zero here, open the next word.
    EXPECT_EQ(words[0], 1u << 10 | 2u << 20 | 3u << 30);
    EXPECT_EQ(words[5], 0xDEADBEEFu);  // exactly five words
    uint16_t back[16];
    Unpack10To16(back, words, 16, 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(back[i], i);
    uint8_t bytes[16];
    Unpack10To8(bytes, words, 16, 0);
    // The 8-bit form drops the two low bits, so four neighbouring values share a byte: 4..7 all
    // give 1.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[i], i / 4);
}

TEST(SdiPack10, PackKeepsEachValueToTenBits)
{
    const uint16_t in[3] = {0xFFFF, 0x0400, 0x0155};
    uint32_t out[1] = {};
    Pack16To10(out, in, 3);
    uint16_t back[3];
    Unpack10To16(back, out, 3, 0);
    // Without the mask, the upper six bits of 0xFFFF would spill into the next symbol, which must
    // read 0.
    EXPECT_EQ(back[0], 0x3FF);
    EXPECT_EQ(back[1], 0);
    EXPECT_EQ(back[2], 0x155);
}

// Every count 0..1000, and unpacking from later start bits, against a bit-by-bit reference.
TEST(SdiPack10, RoundTripsEveryCountAndStartBit)
{
    const auto in = RandomSymbols(1000, 7);
    for (int n = 0; n <= 1000; ++n) {
        // Bits rounded up to whole words, plus one guard word: n = 4 needs 40 bits, so 2 + 1
        // words.
        std::vector<uint32_t> packed(size_t((n * 10 + 31) / 32) + 1, 0xA5A5A5A5u);
        const uint32_t guard = packed.back();
        Pack16To10(packed.data(), in.data(), n);
        ASSERT_EQ(packed.back(), guard) << n;
        // The extra element holds 0xFFFF, which no 10-bit symbol can equal, so one write too many
        // shows.
        std::vector<uint16_t> out(size_t(n) + 1, 0xFFFF);
        Unpack10To16(out.data(), packed.data(), n, 0);
        ASSERT_TRUE(std::equal(in.begin(), in.begin() + n, out.begin())) << n;
        ASSERT_EQ(out[size_t(n)], 0xFFFF) << n;
    }
    std::vector<uint32_t> packed(320);
    Pack16To10(packed.data(), in.data(), 1000);
    std::vector<uint8_t> bytes(packed.size() * 4);
    std::memcpy(bytes.data(), packed.data(), bytes.size());
    // The skips vary the place within a word: 3 starts at bit 30 and crosses into the next word,
    // while 16 starts at bit 160, exactly on a word.
    for (int skip : {1, 3, 5, 16, 17, 47}) {
        const int n = 1000 - skip;
        std::vector<uint16_t> out(static_cast<size_t>(n));
        Unpack10To16(out.data(), packed.data(), n, int64_t(skip) * 10);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + skip)) << skip;
        std::vector<uint8_t> out8(static_cast<size_t>(n));
        Unpack10To8(out8.data(), packed.data(), n, int64_t(skip) * 10);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(out8[size_t(i)], in[size_t(skip + i)] >> 2) << skip << " " << i;
        EXPECT_EQ(RefSymbol(bytes, int64_t(skip) * 10), in[size_t(skip)]);
    }
    // The start bit counts from the source taken down to a 4-byte boundary.
    uint16_t a[4], b[4];
    Unpack10To16(a, reinterpret_cast<const uint8_t*>(packed.data()) + 2, 4, 40);
    Unpack10To16(b, packed.data(), 4, 40);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

// Same and different bit remainders; the bits around the run keep their value.
TEST(SdiPack10, CopyPacked10KeepsTheBitsAroundTheRun)
{
    const auto in = RandomSymbols(200, 11);
    std::vector<uint32_t> src(64);
    Pack16To10(src.data(), in.data(), 200);
    struct Case { int64_t outBit, srcBit; int count; };
    for (const Case c : {Case{0, 0, 200}, Case{3, 13, 50}, Case{10, 20, 1}, Case{7, 0, 33},
                         Case{5, 31, 77}, Case{9, 1, 2}}) {
        // All ones, so a bit wrongly cleared outside the run shows up in the scan below.
        std::vector<uint8_t> out(300, 0xFF);
        CopyPacked10(out.data(), c.outBit, src.data(), c.count, c.srcBit);
        std::vector<uint8_t> srcBytes(256);
        std::memcpy(srcBytes.data(), src.data(), 256);
        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ(RefSymbol(out, c.outBit + 10 * i), RefSymbol(srcBytes, c.srcBit + 10 * i))
                << c.outBit << "/" << c.srcBit << " " << i;
        const int64_t end = c.outBit + 10 * int64_t(c.count);
        for (int64_t bit = 0; bit < int64_t(out.size()) * 8; ++bit) {
            if (bit < c.outBit || bit >= end) {
                ASSERT_TRUE((out[size_t(bit / 8)] >> (bit % 8)) & 1) << c.outBit << " bit " << bit;
            }
        }
    }
}

TEST(SdiPack10, SymbolWritersBlankFromThePositionParity)
{
    const uint16_t y[2] = {0x101, 0x102};
    const uint16_t c[4] = {0x201, 0x202, 0x203, 0x204};
    std::vector<uint16_t> line(12, 0);
    KvSdiSymbolPtr cur(reinterpret_cast<uint8_t*>(line.data()), 0, 12, 16, 2);
    WriteCySymbols(cur, y, 2, c, 4, 10);
    // Even positions take C and odd ones Y. Writing starts at position 2; Y runs out after
    // position 5 and continues as 0x040, C after position 8 and continues as 0x200.
    const std::vector<uint16_t> want{0, 0, 0x201, 0x101, 0x202, 0x102,
                                     0x203, 0x040, 0x204, 0x040, 0x200, 0x040};
    EXPECT_EQ(line, want);
    std::vector<uint8_t> line8(8, 0);
    KvSdiSymbolPtr cur8(line8.data(), 0, 8, 8, 1);
    WriteSymbols(cur8, y, 2, 6);
    // In 8 bits each symbol loses its low two bits, so 0x101 and 0x102 both become 0x40. The
    // blanks then follow parity from position 3: 0x10 on odd, 0x80 on even, and position 7 stays
    // untouched.
    EXPECT_EQ(line8, (std::vector<uint8_t>{0, 0x40, 0x40, 0x10, 0x80, 0x10, 0x80, 0}));
}

TEST(SdiPack10, DownscaleTakesCFromTheLastLineAndAveragesY)
{
    // Two lines of 8 symbols, factor 2: one group.
    const uint8_t pic[16] = {10, 1, 20, 3, 30, 5, 40, 7,  //
                             11, 9, 21, 11, 31, 13, 41, 15};
    uint8_t out[4] = {};
    Downscale8(out, pic, 2, 2, 8, 8);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], (1 + 3 + 9 + 11) / 4);
    EXPECT_EQ(out[2], 21);
    EXPECT_EQ(out[3], (5 + 7 + 13 + 15) / 4);
    // The packed form: 10-bit values four times larger give the same bytes.
    std::vector<uint16_t> wide(24, 0);
    // Each line is padded to 12 symbols, so the second starts at bit 120, inside a word. The added
    // 3 must vanish in the reduction to 8 bits: 10 becomes 43, and 43 >> 2 is 10 again.
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 8; ++i)
            wide[size_t(l * 12 + i)] = uint16_t(pic[l * 8 + i] * 4 + 3);
    std::vector<uint32_t> packed(10);
    Pack16To10(packed.data(), wide.data(), 24);
    uint8_t out10[4] = {};
    Downscale10To8(out10, packed.data(), 0, 2, 2, 8, 12);
    EXPECT_EQ(std::memcmp(out, out10, 4), 0);
}

} // namespace
} // namespace Kvapi
