/*
 * Checks the BCH encoder and decoder against slower GF(2) arithmetic that keeps one coefficient
 * per byte. Tabulated minimal polynomials are multiplied into a generator, packed into 32-bit
 * words and handed to bch_enc_init; its parity is then compared with that of bch_dec_encode, which
 * works from the field and t alone, or with a bit-serial division. The decoding tests build a
 * codeword with Encode, damage chosen bits and look at both the returned count and the word
 * itself. The root finder is tested apart from decoding, with locators built over GF(2^8) from
 * chosen error powers. The random generators have fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "fec/bch.h"
#include "fec/bch_locator.h"
#include "fec/dvbs2fec_enc.h"
#include "support/CpuFlagsGuard.h"

using namespace fectest;

namespace {

using Poly = std::vector<uint8_t>;  // GF(2) coefficients, index = power of x

// The largest exponent sets the size, so the top coefficient is 1 and size() - 1 is the degree,
// which later code relies on. {0, 1, 3} becomes 1, 1, 0, 1. The list must not be empty, since the
// maximum is dereferenced.
Poly FromExponents(std::initializer_list<int> exps)
{
    Poly p(*std::max_element(exps.begin(), exps.end()) + 1, 0);
    for (int e : exps)
        p[e] = 1;
    return p;
}

// Schoolbook product in which XOR stands for addition, so equal terms cancel: (1 + x)(1 + x) gives
// 1, 0, 1. Degrees add up, hence the size less one; both operands need at least one coefficient.
Poly Multiply(const Poly& a, const Poly& b)
{
    Poly r(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i])
            for (size_t j = 0; j < b.size(); ++j)
                r[i + j] ^= b[j];
    return r;
}

// Multiplies the first count factors, starting from the constant 1. Taking a prefix lets one table
// serve several codes: the degree-16 factors give 128, 160 or 192 parity bits for t = 8, 10 or 12.
// count must not exceed the table's size.
Poly Product(const std::vector<Poly>& factors, size_t count)
{
    Poly g{1};
    for (size_t i = 0; i < count; ++i)
        g = Multiply(g, factors[i]);
    return g;
}

// Packs the coefficient of x^l into bit l % 32 of word l / 32, lowest power first. The leading
// term is kept: a degree-192 generator has 193 coefficients and takes seven words, the last
// holding just x^192. The first S2 normal factor, with exponents 0, 2, 3, 5 and 16, packs to
// 0x1002D.
std::vector<uint32_t> Words(const Poly& g)
{
    std::vector<uint32_t> w(g.size() / 32 + 1, 0);
    for (size_t l = 0; l < g.size(); ++l)
        if (g[l])
            w[l / 32] |= 1u << (l % 32);
    return w;
}

// Remainder of m(x) x^P modulo g, one bit at a time.
std::vector<uint8_t> SerialParity(const Poly& g, const uint8_t* msg, int bits)
{
    const int p = static_cast<int>(g.size()) - 1;
    std::vector<int> reg(p, 0);  // reg[0] is the coefficient of x^(p-1)
    for (int i = 0; i < bits; ++i) {
        // Adding the message bit at the top of the register, not the bottom, supplies the factor
        // x^P without feeding P extra zero bits.
        int fb = GetBit(msg, i) ^ reg[0];
        std::rotate(reg.begin(), reg.begin() + 1, reg.end());
        reg[p - 1] = 0;
        // Subtracts g when the bit shifted out is 1; its x^p term is that bit itself, so just the
        // p lower coefficients are applied, highest first. With g = 1 + x + x^3 and the single
        // message bit 1, the register becomes 0, 1, 1, which is x + 1, the remainder of x^3.
        if (fb)
            for (int k = 0; k < p; ++k)
                reg[k] ^= g[p - 1 - k];
    }
    // Starting from zero leaves the unused bits of the last byte clear when p is not a multiple of
    // 8, so callers can compare whole bytes.
    std::vector<uint8_t> out((p + 7) / 8, 0);
    for (int k = 0; k < p; ++k)
        SetBit(out.data(), k, reg[k]);
    return out;
}

using DecPtr = sigmd::COwned<bch_dec, &bch_dec_end>;
using EncPtr = sigmd::COwned<bch_enc, &bch_enc_end>;

// Minimal polynomials of alpha, alpha^3, .., alpha^23 as the S2 family and
// ISDB-S3 tabulate them.
const std::vector<Poly> kS2Normal = {
    FromExponents({0, 2, 3, 5, 16}),
    FromExponents({0, 1, 4, 5, 6, 8, 16}),
    FromExponents({0, 2, 3, 4, 5, 7, 8, 9, 10, 11, 16}),
    FromExponents({0, 2, 4, 6, 9, 11, 12, 14, 16}),
    FromExponents({0, 1, 2, 3, 5, 8, 9, 10, 11, 12, 16}),
    FromExponents({0, 2, 4, 5, 7, 8, 9, 10, 12, 13, 14, 15, 16}),
    FromExponents({0, 2, 5, 6, 8, 9, 10, 11, 13, 15, 16}),
    FromExponents({0, 1, 2, 5, 6, 8, 9, 12, 13, 14, 16}),
    FromExponents({0, 5, 7, 9, 10, 11, 16}),
    FromExponents({0, 1, 2, 5, 7, 8, 10, 12, 13, 14, 16}),
    FromExponents({0, 2, 3, 5, 9, 11, 12, 13, 16}),
    FromExponents({0, 1, 5, 6, 7, 9, 11, 12, 16}),
};
// The order of the entries matters: Product takes the first t, and entry 0 also defines the field,
// as the S2 test compares it with the code's prim_poly. Each factor has degree 14, so t = 12 gives
// 168 parity bits.
const std::vector<Poly> kS2Short = {
    FromExponents({0, 1, 3, 5, 14}),
    FromExponents({0, 6, 8, 11, 14}),
    FromExponents({0, 1, 2, 6, 9, 10, 14}),
    FromExponents({0, 4, 7, 8, 10, 12, 14}),
    FromExponents({0, 2, 4, 6, 8, 9, 11, 13, 14}),
    FromExponents({0, 3, 7, 8, 9, 13, 14}),
    FromExponents({0, 2, 5, 6, 7, 10, 11, 13, 14}),
    FromExponents({0, 5, 8, 9, 10, 11, 14}),
    FromExponents({0, 1, 2, 3, 9, 10, 14}),
    FromExponents({0, 3, 6, 9, 11, 12, 14}),
    FromExponents({0, 4, 11, 12, 14}),
    FromExponents({0, 1, 2, 3, 5, 6, 7, 8, 10, 13, 14}),
};
// The same for the S2X medium frames, over x^15 + x^5 + x^3 + x^2 + 1.
const std::vector<Poly> kS2Medium = {
    FromExponents({0, 2, 3, 5, 15}),
    FromExponents({0, 1, 4, 7, 10, 11, 15}),
    FromExponents({0, 2, 4, 6, 8, 10, 12, 13, 15}),
    FromExponents({0, 2, 3, 5, 6, 8, 10, 11, 15}),
    FromExponents({0, 1, 2, 4, 6, 7, 10, 12, 15}),
    FromExponents({0, 4, 6, 7, 12, 13, 15}),
    FromExponents({0, 2, 4, 5, 7, 11, 12, 14, 15}),
    FromExponents({0, 2, 4, 6, 8, 9, 11, 14, 15}),
    FromExponents({0, 1, 2, 4, 5, 7, 9, 11, 12, 13, 15}),
    FromExponents({0, 1, 2, 3, 4, 7, 10, 11, 12, 13, 15}),
    FromExponents({0, 1, 2, 4, 9, 11, 15}),
    FromExponents({0, 2, 4, 8, 10, 11, 13, 14, 15}),
};
// Also of degree 16, but over another field than kS2Normal: the first factor packs to 0x1100B, the
// polynomial that has to be passed to bch_dec_init for these factors to match. The two tables
// cannot be mixed.
const std::vector<Poly> kIsdbS3 = {
    FromExponents({0, 1, 3, 12, 16}),
    FromExponents({0, 2, 3, 4, 8, 9, 11, 12, 16}),
    FromExponents({0, 2, 3, 7, 9, 10, 11, 13, 16}),
    FromExponents({0, 1, 3, 6, 7, 11, 12, 13, 16}),
    FromExponents({0, 1, 2, 3, 5, 7, 8, 9, 11, 13, 16}),
    FromExponents({0, 1, 6, 7, 9, 10, 12, 13, 16}),
    FromExponents({0, 1, 2, 6, 9, 10, 11, 15, 16}),
    FromExponents({0, 1, 3, 6, 8, 9, 12, 15, 16}),
    FromExponents({0, 1, 4, 6, 8, 10, 11, 12, 13, 15, 16}),
    FromExponents({0, 1, 2, 4, 6, 8, 9, 10, 11, 15, 16}),
    FromExponents({0, 6, 8, 9, 10, 13, 14, 15, 16}),
    FromExponents({0, 1, 2, 3, 5, 6, 7, 10, 11, 15, 16}),
};

// GF(2^8) on x^8 + x^4 + x^3 + x^2 + 1, the decoder's default field for m = 8.
uint32_t Gf8Mul(uint32_t a, uint32_t b)
{
    // Shift-and-add product, reduced after each doubling so that a stays below 256 if it started
    // there. For 0x80 times 2, a doubles to 0x100 and the reduction by 0x11D leaves 0x1D.
    uint32_t r = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            r ^= a;
        a <<= 1;
        if (a & 0x100)
            a ^= 0x11D;
    }
    return r;
}

// Alpha is the element x, written 2, so alpha^8 comes out as 0x1D. Powers repeat after 255; a
// negative e would skip the loop and give 1.
uint32_t Gf8Alpha(int e)
{
    uint32_t v = 1;
    for (int i = 0; i < e; ++i)
        v = Gf8Mul(v, 2);
    return v;
}

using Locator = std::vector<uint32_t>;  // coefficients over GF(2^8), index = power of x

// The same convolution as Multiply, but with field elements as coefficients, so each term needs a
// Gf8Mul.
Locator Times(const Locator& a, const Locator& b)
{
    Locator r(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j)
            r[i + j] ^= Gf8Mul(a[i], b[j]);
    return r;
}

// prod (1 + alpha^p x): errors at the powers p of x.
Locator ErrorsAt(std::initializer_list<int> powers)
{
    // Each factor 1 + alpha^p x has the single root alpha^-p. Naming a power twice therefore makes
    // a double root: the degree rises by two while the number of distinct roots rises by one.
    Locator l{1};
    for (int p : powers)
        l = Times(l, {1, Gf8Alpha(p)});
    return l;
}

// Lays out a systematic codeword: message bits first, parity straight after them. cw_bits must
// equal msg_bits plus the parity length. The parity is moved bit by bit because the message may
// end inside a byte, as with 16197 - 168 = 16029 bits; padding after the word stays zero.
std::vector<uint8_t> Encode(const bch_dec* dec, const std::vector<uint8_t>& msg, int msg_bits, int cw_bits)
{
    const int p = bch_dec_get_parity_bits(dec);
    std::vector<uint8_t> cw((cw_bits + 7) / 8, 0);
    for (int i = 0; i < msg_bits; ++i)
        SetBit(cw.data(), i, GetBit(msg.data(), i));
    std::vector<uint8_t> parity((p + 7) / 8);
    bch_dec_encode(dec, parity.data(), msg.data(), msg_bits);
    for (int i = 0; i < p; ++i)
        SetBit(cw.data(), msg_bits + i, GetBit(parity.data(), i));
    return cw;
}

} // namespace

TEST(BchTest, RefusesBadParameters)
{
    // A poly of 0 asks for the default field of that m, so the first four rows fail on m or t
    // alone. 0x1F divides x^5 + 1, which is why alpha has order 5 rather than 15; 0x15 is (x^2 + x
    // + 1) squared.
    const struct { int m; uint32_t poly; int t; } cases[] = {
        {16, 0, 0}, {16, 0, 13}, {1, 0, 1}, {17, 0, 1},
        {4, 0x1F, 1},   // irreducible but alpha has order 5
        {4, 0x15, 1},   // reducible
        {4, 0x25, 1},   // degree 5 given for m = 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << " " << c.poly << " " << c.t);
        EXPECT_EQ(DecPtr(bch_dec_init(c.m, c.poly, c.t)), nullptr);
    }
    // Two words hold coefficients up to x^63 only, so the oversized degree below has to be refused
    // before the generator is read that far.
    const uint32_t g[2] = {0x7, 0};
    EXPECT_EQ(EncPtr(bch_enc_init(nullptr, 8)), nullptr);
    EXPECT_EQ(EncPtr(bch_enc_init(g, 0)), nullptr);
    EXPECT_EQ(EncPtr(bch_enc_init(g, BCH_PARITY_BITS_MAX + 1)), nullptr);
}

TEST(BchTest, GeneratorIsTheProductOfTheMinimalPolynomials)
{
    // The parity length is m times t where the t minimal polynomials are distinct and of full
    // degree, as here: 14 * 12 = 168, 15 * 12 = 180. The last row has no factor table and checks
    // that length alone, for the default field of m = 15.
    const struct { int m; uint32_t poly; int t; int parity; const std::vector<Poly>* factors; } cases[] = {
        {16, 0, 12, 192, &kS2Normal},
        {16, 0, 10, 160, &kS2Normal},
        {16, 0, 8, 128, &kS2Normal},
        {14, 0, 12, 168, &kS2Short},
        {16, 0x1100B, 12, 192, &kIsdbS3},
        {15, 0x802D, 12, 180, &kS2Medium},
        {15, 0, 12, 180, nullptr},
    };
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t);
        DecPtr dec(bch_dec_init(c.m, c.poly, c.t));
        ASSERT_TRUE(dec);
        EXPECT_EQ(bch_dec_get_parity_bits(dec.get()), c.parity);
        if (!c.factors)
            continue;
        Poly g = Product(*c.factors, c.t);
        ASSERT_EQ(static_cast<int>(g.size()) - 1, c.parity);
        auto w = Words(g);
        EncPtr enc(bch_enc_init(w.data(), c.parity));
        ASSERT_TRUE(enc);
        for (int bits : {1, 777, 16000}) {
            auto msg = RandomBytes(rng, (bits + 7) / 8);
            // 24 bytes hold the longest parity here, 192 bits. For shorter codes the tail stays
            // zero in both buffers, so comparing them whole also shows a write past the parity by
            // one encoder.
            std::vector<uint8_t> a(24), b(24);
            bch_dec_encode(dec.get(), a.data(), msg.data(), bits);
            bch_encode(enc.get(), b.data(), msg.data(), bits);
            EXPECT_EQ(a, b) << bits << " bits";
        }
    }
}

// The outer codes of the S2 family as the encoder stores them and as the decoder
// builds them from each code's own field.
TEST(BchTest, S2OuterCodesAreTheProductsOfTheirMinimalPolynomials)
{
    std::mt19937 rng(8);
    for (const s2_bch_code& b : s2_bch_codes) {
        SCOPED_TRACE(testing::Message() << "m " << b.m << " t " << b.t);
        const std::vector<Poly>& factors = b.m == 14 ? kS2Short : b.m == 15 ? kS2Medium : kS2Normal;
        // One word is enough, as a factor of degree 16 or less fits in its 17 lowest bits.
        EXPECT_EQ(b.prim_poly, Words(factors[0])[0]) << "the field is that of the first factor";
        const Poly g = Product(factors, b.t);
        ASSERT_EQ(static_cast<int>(g.size()) - 1, b.parity_bits);
        const auto w = Words(g);
        // The words compared include the one with the leading coefficient, so the stored generator
        // must carry its x^parity_bits term too.
        for (size_t i = 0; i < w.size(); ++i)
            EXPECT_EQ(b.generator[i], w[i]) << "word " << i;

        sigmd::COwned<bch_dec, &bch_dec_end> dec{bch_dec_init(b.m, b.prim_poly, b.t)};
        sigmd::COwned<bch_enc, &bch_enc_end> enc{bch_enc_init(b.generator, b.parity_bits)};
        ASSERT_TRUE(dec && enc);
        auto msg = RandomBytes(rng, 1000);
        std::vector<uint8_t> a(24), c(24);
        // 7999 bits leave the final bit of the 1000 random bytes outside the message; an encoder
        // that rounded up to whole bytes would give a different parity.
        bch_dec_encode(dec.get(), a.data(), msg.data(), 7999);
        bch_encode(enc.get(), c.data(), msg.data(), 7999);
        EXPECT_EQ(a, c);
    }
}

TEST(BchTest, EncoderMatchesBitSerialDivision)
{
    std::mt19937 rng(2);
    // Register sizes that pick each routine: one to three words, four, five to
    // eight, and beyond.
    for (int p : {5, 32, 64, 96, 100, 128, 129, 160, 192, 256, 257, 300}) {
        Poly g(p + 1);
        for (auto& c : g)
            c = rng() & 1;
        // The top coefficient fixes the degree at exactly p, whatever the random bits were, and
        // the constant term keeps x from dividing g.
        g[0] = g[p] = 1;
        auto w = Words(g);
        EncPtr enc(bch_enc_init(w.data(), p));
        ASSERT_TRUE(enc);
        // Lengths on both sides of the byte and 32-bit word boundaries, plus the empty message,
        // whose parity is all zero.
        for (int bits : {0, 1, 7, 8, 9, 31, 32, 33, 35, 1023}) {
            SCOPED_TRACE(testing::Message() << p << " parity bits, " << bits << " message bits");
            auto buf = RandomBytes(rng, (bits + 7) / 8 + 1);
            const uint8_t* msg = buf.data() + 1;  // unaligned on purpose
            // The extra byte is a guard behind the parity. The non-zero fill matters inside it as
            // well: with p = 5 the encoder must itself clear the three unused bits, since
            // SerialParity returns them as zero.
            std::vector<uint8_t> got((p + 7) / 8 + 1, 0xA5);
            bch_encode(enc.get(), got.data(), msg, bits);
            EXPECT_EQ(got.back(), 0xA5) << "wrote past the parity";
            got.pop_back();
            EXPECT_EQ(got, SerialParity(g, msg, bits));
        }
    }
}

TEST(BchTest, IsdbS3CheckValues)
{
    const Poly g = Product(kIsdbS3, 12);
    auto w = Words(g);
    EncPtr enc(bch_enc_init(w.data(), 192));
    ASSERT_TRUE(enc);
    // Message length in bits, then the message pattern and the expected 192 parity bits. These
    // fixed values do not depend on SerialParity or on the decoder's encoder.
    const struct { int k; bool ones; const char* hex; } cases[] = {
        {9422, true, "8777A580960CFD5BB1BEF46C88BD90646A9E3B4A7ADB13A6"},
        {9422, false, "44CC7740DD0A83F669618E5ACCE358565FD126EF47B69A75"},
        {34584, true, "770A27E872BBEBF51EF7318D308D62A6C5E68B420CDC975D"},
        {34584, false, "51464CB1D3DA45492A599F671A7C96D3DAC15E6B917ED2D6"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> msg((c.k + 7) / 8, c.ones ? 0xFF : 0x00);
        // Sets the first message bit only, so the parity is the remainder of x^(k - 1 + 192)
        // modulo g.
        if (!c.ones)
            msg[0] = 0x80;
        uint8_t parity[24];
        bch_encode(enc.get(), parity, msg.data(), c.k);
        // 48 digits and a terminator. Each snprintf writes two digits and a terminator that the
        // next one overwrites.
        char hex[49];
        for (int i = 0; i < 24; ++i)
            std::snprintf(hex + 2 * i, 3, "%02X", parity[i]);
        EXPECT_STREQ(hex, c.hex) << c.k << (c.ones ? " ones" : " single one");
    }
}

TEST(BchTest, ParityOfUnevenLengthIsZeroPadded)
{
    DecPtr dec(bch_dec_init(15, 0, 12));
    ASSERT_TRUE(dec);
    std::vector<uint8_t> msg(4000, 0xFF);
    uint8_t parity[24];
    // 180 parity bits fill 22 bytes and the upper half of byte 22. Starting from 0xFF shows both
    // effects: the lower half of that byte must be cleared, and byte 23 must be left as it was.
    std::memset(parity, 0xFF, sizeof parity);
    bch_dec_encode(dec.get(), parity, msg.data(), 32000);
    EXPECT_EQ(parity[22] & 0x0F, 0);
    EXPECT_EQ(parity[23], 0xFF) << "23 bytes only";
}

TEST(BchTest, CorrectsUpToTErrors)
{
    // Most rows are shortened codes, for example 16200 bits out of a full 2^14 - 1 = 16383. The
    // last row is a full-length code with 3 parity and 4 message bits.
    const struct { int m; uint32_t poly; int t; int length; } cases[] = {
        {16, 0, 12, 64800}, {16, 0, 10, 64800}, {16, 0, 8, 64800},
        {14, 0, 12, 16200}, {15, 0, 12, 32400},
        {14, 0, 12, 16197},   // parity not byte aligned
        {7, 193, 6, 111},     // x^7 + x^6 + 1
        {3, 0, 1, 7},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t << " length " << c.length);
        DecPtr dec(bch_dec_init(c.m, c.poly, c.t));
        ASSERT_TRUE(dec);
        const int k = c.length - bch_dec_get_parity_bits(dec.get());
        for (int trial = 0; trial < 6; ++trial) {
            // The first trial has one error; after that odd trials use t - 1 and even ones t, so
            // 11 and 12 for t = 12. The comparison keeps t = 1 from falling to zero errors.
            const int errors = trial == 0 ? 1 : c.t - trial % 2 * (c.t > 1);
            auto msg = RandomBytes(rng, (k + 7) / 8);
            auto sent = Encode(dec.get(), msg, k, c.length);
            auto word = sent;
            ASSERT_EQ(bch_decode(dec.get(), word.data(), c.length, 1), 0);
            // Positions span the whole word, so parity bits are hit as well as message bits, and
            // the comparison with sent requires both to be repaired.
            for (int pos : DistinctPositions(rng, errors, c.length))
                FlipBit(word.data(), pos);
            EXPECT_EQ(bch_decode(dec.get(), word.data(), c.length, 1), errors);
            EXPECT_EQ(word, sent);
        }
    }
}

TEST(BchTest, CheckOnlyReportsWithoutTouching)
{
    DecPtr dec(bch_dec_init(16, 0, 12));
    ASSERT_TRUE(dec);
    std::mt19937 rng(4);
    auto msg = RandomBytes(rng, 2000);
    auto word = Encode(dec.get(), msg, 16000, 16192);
    EXPECT_EQ(bch_decode(dec.get(), word.data(), 16192, 0), 0);
    auto bad = word;
    // Damages the last parity bit. A single error is well within t = 12, so the -1 below comes
    // from the zero last argument, which asks for a check without correction.
    FlipBit(bad.data(), 16191);
    auto copy = bad;
    EXPECT_EQ(bch_decode(dec.get(), bad.data(), 16192, 0), -1);
    EXPECT_EQ(bad, copy);
}

TEST(BchTest, BeyondTNeverClaimsAFalseCorrection)
{
    DecPtr dec(bch_dec_init(16, 0, 12));
    ASSERT_TRUE(dec);
    std::mt19937 rng(5);
    const int n = 7200;
    const int k = n - 192;
    int failures = 0;
    for (int trial = 0; trial < 40; ++trial) {
        auto msg = RandomBytes(rng, (k + 7) / 8);
        auto word = Encode(dec.get(), msg, k, n);
        // 13 to 20 errors, all beyond t = 12. Such a word may happen to lie within 12 bits of
        // another codeword, so a non-negative result is allowed as long as the word then passes
        // the check.
        for (int pos : DistinctPositions(rng, 13 + trial % 8, n))
            FlipBit(word.data(), pos);
        int r = bch_decode(dec.get(), word.data(), n, 1);
        if (r < 0)
            ++failures;
        else  // a miscorrection must still land on a codeword
            EXPECT_EQ(bch_decode(dec.get(), word.data(), n, 0), 0);
    }
    // Miscorrection has to stay rare: at least 31 of the 40 words must be reported as failures.
    EXPECT_GT(failures, 30);
}

// Locators as the root finder may be given them: only deg distinct roots that
// all name bits of the word make positions.
TEST(BchTest, LocatorNeedsDistinctRootsInsideTheWord)
{
    sigmd::COwned<bch_dec, &bch_dec_end> dec{bch_dec_init(8, 0, 6)};
    ASSERT_TRUE(dec);
    uint32_t beta = 1;  // an element of trace 1: 1 + x + beta x^2 has no roots
    // The trace is the sum of beta^(2^i) for i from 0 to 7 and is either 0 or 1. Putting y = beta
    // x turns the quadratic into y^2 + y + beta = 0, which has a solution in the field exactly
    // when the trace is 0. Half of the elements have trace 1, so the search ends.
    for (;; ++beta) {
        uint32_t trace = 0, sq = beta;
        for (int i = 0; i < 8; ++i, sq = Gf8Mul(sq, sq))
            trace ^= sq;
        if (trace == 1)
            break;
    }
    // Positions count from the front of the word while powers count from its end, so power p is
    // position bits - 1 - p: 3, 100 and 200 in 255 bits are 251, 154 and 54, and 50 in 100 bits is
    // 49. In the last row power 150 would be position -51, which rejects the whole locator
    // although power 20 lies inside.
    const struct {
        const char* what;
        Locator sigma;
        int bits;
        std::vector<int> want;  // positions, or empty for -1
    } cases[] = {
        {"three errors", ErrorsAt({3, 100, 200}), 255, {54, 154, 251}},
        {"one error, shortened word", ErrorsAt({50}), 100, {49}},
        {"six errors", ErrorsAt({0, 1, 2, 77, 199, 254}), 255, {0, 55, 177, 252, 253, 254}},
        {"double root", ErrorsAt({7, 7}), 255, {}},
        {"double root and another", ErrorsAt({3, 3, 100}), 255, {}},
        {"double root among five", ErrorsAt({3, 100, 200, 200, 17}), 255, {}},
        {"two double roots", ErrorsAt({5, 5, 9, 9}), 255, {}},
        {"a factor without roots", Times(ErrorsAt({3}), {1, 1, beta}), 255, {}},
        {"a root before the word", ErrorsAt({20, 150}), 100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The degree claims how many errors there are. A double root or a rootless factor leaves
        // fewer distinct roots than that, which is what the finder must notice.
        const int deg = static_cast<int>(c.sigma.size()) - 1;
        int pos[BCH_T_MAX];
        const int n = bch_locator_positions(dec.get(), c.sigma.data(), deg, c.bits, pos);
        if (c.want.empty()) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, deg);
        // Sorted because the order in which roots are found is not part of what is tested.
        std::vector<int> got(pos, pos + n);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
    }
}

TEST(BchTest, ErrorInTheShorteningPadIsUncorrectable)
{
    // A single error at x^p with p beyond the shortened word: its remainder
    // x^p mod g is the parity of a message that is a single leading 1.
    DecPtr dec(bch_dec_init(14, 0, 12));
    ASSERT_TRUE(dec);
    const int p = bch_dec_get_parity_bits(dec.get());
    const int n = 16200;
    const int k = n - p;
    std::mt19937 rng(6);
    // Bits of the word carry the powers 0 to n - 1, so n is the first one outside it; 16382 is the
    // highest power of the full-length code.
    for (int pad_power : {n, n + 5, 16382}) {
        SCOPED_TRACE(pad_power);
        // The message is pad_power - p + 1 bits long, so its leading 1 stands for x^(pad_power -
        // p), and the encoder's factor x^p raises it to x^pad_power. For 16200 that is 16033 bits.
        std::vector<uint8_t> one((pad_power - p + 1 + 7) / 8, 0);
        one[0] = 0x80;
        uint8_t rem[21];
        bch_dec_encode(dec.get(), rem, one.data(), pad_power - p + 1);

        auto msg = RandomBytes(rng, (k + 7) / 8);
        auto word = Encode(dec.get(), msg, k, n);
        // Adding the remainder to the parity leaves the word with the same remainder modulo g as a
        // flipped bit at x^pad_power would, though no such bit exists.
        for (int i = 0; i < p; ++i)
            if (GetBit(rem, i))
                FlipBit(word.data(), k + i);
        // Two errors in all are far fewer than t = 12, so the refusal has to come from the one
        // root that names no bit of the word, not from too many errors.
        FlipBit(word.data(), 100);  // and one ordinary error
        EXPECT_EQ(bch_decode(dec.get(), word.data(), n, 1), -1);
    }
}

// With carry-less multiplication the remainder of whole-byte words comes from a
// fold; it must give what the table encoder gives, check and correction alike, for
// every generator degree the field sizes allow and word lengths that leave each
// first-block length (including words shorter than one block).
TEST(BchTest, FoldedRemainderMatchesTheTableEncoder)
{
    const kvtest::CpuFlagsGuard guard;
    if (!guard.Has(SIGMD_CPU_AVX2))
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    const struct { int m; uint32_t poly; int t; std::vector<int> lengths; } cases[] = {
        {16, 0, 12, {64800, 64800 - 8 * 7, 4128, 400}}, {16, 0, 10, {64800, 8 * 611}}, {16, 0, 8, {64800, 256}},
        {14, 0, 12, {16200, 16200 - 8 * 13}}, {15, 0, 12, {32400}}, {7, 193, 6, {104, 48}}, {4, 0, 1, {8}},
    };
    std::mt19937 rng(8);
    for (const auto& c : cases) {
        // The flags are pinned before each init because both decoders are used after the second
        // pin; the comparison depends on each keeping the routine chosen when it was built.
        guard.Pin(0);
        const DecPtr table(bch_dec_init(c.m, c.poly, c.t));
        guard.Pin(SIGMD_CPU_SET_AVX2);
        const DecPtr fold(bch_dec_init(c.m, c.poly, c.t));
        ASSERT_TRUE(table && fold);
        const int p = bch_dec_get_parity_bits(fold.get());
        for (int n : c.lengths) {
            // Up to t errors the exact count is known. Beyond t, and for random bytes, either
            // outcome is possible, and the requirement is that both decoders agree on it.
            for (int errors : {0, 1, c.t, c.t + 1, c.t + 3, -1}) {  // -1: random bytes
                SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t << " n " << n << " errors " << errors);
                auto word = errors < 0 ? RandomBytes(rng, n / 8)
                                       : Encode(fold.get(), RandomBytes(rng, (n - p + 7) / 8), n - p, n);
                for (int pos : DistinctPositions(rng, std::max(errors, 0), n))
                    FlipBit(word.data(), pos);
                auto a = word, b = word;
                // The check leaves the words unchanged, so the correcting calls that follow still
                // start from the same damaged input.
                EXPECT_EQ(bch_decode(fold.get(), a.data(), n, 0), bch_decode(table.get(), b.data(), n, 0));
                const int got = bch_decode(fold.get(), a.data(), n, 1);
                EXPECT_EQ(got, bch_decode(table.get(), b.data(), n, 1));
                if (got >= 0) {
                    EXPECT_EQ(a, b);
                } else {
                    EXPECT_EQ(a, word) << "a failed correction leaves the word alone";
                }
                if (errors >= 0 && errors <= c.t) {
                    EXPECT_EQ(got, errors);
                }
            }
        }
    }
}

TEST(BchTest, RefusesLengthsOutsideTheCode)
{
    DecPtr dec(bch_dec_init(7, 0, 2));
    ASSERT_TRUE(dec);
    std::vector<uint8_t> word(32, 0);
    // The lowest bit of the first byte is bit 7 of the word. The all-zero word is a codeword, so
    // at a valid length this is exactly one error.
    word[0] = 1;
    EXPECT_EQ(bch_decode(dec.get(), word.data(), 13, 1), -1);   // below the 14 parity bits
    EXPECT_EQ(bch_decode(dec.get(), word.data(), 128, 1), -1);  // longer than 2^7 - 1
    EXPECT_EQ(bch_decode(dec.get(), word.data(), 127, 1), 1) << "one error at bit 7";
}

TEST(BchTest, DecodersOfOneFieldShareTablesAndOutliveEachOther)
{
    DecPtr a(bch_dec_init(16, 0, 12));
    // 0x1002D is the first factor of kS2Normal and so the default field for m = 16 spelled out.
    // The two decoders share a field but differ in t.
    DecPtr b(bch_dec_init(16, 0x1002D, 8));
    ASSERT_TRUE(a && b);
    // Releasing the first decoder must not take away tables that the second still needs; the
    // correction below would fail without them.
    a.reset();

    std::mt19937 rng(7);
    auto msg = RandomBytes(rng, 500);
    auto sent = Encode(b.get(), msg, 4000, 4128);
    auto word = sent;
    // One error among the 4000 message bits and one among the 128 parity bits after them.
    FlipBit(word.data(), 3);
    FlipBit(word.data(), 4100);
    EXPECT_EQ(bch_decode(b.get(), word.data(), 4128, 1), 2);
    EXPECT_EQ(word, sent);
    b.reset();

    // The set is gone and built again.
    DecPtr c(bch_dec_init(16, 0, 12));
    EXPECT_TRUE(c);
}
