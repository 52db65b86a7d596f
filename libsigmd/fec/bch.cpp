/*
 * Computes BCH parity by table-driven polynomial division and corrects bit errors in received
 * words. Building a decoder derives the generator polynomial from a field size and an error count,
 * borrows reference-counted field tables from a shared list, and makes an encoder for that
 * generator. Decoding reduces the word modulo the generator, either with the encoder or with a
 * carry-less fold, and stops when the remainder is zero. Otherwise the remainder yields syndromes,
 * Berlekamp-Massey turns them into a locator polynomial, and the locator's roots give the bits to
 * flip. A separate bit-per-byte encoder at the end uses none of these tables.
 */
#include "fec/bch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "fec/bch_locator.h"
#include "fec/fec_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using sigmd_fec::load_le32;

// ---------------------------------------------------------------------------
// Encoder

struct bch_enc {
    // Degree p of the generator. In registers and rows the coefficient of x^(p-1) is bit 0x80 of
    // byte 0, and bits past the parity stay zero.
    int parity_bits;
    // Rows are padded to a power of two so that a shift finds them; 5 register words take 20 bytes
    // and get 32-byte rows. The vector encoders load rows with aligned 16-byte reads, so the table
    // block must be aligned to 16.
    int row_bytes;  // power of two, at least 4
    int row_shift;
    int reg_words;  // ceil(parity_bits / 32)
    void (*routine)(const bch_enc*, uint8_t*, const uint8_t*, int);
    // Row v of table Tj is v(x) * x^(p + 8j) modulo the generator, the effect of byte v when j
    // more bytes follow it in the same step.
    uint8_t* tables;  // T0..T3, 256 rows each
};

namespace {

constexpr int kRegBytesMax = BCH_PARITY_BITS_MAX / 8;

inline const uint8_t* row(const bch_enc* e, int table, unsigned v)
{
    return e->tables + ((static_cast<size_t>(table) * 256 + v) << e->row_shift);
}

// Shifts a byte string towards its front by d bits (1..7), MSB first.
void shift_bits_front(uint8_t* s, int nbytes, int d)
{
    // Ascending order matters: byte i takes its low bits from byte i + 1 before that one is
    // shifted. The bits that leave byte 0 are lost, so callers read them first.
    for (int i = 0; i < nbytes - 1; ++i)
        s[i] = static_cast<uint8_t>((s[i] << d) | (s[i + 1] >> (8 - d)));
    s[nbytes - 1] = static_cast<uint8_t>(s[nbytes - 1] << d);
}

void xor_row(uint8_t* reg, const uint8_t* r, int nbytes)
{
    for (int i = 0; i < nbytes; ++i)
        reg[i] ^= r[i];
}

// The last 1..7 message bits, then the parity out of the byte register.
void finish(const bch_enc* e, uint8_t* reg, uint8_t* parity, const uint8_t* msg, int whole, int d)
{
    const int nbytes = e->reg_words * 4;
    // With d = 0 msg[whole] is not touched, so a message of whole bytes is not read past its end.
    if (d) {
        // The top d register bits and the last d message bits form a number below 2^d. T0 serves
        // for it unchanged, because row v depends on v's value and not on how many bits were fed.
        unsigned v = (reg[0] >> (8 - d)) ^ (msg[whole] >> (8 - d));
        shift_bits_front(reg, nbytes, d);
        xor_row(reg, row(e, 0, v), nbytes);
    }
    std::memcpy(parity, reg, (e->parity_bits + 7) / 8);
}

// Division without feeding trailing zeros: message bytes are XORed into the front of the remainder
// register, the register moves up, and the table rows put back what was shifted out. It handles
// any register size, one 32-bit word at a time.
void bch_encode_generic(const bch_enc* e, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    // The four extra bytes cover rounding the parity up to whole 32-bit words.
    alignas(16) uint8_t reg[kRegBytesMax + 4] = {};
    const int words = e->reg_words;
    const int nbytes = words * 4;
    const int whole = msg_bits / 8;
    int i = 0;
    for (; i + 4 <= whole; i += 4) {
        uint32_t x = load_le32(reg) ^ load_le32(msg + i);
        std::memmove(reg, reg + 4, nbytes - 4);
        std::memset(reg + nbytes - 4, 0, 4);
        // The little-endian load puts the first message byte in the low bits. Three more bytes
        // follow it in this step, so it takes T3, while the last byte takes T0.
        const uint8_t* r3 = row(e, 3, x & 0xFF);
        const uint8_t* r2 = row(e, 2, (x >> 8) & 0xFF);
        const uint8_t* r1 = row(e, 1, (x >> 16) & 0xFF);
        const uint8_t* r0 = row(e, 0, x >> 24);
        for (int w = 0; w < nbytes; w += 4) {
            uint32_t v = load_le32(reg + w) ^ load_le32(r3 + w) ^ load_le32(r2 + w) ^
                         load_le32(r1 + w) ^ load_le32(r0 + w);
            sigmd_fec::store_le32(reg + w, v);
        }
    }
    for (; i < whole; ++i) {
        unsigned x = reg[0] ^ msg[i];
        std::memmove(reg, reg + 1, nbytes - 1);
        reg[nbytes - 1] = 0;
        xor_row(reg, row(e, 0, x), nbytes);
    }
    finish(e, reg, parity, msg, whole, msg_bits & 7);
}

#if defined(__SSE2__)

inline __m128i load_row(const bch_enc* e, int table, unsigned v, int half)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(row(e, table, v)) + half);
}

// Register of 97..128 bits in one vector register.
void bch_encode_128(const bch_enc* e, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    __m128i r = _mm_setzero_si128();
    const int whole = msg_bits / 8;
    int i = 0;
    for (; i + 4 <= whole; i += 4) {
        uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(r)) ^ load_le32(msg + i);
        __m128i a = _mm_xor_si128(load_row(e, 3, x & 0xFF, 0), load_row(e, 2, (x >> 8) & 0xFF, 0));
        __m128i b = _mm_xor_si128(load_row(e, 1, (x >> 16) & 0xFF, 0), load_row(e, 0, x >> 24, 0));
        // A right shift of the vector by 4 bytes drops the four bytes at the lowest addresses, the
        // same move as the generic encoder's memmove.
        r = _mm_xor_si128(_mm_srli_si128(r, 4), _mm_xor_si128(a, b));
    }
    for (; i < whole; ++i) {
        unsigned x = (static_cast<uint32_t>(_mm_cvtsi128_si32(r)) ^ msg[i]) & 0xFF;
        r = _mm_xor_si128(_mm_srli_si128(r, 1), load_row(e, 0, x, 0));
    }
    alignas(16) uint8_t reg[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(reg), r);
    finish(e, reg, parity, msg, whole, msg_bits & 7);
}

// Register of 129..256 bits in two vector registers.
void bch_encode_256(const bch_enc* e, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    __m128i lo = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
    const int whole = msg_bits / 8;
    int i = 0;
    for (; i + 4 <= whole; i += 4) {
        uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(lo)) ^ load_le32(msg + i);
        unsigned b0 = x & 0xFF, b1 = (x >> 8) & 0xFF, b2 = (x >> 16) & 0xFF, b3 = x >> 24;
        __m128i l = _mm_xor_si128(_mm_xor_si128(load_row(e, 3, b0, 0), load_row(e, 2, b1, 0)),
                                  _mm_xor_si128(load_row(e, 1, b2, 0), load_row(e, 0, b3, 0)));
        __m128i h = _mm_xor_si128(_mm_xor_si128(load_row(e, 3, b0, 1), load_row(e, 2, b1, 1)),
                                  _mm_xor_si128(load_row(e, 1, b2, 1), load_row(e, 0, b3, 1)));
        // The four lowest bytes of hi become the top of lo, so the two vectors act as one 32-byte
        // register. Both lines use the old hi, so lo has to be updated first.
        lo = _mm_xor_si128(_mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12)), l);
        hi = _mm_xor_si128(_mm_srli_si128(hi, 4), h);
    }
    for (; i < whole; ++i) {
        unsigned x = (static_cast<uint32_t>(_mm_cvtsi128_si32(lo)) ^ msg[i]) & 0xFF;
        lo = _mm_xor_si128(_mm_or_si128(_mm_srli_si128(lo, 1), _mm_slli_si128(hi, 15)),
                           load_row(e, 0, x, 0));
        hi = _mm_xor_si128(_mm_srli_si128(hi, 1), load_row(e, 0, x, 1));
    }
    // All 32 bytes are stored, but finish works on reg_words * 4 of them; for 5 words the other 12
    // are zero, as in the padded rows.
    alignas(16) uint8_t reg[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(reg), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(reg) + 1, hi);
    finish(e, reg, parity, msg, whole, msg_bits & 7);
}

#else

// Without SSE2 the generic loop reads the same tables, so bch_enc_init can choose a routine by
// size alone.
void bch_encode_128(const bch_enc* e, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    bch_encode_generic(e, parity, msg, msg_bits);
}

void bch_encode_256(const bch_enc* e, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    bch_encode_generic(e, parity, msg, msg_bits);
}

#endif

} // namespace

// Bit l % 32 of generator[l / 32] is the coefficient of x^l. The leading x^parity_bits is implied
// and not read. Returns null for a null generator, a size out of range or a failed allocation; the
// owner e then releases what was built.
bch_enc* bch_enc_init(const uint32_t* generator, int parity_bits)
{
    if (!generator || parity_bits < 1 || parity_bits > BCH_PARITY_BITS_MAX)
        return nullptr;
    sigmd::COwned<bch_enc, &bch_enc_end> e{static_cast<bch_enc*>(sigmd_mallocz(sizeof(bch_enc)))};
    if (!e)
        return nullptr;
    e->parity_bits = parity_bits;
    e->reg_words = (parity_bits + 31) / 32;
    e->row_shift = 2;
    while ((1 << e->row_shift) < e->reg_words * 4)
        ++e->row_shift;
    e->row_bytes = 1 << e->row_shift;
    e->routine = e->reg_words == 4                        ? bch_encode_128
                 : (e->reg_words >= 5 && e->reg_words <= 8) ? bch_encode_256
                                                            : bch_encode_generic;
    e->tables = static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(4) * 256 * e->row_bytes));
    if (!e->tables)
        return nullptr;

    const int rb = e->row_bytes;
    auto at = [&](int table, unsigned v) { return e->tables + ((static_cast<size_t>(table) * 256 + v) << e->row_shift); };

    // T0[1]: the generator's low coefficients, x^(parity-1) first.
    uint8_t* g = at(0, 1);
    // With 10 parity bits, k = 0 puts x^9 at mask 0x80 of byte 0 and k = 9 puts x^0 at mask 0x40
    // of byte 1.
    for (int k = 0; k < parity_bits; ++k) {
        int l = parity_bits - 1 - k;
        if ((generator[l / 32] >> (l % 32)) & 1)
            g[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
    }
    // Row 2v is row v times x, reduced by g if a bit falls out at the top, and row 2v + 1 adds row
    // 1. Going upwards guarantees that row v is complete before it is doubled; row 0 stays zero.
    for (unsigned v = 1; v < 128; ++v) {
        const uint8_t* src = at(0, v);
        uint8_t* even = at(0, 2 * v);
        const bool out = src[0] & 0x80;
        std::memcpy(even, src, rb);
        shift_bits_front(even, rb, 1);
        if (out)
            xor_row(even, g, rb);
        uint8_t* odd = at(0, 2 * v + 1);
        std::memcpy(odd, even, rb);
        xor_row(odd, g, rb);
    }
    // Each table is the one before it advanced by one zero byte: the row moves up a byte, and the
    // byte pushed out returns through T0.
    for (int j = 0; j < 3; ++j) {
        for (unsigned v = 0; v < 256; ++v) {
            const uint8_t* src = at(j, v);
            uint8_t* dst = at(j + 1, v);
            std::memcpy(dst, src + 1, rb - 1);
            dst[rb - 1] = 0;
            xor_row(dst, at(0, src[0]), rb);
        }
    }
    return e.release();
}

void bch_encode(const bch_enc* enc, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    // A negative length counts as an empty message, which gives all-zero parity.
    enc->routine(enc, parity, msg, std::max(msg_bits, 0));
}

void bch_enc_end(bch_enc* enc)
{
    if (!enc)
        return;
    sigmd_free(enc->tables);
    sigmd_free(enc);
}

// ---------------------------------------------------------------------------
// Shared GF(2^m) tables

struct gf2n_ctx {
    // Links of a circular list headed by g_gf_list. The links and ref_count are changed under
    // g_gf_lock, while the tables stay constant once built and are read without it.
    gf2n_ctx* previous;
    gf2n_ctx* next;
    int32_t ref_count;
    int32_t m;
    uint32_t prim_poly;
    uint32_t n;
    // The powers of alpha stored twice in a row, so that the sum of two logarithms, at most 2n -
    // 2, indexes it without a modulo.
    uint16_t* antilog;    // 2n entries
    uint16_t* log;        // n + 1 entries, log[0] = 0xFFFF
    uint16_t* quadratic;  // n + 1 entries: y with y^2 + y = x, or 0
};

namespace {

// Indexed by m, with the x^m bit included as gf_create demands: entry 4, 0x13, is x^4 + x + 1.
constexpr uint32_t kDefaultPoly[17] = {
    0, 0, 0x7, 0xB, 0x13, 0x25, 0x43, 0x83, 0x11D, 0x211, 0x409, 0x805, 0x1053, 0x201B, 0x402B, 0x8003, 0x1002D,
};

std::mutex g_gf_lock;
gf2n_ctx g_gf_list{&g_gf_list, &g_gf_list, 0, 0, 0, 0, nullptr, nullptr, nullptr};

void gf_free(gf2n_ctx* s)
{
    sigmd_free(s->antilog);
    sigmd_free(s->log);
    sigmd_free(s->quadratic);
    sigmd_free(s);
}

// Builds a table set, or null when the polynomial is not primitive of degree m.
gf2n_ctx* gf_create(int m, uint32_t poly)
{
    // The highest set bit must be bit m, or the reduction step below would not bring h back under
    // 2^m.
    if ((poly >> m) != 1)
        return nullptr;
    sigmd::COwned<gf2n_ctx, &gf_free> s{static_cast<gf2n_ctx*>(sigmd_mallocz(sizeof(gf2n_ctx)))};
    if (!s)
        return nullptr;
    const uint32_t n = (1u << m) - 1;
    s->m = m;
    s->prim_poly = poly;
    s->n = n;
    s->ref_count = 1;
    s->antilog = static_cast<uint16_t*>(sigmd_malloc(2 * n * sizeof(uint16_t)));
    s->log = static_cast<uint16_t*>(sigmd_malloc((n + 1) * sizeof(uint16_t)));
    s->quadratic = static_cast<uint16_t*>(sigmd_malloc((n + 1) * sizeof(uint16_t)));
    if (!s->antilog || !s->log || !s->quadratic)
        return nullptr;
    // Walks the powers of alpha. A primitive polynomial visits all n non-zero elements before
    // returning to 1, which fills both tables completely.
    uint32_t h = 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (h == 0 || (i > 0 && h == 1))  // alpha's order is below n
            return nullptr;
        s->antilog[i] = s->antilog[i + n] = static_cast<uint16_t>(h);
        s->log[h] = static_cast<uint16_t>(i);
        h <<= 1;
        if (h & (1u << m))
            h ^= poly;
    }
    // Catches powers that fall into a loop without 1. For m = 4 and 0x12 they run 1, 2, 4, 8, 2,
    // ..., so the test inside the loop does not fire.
    if (h != 1)
        return nullptr;
    // Real logarithms end at n - 1, at most 65534, so 0xFFFF cannot be mistaken for one.
    s->log[0] = 0xFFFF;
    std::fill(s->quadratic, s->quadratic + n + 1, uint16_t{0});
    // y and y ^ 1 give the same y^2 + y, and the later one stays. With m = 3 and 0xB, 2 and 3 both
    // lead to 6, so quadratic[6] is 3 and the other solution is 3 ^ 1 = 2. Entries left at 0 have
    // no solution.
    for (uint32_t i = 1; i <= n; ++i) {
        uint32_t sq = s->antilog[(2u * s->log[i]) % n];
        s->quadratic[i ^ sq] = static_cast<uint16_t>(i);
    }
    return s.release();
}

// Field arithmetic over a table set.
struct Gf {
    const gf2n_ctx* s;
    uint32_t n;

    uint32_t mul(uint32_t a, uint32_t b) const
    {
        return (a && b) ? s->antilog[s->log[a] + s->log[b]] : 0;
    }
    uint32_t div(uint32_t a, uint32_t b) const  // b != 0
    {
        // Adding n keeps the index between 1 and 2n - 1, inside the doubled table.
        return a ? s->antilog[s->log[a] + n - s->log[b]] : 0;
    }
    uint32_t pow_alpha(uint64_t e) const { return s->antilog[e % n]; }
};

constexpr int TT_MAX = BCH_T_MAX;
// Coefficients 0 to 2 * TT_MAX, room for the square of a reduced polynomial before it is reduced
// again.
constexpr int kPolyMax = 2 * TT_MAX + 1;

// Remainder of a (degree deg_a) modulo b (degree deg_b) left in a; the quotient
// goes to q when given. Returns the remainder's degree, -1 when it is zero.
int gf_poly_div(const Gf& gf, uint32_t* a, int deg_a, const uint32_t* b, int deg_b, uint32_t* q)
{
    // Coefficients are indexed by degree, and b[deg_b] must not be zero. A given q must have
    // kPolyMax entries, as all of them are cleared first.
    sigmd_assert(deg_b <= TT_MAX);
    const uint16_t* log = gf.s->log;
    const uint16_t* alog = gf.s->antilog;
    const int n = static_cast<int>(gf.n);
    if (q)
        std::fill(q, q + kPolyMax, 0u);
    int lb[kPolyMax];  // the divisor in log form, -1 for zero
    for (int i = 0; i <= deg_b; ++i)
        lb[i] = b[i] ? log[b[i]] : -1;
    for (int d = deg_a; d >= deg_b; --d) {
        if (!a[d])
            continue;
        int lc = log[a[d]] + n - lb[deg_b];
        // Keeping lc below n keeps lc + lb[i] below 2n, the size of the antilog table.
        if (lc >= n)
            lc -= n;
        if (q)
            q[d - deg_b] = alog[lc];
        uint32_t* row = a + d - deg_b;
        for (int i = 0; i < deg_b; ++i)
            if (lb[i] >= 0)
                row[i] ^= alog[lc + lb[i]];
        a[d] = 0;
    }
    // If a starts with a lower degree than b, the loop above does nothing and a is already the
    // remainder.
    int r = std::min(deg_a, deg_b - 1);
    while (r >= 0 && !a[r])
        --r;
    return r;
}

// x^(2^i) mod f for i = 0..m-1, the pieces every trace polynomial of f is made of.
using Powers = uint32_t[16][kPolyMax];

// Row i is the square of row i - 1 modulo f. In characteristic 2 the cross terms cancel, so
// squaring just squares the coefficients and doubles the exponents: (ax + b)^2 = a^2 x^2 + b^2. f
// must have degree 2 or more, as row 0 is x unreduced.
void square_powers(const Gf& gf, int m, const uint32_t* f, int deg_f, Powers& pw)
{
    std::fill(&pw[0][0], &pw[0][0] + 16 * kPolyMax, 0u);
    pw[0][1] = 1;
    int deg = 1;
    for (int i = 1; i < m; ++i) {
        uint32_t sq[kPolyMax] = {};
        for (int k = 0; k <= deg; ++k)
            sq[2 * k] = gf.mul(pw[i - 1][k], pw[i - 1][k]);
        deg = std::max(gf_poly_div(gf, sq, 2 * deg, f, deg_f, nullptr), 0);
        std::copy(sq, sq + deg + 1, pw[i]);
    }
}

// Gives the powers modulo a factor g of f without squaring again. Since g divides f, reducing a
// remainder modulo f by g gives the same result as reducing the power itself.
void reduce_powers(const Gf& gf, int m, const Powers& from, int deg_from, const uint32_t* g, int deg_g, Powers& to)
{
    std::fill(&to[0][0], &to[0][0] + 16 * kPolyMax, 0u);
    for (int i = 0; i < m; ++i) {
        uint32_t r[kPolyMax];
        std::copy(from[i], from[i] + kPolyMax, r);
        const int deg = gf_poly_div(gf, r, deg_from - 1, g, deg_g, nullptr);
        std::copy(r, r + deg + 1, to[i]);
    }
}

// Whether f (degree 2 or more, f(0) != 0) has deg_f distinct roots in the field:
// whether it divides x^(2^m) - x, that is x^(2^m) = x modulo f, with pw from
// square_powers. Most locators of words beyond the code's reach fail here, before
// the search for their roots.
bool splits(const Gf& gf, int m, const uint32_t* f, int deg_f, const Powers& pw)
{
    // One more squaring of the last row gives x^(2^m) modulo f, which has to come out as exactly
    // x.
    uint32_t sq[kPolyMax] = {};
    for (int k = 0; k < deg_f; ++k)
        sq[2 * k] = gf.mul(pw[m - 1][k], pw[m - 1][k]);
    const int deg = gf_poly_div(gf, sq, 2 * deg_f - 2, f, deg_f, nullptr);
    return deg == 1 && sq[1] == 1 && sq[0] == 0;
}

// Appends the logarithms of the roots of f (degree deg_f) to roots; pw holds the
// powers of x modulo f when deg_f is 3 or more.
void gf_poly_factor(const Gf& gf, int m, const uint32_t* f, int deg_f, int depth, const Powers& pw,
                    uint16_t* roots, int& count)
{
    // Finds roots in closed form up to degree 2 and splits larger polynomials by traces. Failure
    // is signalled just by too few roots, so the caller must compare count with the degree.
    sigmd_assert(deg_f <= TT_MAX);
    const uint16_t* log = gf.s->log;
    if (deg_f <= 0)
        return;
    if (deg_f == 1) {
        // f1 x + f0 has the root f0 / f1; a root of zero has no logarithm and is left out.
        if (f[0] && f[1])
            roots[count++] = static_cast<uint16_t>((log[f[0]] + gf.n - log[f[1]]) % gf.n);
        return;
    }
    if (deg_f == 2) {
        const uint32_t a = f[2], b = f[1], c = f[0];
        // Without b the root is double, and without c one root is zero; neither can belong to a
        // valid error pattern.
        if (!b || !c)
            return;
        // Substituting x = (b / a) y turns a x^2 + b x + c into y^2 + y = ac / b^2, which the
        // quadratic table solves. The second solution is y ^ 1.
        const uint32_t z = gf.div(gf.mul(a, c), gf.mul(b, b));
        const uint32_t y = gf.s->quadratic[z];
        if (!y || (gf.mul(y, y) ^ y) != z)
            return;
        const uint32_t ba = gf.div(b, a);
        roots[count++] = log[gf.mul(ba, y)];
        roots[count++] = log[gf.mul(ba, y ^ 1)];
        return;
    }

    // T(x) = sum (beta x)^(2^i) mod f: its gcd with f holds the roots r with
    // trace(beta r) = 0. beta runs over alpha^depth, a basis of the field, so any
    // two distinct roots part at some depth.
    for (; depth < m; ++depth) {
        uint32_t t[kPolyMax] = {};
        for (int i = 0; i < m; ++i) {
            // beta^(2^i) for beta = alpha^depth, the factor that turns row i into (beta x)^(2^i).
            const uint32_t coef = gf.pow_alpha(static_cast<uint64_t>(depth) << i);
            for (int k = 0; k < deg_f; ++k)
                t[k] ^= gf.mul(coef, pw[i][k]);
        }
        int deg_t = deg_f - 1;
        while (deg_t >= 0 && !t[deg_t])
            --deg_t;

        uint32_t a[kPolyMax] = {}, b[kPolyMax] = {};
        std::copy(f, f + deg_f + 1, a);
        std::copy(t, t + kPolyMax, b);
        int deg_a = deg_f, deg_b = deg_t;
        // Euclid's algorithm: when b reaches zero, a is the greatest common divisor. If t is zero
        // from the start, a is still f and the test below moves on to the next beta.
        while (deg_b >= 0) {
            int r = gf_poly_div(gf, a, deg_a, b, deg_b, nullptr);
            std::swap(a, b);
            deg_a = deg_b;
            deg_b = r;
        }
        if (deg_a <= 0 || deg_a >= deg_f)
            continue;  // this beta does not split f

        // a = gcd(f, T) splits f into a and f / a.
        uint32_t rem[kPolyMax] = {}, q[kPolyMax];
        std::copy(f, f + deg_f + 1, rem);
        int deg_r = gf_poly_div(gf, rem, deg_f, a, deg_a, q);
        sigmd_assert(deg_r == -1);
        const int deg_q = deg_f - deg_a;
        // One buffer serves both halves, as the first call has returned before the second
        // reduction overwrites it. For degrees below 3 it stays unset, since the closed forms do
        // not read it.
        Powers sub;
        if (deg_a >= 3)
            reduce_powers(gf, m, pw, deg_f, a, deg_a, sub);
        // Going on from depth + 1 loses nothing: on either factor, this beta and the earlier ones
        // have the same trace for all its roots and cannot split it further.
        gf_poly_factor(gf, m, a, deg_a, depth + 1, sub, roots, count);
        if (deg_q >= 3)
            reduce_powers(gf, m, pw, deg_f, q, deg_q, sub);
        gf_poly_factor(gf, m, q, deg_q, depth + 1, sub, roots, count);
        return;
    }
}

} // namespace

// Gives back one reference; the last one unlinks and frees the tables. Count and list change under
// one lock, so gf2n_get cannot pick up a set that is being freed.
void gf2n_end(gf2n_ctx* ctx)
{
    if (!ctx)
        return;
    std::lock_guard<std::mutex> lock(g_gf_lock);
    sigmd_assert(ctx->ref_count >= 1);
    if (--ctx->ref_count == 0) {
        ctx->previous->next = ctx->next;
        ctx->next->previous = ctx->previous;
        gf_free(ctx);
    }
}

namespace {

// Finds or builds the tables for a field and returns them with a reference that the caller must
// give back through gf2n_end. The lock is held while building, so two threads asking for the same
// field share one set. A failed build leaves the list as it was.
gf2n_ctx* gf2n_get(int m, uint32_t poly)
{
    std::lock_guard<std::mutex> lock(g_gf_lock);
    for (gf2n_ctx* s = g_gf_list.next; s != &g_gf_list; s = s->next) {
        if (s->m == m && s->prim_poly == poly) {
            ++s->ref_count;
            return s;
        }
    }
    gf2n_ctx* s = gf_create(m, poly);
    if (!s)
        return nullptr;
    s->next = g_gf_list.next;
    s->previous = &g_gf_list;
    g_gf_list.next->previous = s;
    g_gf_list.next = s;
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Decoder

struct bch_dec {
    gf2n_ctx* gf;
    int t;
    int parity_bits;
    bch_enc* enc;
    // The folded remainder, with carry-less multiplication (null without it):
    // x^256 and x^320 modulo g interleaved for the fold, and x^j modulo g for
    // j = parity_bits..255 to reduce its 256-bit result.
    uint64_t fold_k[6];
    // Row j - parity_bits holds x^j modulo g. The pointer also tells bch_decode whether the fold
    // can be used.
    uint64_t (*high_powers)[3];
};

namespace {

// x^j modulo g for j = 0..320, g's words (bit l of g[l / 64] the coefficient of
// x^l) of degree p <= 192, handed to use(j, words) one by one.
template <class Use>
void powers_modulo(const uint64_t* g, int p, Use use)
{
    // Four words, because x^p has to fit before it is reduced: with p = 192 it is bit 0 of word 3.
    // The values handed to use stay below x^p and fit three words.
    uint64_t v[4] = {1, 0, 0, 0};
    for (int j = 0; j <= 320; ++j) {
        use(j, v);
        for (int w = 3; w > 0; --w)
            v[w] = (v[w] << 1) | (v[w - 1] >> 63);
        v[0] <<= 1;
        if ((v[p / 64] >> (p % 64)) & 1)
            for (int w = 0; w < 4; ++w)
                v[w] ^= g[w];
    }
}

// False means that memory ran out. Without AVX2, or with more than 192 parity bits, it returns
// true and leaves high_powers null, and decoding goes through the encoder tables.
bool init_fold(bch_dec* d, const uint32_t* words)
{
#if defined(__x86_64__) || defined(__i386__)
    const int p = d->parity_bits;
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) || p > 192)
        return true;
    uint64_t g[4] = {};
    for (int l = 0; l <= p; ++l)
        if ((words[l / 32] >> (l % 32)) & 1)
            g[l / 64] |= uint64_t{1} << (l % 64);
    d->high_powers = static_cast<uint64_t(*)[3]>(sigmd_malloc(sizeof(uint64_t[3]) * (256 - p)));
    if (!d->high_powers)
        return false;
    powers_modulo(g, p, [&](int j, const uint64_t* v) {
        if (j >= p && j < 256)
            std::copy(v, v + 3, d->high_powers[j - p]);
        // Even entries of fold_k take the words of x^256 and odd entries those of x^320.
        if (j == 256 || j == 320)
            for (int w = 0; w < 3; ++w)
                d->fold_k[2 * w + (j == 320)] = v[w];
    });
#else
    (void)d;
    (void)words;
#endif
    return true;
}

// The remainder of a whole-byte word by the fold, as bch_decode's rem: the
// coefficient of x^(p - 1) first. False when it is zero.
bool folded_remainder(const bch_dec* d, const uint8_t* codeword, int bytes, uint8_t* rem)
{
    const int p = d->parity_bits;
    uint64_t s[4];
    sigmd_fec::bch_fold_clmul(d->fold_k, codeword, static_cast<size_t>(bytes), s);
    uint64_t r[3] = {s[0], s[1], s[2]};
    // Splits the 256-bit fold result at x^p: the lower part is already reduced, the upper part is
    // replaced bit by bit from high_powers. With p = 168, word 2 keeps its low 40 bits, and its
    // other 24 bits and word 3 select rows 0 to 87.
    if (p < 192)
        r[p / 64] &= (uint64_t{1} << (p % 64)) - 1;
    for (int w = p / 64 + 1; w < 3; ++w)
        r[w] = 0;
    for (int w = p / 64; w < 4; ++w) {
        uint64_t bits = s[w];
        if (w == p / 64)
            bits &= ~((uint64_t{1} << (p % 64)) - 1);
        for (; bits; bits &= bits - 1) {
            const uint64_t* x = d->high_powers[64 * w + std::countr_zero(bits) - p];
            r[0] ^= x[0];
            r[1] ^= x[1];
            r[2] ^= x[2];
        }
    }
    if (!(r[0] | r[1] | r[2]))
        return false;
    std::memset(rem, 0, static_cast<size_t>((p + 7) / 8));
    for (int b = 0; b < p; ++b) {
        const int j = p - 1 - b;
        if ((r[j / 64] >> (j % 64)) & 1)
            rem[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    }
    return true;
}

} // namespace

// Builds a decoder for t errors over GF(2^m); prim_poly 0 takes the default polynomial. Returns
// null for m outside 2..16, t out of range, a polynomial that is not primitive or a failed
// allocation.
bch_dec* bch_dec_init(int m, uint32_t prim_poly, int t)
{
    if (m < 2 || m > 16 || t < 1 || t > BCH_T_MAX)
        return nullptr;
    if (prim_poly == 0)
        prim_poly = kDefaultPoly[m];
    sigmd::COwned<gf2n_ctx, &gf2n_end> s{gf2n_get(m, prim_poly)};
    if (!s)
        return nullptr;
    const Gf gf{s.get(), s->n};
    const uint32_t n = s->n;

    // The roots of g: the cyclotomic cosets of alpha, alpha^3, .., alpha^(2t-1).
    sigmd::COwned<bool[], &sigmd_free> marked{static_cast<bool*>(sigmd_mallocz(n))};
    if (!marked)
        return nullptr;
    int parity_bits = 0;
    // Odd exponents are enough, since doubling reaches the even ones. For m = 4 and t = 3 the
    // cosets are {1, 2, 4, 8}, {3, 6, 12, 9} and {5, 10}, which gives 10 parity bits; marking
    // keeps repeated exponents from being counted twice.
    for (int e = 1; e <= 2 * t - 1; e += 2) {
        uint32_t x = static_cast<uint32_t>(e) % n;
        for (int j = 0; j < m; ++j) {
            if (!marked[x]) {
                marked[x] = true;
                ++parity_bits;
            }
            x = (2 * x) % n;
        }
    }
    // Multiply out g(x) = prod (x + alpha^j); the coefficients come out binary.
    uint32_t words[BCH_PARITY_BITS_MAX / 32 + 1] = {};
    {
        uint16_t g[BCH_T_MAX * 16 + 1] = {1};
        int deg = 0;
        for (uint32_t j = 0; j < n; ++j) {
            if (!marked[j])
                continue;
            const uint32_t root = s->antilog[j];
            // Runs from the top down so that g[k - 1] still has its value from before this factor.
            for (int k = deg + 1; k >= 1; --k)
                g[k] = static_cast<uint16_t>(g[k - 1] ^ gf.mul(root, g[k]));
            g[0] = static_cast<uint16_t>(gf.mul(root, g[0]));
            ++deg;
        }
        for (int l = 0; l <= deg; ++l) {
            sigmd_assert(g[l] <= 1);
            if (g[l])
                words[l / 32] |= 1u << (l % 32);
        }
    }
    marked.reset();

    sigmd::COwned<bch_enc, &bch_enc_end> enc{bch_enc_init(words, parity_bits)};
    if (!enc)
        return nullptr;
    // Allocated before s and enc are released, so a failure here still frees both. From the
    // assignment on, d owns them, and bch_dec_end cleans up if init_fold fails.
    sigmd::COwned<bch_dec, &bch_dec_end> d{static_cast<bch_dec*>(sigmd_mallocz(sizeof(bch_dec)))};
    if (!d)
        return nullptr;
    *d = bch_dec{s.release(), t, parity_bits, enc.release(), {}, nullptr};
    if (!init_fold(d.get(), words))
        return nullptr;
    return d.release();
}

void bch_dec_encode(const bch_dec* dec, uint8_t* parity, const uint8_t* msg, int msg_bits)
{
    bch_encode(dec->enc, parity, msg, msg_bits);
}

int bch_dec_get_parity_bits(const bch_dec* dec)
{
    return dec->parity_bits;
}

void bch_dec_end(bch_dec* dec)
{
    if (!dec)
        return;
    gf2n_end(dec->gf);
    bch_enc_end(dec->enc);
    sigmd_free(dec->high_powers);
    sigmd_free(dec);
}

// Returns the number of bits corrected, 0 for a word without errors, or -1. With correct zero it
// only detects, giving -1 for a word with errors. The word is changed just on success. Lengths
// below n are shortened codes; beyond n two bits would share one power of alpha.
int bch_decode(const bch_dec* dec, uint8_t* codeword, int codeword_bits, int correct)
{
    const gf2n_ctx* s = dec->gf;
    const Gf gf{s, s->n};
    const int p = dec->parity_bits;
    const int t = dec->t;
    if (codeword_bits < p || static_cast<uint32_t>(codeword_bits) > s->n)
        return -1;
    const int k = codeword_bits - p;
    const int pbytes = (p + 7) / 8;

    // Remainder of the word modulo g: the parity of the message XOR the received
    // parity, or the fold of whole bytes.
    uint8_t rem[BCH_T_MAX * 16 / 8 + 1];
    if (dec->high_powers && codeword_bits % 8 == 0) {
        if (!folded_remainder(dec, codeword, codeword_bits / 8, rem))
            return 0;
    } else {
        bch_encode(dec->enc, rem, codeword, k);
        const int last = (codeword_bits - 1) / 8;
        const int byte0 = k / 8, sh = k % 8;
        for (int i = 0; i < pbytes; ++i) {
            int at = byte0 + i;
            // The received parity may start in the middle of a byte. With k = 13 it starts at bit
            // 5 of byte 1, so rem[0] takes codeword[1] << 5 and codeword[2] >> 3. The test against
            // last avoids reading past the word.
            unsigned v = codeword[at] << sh;
            if (sh && at + 1 <= last)
                v |= codeword[at + 1] >> (8 - sh);
            rem[i] ^= static_cast<uint8_t>(v);
        }
        if (p % 8)
            rem[pbytes - 1] &= static_cast<uint8_t>(0xFF00 >> (p % 8));
        bool clean = true;
        for (int i = 0; i < pbytes; ++i)
            clean = clean && !rem[i];
        if (clean)
            return 0;
    }
    if (!correct)
        return -1;

    // Syndromes from the remainder: S(j) = rem(alpha^j).
    const uint32_t n = s->n;
    // The remainder gives the same syndromes as the whole word, because g is zero at alpha^1 to
    // alpha^(2t). The work thus depends on the parity size and not on the word length.
    uint32_t syn[2 * BCH_T_MAX + 1] = {};
    for (int bit = 0; bit < p; ++bit) {
        if (!((rem[bit / 8] << (bit % 8)) & 0x80))
            continue;
        const uint32_t i = static_cast<uint32_t>(p - 1 - bit);
        uint32_t e = i % n;
        // Bit x^i adds alpha^i, alpha^(3i), alpha^(5i) and so on to the odd syndromes. e and step
        // are both below n, so one subtraction is enough to wrap.
        const uint32_t step = (2 * i) % n;
        for (int j = 0; j < t; ++j) {
            syn[2 * j + 1] ^= s->antilog[e];
            e += step;
            if (e >= n)
                e -= n;
        }
    }
    // For binary words S(2i) = S(i)^2. Ascending order is needed, as S(4) is built from S(2).
    for (int i = 1; i <= t; ++i)
        syn[2 * i] = gf.mul(syn[i], syn[i]);

    // Berlekamp-Massey: error locator sigma(x), sigma(0) = 1.
    uint32_t sigma[kPolyMax] = {1}, prev[kPolyMax] = {1};
    int deg = 0, shift = 1;
    uint32_t prev_d = 1;
    for (int r = 0; r < 2 * t; ++r) {
        uint32_t d = syn[r + 1];
        for (int i = 1; i <= deg; ++i)
            d ^= gf.mul(sigma[i], syn[r + 1 - i]);
        if (!d) {
            ++shift;
            continue;
        }
        const uint32_t c = gf.div(d, prev_d);
        if (2 * deg <= r) {
            // The old sigma has to be saved before the update, because it becomes prev for later
            // corrections.
            uint32_t keep[kPolyMax];
            std::copy(sigma, sigma + kPolyMax, keep);
            for (int i = 0; i + shift < kPolyMax; ++i)
                sigma[i + shift] ^= gf.mul(c, prev[i]);
            deg = r + 1 - deg;
            std::copy(keep, keep + kPolyMax, prev);
            prev_d = d;
            shift = 1;
        } else {
            for (int i = 0; i + shift < kPolyMax; ++i)
                sigma[i + shift] ^= gf.mul(c, prev[i]);
            ++shift;
        }
    }
    // More than t errors are beyond the code. The tests below also reject a locator whose true
    // degree differs from deg, as its roots could not account for deg errors.
    if (deg == 0 || deg > t)
        return -1;
    for (int i = deg + 1; i < kPolyMax; ++i)
        if (sigma[i])
            return -1;
    if (!sigma[deg])
        return -1;

    int pos[TT_MAX];
    if (bch_locator_positions(dec, sigma, deg, codeword_bits, pos) != deg)
        return -1;
    for (int i = 0; i < deg; ++i)
        codeword[pos[i] / 8] ^= static_cast<uint8_t>(0x80 >> (pos[i] % 8));
    return deg;
}

// Turns the roots of sigma into bit positions, counted from the first bit of the word. Returns
// deg, or -1 if sigma does not have deg distinct roots inside the word; pos may then be partly
// filled.
int bch_locator_positions(const bch_dec* dec, const uint32_t* sigma, int deg, int codeword_bits, int* pos)
{
    sigmd_assert(deg >= 1 && deg <= TT_MAX);
    const gf2n_ctx* s = dec->gf;
    const Gf gf{s, s->n};
    const uint32_t n = s->n;
    uint16_t roots[TT_MAX];
    int count = 0;
    Powers pw;
    // Degrees 1 and 2 are solved directly and leave pw unset. From 3 on, splits must pass first,
    // since the trace search relies on all roots being in the field.
    if (deg >= 3) {
        square_powers(gf, s->m, sigma, deg, pw);
        if (!splits(gf, s->m, sigma, deg, pw))
            return -1;
    }
    gf_poly_factor(gf, s->m, sigma, deg, 0, pw, roots, count);
    if (count != deg)
        return -1;
    for (int i = 0; i < count; ++i)  // a repeated root is no error pattern
        for (int j = i + 1; j < count; ++j)
            if (roots[i] == roots[j])
                return -1;
    for (int i = 0; i < count; ++i) {
        // A root alpha^L marks an error at x^(-L). With n = 15 and a 15-bit word, L = 12 gives
        // power 3 and position 11. In a 10-bit word L = 3 gives power 12 and position -3, among
        // the bits left out by shortening, so the word is rejected.
        const uint32_t power = (n - roots[i]) % n;
        pos[i] = codeword_bits - static_cast<int>(power) - 1;
        if (pos[i] < 0)
            return -1;
    }
    return deg;
}

// Plain long division with one bit per byte in bits, generator and parity. generator[i] is the
// coefficient of x^i, with r + 1 entries and generator[r] equal to 1; bits and parity put the
// highest power first. n and k matter just through r = n - k, so a message shorter than k acts as
// if it had leading zeros.
void dvbt_tps_bch_encode(uint8_t* parity, const uint8_t* bits, int info_bits, int n, int k,
                         const uint8_t* generator)
{
    const int r = n - k;
    const int degrees = r + info_bits;  // the shortened word
    uint8_t work[256];
    sigmd_assert(r > 0 && info_bits >= 0 && degrees <= static_cast<int>(sizeof work));
    std::memset(work, 0, static_cast<size_t>(degrees));
    for (int j = 0; j < info_bits; ++j)
        work[r + info_bits - 1 - j] = bits[j] & 1;
    // From the top down, each set bit is cancelled by a shifted copy of the generator, which
    // leaves the remainder in work[0] to work[r - 1].
    for (int d = degrees - 1; d >= r; --d)
        if (work[d])
            for (int i = 0; i <= r; ++i)
                work[d - r + i] ^= generator[i];
    for (int j = 0; j < r; ++j)
        parity[j] = work[r - 1 - j];
}
