#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../Atsc3Record.h"
#include "../Atsc3Signal.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/utils.h"
#include "demod/sigmd_dec.h"

namespace {

using atsc3_test::Record;

// 6 MHz 8K GI5 SP6_2, L1 modes 1 and 3, at 3 dB with +30 kHz and 20 ppm, 24 frames.
// Each frame's L1-Detail cells as the receiver equalised them, against the cells of the
// bytes it decoded: the cell weight is one over the cell's noise variance, the channel
// estimate's error included (within what the noise estimate on the continual pilots
// gives), not a multiple of it. Soft values scaled beyond the decoder's range cost this
// row most of its L1-Detail fields; weights that leave out the estimate's error, or
// preamble pilots taken afresh each frame, cost it L1-Detail fields now and then. Every
// L1 decodes and the QPSK 5/15 16200 PLP's raw output is the sent run of baseband
// packets, none failed.
TEST(Atsc3CellWeight, WeightIsInverseNoiseVariance)
{
    Record r;
    r.p.preamble_guard_interval = 5, r.p.preamble_dx = 0;
    r.p.l1_basic_mode = 1, r.p.l1_detail_fec_type = 3;
    r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 4;
    r.P(0, 0).mod = 0, r.P(0, 0).coderate = 3, r.P(0, 0).inner_code_length = 0;
    std::vector<sigmd_cf32> x(777, sigmd_cf32{0, 0});
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    const std::vector<sigmd_cf32> frames = atsc3_test::Modulate(r, 24, nullptr, &sent);
    ASSERT_FALSE(frames.empty());
    x.insert(x.end(), frames.begin(), frames.end());
    const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
    atsc3_test::Channel(x, 30000.0 / fs, 3.0, 21);

    atsc3_demod_params p{};
    sigmd_demod_default_params(atsc3_demodulator, &p);
    p.h.sample_rate = static_cast<float>(fs * (1 + 20e-6));
    sigmd_demod_instance* inst = sigmd_demod_open(atsc3_demodulator, &p);
    ASSERT_NE(inst, nullptr);
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    std::vector<std::vector<uint8_t>> got;
    int flagged = 0;
    struct Sink {
        std::vector<std::vector<uint8_t>>* got;
        int* flagged;
    } sink{&got, &flagged};
    s->opaque = &sink;
    s->write_cb = [](void* o, int, const uint8_t* data, int length, int flag, const time_stamp*) {
        auto* k = static_cast<Sink*>(o);
        k->got->emplace_back(data, data + length);
        *k->flagged += flag != 0;
    };
    ASSERT_NE(sigmd_demod_plp_open(inst, 100, r.P(0, 0).plp_id, 2), nullptr);
    atsc3_fec_ctx enc{};
    ASSERT_EQ(atsc3_fec_ctx_init(&enc), 0);
    atsc3_l1_dec* dec = atsc3_l1_dec_init(50);
    ASSERT_NE(dec, nullptr);
    int64_t seen = -1;
    int measured = 0;
    for (size_t at = 0; at < x.size(); at += 2048) {
        const size_t n = std::min<size_t>(2048, x.size() - at);
        ASSERT_GE(sigmd_demod_write(inst, x.data() + at, static_cast<int>(n * sizeof(sigmd_cf32))), 0);
        const atsc3_l1_basic& b = s->pending_l1b;
        const int cells = b.l1d_total_cells, k = b.l1d_size_bytes;
        if (s->l1d_fill == 0 || s->l1d_fill != cells || s->frame_start == seen)
            continue;
        seen = s->frame_start;
        // The cells in sent order (spread over the preamble symbols).
        std::vector<atsc3_soft_cell> y(s->l1d_cells.get(), s->l1d_cells.get() + cells);
        if (b.preamble_num_symbols > 1)
            atsc3_l1d_unspread(y.data(), s->l1d_cells.get(), cells, b.preamble_num_symbols);
        std::vector<uint8_t> bytes(static_cast<size_t>(k));
        ASSERT_EQ(l1_fec_decode(dec, bytes.data(), k, y.data(), cells, 0, b.l1d_fec_mode), 0);
        if (!atsc3_l1_crc_ok(dec, bytes.data(), k))
            continue;
        std::vector<sigmd_cf32> sent(static_cast<size_t>(cells));
        ASSERT_EQ(atsc3_l1_encode(&enc, bytes.data(), k * 8, 0, b.l1d_fec_mode, sent.data()), cells);
        double weighted = 0;
        for (int i = 0; i < cells; ++i) {
            const atsc3_soft_cell& c = y[static_cast<size_t>(i)];
            const double dr = c.re - sent[static_cast<size_t>(i)].re, di = c.im - sent[static_cast<size_t>(i)].im;
            weighted += (dr * dr + di * di) * c.w;
        }
        EXPECT_GT(weighted / cells, 0.7) << "frame at " << seen;
        EXPECT_LT(weighted / cells, 1.5) << "frame at " << seen;
        ++measured;
    }
    EXPECT_GE(measured, 22);
    atsc3_demod_info i{};
    atsc3_demod_get_info(inst, &i);
    EXPECT_EQ(i.l1b_crc_error_count, 0u);
    EXPECT_EQ(i.l1d_crc_error_count, 0u);
    EXPECT_EQ(i.sync_loss_count, 0u);
    ASSERT_EQ(i.num_plps, 1);
    EXPECT_EQ(i.plps[0].fec_block_error_count, 0u);
    EXPECT_EQ(i.plps[0].fec_block_count, got.size());
    sigmd_free(i.plps);
    // the sent run of baseband packets from the first block after lock
    std::vector<std::vector<uint8_t>> want;
    for (const auto& pk : sent)
        if (pk.first == 0)
            want.push_back(pk.second);
    EXPECT_EQ(flagged, 0);
    ASSERT_GE(got.size(), want.size() * 9 / 10);
    const auto at = std::find(want.begin(), want.end(), got.front());
    ASSERT_LT(at - want.begin(), static_cast<ptrdiff_t>(want.size() / 10));
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_LT(static_cast<size_t>(at - want.begin()) + k, want.size());
        EXPECT_EQ(got[k], at[static_cast<ptrdiff_t>(k)]) << "block " << k;
    }
    atsc3_l1_dec_end(dec);
    atsc3_fec_ctx_end(&enc);
    sigmd_demod_close(inst);
}

}  // namespace
