// The ISDB-T modulator's instance and its OFDM stage: layer cells to segments with
// pilots, TMCC and AC, frequency interleaving, signals side by side with their phase
// compensation, and the guarded output symbols.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "dsp/fft.h"
#include "fec/rs.h"
#include "isdbt/isdbt_bts.h"
#include "isdbt/isdbt_layer.h"
#include "isdbt/isdbt_mod.h"
#include "stream/ts_writer.h"

struct isdbt_mod;

struct isdbt_signal {
    isdbt_mod* mod;
    int32_t segments;
    int32_t system_type;
    int32_t partial;
    isdbt_layer_config config;  // of the layers in force
    isdbt_layer layer[3];
    sigmd::COwned<ts_writer, &ts_writer_end> writer[3];  // 188-byte input
    // Placement and phase.
    int32_t first_position;  // in the segment arrangement
    int32_t cell_offset;
    int32_t subchannel;
    int32_t step;        // a_k, in pi/4
    int32_t phase;       // p_k
    int32_t w;           // w_k
    int32_t correction;  // c_k
    sigmd::COwned<uint8_t[], &sigmd_free> pilot;  // segments x Cs + 1 reference bits
    // Signalling of the frame.
    uint8_t tmcc[204];
    uint8_t rows[13][204];  // differential states per segment number
    uint8_t ac[ISDBT_AC_BYTES];  // the frame's AC bytes, most significant bit first
    uint8_t ac_next[ISDBT_AC_BYTES];  // 204-byte input: gathered for the next frame
    uint8_t tmcc_info[102];           // 204-byte input: from the configuration's IIP
    isdbt_bts bts;
    int32_t ac_bytes;
    int32_t ac_count;  // A: AC carriers per symbol
    uint8_t ac_state[13 * 27];
    uint8_t dqpsk[13 * 384];  // phase state per data carrier of differential segments
    uint8_t cells[13 * 384];  // the layers' cells of a symbol, A then B then C
};

struct isdbt_mod {
    isdbt_mod_params p;
    int32_t mode;
    int32_t guard;
    int32_t n;         // FFT size
    int32_t guard_len;
    int32_t cs;        // carriers per segment
    int32_t cd;        // data carriers per segment
    int32_t total_segments;
    int32_t d;
    int32_t first_bin;
    float scale;
    sigmd_cf32 pilot_value[8][2];  // [phase][reference bit]
    sigmd_cf32 psk[8][8];          // [phase][state]
    sigmd_cf32 coherent[8][84];    // [phase][cell value]
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> carriers;  // S x Cs + 1
    sigmd::COwned<sigmd_cf32[], &sigmd_free> freq;      // N, natural order
    sigmd::COwned<sigmd_cf32[], &sigmd_free> buf;       // N, the FFT's order
    sigmd::COwned<uint8_t[], &sigmd_free> out;          // symbol length samples
    int32_t symbol;        // 0..203
    int32_t frame_parity;
    int32_t rebuild;
    sigmd::COwned<rs_codec, &rs_end> rs;
    sigmd::COwned<uint8_t[], &sigmd_free> prbs;  // ISDBT_PRBS_BYTES
    int32_t signal_count;
    isdbt_signal signals[14];
};

/// Sets up the OFDM stage for mode 1..3 and guard interval 0..3 from the signals'
/// segment counts; 0, or -1 for a bad mode or guard or no memory.
int isdbt_ofdm_setup(isdbt_mod* mod, int mode, int guard);
/// (Re)creates the layer chains of a signal; 0, or -1 for a configuration that does
/// not fit the OFDM set-up or the signal, or no memory.
int isdbt_setup_layers(isdbt_signal* signal, const isdbt_layer_config* config);
/// Takes one 188-byte packet of a layer: 0, or -1 when the layer holds three symbols
/// and waits for the others. Builds every symbol that all layers can fill.
int isdbt_modulate_tsp(isdbt_signal* signal, int layer, const uint8_t* tsp);
/// Frees the OFDM stage's buffers.
void isdbt_ofdm_free(isdbt_mod* mod);
