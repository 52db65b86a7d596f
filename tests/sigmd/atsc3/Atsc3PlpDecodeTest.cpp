#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Atsc3Record.h"
#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"

namespace {

// One FEC block through the modulator's coding chain and noise, then the receiver's
// demapping, bit de-interleaving, LDPC and outer check: the baseband packet comes back,
// or, below the threshold, the block is reported failed whatever its outer code.
TEST(Atsc3PlpDecode, BlockLoopBack)
{
    struct Coding {
        int mod, rate, long_code, outer;
        double snr_db;
        int failed;
    };
    const Coding codings[] = {
        {0, 3, 0, 1, 3.0, 0},  {1, 5, 0, 2, 9.0, 0},  {2, 8, 1, 0, 14.0, 0}, {3, 8, 1, 0, 20.0, 0},
        {3, 11, 0, 0, 26.0, 0}, {4, 8, 1, 0, 27.0, 0}, {1, 0, 1, 1, 0.0, 0},
        // Far below threshold every outer code, and the re-encoding check without one,
        // mark the block failed.
        {1, 5, 0, 2, 2.0, 1},  {1, 5, 0, 0, 2.0, 1},  {1, 5, 0, 1, 2.0, 1},
    };
    atsc3_demod_params prm{};
    sigmd_demod_default_params(atsc3_demodulator, &prm);
    sigmd_demod_instance* inst = sigmd_demod_open(atsc3_demodulator, &prm);
    ASSERT_NE(inst, nullptr);
    const auto* s = reinterpret_cast<const atsc3_demod_ctx*>(inst);
    atsc3_fec_ctx enc{};
    ASSERT_EQ(atsc3_fec_ctx_init(&enc), 0);
    for (const Coding& c : codings) {
        atsc3_plp_params plp = atsc3_test::Plp(0);
        plp.mod = static_cast<uint8_t>(c.mod);
        plp.coderate = static_cast<uint8_t>(c.rate);
        plp.inner_code_length = static_cast<uint8_t>(c.long_code);
        plp.outer_code_type = static_cast<uint8_t>(c.outer);
        const int bytes = atsc3_bbp_bytes(&plp);
        std::vector<uint8_t> bbp(static_cast<size_t>(bytes));
        std::mt19937 rng(static_cast<unsigned>(c.mod * 31 + c.rate));
        for (uint8_t& b : bbp)
            b = static_cast<uint8_t>(rng());
        const int n_cells = (16200 << (2 * c.long_code)) / (2 * c.mod + 2);
        std::vector<sigmd_cf32> cells(static_cast<size_t>(n_cells));
        atsc3_plp_encode_block(&enc, &plp, 0, bbp.data(), cells.data());
        atsc3_l1_plp q{};
        q.mod = static_cast<uint8_t>(c.mod);
        q.cod = static_cast<uint8_t>(c.rate);
        q.fec_type = static_cast<uint8_t>(2 * c.outer + c.long_code);
        atsc3_rx_plp* p = atsc3_plp_new(s, q);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->block_cells, n_cells);
        ASSERT_EQ(p->kbch_bytes, bytes);
        const double var = std::pow(10.0, -c.snr_db / 10.0);
        std::normal_distribution<double> g(0.0, std::sqrt(var / 2));
        for (int k = 0; k < n_cells; ++k) {
            const double nr = g(rng);
            const double ni = g(rng);
            p->block[k] = {static_cast<float>(cells[static_cast<size_t>(k)].re + nr),
                           static_cast<float>(cells[static_cast<size_t>(k)].im + ni), static_cast<float>(1.0 / var)};
        }
        atsc3_plp_counters counters;
        atsc3_plp_counters_init(&counters);
        p->counters = &counters;
        EXPECT_EQ(atsc3_plp_decode_block(s, p), c.failed) << c.mod << "/" << c.rate << " outer " << c.outer;
        const atsc3_plp_info& st = counters.info;
        EXPECT_EQ(st.fec_block_count, 1u);
        EXPECT_EQ(st.fec_block_error_count, static_cast<uint64_t>(c.failed));
        EXPECT_EQ(st.ldpc_stat_count, 1u);
        EXPECT_EQ(st.ldpc_iter_min, st.ldpc_iter_max);
        EXPECT_EQ(st.ldpc_iter_sum, static_cast<uint64_t>(st.ldpc_iter_min));
        const int outer_bytes = c.outer == 0 ? (c.long_code ? 24 : 21) : c.outer == 1 ? 4 : 0;
        EXPECT_EQ(st.bit_count, 8u * static_cast<uint64_t>(bytes + outer_bytes));
        if (!c.failed) {
            EXPECT_EQ(std::vector<uint8_t>(p->info.get(), p->info.get() + bytes), bbp) << c.mod << "/" << c.rate;
            // The re-mapped block is the sent one: the mean error is the noise added.
            ASSERT_EQ(counters.mer_cells, n_cells);
            EXPECT_NEAR(10 * std::log10(counters.mer_sum / n_cells), -c.snr_db, 0.3) << c.mod << "/" << c.rate;
            // Every row sits near its threshold: some hard decisions differ from the
            // decoded word, far fewer than the half a misaligned comparison gives.
            EXPECT_GT(st.bit_error_count, 0u) << c.mod << "/" << c.rate;
            EXPECT_LT(st.bit_error_count, st.bit_count * 2 / 5) << c.mod << "/" << c.rate;
            EXPECT_EQ(st.corrected_block_count, st.corrected_bit_count > 0 ? 1u : 0u);
            EXPECT_EQ(static_cast<uint64_t>(st.corrected_bits_max), st.corrected_bit_count);
        }
        atsc3_plp_free(p);
    }
    atsc3_fec_ctx_end(&enc);
    sigmd_demod_close(inst);
}

// An enhanced PLP is bound to the first core PLP whose cells hold its start, a dispersed
// core's through its subslices, at its offset among the core's cells; a start in a
// subslice gap or past every core binds it to none, and then no core carries a layer.
TEST(Atsc3PlpDecode, EnhancedPlpFindsItsCore)
{
    atsc3_demod_params prm{};
    sigmd_demod_default_params(atsc3_demodulator, &prm);
    sigmd_demod_instance* inst = sigmd_demod_open(atsc3_demodulator, &prm);
    ASSERT_NE(inst, nullptr);
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    std::vector<atsc3_l1_plp> plps(3);
    for (int k = 0; k < 3; ++k) {
        plps[static_cast<size_t>(k)].plp_id = static_cast<uint8_t>(k);
        ASSERT_NE(sigmd_demod_plp_open(inst, 10 + k, k, 2), nullptr);
    }
    plps[0].start = 0, plps[0].size = 1000, plps[0].fec_type = 1;
    // Subslices of 200 cells at 1000, 1400 and 1800.
    plps[1].start = 1000, plps[1].size = 600, plps[1].fec_type = 1, plps[1].plp_type = 1;
    plps[1].num_subslices = 3, plps[1].subslice_interval = 400;
    plps[2].layer = 1, plps[2].size = 100, plps[2].mod = 2, plps[2].ldm_injection_level = 10;
    atsc3_l1_subframe sf{};
    sf.num_plps = 3;
    sf.plps = plps.data();
    s->l1.l1d.num_subframes = 1;
    s->l1.l1d.subframes = &sf;
    struct Case {
        uint32_t start;
        int core;  // -1: none
        int64_t offset;
    };
    const Case cases[] = {{500, 0, 500}, {1000, 1, 0}, {1450, 1, 250}, {1300, -1, 0}, {2500, -1, 0}};
    for (const Case& c : cases) {
        plps[2].start = c.start;
        atsc3_plp_setup(s);
        const atsc3_rx_plp* st[3] = {};
        for (atsc3_plp_output* o = s->plps; o; o = o->next)
            st[o->plp_id] = o->state.get();
        ASSERT_TRUE(st[0] && st[1] && st[2]) << c.start;
        EXPECT_EQ(st[2]->ldm_core, c.core < 0 ? nullptr : st[c.core]) << c.start;
        EXPECT_EQ(st[0]->ldm, c.core == 0 ? 1 : 0) << c.start;
        EXPECT_EQ(st[1]->ldm, c.core == 1 ? 1 : 0) << c.start;
        if (c.core >= 0) {
            const int64_t frame = st[c.core]->frame_no - 1;
            const atsc3_ldm_range& r = st[2]->ldm_rec[frame & 15];
            EXPECT_EQ(r.frame, frame) << c.start;
            EXPECT_EQ(r.offset, c.offset) << c.start;
            EXPECT_EQ(r.size, 100) << c.start;
            // Level 10: the core 5 dB above the enhanced layer, the two adding to unit power.
            const double g = std::pow(10.0, 0.5);
            EXPECT_NEAR(st[c.core]->a_core * st[c.core]->a_core, g / (1.0 + g), 1e-5) << c.start;
            EXPECT_NEAR(st[c.core]->a_enh * st[c.core]->a_enh, 1.0 / (1.0 + g), 1e-5) << c.start;
        }
    }
    s->l1.l1d.subframes = nullptr;
    s->l1.l1d.num_subframes = 0;
    sigmd_demod_close(inst);
}

}  // namespace
