// Time interleavers of the ATSC 3.0 frame builder and the random filler cells.
#include <cstring>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"

// Spreads cells over time, convolutionally or block by block, and makes the random cells used as
// filler. The convolutional interleaver starts with its delay lines full of random cells, so its
// first outputs are defined before real cells have passed through; its state then carries on from
// call to call until it is ended. The block interleaver keeps no state and takes its cell
// permutation and offsets from the caller.
void gen_random_qam(const atsc3_fec_ctx* c, sigmd_cf32* out, int n, int mod, int rate, int64_t index)
{
    const int n_symb_aligned = n;
    // A cell takes 2 * mod + 2 bits, so four cells always fill whole bytes.
    sigmd_assert((n_symb_aligned % 4) == 0);
    const int e = 2 * mod + 2;
    const int64_t period = 8LL * ATSC3_RAND_BYTES;
    int64_t bit = (index * e) % period;
    if (bit < 0)
        bit += period;
    std::vector<uint8_t> tmp(static_cast<size_t>((static_cast<int64_t>(n) * e + 7) / 8), 0);
    for (int64_t i = 0; i < static_cast<int64_t>(n) * e; ++i) {
        const int64_t b = (bit + i) % period;
        if ((c->rand[b >> 3] >> (7 - (b & 7))) & 1)
            tmp[static_cast<size_t>(i >> 3)] |= static_cast<uint8_t>(0x80 >> (i & 7));
    }
    atsc3_map_cells(&c->ct, out, tmp.data(), n, mod, rate);
}

int atsc3_cti_init(atsc3_cti* t, const atsc3_fec_ctx* c, int rows, int streams, int mod, int rate)
{
    std::memset(t, 0, sizeof(*t));
    t->rows = rows;
    t->streams = streams;
    // Branch b delays by b cells and branch 0 by none: 4 rows need 1 + 2 + 3 = 6 cells per stream.
    // The four extra cells allocated below leave room for rounding the filler count up to a
    // multiple of 4, here 8.
    const int64_t cells = static_cast<int64_t>(rows) * (rows - 1) / 2 * streams;
    t->pos = static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * static_cast<size_t>(rows)));
    t->mem = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(cells + 4)));
    if (!t->pos || !t->mem)
        return -1;
    gen_random_qam(c, t->mem, static_cast<int>((cells + 3) / 4 * 4), mod, rate, 0);
    return 0;
}

// Works in place: each cell is swapped with the oldest one on its branch b, so it comes out b *
// rows cells later.
void atsc3_cti_run(atsc3_cti* t, sigmd_cf32* cells, int n)
{
    const int s = t->streams;
    for (int i = 0; i < n; ++i) {
        const int b = t->branch;
        if (b > 0) {
            sigmd_cf32* line = t->mem + static_cast<int64_t>(b) * (b - 1) / 2 * s;
            sigmd_cf32* slot = line + static_cast<int64_t>(t->pos[b]) * s;
            for (int k = 0; k < s; ++k) {
                const sigmd_cf32 v = slot[k];
                slot[k] = cells[static_cast<int64_t>(i) * s + k];
                cells[static_cast<int64_t>(i) * s + k] = v;
            }
            if (++t->pos[b] == b)
                t->pos[b] = 0;
        }
        if (++t->branch == t->rows)
            t->branch = 0;
    }
}

void atsc3_cti_end(atsc3_cti* t)
{
    sigmd_free(t->pos);
    sigmd_free(t->mem);
    std::memset(t, 0, sizeof(*t));
}

void atsc3_hti_block(sigmd_cf32* out, sigmd_cf32* blocks, int n, int nmax, int v, int streams, const uint16_t* perm,
                     const uint16_t* offsets)
{
    sigmd_assert(n <= nmax);
    // Cell interleaving overwrites blocks, each FEC block using its own offset.
    if (perm) {
        std::vector<sigmd_cf32> tmp(static_cast<size_t>(v) * streams);
        for (int k = 0; k < n; ++k) {
            sigmd_cf32* blk = blocks + static_cast<int64_t>(k) * v * streams;
            for (int i = 0; i < v; ++i) {
                const int src = (offsets[k] + perm[i]) % v;
                for (int s = 0; s < streams; ++s)
                    tmp[static_cast<size_t>(i * streams + s)] = blk[static_cast<int64_t>(src) * streams + s];
            }
            std::memcpy(blk, tmp.data(), sizeof(sigmd_cf32) * tmp.size());
        }
    }
    int64_t o = 0;
    for (int col = 0; col < nmax; ++col)
        for (int j = 0; j < v; ++j) {
            // Cells are read along diagonals: with n 2, nmax 3 and v 2 the output is block 0 cell
            // 1, block 0 cell 0, block 1 cell 1, block 1 cell 0.
            const int t = (col + j) % nmax;
            if (t < nmax - n)
                continue;  // a virtual FEC block
            const sigmd_cf32* src = blocks + (static_cast<int64_t>(t - (nmax - n)) * v + j) * streams;
            for (int s = 0; s < streams; ++s)
                out[o++] = src[s];
        }
    sigmd_assert(o == static_cast<int64_t>(n) * v * streams);
}

// Bit-reversed counting that skips values of n or more: n 6 gives 0, 4, 2, 1, 5, 3, and a larger
// count starts the sequence again.
void atsc3_bitrev_values(uint16_t* out, int n, int count)
{
    int bits = 0;
    while ((1 << bits) < n)
        ++bits;
    int k = 0;
    for (uint32_t c = 0; k < count; ++c) {
        uint32_t v = 0;
        for (int b = 0; b < bits; ++b)
            v |= ((c >> b) & 1u) << (bits - 1 - b);
        if (n <= 1 || v < static_cast<uint32_t>(n))
            out[k++] = static_cast<uint16_t>(n <= 1 ? 0 : v);
    }
}
