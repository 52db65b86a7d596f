// DVB-S2/S2X modulator instance: what the input stages fill and the PL framer reads.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "dsp/fft.h"
#include "dsp/resampler.h"
#include "dvbs2/cid_gen.h"
#include "dvbs2/dvbs2_mod.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

/// Output kinds, the rows of the mapping-kernel table.
enum { DVBS2_OUT_INDEX = 0, DVBS2_OUT_FLOAT = 1, DVBS2_OUT_S16 = 2 };

/// Longest PL frame in symbols (VL-SNR frame with the extended header).
constexpr int DVBS2_MAX_FRAME_SYMBOLS = 33372;
/// Largest N_ldpc in bytes, plus the byte a last symbol may reach into.
constexpr int DVBS2_CODEWORD_BYTES = 8100 + 1;
constexpr int DVBS2_SYNC_RING_BYTES = 14572;
constexpr int DVBS2_RECORD_BYTES = 7282;
constexpr int DVBS2_MAX_DFL = 58112;
constexpr int DVBS2_SHAPED_SAMPLES = 356096 / 8;

struct dvbs2_cs16 {
    int16_t re;
    int16_t im;
};

struct dvbs2_mod;

/// Maps count data symbols from symbol position start of data (column_len symbols
/// per interleaver column) through table, rotating by the scrambling bytes; returns
/// the bytes written.
typedef int (*dvbs2_map_kernel)(void* out, int count, const uint8_t* data, int start, int column_len,
                                const uint8_t* column_order, const void* table, const uint8_t* scrambling);

/// Rows: output kind; columns: constellation type 0..7. Null where the index
/// outputs have no table (64, 128, 256APSK).
extern const dvbs2_map_kernel dvbs2_map_kernels[3][8];

/// The float kernels' groups of eight symbols for B = 3..5 bits a symbol (AVX2):
/// column c's bits start at bit shift[c] of columns[c]; returns the symbols mapped.
template <int B>
int dvbs2_map_groups_avx2(sigmd_cf32* out, int count, const uint8_t* const* columns, const int* shift,
                          const sigmd_cf32* table, const uint8_t* scrambling, const uint64_t* spread);

struct dvbs2_mod {
    int32_t input_mode;
    void* opaque;
    sigmd_mod_write_cb output_cb;
    int32_t extended_plh;
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> fec;
    float level;
    int32_t kind;
    int32_t pack4;  ///< format 6: two indexes per byte
    int32_t unit_bytes;
    uint8_t plh_xor_mask[12];
    uint8_t scrambling[DVBS2_MAX_FRAME_SYMBOLS];
    sigmd::COwned<sigmd_cf32[], &sigmd_free> point_table;  ///< float IQ: rotated and scaled points
    sigmd::COwned<dvbs2_cs16[], &sigmd_free> s16_table;    ///< int16 IQ
    sigmd::COwned<uint8_t[], &sigmd_free> index_table;     ///< index outputs
    int32_t type_offset[7];    ///< of the S2X table, in points
    int32_t dummy_pattern;
    int32_t vlsnr_alt_pls;
    void* data_opaque;
    int32_t data_arg;
    sigmd_gse_read_cb data_cb;
    int32_t symbol_rate;
    sigmd::COwned<cid_gen, &cid_gen_end> cid;
    int32_t cid_only;
    sigmd::COwned<resampler, &resampler_end> shaper;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> shaped;
    sigmd::COwned<uint8_t[], &sigmd_free> out;
    sigmd::COwned<uint8_t[], &sigmd_free> staging;  ///< format 6: one index per byte before packing
    uint64_t symbols_out;
    int32_t index_offset;
    uint8_t codeword[DVBS2_CODEWORD_BYTES];
    uint8_t punctured[2 * DVBS2_CODEWORD_BYTES];

    // Input modes 0 and 3.
    int32_t modcod;
    int32_t pilots;
    sigmd::COwned<uint8_t[], &sigmd_free> bbframe;
    int32_t bbframe_len;  ///< bytes in mode 0, bits in mode 3
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<gs_framer, &gs_framer_end> gse;
    // Mode 0 adaptation.
    int32_t ts_ready;
    int32_t rolloff;
    int32_t syncd;
    int32_t fill;
    int32_t crc;
    int32_t ro_toggle;
    // Modes 1 and 2.
    sigmd::COwned<uint8_t[], &sigmd_free> ring;
    int32_t ring_pos;
    int32_t ring_fill;
    int32_t locked;
    uint64_t discarded;
    sigmd::COwned<uint8_t[], &sigmd_free> record;
    int32_t record_fill;
    int32_t expected;
    int32_t prefix_len;
    int32_t min_prefix;
    int32_t previous_counter;
};

/// Builds and emits one PL frame; MODCOD 0 and 129 ignore bbframe.
void dvbs2_modulate_frame(dvbs2_mod* m, int modcod, int pilots, const uint8_t* bbframe);
/// Header bits (one per byte) to pi/2-BPSK symbols without scrambling; phase 1 turns
/// every symbol by 90 degrees.
int dvbs2_map_pi2bpsk(dvbs2_mod* m, uint8_t* out, const uint8_t* bits, int count, int phase);
/// Symbol i = QPSK point pattern[i & 3] rotated by scrambling[i].
int dvbs2_map_fixed(dvbs2_mod* m, uint8_t* out, int count, const uint8_t* scrambling, const uint8_t pattern[4]);
/// The 900-symbol VL-SNR header of row (0..12).
int dvbs2_vlsnr_header(dvbs2_mod* m, uint8_t* out, int row);
/// Tables of the instance's output kind; 0, or -1 when memory is short.
int dvbs2_build_mapping_tables(dvbs2_mod* m, int unit_outer_radius);
/// The table block of (type, variant) for the output kind, or null without one.
const void* dvbs2_table_block(const dvbs2_mod* m, int type, int variant);
/// The shared baseband-scrambling bytes (58192 bits of 1 + x^14 + x^15).
const uint8_t* dvbs2_bb_scrambling();
