// DVB-C2 building blocks shared by the modulator and the demodulator (pilot
// sequences, frequency interleavers, the L1 part 2 layout, the data-slice cell map).
#pragma once

#include <cstdint>

#include "dsp/fft.h"

/// Allocates (sigmd_malloc, the caller frees) the 2047 bits of the pilot PRBS, the
/// 1023 bits of the x^10 + x^3 + 1 sequence and count pilot-sequence bits for the
/// carriers first + 6 i, accumulated within each 3408-carrier L1 block; 0, or -1
/// (nothing left allocated) for a negative argument or no memory.
int dvbc2_build_pilot_sequences(uint8_t** w, uint8_t** pn, uint8_t** sequence, int first_carrier, int count);

/// Allocates the even- and odd-symbol frequency interleavers of n (1..4096) cells;
/// 0 or -1.
int dvbc2_build_freq_interleaver(uint16_t* pair[2], int n);

/// FEC and time-interleaving layout of L1 part 2.
struct dvbc2_l1part2_layout {
    int32_t k_sig;
    int32_t n_punc;
    int32_t nb_blocks;
    int32_t nb_preamble_symbols;
    int32_t cells_per_block;
    int32_t total_cells;
    int32_t cells_per_symbol;
};
/// -1 for a length that is not positive, odd or above 32798 (nothing written), or
/// for more cells per preamble symbol than 2808 (the layout is written).
int dvbc2_dslice_layout(dvbc2_l1part2_layout* out, int bits, int l1_ti_mode);

/// A notch, in grid steps relative to the start frequency.
struct dvbc2_notch_params {
    int32_t start;
    int32_t width;
};

enum : uint16_t {
    DVBC2_CELL_PILOT = 0xFFF0,  ///< plus the pilot's sequence bit
    DVBC2_CELL_NULL = 0xFFFF,
};

/// Cell map of a data slice: inputs, then what the builder writes.
struct dvbc2_dslice_map {
    int32_t dx;               ///< pilot grid step: 24 (1/128) or 12 (1/64)
    int32_t start_frequency;  ///< absolute carrier of the system's carrier 0
    int32_t tune_pos;         ///< grid steps
    int32_t offset_left;
    int32_t offset_right;
    int32_t ti_depth;  ///< 0..3
    int32_t nb_notches;
    const dvbc2_notch_params* notches;
    int32_t reserved_tones;
    const uint8_t* pilot_seq;  ///< of dvbc2_build_pilot_sequences from start_frequency, or null
    int32_t build_table;       ///< 0 counts only
    const uint16_t* freq_interleaver[2];  ///< even and odd, 3408 entries (table mode)
    int32_t nb_carriers;
    int32_t nb_symbols;
    int32_t nb_data_cells;  ///< over nb_symbols symbols
    uint16_t* table;  ///< nb_symbols rows of nb_carriers, the caller frees it (sigmd_free)
};
/// 0, or -1 for a slice the map cannot hold (no memory, more than 3408 carriers, a
/// slice below carrier 0, reserved tones, whose positions are not at hand, or no
/// interleaver in table mode).
int dvbc2_build_dslice_interleave_table(dvbc2_dslice_map* map);
