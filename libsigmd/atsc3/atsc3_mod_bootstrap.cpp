// Bootstrap symbols of the ATSC 3.0 frame builder: Zadoff-Chu carriers signed by the
// minor version's PN sequence, the signalling in cumulative cyclic shifts.
#include <cmath>
#include <cstring>

#include "atsc3/atsc3_enc_internal.h"
#include "core/utils.h"
#include "dsp/fft.h"

namespace {
// Synthesises a run of bootstrap symbols in the time domain. Init prepares the carriers, PN bits
// and inverse FFT once, and the symbol routine reuses one work buffer for each symbol. A symbol is
// a 2048-sample body A plus two pieces taken from its tail, C and B, 3072 samples in all. The
// cyclic shift builds up from symbol to symbol and restarts at zero on the next call.
constexpr int kAtsc3BsA = 2048, kAtsc3BsB = 504, kAtsc3BsC = 520;
}

int atsc3_bootstrap_init(atsc3_bootstrap* b, int q, uint16_t seed, float level)
{
    std::memset(b, 0, sizeof(*b));
    atsc3_bs_zc_sequence(b->zc, q, 749);
    b->pn = atsc3_bs_pn_sequence(0x1C003, seed, nullptr);
    b->ifft = fft_init(kAtsc3BsA, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE);
    // The first half receives the IFFT output, the second half holds its input bins.
    b->a = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * 2 * kAtsc3BsA));
    b->amp = level / std::sqrt(1498.0f);
    return b->pn && b->ifft && b->a ? 0 : -1;
}

void atsc3_bootstrap_end(atsc3_bootstrap* b)
{
    sigmd_free(b->pn);
    sigmd_free(b->a);
    if (b->ifft)
        fft_end(b->ifft);
    std::memset(b, 0, sizeof(*b));
}

void atsc3_bootstrap_symbols(atsc3_bootstrap* b, sigmd_cf32* out, int n, const uint16_t* values, const uint8_t* bits)
{
    int shift = 0;
    for (int k = 0; k < n; ++k) {
        sigmd_cf32* bins = b->a + kAtsc3BsA;
        sigmd_cf32* a = b->a;
        std::memset(bins, 0, sizeof(sigmd_cf32) * kAtsc3BsA);
        for (int i = 0; i < 749; ++i) {
            // PN bits run backwards within the symbol's 749-bit slice: the pair next to DC takes
            // bit 748, the outermost pair bit 0. Both carriers of a pair get the same value, and
            // DC stays empty.
            const int pos = k * 749 + 748 - i;
            const float sign = ((b->pn[pos >> 3] >> (7 - (pos & 7))) & 1) ? -b->amp : b->amp;
            const sigmd_cf32 z = b->zc[748 - i];
            bins[i + 1] = {z.re * sign, z.im * sign};
            bins[kAtsc3BsA - 1 - i] = {z.re * sign, z.im * sign};
        }
        fft_calc(b->ifft, a, bins, nullptr);
        if (k > 0) {
            // Gray-decoded value at the top of an 11-bit shift, a one below it.
            unsigned x = values[k - 1];
            for (unsigned s = x >> 1; s; s >>= 1)
                x ^= s;
            const int nb = bits[k - 1];
            // With nb = 3, value 5 decodes to 6 and adds 6 * 256 + 128 = 1664; the mask wraps the
            // sum modulo 2048. nb must lie in 1 to 10.
            shift = (shift + static_cast<int>((x << (11 - nb)) | (1u << (10 - nb)))) & (kAtsc3BsA - 1);
        }
        const float inv = k == n - 1 ? -1.0f : 1.0f;
        sigmd_cf32* sym = out + static_cast<int64_t>(k) * ATSC3_BS_SYMBOL;
        // The first symbol is laid out C, A, B and later ones B, C, A.
        const int a_at = k == 0 ? kAtsc3BsC : kAtsc3BsB + kAtsc3BsC;
        const int c_at = k == 0 ? 0 : kAtsc3BsB;
        const int b_at = k == 0 ? kAtsc3BsC + kAtsc3BsA : 0;
        for (int t = 0; t < kAtsc3BsA; ++t) {
            const sigmd_cf32 v = a[(t + shift) & (kAtsc3BsA - 1)];
            sym[a_at + t] = {v.re * inv, v.im * inv};
        }
        std::memcpy(sym + c_at, sym + a_at + kAtsc3BsA - kAtsc3BsC, sizeof(sigmd_cf32) * kAtsc3BsC);
        // B: the end of A moved up by one carrier.
        for (int t = 0; t < kAtsc3BsB; ++t) {
            const sigmd_cf32 v = sym[a_at + kAtsc3BsA - kAtsc3BsB + t];
            const double ph = 2.0 * M_PI * t / kAtsc3BsA;
            const float c = static_cast<float>(std::cos(ph)), s = static_cast<float>(std::sin(ph));
            sym[b_at + t] = {v.re * c - v.im * s, v.re * s + v.im * c};
        }
    }
}
