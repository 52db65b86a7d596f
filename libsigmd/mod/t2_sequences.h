// Sequences the T2-family OFDM signals share: the pilot reference sequence and the
// address generator of the DVB-T2 frequency and cell interleavers (DVB-C2 takes the
// 4K frequency interleaver).
#pragma once

#include <cstdint>

namespace sigmd_detail {

// Shifts R' (nr - 1 bits) right by one, inserting the feedback of the taps at bit nr - 2.
inline uint32_t t2_prbs_step(uint32_t r, int nr)
{
    uint32_t fb;
    switch (nr) {
    case 10:
        fb = r ^ (r >> 4);
        break;
    case 11:
        fb = r ^ (r >> 3);
        break;
    case 12:
        fb = r ^ (r >> 2);
        break;
    case 13:
        fb = r ^ (r >> 1) ^ (r >> 4) ^ (r >> 6);
        break;
    case 14:
        fb = r ^ (r >> 1) ^ (r >> 4) ^ (r >> 5) ^ (r >> 9) ^ (r >> 11);
        break;
    default:
        fb = r ^ (r >> 1) ^ (r >> 2) ^ (r >> 12);
        break;
    }
    return (r >> 1) | ((fb & 1u) << (nr - 2));
}

// Runs the 2^nr steps of the address generator; emit(i, R'_i) for every step.
template <class Emit>
void t2_address_generator(int nr, Emit emit)
{
    uint32_t r = 0;
    for (uint32_t i = 0; i < (1u << nr); ++i) {
        if (i == 2)
            r = 1;
        else if (i > 2)
            r = t2_prbs_step(r, nr);
        emit(i, r);
    }
}

}  // namespace sigmd_detail

/// Frequency interleaver: bit j of R' goes to bit [fft][parity][j] of R (N_r - 1
/// entries, then -1); 32K has parity 0 only.
extern const int8_t dvbt2_fi_bitperm[6][2][14];

/// Frequency-interleaver gather tables for n_data cells (at most 27404): 1K..16K
/// first = H0 (even symbols), second = H1 (odd); 32K second = H, first its inverse.
void dvbt2_build_freq_interleaver(uint16_t* first, uint16_t* second, int fft, int n_data);

/// n pilot reference bits (x^11 + x^2 + 1, all ones) one per byte; the final register.
int t2_pilot_prbs(uint8_t* out, int n);

/// MPEG-2 CRC-32 (initial all ones, no final inversion) over the first bits of data,
/// most significant first; 0 over a block followed by its CRC.
uint32_t crc32_bits(const uint8_t* data, int bits);
