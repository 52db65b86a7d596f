// CMMB modulator internals shared by its class, channel coding and slot sources, and
// the entries its tests reach.
#pragma once

#include <cstdint>

#include "cmmb/cmmb_mod.h"
#include "cmmb/cmmb_tables.h"
#include "core/owned.h"
#include "dsp/fft.h"
#include "dsp/ofdm_output.h"
#include "fec/rs.h"
#include "stream/ts_writer.h"

constexpr int CMMB_SYMBOLS = 53;
constexpr int CMMB_CODEWORD = 9216;

struct cmmb_context;

struct cmmb_mf_config {
    cmmb_context* ctx;
    int32_t bytes;  // A, per CMMB frame
    int32_t slot_count;
    uint8_t slots[40];
    int32_t modulation;  // 0 BPSK, 1 QPSK, 2 16QAM
    int32_t rate;        // 0 1/2, 1 3/4
    int32_t interleaver;
    int32_t rs_mode;
    int32_t scrambling;
    int32_t k;
    int32_t m;
    int32_t info_bits;
    int32_t km;
    int32_t block;  // 240 M
    int32_t blocks;
    int32_t acc_pos;
    int32_t read_pos;
    sigmd::COwned<uint8_t[], &sigmd_free> acc;
    sigmd::COwned<uint8_t[], &sigmd_free> out;
};

struct cmmb_context {
    int32_t output_format;
    void* opaque;
    sigmd_mod_write_cb output_cb;
    float level;  // output_level x sqrt(N / used)
    int32_t bandwidth_mode;
    int32_t pid;
    uint8_t txid_area;
    uint8_t txid_local;
    // Mode constants.
    int32_t shift;  // 0 8 MHz, 2 2 MHz
    int32_t n;
    int32_t used;
    int32_t data_cells;
    int32_t codewords;  // per slot and plane
    int32_t window;
    int32_t guard;
    int32_t txid_n;
    int32_t txid_guard;
    int32_t sync_n;
    cmmb_tables tables;

    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    int32_t pending;  // multiplex frame number, -1 when none
    sigmd::COwned<uint8_t[], &sigmd_free> pending_data;
    int32_t pending_chunks;
    int32_t slots_used;
    int32_t started;
    sigmd::COwned<rs_codec, &rs_end> rs[3];
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<fft_context, &fft_end> fft_txid;
    sigmd::COwned<fft_context, &fft_end> fft_sync;
    sigmd::COwned<ofdm_output, &ofdm_output_end> out;
    sigmd::COwned<uint8_t[], &sigmd_free> codeword_buf;  // codewords x 9216
    sigmd::COwned<uint8_t[], &sigmd_free> planes;        // 4 x codewords x 9216
    sigmd::COwned<uint8_t[], &sigmd_free> scratch;       // LDPC stage work, 9216
    cmmb_mf_config mf[41];
    // Point tables, 4 entries (one per scrambling multiplier) per point.
    sigmd_cf32 scattered_pts[4];
    sigmd_cf32 pilot_pts[8];
    sigmd_cf32 qpsk_pts[16];
    sigmd_cf32 qam16_pts[64];
    uint8_t sync_bits[1536];
    sigmd::COwned<uint8_t[], &sigmd_free> scrambling[8];  // 53 x used values 0..3
    uint8_t cell_type[2][3076];  // by symbol parity: 0 data, 1 continual, 2 scattered
    sigmd::COwned<sigmd_cf32[], &sigmd_free> cells;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> bins;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> time;
    sigmd::COwned<uint8_t[], &sigmd_free> sample_out;
};

/// Opens with the given tables (which must outlive the instance).
void* cmmb_open_with_tables(const void* params, const cmmb_tables* tables);
/// Configures a multiplex-frame record; 0, or -1 (record cleared) when the byte count
/// does not fit the parameters.
int cmmb_configure_mf(cmmb_context* s, int index, int bytes, int slot_count, const uint8_t* slots, int modulation,
                      int rate, int interleaver, int rs_mode, int scrambling);
/// Codes a multiplex frame and emits its slots.
void cmmb_encode_mf(cmmb_context* s, int index, const uint8_t* payload);
/// One codeword (one bit per byte) of information bits.
void cmmb_ldpc_encode(uint8_t* codeword, const uint8_t* info, int rate, uint8_t* scratch);
/// The eight scrambling sequences' generator: n values from a start value.
void cmmb_scrambler_sequence(uint8_t* out, int n, uint32_t start);
/// The 1536 bits of the synchronisation symbol.
void cmmb_sync_prbs(uint8_t* out);
/// Builds the slot tables (points, sequences, cell types); 0 or -1.
int cmmb_slot_init(cmmb_context* s);
/// One time slot: beacon and 53 data symbols from the slot's bit planes.
void cmmb_emit_slot(cmmb_context* s, const cmmb_mf_config* c, int slot, const uint8_t* planes, uint16_t word);
