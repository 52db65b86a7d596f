/*
 * Decodes one soft-valued LDPC codeword and checks it with a BCH code. The main path handles 360
 * parallel checks as one row: build_rows turns the code table into circulants at init,
 * load_columns sorts the input into one slot per 360 bits, and run_row updates these columns and
 * the stored messages row by row. Between iterations dvbs2_fec_decode_cb takes hard decisions and
 * asks a check function whether to stop. The reference modes bypass this through decode_reference
 * and a matrix from ldpc_ref_init. Work buffers and iteration history live in the decoder, so it
 * handles one codeword at a time.
 */
#include "fec/dvbs2fec_dec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/bch.h"
#include "fec/dvbs2fec_enc.h"
#include "fec/dvbs2fec_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace sigmd_ldpc;

// ---------------------------------------------------------------------------
// Portable kernels: one lane at a time, the definition the vector kernels match.

namespace sigmd_ldpc {

namespace {

inline int sat8(int v)
{
    return std::clamp(v, -128, 127);
}

// Combines two magnitudes into the smaller one less a correction chosen by their difference, and
// not below zero. Differences from 15 up share the last entry: box(20, 3) uses index 15, box(9, 7)
// index 2.
inline int box(int a, int b)
{
    const int d = std::abs(a - b);
    return std::max(0, std::min(a, b) - kCorrection[std::min(d, 15)]);
}

// Lane j reads position (j + shift) mod 360 of the column, built as a rotation by the two copies;
// with shift 358, lanes 0 and 1 take positions 358 and 359 and lane 2 takes position 0. The
// columns stay as they are: the new values are left in g for run_row to scatter.
void check_portable(int8_t* g, int8_t* m, int len, const int8_t* columns, const int32_t* offset,
                    const int32_t* shift)
{
    for (int e = 0; e < len; ++e) {
        const int8_t* src = columns + offset[e];
        int8_t* dst = g + e * kSlot;
        std::memcpy(dst, src + shift[e], kLanes - shift[e]);
        std::memcpy(dst + kLanes - shift[e], src, shift[e]);
    }
    for (int j = 0; j < kLanes; ++j)
        check_lane(g + j, m + j, len, kSlot);
}

// Undoes the rotation of the gather, then refreshes the copy of the first lanes behind the slot,
// so that a read running past lane 359 carries on at lane 0.
void scatter_portable(int8_t* dst, int8_t* src, int shift)
{
    std::memcpy(dst + shift, src, kLanes - shift);
    std::memcpy(dst, src + kLanes - shift, shift);
    std::memcpy(dst + kLanes, dst, kCopy);
}

// Adds the change made by a further circulant of the same row, measured from the value that all of
// them started with. Both steps saturate, so a large sum sticks at the limit instead of changing
// sign.
void accumulate_portable(int8_t* column, const int8_t* updated, const int8_t* saved)
{
    for (int j = 0; j < kLanes; ++j)
        column[j] = static_cast<int8_t>(sat8(column[j] + sat8(updated[j] - saved[j])));
    std::memcpy(column + kLanes, column, kCopy);
}

// Keeps the channel values small within the int8 range, which leaves room for the messages added
// to them.
void clamp_portable(int8_t* slot)
{
    for (int j = 0; j < kLanes; ++j)
        slot[j] = static_cast<int8_t>(std::clamp<int>(slot[j], -15, 15));
}

// A negative value is bit 1, and zero counts as bit 0. The 360 lanes give 45 bytes, first lane in
// the top bit.
void hard_portable(uint8_t* out, const int8_t* slot)
{
    for (int b = 0; b < 45; ++b) {
        unsigned v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 1) | (slot[8 * b + i] < 0 ? 1u : 0u);
        out[b] = static_cast<uint8_t>(v);
    }
}

} // namespace

// Updates one check in place: `in` holds the total value of each bit, msg what this check last
// added to it. The message for an edge combines all the other edges, so it joins a prefix over
// those before it with a suffix over those after it. Of four edges, edge 1 gets box(|v0|,
// box(|v3|, |v2|)), apart from the cap at 31. This keeps the work linear in the row length.
void check_lane(int8_t* in, int8_t* msg, int len, int stride)
{
    if (len < 2)  // rows are built with two circulants at least
        return;
    int v[kMaxRowLen], prefix[kMaxRowLen];
    int negative = 0;
    for (int e = 0; e < len; ++e) {
        // Takes out the check's own previous message, so that it does not reinforce itself.
        v[e] = sat8(in[e * stride] - msg[e * stride]);
        negative ^= v[e] < 0;
    }
    // Capping both ends of the chain at 31 limits the messages, as box starts from the smaller of
    // its inputs.
    prefix[0] = std::min(std::abs(v[0]), 31);
    for (int e = 1; e <= len - 2; ++e)
        prefix[e] = box(prefix[e - 1], std::abs(v[e]));
    auto finish = [&](int e, int mag) {
        // The sign is the parity of the other edges' signs. With v negative on edges 0 and 2 only,
        // `negative` is 0; edge 0 flips it to 1 and gets a negative message, because one other
        // edge is negative.
        const int m = (negative ^ (v[e] < 0)) ? -mag : mag;
        msg[e * stride] = static_cast<int8_t>(m);
        in[e * stride] = static_cast<int8_t>(sat8(v[e] + m));
    };
    finish(len - 1, prefix[len - 2]);
    int suffix = std::min(std::abs(v[len - 1]), 31);
    for (int e = len - 2; e >= 1; --e) {
        finish(e, box(prefix[e - 1], suffix));
        suffix = box(suffix, std::abs(v[e]));
    }
    finish(0, suffix);
}

void kernels_portable(kernel_set* k)
{
    k->name = "portable";
    // Entries below 2 are not set; build_rows rejects rows that short.
    for (int len = 2; len <= kMaxRowLen; ++len)
        k->check[len] = check_portable;
    k->scatter = scatter_portable;
    k->accumulate = accumulate_portable;
    k->clamp = clamp_portable;
    k->hard = hard_portable;
}

} // namespace sigmd_ldpc

// ---------------------------------------------------------------------------
// Decoder

struct dvbs2_fec_dec {
    int32_t mode;
    int32_t n, K, M;
    int32_t q;            // check rows, both parity parts
    // The last q2 rows have one parity circulant each; the q - q2 rows before them form the
    // accumulator chain.
    int32_t q2;
    int32_t groups;       // n / 360
    int32_t info_groups;  // K / 360
    int32_t max_row_len;
    int32_t* row_len;
    // Has q + 1 entries, the last one being the circulant total.
    int32_t* row_first;   // first circulant of each row
    int32_t* circ_col;    // column slot offset (group x kSlot)
    int32_t* circ_shift;
    int32_t circ_count;
    int32_t col0_index;   // row 0's circulant whose lane 0 is no edge of the code
    // Kept from one iteration to the next and cleared for each codeword.
    int8_t* messages;     // one slot per circulant
    int8_t* columns;      // one slot per group
    int8_t* gathered;     // kMaxRowLen slots
    int8_t* scatter_save; // 2 slots
    uint8_t* hard;        // n / 8 bytes
    int8_t* soft;         // n values: quantised or reordered input
    float* soft_float;    // n values (mode 2)
    uint8_t* bits;        // n hard bits of a reference decoder
    bch_dec* bch;
    // Starts as zeros, so the minimum stays 0 and checks start at once until sixteen codewords
    // have been decoded.
    int32_t history[16];  // iterations of the last 16 codewords
    int32_t history_index;
    ldpc_ref_dec* ref;
    kernel_set kernels;
};

namespace {

struct Circulant {
    int32_t group;
    int32_t shift;
};

struct Placement {
    int32_t row;
    int32_t shift;
};

// Check row of address x and the shift of its circulant: lane j of the row
// reaches position (j + shift) mod 360 of the group.
inline Placement place(uint32_t x, int q1, int q2)
{
    // The address names the check of the group's bit 0, and bit i lies i lanes further on, so the
    // shift is the lane negated modulo 360. With q1 = 90, x = 185 gives row 5, lane 2 and shift
    // 358, and lane 2 then reaches position (2 + 358) mod 360 = 0.
    const uint32_t first_part = 360u * q1;
    if (x < first_part)
        return {static_cast<int32_t>(x % q1), static_cast<int32_t>((360 - x / q1 % 360) % 360)};
    // Addresses past the first part count through the last q2 rows in the same way.
    const uint32_t y = x - first_part;
    return {static_cast<int32_t>(q1 + y % q2), static_cast<int32_t>((360 - y / q2 % 360) % 360)};
}

void choose_kernels(kernel_set* k)
{
#if defined(__x86_64__) || defined(__i386__)
    // Tested from the widest instruction set down, since a processor with AVX2 also reports the
    // older ones.
    const uint32_t cpu = sigmd_get_cpu_flags();
    if (cpu & SIGMD_CPU_AVX2)
        kernels_avx2(k);
    else if (cpu & SIGMD_CPU_SSSE3)
        kernels_ssse3(k);
    else if (cpu & SIGMD_CPU_SSE2)
        kernels_sse2(k);
    else
        kernels_portable(k);
#else
    kernels_portable(k);
#endif
}

// The circulant lists of the rows, in the order they are added: information
// groups ascending with each group's addresses in table order (repeats dropped),
// then the parity circulants. Returns false for rows that break the limits.
bool build_rows(dvbs2_fec_dec* d, const ldpc_code* code)
{
    const int q = code->q, q2 = code->q2, q1 = q - q2;
    const int kg = d->info_groups;
    // With a second parity part the table has one more entry behind each group's addresses, which
    // both passes over the table step across.
    const int row_end = q2 > 0 ? 1 : 0;
    int addresses = 0;
    for (int c = 0; c < code->class_count; ++c)
        addresses += code->classes[c].groups * code->classes[c].degree;
    const int bound = addresses + 2 * q;

    // The counts are upper bounds, because append may drop repeats. tmp gets room for each address
    // plus two parity circulants a row, and is packed without gaps at the end.
    auto* count = static_cast<int32_t*>(sigmd_mallocz((q + 1) * sizeof(int32_t)));
    auto* tmp = static_cast<Circulant*>(sigmd_malloc(bound * sizeof(Circulant)));
    d->row_len = static_cast<int32_t*>(sigmd_mallocz(q * sizeof(int32_t)));
    d->row_first = static_cast<int32_t*>(sigmd_mallocz((q + 1) * sizeof(int32_t)));
    bool ok = count && tmp && d->row_len && d->row_first;

    // Room per row: its addresses and its parity circulants.
    const uint16_t* x = code->table;
    for (int c = 0; ok && c < code->class_count; ++c) {
        for (int g = 0; g < code->classes[c].groups; ++g, x += row_end)
            for (int a = 0; a < code->classes[c].degree; ++a, ++x)
                ++count[place(*x, q1, q2).row];
    }
    if (ok) {
        int at = 0;
        for (int r = 0; r < q; ++r) {
            d->row_first[r] = at;
            at += count[r] + (r < q1 ? 2 : 1);
        }
    }
    // A repeated pair would count the same edges twice. The same group with another shift is a
    // circulant of its own and lands next to the earlier ones, because groups are added in
    // ascending order; run_row depends on this adjacency.
    auto append = [&](int r, Circulant c) {
        Circulant* row = tmp + d->row_first[r];
        for (int i = 0; i < d->row_len[r]; ++i)
            if (row[i].group == c.group && row[i].shift == c.shift)
                return;
        row[d->row_len[r]++] = c;
    };
    x = code->table;
    int group = 0;
    for (int c = 0; ok && c < code->class_count; ++c) {
        for (int g = 0; g < code->classes[c].groups; ++g, ++group, x += row_end) {
            for (int a = 0; a < code->classes[c].degree; ++a, ++x) {
                const Placement p = place(*x, q1, q2);
                append(p.row, Circulant{group, p.shift});
            }
        }
    }
    if (ok) {
        for (int r = 0; r < q1; ++r) {
            append(r, Circulant{kg + r, 0});
            // Links each parity bit to the one before it in natural order. For r > 0 that is the
            // same lane of the previous group. Row 0 needs the last chained group one lane back,
            // hence shift 359: lane 5 meets position 4, while lane 0 meets position 359, the extra
            // edge that fix_lane0 takes out again.
            append(r, r > 0 ? Circulant{kg + r - 1, 0} : Circulant{kg + q1 - 1, 359});
        }
        // Rows of the second part are not chained, so each check meets just its own parity bit.
        for (int r = q1; r < q; ++r)
            append(r, Circulant{kg + r, 0});
        d->col0_index = d->row_len[0] - 1;  // the last circulant added to row 0
        d->max_row_len = 0;
        int total = 0;
        for (int r = 0; r < q; ++r) {
            d->max_row_len = std::max(d->max_row_len, d->row_len[r]);
            // check_lane needs at least two edges to form a message.
            ok = ok && d->row_len[r] >= 2;
            total += d->row_len[r];
        }
        // Check (0, 0) needs two true edges besides the one lane 0 does not have.
        ok = ok && d->max_row_len <= kMaxRowLen && d->row_len[0] >= 3;
        d->circ_count = total;
    }
    if (ok) {
        d->circ_col = static_cast<int32_t*>(sigmd_malloc(d->circ_count * sizeof(int32_t)));
        d->circ_shift = static_cast<int32_t*>(sigmd_malloc(d->circ_count * sizeof(int32_t)));
        ok = d->circ_col && d->circ_shift;
    }
    if (ok) {
        int at = 0;
        for (int r = 0; r < q; ++r) {
            const Circulant* row = tmp + d->row_first[r];
            // From here on row_first counts in the packed arrays, so the row's place in tmp is
            // read first.
            d->row_first[r] = at;
            for (int i = 0; i < d->row_len[r]; ++i, ++at) {
                d->circ_col[at] = row[i].group * kSlot;
                d->circ_shift[at] = row[i].shift;
            }
        }
        d->row_first[q] = at;
    }
    sigmd_free(count);
    sigmd_free(tmp);
    return ok;
}

#if defined(__SSE2__)
// 16 x 16 bytes: byte k of row i moves to byte i of row k.
inline void transpose16(__m128i* x)
{
    // Each round doubles the number of successive rows joined in a register, from 2 to 4 to 8 to
    // 16, while the columns it covers halve.
    __m128i s[16], t[16];
    for (int m = 0; m < 8; ++m) {  // rows 2m, 2m + 1: columns 0..7, then 8..15
        s[m] = _mm_unpacklo_epi8(x[2 * m], x[2 * m + 1]);
        s[m + 8] = _mm_unpackhi_epi8(x[2 * m], x[2 * m + 1]);
    }
    for (int h = 0; h < 16; h += 8) {  // rows 4p..4p + 3 of four columns each
        for (int p = 0; p < 4; ++p) {
            t[h + p] = _mm_unpacklo_epi16(s[h + 2 * p], s[h + 2 * p + 1]);
            t[h + 4 + p] = _mm_unpackhi_epi16(s[h + 2 * p], s[h + 2 * p + 1]);
        }
    }
    for (int c = 0; c < 16; c += 4) {  // columns c..c + 3: rows 0..7 and 8..15, then whole
        const __m128i a = _mm_unpacklo_epi32(t[c], t[c + 1]), b = _mm_unpackhi_epi32(t[c], t[c + 1]);
        const __m128i e = _mm_unpacklo_epi32(t[c + 2], t[c + 3]), f = _mm_unpackhi_epi32(t[c + 2], t[c + 3]);
        x[c] = _mm_unpacklo_epi64(a, e);
        x[c + 1] = _mm_unpackhi_epi64(a, e);
        x[c + 2] = _mm_unpacklo_epi64(b, f);
        x[c + 3] = _mm_unpackhi_epi64(b, f);
    }
}
#endif

// Natural parity order: bit r + q j goes to lane j of parity group r, a byte transpose
// of 360 rows of q into q slots; by 16 x 16 blocks where SSE2 is there.
void load_natural_parity(int8_t* parity, const int8_t* soft, int q)
{
    const auto* in = reinterpret_cast<const uint8_t*>(soft);
    int j = 0;
#if defined(__SSE2__)
    // 360 is 22 * 16 + 8, so this covers lanes 0 to 351 and the plain loop below takes the last
    // eight. Groups beyond the last multiple of 16 are copied byte by byte.
    for (; j + 16 <= kLanes; j += 16) {
        int r = 0;
        for (; r + 16 <= q; r += 16) {
            __m128i x[16];
            for (int i = 0; i < 16; ++i)
                x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + static_cast<size_t>(j + i) * q + r));
            transpose16(x);
            for (int k = 0; k < 16; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(parity + (r + k) * kSlot + j), x[k]);
        }
        for (; r < q; ++r)
            for (int i = 0; i < 16; ++i)
                parity[r * kSlot + j + i] = static_cast<int8_t>(in[static_cast<size_t>(j + i) * q + r]);
    }
#endif
    for (; j < kLanes; ++j)
        for (int r = 0; r < q; ++r)
            parity[r * kSlot + j] = static_cast<int8_t>(in[static_cast<size_t>(j) * q + r]);
}

void load_columns(dvbs2_fec_dec* d, const int8_t* soft, bool internal)
{
    // In internal order the parity already lies group after group like the information bits, so
    // the whole word can be copied directly.
    const int direct = internal ? d->groups : d->info_groups;
    for (int g = 0; g < direct; ++g)
        std::memcpy(d->columns + g * kSlot, soft + 360 * g, kLanes);
    if (!internal)
        load_natural_parity(d->columns + static_cast<size_t>(d->info_groups) * kSlot, soft + d->K, d->q);
    for (int g = 0; g < d->groups; ++g) {
        int8_t* slot = d->columns + g * kSlot;
        // Clamping comes before the copy, so that the repeated lanes hold the clamped values too.
        d->kernels.clamp(slot);
        std::memcpy(slot + kLanes, slot, kCopy);
    }
}

// Check (0, 0) has no edge to the last parity bit, which lane 0 of the row's
// wrapping parity circulant would give it: the kernel ran that lane with the
// extra edge, so it is recomputed here over the true edges, and the extra edge
// leaves its column and message as they were.
void fix_lane0(dvbs2_fec_dec* d, int8_t* g, int8_t* m, const int8_t* g0, const int8_t* m0, int len)
{
    // The true edges are packed together so that check_lane can run over them with stride 1. At
    // least two remain, since build_rows demands three circulants in row 0.
    int8_t in[kMaxRowLen], msg[kMaxRowLen];
    int k = 0;
    for (int e = 0; e < len; ++e) {
        if (e == d->col0_index)
            continue;
        in[k] = g0[e];
        msg[k] = m0[e];
        ++k;
    }
    check_lane(in, msg, k, 1);
    k = 0;
    for (int e = 0; e < len; ++e) {
        if (e == d->col0_index) {
            // The scatter writes this lane back to the last chained parity bit, so restoring the
            // old value leaves that bit unchanged. A zero message means that nothing is subtracted
            // from it in the next iteration.
            g[e * kSlot] = g0[e];
            m[e * kSlot] = 0;
            continue;
        }
        g[e * kSlot] = in[k];
        m[e * kSlot] = msg[k];
        ++k;
    }
}

void run_row(dvbs2_fec_dec* d, int r)
{
    const kernel_set& k = d->kernels;
    const int len = d->row_len[r], first = d->row_first[r];
    const int32_t* col = d->circ_col + first;
    const int32_t* shift = d->circ_shift + first;
    int8_t* g = d->gathered;
    int8_t* m = d->messages + static_cast<size_t>(first) * kSlot;
    int8_t g0[kMaxRowLen], m0[kMaxRowLen];
    if (r == 0) {
        // Saved before the kernel runs, because it overwrites the messages in place.
        for (int e = 0; e < len; ++e) {
            g0[e] = d->columns[col[e] + shift[e]];  // lane 0 reads position shift
            m0[e] = m[e * kSlot];
        }
    }
    k.check[len](g, m, len, d->columns, col, shift);
    if (r == 0)
        fix_lane0(d, g, m, g0, m0, len);
    // A column group that several circulants of the row reach takes the sum of
    // their message changes.
    for (int e = 0; e < len;) {
        int f = e + 1;
        while (f < len && col[f] == col[e])
            ++f;
        int8_t* column = d->columns + col[e];
        if (f == e + 1) {
            k.scatter(column, g + e * kSlot, shift[e]);
        } else {
            int8_t* saved = d->scatter_save;
            int8_t* update = d->scatter_save + kSlot;
            // All circulants of the group started from the same column values. If a position held
            // 10 and two circulants make it 14 and 7, the first scatter stores 14 and accumulate
            // adds 7 - 10, giving 11; a second plain scatter would lose the first change.
            std::memcpy(saved, column, kSlot);
            k.scatter(column, g + e * kSlot, shift[e]);
            for (int h = e + 1; h < f; ++h) {
                k.scatter(update, g + h * kSlot, shift[h]);
                k.accumulate(column, update, saved);
            }
        }
        e = f;
    }
}

void hard_decide(dvbs2_fec_dec* d, uint8_t* out, int groups)
{
    for (int g = 0; g < groups; ++g)
        d->kernels.hard(out + 45 * g, d->columns + g * kSlot);
}

void pack_bits(uint8_t* out, const uint8_t* bits, int n)
{
    for (int i = 0; i < n / 8; ++i) {
        unsigned v = 0;
        for (int b = 0; b < 8; ++b)
            v = (v << 1) | (bits[8 * i + b] & 1u);
        out[i] = static_cast<uint8_t>(v);
    }
}

int decode_reference(dvbs2_fec_dec* d, uint8_t* out, int* iterations, const int8_t* soft, const float* llr,
                     int max_iterations, bool internal)
{
    const int K = d->K, q = d->q;
    const bool group_major = internal || d->q2 > 0;
    int result;
    if (d->mode == DVBS2_FEC_REF_FLOAT) {
        // Natural parity order, values in nats.
        float* x = d->soft_float;
        // For a code with a second parity part ldpc_ref_init builds the matrix group-major in any
        // case, so the parity only has to move for the other codes.
        const bool reorder = group_major && d->q2 == 0;
        // Integer input is scaled so that 31 stands for 12.0, the inverse of the scaling in
        // dvbs2_fec_decode_float.
        auto value = [&](int i) { return llr ? llr[i] : static_cast<float>(soft[i]) * (12.0f / 31.0f); };
        for (int i = 0; i < K; ++i)
            x[i] = value(i);
        for (int r = 0; r < q; ++r)
            for (int j = 0; j < 360; ++j)
                x[K + r + q * j] = value(K + (reorder ? 360 * r + j : r + q * j));
        result = ldpc_decode_ref_float(d->ref, d->bits, iterations, x, max_iterations);
    } else {
        // Group-major parity order.
        int8_t* x = d->soft;
        std::memcpy(x, soft, K);
        for (int r = 0; r < q; ++r)
            for (int j = 0; j < 360; ++j)
                x[K + 360 * r + j] = soft[K + (group_major ? 360 * r + j : r + q * j)];
        result = d->mode == DVBS2_FEC_REF_LAYERED
                     ? ldpc_decode_ref_layered_int(d->ref, d->bits, iterations, x, max_iterations)
                     : ldpc_decode_ref_int(d->ref, d->bits, iterations, x, max_iterations);
    }
    pack_bits(out, d->bits, K);
    return result;
}

} // namespace

dvbs2_fec_dec* dvbs2_fec_decode_init(int mode, const ldpc_code* code)
{
    if (mode < DVBS2_FEC_SIMD || mode > DVBS2_FEC_REF_LAYERED || ldpc_code_check(code) != 0)
        return nullptr;
    // The owner runs dvbs2_fec_decode_end if a later step fails, so the zeroed memory matters:
    // pointers not yet allocated must be null by then.
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> d{
        static_cast<dvbs2_fec_dec*>(sigmd_mallocz(sizeof(dvbs2_fec_dec)))};
    if (!d)
        return nullptr;
    d->mode = mode;
    d->groups = code->groups;
    d->q = code->q;
    d->q2 = code->q2;
    d->info_groups = code->groups - code->q;
    d->n = 360 * d->groups;
    d->K = 360 * d->info_groups;
    d->M = 360 * d->q;
    bool ok;
    if (mode != DVBS2_FEC_SIMD) {
        d->soft = static_cast<int8_t*>(sigmd_malloc(d->n));
        d->bits = static_cast<uint8_t*>(sigmd_malloc(d->n));
        d->soft_float = mode == DVBS2_FEC_REF_FLOAT ? static_cast<float*>(sigmd_malloc(d->n * sizeof(float)))
                                                    : nullptr;
        // The float decoder takes parity in natural order and the integer ones group-major, which
        // is what the last argument selects.
        ok = d->soft && d->bits && (mode != DVBS2_FEC_REF_FLOAT || d->soft_float) &&
             ldpc_ref_init(&d->ref, code, mode != DVBS2_FEC_REF_FLOAT) == 0;
    } else {
        const s2_bch_code& b = s2_bch_codes[code->bch_code];
        // Must come before the allocations, since circ_count sizes the messages.
        ok = build_rows(d.get(), code);
        if (ok) {
            d->bch = bch_dec_init(b.m, b.prim_poly, b.t);
            d->messages = static_cast<int8_t*>(sigmd_mallocz(static_cast<size_t>(d->circ_count) * kSlot));
            d->columns = static_cast<int8_t*>(sigmd_mallocz(static_cast<size_t>(d->groups) * kSlot));
            d->gathered = static_cast<int8_t*>(sigmd_mallocz(kMaxRowLen * kSlot));
            d->scatter_save = static_cast<int8_t*>(sigmd_mallocz(2 * kSlot));
            d->hard = static_cast<uint8_t*>(sigmd_mallocz(d->n / 8 + 64));
            d->soft = static_cast<int8_t*>(sigmd_malloc(d->n));
            ok = d->bch && d->messages && d->columns && d->gathered && d->scatter_save && d->hard && d->soft;
        }
        choose_kernels(&d->kernels);
    }
    return ok ? d.release() : nullptr;
}

void dvbs2_fec_decode_end(dvbs2_fec_dec* dec)
{
    if (!dec)
        return;
    sigmd_free(dec->row_len);
    sigmd_free(dec->row_first);
    sigmd_free(dec->circ_col);
    sigmd_free(dec->circ_shift);
    sigmd_free(dec->messages);
    sigmd_free(dec->columns);
    sigmd_free(dec->gathered);
    sigmd_free(dec->scatter_save);
    sigmd_free(dec->hard);
    sigmd_free(dec->soft);
    sigmd_free(dec->soft_float);
    sigmd_free(dec->bits);
    bch_dec_end(dec->bch);
    ldpc_ref_free(dec->ref);
    sigmd_free(dec);
}

// Runs iterations until the check function returns 0 or the limit is reached, and returns its last
// result. The reference modes use neither the check function nor full_word.
int dvbs2_fec_decode_cb(dvbs2_fec_dec* dec, uint8_t* out, int* iterations, const int8_t* soft, int max_iterations,
                        int internal_order, dvbs2_fec_check_fn check, void* user, int full_word)
{
    max_iterations = std::max(max_iterations, 0);
    // Codes with a second parity part are taken as internal order whatever the caller passes.
    const bool internal = internal_order != 0 || dec->q2 > 0;
    if (dec->mode != DVBS2_FEC_SIMD)
        return decode_reference(dec, out, iterations, soft, nullptr, max_iterations, internal);
    // The built-in check expects the decoder itself as its user pointer.
    if (!check) {
        check = bch_check_cb;
        user = dec;
    }

    load_columns(dec, soft, internal);
    std::memset(dec->messages, 0, static_cast<size_t>(dec->circ_count) * kSlot);
    const int fewest = *std::min_element(dec->history, dec->history + 16);
    // Checks cost time and rarely pass early, so they begin four iterations before the quickest of
    // the last 16 codewords. With fewest 12 and a limit of 50 the first check follows 8
    // iterations; with a limit of 5 it follows 4. A limit of 0 gives -1, so the input is checked
    // once without any iteration.
    const int first_check = std::min(max_iterations - 1, std::max(0, fewest - 4));
    // A check function that wants the parity bits as well needs full_word; otherwise only the
    // first K bits of the buffer are refreshed.
    const int checked_groups = full_word ? dec->groups : dec->info_groups;

    int result = -1, i = 0;
    for (;; ++i) {
        if (i >= first_check) {
            hard_decide(dec, dec->hard, checked_groups);
            // i counts finished iterations, so the last check comes after max_iterations of them.
            // Before that, any result other than 0 leads to another iteration.
            const int last = i >= max_iterations;
            result = check(user, dec->hard, dec->K, last);
            if (result == 0 || last)
                break;
        }
        for (int r = 0; r < dec->q; ++r)
            run_row(dec, r);
    }
    // The BCH check leaves the bits alone when it fails, so they are the final
    // decisions then too; another check may have changed them.
    if (result >= 0 || check == bch_check_cb)
        std::memcpy(out, dec->hard, dec->K / 8);
    else
        hard_decide(dec, out, dec->info_groups);
    *iterations = i;
    // Words that ran to the limit are recorded too; as only the minimum is used, they cannot make
    // the first check earlier.
    dec->history[dec->history_index] = i;
    dec->history_index = (dec->history_index + 1) % 16;
    return result;
}

int dvbs2_fec_decode(dvbs2_fec_dec* dec, uint8_t* out, int* iterations, const int8_t* soft, int max_iterations,
                     int internal_order)
{
    return dvbs2_fec_decode_cb(dec, out, iterations, soft, max_iterations, internal_order, bch_check_cb, dec, 0);
}

int bch_check_cb(void* user, uint8_t* bits, int K, int last)
{
    const auto* dec = static_cast<const dvbs2_fec_dec*>(user);
    // Reference decoders are built without a BCH decoder and report failure here.
    if (!dec->bch)
        return -1;
    return bch_decode(dec->bch, bits, K, last);
}

int dvbs2_fec_decode_float(dvbs2_fec_dec* dec, uint8_t* out, int* iterations, const float* soft,
                           int max_iterations, int internal_order)
{
    if (dec->mode == DVBS2_FEC_REF_FLOAT) {
        return decode_reference(dec, out, iterations, nullptr, soft, std::max(max_iterations, 0),
                                internal_order != 0 || dec->q2 > 0);
    }
    for (int i = 0; i < dec->n; ++i) {
        // Scales 12.0 to 31 and rounds, so 3.0 becomes 7.75 and then 8. NaN turns into 0, which
        // favours neither bit value, and the limits keep large or infinite values within int8.
        const double v = std::nearbyint(static_cast<double>(soft[i]) * 31.0 / 12.0);
        dec->soft[i] = static_cast<int8_t>(std::isnan(v) ? 0 : std::clamp(v, -127.0, 127.0));
    }
    return dvbs2_fec_decode(dec, out, iterations, dec->soft, max_iterations, internal_order);
}

// n counts bytes of the reference, so 8 n soft values are read. A soft value of 0 counts as bit 0,
// as in the decoder's hard decisions.
int count_llr_bit_errors(const uint8_t* reference, const int8_t* soft, int n)
{
    int errors = 0;
    for (int i = 0; i < 8 * n; ++i) {
        const int bit = (reference[i / 8] >> (7 - i % 8)) & 1;
        errors += bit != (soft[i] < 0 ? 1 : 0);
    }
    return errors;
}

// ---------------------------------------------------------------------------
// Parity-check matrix of a code for the reference decoders

int ldpc_ref_init(ldpc_ref_dec** slot, const ldpc_code* code, int group_major)
{
    *slot = nullptr;
    if (ldpc_code_check(code) != 0)
        return -1;
    // Builds the same code as build_rows, but edge by edge: matrix row 360 r + j is lane j of
    // check row r.
    const int q = code->q, q2 = code->q2, q1 = q - q2;
    const int kg = code->groups - q, K = 360 * kg, n = 360 * code->groups;
    const bool gm = group_major || q2 > 0;
    const int row_end = q2 > 0 ? 1 : 0;
    sigmd::CRecord<ldpc_matrix, &ldpc_matrix_free> m;
    if (ldpc_matrix_init(m.get(), 360 * q, n) < 0)
        return -1;
    bool ok = true;
    const uint16_t* x = code->table;
    int group = 0;
    for (int c = 0; ok && c < code->class_count; ++c) {
        for (int g = 0; ok && g < code->classes[c].groups; ++g, ++group, x += row_end) {
            for (int a = 0; ok && a < code->classes[c].degree; ++a, ++x) {
                const uint32_t first_part = 360u * q1;
                int row, lane;
                if (*x < first_part) {
                    row = *x % q1;
                    lane = *x / q1;
                } else {
                    const uint32_t y = *x - first_part;
                    row = q1 + y % q2;
                    lane = y / q2;
                }
                // Bit i of the group meets the check i lanes after that of bit 0, wrapping at 360.
                // With lane 358, bits 0 and 1 meet lanes 358 and 359 and bit 2 meets lane 0.
                for (int i = 0; ok && i < 360; ++i)
                    ok = ldpc_matrix_add(m.get(), 360 * row + (lane + i) % 360, 360 * group + i) == 0;
            }
        }
    }
    for (int r = 0; ok && r < q; ++r) {
        for (int j = 0; ok && j < 360; ++j) {
            const int row = 360 * r + j;
            if (!gm) {
                // In natural order each check holds its own parity bit and the one before it; bit
                // 0 has no predecessor.
                const int p = r + q * j;
                ok = ldpc_matrix_add(m.get(), row, K + p) == 0 &&
                     (p == 0 || ldpc_matrix_add(m.get(), row, K + p - 1) == 0);
                continue;
            }
            ok = ldpc_matrix_add(m.get(), row, K + row) == 0;
            // The same chain in group-major order: the previous bit is 360 places back, or for row
            // 0 in the last chained group one lane back. Check (0, 0) has none, so no correction
            // like fix_lane0 is needed here.
            if (ok && r < q1 && (r > 0 || j > 0))
                ok = ldpc_matrix_add(m.get(), row, r > 0 ? K + row - 360 : K + 360 * (q1 - 1) + j - 1) == 0;
        }
    }
    ldpc_ref_dec* dec = ok ? ldpc_ref_create(m.get()) : nullptr;
    if (!dec)
        return -1;
    // One layer is thus the 360 checks of one row r, the unit that run_row also handles at once.
    dec->layer_rows = 360;
    *slot = dec;
    return 0;
}
