// The step of bch_decode after Berlekamp-Massey: from an error locator to the
// bits it names. Apart so that locators the syndromes of a binary word never
// lead to (a repeated root, for one) can be given to it directly.
#pragma once

#include <cstdint>

struct bch_dec;

/// sigma[0..deg]: a locator over the decoder's field, sigma[0] = 1, sigma[deg] != 0,
/// deg 1..BCH_T_MAX. Writes to pos the bit index, from the first bit of a word of
/// codeword_bits bits, that each root names, and returns deg; -1 when sigma has
/// fewer than deg distinct roots in the field or one names a bit before the word.
int bch_locator_positions(const bch_dec* dec, const uint32_t* sigma, int deg, int codeword_bits, int* pos);
