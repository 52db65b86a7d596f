// DVB-T2 L1 configuration decoding: the L1-pre bytes and the configurable L1-post
// bits of a T2 frame (as a T2-MI L1-current packet carries them) into a component
// record with its PLP records, and the values the record has no field for.
#pragma once

#include <cstdint>

#include "dvbt2/dvbt2_enc.h"

struct dvbt2_l1_aux {
    uint8_t type;          ///< AUX_STREAM_TYPE
    int32_t private_conf;  ///< AUX_PRIVATE_CONF, 28 bits
};

struct dvbt2_l1_plp_flags {
    uint8_t plp_mode;
    uint8_t static_flag;
    uint8_t static_padding_flag;
};

/// Auxiliary streams and per-PLP mode flags of one component configuration.
struct dvbt2_l1_extra {
    int32_t num_aux;
    uint8_t aux_config_rfu;
    dvbt2_l1_aux aux[15];
    dvbt2_l1_plp_flags plp[255];
};

/// Fills the L1-pre fields of c from the 21 bytes (168 signalling bits, first bit
/// the top bit of byte 0). NUM_RF is not read. Stops, leaving the later fields
/// as they were, at an S1 of 2 or above 4 (nothing is set), at a T2-Lite S2 without
/// FFT size and at GUARD_INTERVAL 7.
void dvbt2_l1_pre_decode(dvbt2_component_params* c, const uint8_t pre[21]);

/// Decodes length bits of configurable L1-post into c and extra; c->num_rf (1..7)
/// and the L1-pre fields must be set, c and extra zeroed otherwise. fef_present is
/// bit 0 of S2. The PLP records are allocated (sigmd_mallocz) into c->plps, and the
/// caller frees them, also after a failure. 0, or -1 for a length that does not
/// match the loops, a bad FEF interval, an invalid PLP, num_rf outside 1..7 or no
/// memory; what was decoded before stays.
int dvbt2_l1_post_config_decode(dvbt2_component_params* c, dvbt2_l1_extra* extra, const uint8_t* bits, int length,
                                int fef_present);
