// Descriptors of the quasi-cyclic LDPC codes with 360-bit circulants (the S2
// family and the codes built like it), and the library's list of S2-family codes.
//
// A code has n = 360 x groups bits: K = 360 x (groups - q) information bits
// followed by 360 x q parity bits. Its address table holds, for each 360-bit
// information group in turn, the parity-accumulator addresses x of the group's
// first bit; bit i of the group enters accumulators (x + i q) mod (360 q).
//
// Codes with a second parity part (q2 > 0) have q1 = q - q2 parity groups of an
// accumulator chain followed by q2 groups of degree-1 parity bits; their table
// ends every row with 0xFFFF, and its last degree class lists the q1 first-part
// parity groups (in group-major order) as further rows, whose addresses all lie
// in the second part (360 q1 and above).
#pragma once

#include <cstddef>
#include <cstdint>

/// Largest number of degree classes a record holds.
constexpr int LDPC_MAX_DEGREE_CLASSES = 7;

/// End of an address-table row in codes with a second parity part.
constexpr uint16_t LDPC_ROW_END = 0xFFFF;

struct ldpc_degree_class {
    uint16_t degree;  ///< addresses per row
    uint16_t groups;  ///< rows (360-bit groups) of the class
};

/// Read-only code record (44 bytes in the 32-bit build).
struct ldpc_code {
    const uint16_t* table;  ///< address table, rows in class order
    uint16_t table_len;     ///< 16-bit entries, row ends included
    uint16_t q;             ///< parity groups, both parts
    uint16_t groups;        ///< total 360-bit groups
    uint16_t bch_code;      ///< row of s2_bch_codes
    uint16_t class_count;
    ldpc_degree_class classes[LDPC_MAX_DEGREE_CLASSES];
    uint16_t q2;  ///< parity groups of the second part, 0 for none
};

static_assert(offsetof(ldpc_code, table_len) == sizeof(void*));
static_assert(offsetof(ldpc_code, classes) == sizeof(void*) + 10);
static_assert(offsetof(ldpc_code, q2) == sizeof(void*) + 38);
static_assert(sizeof(void*) != 4 || sizeof(ldpc_code) == 44);

/// Number of codes in dvbs2_ldpc_codes.
constexpr int DVBS2_LDPC_CODE_COUNT = 57;

/// Indexes of the two short codes the DVB-T2 L1 signalling uses.
enum {
    DVBS2_RATE_1_4_SHORT = 11,
    DVBS2_RATE_1_2_SHORT = 14,
};

/// The S2-family code list: 0..10 normal frames of DVB-S2 (rates 1/4..9/10),
/// 11..20 short frames of DVB-S2 (1/4..8/9), 21 and 22 the DVB-T2 tables of short
/// 3/5 and normal 2/3, 23..46 the DVB-S2X normal frames, 47..53 its short frames,
/// 54..56 its medium (32400-bit) frames.
extern const ldpc_code dvbs2_ldpc_codes[DVBS2_LDPC_CODE_COUNT];

/// 0 when the record describes a code the encoder and decoders can process:
/// consistent sizes, degree classes and table length, row ends where the code
/// needs them, every address inside the parity part (second-part addresses for
/// the last class of a second-part code), a known BCH code whose codeword fits
/// its field; -1 otherwise.
int ldpc_code_check(const ldpc_code* code);
