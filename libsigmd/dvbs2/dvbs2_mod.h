// DVB-S2/S2X modulator (transmit side; the class is dvbs2_modulator, the block
// dvbs2_mod_params): the parameter block with its carrier-ID part, the defaults, the
// checks and the rate queries of the class.
//
// Transport streams, framed baseband frames or GSE records become PL frames, given as
// constellation indexes (format 7: one symbol a byte, its index in the 280-point DVB-S2
// table; format 6: a 4-bit index a symbol, two a byte, the first in the high nibble) or
// IQ (formats 1 and 2, every point times h.level). Framed records start with 0xB8 and
// a prefix that names the MODCOD and pilots (dvbs2_input_mode).
//
// Defaults: QPSK 2/5 64800 bits without pilots, roll-off 0.20, 27.5 Msymbol/s, PL
// scrambling code 0, TS input; output format 6 at the symbol rate, level 1, no
// shaping. With h.shaping (complex float output only) the class shapes itself:
// root raised cosine of rolloff at 4/3 samples per symbol. The codes are
// dvbs2_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvbs2/dvbs2_codes.h"
#include "mod/sigmd_mod.h"

/// One carrier-ID information entry: the low 5 bits of type and the low 24 bits of
/// value are sent.
struct dvbs2_cid_entry {
    uint8_t type;    ///< entry type, 0..31
    uint32_t value;  ///< entry value, 0 .. 2^24 - 1
};

/// What the carrier ID sends (268 bytes): the 64-bit identifier and the entries.
struct dvbs2_cid_params {
    uint32_t id_word0;    ///< first 32 bits of the identifier
    uint32_t id_word1;    ///< last 32 bits of the identifier
    int32_t entry_count;  ///< entries sent in turn, 1..32 (default 1: type 0, value 1)
    dvbs2_cid_entry entries[32];
};

/// The class's parameter block (416 bytes in the 32-bit build). Flags count as set
/// when non-zero.
struct dvbs2_mod_params {
    sigmd_mod_header h;          ///< input 8 or 9 (read as TS in input mode 0 only); output 6, 7, 1 or 2
    int32_t pl_scrambling_code;  ///< Gold-code number of the PL scrambling, 0..262141
    int32_t symbol_rate;         ///< symbols per second, 1..
    uint8_t plh_xor_mask[12];    ///< first 90 bits (first bit the MSB of byte 0) XORed onto SOF and PLSCODE
    int32_t extended_plh;        ///< flag: 180-symbol header carrying MATYPE-2 (frames 90 symbols longer)
    int32_t input_mode;          ///< dvbs2_input_mode, 0..3
    int32_t unit_outer_radius;   ///< flag: 4+12 and 4+12+16 APSK with outer radius 1 (else unit mean power)
    int32_t dummy_pattern;       ///< payload of dummy frames: 0 QPSK label 0 throughout, 1 labels 0..3 in turn
    int32_t vlsnr_alt_pls;       ///< flag: VL-SNR frames signal PLS codes 45 and 93 instead of 129 and 131
    int32_t modcod;              ///< MODCOD number of every frame in input modes 0 and 3 (not a dummy, one the format holds)
    int32_t pilots;              ///< flag: pilot blocks, input modes 0 and 3
    int32_t rolloff;             ///< dvbs2_rolloff, 0..5 = 0.35 .. 0.05: signalled, and the shaping's
    void* data_opaque;           ///< first argument of data_cb
    int32_t data_arg;            ///< second argument of data_cb
    sigmd_gse_read_cb data_cb;   ///< input mode 3: required, the GSE records
    int32_t gse_label_type;      ///< dvbs2_gse_label, 0..2, input mode 3
    int32_t cid_enable;          ///< flag: add the carrier ID (cid_gen.h); IQ outputs only
    int32_t cid_only;            ///< flag, with cid_enable: mute the carrier, send only the carrier ID
    dvbs2_cid_params cid;        ///< with cid_enable
};
static_assert(sizeof(dvbs2_cid_entry) == 8 && sizeof(dvbs2_cid_params) == 268);
static_assert(sizeof(void*) != 4 || sizeof(dvbs2_mod_params) == 416);
static_assert(sizeof(void*) != 4 || offsetof(dvbs2_mod_params, cid) == 148);

/// The class descriptor.
extern const sigmd_mod_class dvbs2_modulator;

void dvbs2_mod_default_params(void* params);
/// symbol_rate, or 4/3 of it with h.shaping; -1 (SIGMD_E_PARAM, "symbol_rate") for a
/// symbol rate below 1.
int dvbs2_mod_get_sample_rate(frac64* out, const void* params);
/// symbol_rate; -1 as dvbs2_mod_get_sample_rate.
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
/// ID and shaping against the format, symbol rate, scrambling code, roll-off, the
/// carrier ID's entries, in modes 0 and 3 the MODCOD and in mode 3 the GSE input. A
/// refusal names its field in the last error.
bool dvbs2_mod_params_valid(const dvbs2_mod_params* p);
