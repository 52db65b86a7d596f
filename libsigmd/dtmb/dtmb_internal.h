// DTMB modulator internals shared by its class, FEC and frame sources, and the
// table builders its tests check.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "dsp/fft.h"
#include "dsp/resampler.h"
#include "fec/dtmb_ldpc_parity.h"
#include "mod/sigmd_mod.h"
#include "stream/ts_writer.h"

constexpr int DTMB_BODY = 3780;
constexpr int DTMB_DATA = 3744;
constexpr int DTMB_CODEWORD_BYTES = 936;  // 7488 bits
constexpr int DTMB_MAX_BLOCKS = 5;        // FEC blocks per group
constexpr int DTMB_RAND_TABLE = 2256;
constexpr int DTMB_TI_BRANCHES = 52;
constexpr int DTMB_TI_MEMORY = 954720;    // 1326 x 720 cells
constexpr int DTMB_POINTS = 116;

struct dtmb_context {
    int32_t output_format;
    int32_t code_rate;
    int32_t constellation;
    int32_t interleaver_mode;
    int32_t header_mode;
    int32_t pn_phase_change;
    int32_t carrier_mode;
    int32_t dual_pilot;
    float level;
    void* opaque;
    sigmd_mod_write_cb output_cb;

    int32_t k;             // information circulants
    int32_t parity_lanes;  // 59 - k
    int32_t block_bytes;   // TS bytes per FEC block
    int32_t t;             // FEC blocks per group
    int32_t o;             // frames per group
    int32_t superframe;    // frames per superframe
    int32_t header_len;
    int32_t frame_len;
    int32_t ti_m;
    dtmb_ldpc_parity_fn kernel;

    int32_t block_fill;
    int32_t block_index;
    int32_t rand_pos;
    int32_t frame_in_group;
    int32_t frame_index;  // within the superframe
    int32_t toggle;

    alignas(16) dtmb_ldpc_slot rot[127];
    alignas(16) dtmb_ldpc_slot lanes[59];  // parity lanes, then information lanes
    uint8_t block[752 + 16];
    uint8_t codewords[DTMB_MAX_BLOCKS * DTMB_CODEWORD_BYTES + 16];
    uint8_t rand_table[DTMB_RAND_TABLE];
    uint8_t data[2 * DTMB_DATA];   // the group's data symbol values
    uint8_t body[DTMB_BODY];       // the frame being built
    uint16_t ti_pos[DTMB_TI_BRANCHES];
    uint32_t si_words[64];
    sigmd_cf32 points_sc[DTMB_POINTS];
    sigmd_cf32 points_mc[DTMB_POINTS];
    float header_amp;  // B
    float pilot;       // dual-pilot amplitude, its sign carried over
    uint8_t pn[225 * 119];  // PN strings, stride pn_stride bytes
    int32_t pn_stride;
    int32_t pn_count;

    uint16_t carrier_map[DTMB_BODY];
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<resampler, &resampler_end> rs;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> rs_out;
    sigmd::COwned<int16_t[], &sigmd_free> s16;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> frame;  // frame_len + 1 samples, assembled at frame_off
    int32_t frame_off;
    uint8_t ti_memory[DTMB_TI_MEMORY];
};

// Randomizer and FEC.
/// n bytes of the 1 + x^14 + x^15 sequence from state 0xA9, skipping the first `skip` bytes.
void dtmb_prbs_bytes(uint8_t* out, int n, int skip);
/// The process-wide BCH(762,752) remainder table (entry b = b(x) x^10 mod x^10 + x^3 + 1).
const uint16_t* dtmb_bch_rem_table();
/// The 10 BCH parity bits of a 94-byte message.
uint32_t dtmb_bch_parity(const uint8_t* msg);
/// Randomizes the context's accumulated block in place and advances the position.
void dtmb_randomize(dtmb_context* s, uint8_t* block);
/// One randomized FEC block to a 936-byte codeword.
void dtmb_fec_encode(dtmb_context* s, uint8_t* codeword, const uint8_t* block);

// Frame construction.
/// The process-wide Nordstrom-Robinson code words.
const uint16_t* dtmb_nr_table();
/// The 64 system-information words.
void dtmb_build_si_words(uint32_t* out);
/// Point tables (116 entries) at the given mean amplitude.
void dtmb_build_points(sigmd_cf32* out, double scale);
/// PN strings of a header mode: count strings of bits bits, stride bytes each;
/// returns the count (225, 1 or 200).
int dtmb_build_pn(uint8_t* out, int header_mode, int* stride);
/// PN register start state of frame f of the superframe (PN420, PN945).
uint32_t dtmb_pn_start_state(int header_mode, int f);
/// For each transform input position, the frame-body position it takes (before the
/// FFT's input permutation).
void dtmb_carrier_positions(uint16_t* out);
/// Builds the open-time frame tables; 0, or -1 when memory runs out.
int dtmb_frame_init(dtmb_context* s);
/// Unpacks the group's codewords into data symbol values.
void dtmb_unpack_group(dtmb_context* s);
/// Builds frame number frame_in_group of the group into s->frame + s->frame_off.
void dtmb_build_frame(dtmb_context* s);
