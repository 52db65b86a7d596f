// Binary BCH codes over GF(2^m): a table-driven systematic encoder for any
// generator of up to a few thousand parity bits, and an errors-only decoder for
// t = 1..12 that builds its generator from (m, primitive polynomial, t).
//
// Bit strings are packed most significant bit first. A codeword is the message
// bits followed by the parity bits; the first parity bit is the coefficient of
// x^(parity bits - 1). Parity is written as ceil(parity bits / 8) bytes,
// zero-padded at the end.
#pragma once

#include <cstdint>

/// Largest error-correcting capability of the decoder.
constexpr int BCH_T_MAX = 12;

/// Largest number of parity bits an encoder accepts.
constexpr int BCH_PARITY_BITS_MAX = 4096;

struct bch_enc;
struct bch_dec;
struct gf2n_ctx;

/// Encoder for the generator given as 32-bit words, bit l of word l/32 being the
/// coefficient of x^l; a set x^(parity bits) term is ignored.
/// Null when parity_bits is outside 1..BCH_PARITY_BITS_MAX or memory is short.
bch_enc* bch_enc_init(const uint32_t* generator, int parity_bits);

/// Parity of the first msg_bits bits of msg (a negative count counts as 0).
void bch_encode(const bch_enc* enc, uint8_t* parity, const uint8_t* msg, int msg_bits);

void bch_enc_end(bch_enc* enc);

/// Decoder (and encoder) of the t-error-correcting code of length 2^m - 1.
/// prim_poly includes its x^m term; 0 selects the default polynomial of the degree.
/// Null when m is outside 2..16, t outside 1..BCH_T_MAX, prim_poly is not a
/// primitive polynomial of degree m, or memory is short.
bch_dec* bch_dec_init(int m, uint32_t prim_poly, int t);

/// bch_encode with the decoder's own encoder.
void bch_dec_encode(const bch_dec* dec, uint8_t* parity, const uint8_t* msg, int msg_bits);

/// Checks a codeword of codeword_bits bits (bits after it in its last byte are
/// ignored). Returns 0 when it is a codeword; otherwise -1 when correct is 0,
/// else corrects it in place and returns the number of corrected bits, or -1 when
/// it is uncorrectable (the word is then left as it was). A length below the parity
/// size or above 2^m - 1 gives -1.
int bch_decode(const bch_dec* dec, uint8_t* codeword, int codeword_bits, int correct);

int bch_dec_get_parity_bits(const bch_dec* dec);

void bch_dec_end(bch_dec* dec);

/// Releases one reference to a shared field table set; the last one frees it.
void gf2n_end(gf2n_ctx* ctx);

/// The signalling codes of the OFDM standards, bits one per byte (bit 0 of each):
/// the n - k parity bits of info_bits bits of a cyclic (n, k) code shortened to
/// (info_bits + n - k, info_bits), highest degree first; generator holds its n - k + 1
/// coefficients from degree 0. A received word passed whole gives all zeros.
void dvbt_tps_bch_encode(uint8_t* parity, const uint8_t* bits, int info_bits, int n, int k,
                         const uint8_t* generator);
