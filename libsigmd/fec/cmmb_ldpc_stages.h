// CMMB LDPC encoder stages, generated from the standard's parity-check matrices.
//
// One code word: stage 1 (syndrome s = scratch[0..], information u), stage 2 (intermediate
// y = scratch + 4608, s), stage 3 (code word c, y), then c[columns[K_par + i]] = u[i] for
// every information bit i, with K_par = 4608 (rate 1/2) or 2304 (rate 3/4). Arrays hold one
// bit per byte; every operation is a whole-byte XOR, so each of the eight bit planes is
// encoded on its own. The stages write each output byte once and read back only what they
// wrote in the same call, so no array needs clearing; arrays passed to one stage must not
// overlap. Straight-line code, no state, re-entrant.
#pragma once

#include <cstdint>

/// Rate 1/2, (9216, 4608). s: 4608 bytes out; u: 4608 bytes in.
void cmmb_ldpc_r12_stage1(uint8_t* s, const uint8_t* u);
/// y: 4608 bytes out; s: 4608 bytes in.
void cmmb_ldpc_r12_stage2(uint8_t* y, const uint8_t* s);
/// c: 9216 bytes, only the 4608 parity positions are written; y: 4608 bytes in.
void cmmb_ldpc_r12_stage3(uint8_t* c, const uint8_t* y);

/// Rate 3/4, (9216, 6912). s: 2304 bytes out; u: 6912 bytes in.
void cmmb_ldpc_r34_stage1(uint8_t* s, const uint8_t* u);
/// y: 2304 bytes out; s: 2304 bytes in.
void cmmb_ldpc_r34_stage2(uint8_t* y, const uint8_t* s);
/// c: 9216 bytes, only the 2304 parity positions are written; y: 2304 bytes in.
void cmmb_ldpc_r34_stage3(uint8_t* c, const uint8_t* y);

/// Column tables, permutations of the code word positions 0..9215: entries 0..K_par-1 are the
/// parity positions (stage 3 writes exactly these), entry K_par + i is the position of
/// information bit i.
extern const uint16_t cmmb_ldpc_r12_columns[9216];
extern const uint16_t cmmb_ldpc_r34_columns[9216];
