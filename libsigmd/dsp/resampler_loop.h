// The generic rational-resampler loop and the interpolation filter's loop, shared by
// the plain and vector builds; Output computes one output from its input window and
// phase row (and, for the interpolation filter, the weight between two rows).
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

// Steps the interpolation filter over x while m samples remain from the base and the
// next base lies inside x (never more is consumed than given): its position holds the
// phase row in bits 20..23 and the weight in bits 0..19.
template <class Output>
int interp_loop(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int m, int step, int* produced,
                Output output)
{
    int b = 0, made = 0;
    uint32_t pos = static_cast<uint32_t>(f->position);
    while (n - b >= m) {
        const uint32_t next = pos + static_cast<uint32_t>(step);
        const int b_next = b + static_cast<int>(next >> 24);
        if (b_next > n)
            break;  // a step longer than the filter: this output waits until the next base has arrived
        const float weight = static_cast<float>(pos & 0xFFFFF) * (1.0f / 1048576.0f);
        out[made++] = output(x + b, static_cast<int>(pos >> 20), weight);
        pos = next & 0xFFFFFF;
        b = b_next;
    }
    f->position = static_cast<int32_t>(pos);
    *produced = made;
    return b;
}

// interp_loop G outputs at a time (independent sums side by side): group(base, pos, out)
// makes G outputs from their window starts in x and their positions; the call's last
// outputs (fewer than G) go to tail, a kernel run from the first of them.
template <int G, class Group>
int interp_group_loop(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int m, int step, int* produced,
                      Group group, interp_kernel tail)
{
    const auto st = static_cast<uint32_t>(step);
    int b = 0, made = 0;
    uint32_t pos = static_cast<uint32_t>(f->position);
    int base[G];
    uint32_t at[G];
    for (;;) {
        int count = 0;
        while (count < G && n - b >= m) {
            const uint32_t next = pos + st;
            const int b_next = b + static_cast<int>(next >> 24);
            if (b_next > n)
                break;  // a step longer than the filter: the output waits for the next base
            base[count] = b;
            at[count++] = pos;
            pos = next & 0xFFFFFF;
            b = b_next;
        }
        if (count < G) {
            if (count == 0)
                break;
            f->position = static_cast<int32_t>(at[0]);
            int rest = 0;
            const int used = tail(f, out + made, x + base[0], n - base[0], step, &rest);
            *produced = made + rest;
            return base[0] + used;
        }
        group(base, at, out + made);
        made += G;
    }
    f->position = static_cast<int32_t>(pos);
    *produced = made;
    return b;
}

}  // namespace sigmd_detail
