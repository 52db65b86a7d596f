// State of the DVB-T2 modulator class: instance, components, PLP input paths, the
// frame-allocation ring and the L1 buffers.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_l1_decode.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "dvbt2/dvbt2mi_enc.h"
#include "fec/dvbs2fec_enc.h"
#include "mod/sigmd_mod.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

struct t2_enc_component;
struct t2_enc_instance;

/// One interleaving frame of a PLP's FEC-block ring.
struct t2_enc_slot {
    sigmd::COwned<uint8_t[], &sigmd_free> data;  ///< num_blocks BBFRAMEs, or null where nothing is kept
    int32_t count;
    int64_t tto;
    uint32_t iscr;
};

/// Allocation of one T2 frame.
struct t2_enc_frame {
    int32_t sf_idx;
    int32_t l1_change;
    int32_t frame_idx;
    int32_t subslice_interval;
    int32_t type2_start;
    int32_t rf_idx;
    int64_t aux_dyn[15];
    dvbt2_mod_plp_frame* plp;  ///< per PLP {blocks, start}, in the component's frame_plps
};

struct t2_enc_plp {
    t2_enc_component* comp;
    int32_t index;
    dvbt2_plp_params p;
    dvbt2_l1_plp_flags flags;
    int32_t kbch_bytes;
    int32_t n_cells;
    int32_t p_i;
    int32_t n_ti;
    int32_t ccm;
    frac64 rate;  ///< input bytes per second
    int64_t ts_rate;  ///< bit/s
    int32_t bufs_unit;
    int32_t bufs_value;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<bbframe_builder, &bbframe_builder_end> builder;
    sigmd::COwned<gs_framer, &gs_framer_end> framer;
    int32_t inband_bits;
    sigmd::COwned<uint8_t[], &sigmd_free> inband;
    int64_t time;  ///< samples, start of the current interleaving frame
    int32_t plp_frame;
    int32_t slot_frame;
    int32_t slot_sf;
    int64_t tto_base;
    int64_t last_tto;
    uint32_t last_iscr;
    sigmd::MadeArray<t2_enc_slot> ring;
    int32_t ring_size;
    int32_t w_idx;
    int32_t out_idx;
    int32_t alloc_idx;
    int32_t pending;
    int32_t open;
    int32_t block_count;  ///< blocks of the slot being filled
    int32_t static_blocks;
    int32_t ready;  ///< bit 0: no input for the current frame; bit 1: not in the frame
    int32_t lookahead;
};

/// One T2 frame's dynamic L1 as a T2-MI stream gives it.
struct t2_in_copy {
    int32_t l1_change;
    int32_t frame_idx;
    int32_t subslice_interval;
    int32_t type2_start;
    int32_t start_rf;
    int64_t aux_dyn[15];
    sigmd::COwned<dvbt2_mod_plp_frame[], &sigmd_free> plp;
    sigmd::COwned<uint8_t[], &sigmd_free> bits;
    int32_t bits_len;
};

/// A T2 frame or FEF part being received from a T2-MI stream.
struct t2_in_frame {
    int32_t sf_idx;
    int32_t frame_idx;
    int32_t kind;  ///< 0 T2 frame, 1 FEF part
    int32_t complete;
    int32_t bias_cells;
    t2_in_copy copy[3];
    sigmd::COwned<uint8_t[], &sigmd_free> bb;      ///< per PLP num_blocks BBFRAMEs
    sigmd::COwned<int32_t[], &sigmd_free> stored;  ///< per PLP
    sigmd::MadeArray<sigmd::COwned<uint8_t[], &sigmd_free>> inband;  ///< per PLP, null until received
    sigmd::COwned<int32_t[], &sigmd_free> inband_bits;
    uint8_t pre[21];
    sigmd::COwned<uint8_t[], &sigmd_free> config;
    int32_t config_bits;
    sigmd::COwned<uint8_t[], &sigmd_free> ext;
    int32_t ext_bits;
    uint64_t ts_seconds;
    uint32_t ts_subseconds;
    int32_t ts_utco;
    int32_t ts_bandwidth;
    int32_t s1;
    int32_t s2;
    int32_t content;
    int32_t subparts;
};

struct t2_enc_component {
    t2_enc_instance* inst;
    int32_t index;
    dvbt2_component_params c;
    sigmd::COwned<dvbt2_plp_params[], &sigmd_free> plp_params;
    dvbt2_l1_extra extra;
    int32_t direct;
    int32_t n_aux;
    int32_t txsig_cells;
    int32_t txsig_counter;
    int32_t t_f;
    int32_t n_p2;
    int32_t total_cells;
    int32_t l1_cells;
    int32_t l1_post_bits;
    int32_t bias_total;
    int32_t s1;
    int32_t s2;
    frac64 frame_duration;  ///< average seconds per T2 frame
    int64_t fef_a;
    int64_t fef_period;
    int64_t fef_pos;
    // allocation ring
    sigmd::COwned<t2_enc_frame[], &sigmd_free> ring;
    sigmd::COwned<dvbt2_mod_plp_frame[], &sigmd_free> frame_plps;  ///< num_plps for each of ring and copy
    int32_t ring_size;
    int32_t wpos;
    int32_t rpos;
    int32_t ahead;
    int32_t alloc_frame;
    int32_t sf_idx;
    int32_t l1_change;
    int32_t out_frame;
    int32_t l1_lookahead;
    int32_t lookahead_flag;
    // L1
    uint8_t l1_pre[21];
    sigmd::COwned<uint8_t[], &sigmd_free> l1_post;
    sigmd::COwned<uint8_t[], &sigmd_free> l1_ext;
    t2_enc_frame copy[3];
    int32_t pre_reserved;
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> l1_enc;
    sigmd::COwned<uint8_t[], &sigmd_free> scratch;  ///< one BBFRAME with its in-band bits
    int32_t num_plps;
    sigmd::MadeArray<t2_enc_plp> plps;
    sigmd::COwned<dvbt2_mod_state, &dvbt2_mod_end> backend;
    sigmd::COwned<dvbt2_rbm_set, &dvbt2_rbm_end> rbm;
    sigmd::COwned<t2mi_encoder, &t2mi_encoder_end> t2mi;
    t2mi_timestamp ts;
    int32_t l1_first_pending;
    int32_t t2mi_pending;
    // T2-MI input
    sigmd::COwned<t2mi_decoder, &t2mi_decoder_end> dec;
    int32_t configured;
    int32_t in_copies;
    int32_t in_lookahead;
    int32_t future_seen;
    int32_t aligned;
    sigmd::Made<t2_in_frame> entries[16];
    int32_t num_entries;
    int32_t p2_free;
    uint64_t ts_seconds;
    uint32_t ts_subseconds;
    int32_t ts_utco;
    int32_t ts_bandwidth;
    int32_t ts_received;
    int64_t t2mi_errors;
    int64_t l1_changes;
    int64_t t2mi_bbframes_dropped;
    // counters
    int64_t bbframes_dropped;
    int64_t frames_cut;
    int64_t tto_errors;
};

struct t2_enc_instance {
    dvbt2_params p;
    int32_t t2mi_input;
    int32_t ts_synced;
    int32_t t2mi_output;
    int32_t num_components;
    sigmd::Made<t2_enc_component> comp[2];
    sigmd_timed_output out;
    frac64 fs;
    int64_t samples;
};

// dvbt2_enc_l1.cpp
void dvbt2_l1_pre_bytes(t2_enc_component* c, uint8_t* out, int post_size, int post_info_size);
int dvbt2_l1_post_config(const t2_enc_component* c, uint8_t* buf);
int dvbt2_l1_post_dynamic(const t2_enc_component* c, uint8_t* buf, int pos, int copy);
void dvbt2_l1_bias_bits(t2_enc_component* c, uint8_t* pre, uint8_t* post, int bits, int dynamic_parts);
void dvbt2_l1_reserved_search(t2_enc_component* c, uint8_t* pre, uint8_t* post, int bits);
/// Bias balancing and the reserved-value search on the component's L1 buffers as
/// its version and bias_mode ask; the L1-post search only with search_post.
void dvbt2_l1_reserved_bits(t2_enc_component* c, int bits, bool search_post);
void dvbt2_l1_fill_copies(t2_enc_component* c);
void dvbt2_l1_frame_copy(const t2_enc_component* c, t2_enc_frame* dst, const t2_enc_frame* src);
/// L1-pre and L1-post of the frame at the read position into the component's buffers,
/// dynamic parts from copies (first, first + 1 with repetition); the L1-post bits.
int dvbt2_l1_build(t2_enc_component* c, int first_copy);
void L1_prepare_data(t2_enc_component* c);
