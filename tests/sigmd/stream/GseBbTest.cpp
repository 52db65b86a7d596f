/*
 * Builds GSE packets by hand, lays them into baseband frames and checks the records, counters and
 * drops that come out of the extractor. Helpers work in layers: one makes whole packets or
 * fragments, the next joins them into a byte stream and cuts it into frames, and a sink feeds the
 * frames and collects the records. Frame order matters, since the extractor carries an unfinished
 * packet from one frame to the next. The failure tests use this: they damage, replace or leave out
 * a piece and check that the rest still behaves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "BbFrameTestUtil.h"
#include "core/owned.h"
#include "stream/gse_bb.h"

using bbtest::Header;

namespace {

using Bytes = std::vector<uint8_t>;

// The counters are pairs of 32-bit words, low word first, so {1, 2} stands for 2 * 2^32 + 1.
uint64_t GseCounter(const uint32_t c[2])
{
    return static_cast<uint64_t>(c[1]) << 32 | c[0];
}

// Bits go in most significant first from an all-ones register, and the result is neither reflected
// nor inverted. A variant with either step would not match what the extractor computes.
uint32_t Crc32(const Bytes& b)
{
    uint32_t reg = 0xFFFFFFFF;
    for (uint8_t x : b) {
        reg ^= static_cast<uint32_t>(x) << 24;
        for (int i = 0; i < 8; ++i)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

// Types 2 (broadcast) and 3 (re-use) put no label bytes in the packet, whatever the caller passes.
Bytes Label(int type, const Bytes& label)
{
    return type == 0 || type == 1 ? label : Bytes{};
}

// One GSE packet: S, E, label type, then the fields after GSE_Length.
Bytes GsePacket(bool s, bool e, int type, const Bytes& rest)
{
    // The length field has 12 bits and leaves out the two header bytes. A rest of more than 4095
    // bytes would be cut by the mask and give a wrong header.
    const int len = static_cast<int>(rest.size());
    Bytes p = {static_cast<uint8_t>((s ? 0x80 : 0) | (e ? 0x40 : 0) | type << 4 | (len >> 8 & 0x0F)),
               static_cast<uint8_t>(len)};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

Bytes Whole(int type, uint16_t ptype, const Bytes& label, const Bytes& pdu)
{
    Bytes rest = {static_cast<uint8_t>(ptype >> 8), static_cast<uint8_t>(ptype)};
    auto l = Label(type, label);
    rest.insert(rest.end(), l.begin(), l.end());
    rest.insert(rest.end(), pdu.begin(), pdu.end());
    return GsePacket(true, true, type, rest);
}

// A PDU cut into fragments of at most `piece` data bytes; the CRC-32 covers
// total length, protocol type, label and PDU.
std::vector<Bytes> Fragmented(uint8_t frag_id, int type, uint16_t ptype, const Bytes& label, const Bytes& pdu,
                              size_t piece)
{
    auto l = Label(type, label);
    // The total counts protocol type, label and PDU, but not its own two bytes, the fragment id or
    // the CRC.
    const int total = 2 + static_cast<int>(l.size() + pdu.size());
    Bytes covered = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), static_cast<uint8_t>(ptype >> 8),
                     static_cast<uint8_t>(ptype)};
    covered.insert(covered.end(), l.begin(), l.end());
    covered.insert(covered.end(), pdu.begin(), pdu.end());
    const uint32_t crc = Crc32(covered);

    std::vector<Bytes> out;
    // piece must be above zero, or the loop below would never reach the end of a PDU that is not
    // empty.
    size_t at = std::min(piece, pdu.size());
    Bytes first = {frag_id};
    // The start fragment is the covered bytes less the part of the PDU still to come: with 60 PDU
    // bytes and a piece of 25, the last 35 are left off.
    first.insert(first.end(), covered.begin(), covered.end() - static_cast<long>(pdu.size() - at));
    out.push_back(GsePacket(true, false, type, first));
    // The loop runs at least once, so a PDU that fits whole into the start fragment still gets an
    // end fragment, holding just the id and the CRC. 60 bytes in pieces of 25 give 25, 25 and 10,
    // three packets.
    while (true) {
        const size_t n = std::min(piece, pdu.size() - at);
        Bytes rest = {frag_id};
        rest.insert(rest.end(), pdu.begin() + static_cast<long>(at), pdu.begin() + static_cast<long>(at + n));
        at += n;
        const bool last = at == pdu.size();
        if (last)
            for (int i = 3; i >= 0; --i)
                rest.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        // Later fragments carry label type 3 and no label; the fragment id ties them to their
        // start.
        out.push_back(GsePacket(false, last, 3, rest));
        if (last)
            break;
    }
    return out;
}

// GSE packets laid into HEM generic-stream frames with data fields of dfl
// bytes; packets may run over into the next frame. The last data field is
// shorter, or, with pad_inside, filled up with zero GSE padding.
std::vector<Bytes> Frames(const std::vector<Bytes>& packets, int dfl, int frame_bytes, bool pad_inside = false)
{
    Bytes stream;
    std::vector<size_t> starts;
    for (const auto& p : packets) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), p.begin(), p.end());
    }
    std::vector<Bytes> frames;
    size_t next = 0;
    for (size_t off = 0; off < stream.size(); off += dfl) {
        // Skips packets that began in earlier frames, so next is the first packet starting at or
        // after this data field.
        while (next < starts.size() && starts[next] < off)
            ++next;
        // The distance is in bits from the start of the data field. A 704-byte packet in fields of
        // 400 gives 0 for the first frame and 0xFFFF for the second, where no packet starts.
        const int syncd = next < starts.size() && starts[next] < off + dfl ? static_cast<int>(starts[next] - off) * 8 : 0xFFFF;
        const int used = pad_inside ? dfl : static_cast<int>(std::min<size_t>(dfl, stream.size() - off));
        Bytes f = Header(0x80, 0, used * 8, 0, syncd, 1);
        for (int i = 0; i < used; ++i)
            f.push_back(off + i < stream.size() ? stream[off + i] : 0);
        // Zeros after the data field are outside DFL. frame_bytes must be at least 10 + dfl, since
        // a smaller value would cut data off here.
        f.resize(frame_bytes, 0);
        frames.push_back(f);
    }
    return frames;
}

class GseSink {
public:
    GseSink()
    {
        // The extractor gets this object's address as user, so a sink has to stay where it was
        // built. The lambda also checks the stream id and the constant arguments on each record.
        gse_bb_params p{this, 3, [](void* user, int id, const uint8_t* rec, int len, int zero, const time_stamp* ts) {
                            EXPECT_EQ(id, 3);
                            EXPECT_EQ(zero, 0);
                            EXPECT_EQ(ts, nullptr);
                            static_cast<GseSink*>(user)->records.emplace_back(rec, rec + len);
                        }};
        gse.reset(gse_bb_init(&p));
    }
    void Feed(const std::vector<Bytes>& frames, int fec_failed = 0)
    {
        for (const auto& f : frames) {
            Bytes copy(f);  // exactly sized, for ASan
            gse_bb_decode(gse.get(), copy.data(), static_cast<int>(copy.size()), fec_failed);
        }
    }
    gse_bb_stats Stats() const
    {
        gse_bb_stats s;
        gse_bb_get_stats(gse.get(), &s);
        return s;
    }
    sigmd::COwned<gse_bb, &gse_bb_end> gse;
    std::vector<Bytes> records;
};

// The record layout the sink is expected to collect: protocol type, a label already resolved to
// six bytes, then the PDU.
Bytes GseRecord(uint16_t ptype, const Bytes& label6, const Bytes& pdu)
{
    Bytes r = {static_cast<uint8_t>(ptype >> 8), static_cast<uint8_t>(ptype)};
    r.insert(r.end(), label6.begin(), label6.end());
    r.insert(r.end(), pdu.begin(), pdu.end());
    return r;
}

Bytes RandomPdu(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

const Bytes kMac = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kShort = {0xA1, 0xA2, 0xA3};

} // namespace

TEST(GseBbTest, LabelsResolveToSixBytes)
{
    std::mt19937 rng(71);
    const auto p0 = RandomPdu(rng, 40), p1 = RandomPdu(rng, 41), p2 = RandomPdu(rng, 42), p3 = RandomPdu(rng, 43);
    GseSink s;
    ASSERT_TRUE(s.gse);
    // The packets take 50, 48, 46 and 47 bytes, 191 in all, so they share one data field and the
    // re-use has a label before it.
    s.Feed(Frames({Whole(0, 0x0800, kMac, p0), Whole(1, 0x86DD, kShort, p1), Whole(2, 0x0800, {}, p2),
                   Whole(3, 0x0801, {}, p3)},
                  500, 600));
    ASSERT_EQ(s.records.size(), 4u);
    EXPECT_EQ(s.records[0], GseRecord(0x0800, kMac, p0));
    EXPECT_EQ(s.records[1], GseRecord(0x86DD, {0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xA3}, p1));
    EXPECT_EQ(s.records[2], GseRecord(0x0800, Bytes(6, 0xFF), p2));
    EXPECT_EQ(s.records[3], GseRecord(0x0801, Bytes(6, 0xFF), p3)) << "re-use of the broadcast label";
}

TEST(GseBbTest, LabelReuseReachesOnlyWithinOneFrame)
{
    std::mt19937 rng(72);
    const auto a = RandomPdu(rng, 100), b = RandomPdu(rng, 20);
    const auto first = Whole(0, 0x0800, kMac, a);
    // Frame 1 holds exactly the first packet; the re-use opens frame 2.
    GseSink s;
    // The first packet is 2 + 2 + 6 + 100 = 110 bytes, which is also the data field length. The
    // re-use therefore finds no earlier label in its own frame and is dropped.
    s.Feed(Frames({first, Whole(3, 0x0800, {}, b)}, static_cast<int>(first.size()), 300));
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0], GseRecord(0x0800, kMac, a));

    GseSink t;
    // Both packets, 110 and 24 bytes, fit into one field of 250, so the same re-use now resolves.
    t.Feed(Frames({first, Whole(3, 0x0800, {}, b)}, 250, 300));
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_EQ(t.records[1], GseRecord(0x0800, kMac, b));
}

TEST(GseBbTest, PacketsRunningOverFramesComeBackWhole)
{
    std::mt19937 rng(73);
    std::vector<Bytes> packets, want;
    for (int i = 0; i < 30; ++i) {
        auto pdu = RandomPdu(rng, 10 + rng() % 700);
        // Each packet has its own protocol type, so a lost or swapped record shows in the
        // comparison.
        packets.push_back(Whole(1, static_cast<uint16_t>(0x0800 + i), kShort, pdu));
        want.push_back(GseRecord(static_cast<uint16_t>(0x0800 + i), {0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xA3}, pdu));
    }
    // Packets are 17 to 716 bytes long. Fields of 97 bytes spread one packet over several frames,
    // while 3000 puts several packets into one.
    for (int dfl : {97, 256, 1000, 3000}) {
        SCOPED_TRACE(dfl);
        GseSink s;
        s.Feed(Frames(packets, dfl, dfl + 10));
        EXPECT_EQ(s.records, want);
        const auto st = s.Stats();
        EXPECT_EQ(GseCounter(st.pdus), want.size());
        EXPECT_EQ(GseCounter(st.framing_errors), 0u);
    }
}

TEST(GseBbTest, FragmentedPdusAreReassembledAndChecked)
{
    std::mt19937 rng(74);
    const auto big = RandomPdu(rng, 9000);  // more than one GSE packet can hold
    const auto small = RandomPdu(rng, 60);
    auto frags = Fragmented(5, 0, 0x86DD, kMac, big, 1400);
    auto other = Fragmented(6, 1, 0x0800, kShort, small, 25);
    // Interleave the two PDUs' fragments.
    std::vector<Bytes> packets = {frags[0], other[0], frags[1], other[1], other[2]};
    packets.insert(packets.end(), frags.begin() + 2, frags.end());
    GseSink s;
    s.Feed(Frames(packets, 1200, 1300));
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0], GseRecord(0x0800, {0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xA3}, small));
    EXPECT_EQ(s.records[1], GseRecord(0x86DD, kMac, big));

    // A damaged fragment fails the CRC-32: dropped and counted.
    auto bad = frags;
    // Byte 20 is PDU data, behind two header bytes and the fragment id. The lengths stay intact,
    // so the fault shows in the CRC-32 and not in the framing.
    bad[3][20] ^= 0x01;
    GseSink t;
    t.Feed(Frames(bad, 1200, 1300));
    EXPECT_TRUE(t.records.empty());
    EXPECT_EQ(GseCounter(t.Stats().crc32_errors), 1u);

    // Fragments without their start are dropped and counted.
    GseSink u;
    u.Feed(Frames(std::vector<Bytes>(frags.begin() + 1, frags.end()), 1200, 1300));
    EXPECT_TRUE(u.records.empty());
    // 9000 bytes in pieces of 1400 make seven fragments. Without the first, each of the six others
    // counts as dropped.
    EXPECT_EQ(GseCounter(u.Stats().fragments_dropped), frags.size() - 1);
}

TEST(GseBbTest, OnlyHighEfficiencyGseFramesAreUsed)
{
    std::mt19937 rng(75);
    const auto pdu = RandomPdu(rng, 700);
    const auto pkt = Whole(2, 0x0800, {}, pdu);
    // The packet starts in a GSE frame and would continue in the second.
    auto frames = Frames({pkt}, 400, 500);
    ASSERT_EQ(frames.size(), 2u);
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        auto second = frames[1];
        if (variant == 0) {  // normal mode
            // Flipping the lowest bit of the CRC byte changes the mode it carries, while the CRC
            // itself still fits.
            second[9] ^= 1;
        } else {  // transport stream type
            second[0] = 0xC0;
            // The CRC is computed anew so that the frame is passed over for its stream type and
            // not for a bad header.
            second[9] = static_cast<uint8_t>(bbtest::Crc8(second.data(), 9) ^ 1);
        }
        GseSink s;
        // The true second frame follows the foreign one. It would complete the packet if the
        // extractor still held the first part.
        s.Feed({frames[0], second, frames[1]});
        EXPECT_TRUE(s.records.empty()) << "the packet in progress was cleared";
    }
    GseSink s;
    s.Feed(frames);
    EXPECT_EQ(s.records.size(), 1u);
}

TEST(GseBbTest, LongestPacketIsAcceptedAndOverlongContinuationsAbandoned)
{
    std::mt19937 rng(76);
    const auto pdu = RandomPdu(rng, 4095 - 2 - 6);  // GSE_Length 4095
    const auto pkt = Whole(0, 0x0800, kMac, pdu);
    ASSERT_EQ(pkt.size(), 4097u);
    GseSink s;
    s.Feed(Frames({pkt}, 1500, 1600));
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0], GseRecord(0x0800, kMac, pdu));

    // A header that announces the longest packet, followed by more data than it.
    auto frames = Frames({pkt}, 1500, 1600);
    // A full data field with no packet start. After 3000 bytes of the packet, 1500 more make 4500,
    // beyond the 4097 it announced.
    frames.push_back(Header(0x80, 0, 1500 * 8, 0, 0xFFFF, 1));
    frames.back().resize(1600, 0);
    auto garbled = frames;
    garbled[2] = frames.back();  // the third frame never completes the packet
    GseSink t;
    t.Feed(garbled);
    EXPECT_TRUE(t.records.empty());
    // Two such frames follow the start, yet the error counts once: the packet is given up and
    // nothing is left to fail again.
    EXPECT_EQ(GseCounter(t.Stats().framing_errors), 1u);
}

TEST(GseBbTest, FrameEndingOnAPacketBoundaryHoldsNothing)
{
    std::mt19937 rng(77);
    std::vector<Bytes> packets;
    for (int i = 0; i < 4; ++i)
        packets.push_back(Whole(2, 0x0800, {}, RandomPdu(rng, 96)));  // 100 bytes each
    GseSink s;
    // Two packets fill each field exactly. The second frame starts with SYNCD 0, and nothing
    // carried over may count as an error.
    s.Feed(Frames(packets, 200, 300));
    EXPECT_EQ(s.records.size(), 4u);
    EXPECT_EQ(GseCounter(s.Stats().framing_errors), 0u);
}

TEST(GseBbTest, PaddingEndsTheFrameQuietly)
{
    std::mt19937 rng(78);
    const auto pdu = RandomPdu(rng, 50);
    GseSink s;
    auto frames = Frames({Whole(2, 0x0800, {}, pdu)}, 400, 500, true);  // 346 bytes of zero padding
    // The same frame twice: padding must leave nothing behind that would spoil the second pass.
    s.Feed({frames[0], frames[0]});
    EXPECT_EQ(s.records.size(), 2u);
    const auto st = s.Stats();
    EXPECT_EQ(GseCounter(st.framing_errors) + GseCounter(st.fragments_dropped), 0u);
}

TEST(GseBbTest, LengthsOutOfLineWithTheFrameAreCounted)
{
    std::mt19937 rng(79);
    const auto good = Frames({Whole(2, 0x0800, {}, RandomPdu(rng, 50))}, 100, 200)[0];
    const struct { int dfl, syncd; } cases[] = {
        {8 * 200 - 80 + 1, 0},  // data field beyond the frame
        {800, 800},             // sync distance not below the data field
        {800, 0xFFFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dfl << " " << c.syncd);
        auto f = Header(0x80, 0, c.dfl, 0, c.syncd, 1);
        f.insert(f.end(), good.begin() + 10, good.end());
        GseSink s;
        s.Feed({f});
        EXPECT_TRUE(s.records.empty());
        EXPECT_EQ(GseCounter(s.Stats().framing_errors), 1u);
    }
    // A header CRC failure is counted apart.
    auto f = good;
    // Bit 6 is flipped and not bit 0, which would read as a change of mode.
    f[9] ^= 0x40;
    GseSink s;
    // Five bytes cannot hold the 10-byte header. Such a frame adds nothing to the CRC count, which
    // stays at one.
    s.Feed({f, std::vector<uint8_t>(5, 0)});
    EXPECT_EQ(GseCounter(s.Stats().header_crc_errors), 1u);
}

TEST(GseBbTest, FrameFailingFecDropsThePacketInProgress)
{
    std::mt19937 rng(80);
    const auto p1 = Whole(2, 0x0800, {}, RandomPdu(rng, 700));  // frames 0 and 1
    const auto p2 = Whole(2, 0x0801, {}, RandomPdu(rng, 196));  // starts in frame 1
    const auto pdu3 = RandomPdu(rng, 296);
    const auto p3 = Whole(2, 0x0802, {}, pdu3);  // frames 2 and 3
    auto frames = Frames({p1, p2, p3}, 400, 500);
    ASSERT_EQ(frames.size(), 4u);
    GseSink s;
    s.Feed({frames[0]});
    s.Feed({frames[1]}, 1);
    // Frame 2 opens with the last 104 bytes of p2, whose start was lost with frame 1. SYNCD, 832
    // bits, takes the extractor past them to p3.
    s.Feed({frames[2], frames[3]});
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0], GseRecord(0x0802, Bytes(6, 0xFF), pdu3));
}
