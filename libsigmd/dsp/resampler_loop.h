// The generic rational-resampler loop, shared by the plain and vector builds; Output
// computes one output from its input window and phase row.
#pragma once

#include "dsp/resampler.h"

namespace sigmd_detail {

constexpr int kResamplerBuffer = 1024;

template <sigmd_cf32 (*Output)(const sigmd_cf32* x, const float* h, int m)>
int resampler_generic_loop(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced)
{
    const int m = r->m;
    int base = 0, made = 0, t = r->phase;
    auto advance = [&](int& p, int& ph) {
        p += r->step;
        ph += r->step_fraction;
        if (ph >= r->u) {
            ph -= r->u;
            ++p;
        }
    };
    if (r->span <= kResamplerBuffer / 2) {
        // whole cycles of 2c outputs, which return to the phase they started from
        while (n - base >= r->span) {
            int p = base, ph = t;
            for (int j = 0; j < 2 * r->c; ++j) {
                out[made++] = Output(x + p, r->coefficients + static_cast<size_t>(ph) * m, m);
                advance(p, ph);
            }
            base += 2 * r->c * r->d / r->u;
        }
    } else {
        // A cycle would not fit the input buffer (large u and d): one output at a
        // time, the phase and any samples the next output skips kept for later calls.
        base = r->skip < n ? r->skip : n;
        r->skip -= base;
        while (r->skip == 0 && n - base >= m) {
            out[made++] = Output(x + base, r->coefficients + static_cast<size_t>(t) * m, m);
            advance(base, t);
        }
        if (base > n) {  // the next output starts beyond this input: keep none of it
            r->skip = base - n;
            base = n;
        }
        r->phase = t;
    }
    *produced = made;
    return base;
}

}  // namespace sigmd_detail
