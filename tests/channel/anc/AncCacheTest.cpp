// The PCIe cache's audio groups, packet queue, frame changes and refusals, and what the
// empty cache leaves alone.
#include <gtest/gtest.h>

#include "AncTestSupport.h"

using namespace Kvapi;
using namespace AncTest;

namespace {

class AncCacheTest : public ::testing::Test
{
protected:
    MxFramePropsSdi m_Props{KvVideoStandard{KVAPI_VIDSTD_625I50, 0}};
    // Must stay below m_Props: members are initialized in the order of their declaration, and this
    // one is constructed from the properties.
    AncCachePcie m_Cache{m_Props};
};

// Adding a channel later rebuilds the group sample by sample. Channels 1 and 2 hold 11 22 | 13 24,
// and channel 4 adds 44 | 45, giving 11 22 44 | 13 24 45. That is 3 channels with 2 samples each,
// so 6 in all, and the mask becomes 0x3 | 0x8 = 0xB.
TEST_F(AncCacheTest, AddAudioInterleavesNewChannelsInChannelOrder)
{
    const uint8_t ch12[] = {0x11, 0x11, 0x22, 0x22, 0x13, 0x13, 0x24, 0x24};
    const uint8_t ch4[] = {0x44, 0x44, 0x45, 0x45};
    ASSERT_EQ(m_Cache.AddAudio(0x1FD, 0x3, ch12, 2, 0), KVAPI_OK);
    ASSERT_EQ(m_Cache.AddAudio(0x1FD, 0x8, ch4, 2, 0), KVAPI_OK);
    const AncAudioGroup& g = m_Cache.GetGroup(1);
    EXPECT_EQ(g.m_NumSamples, 6);
    EXPECT_EQ(g.m_ChannelMask, 0xB);
    const uint8_t want[] = {0x11, 0x11, 0x22, 0x22, 0x44, 0x44, 0x13, 0x13, 0x24, 0x24, 0x45, 0x45};
    EXPECT_EQ(std::vector<uint8_t>(g.m_Samples.get(), g.m_Samples.get() + 12),
              std::vector<uint8_t>(want, want + 12));
    EXPECT_EQ(m_Cache.AddAudio(0x1FD, 0x2, ch4, 2, 0), KVAPI_E_CHAN_ALREADY_ADDED);
}

// A group has a limit of 8192 samples over all its channels, and a later channel must match the
// first ones in length and format. With 2048 samples for three channels in place, 2047 samples or
// format 2 are refused for the fourth.
TEST_F(AncCacheTest, AddAudioRefusals)
{
    const std::vector<uint8_t> big(4 * 8193, 0x5A);
    ASSERT_EQ(m_Cache.AddAudio(0x2F9, 0x7, big.data(), 2048, 1), KVAPI_OK);
    const struct { int did, mask, perChannel, format; KVAPI_RESULT want; } cases[] = {
        {0x2FF, 0x1, 8193, 0, KVAPI_E_INVALID_SIZE},
        {0x2F9, 0x8, 2047, 1, KVAPI_E_INVALID_SIZE},
        {0x2F9, 0x8, 2048, 2, KVAPI_E_INVALID_FORMAT},
        {0x2FF, 0x1, 16, 3, KVAPI_E_INVALID_FORMAT},
        {0x0FF, 0x1, 16, 0, KVAPI_E_INVALID_ARG},
        {0x2FF, 0x10, 16, 0, KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.did * 100 + c.mask);
        EXPECT_EQ(m_Cache.AddAudio(c.did, c.mask, big.data(), c.perChannel, c.format), c.want);
    }
    // Refused calls must leave the groups as they were: the first is still empty and the fourth
    // still has its three channels.
    EXPECT_EQ(m_Cache.GetGroup(0).m_NumSamples, 0);
    EXPECT_EQ(m_Cache.GetGroup(3).m_NumSamples, 3 * 2048);
    // The fourth channel fills the group to 8192 samples.
    EXPECT_EQ(m_Cache.AddAudio(0x2F9, 0x8, big.data(), 2048, 1), KVAPI_OK);
    EXPECT_EQ(m_Cache.GetGroup(3).m_NumSamples, 8192);
}

// The four packets have no DID, a count above the words supplied, more than the 255 words a DC can
// state, and a count without any words.
TEST_F(AncCacheTest, AddPacketRefusesWhatCannotBeWritten)
{
    AncPacket noDid = MakePacket(0x50, 1, 10, {0x200});
    noDid.m_Did = -1;
    AncPacket overCount = MakePacket(0x50, 1, 10, {0x200, 0x200});
    overCount.m_NumWords = 3;
    std::vector<uint16_t> many(300, 0x200);
    AncPacket over255 = MakePacket(0x50, 1, 10, many);
    AncPacket empty;
    empty.m_Did = 0x50;
    empty.m_NumWords = 1;
    for (const AncPacket* p : {&noDid, &overCount, &over255, &empty})
        EXPECT_EQ(m_Cache.AddPacket(*p, 2, -1), KVAPI_E_INVALID_ANC);
    // A refusal has to come before the packet is filed under its line, so the lookup still finds
    // nothing there.
    EXPECT_EQ(m_Cache.FindQueued(AncCacheToc::LineKey(10, 2, -1)), nullptr);
    ASSERT_EQ(m_Cache.AddPacket(MakePacket(0x50, 1, 10, {0x200}), 2, -1), KVAPI_OK);
    EXPECT_NE(m_Cache.FindQueued(AncCacheToc::LineKey(10, 2, -1)), nullptr);
}

TEST_F(AncCacheTest, SetFrameEmptiesOnlyOnANewNumber)
{
    ASSERT_EQ(m_Cache.GetFrame(), -1);
    const uint8_t s[] = {1, 2, 3, 4};
    m_Cache.SetFrame(5);
    ASSERT_EQ(m_Cache.AddAudio(0x2FF, 0x1, s, 2, 0), KVAPI_OK);
    m_Cache.SetFrame(5);
    EXPECT_EQ(m_Cache.GetGroup(0).m_NumSamples, 2);
    m_Cache.SetFrame(6);
    EXPECT_EQ(m_Cache.GetGroup(0).m_NumSamples, 0);
    EXPECT_EQ(m_Cache.GetFrame(), 6);
    // Area 3 is neither HANC (2) nor VANC (4). In the next call the area is valid, but stream 0 is
    // not, as this SD frame is addressed with stream -1.
    EXPECT_EQ(m_Cache.DeletePacketsOfType(3, -1), KVAPI_E_INVALID_ANC);
    EXPECT_EQ(m_Cache.DeletePacketsOfType(2, 0), KVAPI_E_INVALID_STREAM);
}

TEST(AncCacheAudioTest, GetAudioRefusalsAndFirstPacketChannels)
{
    AncFrameRig rig(KVAPI_VIDSTD_1080I59_94);
    rig.out.SetFrame(0);
    const auto samples = MakeSamples(0, 0xF, 1602, 4);
    ASSERT_EQ(rig.out.AddAudio(0x2FF, 0xF, samples.data(), 1602, 0), KVAPI_OK);
    ASSERT_EQ(rig.BuildAndParse(0), KVAPI_OK);
    std::vector<uint8_t> out(samples.size());
    // One byte less than needed is refused, and the size is left as the caller set it.
    int size = static_cast<int>(out.size()) - 1;
    int mask = 0xF;
    EXPECT_EQ(rig.in.GetAudio(rig.parser.get(), out.data(), size, 0, mask, 0x2FF),
              KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(size, static_cast<int>(out.size()) - 1);
    // Groups are named by 0x2FF and its relatives even for HD. 0xE7 is the DID under which the HD
    // packets are filed in the table, and GetAudio does not take it.
    EXPECT_EQ(rig.in.GetAudio(rig.parser.get(), out.data(), size, 0, mask, 0xE7),
              KVAPI_E_INVALID_ARG);
    mask = 0x1F;
    EXPECT_EQ(rig.in.GetAudio(rig.parser.get(), out.data(), size, 0, mask, 0x2FF),
              KVAPI_E_INVALID_ARG);
    mask = 0xF;
    EXPECT_EQ(rig.in.GetAudio(rig.parser.get(), out.data(), size, 5, mask, 0x2FF),
              KVAPI_E_INVALID_FORMAT);
    // Group 2 has no packets.
    size = 10;
    ASSERT_EQ(rig.in.GetAudio(rig.parser.get(), out.data(), size, 0, mask, 0x1FD), KVAPI_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(mask, 0);

    // Channel 2 invalid in the first packet only: the group reads without it.
    const AncTocEntry* first = rig.in.GetToc().FindDid(0xE7, 0, 2, 1).front();
    rig.symbols[2 * (first->m_Offset + 11 + 4)] |= 0x10;
    size = static_cast<int>(out.size());
    mask = 0xF;
    ASSERT_EQ(rig.in.GetAudio(rig.parser.get(), out.data(), size, 0, mask, 0x2FF), KVAPI_OK);
    // Bit 1 is gone from 0xF, which leaves 0xD. The size then counts three channels of 1602
    // two-byte samples, 9612 bytes.
    EXPECT_EQ(mask, 0xD);
    EXPECT_EQ(size, 1602 * 3 * 2);
}

// Adding is refused with an error, but reading succeeds without doing anything: size and mask keep
// their values, and the null parser and buffer do no harm.
TEST(AncCacheEmptyTest, OffersNothingAndTouchesNothing)
{
    const MxFramePropsSdi props{KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0}};
    AncCacheEmpty cache(props);
    const uint8_t block[24] = {};
    EXPECT_EQ(cache.AddAudio(0x2FF, 1, block, 1, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(cache.SetAudioChannelStatus(0x2FF, 1, block), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(cache.AddPacket(MakePacket(0x50, 1, 10, {0x200}), 2, -1), KVAPI_E_NOT_SUPPORTED);
    int size = 123, mask = 7;
    EXPECT_EQ(cache.GetAudio(nullptr, nullptr, size, 0, mask, 0x2FF), KVAPI_OK);
    EXPECT_EQ(size, 123);
    EXPECT_EQ(mask, 7);
}

} // namespace
