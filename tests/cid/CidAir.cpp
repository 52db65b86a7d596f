// The air's generators and its per-sample mixing, built optimised: the end-to-end cases
// draw seconds of it (see CMakeLists.txt).
#include "CidAir.h"

#include <cstring>

#include "dvbs2/dvbs2_mod.h"

namespace cidtest {

Air::Air(int rate, std::vector<Transmitter> txs, double noiseRms, uint32_t seed)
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

bool Air::AddDvbs2Carrier(float rms)
{
    dvbs2_mod_params p{};
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = rms;
    p.h.opaque = this;
    p.h.write_cb = &Air::TakeCarrier;
    p.symbol_rate = m_Rate;
    p.modcod = 4;
    p.pilots = 1;
    p.pl_scrambling_code = 5;
    m_Carrier.reset(sigmd_mod_open(&dvbs2_modulator, &p));
    return m_Carrier != nullptr;
}

void Air::TakeCarrier(void* opaque, const void* data, int length, const void*)
{
    auto* air = static_cast<Air*>(opaque);
    const auto* f = static_cast<const float*>(data);
    air->m_CarrierSamples.insert(air->m_CarrierSamples.end(), f, f + size_t(length) / sizeof(float));
}

void Air::Corrupt(size_t tx)
{
    const auto& flips = m_Txs[tx].m_Flips;
    if (flips.empty())
        return;
    m_Corrupted.resize(m_Txs.size(), -1);
    cid_gen* g = m_Gens[tx].get();
    auto invert = [&](int sending) {
        for (int p : flips[size_t(sending)])
            g->message[p / 8] ^= uint8_t(0x80u >> (p % 8));
    };
    int& current = m_Corrupted[tx];
    if (current >= 0 && g->repeat != current) {
        // Sent; after the fourth sending the generator has built the next message itself.
        if (g->repeat != 0)
            invert(current);
        current = -1;
    }
    if (current >= 0 || size_t(g->repeat) >= flips.size() || flips[size_t(g->repeat)].empty())
        return;
    const int first = *std::min_element(flips[size_t(g->repeat)].begin(), flips[size_t(g->repeat)].end());
    // Only before the generator has read the first of them (it reads one bit ahead).
    if (g->bit_index + 1 < first) {
        invert(g->repeat);
        current = g->repeat;
    }
}

// Flattened: the distribution and the engine inline here rather than link to an unoptimised
// copy from a test source.
[[gnu::flatten]] void Air::Fill(int16_t* out, int pairs)
{
    m_Sum.assign(size_t(2 * pairs), 0.0f);
    m_Muted.resize(m_Txs.size(), false);
    for (size_t t = 0; t < m_Txs.size(); ++t) {
        m_One.assign(size_t(2 * pairs), 0.0f);
        // In pieces well under one bit, so the corruption sees each bit go out.
        for (int done = 0; done < pairs;) {
            const int piece = std::min(pairs - done, 4096);
            Corrupt(t);
            cid_gen_add(m_Gens[t].get(), m_One.data() + 2 * done, piece);
            done += piece;
        }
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
    if (m_Carrier) {
        // Transport packets of random payload until the frames cover the delivery.
        while (m_CarrierSamples.size() < 2 * size_t(pairs)) {
            m_Packets.assign(size_t(188 * 16), 0);
            for (size_t k = 0; k < m_Packets.size(); k += 188) {
                m_Packets[k] = 0x47;
                m_Packets[k + 1] = 0x01;
                m_Packets[k + 2] = 0x00;
                m_Packets[k + 3] = uint8_t(0x10 | (m_Continuity++ & 0x0F));
                for (size_t b = 4; b < 188; ++b)
                    m_Packets[k + b] = uint8_t(m_Rng());
            }
            if (sigmd_mod_write(m_Carrier.get(), 0, m_Packets.data(), int(m_Packets.size())) < 0)
                break;
        }
        const size_t n = std::min(m_CarrierSamples.size(), 2 * size_t(pairs));
        for (size_t k = 0; k < n; ++k)
            m_Sum[k] += m_CarrierSamples[k];
        m_CarrierSamples.erase(m_CarrierSamples.begin(), m_CarrierSamples.begin() + std::ptrdiff_t(n));
    }
    std::normal_distribution<double> noise(0.0, m_NoiseRms);
    for (size_t k = 0; k < m_Sum.size(); ++k) {
        const double n = m_NoiseRms > 0 ? noise(m_Rng) : 0.0;
        const double v = std::round((m_Sum[k] + n) * 32767.0);
        out[k] = int16_t(std::clamp(v, -32768.0, 32767.0));
    }
}

} // namespace cidtest
