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

// Big-endian bit string written 32 bits at a time.
struct DtmbBitOut {
    uint8_t* p;
    uint64_t acc;  // the low `count` bits are pending
    int count;

    void put(uint32_t v, int n)  // n in 1..32, v below 2^n
    {
        acc = acc << n | v;
        count += n;
        if (count >= 32) {
            count -= 32;
            const auto w = static_cast<uint32_t>(acc >> count);
            p[0] = static_cast<uint8_t>(w >> 24);
            p[1] = static_cast<uint8_t>(w >> 16);
            p[2] = static_cast<uint8_t>(w >> 8);
            p[3] = static_cast<uint8_t>(w);
            p += 4;
        }
    }
    void flush()
    {
        for (; count > 0; count -= 8)
            *p++ = static_cast<uint8_t>(count >= 8 ? acc >> (count - 8) : acc << (8 - count));
        count = 0;
    }
};

// Appends the positions first..126 of a slot.
void dtmb_put_circulant(DtmbBitOut& out, const dtmb_ldpc_slot& lane, int first)
{
    uint64_t lo, hi;
    std::memcpy(&lo, lane.bytes, 8);
    std::memcpy(&hi, lane.bytes + 8, 8);
    if (first) {
        hi = hi << first | lo >> (64 - first);
        lo <<= first;
    }
    const int n = 127 - 64 - first;  // bits left in lo, 33..63
    out.put(static_cast<uint32_t>(hi >> 32), 32);
    out.put(static_cast<uint32_t>(hi), 32);
    out.put(static_cast<uint32_t>(lo >> 32), 32);
    out.put(static_cast<uint32_t>(lo >> (64 - n)) & ((1u << (n - 32)) - 1), n - 32);
}

// A slot as two words (hi holds the first 64 positions, bit 0 of lo is the spare bit),
// rotated k positions towards later positions: a right rotation of the 127 bits.
struct DtmbSlotWords {
    uint64_t hi, lo;
};

DtmbSlotWords dtmb_rotr(DtmbSlotWords v, int k)  // k in 1..62
{
    return {v.hi >> k | v.lo << (63 - k), (v.lo >> k | v.hi << (64 - k)) & ~uint64_t{1}};
}

void dtmb_store_slot(dtmb_ldpc_slot* out, DtmbSlotWords v)
{
    std::memcpy(out->bytes, &v.lo, 8);
    std::memcpy(out->bytes + 8, &v.hi, 8);
}

// rot[r] = the slot rotated r positions towards later positions, r = 0..126, in four
// independent chains.
void dtmb_rotations(dtmb_ldpc_slot* rot, const dtmb_ldpc_slot& in)
{
    DtmbSlotWords a;
    std::memcpy(&a.lo, in.bytes, 8);
    std::memcpy(&a.hi, in.bytes + 8, 8);
    DtmbSlotWords b = dtmb_rotr(a, 1), c = dtmb_rotr(a, 2), d = dtmb_rotr(a, 3);
    for (int r = 0; r < 124; r += 4) {
        dtmb_store_slot(&rot[r], a);
        dtmb_store_slot(&rot[r + 1], b);
        dtmb_store_slot(&rot[r + 2], c);
        dtmb_store_slot(&rot[r + 3], d);
        a = dtmb_rotr(a, 4);
        b = dtmb_rotr(b, 4);
        c = dtmb_rotr(c, 4);
        d = dtmb_rotr(d, 4);
    }
    dtmb_store_slot(&rot[124], a);
    dtmb_store_slot(&rot[125], b);
    dtmb_store_slot(&rot[126], c);
}

void dtmb_ldpc_encode(dtmb_context* s, dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* info)
{
    std::memset(parity, 0, sizeof(dtmb_ldpc_slot) * static_cast<size_t>(s->parity_lanes));
    for (int i = 0; i < s->k; ++i) {
        dtmb_rotations(s->rot, info[i]);
        s->kernel(parity, s->rot, i);
    }
}

} // namespace

void dtmb_prbs_bytes(uint8_t* out, int n, int skip)
{
    // Each new bit is the XOR of the bits 14 and 15 steps back, so a byte's eight bits
    // come from the 16 before it at once; w holds them, the latest in bit 0.
    uint32_t w = 0xA9;
    for (int i = -skip; i < n; ++i) {
        const uint32_t byte = (w >> 6 ^ w >> 7) & 0xFF;
        w = (w << 8 | byte) & 0xFFFF;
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
    DtmbBitOut out{codeword, 0, 0};
    dtmb_put_circulant(out, s->lanes[0], 5);
    for (int n = 1; n < 59; ++n)
        dtmb_put_circulant(out, s->lanes[n], 0);
    out.flush();
}
