/*
 * Builds the tables and sizes that a DVB-C2 signal needs: pilot bits, frequency interleavers, the
 * layout of the L1 part 2 blocks and the cell map of a data slice. The cell map is the last
 * consumer: it reads pilot bits and both interleavers through its argument block, so those must be
 * made before a full map is asked for. Functions return 0, or -1 on bad arguments or lack of
 * memory, and arrays handed out on success belong to the caller.
 */
#include "dvbc2/dvbc2_common.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "mod/t2_sequences.h"

namespace {

constexpr int kL1Block = 3408;

// Continual pilots within each 3408-carrier L1 block.
constexpr int kContinualPilots[30] = {96,   216,  306,  390,  450,  486,  780,  804,  924,  1026,
                                      1224, 1422, 1554, 1620, 1680, 1902, 1956, 2016, 2142, 2220,
                                      2310, 2424, 2466, 2736, 3048, 3126, 3156, 3228, 3294, 3366};

using Bytes = sigmd::COwned<uint8_t, &sigmd_free>;

}  // namespace

int dvbc2_build_pilot_sequences(uint8_t** w, uint8_t** pn, uint8_t** sequence, int first_carrier, int count)
{
    *w = *pn = *sequence = nullptr;
    if (first_carrier < 0 || count < 0)
        return -1;
    Bytes ww(static_cast<uint8_t*>(sigmd_malloc(2047)));
    Bytes pp(static_cast<uint8_t*>(sigmd_malloc(1023)));
    // At least one byte is asked for, so a null result means failure even when count is 0.
    Bytes seq(static_cast<uint8_t*>(sigmd_malloc(count > 0 ? static_cast<size_t>(count) : 1)));
    if (!ww || !pp || !seq)
        return -1;
    t2_pilot_prbs(ww.get(), 2047);
    // A 10-bit shift register starting from all ones, with bits 0 and 3 fed back into bit 9; the
    // first ten outputs are therefore 1.
    uint32_t r = 0x3FF;
    for (int i = 0; i < 1023; ++i) {
        pp.get()[i] = static_cast<uint8_t>(r & 1u);
        r = (r >> 1) | (((r ^ (r >> 3)) & 1u) << 9);
    }
    // Accumulate from the start of the L1 block that holds the first carrier, so the
    // bits do not depend on where the range starts.
    const int64_t block = first_carrier / kL1Block;
    // Steps back in sixes to the block's start, keeping the remainder modulo 6. First carrier 3425
    // is 17 into block 1, so k starts at 3413 and two steps run before the first bit is stored.
    int64_t k = first_carrier - 6 * ((first_carrier - block * kL1Block) / 6);
    int64_t current = block;
    uint8_t acc = 0;
    for (int i = 0; i < count; k += 6) {
        if (k / kL1Block != current) {
            current = k / kL1Block;
            acc = 0;
        }
        // One sequence runs on the absolute carrier, the other restarts with each block; its index
        // stays below 3408 / 6 = 568.
        acc ^= ww.get()[k % 2047] ^ pp.get()[(k % kL1Block) / 6];
        // i moves only here, so the run-up steps change acc without using up output.
        if (k >= first_carrier)
            seq.get()[i++] = acc;
    }
    *w = ww.release();
    *pn = pp.release();
    *sequence = seq.release();
    return 0;
}

int dvbc2_build_freq_interleaver(uint16_t* pair[2], int n)
{
    pair[0] = pair[1] = nullptr;
    if (n <= 0 || n > 4096)
        return -1;
    sigmd::COwned<uint16_t, &sigmd_free> even(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * n)));
    sigmd::COwned<uint16_t, &sigmd_free> odd(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * n)));
    if (!even || !odd)
        return -1;
    // pair[0] serves even symbols and pair[1] odd ones, as the slice map below expects.
    dvbt2_build_freq_interleaver(even.get(), odd.get(), 2, n);  // the 4K generator
    pair[0] = even.release();
    pair[1] = odd.release();
    return 0;
}

int dvbc2_dslice_layout(dvbc2_l1part2_layout* out, int bits, int l1_ti_mode)
{
    if (bits <= 0 || bits > 32798 || bits % 2 != 0 || l1_ti_mode < 0 || l1_ti_mode > 3)
        return -1;
    // Both divisions round up: blocks of at most 4759 bits, then an equal k_sig for each.
    const int blocks = (bits + 4758) / 4759;
    const int k_sig = (bits + blocks - 1) / blocks;
    int granule, symbols;
    if (l1_ti_mode < 2) {
        granule = 8 * blocks;
        symbols = blocks;
    } else {
        granule = l1_ti_mode == 2 ? 32 : 64;
        symbols = l1_ti_mode == 2 ? 4 : 8;
    }
    int punc_temp = 6 * (7032 - k_sig) / 5;
    if (punc_temp < granule - 1)
        punc_temp = granule - 1;
    const int temp = k_sig + 168 + 9000 - punc_temp;
    // Rounding up to the granule makes the later divisions by 4 and by symbols exact. For 1000
    // bits in mode 0: k_sig 1000, punc_temp 7238, temp 2930, n_l1 2936, so 6 fewer bits are
    // punctured (7232) and the block fills 734 cells.
    const int n_l1 = (temp + granule - 1) / granule * granule;
    out->k_sig = k_sig;
    out->n_punc = punc_temp - (n_l1 - temp);
    out->nb_blocks = blocks;
    out->nb_preamble_symbols = symbols;
    out->cells_per_block = n_l1 / 4;
    out->total_cells = blocks * out->cells_per_block;
    out->cells_per_symbol = out->total_cells / symbols;
    // The layout is filled in even when it does not fit and -1 is returned.
    return out->cells_per_symbol > 2808 ? -1 : 0;
}

int dvbc2_build_dslice_interleave_table(dvbc2_dslice_map* m)
{
    m->table = nullptr;
    m->nb_data_cells = 0;
    if (m->dx <= 0 || m->ti_depth < 0 || m->ti_depth > 3 || m->nb_notches < 0 || (m->nb_notches && !m->notches))
        return -1;
    const int64_t n = int64_t(m->dx) * (int64_t(m->offset_right) - m->offset_left);
    // Depths 0 and 1 give 4 symbols, 2 gives 8 and 3 gives 16. With at most 3408 carriers that is
    // 54528 cells, which a uint16_t can number.
    m->nb_symbols = m->ti_depth ? 4 << (m->ti_depth - 1) : 4;
    if (n < 0 || n > kL1Block)
        return -1;
    m->nb_carriers = static_cast<int32_t>(n);
    if (m->reserved_tones)
        return -1;  // the reserved-tone positions are not at hand
    // An empty slice is valid: no table and no data cells.
    if (n == 0)
        return 0;
    const int64_t sf = m->start_frequency;
    const int64_t a = sf + int64_t(m->dx) * (int64_t(m->tune_pos) + m->offset_left);
    if (a < 0 || sf < 0 || (m->build_table && (!m->freq_interleaver[0] || !m->freq_interleaver[1])))
        return -1;
    const int p = m->nb_symbols, width = static_cast<int>(n);
    // Zeroed memory marks each cell as data at first; whatever is below DVBC2_CELL_PILOT counts as
    // data from here on.
    sigmd::COwned<uint16_t, &sigmd_free> table(
        static_cast<uint16_t*>(sigmd_mallocz(sizeof(uint16_t) * static_cast<size_t>(p) * width)));
    if (!table)
        return -1;
    // The pilot sequence is indexed from start_frequency, not from the slice's own first carrier;
    // without a sequence the bit is 0.
    auto pilot = [&](int64_t k) {
        return static_cast<uint16_t>(DVBC2_CELL_PILOT + (m->pilot_seq ? m->pilot_seq[(k - sf) / 6] : 0));
    };
    for (int s = 0; s < p; ++s) {
        uint16_t* row = table.get() + static_cast<size_t>(s) * width;
        for (int c = 0; c < width; ++c) {
            const int64_t k = a + c;
            // Scattered pilots move by dx carriers a symbol and repeat after four: with dx 12,
            // symbol 0 has carriers 0, 48, 96 and symbol 1 has 12, 60. A slice that begins at
            // start_frequency also gets an edge pilot in every symbol.
            if ((k % m->dx == 0 && (k / m->dx) % 4 == s % 4) || (c == 0 && a == sf))
                row[c] = pilot(k);
        }
        // Two blocks are enough, since a slice is no wider than one block.
        for (int64_t b = a / kL1Block; b <= a / kL1Block + 1; ++b)
            for (int cp : kContinualPilots) {
                const int64_t k = b * kL1Block + cp;
                if (k >= a && k < a + width)
                    row[k - a] = pilot(k);
            }
        // Notches come last because they must override pilots already placed. Both edges are
        // included: with dx 12, start 10, width 2 and start_frequency 0, carriers 120 and 144
        // become pilots and 121 to 143 null.
        for (int i = 0; i < m->nb_notches; ++i) {
            const dvbc2_notch_params& nt = m->notches[i];
            if (nt.width == 0)
                continue;
            const int64_t lo = sf + int64_t(m->dx) * nt.start, hi = sf + int64_t(m->dx) * (int64_t(nt.start) + nt.width);
            for (int64_t k = lo; k <= hi; ++k)
                if (k >= a && k < a + width)
                    row[k - a] = k == lo || k == hi ? pilot(k) : uint16_t{DVBC2_CELL_NULL};
        }
    }
    int cells = 0;
    for (int i = 0; i < p * width; ++i)
        cells += table.get()[i] < DVBC2_CELL_PILOT;
    m->nb_data_cells = cells;
    // Without build_table the caller gets only the counts, and the table stays null.
    if (!m->build_table)
        return 0;

    // Number the data cells in time-interleaver order: symbol by symbol, or diagonally
    // over the period.
    uint16_t next = 0;
    for (int j = 0; j < p; ++j)
        for (int c = 0; c < width; ++c) {
            // For a fixed carrier, j runs through every symbol once, so each cell is visited
            // exactly once. With 4 symbols, the pass j = 0 takes carriers 0, 1, 2, 3, 4 from
            // symbols 0, 1, 2, 3, 0.
            const int s = m->ti_depth ? (j + c) % p : j;
            uint16_t& e = table.get()[static_cast<size_t>(s) * width + c];
            if (e < DVBC2_CELL_PILOT)
                e = next++;
        }
    // Then each symbol's numbers through its frequency interleaver.
    uint16_t numbers[kL1Block], kept[kL1Block];
    for (int s = 0; s < p; ++s) {
        uint16_t* row = table.get() + static_cast<size_t>(s) * width;
        int k_data = 0;
        for (int c = 0; c < width; ++c)
            if (row[c] < DVBC2_CELL_PILOT)
                numbers[k_data++] = row[c];
        int j = 0;
        // Entries beyond the symbol's data cells are skipped. An order of 2, 0, 3, 1 with three
        // data cells keeps numbers 2, 0, 1. The interleaver must hold each value below k_data once
        // within its first 3408 entries, whose count the assertion checks.
        for (int q = 0; q < kL1Block; ++q) {
            const uint16_t e = m->freq_interleaver[s % 2][q];
            if (e < k_data)
                kept[j++] = numbers[e];
        }
        sigmd_assert(j == k_data);
        // Pilots and nulls keep their places; only data cells take the reordered numbers, in
        // carrier order.
        for (int c = 0, i = 0; c < width; ++c)
            if (row[c] < DVBC2_CELL_PILOT)
                row[c] = kept[i++];
    }
    m->table = table.release();
    return 0;
}
