// Cable QAM constellations of the DVB-C family (16- to 256-QAM): the two most
// significant bits of a symbol are coded in the change of quadrant, the others select
// the point inside the quadrant, with a labelling that a quarter turn leaves unchanged.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

constexpr int DVBC_CONSTELLATIONS = 5;  // 16, 32, 64, 128, 256-QAM

struct dvbc_grid {
    int32_t bits;    ///< per symbol, 4..8
    int32_t levels;  ///< per half-axis (2, 3, 4, 6, 8)
    int32_t energy;  ///< mean energy of the odd-level grid
    int32_t group;   ///< symbols that fill a whole number of bytes
    const uint8_t* lsb;  ///< code of first-quadrant level (i, j) at i + levels j; 0xFF for a missing corner
};

extern const dvbc_grid dvbc_grids[DVBC_CONSTELLATIONS];

/// Quadrant of a point, counter-clockwise from the first (0..3).
int dvbc_quadrant(float x, float q);
/// Two most significant bits coded by the move from quadrant `previous` to `current`.
int dvbc_diff_decode(int previous, int current);
/// Quadrant reached from `previous` by the two most significant bits.
int dvbc_diff_encode(int previous, int msbs);
/// Least significant bits of a point given in grid units (odd levels +-1, +-3, ..),
/// taken from its fold into the first quadrant; points off the grid go to the nearest.
int dvbc_point_lsbs(int constellation, float x, float q);
/// Symbol codes of n received points (scaled by scale_re, scale_im into grid units),
/// the two most significant bits decoded from the quadrant changes starting at quadrant
/// `previous`; returns the last point's quadrant.
int dvbc_demap_block(int constellation, const sigmd_cf32* points, int n, float scale_re, float scale_im, int previous,
                     uint8_t* codes);

/// Symbol bytes (in-phase level index in the low nibble, quadrature in the high one,
/// level 2k - 15) of every quadrant and in-quadrant code: table[quadrant << (bits - 2) | code].
void dvbc_build_symbol_table(int constellation, int swap_iq, uint8_t table[256]);
