/*
 * Checks the FIFO that keeps sent packets for repeat requests. Store numbers each 1024-byte packet
 * and overwrites the oldest slot when the ring is full; Get returns a packet by its number as long
 * as its slot still holds it. Reset and an accepted SetSize forget the stored packets, and
 * numbering begins at 1 after Init or SetSize.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Network/VdtpPckSndFifo.h"

namespace Kvapi {
namespace {

std::vector<uint8_t> SndPacket(int tag)
{
    std::vector<uint8_t> p(1024, static_cast<uint8_t>(tag));
    p[0] = static_cast<uint8_t>(tag >> 8);
    return p;
}

TEST(VdtpPckSndFifoTest, NumbersStartAtOneAndWrapToZero)
{
    VdtpPckSndFifo fifo;
    ASSERT_EQ(fifo.Init(4096), KVAPI_OK);
    const auto p = SndPacket(0);
    uint16_t seq = 0;
    ASSERT_EQ(fifo.Store(p.data(), &seq), KVAPI_OK);
    EXPECT_EQ(seq, 1);
    // Far more packets than the five slots hold: Store never fails for lack of room.
    for (int i = 2; i <= 65535; ++i)
        fifo.Store(p.data(), &seq);
    EXPECT_EQ(seq, 65535);
    fifo.Store(p.data(), &seq);
    EXPECT_EQ(seq, 0);
    fifo.Store(p.data(), &seq);
    EXPECT_EQ(seq, 1);
}

TEST(VdtpPckSndFifoTest, KeepsTheLastPacketsOfThisRunOnly)
{
    VdtpPckSndFifo fifo;
    ASSERT_EQ(fifo.Init(4096), KVAPI_OK);  // five slots
    for (int i = 1; i <= 10; ++i)
        fifo.Store(SndPacket(i).data(), nullptr);
    // After ten packets in five slots, 6 to 10 remain. Number 11 was not sent yet, and 5 is the
    // newest one overwritten.
    struct
    {
        int seq;
        KVAPI_RESULT want;
    } cases[] = {{11, KVAPI_E_ATTACHED}, {10, KVAPI_OK}, {6, KVAPI_OK}, {5, KVAPI_E_ATTACHED}, {0, KVAPI_E_ATTACHED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        std::vector<uint8_t> out(1024);
        EXPECT_EQ(fifo.Get(static_cast<uint16_t>(c.seq), out.data()), c.want);
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(out, SndPacket(c.seq));
        }
    }
    // A number within reach whose slot was not written since the reset.
    VdtpPckSndFifo big;
    ASSERT_EQ(big.Init(8388608), KVAPI_OK);
    big.Store(SndPacket(1).data(), nullptr);
    std::vector<uint8_t> out(1024);
    // Counted modulo 65536, 65000 lies 537 before packet 1, well within 8193 slots, so only the
    // record of unwritten slots can refuse it.
    EXPECT_EQ(big.Get(65000, out.data()), KVAPI_E_ATTACHED);
    EXPECT_EQ(big.Get(1, out.data()), KVAPI_OK);
    ASSERT_EQ(big.Reset(), KVAPI_OK);
    EXPECT_EQ(big.Get(1, out.data()), KVAPI_E_ATTACHED);
}

TEST(VdtpPckSndFifoTest, SizeRules)
{
    VdtpPckSndFifo fifo;
    EXPECT_EQ(fifo.SetSize(1024), KVAPI_E_INTERNAL);
    ASSERT_EQ(fifo.Init(8192), KVAPI_OK);
    EXPECT_EQ(fifo.SlotCount(), 9);
    EXPECT_EQ(fifo.SetSize(-1024), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(fifo.SetSize(1000), KVAPI_E_INVALID_SIZE);
    // 16384 bytes need 17 slots, but Init made nine; SetSize can only stay within those.
    EXPECT_EQ(fifo.SetSize(16384), KVAPI_E_INVALID_SIZE);
    for (int i = 0; i < 7; ++i)
        fifo.Store(SndPacket(i).data(), nullptr);
    ASSERT_EQ(fifo.SetSize(2048), KVAPI_OK);  // starts over within the new slots
    EXPECT_EQ(fifo.SlotCount(), 3);
    // Seven packets were stored, so the next number would be 8 had the numbering gone on.
    EXPECT_EQ(fifo.NextSeqNum(), 1);
    uint16_t seq = 0;
    fifo.Store(SndPacket(1).data(), &seq);
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(fifo.Init(1024), KVAPI_E_INTERNAL);
}

} // namespace
} // namespace Kvapi
