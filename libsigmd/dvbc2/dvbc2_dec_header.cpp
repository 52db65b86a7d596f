/*
 * Turns weighted cells into soft bits and decodes 16-bit Reed-Muller protected headers from them.
 * The QAM demappers are instances of c2_demap, which folds each axis bit by bit and, with SSE2,
 * leaves groups of four cells to c2_demap4. c2_header_decode forms two soft branches, aligns and
 * descrambles the second, adds them and passes the sum to rm_decode_soft. That decoder and
 * rm_decode_hard share c2_rm_decode and differ in the vote they supply. No state outlives a call.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Header bit 15 - i is coefficient bit kC2HeaderCoef[i].
constexpr int kC2HeaderCoef[16] = {0, 5, 4, 3, 2, 1, 15, 14, 12, 9, 13, 11, 8, 10, 7, 6};

int8_t c2_sat8(long v)
{
    return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
}

int8_t c2_sat8f(float v)
{
    // NaN gives 0; halves round away from zero
    const float c = v == v ? std::min(std::max(v, -128.0f), 127.0f) : 0.0f;
    return static_cast<int8_t>(static_cast<int>(c + (c >= 0.0f ? 0.5f : -0.5f)));
}

// Shared by the soft and hard decoders: decisions from per-check votes.
template <class Vote>
uint32_t c2_rm_decode(int m, int r, uint8_t* h, Vote vote)
{
    // h is used up: the word of each accepted coefficient is XORed out of it before the next vote.
    // The order matters, since second-order words left in h would upset the first-order checks,
    // and the all-ones word can only be judged on what remains. For m = 5 the pairs take mask bits
    // 6 (0,1) to 15 (3,4).
    const int n = 1 << m;
    uint32_t mask = 0;
    int bit = m + 1;
    if (r >= 2)
        for (int a = 0; a + 1 < m; ++a)
            for (int b = a + 1; b < m; ++b, ++bit) {
                const int ta = 1 << a, tb = 1 << b;
                if (vote(2, ta, tb)) {
                    mask |= 1u << bit;
                    // The word of a pair is one where both index bits are clear, so pair (0,1)
                    // flips positions 0, 4, 8 and so on.
                    for (int k = 0; k < n; ++k)
                        if (!(k & ta) && !(k & tb))
                            h[k] ^= 1;
                }
            }
    if (r >= 1)
        for (int i = 1; i <= m; ++i) {
            const int t = 1 << (i - 1);
            if (vote(1, t, 0)) {
                mask |= 1u << i;
                for (int k = 0; k < n; ++k)
                    if (!(k & t))
                        h[k] ^= 1;
            }
        }
    if (vote(0, 0, 0))
        mask |= 1;
    return mask;
}

#if defined(__SSE2__)
// c2_sat8f of four values.
__m128i c2_sat8f4(__m128 v)
{
    // The SSE min and max return their second operand for a NaN, which would make it -128; the
    // ordered mask turns it into 0 as in c2_sat8f.
    const __m128 ordered = _mm_cmpord_ps(v, v);
    const __m128 c = _mm_and_ps(ordered, _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-128.0f)), _mm_set1_ps(127.0f)));
    const __m128 half = _mm_or_ps(_mm_and_ps(c, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_add_ps(c, half));
}

// Four cells at a time, the same operations as the loop below (results equal bit for bit).
template <int Bits>
int c2_demap4(int8_t* soft, const sigmd_cf32* cells, const float* w, int count, float a)
{
    constexpr int b = Bits / 2;
    const __m128 sign = _mm_set1_ps(-0.0f), va = _mm_set1_ps(a), last = _mm_set1_ps(4.0f * a);
    __m128 step[b];
    for (int k = 0; k + 1 < b; ++k)
        step[k] = _mm_set1_ps(static_cast<float>(1 << (b - 1 - k)) * a);
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        const __m128 x01 = _mm_loadu_ps(&cells[c].re), x23 = _mm_loadu_ps(&cells[c + 2].re);
        const __m128 axes[2] = {_mm_shuffle_ps(x01, x23, _MM_SHUFFLE(2, 0, 2, 0)),
                                _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(3, 1, 3, 1))};
        const __m128 wc = _mm_loadu_ps(w + c);
        alignas(16) int32_t out[Bits][4];
        for (int ax = 0; ax < 2; ++ax) {
            __m128 u[b];
            u[0] = axes[ax];
            for (int k = 0; k + 1 < b; ++k)
                u[k + 1] = _mm_sub_ps(_mm_andnot_ps(sign, u[k]), step[k]);
            const __m128 rr = _mm_sub_ps(_mm_andnot_ps(sign, u[b - 1]), va);
            const __m128 rr2 = _mm_mul_ps(rr, rr);
            for (int k = 0; k + 1 < b; ++k) {
                const __m128 sw = _mm_xor_ps(wc, _mm_and_ps(_mm_cmplt_ps(u[k], _mm_setzero_ps()), sign));
                const __m128 near = _mm_add_ps(_mm_andnot_ps(sign, u[k]), va);
                const __m128 v = _mm_mul_ps(sw, _mm_sub_ps(_mm_mul_ps(near, near), rr2));
                _mm_store_si128(reinterpret_cast<__m128i*>(out[2 * k + ax]), c2_sat8f4(v));
            }
            // Multiplying by 4 is exact, so w x (4a) rounds like the scalar loop's (w x 4) x a.
            const __m128 v = _mm_mul_ps(_mm_mul_ps(wc, last), u[b - 1]);
            _mm_store_si128(reinterpret_cast<__m128i*>(out[2 * (b - 1) + ax]), c2_sat8f4(v));
        }
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < Bits; ++j)
                soft[Bits * (c + i) + j] = static_cast<int8_t>(out[j][i]);
    }
    return c;
}
#endif

// Each axis carries b bits on levels at odd multiples of a. Every fold |u| - 2^(b-1-k) a moves the
// next bit's threshold to zero, so the sign of u[k] decides bit k. For 16-QAM (a x a = 0.1), an
// axis value of 3a with weight 10 gives u = 3a, a and soft bits 10 x 16 x 0.1 = 16 and 10 x 4 x
// 0.1 = 4.
template <int Bits>
void c2_demap(int8_t* soft, const sigmd_cf32* cells, const float* w, int count, float a)
{
    constexpr int b = Bits / 2;
    int c = 0;
#if defined(__SSE2__)
    c = c2_demap4<Bits>(soft, cells, w, count, a);
#endif
    for (; c < count; ++c) {
        const float axes[2] = {cells[c].re, cells[c].im};
        for (int ax = 0; ax < 2; ++ax) {
            float u[b];
            u[0] = axes[ax];
            for (int k = 0; k + 1 < b; ++k)
                u[k + 1] = std::fabs(u[k]) - static_cast<float>(1 << (b - 1 - k)) * a;
            const float rr = std::fabs(u[b - 1]) - a;
            for (int k = 0; k + 1 < b; ++k) {
                const float s = u[k] < 0 ? -1.0f : 1.0f;
                // near is the distance to the closest level with the opposite bit, rr to the
                // closest level of all. For the last bit the difference of their squares shrinks
                // to 4a|u|, hence the simpler formula after the loop.
                const float near = std::fabs(u[k]) + a;
                soft[Bits * c + 2 * k + ax] = c2_sat8f(s * w[c] * (near * near - rr * rr));
            }
            soft[Bits * c + 2 * (b - 1) + ax] = c2_sat8f(w[c] * 4.0f * a * u[b - 1]);
        }
    }
}

}  // namespace

uint32_t rm_decode_soft(int m, int r, const int8_t* soft)
{
    // Room for 2^5 positions, so m must not exceed 5. The lambda holds h by reference and sees the
    // flips made by c2_rm_decode; wt stays valid because removing a word changes signs, not
    // reliabilities.
    uint8_t h[32];
    int wt[32];
    const int n = 1 << m;
    for (int k = 0; k < n; ++k) {
        h[k] = soft[k] < 0;
        wt[k] = std::abs(static_cast<int>(soft[k]));
    }
    return c2_rm_decode(m, r, h, [&](int order, int ta, int tb) {
        long v = 0;
        if (order == 2) {
            for (int p = 0; p < n; ++p) {
                if (p & (ta | tb))
                    continue;
                // Over these four positions all lower-order words and other pairs cancel, leaving
                // the coefficient of this pair. A check is worth its weakest member: weights 20,
                // 5, 9, 30 with odd parity add -5.
                const int q[4] = {p, p + ta, p + tb, p + ta + tb};
                int mn = wt[q[0]];
                for (int j = 1; j < 4; ++j)
                    mn = wt[q[j]] < mn ? wt[q[j]] : mn;
                v += (h[q[0]] ^ h[q[1]] ^ h[q[2]] ^ h[q[3]]) ? -mn : mn;
            }
        } else if (order == 1) {
            for (int p = 0; p < n; ++p) {
                if (p & ta)
                    continue;
                const int mn = wt[p] < wt[p + ta] ? wt[p] : wt[p + ta];
                v += h[p] == h[p + ta] ? mn : -mn;
            }
        } else {
            for (int k = 0; k < n; ++k)
                v += h[k] ? -wt[k] : wt[k];
        }
        return v < 0;
    });
}

uint32_t rm_decode_hard(int m, int r, const uint8_t* bits)
{
    uint8_t h[32];
    const int n = 1 << m;
    for (int k = 0; k < n; ++k)
        h[k] = bits[k] & 1;
    return c2_rm_decode(m, r, h, [&](int order, int ta, int tb) {
        int odd = 0;
        if (order == 2) {
            for (int p = 0; p < n; ++p)
                if (!(p & (ta | tb)))
                    odd += h[p] ^ h[p + ta] ^ h[p + tb] ^ h[p + ta + tb];
            // For m = 5 there are 8 checks and 4 odd ones suffice, so a tie counts as one here but
            // as zero in the soft decoder. The floor of 1 keeps m = 2, where n >> 3 is 0, from
            // accepting a pair without an odd check.
            return odd >= (n >> 3 ? n >> 3 : 1) && m >= 2;
        }
        if (order == 1) {
            for (int p = 0; p < n; ++p)
                if (!(p & ta))
                    odd += h[p] != h[p + ta];
            return odd >= (n >> 2 ? n >> 2 : 1);
        }
        for (int k = 0; k < n; ++k)
            odd += h[k];
        return odd >= (n >> 1 ? n >> 1 : 1);
    });
}

int c2_header_decode(int* header, const sigmd_cf32* cells, const float* weights, int high_efficiency)
{
    int8_t upper[32], lower[32];
    if (!high_efficiency) {
        for (int j = 0; j < 32; ++j) {
            // 2.828427 is 4a for the QPSK level a = 0.7071, the same scale as the last bit in
            // c2_demap: a clean cell of weight 10 gives 20.
            upper[j] = c2_sat8f(cells[j].re * weights[j] * 2.828427f);
            lower[j] = c2_sat8f(cells[j].im * weights[j] * 2.828427f);
        }
    } else {
        int8_t y[64];
        demap_qam16(y, cells, weights, 16);
        for (int i = 0; i < 16; ++i) {
            upper[2 * i] = y[4 * i];
            upper[2 * i + 1] = y[4 * i + 1];
            lower[2 * i] = y[4 * i + 2];
            lower[2 * i + 1] = y[4 * i + 3];
        }
    }
    int8_t d[32];
    for (int j = 0; j < 32; ++j) {
        // The lower branch is read two positions ahead, cyclically, and negated where the
        // scrambling bit is one. Negating -128 gives 128, so the result is saturated again.
        const int k = (j + 2) & 31;
        const int v = ((DVBC2_HEADER_XOR >> (31 - k)) & 1) ? -lower[k] : lower[k];
        d[j] = c2_sat8(v);
    }
    long sa = 0, sb = 0, sc = 0;
    for (int j = 0; j < 32; ++j) {
        sa += long(upper[j]) * d[j];
        sb += long(upper[j]) * upper[j];
        sc += long(d[j]) * d[j];
    }
    // The squared correlation is compared with the product of both energies, giving 1 for
    // proportional branches. An all-zero branch is rejected before the division, and *header stays
    // untouched on failure.
    if (sb == 0 || sc == 0 || float(sa) * float(sa) / (float(sb) * float(sc)) < 0.5f)
        return -1;
    int8_t code[32];
    // Index reversal turns the decoder's words, which are one where an index bit is clear, into
    // words that are one where the bit of the received position j is set.
    for (int j = 0; j < 32; ++j)
        code[31 - j] = c2_sat8(long(upper[j]) + d[j]);
    const uint32_t mask = rm_decode_soft(5, 2, code);
    int h = 0;
    for (int i = 0; i < 16; ++i)
        h |= static_cast<int>((mask >> kC2HeaderCoef[i]) & 1u) << (15 - i);
    *header = h;
    return 0;
}

// Unit mean power puts the levels of M-QAM at odd multiples of a = 1 / sqrt(2(M - 1) / 3), here 1
// / sqrt(10); the other demappers follow the same formula.
void demap_qam16(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<4>(soft, cells, w, count, 0.31622776f);
}

void demap_qam64(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<6>(soft, cells, w, count, 0.15430336f);
}

void demap_qam256(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<8>(soft, cells, w, count, 0.0766965f);
}

void demap_qam1024(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<10>(soft, cells, w, count, 0.03829198f);
}

void demap_qam4096(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<12>(soft, cells, w, count, 0.019138975f);
}

void demap_qam16k(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<14>(soft, cells, w, count, 0.009568611f);
}

// Eight bits per axis: a = 1 / sqrt(43690), the first fold is 128a and the outermost level 255a,
// about 1.22.
void demap_qam64k(int8_t* soft, const sigmd_cf32* cells, const float* w, int count)
{
    c2_demap<16>(soft, cells, w, count, 0.004784196f);
}
