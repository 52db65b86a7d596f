// DAB coding routines shared by the modulator and the demodulator: the punctured
// convolutional code, frequency interleaving, energy dispersal, protection profiles,
// the FIB CRC and the phase reference. Bits are held one per byte unless said
// otherwise.
#pragma once

#include <cstdint>

/// Puncturing lookup tables: table t keeps t + 4 of the 16 mother-code bits of four
/// input bits, right-aligned; the index is six previous input bits above four new ones
/// (bit 3 the earliest).
struct dab_conv_tables {
    uint16_t t[13][1024];
};

/// Puncturing entries of a sub-channel: at most two per 64-bit word of a 1023-word
/// stream.
constexpr int DAB_MAX_ENTRIES = 2046;

void dab_conv_enc_tables(dab_conv_tables* tables);

/// Codes count x 32 input bits (count x 4 bytes of in) with puncturing index pi[e]
/// (1..24) for entry e, then the tail; returns the output bits written one per byte
/// (4 x PI + 32 per entry and 12 for the tail).
int dab_conv_encode(const dab_conv_tables* tables, uint8_t* out, const uint8_t* in, const uint8_t* pi, int count);

/// Bits per entry of index pi, tail excluded.
inline int dab_entry_bits(int pi)
{
    return 4 * pi + 32;
}

/// K FFT input indices (bin n/2 is 0 Hz) of interleaver positions 0 .. K - 1.
void dab_freq_interleave_table(uint16_t* out, int k, int n);

/// Time interleaving: bit j of a sub-channel is delayed by dab_ti_delay[j % 16] CIFs.
inline constexpr uint8_t dab_ti_delay[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

/// n bytes of the energy-dispersal sequence.
void dab_prbs_generate(uint8_t* out, int n);

/// Unequal error protection entries of (level 1..5, bit rate kbit/s); the entry
/// count, or -1 when the pair is not in the table. out holds DAB_MAX_ENTRIES.
int dab_uep_profile(uint8_t* out, int level, int bit_rate);

/// Equal error protection entries of option 0 (A) or 1 (B) and level 1..4; the entry
/// count, or -1 for another option or level or a rate that gives no whole entry
/// group. out holds DAB_MAX_ENTRIES.
int dab_eep_profile(uint8_t* out, int option, int level, int bit_rate);

/// Inverted CRC register (x^16 + x^12 + x^5 + 1, start 0xFFFF) over length bytes;
/// 0 for a length of 0 or less.
uint32_t dab_crc16(const uint8_t* data, int length);

/// Phase-reference phases in units of pi/4 of carriers -K/2 .. -1, 1 .. K/2 for mode
/// 1..4; -1 for another mode or a K that is not the mode's.
int dab_phase_ref_build(uint8_t* out, int mode, int k);

/// Geometry of a transmission mode.
struct dab_mode_consts {
    int32_t mode;        ///< 1..4
    int32_t fft_size;    ///< N
    int32_t carriers;    ///< K
    int32_t guard;
    int32_t symbol_len;
    int32_t null_len;
    int32_t symbols;     ///< after the null symbol
    int32_t fic_symbols;
    int32_t fic_bytes;   ///< per CIF
    int32_t cifs;        ///< per transmission frame
    int32_t msc_per_cif; ///< MSC symbols per CIF
    int32_t frame_len;   ///< samples of a transmission frame
};

constexpr int DAB_CIF_BITS = 55296;
constexpr int DAB_ETI_FRAME = 6144;
constexpr int DAB_CU_COUNT = 864;

/// 0 and the constants of mode 1..4, -1 for another mode.
int dab_mode_get(dab_mode_consts* out, int mode);

/// First carriers k (relative to the centre) of the TII pairs k, k + 1 of comb 0..23
/// and pattern position b (0..7, modes I, II, IV; 0..3 mode III); returns their count
/// (4, 1, 1, 2 for modes I to IV), 0 for bad arguments.
int dab_tii_pairs(int16_t* out, int mode, int comb, int b);

/// Pattern positions of mode 1..4 (8, or 4 in mode III).
inline int dab_tii_positions(int mode)
{
    return mode == 3 ? 4 : 8;
}

/// Mask of pattern p (position 0 in the top bit of dab_tii_positions bits); -1 when
/// the mode has no such pattern.
int dab_tii_mask(int mode, int pattern);
