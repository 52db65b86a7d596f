// Helpers shared inside the ATSC 3.0 modulator and its frame builder: derived values
// of a checked parameter record, baseband packets, L1 bits, coding chains, time
// interleavers, frame timing, bootstrap symbols and carrier maps.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_mod_params.h"
#include "atsc3/atsc3_owned.h"

/// Bits of the L1-Detail signalling (CRC included, a whole number of bytes), or -1
/// when it reaches 65497 bits.
int atsc3_l1_detail_size(const atsc3_mod_params* p);

/// Cells of one FEC block of a PLP (per stream for MIMO PLPs).
int atsc3_fec_block_cells(const atsc3_subframe_params* sf, const atsc3_plp_params* plp);

/// Payload bytes K_bch / 8 of a PLP's baseband packet.
int atsc3_bbp_bytes(const atsc3_plp_params* plp);

/// Output sample rate (16 + N) x 384000 of a bandwidth code 0..2.
inline int64_t atsc3_sample_rate(int bandwidth)
{
    static const int kAtsc3Coef[3] = {2, 5, 8};
    return (16 + kAtsc3Coef[bandwidth]) * 384000LL;
}

/// Row of the preamble-structure table for the preamble settings, or -1.
int atsc3_preamble_structure_index(const atsc3_mod_params* p);

struct crc_engine;

/// CRC engine of the L1 and baseband-packet CRC-32 (x^32 + x^21 + x^16 + x^11 + 1,
/// most significant bit first), or null.
crc_engine* atsc3_crc32_init();
/// The L1 CRC: register all ones at the start, no final inversion.
uint32_t atsc3_crc32(const crc_engine* crc, const uint8_t* data, int length);

/// What one frame signals of a PLP.
struct atsc3_plp_frame {
    int32_t start;
    int32_t size;
    uint16_t fec_block_start;  ///< no time interleaving; 32767 = none
    int32_t cti_fec_block_start;
    uint16_t cti_start_row;
    uint16_t hti_blocks[16];  ///< FEC blocks of each TI block of the delay line
};

/// Per-frame values of the L1 signalling.
struct atsc3_frame_values {
    int64_t samples;  ///< output samples since open at the frame's start
    int32_t preamble_symbols;
    int32_t l1d_bits;   ///< L1-Detail size, CRC included
    int32_t l1d_cells;  ///< L1-Detail cells
    int32_t excess;     ///< excess samples per data symbol (time-aligned frames)
    uint32_t time_sec;  ///< signalled time
    uint32_t time_nsec;
    const int32_t* sbs_null_cells;         ///< per subframe
    const atsc3_plp_frame* const* plps;    ///< per subframe, per PLP
};

/// The 200 L1-Basic bits with their CRC (25 bytes).
void atsc3_l1_basic_bits(uint8_t* out, const atsc3_mod_params* p, const atsc3_frame_values* f, const crc_engine* crc);
/// The L1-Detail bits (f->l1d_bits, a whole number of bytes) with their CRC.
void atsc3_l1_detail_bits(uint8_t* out, const atsc3_mod_params* p, const atsc3_frame_values* f, const crc_engine* crc);

/// Baseband packets of one PLP from read_input.
struct atsc3_bbp_source {
    atsc3_read_input_cb read_input;
    void* read_opaque;
    sigmd_trace_cb tap;
    void* tap_opaque;
    const atsc3_input_time* time;  ///< the frame being built
    int32_t input_id;
    int32_t global_index;
    int32_t length;  ///< K_bch / 8
    uint8_t raw;
    uint8_t counter_mode;
    uint32_t period, first, end, count;
    uint16_t counter;
    uint8_t* in;  ///< ATSC3_INPUT_BUFFER bytes
    int32_t fill, pos;
};
constexpr int ATSC3_INPUT_BUFFER = 65802;

/// 0, or -1 when memory runs out.
int atsc3_bbp_init(atsc3_bbp_source* s, const atsc3_plp_params* plp, int global_index, int length);
void atsc3_bbp_end(atsc3_bbp_source* s);
/// Builds packets until one of the kept range and copies its length bytes to dst.
uint8_t* atsc3_bbp_next(atsc3_bbp_source* s, uint8_t* dst, int length);

#include "atsc3/atsc3_tables.h"
#include "fec/bch.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"

/// Coding resources of a frame builder: the random-bit table (the first 65535 bytes of
/// the 8-VSB data-randomizer sequence), the LDPC and BCH encoders, the CRC engine, the
/// constellations and two code-word buffers.
struct atsc3_fec_ctx {
    atsc3_buf<uint8_t> rand;
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> enc;
    sigmd::COwned<bch_enc, &bch_enc_end> bch168;
    sigmd::COwned<bch_enc, &bch_enc_end> bch192;
    sigmd::COwned<crc_engine, &crc_end> crc;
    atsc3_const_tables ct;
    atsc3_buf<uint8_t> word;
    atsc3_buf<uint8_t> scratch;
    atsc3_buf<uint8_t> bits;
    sigmd_trace_cb tap;
    void* tap_opaque;
};
constexpr int ATSC3_RAND_BYTES = 65535;

/// 0, or -1 when memory runs out (what was built stays with the record, which owns it).
int atsc3_fec_ctx_init(atsc3_fec_ctx* c);
/// Empties the record.
void atsc3_fec_ctx_end(atsc3_fec_ctx* c);
/// A context made and initialised in one step, or null when memory runs out.
sigmd::Made<atsc3_fec_ctx> atsc3_fec_ctx_make();

/// One FEC block of a PLP from its baseband packet (K_bch / 8 bytes): scrambling, outer
/// code, LDPC, bit interleaving and mapping; 16200 << (2 x long) / bits-per-cell cells.
/// Each stage goes to tap with the PLP's global index.
void atsc3_plp_encode_block(atsc3_fec_ctx* c, const atsc3_plp_params* plp, int global_index, const uint8_t* bbp,
                            sigmd_cf32* cells);

/// The cells of L1-Basic (basic 1, 200 bits) or L1-Detail (its blocks); returns the count.
int atsc3_l1_encode(atsc3_fec_ctx* c, const uint8_t* bits, int size_bits, int basic, int mode, sigmd_cf32* cells);

/// n cells (n a multiple of 4) of a constellation and rate from the random-bit table,
/// from bit (index x bits per cell) mod 524280.
void gen_random_qam(const atsc3_fec_ctx* c, sigmd_cf32* out, int n, int mod, int rate, int64_t index);

/// Convolutional time interleaver: branch b of rows delays by b cells (or cell pairs) of
/// its own; the branch advances with every cell.
struct atsc3_cti {
    int32_t rows;
    int32_t streams;  ///< 1 single cells, 2 MIMO pairs
    int32_t branch;
    int32_t* pos;       ///< per branch
    sigmd_cf32* mem;    ///< branch b at offset streams x b(b-1)/2
};
/// Delay lines filled with random cells of the PLP's constellation; 0 or -1 (memory).
int atsc3_cti_init(atsc3_cti* t, const atsc3_fec_ctx* c, int rows, int streams, int mod, int rate);
/// n cells (pairs) in place.
void atsc3_cti_run(atsc3_cti* t, sigmd_cf32* cells, int n);
void atsc3_cti_end(atsc3_cti* t);

/// One TI block of the hybrid interleaver: n FEC blocks of v cells (streams per cell),
/// through the cell interleaver (perm null: none; block k uses offsets[k]) and the
/// twisted block interleaver of nmax columns, into out (n x v cells).
void atsc3_hti_block(sigmd_cf32* out, sigmd_cf32* blocks, int n, int nmax, int v, int streams, const uint16_t* perm,
                     const uint16_t* offsets);

/// Frame timing of a checked record with its preamble symbol count.
struct atsc3_frame_timing {
    int64_t needed;       ///< samples the symbols need
    int64_t samples;      ///< samples of a frame
    double duration_ms;
    int32_t excess;       ///< excess samples per data symbol (time-aligned)
    int32_t remainder;    ///< left after the last symbol
    int32_t min_time_code;
};
void atsc3_compute_timing(atsc3_frame_timing* t, const atsc3_mod_params* p, int preamble_symbols);

/// Values (and bit counts) of bootstrap symbols 1 .. bootstrap_num_symb - 1.
void atsc3_bootstrap_values(uint16_t* values, uint8_t* bits, const atsc3_mod_params* p, int min_time_code);

/// The signalled time: a base set at open (or by a pending time) plus the time since open.
struct atsc3_clock {
    int64_t base_sec;
    int64_t base_nsec;
    int32_t pending;
    int32_t pending_sec;
    int32_t pending_nsec;
};
void atsc3_clock_init(atsc3_clock* c, uint32_t sec, uint32_t nsec);
/// The time of a frame starting samples after open; consumes a pending time.
void atsc3_clock_frame(atsc3_clock* c, int64_t samples, int64_t fs, uint32_t* sec, uint32_t* nsec);

struct fft_context;

/// Bootstrap symbols at 6.144 MHz: 3072 samples each (C-A-B first, then B-C-A).
struct atsc3_bootstrap {
    fft_context* ifft;
    sigmd_cf32 zc[749];
    uint8_t* pn;  ///< 65535 bits of the minor version's PN register
    float amp;
    sigmd_cf32* a;  ///< useful part and spectrum, 2048 samples each
};
constexpr int ATSC3_BS_SYMBOL = 3072;
/// 0, or -1 when memory runs out.
int atsc3_bootstrap_init(atsc3_bootstrap* b, int q, uint16_t seed, float level);
/// n symbols into out (n x 3072 samples); symbols 1..n-1 carry values[k-1] of bits[k-1]
/// bits in their cyclic shift; the last symbol is phase-inverted.
void atsc3_bootstrap_symbols(atsc3_bootstrap* b, sigmd_cf32* out, int n, const uint16_t* values, const uint8_t* bits);
void atsc3_bootstrap_end(atsc3_bootstrap* b);

/// Carrier geometry of one symbol type: the first preamble symbol, further preamble
/// symbols, or the data and boundary symbols of a subframe.
struct atsc3_symbol_geom {
    int32_t fft, cred, noc, offset;
    int32_t dx, dy;  ///< dy 0 for preamble symbols
    atsc3_buf<uint16_t> cp;
    int32_t cp_base, cp_total;
    float a_sp, a_cp;
    int32_t tone_reservation;
    int32_t n_data;  ///< data cells of an ordinary (or preamble) symbol
    int32_t n_sbs;   ///< data cells of a boundary symbol
};
constexpr float ATSC3_CP_AMPLITUDE = 2.6668589f;
/// pattern -1: a preamble symbol type of spacing dx; 0, or -1 when memory runs out.
int atsc3_geom_init(atsc3_symbol_geom* g, int fft, int cred, int pattern, int dx, float boost_db, int tone_reservation,
                    int pilot_boost);
void atsc3_geom_end(atsc3_symbol_geom* g);

/// Symbol kinds of atsc3_place_carriers.
enum { ATSC3_SYM_PREAMBLE = 1, ATSC3_SYM_DATA = 2, ATSC3_SYM_BOUNDARY = 3 };
/// Fills the noc carriers of one symbol: pilots from the reference bits prbs, reserved
/// tones zero, the data cells (n_data, or n_sbs for a boundary symbol) in the remaining
/// positions, through the frequency-interleaver addresses fi (null: in carrier order)
/// XOR fi_offset: data position j takes cell H(j), or with fi_scatter cell j goes to
/// position H(j). used is scratch of noc bytes. l counts the symbols of the subframe.
void atsc3_place_carriers(const atsc3_symbol_geom* g, int kind, int l, const sigmd_cf32* data, const uint8_t* prbs,
                          const uint16_t* fi, int fi_offset, int fi_scatter, sigmd_cf32* out, uint8_t* used);
/// The same for stream 0 or 1 of a two-stream symbol (stream -1: one stream), with the
/// two-stream pilot encoding: null pilots, or inverted pilots of stream 1.
void atsc3_place_carriers_stream(const atsc3_symbol_geom* g, int kind, int l, int stream, int null_pilots,
                                 const sigmd_cf32* data, const uint8_t* prbs, const uint16_t* fi, int fi_offset,
                                 int fi_scatter, sigmd_cf32* out, uint8_t* used);

/// n cells (2n for two streams) of +1 (bit 0) or -1 (bit 1) from the random-bit table,
/// from bit start (2 x start for two streams) mod 524280.
void atsc3_prbs_bpsk_cells(const atsc3_fec_ctx* c, sigmd_cf32* out, int n, int streams, int64_t start);

/// MISO response of one output: filter miso (1: 64 taps, 2: 256 taps) of miso_m
/// transmitters, the output's index; zero-filled to fft_size, transformed, each bin of
/// unit magnitude. 0, or -1 when memory runs out.
int atsc3_miso_response(sigmd_cf32* out, int fft_size, int miso, int miso_m, int index);

/// Adds the transmitter-ID chips (0/1, 8191) at injection level code 1..13 to the real
/// parts of a first preamble symbol (guard included): 1, 2 or 4 repetitions for FFT
/// code 0, 1, 2, every odd one inverted. n samples are available.
void atsc3_txid_inject(sigmd_cf32* samples, int n, const uint8_t* chips, int fft, int level_code, float level);

/// count values of the bit-reversed counter over ceil(log2 n) bits below n, from 0.
void atsc3_bitrev_values(uint16_t* out, int n, int count);

// Frame builder.

/// Next baseband packet of a PLP: length bytes into dst; returns dst.
typedef uint8_t* (*atsc3_packet_source_cb)(void* source, void* plp_state, uint8_t* dst, int length);

/// What the builder is configured with: the checked record with its layout, the
/// outputs, the recorder and the packet source.
struct atsc3_mod_config {
    int32_t output_format;
    float level;
    void* out_opaque;
    sigmd_mod_write_cb out_cb;
    void* tap_opaque;
    sigmd_trace_cb tap;
    void* source;
    atsc3_packet_source_cb get_bbframe_buf;
    const atsc3_mod_params* params;
    const atsc3_alloc_info* layout;
    int32_t l1_detail_bits;
    void* const* plp_states;  ///< per PLP over all subframes, handed to the packet source
};

/// One frame's signalling handed to the builder.
struct atsc3_frame_signalling {
    uint16_t bs_values[15];
    uint8_t bs_bits[15];
    const uint8_t* l1_basic;   ///< 25 bytes
    const uint8_t* l1_detail;  ///< l1_detail_bits / 8 bytes
    const atsc3_plp_frame* const* plps;  ///< per subframe, per PLP
};

struct atsc3_mod;
/// A builder, or null when memory runs out or the record asks for what it does not build.
atsc3_mod* atsc3_mod_init(const atsc3_mod_config* cfg);
/// Builds and delivers one frame.
void atsc3_mod_frame(atsc3_mod* m, const atsc3_frame_signalling* sig);
void atsc3_mod_end(atsc3_mod* m);
