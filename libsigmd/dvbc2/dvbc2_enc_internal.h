// DVB-C2 modulator state shared by the instance code and the frame builder.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/owned.h"
#include "dsp/fft.h"
#include "dsp/ofdm_output.h"
#include "dvbc2/dvbc2_enc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

struct dvbc2_mod;
struct dvbc2_slice;

/// One queued BBFRAME of a paced PLP.
struct dvbc2_queued_frame {
    double time;
    dvbc2_modcod_entry modcod;
    int64_t counts;
    std::vector<uint8_t> bytes;
};

struct dvbc2_plp {
    dvbc2_slice* slice = nullptr;
    dvbc2_mod* mod = nullptr;
    dvbc2_plp_params p{};
    int32_t plp_start = 0;
    int32_t no_data = 0;
    int32_t active = 1;
    int32_t stream = -1;
    dvbc2_plp* owner = nullptr;  ///< the first PLP of a bundled identifier, or this
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<bbframe_builder, &bbframe_builder_end> builder;
    sigmd::COwned<gs_framer, &gs_framer_end> framer;
    std::vector<uint8_t> gse_frame;
    int32_t fill_mode = 0;
    std::deque<dvbc2_queued_frame> fifo;
    double packet_period = 0;  ///< 4K-clock samples per 188-byte packet
    int64_t packets = 0;
    double input_time = 0;
    int32_t issy_state = 0;  ///< frames of this C2 frame with their BBHEADER rebuilt
    int64_t bufstat_min = 0, bufstat_max = 0;
    // MODCOD schedule
    int32_t modcod_pos = 0;
    int32_t modcod_used = 0;

    bool is_ts() const { return p.payload_type == 3; }
    dvbc2_modcod_entry current_modcod() const;
    /// Counts one frame sent with the current MODCOD; returns 1 when the entry changed.
    int advance_modcod();
};

struct dvbc2_slice {
    dvbc2_mod* mod = nullptr;
    dvbc2_dslice_params p{};
    int32_t no_data = 0;
    int32_t active = 1;
    int32_t gap = 0;
    int32_t index = 0;
    std::vector<std::unique_ptr<dvbc2_plp>> plps;
    // cell map
    int32_t nb_carriers = 0;
    int32_t nb_symbols = 0;
    int32_t period_cells = 0;
    sigmd::COwned<uint16_t, &sigmd_free> table;
    // cell buffer
    std::vector<sigmd_cf32> cells;
    int64_t cells_written = 0;
    double time_base = 0;
    double time_per_cell = 0;
    int32_t last_served = -1;
    int32_t header_skip = 0;  ///< FECFrames still to come without a header
    uint32_t prbs = 31;
    uint32_t prbs_bits = 0;
    int32_t prbs_left = 0;

    double time() const { return double(cells_written) * time_per_cell + time_base; }
    int first_carrier(int start_frequency, int dx) const { return start_frequency + dx * (p.tune_pos + p.offset_left); }
};

/// A deep copy of one L1 update.
struct dvbc2_update_copy {
    struct slice_entry {
        int32_t on = 0, offset_left = 0, offset_right = 0;
        std::vector<int32_t> plp_on;
    };
    int32_t frames = 1, flag = 0;
    std::vector<slice_entry> slices;
};

struct dvbc2_mod {
    // settings
    int32_t output_format = 1;
    float level = 0;
    void* out_opaque = nullptr;
    sigmd_mod_write_cb write_cb = nullptr;
    void* trace_opaque = nullptr;
    sigmd_trace_cb trace_cb = nullptr;
    void* gse_opaque = nullptr;
    sigmd_gse_read_cb gse_read_cb = nullptr;
    int32_t bandwidth_mhz = 8;
    int32_t network_id = 0, c2_system_id = 0;
    int32_t start_frequency = 0;
    int32_t u = 0;  ///< first generated carrier
    int32_t guard_interval = 0, dx = 24, w = 3408, width = 3408;
    int32_t nb_dslices = 0;
    std::vector<dvbc2_notch_params> notches;
    int32_t reserved_tones = 0;
    int32_t l1_tail_flag = 0, l1_tail_value = 0, l1_ti_mode = 0;
    int32_t change_counter = 0;
    int32_t closing_pilot = 1;
    // from the check
    int32_t fft = 4096, guard_len = 32, first_fft_carrier = 0, centre = 0;
    double clock = 0;         ///< 4K clock in Hz
    double symbol_time = 0;   ///< S, in 4K-clock samples
    // slices and streams
    std::vector<std::unique_ptr<dvbc2_slice>> slices;  ///< configured first, then gap slices
    std::vector<dvbc2_plp*> streams;                   ///< TS input streams
    std::vector<dvbc2_plp*> gse_plps;
    std::vector<dvbc2_update_copy> updates;
    int32_t next_update = 0;
    // tables and engines
    uint8_t bb_prbs[7274];
    uint32_t dummy_table[256];
    std::vector<sigmd_cf32> pam[9];       ///< per bits per axis 1..8
    std::vector<sigmd_cf32> qam[8];       ///< cell word to point, per modulation 0 (QPSK) .. 7
    sigmd::COwned<uint8_t, &sigmd_free> pilot_w, pilot_pn, pilot_seq;
    uint16_t* fi_preamble[2] = {nullptr, nullptr};
    uint16_t* fi_data[2] = {nullptr, nullptr};
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> enc;
    sigmd::COwned<fft_context, &fft_end> ifft;
    sigmd::COwned<ofdm_output, &ofdm_output_end> output;
    int32_t rot_phase = 0, rot_step = 0, rot_period = 1;
    float a = 0;  ///< data-cell amplitude
    // buffers
    std::vector<uint8_t> codeword;
    std::vector<uint32_t> planes;
    std::vector<uint8_t> words;
    std::vector<sigmd_cf32> carriers, work, fft_buf;
    std::vector<uint8_t> frame_buf;
    std::vector<uint8_t> samples;
    // counters
    int32_t symbol_index = 0;
    int32_t output_flag = 0;
    int64_t overflows = 0, underflows = 0;

    ~dvbc2_mod();
};

// Frame builder (dvbc2_enc_frame.cpp)
void dvbc2_trace(const dvbc2_mod* s, int event, int id, const void* data, int count, int kind, int first);
/// Appends one FECFrame (frame null: a dummy group) to the slice and emits the
/// symbols that are then complete; frame is scrambled in place.
int dvbc2_modulate_fecframe(dvbc2_slice* ds, uint8_t* frame, int plp_id, const dvbc2_modcod_entry& m);
/// Constellation tables and the dummy-cell PRBS table of the instance (a set).
void dvbc2_build_tables(dvbc2_mod* s);
/// Switches to the next L1 update (cyclically) and covers the freed spectrum; 0 or -1.
int dvbc2_apply_l1_update(dvbc2_mod* s);
/// Bits of L1 part 2 as the instance signals it now (CRC included), MSB first.
int dvbc2_modulate_l1_part2(const dvbc2_mod* s, std::vector<uint8_t>& bits);
