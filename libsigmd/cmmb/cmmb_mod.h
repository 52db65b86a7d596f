// CMMB modulator (transmit side; the class is cmmb_modulator, the block cmmb_params):
// the parameter block, the class and a frame-length query on captured streams.
//
// The multiplex frames carried in a transport stream (packets of one PID, or of every
// PID but the null PID) to the OFDM signal of the 8 MHz (4096-point, 10 MHz sampling)
// or 2 MHz (1024-point, 2.5 MHz) mode: RS outer code and byte interleaving, LDPC rate
// 1/2 or 3/4, bit interleaving, and 25 ms time slots of a beacon and 53 scrambled data
// symbols with their pilots; empty slots of a 1-second frame are filled.
//
// Defaults: 8 MHz mode, every PID, input at 6509312 bytes a second, transmitter ID
// area 0 and local 0 (sent as 128); 188-byte packets in, complex int16 out at RMS
// level 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// Bandwidth mode.
enum cmmb_bandwidth_mode : int32_t {
    CMMB_2MHZ = 0,  ///< 1024-point FFT at 2.5 MHz
    CMMB_8MHZ = 1,  ///< 4096-point FFT at 10 MHz
};

/// The class's parameter block (104 bytes in the 32-bit build).
struct cmmb_params {
    sigmd_mod_header h;      ///< input 8 or 9, output 1 or 2
    int32_t bandwidth_mode;  ///< cmmb_bandwidth_mode, 0 2 MHz, 1 8 MHz
    int64_t input_rate_num;  ///< input bytes per second as a fraction, for the stream rate: numerator, 1..
    int64_t input_rate_den;  ///< denominator, 1..
    int32_t pid;             ///< PID of the multiplex packets, 0..8191; -1: every PID but 0x1FFF
    int32_t txid_area;       ///< transmitter ID area, 0..127, sent in even slots
    int32_t txid_local;      ///< transmitter ID local part, 0..255, sent in odd slots with bit 7 set
};
static_assert(sizeof(void*) != 4 || sizeof(cmmb_params) == 104);
static_assert(sizeof(void*) != 4 || offsetof(cmmb_params, bandwidth_mode) == 72);

/// `open` refuses (SIGMD_E_NOT_BUILT, field "bandwidth_mode") while a table the
/// bandwidth mode needs is incomplete in the library (`cmmb_tables_missing`): for now
/// the transmitter-ID sequences and continual-pilot positions of both modes and the
/// 8 MHz information-pilot groups, so neither mode opens.
extern const sigmd_mod_class cmmb_modulator;

/// Byte distance between the first two frame-start packets of a captured stream
/// (format 8 or 9) with no loss of alignment between them; 0, or -1 when there is none
/// or another packet type shows up.
int cmmb_find_frame_length(frac64* out, int format, const uint8_t* buffer, int length);
