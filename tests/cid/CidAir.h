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

namespace cidtest {

struct Transmitter
{
    double m_OffsetHz = 0.0;   ///< carrier offset added to the generator's own
    float m_Amplitude = 1.0f;  ///< times the generator's output at level 1
    int m_Skip = 0;            ///< samples dropped at the start: the code phase
    uint32_t m_Id0 = 0x12345678u;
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
    Air(int rate, std::vector<Transmitter> txs, double noiseRms, uint32_t seed = 1)
        : m_Rate(rate), m_Txs(std::move(txs)), m_NoiseRms(noiseRms), m_Rng(seed)
    {
        for (const Transmitter& t : m_Txs) {
            const dvbs2_cid_params p = CidParamsFor(t.m_Id0);
            const cid_gen_config cfg{rate, 1.0f, 0};
            m_Gens.emplace_back(cid_gen_init(&p, &cfg));
            m_Phases.push_back(0.0);
            std::vector<float> skip(size_t(2 * std::max(1, t.m_Skip)), 0.0f);
            if (t.m_Skip > 0)
                cid_gen_add(m_Gens.back().get(), skip.data(), t.m_Skip);
        }
    }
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

    void Fill(int16_t* out, int pairs)
    {
        m_Sum.assign(size_t(2 * pairs), 0.0f);
        m_Muted.resize(m_Txs.size(), false);
        for (size_t t = 0; t < m_Txs.size(); ++t) {
            m_One.assign(size_t(2 * pairs), 0.0f);
            cid_gen_add(m_Gens[t].get(), m_One.data(), pairs);
            if (m_Muted[t])
                continue;
            const double step = 2.0 * M_PI * m_Txs[t].m_OffsetHz / m_Rate;
            double& ph = m_Phases[t];
            for (int k = 0; k < pairs; ++k) {
                const double c = std::cos(ph), s = std::sin(ph);
                const double i = m_One[size_t(2 * k)], q = m_One[size_t(2 * k + 1)];
                m_Sum[size_t(2 * k)] += float((i * c - q * s) * m_Txs[t].m_Amplitude);
                m_Sum[size_t(2 * k + 1)] += float((i * s + q * c) * m_Txs[t].m_Amplitude);
                ph += step;
                if (ph > M_PI)
                    ph -= 2.0 * M_PI;
            }
        }
        std::normal_distribution<double> noise(0.0, m_NoiseRms);
        for (size_t k = 0; k < m_Sum.size(); ++k) {
            const double n = m_NoiseRms > 0 ? noise(m_Rng) : 0.0;
            const double v = std::round((m_Sum[k] + n) * 32767.0);
            out[k] = int16_t(std::clamp(v, -32768.0, 32767.0));
        }
    }

private:
    using Gen = sigmd::COwned<cid_gen, &cid_gen_end>;
    int m_Rate;
    std::vector<Transmitter> m_Txs;
    double m_NoiseRms;
    std::mt19937 m_Rng;
    std::vector<Gen> m_Gens;
    std::vector<double> m_Phases;
    std::vector<bool> m_Muted;
    std::vector<float> m_Sum;
    std::vector<float> m_One;
};

} // namespace cidtest
