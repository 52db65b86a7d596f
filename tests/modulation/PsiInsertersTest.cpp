/*
 * Tests the inserters that put PAT, PMT and SDT sections into transport stream packets, one
 * section per packet. An inserter needs a successful Build before Insert writes anything, and the
 * SDT table needs its sections added before Process can cycle through them. The helpers make null
 * packets, loop entries and SDT packets as input. Results are checked byte by byte and by CRC, and
 * also decoded through TsPsiPeer where that is available.
 */
#include "Modulation/PsiInserters.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "TsPsiPeer.h"

namespace Kvapi {
namespace {

using PsiPacket = std::array<uint8_t, kTsPacketSize>;

// Serves both as the packet to be overwritten and as the expected value where a packet must be
// blanked or left alone.
PsiPacket PsiNull()
{
    PsiPacket p{};
    TsMakeNullPacket(p.data());
    return p;
}

// One elementary stream (or service) entry with a private descriptor of `descLen` bytes.
std::vector<uint8_t> PsiEsEntry(int type, int pid, int descLen)
{
    // The loop length is descLen + 2 because it counts the descriptor's tag and length bytes. An
    // entry takes 7 + descLen bytes in all, so descLen 160 gives 167.
    std::vector<uint8_t> e = {uint8_t(type), uint8_t(0xE0 | (pid >> 8)), uint8_t(pid),
                              uint8_t(0xF0 | ((descLen + 2) >> 8)), uint8_t(descLen + 2), 0x80, uint8_t(descLen)};
    e.resize(e.size() + size_t(descLen), 0x5A);
    return e;
}

std::vector<uint8_t> PsiServiceEntry(int serviceId, int descLen)
{
    // Same layout rule as PsiEsEntry: 7 + descLen bytes, so descLen 161 gives the 168 bytes used
    // for the SDT limit.
    std::vector<uint8_t> e = {uint8_t(serviceId >> 8), uint8_t(serviceId), 0xFC,
                              uint8_t(0x80 | ((descLen + 2) >> 8)), uint8_t(descLen + 2), 0x80, uint8_t(descLen)};
    e.resize(e.size() + size_t(descLen), 0x33);
    return e;
}

TEST(PsiInsertersTest, PatHasTheSectionBytesAndDecodes)
{
    PatInserter pat;
    PsiPacket p = PsiNull();
    // Without a Build, Insert reports false and must leave the packet untouched.
    EXPECT_FALSE(pat.Insert(p.data()));
    EXPECT_EQ(p, PsiNull());
    ASSERT_TRUE(pat.Build(1, 256, 1));
    ASSERT_TRUE(pat.Insert(p.data()));
    // The section length 0x11 is 17: 5 header bytes, two program entries of 4 bytes and a 4-byte
    // CRC. With the 3 bytes up to the length field, the section covers bytes 5 to 24. The entries
    // map program 0 to PID 0x10 and program 1 to PID 256.
    const std::vector<uint8_t> head = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1,
                                       0x00, 0x00, 0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 21), head);
    EXPECT_EQ(TsCrc32(p.data() + 5, 20), 0u) << "CRC over the section with its CRC is 0";
    for (int i = 25; i < kTsPacketSize; ++i)
        ASSERT_EQ(p[size_t(i)], 0xFF) << i;

    // Continuity counter runs per inserter and wraps in the low 4 bits.
    for (int k = 1; k < 18; ++k) {
        // The first Insert above used counter 0, so call k carries k modulo 16: 15 for k = 15,
        // then 0 for k = 16.
        ASSERT_TRUE(pat.Insert(p.data()));
        ASSERT_EQ(p[3], 0x10 | (k & 0x0F));
    }
    if (!TsPsiPeer::kAvailable)
        GTEST_SKIP() << "no libdvbpsi";
    const auto dec = TsPsiPeer::DecodePat({p.data()});
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->tsId, 1);
    EXPECT_EQ(dec->programs, (std::vector<std::pair<int, int>>{{0, 0x10}, {1, 256}}));
}

TEST(PsiInsertersTest, PatReplaceAndInvalidBuilds)
{
    PatInserter pat;
    // Each triple has one negative argument, so every argument is shown to be checked by itself.
    for (auto args : {std::array<int, 3>{-1, 256, 1}, {1, -1, 1}, {1, 256, -1}})
        EXPECT_FALSE(pat.Build(args[0], args[1], args[2]));
    ASSERT_TRUE(pat.Build(3, 0x1FFE, 0x1234));
    // Both packets are on PID 0, but only the first has the section start flag. Replace writes the
    // PAT over the first and turns the second into a null packet, since the new section needs no
    // continuation.
    PsiPacket start = PsiNull(), cont = PsiNull();
    start[1] = 0x40;
    start[2] = 0x00;
    cont[1] = 0x00;
    cont[2] = 0x00;
    cont[4] = 0x77;
    EXPECT_TRUE(pat.Replace(start.data()));
    EXPECT_EQ(start[19], 0xFF);  // 0xE0 | PID high bits 0x1F
    EXPECT_EQ(start[20], 0xFE);
    EXPECT_FALSE(pat.Replace(cont.data()));
    EXPECT_EQ(cont, PsiNull());
    // After Clear, Replace still blanks the old PAT packet but returns false, as it has nothing to
    // put there.
    pat.Clear();
    EXPECT_FALSE(pat.Replace(start.data()));
    EXPECT_EQ(start, PsiNull());
}

TEST(PsiInsertersTest, PmtLoopLimitsAndDecode)
{
    PmtInserter pmt;
    std::vector<uint8_t> loop = PsiEsEntry(0x02, 0x101, 0);
    const std::vector<uint8_t> audio = PsiEsEntry(0x04, 0x102, 3);
    loop.insert(loop.end(), audio.begin(), audio.end());
    ASSERT_TRUE(pmt.Build(7, 0x100, 0x101, int(loop.size()), loop.data()));
    PsiPacket p = PsiNull();
    ASSERT_TRUE(pmt.Insert(p.data()));
    EXPECT_EQ(p[1], 0x41);
    EXPECT_EQ(p[2], 0x00);
    // The loop is 7 + 10 = 17 bytes. The section length adds 9 header bytes and 4 CRC bytes,
    // giving 30.
    EXPECT_EQ(p[7], loop.size() + 13);
    if (TsPsiPeer::kAvailable) {
        const auto dec = TsPsiPeer::DecodePmt(7, {p.data()});
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(dec->pcrPid, 0x101);
        EXPECT_EQ(dec->streams, (std::vector<std::pair<int, int>>{{2, 0x101}, {4, 0x102}}));
    }

    // 167 bytes fill the packet: CRC in 184-187.
    const std::vector<uint8_t> full = PsiEsEntry(0x06, 0x200, 160);
    // 5 bytes before the section, 12 of section header and 167 of loop end at byte 183, leaving
    // exactly 4 for the CRC.
    ASSERT_EQ(full.size(), 167u);
    ASSERT_TRUE(pmt.Build(7, 0x100, 0x1FFF, 167, full.data()));
    ASSERT_TRUE(pmt.Insert(p.data()));
    EXPECT_EQ(TsCrc32(p.data() + 5, kTsPacketSize - 5), 0u);
    EXPECT_EQ(p[13], 0xFF);
    if (TsPsiPeer::kAvailable) {
        const auto dec = TsPsiPeer::DecodePmt(7, {p.data()});
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(dec->streams, (std::vector<std::pair<int, int>>{{6, 0x200}}));
    }

    // 168 refused, the previous packet stays; a missing loop makes it invalid.
    std::vector<uint8_t> over(168, 0);
    EXPECT_FALSE(pmt.Build(7, 0x100, 0x101, 168, over.data()));
    PsiPacket q = PsiNull();
    ASSERT_TRUE(pmt.Insert(q.data()));
    // Comparison starts at byte 4 because the continuity counter in byte 3 moves on with each
    // Insert.
    EXPECT_TRUE(std::equal(q.begin() + 4, q.end(), p.begin() + 4));
    // A zero length counts as a missing loop even with a valid pointer. Unlike the oversized loop,
    // it drops the earlier section.
    EXPECT_FALSE(pmt.Build(7, 0x100, 0x101, 0, full.data()));
    EXPECT_FALSE(pmt.Insert(q.data()));
}

TEST(PsiInsertersTest, SdtLoopLimitsAndDecode)
{
    SdtInserter sdt;
    // The SDT header is 11 bytes, one less than that of the PMT, so its loop may be one byte
    // longer: 5 + 11 + 168 + 4 = 188.
    const std::vector<uint8_t> full = PsiServiceEntry(0x0203, 161);
    ASSERT_EQ(full.size(), 168u);
    ASSERT_TRUE(sdt.Build(false, 0x2233, 0x0405, 168, full.data()));
    PsiPacket p = PsiNull();
    ASSERT_TRUE(sdt.Insert(p.data()));
    EXPECT_EQ(p[5], 0x46);
    EXPECT_EQ(TsCrc32(p.data() + 5, kTsPacketSize - 5), 0u);
    if (TsPsiPeer::kAvailable) {
        const auto dec = TsPsiPeer::DecodeSdts({p.data()});
        ASSERT_EQ(dec.size(), 1u);
        EXPECT_EQ(dec[0].tableId, 0x46);
        EXPECT_EQ(dec[0].tsId, 0x0405);
        EXPECT_EQ(dec[0].onid, 0x2233);
        EXPECT_EQ(dec[0].services, std::vector<int>{0x0203});
    }
    std::vector<uint8_t> over(169, 0);
    EXPECT_FALSE(sdt.Build(true, 1, 1, 169, over.data()));
    EXPECT_TRUE(sdt.IsValid());
    // A fresh inserter for each case, because a failed Build can leave an earlier section valid,
    // as just seen.
    for (auto bad : {std::array<int, 2>{-1, 1}, {1, -1}}) {
        SdtInserter s;
        EXPECT_FALSE(s.Build(true, bad[0], bad[1], 168, full.data()));
        EXPECT_FALSE(s.IsValid());
    }
}

// An SDT-PID packet with a section start of `tableId`.
PsiPacket PsiSdtStart(int tableId, int cc)
{
    PsiPacket p = PsiNull();
    p[1] = 0x40;
    p[2] = 0x11;
    p[3] = uint8_t(0x10 | cc);
    // A zero pointer puts the table id directly at byte 5.
    p[4] = 0;
    p[5] = uint8_t(tableId);
    return p;
}

TEST(PsiInsertersTest, SdtTableCyclesBehindTheInputsSdtActual)
{
    SdtTableIns table;
    const std::vector<uint8_t> s1 = PsiServiceEntry(1, 0), s3 = PsiServiceEntry(3, 0);
    ASSERT_TRUE(table.AddSection(true, 10, 100, int(s1.size()), s1.data()));
    ASSERT_TRUE(table.AddSection(false, 10, 200, 0, nullptr));  // an empty slot
    ASSERT_TRUE(table.AddSection(false, 10, 300, int(s3.size()), s3.data()));

    // Before any SDT-actual: SDT packets become nulls, nulls stay.
    PsiPacket other = PsiSdtStart(0x46, 0), n = PsiNull();
    table.Process(other.data());
    table.Process(n.data());
    EXPECT_EQ(other, PsiNull());
    EXPECT_EQ(n, PsiNull());

    // The 0x42 packet starts the cycle and takes slot 0. The null packet meets the empty slot 1,
    // and the first 0x46 packet takes slot 2. The last two find no slot left. The input counters
    // 1, 2 and 3 are not carried over.
    std::vector<PsiPacket> out = {PsiSdtStart(0x42, 1), PsiNull(), PsiSdtStart(0x46, 2), PsiNull(), PsiSdtStart(0x46, 3)};
    for (PsiPacket& p : out)
        table.Process(p.data());
    EXPECT_EQ(out[0][5], 0x42);
    EXPECT_EQ(out[1], PsiNull()) << "the empty slot consumes a packet";
    EXPECT_EQ(out[2][5], 0x46);
    EXPECT_EQ(out[2][8], 300 >> 8);
    EXPECT_EQ(out[2][9], 300 & 0xFF);
    EXPECT_EQ(out[0][3] & 0x0F, 0);
    EXPECT_EQ(out[2][3] & 0x0F, 2) << "the empty slot consumes a counter value";
    EXPECT_EQ(out[3], PsiNull()) << "the cycle ended";
    EXPECT_EQ(out[4], PsiNull());
    if (TsPsiPeer::kAvailable) {
        const auto dec = TsPsiPeer::DecodeSdts({out[0].data(), out[2].data()});
        ASSERT_EQ(dec.size(), 2u);
        EXPECT_EQ(dec[0].tsId, 100);
        EXPECT_EQ(dec[1].tsId, 300);
    }

    // An SDT-actual whose pointer runs off the packet or whose adaptation field is too long
    // starts nothing.
    PsiPacket pointerOut = PsiSdtStart(0x42, 4);
    // The table id would be at 5 + 183 = 188, one past the last byte.
    pointerOut[4] = 183;
    PsiPacket longAf = PsiSdtStart(0x42, 5);
    // 0x30 announces an adaptation field before the payload. With length 183 the payload would
    // start at 4 + 1 + 183 = 188, again outside the packet.
    longAf[3] = 0x30;
    longAf[4] = 183;
    table.Process(pointerOut.data());
    table.Process(longAf.data());
    EXPECT_EQ(pointerOut, PsiNull());
    EXPECT_EQ(longAf, PsiNull());

    // Full at 256 sections.
    for (int i = table.NumSections(); i < SdtTableIns::kMaxSections; ++i)
        ASSERT_TRUE(table.AddSection(true, 1, i, int(s1.size()), s1.data()));
    // The loop has filled the remaining slots, so a section that was accepted before is now
    // refused for lack of room alone.
    EXPECT_FALSE(table.AddSection(true, 1, 1, int(s1.size()), s1.data()));
}

} // namespace
} // namespace Kvapi
