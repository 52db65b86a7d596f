/*
 * Checks how an MxVpid word travels through an ancillary data packet and how its channel and link
 * bits are decoded. WriteToAnc spreads the 32 bits over four user words and sets the packet's
 * identifiers; ReadFromAnc checks those identifiers and the word count before it rebuilds the
 * value. The refusal tests fix what each side leaves unchanged when a packet does not qualify.
 */
#include <gtest/gtest.h>

#include <array>

#include "VidStd/MxVpid.h"

using namespace Kvapi;

namespace {

// A packet over a buffer of user words, with room for `room` of them.
struct Packet
{
    // The room must not exceed the eight words of the array. The fill value 0xABC does not fit in
    // ten bits, so a word that was written cannot be mistaken for an untouched one.
    explicit Packet(int room)
    {
        words.fill(0xABC);
        packet.m_pData = words.data();
        packet.m_NumWords = room;
    }
    std::array<uint16_t, 8> words;
    // Points into the words of this same object, so a copied Packet would still refer to the
    // original's buffer.
    KvMxAncPacket packet;
};

} // namespace

TEST(MxVpidTest, WriteToAncSetsParityWords)
{
    Packet p(4);
    p.packet.m_Checksum = 0x155;
    // The lowest byte of the value goes into the first word.
    ASSERT_EQ(MxVpid(0x03FF0100).WriteToAnc(p.packet), KVAPI_OK);
    EXPECT_EQ(p.packet.m_Did, 0x41);
    EXPECT_EQ(p.packet.m_Sdid, 0x01);
    EXPECT_EQ(p.packet.m_NumWords, 4);
    EXPECT_EQ(p.packet.m_Checksum, 0);
    // 0x00: even already, bit 9 alone; 0x01: odd, bit 8; 0xFF: eight ones; 0x03: two.
    EXPECT_EQ(p.words[0], 0x200);
    EXPECT_EQ(p.words[1], 0x101);
    EXPECT_EQ(p.words[2], 0x2FF);
    EXPECT_EQ(p.words[3], 0x203);
    EXPECT_EQ(p.words[4], 0xABC) << "nothing past the four words";
}

TEST(MxVpidTest, WriteToAncRefusesWithoutRoom)
{
    Packet small(3);
    small.packet.m_Did = 0x60;
    small.packet.m_Line = 9;
    EXPECT_EQ(MxVpid(0x89CA0A89).WriteToAnc(small.packet), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(small.packet.m_Did, 0x60);
    EXPECT_EQ(small.packet.m_Sdid, -1);
    EXPECT_EQ(small.packet.m_NumWords, 3);
    EXPECT_EQ(small.packet.m_Line, 9);
    for (const uint16_t w : small.words)
        EXPECT_EQ(w, 0xABC);

    KvMxAncPacket none;
    none.m_NumWords = 4;
    EXPECT_EQ(MxVpid(1).WriteToAnc(none), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(none.m_Did, -1);
}

TEST(MxVpidTest, WriteThenReadRoundTrip)
{
    for (const uint32_t word : {0u, 0xFFFFFFFFu, 0x01020304u, 0x89CA0A89u, 0x80000000u, 0x7Fu}) {
        SCOPED_TRACE(word);
        // Room for eight words works because WriteToAnc cuts the count to four, the one length
        // ReadFromAnc accepts.
        Packet p(8);
        ASSERT_EQ(MxVpid(word).WriteToAnc(p.packet), KVAPI_OK);
        MxVpid read(0x5A5A5A5A);
        ASSERT_EQ(read.ReadFromAnc(p.packet), KVAPI_OK);
        EXPECT_EQ(read.Get(), word);
    }
}

TEST(MxVpidTest, ReadFromAncChecksThePacket)
{
    Packet p(4);
    // Only the low eight bits of each word are used: 0x1CA is accepted although 0xCA has four ones
    // and would be written as 0x2CA. The bytes 89 CA 0A 89, lowest first, make 0x890ACA89.
    p.words = {0x189, 0x1CA, 0x20A, 0x189};
    p.packet.m_Did = 0x141;  // parity bits above the identifier do not count
    p.packet.m_Sdid = 0x101;
    MxVpid vpid;
    ASSERT_EQ(vpid.ReadFromAnc(p.packet), KVAPI_OK);
    EXPECT_EQ(vpid.Get(), 0x890ACA89u);

    const struct
    {
        const char* what;
        int did, sdid, words;
        bool data;
        KVAPI_RESULT want;
    } cases[] = {
        {"five words", 0x41, 0x01, 5, true, KVAPI_E_INVALID_ANC},
        {"three words", 0x41, 0x01, 3, true, KVAPI_E_INVALID_ANC},
        {"other DID", 0x42, 0x01, 4, true, KVAPI_E_INVALID_ANC},
        {"other SDID", 0x41, 0x02, 4, true, KVAPI_E_INVALID_ANC},
        {"no words", 0x41, 0x01, 4, false, KVAPI_E_INVALID_BUF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packet bad(c.words);
        bad.packet.m_Did = c.did;
        bad.packet.m_Sdid = c.sdid;
        if (!c.data)
            bad.packet.m_pData = nullptr;
        // Both reads return the same error, but the plain one keeps the old value and the OrZero
        // form clears it.
        MxVpid kept(0x12345678);
        EXPECT_EQ(kept.ReadFromAnc(bad.packet), c.want);
        EXPECT_EQ(kept.Get(), 0x12345678u);
        MxVpid zeroed(0x12345678);
        EXPECT_EQ(zeroed.ReadFromAncOrZero(bad.packet), c.want);
        EXPECT_EQ(zeroed.Get(), 0u);
    }
}

TEST(MxVpidTest, ChannelAndLinkByPayloadCode)
{
    const struct
    {
        uint32_t word;
        int channel;
        int link;
    } cases[] = {
        {0xE0000097, 3, -1},  // two channel bits, no link
        {0xA0000098, 2, 5},   // the link takes three bits, the channel two of them
        {0xE00000C0, 7, -1},
        {0xA00000C0, 5, -1},
        {0xE00000CE, 7, -1},
        {0x600000CE, 3, -1},
        {0x200000CE, 1, -1},
        {0xE0000089, 0, 1},   // any other code: channel 0, the link in bit 30
        {0xA00000CD, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const MxVpid vpid(c.word);
        // The odd start value proves that the link is written even when the payload has none and
        // the result is -1.
        int link = 99;
        EXPECT_EQ(vpid.GetChannelAndLink(&link), c.channel);
        EXPECT_EQ(link, c.link);
        EXPECT_EQ(vpid.GetChannel(), c.channel);
    }
}
