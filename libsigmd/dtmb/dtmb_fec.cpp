#include <cstring>

#include "core/utils.h"
#include "dtmb/dtmb_internal.h"

namespace {

constexpr uint32_t kDtmbBchPoly = 0x409;  // x^10 + x^3 + 1

uint64_t dtmb_load_be64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

// 127 bits from a bit string into a slot, read as a little-endian 128-bit number whose
// bit 127 is the first bit and bit 0 the spare bit.
void dtmb_get_circulant(dtmb_ldpc_slot* lane, const uint8_t* bits, int offset)
{
    const uint8_t* p = bits + offset / 8;
    const int sh = offset % 8;
    uint64_t hi = dtmb_load_be64(p), lo = dtmb_load_be64(p + 8);
    if (sh) {
        hi = hi << sh | lo >> (64 - sh);
        lo = lo << sh | p[16] >> (8 - sh);
    }
    lo &= ~uint64_t{1};
    std::memcpy(lane->bytes, &lo, 8);
    std::memcpy(lane->bytes + 8, &hi, 8);
}

// Appends the positions first..126 of a slot to a cleared bit string.
void dtmb_put_circulant(uint8_t* out, int* pos, const dtmb_ldpc_slot& lane, int first)
{
    uint64_t lo, hi;
    std::memcpy(&lo, lane.bytes, 8);
    std::memcpy(&hi, lane.bytes + 8, 8);
    if (first) {
        hi = hi << first | lo >> (64 - first);
        lo <<= first;
    }
    int n = 127 - first;
    put_bits(out, pos, 32, static_cast<uint32_t>(hi >> 32));
    put_bits(out, pos, 32, static_cast<uint32_t>(hi));
    n -= 64;
    const int a = n < 32 ? n : 32;
    put_bits(out, pos, a, static_cast<uint32_t>(lo >> (64 - a)));
    if (n > 32)
        put_bits(out, pos, n - 32, static_cast<uint32_t>(lo >> (64 - n)) & ((1u << (n - 32)) - 1));
}

void dtmb_rotate_slot(dtmb_ldpc_slot* out, const dtmb_ldpc_slot* in)
{
    uint64_t lo, hi;
    std::memcpy(&lo, in->bytes, 8);
    std::memcpy(&hi, in->bytes + 8, 8);
    const uint64_t wrap = lo >> 1 & 1;
    const uint64_t nlo = (lo >> 1 | hi << 63) & ~uint64_t{1};
    const uint64_t nhi = hi >> 1 | wrap << 63;
    std::memcpy(out->bytes, &nlo, 8);
    std::memcpy(out->bytes + 8, &nhi, 8);
}

void dtmb_ldpc_encode(dtmb_context* s, dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* info)
{
    std::memset(parity, 0, sizeof(dtmb_ldpc_slot) * static_cast<size_t>(s->parity_lanes));
    for (int i = 0; i < s->k; ++i) {
        s->rot[0] = info[i];
        for (int r = 1; r < 127; ++r)
            dtmb_rotate_slot(&s->rot[r], &s->rot[r - 1]);
        s->kernel(parity, s->rot, i);
    }
}

} // namespace

void dtmb_prbs_bytes(uint8_t* out, int n, int skip)
{
    uint32_t reg = 0xA9;
    for (int i = -skip; i < n; ++i) {
        uint32_t byte = 0;
        for (int b = 0; b < 8; ++b) {
            const uint32_t bit = (reg >> 14 ^ reg >> 13) & 1;
            reg = (reg << 1 | bit) & 0x7FFF;
            byte = byte << 1 | bit;
        }
        if (i >= 0)
            out[i] = static_cast<uint8_t>(byte);
    }
}

const uint16_t* dtmb_bch_rem_table()
{
    static const struct Table {
        uint16_t v[256];
        Table()
        {
            for (uint32_t b = 0; b < 256; ++b) {
                uint32_t r = b << 10;
                for (int bit = 17; bit >= 10; --bit)
                    if (r >> bit & 1)
                        r ^= kDtmbBchPoly << (bit - 10);
                v[b] = static_cast<uint16_t>(r);
            }
        }
    } table;
    return table.v;
}

uint32_t dtmb_bch_parity(const uint8_t* msg)
{
    const uint16_t* t = dtmb_bch_rem_table();
    uint32_t r = 0;
    for (int i = 0; i < 94; ++i)
        r = ((r << 8 | msg[i]) ^ t[r >> 2]) & 0x3FF;
    r = ((r << 8) ^ t[r >> 2]) & 0x3FF;
    r = ((r << 2) ^ t[r >> 8]) & 0x3FF;
    return r;
}

void dtmb_randomize(dtmb_context* s, uint8_t* block)
{
    const int len = s->block_bytes;
    if (s->o == 2 && s->block_index == s->t / 2) {
        const int half = len / 2;
        bytes_xor(block, block, s->rand_table + s->rand_pos, half);
        bytes_xor(block + half, block + half, s->rand_table, half);
        s->rand_pos = half;
    } else {
        bytes_xor(block, block, s->rand_table + s->rand_pos, len);
        s->rand_pos += len;
    }
}

void dtmb_fec_encode(dtmb_context* s, uint8_t* codeword, const uint8_t* block)
{
    dtmb_ldpc_slot* parity = s->lanes;
    dtmb_ldpc_slot* info = s->lanes + s->parity_lanes;
    const int bch_blocks = s->k / 6;
    for (int b = 0; b < bch_blocks; ++b) {
        uint8_t bch[96 + 20] = {};
        std::memcpy(bch, block + 94 * b, 94);
        const uint32_t r = dtmb_bch_parity(bch);
        bch[94] = static_cast<uint8_t>(r >> 2);
        bch[95] = static_cast<uint8_t>((r & 3) << 6);
        for (int c = 0; c < 6; ++c)
            dtmb_get_circulant(&info[6 * b + c], bch, 127 * c);
    }
    dtmb_ldpc_encode(s, parity, info);
    std::memset(codeword, 0, DTMB_CODEWORD_BYTES);
    int pos = 0;
    dtmb_put_circulant(codeword, &pos, s->lanes[0], 5);
    for (int n = 1; n < 59; ++n)
        dtmb_put_circulant(codeword, &pos, s->lanes[n], 0);
}
