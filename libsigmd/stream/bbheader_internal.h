// The 10-byte baseband header shared by the frame builder and the generic-stream
// framer.
#pragma once

#include <cstdint>

#include "fec/crc.h"

namespace sigmd_bb {

/// The largest baseband frame in bytes (64800-bit code at rate 9/10, header included).
constexpr int kMaxFrameBytes = 7274;

/// MATYPE-1 bits 1-0 of the next frame: codes 0..2 stand as they are, 3..5 send 3
/// and code - 3 in turn, starting with 3.
inline uint8_t next_ext_bits(uint8_t ext_code, int* toggle)
{
    if (ext_code < 3)
        return ext_code;
    const uint8_t v = *toggle ? static_cast<uint8_t>(ext_code - 3) : 3;
    *toggle ^= 1;
    return v;
}

/// Bytes 0-9; bytes 2-3 and 6 carry UPL and SYNC or the ISSY of a high-efficiency
/// frame. The CRC-8 of bytes 0-8 is XORed with crc_xor (1 in high-efficiency mode).
inline void write_header(uint8_t* f, uint8_t matype1, uint8_t matype2, const uint8_t b23[2], int dfl, uint8_t b6,
                         int syncd, uint8_t crc_xor)
{
    f[0] = matype1;
    f[1] = matype2;
    f[2] = b23[0];
    f[3] = b23[1];
    f[4] = static_cast<uint8_t>(dfl >> 8);
    f[5] = static_cast<uint8_t>(dfl);
    f[6] = b6;
    f[7] = static_cast<uint8_t>(syncd >> 8);
    f[8] = static_cast<uint8_t>(syncd);
    f[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, f, 9, 0) ^ crc_xor);
}

} // namespace sigmd_bb
