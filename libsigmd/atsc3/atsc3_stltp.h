// ATSC 3.0 modulator fed by a studio-to-transmitter tunnel: its parameter block, the
// class descriptor and its public info query.
//
// Each write takes one outer tunnel RTP packet (the payload of one UDP datagram). The
// class reassembles the tunnelled IPv4/UDP/RTP packets, sorts them into frames by their
// RTP timestamp and modulates each frame with the ATSC 3.0 frame builder once the next
// frame's preamble has arrived. Every stream problem is reported as a text.
#pragma once

#include <cstdint>

#include "core/utils.h"
#include "mod/sigmd_mod.h"

/// Receives one error text (NUL-terminated, at most 127 characters).
typedef void (*atsc3_stltp_error_cb)(void* opaque, const char* text);

/// The class's parameter block.
struct atsc3_stltp_params {
    sigmd_mod_header h;  ///< input 7, output 1 or 2, level 5000
    uint8_t nb_outputs;  ///< 1 or 2
    uint8_t bootstrap_first_output_only;
    uint8_t spectral_inversion;
    uint8_t bandwidth;  ///< 0, 1, 2 = 6, 7, 8 MHz
    void* tap_opaque;
    sigmd_trace_cb tap;
    void* error_opaque;
    atsc3_stltp_error_cb error_report;
    int32_t port_group;     ///< inner UDP ports 30000 + 100 x port_group + stream
    int32_t buffer_window;  ///< units of 1024 RTP timestamp ticks; 0 = none
    uint8_t preamble_frequency_interleaver;
    uint8_t preamble_block_interleaver;
    uint8_t bootstrap_test_mode;
    uint16_t bootstrap_q;
    int32_t bootstrap_pn_seed;  ///< negative: the seed of the signalled minor version
    uint8_t bootstrap_num_symb;
    uint8_t bootstrap_custom_data_enable;
    uint16_t bootstrap_custom_data[15];
    uint8_t bootstrap_custom_data_len[15];
    uint8_t parse_only;  ///< check and buffer only; the bandwidth comes from the stream
};

/// What atsc3_stltp_mod_get_info reports.
struct atsc3_stltp_mod_info {
    int32_t tm_data_received;
    int32_t bandwidth_code;
    int64_t frames_processed;
};

/// Fills info from an instance of atsc3_stltp_modulator; does nothing for another class.
void atsc3_stltp_mod_get_info(sigmd_mod_handle* h, atsc3_stltp_mod_info* info);

/// The class descriptor.
extern const sigmd_mod_class atsc3_stltp_modulator;
