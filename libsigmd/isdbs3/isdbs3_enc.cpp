/*
 * Turns fixed-size input units into modulated slots: BCH and LDPC coding, energy dispersal,
 * mapping to constellation points, and framing with sync, pilots and TMCC. isdbs3_mod_write puts
 * each unit in an eight-unit ring and works on the oldest one, so output lags input by seven
 * units; that lookahead lets isdbs3_frame_start collect a TMCC spread over the first eight units
 * of a frame. At slot 0 the TMCC sets the mode of each five-slot group, then isdbs3_output_slot
 * runs once per unit, in order. The slot counter and the dispersal position run through the frame
 * and return to zero at its end.
 */
#include "isdbs3/isdbs3_enc.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/fft.h"
#include "fec/bch.h"
#include "isdbs3/isdbs3_ldpc.h"

namespace {

constexpr int kIsdbs3Ring = 8;
constexpr int kIsdbs3Units = 24;
constexpr int kIsdbs3SyncOffset = 5610;
constexpr int kIsdbs3TmccOffset = 5645;
constexpr int kIsdbs3TmccPiece = 165;
constexpr int kIsdbs3TmccInfoBits = 9422;
constexpr int kIsdbs3TmccCodedBits = 9614;  // with the BCH parity
// 120 slots * 66 groups * 4 bits, the TMCC room that isdbs3_output_slot has in one frame.
constexpr int kIsdbs3TmccFrameBits = 31680;
constexpr int kIsdbs3TmccPlace = 1870;
constexpr int kIsdbs3UnitSymbols = ISDBS3_N;
// 66 groups of 136 symbols; five slots make 44880, one full unit_symbols buffer.
constexpr int kIsdbs3SlotData = 8976;
// Dispersal bits for 120 codewords of 44880 bits: 120 * 44880 / 8 bytes.
constexpr int kIsdbs3PrbsBytes = 673200;
constexpr int kIsdbs3CwBytes = ISDBS3_N / 8 + 32;
constexpr uint32_t kIsdbs3SyncWords[3] = {0x52F866, 0x36715A, 0xAD0799};

// Mode of five consecutive slots, which together carry g codewords.
struct Isdbs3UnitMode {
    int32_t g;  // bits per symbol, 1..5
    // 1-based; the code and constellation tables are indexed with rate - 1.
    int32_t rate;
    // The TMCC gain byte, 0..255, used as index into Isdbs3Mod::gain.
    int32_t gain;
};

struct Isdbs3Mod {
    int32_t format;
    float level;
    void* opaque;
    sigmd_mod_write_cb write_cb;
    sigmd::COwned<bch_enc, &bch_enc_end> bch;
    sigmd::COwned<isdbs3_ldpc, &isdbs3_ldpc_end> ldpc;
    sigmd::COwned<uint8_t[], &sigmd_free> ring;
    // Next position to overwrite, which is also the oldest unit once the ring is full.
    int32_t ring_write;
    int32_t ring_fill;
    int32_t synced;
    int32_t slot;
    // Bit position in prbs; it moves on by the information length of each codeword, so codewords
    // must be coded in slot order.
    int64_t edisp_pos;
    uint64_t discarded;
    Isdbs3UnitMode units[kIsdbs3Units];
    uint8_t tmcc_info[ISDBS3_TMCC_BYTES + 32];
    uint8_t tmcc_coded[kIsdbs3TmccCodedBits / 8 + 32];
    uint8_t tmcc_bits[kIsdbs3TmccFrameBits / 8 + 8];
    // Scratch shared by TMCC and slot coding; isdbs3_frame_start copies its result to tmcc_bits
    // before a slot overwrites this.
    uint8_t cw[kIsdbs3CwBytes];
    sigmd::COwned<uint8_t[], &sigmd_free> prbs;
    uint8_t tmcc_prbs[1202 + 8];
    uint8_t pilot_prbs[480];
    float gain[256];
    sigmd_cf32 qpsk[4];
    sigmd_cf32 psk8[8];
    sigmd_cf32 apsk16[ISDBS3_RATE_COUNT][16];
    sigmd_cf32 apsk32[ISDBS3_RATE_COUNT][32];
    // Filled in the first g slots of a group and read over all five, so it must keep its content
    // between slots.
    sigmd::COwned<sigmd_cf32[], &sigmd_free> unit_symbols;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> slot_out;
    sigmd::COwned<int16_t[], &sigmd_free> s16;
};

const isdbs3_mod_params* isdbs3_params_of(const void* p)
{
    return static_cast<const isdbs3_mod_params*>(p);
}

void isdbs3_mod_default_params(void* params)
{
    auto* p = static_cast<isdbs3_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_BYTES;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->symbol_rate = 33756100;
}

int isdbs3_mod_get_sample_rate(frac64* out, const void* params)
{
    const isdbs3_mod_params* p = isdbs3_params_of(params);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    *out = {p->symbol_rate, 1};
    return 0;
}

// Output symbols per input byte, as one unit yields one slot; the reduced fraction leaves out
// units dropped while out of sync.
int isdbs3_mod_get_stream_ratio(frac64* out, int, const void*)
{
    *out = {ISDBS3_SLOT_SYMBOLS, ISDBS3_UNIT_BYTES};
    frac64_reduce(out);
    return 0;
}

// out gets nbytes of the sequence of a right-shifting register: output bit 0, new top
// bit = bit 0 XOR bit tap.
void isdbs3_prbs(uint8_t* out, int nbytes, uint32_t reg, int tap, int top)
{
    for (int i = 0; i < nbytes; ++i) {
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b) {
            const uint32_t bit = reg & 1;
            // The first bit out becomes the top bit of the byte: register 0x400E starts 0, 1, 1,
            // 1, 0, 0, 0, 0, giving 0x70.
            byte = byte << 1 | bit;
            reg = (reg >> 1) | (((reg ^ (reg >> tap)) & 1) << top);
        }
        out[i] = static_cast<uint8_t>(byte);
    }
}

// Places points on a circle at first + i * step degrees and stores each under its label, so the
// table is indexed directly by the coded bits.
void isdbs3_build_ring(sigmd_cf32* table, int points, double radius, double first, double step, const int* labels)
{
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < points; ++i) {
        const double a = (first + i * step) * pi / 180.0;
        table[labels[i]] = {static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a))};
    }
}

void isdbs3_build_constellations(Isdbs3Mod* s)
{
    static const int kQpsk[4] = {0, 2, 3, 1};
    static const int k8psk[8] = {0, 4, 6, 2, 3, 7, 5, 1};
    static const int k16Inner[4] = {12, 14, 15, 13};
    static const int k16Outer[12] = {4, 0, 8, 10, 2, 6, 7, 3, 11, 9, 1, 5};
    static const int k32Inner[4] = {17, 21, 23, 19};
    static const int k32Middle[12] = {16, 0, 1, 5, 4, 20, 22, 6, 7, 3, 2, 18};
    static const int k32Outer[16] = {8, 25, 9, 13, 29, 12, 28, 30, 14, 31, 15, 11, 27, 10, 26, 24};
    static const double k16Gamma[ISDBS3_RATE_COUNT] = {3.09, 2.97, 3.93, 2.87, 2.92, 2.97, 2.87, 2.73, 2.67, 2.76, 2.69};
    static const double k32Gamma[ISDBS3_RATE_COUNT][2] = {
        {3.09, 6.53}, {2.97, 7.17}, {3.93, 8.03}, {2.87, 5.61}, {2.92, 5.68}, {2.97, 5.57},
        {2.87, 5.33}, {2.73, 5.05}, {2.67, 4.80}, {2.76, 4.82}, {2.69, 4.66}};
    isdbs3_build_ring(s->qpsk, 4, 1.0, 45, 90, kQpsk);
    isdbs3_build_ring(s->psk8, 8, 1.0, 45, 45, k8psk);
    for (int r = 0; r < ISDBS3_RATE_COUNT; ++r) {
        const double g = k16Gamma[r];
        // Makes the mean power of the 16 points 1: (4 * r1^2 + 12 * (g * r1)^2) / 16 = 1. For g =
        // 3.09 the radii are about 0.367 and 1.135.
        const double r1 = 4.0 / std::sqrt(4.0 + 12.0 * g * g);
        isdbs3_build_ring(s->apsk16[r], 4, r1, 45, 90, k16Inner);
        isdbs3_build_ring(s->apsk16[r], 12, g * r1, 15, 30, k16Outer);
        const double g1 = k32Gamma[r][0], g2 = k32Gamma[r][1];
        // The same unit mean power over 4 + 12 + 16 points.
        const double q1 = std::sqrt(32.0 / (4.0 + 12.0 * g1 * g1 + 16.0 * g2 * g2));
        isdbs3_build_ring(s->apsk32[r], 4, q1, 45, 90, k32Inner);
        isdbs3_build_ring(s->apsk32[r], 12, g1 * q1, 15, 30, k32Middle);
        isdbs3_build_ring(s->apsk32[r], 16, g2 * q1, 22.5, 22.5, k32Outer);
    }
}

inline int isdbs3_bit(const uint8_t* b, int64_t i)
{
    return (b[i >> 3] >> (7 - (i & 7))) & 1;
}

// Eight bits from bit position pos.
inline unsigned isdbs3_byte_at(const uint8_t* b, int64_t pos)
{
    const int64_t i = pos >> 3;
    const int sh = static_cast<int>(pos & 7);
    // An unaligned position also reads the next byte, so a buffer needs one spare byte after its
    // last bit.
    return sh ? static_cast<uint8_t>(b[i] << sh | b[i + 1] >> (8 - sh)) : b[i];
}

// pi/2-BPSK label of a bit at symbol position k.
inline int isdbs3_pi2_label(int bit, int k)
{
    // Even positions use the QPSK points at 45 and 225 degrees, odd ones those at 135 and 315, so
    // the axis turns by 90 degrees from one symbol to the next.
    return (k & 1) ? (bit ? 1 : 2) : (bit ? 3 : 0);
}

// Byte b to a word whose byte t holds bit 7 - t of b.
struct Isdbs3Spread {
    uint64_t word[256];
    Isdbs3Spread()
    {
        for (int v = 0; v < 256; ++v) {
            word[v] = 0;
            for (int t = 0; t < 8; ++t)
                word[v] |= static_cast<uint64_t>((v >> (7 - t)) & 1) << (8 * t);
        }
    }
};
const Isdbs3Spread kIsdbs3Spread;

inline sigmd_cf32 isdbs3_scaled(sigmd_cf32 p, float a)
{
    return {p.re * a, p.im * a};
}

const sigmd_cf32* isdbs3_table(const Isdbs3Mod* s, int g, int rate)
{
    switch (g) {
    case 2: return s->qpsk;
    case 3: return s->psk8;
    case 4: return s->apsk16[rate - 1];
    case 5: return s->apsk32[rate - 1];
    default: return s->qpsk;
    }
}

// Codes one slot's data into G symbols' worth of the unit buffer at out.
void isdbs3_codeword(Isdbs3Mod* s, const uint8_t* data, const Isdbs3UnitMode& m, sigmd_cf32* out, float amp)
{
    const isdbs3_ldpc_code* code = &isdbs3_ldpc_codes[m.rate - 1];
    const int k = isdbs3_kldpc(code);
    // The k information bits are 8 * b data bits, 192 BCH parity bits and 6 stuffing bits. For k =
    // 22814, b is 2827.
    const int b = (k - 198) / 8;
    uint8_t* cw = s->cw;
    std::memcpy(cw, data, static_cast<size_t>(b));
    bch_encode(s->bch.get(), cw + b, cw, 8 * b);
    // Six one bits fill up the information part; the two low bits of this byte belong to the LDPC
    // parity.
    cw[b + 24] = 0xFC;
    // Energy dispersal over the k information bits.
    const int whole = k / 8;
    for (int i = 0; i < whole; ++i)
        cw[i] ^= static_cast<uint8_t>(isdbs3_byte_at(s->prbs.get(), s->edisp_pos + 8 * i));
    const int rest = k - 8 * whole;
    // Keeps the dispersal off the bits after k: with rest = 6 the mask leaves the top six bits,
    // 0xFC.
    if (rest)
        cw[whole] ^= static_cast<uint8_t>(isdbs3_byte_at(s->prbs.get(), s->edisp_pos + 8 * whole) & (0xFF00u >> rest));
    s->edisp_pos += k;
    isdbs3_ldpc_encode(s->ldpc.get(), cw, code);

    const int g = m.g;
    if (g == 1) {
        sigmd_cf32 t[2][2];  // [position parity][bit]
        // Scaling the few possible points once saves a multiplication for each symbol.
        for (int odd = 0; odd < 2; ++odd)
            for (int bit = 0; bit < 2; ++bit)
                t[odd][bit] = isdbs3_scaled(s->qpsk[isdbs3_pi2_label(bit, odd)], amp);
        for (int i = 0; i < ISDBS3_N; ++i)
            out[i] = t[i & 1][isdbs3_bit(cw, i)];
        return;
    }
    const sigmd_cf32* base = isdbs3_table(s, g, m.rate);
    sigmd_cf32 table[32];
    for (int i = 0; i < (1 << g); ++i)
        table[i] = isdbs3_scaled(base[i], amp);
    // QPSK takes its bits in codeword order, four symbols a byte, without the column reading used
    // below.
    if (g == 2) {
        for (int i = 0; i < ISDBS3_N / 8; ++i)
            for (int t = 0; t < 4; ++t)
                out[4 * i + t] = table[(cw[i] >> (6 - 2 * t)) & 3];
        return;
    }
    // Eight symbols a step: each column byte spread to one bit per byte of a word.
    const int c = ISDBS3_N / g;
    // In these modes the last column supplies the top label bit instead of the first. For g = 3
    // the starts are then 2c, c, 0.
    const bool reversed = m.rate == 1 || m.rate == 2 || (g == 5 && m.rate == 7);
    int start[5];
    for (int j = 0; j < g; ++j)
        start[j] = (reversed ? g - 1 - j : j) * c;
    for (int i = 0; i < c; i += 8) {
        uint64_t labels = 0;
        // Each shift moves all eight labels up one bit within their own bytes; with g at most 5 no
        // bit reaches the neighbouring byte.
        for (int j = 0; j < g; ++j)
            labels = labels << 1 | kIsdbs3Spread.word[isdbs3_byte_at(cw, start[j] + i)];
        // A column need not be a multiple of 8: for g = 4 it has 11220 bits, so the last step
        // yields 4 symbols.
        const int n = c - i < 8 ? c - i : 8;
        for (int t = 0; t < n; ++t)
            out[i + t] = table[(labels >> (8 * t)) & 31];
    }
}

bool isdbs3_has_sync(const uint8_t* unit)
{
    return unit[kIsdbs3SyncOffset] == 0x52 && unit[kIsdbs3SyncOffset + 1] == 0xF8 &&
           unit[kIsdbs3SyncOffset + 2] == 0x66;
}

// The order holds only when the ring is full, which isdbs3_mod_write checks before calling.
const uint8_t* isdbs3_ring_unit(const Isdbs3Mod* s, int k)  // k = 0: the oldest
{
    return s->ring.get() + static_cast<size_t>((s->ring_write + k) % kIsdbs3Ring) * ISDBS3_UNIT_BYTES;
}

// Gathers, checks and codes the frame's TMCC; false when the table is not valid.
bool isdbs3_frame_start(Isdbs3Mod* s)
{
    uint8_t* info = s->tmcc_info;
    for (int k = 0; k < 8; ++k) {
        const int n = k < 7 ? kIsdbs3TmccPiece : ISDBS3_TMCC_BYTES - 7 * kIsdbs3TmccPiece;
        std::memcpy(info + k * kIsdbs3TmccPiece, isdbs3_ring_unit(s, k) + kIsdbs3TmccOffset, static_cast<size_t>(n));
    }
    // Built aside and copied only after the whole table passes, so a rejected table leaves the
    // modes in use untouched.
    Isdbs3UnitMode units[kIsdbs3Units];
    int total = 0, unit = 0;
    for (int e = 0; e < 8; ++e) {
        const uint8_t mr = info[1 + 3 * e], count = info[2 + 3 * e], gain = info[3 + 3 * e];
        // An unused entry; it takes no slots, and later entries are still read.
        if (mr >= 0xF0)
            continue;
        const int g = mr >> 4, rate = mr & 15;
        // Checking the running total before storing keeps the unit index within its 24 places;
        // multiples of 5 keep each mode on whole groups.
        if (g < 1 || g > 5 || rate < 1 || rate > ISDBS3_RATE_COUNT || count == 0 || count % 5 ||
            total + count > ISDBS3_SLOTS)
            return false;
        total += count;
        for (int u = 0; u < count / 5; ++u)
            units[unit++] = {g, rate, gain};
    }
    // The entries must fill the frame exactly: 24 groups of 5 slots.
    if (unit != kIsdbs3Units)
        return false;
    std::memcpy(s->units, units, sizeof(units));

    uint8_t* coded = s->tmcc_coded;
    std::memset(coded, 0, sizeof(s->tmcc_coded));
    bit_copy(coded, info, 0, 0, kIsdbs3TmccInfoBits);
    uint8_t parity[ISDBS3_BCH_PARITY / 8];
    bch_encode(s->bch.get(), parity, info, kIsdbs3TmccInfoBits);
    bit_copy(coded, parity, kIsdbs3TmccInfoBits, 0, ISDBS3_BCH_PARITY);
    // Dispersal covers the BCH parity too, so it has to follow bch_encode.
    for (int i = 0; i < (kIsdbs3TmccCodedBits + 7) / 8; ++i)
        coded[i] ^= s->tmcc_prbs[i];
    // 9614 bits end 6 bits into byte 1201; the mask clears the two dispersal bits beyond them.
    coded[kIsdbs3TmccCodedBits / 8] &= static_cast<uint8_t>(0xFF00u >> (kIsdbs3TmccCodedBits % 8));
    const isdbs3_ldpc_code* code = &isdbs3_ldpc_codes[2];
    // The TMCC is shorter than the information part of the LDPC code, so zeros surround it from
    // bit 1870 on. They shape the parity but are not sent: tmcc_bits takes only the 9614 coded
    // bits and the parity.
    std::memset(s->cw, 0, sizeof(s->cw));
    bit_copy(s->cw, coded, kIsdbs3TmccPlace, 0, kIsdbs3TmccCodedBits);
    isdbs3_ldpc_encode(s->ldpc.get(), s->cw, code);
    bit_copy(s->tmcc_bits, coded, 0, 0, kIsdbs3TmccCodedBits);
    bit_copy(s->tmcc_bits, s->cw, kIsdbs3TmccCodedBits, isdbs3_kldpc(code), ISDBS3_N - isdbs3_kldpc(code));
    return true;
}

void isdbs3_output_slot(Isdbs3Mod* s)
{
    const int b = s->slot, p = b % 5;
    const Isdbs3UnitMode& m = s->units[b / 5];
    const float amp = s->gain[m.gain] * s->level;
    // A codeword gives N / g symbols, so g units fill the group and the data of the remaining
    // units is not used. For g = 2, slots 0 and 1 each code 22440 symbols. As g is at most 5, the
    // symbols a slot sends are coded by then.
    if (p < m.g)
        isdbs3_codeword(s, isdbs3_ring_unit(s, 0), m, s->unit_symbols.get() + p * (kIsdbs3UnitSymbols / m.g), amp);

    sigmd_cf32* o = s->slot_out.get();
    const uint32_t word = b == 0 ? kIsdbs3SyncWords[0] : (b & 1) ? kIsdbs3SyncWords[1] : kIsdbs3SyncWords[2];
    // The sync word goes out top bit first at the plain level, without the mode's gain.
    for (int k = 0; k < 24; ++k)
        *o++ = isdbs3_scaled(s->qpsk[isdbs3_pi2_label((word >> (23 - k)) & 1, k)], s->level);
    const sigmd_cf32* table = isdbs3_table(s, m.g, m.rate);
    for (int k = 0; k < 32; ++k) {
        // Pilots step through the labels of the current constellation in order, repeating when it
        // has fewer than 32 points; a dispersal bit flips the sign.
        const int idx = k & ((1 << m.g) - 1);
        const sigmd_cf32 pt = m.g == 1 ? s->qpsk[isdbs3_pi2_label(idx, k)] : table[idx];
        const float a = isdbs3_bit(s->pilot_prbs, 32 * b + k) ? -amp : amp;
        *o++ = isdbs3_scaled(pt, a);
    }
    // Data is read in equal fifths of the group, whatever the codeword length in symbols.
    const sigmd_cf32* data = s->unit_symbols.get() + p * kIsdbs3SlotData;
    for (int j = 0; j < 66; ++j) {
        std::memcpy(o, data + 136 * j, 136 * sizeof(sigmd_cf32));
        o += 136;
        const int nibble = 66 * b + j;
        // k restarts at 0 in each group of four, so the pi/2 alternation does too; four is even,
        // so the parity pattern is unbroken within the group.
        for (int k = 0; k < 4; ++k)
            *o++ = isdbs3_scaled(s->qpsk[isdbs3_pi2_label(isdbs3_bit(s->tmcc_bits, 4 * nibble + k), k)], s->level);
    }
    if (s->format == SIGMD_FMT_CF32) {
        s->write_cb(s->opaque, s->slot_out.get(), ISDBS3_SLOT_SYMBOLS * static_cast<int>(sizeof(sigmd_cf32)), nullptr);
    } else {
        float_to_s16(s->s16.get(), &s->slot_out[0].re, 2 * ISDBS3_SLOT_SYMBOLS);
        s->write_cb(s->opaque, s->s16.get(), 4 * ISDBS3_SLOT_SYMBOLS, nullptr);
    }
    // Dispersal restarts with the frame, which also bounds edisp_pos to what prbs holds.
    if (++s->slot == ISDBS3_SLOTS) {
        s->slot = 0;
        s->edisp_pos = 0;
    }
}

void isdbs3_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<Isdbs3Mod*>(instance));
}

void* isdbs3_mod_open(const void* params)
{
    const isdbs3_mod_params* p = isdbs3_params_of(params);
    const int f = p->h.output_format;
    if (f != SIGMD_FMT_CF32 && f != SIGMD_FMT_CS16)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", f);
    if (p->h.input_format != SIGMD_FMT_BYTES)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.input_format", "input format %d: 7 (units)", p->h.input_format);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    if (p->symbol_rate <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    // The owner releases the partly built instance on the early returns below; release() at the
    // end hands it to the caller, who ends it with isdbs3_mod_close.
    sigmd::Made<Isdbs3Mod> owner(sigmd::Make<Isdbs3Mod>());
    Isdbs3Mod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-S3 modulator");
    s->format = f;
    s->level = p->h.level;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->bch.reset(bch_enc_init(isdbs3_bch_generator, ISDBS3_BCH_PARITY));
    s->ldpc.reset(isdbs3_ldpc_init());
    s->ring.reset(static_cast<uint8_t*>(sigmd_malloc(kIsdbs3Ring * ISDBS3_UNIT_BYTES)));
    s->prbs.reset(static_cast<uint8_t*>(sigmd_malloc(kIsdbs3PrbsBytes + 16)));
    s->unit_symbols.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(kIsdbs3UnitSymbols * sizeof(sigmd_cf32))));
    s->slot_out.reset(static_cast<sigmd_cf32*>(sigmd_malloc(ISDBS3_SLOT_SYMBOLS * sizeof(sigmd_cf32))));
    s->s16.reset(static_cast<int16_t*>(sigmd_malloc(2 * ISDBS3_SLOT_SYMBOLS * sizeof(int16_t))));
    if (!s->bch || !s->ldpc || !s->ring || !s->prbs || !s->unit_symbols || !s->slot_out || !s->s16)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-S3 coders");
    isdbs3_prbs(s->prbs.get(), kIsdbs3PrbsBytes, 0x140001A, 3, 24);
    // Defined bytes for the one-byte overread of isdbs3_byte_at.
    std::memset(s->prbs.get() + kIsdbs3PrbsBytes, 0, 16);
    isdbs3_prbs(s->tmcc_prbs, 1202, 0x400E, 1, 14);
    isdbs3_prbs(s->pilot_prbs, 480, 0x402C, 1, 14);
    for (int k = 0; k < 256; ++k)
        s->gain[k] = static_cast<float>(std::pow(10.0, k / 200.0));
    isdbs3_build_constellations(s);
    return owner.release();
}

int isdbs3_mod_write(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<Isdbs3Mod*>(instance);
    if (length < 0)
        return -1;
    // Only whole units are taken. Any other length is counted as discarded and reported as
    // consumed, leaving ring and slot counter unchanged.
    if (length != ISDBS3_UNIT_BYTES) {
        s->discarded += static_cast<uint64_t>(length);
        return length;
    }
    std::memcpy(s->ring.get() + static_cast<size_t>(s->ring_write) * ISDBS3_UNIT_BYTES, data, ISDBS3_UNIT_BYTES);
    s->ring_write = (s->ring_write + 1) % kIsdbs3Ring;
    if (s->ring_fill < kIsdbs3Ring)
        ++s->ring_fill;
    // Nothing goes out until eight units are held, because the TMCC at slot 0 needs all of them.
    if (s->ring_fill < kIsdbs3Ring)
        return length;
    const uint8_t* oldest = isdbs3_ring_unit(s, 0);
    // While unsynced, each new unit moves the search on by one, until the oldest unit carries the
    // sync bytes.
    if (!s->synced) {
        if (!isdbs3_has_sync(oldest)) {
            s->discarded += ISDBS3_UNIT_BYTES;
            return length;
        }
        s->synced = 1;
        s->slot = 0;
        s->edisp_pos = 0;
    }
    // Sync and TMCC are checked only at a frame start; within a frame, units are taken by count.
    // On failure just the oldest unit is dropped and the search resumes with the next one.
    if (s->slot == 0 && (!isdbs3_has_sync(oldest) || !isdbs3_frame_start(s))) {
        s->synced = 0;
        s->discarded += ISDBS3_UNIT_BYTES;
        return length;
    }
    isdbs3_output_slot(s);
    return length;
}

uint64_t isdbs3_mod_get_skipped_count(void* instance, int)
{
    return static_cast<const Isdbs3Mod*>(instance)->discarded;
}

} // namespace

const sigmd_mod_class isdbs3_modulator = {
    sizeof(isdbs3_mod_params),
    {SIGMD_FMT_BYTES},
    {SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    isdbs3_mod_default_params,
    isdbs3_mod_open,
    isdbs3_mod_write,
    isdbs3_mod_close,
    isdbs3_mod_get_sample_rate,
    isdbs3_mod_get_stream_ratio,
    isdbs3_mod_get_skipped_count,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    isdbs3_mod_get_sample_rate,
    nullptr,
};
