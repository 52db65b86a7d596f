/*
 * Turns coded groups into DTMB frames of complex samples, each a PN header followed by a
 * 3780-symbol body. dtmb_frame_init runs once, after the context's modes, lengths and level are
 * set, and fills the lookup tables. For each group dtmb_unpack_group turns the codewords into data
 * values; dtmb_build_frame then takes one frame's share through the time interleaver, adds the
 * system information and maps the result to points. Symbol values are direct indices into one
 * 116-entry point table, so the unpacking bases and the table layout have to agree.
 */
#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "dtmb/dtmb_internal.h"

namespace {

// I and Q of each 5-bit 32QAM value (6 x 6 grid without its corners).
constexpr int8_t kDtmbQam32[32][2] = {
    {-1, -1}, {-5, -3}, {1, -1},  {5, -3}, {-3, -1}, {-5, -1}, {3, -1}, {5, -1},
    {-1, 1},  {-5, 3},  {1, 1},   {5, 3},  {-3, 1},  {-5, 1},  {3, 1},  {5, 1},
    {-1, -3}, {-1, -5}, {1, -3},  {1, -5}, {-3, -3}, {-3, -5}, {3, -3}, {3, -5},
    {-1, 3},  {-1, 5},  {1, 3},   {1, 5},  {-3, 3},  {-3, 5},  {3, 3},  {3, 5},
};

// System-information index by constellation and code rate (M 240 or no interleaving).
constexpr uint8_t kDtmbSiIndex[5][3] = {{0, 0, 0}, {4, 5, 2}, {7, 8, 1}, {12, 12, 12}, {13, 14, 15}};

// Searches for the x whose Gray code x ^ (x >> 1) equals v, then centres it on zero in steps of 2:
// with 8 levels, v = 2 gives x = 3 and level -1.
int dtmb_gray_level(int v, int levels)
{
    int x = 0;
    while ((x ^ (x >> 1)) != v)
        ++x;
    return 2 * x + 1 - levels;
}

// Raw points of a square constellation of 2 x axis_bits bits at index base.
void dtmb_square(sigmd_cf32* out, int axis_bits)
{
    const int levels = 1 << axis_bits, bits = 2 * axis_bits;
    for (int v = 0; v < (1 << bits); ++v) {
        int vi = 0, vq = 0;
        for (int a = 0; a < axis_bits; ++a) {
            vi |= (v >> (bits - 1 - a) & 1) << a;
            vq |= (v >> (axis_bits - 1 - a) & 1) << a;
        }
        out[v] = {static_cast<float>(dtmb_gray_level(vi, levels)), static_cast<float>(dtmb_gray_level(vq, levels))};
    }
}

// Scales the set as a whole so that its RMS magnitude becomes scale; raw 16QAM has a mean power of
// 10, so f is scale / sqrt(10).
void dtmb_scale_points(sigmd_cf32* p, int n, double scale)
{
    double power = 0;
    for (int i = 0; i < n; ++i)
        power += static_cast<double>(p[i].re) * p[i].re + static_cast<double>(p[i].im) * p[i].im;
    const double f = scale / std::sqrt(power / n);
    for (int i = 0; i < n; ++i)
        p[i] = {static_cast<float>(p[i].re * f), static_cast<float>(p[i].im * f)};
}

// Steps from the start state run 0, 1, -1, 2, -2 up to mid-superframe, then mirror: in mode 0,
// frame 112 gives -56, and frame 113 folds to 111 and gives 56.
int dtmb_pn_offset(int header_mode, int f)
{
    const int half = header_mode == 0 ? 112 : 100, span = header_mode == 0 ? 224 : 200;
    if (f > half)
        f = span - f;
    if (f == 0)
        return 0;
    return f & 1 ? (f + 1) / 2 : -(f / 2);
}

struct DtmbPnReg {
    int width;
    uint32_t taps;  // bits XORed into the new bit 0
    uint32_t start;
    int period;
    int bits;
};

DtmbPnReg dtmb_pn_reg(int header_mode)
{
    switch (header_mode) {
    case 0: return {8, 1u << 7 | 1u << 5 | 1u << 4 | 1u << 0, 0xB0, 255, 420};
    case 1: return {10, 1u << 9 | 1u << 2, 512, 1023, 595};
    default: return {9, 1u << 8 | 1u << 7 | 1u << 6 | 1u << 1, 0x1F7, 511, 945};
    }
}

// The parity of the tapped bits enters at bit 0. A zero state would stay zero, so start has to be
// nonzero.
uint32_t dtmb_pn_step(const DtmbPnReg& r, uint32_t s)
{
    const uint32_t bit = static_cast<uint32_t>(__builtin_popcount(s & r.taps) & 1);
    return (s << 1 | bit) & ((1u << r.width) - 1);
}

} // namespace

// The byte sits in the high half of its entry and eight check bits in the low half: 0x01 gives
// 0x01FE. p[7] makes the parity of the whole word even.
const uint16_t* dtmb_nr_table()
{
    static const struct Table {
        uint16_t v[256];
        Table()
        {
            for (int b = 0; b < 256; ++b) {
                int x[8];
                for (int i = 0; i < 8; ++i)
                    x[i] = b >> (7 - i) & 1;
                int p[8], all = 0;
                for (int i = 0; i < 7; ++i) {
                    auto X = [&](int d) { return x[(i + d) % 7]; };
                    p[i] = X(0) ^ X(1) ^ X(3) ^ X(6) ^ x[7] ^ ((X(3) ^ X(5)) & (X(1) ^ X(2))) ^
                           ((X(1) ^ X(2) ^ X(3) ^ X(5)) & (X(0) ^ X(4)));
                    all ^= p[i];
                }
                for (int i = 0; i < 8; ++i)
                    all ^= x[i];
                p[7] = all;
                int word = b << 8;
                for (int i = 0; i < 8; ++i)
                    word |= p[i] << (7 - i);
                v[b] = static_cast<uint16_t>(word);
            }
        }
    } table;
    return table.v;
}

void dtmb_build_si_words(uint32_t* out)
{
    uint32_t rows[32];
    rows[0] = 1u << 31;
    // Sylvester recursion on quadrants: top-left, top-right and bottom-left copy the
    // block, bottom-right inverts it.
    for (int size = 1; size < 32; size *= 2)
        for (int k = 0; k < size; ++k) {
            // Only the top size bits of a row are filled so far; from the single 1, size = 1 gives
            // the rows 11 and 10.
            const uint32_t top = rows[k] & ~(~0u >> size);
            rows[k] = top | top >> size;
            rows[k + size] = top | (~top & ~(~0u >> size)) >> size;
        }
    uint32_t p = 0, s = 1;
    for (int i = 0; i < 31; ++i) {
        p |= (s & 1) << (31 - i);
        const uint32_t fb = (s ^ s >> 1 ^ s >> 2 ^ s >> 4) & 1;
        s = s >> 1 | fb << 4;
    }
    for (int k = 0; k < 32; ++k) {
        out[k] = rows[k] ^ p;
        // The complement of out[k], so adding 32 to an index inverts the word.
        out[32 + k] = ~rows[k] ^ p;
    }
}

void dtmb_build_points(sigmd_cf32* out, double scale)
{
    // The sets start at 0, 4, 20 and 52, the bases that dtmb_unpack_group adds. Each is scaled
    // alone, so all share one RMS.
    dtmb_square(out, 1);
    dtmb_square(out + 4, 2);
    for (int v = 0; v < 32; ++v)
        out[20 + v] = {static_cast<float>(kDtmbQam32[v][0]), static_cast<float>(kDtmbQam32[v][1])};
    dtmb_square(out + 52, 3);
    dtmb_scale_points(out, 4, scale);
    dtmb_scale_points(out + 4, 16, scale);
    dtmb_scale_points(out + 20, 32, scale);
    dtmb_scale_points(out + 52, 64, scale);
}

uint32_t dtmb_pn_start_state(int header_mode, int f)
{
    const DtmbPnReg r = dtmb_pn_reg(header_mode);
    int steps = header_mode == 1 ? 0 : dtmb_pn_offset(header_mode, f);
    // Turns a backward offset into forward steps: in mode 0, offset -1 becomes 254 steps of the
    // 255-state cycle.
    if (steps < 0)
        steps += r.period;
    uint32_t s = r.start;
    for (int i = 0; i < steps; ++i)
        s = dtmb_pn_step(r, s);
    return s;
}

int dtmb_build_pn(uint8_t* out, int header_mode, int* stride)
{
    const DtmbPnReg r = dtmb_pn_reg(header_mode);
    const int count = header_mode == 0 ? 225 : header_mode == 1 ? 1 : 200;
    *stride = (r.bits + 7) / 8;
    // Bits are only ORed in below, so the rows have to start at zero.
    std::memset(out, 0, static_cast<size_t>(count * *stride));
    for (int f = 0; f < count; ++f) {
        uint32_t s = dtmb_pn_start_state(header_mode, f);
        uint8_t* row = out + f * *stride;
        for (int i = 0; i < r.bits; ++i) {
            row[i / 8] = static_cast<uint8_t>(row[i / 8] | (s >> (r.width - 1) & 1) << (7 - i % 8));
            s = dtmb_pn_step(r, s);
        }
    }
    return count;
}

void dtmb_carrier_positions(uint16_t* out)
{
    static const int kSiAt[4] = {0, 140, 279, 419};
    uint16_t seq[DTMB_BODY];
    bool si[DTMB_BODY] = {};
    // Spreads the 36 leading body symbols four to a run of 420 positions: q = 5 lands on 420 + 140
    // = 560.
    for (int q = 0; q < 36; ++q) {
        const int n = 420 * (q / 4) + kSiAt[q % 4];
        seq[n] = static_cast<uint16_t>(q);
        si[n] = true;
    }
    int d = 36;
    for (int n = 0; n < DTMB_BODY; ++n)
        if (!si[n])
            seq[n] = static_cast<uint16_t>(d++);
    // Reverses the mixed-radix digits 7, 5, 2, 2, 3, 3, 3 of n: 1 goes to 540 and 7 to 108. The
    // radices multiply to 3780, so each slot is written once.
    for (int n = 0; n < DTMB_BODY; ++n) {
        int r = n;
        const int d0 = r % 7;
        r /= 7;
        const int d1 = r % 5;
        r /= 5;
        const int d2 = r % 2;
        r /= 2;
        const int d3 = r % 2;
        r /= 2;
        const int d4 = r % 3;
        r /= 3;
        const int d5 = r % 3;
        const int d6 = r / 3;
        out[540 * d0 + 108 * d1 + 54 * d2 + 27 * d3 + 9 * d4 + 3 * d5 + d6] = seq[n];
    }
}

int dtmb_frame_init(dtmb_context* s)
{
    dtmb_nr_table();
    dtmb_build_si_words(s->si_words);
    dtmb_build_points(s->points_sc, s->level);
    // An unscaled sum of 3780 points raises the RMS by sqrt(3780), which this division takes out
    // beforehand.
    dtmb_build_points(s->points_mc, s->level / std::sqrt(3780.0));
    s->pn_count = dtmb_build_pn(s->pn, s->header_mode, &s->pn_stride);
    s->header_amp = s->header_mode == 1 ? static_cast<float>(s->level / std::sqrt(2.0)) : s->level;
    const double b2 = static_cast<double>(s->header_amp) * s->header_amp;
    const double l2 = static_cast<double>(s->level) * s->level;
    s->pilot = static_cast<float>(
        std::sqrt((b2 * s->header_len + l2 * DTMB_BODY) / (s->header_len + DTMB_BODY) / 39.81));
    if (s->carrier_mode) {
        s->fft.reset(fft_init(DTMB_BODY, FFT_FLAG_INVERSE));
        if (!s->fft)
            return -1;
        uint16_t positions[DTMB_BODY];
        dtmb_carrier_positions(positions);
        const uint16_t* perm = fft_get_perm(s->fft.get());
        // Folds the transform's input permutation into the map, so dtmb_build_frame can write
        // points straight into transform order.
        for (int k = 0; k < DTMB_BODY; ++k)
            s->carrier_map[perm[k]] = positions[k];
    }
    // The interleaver starts filled with the randomizer's sequence continued.
    dtmb_prbs_bytes(s->ti_memory, DTMB_TI_MEMORY, DTMB_RAND_TABLE);
    // Constellation 0 interleaves single bits that are packed into bytes afterwards, so its fill
    // has to be 0 or 1. The others start with 0..3, the 4QAM points.
    const uint8_t mask = s->constellation == 0 ? 1 : 3;
    for (int i = 0; i < DTMB_TI_MEMORY; ++i)
        s->ti_memory[i] &= mask;
    return 0;
}

namespace {

// Whole groups of bytes to values of `Bits` bits, first bits most significant: 8 values
// of 5 bits from 5 bytes, 4 of 6 from 3, 2 of 4 from 1, 4 of 2 from 1.
template <int Bits>
void dtmb_unpack_values(uint8_t* out, const uint8_t* in, int n, int base)
{
    constexpr int per = Bits == 5 ? 8 : Bits == 6 ? 4 : 8 / Bits, group = per * Bits / 8;
    constexpr uint32_t mask = (1u << Bits) - 1;
    for (int i = 0; i < n; i += per, in += group) {
        uint64_t v = 0;
#pragma GCC unroll 8
        for (int j = 0; j < group; ++j)
            v = v << 8 | in[j];
#pragma GCC unroll 8
        // The first value comes from the highest bits: with 5 bits and base 20, a first byte of
        // 0xF8 gives 20 + 31 = 51.
        for (int j = 0; j < per; ++j)
            out[i + j] = static_cast<uint8_t>(base + (v >> ((per - 1 - j) * Bits) & mask));
    }
}

} // namespace

void dtmb_unpack_group(dtmb_context* s)
{
    const int n = s->o * DTMB_DATA;
    const uint8_t* in = s->codewords;
    switch (s->constellation) {
    case 0: dtmb_unpack_values<1>(s->data, in, n, 0); break;
    case 1: dtmb_unpack_values<2>(s->data, in, n, 0); break;
    case 2: dtmb_unpack_values<4>(s->data, in, n, 4); break;
    case 3: dtmb_unpack_values<5>(s->data, in, n, 20); break;
    default: dtmb_unpack_values<6>(s->data, in, n, 52); break;
    }
}

void dtmb_build_frame(dtmb_context* s)
{
    uint8_t* body = s->body;
    uint8_t* data = body + 36;
    std::memcpy(data, s->data + s->frame_in_group * DTMB_DATA, DTMB_DATA);

    if (s->ti_m) {
        // Branch by branch: the branches are independent delay lines, and each one's
        // cells then lie in sequence.
        constexpr int kRows = DTMB_DATA / DTMB_TI_BRANCHES;
        const int m = s->ti_m;
        // Branch 0 has no delay. Branch b keeps b * m cells, stored after the lines of the lower
        // branches, hence the offset m * b * (b - 1) / 2.
        for (int b = 1; b < DTMB_TI_BRANCHES; ++b) {
            uint8_t* line = s->ti_memory + m * b * (b - 1) / 2;
            const int len = b * m;
            const int pos = s->ti_pos[b];
            // The rows up to the line's end, then the rest from its start.
            const int first = len - pos < kRows ? len - pos : kRows;
            uint8_t* cell = data + b;
            for (int r = 0; r < first; ++r, cell += DTMB_TI_BRANCHES) {
                // line[pos] is the branch's oldest cell; the swap sends it and stores the new one
                // in its place.
                const uint8_t v = line[pos + r];
                line[pos + r] = *cell;
                *cell = v;
            }
            // One wrap is enough, since even the shortest line, 240 cells, is longer than the 72
            // rows.
            for (int r = first; r < kRows; ++r, cell += DTMB_TI_BRANCHES) {
                const uint8_t v = line[r - first];
                line[r - first] = *cell;
                *cell = v;
            }
            // With len = 240 and pos = 216, 24 rows reach the end and 48 wrap, leaving pos = 48.
            // An exact fit goes to 0, so pos stays below len.
            s->ti_pos[b] = static_cast<uint16_t>(first < kRows ? kRows - first : pos + kRows == len ? 0 : pos + kRows);
        }
    }

    if (s->constellation == 0) {
        const uint16_t* nr = dtmb_nr_table();
        // Eight interleaved bits become eight 2-bit values in the same cells, so all are read
        // before the first is overwritten.
        for (int run = 0; run < DTMB_DATA / 8; ++run) {
            uint8_t* p = data + 8 * run;
            int b = 0;
            for (int j = 0; j < 8; ++j)
                b = b << 1 | p[j];
            const int w = nr[b];
            for (int j = 0; j < 8; ++j)
                p[j] = static_cast<uint8_t>(w >> (14 - 2 * j) & 3);
        }
    }

    std::memset(body, s->carrier_mode ? 3 : 0, 4);
    int idx;
    // The first frame of a superframe sends word 3 or its complement 35. Others describe the
    // modes: constellation 4, rate 0 and interleaver mode 1 give 13 + 32 = 45.
    if (s->frame_index == 0)
        idx = s->toggle ? 3 : 35;
    else
        idx = kDtmbSiIndex[s->constellation][s->code_rate] + (s->interleaver_mode == 1 ? 32 : 0);
    const uint32_t word = s->si_words[idx];
    for (int j = 0; j < 32; ++j)
        body[4 + j] = static_cast<uint8_t>(3 * (word >> (31 - j) & 1));

    sigmd_cf32* out = s->frame.get() + s->frame_off;
    const int h = s->header_len;
    // Mode 1 stores one PN string for a superframe of 216 frames, so frame_index may pick a row
    // only when pn_count is above 1.
    const uint8_t* pn = s->pn + (s->pn_phase_change && s->pn_count > 1 ? s->frame_index : 0) * s->pn_stride;
    const float b = s->header_amp;
    for (int i = 0; i < h; ++i) {
        const float v = pn[i / 8] >> (7 - i % 8) & 1 ? -b : b;
        out[i] = {v, v};
    }
    sigmd_cf32* samples = out + h;
    if (s->carrier_mode) {
        for (int p = 0; p < DTMB_BODY; ++p)
            samples[p] = s->points_mc[body[s->carrier_map[p]]];
        fft_calc_inplace(s->fft.get(), samples);
    } else {
        for (int n = 0; n < DTMB_BODY; ++n)
            samples[n] = s->points_sc[body[n]];
        if (s->dual_pilot) {
            const int len = s->frame_len;
            float x = s->pilot;
            for (int i = 0; i + 1 < len; i += 2) {
                out[i].re += x;
                out[i + 1].re -= x;
            }
            if (len & 1) {
                out[len - 1].re += x;
                s->pilot = -x;
            }
        }
    }
}
