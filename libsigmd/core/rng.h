// Reproducible random source: SFMT19937 uniform words and a ziggurat Gaussian sampler.
#pragma once

#include <cstdint>

struct mt_rng {
    int32_t index;  // state words used since the last regeneration, 0..624
    alignas(16) uint32_t state[624];
};

/// New generator seeded as SFMT's init_gen_rand does, or null.
mt_rng* mt_rng_init(uint32_t seed);
void mt_rng_end(mt_rng* gen);
/// Regenerates all 624 state words.
void mt_rng_twist(mt_rng* gen);

/// Next uniform 32-bit word (no tempering).
inline uint32_t mt_rng_u32(mt_rng* gen)
{
    if (gen->index > 623) {
        mt_rng_twist(gen);
        gen->index = 0;
    }
    return gen->state[gen->index++];
}

/// One standard-normal float.
float mt_rng_gauss_one(mt_rng* gen);
/// n standard-normal floats.
void mt_rng_gauss(mt_rng* gen, float* out, int n);
/// Ziggurat rejection path for a candidate x of layer i with sign s (0 or -1).
float mt_rng_gauss_slow(mt_rng* gen, int layer, int32_t sign, float x);
/// Single-precision e^x by a polynomial (arguments above -34).
float fast_expf(float x);

namespace sigmd_detail {
// The recursion's parameters, shared by the twist kernels.
constexpr int kMtWords = 156;  // 128-bit state words
constexpr int kMtPos1 = 122;
constexpr int kMtSl1 = 18, kMtSr1 = 11;  // bit shifts per 32-bit lane
constexpr uint32_t kMtMask[4] = {0xdfffffefu, 0xddfecb7fu, 0xbffaffffu, 0xbffffff6u};

void mt_rng_twist_plain(uint32_t* state);
void mt_rng_twist_sse2(uint32_t* state);
}  // namespace sigmd_detail
