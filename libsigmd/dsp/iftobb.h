// Sample-rate stages at the edges of the library.
//
// The OFDM input stage brings a demodulator's raw input (complex or real IF samples,
// int16 or float) to complex float baseband at the demodulator's working rate:
// shift of a real IF signal to baseband, decimation by 2, 4 or 8, then resampling
// by a run-time adjustable ratio.
//
// The modulator output stage turns a class's N transmitter signals into receiver
// signals through a simulated channel: echo paths (static, frequency-shifted or
// Rayleigh fading), noise, frequency offset, a CW tone and a sample-rate offset.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

struct interp_filter;
struct sigmd_filter;
struct mt_rng;
struct iir_cascade;
struct interp_chain;
struct resampler;

// ---------------------------------------------------------------------------
// OFDM input stage

enum { OFDM_INPUT_MAX_CHANNELS = 2 };

/// Receives n_channels pointers to count complex float samples each.
typedef void (*ofdm_input_cb)(void* opaque, const sigmd_cf32* const* channels, int count);

struct ofdm_input_config {
    float in_rate;       // Hz
    int32_t format;      // 1 complex int16, 2 complex float, 10 real int16, 11 real float
    int32_t n_channels;  // 1 or 2 (2 only without decimation)
    float if_freq;       // centre of a real input, Hz
    float out_rate;      // working rate, Hz
    int32_t resample;    // resample to out_rate; forced on for real input
    float bandwidth;     // kept bandwidth as a fraction of out_rate; 0 means 1
    int32_t normalize;   // scale int16 input by 1/32767
    void* opaque;
    ofdm_input_cb callback;
};

struct ofdm_input {
    int64_t count;  // input samples written: the demodulators' time base
    ofdm_input_config config;
    float ratio;  // input samples per output, after the decimator
    int32_t real_input;
    int32_t decim;        // 2, 4 or 8 when there is a decimator
    int32_t decim_shift;  // bytes to samples at the decimator input
    sigmd_filter* decimator;
    interp_filter* interp[OFDM_INPUT_MAX_CHANNELS];
    sigmd_cf32* work[OFDM_INPUT_MAX_CHANNELS];
    int32_t work_size;  // samples per work buffer
    float rate_offset;
    float applied_rate_offset;  // the offset the samples last handed on were resampled with
    int32_t int16_input;  // the interpolators read int16 directly
    int32_t interp_shift;
    float gain;
};

/// New stage, or null for an unknown format, rates that are not positive, a ratio
/// the interpolator cannot run or no memory.
ofdm_input* ofdm_input_init(const ofdm_input_config* config);
/// One-channel form of ofdm_input_push.
int ofdm_input_write(ofdm_input* s, const void* data, int length);
/// Converts length bytes per channel, runs them through the stage (the callback
/// receives the output) and returns the number of input samples taken.
int ofdm_input_push(ofdm_input* s, const void* const* channels, int length);
/// The interpolators then resample by ratio x (1 + offset), from the next piece of
/// ofdm_input_push on (a callback's change acts within the write); stored as given.
void ofdm_input_set_rate_offset(ofdm_input* s, float offset);
/// The stage converts nothing: it hands each write's samples on as they are.
bool ofdm_input_passes_through(const ofdm_input* s);
/// 8 for x >= 8, 4 for x >= 4, else 2.
int ofdm_input_get_decim(float x);
void ofdm_input_end(ofdm_input* s);

/// One write through a stage that interpolates without decimating, cut into ranges of
/// input samples that convert independently, in any order and on any thread, into
/// one array of the write's outputs per channel: together, bit for bit, the samples
/// ofdm_input_push passes on, whose callback gets the outputs that each run of piece
/// input samples completes.
struct ofdm_input_split {
    const void* in[OFDM_INPUT_MAX_CHANNELS];
    int32_t samples;   ///< input samples per channel
    int32_t piece;     ///< input samples per callback piece
    int32_t step;      ///< interpolator advance per output, 2^-24 samples
    int32_t fill;      ///< samples the interpolators held at the start
    int32_t position;  ///< the first output's, 2^-24 samples from the first held one
    int32_t outputs;   ///< of the whole write
};
/// Held samples at most in front of a range's input: the filter taps or one step.
enum { OFDM_INPUT_SPLIT_HISTORY = 160 };
/// Plans a write of length bytes per channel at the stage's present rate; false
/// (nothing planned) for a stage that decimates or does not interpolate.
bool ofdm_input_split_begin(ofdm_input* s, ofdm_input_split* w, const void* const* channels, int length);
/// Outputs complete once the write's first `at` input samples are in.
int ofdm_input_split_outputs_at(const ofdm_input_split* w, int at);
/// Converts input samples [from, to) into out[c][outputs_at(from) .. outputs_at(to)).
/// filters: per channel a copy of the stage's interpolator (interp_filter_copy) that
/// the calling thread alone uses; x: per channel room for to - from +
/// OFDM_INPUT_SPLIT_HISTORY samples. Reads the stage, changes nothing of it.
void ofdm_input_split_run(const ofdm_input* s, const ofdm_input_split* w, int from, int to,
                          interp_filter* const* filters, sigmd_cf32* const* x, sigmd_cf32* const* out);
/// After every range: the stage is left as ofdm_input_push leaves it.
void ofdm_input_split_end(ofdm_input* s, const ofdm_input_split* w);

/// The input stage beside the writing thread. ofdm_input_pipe_write hands the bytes
/// on and, while they are converted and resampled, passes each piece the stage gives
/// to its callback on the writing thread, in order and with the lengths
/// ofdm_input_push would give; it returns when the write is done. The stage's
/// settings (the rate offset) change only between writes. A stage that interpolates
/// without decimating converts each write in ranges on the queue's workers, if the
/// queue has any, and on the writing thread; any other stage that converts runs on a
/// thread of the pipe's own, which takes over the stage's callback until
/// ofdm_input_pipe_end. That comes before ofdm_input_end, and before the end of the
/// queue. A stage that passes samples through runs inline, on the writing thread.
struct ofdm_input_pipe;
struct sigmd_job_queue;
/// Null without memory or thread; queue may be null.
ofdm_input_pipe* ofdm_input_pipe_init(ofdm_input* input, sigmd_job_queue* queue);
/// As ofdm_input_push.
int ofdm_input_pipe_write(ofdm_input_pipe* p, const void* const* channels, int length);
void ofdm_input_pipe_end(ofdm_input_pipe* p);

// ---------------------------------------------------------------------------
// Modulator output stage

/// The modulator's output callback: data is one sample pointer, or an array of
/// pointers when several signals are delivered, each holding length bytes.
typedef void (*output_stage_write_cb)(void* opaque, const void* data, int length, const void* timing);

enum {
    OUTPUT_PATH_STATIC = 0,
    OUTPUT_PATH_SHIFTED = 1,
    OUTPUT_PATH_CLASSICAL = 2,  // Rayleigh fading, classical Doppler spectrum
    OUTPUT_PATH_GAUSSIAN = 3,   // Rayleigh fading, Gaussian Doppler spectrum
};
enum { OUTPUT_MAX_PATHS = 32, OUTPUT_MAX_DELAY = 8192 };

/// An echo path as the caller gives it (24 bytes).
struct sigmd_path {
    int32_t type;
    int32_t delay;      // samples, 0 .. 8192
    float amplitude;    // linear
    float phase;        // radians (types 0 and 1)
    float shift;        // cycles per sample (type 1; extra shift of a fading path)
    float doppler;      // maximum Doppler frequency, cycles per sample (types 2, 3)
};
static_assert(sizeof(sigmd_path) == 24, "path record layout");

struct output_stage_config {
    int32_t input_format;   // must be 2
    int32_t output_format;  // 1 complex int16, 2 complex float
    float level;
    void* opaque;
    output_stage_write_cb callback;
    int32_t outputs;   // N: class outputs
    int32_t tx_count;  // T
    int32_t rx_count;  // K
    int32_t raw;       // also deliver every link signal and class output
    uint32_t seed;
};

/// Phase-continuous oscillator: a 32-bit phase accumulator drives a pair of values
/// for two consecutive samples, rotated by the squared step and recomputed exactly
/// every 8192 samples.
struct phasor {
    float amplitude;
    uint32_t inc;
    uint32_t acc;
    sigmd_cf32 rot;   // e^(j 2 pi inc / 2^32)
    sigmd_cf32 rot2;  // its square
    sigmd_cf32 pair[2];
    int32_t counter;
};

struct fading_gen;
struct output_stage;

/// Null for an input format other than 2, an output format other than 1 or 2, counts
/// that are not positive, N not a multiple of T, or no memory.
output_stage* output_stage_init(const output_stage_config* config);
/// The class's output callback: data is the sample pointer when N = 1, else an array
/// of N pointers; length in bytes.
void output_stage_write(void* stage, const void* data, int length, const void* timing);
void output_stage_end(output_stage* s);

/// White noise at snr_db below the level, or none; 0, or -1 for a receiver out of range.
int output_stage_set_noise(output_stage* s, int receiver, int enable, float snr_db);
/// Bursts of noise at snr_burst_db over a base at snr_base_db: idle, then bursts
/// separated by gaps. Returns idle_len rounded up to even, or -1 for a receiver out of
/// range or lengths that cannot form a cycle (nothing is changed then).
int output_stage_set_noise_bursts(output_stage* s, int receiver, float snr_burst_db, float snr_base_db, int bursts,
                                  int burst_len, int gap_len, int idle_len);
/// Replaces the path list of a link; 0, or -1 for a bad link or path (the list is then
/// unchanged) or when a fading generator cannot be built (the list is then empty).
int output_stage_set_paths(output_stage* s, int link, const sigmd_path* paths, int count);
/// Copies the path list; its length, or -1 for a bad link or too small a capacity.
int output_stage_get_paths(const output_stage* s, int link, sigmd_path* out, int capacity);
/// Frequency offset in cycles per sample (0 disables); 0, or -1 for a receiver out
/// of range or a value that is not finite.
int output_stage_set_freq_offset(output_stage* s, int receiver, float freq);
/// Sample-rate offset within +-0.01, only with one receiver and no raw outputs.
int output_stage_set_rate_offset(output_stage* s, int receiver, int enable, float offset);
/// CW tone at level_db relative to the level; 0, or -1 for a receiver out of range.
int output_stage_set_cw(output_stage* s, int receiver, int enable, float freq, float level_db);

namespace sigmd_detail {

/// Kernels of the output stage, n complex samples (n even for the phasor ones).
struct output_kernels {
    /// out += in x (gr + j gi)
    void (*cmac_const)(sigmd_cf32* out, const sigmd_cf32* in, int n, float gr, float gi);
    /// out += in x c
    void (*cmac)(sigmd_cf32* out, const sigmd_cf32* in, const sigmd_cf32* c, int n);
    /// out = in x phasor (mac = 0) or out += in x phasor (mac = 1); in may be null for
    /// the phasor alone. Advances the pair; the caller keeps the accumulator.
    void (*phasor_run)(phasor* p, sigmd_cf32* out, const sigmd_cf32* in, int n, int mac);
};
const output_kernels* output_kernels_plain();
const output_kernels* output_kernels_sse2();
const output_kernels* output_kernels_avx2();

}  // namespace sigmd_detail
