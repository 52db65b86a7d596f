// ATSC 3.0 receiver: bootstrap detection at the internal sample rate (16 + N) x 384000.
// A per-sample C-A / B correlation finds the first symbol, its spectrum gives the
// frequency offset and the minor version, and each further symbol's cyclic shift
// (differential against the previous symbol) gives its signalling value; the
// phase-inverted symbol ends the bootstrap, which is then checked and decoded.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_owned.h"
#include "dsp/fft.h"

/// The bootstrap values of a frame, as the L1 record carries them.
struct atsc3_bs_values {
    uint8_t bs_minor_version;
    uint8_t bs_symbol_count;
    uint8_t ea_wake_up;
    uint8_t min_time_to_next;
    uint8_t system_bandwidth;
    uint8_t bsr_coefficient;
    uint8_t preamble_structure;
    uint8_t l1b_fec_mode;  ///< 1..5
    uint8_t preamble_fft;  ///< FFT code
    uint8_t preamble_gi;   ///< guard-interval code
    uint8_t preamble_dx_index;
};

/// Why the last completed bootstrap was not accepted.
enum {
    ATSC3_BS_OK = 0,
    ATSC3_BS_TOO_FEW = 1,        ///< inverted symbol before the fourth
    ATSC3_BS_BANDWIDTH = 2,      ///< bsr_coefficient of another bandwidth
    ATSC3_BS_MIN_TIME = 3,       ///< min_time_to_next 31
    ATSC3_BS_STRUCTURE = 4,      ///< preamble_structure 160 or more
    ATSC3_BS_NO_INVERSION = 5,   ///< 16 symbols without an inverted one
};

/// An accepted bootstrap.
struct atsc3_bs_result {
    atsc3_bs_values v;
    double freq_offset;  ///< cycles per sample
    uint16_t values[16];  ///< signalling value of symbol k at k (0 unused)
    int32_t gi_samples;
    int32_t dx;
    float boost_amp;  ///< preamble pilot boost, linear
};

struct atsc3_bs_detector {
    int32_t n_coef;
    int32_t a, b, c, l;  ///< lengths at the internal rate
    int32_t ring_len;    ///< l + 16
    atsc3_buf<sigmd_cf32> ring;
    atsc3_buf<float> pw;
    int64_t seen;  ///< samples taken since the last reset
    int64_t recompute;
    // C-A correlation over the last c positions, B correlation over the last b.
    double e1, e2;
    double r1_re, r1_im, r2_re, r2_im;
    atsc3_buf<sigmd_cf32> p1;  ///< c products
    atsc3_buf<sigmd_cf32> p2;  ///< b products
    atsc3_buf<sigmd_cf32> rot; ///< a entries, exp(-j 2 pi i / a)
    int32_t rot_idx;
    // Peak tracking.
    double best;
    int32_t since;
    double best_r1_re, best_r1_im;
    // Symbol collection.
    int32_t count;  ///< 0 while searching
    int32_t version;
    double freq;     ///< cycles per sample
    int64_t phase_n; ///< samples since the first symbol's useful part began, at sym[0]
    atsc3_buf<sigmd_cf32> sym; ///< l samples of the symbol being collected
    int32_t fill;
    uint16_t values[16];
    atsc3_buf<sigmd_cf32> prev_up;  ///< 749 PN-free carriers of the previous symbol, +1 ..
    atsc3_buf<sigmd_cf32> prev_lo;  ///< and -1 ..
    atsc3_buf<sigmd_cf32> buf;      ///< a samples
    atsc3_buf<sigmd_cf32> spec;     ///< a samples
    sigmd::COwned<fft_context, &fft_end> fwd;
    sigmd::COwned<fft_context, &fft_end> inv;
    sigmd_cf32 zc[749];
    atsc3_buf<uint8_t> pn;  ///< the base PN register's bits
    // Diagnostics of the last completed attempt.
    int32_t detections;
    int32_t last_reject;
    double last_peak;
};

/// A detector for the sample-rate coefficient n (2, 5 or 8), or null.
atsc3_bs_detector* atsc3_bs_init(int n);
void atsc3_bs_end(atsc3_bs_detector* d);
/// Back to searching: rings, counts, sums and the peak tracker cleared.
void atsc3_bs_reset(atsc3_bs_detector* d);
/// Takes samples until a bootstrap is accepted (the result filled, *accepted 1, the
/// return value is then the count up to and including its last sample) or all n are
/// taken. bandwidth is the configured code 0..2.
int atsc3_bs_push(atsc3_bs_detector* d, const sigmd_cf32* x, int n, int bandwidth, atsc3_bs_result* r, int* accepted);
