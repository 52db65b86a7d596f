// DAB demodulator (receive side; the class is dab_demodulator, the block
// dab_demod_params): the parameter block, the records of its queries and outputs,
// and its own output calls (sub-channels and the ensemble; the class has no
// sigmd_demod_plp_open).
//
// Complex baseband or IF samples of one ensemble (modes I to IV, found automatically)
// to sub-channel bytes (one CIF's bytes a delivery), DMB transport packets or ETI
// frames (6144 bytes), with the FIBs, reception figures and transmitter
// identification. From open on the whole ensemble comes out as ETI frames on output
// 0; the first sub-channel or ensemble output opened replaces it.
//
// Defaults: complex float samples at 2.048 MHz, MER measured, one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"

/// FIB callback: (opaque, 32 FIB bytes, CIF index in the frame, FIB index in the CIF);
/// only FIBs that pass their CRC, on the writing thread.
typedef void (*dab_fib_cb)(void* opaque, const uint8_t* fib, int cif, int index);

/// The class's parameter block (40 bytes in the 32-bit build).
struct dab_demod_params {
    sigmd_demod_params h;  ///< any SIGMD_SAMPLE_ format
    dab_fib_cb fib_cb;     ///< may be null
};
static_assert(sizeof(void*) != 4 || sizeof(dab_demod_params) == 40);

/// Zeroed, then filled while locked. 64-bit counters are two 32-bit words, low first.
struct dab_demod_info {
    int32_t locked;     ///< 1 while frame synchronisation holds; 0 leaves the rest 0
    int32_t mode;       ///< transmission mode 1..4
    float snr;          ///< dB, measured on the phase reference symbol
    int32_t snr_valid;  ///< 1 when snr holds a measurement
    float freq_offset;  ///< Hz
    float mer;          ///< dB, of the data carriers over 100 symbols (200: no error)
    int32_t mer_valid;  ///< 1 once an averaging period is over (only with h.mer_enable)
    uint32_t fib_errors[2];      ///< FIBs that failed their CRC
    uint32_t fibs[2];            ///< FIBs checked
    uint32_t fic_bits[2];        ///< FIC coded bits compared after decoding
    uint32_t fic_bit_errors[2];  ///< of those, the bits in error
};
static_assert(sizeof(dab_demod_info) == 60);
static_assert(offsetof(dab_demod_info, fib_errors) == 28 && offsetof(dab_demod_info, fic_bit_errors) == 52);

/// One transmitter found by TII detection.
struct dab_tii_info {
    uint8_t pattern;  ///< main identifier 0..69 (mode III: 0..5)
    uint8_t comb;     ///< sub-identifier 0..23
    uint8_t unused[2];
    float level;      ///< dB, relative level of the transmitter's TII; -200 for none
};
static_assert(sizeof(dab_tii_info) == 8);

/// Short-form (UEP) protection levels are 1..5, long-form (EEP) 1..4.
enum dab_subch_form : int32_t {
    DAB_FORM_SHORT = 0,  ///< UEP, from the table of bit rates
    DAB_FORM_LONG = 1,   ///< EEP, option A or B
};

/// What a sub-channel output delivers.
enum dab_subch_kind : int32_t {
    DAB_KIND_BYTES = 0,  ///< the sub-channel's bytes of each CIF
    DAB_KIND_DMB = 1,    ///< DMB: 188-byte transport packets
};

/// A sub-channel to decode (dab_demod_plp_open). The size follows from form, level,
/// bit rate and option and must fit the CIF: start + size at most 864 CU.
struct dab_subch_params {
    int32_t start;     ///< start address in capacity units (64 bits), 0..863
    int32_t form;      ///< dab_subch_form, 0 or 1
    int32_t level;     ///< protection level: 1..5 short form, 1..4 long form
    int32_t bit_rate;  ///< kbit/s, one the form and level define
    int32_t option;    ///< long form: 0 option A, 1 option B
    int32_t kind;      ///< dab_subch_kind, 0 or 1
};
static_assert(sizeof(dab_subch_params) == 24);

/// Counters of a sub-channel output; 64-bit counters are two 32-bit words, low first.
struct dab_subch_info {
    int32_t dmb;              ///< 1 when the output decodes DMB, else 0
    uint32_t bits[2];         ///< coded bits compared after decoding
    uint32_t bit_errors[2];   ///< of those, the bits in error
    int32_t ts_sync;          ///< DMB: 1 while the transport stream is synchronised
    uint32_t zero[2];
    uint32_t packets[2];             ///< DMB: packets delivered
    uint32_t rs_uncorrectable[2];    ///< DMB: packets the RS decoder could not correct
    uint32_t rs_corrected_bytes[2];  ///< DMB: bytes the RS decoder corrected
    uint32_t rs_corrected_bits[2];   ///< DMB: bits the RS decoder corrected
};
static_assert(sizeof(dab_subch_info) == 64);
static_assert(offsetof(dab_subch_info, ts_sync) == 20 && offsetof(dab_subch_info, rs_corrected_bits) == 56);

extern const sigmd_demod_class* const dab_demodulator;

void dab_demod_get_info(sigmd_demod_instance* s, dab_demod_info* info);
/// TII detection on (threshold in dB, averaging over frames) or off.
void dab_demod_tii_set(sigmd_demod_instance* s, int enable, float threshold_db, int frames);
/// Transmitters of the last evaluation, in ascending comb order, in an array the
/// caller frees with sigmd_free; 0 and null when there are none.
int dab_demod_tii_get(sigmd_demod_instance* s, dab_tii_info** out);
/// Sub-channel output; null for invalid parameters, a sub-channel outside the CIF or
/// while the ensemble output is open (the last error names the field of params).
void* dab_demod_plp_open(sigmd_demod_instance* s, int output_id, const dab_subch_params* params);
/// The ensemble as ETI frames; null while a sub-channel output or the ensemble output
/// exists.
void* dab_demod_ensemble_open(sigmd_demod_instance* s, int output_id);
void dab_demod_plp_get_info(sigmd_demod_instance* s, void* output, dab_subch_info* info);
