// Carrier-identification signal: a slow, low-level spread-spectrum BPSK signal under
// a DVB-S2 carrier that repeats a 64-bit identifier and a list of short entries.
// Each 244-bit message (sync word and two BCH-protected codewords, scrambled) is sent
// four times, one differentially encoded bit per 4096 chips.
//
// Rates: cid_gen_add works at the carrier's symbol rate (config symbol_rate samples a
// second, one per carrier symbol, added before the carrier's pulse shaping); the chips
// run at 112 kchip/s for carriers below 512 kBd and 224 kchip/s from there on, 220 Hz
// above the carrier's centre, at a level of -27.5 dB (below 2048 kBd) to -17.5 dB
// (from 16384 kBd) under the carrier.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "dsp/cic.h"
#include "dsp/fft.h"
#include "dsp/resampler.h"
#include "dvbs2/dvbs2_mod.h"
#include "fec/bch.h"

constexpr int CID_MESSAGE_BITS = 244;
constexpr int CID_MESSAGE_BYTES = 31;
constexpr int CID_CODEWORD_BITS = 111;
constexpr int CID_CODEWORD_BYTES = 14;
constexpr int CID_CHIPS = 4096;

struct cid_gen_config {
    int32_t symbol_rate;
    float level;  ///< reference amplitude of the carrier
    int32_t int16_output;
};

struct cid_gen {
    dvbs2_cid_params cid;
    int32_t symbol_rate;
    int32_t int16_output;
    int32_t chip_rate;  ///< C
    float level_db;     ///< L, below the carrier's reference
    float amplitude;    ///< A, of a chip at the symbol rate
    int32_t cic_ratio;  ///< O; 1 without the second interpolator
    float rate_factor;  ///< F, chips per output sample of the chip filter
    sigmd::COwned<bch_enc, &bch_enc_end> bch;
    uint8_t scrambling[CID_MESSAGE_BYTES];
    uint8_t chips[CID_CHIPS];
    uint8_t message[CID_MESSAGE_BYTES];
    int32_t toggle;
    int32_t entry;
    int32_t bit_index;
    int32_t repeat;
    int32_t state;
    float phase[2];
    float phase_step;
    sigmd::COwned<interp_filter, &interp_filter_end> filter;
    sigmd::COwned<cic_interp, &cic_interp_end> cic;
    int32_t cic_block;  ///< chip-filter samples per CIC call
    sigmd::COwned<sigmd_cf32[], &sigmd_free> chip_block;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> block;  ///< chip-filter output
    int32_t block_len, block_pos;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> cic_out;
    int32_t cic_len, cic_pos;
};

/// Null for an entry count outside 1..32 or a part that cannot be made.
cid_gen* cid_gen_init(const dvbs2_cid_params* cid, const cid_gen_config* config);
void cid_gen_end(cid_gen* g);
/// Adds the next count samples of the signal to samples (complex int16 with
/// saturation when int16_output is set, else complex float).
void cid_gen_add(cid_gen* g, void* samples, int count);
/// The next message, scrambled; advances the sync-word toggle and the entry pair.
void cid_build_message(cid_gen* g, uint8_t out[CID_MESSAGE_BYTES]);
/// Word, entry, CRC-8 and BCH parity: 111 bits in 14 bytes.
void cid_build_codeword(cid_gen* g, uint8_t out[CID_CODEWORD_BYTES], uint32_t word, int type, uint32_t value);
/// The chip-filter samples of the next message bit; returns their count.
int cid_next_block(cid_gen* g, sigmd_cf32* out);
/// CRC-8 (0x1D5, initial 0xFF) of word1 then word2, big-endian.
uint8_t cid_id_crc8(uint32_t word1, uint32_t word2);
