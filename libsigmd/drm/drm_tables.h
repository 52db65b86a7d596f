// DRM tables of the transmission frame: OFDM geometry and carriers per robustness
// mode and spectrum occupancy, reference cells and their phases, FAC positions,
// puncturing, code rates and interleaver parameters. Modes 0..4 = A..E.
#pragma once

#include <cstdint>

struct drm_mode_info {
    int32_t tu;  ///< transform size at 48 kHz
    int32_t tg;  ///< guard samples at 48 kHz
    int32_t symbols;
    int32_t frames;       ///< per super frame
    int32_t sdc_symbols;  ///< symbols of frame 0 that carry the SDC
};

struct drm_spectrum {
    int32_t valid;
    int32_t k_min;
    int32_t k_max;
    int32_t n_mux;  ///< MSC cells per multiplex frame
    int32_t n_l;    ///< dummy cells per super frame
    int32_t n_sdc;  ///< SDC cells per super frame
    int32_t boosted[4];  ///< gain references of amplitude 2
};

struct drm_ref_cell {
    int16_t k;
    int16_t phase;  ///< of 1024
};

struct drm_gain_pattern {
    int32_t x, y, k0;
};

/// Puncturing of one code rate: rx input bits per period, ry bits sent; bits[b][j]
/// sends mother-code output b for input bit j of the period.
struct drm_puncture {
    int32_t rx;
    int32_t ry;
    uint8_t bits[6][8];
};

/// Code rates (indexes into drm_punctures) of up to three levels and their lcm of RY.
struct drm_level_rates {
    int32_t rate[3];
    int32_t ry_lcm;
};

/// Hierarchical 64-QAM: the SPP rates of a protection level (HMsym R1, R2; HMmix R0 Im,
/// R1 Re, R1 Im, R2 Re, R2 Im) and their lcm of RY.
struct drm_hm_rates {
    int32_t rate[5];
    int32_t ry_lcm;
};

/// One coded stream of a hierarchical mapping, in coding order: the level it feeds,
/// the axis (0 both, 1 I, 2 Q), its bits per cell, whether it is the very strongly
/// protected part, its rate column (0 the VSPP rate, else 1 + index into
/// drm_hm_rates::rate) and its bit-interleaver parameter.
struct drm_hm_row {
    int32_t level, axis, f, vspp, rate_col, t0;
};

struct drm_sdc_coding {
    int32_t qam;  ///< 4 or 16
    drm_level_rates rates;
};

extern const drm_mode_info drm_modes[5];
extern const drm_spectrum drm_spectra[5][6];
extern const int16_t drm_unused_carriers[5][4];  ///< count, then carriers
extern const drm_ref_cell drm_freq_refs[5][3];
extern const int32_t drm_freq_ref_count[5];
extern const drm_ref_cell drm_time_refs[5][21];
extern const int32_t drm_time_ref_count[5];
extern const drm_gain_pattern drm_gain_patterns[5];
/// Modes A..D, [n = s mod y][m = s / y].
extern const int16_t drm_gain_w[4][5][12];
extern const int16_t drm_gain_z[4][5][12];
extern const int16_t drm_gain_q[4];
/// Mode E, [n][m].
extern const int16_t drm_gain_e_r[4][10];
extern const int16_t drm_gain_e_z[4][10];
extern const int16_t drm_gain_e_q[4][10];
/// k, phase in symbol 4 of frame 0, phase in symbol 39 of frame 3.
extern const int16_t drm_afs_cells[54][3];
/// FAC carriers of symbol s of mode m: drm_fac_carriers[drm_fac_index[m][s] .. [s + 1]).
extern const int16_t drm_fac_carriers[];
extern const int16_t drm_fac_index[5][41];
extern const drm_puncture drm_punctures[15];
/// [r_p][output b][tail bit j].
extern const uint8_t drm_tail_patterns[12][6][6];
extern const drm_level_rates drm_msc_64qam[4];
extern const drm_level_rates drm_msc_16qam[2];
extern const drm_level_rates drm_msc_16qam_e[4];
extern const drm_level_rates drm_msc_4qam_e[4];
extern const int32_t drm_msc_vspp[4];
extern const drm_hm_rates drm_msc_hmsym[4];
extern const drm_hm_rates drm_msc_hmmix[4];
/// [0 HMsym (code 2), 1 HMmix (code 1)].
extern const drm_hm_row drm_hm_rows[2][6];
extern const int32_t drm_hm_row_count[2];
/// [mode group: 0 A..D, 1 E][SDC mode].
extern const drm_sdc_coding drm_sdc_codings[2][2];
extern const int16_t drm_bit_t0_16qam[2];
extern const int16_t drm_bit_t0_64qam[3];
extern const int16_t drm_bit_t0_4qam;
extern const int16_t drm_fac_t0;
extern const int16_t drm_cell_t0;
