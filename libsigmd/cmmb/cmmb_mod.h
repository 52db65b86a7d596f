// CMMB modulator: the multiplex frames carried in a transport stream to the OFDM signal
// of the 8 MHz (4096-point) or 2 MHz (1024-point) mode: RS outer code and byte
// interleaving, LDPC rate 1/2 or 3/4, bit interleaving, and 25 ms time slots of a beacon
// and 53 scrambled data symbols with their pilots; empty slots of a 1-second frame are
// filled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct cmmb_params {
    sigmd_mod_header h;
    int32_t bandwidth_mode;  ///< 0 2 MHz, 1 8 MHz
    int64_t input_rate_num;  ///< input bytes per second, numerator
    int64_t input_rate_den;
    int32_t pid;             ///< -1: every PID but 0x1FFF
    int32_t txid_area;       ///< 0..127, sent in even slots
    int32_t txid_local;      ///< 0..255, sent in odd slots with bit 7 set
};
static_assert(sizeof(void*) != 4 || sizeof(cmmb_params) == 104);
static_assert(sizeof(void*) != 4 || offsetof(cmmb_params, bandwidth_mode) == 72);

/// `open` returns null, as for refused parameters, while a table the bandwidth mode needs
/// is incomplete in the library (`cmmb_tables_missing`): for now the transmitter-ID
/// sequences and continual-pilot positions of both modes and the 8 MHz information-pilot
/// groups, so neither mode opens.
extern const sigmd_mod_class cmmb_modulator;

/// Byte distance between the first two frame-start packets of a captured stream
/// (format 8 or 9) with no loss of alignment between them; 0, or -1 when there is none
/// or another packet type shows up.
int cmmb_find_frame_length(frac64* out, int format, const uint8_t* buffer, int length);
