#include <gtest/gtest.h>

#include <vector>

#include "atsc3/atsc3_dec_ti.h"
#include "atsc3/atsc3_enc_internal.h"

namespace {

struct RxTiCtx {
    atsc3_fec_ctx c;
    RxTiCtx() { EXPECT_EQ(atsc3_fec_ctx_init(&c), 0); }
    ~RxTiCtx() { atsc3_fec_ctx_end(&c); }
    RxTiCtx(const RxTiCtx&) = delete;
};

// Frames of the modulator's convolutional interleaver with the start row and CTI
// FEC-block start it signals: a receiver that starts at any frame finds the first FEC
// block beginning in it and from there gives back every input cell in order; cell
// pairs of two streams move together.
TEST(Atsc3Deinterleaver, ConvolutionalFromAnyFrame)
{
    RxTiCtx ctx;
    const int rows = atsc3_cti_rows[0][0], v = 8100;
    const int sizes[] = {70001, 130000, 90017, 250000, 123457, 200000};
    const int n_frames = 6;
    for (int width = 1; width <= 2; ++width) {
        // pairs from one start frame: the rows are those of single cells
        for (int first = width - 1; first < 3 - (width - 1); ++first) {
            atsc3_cti tx;
            ASSERT_EQ(atsc3_cti_init(&tx, &ctx.c, rows, width, 3, 8), 0);
            atsc3_cdi rx;
            ASSERT_EQ(atsc3_cdi_init(&rx, rows, width), 0);
            int d = 0, r = 0;
            int64_t sent = 0, skip = 0, want = -1, got = 0;
            int wrong = 0;
            for (int f = 0; f < n_frames; ++f) {
                const int n = sizes[f];
                const int64_t fec_start = d + static_cast<int64_t>(rows) * ((d + r) % rows);
                // position i: (i, 0), and (-i, 1) beside it in a pair
                std::vector<sigmd_cf32> cells(static_cast<size_t>(n) * width);
                for (int i = 0; i < n; ++i) {
                    cells[static_cast<size_t>(i) * width] = {static_cast<float>(sent + i), 0.0f};
                    if (width == 2)
                        cells[static_cast<size_t>(i) * 2 + 1] = {-static_cast<float>(sent + i), 1.0f};
                }
                atsc3_cti_run(&tx, cells.data(), n);
                int row = -1;
                const int64_t s = atsc3_cdi_first_block(rows, r, fec_start, &row);
                ASSERT_GE(s, 0);
                if (f == first) {
                    atsc3_cdi_clear(&rx, row);
                    skip = s;
                    want = sent + d;  // the first block that begins in this frame
                    EXPECT_EQ(want % v, 0);
                } else if (f > first) {
                    EXPECT_EQ(row, rx.row) << "frame " << f;  // the rows run on
                }
                if (f >= first)
                    for (int i = 0; i < n; ++i) {
                        const sigmd_cf32* in = &cells[static_cast<size_t>(i) * width];
                        atsc3_soft_cell c[2] = {{in[0].re, in[0].im, 1.0f}, {0.0f, 0.0f, 0.0f}};
                        if (width == 1) {
                            c[0] = atsc3_cdi_cell(&rx, c[0]);
                        } else {
                            const atsc3_soft_cell pair[2] = {c[0], {in[1].re, in[1].im, 2.0f}};
                            atsc3_cdi_pair(&rx, pair, c);
                        }
                        if (skip > 0) {
                            --skip;
                            continue;
                        }
                        const float at = static_cast<float>(want + got);
                        wrong += c[0].re != at || c[0].w != 1.0f;
                        if (width == 2)
                            wrong += c[1].re != -at || c[1].im != 1.0f || c[1].w != 2.0f;
                        ++got;
                    }
                sent += n;
                d = ((d - n) % v + v) % v;
                r = (r + n) % rows;
            }
            EXPECT_EQ(wrong, 0) << "from frame " << first << ", width " << width;
            EXPECT_GT(got, 300000) << "from frame " << first << ", width " << width;
            atsc3_cti_end(&tx);
            atsc3_cdi_end(&rx);
        }
    }
    // Values no interleaver of these rows signals.
    int row = 0;
    EXPECT_EQ(atsc3_cdi_first_block(rows, rows, 0, &row), -1);
    EXPECT_EQ(atsc3_cdi_first_block(rows, -1, 0, &row), -1);
    EXPECT_EQ(atsc3_cdi_first_block(rows, 5, 3, &row), -1);  // d = 3 - 512 x 8
    EXPECT_EQ(atsc3_cdi_first_block(rows, 5, 3 + 512 * 8, &row), 3 + 512 * 511);
    EXPECT_EQ(row, rows - 1 - 5);
}

struct HdiBlock {
    int64_t frame;
    int index;
    std::vector<float> cells;
};

void CollectBlocks(void* opaque, const atsc3_soft_cell* cells, int64_t frame, int index)
{
    HdiBlock b{frame, index, {}};
    for (int i = 0; i < 4050; ++i)
        b.cells.push_back(cells[i].re);
    static_cast<std::vector<HdiBlock>*>(opaque)->push_back(b);
}

// Blocks of cell pairs: each position's two real parts.
void CollectPairBlocks(void* opaque, const atsc3_soft_cell* cells, int64_t frame, int index)
{
    HdiBlock b{frame, index, {}};
    for (int i = 0; i < 2 * 4050; ++i)
        b.cells.push_back(cells[i].re);
    static_cast<std::vector<HdiBlock>*>(opaque)->push_back(b);
}

// A frame of hybrid-interleaved TI blocks as the modulator builds them (FEC blocks
// spread over the TI blocks, the cell interleaver, the twisted block with virtual FEC
// blocks) comes back as its FEC blocks in order, of single cells or of cell pairs.
TEST(Atsc3Deinterleaver, HybridFrameGivesItsFecBlocks)
{
    struct Case {
        int f, max, ti_blocks, cell_il, width;
    };
    const Case cases[] = {{2, 4, 1, 1, 1}, {7, 8, 3, 1, 1}, {5, 5, 2, 0, 1}, {1, 6, 1, 1, 1},
                          {7, 8, 3, 1, 2}, {5, 5, 2, 0, 2}};
    const int v = 4050;
    for (const Case& c : cases) {
        const int w = c.width;
        atsc3_l1_plp q{};
        q.ti_mode = 2;
        q.hti_num_ti_blocks = static_cast<uint8_t>(c.ti_blocks);
        q.hti_num_fec_blocks_max = static_cast<uint16_t>(c.max);
        q.hti_num_fec_blocks[0] = static_cast<uint16_t>(c.f);
        q.hti_cell_interleaver = static_cast<uint8_t>(c.cell_il);
        ASSERT_EQ(atsc3_hdi_frame_cells(v, 1, q.hti_num_fec_blocks), static_cast<int64_t>(c.f) * v);
        const int nmax = (c.max + c.ti_blocks - 1) / c.ti_blocks;
        std::vector<uint16_t> perm(static_cast<size_t>(v)), offsets(static_cast<size_t>(nmax));
        atsc3_bitrev_values(perm.data(), v, v);
        atsc3_bitrev_values(offsets.data(), v, nmax);
        std::vector<sigmd_cf32> frame;
        for (int b = 0, k0 = 0; b < c.ti_blocks; ++b) {
            const int n = c.f / c.ti_blocks + (b >= c.ti_blocks - c.f % c.ti_blocks ? 1 : 0);
            std::vector<sigmd_cf32> blocks(static_cast<size_t>(n) * v * w), out(blocks.size());
            for (size_t i = 0; i < blocks.size(); ++i)
                blocks[i] = {static_cast<float>(static_cast<size_t>(k0) * v * w + i), 0.0f};
            atsc3_hti_block(out.data(), blocks.data(), n, nmax, v, w, c.cell_il ? perm.data() : nullptr, offsets.data());
            frame.insert(frame.end(), out.begin(), out.end());
            k0 += n;
        }
        std::vector<atsc3_soft_cell> rx;
        for (const sigmd_cf32& x : frame)
            rx.push_back({x.re, x.im, 1.0f});
        atsc3_hdi t;
        ASSERT_EQ(atsc3_hdi_init(&t, q, v, w), 0);
        std::vector<HdiBlock> got;
        atsc3_hdi_frame(&t, rx.data(), q.hti_num_fec_blocks, w == 2 ? CollectPairBlocks : CollectBlocks, &got);
        ASSERT_EQ(static_cast<int>(got.size()), c.f) << c.f << "/" << c.max;
        int wrong = 0;
        for (int k = 0; k < c.f; ++k) {
            const HdiBlock& b = got[static_cast<size_t>(k)];
            EXPECT_EQ(b.frame, 0);
            EXPECT_EQ(b.index, k);
            for (int i = 0; i < v * w; ++i)
                wrong += b.cells[static_cast<size_t>(i)] != static_cast<float>(k * v * w + i);
        }
        EXPECT_EQ(wrong, 0) << c.f << "/" << c.max << " in " << c.ti_blocks << ", width " << w;
        atsc3_hdi_end(&t);
    }
}

// Across frames a TI block is given out once all its chunks came in T - 1 frames later,
// tagged with the frame that brought it; a frame whose count for an older TI block
// differs from that block's own drops the block instead of reading its chunks wrongly.
TEST(Atsc3Deinterleaver, HybridAcrossFramesChecksEachTiBlocksCounts)
{
    const int v = 4050;
    atsc3_l1_plp q{};
    q.ti_mode = 2;
    q.hti_inter_subframe = 1;
    q.hti_num_ti_blocks = 3;
    q.hti_num_fec_blocks_max = 3;
    q.hti_cell_interleaver = 1;
    struct Run {
        const char* what;
        uint16_t counts[4][3];  // per frame: this frame's, then those of 1 and 2 frames ago
        std::vector<int64_t> frames;  // of the blocks given out
    };
    const Run runs[] = {
        {"consistent", {{2, 1, 1}, {3, 2, 1}, {1, 3, 2}, {2, 1, 3}}, {0, 0, 1, 1, 1}},
        {"frame 1 miscounts frame 0", {{2, 1, 1}, {3, 3, 1}, {1, 3, 2}, {2, 1, 3}}, {1, 1, 1}},
        {"frame 3 miscounts frame 1", {{2, 1, 1}, {3, 2, 1}, {1, 3, 2}, {2, 1, 2}}, {0, 0}},
    };
    for (const Run& r : runs) {
        atsc3_hdi t;
        ASSERT_EQ(atsc3_hdi_init(&t, q, v), 0);
        std::vector<HdiBlock> got;
        for (int f = 0; f < 4; ++f) {
            std::vector<atsc3_soft_cell> cells(static_cast<size_t>(atsc3_hdi_frame_cells(v, 3, r.counts[f])));
            atsc3_hdi_frame(&t, cells.data(), r.counts[f], CollectBlocks, &got);
        }
        std::vector<int64_t> frames;
        for (const HdiBlock& b : got)
            frames.push_back(b.frame);
        EXPECT_EQ(frames, r.frames) << r.what;
        atsc3_hdi_end(&t);
    }
}

}  // namespace
