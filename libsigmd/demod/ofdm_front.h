// Symbol front end shared by the DVB-T and ISDB-T receivers: the input stage and the
// guard-interval detector of three FFT sizes with four guards each, the acquisition
// loop that hands the detected symbols to the receiver, the derotated and
// transformed window of every symbol, the coarse frequency lock, the echo-delay step,
// the differential vote of the signalling carriers and the pilot-tracking step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "dsp/iftobb.h"

struct corr_detect;
struct dvbt_chan_estimator;
struct ofdm_coarse_freq;
struct ofdm_pilot_track;
struct plot_context;

/// The input stage of a demodulator's header to complex baseband at fs for callback;
/// null as ofdm_input_init gives it.
ofdm_input* ofdm_front_input(const sigmd_demod_params* h, double fs, void* opaque, ofdm_input_cb callback);
/// For a receiver's open whose input stage (ofdm_front_input, ofdm_input_init) gave
/// null: records the refusal of h.sample_rate, which that stage cannot bring to the
/// working rate fs (or no memory), and returns null.
std::nullptr_t ofdm_front_input_refused(const sigmd_demod_params* h, double fs);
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

/// The coarse frequency search of a first symbol's spectrum (carrier 0 expected at bin0):
/// 1 locked, the offset found added to ph; 0 not yet; -1 none found (start again).
int ofdm_front_coarse(ofdm_coarse_freq* coarse, const sigmd_cf32* spectrum, int bin0, int n, ofdm_front_phase* ph);

/// The echo delay of the channel h (k carriers of an n-point symbol): plots its frequency
/// and impulse responses at time and moves the detector's window by it, limited to
/// +-limit samples. Returns that shift, which the next symbol's window carries.
int ofdm_front_delay(dvbt_chan_estimator* estimator, const sigmd_cf32* h, int k, int n, plot_context* plot,
                     int64_t time, corr_detect* detector, int limit = 10);

/// Moves the detector's window to the middle of the paths the estimator's profile last
/// showed, limited to +-limit samples, without plots; 0 (no move) while it shows none or
/// the move would be shorter than dead_band samples. Returns the shift, which the next
/// symbol's window carries.
int ofdm_front_follow(const dvbt_chan_estimator* estimator, int n, corr_detect* detector, int limit, int dead_band);

/// The differential vote of the count carriers at pos from base against prev (which
/// takes their values): positive where most kept their phase. A window moved by shift
/// samples (that of ofdm_front_fft) turns each carrier by its phase ramp over the n
/// bins, counted from bin bin0 at base; the vote turns prev alike.
int ofdm_front_vote(const sigmd_cf32* base, const uint16_t* pos, sigmd_cf32* prev, int count, int shift = 0,
                    int n = 1, int bin0 = 0);

/// Pilot tracking of a symbol's spectrum from carrier 0 at base: the frequency step,
/// times freq_gain, into ph, the clock step into *rate_offset (limited to +-1e-4) and the
/// input stage; the tracker's MER and noise. Returns the MER-valid flag.
int ofdm_front_track(ofdm_pilot_track* tracker, ofdm_input* input, const sigmd_cf32* base, int shift,
                     ofdm_front_phase* ph, float* rate_offset, float* mer_db, float* noise, float freq_gain = 1.0f);

/// A receiver's steps in the acquisition loop.
struct ofdm_front_steps {
    /// Whether to go on with a detected symbol (the first one sets up the mode); false
    /// restarts the receiver and drops the symbol.
    bool (*admit)(void* receiver);
    void (*restart)(void* receiver);
    /// Processes the window of an admitted symbol.
    void (*symbol)(void* receiver, const sigmd_cf32* block);
};

/// The acquisition loop over count input samples at time: plots their spectrum, cuts
/// them into detected symbol windows and hands each one the receiver admits to it.
void ofdm_front_acquire(corr_detect* detector, plot_context* plot, int64_t time, const sigmd_cf32* x, int count,
                        void* receiver, const ofdm_front_steps& steps);
