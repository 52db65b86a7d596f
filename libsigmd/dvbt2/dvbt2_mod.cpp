/*
 * Maps transmission mode codes to LDPC codes, bit-interleaver tables, cell counts and sample
 * rates, and computes the index sequences and L1-post sizes that depend on them. The lookups check
 * their codes before indexing and report an unsupported combination as null or zero. Apart from
 * the P1 scrambling table, which is filled once and must be filled before it is read, the
 * functions keep no state between calls. Callers provide the output arrays, and the record sort
 * allocates its own work buffer.
 */
#include "dvbt2/dvbt2_mod.h"

#include <cstring>
#include <initializer_list>
#include <mutex>

#include "dvbt2/dvbt2_tables.h"
#include "mod/t2_sequences.h"

namespace {

// Frame-closing symbol present (SISO): patterns per [FFT code][guard code], bit PP - 1.
constexpr uint8_t kFrameClosing[6][7] = {
    {0, 0, 0x18, 0, 0x06, 0, 0x01},       {0, 0x40, 0x18, 0, 0x06, 0, 0x01},
    {0, 0x40, 0x18, 0, 0x06, 0, 0x01},    {0, 0x40, 0x18, 0x18, 0x06, 0x06, 0x01},
    {0, 0x60, 0x18, 0x18, 0x06, 0x06, 0x01}, {0, 0x20, 0x08, 0x08, 0x02, 0x02, 0},
};

// Code-list index per [code rate][frame size]; -1 where T2 has no such code.
constexpr int8_t kLdpcIndex[8][2] = {{14, 3}, {21, 4}, {16, 22}, {17, 6}, {18, 7}, {19, 8}, {12, -1}, {13, -1}};

// The T2-Lite QPSK rates take a two-column table and the identity demultiplexer.
constexpr int kQpskTwist[2] = {0, 0};
constexpr int kQpskDemux[2] = {0, 1};

// All three keys must match exactly. A rate of -1 is itself a key, marking tables that are not
// tied to one code rate.
const int* find_table(const dvbt2_bit_table* tables, int count, int modulation, int frame_size, int rate)
{
    for (int i = 0; i < count; ++i)
        if (tables[i].modulation == modulation && tables[i].frame_size == frame_size && tables[i].rate == rate)
            return tables[i].values;
    return nullptr;
}

// Smallest r with 2^r >= n: 5 gives 3, 8 gives 3, and 1 or less gives 0.
int ceil_log2(int n)
{
    int r = 0;
    while ((1 << r) < n)
        ++r;
    return r;
}


struct Dvbt2ModRecord {
    int32_t w[4];
};

// Both halves can share tmp, because each recursive call has copied its result back before the
// next one starts.
void merge_sort(Dvbt2ModRecord* a, Dvbt2ModRecord* tmp, int n)
{
    if (n < 2)
        return;
    if (n == 2) {
        // The strict comparison leaves two equal keys in their order, which keeps the sort stable.
        if (a[1].w[2] < a[0].w[2])
            std::swap(a[0], a[1]);
        return;
    }
    const int h = n / 2;
    merge_sort(a, tmp, h);
    merge_sort(a + h, tmp, n - h);
    int i = 0, j = h, k = 0;
    // On equal keys the left record goes first, again for stability.
    while (i < h && j < n)
        tmp[k++] = a[i].w[2] <= a[j].w[2] ? a[i++] : a[j++];
    while (i < h)
        tmp[k++] = a[i++];
    while (j < n)
        tmp[k++] = a[j++];
    std::memcpy(a, tmp, sizeof(Dvbt2ModRecord) * static_cast<size_t>(n));
}

}  // namespace

uint8_t t2_l1_scramble_table[384];

const ldpc_code* dvbt2_get_ldpc_code(int frame_size, int rate)
{
    // The range tests must precede the table access. Rates 6 and 7 exist for 16200-bit frames
    // alone, so with frame size 1 they give null.
    if (frame_size < 0 || frame_size > 1 || rate < 0 || rate > 7 || kLdpcIndex[rate][frame_size] < 0)
        return nullptr;
    return &dvbs2_ldpc_codes[kLdpcIndex[rate][frame_size]];
}

void dvbt2_get_table_pair(const int** twist, const int** demux, int modulation, int frame_size, int rate)
{
    *twist = nullptr;
    *demux = nullptr;
    if (modulation < 1 || modulation > 4 || frame_size < 0 || frame_size > 1 || rate < 0 || rate > 7)
        return;
    // For rates 6 and 7 the frame size argument is not used, and the tables of the 16200-bit frame
    // are taken.
    if (rate >= 6) {
        if (modulation == 1) {
            *twist = kQpskTwist;
            *demux = kQpskDemux;
        } else {
            *twist = find_table(dvbt2_twist_tables, 6, modulation, 0, -1);
            *demux = find_table(dvbt2_demux_tables, 16, modulation, 0, rate);
        }
        return;
    }
    if (modulation == 1)
        return;
    *twist = find_table(dvbt2_twist_tables, 6, modulation, frame_size, -1);
    // Long frames may have a demultiplexer made for one rate; without one, the table stored under
    // rate -1 applies.
    const int* specific = frame_size == 1 ? find_table(dvbt2_demux_tables, 16, modulation, 1, rate) : nullptr;
    *demux = specific ? specific : find_table(dvbt2_demux_tables, 16, modulation, frame_size, -1);
}

void dvbt2_get_cell_counts(int* c_p2, int* c_data, int* n_fc, int* c_fc, int fft, int miso, int guard, int papr,
                           int extended, int pattern)
{
    *c_p2 = *c_data = *n_fc = *c_fc = 0;
    if (fft < 0 || fft > 5 || miso < 0 || miso > 1 || guard < 0 || guard > 6 || pattern < 1 || pattern > 8)
        return;
    // FFT codes 0 to 2 have one row each, while 3 to 5 have a normal and an extended row: 8K uses
    // rows 3 and 4, 32K rows 7 and 8.
    const int row = fft < 3 ? fft : 2 * fft - 3 + (extended ? 1 : 0);
    const int col = pattern - 1;
    *c_p2 = dvbt2_p2_cells[fft][miso];
    *c_data = dvbt2_c_data[row][col];
    *n_fc = dvbt2_n_fc[row][col];
    *c_fc = dvbt2_c_fc[row][col];
    // PAPR 2 and 3 include tone reservation, whose carriers hold no data. Counts of 0 mark
    // combinations that do not exist and must not turn negative.
    if (papr > 1) {
        const int rt = dvbt2_reserved_tone_count[fft];
        for (int* v : {c_data, n_fc, c_fc})
            if (*v > 0)
                *v -= rt;
    }
    // MISO has a closing symbol for all patterns but 8. For SISO the mask decides: 0x18 has bits 3
    // and 4 set, so patterns 4 and 5 have one.
    const bool closing = miso ? pattern != 8 : (kFrameClosing[fft][guard] >> col) & 1;
    if (!closing)
        *n_fc = *c_fc = 0;
}

void build_cell_interleaver_perm(uint16_t* out, int n)
{
    const int nr = ceil_log2(n);
    // Outside 11 to 15 address bits the generator is not used, and at most two entries of out are
    // written.
    if (nr < 11 || nr > 15) {
        int k = 0;
        if (n >= 1)
            out[k++] = 0;
        if (nr >= 1 && (1 << (nr - 1)) < n)
            out[k++] = static_cast<uint16_t>(1 << (nr - 1));
        return;
    }
    int k = 0;
    sigmd_detail::t2_address_generator(nr, [&](uint32_t i, uint32_t r) {
        // Odd steps set the top address bit, so the addresses alternate between the lower and
        // upper half. Those of n or more are dropped: for n = 1500 the top bit is 1024, and r =
        // 600 on an odd step gives 1624, which is skipped.
        const uint32_t a = ((i & 1u) << (nr - 1)) + r;
        if (a < static_cast<uint32_t>(n))
            out[k++] = static_cast<uint16_t>(a);
    });
}

// For n = 6 the sequence is 0, 4, 2, 1, 5, 3, and then starts again at 0.
int build_bitrev_sequence(uint16_t* out, int n, int count)
{
    if (count <= 0)
        return 0;
    if (n < 2) {
        std::memset(out, 0, sizeof(uint16_t) * static_cast<size_t>(count));
        return 0;
    }
    const uint32_t top = 1u << (ceil_log2(n) - 1);
    uint32_t v = 0, mask = top;
    out[0] = 0;
    for (int k = 1; k < count; ++k) {
        do {
            mask = top;
            // Adds one from the top bit downwards: a bit that flips to 0 carries into the next
            // lower one. For n = 6, 2 is followed by 6, which is out of range, so the counter
            // steps again and yields 1.
            v ^= mask;
            while (!(v & mask) && mask > 1) {
                mask >>= 1;
                v ^= mask;
            }
        } while (v >= static_cast<uint32_t>(n));
        out[k] = static_cast<uint16_t>(v);
    }
    return static_cast<int>(mask);
}


// For 1000 bits in 64-QAM with one P2 symbol, m is 12 and punc_temp is 7238. post_temp is then
// 2930, rounded up to 2940, which leaves 7228 punctured bits and 490 cells.
void dvbt2_l1_post_fec_params(dvbt2_l1_post_fec* out, int k_post_ex_pad, int l1_mod, int n_p2)
{
    static constexpr int kBitsPerCell[4] = {1, 2, 4, 6};
    *out = {0, 0, 0, 0, 0};
    if (k_post_ex_pad <= 0 || l1_mod < 0 || l1_mod > 3 || n_p2 <= 0)
        return;
    const int eta = kBitsPerCell[l1_mod];
    // Both divisions round up: 7033 bits need 2 blocks of 3517, and the caller's size is one bit
    // short of filling them.
    const int blocks = (k_post_ex_pad + 7031) / 7032;
    const int k_sig = (k_post_ex_pad + blocks - 1) / blocks;
    // Coded bits are rounded to a multiple of m, so each block fills whole cells and spreads
    // evenly over the P2 symbols; with a single P2 the cell count is even.
    const int m = n_p2 == 1 ? 2 * eta : eta * n_p2;
    int punc_temp = 6 * (7032 - k_sig) / 5;  // k_sig <= 7032, so never below 0
    if (punc_temp < m - 1)
        punc_temp = m - 1;  // keeps n_punc below from going negative
    const int post_temp = k_sig + 168 + 9000 - punc_temp;
    const int post = (post_temp + m - 1) / m * m;
    out->blocks = blocks;
    out->k_sig = k_sig;
    out->n_post = post;
    // Rounding up sends a few more parity bits, so that many fewer are punctured.
    out->n_punc = punc_temp - (post - post_temp);
    out->cells = blocks * post / eta;
}

void t2_l1_scramble_prbs(void)
{
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the table is complete.
    std::call_once(once, [] {
        uint32_t s = 12601;
        for (int i = 0; i < 384; ++i) {
            // The feedback bit is both the output and the next bit shifted in. The start value has
            // bit 14 clear and bit 13 set, so the first entry is 1.
            const uint32_t bit = ((s >> 14) ^ (s >> 13)) & 1u;
            t2_l1_scramble_table[i] = static_cast<uint8_t>(bit);
            s = ((s << 1) | bit) & 0x7FFFu;
        }
    });
}

// The rate is an exact fraction in Hz. Code 4 gives 8 * 8000000 / 7. Code 5 needs its own case
// because the formula would yield 9 MHz instead of 10.
void dvbt2_sample_rate(frac64* out, int bandwidth)
{
    if (bandwidth == 0)
        *out = {131000000, 71};
    else if (bandwidth == 5)
        *out = {80000000, 7};
    else
        *out = {(static_cast<int64_t>(bandwidth) + 4) * 8000000, 7};
}

int merge_sort16(void* records, int n)
{
    // Fewer than two records are already sorted, so nothing is allocated and the call cannot fail.
    if (n < 2)
        return 0;
    auto* tmp = static_cast<Dvbt2ModRecord*>(sigmd_malloc(sizeof(Dvbt2ModRecord) * static_cast<size_t>(n)));
    if (!tmp)
        return -1;
    merge_sort(static_cast<Dvbt2ModRecord*>(records), tmp, n);
    sigmd_free(tmp);
    return 0;
}
