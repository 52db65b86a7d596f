// ISDB-S3 modulator: a stream of 5810-byte slot units from the multiplexer, the TMCC
// gathered from the first eight units of each frame and LDPC coded, one BCH + LDPC
// codeword per data slot mapped onto pi/2-BPSK, QPSK, 8PSK, 16APSK or 32APSK, and one
// 9296-symbol slot (sync word, pilots, data blocks with TMCC symbols) per unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct isdbs3_mod_params {
    sigmd_mod_header h;
    int32_t symbol_rate;  ///< symbols per second
};
static_assert(sizeof(void*) != 4 || sizeof(isdbs3_mod_params) == 76);

constexpr int ISDBS3_UNIT_BYTES = 5810;
constexpr int ISDBS3_SLOT_SYMBOLS = 9296;
constexpr int ISDBS3_SLOTS = 120;
constexpr int ISDBS3_TMCC_BYTES = 1178;

extern const sigmd_mod_class isdbs3_modulator;
