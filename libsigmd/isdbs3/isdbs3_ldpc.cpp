#include "isdbs3/isdbs3_ldpc.h"

#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// An accumulator holds the 374 bits of one parity group (bit i = parity bit i n + r),
// most significant bit of word 0 first; bits 374..383 collect rotation spill.
constexpr int kIsdbs3AccWords = 6;
constexpr int kIsdbs3MaxParityGroups = 120;
constexpr int kIsdbs3ParityBytes = ISDBS3_N / 8 + 16;

inline uint64_t isdbs3_load_be64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// 64 bits from bit position pos, most significant first; reads 9 bytes.
inline uint64_t isdbs3_read64(const uint8_t* b, int pos)
{
    const uint64_t w = isdbs3_load_be64(b + (pos >> 3));
    const int sh = pos & 7;
    return sh ? (w << sh) | (b[(pos >> 3) + 8] >> (8 - sh)) : w;
}

// The 374 bits of a group twice over and 20 more (768 bits), so that any cyclic
// window reads as shifted words.
struct Isdbs3Group {
    uint64_t w[13];

    Isdbs3Group(const uint8_t* cw, int pos)
    {
        uint64_t g[6];
        for (int i = 0; i < 6; ++i)
            g[i] = isdbs3_read64(cw, pos + 64 * i);
        g[5] &= ~uint64_t{0} << 10;  // 54 bits of the last word belong to the group
        std::memset(w, 0, sizeof(w));
        for (int copy = 0; copy < 3; ++copy) {
            const int base = 374 * copy;
            for (int i = 0; i < 6; ++i) {
                const int at = base + 64 * i;
                if (at >= 768)
                    break;
                const int a = at >> 6, sh = at & 63;
                w[a] |= g[i] >> sh;
                if (sh && a + 1 < 13)
                    w[a + 1] |= g[i] << (64 - sh);
            }
        }
    }

    // acc bit (s + m) mod 374 ^= group bit m
    void add_to(uint64_t* acc, int s) const
    {
        const int offset = 374 - s;  // 1..374
        const int a = offset >> 6, sh = offset & 63;
        if (sh == 0) {
            for (int i = 0; i < kIsdbs3AccWords; ++i)
                acc[i] ^= w[a + i];
        } else {
            for (int i = 0; i < kIsdbs3AccWords; ++i)
                acc[i] ^= (w[a + i] << sh) | (w[a + i + 1] >> (64 - sh));
        }
    }
};

// 8 x 8 bit transpose, row 0 in the most significant byte, column 0 in each byte's
// most significant bit.
inline uint64_t isdbs3_transpose8(uint64_t x)
{
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

} // namespace

struct isdbs3_ldpc {
    uint64_t acc[kIsdbs3MaxParityGroups][kIsdbs3AccWords];
    uint8_t rows[kIsdbs3MaxParityGroups * 48];
    uint8_t columns[ISDBS3_GROUP][kIsdbs3MaxParityGroups / 8];
    uint8_t parity[kIsdbs3ParityBytes];  // natural order
};

isdbs3_ldpc* isdbs3_ldpc_init()
{
    ldpc_acc_table_once();
    return static_cast<isdbs3_ldpc*>(sigmd_mallocz(sizeof(isdbs3_ldpc)));
}

void isdbs3_ldpc_end(isdbs3_ldpc* work)
{
    sigmd_free(work);
}

void isdbs3_ldpc_encode(isdbs3_ldpc* work, uint8_t* cw, const isdbs3_ldpc_code* code)
{
    const int n = code->n, k = isdbs3_kldpc(code);
    std::memset(work->acc, 0, sizeof(work->acc[0]) * static_cast<size_t>(n));
    const uint16_t* x = code->table;
    const uint16_t* end = x + code->table_len;
    for (int g = 0; g < 120 - n; ++g) {
        const Isdbs3Group group(cw, ISDBS3_GROUP * g);
        for (; x < end && *x != 0xFFFF; ++x) {
            const int s = *x / n;
            group.add_to(work->acc[*x - s * n], s);
        }
        ++x;  // terminator
    }
    sigmd_assert(x == end);

    // Transpose to natural order, parity bit i n + r = accumulator r bit i, in 8 x 8
    // bit blocks: eight accumulators' byte j gives eight values of i.
    const int bits = ISDBS3_GROUP * n;
    const int blocks = (n + 7) / 8;
    uint8_t* rows = work->rows;
    for (int r = 0; r < 8 * blocks; ++r)
        for (int w = 0; w < kIsdbs3AccWords; ++w) {
            const uint64_t be = __builtin_bswap64(r < n ? work->acc[r][w] : 0);
            std::memcpy(rows + 48 * r + 8 * w, &be, 8);
        }
    for (int rb = 0; rb < blocks; ++rb) {
        for (int jb = 0; jb < 47; ++jb) {
            uint64_t x = 0;
            for (int k = 0; k < 8; ++k)
                x = x << 8 | rows[48 * (8 * rb + k) + jb];
            x = isdbs3_transpose8(x);
            for (int m = 0; m < 8 && 8 * jb + m < ISDBS3_GROUP; ++m)
                work->columns[8 * jb + m][rb] = static_cast<uint8_t>(x >> (56 - 8 * m));
        }
    }
    uint8_t* o = work->parity;
    uint64_t pending = 0;
    int fill = 0;
    const int last = n - 8 * (blocks - 1);
    for (int i = 0; i < ISDBS3_GROUP; ++i) {
        for (int rb = 0; rb < blocks; ++rb) {
            const int nb = rb + 1 < blocks ? 8 : last;
            pending = pending << nb | (work->columns[i][rb] >> (8 - nb));
            fill += nb;
            while (fill >= 8) {
                fill -= 8;
                *o++ = static_cast<uint8_t>(pending >> fill);
            }
        }
    }
    if (fill)
        *o = static_cast<uint8_t>(pending << (8 - fill));
    // Running XOR, a byte at a time.
    const int nbytes = (bits + 7) / 8;
    int carry = 0;
    for (int b = 0; b < nbytes; ++b) {
        uint8_t v = ldpc_acc_table[work->parity[b]];
        if (carry)
            v = static_cast<uint8_t>(~v);
        work->parity[b] = v;
        carry = v & 1;
    }
    bit_copy(cw, work->parity, k, 0, bits);
}
