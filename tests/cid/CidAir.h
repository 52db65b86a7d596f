// The air the carrier-ID tests receive: summed carrier-ID generators at one sample rate,
// each with its own carrier offset, level and code phase, plus noise, as 16-bit I/Q.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/owned.h"
#include "dvbs2/cid_gen.h"
#include "mod/sigmd_mod.h"

namespace cidtest {

struct Transmitter
{
    double m_OffsetHz = 0.0;   ///< carrier offset added to the generator's own
    float m_Amplitude = 1.0f;  ///< times the generator's output at level 1
    int m_Skip = 0;            ///< samples dropped at the start: the code phase
    uint32_t m_Id0 = 0x12345678u;
    /// Bit errors: per sending of a message (0..3, each message goes out four times), the
    /// message bit positions sent inverted; each is one wrong bit after differential decoding.
    std::vector<std::vector<int>> m_Flips = {};
};

inline dvbs2_cid_params CidParamsFor(uint32_t id0)
{
    dvbs2_cid_params c{};
    c.id_word0 = id0;
    c.id_word1 = 0x9ABCDEF0u;
    c.entry_count = 2;
    c.entries[0] = {3, 0x0A5C31u};
    c.entries[1] = {7, 0x123456u};
    return c;
}

class Air
{
public:
    Air(int rate, std::vector<Transmitter> txs, double noiseRms, uint32_t seed = 1);
    bool Ok() const
    {
        return std::all_of(m_Gens.begin(), m_Gens.end(), [](const auto& g) { return g != nullptr; });
    }
    /// Pauses or resumes one transmitter (it keeps its timing while silent).
    void Mute(size_t tx, bool mute)
    {
        m_Muted.resize(m_Txs.size(), false);
        m_Muted[tx] = mute;
    }

    /// A DVB-S2 carrier (QPSK, one sample per symbol) of RMS amplitude rms over the
    /// band: at a transmitter's amplitude, its carrier ID is the generator's level below it.
    bool AddDvbs2Carrier(float rms);

    /// The next pairs of the air as 16-bit I/Q.
    void Fill(int16_t* out, int pairs);

private:
    /// Inverts the bits of the sending about to start, and puts back those of one sent.
    void Corrupt(size_t tx);

    static void TakeCarrier(void* opaque, const void* data, int length, const void* timing);

    using Gen = sigmd::COwned<cid_gen, &cid_gen_end>;
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> m_Carrier;
    std::vector<float> m_CarrierSamples;  // made and not yet summed
    std::vector<uint8_t> m_Packets;
    uint8_t m_Continuity = 0;
    int m_Rate;
    std::vector<Transmitter> m_Txs;
    double m_NoiseRms;
    std::mt19937 m_Rng;
    std::vector<Gen> m_Gens;
    std::vector<double> m_Phases;
    std::vector<bool> m_Muted;
    std::vector<int> m_Corrupted;  // per transmitter, the sending whose bits are inverted, or -1
    std::vector<float> m_Sum;
    std::vector<float> m_One;
};

} // namespace cidtest
