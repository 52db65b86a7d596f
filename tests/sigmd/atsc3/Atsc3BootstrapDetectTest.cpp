/*
 * Feeds modulated frames, noise and bootstrap-free signals to a streaming bootstrap detector and
 * checks what it accepts, why it refuses and where an accepted bootstrap ends. A helper cuts a
 * stream into uneven pieces and moves on by the number of samples the detector says it consumed.
 * The frame test first runs the layout check on a parameter record, since the expected positions
 * need the frame length and the expected signalling needs the preamble symbol count. It then
 * modulates two frames, adds the channel, and compares results with values rebuilt from the same
 * record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "Atsc3Record.h"
#include "Atsc3Signal.h"
#include "atsc3/atsc3_dec_bootstrap.h"
#include "atsc3/atsc3_enc_internal.h"

namespace {

using atsc3_test::Record;

struct Found {
    int64_t end;  // samples up to and including the bootstrap's last
    atsc3_bs_result r;
};

// Every accepted bootstrap of the samples, pushed in uneven pieces.
std::vector<Found> Detect(atsc3_bs_detector* d, const std::vector<sigmd_cf32>& x, int bandwidth)
{
    std::vector<Found> found;
    size_t at = 0;
    // Piece sizes run 1, 8, 57, 400, 2801, 9635 and so on. The remainder plus one stays within 1
    // to 9973, so a piece is never empty and bootstraps get split at unrelated points.
    int piece = 1;
    while (at < x.size()) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(piece), x.size() - at));
        atsc3_bs_result r{};
        int accepted = 0;
        const int used = atsc3_bs_push(d, x.data() + at, n, bandwidth, &r, &accepted);
        EXPECT_GT(used, 0);
        EXPECT_LE(used, n);
        at += static_cast<size_t>(used);
        // The position has already moved past the consumed samples, so the stored end counts from
        // the start of the stream, silence included. The frame test can match it exactly only if
        // the push stops at the bootstrap's last sample.
        if (accepted)
            found.push_back({static_cast<int64_t>(at), r});
        piece = piece * 7 % 9973 + 1;
    }
    return found;
}

// Sends the given values in place of those derived from the record. The first symbol carries no
// value, so the symbol count is one higher: {0x0C, 2, 7} makes four symbols.
void SetCustom(Record& r, std::initializer_list<uint16_t> values)
{
    r.p.bootstrap_custom_data_enable = 1;
    r.p.bootstrap_num_symb = static_cast<uint8_t>(values.size() + 1);
    int i = 0;
    for (uint16_t v : values) {
        r.p.bootstrap_custom_data[i] = v;
        r.p.bootstrap_custom_data_len[i++] = 8;
    }
}

// One configuration, the channel it passes through and the expected verdict. The change is applied
// to a fresh record, so a case lists just its differences.
struct BsCase {
    const char* what;
    std::function<void(Record&)> change;
    double offset_hz;
    double snr_db;
    int reject;  // expected outcome of every bootstrap
};

// Each frame's bootstrap through the modulator, a frequency offset and noise: accepted
// ones end where the frame's bootstrap ends and carry its values; the others are
// detected and then refused for the expected reason.
TEST(Atsc3BootstrapDetect, FramesOfTheModulator)
{
    // In the refused cases one custom value spoils one field. For instance 31 << 2 puts 31 into
    // the five bits read back as min_time_to_next, while 0x0C holds 3 there.
    const BsCase cases[] = {
        {"6 MHz, 3 dB, +30 kHz", [](Record&) {}, 30000.0, 3.0, ATSC3_BS_OK},
        {"8 MHz, version 3, ea_wake_up 2, 32K GI5 Dx 12, -107.3 kHz",
         [](Record& r) {
             r.p.bandwidth = 2, r.p.bootstrap_minor_version = 3, r.p.ea_wake_up = 2;
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4, r.p.l1_basic_mode = 3;
             // The count is odd because a 32K first subframe needs its symbols plus the preamble's
             // to be even.
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
         },
         -107300.0, 10.0, ATSC3_BS_OK},
        {"7 MHz, version 7, six symbols", [](Record& r) {
             r.p.bandwidth = 1, r.p.bootstrap_minor_version = 7;
             SetCustom(r, {0x8C, 0x85, 7, 0x5A, 0xA5});
         }, 1234.5, 15.0, ATSC3_BS_OK},
        {"sixteen symbols", [](Record& r) {
             SetCustom(r, {0x0C, 2, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255});
         }, 0.0, 20.0, ATSC3_BS_OK},
        {"inverted third symbol", [](Record& r) { SetCustom(r, {0x0C, 2}); }, 0.0, 20.0, ATSC3_BS_TOO_FEW},
        {"bsr_coefficient of 7 MHz", [](Record& r) { SetCustom(r, {0x0C, 5, 7}); }, 0.0, 20.0, ATSC3_BS_BANDWIDTH},
        {"min_time_to_next 31", [](Record& r) { SetCustom(r, {31 << 2, 2, 7}); }, 0.0, 20.0, ATSC3_BS_MIN_TIME},
        {"preamble_structure 160", [](Record& r) { SetCustom(r, {0x0C, 2, 160}); }, 0.0, 20.0, ATSC3_BS_STRUCTURE},
        {"preamble_structure 255", [](Record& r) { SetCustom(r, {0x0C, 2, 255}); }, 0.0, 20.0, ATSC3_BS_STRUCTURE},
    };
    for (const BsCase& c : cases) {
        Record r;
        c.change(r);
        atsc3_alloc_info info{};
        std::vector<atsc3_subframe_alloc> sa(r.sf.size());
        std::vector<atsc3_plp_alloc> pa(8);
        sa[0].plps = pa.data();
        info.subframes = sa.data();
        atsc3_param_error e{};
        ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << c.what << ": " << e.name;
        // Silence ahead of the first frame keeps the bootstrap from starting at sample zero, and
        // shifts the expected ends by 1000.
        std::vector<sigmd_cf32> x(1000, sigmd_cf32{0, 0});
        const std::vector<sigmd_cf32> frames = atsc3_test::Modulate(r, 2);
        ASSERT_EQ(static_cast<int64_t>(frames.size()), 2LL * info.frame_samples) << c.what;
        x.insert(x.end(), frames.begin(), frames.end());
        const int n_coef = atsc3_bsr_coef[r.p.bandwidth];
        // The coefficient for 6 MHz is 2, which gives 18 x 384000 = 6.912 MHz. The channel takes
        // the offset in cycles per sample, hence the division by this rate.
        const double fs = (16 + n_coef) * 384000.0;
        atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 7);

        atsc3_bs_detector* d = atsc3_bs_init(n_coef);
        ASSERT_NE(d, nullptr);
        const std::vector<Found> found = Detect(d, x, r.p.bandwidth);
        // Detection is counted before the signalling is judged, so both frames count even in the
        // cases that expect a refusal.
        EXPECT_EQ(d->detections, 2) << c.what;
        EXPECT_EQ(d->last_reject, c.reject) << c.what;
        if (c.reject != ATSC3_BS_OK) {
            EXPECT_TRUE(found.empty()) << c.what;
            atsc3_bs_end(d);
            continue;
        }
        ASSERT_EQ(found.size(), 2u) << c.what;
        const int symbols = r.p.bootstrap_num_symb;
        // A symbol lasts 192 x (16 + coefficient) samples: 3456 at 6 MHz, so four symbols take
        // 13824 and the first bootstrap ends at 14824.
        const int64_t bs_len = 192LL * (16 + n_coef) * symbols;
        atsc3_frame_timing timing{};
        atsc3_compute_timing(&timing, &r.p, info.preamble_symbols);
        uint16_t values[15]{};
        uint8_t bits[15]{};
        // The minimum time code is itself one of the signalled values, so the timing has to be
        // computed first.
        atsc3_bootstrap_values(values, bits, &r.p, timing.min_time_code);
        for (int f = 0; f < 2; ++f) {
            const atsc3_bs_result& b = found[static_cast<size_t>(f)].r;
            EXPECT_EQ(found[static_cast<size_t>(f)].end, 1000 + f * info.frame_samples + bs_len) << c.what;
            EXPECT_EQ(b.v.bs_symbol_count, symbols) << c.what;
            EXPECT_EQ(b.v.bs_minor_version, r.p.bootstrap_minor_version) << c.what;
            for (int k = 1; k < symbols; ++k)
                EXPECT_EQ(b.values[k], values[k - 1]) << c.what << " symbol " << k;
            EXPECT_EQ(b.v.bsr_coefficient, n_coef) << c.what;
            EXPECT_NEAR(b.freq_offset * fs, c.offset_hz, 100.0) << c.what;
            // With custom data on, the record's own fields are not what was sent, so they are
            // compared for derived values alone.
            if (!r.p.bootstrap_custom_data_enable) {
                EXPECT_EQ(b.v.ea_wake_up, r.p.ea_wake_up) << c.what;
                EXPECT_EQ(b.v.min_time_to_next, timing.min_time_code) << c.what;
                EXPECT_EQ(b.v.system_bandwidth, r.p.bandwidth) << c.what;
                EXPECT_EQ(b.v.l1b_fec_mode, r.p.l1_basic_mode) << c.what;
                EXPECT_EQ(b.v.preamble_fft, r.p.preamble_fft_size) << c.what;
                EXPECT_EQ(b.v.preamble_gi, r.p.preamble_guard_interval) << c.what;
                EXPECT_EQ(b.v.preamble_dx_index, r.p.preamble_dx) << c.what;
                EXPECT_EQ(b.gi_samples, atsc3_gi_samples[r.p.preamble_guard_interval]) << c.what;
                EXPECT_EQ(b.dx, atsc3_dx_list[r.p.preamble_dx]) << c.what;
            } else if (symbols > 3) {
                // 0x8C, 0x85: ea_wake_up bits set, min_time 3, system bandwidth 0 / 1.
                EXPECT_EQ(b.v.min_time_to_next, (values[0] >> 2) & 0x1F) << c.what;
            }
        }
        atsc3_bs_end(d);
    }
}

// Noise alone, and an OFDM signal without its bootstraps, are never detected.
TEST(Atsc3BootstrapDetect, NothingWithoutABootstrap)
{
    Record r;
    std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 1);
    ASSERT_FALSE(x.empty());
    // Removes the four bootstrap symbols of 192 x 18 samples and leaves the preamble and data
    // symbols.
    x.erase(x.begin(), x.begin() + 4 * 192 * 18);
    std::vector<sigmd_cf32> noise(200000);
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 100.0f);
    for (sigmd_cf32& v : noise) {
        const float re = g(rng);
        const float im = g(rng);
        v = {re, im};
    }
    for (const std::vector<sigmd_cf32>* s : {&x, &noise}) {
        atsc3_bs_detector* d = atsc3_bs_init(2);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(Detect(d, *s, 0).empty());
        // Stricter than finding no accepted bootstrap: a candidate that was detected and then
        // refused would fail here.
        EXPECT_EQ(d->detections, 0);
        atsc3_bs_end(d);
    }
}

TEST(Atsc3BootstrapDetect, ArgumentChecks)
{
    EXPECT_EQ(atsc3_bs_init(3), nullptr);
    atsc3_bs_detector* d = atsc3_bs_init(8);
    ASSERT_NE(d, nullptr);
    // For coefficient 8 the lengths scale by 24 / 16: the useful part grows from 2048 to 3072
    // samples and the whole symbol from 3072 to 4608.
    EXPECT_EQ(d->a, 3072);
    EXPECT_EQ(d->l, 4608);
    sigmd_cf32 x[4]{};
    atsc3_bs_result r{};
    // Starts at 1 so that the zero expected below has to be written by the push.
    int accepted = 1;
    EXPECT_EQ(atsc3_bs_push(d, x, 4, 3, &r, &accepted), 4);
    EXPECT_EQ(accepted, 0);
    atsc3_bs_end(d);
}

}  // namespace
