// ATSC VSB receive chain after the equaliser: 12 interleaved 4-state trellis
// decoders with the precoder undone (8-VSB), the 52-branch byte de-interleaver,
// RS(207,187), derandomising and packet delivery.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"

struct atsc_fec;

struct atsc_fec_counters {
    int32_t locked;
    int64_t rs_blocks;
    int64_t rs_uncorrectable;
    int64_t rs_corrected_bytes;
    int64_t rs_corrected_bits;
};

/// packets_per_field: 312 for 8-VSB, 156 x mode for the uncoded modes. Null when
/// memory is short.
atsc_fec* atsc_fec_init(int packets_per_field, void* opaque, sigmd_write_cb write_cb, sigmd_rate_cb rate_cb);
void atsc_fec_end(atsc_fec* f);
/// Back to the start after a resynchronisation; the RS counters stay.
void atsc_fec_reset(atsc_fec* f);
/// One equalised data segment (828 values at the levels +-1 .. +-7) with its counter
/// 0..311 within the field; decoded bytes go on to atsc_fec_segment.
void atsc_trellis_segment(atsc_fec* f, const float* symbols, int counter);
/// One data segment of an uncoded mode (1 2-level, 2 4-level, 3 8-level, 4 16-level),
/// values at the data levels; the bits go on in 207-byte pieces.
void atsc_plain_segment(atsc_fec* f, int vsb_mode, const float* symbols);
/// 207 bytes of interleaved RS blocks.
void atsc_fec_segment(atsc_fec* f, const uint8_t* bytes);
/// True once 200 blocks in a row failed; cleared by atsc_fec_reset.
int atsc_fec_reset_requested(const atsc_fec* f);
void atsc_fec_get_counters(const atsc_fec* f, atsc_fec_counters* out);
