// ISDB-S modulator: transport packets in 48-slot frames and 8-frame superframes,
// RS(204,188), energy dispersal, byte interleaving over the superframe, the TMCC
// and frame header, the punctured convolutional code or trellis-coded 8PSK per
// transmission mode, burst symbols; one 39936-symbol frame per output call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct isdbs_mod_params {
    sigmd_mod_header h;
    int32_t input_mode;      ///< 0 headers in the packets' first bytes, 1 slot control bytes, 2 plain TS
    int32_t symbol_rate;     ///< symbols per second
    int32_t modulation;      ///< mode 2: transmission-mode code 1..7
    int32_t ts_id;           ///< mode 2: low 16 bits, 0xFFFF refused
    int32_t emergency_flag;  ///< mode 2: 0 or 1
};
static_assert(sizeof(void*) != 4 || sizeof(isdbs_mod_params) == 92);

/// Transmission-mode codes: 1 BPSK 1/2, 2..6 QPSK 1/2, 2/3, 3/4, 5/6, 7/8, 7 TC8PSK 2/3,
/// 15 an empty table entry.
constexpr int ISDBS_CODE_EMPTY = 15;

/// TMCC transmission-mode table.
struct isdbs_mode_table {
    int32_t change_order;  ///< 5 bits
    struct {
        int32_t code;   ///< 4 bits
        int32_t count;  ///< slots, 6 bits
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
    int32_t valid;
    int32_t codes[4];
    int32_t counts[4];
    uint8_t relative_ts[48];
    uint16_t ts_ids[8];  ///< 0xFFFF beyond the list
    int32_t emergency_flag;
};
static_assert(sizeof(isdbs_mod_info) == 104);

/// -1 when the handle is not of this class, else 0 (fields filled when valid).
int isdbs_mod_get_info(const sigmd_mod_handle* h, isdbs_mod_info* info);

/// Symbol index to unit constellation point (I, Q).
extern const float isdbs_constellation[8][2];

extern const sigmd_mod_class isdbs_modulator;
