// Multiplex-frame assembly of the ISDB-T modulator's 204-byte broadcast-TS input: the
// configuration announced by the IIP, the layers' TSPs and the AC data of each frame.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "isdbt/isdbt_mod.h"
#include "stream/ts_writer.h"

enum { ISDBT_AC_BYTES = 8907, ISDBT_FRAME_TSPS = 3276 };

/// One parsed configuration of a broadcast TS.
struct isdbt_announced {
    isdbt_layer_config config;
    uint8_t tmcc[102];  // TMCC information bits 20..121
    isdbt_frame_info info;
};

/// Frame assembly of a 204-byte broadcast TS.
struct isdbt_bts {
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    int32_t configured;
    int32_t count;  // TSPs of the current multiplex frame
    int32_t frame_tsps;
    int32_t first[3];
    int32_t per_frame[3];
    int32_t received[3];
    int32_t fed[3];
    sigmd::COwned<uint8_t[], &sigmd_free> slots;  // ISDBT_FRAME_TSPS packets of 188 bytes
    uint8_t ac[ISDBT_AC_BYTES];
    int32_t ac_capacity;
    int32_t ac_fill;
    uint8_t iip[204];
    int32_t iip_seen;
    isdbt_announced announced;
    isdbt_announced current;
    int32_t has_current;
};

/// Parses an IIP (204-byte TSP) of a signal: 0 and the configuration, or -1.
int isdbt_parse_iip(isdbt_announced* out, const uint8_t* tsp, int signal_segments, int fft_index);
/// Frame assembler of a 204-byte broadcast-TS TSP: 0 taken or dropped, -1 refused
/// while the signal's frame waits for the other signals.
int isdbt_bts_packet(void* signal, int value, const uint8_t* tsp);
