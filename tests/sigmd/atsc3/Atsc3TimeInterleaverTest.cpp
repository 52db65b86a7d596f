#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "dvbt2/dvbt2_mod.h"

namespace {

struct TiCtx {
    atsc3_fec_ctx c;
    TiCtx() { EXPECT_EQ(atsc3_fec_ctx_init(&c), 0); }
    ~TiCtx() { atsc3_fec_ctx_end(&c); }
    TiCtx(const TiCtx&) = delete;
};

bool OnConstellation(const atsc3_const_tables& t, sigmd_cf32 v)
{
    for (int k = 0; k < 4; ++k)
        if (std::fabs(t.qpsk[k].re - v.re) < 1e-6f && std::fabs(t.qpsk[k].im - v.im) < 1e-6f)
            return true;
    return false;
}

// Output p of branch b = p mod R left the delay line b rounds later: it is input
// p - b R, or before that a random QPSK cell.
TEST(Atsc3TimeInterleaver, ConvolutionalDelaysEachBranchByItsRows)
{
    TiCtx ctx;
    for (int streams = 1; streams <= 2; ++streams) {
        const int rows = atsc3_cti_rows[0][1];
        atsc3_cti t;
        ASSERT_EQ(atsc3_cti_init(&t, &ctx.c, rows, streams, 0, 0), 0);
        const int n = rows * rows + 333;
        std::vector<sigmd_cf32> cells(static_cast<size_t>(n) * streams);
        for (int i = 0; i < n * streams; ++i)
            cells[static_cast<size_t>(i)] = {1000.0f + static_cast<float>(i), -1.0f};
        // In two runs, to cross a call boundary mid-branch.
        atsc3_cti_run(&t, cells.data(), 101);
        atsc3_cti_run(&t, cells.data() + 101 * streams, n - 101);
        int wrong = 0, fillers = 0;
        for (int p = 0; p < n; ++p) {
            const int src = p - (p % rows) * rows;
            for (int s = 0; s < streams; ++s) {
                const sigmd_cf32 v = cells[static_cast<size_t>(p * streams + s)];
                if (src >= 0) {
                    wrong += v.re != 1000.0f + static_cast<float>(src * streams + s);
                } else {
                    ++fillers;
                    wrong += !OnConstellation(ctx.c.ct, v);
                }
            }
        }
        EXPECT_EQ(wrong, 0) << streams;
        EXPECT_EQ(fillers, streams * rows * (rows - 1) / 2);
        atsc3_cti_end(&t);
    }
}

// The receiver's inverse: the twisted block read back into its FEC blocks, then the
// cell interleaver undone, gives the blocks back.
TEST(Atsc3TimeInterleaver, HybridBlockInvertsToItsFecBlocks)
{
    struct Case {
        int n, nmax, v, streams, cell_il;
    };
    const Case cases[] = {{3, 5, 1350, 1, 1}, {5, 5, 2025, 1, 0}, {1, 4, 1620, 2, 1}, {4, 7, 8100, 1, 1}};
    for (const Case& c : cases) {
        const size_t total = static_cast<size_t>(c.n) * c.v * c.streams;
        std::vector<sigmd_cf32> blocks(total), orig(total), out(total);
        for (size_t i = 0; i < total; ++i)
            orig[i] = blocks[i] = {static_cast<float>(i), 0.0f};
        std::vector<uint16_t> perm(static_cast<size_t>(c.v)), offsets(static_cast<size_t>(c.nmax));
        build_cell_interleaver_perm(perm.data(), c.v);
        build_bitrev_sequence(offsets.data(), c.v, c.nmax);
        atsc3_hti_block(out.data(), blocks.data(), c.n, c.nmax, c.v, c.streams, c.cell_il ? perm.data() : nullptr,
                        offsets.data());
        // Undo the twisted block: walk the same diagonal order.
        std::vector<sigmd_cf32> back(total);
        size_t o = 0;
        for (int col = 0; col < c.nmax; ++col)
            for (int j = 0; j < c.v; ++j) {
                const int t = (col + j) % c.nmax;
                if (t < c.nmax - c.n)
                    continue;
                const size_t at = (static_cast<size_t>(t - (c.nmax - c.n)) * c.v + j) * c.streams;
                for (int s = 0; s < c.streams; ++s)
                    back[at + s] = out[o++];
            }
        ASSERT_EQ(o, total);
        // Undo the cell interleaver: output i came from (offset + P[i]) mod V.
        std::vector<sigmd_cf32> got(total);
        for (int k = 0; k < c.n; ++k)
            for (int i = 0; i < c.v; ++i) {
                const int src = c.cell_il ? (offsets[static_cast<size_t>(k)] + perm[static_cast<size_t>(i)]) % c.v : i;
                for (int s = 0; s < c.streams; ++s)
                    got[(static_cast<size_t>(k) * c.v + src) * c.streams + s] =
                        back[(static_cast<size_t>(k) * c.v + i) * c.streams + s];
            }
        int wrong = 0;
        for (size_t i = 0; i < total; ++i)
            wrong += got[i].re != orig[i].re;
        EXPECT_EQ(wrong, 0) << c.n << "/" << c.nmax << " V " << c.v;
    }
}

}  // namespace
