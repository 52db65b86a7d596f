// Punctured convolutional encoder of DVB: K = 7, generators 171 and 133 (octal),
// code rates 1/2, 2/3, 3/4, 5/6 and 7/8, a table lookup per 4 to 7 input bits.
#pragma once

#include <cstdint>

/// DVB puncturing of code rate index 0..4 (1/2, 2/3, 3/4, 5/6, 7/8): the patterns are
/// read from the most significant of `period` bits, and the first step of every
/// period sends both X and Y.
struct dvb_puncture {
    int32_t period;      // trellis steps
    int32_t coded_bits;  // sent per period
    uint32_t x_mask;
    uint32_t y_mask;
};
inline constexpr dvb_puncture dvb_puncture_table[5] = {
    {1, 2, 0b1, 0b1},
    {2, 3, 0b10, 0b11},
    {3, 4, 0b101, 0b110},
    {5, 6, 0b10101, 0b11010},
    {7, 8, 0b1000101, 0b1111010},
};

/// Generator taps over a 7-bit window whose bit 0 is the newest input bit.
constexpr unsigned DVB_CONV_TAPS_X = 0x4F;  // 171 octal
constexpr unsigned DVB_CONV_TAPS_Y = 0x6D;  // 133 octal

struct conv_enc;

/// Encoder for code index 0..4 (1/2, 2/3, 3/4, 5/6, 7/8), its memory zeroed.
/// Null for another index or when memory is short.
conv_enc* conv_enc_init(int code_index);

/// Encodes `bits` input bits, MSB first, and returns the number of whole output
/// bytes written. Input bits short of a full lookup and output bits short of a
/// byte stay in the encoder for the next call.
int conv_encode(conv_enc* enc, uint8_t* out, const uint8_t* in, int bits);

/// As conv_encode, after setting the encoder memory to *state (6 bits, newest
/// input bit in bit 0); *state then receives the last six input bits.
int conv_encode_with_state(conv_enc* enc, int* state, uint8_t* out, const uint8_t* in, int bits);

void conv_enc_end(conv_enc* enc);
