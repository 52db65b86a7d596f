// ISDB-S modulator (transmit side; "_enc" names this header only, the class is
// isdbs_modulator, the block isdbs_mod_params): the parameter block, the TMCC
// transmission-mode table and its check, the TMCC state query and the class.
//
// Transport packets in 48-slot frames and 8-frame superframes, RS(204,188), energy
// dispersal, byte interleaving over the superframe, the TMCC and frame header, the
// punctured convolutional code or trellis-coded 8PSK per transmission mode, burst
// symbols; one 39936-symbol frame per output call: symbol indices (format 6, 4 bits
// each, two a byte) or complex samples (formats 1, 2; with h.shaping a root raised
// cosine of roll-off 0.35 at 4/3 samples a symbol).
//
// Defaults: plain TS (input mode 2) of 188-byte packets in TC8PSK 2/3 at 28.86
// Msymbol/s, TS id 0x4010; complex int16 out at RMS level 5000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// How packets and the TMCC reach the slots.
enum isdbs_input_mode : int32_t {
    ISDBS_INPUT_HEADERS = 0,  ///< the frame headers ride in the first byte of the packets
    ISDBS_INPUT_SLOTS = 1,    ///< 204-byte packets whose last 16 bytes carry the slot control
    ISDBS_INPUT_TS = 2,       ///< a plain transport stream in one transmission mode in every slot
};

/// Transmission-mode codes of the TMCC, each with its slot group (active of period
/// slots carry packets, isdbs_mode_group).
enum isdbs_mode_code : int32_t {
    ISDBS_MODE_BPSK_1_2 = 1,
    ISDBS_MODE_QPSK_1_2 = 2,
    ISDBS_MODE_QPSK_2_3 = 3,
    ISDBS_MODE_QPSK_3_4 = 4,
    ISDBS_MODE_QPSK_5_6 = 5,
    ISDBS_MODE_QPSK_7_8 = 6,
    ISDBS_MODE_TC8PSK_2_3 = 7,
    ISDBS_CODE_EMPTY = 15,  ///< an empty table entry
};

/// The class's parameter block (92 bytes in the 32-bit build).
struct isdbs_mod_params {
    sigmd_mod_header h;      ///< input 8 or 9 (9 in input mode 1); output 6, 1 or 2
    int32_t input_mode;      ///< isdbs_input_mode, 0..2
    int32_t symbol_rate;     ///< symbols per second, 1..
    int32_t modulation;      ///< input mode 2: isdbs_mode_code, 1..7
    int32_t ts_id;           ///< input mode 2: transport stream id, low 16 bits, not 0xFFFF
    int32_t emergency_flag;  ///< input mode 2: TMCC emergency alarm start flag, 0 or 1
};
static_assert(sizeof(void*) != 4 || sizeof(isdbs_mod_params) == 92);

/// TMCC transmission-mode table.
struct isdbs_mode_table {
    int32_t change_order;  ///< 0..31
    struct {
        int32_t code;   ///< isdbs_mode_code, 1..7, or ISDBS_CODE_EMPTY
        int32_t count;  ///< slots of the entry, 1..48
    } entry[4];
};

/// 0 when the table is valid: at least one used entry, empty entries last, used codes
/// 1..7 strictly decreasing, counts 1..48 and multiples of the code's slot group, 48
/// slots in all; -1 otherwise.
int isdbs_check_mode_table(const isdbs_mode_table* table);

/// Slot group of a transmission-mode code: *active of *period slots carry packets;
/// -1 for a code outside 1..7.
int isdbs_mode_group(int code, int* active, int* period);

/// TMCC state of an open modulator (104 bytes, zeroed first).
struct isdbs_mod_info {
    int32_t valid;           ///< 1 when the TMCC is known (input mode 0 running, mode 1 locked, mode 2 always)
    int32_t codes[4];        ///< isdbs_mode_code of the table's entries
    int32_t counts[4];       ///< their slots, 0..48
    uint8_t relative_ts[48]; ///< relative TS number (0..7) of each slot
    uint16_t ts_ids[8];      ///< transport stream ids; 0xFFFF beyond the list
    int32_t emergency_flag;  ///< 0 or 1
};
static_assert(sizeof(isdbs_mod_info) == 104);

/// -1 when the handle is not of this class, else 0 (fields filled when valid).
int isdbs_mod_get_info(const sigmd_mod_handle* h, isdbs_mod_info* info);

/// Symbol index to unit constellation point (I, Q).
extern const float isdbs_constellation[8][2];

extern const sigmd_mod_class isdbs_modulator;
