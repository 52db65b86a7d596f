#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "DabTestUtil.h"
#include "dab/dab_tables.h"
#include "core/utils.h"
#include "dab/dab_viterbi.h"

using namespace dab_test;

namespace {

dab_conv_tables* Tables()
{
    static dab_conv_tables* t = [] {
        auto* p = new dab_conv_tables;
        dab_conv_enc_tables(p);
        return p;
    }();
    return t;
}

int CodedBits(const uint8_t* pi, int count)
{
    int bits = 12;
    for (int e = 0; e < count; ++e)
        bits += dab_entry_bits(pi[e]);
    return bits;
}

}  // namespace

// Every puncturing index, alone and mixed, equals the mother code punctured by the
// standard's vectors, tail included.
TEST(DabCoding, EncoderMatchesPuncturingVectors)
{
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> profiles;
    for (int pi = 1; pi <= 24; ++pi)
        profiles.push_back(std::vector<uint8_t>(3, static_cast<uint8_t>(pi)));
    std::vector<uint8_t> mixed(40);
    for (auto& p : mixed)
        p = static_cast<uint8_t>(1 + rng() % 24);
    profiles.push_back(mixed);
    profiles.push_back({16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 15, 15, 15});
    for (const auto& pi : profiles) {
        std::vector<uint8_t> in(4 * pi.size());
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> out(static_cast<size_t>(CodedBits(pi.data(), static_cast<int>(pi.size()))) + 16, 0xEE);
        const int n = dab_conv_encode(Tables(), out.data(), in.data(), pi.data(), static_cast<int>(pi.size()));
        const auto expected = ReferenceEncode(in, pi);
        ASSERT_EQ(n, static_cast<int>(expected.size())) << "PI " << int(pi[0]);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "PI " << int(pi[0]);
        EXPECT_EQ(out[static_cast<size_t>(n)], 0xEE);
    }
    // the FIC of modes I, II and IV
    EXPECT_EQ(CodedBits(profiles.back().data(), 24), 2304);
}

// Every row of the short-form table: the profile's coded bits fill the sub-channel
// size up to at most 8 padding bits, and its entries carry 3/4 of the bit rate.
TEST(DabCoding, UepProfilesFitTheSubchannelSizes)
{
    uint8_t pi[DAB_MAX_ENTRIES];
    for (const dab_uep_size& row : dab_uep_sizes) {
        const int count = dab_uep_profile(pi, row.level, row.bit_rate);
        ASSERT_GT(count, 0) << row.bit_rate << "/" << row.level;
        EXPECT_EQ(count * 4, row.bit_rate * 3);
        const int padding = 64 * row.size - CodedBits(pi, count);
        EXPECT_TRUE(padding == 0 || padding == 4 || padding == 8) << row.bit_rate << "/" << row.level << ": " << padding;
    }
    // 32 kbit/s at level 5: 3 of PI 5, 4 of PI 3, 17 of PI 2, 16 CU
    ASSERT_EQ(dab_uep_profile(pi, 5, 32), 24);
    EXPECT_EQ(std::count(pi, pi + 24, 5), 3);
    EXPECT_EQ(std::count(pi, pi + 24, 3), 4);
    EXPECT_EQ(std::count(pi, pi + 24, 2), 17);
    EXPECT_EQ(CodedBits(pi, 24), 1024);
    for (auto [level, rate] : {std::pair{5, 40}, {0, 32}, {6, 32}, {3, 33}})
        EXPECT_EQ(dab_uep_profile(pi, level, rate), -1) << level << " " << rate;
}

// Equal error protection: entry counts and the standard's sizes per level (A: 12n,
// 8n, 6n, 4n CU for 8n kbit/s; B: 27n, 21n, 18n, 15n CU for 32n kbit/s).
TEST(DabCoding, EepProfiles)
{
    uint8_t pi[DAB_MAX_ENTRIES];
    struct Case {
        int option, level, rate, count, cu;
    };
    const Case cases[] = {
        {0, 1, 8, 6, 12},     {0, 2, 8, 6, 8},      {0, 3, 8, 6, 6},      {0, 4, 8, 6, 4},
        {0, 1, 128, 96, 192}, {0, 2, 128, 96, 128}, {0, 3, 128, 96, 96}, {0, 4, 1728, 1296, 864},
        {1, 1, 32, 24, 27},   {1, 2, 64, 48, 42},   {1, 3, 96, 72, 54},   {1, 4, 256, 192, 120},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(dab_eep_profile(pi, c.option, c.level, c.rate), c.count) << c.option << c.level << " " << c.rate;
        EXPECT_EQ(CodedBits(pi, c.count), 64 * c.cu) << c.option << c.level << " " << c.rate;
    }
    // A-2 at 8 kbit/s: 5 of PI 13 and 1 of PI 12; B-4 at 256 kbit/s: 189 of PI 2, 3 of PI 1
    ASSERT_EQ(dab_eep_profile(pi, 0, 2, 8), 6);
    EXPECT_EQ(std::count(pi, pi + 6, 13), 5);
    EXPECT_EQ(pi[5], 12);
    ASSERT_EQ(dab_eep_profile(pi, 1, 4, 256), 192);
    EXPECT_EQ(std::count(pi, pi + 192, 2), 189);
    EXPECT_EQ(std::count(pi, pi + 192, 1), 3);
    struct Bad {
        int option, level, rate;
    };
    for (const Bad& b : {Bad{2, 1, 64}, Bad{0, 0, 64}, Bad{0, 5, 64}, Bad{0, 1, 7}, Bad{1, 1, 31}, Bad{0, 1, 100000}})
        EXPECT_EQ(dab_eep_profile(pi, b.option, b.level, b.rate), -1) << b.option << b.level << " " << b.rate;
}

// The standard's first 32 values per mode, and K distinct carriers around N/2.
TEST(DabCoding, FrequencyInterleaving)
{
    const std::vector<std::vector<int>> first = {
        {511, 1010, 1353, 1716, 291, 1037, 1704, 1297, 988, 1067, 1109, 592, 706, 1497, 1540, 1174,
         1437, 760, 426, 1324, 1339, 1534, 543, 1426, 617, 340, 835, 1126, 813, 840, 1191, 1658},
        {127, 242, 201, 180, 419, 397, 168, 263, 145, 171, 302, 80, 143, 345, 179, 406,
         285, 248, 279, 170, 289, 300, 443, 254, 357, 160, 159, 146, 340, 358, 173, 328},
        {63, 114, 180, 99, 70, 205, 168, 199, 90, 209, 220, 107, 174, 80, 79, 66,
         153, 115, 93, 215, 42, 97, 44, 123, 126, 165, 160, 95, 41, 84, 131, 72},
        {255, 498, 585, 692, 710, 269, 680, 730, 529, 811, 558, 341, 592, 783, 194, 729,
         516, 819, 662, 669, 760, 161, 300, 229, 160, 287, 873, 340, 579, 614, 840, 817},
    };
    for (int mode = 1; mode <= 4; ++mode) {
        dab_mode_consts m;
        ASSERT_EQ(dab_mode_get(&m, mode), 0);
        std::vector<uint16_t> t(static_cast<size_t>(m.carriers) + 1, 0xFFFF);
        dab_freq_interleave_table(t.data(), m.carriers, m.fft_size);
        EXPECT_EQ(t[static_cast<size_t>(m.carriers)], 0xFFFF);
        EXPECT_TRUE(std::equal(first[static_cast<size_t>(mode - 1)].begin(), first[static_cast<size_t>(mode - 1)].end(), t.begin()));
        std::set<int> seen(t.begin(), t.end() - 1);
        EXPECT_EQ(static_cast<int>(seen.size()), m.carriers);
        EXPECT_EQ(*seen.begin(), (m.fft_size - m.carriers) / 2);
        EXPECT_EQ(*seen.rbegin(), (m.fft_size + m.carriers) / 2);
        EXPECT_EQ(seen.count(m.fft_size / 2), 0u);
    }
}

TEST(DabCoding, ModeConstants)
{
    struct Row {
        int n, k, guard, symbol, null_len, l, fic, cifs, msc, frame;
    };
    const Row rows[4] = {{2048, 1536, 504, 2552, 2656, 76, 3, 4, 18, 196608},
                         {512, 384, 126, 638, 664, 76, 3, 1, 72, 49152},
                         {256, 192, 63, 319, 345, 153, 8, 1, 144, 49152},
                         {1024, 768, 252, 1276, 1328, 76, 3, 2, 36, 98304}};
    for (int mode = 1; mode <= 4; ++mode) {
        dab_mode_consts m;
        ASSERT_EQ(dab_mode_get(&m, mode), 0);
        const Row& r = rows[mode - 1];
        EXPECT_EQ(m.fft_size, r.n);
        EXPECT_EQ(m.carriers, r.k);
        EXPECT_EQ(m.guard, r.guard);
        EXPECT_EQ(m.symbol_len, r.symbol);
        EXPECT_EQ(m.null_len, r.null_len);
        EXPECT_EQ(m.symbols, r.l);
        EXPECT_EQ(m.fic_symbols, r.fic);
        EXPECT_EQ(m.cifs, r.cifs);
        EXPECT_EQ(m.msc_per_cif, r.msc);
        EXPECT_EQ(m.frame_len, r.frame);
        // FIC bits fill the FIC symbols, 2304 (mode III 3072) per CIF
        EXPECT_EQ(2 * m.carriers * m.fic_symbols, m.cifs * (mode == 3 ? 3072 : 2304));
    }
    dab_mode_consts m;
    EXPECT_EQ(dab_mode_get(&m, 0), -1);
    EXPECT_EQ(dab_mode_get(&m, 5), -1);
}

TEST(DabCoding, EnergyDispersalSequence)
{
    std::vector<uint8_t> seq(1100);
    dab_prbs_generate(seq.data(), static_cast<int>(seq.size()));
    EXPECT_EQ(seq[0], 0x07);
    EXPECT_EQ(seq[1], 0xBE);
    const auto bits = Unpack(seq.data(), seq.size());
    for (size_t i = 0; i + 511 < bits.size(); ++i)
        ASSERT_EQ(bits[i], bits[i + 511]) << i;
    EXPECT_EQ(std::count(bits.begin(), bits.begin() + 511, 1), 256);
}

TEST(DabCoding, Crc16)
{
    const uint8_t text[] = "123456789";
    EXPECT_EQ(dab_crc16(text, 9), 0xD64Eu);
    EXPECT_EQ(dab_crc16(text, 0), 0u);
    EXPECT_EQ(dab_crc16(text, -3), 0u);
    // a FIB with its CRC appended checks to the inverted residue
    uint8_t fib[32] = {0x05, 0x00, 0x10, 0x20, 0x30};
    const uint32_t crc = dab_crc16(fib, 30);
    fib[30] = static_cast<uint8_t>(crc >> 8);
    fib[31] = static_cast<uint8_t>(crc);
    EXPECT_EQ(dab_crc16(fib, 30), (uint32_t(fib[30]) << 8) | fib[31]);
    fib[3] ^= 0x10;
    EXPECT_NE(dab_crc16(fib, 30), (uint32_t(fib[30]) << 8) | fib[31]);
    // first calls from several threads build the table once
    uint32_t results[4];
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&r, &text] { r = dab_crc16(text, 9); });
    for (auto& t : threads)
        t.join();
    for (uint32_t r : results)
        EXPECT_EQ(r, 0xD64Eu);
}

TEST(DabCoding, PhaseReference)
{
    // (h + n) mod 4 of carriers -768 .. -737 in mode I
    const int check[32] = {1, 3, 1, 1, 1, 1, 2, 2, 3, 1, 1, 1, 3, 3, 2, 2, 1, 3, 1, 1, 1, 1, 2, 2, 3, 1, 1, 1, 3, 3, 2, 2};
    std::vector<uint8_t> ref(1536, 0xFF);
    ASSERT_EQ(dab_phase_ref_build(ref.data(), 1, 1536), 0);
    for (int j = 0; j < 32; ++j)
        EXPECT_EQ(ref[static_cast<size_t>(j)], 2 * check[j]) << j;
    for (int mode = 1; mode <= 4; ++mode) {
        dab_mode_consts m;
        dab_mode_get(&m, mode);
        std::vector<uint8_t> r(static_cast<size_t>(m.carriers), 0xFF);
        ASSERT_EQ(dab_phase_ref_build(r.data(), mode, m.carriers), 0);
        for (uint8_t v : r)
            ASSERT_TRUE(v <= 6 && v % 2 == 0) << "mode " << mode;
        // a flat-topped reference: its time-domain peak stays below 9 dB over the mean
        const int n = m.fft_size;
        std::vector<std::complex<float>> cells(static_cast<size_t>(n)), time(static_cast<size_t>(n));
        for (int i = 0; i < m.carriers; ++i) {
            const int k = i < m.carriers / 2 ? i - m.carriers / 2 : i - m.carriers / 2 + 1;
            cells[static_cast<size_t>((k + n) % n)] = std::polar(1.0f, float(M_PI / 4 * r[static_cast<size_t>(i)]));
        }
        Fft fft(fft_init(n, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_INVERSE));
        fft_calc(fft.get(), reinterpret_cast<sigmd_cf32*>(time.data()), reinterpret_cast<sigmd_cf32*>(cells.data()), nullptr);
        float peak = 0, mean = 0;
        for (auto v : time) {
            peak = std::max(peak, std::norm(v));
            mean += std::norm(v) / float(n);
        }
        EXPECT_LT(10 * std::log10(peak / mean), 9.0f) << "mode " << mode;
    }
    EXPECT_EQ(dab_phase_ref_build(ref.data(), 1, 768), -1);
    EXPECT_EQ(dab_phase_ref_build(ref.data(), 5, 1536), -1);
}

// TII carriers of every pattern position lie inside the band, pairs never overlap
// within a comb, and the mode III patterns are the 4-bit masks with two bits set.
TEST(DabCoding, TiiCarriers)
{
    for (int mode = 1; mode <= 4; ++mode) {
        dab_mode_consts m;
        dab_mode_get(&m, mode);
        for (int comb : {0, 23}) {
            std::set<int> used;
            for (int b = 0; b < dab_tii_positions(mode); ++b) {
                int16_t ks[4];
                const int n = dab_tii_pairs(ks, mode, comb, b);
                ASSERT_EQ(n, mode == 1 ? 4 : mode == 4 ? 2 : 1);
                for (int j = 0; j < n; ++j) {
                    EXPECT_TRUE(ks[j] >= -m.carriers / 2 && ks[j] + 1 <= m.carriers / 2 && (ks[j] < 0) == (ks[j] + 1 <= 0));
                    EXPECT_TRUE(used.insert(ks[j]).second);
                }
            }
        }
        int16_t ks[4];
        EXPECT_EQ(dab_tii_pairs(ks, mode, 24, 0), 0);
        EXPECT_EQ(dab_tii_pairs(ks, mode, 0, dab_tii_positions(mode)), 0);
    }
    // mode I comb 1 pattern 0: positions 4..7, carriers -768 + 2 + 48b
    EXPECT_EQ(dab_tii_mask(1, 0), 0x0F);
    int16_t ks[4];
    dab_tii_pairs(ks, 1, 1, 4);
    EXPECT_EQ(ks[0], -768 + 2 + 192);
    std::set<int> mode3;
    for (int p = 0; p < 6; ++p) {
        const int mask = dab_tii_mask(3, p);
        EXPECT_EQ(__builtin_popcount(static_cast<unsigned>(mask)), 2);
        mode3.insert(mask);
    }
    EXPECT_EQ(mode3.size(), 6u);
    EXPECT_EQ(dab_tii_mask(3, 6), -1);
    EXPECT_EQ(dab_tii_mask(1, 70), -1);
    EXPECT_EQ(dab_tii_mask(2, 69), 0xF0);
}

// Every PI, and a mixed profile, decodes back to the input from soft bits with sparse
// errors; the re-encoding counts exactly the flipped bits and erasures count as none.
TEST(DabCoding, ViterbiRoundTrip)
{
    sigmd::COwned<dab_viterbi, &dab_viterbi_end> v(dab_viterbi_init(DAB_MAX_ENTRIES));
    ASSERT_TRUE(v);
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> profiles;
    for (int pi = 1; pi <= 24; ++pi)
        profiles.push_back(std::vector<uint8_t>(12, static_cast<uint8_t>(pi)));
    std::vector<uint8_t> mixed(DAB_MAX_ENTRIES);
    for (auto& p : mixed)
        p = static_cast<uint8_t>(1 + rng() % 24);
    profiles.push_back(mixed);
    for (const auto& pi : profiles) {
        const int count = static_cast<int>(pi.size());
        std::vector<uint8_t> in(4 * pi.size());
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> coded(static_cast<size_t>(CodedBits(pi.data(), count)));
        ASSERT_EQ(dab_conv_encode(Tables(), coded.data(), in.data(), pi.data(), count), static_cast<int>(coded.size()));
        std::vector<int8_t> soft(coded.size());
        for (size_t i = 0; i < coded.size(); ++i)
            soft[i] = coded[i] ? 3 : -3;
        // one flipped bit every 97 and a weak erasure every 61 (none near each other)
        int flipped = 0;
        for (size_t i = 40; i + 40 < soft.size(); i += 97) {
            soft[i] = static_cast<int8_t>(-soft[i] / 3);
            ++flipped;
        }
        for (size_t i = 20; i < soft.size(); i += 61)
            if (i % 97 != 40 % 97)
                soft[i] = 0;
        // erasures read as 1 in the comparison: count those against sent zeros
        int erased_zero = 0;
        for (size_t i = 20; i < soft.size(); i += 61)
            if (i % 97 != 40 % 97 && coded[i] == 0)
                ++erased_zero;
        std::vector<uint8_t> out(in.size());
        uint64_t bits[2] = {};
        ASSERT_EQ(dab_conv_decode(v.get(), out.data(), soft.data(), pi.data(), count, bits), static_cast<int>(soft.size()));
        EXPECT_EQ(out, in) << "PI " << int(pi[0]) << " entries " << count;
        EXPECT_EQ(bits[0], soft.size());
        EXPECT_EQ(bits[1], static_cast<uint64_t>(flipped + erased_zero)) << "PI " << int(pi[0]);
    }
}

// The vector add-compare-select gives the portable kernel's decisions and metrics, step
// for step, over noisy soft bits with erasures.
TEST(DabCoding, AcsKernelsAgree)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2))
        GTEST_SKIP() << "no SSE2 on this CPU";
    sigmd::COwned<dab_viterbi, &dab_viterbi_end> v(dab_viterbi_init(64));
    ASSERT_TRUE(v);
    std::mt19937 rng(4);
    for (int steps : {1, 7, 33, 2000}) {
        std::vector<int8_t> soft(4 * static_cast<size_t>(steps));
        for (auto& x : soft)
            x = static_cast<int8_t>(static_cast<int>(rng() % 7) - 3);
        alignas(16) int16_t ma[64], mb[64];
        for (int s = 0; s < 64; ++s)
            ma[s] = mb[s] = static_cast<int16_t>(rng() % 50);
        std::vector<uint64_t> da(static_cast<size_t>(steps)), db(static_cast<size_t>(steps));
        sigmd_detail::dab_acs_plain(v.get(), ma, da.data(), soft.data(), steps);
        sigmd_detail::dab_acs_sse2(v.get(), mb, db.data(), soft.data(), steps);
        EXPECT_EQ(da, db) << steps;
        EXPECT_TRUE(std::equal(ma, ma + 64, mb)) << steps;
    }
}
