#include "fec/rs.h"

#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/fec_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using sigmd_fec::load_le32;
using sigmd_fec::store_le32;

struct rs_codec {
    void (*encode)(const rs_codec*, uint8_t*, const uint8_t*, int);
    int m;
    int k;
    int nroots;
    int first;  // reduced modulo nn
    int step;
    int reg_bytes;  // nroots rounded up to a multiple of 4
    int nn;         // 2^m - 1
    uint32_t field_poly;
    uint8_t* enc_table;  // 2^m rows of reg_bytes: row j = j * g(nroots - 1 - l)
    uint8_t* enc_slices; // 16 parity symbols only: rows j * x^(16 + s) mod g, s = 1..3
    uint8_t antilog[2 * 255 + 1];
    uint8_t log[256];
    uint8_t generator[256];  // g(x) coefficients as values, index = power of x
};

namespace {

inline const uint8_t* enc_row(const rs_codec* c, unsigned f)
{
    return c->enc_table + static_cast<size_t>(f) * c->reg_bytes;
}

inline uint8_t gf_mul(const rs_codec* c, unsigned a, unsigned b)
{
    return (a && b) ? c->antilog[c->log[a] + c->log[b]] : 0;
}

// Register of any length, as little-endian 32-bit words (r(0) in the low byte of
// word 0), shifted one symbol per data symbol.
template <unsigned Mask>
void encode_words(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    const int words = c->reg_bytes / 4;
    uint32_t reg[64] = {};
    for (int i = 0; i < length; ++i) {
        const unsigned f = (reg[0] ^ (data[i] & Mask)) & 0xFF;
        const uint8_t* row = enc_row(c, f);
        for (int w = 0; w < words - 1; ++w)
            reg[w] = ((reg[w] >> 8) | (reg[w + 1] << 24)) ^ load_le32(row + 4 * w);
        reg[words - 1] = (reg[words - 1] >> 8) ^ load_le32(row + 4 * (words - 1));
    }
    uint8_t out[256];
    for (int w = 0; w < words; ++w)
        store_le32(out + 4 * w, reg[w]);
    std::memcpy(parity, out, c->nroots);
}

void rs_encode_generic(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    encode_words<0xFF>(c, parity, data, length);
}

void rs_encode_generic_gf7(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    encode_words<0x7F>(c, parity, data, length);
}

// J.83 annex B: five 7-bit parity symbols in one word and one byte.
void rs_encode_gf7_5(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    uint32_t w = 0;
    uint8_t b4 = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned f = (w ^ (data[i] & 0x7F)) & 0xFF;
        const uint8_t* row = enc_row(c, f);
        w = ((w >> 8) | (static_cast<uint32_t>(b4) << 24)) ^ load_le32(row);
        b4 = row[4];
    }
    store_le32(parity, w);
    parity[4] = b4;
}

#if defined(__SSE2__)

// RS(204,188): the 16-symbol register in one vector register, four symbols per
// step through four tables, as a CRC is sliced (three times the speed of one
// symbol per step, for 12 KiB more tables).
void rs_encode_16(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    const auto* table = reinterpret_cast<const __m128i*>(c->enc_table);
    const auto* t1 = reinterpret_cast<const __m128i*>(c->enc_slices);
    const auto* t2 = t1 + 256;
    const auto* t3 = t2 + 256;
    __m128i r = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= length; i += 4) {
        const uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(r)) ^ load_le32(data + i);
        const __m128i a = _mm_xor_si128(_mm_load_si128(t3 + (x & 0xFF)), _mm_load_si128(t2 + ((x >> 8) & 0xFF)));
        const __m128i b = _mm_xor_si128(_mm_load_si128(t1 + ((x >> 16) & 0xFF)), _mm_load_si128(table + (x >> 24)));
        r = _mm_xor_si128(_mm_srli_si128(r, 4), _mm_xor_si128(a, b));
    }
    for (; i < length; ++i) {
        const unsigned f = (static_cast<unsigned>(_mm_cvtsi128_si32(r)) ^ data[i]) & 0xFF;
        r = _mm_xor_si128(_mm_srli_si128(r, 1), _mm_load_si128(table + f));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(parity), r);
}

// RS(207,187): 16 symbols in a vector register and four in a word.
void rs_encode_20(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    __m128i lo = _mm_setzero_si128();
    uint32_t hi = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned f = (static_cast<unsigned>(_mm_cvtsi128_si32(lo)) ^ data[i]) & 0xFF;
        const uint8_t* row = enc_row(c, f);
        const __m128i in = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(hi & 0xFF)), 15);
        lo = _mm_xor_si128(_mm_or_si128(_mm_srli_si128(lo, 1), in),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
        hi = (hi >> 8) ^ load_le32(row + 16);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(parity), lo);
    store_le32(parity + 16, hi);
}

#else

void rs_encode_16(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    encode_words<0xFF>(c, parity, data, length);
}

void rs_encode_20(const rs_codec* c, uint8_t* parity, const uint8_t* data, int length)
{
    encode_words<0xFF>(c, parity, data, length);
}

#endif

inline int mod_nn(const rs_codec* c, int x)
{
    x %= c->nn;
    return x < 0 ? x + c->nn : x;
}

// Syndromes S(j) = rem(alpha^(first + j)), j = 0 .. nroots - 1, of the remainder
// rem (nroots bytes, highest degree first). Returns false when all are zero.
bool syndromes_from_remainder(const rs_codec* c, const uint8_t* rem, uint8_t* syn)
{
    const int nr = c->nroots, nn = c->nn;
    std::memset(syn, 0, nr);
    bool any = false;
    for (int i = 0; i < nr; ++i) {
        const unsigned v = rem[nr - 1 - i];
        if (!v)
            continue;
        any = true;
        int e = mod_nn(c, c->log[v] + i * c->first);
        for (int j = 0; j < nr; ++j) {
            syn[j] ^= c->antilog[e];
            e += i;
            if (e >= nn)
                e -= nn;
        }
    }
    return any;
}

// Remainder of the n-symbol block modulo g, highest degree first.
void block_remainder(const rs_codec* c, const uint8_t* block, int n, uint8_t* rem)
{
    const int data = n - c->nroots;
    c->encode(c, rem, block, data);
    for (int l = 0; l < c->nroots; ++l)
        rem[l] ^= block[data + l];
}

// Erasure locator prod (1 + X x), X = alpha^(n - 1 - p). Returns false when a
// position is out of range or repeated.
bool erasure_locator(const rs_codec* c, int n, int count, const int* positions, uint8_t* lambda)
{
    bool seen[256] = {};
    std::memset(lambda, 0, c->nroots + 1);
    lambda[0] = 1;
    for (int e = 0; e < count; ++e) {
        const int p = positions[e];
        if (p < 0 || p >= n || seen[p])
            return false;
        seen[p] = true;
        const unsigned x = c->antilog[n - 1 - p];
        for (int j = e + 1; j > 0; --j)
            lambda[j] ^= gf_mul(c, x, lambda[j - 1]);
    }
    return true;
}

int degree(const uint8_t* poly, int max)
{
    int d = max;
    while (d > 0 && !poly[d])
        --d;
    return d;
}

// Error values by Forney's formula at the roots alpha^r (r = log of 1/X) of the
// locator lambda of degree deg. Returns false when a derivative vanishes.
bool forney(const rs_codec* c, const uint8_t* syn, const uint8_t* lambda, int deg, const int* root_logs,
            int count, uint8_t* values)
{
    const int nn = c->nn;
    uint8_t omega[256];
    for (int i = 0; i < deg; ++i) {
        unsigned v = 0;
        for (int j = 0; j <= i; ++j)
            v ^= gf_mul(c, lambda[j], syn[i - j]);
        omega[i] = static_cast<uint8_t>(v);
    }
    for (int e = 0; e < count; ++e) {
        const int r = root_logs[e];
        unsigned num = 0;
        for (int i = 0, x = 0; i < deg; ++i, x = (x + r) % nn)
            if (omega[i])
                num ^= c->antilog[c->log[omega[i]] + x];
        unsigned den = 0;
        for (int j = 1, x = 0; j <= deg; j += 2, x = (x + 2 * r) % nn)
            if (lambda[j])
                den ^= c->antilog[c->log[lambda[j]] + x];
        if (!den)
            return false;
        if (!num) {
            values[e] = 0;
            continue;
        }
        const int x1 = mod_nn(c, r * (c->first - 1));
        values[e] = c->antilog[mod_nn(c, c->log[num] + x1 + nn - c->log[den])];
    }
    return true;
}

} // namespace

rs_codec* rs_init(int m, int k, uint32_t field_poly, int first, int step)
{
    if (m != 8 && m != 7)
        return nullptr;
    const int nn = (1 << m) - 1;
    if (k < 1 || k > nn - 1 || (field_poly >> m) != 1)
        return nullptr;
    sigmd::COwned<rs_codec, &rs_end> owner{static_cast<rs_codec*>(sigmd_mallocz(sizeof(rs_codec)))};
    rs_codec* c = owner.get();
    if (!c)
        return nullptr;
    c->m = m;
    c->k = k;
    c->nn = nn;
    c->nroots = nn - k;
    c->field_poly = field_poly;
    c->step = step;
    c->reg_bytes = (c->nroots + 3) & ~3;

    unsigned h = 1;
    for (int i = 0; i < nn; ++i) {
        if (i > 0 && h == 1)  // not primitive
            return nullptr;
        c->antilog[i] = c->antilog[i + nn] = static_cast<uint8_t>(h);
        c->log[h] = static_cast<uint8_t>(i);
        h <<= 1;
        if (h & (1u << m))
            h ^= field_poly;
    }
    if (h != 1)
        return nullptr;
    c->antilog[2 * nn] = 1;
    c->log[0] = static_cast<uint8_t>(nn);
    c->first = mod_nn(c, first);

    // g(x) = prod (x + alpha^(first + i step))
    c->generator[0] = 1;
    for (int i = 0; i < c->nroots; ++i) {
        const unsigned root = c->antilog[mod_nn(c, c->first + i * mod_nn(c, step))];
        c->generator[i + 1] = 1;
        for (int j = i; j > 0; --j)
            c->generator[j] = static_cast<uint8_t>(c->generator[j - 1] ^ gf_mul(c, c->generator[j], root));
        c->generator[0] = gf_mul(c, c->generator[0], root);
    }

    c->enc_table = static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(nn + 1) * c->reg_bytes));
    if (!c->enc_table)
        return nullptr;
    for (int j = 1; j <= nn; ++j) {
        uint8_t* row = c->enc_table + static_cast<size_t>(j) * c->reg_bytes;
        for (int l = 0; l < c->nroots; ++l)
            row[l] = gf_mul(c, j, c->generator[c->nroots - 1 - l]);
    }

    if (m == 8 && c->nroots == 16) {
        // Slice s: the register after one symbol v followed by s zero symbols.
        c->enc_slices = static_cast<uint8_t*>(sigmd_mallocz(3 * 256 * 16));
        if (!c->enc_slices)
            return nullptr;
        for (int s = 0; s < 3; ++s) {
            for (int j = 0; j < 256; ++j) {
                const uint8_t* prev = s == 0 ? enc_row(c, j) : c->enc_slices + ((s - 1) * 256 + j) * 16;
                uint8_t* row = c->enc_slices + (s * 256 + j) * 16;
                const uint8_t* fb = enc_row(c, prev[0]);
                for (int l = 0; l < 15; ++l)
                    row[l] = prev[l + 1] ^ fb[l];
                row[15] = fb[15];
            }
        }
    }
    if (m == 8)
        c->encode = c->nroots == 16 ? rs_encode_16 : c->nroots == 20 ? rs_encode_20 : rs_encode_generic;
    else
        c->encode = c->nroots == 5 ? rs_encode_gf7_5 : rs_encode_generic_gf7;
    return owner.release();
}

void rs_encode(const rs_codec* codec, uint8_t* parity, const uint8_t* data, int length)
{
    codec->encode(codec, parity, data, length < 0 ? 0 : length);
}

int rs_get_nroots(const rs_codec* codec)
{
    return codec->nroots;
}

const uint8_t* rs_get_antilog_table(const rs_codec* codec)
{
    return codec->antilog;
}

const uint8_t* rs_get_log_table(const rs_codec* codec)
{
    return codec->log;
}

void rs_end(rs_codec* codec)
{
    if (!codec)
        return;
    sigmd_free(codec->enc_table);
    sigmd_free(codec->enc_slices);
    sigmd_free(codec);
}

int rs_decode(const rs_codec* c, int* corrected_bits, uint8_t* data, int n, int erasure_count,
              const int* erasure_positions)
{
    sigmd_assert(c->step == 1);
    const int nr = c->nroots, nn = c->nn;
    if (n < nr || n > nn || erasure_count < 0 || erasure_count > nr || (erasure_count && !erasure_positions))
        return -1;
    if (c->m == 7)
        for (int i = 0; i < n; ++i)
            if (data[i] & 0x80)
                return -1;

    // Clean blocks, the common case, cost one re-encoding.
    uint8_t rem[256];
    block_remainder(c, data, n, rem);
    uint8_t syn[256];
    if (!syndromes_from_remainder(c, rem, syn))
        return 0;

    uint8_t lambda[256];
    if (!erasure_locator(c, n, erasure_count, erasure_positions, lambda))
        return -1;

    // Berlekamp-Massey from the erasure locator on.
    uint8_t b[256], t[256];
    std::memcpy(b, lambda, nr + 1);
    int el = erasure_count;
    for (int r = erasure_count + 1; r <= nr; ++r) {
        unsigned discr = 0;
        for (int i = 0; i < r; ++i)
            discr ^= gf_mul(c, lambda[i], syn[r - i - 1]);
        if (!discr) {
            std::memmove(b + 1, b, nr);
            b[0] = 0;
            continue;
        }
        t[0] = lambda[0];
        for (int i = 0; i < nr; ++i)
            t[i + 1] = lambda[i + 1] ^ gf_mul(c, discr, b[i]);
        if (2 * el <= r + erasure_count - 1) {
            el = r + erasure_count - el;
            for (int i = 0; i <= nr; ++i)
                b[i] = lambda[i] ? c->antilog[c->log[lambda[i]] + nn - c->log[discr]] : 0;
        } else {
            std::memmove(b + 1, b, nr);
            b[0] = 0;
        }
        std::memcpy(lambda, t, nr + 1);
    }
    // A locator of lower degree than its register length fits the syndromes without
    // being the locator of any error pattern: past the capability, it would lead to
    // a "correction" that is no codeword.
    const int deg = degree(lambda, nr);
    if (deg == 0 || deg != el || deg > erasure_count + (nr - erasure_count) / 2)
        return -1;

    // Chien search over the block's own positions only: a root inside the
    // shortening pad leaves fewer roots than the degree.
    const int pad = nn - n;
    int reg[256];
    for (int j = 1; j <= deg; ++j)
        reg[j] = lambda[j] ? mod_nn(c, c->log[lambda[j]] + j * (pad + 1)) : -1;
    int root_logs[256], where[256];
    int count = 0;
    for (int p = 0; p < n && count < deg; ++p) {
        unsigned sum = 1;
        for (int j = 1; j <= deg; ++j) {
            if (reg[j] < 0)
                continue;
            sum ^= c->antilog[reg[j]];
            reg[j] += j;
            if (reg[j] >= nn)
                reg[j] -= nn;
        }
        if (!sum) {
            root_logs[count] = (pad + 1 + p) % nn;
            where[count++] = p;
        }
    }
    if (count != deg)
        return -1;

    uint8_t values[256];
    if (!forney(c, syn, lambda, deg, root_logs, count, values))
        return -1;
    int bits = 0;
    for (int e = 0; e < count; ++e) {
        data[where[e]] ^= values[e];
        bits += __builtin_popcount(values[e]);
    }
    if (corrected_bits)
        *corrected_bits = bits;
    return deg;
}

int rs_encode_at_positions(const rs_codec* c, uint8_t* out, const uint8_t* in, int n, int nparity,
                           const int* positions)
{
    const int nr = c->nroots, nn = c->nn;
    if (n < nr || n > nn || nparity != nr || !positions)
        return -1;
    uint8_t lambda[256];
    if (!erasure_locator(c, n, nr, positions, lambda))
        return -1;
    uint8_t block[256];
    std::memcpy(block, in, n);
    for (int e = 0; e < nr; ++e)
        block[positions[e]] = 0;
    const uint8_t mask = c->m == 7 ? 0x7F : 0xFF;
    for (int i = 0; i < n; ++i)
        block[i] &= mask;

    uint8_t rem[256], syn[256];
    block_remainder(c, block, n, rem);
    int root_logs[256];
    for (int e = 0; e < nr; ++e)
        root_logs[e] = mod_nn(c, nn - (n - 1 - positions[e]));
    uint8_t values[256];
    if (syndromes_from_remainder(c, rem, syn)) {
        if (!forney(c, syn, lambda, nr, root_logs, nr, values))
            return -1;  // distinct positions give distinct roots; kept for safety
    } else {
        std::memset(values, 0, nr);
    }
    for (int e = 0; e < nr; ++e)
        block[positions[e]] = values[e];
    std::memcpy(out, block, n);
    return 0;
}
