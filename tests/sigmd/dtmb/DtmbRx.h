// A DTMB receiver for the tests, written from the signal's description alone: frames at
// known timing, header check, transform or single carrier, system information, time
// de-interleaving, soft demapping and NR decoding, LDPC decoding with the parity-check
// matrix, BCH check and derandomizing. It shares nothing with the modulator but the
// library's FFT and reference LDPC decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/fft.h"

namespace dtmb_rx {

struct Config {
    int code_rate = 0;
    int constellation = 4;
    int interleaver_mode = 0;
    int header_mode = 0;
    int pn_phase_change = 0;
    int carrier_mode = 1;
    int dual_pilot = 0;
    float output_level = 5000.0f;
    float noise_var = 1e-3f;  // per complex symbol, relative to unit mean power
};

// Bit strings of the generated sequences, one bit per byte.
std::vector<uint8_t> RandomizerBits(int n);
std::vector<uint8_t> PnBits(int header_mode, int frame);  // the frame's phase
uint32_t SiWord(int index);
uint16_t NrWord(int b);
// Unit-power points of a constellation (2, 4, 5, 6 bits), value read most significant bit first.
std::vector<sigmd_cf32> Points(int bits);
// Frame-body position carried by each transform input.
std::vector<int> CarrierPositions();

class Receiver {
public:
    explicit Receiver(const Config& c);
    ~Receiver();

    int frame_len() const { return m_h + 3780; }
    // One frame of frame_len() samples.
    void PushFrame(const sigmd_cf32* samples);

    std::vector<uint8_t> ts;         // decoded bytes, from the first real group on
    std::vector<int> si_index;       // system-information word of each frame
    std::vector<double> pilot_est;   // single carrier: dual-pilot amplitude (signed, global phase)
    int header_errors = 0;           // header samples off their PN value
    int codewords = 0;
    int ldpc_failures = 0;           // H c != 0 after decoding
    int bch_failures = 0;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
    int m_h;
};

} // namespace dtmb_rx
