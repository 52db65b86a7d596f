// Ziggurat tables of the Gaussian sampler (512 layers, layer 0 at the peak).
#pragma once

#include <cstdint>

extern const float mt_rng_zig_w[512];     // width scale per layer, times 2^-22
extern const uint32_t mt_rng_zig_k[512];  // fast-path threshold on the 22-bit mantissa
extern const float mt_rng_zig_f[512];     // density at the layer's lower edge
