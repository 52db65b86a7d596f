// Sample-processing chain: up to 32 stages, each turning samples of one format into
// another, moved in chunks of about 8 KiB; each stage's leftovers wait in its
// buffer for the next write.
#pragma once

#include <cstdint>

enum {
    SIGMD_FILTER_PUSH_BYTES = 0,    // the callback receives byte counts
    SIGMD_FILTER_PUSH_SAMPLES = 1,  // the callback receives sample counts
    SIGMD_FILTER_PULL = 2,          // outputs go to the buffer given to sigmd_filter_process
};

typedef void (*sigmd_filter_output_cb)(void* opaque, const void* data, int count, int flags);

struct sigmd_filter_params {
    int32_t mode;
    int32_t input_format;
    void* opaque;
    sigmd_filter_output_cb output;
};

struct sigmd_filter_stage;
/// Converts up to n inputs into out, stores the outputs made, returns inputs used.
typedef int (*sigmd_filter_process_fn)(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n);
typedef void (*sigmd_filter_release_fn)(sigmd_filter_stage* st);

struct sigmd_filter_stage {
    sigmd_filter_process_fn process;
    sigmd_filter_release_fn release;
    int64_t rate_num;  // outputs per input
    int64_t rate_den;
    int32_t output_format;
    void* priv;
    float param;
    int32_t in_size;   // bytes per sample, set at start
    int32_t out_size;
    int32_t block;     // inputs per call of process
    uint8_t* buffer;   // this stage's output, the next stage's input
    uint8_t* data_start;
    int32_t capacity;  // in output samples
    int32_t fill;
    int32_t min_input;   // fewest inputs process can use (filter history)
    int32_t out_margin;  // outputs one call may make beyond rate x block
};

struct sigmd_filter {
    int32_t mode;
    int32_t input_format;
    void* opaque;
    sigmd_filter_output_cb output;
    int32_t stage_count;
    int32_t output_unit;
    sigmd_filter_stage stages[32];
};

/// New chain holding the copy stage; null when memory runs out or the mode or the
/// input format is not one the chain can carry.
sigmd_filter* sigmd_filter_init(const sigmd_filter_params* params);
/// Appends a stage of rate 1/1; null when 32 exist or the format is not byte-sized.
sigmd_filter_stage* sigmd_filter_add_stage(sigmd_filter* chain, int output_format, sigmd_filter_process_fn process,
                                           sigmd_filter_release_fn release);
sigmd_filter_stage* sigmd_filter_add_copy(sigmd_filter* chain);
/// 2 -> 1, 11 -> 10, 1 -> 2, 10 -> 11 and 2 -> 10 (real part).
sigmd_filter_stage* sigmd_filter_add_convert(sigmd_filter* chain, int target_format);
sigmd_filter_stage* sigmd_filter_add_gain(sigmd_filter* chain, float gain);
/// Symbols (format 3) to points of a 16 x 16 grid times scale.
sigmd_filter_stage* sigmd_filter_add_symbol_map(sigmd_filter* chain, float scale);
/// gain x[n] e^(i phi_n), frequency in cycles per sample in [-0.5, 0.5), phase in
/// radians; input 2, 11 or 10, output 2.
sigmd_filter_stage* sigmd_filter_add_freq_shift(sigmd_filter* chain, float gain, float frequency, float phase);
/// Rational resampler by u/d (reduced; above 999 the interpolation stage instead);
/// null when d or u is not positive or the design fails.
sigmd_filter_stage* sigmd_filter_add_fir(sigmd_filter* chain, int type, float cutoff, float rolloff, float beta,
                                         float gain, int m, int d, int u, int flags);
/// Interpolation filter at ratio input samples per output, in (0, 128).
sigmd_filter_stage* sigmd_filter_add_interp(sigmd_filter* chain, int type, float cutoff, float rolloff, float beta,
                                            float gain, int m, float ratio);
/// Sizes blocks and buffers; 0, or -1 when a buffer cannot be allocated.
int sigmd_filter_start(sigmd_filter* chain);
/// Pushes n samples through (push modes).
void sigmd_filter_write(sigmd_filter* chain, const void* data, int n);
/// Pushes n samples and writes the outputs to out (pull mode); returns their number.
int sigmd_filter_process(sigmd_filter* chain, void* out, const void* data, int n);
void sigmd_filter_end(sigmd_filter* chain);
