#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/owned.h"
#include "fec/dvb_outer_dec.h"
#include "fec/viterbi.h"
#include "isdbt/isdbt_layer.h"

namespace {

using Rs = sigmd::COwned<rs_codec, &rs_end>;
using Viterbi = sigmd::COwned<viterbi_dec, &viterbi_end>;

struct LayerCase {
    int mode;
    isdbt_layer_params params;
    int zero_prefill;
};

// Packet k carries k in bytes 1..4 and a pattern after it.
std::vector<uint8_t> Packet(int k)
{
    std::vector<uint8_t> p(188);
    p[0] = 0x47;
    std::memcpy(&p[1], &k, 4);
    for (int i = 5; i < 188; ++i)
        p[i] = static_cast<uint8_t>(k * 7 + i * 13);
    return p;
}

int TspsPerFrame(const LayerCase& c)
{
    isdbt_layer_config config{};
    config.system_type = c.params.segments == 13 ? 0 : c.params.segments == 1 ? 1 : 2;
    config.mode = c.mode;
    config.layer[0] = c.params;
    isdbt_frame_info info{};
    EXPECT_EQ(isdbt_compute_frame_info(&info, &config, 0), 0);
    return info.layer_tsps[0];
}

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

}  // namespace

TEST(IsdbtLayerTest, PacketsComeBackFromTheCellsOneFrameLater)
{
    const LayerCase cases[] = {
        {1, {1, 1, 0, 1}, 0},   // QPSK 1/2, I = 4
        {2, {3, 2, 2, 2}, 0},   // 16QAM 3/4, I = 4
        {1, {13, 3, 4, 0}, 1},  // 64QAM 7/8, no time interleaving, zeroed memories
        {3, {1, 0, 1, 4}, 0},   // DQPSK 2/3, I = 8
        {2, {3, 3, 3, 3}, 1},   // 64QAM 5/6, I = 8, zeroed memories
    };
    std::vector<uint8_t> prbs(ISDBT_PRBS_BYTES);
    dvb_prbs_generate(prbs.data(), ISDBT_PRBS_BYTES);
    Rs rs{rs_init(8, 239, 0x11D, 0, 1)};
    ASSERT_TRUE(rs);
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " segments " << c.params.segments << " modulation "
                                        << c.params.modulation << " interleave " << c.params.interleave);
        const int nf = TspsPerFrame(c);
        isdbt_layer layer{};
        ASSERT_EQ(isdbt_layer_init(&layer, &c.params, nf, c.mode, prbs.data(), c.zero_prefill), 0);
        LayerDecoder dec(c, nf, prbs.data());
        std::vector<uint8_t> cells(layer.cells_per_symbol);
        bool first = true;
        const int packets = 3 * nf + 40 + (c.params.interleave ? 4 * nf : 0);
        for (int k = 0; k < packets; ++k) {
            while (isdbt_layer_full(&layer)) {
                isdbt_layer_cells(&layer, cells.data());
                if (first && c.zero_prefill && c.params.interleave) {
                    EXPECT_EQ(std::count(cells.begin(), cells.end(), 0), layer.cells_per_symbol);
                    first = false;
                }
                dec.AddSymbol(cells.data());
            }
            isdbt_layer_encode(&layer, rs.get(), prbs.data(), Packet(k).data());
        }
        isdbt_layer_release(&layer);

        int failures = 0;
        const auto got = dec.Packets(&failures);
        ASSERT_GT(got.size(), static_cast<size_t>(nf));
        EXPECT_EQ(failures, 0);
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[k], Packet(static_cast<int>(k))) << "packet " << k;
    }
}

TEST(IsdbtLayerTest, CodedBufferHoldsTheWidestLayerAtTheLowestRate)
{
    std::vector<uint8_t> prbs(ISDBT_PRBS_BYTES);
    dvb_prbs_generate(prbs.data(), ISDBT_PRBS_BYTES);
    Rs rs{rs_init(8, 239, 0x11D, 0, 1)};
    ASSERT_TRUE(rs);
    for (const int rate : {0, 4}) {
        const LayerCase c{3, {13, 3, rate, 0}, 0};
        isdbt_layer layer{};
        ASSERT_EQ(isdbt_layer_init(&layer, &c.params, TspsPerFrame(c), 3, prbs.data(), 0), 0);
        EXPECT_EQ(layer.bytes_per_symbol, 3744);
        int packets = 0;
        while (!isdbt_layer_full(&layer)) {
            isdbt_layer_encode(&layer, rs.get(), prbs.data(), Packet(packets++).data());
            ASSERT_LE(layer.fill, ISDBT_CODED_BYTES);
        }
        EXPECT_GE(layer.fill, 3 * 3744);
        isdbt_layer_release(&layer);
    }
}
