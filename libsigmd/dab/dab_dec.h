// DAB demodulator: complex baseband of one ensemble (modes I to IV, found
// automatically) to sub-channel bytes, DMB transport packets or ETI frames, with the
// FIBs, reception figures and transmitter identification.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"

/// FIB callback: (opaque, 32 FIB bytes, CIF index in the frame, FIB index in the CIF).
typedef void (*dab_fib_cb)(void* opaque, const uint8_t* fib, int cif, int index);

struct dab_demod_params {
    sigmd_demod_params h;
    dab_fib_cb fib_cb;
};
static_assert(sizeof(void*) != 4 || sizeof(dab_demod_params) == 40);

/// 64-bit counters are two 32-bit words, low first.
struct dab_demod_info {
    int32_t locked;
    int32_t mode;
    float snr;
    int32_t snr_valid;
    float freq_offset;  ///< Hz
    float mer;
    int32_t mer_valid;
    uint32_t fib_errors[2];
    uint32_t fibs[2];
    uint32_t fic_bits[2];
    uint32_t fic_bit_errors[2];
};
static_assert(sizeof(dab_demod_info) == 60);
static_assert(offsetof(dab_demod_info, fib_errors) == 28 && offsetof(dab_demod_info, fic_bit_errors) == 52);

struct dab_tii_info {
    uint8_t pattern;  ///< main identifier
    uint8_t comb;     ///< sub-identifier
    uint8_t unused[2];
    float level;      ///< dB
};
static_assert(sizeof(dab_tii_info) == 8);

struct dab_subch_params {
    int32_t start;     ///< CU
    int32_t form;      ///< 0 short (UEP), 1 long (EEP)
    int32_t level;     ///< 1..5 UEP, 1..4 EEP
    int32_t bit_rate;  ///< kbit/s
    int32_t option;    ///< EEP: 0 A, 1 B
    int32_t kind;      ///< 0 bytes, 1 DMB transport packets
};
static_assert(sizeof(dab_subch_params) == 24);

struct dab_subch_info {
    int32_t dmb;
    uint32_t bits[2];
    uint32_t bit_errors[2];
    int32_t ts_sync;
    uint32_t zero[2];
    uint32_t packets[2];
    uint32_t rs_uncorrectable[2];
    uint32_t rs_corrected_bytes[2];
    uint32_t rs_corrected_bits[2];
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
/// while the ensemble output is open.
void* dab_demod_plp_open(sigmd_demod_instance* s, int output_id, const dab_subch_params* params);
/// The ensemble as ETI frames; null while a sub-channel output or the ensemble output
/// exists.
void* dab_demod_ensemble_open(sigmd_demod_instance* s, int output_id);
void dab_demod_plp_get_info(sigmd_demod_instance* s, void* output, dab_subch_info* info);
