// DRM modulator (transmit side; "_enc" names this header only, the class is
// drm_modulator): the tag items of one transmission frame per write (FAC, SDC, SDCI,
// robustness mode and up to four streams), checked, then coded (energy dispersal,
// multilevel convolutional coding, bit and cell interleaving, QAM mapping), placed
// with the reference cells and sent as OFDM symbols, one output call per symbol.
//
// Input frame (input format 7): one write is one transmission frame, a run of tag
// items, each a 4-byte ASCII name, a 4-byte big-endian length in bits, then the value
// padded to whole bytes: "robm" (8 bits: robustness mode 0..4 = A..E, required),
// "fac_" (72 bits, 120 in mode E, required), "sdc_" (whole bytes, 3..210, in the
// frames that carry the SDC), "sdci" (4..13 bytes of SDC information) and "str0" ..
// "str3" (the streams' bytes for this frame). The caller frames it (one frame a write,
// every 400 ms, 100 ms in mode E); a frame that fails its checks is dropped, counted in
// sigmd_mod_get_input_count, and its reason goes to error_cb and to
// sigmd_last_error(). Output: complex samples at 48000 x oversampling Hz.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// One line of text per refused frame, NUL-terminated, on the writing thread.
typedef void (*drm_error_cb)(void* opaque, const char* text);

struct drm_mod_params {
    sigmd_mod_header h;
    int32_t oversampling;  ///< output rate 48000 x oversampling
    int32_t zero_prefill;  ///< cell-interleaver memory starts zeroed
    int32_t spectral_inversion;
    int32_t window_len;  ///< raised-cosine overlap in output samples, at most the guard
    void* error_opaque;
    drm_error_cb error_cb;
};
static_assert(sizeof(void*) != 4 || sizeof(drm_mod_params) == 96);

/// Status of an open modulator (zeroed first).
struct drm_info {
    uint8_t valid;
    uint8_t robustness_mode;      ///< 0..4 = A..E
    uint8_t spectrum_occupancy;   ///< 0..5
    uint8_t msc_mode;             ///< 0 64-QAM, 1 HM on I, 2 HM on I and Q, 3 16-QAM, 4 4-QAM
    uint8_t sdc_mode;
    uint8_t interleaver_depth;    ///< the FAC's flag
};
static_assert(sizeof(drm_info) == 6);

/// -1 when the handle is not of this class, else 0.
int drm_mod_get_info(const sigmd_mod_handle* h, drm_info* out);

/// The value of the first "robm" item (00 00 00 08 and a value 0..4) found at any
/// byte offset, or -1.
int drm_find_robustness(const uint8_t* data, int length);

extern const sigmd_mod_class drm_modulator;
