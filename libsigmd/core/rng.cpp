/*
 * Produces reproducible random numbers: a block of 624 words is seeded, regenerated as a whole and
 * handed out in order, and Gaussian samples are made from those words. A sample usually costs one
 * word, when its candidate falls below the layer's threshold, and otherwise goes to the slow path,
 * which draws more. The sequence therefore depends on the order of calls on a generator, and a
 * generator has no lock of its own.
 */
#include "core/rng.h"

#include <cmath>
#include <cstring>

#include "core/rng_tables.h"
#include "core/utils.h"

namespace {

using sigmd_detail::kMtWords, sigmd_detail::kMtPos1, sigmd_detail::kMtSl1, sigmd_detail::kMtSr1;
using sigmd_detail::kMtMask;
constexpr uint32_t kParity[4] = {0x00000001u, 0x00000000u, 0x00000000u, 0x13c9e684u};
// Where the tail begins: samples from layer 511's slow path start at this distance from zero.
constexpr double kR = 3.8530380725860596;

// 128-bit shifts by one byte (SL2 = SR2 = 1), word 0 least significant.
inline void lshift8(uint32_t* out, const uint32_t* in)
{
    // Joined into two 64-bit halves so that the byte leaving the low half can be carried into the
    // high one.
    uint64_t th = (uint64_t(in[3]) << 32) | in[2], tl = (uint64_t(in[1]) << 32) | in[0];
    uint64_t oh = (th << 8) | (tl >> 56), ol = tl << 8;
    out[0] = uint32_t(ol), out[1] = uint32_t(ol >> 32), out[2] = uint32_t(oh), out[3] = uint32_t(oh >> 32);
}

inline void rshift8(uint32_t* out, const uint32_t* in)
{
    uint64_t th = (uint64_t(in[3]) << 32) | in[2], tl = (uint64_t(in[1]) << 32) | in[0];
    uint64_t ol = (tl >> 8) | (th << 56), oh = th >> 8;
    out[0] = uint32_t(ol), out[1] = uint32_t(ol >> 32), out[2] = uint32_t(oh), out[3] = uint32_t(oh >> 32);
}

// r may be the same array as a, as in the twist: both byte shifts are done first, and each a[i] is
// read before r[i] is written.
inline void recursion(uint32_t* r, const uint32_t* a, const uint32_t* b, const uint32_t* c, const uint32_t* d)
{
    uint32_t x[4], y[4];
    lshift8(x, a);
    rshift8(y, c);
    for (int i = 0; i < 4; ++i)
        r[i] = a[i] ^ x[i] ^ ((b[i] >> kMtSr1) & kMtMask[i]) ^ y[i] ^ (d[i] << kMtSl1);
}

bool use_sse2()
{
#if defined(__x86_64__) || defined(__i386__)
    return (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2) != 0;
#else
    return false;
#endif
}

}  // namespace

void sigmd_detail::mt_rng_twist_plain(uint32_t* s)
{
    uint32_t* r1 = s + 4 * (kMtWords - 2);
    uint32_t* r2 = s + 4 * (kMtWords - 1);
    for (int i = 0; i < kMtWords; ++i) {
        uint32_t* w = s + 4 * i;
        // Works in place. For i below 34 the second input is still an old word, and from 34 on the
        // index wraps to words already renewed, so the order of the loop matters.
        recursion(w, w, s + 4 * ((i + kMtPos1) % kMtWords), r1, r2);
        r1 = r2;
        r2 = w;
    }
}

mt_rng* mt_rng_init(uint32_t seed)
{
    auto* g = static_cast<mt_rng*>(sigmd_mallocz(sizeof(mt_rng)));
    if (!g)
        return nullptr;
    uint32_t* s = g->state;
    s[0] = seed;
    for (uint32_t i = 1; i < 624; ++i)
        s[i] = i + 1812433253u * (s[i - 1] ^ (s[i - 1] >> 30));
    // period certification
    uint32_t inner = 0;
    for (int i = 0; i < 4; ++i)
        inner ^= s[i] & kParity[i];
    // Folds the parity of all 32 bits into bit 0.
    for (int i = 16; i > 0; i >>= 1)
        inner ^= inner >> i;
    if ((inner & 1) == 0)
        s[0] ^= 1;  // the lowest set bit of the parity vector
    // Marks the block as used up, so the first draw regenerates it and the raw seed words are
    // never handed out.
    g->index = 624;
    return g;
}

void mt_rng_end(mt_rng* gen)
{
    sigmd_free(gen);
}

void mt_rng_twist(mt_rng* gen)
{
#if defined(__x86_64__) || defined(__i386__)
    if (use_sse2())
        return sigmd_detail::mt_rng_twist_sse2(gen->state);
#endif
    sigmd_detail::mt_rng_twist_plain(gen->state);
}

float fast_expf(float x)
{
    // Splits x into n ln 2 + r, with r small enough for the polynomial. For x = 1, n is 1 and r
    // about 0.307, giving p about 1.359, which is then doubled to 2.718.
    float n = std::nearbyint(x * 1.442695f);
    float r = x - n * 0.6931472f;
    float p = 1.0f + r * (1.0f + r * (0.5f + r * (0.16666667f + r * (0.041666668f + r * 0.008333334f))));
    uint32_t bits;
    std::memcpy(&bits, &p, 4);
    // Adds n to the float's exponent field, which multiplies by 2^n. A negative n works through
    // unsigned wraparound.
    bits += static_cast<uint32_t>(static_cast<int32_t>(n)) << 23;
    std::memcpy(&p, &bits, 4);
    return p;
}

namespace {

// Layer, sign and candidate of one word; true when the fast path accepts it.
inline bool candidate(uint32_t c, int* layer, int32_t* sign, float* x)
{
    // One word supplies everything: bit 31 the sign, bits 22 to 30 the layer, bits 0 to 21 the
    // magnitude.
    int i = static_cast<int>((c >> 22) & 511);
    // Either 0 or -1, so (m ^ s) - s negates without a branch: 5 with s = -1 becomes -6 + 1 = -5.
    int32_t s = -static_cast<int32_t>(c >> 31);
    int32_t m = static_cast<int32_t>(c & 0x3fffff);
    *layer = i;
    *sign = s;
    *x = static_cast<float>((m ^ s) - s) * mt_rng_zig_w[i];
    return static_cast<uint32_t>(m) < mt_rng_zig_k[i];
}

inline float unit24(uint32_t u)
{
    return static_cast<float>(u >> 8) * (1.0f / 16777216.0f);
}

}  // namespace

float mt_rng_gauss_slow(mt_rng* gen, int i, int32_t s, float x)
{
    for (;;) {
        float e;
        if (i == 511) {
            uint32_t u1 = mt_rng_u32(gen);
            // An exponential step beyond kR. The uniform value stays below 1, so the logarithm
            // never sees 0.
            double t = kR - std::log(1.0 - (u1 >> 8) * (1.0 / 16777216.0)) / kR;
            // Height of the exponential envelope at t, which touches the normal density at kR and
            // lies above it further out.
            float g = fast_expf(static_cast<float>(-kR * (t - kR / 2)));
            e = unit24(mt_rng_u32(gen)) * g;
            x = static_cast<float>(t) * static_cast<float>(2 * s + 1);
        } else {
            // A uniform height between the two table entries. Layer 511 is handled above, so i + 1
            // stays inside the table.
            e = unit24(mt_rng_u32(gen)) * (mt_rng_zig_f[i] - mt_rng_zig_f[i + 1]) + mt_rng_zig_f[i + 1];
        }
        if (e < fast_expf(-x * x * 0.5f))
            return x;
        // After a rejection a fresh word picks a new layer, sign and x, which may pass the fast
        // test at once.
        if (candidate(mt_rng_u32(gen), &i, &s, &x))
            return x;
    }
}

float mt_rng_gauss_one(mt_rng* gen)
{
    int i;
    int32_t s;
    float x;
    if (candidate(mt_rng_u32(gen), &i, &s, &x))
        return x;
    return mt_rng_gauss_slow(gen, i, s, x);
}

void mt_rng_gauss(mt_rng* gen, float* out, int n)
{
    for (int k = 0; k < n; ++k)
        out[k] = mt_rng_gauss_one(gen);
}
