// DAB modulator: a stream of ETI frames (6144 bytes every 24 ms) to the complex
// baseband samples of a DAB ensemble at 2.048 MHz. Mode, FIC and sub-channel
// organisation come from the frames; the parameters add TII and spectral inversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct dab_mod_params {
    sigmd_mod_header h;
    int32_t tii_enabled;
    int32_t tii_pattern;  ///< main identifier 0..69 (mode III: 0..5, larger sends none)
    int32_t tii_comb;     ///< sub-identifier 0..23
    int32_t spectral_inversion;
};
static_assert(sizeof(void*) != 4 || sizeof(dab_mod_params) == 88);
static_assert(offsetof(dab_mod_params, tii_enabled) == sizeof(sigmd_mod_header));

/// Mode in force (0 before the first frame) and its frame geometry in samples.
struct dab_mod_info {
    int32_t mode;
    int32_t fft_size;
    int32_t null_length;
    int32_t symbol_length;
    int32_t symbols_per_frame;
    int32_t frame_length;
};
static_assert(sizeof(dab_mod_info) == 24);

extern const sigmd_mod_class dab_modulator;

/// 0, or -1 when the handle's class is not dab_modulator.
int dab_mod_get_info(const sigmd_mod_handle* handle, dab_mod_info* out);
