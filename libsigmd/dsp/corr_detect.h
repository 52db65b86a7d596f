// Guard-interval correlation detector: finds the FFT size, guard length and symbol
// timing of an OFDM stream from the correlation of each sample with the one a useful
// symbol earlier, then cuts the stream into whole symbols, guard interval first.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

enum { CORR_DETECT_MAX_CANDIDATES = 3, CORR_DETECT_MAX_GUARDS = 4, CORR_DETECT_HISTORY = 5 };

struct corr_detect_candidate {
    int32_t fft_size;     // N, the correlation lag
    int32_t guard_count;  // 1..4
    int32_t guard[4];     // lengths 1..N
    int32_t code[4];      // reported when that guard is detected
};

/// Thirty-six int32.
struct corr_detect_config {
    int32_t count;  // candidates, 1..3
    corr_detect_candidate candidate[3];
    int32_t preset;  // start detected on the candidate and guard below
    int32_t preset_candidate;
    int32_t preset_guard;
    int32_t period;  // search cycle in samples
    int32_t window;  // samples analysed at the start of every cycle, 1..period
};
static_assert(sizeof(corr_detect_config) == 144);

struct corr_detect;

/// New detector, or null for counts, lengths or preset indices out of range, or no
/// memory.
corr_detect* corr_detect_init(const corr_detect_config* config);
void corr_detect_end(corr_detect* det);
/// Back to searching; the search cycle and a pending adjustment are kept.
void corr_detect_reset(corr_detect* det);

/// Consumes samples and returns how many. *block is null, or points to one whole symbol
/// (guard first, valid until the next call) and the call returned right after it.
int corr_detect_process(corr_detect* det, const sigmd_cf32** block, const sigmd_cf32* samples, int n);
/// The detected code, or -1 while searching.
int corr_detect_get_position(const corr_detect* det);
/// The frequency offset found at detection, cycles per sample.
float corr_detect_get_value(const corr_detect* det);
/// Moves the next symbol: -k drops k input samples, +k repeats the next sample k times
/// in front of it (only when asked between symbols).
void corr_detect_set_param(corr_detect* det, int adjust);
