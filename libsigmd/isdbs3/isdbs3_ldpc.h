// ISDB-S3 LDPC code: 44880-bit codewords of 120 groups of 374 bits at 11 code rates,
// quasi-cyclic information part and an accumulated parity part, and the BCH outer
// code generator shared by the slot codewords and the TMCC.
#pragma once

#include <cstdint>

constexpr int ISDBS3_N = 44880;
constexpr int ISDBS3_GROUP = 374;
constexpr int ISDBS3_RATE_COUNT = 11;
constexpr int ISDBS3_BCH_PARITY = 192;

/// Code of one rate: parity groups n (K = 44880 - 374 n); for each information group
/// its entries s n + r (the group shifted by s enters parity group r), then 0xFFFF.
struct isdbs3_ldpc_code {
    int32_t n;
    const uint16_t* table;
    int32_t table_len;
};

/// Indexed by code-rate index - 1 (rates 41/120 .. 109/120).
extern const isdbs3_ldpc_code isdbs3_ldpc_codes[ISDBS3_RATE_COUNT];

/// BCH generator (bit l of word l / 32 the coefficient of x^l, degree 192).
extern const uint32_t isdbs3_bch_generator[7];

inline int isdbs3_kldpc(const isdbs3_ldpc_code* code)
{
    return ISDBS3_N - ISDBS3_GROUP * code->n;
}

struct isdbs3_ldpc;

/// Work area of the encoder, or null when memory is short.
isdbs3_ldpc* isdbs3_ldpc_init();
/// cw holds the K information bits from bit 0 in a buffer of at least 5610 + 16
/// bytes; writes the 374 n parity bits after them.
void isdbs3_ldpc_encode(isdbs3_ldpc* work, uint8_t* cw, const isdbs3_ldpc_code* code);
void isdbs3_ldpc_end(isdbs3_ldpc* work);
