// Receiver of the coded cells of one ISDB-T layer, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "fec/dvb_outer_dec.h"
#include "fec/viterbi.h"
#include "isdbt/isdbt_layer.h"

using Rs = sigmd::COwned<rs_codec, &rs_end>;
using Viterbi = sigmd::COwned<viterbi_dec, &viterbi_end>;

struct LayerCase {
    int mode;
    isdbt_layer_params params;
    int zero_prefill;
};

// Receiver of one layer written from the transmission rules: undoes the time
// interleaving, the bit interleaving, the convolutional code, the byte interleaving and
// the dispersal, and checks the RS code.
class LayerDecoder {
public:
    LayerDecoder(const LayerCase& c, int nf, const uint8_t* prbs) : m_c(c), m_nf(nf), m_prbs(prbs)
    {
        const int bits = isdbt_bits_per_cell(c.params.modulation);
        m_bits = bits;
        m_cells = c.params.segments * (96 << (c.mode - 1));
        if (c.params.interleave) {
            const int depth = 1 << (c.params.interleave + 2 - c.mode);
            const int adj = 203 - (95 * depth + 203) % 204;
            for (int j = 0; j < 96; ++j)
                m_delay[j] = depth * (5 * j % 96) + adj;
        }
    }

    void AddSymbol(const uint8_t* cells) { m_symbols.emplace_back(cells, cells + m_cells); }

    // Packets decoded from the symbols gathered; the first are prefill.
    std::vector<std::vector<uint8_t>> Packets(int* rs_failures)
    {
        static constexpr int kBitDelay[4][6] = {{120, 0}, {120, 0}, {120, 80, 40, 0}, {120, 96, 72, 48, 24, 0}};
        static constexpr int kOffset[4] = {0, 0, 4, 20};
        int max_delay = 0;
        for (int d : m_delay)
            max_delay = std::max(max_delay, d);
        const int symbols = static_cast<int>(m_symbols.size()) - max_delay;
        // Coded bits, absolute position P x bits + i for cell position P.
        const int64_t total_bits = int64_t(symbols) * m_cells * m_bits;
        std::vector<int8_t> soft(total_bits, 0);
        for (int s = 0; s < symbols; ++s)
            for (int n = 0; n < m_cells; ++n) {
                const int v = m_symbols[s + m_delay[n % 96]][n] - kOffset[m_c.params.modulation];
                EXPECT_TRUE(v >= 0 && v < (1 << m_bits));
                for (int i = 0; i < m_bits; ++i) {
                    const int64_t at = (int64_t(s) * m_cells + n + kBitDelay[m_c.params.modulation][i]) * m_bits + i;
                    if (at < total_bits)
                        soft[at] = (v >> (m_bits - 1 - i) & 1) ? 6 : -6;
                }
            }
        // The first two symbols of coded bytes are prefill; Viterbi over the rest.
        const int64_t start = 2 * int64_t(m_cells) * m_bits;
        Viterbi vit{viterbi_init(m_c.params.code_rate)};
        EXPECT_TRUE(vit);
        int steps = 0;
        while (viterbi_punct_len(vit.get(), steps + 1632, 0) <= total_bits - start - 2 * m_bits * 120)
            steps += 1632;
        std::vector<uint64_t> decisions(steps);
        viterbi_set_start(vit.get(), 0, 0, 60);
        viterbi_run(vit.get(), decisions.data(), soft.data() + start, steps, 0);
        std::vector<uint8_t> bytes(steps / 8);
        viterbi_traceback(decisions.data(), steps, steps, viterbi_best_state(vit.get()), bytes.data());

        // Packets taken from the delay line: the first Nf - 11 are prefill, then the
        // interleaver's blocks, whose bytes leave the de-interleaver 11 blocks later.
        dvb_deinterleaver deint{};
        std::vector<std::vector<uint8_t>> out;
        *rs_failures = 0;
        Rs rs{rs_init(8, 239, 0x11D, 0, 1)};
        const int blocks = steps / 1632;
        for (int b = m_nf - 11; b < blocks - 1; ++b) {  // the last one ends near the traceback start
            uint8_t block[204];
            std::memcpy(block, &bytes[b * 204], 204);
            dvb_conv_deinterleave(&deint, block);
            const int k = b - m_nf;  // packet index of the block
            if (k < 0)
                continue;
            uint8_t packet[204];
            packet[0] = block[203];
            std::memcpy(packet + 1, block, 203);
            const uint8_t* seq = m_prbs + k % m_nf * 204 % ISDBT_PRBS_PERIOD;
            for (int i = 1; i < 204; ++i)
                packet[i] ^= seq[i - 1];
            if (rs_decode(rs.get(), nullptr, packet, 204, 0, nullptr) != 0)
                ++*rs_failures;
            out.emplace_back(packet, packet + 188);
        }
        return out;
    }

private:
    LayerCase m_c;
    int m_nf;
    const uint8_t* m_prbs;
    int m_bits = 0, m_cells = 0;
    int m_delay[96] = {};
    std::vector<std::vector<uint8_t>> m_symbols;
};

