// Shared pieces of the ATSC 3.0 modulator: the L1-Detail size rule and small derived
// values of a checked parameter record.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_mod_params.h"

/// Bits of the L1-Detail signalling (CRC included, a whole number of bytes), or -1
/// when it reaches 65497 bits.
int atsc3_l1_detail_size(const atsc3_mod_params* p);

/// Cells of one FEC block of a PLP (per stream for MIMO PLPs).
int atsc3_fec_block_cells(const atsc3_subframe_params* sf, const atsc3_plp_params* plp);

/// Payload bytes K_bch / 8 of a PLP's baseband packet.
int atsc3_bbp_bytes(const atsc3_plp_params* plp);

/// Output sample rate (16 + N) x 384000 of a bandwidth code 0..2.
inline int64_t atsc3_sample_rate(int bandwidth)
{
    static const int kAtsc3Coef[3] = {2, 5, 8};
    return (16 + kAtsc3Coef[bandwidth]) * 384000LL;
}

/// Row of the preamble-structure table for the preamble settings, or -1.
int atsc3_preamble_structure_index(const atsc3_mod_params* p);
