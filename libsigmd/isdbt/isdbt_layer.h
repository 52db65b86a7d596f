// Channel coding of one ISDB-T hierarchical layer: RS(204,188), energy dispersal per
// frame, byte interleaving with the delay adjustment to one frame, punctured
// convolutional coding, bit interleaving, mapping and time interleaving, up to the
// cells of one OFDM symbol.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "fec/rs.h"
#include "isdbt/isdbt_mod.h"

enum {
    ISDBT_CODED_BYTES = 11640,  // 3 symbols of 13 segments 64QAM in mode 3 and one packet at rate 1/2
    ISDBT_PRBS_BYTES = ISDBT_PRBS_PERIOD + 204,  // a packet's dispersal never wraps
};

/// Cell values index the scaled constellation: QPSK 0..3, 16QAM 4..19, 64QAM 20..83;
/// a DQPSK cell 0..3 is the differential symbol.
struct isdbt_layer {
    int32_t segments;  // 0: absent
    int32_t modulation;
    int32_t code_rate;
    int32_t interleave;
    int32_t mode;
    int32_t tsps_per_frame;     // Nf
    int32_t bytes_per_symbol;   // B
    int32_t cells_per_symbol;   // segments x (96 << (mode - 1))
    sigmd::COwned<conv_enc, &conv_enc_end> conv;
    sigmd::COwned<uint8_t[], &sigmd_free> coded;  // ISDBT_CODED_BYTES
    int32_t fill;
    int32_t counter;  // packet index in the frame, for the dispersal
    sigmd::COwned<uint8_t[], &sigmd_free> delay;  // Nf - 11 packets of 204 bytes
    int32_t ring;
    dvb_interleaver interleaver;
    // Time interleaver: class j keeps its cells at ti_start[j] .. + ti_length[j].
    sigmd::COwned<uint8_t[], &sigmd_free> ti_memory;
    int32_t ti_start[96];
    int32_t ti_length[96];
    int32_t ti_position[96];
};

/// Bits per cell of a modulation 0..3.
int isdbt_bits_per_cell(int modulation);

/// Sets up a present layer (params->segments > 0) of a checked configuration: prbs is
/// the dispersal sequence of ISDBT_PRBS_BYTES bytes, which also fills the memories
/// unless zero_prefill. 0, or -1 when memory is short (the layer is then released).
int isdbt_layer_init(isdbt_layer* layer, const isdbt_layer_params* params, int tsps_per_frame, int mode,
                     const uint8_t* prbs, int zero_prefill);
/// Frees what the layer holds and marks it absent; a zeroed layer is fine.
void isdbt_layer_release(isdbt_layer* layer);

/// The layer holds three symbols of coded bytes: it takes no packet and can give cells.
inline bool isdbt_layer_full(const isdbt_layer* layer)
{
    return layer->fill >= 3 * layer->bytes_per_symbol;
}
/// Codes one 188-byte packet into the coded buffer; the caller checks it is not full.
void isdbt_layer_encode(isdbt_layer* layer, const rs_codec* rs, const uint8_t* prbs, const uint8_t* tsp);
/// Writes the cells_per_symbol cells of the next symbol and drops its bytes from the
/// coded buffer; the caller checks it is full.
void isdbt_layer_cells(isdbt_layer* layer, uint8_t* cells);
