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
