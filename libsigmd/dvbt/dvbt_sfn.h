// Single-frequency-network synchronisation of the DVB-T modulator: megaframe
// initialisation packets start the modulation at a megaframe boundary, re-align the
// packet stream and time-stamp the output.
#pragma once

#include <cstdint>

#include "mod/sigmd_mod.h"

struct dvbt_mod_params;

struct dvbt_sfn {
    int32_t synchronised;
    int32_t skip;          // packets still to drop
    int32_t packet_index;  // of the next modulated packet in its megaframe
    int32_t megaframe;     // packets per megaframe
    int32_t resync_pending;
    uint32_t pending_sts;  // 100 ns units
    uint64_t dropped_bytes;
    uint64_t time_corrections;
    uint64_t pointer_errors;
    uint64_t param_errors;
    // what a MIP must announce
    int32_t constellation;
    int32_t code_rate;
    int32_t guard_interval;
    int32_t bandwidth;
};

/// Starts unsynchronised; the timing record of every symbol counts 1 / (bandwidth x 8
/// MHz) units within the second.
void dvbt_sfn_init(dvbt_sfn* s, sigmd_output_timing* timing, const dvbt_mod_params* p);
/// For each input packet: true to modulate it, false when it is dropped (and counted).
bool dvbt_sfn_filter(dvbt_sfn* s, sigmd_output_timing* timing, const uint8_t* packet, int packet_size);
/// After the last symbol of a megaframe: applies a waiting time stamp that is off by
/// more than two samples.
void dvbt_sfn_megaframe(dvbt_sfn* s, sigmd_output_timing* timing);
