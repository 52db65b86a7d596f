#include "libsigmd/dvbs2fec_enc.h"

#include <cstring>

#include "libsigmd/bch.h"
#include "libsigmd/utils.h"

namespace {

// An accumulator row holds the 360 parity contributions of one parity group r
// (bit j = parity bit r + q j, most significant bit of word 0 first) in six
// 64-bit words; bits 360..383 collect rotation spill and are never read.
constexpr int kWords = 6;
// 182 parity groups at most (16-bit addresses), rounded up to whole blocks of
// eight, plus the gap a second parity part leaves after the first.
constexpr int kAccRows = 192;
constexpr int kScratchBytes = 182 * 45 + 16;

inline uint64_t load_be64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

inline void store_be64(uint8_t* p, uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

// Division by q of a 16-bit address through a 32-bit reciprocal; exact for
// every dividend and divisor below 2^16.
struct Divider {
    explicit Divider(int q) : q(static_cast<uint32_t>(q)), magic(((uint64_t{1} << 32) + q - 1) / q) {}
    uint32_t quotient(uint32_t x) const { return static_cast<uint32_t>((x * magic) >> 32); }
    uint32_t q;
    uint64_t magic;
};

// The 360 bits of one group, three times over (768 bits), so that any cyclic
// 360-bit window reads as whole shifted words.
struct Group {
    uint64_t w[12];

    explicit Group(const uint8_t* bits)
    {
        uint8_t buf[96];
        std::memcpy(buf, bits, 45);
        std::memcpy(buf + 45, bits, 45);
        std::memcpy(buf + 90, bits, 6);
        for (int k = 0; k < 12; ++k)
            w[k] = load_be64(buf + 8 * k);
    }

    // row bit (s + m) mod 360 ^= group bit m
    void add_to(uint64_t* row, uint32_t s) const
    {
        const uint32_t offset = 360 - s;  // 1..360
        const uint32_t a = offset >> 6, sh = offset & 63;
        if (sh == 0) {
            for (int i = 0; i < kWords; ++i)
                row[i] ^= w[a + i];
        } else {
            for (int i = 0; i < kWords; ++i)
                row[i] ^= (w[a + i] << sh) | (w[a + i + 1] >> (64 - sh));
        }
    }
};

// p_i ^= p_(i-1) over the natural order p = r + q j of `rows` accumulator rows,
// worked in row form: a prefix XOR down the rows, then the carry that runs from
// (rows - 1, j - 1) into (0, j), which is the exclusive prefix XOR of the last
// row's bits.
void accumulate(uint64_t* acc, int rows)
{
    for (int r = 1; r < rows; ++r)
        for (int i = 0; i < kWords; ++i)
            acc[r * kWords + i] ^= acc[(r - 1) * kWords + i];
    const uint64_t* last = acc + (rows - 1) * kWords;
    uint64_t carry[kWords];
    uint64_t before = 0;  // parity of all bits of the earlier words
    for (int i = 0; i < kWords; ++i) {
        uint64_t y = last[i];
        y ^= y >> 1;
        y ^= y >> 2;
        y ^= y >> 4;
        y ^= y >> 8;
        y ^= y >> 16;
        y ^= y >> 32;
        if (before)
            y = ~y;
        carry[i] = (y >> 1) | (before << 63);
        before = y & 1;
    }
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < kWords; ++i)
            acc[r * kWords + i] ^= carry[i];
}

void write_group(uint8_t* out, const uint64_t* row)
{
    for (int i = 0; i < 5; ++i)
        store_be64(out + 8 * i, row[i]);
    uint8_t tail[8];
    store_be64(tail, row[5]);
    std::memcpy(out + 40, tail, 5);
}

// 8 x 8 bit matrix transpose: byte k, bit b <-> byte b, bit k.
inline uint64_t transpose8(uint64_t x)
{
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

inline void or_byte_at(uint8_t* p, int bit, unsigned v)
{
    const int i = bit >> 3, sh = bit & 7;
    p[i] |= static_cast<uint8_t>(v >> sh);
    if (sh)
        p[i + 1] |= static_cast<uint8_t>(v << (8 - sh));
}

inline unsigned byte_at(const uint8_t* p, int bit, int nbytes)
{
    const int i = bit >> 3, sh = bit & 7;
    unsigned v = p[i] << sh;
    if (sh && i + 1 < nbytes)
        v |= p[i + 1] >> (8 - sh);
    return v & 0xFF;
}

// Accumulator rows (group-major) to natural order; out must be zeroed and hold
// one byte more than 45 q.
void rows_to_natural(uint8_t* out, const uint64_t* acc, int q)
{
    const int blocks = (q + 7) / 8;  // rows past q are zero
    for (int jb = 0; jb < 45; ++jb) {
        const int word = jb >> 3, shift = 56 - 8 * (jb & 7);
        for (int rb = 0; rb < blocks; ++rb) {
            uint64_t x = 0;
            for (int k = 0; k < 8; ++k)
                x = (x << 8) | ((acc[(8 * rb + k) * kWords + word] >> shift) & 0xFF);
            x = transpose8(x);
            for (int i = 0; i < 8; ++i)
                or_byte_at(out, q * (8 * jb + i) + 8 * rb, static_cast<unsigned>(x >> (56 - 8 * i)) & 0xFF);
        }
    }
}

} // namespace

void ldpc_parity_interleave(uint8_t* out, const uint8_t* parity, int q)
{
    const int nbytes = 45 * q;
    for (int sb = 0; sb < 45; ++sb) {
        for (int tb = 0; 8 * tb < q; ++tb) {
            uint64_t x = 0;
            for (int k = 0; k < 8; ++k)
                x = (x << 8) | byte_at(parity, q * (8 * sb + k) + 8 * tb, nbytes);
            x = transpose8(x);
            for (int i = 0; i < 8 && 8 * tb + i < q; ++i)
                out[45 * (8 * tb + i) + sb] = static_cast<uint8_t>(x >> (56 - 8 * i));
        }
    }
}

struct dvbs2_fec_enc {
    int32_t bch_enabled;
    int32_t second_part;
    bch_enc* bch[S2_BCH_CODE_COUNT];
    uint64_t* acc;     // kAccRows rows of kWords
    uint8_t* scratch;  // BCH parity, natural-order LDPC parity
    const ldpc_code* checked;
};

dvbs2_fec_enc* dvbs2_fec_encode_init(int bch_enabled, int second_part)
{
    auto* e = static_cast<dvbs2_fec_enc*>(sigmd_mallocz(sizeof(dvbs2_fec_enc)));
    if (!e)
        return nullptr;
    e->bch_enabled = bch_enabled != 0;
    e->second_part = second_part != 0;
    e->acc = static_cast<uint64_t*>(sigmd_mallocz(kAccRows * kWords * sizeof(uint64_t)));
    e->scratch = static_cast<uint8_t*>(sigmd_mallocz(kScratchBytes));
    bool ok = e->acc && e->scratch;
    for (int i = 0; ok && e->bch_enabled && i < S2_BCH_CODE_COUNT; ++i) {
        e->bch[i] = bch_enc_init(s2_bch_codes[i].generator, s2_bch_codes[i].parity_bits);
        ok = e->bch[i] != nullptr;
    }
    if (!ok) {
        dvbs2_fec_encode_end(e);
        return nullptr;
    }
    return e;
}

dvbs2_fec_enc* dvbs2_fec_encode_init_default(void)
{
    return dvbs2_fec_encode_init(1, 0);
}

void dvbs2_fec_encode_end(dvbs2_fec_enc* enc)
{
    if (!enc)
        return;
    for (bch_enc* b : enc->bch)
        bch_enc_end(b);
    sigmd_free(enc->acc);
    sigmd_free(enc->scratch);
    sigmd_free(enc);
}

int dvbs2_fec_get_sizes(int* n_bytes, int* k_bytes, const ldpc_code* code)
{
    if (code->bch_code >= S2_BCH_CODE_COUNT || code->groups <= code->q)
        return -1;
    const int k = 45 * (code->groups - code->q);
    if (8 * k <= s2_bch_codes[code->bch_code].parity_bits)
        return -1;
    if (n_bytes)
        *n_bytes = 45 * code->groups;
    if (k_bytes)
        *k_bytes = k;
    return 8 * k - s2_bch_codes[code->bch_code].parity_bits;
}

void dvbs2_fec_encode(dvbs2_fec_enc* enc, uint8_t* frame, const ldpc_code* code, int interleave)
{
    if (code != enc->checked) {
        sigmd_assert(ldpc_code_check(code) == 0);
        enc->checked = code;
    }
    const int q = code->q, q2 = code->q2, q1 = q - q2;
    const int info_groups = code->groups - q;
    const int k_bytes = 45 * info_groups;

    if (enc->bch_enabled) {
        const s2_bch_code& b = s2_bch_codes[code->bch_code];
        const int k_bch = 8 * k_bytes - b.parity_bits;
        bch_encode(enc->bch[code->bch_code], enc->scratch, frame, k_bch);
        bit_copy(frame, enc->scratch, k_bch, 0, b.parity_bits);
    }

    uint64_t* acc = enc->acc;
    const uint16_t* x = code->table;
    if (q2 == 0) {
        std::memset(acc, 0, static_cast<size_t>((q + 7) & ~7) * kWords * sizeof(uint64_t));
        const Divider div(q);
        int g = 0;
        for (int c = 0; c < code->class_count; ++c) {
            const int degree = code->classes[c].degree;
            for (int n = 0; n < code->classes[c].groups; ++n, ++g) {
                const Group group(frame + 45 * g);
                for (int d = 0; d < degree; ++d, ++x) {
                    const uint32_t s = div.quotient(*x);
                    group.add_to(acc + (*x - s * q) * kWords, s);
                }
            }
        }
        accumulate(acc, q);
        uint8_t* parity = frame + k_bytes;
        if (interleave) {
            for (int r = 0; r < q; ++r)
                write_group(parity + 45 * r, acc + r * kWords);
        } else {
            std::memset(enc->scratch, 0, 45 * q + 1);
            rows_to_natural(enc->scratch, acc, q);
            std::memcpy(parity, enc->scratch, 45 * q);
        }
        return;
    }

    // Second parity part: first-part rows from 0, second-part rows from `second`.
    const int second = (q1 + 7) & ~7;
    std::memset(acc, 0, static_cast<size_t>(second + q2) * kWords * sizeof(uint64_t));
    const Divider div1(q1), div2(q2);
    const uint32_t first_part = 360u * q1;
    auto add = [&](const Group& group, uint32_t addr) {
        if (addr < first_part) {
            const uint32_t s = div1.quotient(addr);
            group.add_to(acc + (addr - s * q1) * kWords, s);
        } else {
            const uint32_t y = addr - first_part;
            const uint32_t s = div2.quotient(y);
            group.add_to(acc + (second + y - s * q2) * kWords, s);
        }
    };
    int g = 0;
    for (int c = 0; c + 1 < code->class_count; ++c) {
        const int degree = code->classes[c].degree;
        for (int n = 0; n < code->classes[c].groups; ++n, ++g, ++x) {  // ++x skips the row end
            const Group group(frame + 45 * g);
            for (int d = 0; d < degree; ++d, ++x)
                add(group, *x);
        }
    }
    accumulate(acc, q1);
    uint8_t* parity = frame + k_bytes;
    for (int r = 0; r < q1; ++r)
        write_group(parity + 45 * r, acc + r * kWords);
    // The first-part parity groups enter the second part as the last class.
    const ldpc_degree_class& last = code->classes[code->class_count - 1];
    for (int n = 0; n < last.groups; ++n, ++g, ++x) {
        const Group group(frame + 45 * g);
        for (int d = 0; d < last.degree; ++d, ++x)
            add(group, *x);
    }
    for (int r = 0; r < q2; ++r)
        write_group(parity + 45 * (q1 + r), acc + (second + r) * kWords);
}
