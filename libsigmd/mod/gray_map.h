// The square Gray-coded constellations of the DVB-T family of OFDM modulators.
#pragma once

#include "dsp/fft.h"

/// Square constellation of 2^(2c + 2) points (c 0 QPSK, 1 16-QAM, 2 64-QAM), each axis a
/// Gray code whose first bit is the sign (0 positive), levels a, a + 2, ... either side,
/// mean power scale^2; value bits y0 y1 .. most significant first, y0 y2 .. on I.
void ofdm_gray_constellation(sigmd_cf32* out, int c, float a, float scale);
