/*
 * Computes CRCs with lookup tables that advance the register several message bytes at a time.
 * crc_init chooses a byte-wide or a 32-bit register by width, fills the tables and stores the
 * matching pair of routines, through which crc_calc and crc_calc_bits dispatch. Both forms keep
 * the register aligned to the top of its word, so one set of loops serves all widths; values are
 * shifted up on entry and back down on return.
 */
#include "fec/crc.h"

#include <mutex>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/fec_internal.h"

using sigmd_fec::load_le32;

struct crc_engine {
    int32_t width;
    void* tables;  // T0..T7: 256 bytes each for widths up to 8, else T0..T3 of 256 words
    uint32_t (*bytes)(const crc_engine*, const uint8_t*, int, uint32_t);
    uint32_t (*bits)(const crc_engine*, const uint8_t*, int, uint32_t);
};

crc_engine* dvbs2_crc8_engine = nullptr;

namespace {

// Narrow engines: the register is the top `width` bits of one byte.

inline const uint8_t* narrow(const crc_engine* e, int k)
{
    return static_cast<const uint8_t*>(e->tables) + 256 * k;
}

// Table k holds the effect of a byte followed by k zero bytes. The CRC is linear, so the bytes of
// a block are looked up independently and XORed, the first byte using the highest table. The
// register is at most 8 bits wide and therefore merges into that first byte alone.
uint32_t narrow_run(const crc_engine* e, const uint8_t* p, int n, uint8_t r)
{
    const uint8_t* t0 = narrow(e, 0);
    const uint8_t* t1 = narrow(e, 1);
    const uint8_t* t2 = narrow(e, 2);
    const uint8_t* t3 = narrow(e, 3);
    const uint8_t* t4 = narrow(e, 4);
    const uint8_t* t5 = narrow(e, 5);
    const uint8_t* t6 = narrow(e, 6);
    const uint8_t* t7 = narrow(e, 7);
    // eight bytes a step: one lookup of the register's chain per step
    for (; n >= 8; n -= 8, p += 8)
        r = t7[r ^ p[0]] ^ t6[p[1]] ^ t5[p[2]] ^ t4[p[3]] ^ t3[p[4]] ^ t2[p[5]] ^ t1[p[6]] ^ t0[p[7]];
    for (; n >= 4; n -= 4, p += 4)
        r = t3[r ^ p[0]] ^ t2[p[1]] ^ t1[p[2]] ^ t0[p[3]];
    while (n-- > 0)
        r = t0[r ^ *p++];
    return r;
}

uint32_t narrow_bytes(const crc_engine* e, const uint8_t* p, int n, uint32_t initial)
{
    const int up = 8 - e->width;
    uint8_t r = static_cast<uint8_t>(initial << up);
    return narrow_run(e, p, n, r) >> up;
}

uint32_t narrow_bits(const crc_engine* e, const uint8_t* p, int nbits, uint32_t initial)
{
    const int up = 8 - e->width;
    uint8_t r = static_cast<uint8_t>(initial << up);
    r = static_cast<uint8_t>(narrow_run(e, p, nbits / 8, r));
    // Only the top d register bits leave, so they are XORed with the d message bits to form an
    // index below 2^d. Table 0 serves unchanged because leading zero bits leave a zero register at
    // zero. With d = 3, the index is (r >> 5) ^ v, 0..7, and the other register bits move up by 3.
    // The test for zero also avoids reading a byte past the end.
    if (const int d = nbits % 8) {
        unsigned v = p[nbits / 8] >> (8 - d);
        r = static_cast<uint8_t>((r << d) ^ narrow(e, 0)[(r >> (8 - d)) ^ v]);
    }
    return static_cast<uint32_t>(r) >> up;
}

// Wide engines: a 32-bit register stored byte-reversed, so that the byte that
// leaves next is the low byte and four message bytes XOR straight in.

inline const uint32_t* wide(const crc_engine* e, int k)
{
    return static_cast<const uint32_t*>(e->tables) + 256 * k;
}

uint32_t wide_run(const crc_engine* e, const uint8_t* p, int n, uint32_t r)
{
    const uint32_t* t0 = wide(e, 0);
    const uint32_t* t1 = wide(e, 1);
    const uint32_t* t2 = wide(e, 2);
    const uint32_t* t3 = wide(e, 3);
    // Single bytes are taken until p is 4-byte aligned, so that the main loop loads aligned words;
    // short input may end here.
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 3)) {
        r = (r >> 8) ^ t0[(r ^ *p++) & 0xFF];
        --n;
    }
    for (; n >= 4; n -= 4, p += 4) {
        r ^= load_le32(p);
        // The low byte is the earliest message byte and has three more after it, hence table 3.
        // All 32 register bits are consumed, so nothing is shifted over.
        r = t3[r & 0xFF] ^ t2[(r >> 8) & 0xFF] ^ t1[(r >> 16) & 0xFF] ^ t0[r >> 24];
    }
    while (n-- > 0)
        r = (r >> 8) ^ t0[(r ^ *p++) & 0xFF];
    return r;
}

uint32_t wide_bytes(const crc_engine* e, const uint8_t* p, int n, uint32_t initial)
{
    const int up = 32 - e->width;
    uint32_t r = __builtin_bswap32(initial << up);
    return __builtin_bswap32(wide_run(e, p, n, r)) >> up;
}

uint32_t wide_bits(const crc_engine* e, const uint8_t* p, int nbits, uint32_t initial)
{
    const int up = 32 - e->width;
    uint32_t r = __builtin_bswap32(initial << up);
    r = __builtin_bswap32(wide_run(e, p, nbits / 8, r));
    if (const int d = nbits % 8) {
        unsigned v = p[nbits / 8] >> (8 - d);
        // The register is back in normal bit order here while the table is stored byte-reversed,
        // so the entry must be swapped before the XOR.
        r = (r << d) ^ __builtin_bswap32(wide(e, 0)[(r >> (32 - d)) ^ v]);
    }
    return r >> up;
}

} // namespace

crc_engine* crc_init(uint32_t polynomial, int width)
{
    if (width < 2 || width > 32)
        return nullptr;
    sigmd::COwned<crc_engine, &crc_end> e{static_cast<crc_engine*>(sigmd_mallocz(sizeof(crc_engine)))};
    if (!e)
        return nullptr;
    e->width = width;
    // Shifting a 32-bit one by 32 is undefined, so width 32 has its own case.
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    if (width <= 8) {
        auto* t = static_cast<uint8_t*>(sigmd_mallocz(8 * 256));
        if (!t)
            return nullptr;
        e->tables = t;
        const uint8_t g = static_cast<uint8_t>((polynomial & mask) << (8 - width));
        t[1] = g;
        // Entry 0 is never written and relies on the zeroed allocation. Even entries are the half
        // index advanced by one bit; odd ones add g by linearity. For 0x1D5 at width 8, g is 0xD5
        // and entry 2 is 0xAA ^ 0xD5 = 0x7F.
        for (int i = 2; i < 256; ++i)
            t[i] = (i & 1) ? t[i - 1] ^ g
                           : static_cast<uint8_t>((t[i / 2] << 1) ^ ((t[i / 2] & 0x80) ? g : 0));
        // Each further table runs the previous one's entry through one more zero byte.
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                t[256 * k + i] = t[t[256 * (k - 1) + i]];
        e->bytes = narrow_bytes;
        e->bits = narrow_bits;
    } else {
        auto* t = static_cast<uint32_t*>(sigmd_mallocz(4 * 256 * sizeof(uint32_t)));
        if (!t)
            return nullptr;
        e->tables = t;
        const uint32_t g = (polynomial & mask) << (32 - width);
        t[1] = g;
        for (int i = 2; i < 256; ++i)
            t[i] = (i & 1) ? t[i - 1] ^ g : (t[i / 2] << 1) ^ ((t[i / 2] & 0x80000000u) ? g : 0);
        for (int k = 1; k < 4; ++k)
            for (int i = 0; i < 256; ++i) {
                uint32_t prev = t[256 * (k - 1) + i];
                t[256 * k + i] = (prev << 8) ^ t[prev >> 24];
            }
        // The swap has to come last: the recurrences above need the top bit and top byte in their
        // normal places.
        for (int i = 0; i < 4 * 256; ++i)
            t[i] = __builtin_bswap32(t[i]);
        e->bytes = wide_bytes;
        e->bits = wide_bits;
    }
    return e.release();
}

uint32_t crc_calc(const crc_engine* engine, const uint8_t* data, int length, uint32_t initial)
{
    // The routines count a length down; one that starts at INT_MIN would overflow.
    return engine->bytes(engine, data, length > 0 ? length : 0, initial);
}

uint32_t crc_calc_bits(const crc_engine* engine, const uint8_t* data, int bits, uint32_t initial)
{
    // A negative count would give a negative remainder and invalid shifts in the bit routines.
    // Zero bytes return the initial value cut to the width.
    if (bits <= 0)
        return engine->bytes(engine, data, 0, initial);
    return engine->bits(engine, data, bits, initial);
}

void crc_end(crc_engine* engine)
{
    if (!engine)
        return;
    sigmd_free(engine->tables);
    sigmd_free(engine);
}

void dvbs2_crc8_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // An engine already assigned to the global is kept.
        if (!dvbs2_crc8_engine)
            dvbs2_crc8_engine = crc_init(0x1D5, 8);
    });
}
