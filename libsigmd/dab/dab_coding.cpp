/*
 * Computes the tables, bit sequences and mode constants that DAB coding needs, writing them into
 * buffers the caller owns. The profile functions fill a list of puncturing indices, and
 * dab_conv_encode uses one of them per 32 input bits, with lookup tables that dab_conv_enc_tables
 * must have filled beforehand. dab_mode_get derives a mode's geometry, which dab_phase_ref_build
 * uses to check the carrier count. The one state kept between calls is the constant CRC table.
 */
#include "dab/dab_coding.h"

#include <array>
#include <initializer_list>

#include "dab/dab_tables.h"

namespace {

// Mother-code generators 133, 171, 145, 133 (octal) over a window whose bit 0 is the
// newest input bit.
constexpr unsigned kTaps[4] = {0x6D, 0x4F, 0x53, 0x6D};

int parity(unsigned v)
{
    return __builtin_parity(v);
}

// Position (0..15, first bit 0) of the k-th mother-code bit that mask t adds beyond the
// four x0 bits: x1 of input bits 1, 3, 2, 4, then x2, then x3.
constexpr int kExtra[12] = {1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15};

}  // namespace

void dab_conv_enc_tables(dab_conv_tables* tables)
{
    // Table t keeps the four x0 bits plus the first t entries of kExtra, so each table's kept set
    // contains that of the table before it. Table 4 keeps x0 and x1 of all four input bits, 8
    // output bits in all.
    for (int t = 0; t < 13; ++t) {
        bool keep[16] = {};
        for (int j = 0; j < 4; ++j)
            keep[4 * j] = true;
        for (int e = 0; e < t; ++e)
            keep[kExtra[e]] = true;
        for (unsigned i = 0; i < 1024; ++i) {
            unsigned v = 0;
            for (int j = 0; j < 4; ++j) {
                // The ten-bit index holds six old bits above four new ones. Shifting by 3 - j puts
                // new bit j at bit 0 with its six predecessors above it, as kTaps expects.
                const unsigned window = (i >> (3 - j)) & 0x7F;
                for (int x = 0; x < 4; ++x)
                    if (keep[4 * j + x])
                        v = v << 1 | static_cast<unsigned>(parity(window & kTaps[x]));
            }
            tables->t[t][i] = static_cast<uint16_t>(v);
        }
    }
}

namespace {

uint8_t* put(uint8_t* out, unsigned v, int n)
{
    for (int b = n - 1; b >= 0; --b)
        *out++ = (v >> b) & 1;
    return out;
}

}  // namespace

int dab_conv_encode(const dab_conv_tables* tables, uint8_t* out, const uint8_t* in, const uint8_t* pi, int count)
{
    uint8_t* const start = out;
    unsigned state = 0;  // the previous input byte
    for (int e = 0; e < count; ++e) {
        const int p = pi[e];
        // Each input byte is coded as two nibbles, and an odd index gives the extra kept bit to
        // the upper one. For p = 15, hi = 8 and lo = 7 give 12 + 11 = 23 bits per byte, or 92 per
        // entry, which is 4 * 15 + 32.
        const int hi = p / 2 + (p & 1), lo = p / 2;
        const uint16_t* th = tables->t[hi];
        const uint16_t* tl = tables->t[lo];
        for (int b = 0; b < 4; ++b) {
            const unsigned byte = *in++;
            out = put(out, th[((state & 0x3F) << 4) | (byte >> 4)], hi + 4);
            // The low two bits of the previous byte and the upper nibble of this one form the six
            // history bits of the lower nibble.
            out = put(out, tl[((state << 8) | byte) & 0x3FF], lo + 4);
            state = byte;
        }
    }
    // six zero tail bits: four through table 4, then the first half of another lookup
    out = put(out, tables->t[4][(state & 0x3F) << 4], 8);
    // Only two of these four new zeros belong to the tail. Table 4 gives two output bits per input
    // bit in order, so the upper four of its eight bits are the ones to keep.
    out = put(out, tables->t[4][(state & 0x03) << 8] >> 4, 4);
    return static_cast<int>(out - start);
}

void dab_freq_interleave_table(uint16_t* out, int k, int n)
{
    int b = 0, i = 0;
    // For a power-of-two n of 8 or more the recurrence visits each residue once in n steps, so no
    // bin repeats. With n = 2048 and k = 1536 it starts 511, 1010; bins outside 256..1792 and the
    // centre 1024 are skipped, which leaves k entries.
    for (int step = 0; step < n && i < k; ++step) {
        b = (13 * b + n / 4 - 1) % n;
        if (b >= (n - k) / 2 && b <= (n + k) / 2 && b != n / 2)
            out[i++] = static_cast<uint16_t>(b);
    }
}

void dab_prbs_generate(uint8_t* out, int n)
{
    // Nine-bit register starting at all ones; the feedback bit is also the output, first bit in
    // the top of the byte. The first byte is 0x07.
    unsigned reg = 0x1FF;
    for (int i = 0; i < n; ++i) {
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b) {
            const unsigned bit = (reg ^ (reg >> 4)) & 1;
            reg = (reg >> 1) | (bit << 8);
            byte = byte << 1 | bit;
        }
        out[i] = static_cast<uint8_t>(byte);
    }
}

namespace {

int fill(uint8_t* out, int at, int count, int pi)
{
    for (int i = 0; i < count; ++i)
        out[at + i] = static_cast<uint8_t>(pi);
    return at + count;
}

}  // namespace

int dab_uep_profile(uint8_t* out, int level, int bit_rate)
{
    for (const dab_uep_row& r : dab_uep_rows) {
        if (r.bit_rate != bit_rate || r.level != level)
            continue;
        int n = 0;
        // A zero length ends the row early, so rows with fewer than four regions need no separate
        // count.
        for (int j = 0; j < 4 && r.l[j]; ++j)
            n = fill(out, n, r.l[j], r.pi[j]);
        return n;
    }
    return -1;
}

int dab_eep_profile(uint8_t* out, int option, int level, int bit_rate)
{
    if (level < 1 || level > 4)
        return -1;
    if (option == 0) {
        const int n = bit_rate / 8;
        if (n < 1 || 6 * n > DAB_MAX_ENTRIES)
            return -1;
        // The inner fill starts at 0 and returns the offset where the outer one appends, giving 6
        // * n entries. At 64 kbit/s and level 3, n = 8 yields 45 entries of index 8 and 3 of index
        // 7.
        switch (level) {
        case 1:
            return fill(out, fill(out, 0, 6 * n - 3, 24), 3, 23);
        case 2:
            // With n = 1 the general formula below would ask for 2 * 1 - 3 = -1 entries.
            if (n == 1)
                return fill(out, fill(out, 0, 5, 13), 1, 12);
            return fill(out, fill(out, 0, 2 * n - 3, 14), 4 * n + 3, 13);
        case 3:
            return fill(out, fill(out, 0, 6 * n - 3, 8), 3, 7);
        default:
            return fill(out, fill(out, 0, 4 * n - 3, 3), 2 * n + 3, 2);
        }
    }
    if (option == 1) {
        const int n = bit_rate / 32;
        if (n < 1 || 24 * n > DAB_MAX_ENTRIES)
            return -1;
        constexpr int kP[4] = {10, 6, 4, 2};
        const int p = kP[level - 1];
        return fill(out, fill(out, 0, 24 * n - 3, p), 3, p - 1);
    }
    return -1;
}

uint32_t dab_crc16(const uint8_t* data, int length)
{
    // built once, on the first call (thread-safe static initialisation)
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = i << 8;
            for (int b = 0; b < 8; ++b)
                r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
            t[i] = static_cast<uint16_t>(r);
        }
        return t;
    }();
    if (length <= 0)
        return 0;
    unsigned reg = 0xFFFF;
    for (int i = 0; i < length; ++i)
        reg = ((reg << 8) ^ table[((reg >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
    return ~reg & 0xFFFF;
}

int dab_mode_get(dab_mode_consts* out, int mode)
{
    if (mode < 1 || mode > 4)
        return -1;
    constexpr int kLog[5] = {0, 11, 9, 8, 10};
    constexpr int kNullShift[5] = {0, 2, 0, 0, 1};
    // Sizes double with s, counted from the 256-point mode. Mode 1 has s = 3: 2048 + 504 = 2552
    // samples per symbol, a null symbol of 2552 + 104 = 2656 and a frame of 76 * 2552 + 2656 =
    // 196608.
    const int s = kLog[mode] - 8;
    dab_mode_consts& m = *out;
    m.mode = mode;
    m.fft_size = 1 << kLog[mode];
    m.carriers = 192 << s;
    m.guard = 63 << s;
    m.symbol_len = m.fft_size + m.guard;
    m.null_len = m.symbol_len + (26 << kNullShift[mode]);
    m.symbols = mode == 3 ? 153 : 76;
    m.fic_symbols = mode == 3 ? 8 : 3;
    m.fic_bytes = mode == 3 ? 128 : 96;
    m.cifs = mode == 1 ? 4 : mode == 4 ? 2 : 1;
    m.msc_per_cif = DAB_CIF_BITS / (2 * m.carriers);
    m.frame_len = m.symbols * m.symbol_len + m.null_len;
    return 0;
}

int dab_phase_ref_build(uint8_t* out, int mode, int k)
{
    dab_mode_consts m;
    if (dab_mode_get(&m, mode) != 0 || k != m.carriers)
        return -1;
    for (int b = dab_prs_block_first[mode - 1]; b < dab_prs_block_first[mode]; ++b) {
        const dab_prs_block& blk = dab_prs_blocks[b];
        for (int j = 0; j < 32; ++j) {
            const int carrier = blk.k_first + j;
            // Carrier 0 has no slot: -K/2..-1 map to 0..K/2 - 1, and 1..K/2 follow directly from
            // K/2 on.
            const int pos = carrier < 0 ? carrier + k / 2 : carrier - 1 + k / 2;
            out[pos] = static_cast<uint8_t>(2 * ((dab_prs_h[blk.i][j] + blk.n) & 3));
        }
    }
    return 0;
}

int dab_tii_pairs(int16_t* out, int mode, int comb, int b)
{
    if (mode < 1 || mode > 4 || comb < 0 || comb > 23 || b < 0 || b >= dab_tii_positions(mode))
        return 0;
    // Carriers above the centre start at 1 instead of 0, as carrier 0 is unused. Mode 1 with comb
    // 0 and b = 0 gives -768, -384, 1 and 385.
    const int base = 2 * comb;
    auto set = [&](std::initializer_list<int> ks) {
        int n = 0;
        for (int k : ks)
            out[n++] = static_cast<int16_t>(k);
        return n;
    };
    switch (mode) {
    case 1:
        return set({-768 + base + 48 * b, -384 + base + 48 * b, 1 + base + 48 * b, 385 + base + 48 * b});
    case 2:
        return set({b < 4 ? -192 + base + 48 * b : 1 + base + 48 * (b - 4)});
    case 3:
        return set({b < 2 ? -96 + base + 48 * b : 1 + base + 48 * (b - 2)});
    default:
        return set({-384 + base + 48 * b, 1 + base + 48 * b});
    }
}

int dab_tii_mask(int mode, int pattern)
{
    if (mode == 3)
        return pattern >= 0 && pattern < 6 ? dab_tii_patterns_mode3[pattern] : -1;
    if (mode < 1 || mode > 4 || pattern < 0 || pattern >= 70)
        return -1;
    return dab_tii_patterns[pattern];
}
