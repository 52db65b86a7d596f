/*
 * Feeds ETI frames to the DAB modulator, collects the complex symbols its write callback delivers,
 * and compares them with carriers and bits worked out separately. A test opens a modulator, writes
 * ETI bytes, and lets Frames cut the collected symbols into transmission frames, where index 0 is
 * the null symbol and index 1 the phase reference. Carriers then gives per-carrier values for
 * phase and level checks, while FrameBits gives one bit per byte, FIC first and MSC after it. The
 * modulator carries its interleaver memory, current mode and discarded-byte count from one write
 * to the next, so the order of writes matters and expected counts are cumulative per handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "DabTestUtil.h"

using namespace dab_test;

namespace {

// Seeds below 256 give different contents, because 31 is odd and the first byte is seed * 31
// modulo 256. A FIC sent in the wrong CIF therefore shows up as a mismatch. The length is three
// 32-byte FIBs, or four in mode III.
std::vector<uint8_t> Fic(int mode, int seed)
{
    std::vector<uint8_t> fic(mode == 3 ? 128 : 96);
    for (size_t i = 0; i < fic.size(); ++i)
        fic[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return fic;
}

std::vector<uint8_t> Prbs(int n)
{
    std::vector<uint8_t> p(static_cast<size_t>(n));
    dab_prbs_generate(p.data(), n);
    return p;
}

// Groups the collected symbols into transmission frames of mode.
std::vector<std::vector<std::vector<std::complex<float>>>> Frames(const Collected& c, int mode)
{
    dab_mode_consts m;
    dab_mode_get(&m, mode);
    std::vector<std::vector<std::vector<std::complex<float>>>> frames;
    // The extra symbol is the null symbol, which m.symbols does not count.
    const size_t per = static_cast<size_t>(m.symbols) + 1;
    // An incomplete frame at the end is dropped silently, so a test that cares about leftovers has
    // to check the raw symbol count as well.
    for (size_t i = 0; i + per <= c.symbols.size(); i += per)
        frames.emplace_back(c.symbols.begin() + static_cast<long>(i), c.symbols.begin() + static_cast<long>(i + per));
    return frames;
}

// The handle keeps a pointer to out, so the member order matters: members are destroyed in
// reverse, which releases h while out still exists.
struct ModRun {
    Collected out;
    ModHandle h;
};

// ASSERT_EQ only leaves this helper; the calling test is marked failed but carries on with
// whatever was collected.
void FeedMod(ModRun& r, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(sigmd_mod_write(r.h.get(), 0, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

// The run lives on the heap so that the address of out, given to the modulator as opaque, stays
// the same when the pointer is returned. Parameters without a write callback are replaced as a
// whole by the float defaults, including other fields the caller may have set.
std::unique_ptr<ModRun> OpenMod(dab_mod_params p = {})
{
    auto r = std::make_unique<ModRun>();
    if (p.h.write_cb == nullptr)
        p = FloatParams(&r->out);
    p.h.opaque = &r->out;
    r->h.reset(sigmd_mod_open(&dab_modulator, &p));
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(r->h);
    return r;
}

}  // namespace

// Every mode: symbol lengths, 8 samples per input byte, the phase reference where the
// standard puts it, the FIC coded from the FIBs, and an empty MSC sending the
// dispersal sequence; the RMS over a frame equals the output level.
TEST(DabMod, FrameStructureFicAndEmptyMsc)
{
    for (int mode = 1; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        dab_mode_consts m;
        dab_mode_get(&m, mode);
        auto r = OpenMod();
        dab_mod_info info;
        ASSERT_EQ(dab_mod_get_info(r->h.get(), &info), 0);
        // The mode is taken from the ETI input, so it reads 0 until a frame has been written.
        EXPECT_EQ(info.mode, 0);
        std::vector<uint8_t> eti;
        // A transmission frame carries m.cifs CIFs and an ETI frame supplies one of them, so this
        // loop yields exactly one transmission frame.
        for (int f = 0; f < m.cifs; ++f) {
            auto frame = EtiFrame(mode, f, Fic(mode, f), {}, f);
            eti.insert(eti.end(), frame.begin(), frame.end());
        }
        FeedMod(*r, eti);
        ASSERT_EQ(dab_mod_get_info(r->h.get(), &info), 0);
        EXPECT_EQ(info.mode, mode);
        EXPECT_EQ(info.frame_length, m.frame_len);
        auto frames = Frames(r->out, mode);
        ASSERT_EQ(frames.size(), 1u);
        // Frames would hide surplus symbols, so the raw count is checked too.
        ASSERT_EQ(r->out.symbols.size(), static_cast<size_t>(m.symbols) + 1);
        size_t total = 0;
        double power = 0;
        for (size_t l = 0; l < r->out.symbols.size(); ++l) {
            const auto& s = r->out.symbols[l];
            EXPECT_EQ(s.size(), static_cast<size_t>(l == 0 ? m.null_len : m.symbol_len));
            total += s.size();
            for (auto v : s)
                power += std::norm(v);
        }
        // A 6144-byte ETI frame becomes 49152 samples, which is 24 ms at 2.048 MHz.
        EXPECT_EQ(total, eti.size() * 8);
        EXPECT_NEAR(std::sqrt(power / double(total)), 1.0, 1e-3);
        // guard = cyclic prefix
        const auto& sym = r->out.symbols[2];
        for (int i = 0; i < m.guard; i += 7)
            ASSERT_LT(std::abs(sym[static_cast<size_t>(i)] - sym[static_cast<size_t>(i + m.fft_size)]), 1e-4f);
        // phase reference
        std::vector<uint8_t> ref(static_cast<size_t>(m.carriers));
        dab_phase_ref_build(ref.data(), mode, m.carriers);
        auto prs = Carriers(frames[0][1], m.fft_size, m.carriers);
        for (int i = 0; i < m.carriers; ++i) {
            // Maps the reference index to a carrier number, skipping the unused centre. With 1536
            // carriers, i = 767 gives -1 and i = 768 gives 1. The array from Carriers does include
            // the centre, so it is indexed by k + carriers / 2 and has one cell more than the
            // reference.
            const int k = i < m.carriers / 2 ? i - m.carriers / 2 : i - m.carriers / 2 + 1;
            const float phase = std::arg(prs[static_cast<size_t>(k + m.carriers / 2)]);
            // The reference values count in steps of an eighth of a turn.
            const float want = float(M_PI / 4 * ref[static_cast<size_t>(i)]);
            // The remainder folds the difference into -pi to pi, so phases just either side of the
            // wrap still compare as close.
            ASSERT_LT(std::abs(std::remainder(phase - want, float(2 * M_PI))), 0.01f) << "carrier " << k;
        }
        // The centre carrier has to stay empty.
        EXPECT_LT(std::abs(prs[static_cast<size_t>(m.carriers / 2)]), 1e-3f);
        // FIC: FIBs scrambled, coded with 21 (29) entries of PI 16 and 3 of PI 15
        const auto bits = FrameBits(frames[0], mode);
        const auto prbs = Prbs(DAB_CIF_BITS / 8);
        // An entry of PI 16 keeps 96 of 128 coded bits, one of PI 15 keeps 92, and the tail adds
        // 12. So 21 * 96 + 3 * 92 + 12 = 2304, and in mode III 29 * 96 + 3 * 92 + 12 = 3072.
        const int fic_cif_bits = mode == 3 ? 3072 : 2304;
        for (int c = 0; c < m.cifs; ++c) {
            auto fic = Fic(mode, c);
            // The scrambling sequence starts again from its first byte for the FIC of each CIF.
            for (size_t i = 0; i < fic.size(); ++i)
                fic[i] ^= prbs[i];
            // One puncturing entry covers four bytes of input, so 96 bytes need 24 entries and 128
            // bytes need 32.
            std::vector<uint8_t> pi(fic.size() / 4, 16);
            std::fill(pi.end() - 3, pi.end(), 15);
            const auto coded = ReferenceEncode(fic, pi);
            ASSERT_EQ(coded.size(), static_cast<size_t>(fic_cif_bits));
            EXPECT_TRUE(std::equal(coded.begin(), coded.end(), bits.begin() + c * fic_cif_bits)) << "CIF " << c;
        }
        // MSC of no sub-channel: the dispersal sequence in every CIF
        const auto prbs_bits = Unpack(prbs.data(), prbs.size());
        // The MSC starts after the FIC symbols, at two bits per carrier. In mode II this is 2 *
        // 384 * 3 = 2304 bits.
        const size_t msc = static_cast<size_t>(2 * m.carriers * m.fic_symbols);
        for (int c = 0; c < m.cifs; ++c)
            EXPECT_TRUE(std::equal(prbs_bits.begin(), prbs_bits.end(), bits.begin() + static_cast<long>(msc) + c * DAB_CIF_BITS));
    }
}

// Sub-channels: UEP and EEP A/B streams are scrambled, coded, time interleaved over 16
// CIFs by the standard's delays and placed at their start address; the CUs above the
// last one carry the dispersal sequence.
TEST(DabMod, SubchannelCodingAndTimeInterleaving)
{
    struct Sub {
        // sad and cu count capacity units of 64 bits; stl counts groups of 8 bytes per frame, so
        // 24 is 192 bytes in 24 ms, or 64 kbit/s. Bit 0x20 of tpl selects EEP, with the option in
        // bits 2 to 4 and the level minus one in the low two bits: 0x25 is option 1, level 2, that
        // is 2-B.
        int id, sad, tpl, stl, cu;
    };
    // UEP 64 kbit/s level 3 (48 CU), EEP-3A 48 kbit/s (36 CU), EEP-2B 64 kbit/s (42 CU)
    const Sub subs[] = {{5, 0, 0x02, 24, 48}, {9, 48, 0x22, 18, 36}, {17, 100, 0x25, 24, 42}};
    const int mode = 2;  // one CIF per frame keeps the check short
    auto r = OpenMod();
    std::mt19937 rng(3);
    // The longest interleaver delay is 15 CIFs, so frames 15 to 19 are checked with the
    // interleaver completely filled and the earlier ones while it fills.
    const int frames = 20;
    std::vector<std::vector<std::vector<uint8_t>>> sent(frames);
    for (int f = 0; f < frames; ++f) {
        std::vector<SubChannelStream> streams;
        for (const Sub& s : subs) {
            std::vector<uint8_t> data(static_cast<size_t>(s.stl) * 8);
            for (auto& b : data)
                b = static_cast<uint8_t>(rng());
            // The sent bytes are kept because a later frame also carries bits from up to 15 frames
            // back.
            sent[static_cast<size_t>(f)].push_back(data);
            streams.push_back({s.id, s.sad, s.tpl, s.stl, data});
        }
        FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), streams, f));
    }
    EXPECT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), 0u);
    auto all = Frames(r->out, mode);
    ASSERT_EQ(all.size(), static_cast<size_t>(frames));
    const auto prbs = Prbs(DAB_CIF_BITS / 8);
    const auto prbs_bits = Unpack(prbs.data(), prbs.size());
    // The delay is the bit position modulo 16 with its four bits reversed: 1 (0001) gives 8
    // (1000), and 3 (0011) gives 12 (1100).
    constexpr int kDelay[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (size_t si = 0; si < std::size(subs); ++si) {
        const Sub& s = subs[si];
        uint8_t pi[DAB_MAX_ENTRIES];
        const int rate = s.stl * 8 / 3;
        const int count = (s.tpl & 0x20) ? dab_eep_profile(pi, (s.tpl >> 2) & 7, (s.tpl & 3) + 1, rate)
                                         : dab_uep_profile(pi, (s.tpl & 7) + 1, rate);
        ASSERT_GT(count, 0);
        std::vector<std::vector<uint8_t>> coded;
        for (int f = 0; f < frames; ++f) {
            auto data = sent[static_cast<size_t>(f)][si];
            // Scrambling comes before coding and starts again at the first byte for every
            // sub-channel and frame.
            for (size_t i = 0; i < data.size(); ++i)
                data[i] ^= prbs[i];
            data.resize(static_cast<size_t>(count) * 4);
            auto c = ReferenceEncode(data, std::vector<uint8_t>(pi, pi + count));
            ASSERT_LE(c.size(), static_cast<size_t>(s.cu) * 64);
            // Punctured output may be shorter than the capacity units reserved for it; the rest is
            // expected as zero bits.
            c.resize(static_cast<size_t>(s.cu) * 64, 0);
            coded.push_back(c);
        }
        for (int f = 0; f < frames; ++f) {
            const auto bits = FrameBits(all[static_cast<size_t>(f)], mode);
            // Skips the mode II FIC of 2304 bits to reach the only CIF in the frame.
            const uint8_t* cif = bits.data() + 2 * 384 * 3;
            int errors = 0;
            for (int j = 0; j < s.cu * 64; ++j) {
                // Bit j of a frame comes from the coded frame kDelay[j & 15] earlier. For j = 3
                // the delay is 12, so frame 19 carries the bit of frame 7, while frame 10 would
                // need frame -2 and carries the interleaver's initial zero.
                const int from = f - kDelay[j & 15];
                const uint8_t want = from < 0 ? 0 : coded[static_cast<size_t>(from)][static_cast<size_t>(j)];
                errors += cif[64 * s.sad + j] != want;
            }
            EXPECT_EQ(errors, 0) << "sub-channel " << s.id << " frame " << f;
            // The check does not depend on the sub-channel, so it runs once per frame. The highest
            // sub-channel ends at 100 + 42 = 142 CU.
            if (si == 0) {
                EXPECT_TRUE(std::equal(prbs_bits.begin() + 64 * 142, prbs_bits.end(), cif + 64 * 142)) << f;
            }
        }
    }
}

// TII: the programmed comb's carrier pairs of the pattern, and nothing else, in the null
// symbols of the frames the standard gives them; none at all without TII.
TEST(DabMod, TiiInTheNullSymbol)
{
    struct Case {
        int mode, comb, pattern;
    };
    for (const Case& c : {Case{1, 1, 0}, Case{1, 23, 69}, Case{2, 0, 69}, Case{3, 11, 4}, Case{4, 9, 33}, Case{4, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " comb " << c.comb << " pattern " << c.pattern);
        dab_mode_consts m;
        dab_mode_get(&m, c.mode);
        Collected out;
        dab_mod_params p = FloatParams(&out);
        p.tii_enabled = 1;
        p.tii_comb = c.comb;
        p.tii_pattern = c.pattern;
        ModHandle h(sigmd_mod_open(&dab_modulator, &p));
        ASSERT_TRUE(h);
        // 8 ETI frames: FP 0..7
        for (int f = 0; f < 8; ++f) {
            auto eti = EtiFrame(c.mode, f, Fic(c.mode, f), {}, f);
            sigmd_mod_write(h.get(), 0, eti.data(), static_cast<int>(eti.size()));
        }
        auto frames = Frames(out, c.mode);
        ASSERT_EQ(frames.size(), static_cast<size_t>(8 / m.cifs));
        std::vector<uint8_t> ref(static_cast<size_t>(m.carriers));
        dab_phase_ref_build(ref.data(), c.mode, m.carriers);
        const int mask = dab_tii_mask(c.mode, c.pattern);
        // One flag per cell from the lowest carrier to the highest, centre included, hence the
        // extra element.
        std::vector<int> want(static_cast<size_t>(m.carriers) + 1, 0);
        for (int b = 0; b < dab_tii_positions(c.mode); ++b) {
            // Position 0 is the most significant bit of the mask, so the shift counts down from
            // the top.
            if (!((mask >> (dab_tii_positions(c.mode) - 1 - b)) & 1))
                continue;
            int16_t ks[4];
            const int n = dab_tii_pairs(ks, c.mode, c.comb, b);
            for (int j = 0; j < n; ++j) {
                // ks[j] is the lower carrier of a pair and its upper neighbour is sent as well.
                want[static_cast<size_t>(ks[j] + m.carriers / 2)] = 1;
                want[static_cast<size_t>(ks[j] + 1 + m.carriers / 2)] = 1;
            }
        }
        const int bit = c.mode == 1 ? 4 : c.mode == 4 ? 2 : 1;
        for (size_t f = 0; f < frames.size(); ++f) {
            const int last_fp = static_cast<int>((f + 1) * static_cast<size_t>(m.cifs) - 1);
            const bool due = (last_fp & bit) == 0;
            const auto& null_sym = frames[f][0];
            ASSERT_EQ(null_sym.size(), static_cast<size_t>(m.null_len));
            auto cells = Carriers(null_sym, m.fft_size, m.carriers);
            // A phase reference carrier of the same frame sets the scale, so the check holds for
            // any output level and also demands that TII carriers have that same magnitude.
            const float unit = std::abs(Carriers(frames[f][1], m.fft_size, m.carriers)[0]);
            for (int i = 0; i <= m.carriers; ++i) {
                const bool on = due && want[static_cast<size_t>(i)];
                ASSERT_NEAR(std::abs(cells[static_cast<size_t>(i)]), on ? unit : 0.0f, unit * 1e-3f) << "frame " << f << " carrier " << i - m.carriers / 2;
            }
            if (due) {
                // each pair carries the reference phase of its first carrier
                for (int i = 0; i < m.carriers; ++i)
                    if (want[static_cast<size_t>(i)] && want[static_cast<size_t>(i) + 1] && (i == 0 || !want[static_cast<size_t>(i) - 1])) {
                        const int k = i - m.carriers / 2;
                        // The inverse of the index to carrier mapping: the reference has no entry
                        // for the centre, so positive carriers move down by one. With 384
                        // carriers, -192 maps to 0 and 1 maps to 192.
                        const int ri = k < 0 ? k + m.carriers / 2 : k - 1 + m.carriers / 2;
                        const float wantp = float(M_PI / 4 * ref[static_cast<size_t>(ri)]);
                        EXPECT_LT(std::abs(std::remainder(std::arg(cells[static_cast<size_t>(i)]) - wantp, float(2 * M_PI))), 0.01f);
                        EXPECT_LT(std::abs(std::remainder(std::arg(cells[static_cast<size_t>(i) + 1]) - wantp, float(2 * M_PI))), 0.01f);
                    }
            }
        }
    }
    // without TII the null symbol is silent
    auto r = OpenMod();
    FeedMod(*r, EtiFrame(2, 0, Fic(2, 0), {}, 0));
    ASSERT_FALSE(r->out.symbols.empty());
    // Compared exactly with zero, not within a tolerance: without TII nothing at all may be added
    // to the null symbol.
    for (auto v : r->out.symbols[0])
        ASSERT_EQ(v, std::complex<float>(0, 0));
}

// Input: sync search over junk, rejected frames, CIF gaps and sub-channels coming and
// going, all counted in the discarded bytes; write fails only for a bad stream.
TEST(DabMod, EtiInputErrorsAreCounted)
{
    const std::vector<uint8_t> data24(24 * 8, 0xA5);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t discarded;
        size_t symbols;  // with a valid mode II frame following
    };
    auto good = EtiFrame(2, 0, Fic(2, 0), {{1, 0, 0x02, 24, data24}}, 0);
    // Edits a copy, so good stays valid for the other cases and for the frame that follows the bad
    // input.
    auto with = [&](auto edit) {
        auto f = good;
        edit(f);
        return f;
    };
    // The edits hit the frame header at byte 5 (FICF in the top bit, NST below it) and the first
    // stream's entry at bytes 8 to 11. There, 3 and 0x40 make start address 832, and 832 + 48 =
    // 880 exceeds 864 CU. STL 25 gives 25 * 8 / 3 = 66 kbit/s. A rejected frame counts with all
    // its 6144 bytes.
    const Case cases[] = {
        {"zero bytes", std::vector<uint8_t>(10000, 0), 10000, 77},
        {"junk before sync", {0x07, 0x3A, 0x00, 0x12, 0xFF}, 5, 77},
        {"FICF 0", with([](auto& f) { f[5] &= 0x7F; }), 6144, 77},
        {"NST above 64", with([](auto& f) { f[5] = 0x80 | 65; }), 6144, 77},
        // STL 1023 does not fit the frame
        {"streams overflow", with([](auto& f) { f[10] |= 3; f[11] = 0xFF; }), 6144, 77},
        // UEP at 66 kbit/s is not in the table
        {"UEP rate not in table", with([](auto& f) { f[11] = 25; }), 6144, 77},
        // EEP option 2
        {"EEP option C", with([](auto& f) { f[10] = 0x28 << 2; }), 6144, 77},
        // start address plus size beyond 864 CU
        {"beyond the CIF", with([](auto& f) { f[8] |= 3; f[9] = 0x40; }), 6144, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh modulator per case makes the count start at zero.
        auto r = OpenMod();
        FeedMod(*r, c.bytes);
        EXPECT_TRUE(r->out.symbols.empty());
        auto next = good;
        FeedMod(*r, next);
        // The count has to equal the bad bytes alone, which shows that the valid frame was found
        // and used in full.
        EXPECT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), c.discarded);
        EXPECT_EQ(r->out.symbols.size(), c.symbols);
    }
    // mode I, expected CIF 1, a frame with FP 2: 3 x 6144 counted, used as CIF 2
    auto r = OpenMod();
    FeedMod(*r, EtiFrame(1, 0, Fic(1, 0), {}, 0));
    FeedMod(*r, EtiFrame(1, 2, Fic(1, 2), {}, 1));
    EXPECT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), 18432u);
    FeedMod(*r, EtiFrame(1, 3, Fic(1, 3), {}, 0));
    // The frame is still completed although CIF 1 never arrived: 76 symbols and the null symbol.
    EXPECT_EQ(r->out.symbols.size(), 77u);
    int bad = 0;
    EXPECT_EQ(sigmd_mod_write(r->h.get(), 1, &bad, 1), SIGMD_E_STREAM);
    EXPECT_EQ(sigmd_mod_write(r->h.get(), 0, &bad, -1), SIGMD_E_LENGTH);
}

// A sub-channel that leaves the STC keeps its CUs' last content; one that shrinks
// drains at the old size for 15 more CIFs.
TEST(DabMod, SubchannelsComeAndGo)
{
    const int mode = 2;
    std::vector<uint8_t> big(48 * 8, 0x3C), small(24 * 8, 0x3C), top(3 * 8, 0x11);
    const SubChannelStream high{7, 400, 0x22, 3, top};  // EEP-3A 8 kbit/s, 6 CU
    auto r = OpenMod();
    int f = 0;
    // Constant data makes the coded bits the same in every CIF, so once the interleaver has filled
    // after 16 CIFs the sub-channel's part of the CIF no longer changes.
    for (; f < 20; ++f)
        FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), {{4, 10, 0x22, 48, big}, high}, f));  // EEP-3A 128 kbit/s: 96 CU
    FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), {high}, f));
    ++f;
    auto frames = Frames(r->out, mode);
    ASSERT_EQ(frames.size(), 21u);
    const size_t fic = 2 * 384 * 3;
    auto before = FrameBits(frames[19], mode);
    auto after = FrameBits(frames[20], mode);
    // Frame 19 is the last with sub-channel 4 and frame 20 the first without it. Its 96 CU start
    // at 10 and so end before 106.
    EXPECT_TRUE(std::equal(before.begin() + fic + 64 * 10, before.begin() + fic + 64 * 106, after.begin() + fic + 64 * 10));
    const auto prbs = Prbs(DAB_CIF_BITS / 8);
    const auto prbs_bits = Unpack(prbs.data(), prbs.size());
    // Rules out that the vacated units fell back to the dispersal sequence.
    EXPECT_FALSE(std::equal(prbs_bits.begin() + 64 * 10, prbs_bits.begin() + 64 * 106, after.begin() + fic + 64 * 10));
    EXPECT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), 0u);
    dab_mod_info info;
    ASSERT_EQ(dab_mod_get_info(r->h.get(), &info), 0);
    EXPECT_EQ(info.mode, 2);
    // shrinking: 96 CU to 48 CU
    for (int g = 0; g < 20; ++g, ++f)
        FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), {{4, 10, 0x22, g == 0 ? 48 : 24, g == 0 ? big : small}}, f));
    // Of these 20 frames, the first (frame 21) brings the sub-channel back at its old size and
    // frame 22 is the first at 48 CU. The 15 draining CIFs are then frames 22 to 36.
    frames = Frames(r->out, mode);
    // Looks only at CU 58 to 105, the half given up by the shrink from 10 + 96 to 10 + 48. It
    // reads frames by reference, so that has to be refilled before the call.
    auto high_is_prbs = [&](size_t frame) {
        auto bits = FrameBits(frames[frame], mode);
        return std::equal(prbs_bits.begin() + 64 * 58, prbs_bits.begin() + 64 * 106, bits.begin() + fic + 64 * 58);
    };
    // the change comes at frame 22; the old size holds through frame 36
    EXPECT_FALSE(high_is_prbs(36));
    EXPECT_TRUE(high_is_prbs(37));
}

// A shrink that moves the sub-channel to where its draining old size would leave the
// CIF is refused like any sub-channel beyond the CIF; the modulator goes on.
TEST(DabMod, ShrinkWhoseDrainLeavesTheCifIsRefused)
{
    const int mode = 2;
    std::vector<uint8_t> big(48 * 8, 0x3C), small(24 * 8, 0x3C);
    auto r = OpenMod();
    int f = 0;
    for (; f < 8; ++f)
        FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), {{4, 10, 0x22, 48, big}}, f));  // 96 CU at 10
    ASSERT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), 0u);
    // 48 CU at 800 fits; the 96 CU that would drain there do not
    FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), {{4, 800, 0x22, 24, small}}, f));
    ++f;
    // The new size would end at 800 + 48 = 848, within 864 CU, but the old one at 800 + 96 = 896.
    // The refusal costs exactly one ETI frame in the count.
    EXPECT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), uint64_t{DAB_ETI_FRAME});
    // the refused sub-channel starts afresh at its new size and place
    const size_t symbols = r->out.symbols.size();
    for (int g = 0; g < 8; ++g, ++f)
        FeedMod(*r, EtiFrame(mode, f & 7, Fic(mode, f), {{4, 800, 0x22, 24, small}}, f));
    // The very stream that was refused is now accepted, since no larger old size is left to drain,
    // and the count stays where it was.
    EXPECT_EQ(sigmd_mod_get_input_count(r->h.get(), 0), uint64_t{DAB_ETI_FRAME});
    EXPECT_GT(r->out.symbols.size(), symbols);
}

TEST(DabMod, ParametersAndRates)
{
    Collected out;
    dab_mod_params p = FloatParams(&out);
    frac64 rate;
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dab_modulator, &rate, &p), 0);
    // Cross-multiplied so that the fraction need not be reduced.
    EXPECT_EQ(rate.num * 1, 2048000 * rate.den);
    ASSERT_EQ(sigmd_mod_get_stream_rate(&dab_modulator, &rate, 0, &p), 0);
    // Agrees with the 8 output samples per input byte seen in the signal itself.
    EXPECT_EQ(rate.num, 8 * rate.den);
    EXPECT_EQ(sigmd_mod_get_stream_count(&dab_modulator, &p), 1);
    ofdm_params o;
    sigmd_mod_get_ofdm_params(&dab_modulator, &o, &p);
    // The FFT size depends on the mode, which the parameters do not fix, so -1 is reported. The
    // bandwidth ratio is the same in all modes, for example 1536 / 2048 = 0.75.
    EXPECT_EQ(o.fft_size, -1);
    EXPECT_FLOAT_EQ(o.bw_ratio, 0.75f);
    struct Tii {
        int enabled, comb, pattern;
        bool opens;
    };
    // With TII enabled, the comb must lie in 0 to 23 and the pattern in 0 to 69. With it disabled
    // neither is checked, as the last row shows with 99 for both.
    for (const Tii& t : {Tii{1, 23, 69, true}, Tii{1, 24, 0, false}, Tii{1, 0, 70, false}, Tii{1, -1, 0, false},
                         Tii{0, 99, 99, true}}) {
        p.tii_enabled = t.enabled;
        p.tii_comb = t.comb;
        p.tii_pattern = t.pattern;
        ModHandle h(sigmd_mod_open(&dab_modulator, &p));
        EXPECT_EQ(static_cast<bool>(h), t.opens) << t.comb << " " << t.pattern;
    }
    p.tii_enabled = 0;
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    ASSERT_TRUE(h);
    // A copy of the class has equal contents but another address, so the refusal shows that
    // dab_mod_get_info goes by the identity of the class pointer.
    const sigmd_mod_class other = dab_modulator;
    // A plain copy that no ModHandle owns, so only the original is ever closed.
    sigmd_mod_handle fake = *h.get();
    fake.cls = &other;
    dab_mod_info info;
    EXPECT_EQ(dab_mod_get_info(&fake, &info), -1);
    // complex int16 carries the same signal as float, rounded
    std::vector<std::vector<uint8_t>> ints;
    dab_mod_params pi = FloatParams(nullptr);
    pi.h.opaque = &ints;
    // The length is in bytes, so the raw output is stored untyped and read as int16 further down.
    pi.h.write_cb = [](void* opaque, const void* data, int length, const void*) {
        const auto* b = static_cast<const uint8_t*>(data);
        static_cast<std::vector<std::vector<uint8_t>>*>(opaque)->emplace_back(b, b + length);
    };
    pi.h.output_format = 1;
    // Both runs need the same level, and a large one, since at level 1 rounding to integers would
    // destroy the signal.
    pi.h.level = 5000.0f;
    pi.spectral_inversion = 1;
    p.h.level = 5000.0f;
    ModHandle hf(sigmd_mod_open(&dab_modulator, &p));
    ModHandle hi(sigmd_mod_open(&dab_modulator, &pi));
    auto eti = EtiFrame(3, 0, Fic(3, 0), {}, 0);
    sigmd_mod_write(hf.get(), 0, eti.data(), static_cast<int>(eti.size()));
    sigmd_mod_write(hi.get(), 0, eti.data(), static_cast<int>(eti.size()));
    // Holds only because no modulator opened earlier on out was ever given input.
    ASSERT_EQ(out.symbols.size(), ints.size());
    const auto& fs = out.symbols[5];
    const auto* is = reinterpret_cast<const int16_t*>(ints[5].data());
    ASSERT_EQ(ints[5].size(), fs.size() * 4);
    for (size_t i = 0; i < fs.size(); ++i) {
        // The tolerance of one unit leaves room for rounding to an integer.
        EXPECT_NEAR(is[2 * i], fs[i].real(), 1.0f);
        EXPECT_NEAR(is[2 * i + 1], -fs[i].imag(), 1.0f);  // conjugated
    }
}
