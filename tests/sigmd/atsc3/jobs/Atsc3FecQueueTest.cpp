/*
 * Encodes random baseband packets for two PLPs into noisy soft cells, then hands the cells
 * straight to the demodulator's block queue, bypassing synchronisation and signalling. The cells
 * are made once and replayed with 1 and with 4 threads, so both runs must deliver the same data.
 * Each run attaches a decoder state to each output, feeds the blocks alternately, drains the queue
 * and compares what the callback gathered with the packets sent. It ends by closing the instance
 * right after more blocks were handed in.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../Atsc3Record.h"
#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"

namespace {

struct Out {
    int stream;
    std::vector<uint8_t> bytes;
    int flag;
};

void Collect(void* opaque, int stream, const uint8_t* data, int length, int flag, const time_stamp*)
{
    static_cast<std::vector<Out>*>(opaque)->push_back({stream, std::vector<uint8_t>(data, data + length), flag});
}

// FEC blocks of two PLPs handed to the job queue come out of each output in the order
// they went in, with their failed flag and counters, whatever the number of workers; a
// full queue waits for its oldest block, and the rest comes out when drained.
TEST(Atsc3FecQueue, BlocksComeOutInOrderWithAnyThreadCount)
{
    atsc3_fec_ctx enc{};
    ASSERT_EQ(atsc3_fec_ctx_init(&enc), 0);
    atsc3_plp_params prm[2] = {atsc3_test::Plp(3), atsc3_test::Plp(5)};
    prm[0].mod = 0, prm[0].coderate = 3, prm[0].inner_code_length = 0, prm[0].outer_code_type = 1;  // QPSK 5/15 CRC
    prm[1].mod = 1, prm[1].coderate = 5, prm[1].inner_code_length = 0, prm[1].outer_code_type = 2;  // 16QAM, none
    // 14 blocks a PLP are more than the deepest queue used here (6 entries with 4 threads), so
    // feeding has to go on past a full queue.
    const int kBlocks = 14, kBad = 9;
    std::vector<std::vector<uint8_t>> sent[2];
    std::vector<std::vector<atsc3_soft_cell>> cells[2];
    std::mt19937 rng(5);
    for (int k = 0; k < 2; ++k) {
        const int bytes = atsc3_bbp_bytes(&prm[k]);
        // Cells in a block of 16200 bits, with 2 * mod + 2 bits a cell: mod 0 gives 16200 / 2 =
        // 8100 cells, mod 1 gives 16200 / 4 = 4050.
        const int n = 16200 / (2 * prm[k].mod + 2);
        std::vector<sigmd_cf32> x(static_cast<size_t>(n));
        std::normal_distribution<double> g(0.0, 0.05);
        for (int b = 0; b < kBlocks; ++b) {
            std::vector<uint8_t> bbp(static_cast<size_t>(bytes));
            for (uint8_t& v : bbp)
                v = static_cast<uint8_t>(rng());
            atsc3_plp_encode_block(&enc, &prm[k], 0, bbp.data(), x.data());
            std::vector<atsc3_soft_cell> c(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                // Block kBad is noise only: it fails.
                const float a = b == kBad ? 0.0f : 1.0f;
                // The third value stays 100 for the noise-only block too, so the cells carry no
                // hint that this block is bad; the decoder has to find out itself.
                c[static_cast<size_t>(i)] = {a * x[static_cast<size_t>(i)].re + static_cast<float>(g(rng)),
                                             a * x[static_cast<size_t>(i)].im + static_cast<float>(g(rng)), 100.0f};
            }
            sent[k].push_back(bbp);
            cells[k].push_back(c);
        }
    }
    for (int threads : {1, 4}) {
        atsc3_demod_params p{};
        sigmd_demod_default_params(atsc3_demodulator, &p);
        p.h.threads = threads;
        sigmd_demod_instance* inst = sigmd_demod_open(atsc3_demodulator, &p);
        ASSERT_NE(inst, nullptr);
        auto* s = reinterpret_cast<atsc3_demod_ctx*>(inst);
        ASSERT_EQ(s->n_sets, threads);  // one per worker and the caller's
        std::vector<Out> got;
        s->opaque = &got;
        s->write_cb = Collect;
        atsc3_plp_output* o[2];
        for (int k = 0; k < 2; ++k) {
            o[k] = static_cast<atsc3_plp_output*>(sigmd_demod_plp_open(inst, 10 + k, prm[k].plp_id, 2));
            ASSERT_NE(o[k], nullptr);
            atsc3_l1_plp q{};
            q.mod = prm[k].mod;
            q.cod = prm[k].coderate;
            q.fec_type = static_cast<uint8_t>(2 * prm[k].outer_code_type);
            atsc3_rx_plp* st = atsc3_plp_new(s, q);
            ASSERT_NE(st, nullptr);
            // One thread gives a queue of 2 blocks, four threads give 2 * 3 = 6.
            EXPECT_EQ(st->fifo_size, 2 * (threads > 1 ? threads - 1 : 1));
            // The state counts into the output's own counters, which are read back after the
            // drain. The reset on the next line hands ownership of the state to the output.
            st->counters = &o[k]->counters;
            o[k]->state.reset(st);
            o[k]->active = 1;
        }
        // The PLPs' blocks interleaved, as their cells arrive.
        for (int b = 0; b < kBlocks; ++b)
            for (int k = 0; k < 2; ++k) {
                atsc3_rx_plp* st = o[k]->state.get();
                const std::vector<atsc3_soft_cell>& c = cells[k][static_cast<size_t>(b)];
                std::copy(c.begin(), c.end(), st->block.get());
                atsc3_plp_block(s, o[k], st);
                EXPECT_LE(st->fifo_count, st->fifo_size);
            }
        // Without the drain, blocks still queued would be absent from got and the counts below
        // would fall short.
        atsc3_fec_drain_all(s);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(o[k]->state->fifo_count, 0);
            std::vector<Out> mine;
            // Both outputs deliver into got, so it is split by stream number first. Order is
            // checked within an output, not between the two.
            for (const Out& v : got)
                if (v.stream == 10 + k)
                    mine.push_back(v);
            ASSERT_EQ(mine.size(), static_cast<size_t>(kBlocks)) << threads;
            for (int b = 0; b < kBlocks; ++b) {
                // The failed block is still delivered in its place, with flag 1; only its bytes
                // are left uncompared.
                EXPECT_EQ(mine[static_cast<size_t>(b)].flag, b == kBad ? 1 : 0) << threads << " " << k << " " << b;
                if (b != kBad) {
                    EXPECT_EQ(mine[static_cast<size_t>(b)].bytes, sent[k][static_cast<size_t>(b)])
                        << threads << " " << k << " " << b;
                }
            }
            const atsc3_plp_info& st = o[k]->counters.info;
            EXPECT_EQ(st.fec_block_count, static_cast<uint64_t>(kBlocks));
            EXPECT_EQ(st.fec_block_error_count, 1u);
        }
        // Blocks still queued when the instance closes are waited for and freed.
        for (int b = 0; b < 3; ++b) {
            std::copy(cells[0][0].begin(), cells[0][0].end(), o[0]->state->block.get());
            atsc3_plp_block(s, o[0], o[0]->state.get());
        }
        // got and the callback stay valid until after this call, so a block delivered during the
        // close still has somewhere to go.
        sigmd_demod_close(inst);
    }
    atsc3_fec_ctx_end(&enc);
}

}  // namespace
