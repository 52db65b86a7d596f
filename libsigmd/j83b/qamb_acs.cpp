/*
 * Runs one trellis group of four add-compare-select steps in portable C++ and picks the kernel
 * variant at run time. The metrics carry over from call to call in the caller's array, while the
 * decisions are written afresh for a later traceback. The vector kernels have to give identical
 * results.
 */
#include "j83b/qamb_acs.h"

#include <climits>

#include "core/utils.h"

void sigmd_detail::qamb_acs_plain(int32_t metric[16], const int sb[5], uint16_t decisions[4])
{
    const qamb_acs_masks& k = kQambAcsMasks;
    for (int step = 0; step < 4; ++step) {
        // branch metric by window: -soft for an expected 1, +soft for a 0
        int32_t bm[32];
        for (int w = 0; w < 32; ++w) {
            bm[w] = step < 3 ? (k.g37[w] ? -sb[step] : sb[step])
                             : (k.g25[w] ? -sb[3] : sb[3]) + (k.g37[w] ? -sb[4] : sb[4]);
        }
        int32_t next[16];
        uint16_t dec = 0;
        int32_t lowest = INT32_MAX;
        for (int t = 0; t < 16; ++t) {
            // Entering state t shifts its low bit in, so the 5-bit window is t after the lower
            // predecessor and 16 | t after the upper one.
            const int32_t m0 = metric[t >> 1] + bm[t], m1 = metric[(t >> 1) | 8] + bm[16 | t];
            const int pick = m1 < m0;
            next[t] = pick ? m1 : m0;
            lowest = next[t] < lowest ? next[t] : lowest;
            dec = static_cast<uint16_t>(dec | pick << t);
        }
        for (int t = 0; t < 16; ++t)
            metric[t] = next[t] - lowest;
        decisions[step] = dec;
    }
}

sigmd_detail::qamb_acs_fn sigmd_detail::qamb_acs_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t cpu = sigmd_get_cpu_flags();
    if (cpu & SIGMD_CPU_AVX2)
        return qamb_acs_avx2;
    if (cpu & SIGMD_CPU_SSE2)
        return qamb_acs_sse2;
#endif
    return qamb_acs_plain;
}
