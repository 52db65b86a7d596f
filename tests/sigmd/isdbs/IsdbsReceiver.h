// Test receiver of ISDB-S frames taken at known timing: header and TMCC (RS
// checked), burst symbols, continuous soft Viterbi over the frames, byte
// de-interleaving, energy dispersal and RS(204,188) back to transport packets.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

struct IsdbsRxTmcc {
    bool rs_ok = false;
    int change_order = 0;
    int codes[4] = {};
    int counts[4] = {};
    uint8_t relative_ts[48] = {};
    uint16_t ts_ids[8] = {};
    int emergency = 0;
    uint8_t bytes[48] = {};
};

struct IsdbsRxSuperframe {
    IsdbsRxTmcc tmcc;
    std::vector<std::array<uint8_t, 188>> packets;  ///< active slots, frame then slot order
    int rs_failures = 0;
    int burst_errors = 0;  ///< burst symbols not matching the PN9 sequence
    int header_errors = 0; ///< frames whose sync words decoded wrong
};

/// Unit-amplitude symbols of one frame (39936); decode() after the last frame.
class IsdbsReceiver {
public:
    void add_frame(const std::complex<float>* symbols);
    /// Indices of format 6, two per byte (19968 bytes).
    void add_packed_frame(const uint8_t* packed);
    /// Decodes every whole superframe; the last few code bits of the stream are
    /// unreliable, so callers send one superframe more than they check.
    std::vector<IsdbsRxSuperframe> decode() const;

    static std::array<uint8_t, 511> pn9();

private:
    std::vector<std::complex<float>> m_symbols;
};

/// Scales the samples by 1 / level and adds white noise of sigma per component
/// (std::normal_distribution over std::mt19937 seeded with seed, real part first).
void isdbs_add_noise(std::vector<std::complex<float>>& samples, float level, float sigma, uint32_t seed);

/// Matched filter of the 4/3-rate root-raised-cosine output (roll-off 0.35) read at
/// symbol instants delay + 4k/3; the delay is found by the constant-modulus criterion
/// over the first symbols, the gain by the mean magnitude.
std::vector<std::complex<float>> isdbs_matched_filter(const std::vector<std::complex<float>>& samples,
                                                      size_t symbols);
