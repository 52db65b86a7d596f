// ATSC-M/H input stage of the ATSC modulator: the group template it works from and the
// entry that opens the modulator in M/H mode with a given template.
//
// Without the A/153 group template the class refuses vsb_mode 5 at open; a template
// handed in here (a test's, or the standard's once it is at hand) opens that mode.
#pragma once

#include <cstdint>

#include "vsb/vsb_mod.h"

constexpr int VSB_MH_ROWS = 118;          ///< M/H packets of a slot
constexpr int VSB_MH_SLOT = 156;          ///< packets of a slot
constexpr int VSB_MH_PLACEHOLDER = 9;     ///< byte type of a Reed-Solomon parity position
constexpr int VSB_MH_TRELLIS_INIT = 1;    ///< byte type of a trellis-initialisation byte

/// Byte types of the 118 x 207 group layout and the state (precoder, S1, S0 as bits
/// 2, 1, 0) a trellis-initialisation byte leaves its encoder in. Every row holds 20
/// placeholders; the other 187 positions take the packet's bytes in order.
struct vsb_mh_template {
    uint8_t type[VSB_MH_ROWS][207];
    uint8_t init_state;
};

/// The two M/H signature types: 26 and 25 (position after the sync byte, value) pairs.
struct vsb_mh_signature {
    int count;
    uint8_t pos[26];
    uint8_t value[26];
};
extern const vsb_mh_signature vsb_mh_signatures[2];

/// An atsc_modulator instance in M/H mode (its params' vsb_mode is ignored), or null for
/// invalid parameters or a template whose parity positions would leave the interleaver
/// before a trellis-initialisation byte of their packet is coded.
void* atsc_mod_open_mh(const atsc_mod_params* params, const vsb_mh_template* t);
