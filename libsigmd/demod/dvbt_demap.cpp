/*
 * Divides each received cell by its channel estimate and turns both axes into clipped soft bits,
 * one cell at a time. The plain kernel is the tail routine started at cell 0. Each soft value is a
 * difference of squared distances to the nearest levels, scaled by the channel power.
 */
#include "demod/dvbt_demap.h"

#include <cmath>

namespace {

constexpr float kA16 = 0.31622776f;  // 1 / sqrt(10)
constexpr float kA64 = 0.15430336f;  // 1 / sqrt(42)

// Rounds to nearest and limits to -6..+6; huge values and NaN are bounded first so
// that no conversion overflows (NaN counts as +1000, as the vector kernels' min/max do).
int8_t soft(float x)
{
    x = x < 1000.0f ? x : 1000.0f;
    x = x > -1000.0f ? x : -1000.0f;
    // Follows the current rounding mode, as the vector conversion does: to nearest, 2.5 becomes 2.
    const float r = std::nearbyint(x);
    return static_cast<int8_t>(r > 6.0f ? 6 : r < -6.0f ? -6 : static_cast<int>(r));
}

float sign_of(float v)
{
    return std::signbit(v) ? -1.0f : 1.0f;
}

} // namespace

namespace sigmd_detail {

void dvbt_demap_tail(const dvbt_demap_job& job, int first)
{
    for (int i = first; i < job.n; ++i) {
        const sigmd_cf32 x = job.cells[job.index[i]], h = job.chan[job.index[i]];
        const float hh = h.re * h.re + h.im * h.im;
        const float r = 1.0f / hh;
        const float vi = (x.re * h.re + x.im * h.im) * r, vq = (x.im * h.re - x.re * h.im) * r;
        job.eq[i] = {vi, vq};
        // The division by h scaled the noise power by 1 / hh; this factor undoes it in the soft
        // values.
        const float w = hh * job.weight;
        const float u[2] = {vi, vq};
        int8_t* out = job.soft + i;
        const int p = job.plane;
        for (int q = 0; q < 2; ++q) {
            const float v = u[q], av = std::fabs(v);
            switch (job.constellation) {
            case 0:
                out[q * p] = soft(w * 2.828427f * v);
                break;
            case 1: {
                // With levels a and 3a, t is the distance to the nearer one and av + a that to the
                // nearest level of opposite sign. At v = 3a the difference is 16a² - 0.
                const float t = std::fabs(av - 2 * kA16) - kA16;
                out[q * p] = soft(sign_of(v) * w * ((av + kA16) * (av + kA16) - t * t));
                out[(2 + q) * p] = soft(w * (4 * kA16) * (av - 2 * kA16));
                break;
            }
            default: {
                // Folding at 4a maps levels 1, 3, 5, 7 (times a) to 3, 1, 1, 3, so the remaining
                // bits reuse the 16-QAM formulas on t.
                const float t = std::fabs(av - 4 * kA64);
                const float d = std::fabs(t - 2 * kA64) - kA64;
                out[q * p] = soft(sign_of(v) * w * ((av + kA64) * (av + kA64) - d * d));
                out[(2 + q) * p] = soft(sign_of(av - 4 * kA64) * w * ((t + kA64) * (t + kA64) - d * d));
                out[(4 + q) * p] = soft(w * (4 * kA64) * (t - 2 * kA64));
                break;
            }
            }
        }
    }
}

void dvbt_demap_plain(const dvbt_demap_job& job)
{
    dvbt_demap_tail(job, 0);
}

}  // namespace sigmd_detail
