// ATSC VSB building blocks shared by the modulator and the demodulator: the data
// randomiser (of stream/, which other ATSC systems share), the field-sync sequences, the mode codes and the byte placement of the
// 12 interleaved trellis coders.
#pragma once

#include <cstdint>

#include "stream/atsc_randomizer.h"

constexpr int VSB_SEGMENT = 832;
constexpr int VSB_DATA_SYMBOLS = 828;
constexpr int VSB_SEGMENTS_PER_FIELD = 312;
constexpr int VSB_RANDOMIZER_TABLE = 65535 + 187;
constexpr int VSB_GROUP_BYTES = 828;  // four segments of trellis-coded bytes
/// Byte interleaver: branch b delays by 4 b bytes.
constexpr int VSB_BRANCHES = 52;
constexpr int VSB_INTERLEAVER_BYTES = 4 * VSB_BRANCHES * (VSB_BRANCHES - 1) / 2;

/// PN511 and PN63 of the field sync, bit 1 sent as +5.
extern const uint8_t vsb_pn511[511];
extern const uint8_t vsb_pn63[63];
/// The 24 mode-code bits of a field sync, by mode 0..4. Only mode 0 is known; the
/// rows of modes 1 to 4 are placeholders until their codes are known.
extern const uint8_t vsb_mode_code[5][24];
/// The 92 reserved symbols and, without trellis coding, the last 12: PN63 continued.
int vsb_reserved_bit(int j);

/// Placement of one trellis-coded segment's symbols: for data segment c of a field,
/// symbol p (0..827) carries the dibit `shift` (6, 4, 2, 0: bits of the byte) of byte
/// `byte` of the current four-segment group.
struct vsb_dibit {
    uint16_t byte;
    uint8_t shift;
};
void vsb_segment_map(int c, vsb_dibit out[VSB_DATA_SYMBOLS]);
