/*
 * Checks how a converter turns 216-byte receive records into the packet layout that the receive
 * mode chooses. A record holds 8 bytes of time stamp, a 204-byte packet area and a 4-byte trailer
 * with marker, sync bit, length and sequence number. The tests build such records, pass them
 * through Convert into a VectorSink and check what arrives there. Alignment and flags carry over
 * between calls: a new converter takes its input as aligned, and after a broken trailer it
 * searches for three consecutive records.
 */
#include "Channel/Base/TrpFmtConverter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TrpRecords.h"

using Kvapi::SecNsTime;
using Kvapi::TrpFmtConverter;
using AsiTest::MakeRecord;
using AsiTest::MakeStream;
using AsiTest::RecordSpec;
using AsiTest::VectorSink;

namespace {

// Makes one Convert call on a new converter, so no state comes from an earlier case. The consumed
// count is dropped, so a tail left behind does not show.
std::vector<char> ConvertAll(int mode, const std::vector<uint8_t>& stream, int room = 1 << 30)
{
    VectorSink sink(room);
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(mode);
    int consumed = -1;
    conv.Convert(reinterpret_cast<const char*>(stream.data()), static_cast<int>(stream.size()),
                 consumed);
    return sink.m_data;
}

// Copies n bytes as char, the sink's element type. There is no bounds check: from + n must not
// pass the end of r.
std::vector<char> Slice(const std::vector<uint8_t>& r, size_t from, size_t n)
{
    return {r.begin() + static_cast<long>(from), r.begin() + static_cast<long>(from + n)};
}

} // namespace

// One record per case is enough, since a new converter need not search first. The low five bits of
// the mode choose the layout. The high bits put a time stamp in front: 0x4000000 the record's own
// 8 bytes, 0x1000000 a 4-byte tick count.
TEST(TrpFmtConverterTest, EachModeGivesItsPacketLayout)
{
    RecordSpec s188{.seconds = 1, .nanoseconds = 500000000, .length = 188};
    RecordSpec s204 = s188;
    s204.length = 204;
    const auto r188 = MakeRecord(s188);
    const auto r204 = MakeRecord(s204);
    std::vector<char> zeros16(16, 0);
    auto cat = [](std::vector<char> a, const std::vector<char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        int mode;
        const std::vector<uint8_t>& rec;
        std::vector<char> want;
    } cases[] = {
        {17, r188, Slice(r188, 8, 188)},
        {17, r204, Slice(r204, 8, 188)},  // the last 16 bytes dropped
        {18, r188, cat(Slice(r188, 8, 188), zeros16)},
        {18, r204, Slice(r204, 8, 204)},
        {19, r188, Slice(r188, 8, 188)},
        {19, r204, Slice(r204, 8, 204)},
        {20, r204, Slice(r204, 8, 204)},
        {25, r188, Slice(r188, 8, 208)},  // packet area and trailer
        {17 | 0x4000000, r188, Slice(r188, 0, 196)},
        {25 | 0x4000000, r188, Slice(r188, 0, 216)},
        // 1.5 s in 54 MHz ticks: 81,000,000 = 0x04D3F640; bit 24 wins over bit 26.
        {17 | 0x1000000 | 0x4000000, r188,
         cat({'\x40', '\xF6', '\xD3', '\x04'}, Slice(r188, 8, 188))},
        {21, r188, {}},
        {0, r188, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode << " length "
                                        << std::dec << +c.rec[213]);
        EXPECT_EQ(ConvertAll(c.mode, c.rec), c.want);
    }
}

TEST(TrpFmtConverterTest, RawModeTakesAnyLengthAndIgnoresSync)
{
    auto r = MakeRecord({.length = 17, .inSync = false});
    EXPECT_EQ(ConvertAll(20, r), Slice(r, 8, 17));
    // An empty record gives only its time stamp, and the sink sees no empty write.
    const auto empty = MakeRecord({.seconds = 1, .nanoseconds = 500000000, .length = 0});
    EXPECT_TRUE(ConvertAll(20, empty).empty());
    EXPECT_EQ(ConvertAll(20 | 0x1000000, empty), (std::vector<char>{'\x40', '\xF6', '\xD3', '\x04'}));
    // Other modes refuse the length and lose alignment.
    VectorSink sink;
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(19);
    int consumed = -1;
    conv.Convert(reinterpret_cast<const char*>(r.data()), 216, consumed);
    EXPECT_TRUE(conv.IsOutOfSync());
    EXPECT_EQ(consumed, 216);
    EXPECT_TRUE(sink.m_data.empty());
}

// The 216 offsets cover each place within a record where reception can begin. One single call and
// random chunks of several sizes must give the same output, so a chunk border may neither lose nor
// repeat a packet.
TEST(TrpFmtConverterTest, RealignsAtEveryStartOffsetWhateverTheChunks)
{
    const auto stream = MakeStream(12);
    std::mt19937 rng(80);
    for (int offset = 0; offset < 216; ++offset) {
        SCOPED_TRACE(offset);
        const std::vector<uint8_t> cut(stream.begin() + offset, stream.end());
        // Offset 0 starts aligned; any other offset loses the partial first record.
        const size_t firstWhole = offset == 0 ? 0 : 216;
        std::vector<char> want;
        // k is a record's start in the uncut stream, so k + 8 skips the time stamp. At offset 100
        // the loop starts at 216 and gives 11 packets.
        for (size_t k = firstWhole; k < stream.size(); k += 216) {
            const auto p = Slice(stream, k + 8, 188);
            want.insert(want.end(), p.begin(), p.end());
        }
        EXPECT_EQ(ConvertAll(17, cut), want);
        for (int maxChunk : {1, 97, 300, 1000}) {
            VectorSink sink;
            TrpFmtConverter conv(&sink);
            conv.SetRxMode(17);
            AsiTest::FeedInChunks(conv, cut, rng, maxChunk);
            EXPECT_EQ(sink.m_data, want) << "chunks up to " << maxChunk;
        }
    }
}

TEST(TrpFmtConverterTest, SearchConsumesUpToTheRecordsItDelivers)
{
    // 100 bytes into a record: one search, then three records; the fourth is incomplete.
    const auto stream = MakeStream(5);
    VectorSink sink;
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(17);
    int consumed = -1;
    // The next record starts 216 - 100 = 116 bytes in, which leaves 748 of the 864 bytes. Three
    // records take 648 of them, and the last 100 stay unconsumed for the caller to offer again.
    conv.Convert(reinterpret_cast<const char*>(stream.data()) + 100, 864, consumed);
    EXPECT_EQ(consumed, 116 + 3 * 216);
    EXPECT_EQ(sink.m_data.size(), 3u * 188);
    EXPECT_FALSE(conv.IsOutOfSync());

    // While searching, fewer than three records are dropped whole.
    auto broken = MakeRecord({.marker = 0x3});
    conv.Convert(reinterpret_cast<const char*>(broken.data()), 216, consumed);
    EXPECT_TRUE(conv.IsOutOfSync());
    // 647 is one byte short of 3 * 216, so even correct records that start on a record border do
    // not end the search.
    conv.Convert(reinterpret_cast<const char*>(stream.data()), 647, consumed);
    EXPECT_EQ(consumed, 647);
    EXPECT_TRUE(conv.IsOutOfSync());
}

TEST(TrpFmtConverterTest, SequenceWrapCountsAsConsecutive)
{
    auto stream = MakeStream(4, 204, 65534);
    ASSERT_EQ(stream[2 * 216 + 214] | stream[2 * 216 + 215], 0);  // the third carries 0
    VectorSink sink;
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(19);
    int consumed = -1;
    // Starting one byte late forces a search and costs the first record, 65534. The other three
    // must then pass as a run across the 16-bit wrap.
    conv.Convert(reinterpret_cast<const char*>(stream.data()) + 1, static_cast<int>(stream.size()) - 1,
                 consumed);
    EXPECT_EQ(sink.m_data.size(), 3u * 204);  // records 65535, 0, 1

    // A gap in the numbers is no alignment.
    stream = MakeStream(4, 204, 7);
    // The records after the lost first one now read 8, 99, 10, so no three in a row are left to
    // align on.
    stream[2 * 216 + 214] = 99;
    EXPECT_TRUE(ConvertAll(19, {stream.begin() + 1, stream.end()}).empty());
}

TEST(TrpFmtConverterTest, BrokenTrailerLosesOnlyItsRecord)
{
    // 0x68 keeps the sync bit but has marker 6 where 5 is needed. 190 fits the area yet is neither
    // 188 nor 204, and 250 would reach past the 204 bytes.
    const struct {
        const char* what;
        int byte;
        uint8_t value;
    } cases[] = {
        {"marker", 212, 0x68},
        {"length", 213, 190},
        {"length above the area", 213, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Eight records leave four behind the broken one, enough for the search to align again.
        // The result is 7 * 188 = 1316 bytes.
        auto stream = MakeStream(8);
        stream[3 * 216 + static_cast<size_t>(c.byte)] = c.value;
        std::vector<char> want;
        for (int k = 0; k < 8; ++k) {
            if (k == 3)
                continue;
            const auto p = Slice(stream, static_cast<size_t>(k) * 216 + 8, 188);
            want.insert(want.end(), p.begin(), p.end());
        }
        EXPECT_EQ(ConvertAll(17, stream), want);
    }
}

TEST(TrpFmtConverterTest, FullSinkDropsThePacketAndLatchesOverflow)
{
    const auto stream = MakeStream(3);
    // Room for 476 bytes: after two packets 100 are left, too few for 188, so the third must be
    // dropped whole and not cut.
    VectorSink sink(2 * 188 + 100);
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(17);
    int consumed = -1;
    conv.Convert(reinterpret_cast<const char*>(stream.data()), static_cast<int>(stream.size()), consumed);
    EXPECT_EQ(consumed, 3 * 216);
    EXPECT_EQ(sink.m_data.size(), 2u * 188);
    for (int tag : sink.m_tags)
        EXPECT_EQ(tag, -1);
    int flags = 0, latched = 0;
    conv.GetFlags(flags, latched);
    EXPECT_EQ(flags, 0x2);
    EXPECT_EQ(latched, 0x2);
    conv.ClearFlags(0x4);
    conv.GetFlags(flags, latched);
    EXPECT_EQ(latched, 0x2);
    conv.ClearFlags(0x2);
    conv.GetFlags(flags, latched);
    EXPECT_EQ(flags | latched, 0);
}

TEST(TrpFmtConverterTest, SyncErrorsHoldBackPacketsButInRawModes)
{
    auto stream = MakeStream(3);
    // 0x58 becomes 0x50: the marker stays 5, so alignment holds and only the sync state differs.
    stream[216 + 212] &= static_cast<uint8_t>(~0x08);  // the second record out of sync
    const struct {
        int mode;
        size_t bytes;
        int flags;
        int latched;
    } cases[] = {
        {17, 2 * 188, 0, 0x4},  // not delivered; the last record clears the current flag
        {25, 3 * 208, 0, 0x4},
        {20, 3 * 188, 0, 0},    // raw reception does not look at the bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        VectorSink sink;
        TrpFmtConverter conv(&sink);
        conv.SetRxMode(c.mode);
        int consumed = -1, flags = -1, latched = -1;
        // The first call ends on the bad record, so its current flag can be seen before the good
        // third record clears it.
        conv.Convert(reinterpret_cast<const char*>(stream.data()), 2 * 216, consumed);
        conv.GetFlags(flags, latched);
        EXPECT_EQ(flags, c.mode == 20 ? 0 : 0x4) << "after the bad record";
        conv.Convert(reinterpret_cast<const char*>(stream.data()) + 432, 216, consumed);
        conv.GetFlags(flags, latched);
        EXPECT_EQ(sink.m_data.size(), c.bytes);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(latched, c.latched);
    }
}

TEST(TrpFmtConverterTest, MeasuresTheRateInWholePackets)
{
    // One packet per millisecond is 1,504,000 bit/s, counted as 188 bytes even at 204.
    for (int length : {188, 204}) {
        SCOPED_TRACE(length);
        const auto stream = MakeStream(1300, length);
        VectorSink sink;
        TrpFmtConverter conv(&sink);
        conv.SetRxMode(19);
        int consumed = -1;
        conv.Convert(reinterpret_cast<const char*>(stream.data()), static_cast<int>(stream.size()),
                     consumed);
        SecNsTime last;
        last.SetNs(1000000000ll + 1299ll * 1000000);
        int bps = -1;
        EXPECT_EQ(conv.GetTsRateBps(last, bps), KVAPI_OK);
        // 1000 packets * 188 * 8 = 1,504,000. The tolerance is one packet per second, while
        // counting 204 bytes would give 1,632,000 and fail.
        EXPECT_NEAR(bps, 1504000, 1504000 / 1000);
        // Only the query time moves on, by 150 ms; without a new record the rate must fall to 0.
        conv.GetTsRateBps(last.AddNs(150000000), bps);
        EXPECT_EQ(bps, 0) << "stale after 100 ms";
    }
}
