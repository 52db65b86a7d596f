/*
 * Checks a punctured convolutional encoder against worked values and against a bit-serial model.
 * The model, SerialEncode, keeps a seven-bit history and emits one int per coded bit, so a
 * mismatch can be reported by its bit position. The encoder carries state from call to call, so
 * the tests feed it uneven chunks and compare the joined output with one serial pass. The last
 * test repeats the comparison with the state held by the caller.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "fec/conv_enc.h"

using namespace fectest;

namespace {

using ConvPtr = sigmd::COwned<conv_enc, &conv_enc_end>;

// Bit by bit: X = 171, Y = 133 (octal) over the newest bit and six previous,
// punctured per period, X before Y.
std::vector<int> SerialEncode(int index, const std::vector<int>& bits)
{
    // One character per input bit of the period, with 1 meaning that the coded bit is sent. Index
    // 2 has period 3 and sends X1 Y1, Y2, X3, so three input bits give four coded bits.
    static const char* x_masks[] = {"1", "10", "101", "10101", "1000101"};
    static const char* y_masks[] = {"1", "11", "110", "11010", "1111010"};
    const std::string xm = x_masks[index], ym = y_masks[index];
    const size_t period = xm.size();
    unsigned reg = 0;  // bit 0 newest
    std::vector<int> out;
    for (size_t i = 0; i < bits.size(); ++i) {
        reg = ((reg << 1) | bits[i]) & 0x7F;
        // With the newest bit in bit 0 the octal taps appear mirrored: 171 is 1111001 and becomes
        // 1001111, 0x4F, while 133 is 1011011 and becomes 0x6D.
        const int x = __builtin_popcount(reg & 0x4F) & 1;
        const int y = __builtin_popcount(reg & 0x6D) & 1;
        if (xm[i % period] == '1')
            out.push_back(x);
        if (ym[i % period] == '1')
            out.push_back(y);
    }
    return out;
}

} // namespace

TEST(ConvEncTest, RefusesUnknownCodeIndex)
{
    EXPECT_EQ(ConvPtr(conv_enc_init(-1)), nullptr);
    EXPECT_EQ(ConvPtr(conv_enc_init(5)), nullptr);
}

TEST(ConvEncTest, ImpulseResponseAtRateOneHalf)
{
    ConvPtr enc(conv_enc_init(0));
    ASSERT_TRUE(enc);
    // A single 1 followed by zeros reads out the taps: X gives 1111001 and Y gives 1011011, which
    // pair up as 11 10 11 11 00 01 11 00, or EF 1C.
    const uint8_t in[8] = {0x80};
    uint8_t out[16] = {};
    ASSERT_EQ(conv_encode(enc.get(), out, in, 64), 16);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0x1C);
}

TEST(ConvEncTest, MatchesSerialEncoderAcrossCallBoundaries)
{
    std::mt19937 rng(41);
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        ConvPtr enc(conv_enc_init(index));
        ASSERT_TRUE(enc);
        auto in = RandomBytes(rng, 600);
        std::vector<int> bits(in.size() * 8);
        for (size_t i = 0; i < bits.size(); ++i)
            bits[i] = GetBit(in.data(), static_cast<int>(i));

        // Chunks of odd bit counts, each starting on a byte of its own.
        std::vector<uint8_t> out;
        size_t pos = 0;
        for (int chunk : {1, 7, 13, 64, 3, 1632, 5, 999, 1}) {
            std::vector<uint8_t> piece((chunk + 7) / 8, 0);
            for (int i = 0; i < chunk; ++i)
                SetBit(piece.data(), i, bits[pos + i]);
            pos += chunk;
            // At rate one half a chunk gives about chunk / 4 bytes, so this also leaves room for
            // bits carried over from earlier calls.
            std::vector<uint8_t> o(chunk / 2 + 4);
            const int n = conv_encode(enc.get(), o.data(), piece.data(), chunk);
            out.insert(out.end(), o.begin(), o.begin() + n);
        }
        bits.resize(pos);
        const auto want = SerialEncode(index, bits);
        // Only whole lookups and whole bytes have come out.
        ASSERT_LE(out.size() * 8, want.size());
        // Fewer than 16 coded bits may still be held back after the last chunk.
        EXPECT_GT(out.size() * 8 + 16, want.size());
        for (size_t i = 0; i < out.size() * 8; ++i)
            ASSERT_EQ(GetBit(out.data(), static_cast<int>(i)), want[i]) << "output bit " << i;
    }
}

TEST(ConvEncTest, OutputBytesPerPacket)
{
    // 1632 bits at six coded for five give 1958 whole bits, hence 244 bytes for index 3; the
    // remainder stays unsent.
    const struct { int index; int bytes; } cases[] = {{0, 408}, {1, 306}, {2, 272}, {3, 244}, {4, 233}};
    std::vector<uint8_t> in(204, 0x5A), out(512);
    for (const auto& c : cases) {
        ConvPtr enc(conv_enc_init(c.index));
        ASSERT_TRUE(enc);
        EXPECT_EQ(conv_encode(enc.get(), out.data(), in.data(), 1632), c.bytes) << c.index;
    }
}

TEST(ConvEncTest, CallerKeptStateMatchesPlainEncoding)
{
    std::mt19937 rng(42);
    auto in = RandomBytes(rng, 204);
    in[203] = static_cast<uint8_t>((in[203] & 0xC0) | 0x2D);  // last six bits 101101
    ConvPtr plain(conv_enc_init(2)), stated(conv_enc_init(2));
    ASSERT_TRUE(plain && stated);
    std::vector<uint8_t> a(300), b(300);
    const int na = conv_encode(plain.get(), a.data(), in.data(), 1632);
    int state = 0;
    const int nb = conv_encode_with_state(stated.get(), &state, b.data(), in.data(), 1632);
    EXPECT_EQ(na, nb);
    EXPECT_EQ(a, b);
    // The state is the last six input bits with the newest in bit 0.
    EXPECT_EQ(state, 0x2D);

    // Two interleaved streams through one encoder, each with its own state,
    // equal two encoders.
    ConvPtr one(conv_enc_init(2)), s1(conv_enc_init(2)), s2(conv_enc_init(2));
    auto in2 = RandomBytes(rng, 204);
    int st1 = 0, st2 = 0;
    std::vector<uint8_t> o1(300), o2(300), r1(300), r2(300);
    int n1 = 0, n2 = 0;
    for (int part = 0; part < 4; ++part) {
        // 408 bits are 136 whole periods of three and give 544 coded bits, exactly 68 bytes, so
        // each turn ends on a period and a byte boundary before the other stream takes over.
        n1 += conv_encode_with_state(one.get(), &st1, o1.data() + n1, in.data() + part * 51, 408);
        n2 += conv_encode_with_state(one.get(), &st2, o2.data() + n2, in2.data() + part * 51, 408);
    }
    EXPECT_EQ(conv_encode(s1.get(), r1.data(), in.data(), 1632), n1);
    EXPECT_EQ(conv_encode(s2.get(), r2.data(), in2.data(), 1632), n2);
    EXPECT_EQ(o1, r1);
    EXPECT_EQ(o2, r2);
}
