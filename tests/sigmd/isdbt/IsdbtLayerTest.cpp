/*
 * Runs numbered packets through one coded layer of the transmitter and checks the cells it puts
 * out. The first test hands each symbol's cells to LayerDecoder and expects the packets back in
 * order from packet 0, for several mixes of mode, modulation, rate and interleaving. The second
 * fills the coded buffer of a 13-segment layer and checks that it stays within its size. In both,
 * isdbt_layer_full decides when encoding has to stop, so a packet is encoded only while the layer
 * does not report full.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "IsdbtLayerDecoder.h"

namespace {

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
    // The layer is the whole signal here, so its segment count picks the system type: 13 gives 0,
    // 1 gives 1 and the 3 of the other cases gives 2.
    config.system_type = c.params.segments == 13 ? 0 : c.params.segments == 1 ? 1 : 2;
    config.mode = c.mode;
    config.layer[0] = c.params;
    isdbt_frame_info info{};
    EXPECT_EQ(isdbt_compute_frame_info(&info, &config, 0), 0);
    return info.layer_tsps[0];
}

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
        // Interleaving holds cells back in its memories, so it gets four frames more; over nf
        // packets must still come out.
        const int packets = 3 * nf + 40 + (c.params.interleave ? 4 * nf : 0);
        for (int k = 0; k < packets; ++k) {
            while (isdbt_layer_full(&layer)) {
                isdbt_layer_cells(&layer, cells.data());
                // Only the last case both interleaves and starts from zeroed memories, so its
                // first symbol must be all zero cells.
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
        // 13 segments of 384 cells are 4992 cells, and 6 bits each make 29952 bits or 3744 bytes.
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
