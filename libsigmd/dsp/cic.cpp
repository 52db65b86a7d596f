/*
 * Raises the sample rate of complex streams by integer factors with integrator-comb filters, and
 * offers a recursive filter cascade that keeps the rate. The CIC works in 64-bit integers and
 * returns to scaled floats at its output. A chain links up to four CIC stages and runs on demand:
 * a read at the last stage pulls samples through the earlier ones, back to a source callback.
 * Filter state and buffered samples stay in the objects between calls, so a stream can be
 * processed in pieces.
 */
#include "dsp/cic.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"

namespace {

// Nearest integer, ties to even; values beyond what the registers can carry (and
// NaN) are pinned so that the conversion stays defined.
inline uint64_t round_to_reg(float x)
{
    double r = std::nearbyint(static_cast<double>(x));
    // NaN fails the range test and then r > 0, so it becomes -4.0e18.
    if (!(r > -4.0e18 && r < 4.0e18))
        r = r > 0 ? 4.0e18 : -4.0e18;
    return static_cast<uint64_t>(static_cast<int64_t>(r));
}

// N = 0 is the general loop; N = 4 unrolls the stages with the same arithmetic.
template <int N>
void cic_kernel_fixed(cic_interp* cic, sigmd_cf32* out, const sigmd_cf32* in, int n)
{
    const int order = N > 0 ? N : cic->order;
    const int ratio = cic->ratio;
    const int c = cic->growth;
    const float gain = cic->gain;
    for (int i = 0; i < n; ++i) {
        uint64_t v[2] = {round_to_reg(in[i].re), round_to_reg(in[i].im)};
        // Combs at the input rate: each stage passes on the difference from its previous value.
        // Unsigned arithmetic wraps modulo 2^64 in combs and integrators alike, so overflow inside
        // the filter cancels as long as the final value fits.
        for (int k = 0; k < order; ++k) {
            for (int q = 0; q < 2; ++q) {
                uint64_t t = cic->comb[k][q];
                cic->comb[k][q] = v[q];
                v[q] -= t;
            }
        }
        for (int j = 0; j < ratio; ++j) {
            // Only the first of the ratio steps carries the sample and the others feed zeros; the
            // integrators fill in the outputs between.
            uint64_t u[2] = {j == 0 ? v[0] : 0, j == 0 ? v[1] : 0};
            for (int k = 0; k < order; ++k) {
                for (int q = 0; q < 2; ++q) {
                    cic->integ[k][q] += u[q];
                    u[q] = cic->integ[k][q];
                }
            }
            // The low 32 bits after the shift are read as signed. As c is at most 32, bit c + 31
            // still lies in the register and gives the sign; a result beyond the int32_t range
            // wraps.
            out->re = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(u[0] >> c))) * gain;
            out->im = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(u[1] >> c))) * gain;
            ++out;
        }
    }
}

template <int S>
void iir_kernel_fixed(iir_cascade* iir, sigmd_cf32* out, const sigmd_cf32* in, int n)
{
    const int sections = S > 0 ? S : iir->sections;
    const float g = iir->gain;
    for (int i = 0; i < n; ++i) {
        // The sections have a leading numerator coefficient of 1 and no scale of their own, so the
        // gain goes in once here.
        float x[2] = {in[i].re * g, in[i].im * g};
        for (int k = 0; k < sections; ++k) {
            const float(*c)[2] = iir->coef[k];
            float(*s)[2] = iir->state[k];
            for (int q = 0; q < 2; ++q) {
                // Direct form II: c[2] and c[3] feed the state back, c[0] and c[1] form the
                // output. The state may shift only after both sums have used it.
                float w = x[q] - c[2][q] * s[0][q] - c[3][q] * s[1][q];
                float y = w + c[0][q] * s[0][q] + c[1][q] * s[1][q];
                s[1][q] = s[0][q];
                s[0][q] = w;
                x[q] = y;
            }
        }
        out[i].re = x[0];
        out[i].im = x[1];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CIC interpolator

cic_interp* cic_interp_init(int ratio, int order, float gain)
{
    if (order < 1 || order > 4 || ratio < 1)
        return nullptr;
    // The filter's gain is ratio^(order - 1), since zero stuffing takes away one factor of ratio.
    // growth is its base-2 logarithm in whole bits: ratio 10 and order 4 give 9.97, so 10.
    const long growth = std::lround(std::log2(static_cast<double>(ratio)) * (order - 1));
    if (growth > 32)
        return nullptr;
    auto* cic = static_cast<cic_interp*>(sigmd_mallocz(sizeof(cic_interp)));
    if (!cic)
        return nullptr;
    cic->order = order;
    cic->ratio = ratio;
    cic->growth = static_cast<int32_t>(growth);
    cic->shift = 32 - cic->growth;
    const double dc_gain = std::pow(static_cast<double>(ratio), order - 1);
    // Makes up for the rounding of the shift: 2^10 against a true gain of 1000 leaves a factor of
    // 1.024.
    cic->gain = static_cast<float>(gain * std::ldexp(1.0, cic->growth) / dc_gain);
    // An integrator never forgets its start value, so this one stays in every output; after the
    // shift it is one integer step, and zero input reads as cic->gain.
    cic->integ[order - 1][0] = cic->integ[order - 1][1] = uint64_t{1} << cic->growth;
    cic->process = order == 4 ? cic_kernel_fixed<4> : cic_kernel_fixed<0>;
    return cic;
}

int cic_interp_process(cic_interp* cic, sigmd_cf32* out, const sigmd_cf32* in, int n)
{
    if (n <= 0)
        return 0;
    cic->process(cic, out, in, n);
    return n * cic->ratio;
}

void cic_interp_end(cic_interp* cic)
{
    sigmd_free(cic);
}

// ---------------------------------------------------------------------------
// IIR cascade

iir_cascade* iir_cascade_init(const float* coefficients, int sections, float gain)
{
    if (sections < 1 || sections > 16)
        return nullptr;
    auto* iir = static_cast<iir_cascade*>(sigmd_mallocz(sizeof(iir_cascade)));
    if (!iir)
        return nullptr;
    iir->sections = sections;
    iir->gain = gain;
    // Each coefficient is stored twice so that the kernel indexes the real and imaginary parts
    // alike.
    for (int k = 0; k < sections; ++k)
        for (int c = 0; c < 4; ++c)
            iir->coef[k][c][0] = iir->coef[k][c][1] = coefficients[4 * k + c];
    iir->process = sections == 7 ? iir_kernel_fixed<7> : iir_kernel_fixed<0>;
    return iir;
}

int iir_cascade_process(iir_cascade* iir, sigmd_cf32* out, const sigmd_cf32* in, int n)
{
    if (n <= 0)
        return 0;
    iir->process(iir, out, in, n);
    return n;
}

void iir_cascade_end(iir_cascade* iir)
{
    sigmd_free(iir);
}

// ---------------------------------------------------------------------------
// Interpolation chain

interp_chain* interp_chain_init(int stages, const int* ratios, int order, float gain, interp_chain_source source,
                                void* context, int block)
{
    if (stages < 1 || stages > 4 || block < 1 || !source)
        return nullptr;
    sigmd::COwned<interp_chain, &interp_chain_end> chain{
        static_cast<interp_chain*>(sigmd_mallocz(sizeof(interp_chain)))};
    if (!chain)
        return nullptr;
    chain->source = source;
    chain->context = context;
    chain->block = block;
    // Set before the loop because interp_chain_end walks this many stages; those not reached yet
    // are still zeroed.
    chain->stage_count = stages;
    for (int i = 0; i < stages; ++i) {
        interp_chain_stage* st = &chain->stages[i];
        st->ratio = ratios[i];
        st->cic = cic_interp_init(ratios[i], order, i == stages - 1 ? gain : 1.0f);
        // A later stage is refilled with the output of one input sample of the stage before,
        // exactly ratios[i - 1] samples. Creating that stage's filter has already rejected ratios
        // below 1.
        st->capacity = i == 0 ? block : ratios[i - 1];
        st->buffer = st->cic ? static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * st->capacity)) : nullptr;
        if (!st->buffer)
            return nullptr;
        st->length = st->position = st->capacity;  // empty
    }
    return chain.release();
}

namespace {

// Consumes n input units at stage i and writes n r_i samples; returns the samples
// written (short only when the source stops delivering).
int chain_pull(interp_chain* chain, int i, sigmd_cf32* out, int n)
{
    interp_chain_stage* st = &chain->stages[i];
    int written = 0;
    // With ratios 4 and 10, asking the last stage for 3 units makes stage 0 turn one source sample
    // into 4; three of them give 30 outputs and the fourth stays buffered for the next call.
    while (n > 0) {
        if (st->position >= st->length) {
            int got;
            if (i == 0) {
                got = chain->source(chain->context, st->buffer, chain->block);
                // A negative count is taken as nothing delivered, and an excessive one is cut to
                // the buffer's size.
                got = got < 0 ? 0 : got > chain->block ? chain->block : got;
            } else {
                got = chain_pull(chain, i - 1, st->buffer, 1);
            }
            st->length = got;
            st->position = 0;
            // The buffer is left empty, so a later call asks the source again and can resume.
            if (got == 0)
                break;
        }
        int m = st->length - st->position;
        if (m > n)
            m = n;
        written += cic_interp_process(st->cic, out + written, st->buffer + st->position, m);
        st->position += m;
        n -= m;
    }
    return written;
}

}  // namespace

int interp_chain_read(interp_chain* chain, sigmd_cf32* out, int n)
{
    if (n <= 0)
        return 0;
    // n counts input samples of the last stage, so out needs room for n times that stage's ratio.
    return chain_pull(chain, chain->stage_count - 1, out, n);
}

void interp_chain_end(interp_chain* chain)
{
    if (!chain)
        return;
    for (int i = 0; i < chain->stage_count; ++i) {
        cic_interp_end(chain->stages[i].cic);
        sigmd_free(chain->stages[i].buffer);
    }
    sigmd_free(chain);
}
