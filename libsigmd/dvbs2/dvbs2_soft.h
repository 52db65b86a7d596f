// Float label metrics to the decoder's int8 soft values.
#pragma once

#include <cstdint>

/// dst[i] = round(scale * v[i]) (ties to even) within -128..127, NaN to 0; vector
/// code where the processor has SSE2, the same values as the portable loop.
void dvbs2_soft_values(int8_t* dst, const float* v, float scale, int count);
/// The portable loop.
void dvbs2_soft_values_portable(int8_t* dst, const float* v, float scale, int count);
