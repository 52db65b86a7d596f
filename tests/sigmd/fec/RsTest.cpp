/*
 * Checks the Reed-Solomon codec by making valid blocks, damaging known positions and comparing the
 * decoder's result, bit count and output with what was injected. The tests take their parameters
 * from kCodes or spell them out, and CodeBlock supplies blocks whose parity sits at the end. Where
 * KV_HAVE_LIBFEC is defined, FecRs wraps a libfec codec with the same parameters as a reference.
 * Tests with random data seed their own generator with a constant, so adding or removing a draw
 * changes all the data after it in that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "fec/rs.h"

#ifdef KV_HAVE_LIBFEC
extern "C" {
#include <fec.h>
}
#endif

using namespace fectest;

namespace {

using RsPtr = sigmd::COwned<rs_codec, &rs_end>;

// The full code has 2^m - 1 symbols, k of them data; a shorter n drops data symbols but keeps the
// parity count. RS(204,188) is thus listed with k = 239: 255 - 239 = 16 parity symbols, and 204 -
// 16 = 188 data symbols.
struct Code {
    const char* name;
    int m, k;
    uint32_t poly;
    // Exponent of the generator polynomial's first root, which libfec calls fcr.
    int first;
    int n;  // block length used
};

// Every code the library uses, and two more that take the generic routines.
const Code kCodes[] = {
    {"RS(204,188)", 8, 239, 0x11D, 0, 204},
    {"RS(207,187)", 8, 235, 0x11D, 0, 207},
    {"RS(120,110)", 8, 245, 0x11D, 0, 120},
    {"J.83B RS(127,122)", 7, 122, 0x89, 1, 127},
    {"CMMB 224", 8, 239, 0x11D, 1, 240},
    {"CMMB 192", 8, 207, 0x11D, 1, 240},
    {"CMMB 176", 8, 191, 0x11D, 1, 240},
    {"RS(255,223)", 8, 223, 0x11D, 0, 255},
    {"GF(2^7) 13 roots", 7, 114, 0x89, 1, 100},
};

std::vector<uint8_t> RandomSymbols(std::mt19937& rng, int n, int m)
{
    auto v = RandomBytes(rng, n);
    // A 7-bit code has no symbol above 0x7F, and the decoder is expected to refuse a block that
    // holds one.
    if (m == 7)
        for (auto& s : v)
            s &= 0x7F;
    return v;
}

// Fills the whole block at random, then overwrites the last symbols with the parity of those
// before them. With n = 204 and 16 roots, 188 symbols are encoded and the parity starts at offset
// 188.
std::vector<uint8_t> CodeBlock(const rs_codec* rs, std::mt19937& rng, int n, int m)
{
    const int nr = rs_get_nroots(rs);
    auto block = RandomSymbols(rng, n, m);
    rs_encode(rs, block.data() + n - nr, block.data(), n - nr);
    return block;
}

// Requires b to be at least as long as a, since only a's length bounds the loop.
int BitDistance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d += __builtin_popcount(a[i] ^ b[i]);
    return d;
}

#ifdef KV_HAVE_LIBFEC
// Owns one libfec codec for the lifetime of the object. Shortening is expressed as pad, the number
// of leading symbols left out: 255 - 204 = 51 for RS(204,188).
struct FecRs {
    FecRs(const Code& c)
        : nroots((1 << c.m) - 1 - c.k), pad((1 << c.m) - 1 - c.n),
          rs(init_rs_char(c.m, static_cast<int>(c.poly), c.first, 1, nroots, pad))
    {
    }
    ~FecRs() { free_rs_char(rs); }
    // These must stay declared before rs: members are initialised in declaration order, and the
    // call that creates rs reads both.
    int nroots, pad;
    void* rs;
};
#endif

} // namespace

TEST(RsTest, RefusesUnsupportedParameters)
{
    // Here 50 is below 63 and the polynomial has degree 6, so the symbol size is the reason to
    // refuse; the 9-bit case below works the same way.
    EXPECT_EQ(RsPtr(rs_init(6, 50, 0x43, 0, 1)), nullptr);
    EXPECT_EQ(RsPtr(rs_init(9, 239, 0x211, 0, 1)), nullptr);
    // 255 data symbols would leave no room for parity, and the next case leaves no data.
    EXPECT_EQ(RsPtr(rs_init(8, 255, 0x11D, 0, 1)), nullptr);
    EXPECT_EQ(RsPtr(rs_init(8, 0, 0x11D, 0, 1)), nullptr);
    // In this field the powers of x repeat after 51 steps, so they cannot reach all 255 non-zero
    // elements and the log table would have gaps.
    EXPECT_EQ(RsPtr(rs_init(8, 239, 0x11B, 0, 1)), nullptr) << "irreducible, not primitive";
    EXPECT_EQ(RsPtr(rs_init(8, 239, 0x1D, 0, 1)), nullptr) << "no x^8 term";
}

TEST(RsTest, FieldTablesAreExposed)
{
    // One 8-bit and one 7-bit code, so both field sizes are covered.
    for (const auto& c : {kCodes[0], kCodes[3]}) {
        SCOPED_TRACE(c.name);
        RsPtr rs(rs_init(c.m, c.k, c.poly, c.first, 1));
        ASSERT_TRUE(rs);
        const int nn = (1 << c.m) - 1;
        const uint8_t* alog = rs_get_antilog_table(rs.get());
        const uint8_t* log = rs_get_log_table(rs.get());
        // Zero has no logarithm; its entry holds nn, a value no real logarithm takes since those
        // run from 0 to nn - 1.
        EXPECT_EQ(log[0], nn);
        EXPECT_EQ(alog[0], 1);
        // For m = 8 this is 0x11D & 0xFF = 0x1D, for m = 7 it is 0x89 & 0x7F = 0x09.
        EXPECT_EQ(alog[c.m], c.poly & nn) << "alpha^m reduced by the field polynomial";
        for (int x = 1; x <= nn; ++x) {
            ASSERT_EQ(alog[log[x]], x);
            // The table repeats after nn entries, so the sum of two logarithms can index it
            // without a modulo.
            ASSERT_EQ(alog[log[x] + nn], x);
        }
        // The last index checked, 510 for 8-bit symbols, has gone round twice and is back at
        // alpha^0.
        EXPECT_EQ(alog[2 * nn], 1);
    }
}

TEST(RsTest, ZeroDataGivesZeroParityAndShorteningDropsLeadingZeros)
{
    RsPtr rs(rs_init(8, 239, 0x11D, 0, 1));
    ASSERT_TRUE(rs);
    // The parity starts as 0xAA so that an encoder that writes nothing cannot pass.
    std::vector<uint8_t> zeros(239, 0), parity(16, 0xAA);
    rs_encode(rs.get(), parity.data(), zeros.data(), 239);
    EXPECT_EQ(parity, std::vector<uint8_t>(16, 0));

    std::mt19937 rng(21);
    auto data = RandomBytes(rng, 188);
    std::vector<uint8_t> padded(239, 0);
    // 239 - 188 = 51 leading zeros. They leave the encoder's remainder at zero, so the short and
    // the padded message must give the same parity.
    std::copy(data.begin(), data.end(), padded.begin() + 51);
    std::vector<uint8_t> a(16), b(16);
    rs_encode(rs.get(), a.data(), data.data(), 188);
    rs_encode(rs.get(), b.data(), padded.data(), 239);
    EXPECT_EQ(a, b);
}

TEST(RsTest, EncoderMatchesLibfec)
{
#ifndef KV_HAVE_LIBFEC
    GTEST_SKIP() << "libfec is not installed";
#else
    std::mt19937 rng(22);
    for (const auto& c : kCodes) {
        SCOPED_TRACE(c.name);
        RsPtr rs(rs_init(c.m, c.k, c.poly, c.first, 1));
        ASSERT_TRUE(rs);
        FecRs ref(c);
        ASSERT_NE(ref.rs, nullptr);
        for (int trial = 0; trial < 20; ++trial) {
            auto data = RandomSymbols(rng, c.n - ref.nroots, c.m);
            // One guard symbol follows the parity. It must still be 0xEE after encoding and is
            // popped before the comparison, as theirs has no such symbol.
            std::vector<uint8_t> ours(ref.nroots + 1, 0xEE), theirs(ref.nroots);
            rs_encode(rs.get(), ours.data(), data.data(), c.n - ref.nroots);
            // libfec takes no length here: it reads 2^m - 1 - nroots - pad symbols, which equals
            // the c.n - nroots passed to rs_encode.
            encode_rs_char(ref.rs, data.data(), theirs.data());
            EXPECT_EQ(ours.back(), 0xEE) << "wrote past the parity";
            ours.pop_back();
            ASSERT_EQ(ours, theirs);
        }
    }
#endif
}

TEST(RsTest, DecoderMatchesLibfecWithinCapacity)
{
#ifndef KV_HAVE_LIBFEC
    GTEST_SKIP() << "libfec is not installed";
#else
    std::mt19937 rng(23);
    for (const auto& c : kCodes) {
        SCOPED_TRACE(c.name);
        RsPtr rs(rs_init(c.m, c.k, c.poly, c.first, 1));
        FecRs ref(c);
        ASSERT_TRUE(rs && ref.rs);
        const int nr = ref.nroots;
        for (int trial = 0; trial < 200; ++trial) {
            auto sent = CodeBlock(rs.get(), rng, c.n, c.m);
            // Every fourth trial has errors only; the others declare from 0 up to nr erasures.
            const int erasures = trial % 4 == 0 ? 0 : static_cast<int>(rng() % (nr + 1));
            // Keeps erasures + 2 * errors within nr. With nr = 16 and 5 erasures at most 5 errors
            // are drawn, using 15 of the 16 parity symbols.
            const int errors = static_cast<int>(rng() % ((nr - erasures) / 2 + 1));
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << erasures << " erasures, " << errors << " errors");
            auto where = DistinctPositions(rng, erasures + errors, c.n);
            // DistinctPositions returns ascending order; without the shuffle the erasures, taken
            // from the front, would be the lowest positions every time.
            std::shuffle(where.begin(), where.end(), rng);
            // In half the trials some erased symbols are right: the result still
            // counts every erasure, where libfec counts otherwise.
            const bool all_erased_wrong = trial % 2 == 0;
            auto received = sent;
            // The XOR value lies between 1 and 2^m - 1, so a symbol that is hit really changes and
            // still fits in m bits.
            for (int i = 0; i < erasures + errors; ++i)
                if (i >= erasures || all_erased_wrong || rng() % 2)
                    received[where[i]] ^= static_cast<uint8_t>(1 + rng() % ((1 << c.m) - 1));

            auto ours = received;
            int bits = -1;
            const int r = rs_decode(rs.get(), &bits, ours.data(), c.n, erasures, where.data());

            auto theirs = received;
            std::vector<int> pos(256);
            for (int i = 0; i < erasures; ++i)
                pos[i] = where[i];
            const int want = decode_rs_char(ref.rs, theirs.data(), pos.data(), erasures);

            ASSERT_EQ(ours, sent);
            ASSERT_EQ(theirs, sent);
            // A block that arrives intact yields 0 even with erasures declared. With 4 erasures
            // and no errors, one altered symbol is enough to make the expected result 4.
            ASSERT_EQ(r, received == sent ? 0 : erasures + errors);
            if (all_erased_wrong) {
                ASSERT_EQ(r, want);
            }
            if (r > 0) {
                EXPECT_EQ(bits, BitDistance(received, sent));
            }
        }
    }
#endif
}

TEST(RsTest, BeyondCapacityFailsUntouchedOrLandsOnACodeword)
{
    std::mt19937 rng(24);
    // Parity counts of 16, 20 and 5, the last being odd and over the 7-bit field.
    for (const auto& c : {kCodes[0], kCodes[1], kCodes[3]}) {
        SCOPED_TRACE(c.name);
        RsPtr rs(rs_init(c.m, c.k, c.poly, c.first, 1));
        ASSERT_TRUE(rs);
        const int nr = rs_get_nroots(rs.get());
        int failures = 0;
        // trial % 3 puts one to three errors more than the code can correct: 9, 10 or 11 for 16
        // parity symbols.
        for (int trial = 0; trial < 100; ++trial) {
            auto word = CodeBlock(rs.get(), rng, c.n, c.m);
            for (int p : DistinctPositions(rng, nr / 2 + 1 + trial % 3, c.n))
                word[p] ^= static_cast<uint8_t>(1 + rng() % ((1 << c.m) - 1));
            auto before = word;
            const int r = rs_decode(rs.get(), nullptr, word.data(), c.n, 0, nullptr);
            if (r < 0) {
                ++failures;
                ASSERT_EQ(word, before);
            } else {
                // Too many errors can bring a block within reach of a different codeword. That is
                // a legitimate result, provided no more than nr / 2 symbols were corrected and a
                // second decode finds nothing left to correct.
                ASSERT_LE(r, nr / 2);
                ASSERT_EQ(rs_decode(rs.get(), nullptr, word.data(), c.n, 0, nullptr), 0);
            }
        }
        EXPECT_GT(failures, 90);
    }
}

// Erasures with more errors than the parity they leave can take. A block
// reported corrected must be a codeword within the decoding radius (the one
// libfec finds when it decodes the block too); every other block comes back -1
// and untouched.
TEST(RsTest, PastCapacityWithErasuresOnlyCodewordsAreReported)
{
    std::mt19937 rng(29);
    for (const auto& c : {kCodes[0], kCodes[1], kCodes[3]}) {
        SCOPED_TRACE(c.name);
        sigmd::COwned<rs_codec, &rs_end> rs{rs_init(c.m, c.k, c.poly, c.first, 1)};
        ASSERT_TRUE(rs);
        const int nr = rs_get_nroots(rs.get());
#ifdef KV_HAVE_LIBFEC
        FecRs ref(c);
        ASSERT_NE(ref.rs, nullptr);
#endif
        int accepted = 0;
        for (int trial = 0; trial < 3000; ++trial) {
            // An even number of parity symbols beyond the erasures, where a locator
            // of lower degree than its register most often fits the syndromes.
            const int erasures = std::max(nr % 2, nr - 2 - 2 * (trial % 3));
            // One or two errors too many. With nr = 16, trial 4 declares 12 erasures and makes (16
            // - 12) / 2 + 1 + 1 = 4 errors where 2 would fit. Six consecutive trials go through
            // each pairing of trial % 3 with the two excesses.
            const int errors = (nr - erasures) / 2 + 1 + trial / 3 % 2;
            auto where = DistinctPositions(rng, erasures + errors, c.n);
            std::shuffle(where.begin(), where.end(), rng);
            auto received = CodeBlock(rs.get(), rng, c.n, c.m);
            for (int i = 0; i < erasures + errors; ++i)
                if (i >= erasures || rng() % 2)
                    received[where[i]] ^= static_cast<uint8_t>(1 + rng() % ((1 << c.m) - 1));

            auto word = received;
            int bits = -1;
            const int r = rs_decode(rs.get(), &bits, word.data(), c.n, erasures, where.data());
            if (r < 0) {
                ASSERT_EQ(word, received) << "trial " << trial;
                continue;
            }
            ++accepted;
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", result " << r);
            // Decoding works in place, so the check runs on a copy and word stays as the first
            // call left it.
            auto check = word;
            ASSERT_EQ(rs_decode(rs.get(), nullptr, check.data(), c.n, 0, nullptr), 0) << "not a codeword";
            // The most that can be resolved: with 16 parity symbols and 12 erasures, 12 + 2 = 14.
            ASSERT_LE(r, erasures + (nr - erasures) / 2);
            int changed = 0;
            for (int i = 0; i < c.n; ++i)
                changed += word[i] != received[i];
            // r counts erased symbols that were already right, so it may exceed the number of
            // symbols altered but never fall below it.
            ASSERT_LE(changed, r);
            EXPECT_EQ(bits, BitDistance(received, word));
#ifdef KV_HAVE_LIBFEC
            auto theirs = received;
            std::vector<int> pos(256);
            std::copy(where.begin(), where.begin() + erasures, pos.begin());
            if (decode_rs_char(ref.rs, theirs.data(), pos.data(), erasures) >= 0) {
                ASSERT_EQ(word, theirs);
            }
#endif
        }
        // If every block were refused, the checks after the continue would not have run at all.
        EXPECT_GT(accepted, 0);
    }
}

TEST(RsTest, CorrectsErrorsAndErasuresUpToCapacity)
{
    std::mt19937 rng(25);
    RsPtr dvb(rs_init(8, 239, 0x11D, 0, 1));
    RsPtr atsc(rs_init(8, 235, 0x11D, 0, 1));
    RsPtr j83(rs_init(7, 122, 0x89, 1, 1));
    ASSERT_TRUE(dvb && atsc && j83);
    // The pointers are borrowed from the owners above. Each case satisfies erasures + 2 * errors
    // <= parity; all but the (0, 2) case for the 5-parity code use the parity up completely, such
    // as 10 + 2 * 5 = 20.
    const struct { const rs_codec* rs; int n, m, erasures, errors; } cases[] = {
        {dvb.get(), 204, 8, 0, 8},
        {dvb.get(), 204, 8, 16, 0},
        {atsc.get(), 207, 8, 20, 0},
        {atsc.get(), 207, 8, 10, 5},
        {j83.get(), 127, 7, 0, 2},
        {j83.get(), 127, 7, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << ": " << c.erasures << " erasures, " << c.errors << " errors");
        auto sent = CodeBlock(c.rs, rng, c.n, c.m);
        // The list is ascending and the decoder is told only its first c.erasures entries, so the
        // remaining positions are errors it has to find.
        auto pos = DistinctPositions(rng, c.erasures + c.errors, c.n);
        auto word = sent;
        for (int p : pos)
            word[p] ^= static_cast<uint8_t>(1 + rng() % ((1 << c.m) - 1));
        EXPECT_EQ(rs_decode(c.rs, nullptr, word.data(), c.n, c.erasures, pos.data()), c.erasures + c.errors);
        EXPECT_EQ(word, sent);
        for (uint8_t s : word)
            ASSERT_LT(s, 1 << c.m);
    }

    // One error more than the erasures leave room for.
    auto sent = CodeBlock(atsc.get(), rng, 207, 8);
    // 16 damaged symbols with 10 declared leave 6 errors, and 10 + 2 * 6 = 22 exceeds the 20
    // parity symbols.
    auto pos = DistinctPositions(rng, 16, 207);
    auto word = sent;
    for (int p : pos)
        word[p] ^= 0x5A;
    auto before = word;
    EXPECT_EQ(rs_decode(atsc.get(), nullptr, word.data(), 207, 10, pos.data()), -1);
    EXPECT_EQ(word, before);
}

TEST(RsTest, ErrorLocatedInTheShorteningPadIsUncorrectable)
{
    // Parity of a 210-symbol block whose only non-zero symbol is the first: the
    // syndromes of an error three symbols before a 207-symbol block starts.
    RsPtr rs(rs_init(8, 235, 0x11D, 0, 1));
    ASSERT_TRUE(rs);
    // 190 data and 20 parity symbols form the 210-symbol block; its index 0 is index -3 of a
    // 207-symbol block.
    std::vector<uint8_t> lead(190, 0), rem(20);
    lead[0] = 0x37;
    rs_encode(rs.get(), rem.data(), lead.data(), 190);

    std::mt19937 rng(26);
    auto word = CodeBlock(rs.get(), rng, 207, 8);
    // The code is linear: the long block is a codeword, so its parity alone has the same syndromes
    // as its leading 0x37 alone. Adding that parity here makes the decoder see an error before the
    // block begins.
    for (int i = 0; i < 20; ++i)
        word[187 + i] ^= rem[i];
    // A second, ordinary error. Two errors are far below the limit of 10, so the refusal must come
    // from the location, and this one must not be repaired on the way.
    word[5] ^= 0x11;
    auto before = word;
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 207, 0, nullptr), -1);
    EXPECT_EQ(word, before);
}

TEST(RsTest, RefusesMalformedCalls)
{
    RsPtr rs(rs_init(8, 239, 0x11D, 0, 1));
    RsPtr j83(rs_init(7, 122, 0x89, 1, 1));
    ASSERT_TRUE(rs && j83);
    std::mt19937 rng(27);
    auto word = CodeBlock(rs.get(), rng, 204, 8);
    // Leaves one correctable error, so a refused call that decoded anyway would change the block
    // and fail the final comparison.
    word[0] ^= 1;
    const auto before = word;
    std::vector<uint8_t> big(300, 0);
    const int dup[2] = {3, 3};
    const int out_of_range[1] = {204};
    const int negative[1] = {-1};
    // 256 symbols exceed the 255 of the full code; the next call passes 15, fewer than the 16
    // parity symbols.
    EXPECT_EQ(rs_decode(rs.get(), nullptr, big.data(), 256, 0, nullptr), -1);
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 15, 0, nullptr), -1);
    // dup has only two entries, so the count of 17 has to be rejected before the list is read.
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 204, 17, dup), -1);
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 204, 2, dup), -1);
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 204, 1, out_of_range), -1);
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 204, 1, negative), -1);
    // A null list is accepted elsewhere in these tests, but with a count of zero.
    EXPECT_EQ(rs_decode(rs.get(), nullptr, word.data(), 204, 1, nullptr), -1);
    EXPECT_EQ(word, before);

    auto sym = CodeBlock(j83.get(), rng, 127, 7);
    sym[9] = 0x80;  // not a 7-bit symbol
    EXPECT_EQ(rs_decode(j83.get(), nullptr, sym.data(), 127, 0, nullptr), -1);
    EXPECT_EQ(sym[9], 0x80);
}

TEST(RsTest, ParityAtGivenPositionsMakesACodeword)
{
    RsPtr rs(rs_init(8, 235, 0x11D, 0, 1));
    ASSERT_TRUE(rs);
    std::mt19937 rng(28);
    for (int trial = 0; trial < 20; ++trial) {
        auto in = RandomBytes(rng, 207);
        auto pos = DistinctPositions(rng, 20, 207);
        // The positions are a set to the caller; the encoder must accept them in any order.
        std::shuffle(pos.begin(), pos.end(), rng);
        std::vector<uint8_t> out(207);
        ASSERT_EQ(rs_encode_at_positions(rs.get(), out.data(), in.data(), 207, 20, pos.data()), 0);
        // A result of 0 means the decoder found nothing to correct, which makes the output a
        // codeword wherever the parity was put.
        EXPECT_EQ(rs_decode(rs.get(), nullptr, out.data(), 207, 0, nullptr), 0);
        std::vector<bool> is_parity(207, false);
        for (int p : pos)
            is_parity[p] = true;
        for (int i = 0; i < 207; ++i)
            if (!is_parity[i]) {
                ASSERT_EQ(out[i], in[i]) << i;
            }
    }

    // Parity at the end is the systematic parity, computed in place.
    auto block = RandomBytes(rng, 207);
    // The reference parity has to be computed first, because the call below overwrites the end of
    // block.
    std::vector<uint8_t> want(20);
    rs_encode(rs.get(), want.data(), block.data(), 187);
    std::vector<int> tail(20);
    for (int i = 0; i < 20; ++i)
        tail[i] = 187 + i;
    ASSERT_EQ(rs_encode_at_positions(rs.get(), block.data(), block.data(), 207, 20, tail.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 187, block.end()), want);

    std::vector<uint8_t> out(207);
    // Makes position 191 appear twice; the next change replaces one of them with 207, the first
    // index past the block.
    tail[3] = tail[4];
    EXPECT_EQ(rs_encode_at_positions(rs.get(), out.data(), block.data(), 207, 20, tail.data()), -1);
    tail[3] = 207;
    EXPECT_EQ(rs_encode_at_positions(rs.get(), out.data(), block.data(), 207, 20, tail.data()), -1);
    EXPECT_EQ(rs_encode_at_positions(rs.get(), out.data(), block.data(), 207, 19, tail.data()), -1);
    // Index 207 would be legal in a 256-symbol block, so the length is what must be refused, and
    // before the 207-byte buffers are read beyond their end.
    EXPECT_EQ(rs_encode_at_positions(rs.get(), out.data(), block.data(), 256, 20, tail.data()), -1);
}
