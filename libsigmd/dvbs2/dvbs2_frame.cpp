// DVB-S2/S2X physical-layer framing: baseband scrambling and coding of one BBFRAME,
// PL header, bit interleaving, mapping and PL scrambling in one table lookup per
// symbol, pilots, then carrier ID, shaping and the output callback.

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "core/utils.h"
#include "dsp/resampler.h"
#include "dvbs2/cid_gen.h"
#include "dvbs2/dvbs2_mod_internal.h"
#include "dvbs2/dvbs2_tables.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// 7274 bytes cover 58192 bits. dvbs2_modulate_frame XORs (k_bch - 8z + 7) / 8 bytes against the
// table, so a code with a longer k_bch needs a larger value here.
constexpr int kBbScramblingBytes = 7274;

// 224 hex digits, so 896 bits: 16 runs of 56, one run for each bit of a kVlsnrRows entry.
constexpr char kVlsnrSequence[] =
    "FBF23E837F9BC498708E0B39345EF6A2C9FE1B17378418D95A6F997A7B7D7B3E9FC9EA5E78BA03A6D51A279CC26543EC"
    "D0342B0498BF3D7DADD036E9D5312F1061C6DF82623772D3E0907384C73BD5ACEE25E2C959087D82615ADAE9AF0172CF"
    "9DA73F4835A4063F0723C9AEECF2ED41";
// 39 digits give 156 bits; extended_header uses the first 154.
constexpr char kExtendedSequence[] = "BC1180A551775C9D858FDACDB871A9F10CA07BC";
// Indexed by MODCOD - 117, so the 13 entries serve MODCODs 117..129.
constexpr uint16_t kVlsnrRows[13] = {0x0000, 0x5555, 0x3333, 0x6666, 0x0F0F, 0x6969, 0x33CC,
                                     0x6699, 0x0FF0, 0x3C3C, 0x5A5A, 0xFF00, 0x55AA};

// Bit k of a hex string, high bit of each digit first: k = 5 reads digit 1 and shifts it right by
// 2. Letters must be upper case, as lower case would give values above 15.
constexpr int hex_bit(const char* hex, int k)
{
    const char c = hex[k >> 2];
    const int v = c <= '9' ? c - '0' : c - 'A' + 10;
    return (v >> (3 - (k & 3))) & 1;
}

// Byte k of entry v holds bit 7 - k of v: eight symbols' bits of one column at once.
constexpr std::array<uint64_t, 256> make_spread()
{
    std::array<uint64_t, 256> t{};
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k)
            if ((v >> (7 - k)) & 1)
                t[v] |= uint64_t(1) << (8 * k);
    return t;
}
// Each byte of an entry is 0 or 1, so an entry can be shifted left by up to 7 without spilling
// into the next symbol's byte. map_columns relies on this for its label bits.
constexpr std::array<uint64_t, 256> kSpread = make_spread();

// Type numbers up to 256APSK rise with the bits per symbol (type 0 carries 2, type 6 carries 8);
// the BPSK types after them carry one.
int bits_of(int type)
{
    return type <= DVBS2_TYPE_256APSK ? type + 2 : 1;
}

int bit_at(const uint8_t* data, int pos)
{
    return (data[pos >> 3] >> (7 - (pos & 7))) & 1;
}

// QPSK has no column interleaving: symbol s takes the two bits at 2s, four symbols to a byte, high
// pair first. The column length and order are ignored, which lets vlsnr_payload pass 0 and null.
// The result is the number of bytes written, as with the other kernels.
template <typename T>
int map_qpsk(void* out, int count, const uint8_t* data, int start, int, const uint8_t*, const void* table,
             const uint8_t* scrambling)
{
    T* o = static_cast<T*>(out);
    const T* t = static_cast<const T*>(table);
    int i = 0, s = start;
    // Single symbols until s reaches a byte boundary, so that the loop of four can take one whole
    // data byte per step.
    for (; i < count && (s & 3); ++i, ++s)
        o[i] = t[scrambling[i] * 4 + ((data[s >> 2] >> (6 - 2 * (s & 3))) & 3)];
    for (; i + 4 <= count; i += 4, s += 4) {
        const int b = data[s >> 2];
        o[i] = t[scrambling[i] * 4 + (b >> 6)];
        o[i + 1] = t[scrambling[i + 1] * 4 + ((b >> 4) & 3)];
        o[i + 2] = t[scrambling[i + 2] * 4 + ((b >> 2) & 3)];
        o[i + 3] = t[scrambling[i + 3] * 4 + (b & 3)];
    }
    for (; i < count; ++i, ++s)
        o[i] = t[scrambling[i] * 4 + ((data[s >> 2] >> (6 - 2 * (s & 3))) & 3)];
    return count * static_cast<int>(sizeof(T));
}

// B interleaver columns; the label's high bit comes from the first column read.
template <typename T, int B>
int map_columns(void* out, int count, const uint8_t* data, int start, int column_len, const uint8_t* order,
                const void* table, const uint8_t* scrambling)
{
    T* o = static_cast<T*>(out);
    const T* t = static_cast<const T*>(table);
    int pos[B];
    // Columns lie one after another in the data, column_len bits each. With column_len 21600 and
    // order {2, 1, 0} the columns start at bits 43200, 21600 and 0, and symbol i takes bit i of
    // each.
    for (int c = 0; c < B; ++c)
        pos[c] = order[c] * column_len + start;
    // Eight symbols per step: each column's next eight bits, from two bytes when the
    // column does not start on a byte boundary (the buffers hold a spare last byte).
    const uint8_t* p[B];
    int shift[B];
    for (int c = 0; c < B; ++c) {
        p[c] = data + (pos[c] >> 3);
        shift[c] = pos[c] & 7;
    }
    int i = 0;
#if defined(__x86_64__) || defined(__i386__)
    // The loops below carry on from the count returned here. It must be a multiple of 8, because
    // the next loop finds its data byte with i >> 3.
    if constexpr (std::is_same_v<T, sigmd_cf32> && B <= 5)
        if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
            i = dvbs2_map_groups_avx2<B>(o, count, p, shift, t, scrambling, kSpread.data());
#endif
    for (; i + 8 <= count; i += 8) {
        uint64_t labels = 0;
        for (int c = 0; c < B; ++c) {
            const uint8_t* q = p[c] + (i >> 3);
            // Eight bits from bit position shift[c] on: a shift of 3 joins the last five bits of
            // q[0] to the first three of q[1]. q[1] is read even for shift 0, hence the spare
            // byte.
            const auto bits = static_cast<uint8_t>(((q[0] << 8 | q[1]) << shift[c]) >> 8);
            labels |= kSpread[bits] << (B - 1 - c);
        }
        // Six bits is the limit for packing eight indexes into one word: 3 << 6 | 63 = 255 just
        // fits a byte. Little-endian order is needed so that memcpy puts scrambling[i] in the
        // lowest byte, next to the label of symbol i.
        if constexpr (B <= 6 && std::endian::native == std::endian::little) {
            // scrambling values are below 4, so each byte's index stays in its byte
            uint64_t scr;
            std::memcpy(&scr, scrambling + i, sizeof scr);
            const uint64_t index = scr << B | labels;
            for (int k = 0; k < 8; ++k)
                o[i + k] = t[(index >> (8 * k)) & 0xFF];
        } else {
            // With 7 or 8 label bits the index outgrows a byte (up to 3 << 8 | 255 = 1023), so
            // each one is formed separately.
            for (int k = 0; k < 8; ++k)
                o[i + k] = t[(scrambling[i + k] << B) | ((labels >> (8 * k)) & 0xFF)];
        }
    }
    // The last one to seven symbols, bit by bit from the same column positions.
    for (; i < count; ++i) {
        int label = 0;
        for (int c = 0; c < B; ++c)
            label |= bit_at(data, pos[c] + i) << (B - 1 - c);
        o[i] = t[(scrambling[i] << B) | label];
    }
    return count * static_cast<int>(sizeof(T));
}

// pi/2-BPSK: the QPSK point at rotation 0 chosen by the position's parity and the
// bit, turned by the low bit of the scrambling byte.
template <typename T>
int map_bpsk(void* out, int count, const uint8_t* data, int start, int, const uint8_t*, const void* table,
             const uint8_t* scrambling)
{
    // Row is the position's parity, column the scrambled bit. Both points of a row are opposite
    // each other, so flipping the bit negates the symbol.
    static constexpr uint8_t kIndex[2][2] = {{0, 3}, {2, 1}};
    T* o = static_cast<T*>(out);
    const T* t = static_cast<const T*>(table);
    for (int i = 0; i < count; ++i) {
        const int s = start + i;
        o[i] = t[kIndex[s & 1][bit_at(data, s) ^ (scrambling[i] & 1)]];
    }
    return count * static_cast<int>(sizeof(T));
}

// The order is that of the type numbers, since callers index with row->type. Index output has no
// kernel above 32APSK, and dvbs2_modulate_frame tests for the null.
template <typename T>
constexpr std::array<dvbs2_map_kernel, 8> kernel_row(bool index)
{
    return {map_qpsk<T>,
            map_columns<T, 3>,
            map_columns<T, 4>,
            map_columns<T, 5>,
            index ? nullptr : map_columns<T, 6>,
            index ? nullptr : map_columns<T, 7>,
            index ? nullptr : map_columns<T, 8>,
            map_bpsk<T>};
}

constexpr std::array<dvbs2_map_kernel, 8> kIndexRow = kernel_row<uint8_t>(true);
constexpr std::array<dvbs2_map_kernel, 8> kFloatRow = kernel_row<sigmd_cf32>(false);
constexpr std::array<dvbs2_map_kernel, 8> kS16Row = kernel_row<dvbs2_cs16>(false);

// QPSK block entry (rotation x 4 + label) as one output unit.
int put_qpsk(const dvbs2_mod* m, uint8_t* out, int entry)
{
    // The entry is used without a type offset, so the QPSK block has to stand first in whichever
    // table is in use.
    switch (m->kind) {
    case DVBS2_OUT_FLOAT:
        std::memcpy(out, &m->point_table[entry], sizeof(sigmd_cf32));
        return sizeof(sigmd_cf32);
    case DVBS2_OUT_S16:
        std::memcpy(out, &m->s16_table[entry], sizeof(dvbs2_cs16));
        return sizeof(dvbs2_cs16);
    // index_offset reaches the header, pilot and dummy symbols that come through here; the payload
    // kernels read the table without it.
    default:
        *out = static_cast<uint8_t>(m->index_table[entry] + m->index_offset);
        return 1;
    }
}

// Standard PL header: SOF and the scrambled PLSCODE with the XOR mask.
void standard_header(const dvbs2_mod* m, uint8_t bits[90], int pls)
{
    for (int k = 0; k < 26; ++k)
        bits[k] = (DVBS2_PL_SOF >> (25 - k)) & 1;
    const uint32_t c = dvbs2_pls_word(pls);
    // Each of the 32 code bits is sent as a pair. The second copy is also XORed with the lowest
    // PLS bit, so that bit shows as equal or opposite pairs. Pair k takes mask bits 63 - 2k and 62
    // - 2k, high end first.
    for (int k = 0; k < 32; ++k) {
        const int ck = (c >> (31 - k)) & 1;
        bits[26 + 2 * k] = static_cast<uint8_t>(ck ^ ((DVBS2_PLS_SCRAMBLING >> (63 - 2 * k)) & 1));
        bits[27 + 2 * k] = static_cast<uint8_t>(ck ^ (pls & 1) ^ ((DVBS2_PLS_SCRAMBLING >> (62 - 2 * k)) & 1));
    }
    // The mask runs over the SOF as well as the PLS part, so it needs 90 bits, or 12 bytes.
    for (int k = 0; k < 90; ++k)
        bits[k] ^= bit_at(m->plh_xor_mask, k);
}

// Extended header: SOF and the tail-biting code of (PLS code, MATYPE-2), scrambled.
void extended_header(uint8_t bits[180], int pls, int matype2)
{
    for (int k = 0; k < 26; ++k)
        bits[k] = (DVBS2_PL_SOF >> (25 - k)) & 1;
    const unsigned word = static_cast<unsigned>(pls << 8 | matype2);
    // Tail biting: the register starts with the last four bits of the word, which are also what it
    // holds after all 16 steps, so no tail bits are sent.
    unsigned reg = word & 0xF;
    int o = 26;
    for (int pos = 0; pos < 16; ++pos) {
        const unsigned v = (reg << 1) | ((word >> (15 - pos)) & 1);
        const unsigned masks[5] = {0x15, 0x1D, 0x1B, 0x1F, 0x13};
        // Three steps drop their fifth output: 13 x 5 + 3 x 4 = 77 code bits, sent twice each make
        // 154, and with the 26 SOF bits fill the 180.
        const int outputs = (pos == 3 || pos == 8 || pos == 13) ? 4 : 5;
        for (int j = 0; j < outputs; ++j) {
            const uint8_t p = static_cast<uint8_t>(__builtin_parity(v & masks[j]));
            bits[o++] = p;
            bits[o++] = p;
        }
        reg = v & 0xF;
    }
    for (int k = 0; k < 154; ++k)
        bits[26 + k] ^= static_cast<uint8_t>(hex_bit(kExtendedSequence, k));
}

int pls_code(const dvbs2_mod* m, int modcod, int pilots)
{
    if (modcod == 0)
        return pilots ? 1 : 0;
    // MODCODs 117..125 share one PLS code and 126..129 another; the VL-SNR header sequence tells
    // the members apart.
    if (modcod >= 117)
        return modcod < 126 ? (m->vlsnr_alt_pls ? 45 : 129) : (m->vlsnr_alt_pls ? 93 : 131);
    // MODCOD 4 without pilots gives 8; MODCOD 58 with pilots gives 116 + 16 + 1 = 133. Codes from
    // 128 up make the caller turn the PLS symbols by 90 degrees.
    return 2 * modcod + (modcod >= 58 ? 16 : 0) + (pilots ? 1 : 0);
}

// Drops the first parity bit of each of the first P groups of T.
void puncture(uint8_t* dst, const uint8_t* src, int k_ldpc, int n, int p, int t)
{
    // Clears one byte beyond the frame too, which leaves a zero spare byte for kernels that read
    // ahead.
    std::memset(dst, 0, static_cast<size_t>(n + 7) / 8 + 1);
    std::memcpy(dst, src, static_cast<size_t>(k_ldpc / 8));
    int in = k_ldpc, out = k_ldpc;
    // The write position falls one bit further behind the read position with each group, so the
    // result is n - p bits long. The p groups must fit in the parity, k_ldpc + p x t <= n, or the
    // final copy gets a negative length.
    for (int g = 0; g < p; ++g) {
        bit_copy(dst, src, out, in + 1, t - 1);
        in += t;
        out += t - 1;
    }
    bit_copy(dst, src, out, in, n - in);
}

// Each bit twice: spreading factor 2.
void spread2(uint8_t* dst, const uint8_t* src, int bytes)
{
    // A nibble becomes a byte with each bit doubled: 0101 gives 00110011, 0x33.
    static constexpr uint8_t kNibble[16] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
                                            0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};
    // Output advances twice as fast as input, so dst must not overlap source bytes still to be
    // read.
    for (int i = 0; i < bytes; ++i) {
        dst[2 * i] = kNibble[src[i] >> 4];
        dst[2 * i + 1] = kNibble[src[i] & 15];
    }
}

// With label 0 throughout, pilots differ only by the scrambling rotation.
constexpr uint8_t kZeroPattern[4] = {0, 0, 0, 0};
constexpr uint8_t kCountPattern[4] = {0, 1, 2, 3};

// VL-SNR payload: 540 data symbols, a pilot block, G passes of (A data, B pilots,
// A data, 36 pilots), a last data block.
int vlsnr_payload(dvbs2_mod* m, uint8_t* out, int modcod, dvbs2_map_kernel kernel, const void* table,
                  const uint8_t* data)
{
    const bool long_frame = modcod < 126;
    const int passes = long_frame ? 21 : 10;
    const int full = long_frame ? 18 : 9;
    // The 900 symbols of the VL-SNR header use up the first 900 scrambling positions although they
    // are not scrambled themselves.
    const uint8_t* scr = m->scrambling + 900;
    int n = 0, s = 0;
    // s counts data symbols and scr counts data and pilots, so a pilot block moves the scrambling
    // on but leaves the place in the codeword.
    auto put_data = [&](int count) {
        n += kernel(out + n, count, data, s, 0, nullptr, table, scr);
        s += count;
        scr += count;
    };
    auto put_pilots = [&](int count) {
        n += dvbs2_map_fixed(m, out + n, count, scr, kZeroPattern);
        scr += count;
    };
    put_data(540);
    put_pilots(36);
    for (int g = 0; g < passes; ++g) {
        // Each pass is 1476 symbols whichever split applies: 2 x 703 + 34 + 36, 2 x 704 + 32 + 36
        // or 2 x 702 + 36 + 36. A short frame thus comes to 576 + 10 x 1476 + 360 = 15696 symbols.
        const int a = g < full ? (long_frame ? 703 : 704) : 702;
        const int b = g < full ? (long_frame ? 34 : 32) : 36;
        put_data(a);
        put_pilots(b);
        put_data(a);
        put_pilots(36);
    }
    put_data(long_frame ? 720 : 360);
    return n;
}

// Regular payload over S slot symbols: D data symbols, then all-ones labels; with
// pilots a pilot block after every 1440 symbols that are followed by more.
int regular_payload(dvbs2_mod* m, uint8_t* out, const dvbs2_modcod_row& row, int n_bits, int pilots,
                    dvbs2_map_kernel kernel, const void* table, const uint8_t* data)
{
    // Filling never exceeds 89 symbols, as it only completes the last slot. That takes at most 178
    // bits for QPSK, or 89 per column plus a read-ahead byte, so 32 bytes are enough.
    static constexpr std::array<uint8_t, 32> kOnes = [] {
        std::array<uint8_t, 32> t{};
        for (uint8_t& v : t)
            v = 0xFF;
        return t;
    }();
    // All zeros, so every column starts at bit 0 of kOnes and each label comes out as all ones.
    static const uint8_t kIdentity[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int b = bits_of(row.type);
    // d is also the column length. For 64800 bits at 7 per symbol, d = 9258 and slots = 103 x 90 =
    // 9270, leaving 12 filling symbols. The columns then span 64806 bits, and the last 6 come from
    // the zero byte after the codeword.
    const int d = (n_bits + b - 1) / b;
    const int slots = 90 * ((n_bits + 90 * b - 1) / (90 * b));
    const uint8_t* scr = m->scrambling;
    int n = 0;
    for (int s = 0; s < slots;) {
        const int block = slots - s < 1440 ? slots - s : 1440;
        const int data_count = s >= d ? 0 : (d - s < block ? d - s : block);
        if (data_count)
            n += kernel(out + n, data_count, data, s, d, row.column_order, table, scr);
        if (block > data_count)
            n += kernel(out + n, block - data_count, kOnes.data(), 0, 0, kIdentity, table, scr + data_count);
        s += block;
        scr += block;
        // The test on s keeps a pilot block from ending the frame: 21600 symbols make 15 blocks
        // but 14 pilot blocks. Pilots advance scr and not s.
        if (pilots && s < slots) {
            n += dvbs2_map_fixed(m, out + n, 36, scr, kZeroPattern);
            scr += 36;
        }
    }
    return n;
}

} // namespace

// First index m->kind, second the constellation type; the rows must stay in the order index,
// float, 16-bit. A row ends at BPSK, so the spread BPSK type has to be turned into BPSK before the
// lookup.
const dvbs2_map_kernel dvbs2_map_kernels[3][8] = {
    {kIndexRow[0], kIndexRow[1], kIndexRow[2], kIndexRow[3], kIndexRow[4], kIndexRow[5], kIndexRow[6], kIndexRow[7]},
    {kFloatRow[0], kFloatRow[1], kFloatRow[2], kFloatRow[3], kFloatRow[4], kFloatRow[5], kFloatRow[6], kFloatRow[7]},
    {kS16Row[0], kS16Row[1], kS16Row[2], kS16Row[3], kS16Row[4], kS16Row[5], kS16Row[6], kS16Row[7]},
};

const uint8_t* dvbs2_bb_scrambling()
{
    // Built on the first call and shared by all modulators; C++ makes the initialisation of a
    // local static thread-safe.
    static const std::array<uint8_t, kBbScramblingBytes> table = [] {
        std::array<uint8_t, kBbScramblingBytes> t{};
        bb_prbs_generate(t.data(), kBbScramblingBytes);
        return t;
    }();
    return table.data();
}

// Takes one bit per byte and writes unscrambled symbols. Parity counts from the start of each
// call, so a sequence split over two calls keeps its alternation only if the first part has an
// even length.
int dvbs2_map_pi2bpsk(dvbs2_mod* m, uint8_t* out, const uint8_t* bits, int count, int phase)
{
    // Phase 1 turns every symbol by 90 degrees (the DVB-S2X PLS codes): even positions
    // take the odd points, odd positions the even points negated.
    static constexpr uint8_t kLabel[2][2][2] = {{{0, 3}, {2, 1}}, {{2, 1}, {3, 0}}};
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += put_qpsk(m, out + n, kLabel[phase & 1][i & 1][bits[i] & 1]);
    return n;
}

int dvbs2_map_fixed(dvbs2_mod* m, uint8_t* out, int count, const uint8_t* scrambling, const uint8_t pattern[4])
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += put_qpsk(m, out + n, scrambling[i] * 4 + pattern[i & 3]);
    return n;
}

int dvbs2_vlsnr_header(dvbs2_mod* m, uint8_t* out, int row)
{
    // The sequence fills 16 x 56 = 896 positions; the last four keep the zero set here.
    uint8_t bits[900] = {};
    const unsigned word = kVlsnrRows[row];
    for (int k = 0; k < 16; ++k)
        for (int j = 0; j < 56; ++j)
            bits[56 * k + j] = static_cast<uint8_t>(((word >> (15 - k)) & 1) ^ hex_bit(kVlsnrSequence, 56 * k + j));
    return dvbs2_map_pi2bpsk(m, out, bits, 900, 0);
}

// Start of the four rotation blocks of a constellation, or null when the type or variant has no
// table in this output format.
const void* dvbs2_table_block(const dvbs2_mod* m, int type, int variant)
{
    if (type >= DVBS2_TYPE_BPSK)
        type = DVBS2_TYPE_QPSK, variant = 0;
    if (type < 0 || variant < 0 || variant >= dvbs2x_type_variants[type])
        return nullptr;
    const int b = bits_of(type);
    // type_offset counts points, while the tables hold four rotations of each point, hence the
    // factor 4.
    const int block = 4 * (m->type_offset[type] + (variant << b));
    if (m->kind == DVBS2_OUT_FLOAT)
        return m->point_table.get() + block;
    if (m->kind == DVBS2_OUT_S16)
        return m->s16_table.get() + block;
    // Index tables: QPSK, 8PSK, 16APSK variants 0..5, 32APSK variants 0..4 (format 6:
    // the first two only).
    static constexpr int kBase[4] = {0, 16, 48, 432};
    // The bases add up from these counts at 4 x 2^b bytes a variant: 16, then 16 + 32 = 48, then
    // 48 + 6 x 64 = 432, and 432 + 5 x 128 = 1072 in total.
    static constexpr int kCount[4] = {1, 1, 6, 5};
    // The type test has to come first, because kCount has entries only up to 32APSK.
    if (type > DVBS2_TYPE_32APSK || variant >= kCount[type] || (m->pack4 && type > DVBS2_TYPE_8))
        return nullptr;
    return m->index_table.get() + kBase[type] + (variant << (b + 2));
}

// Fills the one table that m->kind uses, laid out as the kernels index it: rotation << b | label.
// Returns 0, or -1 when an allocation fails.
int dvbs2_build_mapping_tables(dvbs2_mod* m, int unit_outer_radius)
{
    if (m->kind != DVBS2_OUT_INDEX) {
        constexpr int kEntries = 4 * DVBS2X_CONSTELLATION_POINTS;
        const sigmd::COwned<sigmd_cf32[], &sigmd_free> points{
            static_cast<sigmd_cf32*>(sigmd_malloc(DVBS2X_CONSTELLATION_POINTS * sizeof(sigmd_cf32)))};
        sigmd::COwned<sigmd_cf32[], &sigmd_free> table{
            static_cast<sigmd_cf32*>(sigmd_malloc(kEntries * sizeof(sigmd_cf32)))};
        if (!points || !table)
            return -1;
        // Also fills m->type_offset, which the loop below and dvbs2_table_block depend on.
        dvbs2x_build_constellations(points.get(), m->type_offset, unit_outer_radius);
        for (int t = 0; t < 7; ++t) {
            const int size = 1 << bits_of(t);
            for (int v = 0; v < dvbs2x_type_variants[t]; ++v) {
                const int base = m->type_offset[t] + v * size;
                for (int r = 0; r < 4; ++r)
                    for (int j = 0; j < size; ++j) {
                        const sigmd_cf32 p = points[base + j];
                        // Rotation r is a turn by r x 90 degrees: r = 1 takes (re, im) to (-im,
                        // re). Storing the turned points makes PL scrambling part of the lookup.
                        const float re[4] = {p.re, -p.im, -p.re, p.im};
                        const float im[4] = {p.im, p.re, -p.im, -p.re};
                        table[4 * base + r * size + j] = {re[r] * m->level, im[r] * m->level};
                    }
            }
        }
        if (m->kind == DVBS2_OUT_FLOAT) {
            m->point_table = std::move(table);
            return 0;
        }
        m->s16_table.reset(static_cast<dvbs2_cs16*>(sigmd_malloc(kEntries * sizeof(dvbs2_cs16))));
        if (m->s16_table)
            float_to_s16(&m->s16_table[0].re, &table[0].re, 2 * kEntries);
        return m->s16_table ? 0 : -1;
    }
    // 48 bytes hold QPSK and 8PSK, whose indexes fit the four bits of a packed symbol.
    const int size = m->pack4 ? 48 : 1072;
    m->index_table.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(size))));
    if (!m->index_table)
        return -1;
    uint8_t map[56];
    dvbs2_build_constellations(map, nullptr, 0);
    // The two low bits of an index name its quadrant, but not in turning order. kQuarter converts
    // them to a count of quarter turns and kPosition converts back, with r added in between; the
    // upper bits stay. Index 1 is 3 turns, so r = 1 brings it to 0.
    static constexpr uint8_t kQuarter[4] = {0, 3, 1, 2};
    static constexpr uint8_t kPosition[4] = {0, 2, 3, 1};
    auto put = [&](int base, int b, auto entry_of) {
        for (int r = 0; r < 4; ++r)
            for (int l = 0; l < (1 << b); ++l) {
                const int e = entry_of(l);
                m->index_table[base + (r << b) + l] =
                    static_cast<uint8_t>((e & ~3) | kPosition[(kQuarter[e & 3] + r) & 3]);
            }
    };
    put(0, 2, [](int l) { return l; });
    put(16, 3, [&](int l) { return map[l]; });
    if (!m->pack4) {
        for (int v = 0; v < 6; ++v)
            put(48 + 64 * v, 4, [&](int l) { return map[8 + l] + (v < 5 ? 16 * (v + 1) : 8); });
        for (int v = 0; v < 5; ++v)
            put(432 + 128 * v, 5, [&](int l) { return map[24 + l] + 32 * (v + 3); });
    }
    return 0;
}

// Codes one baseband frame, writes header and payload into a buffer, then packs, adds the carrier
// ID and shapes as configured before the callback. bbframe is not read for MODCODs 0 and 129,
// which carry no data.
void dvbs2_modulate_frame(dvbs2_mod* m, int modcod, int pilots, const uint8_t* bbframe)
{
    uint8_t* out = m->pack4 ? m->staging.get() : m->out.get();
    const bool special = modcod == 0 || modcod == 129;
    const dvbs2_modcod_row* row = special ? nullptr : &dvbs2_modcod_table[modcod];
    m->index_offset = m->kind == DVBS2_OUT_INDEX && modcod == 46 ? 4 : 0;

    // Baseband scrambling and coding.
    const uint8_t* data = nullptr;
    int n_bits = 0;
    if (row) {
        const ldpc_code* code = &dvbs2_ldpc_codes[row->code];
        int n_bytes, k_bytes;
        const int k_bch = dvbs2_fec_get_sizes(&n_bytes, &k_bytes, code);
        // Shortening: z zero bytes stand before the data for the encoder and are skipped again
        // after coding. It must be a multiple of 8 bits.
        const int z = row->shortening / 8;
        std::memset(m->codeword, 0, static_cast<size_t>(z));
        bytes_xor(m->codeword + z, bbframe, dvbs2_bb_scrambling(), (k_bch - 8 * z + 7) / 8);
        dvbs2_fec_encode(m->fec.get(), m->codeword, code, 0);
        // Spare byte for kernels that read past the end, zero so that an incomplete last label is
        // filled with zero bits.
        m->codeword[n_bytes] = 0;
        n_bits = 8 * n_bytes;
        data = m->codeword;
        // Puncturing must come before the z bytes are skipped, since its positions count from the
        // start of the full codeword.
        if (row->punctured_bits) {
            puncture(m->punctured, m->codeword, 8 * k_bytes, n_bits, row->punctured_bits, row->puncturing_period);
            n_bits -= row->punctured_bits;
            data = m->punctured;
        }
        data += z;
        n_bits -= 8 * z;
        if (row->type == DVBS2_TYPE_BPSK_S) {
            spread2(m->codeword, data, (n_bits + 7) / 8);
            data = m->codeword;
            n_bits *= 2;
        }
    }

    // PL header.
    int n = 0;
    const int pls = pls_code(m, modcod, pilots);
    if (m->extended_plh) {
        uint8_t bits[180];
        extended_header(bits, pls, row && bbframe ? bbframe[1] : 0);
        n += dvbs2_map_pi2bpsk(m, out, bits, 180, 0);
    } else {
        uint8_t bits[90];
        standard_header(m, bits, pls);
        n += dvbs2_map_pi2bpsk(m, out, bits, 26, 0);
        // The 26 SOF symbols are an even number, so restarting the parity in this second call
        // keeps the alternation.
        n += dvbs2_map_pi2bpsk(m, out + n, bits + 26, 64, (pls & 0x80) ? 1 : 0);
    }

    // Payload.
    const uint8_t* dummy = m->dummy_pattern ? kCountPattern : kZeroPattern;
    if (modcod == 0) {
        n += dvbs2_map_fixed(m, out + n, 3240, m->scrambling, dummy);
    } else if (modcod >= 117) {
        n += dvbs2_vlsnr_header(m, out + n, modcod - 117);
        if (modcod == 129) {
            // 15696 symbols are the payload length vlsnr_payload gives a short frame, so the dummy
            // lasts as long.
            n += dvbs2_map_fixed(m, out + n, 15696, m->scrambling + 900, kZeroPattern);
        } else {
            // Spreading was already done on the bits, so both BPSK types use the same kernel, with
            // the QPSK points as their table.
            const int type = row->type == DVBS2_TYPE_BPSK_S ? int(DVBS2_TYPE_BPSK) : int(row->type);
            n += vlsnr_payload(m, out + n, modcod, dvbs2_map_kernels[m->kind][type],
                               dvbs2_table_block(m, DVBS2_TYPE_QPSK, 0), data);
        }
    } else {
        const dvbs2_map_kernel kernel = dvbs2_map_kernels[m->kind][row->type];
        const void* table = dvbs2_table_block(m, row->type, row->variant);
        if (kernel && table)
            n += regular_payload(m, out + n, *row, n_bits, pilots, kernel, table, data);
        else
            n += dvbs2_map_fixed(m, out + n, 3240, m->scrambling, dummy);
    }

    const int symbols = n / m->unit_bytes;
    m->symbols_out += static_cast<uint64_t>(symbols);
    int bytes = n;
    // Two symbols a byte, the earlier in the high nibble; with an odd count the last low nibble is
    // 0.
    if (m->pack4) {
        for (int i = 0; i < symbols; i += 2)
            m->out[i / 2] = static_cast<uint8_t>(m->staging[i] << 4 | (i + 1 < symbols ? m->staging[i + 1] & 15 : 0));
        bytes = (symbols + 1) / 2;
    }
    if (m->cid) {
        // Clearing the frame leaves just the carrier ID in the output, with the frame timing
        // unchanged.
        if (m->cid_only)
            std::memset(m->out.get(), 0, static_cast<size_t>(bytes));
        cid_gen_add(m->cid.get(), m->out.get(), symbols);
    }
    // The shaper reads m->out as complex floats, so it belongs to float output only.
    if (m->shaper) {
        const int samples =
            resampler_write(m->shaper.get(), m->shaped.get(), reinterpret_cast<const sigmd_cf32*>(m->out.get()), symbols);
        m->output_cb(m->opaque, m->shaped.get(), samples * static_cast<int>(sizeof(sigmd_cf32)), nullptr);
        return;
    }
    // The next frame is written over the same buffer, so a receiver that keeps the data has to
    // copy it inside the callback.
    m->output_cb(m->opaque, m->out.get(), bytes, nullptr);
}
