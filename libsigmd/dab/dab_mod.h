// DAB modulator (transmit side; the class is dab_modulator, the block
// dab_mod_params): the parameter block, the mode query and the class.
//
// A stream of ETI frames (input format 7: 6144-byte logical frames, one every 24 ms)
// to the complex baseband samples of a DAB ensemble at 2.048 MHz. Mode, FIC and
// sub-channel organisation come from the frames (cut anywhere across writes); the
// parameters add TII and spectral inversion. Nothing is sent before the first valid
// frame; a transmission frame follows its last CIF.
//
// Defaults: no TII; complex int16 out at RMS level 5000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// The class's parameter block (88 bytes in the 32-bit build).
struct dab_mod_params {
    sigmd_mod_header h;   ///< input 7 (ETI bytes), output 1 or 2
    int32_t tii_enabled;  ///< flag (non-zero): transmitter identification in the null symbol
    int32_t tii_pattern;  ///< with tii_enabled: main identifier 0..69 (mode III: 0..5, larger sends none)
    int32_t tii_comb;     ///< with tii_enabled: sub-identifier 0..23
    int32_t spectral_inversion;  ///< flag (non-zero): the output is conjugated
};
static_assert(sizeof(void*) != 4 || sizeof(dab_mod_params) == 88);
static_assert(offsetof(dab_mod_params, tii_enabled) == sizeof(sigmd_mod_header));

/// Mode in force (0 before the first frame) and its frame geometry in samples.
struct dab_mod_info {
    int32_t mode;               ///< transmission mode 1..4 (I..IV), 0 before the first frame
    int32_t fft_size;           ///< samples of a useful symbol
    int32_t null_length;        ///< samples of the null symbol
    int32_t symbol_length;      ///< samples of a symbol with its guard
    int32_t symbols_per_frame;  ///< symbols after the null symbol
    int32_t frame_length;       ///< symbols_per_frame x symbol_length + null_length
};
static_assert(sizeof(dab_mod_info) == 24);

extern const sigmd_mod_class dab_modulator;

/// 0, or -1 when the handle's class is not dab_modulator.
int dab_mod_get_info(const sigmd_mod_handle* handle, dab_mod_info* out);
