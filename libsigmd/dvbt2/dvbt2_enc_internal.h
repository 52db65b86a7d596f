// DVB-T2 modulator internals shared by its source files.
#pragma once

#include "dvbt2/dvbt2_enc.h"

/// Checks one component (mode as for dvbt2_check_params_info); 0 or a negative code.
int dvbt2_check_component(dvbt2_param_info* info, dvbt2_component_params* c, int t2mi_output, int plp_input_mode,
                          int mode);

/// L1-post size in bits with its CRC-32, the L1-post FEC blocks and the L1 cells
/// (pre and post) of a component with n_aux auxiliary streams.
int dvbt2_l1_post_size(const dvbt2_component_params* c, int n_aux, int* bits, int* blocks);

/// T_F in samples.
int dvbt2_frame_samples(const dvbt2_component_params* c);

/// Where the fields of an L1-current payload lie (bit offsets, each byte-aligned).
struct t2mi_l1_fields {
    int32_t config_at;
    int32_t config_bits;
    int32_t dynamic_at;
    int32_t dynamic_bits;
    int32_t ext_at;
    int32_t ext_bits;
};
/// 0, or the payload bits needed at the first length test that fails.
int t2mi_l1_current_fields(const uint8_t* payload, int bits, t2mi_l1_fields* out);

/// Average T2 frame duration in seconds signalled by an L1-current payload, for one
/// RF channel; 0, or -1 when the payload is short or its L1 does not decode.
int t2mi_frame_duration_from_l1(frac64* out, const uint8_t* payload, int bits, int bandwidth);
