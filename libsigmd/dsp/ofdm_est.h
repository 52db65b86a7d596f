// Estimation engines shared by the OFDM demodulators: scattered-pilot channel
// estimation with the delay of the strongest path, the coarse (integer-carrier)
// frequency search, continual-pilot tracking of frequency, clock and MER, and the
// per-carrier MER accumulator with its cell error kernel.
#pragma once

#include <cstdint>

#include "core/utils.h"
#include "dsp/fft.h"

struct chan_interp;

// ---------------------------------------------------------------------------
// Channel estimator: time interpolation over a window of 2 dy - 1 pilot symbols,
// then linear frequency interpolation.

struct dvbt_chan_est_setup {
    int32_t dx;          // carrier spacing of the interpolated pilot grid
    int32_t dy;          // scattered-pilot phases
    int32_t k_max;       // last carrier
    int32_t first_edge;  // carrier 0 is a pilot in every symbol
    int32_t last_edge;   // carrier k_max is a pilot in every symbol
    int32_t n;           // FFT size
    int32_t bin0;        // FFT bin of carrier 0
};

struct dvbt_chan_ring {
    int32_t write;
    int32_t count;
    int32_t oldest;
};

struct dvbt_chan_estimator {
    int32_t dx;
    int32_t dy;
    int32_t k_max;
    int32_t first_edge;
    int32_t last_edge;
    int32_t n;
    int32_t bin0;
    int32_t pilots_per_slot;  // P
    int32_t pilot_slots;      // 2 dy - 1
    sigmd_cf32* pilots;       // pilot_slots x P
    int32_t* slot_symbol;
    int32_t* slot_shift;
    sigmd_cf32* symbols;  // dy x (k_max + 1)
    int32_t grid_size;
    sigmd_cf32* grid;
    chan_interp* interp;
    fft_context* fft;
    const sigmd_cf32* twiddles;  // W[k] = e^(-2 pi i k / N)
    sigmd_cf32* padded;          // N, input of the delay transform
    sigmd_cf32* impulse;         // N
    float* window;               // k_max + 1
    dvbt_chan_ring fifo;  // pilot slots
    int32_t y_start;      // phase of the oldest pilot slot, -1 before the first call
    dvbt_chan_ring ring;  // symbols
    // delay profile of the pilot grid, for filters that follow the channel's spread
    int32_t profile_size;      // M, a power of two from the grid size on; 0 when off
    float max_spread;          // widest window, fraction of the useful symbol
    fft_context* profile_fft;  // inverse, M points
    sigmd_cf32* profile_in;    // M
    sigmd_cf32* profile_out;   // M
    float* profile_window;     // grid_size
    float* profile;            // M powers summed
    int32_t profile_count;     // grids summed
    int32_t profile_calls;
    int32_t arc_valid;         // arc_delay holds the last adapted window's middle
    float arc_delay;           // fraction of the useful symbol
    // carriers off the pilot grid of one constant magnitude: of the windows the grid
    // cannot tell apart, the one whose estimate fits them best wins
    int32_t check_count;
    uint16_t* checks;
    chan_interp* check_interp;  // the candidates' filters
    sigmd_cf32* check_out;      // k_max + 1, their estimate
    int32_t filters_adapted;   // the filters below follow the last profile
    float filter_delay;        // their window's middle, fraction of the useful symbol
    float filter_spread;       // and width
    float filter_snr;          // linear
};

/// New estimator, or null when the setup is not usable or memory runs out; k_max
/// must be a multiple of dx.
dvbt_chan_estimator* dvbt_chan_est_init(const dvbt_chan_est_setup* setup);
void dvbt_chan_est_end(dvbt_chan_estimator* s);
/// The pilot slot the next dvbt_chan_est call consumes: [carrier-0 pilot], the
/// scattered pilots in ascending order, [carrier-k_max pilot].
sigmd_cf32* dvbt_chan_est_pilots(dvbt_chan_estimator* s);
/// Stores the symbol's cells (k_max + 1) with its phase y, symbol number and window
/// shift. Null while the window fills; then the estimate of the symbol received
/// dy - 1 calls earlier goes to out and its cells are returned, with its number and
/// shift.
const sigmd_cf32* dvbt_chan_est(dvbt_chan_estimator* s, sigmd_cf32* out, int* out_symbol, int* out_shift,
                                const sigmd_cf32* cells, int y, int pilot_count, int symbol, int shift);
/// Interpolates in frequency with Wiener filters for paths within a delay window of
/// width spread whose middle lies at delay -centre (fractions of the useful symbol, as
/// chan_interp_set_params takes them) and a linear SNR, instead of linearly; false
/// (still linear) when memory runs out.
bool dvbt_chan_est_set_window(dvbt_chan_estimator* s, float spread, float centre, float snr);
/// From now on the estimator sums the delay profile of every dy-th pilot grid, and
/// dvbt_chan_est_adapt sets the Wiener filters from it; max_spread bounds their
/// window. False (unchanged) when memory runs out.
bool dvbt_chan_est_profile_on(dvbt_chan_estimator* s, float max_spread);
/// Carriers (0 .. k_max; those on the pilot grid are left out) whose cells all have one
/// magnitude: where the profile's paths fit more than one window (the grid cannot tell a
/// delay from one N / dx away), dvbt_chan_est_adapt takes the one whose estimate fits
/// their magnitudes best on the symbol just estimated. False (unchanged) when memory runs
/// out or a carrier is out of range.
bool dvbt_chan_est_set_checks(dvbt_chan_estimator* s, const uint16_t* carriers, int count);
/// Sets the filters for the paths of the profile summed since the last call (the
/// smallest delay window that holds every path above its noise, with a margin, and the
/// SNR of the grid), then clears it; nothing while it is empty or when profiling is
/// off. Returns the window's width (fraction of the useful symbol), 0 when unchanged.
float dvbt_chan_est_adapt(dvbt_chan_estimator* s);
/// Delay of the strongest path in samples (negated), or with the profile on that of the
/// middle of the paths' window; *impulse (may be null) gets the impulse-response buffer
/// of N values.
int dvbt_chan_est_delay(dvbt_chan_estimator* s, const sigmd_cf32* h, const sigmd_cf32** impulse);

// ---------------------------------------------------------------------------
// Coarse frequency search: compares the power at known pilot positions with that at
// ordinary positions for every candidate position of carrier 0; or, for pilots that
// keep their value from symbol to symbol, the products of each bin with the previous
// symbol's, summed over the pilots, which echo notches cannot hide.

struct ofdm_coarse_freq_setup {
    int32_t n;
    int32_t pilot_count;
    const uint16_t* pilots;  // FFT bins relative to carrier 0
    int32_t ref_count;
    const uint16_t* refs;
    float threshold;
    int32_t lowest;  // candidate bins of carrier 0
    int32_t highest;
};

struct ofdm_coarse_freq {
    int32_t n;
    int32_t pilot_count;
    uint16_t* pilots;
    int32_t ref_count;
    uint16_t* refs;
    float threshold;
    int32_t lowest;
    int32_t highest;
    sigmd_cf32* sum;       // n
    sigmd_cf32* history;   // 16 x n
    sigmd_cf32* previous;  // n, the last symbol
    int32_t have_previous;
    int32_t coherent;
    int32_t index;
    int32_t fill;
    int32_t best;
    int32_t confirmations;
    float ratio_sum;
    int32_t failed;
};

/// Null for counts or candidates that do not fit the FFT, or no memory.
ofdm_coarse_freq* ofdm_coarse_freq_init(const ofdm_coarse_freq_setup* setup);
void ofdm_coarse_freq_end(ofdm_coarse_freq* s);
/// Searches with the pilots' products from the next symbol on (the pilots keep their
/// values); call before the first search.
void ofdm_coarse_freq_set_coherent(ofdm_coarse_freq* s);
/// One symbol's spectrum (N values, natural order): -1 while undecided, -2 after the
/// tenth failed evaluation, else the bin found for carrier 0.
int ofdm_coarse_freq_search(ofdm_coarse_freq* s, const sigmd_cf32* spectrum);

// ---------------------------------------------------------------------------
// Pilot tracker: frequency and clock steps from the phase change of the continual
// pilots between symbols, MER and noise from their differences.

struct ofdm_pilot_track_setup {
    int32_t n;
    int32_t guard;
    int32_t centre;  // carrier index subtracted before the regression
    int32_t count;
    const uint16_t* positions;  // relative to the first bin handed in
    int32_t half_plane;         // a pilot's sign may flip between symbols
    int32_t mer;
    int32_t pilots_per_window;
    float amplitude;
};

struct ofdm_pilot_track {
    ofdm_pilot_track_setup cfg;
    uint16_t* positions;
    sigmd_cf32* previous;
    uint8_t* skip;
    int32_t have_previous;
    int32_t mer_valid;
    moving_sum signal;
    moving_sum diff;
    moving_sum pilots;
};

/// Null for a count that is not positive or no memory.
ofdm_pilot_track* ofdm_pilot_track_init(const ofdm_pilot_track_setup* setup);
void ofdm_pilot_track_end(ofdm_pilot_track* s);
/// Measures one symbol; freq_step in cycles per sample, clock_step relative; both 0
/// on the first symbol.
void ofdm_pilot_track_update(ofdm_pilot_track* s, float* freq_step, float* clock_step, const sigmd_cf32* base,
                             int shift, float rotation);
/// Returns the MER-valid flag; both outputs 0 when not valid.
int ofdm_pilot_track_get_mer(const ofdm_pilot_track* s, float* mer_db, float* noise);

// ---------------------------------------------------------------------------
// MER accumulator.

/// Where the accumulator hands each report's per-carrier sums and counts: the owner's
/// plot context, which decides whether a plot is due.
struct mer_plot_sink {
    void (*deliver)(mer_plot_sink* sink, const float* sums, const uint16_t* counts, int64_t time, int fft_size,
                    int n);
};

struct mer_acc {
    int32_t period;  // symbols per report, set by the owner; 0 disables
    int32_t n;       // carriers
    mer_plot_sink* plot;  // or null
    int32_t fft_size;
    float* sums;
    uint16_t* counts;
    int32_t valid;
    int32_t counter;
    float mean;
};

/// 0, or -1 when memory runs out.
int mer_acc_init(mer_acc* acc, int n, mer_plot_sink* plot, int fft_size);
void mer_acc_add_symbol(mer_acc* acc, int symbols, int64_t time);
void mer_acc_report(mer_acc* acc, int64_t time);
void mer_acc_end(mer_acc* acc);

/// Squared distance of each cell to the nearest point of the square grid k (0 QPSK,
/// 1 16-QAM, 2 64-QAM, 3 256-QAM, unit mean power) times scale; n a multiple of 4
/// (cells beyond the last group of four are left alone).
void cell_error_power(float* out, const sigmd_cf32* cells, int n, int k, float scale);

namespace sigmd_detail {
/// Slicer constants of grid k: u = v s + 0.5 is kept within [lo, hi], half a
/// spacing beyond the outermost points 1 - 2^k and 2^k.
struct cell_grid {
    float s;
    float lo;
    float hi;
    float s2;
};
cell_grid cell_grid_of(int k);
void cell_error_power_plain(float* out, const sigmd_cf32* cells, int n, int k, float scale);
void cell_error_power_sse2(float* out, const sigmd_cf32* cells, int n, int k, float scale);
}  // namespace sigmd_detail
