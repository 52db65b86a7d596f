/*
 * Fills a lookup table from bit label to constellation point, treating the two axes alike and
 * normalising the mean power.
 */
#include "mod/gray_map.h"

#include <cmath>

void ofdm_gray_constellation(sigmd_cf32* out, int c, float a, float scale)
{
    const int per_axis = c + 1;
    const int half = 1 << c;
    double sum = 0;
    for (int i = 0; i < half; ++i)
        sum += (a + 2 * i) * (a + 2 * i);
    // Equals scale / sqrt(2 * sum / half). For c = 1, a = 1 the sum is 10, giving scale /
    // sqrt(10).
    const float unit = static_cast<float>(std::sqrt(2.0 * half / sum) * 0.5) * scale;
    // Gray to binary, then outermost positive level downwards: 00, 01, 11, 10 give a + 2, a, -a,
    // -(a + 2).
    auto level = [&](unsigned gray) {
        unsigned idx = 0;
        for (unsigned g = gray; g; g >>= 1)
            idx ^= g;
        const int i = static_cast<int>(idx);
        return i < half ? a + 2.0f * static_cast<float>(half - 1 - i) : -(a + 2.0f * static_cast<float>(i - half));
    };
    for (int v = 0; v < (1 << (2 * per_axis)); ++v) {
        unsigned gi = 0, gq = 0;
        for (int e = 0; e < per_axis; ++e) {
            gi = gi << 1 | ((v >> (2 * per_axis - 1 - 2 * e)) & 1);
            gq = gq << 1 | ((v >> (2 * per_axis - 2 - 2 * e)) & 1);
        }
        out[v] = {level(gi) * unit, level(gq) * unit};
    }
}
