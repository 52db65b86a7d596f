/*
 * Drives the receive engine from packet acceptance to release and checks order, FEC recovery, loss
 * counts, resynchronisation and storage bounds. RtpFecStream makes blocks of media, column and row
 * packets; Record wraps one in a network record with an artificial time; Push hands it to OnPacket
 * and runs Process on the test's own thread; Drain copies out what was released. The engine holds
 * packets until the newest is three windows ahead or until they are old by record time, so a test
 * has to send far more than it expects back. Init comes before the first packet, and Stop before a
 * repeated Init.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "Channel/Ip/AvFifoErrors.h"
#include "Channel/Ip/RtpReceiveEngine.h"
#include "sim/SimNwRecord.h"
#include "support/RtpFecStream.h"

using namespace Kvapi::AvFifo;
using KvSim::SimDatagram;
using kvtest::RtpFecStream;
using kvtest::RtpPacket;

namespace {

constexpr uint16_t kRtpPort = 5000;

struct Sent
{
    std::vector<uint8_t> m_record;
    uint32_t m_rtpAt = 0;
};

/// One record per datagram, 100 us apart.
Sent Record(const RtpPacket& p, uint32_t index)
{
    // The index is the clock: 10000 records make a second, so the nanoseconds stay below 10^9.
    // Index 12345 gives 1001 s and 2345 * 100000 = 234500000 ns.
    SimDatagram d;
    d.m_payload = p.m_rtp;
    d.m_dstPort = p.m_port;
    d.m_seconds = 1000 + index / 10000;
    d.m_nanoseconds = (index % 10000) * 100000;
    return {KvSim::SimNwRxRecord(d), KvSim::SimNwRxPayloadOffset(d)};
}

class RtpReceiveEngineTest : public ::testing::Test
{
protected:
    // The payload types differ per layout (33 with FEC 96, or 98 with FEC 99) and the engine
    // refuses others, so the layout must equal the one passed to RtpFecStream.
    void Init(int layout)
    {
        if (layout == 1)
            m_engine.Init(kRtpPort, kRtpPort + 2, kRtpPort + 4, 1, 98, 99, 99, 32, 8);
        else
            m_engine.Init(kRtpPort, kRtpPort + 2, kRtpPort + 4, 0, 33, 96, 96, 32, 0);
    }

    // Runs Process at once, so whatever this packet makes ready can be drained on return. The
    // result tells only whether OnPacket took the packet, not whether anything was released.
    bool Push(const RtpPacket& p)
    {
        const Sent s = Record(p, m_index++);
        const bool accepted = m_engine.OnPacket(s.m_record.data(), int(s.m_record.size()));
        m_engine.Process();
        return accepted;
    }

    /// Every released packet: sequence number -> RTP header and payload as released.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Drain()
    {
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
        while (m_engine.HasPacket()) {
            // Data points into the engine's packet, so the bytes are copied before ReleasePacket
            // gives it back.
            EnginePacket* p = m_engine.PopPacket();
            const uint8_t* d = p->Data();
            // Bytes 3 and 4 hold an 11-bit little-endian frame length; the mask drops the upper
            // five bits. The frame starts at offset 18, and its last 4 bytes are left out so that
            // the copy can equal the RTP packet sent. A length of 246 gives 18 + 246 - 4 = 260.
            const uint32_t frameEnd = 18 + (uint32_t(d[3] | d[4] << 8) & 0x7FF) - 4;
            EXPECT_LE(frameEnd, uint32_t(p->Length()));
            out.emplace_back(uint16_t(p->m_Seq),
                             std::vector<uint8_t>(d + p->m_RtpOffset, d + std::min<uint32_t>(frameEnd, p->Length())));
            m_engine.ReleasePacket(p);
        }
        return out;
    }

    RtpReceiveEngine m_engine;
    uint32_t m_index = 0;
};

TEST_F(RtpReceiveEngineTest, OrderRulesAcrossTheWraps)
{
    // True means b follows a. The forward distance wraps at 65536 and may be 8190 at most: 65535
    // -> 0 is 1, while 0 -> 65535 is 65535 and counts as earlier.
    const struct { uint32_t a, b; bool after; } seq[] = {
        {10, 11, true}, {11, 10, false}, {10, 10, false}, {65535, 0, true}, {0, 65535, false},
        {100, 100 + 8190, true}, {100, 100 + 8191, false},
    };
    for (const auto& c : seq) {
        SCOPED_TRACE(testing::Message() << c.a << " -> " << c.b);
        EXPECT_EQ(RtpReceiveEngine::SeqAfter(c.a, c.b), c.after);
    }
    // Timestamps decide beyond the sequence window; a timestamp wrap is still "later".
    EXPECT_TRUE(RtpReceiveEngine::IsNewer(5, 1000, 5, 0x30000000));
    EXPECT_FALSE(RtpReceiveEngine::IsNewer(5, 0x30000000, 5, 1000));
    EXPECT_TRUE(RtpReceiveEngine::IsNewer(65535, 0xFFFFFF00, 0, 0x100));
    EXPECT_EQ(RtpReceiveEngine::TsDistance(0xFFFFFF00, 0x100), 0x1FFu);
}

TEST_F(RtpReceiveEngineTest, InOrderPacketsLeaveThreeWindowsBehindTheNewest)
{
    Init(0);
    RtpFecStream stream(0, 1, 1, 65500, 188);
    const int depth = 3 * m_engine.Window();
    // Without FEC packets to reveal a matrix the window is 12 + 100, so the depth is 336. The
    // sequence wraps after the first 36 packets, inside that depth.
    ASSERT_EQ(depth, 3 * (12 + 100));
    std::vector<RtpPacket> media;
    while (int(media.size()) < depth + 4)
        for (const RtpPacket& p : stream.Block())
            if (p.m_kind == RtpPacket::Media)
                media.push_back(p);
    // After packets 0 to 336 the oldest is exactly 336 behind the newest, which is not yet enough
    // to start the release.
    for (int i = 0; i <= depth; i++)
        ASSERT_TRUE(Push(media[size_t(i)]));
    EXPECT_FALSE(m_engine.HasPacket());
    ASSERT_TRUE(Push(media[size_t(depth + 1)]));
    auto out = Drain();
    // Packet 337 starts the release, and then everything at least 336 behind the newest goes out:
    // packets 0 and 1. The next push frees just one.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, 65500);
    EXPECT_EQ(out[1].first, 65501);
    ASSERT_TRUE(Push(media[size_t(depth + 2)]));
    ASSERT_EQ(Drain().size(), 1u);

    int64_t expected, before, after;
    m_engine.GetCounters(&expected, &before, &after);
    // The counters cover only what has been released, 65500 to 65502, not the 336 packets still
    // held. In order they are packets expected, lost before FEC and lost after FEC.
    EXPECT_EQ(expected, 3);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
    // A packet equal to the last released one is late.
    EXPECT_FALSE(Push(media[2]));
    // An empty queue raises an error instead of giving null, so a reader has to ask HasPacket
    // first.
    EXPECT_THROW(m_engine.PopPacket(), UsageError);
}

TEST_F(RtpReceiveEngineTest, UnrecoverableGapIsReleasedByAgeAndCountedLost)
{
    Init(0);
    RtpFecStream stream(0, 1, 1, 10, 188);
    std::vector<RtpPacket> media;
    for (int i = 0; i < 4; i++)
        media.push_back(stream.Block()[0]);
    ASSERT_TRUE(Push(media[0]));
    ASSERT_TRUE(Push(media[1]));
    m_index += 6000;  // 0.6 s later, seq 12 is lost
    ASSERT_TRUE(Push(media[3]));
    m_index += 6000;
    RtpPacket next = stream.Block()[0];
    ASSERT_TRUE(Push(next));
    auto out = Drain();
    // Far fewer than 336 packets arrived, so only age can have released 10, 11 and 13. Age follows
    // the record times, as the test never waits; 14 came last and stays held.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].first, 13);
    int64_t expected, before, after;
    m_engine.GetCounters(&expected, &before, &after);
    EXPECT_EQ(expected, 4);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
}

// Losses a single FEC direction cannot mend: (r0,c0), (r0,c1) and (r1,c0) of one block need
// a row packet first, then columns; across the sequence wrap, and with reordering.
TEST_F(RtpReceiveEngineTest, TwoDimensionalFecDeliversLostAndReorderedPacketsWhole)
{
    for (const int layout : {0, 1}) {
        SCOPED_TRACE(layout);
        m_engine.Stop();
        Init(layout);
        constexpr int L = 5, D = 4;
        RtpFecStream stream(layout, L, D, 65526, layout == 1 ? 1376 : 1316);
        std::map<uint16_t, std::vector<uint8_t>> original;
        std::vector<RtpPacket> wire;
        std::set<uint16_t> lost;
        for (int b = 0; b < 12; b++) {
            std::vector<RtpPacket> block = stream.Block();
            const uint16_t base = RtpFecStream::Seq(block[0].m_rtp);
            for (const RtpPacket& p : block)
                if (p.m_kind == RtpPacket::Media)
                    original[RtpFecStream::Seq(p.m_rtp)] = p.m_rtp;
            if (b == 0)
                lost.insert({uint16_t(base + 10)});  // sequence 0, whose column wraps
            // With base 10 these are 10, 11 and 15. Row 0 and column 0 each lack two packets, but
            // row 1 lacks only 15; once that is rebuilt, column 0 can give 10, and column 1 gives
            // 11.
            if (b == 1)
                lost.insert({base, uint16_t(base + 1), uint16_t(base + L)});
            if (b == 2) {
                lost.insert(uint16_t(base + 7));
                std::swap(block[3], block[9]);  // reordered, not lost
                std::rotate(block.begin() + 12, block.begin() + 13, block.begin() + 17);
            }
            // Only media can be lost: a FEC packet stays even if its own sequence number is in the
            // set.
            for (RtpPacket& p : block)
                if (p.m_kind != RtpPacket::Media || !lost.count(RtpFecStream::Seq(p.m_rtp)))
                    wire.push_back(std::move(p));
        }
        for (const RtpPacket& p : wire)
            Push(p);

        // Init was given no matrix size; the engine learns L and D from the FEC packets, and the
        // window becomes 12 + 20 = 32.
        int l = 0, d = 0;
        m_engine.GetFecMatrix(&l, &d);
        EXPECT_EQ(l, L);
        EXPECT_EQ(d, D);
        EXPECT_EQ(m_engine.Window(), 12 + L * D);

        const auto out = Drain();
        // Of 240 media packets about 3 * 32 = 96 stay held, so well over 100 come out. That takes
        // in blocks 0 to 2, where all the losses lie, which the loss count below relies on.
        ASSERT_GE(out.size(), size_t(5 * L * D));
        uint16_t want = 65526;
        for (const auto& [seq, bytes] : out) {
            ASSERT_EQ(seq, want) << "released out of order";
            ASSERT_EQ(bytes, original[seq]) << "sequence " << seq << (lost.count(seq) ? " (rebuilt)" : "");
            want++;
        }
        int64_t expected, before, after;
        m_engine.GetCounters(&expected, &before, &after);
        EXPECT_EQ(expected, int64_t(out.size()));
        EXPECT_EQ(before, int64_t(lost.size()));
        EXPECT_EQ(after, 0);
    }
}

TEST_F(RtpReceiveEngineTest, RefusesForeignAndMalformedPackets)
{
    Init(0);
    RtpFecStream stream(0, 4, 4, 100, 188);
    const std::vector<RtpPacket> block = stream.Block();
    const RtpPacket& media = block[0];
    // A 4 x 4 block holds 16 media packets, then 4 column and 4 row FEC packets, hence index 16
    // here and 20 in the table.
    const RtpPacket& column = block[16];
    // Each case changes a good packet; offsets are into the RTP header and payload.
    const struct { const char* what; RtpPacket packet; int at; uint8_t value; int cut; } cases[] = {
        {"good media", media, -1, 0, 0},
        {"wrong port", {RtpPacket::Media, 5001, media.m_rtp}, -1, 0, 0},
        {"wrong type", media, 1, 34, 0},
        {"FEC type on media port", media, 1, 96, 0},
        {"CSRC list past the record", media, 0, 0x8F, 188 - 8},
        {"extension past the record", media, 0, 0x90, 188},
        {"FEC NA 0", column, 12 + 14, 0, 0},
        {"FEC offset 0", column, 12 + 13, 0, 0},
        {"FEC type field set", column, 12 + 12, 0x08, 0},
        {"row FEC with an offset", block[20], 12 + 13, 2, 0},
        {"FEC range beyond the order window", column, 12 + 13, 255, 0},
        {"FEC header cut", column, -1, 0, 188 + 4},
        {"frame ends inside the RTP header", media, -1, 0, 188 + 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpPacket p = c.packet;
        if (c.at >= 0)
            p.m_rtp[size_t(c.at)] = c.value;
        // Media packets are 12 + 188 = 200 bytes. Cutting 188 - 8 leaves 20, too few for the 15
        // CSRC words that 0x8F announces; cutting 188 leaves no extension header; cutting 188 + 6
        // leaves half the RTP header.
        p.m_rtp.resize(p.m_rtp.size() - size_t(c.cut));
        // This case needs two bytes changed: the offset comes from the table, the count is set
        // here.
        if (std::string(c.what) == "FEC range beyond the order window")
            p.m_rtp[12 + 14] = 255;  // L = D = 255
        const Sent s = Record(p, m_index++);
        EXPECT_EQ(m_engine.OnPacket(s.m_record.data(), int(s.m_record.size())), c.at < 0 && c.cut == 0 && p.m_port == kRtpPort);
    }
    // A record whose frame runs past the bytes given, and one that is not an IP packet.
    Sent s = Record(block[1], m_index++);
    EXPECT_FALSE(m_engine.OnPacket(s.m_record.data(), int(s.m_record.size()) - 16));
    s.m_record[6] = 0;
    EXPECT_FALSE(m_engine.OnPacket(s.m_record.data(), int(s.m_record.size())));
    EXPECT_FALSE(m_engine.OnPacket(s.m_record.data(), 10));
}

// A FEC packet newer than every packet it protects but older than the packet before the
// gap belongs to an earlier pass of the sequence: it rebuilds nothing.
TEST_F(RtpReceiveEngineTest, FecOlderThanTheGapsReferenceRecoversNothing)
{
    Init(0);
    constexpr int L = 4, D = 4;
    RtpFecStream stream(0, L, D, 100, 188);
    // Without row packets L stays unknown and the window is the default one; the loss lies
    // in block 30, well after the first release. Its column FEC packet protects lost - 12,
    // lost - 8, lost - 4 and lost.
    constexpr int kLossBlock = 30;
    // 100 + 31 * 16 - 1 = 595, the last packet of block 30; the others in its column are 583, 587
    // and 591.
    const uint16_t lost = uint16_t(100 + (kLossBlock + 1) * L * D - 1);
    for (int b = 0; b < kLossBlock + 45; b++)
        for (RtpPacket p : stream.Block()) {
            // A row packet over 592 to 595 could rebuild the loss, so no rows are sent.
            if (p.m_kind == RtpPacket::Row || (p.m_kind == RtpPacket::Media && RtpFecStream::Seq(p.m_rtp) == lost))
                continue;
            if (b == kLossBlock && p.m_kind == RtpPacket::Column && (p.m_rtp[12] << 8 | p.m_rtp[13]) == lost - 3 * L) {
                // After packet lost - 4, before packet lost - 1 (the reference of the gap).
                const uint32_t ts = 0x10000 + 900 * uint32_t(lost - 1 - 100) - 1;
                // Writes the RTP time stamp in network byte order. At 900 ticks per packet the new
                // value is one tick before that of 594, the last packet ahead of the gap.
                for (int k = 0; k < 4; k++)
                    p.m_rtp[size_t(4 + k)] = uint8_t(ts >> (24 - 8 * k));
            }
            ASSERT_TRUE(Push(p));
        }
    const auto out = Drain();
    // 495 packets precede the loss, so a larger count shows that the release has passed the gap
    // and the loss is in the counters.
    ASSERT_GT(out.size(), size_t(lost - 100));
    int64_t expected, before, after;
    m_engine.GetCounters(&expected, &before, &after);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
}

TEST_F(RtpReceiveEngineTest, FecWithoutMediaIsKeptWithinBounds)
{
    Init(0);
    RtpFecStream stream(0, 4, 4, 0, 188);
    int sent = 0;
    // Each block brings 4 column and 4 row packets, so either kind reaches about one and a half
    // times MaxFecPackets.
    while (sent < 3 * int(RtpReceiveEngine::MaxFecPackets))
        for (const RtpPacket& p : stream.Block())
            if (p.m_kind != RtpPacket::Media) {
                ASSERT_TRUE(Push(p));
                sent++;
            }
    EXPECT_EQ(m_engine.StoredFecPackets(), 2 * RtpReceiveEngine::MaxFecPackets);
}

// A sender that restarts keeps its time line but not its sequence: after a few such packets
// the new run is delivered after the old one, nothing counted lost. Fewer are strays.
TEST_F(RtpReceiveEngineTest, SenderRestartResynchronises)
{
    // jumped: -1, every packet from the middle on; else that many extra packets there.
    const struct { const char* what; int jump; int jumped; } cases[] = {
        {"restart far ahead", 20000, -1},
        {"restart behind", -3000, -1},
        {"stray packets", 20000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_engine.Stop();
        Init(0);
        const int depth = 3 * m_engine.Window();
        RtpFecStream stream(0, 1, 1, 1000, 188);
        std::vector<RtpPacket> media;
        // This makes 692 packets, 346 per half. With 336 held back 356 come out, so ten from
        // behind the middle are seen.
        while (int(media.size()) < 2 * (depth + 10))
            for (const RtpPacket& p : stream.Block())
                if (p.m_kind == RtpPacket::Media)
                    media.push_back(p);
        // From the middle on the sequence jumps; strays are jumped copies amid the run.
        const size_t half = media.size() / 2;
        // Only the sequence number changes; the time stamp stays. With -3000, packet 346 goes from
        // 1346 to 63882 through the 16-bit cast.
        const auto jump = [&c](RtpPacket p) {
            const uint16_t seq = uint16_t(RtpFecStream::Seq(p.m_rtp) + c.jump);
            p.m_rtp[2] = uint8_t(seq >> 8);
            p.m_rtp[3] = uint8_t(seq);
            return p;
        };
        std::vector<uint16_t> want;
        for (size_t i = 0; i < media.size(); i++) {
            // With jumped at -1 this loop does not run. Strays are copies of packets 346 to 348
            // numbered 20000 higher; they are not entered in want, so releasing one would break
            // the comparison.
            for (int k = 0; i == half && k < c.jumped; k++)
                EXPECT_TRUE(Push(jump(media[half + size_t(k)])));  // held back, then dropped
            const RtpPacket p = i >= half && c.jumped < 0 ? jump(media[i]) : media[i];
            ASSERT_TRUE(Push(p));
            want.push_back(RtpFecStream::Seq(p.m_rtp));
        }
        const auto out = Drain();
        ASSERT_GT(out.size(), half);
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_EQ(out[i].first, want[i]) << "at " << i;
        int64_t expected, before, after;
        m_engine.GetCounters(&expected, &before, &after);
        EXPECT_EQ(expected, int64_t(out.size()));
        EXPECT_EQ(before, 0);
        EXPECT_EQ(after, 0);
    }
}

TEST_F(RtpReceiveEngineTest, EngineThreadReleasesWhatTheReaderPushes)
{
    Init(0);
    RtpFecStream stream(0, 4, 4, 0, 188);
    // From here the engine's own thread does the work that Push otherwise triggers through
    // Process.
    ASSERT_EQ(m_engine.Start(), KVAPI_OK);
    std::map<uint16_t, std::vector<uint8_t>> original;
    for (int b = 0; b < 12; b++)
        for (const RtpPacket& p : stream.Block()) {
            const uint16_t seq = RtpFecStream::Seq(p.m_rtp);
            if (p.m_kind == RtpPacket::Media) {
                original[seq] = p.m_rtp;
                // The packet is stored first and then not sent, so the rebuilt one can be compared
                // below.
                if (seq == 21)
                    continue;
            }
            const Sent s = Record(p, m_index++);
            m_engine.OnPacket(s.m_record.data(), int(s.m_record.size()));
        }
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Of 192 media packets about 3 * (12 + 16) = 84 stay held, which leaves about 108 to wait for.
    // The deadline makes a stalled engine fail the test instead of hanging it.
    while (out.size() < 100 && std::chrono::steady_clock::now() < deadline) {
        while (m_engine.HasPacket()) {
            EnginePacket* p = m_engine.PopPacket();
            out.emplace_back(uint16_t(p->m_Seq), std::vector<uint8_t>(p->Data() + p->m_RtpOffset,
                                                                      p->Data() + p->m_RtpOffset + 12 + 188));
            m_engine.ReleasePacket(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_engine.Stop();
    ASSERT_GE(out.size(), 100u);
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i].first, uint16_t(i));
        ASSERT_EQ(out[i].second, original[uint16_t(i)]);
    }
}

TEST_F(RtpReceiveEngineTest, ResetDropsPacketsReleasedButNotRead)
{
    Init(0);
    RtpFecStream stream(0, 1, 1, 100, 188);
    std::vector<RtpPacket> media;
    const int depth = 3 * m_engine.Window();
    while (int(media.size()) < depth + 3)
        for (const RtpPacket& p : stream.Block())
            if (p.m_kind == RtpPacket::Media)
                media.push_back(p);
    for (int i = 0; i < depth + 3; i++)
        ASSERT_TRUE(Push(media[size_t(i)]));
    ASSERT_TRUE(m_engine.HasPacket());
    // Three packets wait to be read and 336 more are held; both sorts must go, or old packets
    // would come out ahead of 40000.
    m_engine.ResetCounters();
    EXPECT_FALSE(m_engine.HasPacket());

    // A new run starts clean: its first release is its own first packet.
    RtpFecStream next(0, 1, 1, 40000, 188);
    std::vector<RtpPacket> fresh;
    while (int(fresh.size()) < depth + 2)
        for (const RtpPacket& p : next.Block())
            if (p.m_kind == RtpPacket::Media)
                fresh.push_back(p);
    for (const RtpPacket& p : fresh)
        ASSERT_TRUE(Push(p));
    const auto out = Drain();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().first, 40000);
}

} // namespace
