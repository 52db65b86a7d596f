// Kernel entry points shared between utils.cpp and its SIMD variants.
#pragma once

#include <cstdint>

namespace sigmd_detail {

void float_to_s16_plain(int16_t* dst, const float* src, int n);
void float_to_s16_xor_plain(int16_t* dst, const float* src, int pairs, const uint32_t mask[4]);
void float_to_s16_sse2(int16_t* dst, const float* src, int n);
void float_to_s16_xor_sse2(int16_t* dst, const float* src, int pairs, const uint32_t mask[4]);

// The scalar definition every kernel reproduces bit for bit: clamp (NaN goes to the
// lower bound, as the vector max does), then round to nearest even.
int16_t float_to_s16_one(float x);

}  // namespace sigmd_detail
