// L1 signalling FEC of the T2 family (DVB-T2 L1-pre and L1-post, DVB-C2 L1 part 2):
// shortening, BCH and LDPC encoding of a short code and parity puncturing.
#pragma once

#include <cstdint>

#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "fec/ldpc_code.h"

/// L1 shortening and puncturing orders: L1-post lines for BPSK/QPSK, 16-QAM and
/// 64-QAM, and the L1-pre puncturing order.
extern const uint8_t dvbt2_l1_post_puncturing[3][25];
extern const uint8_t dvbt2_l1_post_shortening[3][20];
extern const uint8_t dvbt2_l1_pre_puncturing[36];

/// Shortening and puncturing of an L1 block (rate DVBS2_RATE_1_4_SHORT for L1-pre or
/// DVBS2_RATE_1_2_SHORT for L1-post, modulation 0..3): the code, its sizes, the
/// signalled bits per 360-bit information group and the punctured bits per parity group.
struct l1_fec_layout {
    const ldpc_code* code;
    int32_t k_bch, k_ldpc, n_group, q;
    int32_t take[45];
    int32_t punctured[45];
};
void l1_fec_layout_get(l1_fec_layout* out, int rate, int modulation, int k_sig, int n_punc);
typedef void (*l1_fec_event_fn)(void* opaque, const uint8_t* bits, int nbits, int phase);
void dvbs2_fec_encode_punc_cb(dvbs2_fec_enc* enc, uint8_t* data, int k_sig, int n_punc, int code, int modulation,
                              l1_fec_event_fn cb, void* opaque);
void l1_fec_encode(dvbs2_fec_enc* enc, uint8_t* data, int k_sig, int n_punc, int code, int modulation);
/// Decodes one shortened and punctured L1 block of soft values (k_sig + 168 + parity
/// - n_punc of them) into k_sig bits; the LDPC iterations, or -1 when decoding failed
/// or the sizes do not fit the code.
int dvbs2_fec_decode_punc(dvbs2_fec_dec* dec, uint8_t* out, const int8_t* soft, int k_sig, int n_punc, int rate,
                          int l1_mod, int max_its);
