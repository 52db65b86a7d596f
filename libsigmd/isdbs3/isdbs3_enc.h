// ISDB-S3 modulator (transmit side; "_enc" names this header only, the class is
// isdbs3_modulator): a stream of 5810-byte slot units from the multiplexer, the TMCC
// gathered from the first eight units of each frame and LDPC coded, one BCH + LDPC
// codeword per data slot mapped onto pi/2-BPSK, QPSK, 8PSK, 16APSK or 32APSK, and one
// 9296-symbol slot (sync word, pilots, data blocks with TMCC symbols) per unit.
//
// Input unit (input format 7), framed by the multiplexer: each write is one unit of
// ISDBS3_UNIT_BYTES; ISDBS3_SLOTS (120) units make a frame. Bytes 5610..5612 hold the
// frame sync word 52 F8 66 in the frame's first unit (anything else in the others);
// bytes 5645.. of units 0..7 carry the frame's TMCC, ISDBS3_TMCC_BYTES in all (165
// bytes in units 0..6, 23 in unit 7), whose entries choose each slot's modulation and
// code rate; the rest of a unit is the slot's payload, sent as it comes. The modulator
// waits for a sync word; writes of another length are dropped and counted in
// sigmd_mod_get_input_count. Output: one slot of ISDBS3_SLOT_SYMBOLS samples a unit,
// at symbol_rate.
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
