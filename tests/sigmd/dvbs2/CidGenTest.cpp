/*
 * Tests the carrier-ID generator both in the bits it builds and in the samples it adds to a
 * signal. The bit tests check codewords and messages through CheckCodeword, which uses the
 * library's BCH decoder and CRC-8, with ScramblingBits as a separate source of the scrambling
 * sequence. The signal tests either measure power or run the samples through Despreader, whose
 * bits ExpectFirstMessage descrambles and checks. Entries supplies the identifier words and entry
 * list throughout, so the expected fields follow from its formulas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dvbs2/cid_gen.h"
#include "fec/bch.h"
#include "fec/crc.h"

namespace {

using Gen = sigmd::COwned<cid_gen, &cid_gen_end>;
using BchDec = sigmd::COwned<bch_dec, &bch_dec_end>;

// Entry i has type i + 1 and its index in the upper bits of the value, so a mix-up of entries
// shows: entry 2 is type 3 with value 0x20A5C3. All 32 slots are filled whatever the count, so a
// refused count is refused for itself.
dvbs2_cid_params Entries(int count)
{
    dvbs2_cid_params c{};
    c.id_word0 = 0x12345678u;
    c.id_word1 = 0x9ABCDEF0u;
    c.entry_count = count;
    for (int i = 0; i < 32; ++i)
        c.entries[i] = {static_cast<uint8_t>(i + 1), 0x100000u * static_cast<uint32_t>(i) + 0xA5C3u};
    return c;
}

// The handle comes back empty when the generator refuses the parameters; callers test it before
// use.
Gen Make(const dvbs2_cid_params& c, int rate, int int16 = 0, float level = 1.0f)
{
    const cid_gen_config cfg{rate, level, int16};
    return Gen(cid_gen_init(&c, &cfg));
}

// The position is passed by value, so the reader can move it without changing the caller's.
uint32_t Bits(const uint8_t* b, int pos, int n)
{
    return get_bits(b, &pos, n);
}

// The 222-bit message scrambling sequence, from the 9-bit register of the standard.
std::vector<int> ScramblingBits()
{
    std::vector<int> s;
    // The register starts with bits 6 and 0 set. Each output is bit 8 XOR bit 4 and is also
    // shifted in at the bottom, so the sequence begins 0, 0, 1.
    uint32_t r = 65;
    for (int i = 0; i < 222; ++i) {
        const int u = static_cast<int>(((r >> 8) ^ (r >> 4)) & 1);
        s.push_back(u);
        r = ((r << 1) | static_cast<uint32_t>(u)) & 0x1FF;
    }
    return s;
}

struct Codeword {
    uint32_t word, type, value;
};

// Checks a 111-bit codeword with the library's own BCH decoder and the CRC-8, and
// returns its fields.
Codeword CheckCodeword(const uint8_t* cw)
{
    BchDec dec(bch_dec_init(7, 0xC1, 6));  // GF(2^7), x^7 + x^6 + 1
    EXPECT_TRUE(dec);
    // The decoder is given a copy, so the CRC and the fields are read from the bytes exactly as
    // passed in.
    uint8_t copy[CID_CODEWORD_BYTES];
    std::memcpy(copy, cw, sizeof(copy));
    EXPECT_EQ(bch_decode(dec.get(), copy, CID_CODEWORD_BITS, 0), 0) << "not a codeword";
    dvbs2_crc8_once();
    // The CRC covers the 32 + 5 + 24 = 61 field bits and occupies bits 61 to 68. The remaining 42
    // of the 111 bits are BCH parity.
    EXPECT_EQ(crc_calc_bits(dvbs2_crc8_engine, cw, 61, 0xFF), Bits(cw, 61, 8));
    return {Bits(cw, 0, 32), Bits(cw, 32, 5), Bits(cw, 37, 24)};
}

TEST(CidGen, TimingAndLevelFollowTheSymbolRate)
{
    struct Case {
        int rate, chip_rate;
        float level_db;
        int cic_ratio;
    };
    // Rates on both sides of a limit pin down where the table steps: 511999 still has the lower
    // chip rate and 512000 the higher, and the level rises by 3 dB between 2047999 and 2048000.
    const Case cases[] = {
        {27500000, 224000, -17.5f, 61}, {1000000, 224000, -27.5f, 1}, {511999, 112000, -27.5f, 1},
        {512000, 224000, -27.5f, 1},    {2047999, 224000, -27.5f, 4}, {2048000, 224000, -24.5f, 4},
        {4096000, 224000, -21.5f, 9},   {8192000, 224000, -18.5f, 18}, {16384000, 224000, -17.5f, 36},
    };
    for (const Case& c : cases) {
        Gen g = Make(Entries(1), c.rate, 0, 2.0f);
        ASSERT_TRUE(g) << c.rate;
        EXPECT_EQ(g->chip_rate, c.chip_rate) << c.rate;
        EXPECT_EQ(g->level_db, c.level_db) << c.rate;
        EXPECT_EQ(g->cic_ratio, c.cic_ratio) << c.rate;
        // For 27.5 Msym/s this is 224000 x 61 / 27500000, about 0.497.
        const double f = static_cast<double>(c.chip_rate) * c.cic_ratio / c.rate;
        EXPECT_NEAR(g->rate_factor, f, 1e-6 * f) << c.rate;
        // The 2.0 is the level given to Make. The root spreads the table level over the symbol
        // rate: at 1 Msym/s the amplitude is 0.0422 x 2 x 0.473, about 0.04.
        const double a = std::pow(10.0, c.level_db / 20.0) * 2.0 * std::sqrt(double(c.chip_rate) / c.rate);
        EXPECT_NEAR(g->amplitude, a, 1e-6 * a) << c.rate;
    }
}

TEST(CidGen, RefusesEntryCountsOutsideTheList)
{
    // The list has 32 slots, so these counts lie just outside both ends and 32 is the largest
    // accepted.
    for (int count : {0, 33, -1})
        EXPECT_FALSE(Make(Entries(count), 27500000)) << count;
    EXPECT_TRUE(Make(Entries(32), 27500000));
    // Too slow for the chip filter: more than 128 chips per sample.
    EXPECT_FALSE(Make(Entries(1), 800));
}

TEST(CidGen, CodewordsDecodeWithTheLibraryBchDecoder)
{
    Gen g = Make(Entries(1), 27500000);
    ASSERT_TRUE(g);
    struct Case {
        uint32_t word;
        int type;
        uint32_t value;
    };
    // The third case has a type and a value too wide for their fields. They must be cut to 0x15
    // and 0xABCDEF without spilling into the neighbouring bits.
    const Case cases[] = {{0, 0, 0}, {0xFFFFFFFFu, 31, 0xFFFFFF}, {0xDEADBEEFu, 0x35, 0x7ABCDEF}, {1, 5, 0x800001}};
    BchDec dec(bch_dec_init(7, 0xC1, 6));
    ASSERT_TRUE(dec);
    for (const Case& c : cases) {
        uint8_t cw[CID_CODEWORD_BYTES];
        cid_build_codeword(g.get(), cw, c.word, c.type, c.value);
        const Codeword f = CheckCodeword(cw);
        EXPECT_EQ(f.word, c.word);
        EXPECT_EQ(f.type, static_cast<uint32_t>(c.type & 0x1F));
        EXPECT_EQ(f.value, c.value & 0xFFFFFF);
        // Six errors anywhere are corrected back to the sent word.
        uint8_t hit[CID_CODEWORD_BYTES];
        std::memcpy(hit, cw, sizeof(hit));
        // The positions touch every part of the codeword: the word at 0 and 31, the end of the
        // value at 60, the end of the CRC at 68, and the first and last parity bits at 69 and 110.
        for (int pos : {0, 31, 60, 68, 69, 110})
            hit[pos / 8] ^= static_cast<uint8_t>(0x80 >> (pos % 8));
        EXPECT_EQ(bch_decode(dec.get(), hit, CID_CODEWORD_BITS, 1), 6);
        EXPECT_EQ(std::memcmp(hit, cw, sizeof(hit)), 0);
    }
}

// Each message takes two entries in turn. With three entries the last one is paired with entry 0,
// and the next message starts again at 0 instead of going on from 1.
TEST(CidGen, MessagesPairEntriesAndAlternateSyncWords)
{
    Gen g = Make(Entries(3), 27500000);
    ASSERT_TRUE(g);
    const std::vector<int> scr = ScramblingBits();
    // Messages after the one built at creation: entries (2, 0), (0, 1), (2, 0).
    const int first[4] = {0, 2, 0, 2}, second[4] = {1, 0, 1, 0};
    // The second sync word is the first with all 22 bits inverted.
    const uint32_t sync[2] = {0x147147, 0x2B8EB8};
    for (int m = 0; m < 4; ++m) {
        uint8_t msg[CID_MESSAGE_BYTES];
        // Creation has already built message 0, so it is read from the generator; a call to
        // cid_build_message here would give message 1.
        if (m == 0)
            std::memcpy(msg, g->message, sizeof(msg));
        else
            cid_build_message(g.get(), msg);
        EXPECT_EQ(Bits(msg, 0, 22), sync[m & 1]) << m;
        // The sync word is not scrambled, so only the 222 bits after it are undone. They keep
        // their positions, which puts the codewords at 22 and at 22 + 111 = 133.
        uint8_t plain[CID_MESSAGE_BYTES] = {};
        for (int i = 0; i < 222; ++i) {
            int pos = 22 + i;
            put_bits(plain, &pos, 1, Bits(msg, 22 + i, 1) ^ static_cast<uint32_t>(scr[i]));
        }
        uint8_t cw[2][CID_CODEWORD_BYTES] = {};
        bit_copy(cw[0], plain, 0, 22, CID_CODEWORD_BITS);
        bit_copy(cw[1], plain, 0, 133, CID_CODEWORD_BITS);
        const Codeword a = CheckCodeword(cw[0]), b = CheckCodeword(cw[1]);
        EXPECT_EQ(a.word, 0x12345678u);
        EXPECT_EQ(b.word, 0x9ABCDEF0u);
        EXPECT_EQ(a.type, static_cast<uint32_t>(first[m] + 1)) << m;
        EXPECT_EQ(b.type, static_cast<uint32_t>(second[m] + 1)) << m;
        EXPECT_EQ(a.value, 0x100000u * first[m] + 0xA5C3u) << m;
    }
}

TEST(CidGen, IdentifierCrcCoversBothWords)
{
    dvbs2_crc8_once();
    // The two identifier words, most significant byte first.
    const uint8_t b[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    EXPECT_EQ(cid_id_crc8(0x12345678u, 0x9ABCDEF0u), crc_calc(dvbs2_crc8_engine, b, 8, 0xFF));
    // Only the last bit of the second word differs, so a CRC that stopped early would be caught.
    EXPECT_NE(cid_id_crc8(0x12345678u, 0x9ABCDEF0u), cid_id_crc8(0x12345678u, 0x9ABCDEF1u));
}

} // namespace

namespace {

// Integrate-and-dump despreader of a carrier-ID signal at symbol rate R: removes the
// 220 Hz shift, sums each chip period, correlates each bit with the chip sequence and
// undoes the differential encoding. The signal is drawn from the generator in blocks
// (plus an optional carrier), so long runs at high rates need little memory.
class Despreader {
public:
    using Carrier = std::function<std::complex<float>()>;

    Despreader(cid_gen* g, int rate, Carrier carrier = nullptr)
        : g_(g), rate_(rate), chip_rate_(g->chip_rate), carrier_(std::move(carrier))
    {
        // Rebuilds the chip sequence from a 15-bit register: bit 14 is the output, and bits 13 and
        // 14 together feed the bottom. The first two chips are 0 and 1, giving signs +1 and -1.
        uint32_t s = 10312;
        for (int k = 0; k < CID_CHIPS; ++k) {
            sign_[k] = ((s >> 14) & 1) ? -1.0 : 1.0;
            s = ((s << 1) | (((s >> 13) ^ (s >> 14)) & 1)) & 0x7FFF;
        }
    }

    // Message bits of the first `bits` bit periods.
    std::vector<int> Bits(int bits)
    {
        chip_.assign(static_cast<size_t>(bits) * CID_CHIPS, {});
        // The chip filter may lead its input by a few chips: the delay is searched
        // over the first eight bits.
        const auto head = Next(static_cast<size_t>(9.0 * CID_CHIPS * rate_ / chip_rate_), 0);
        double best = 0;
        // Tries one delay on the stored head, adding the magnitudes of eight bit correlations so
        // that the unknown data signs cannot cancel. The head is nine bits long, leaving a spare
        // bit for the shift.
        auto score = [&](double d) {
            std::fill(chip_.begin(), chip_.end(), std::complex<double>{});
            Accumulate(head, 0, d);
            double sum = 0;
            for (int b = 0; b < 8; ++b)
                sum += std::abs(Correlation(b));
            if (sum > best) {
                best = sum;
                delay_ = d;
            }
        };
        for (int d = -12; d <= 12; ++d)
            score(d);
        // Kept apart because score changes delay_ while the finer quarter-chip search is still
        // running around this value.
        const double coarse = delay_;
        for (double d = coarse - 0.75; d <= coarse + 0.75; d += 0.25)
            score(d);
        std::fill(chip_.begin(), chip_.end(), std::complex<double>{});
        // The generator has moved past the head and cannot give it again, so the stored samples
        // are summed once more with the chosen delay.
        Accumulate(head, 0, delay_);
        // One bit period more than asked for, so that a positive delay does not leave the last
        // chips short.
        const size_t total = static_cast<size_t>(std::ceil((bits + 1.0) * CID_CHIPS * rate_ / chip_rate_));
        for (size_t done = head.size(); done < total;) {
            const auto block = Next(std::min<size_t>(1 << 20, total - done), done);
            Accumulate(block, done, delay_);
            done += block.size();
        }
        std::vector<int> out;
        // A bit is one where the sign changes, counted from a positive start: correlations +, -,
        // -, + give 0, 1, 0, 1.
        int prev = 0;
        for (int b = 0; b < bits; ++b) {
            const int state = Correlation(b).real() < 0;
            out.push_back(state ^ prev);
            prev = state;
        }
        return out;
    }

private:
    // The next n samples, from sample `first` on, with the 220 Hz shift removed.
    std::vector<std::complex<double>> Next(size_t n, size_t first)
    {
        // The buffer starts at zero or holds the carrier, and the generator adds its signal on
        // top.
        std::vector<std::complex<float>> x(n);
        if (carrier_)
            for (auto& v : x)
                v = carrier_();
        for (size_t done = 0; done < n;) {
            const int step = static_cast<int>(std::min<size_t>(65536, n - done));
            cid_gen_add(g_, &x[done], step);
            done += static_cast<size_t>(step);
        }
        std::vector<std::complex<double>> y(n);
        // The phase is counted from the first sample of the run, not of the block, so the rotation
        // carries on smoothly from one block to the next.
        const double w = -2 * M_PI * 220.0 / rate_;
        for (size_t i = 0; i < n; ++i)
            y[i] = std::complex<double>(x[i]) * std::polar(1.0, w * static_cast<double>(first + i));
        return y;
    }

    void Accumulate(const std::vector<std::complex<double>>& x, size_t first, double delay)
    {
        for (size_t i = 0; i < x.size(); ++i) {
            const double n = static_cast<double>(first + i);
            // Position in chips after the delay. At 1 Msym/s sample 100 is at 22.4 chips, and with
            // a delay of 2 it falls into chip 20.
            const double c = n * chip_rate_ / rate_ - delay;
            if (c < 0)
                continue;  // before the first chip
            const auto k = static_cast<size_t>(c);
            if (k >= chip_.size())
                break;
            chip_[k] += x[i];
        }
    }

    std::complex<double> Correlation(int b) const
    {
        std::complex<double> sum;
        for (int k = 0; k < CID_CHIPS; ++k)
            sum += chip_[static_cast<size_t>(b) * CID_CHIPS + k] * sign_[k];
        return sum;
    }

    // Not owned, so the generator must outlive this object. Bits uses up its samples, so a second
    // call would no longer start at the beginning of the message.
    cid_gen* g_;
    int rate_, chip_rate_;
    Carrier carrier_;
    double delay_ = 0;
    double sign_[CID_CHIPS];
    std::vector<std::complex<double>> chip_;
};

// The first message from despread bits: sync word, then both codewords checked.
void ExpectFirstMessage(const std::vector<int>& bits, int codewords)
{
    const std::vector<int> scr = ScramblingBits();
    uint8_t msg[CID_MESSAGE_BYTES] = {};
    for (size_t i = 0; i < bits.size(); ++i) {
        int pos = static_cast<int>(i);
        // The first 22 bits are the sync word and pass unchanged; the scrambling sequence starts
        // at bit 22.
        put_bits(msg, &pos, 1, static_cast<uint32_t>(bits[i] ^ (i >= 22 ? scr[i - 22] : 0)));
    }
    EXPECT_EQ(Bits(msg, 0, 22), 0x147147u);
    const uint32_t words[2] = {0x12345678u, 0x9ABCDEF0u};
    // The caller asks only for codewords its bits cover completely, as the rest of the message
    // stays zero.
    for (int c = 0; c < codewords; ++c) {
        uint8_t cw[CID_CODEWORD_BYTES] = {};
        bit_copy(cw, msg, 0, 22 + c * CID_CODEWORD_BITS, CID_CODEWORD_BITS);
        const Codeword f = CheckCodeword(cw);
        EXPECT_EQ(f.word, words[c]);
        // The message built at creation pairs entries 0 and 1, hence types 1 and 2.
        EXPECT_EQ(f.type, static_cast<uint32_t>(c + 1));
    }
}

TEST(CidGen, DespreaderRecoversTheMessage)
{
    // At 27.5 Msym/s the sync word and the first codeword (133 of 244 bits) keep the
    // run short.
    const std::pair<int, int> cases[] = {{1000000, CID_MESSAGE_BITS}, {27500000, 22 + CID_CODEWORD_BITS}};
    for (const auto& [rate, bits] : cases) {
        SCOPED_TRACE(rate);
        Gen g = Make(Entries(2), rate);
        ASSERT_TRUE(g);
        ExpectFirstMessage(Despreader(g.get(), rate).Bits(bits), bits == CID_MESSAGE_BITS ? 2 : 1);
    }
}

TEST(CidGen, DespreaderRecoversTheMessageUnderTheCarrier)
{
    const int rate = 1000000;
    Gen g = Make(Entries(2), rate, 0, 1.0f);
    ASSERT_TRUE(g);
    // A unit-power QPSK carrier at the reference level, 27.5 dB above the carrier ID.
    std::mt19937 rng(5);
    // Two components of this size give a power of one.
    const float a = static_cast<float>(M_SQRT1_2);
    auto carrier = [&]() {
        const uint32_t r = rng();
        return std::complex<float>((r & 1) ? a : -a, (r & 2) ? a : -a);
    };
    ExpectFirstMessage(Despreader(g.get(), rate, carrier).Bits(CID_MESSAGE_BITS), 2);
}

TEST(CidGen, OutputLevelMatchesTheTable)
{
    struct Case {
        int rate, int16;
        float level;
    };
    for (const Case c : {Case{1000000, 0, 1.0f}, Case{27500000, 0, 1.0f}, Case{5000000, 1, 8000.0f}}) {
        Gen g = Make(Entries(1), c.rate, c.int16, c.level);
        ASSERT_TRUE(g);
        const size_t n = static_cast<size_t>(double(8 * CID_CHIPS) * c.rate / 224000.0);
        double power = 0;
        // The 16-bit samples are interleaved pairs, so there are 2n values, but the power below is
        // still divided by n complex samples.
        if (c.int16) {
            std::vector<int16_t> x(2 * n);
            cid_gen_add(g.get(), x.data(), static_cast<int>(n));
            for (int16_t v : x)
                power += double(v) * v;
        } else {
            std::vector<std::complex<float>> x(n);
            cid_gen_add(g.get(), x.data(), static_cast<int>(n));
            for (const auto& v : x)
                power += std::norm(std::complex<double>(v));
        }
        const double db = 10 * std::log10(power / static_cast<double>(n) / (double(c.level) * c.level));
        // The table level counts power within the chip rate, so the mean per sample is lower by
        // the ratio of the rates: at 1 Msym/s, -27.5 - 6.5 = -34 dB.
        const double want = g->level_db + 10 * std::log10(224000.0 / c.rate);
        EXPECT_NEAR(db, want, 0.2) << c.rate;
    }
}

} // namespace
