// Symbol front end shared by the DVB-T and ISDB-T receivers: the input stage and the
// guard-interval detector of three FFT sizes with four guards each, the derotated and
// transformed window of every symbol, and the pilot-tracking step.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "dsp/iftobb.h"

struct corr_detect;
struct ofdm_pilot_track;

/// The input stage of a demodulator's header to complex baseband at fs for callback;
/// null as ofdm_input_init gives it.
ofdm_input* ofdm_front_input(const sigmd_demod_params* h, double fs, void* opaque, ofdm_input_cb callback);
/// The detector of the FFT sizes n1, 2 n1 and 4 n1, each with the guards N/32 .. N/4,
/// reporting 4 m + g; null as corr_detect_init gives it.
corr_detect* ofdm_front_detector(int n1);

/// Frequency and phase of the derotation, carried from symbol to symbol.
struct ofdm_front_phase {
    double freq;  // cycles per sample
    double phase;
};

/// Derotates the window of a detected symbol (N + guard samples, guard first) that
/// starts half a guard (even) before the useful part, the samples before the useful
/// part rotated to the end, and transforms it into spectrum (natural order). work: N.
void ofdm_front_fft(const fft_context* fft, sigmd_cf32* spectrum, sigmd_cf32* work, const sigmd_cf32* block, int n,
                    int guard, int shift, ofdm_front_phase* ph);

/// Pilot tracking of a symbol's spectrum from carrier 0 at base: the frequency step into
/// ph, the clock step into *rate_offset (limited to +-1e-4) and the input stage; the
/// tracker's MER and noise. Returns the MER-valid flag.
int ofdm_front_track(ofdm_pilot_track* tracker, ofdm_input* input, const sigmd_cf32* base, int shift,
                     ofdm_front_phase* ph, float* rate_offset, float* mer_db, float* noise);
