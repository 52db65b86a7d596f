// DVB transport-stream channel coding on the transmit side: the energy-dispersal
// PRBS, and the outer coder (randomisation, RS(204,188), convolutional byte
// interleaving with 12 branches of 17-byte steps).
#pragma once

#include <cstdint>

/// Fills `length` bytes with the PRBS 1 + x^14 + x^15 from its initial state
/// 100101010000000, first bit in the most significant bit of byte 0
/// (0x03, 0xF6, 0x08, 0x34, ...). Nothing for length <= 0.
void dvb_prbs_generate(uint8_t* buffer, int length);

/// The same sequence, as the baseband scramblers of the S2 family use it.
void bb_prbs_generate(uint8_t* buffer, int length);

constexpr int DVB_INTERLEAVER_BRANCHES = 12;
constexpr int DVB_INTERLEAVER_STEP = 17;
constexpr int DVB_INTERLEAVER_MEMORY = DVB_INTERLEAVER_STEP * 66;  // 17 * (1 + 2 + .. + 11)

/// Convolutional interleaver state; all zeros is a valid start (zeroed delay lines).
struct dvb_interleaver {
    int32_t positions[DVB_INTERLEAVER_BRANCHES - 1];  // offset into branch j = 1..11, a multiple of 17
    uint8_t memory[DVB_INTERLEAVER_MEMORY];           // branch j holds 17 j bytes, branch 1 first
};

/// One 204-byte block through the interleaver: byte i goes to branch i mod 12 and
/// branch j delays by 17 j of its own bytes. out and in must not overlap.
void dvb_conv_interleave(dvb_interleaver* state, uint8_t* out, const uint8_t* in);

struct dvb_outer_enc;

/// Outer coder; with zero_delay_lines 0 the delay lines start filled with the
/// first PRBS bytes, otherwise with zeros. Null when memory is short.
dvb_outer_enc* dvb_outer_enc_init(int zero_delay_lines);

/// Encodes one transport packet (the input's sync byte is not read: 0xB8 starts
/// every group of eight packets, 0x47 the others) into 204 interleaved bytes.
void dvb_outer_enc_packet(dvb_outer_enc* enc, uint8_t* out, const uint8_t* in);

void dvb_outer_enc_end(dvb_outer_enc* enc);
