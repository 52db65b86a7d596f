/*
 * Checks the DVB outer encoder and its parts: the PRBS, the interleaver, the delay-line start
 * values and the whole chain. Deinterleaver supplies the receiving side, so a packet can be
 * followed through scrambling, parity and interleaving and back to its original bytes. Encoder and
 * de-interleaver both carry state from block to block, so blocks have to pass in order. The first
 * eleven that come out hold start-up contents and are skipped.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "fec/dvb_outer.h"
#include "fec/rs.h"

using namespace fectest;

namespace {

using OuterPtr = sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end>;

// The receiver's inverse: branch j waits (11 - j) * 17 of its own bytes, so the
// whole chain delays by eleven 204-byte blocks.
class Deinterleaver {
public:
    Deinterleaver()
    {
        // A block brings 17 bytes to each branch, so branch j waits 11 - j blocks here after j
        // blocks in the interleaver, eleven in total.
        for (int j = 0; j < 12; ++j)
            m_lines[j].assign((11 - j) * 17, 0);
    }
    std::vector<uint8_t> Block(const uint8_t* in)
    {
        std::vector<uint8_t> out(204);
        for (int i = 0; i < 204; ++i) {
            auto& line = m_lines[i % 12];
            // Pushing before popping lets branch 11, whose line is empty, pass its byte straight
            // through.
            line.push_back(in[i]);
            out[i] = line.front();
            line.pop_front();
        }
        return out;
    }

private:
    std::deque<uint8_t> m_lines[12];
};

std::vector<uint8_t> Prbs(int n)
{
    std::vector<uint8_t> v(n);
    dvb_prbs_generate(v.data(), n);
    return v;
}

} // namespace

TEST(DvbOuterTest, PrbsStartsAsTabulatedAndRepeatsEvery32767Bits)
{
    const std::vector<uint8_t> head = {0x03, 0xF6, 0x08, 0x34, 0x30, 0xB8, 0xA3, 0x93};
    // 8200 bytes are 65600 bits, slightly more than two periods of 32767, so the comparison below
    // covers a full period.
    auto seq = Prbs(8200);
    EXPECT_EQ(std::vector<uint8_t>(seq.begin(), seq.begin() + 8), head);
    for (int i = 0; i + 32767 < 8200 * 8; ++i)
        ASSERT_EQ(GetBit(seq.data(), i), GetBit(seq.data(), i + 32767)) << i;

    std::vector<uint8_t> bb(8200);
    bb_prbs_generate(bb.data(), 8200);
    EXPECT_EQ(bb, seq);
}

TEST(DvbOuterTest, InterleaverDelaysBranchJByJBlocks)
{
    // Fourteen blocks are enough for branch 11 to deliver real data from block 11 on.
    dvb_interleaver state{};
    std::vector<std::vector<uint8_t>> in(14, std::vector<uint8_t>(204));
    for (int b = 0; b < 14; ++b)
        for (int i = 0; i < 204; ++i)
            in[b][i] = static_cast<uint8_t>((b * 204 + i) % 251 + 1);
    // Input bytes run from 1 to 251, so a zero in the output can only be the initial contents of a
    // line.
    for (int b = 0; b < 14; ++b) {
        std::vector<uint8_t> out(204);
        dvb_conv_interleave(&state, out.data(), in[b].data());
        for (int i = 0; i < 204; ++i) {
            const int j = i % 12;
            ASSERT_EQ(out[i], b >= j ? in[b - j][i] : 0) << "block " << b << " byte " << i;
        }
    }
}

TEST(DvbOuterTest, DelayLinesStartWithThePrbsUnlessZeroed)
{
    auto prbs = Prbs(1503);
    const uint8_t zeros[188] = {};
    for (int zero_lines : {0, 1}) {
        SCOPED_TRACE(zero_lines);
        OuterPtr enc(dvb_outer_enc_init(zero_lines));
        ASSERT_TRUE(enc);
        uint8_t out[204];
        dvb_outer_enc_packet(enc.get(), out, zeros);
        // Branch 0 has no delay, and the packet's own first byte is zero, so the encoder supplies
        // this sync byte itself.
        EXPECT_EQ(out[0], 0xB8);
        // Branch j holds 17 * j bytes and the lines are filled one after another, so branch 3
        // starts at PRBS byte 17 + 34 = 51. The first block pushes out the oldest 17 bytes of
        // each.
        for (int g = 0; g < 17; ++g)
            for (int j = 1; j < 12; ++j)
                ASSERT_EQ(out[12 * g + j], zero_lines ? 0 : prbs[17 * j * (j - 1) / 2 + g]) << g << " " << j;
    }
}

TEST(DvbOuterTest, RoundTripsThroughAnInverseChain)
{
    auto prbs = Prbs(1503);
    const sigmd::COwned<rs_codec, &rs_end> rs{rs_init(8, 239, 0x11D, 0, 1)};
    ASSERT_TRUE(rs);
    std::mt19937 rng(31);
    for (int zero_lines : {0, 1}) {
        SCOPED_TRACE(zero_lines);
        OuterPtr enc(dvb_outer_enc_init(zero_lines));
        ASSERT_TRUE(enc);
        Deinterleaver deint;
        std::vector<std::vector<uint8_t>> packets;
        for (int p = 0; p < 30; ++p) {
            auto pkt = p == 0 ? std::vector<uint8_t>(188, 0) : RandomBytes(rng, 188);
            pkt[0] = 0x47;
            packets.push_back(pkt);
            uint8_t out[204];
            dvb_outer_enc_packet(enc.get(), out, pkt.data());
            EXPECT_EQ(out[0], p % 8 == 0 ? 0xB8 : 0x47) << p;
            auto block = deint.Block(out);
            // The de-interleaver must still be fed during these blocks, so the skip comes after
            // the call.
            if (p < 11)
                continue;
            // Thirty blocks leave 19 packets to check, so the group of eight wraps round twice.
            const int q = p - 11;
            ASSERT_EQ(rs_decode(rs.get(), nullptr, block.data(), 204, 0, nullptr), 0) << q;
            EXPECT_EQ(block[0], q % 8 == 0 ? 0xB8 : 0x47);
            if (q == 0) {  // a zero packet comes out as the PRBS itself
                EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1, block.begin() + 188),
                          std::vector<uint8_t>(prbs.begin(), prbs.begin() + 187));
            }
            // The PRBS runs on under the sync bytes, so packet q of a group starts at q * 188, not
            // q * 187.
            for (int i = 1; i < 188; ++i)
                ASSERT_EQ(block[i] ^ prbs[(q % 8) * 188 + i - 1], packets[q][i]) << q << " " << i;
        }
    }
}
