#include "fec/dvbs2fec_enc.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/owned.h"
#include "core/utils.h"
#include "fec/bch.h"

namespace {

// An accumulator row holds the 360 parity contributions of one parity group r
// (bit j = parity bit r + q j, most significant bit of word 0 first) in six
// 64-bit words; bits 360..383 collect rotation spill and are never read.
constexpr int kWords = 6;
// 182 parity groups at most (16-bit addresses), rounded up to whole blocks of
// eight, plus the gap a second parity part leaves after the first.
constexpr int kAccRows = 192;
constexpr int kScratchBytes = 64;  // BCH parity
// Rows as bytes for the natural-order output.
constexpr int kWorkBytes = 48 * kAccRows;

inline uint64_t load_be64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Division by q of a 16-bit address through a 32-bit reciprocal; exact for
// every dividend and divisor below 2^16.
struct Divider {
    explicit Divider(int q) : magic(((uint64_t{1} << 32) + q - 1) / q) {}
    uint32_t quotient(uint32_t x) const { return static_cast<uint32_t>((x * magic) >> 32); }
    uint64_t magic;
};

// The 360 bits of one group twice over, and its first 48 bits once more (768
// bits), so that any cyclic 360-bit window reads as whole shifted words.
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

inline unsigned byte_at(const uint8_t* p, int bit, int nbytes)
{
    const int i = bit >> 3, sh = bit & 7;
    unsigned v = p[i] << sh;
    if (sh && i + 1 < nbytes)
        v |= p[i + 1] >> (8 - sh);
    return v & 0xFF;
}

// Appends bit fields to a byte string, most significant bit first.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : m_out(out) {}
    // n (1..16) bits, right-aligned in v
    void put(uint32_t v, int n)
    {
        m_acc = (m_acc << n) | v;
        m_count += n;
        if (m_count >= 32) {
            m_count -= 32;
            const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(m_acc >> m_count));
            std::memcpy(m_out, &word, 4);
            m_out += 4;
        }
    }
    void flush()
    {
        for (; m_count >= 8; m_count -= 8)
            *m_out++ = static_cast<uint8_t>(m_acc >> (m_count - 8));
        if (m_count > 0)
            *m_out++ = static_cast<uint8_t>(m_acc << (8 - m_count));
        m_count = 0;
    }

private:
    uint8_t* m_out;
    uint64_t m_acc = 0;
    int m_count = 0;
};

#if defined(__SSE2__)

// x[r] = row r of a 16 x 16 byte matrix becomes x[c] = column c (lane r = row r).
inline void dvbs2fec_enc_transpose16(__m128i x[16])
{
    __m128i s1[16], s2[16], s3[16];
    for (int i = 0; i < 8; ++i) {  // s1[8 h + i]: columns 8 h.., rows 2 i, 2 i + 1
        s1[i] = _mm_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
        s1[8 + i] = _mm_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {  // s2[8 h + 4 l + m]: rows 4 m..
        for (int m = 0; m < 4; ++m) {
            s2[8 * h + m] = _mm_unpacklo_epi16(s1[8 * h + 2 * m], s1[8 * h + 2 * m + 1]);
            s2[8 * h + 4 + m] = _mm_unpackhi_epi16(s1[8 * h + 2 * m], s1[8 * h + 2 * m + 1]);
        }
    }
    for (int hl = 0; hl < 16; hl += 4) {  // s3[8 h + 4 l + 2 l2 + n]: rows 8 n..
        for (int n = 0; n < 2; ++n) {
            s3[hl + n] = _mm_unpacklo_epi32(s2[hl + 2 * n], s2[hl + 2 * n + 1]);
            s3[hl + 2 + n] = _mm_unpackhi_epi32(s2[hl + 2 * n], s2[hl + 2 * n + 1]);
        }
    }
    for (int base = 0; base < 16; base += 2) {  // column 8 h + 4 l + 2 l2 + w
        x[base] = _mm_unpacklo_epi64(s3[base], s3[base + 1]);
        x[base + 1] = _mm_unpackhi_epi64(s3[base], s3[base + 1]);
    }
}

#endif

// Accumulator rows (group-major) to natural order, parity bit r + q j from row r,
// bit j; writes 45 q bytes. The bits of one column j are taken from 16 rows at a
// time: a vector holding byte J of 16 rows gives one bit of each per movemask.
// work holds 48 q bytes.
void rows_to_natural(uint8_t* out, const uint64_t* acc, int q, uint8_t* work)
{
    const int groups = (q + 15) / 16;
    for (int r = 0; r < q; ++r)  // rows as bytes, most significant first
        for (int w = 0; w < kWords; ++w)
            store_be64(work + 48 * r + 8 * w, acc[r * kWords + w]);
    BitWriter bits(out);
    uint16_t masks[16][8][12];  // [byte of the block][bit of the byte][row group]
    for (int c = 0; c < 3; ++c) {
        const int bytes = c < 2 ? 16 : 13;  // 45 bytes of 360 bits
        for (int g = 0; g < groups; ++g) {
#if defined(__SSE2__)
            // Rows in reverse order, so that movemask puts row 16 g first.
            __m128i x[16];
            for (int k = 0; k < 16; ++k) {
                const int r = 16 * g + 15 - k;
                x[k] = r < q ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(work + 48 * r + 16 * c))
                             : _mm_setzero_si128();
            }
            dvbs2fec_enc_transpose16(x);
            for (int jb = 0; jb < bytes; ++jb) {
                for (int i = 0; i < 8; ++i) {
                    masks[jb][i][g] = static_cast<uint16_t>(_mm_movemask_epi8(x[jb]));
                    x[jb] = _mm_add_epi8(x[jb], x[jb]);
                }
            }
#else
            for (int jb = 0; jb < bytes; ++jb) {
                for (int i = 0; i < 8; ++i) {
                    unsigned m = 0;
                    for (int k = 0; k < 16 && 16 * g + k < q; ++k)
                        m |= ((work[48 * (16 * g + k) + 16 * c + jb] >> (7 - i)) & 1u) << (15 - k);
                    masks[jb][i][g] = static_cast<uint16_t>(m);
                }
            }
#endif
        }
        for (int jb = 0; jb < bytes; ++jb) {
            for (int i = 0; i < 8; ++i) {
                for (int g = 0; g < groups; ++g) {
                    const int n = std::min(16, q - 16 * g);
                    bits.put(static_cast<uint32_t>(masks[jb][i][g]) >> (16 - n), n);
                }
            }
        }
    }
    bits.flush();
}

} // namespace

uint8_t ldpc_acc_table[256];

void ldpc_acc_table_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int v = 0; v < 256; ++v) {
            int acc = 0, bit = 0;
            for (int i = 7; i >= 0; --i) {
                bit ^= (v >> i) & 1;
                acc |= bit << i;
            }
            ldpc_acc_table[v] = static_cast<uint8_t>(acc);
        }
    });
}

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
    uint8_t* scratch;  // BCH parity
    uint8_t* work;     // rows as bytes
    ldpc_code checked;  // the last record that passed ldpc_code_check
};

dvbs2_fec_enc* dvbs2_fec_encode_init(int bch_enabled, int second_part)
{
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> e{
        static_cast<dvbs2_fec_enc*>(sigmd_mallocz(sizeof(dvbs2_fec_enc)))};
    if (!e)
        return nullptr;
    e->bch_enabled = bch_enabled != 0;
    e->second_part = second_part != 0;
    e->acc = static_cast<uint64_t*>(sigmd_mallocz(kAccRows * kWords * sizeof(uint64_t)));
    e->scratch = static_cast<uint8_t*>(sigmd_mallocz(kScratchBytes));
    e->work = static_cast<uint8_t*>(sigmd_mallocz(kWorkBytes));
    bool ok = e->acc && e->scratch && e->work;
    for (int i = 0; ok && e->bch_enabled && i < S2_BCH_CODE_COUNT; ++i) {
        e->bch[i] = bch_enc_init(s2_bch_codes[i].generator, s2_bch_codes[i].parity_bits);
        ok = e->bch[i] != nullptr;
    }
    return ok ? e.release() : nullptr;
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
    sigmd_free(enc->work);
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
    if (std::memcmp(code, &enc->checked, sizeof(ldpc_code)) != 0) {
        sigmd_assert(ldpc_code_check(code) == 0);
        enc->checked = *code;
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
            rows_to_natural(parity, acc, q, enc->work);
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
