// ATSC 3.0 receiver: L1-Basic and L1-Detail decoding (soft demapping, de-multiplexing,
// de-shortening, de-puncturing and repetition, LDPC with a BCH outer check,
// descrambling), the CRC and the parsing of both fields with their validity checks.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_owned.h"
#include "atsc3/atsc3_tables.h"
#include "fec/bch.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_dec.h"

/// An equalised cell and its reliability (1 / noise variance on the cell).
struct atsc3_soft_cell {
    float re;
    float im;
    float w;
};

/// Decoding resources of the L1 fields.
struct atsc3_l1_dec {
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> ldpc[2];  ///< 16200-bit codes of rate 3/15 and 6/15
    sigmd::COwned<bch_dec, &bch_dec_end> bch;                     ///< GF(2^14), t = 12
    sigmd::COwned<crc_engine, &crc_end> crc;
    atsc3_buf<uint8_t> rand;  ///< baseband descrambling sequence
    atsc3_const_tables ct;
    atsc3_buf<int8_t> soft;   ///< received soft bits of one block
    atsc3_buf<int8_t> word;   ///< code word
    atsc3_buf<uint8_t> info;  ///< decoded information part
    atsc3_buf<uint8_t> msg;   ///< Kbch bits of the BCH code word
    int32_t max_iterations;
    // The block being decoded, for the outer check.
    int32_t kbch, info_groups, part_group, part_bits;
    uint8_t shortened[18];  ///< 2 whole group, 1 partial
};
constexpr int ATSC3_L1_RAND_BYTES = 8100;

/// Null when memory runs out.
atsc3_l1_dec* atsc3_l1_dec_init(int max_iterations);
void atsc3_l1_dec_end(atsc3_l1_dec* d);

/// Decodes the FEC blocks of one L1 field (basic: L1-Basic, else L1-Detail in mode
/// 1..7) of k bytes from n_cells cells into out. Always writes k bytes; the CRC
/// judges them. Returns -1 when the cells cannot hold the field (out then zeroed).
int l1_fec_decode(atsc3_l1_dec* d, uint8_t* out, int k, const atsc3_soft_cell* cells, int n_cells, int basic,
                  int mode);

/// 1 when the k bytes end with their correct CRC.
int atsc3_l1_crc_ok(const atsc3_l1_dec* d, const uint8_t* bytes, int k);

/// Parses the 25 L1-Basic bytes; -1 when a field is invalid.
int atsc3_l1b_parse(atsc3_l1_basic* b, const uint8_t* bytes);

/// Parses k L1-Detail bytes (CRC last) against L1-Basic into l (its arrays made
/// with sigmd_mallocz); -1 when the field runs short or a value is invalid (nothing
/// then stays allocated).
int atsc3_l1d_parse(atsc3_l1_detail* l, const uint8_t* bytes, int k, const atsc3_l1_basic* b);
/// Why atsc3_l1d_parse_reason refused a field.
enum { ATSC3_L1D_OVERRUN = 1, ATSC3_L1D_CONTENT = 2, ATSC3_L1D_VERSIONS = 3 };
/// atsc3_l1d_parse that also tells why it refused (reason may be null): the bits ran
/// out, a value is invalid, or an L1-Detail version 2 follows L1-Basic version 0.
int atsc3_l1d_parse_reason(atsc3_l1_detail* l, const uint8_t* bytes, int k, const atsc3_l1_basic* b, int* reason);
/// Frees the subframe and PLP arrays of l and zeroes the pointers.
void atsc3_l1d_free(atsc3_l1_detail* l);

/// Undoes the spreading of the L1-Detail cells over p preamble symbols.
void atsc3_l1d_unspread(atsc3_soft_cell* out, const atsc3_soft_cell* in, int cells, int p);

/// Cells of each subframe (capacity, num_subframes entries; subframe 0 with the
/// preamble's left-over cells) of an accepted L1-Detail, checking every value the
/// symbol engine and the PLP decoders index with: -1 refuses the L1-Detail.
int atsc3_l1d_layout(int32_t* capacity, const atsc3_l1_basic* b, const atsc3_l1_detail* l, int preamble_plp_cells);
