#pragma once
// Add-compare-select of the J.83 B trellis decoder (16 states, four steps per group)
// and its CPU variants.

#include <cstdint>

namespace sigmd_detail {

// -1 where the code bit of a 5-bit window (newest bit 0) is 1, else 0: generators 37
// and 25 (octal).
struct qamb_acs_masks {
    alignas(32) int32_t g37[32];
    alignas(32) int32_t g25[32];
    constexpr qamb_acs_masks() : g37(), g25()
    {
        for (int w = 0; w < 32; ++w) {
            g37[w] = -__builtin_parity(static_cast<unsigned>(w));
            g25[w] = -__builtin_parity(static_cast<unsigned>(w & 0x15));
        }
    }
};
inline constexpr qamb_acs_masks kQambAcsMasks;

// One group on one axis: soft values of the coded bits of the five symbols (steps 0-2
// take sb[0..2], step 3 sb[3] and sb[4]); the metrics stay normalised to a lowest of 0,
// decisions[step] bit t is set where state t took its upper predecessor.
typedef void (*qamb_acs_fn)(int32_t metric[16], const int sb[5], uint16_t decisions[4]);
void qamb_acs_plain(int32_t metric[16], const int sb[5], uint16_t decisions[4]);
void qamb_acs_sse2(int32_t metric[16], const int sb[5], uint16_t decisions[4]);
void qamb_acs_avx2(int32_t metric[16], const int sb[5], uint16_t decisions[4]);

// The variant the CPU flags allow.
qamb_acs_fn qamb_acs_kernel();

} // namespace sigmd_detail
