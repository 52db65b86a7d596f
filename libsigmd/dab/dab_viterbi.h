// Viterbi decoder of the DAB convolutional code (mother code 1/4, K = 7, generators
// 133, 171, 145, 133 octal) with the protection profiles' puncturing; soft bits are
// int8 of -3..+3, negative reading 0, and 0 an erasure.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "dab/dab_coding.h"

/// Add-compare-select over `steps` trellis steps; the soft bits of step i are
/// soft[4 i .. 4 i + 3] (x0..x3, zero where not sent). Metrics are relative (only their
/// differences count). Decision word of a step: bit j for state 2j, bit 32 + j for state
/// 2j + 1, set when the state was reached from state j + 32 (ties go there).
typedef void (*dab_acs_fn)(const struct dab_viterbi* v, int16_t* metrics, uint64_t* decisions, const int8_t* soft,
                           int steps);

struct dab_viterbi {
    uint8_t counts[25][8];  // soft bits each input bit of a byte consumes, per PI
    int16_t signs[4][32];   // -1 where mother-code bit x of the branch from state j with input 0 is 1, else 1
    dab_acs_fn acs;
    sigmd::COwned<uint64_t[], &sigmd_free> decisions;  // one word per trellis step
    sigmd::COwned<int8_t[], &sigmd_free> expanded;     // four soft bits per step
    int32_t max_steps;
    dab_conv_tables enc;    // re-encoding for the bit-error count
    sigmd::COwned<uint8_t[], &sigmd_free> recoded;  // one byte per coded bit
};

/// Decoder for profiles of up to max_entries entries; null when memory is short.
dab_viterbi* dab_viterbi_init(int max_entries);
void dab_viterbi_end(dab_viterbi* v);

/// Decodes count entries of profile pi (and the tail) from soft into count x 4 bytes of
/// out; adds the soft bits compared and those whose sign differs from the re-encoded
/// bits to bits[0] and bits[1] (when bits is not null). Returns the soft bits consumed.
int dab_conv_decode(dab_viterbi* v, uint8_t* out, const int8_t* soft, const uint8_t* pi, int count, uint64_t* bits);

namespace sigmd_detail {

void dab_acs_plain(const dab_viterbi* v, int16_t* metrics, uint64_t* decisions, const int8_t* soft, int steps);
void dab_acs_sse2(const dab_viterbi* v, int16_t* metrics, uint64_t* decisions, const int8_t* soft, int steps);

}  // namespace sigmd_detail
