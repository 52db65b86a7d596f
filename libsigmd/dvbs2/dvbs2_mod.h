// DVB-S2/S2X modulator: parameter record, defaults, checks and the rate queries of
// the class. Transport streams, framed baseband frames or GSE records become PL
// frames, given as constellation indexes (formats 7 and 6) or IQ (formats 1 and 2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// One carrier-ID information entry: the low 5 bits of type and the low 24 bits of
/// value are sent.
struct dvbs2_cid_entry {
    uint8_t type;
    uint32_t value;
};

struct dvbs2_cid_params {
    uint32_t id_word0;
    uint32_t id_word1;
    int32_t entry_count;  ///< 1..32
    dvbs2_cid_entry entries[32];
};

struct dvbs2_mod_params {
    sigmd_mod_header h;
    int32_t pl_scrambling_code;
    int32_t symbol_rate;
    uint8_t plh_xor_mask[12];  ///< first 90 bits XORed onto SOF and PLSCODE
    int32_t extended_plh;      ///< 180-symbol header carrying MATYPE-2
    int32_t input_mode;        ///< 0 TS, 1 and 2 framed BBFRAMEs, 3 GSE through data_cb
    int32_t unit_outer_radius;
    int32_t dummy_pattern;     ///< 0 QPSK label 0, 1 labels 0..3 in turn
    int32_t vlsnr_alt_pls;     ///< PLS codes 45 and 93 instead of 129 and 131
    int32_t modcod;            ///< every frame of input modes 0 and 3
    int32_t pilots;
    int32_t rolloff;           ///< 0..5 = 0.35, 0.25, 0.20, 0.15, 0.10, 0.05
    void* data_opaque;
    int32_t data_arg;
    sigmd_gse_read_cb data_cb;
    int32_t gse_label_type;  ///< 0 6-byte label, 1 3-byte, 2 none
    int32_t cid_enable;      ///< IQ outputs only
    int32_t cid_only;        ///< mute the carrier, send only the carrier ID
    dvbs2_cid_params cid;
};
static_assert(sizeof(dvbs2_cid_entry) == 8 && sizeof(dvbs2_cid_params) == 268);
static_assert(sizeof(void*) != 4 || sizeof(dvbs2_mod_params) == 416);
static_assert(sizeof(void*) != 4 || offsetof(dvbs2_mod_params, cid) == 148);

/// The class descriptor.
extern const sigmd_mod_class dvbs2_modulator;

void dvbs2_mod_default_params(void* params);
/// symbol_rate, or 4/3 of it with shaping_enabled.
int dvbs2_mod_get_sample_rate(frac64* out, const void* params);
int dvbs2_mod_get_symbol_rate(frac64* out, const void* params);
/// Output units per input byte of stream 0 (-1 for another stream): input mode 0 from
/// the frame of modcod, the other modes a fixed 4/1.
int dvbs2_mod_get_stream_ratio(frac64* out, int stream, const void* params);
/// 0 in input mode 3, else 1.
int dvbs2_mod_get_stream_count(const void* params);
/// Only the occupied-bandwidth ratio: 1, or 0.75 with shaping.
void dvbs2_mod_get_ofdm_params(const void* params, ofdm_params* out);

/// True when frames of MODCOD number can be sent in the output format: a valid row
/// other than the dummy frames, and for the index formats a constellation their
/// tables hold (format 6 QPSK and 8PSK, format 7 the DVB-S2 ones).
bool dvbs2_modcod_sendable(int number, int output_format);
/// The checks of an open that touch no allocation: input mode, output format, carrier
/// ID and shaping against the format, roll-off, and in modes 0 and 3 the MODCOD.
bool dvbs2_mod_params_valid(const dvbs2_mod_params* p);
