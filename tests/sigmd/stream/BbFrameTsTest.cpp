/*
 * Sends transport stream packets through the Adapt and Frames helpers, hands the resulting frames
 * to the bbframe_ts decoder and compares what comes back with the source packets. A Sink owns one
 * decoder; during Feed its callbacks append packets, flags and rates to vectors in output order,
 * and the checks then read those vectors and the decoder's statistics. Where a test needs header
 * fields that contradict each other or the frame size, NmFrame builds the frame directly. Decoders
 * created with ring = 1 also need ISSY fields in the stream: their output waits for a reference,
 * and their rate comes from the ISCRs. For merging, two ring decoders are linked, data first and
 * common second, and the result is read from the data side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "BbFrameTestUtil.h"
#include "core/owned.h"
#include "stream/bbframe_ts.h"

using namespace bbtest;

namespace {

// Joins a counter stored as two 32-bit words, low word first: {5, 1} gives 4294967301. The cast
// must come before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Counter(const uint32_t c[2])
{
    return static_cast<uint64_t>(c[1]) << 32 | c[0];
}

// A decoder with its outputs recorded.
class Sink {
public:
    // The decoder is given this object's address for both callbacks, so a Sink has to stay where
    // it was built for as long as it is fed. The packet callback expects id 7, so another
    // stream_id would fail the test at the first packet.
    explicit Sink(int ring, int c2 = 0, int stream_id = 7)
    {
        bbframe_ts_params p{};
        p.ring = ring;
        p.c2_rules = c2;
        p.user = this;
        p.stream_id = stream_id;
        // The lambdas capture nothing, which lets them convert to plain C function pointers; the
        // Sink comes in through user instead. The 188 bytes are copied at once, so the record does
        // not depend on how long pkt stays valid.
        p.packet_cb = [](void* user, int id, const uint8_t* pkt, int len, int flag, const time_stamp* ts) {
            auto* s = static_cast<Sink*>(user);
            EXPECT_EQ(len, 188);
            EXPECT_EQ(id, 7);
            EXPECT_EQ(ts, nullptr);
            Packet p;
            std::memcpy(p.data(), pkt, 188);
            s->packets.push_back(p);
            s->flags.push_back(flag);
        };
        p.rate_user = this;
        p.rate_cb = [](void* user, int has_rate, double rate, int upl) {
            static_cast<Sink*>(user)->rates.push_back({has_rate, rate, upl});
        };
        dec.reset(bbframe_ts_init(&p));
    }

    // One fec_failed value covers every frame of the call, so a test that wants a single failed
    // frame has to feed it in a call of its own.
    void Feed(const std::vector<std::vector<uint8_t>>& frames, int fec_failed = 0)
    {
        for (const auto& f : frames) {
            // Exactly sized copies, so that a read past the frame shows under ASan.
            std::vector<uint8_t> copy(f);
            bbframe_ts_decode(dec.get(), copy.data(), static_cast<int>(copy.size()), fec_failed);
        }
    }

    bbframe_ts_stats Stats() const
    {
        bbframe_ts_stats s;
        bbframe_ts_get_stats(dec.get(), &s);
        return s;
    }

    struct Rate {
        int has_rate;
        double rate;
        int upl;
    };
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec;
    std::vector<Packet> packets;
    std::vector<int> flags;
    std::vector<Rate> rates;
};

// ts[first ..] up to the output's length, the packets a decoder should give.
void ExpectStream(const Sink& s, const std::vector<Packet>& ts, int first, size_t min_count)
{
    ASSERT_GE(s.packets.size(), min_count);
    // Keeps ts[first + i] inside the vector in the loop below. A failed ASSERT leaves only this
    // helper, so the calling test still runs on.
    ASSERT_LE(first + s.packets.size(), ts.size());
    for (size_t i = 0; i < s.packets.size(); ++i)
        ASSERT_EQ(s.packets[i], ts[first + i]) << "output packet " << i;
}

// Builds a normal-mode style frame whose fields need not agree: upl, dfl_bits and syncd are in
// bits, frame_bytes in bytes. The data field is all zeros, and the CRC-8 of zeros from a zero
// register is 0, so each zero packet is followed by a matching CRC byte.
std::vector<uint8_t> NmFrame(int upl, int dfl_bits, int syncd, int frame_bytes, uint8_t matype = 0xC0, int mode = 0)
{
    auto f = Header(matype, upl, dfl_bits, 0x47, syncd, mode);
    f.resize(frame_bytes, 0);
    return f;
}

} // namespace

TEST(BbFrameTsTest, NormalModeRoundTripWithNullDeletionAndSplitPackets)
{
    // A fixed seed gives the same packets in every run, so a failure can be repeated.
    std::mt19937 rng(51);
    // Runs of nulls of every length up to 9, some packets with none.
    auto ts = MakeTs(rng, 400, [](int k) { return k % 13 < (k / 13) % 10; });
    // In normal mode a packet's CRC travels in the first byte of the next user packet, so the last
    // one sent cannot be completed. This extra packet takes that place, and the 400 before it can
    // all be expected back.
    ts.push_back(MakeTs(rng, 1, [](int) { return false; })[0]);
    for (bool npd : {false, true}) {
        SCOPED_TRACE(npd);
        const auto a = Adapt(ts, 0, npd, 0);
        // Data fields that cut packets anywhere, some frames without a packet start.
        const auto frames = Frames(a, 3100, {100, 7, 500, 188, 189, 3000, 1});
        Sink s(0);
        ASSERT_TRUE(s.dec);
        s.Feed(frames);
        // Every packet but the last (its CRC never comes) and the nulls behind it.
        ExpectStream(s, ts, 0, ts.size() - 1);
        EXPECT_EQ(s.packets.size(), ts.size() - 1);
        for (int f : s.flags)
            ASSERT_EQ(f, 0);
        // One report for the whole stream, not one per frame. The reported upl is in bytes (188,
        // or 189 with the null count), while the header carries it in bits.
        ASSERT_EQ(s.rates.size(), 1u);
        EXPECT_EQ(s.rates[0].has_rate, 0);
        EXPECT_EQ(s.rates[0].upl, 188 + npd);
        const auto st = s.Stats();
        EXPECT_EQ(st.mode, 0);
        EXPECT_EQ(st.npd, npd);
        EXPECT_EQ(Counter(st.framing_errors) + Counter(st.packet_crc_errors) + Counter(st.header_crc_errors), 0u);
    }
}

TEST(BbFrameTsTest, HighEfficiencyModeRoundTrip)
{
    std::mt19937 rng(52);
    auto ts = MakeTs(rng, 300, [](int k) { return k % 7 == 3 || k % 7 == 4; });
    for (bool npd : {false, true}) {
        SCOPED_TRACE(npd);
        const auto a = Adapt(ts, 1, npd, 0);
        const auto frames = Frames(a, 4000, {1000, 3, 187, 2000});
        Sink s(0);
        s.Feed(frames);
        // No CRC is awaited in this mode, so the last packet sent comes out too. Nulls deleted
        // after it would never be sent, which is why the expected length follows source_index;
        // here 299 % 7 is 5, a kept packet, so all 300 return in both runs.
        const int last_kept = a.source_index.back();
        ExpectStream(s, ts, 0, last_kept + 1);
        EXPECT_EQ(s.packets.size(), static_cast<size_t>(last_kept + 1));
        EXPECT_EQ(s.Stats().mode, 1);
    }
}

TEST(BbFrameTsTest, HeaderModeFieldIsCrcXorMode)
{
    std::mt19937 rng(53);
    auto ts = MakeTs(rng, 20, [](int) { return false; });
    for (int tweak : {0, 1, 2, 0x80}) {
        SCOPED_TRACE(tweak);
        auto a = Adapt(ts, 0, false, 0);
        auto frames = Frames(a, 2000, {1500});
        // Byte 9 is the CRC-8 of the first nine bytes XORed with the mode. Flipping bit 0
        // therefore reads as the other mode, while 2 and 0x80 leave a remainder that is neither 0
        // nor 1 and count as a header error.
        for (auto& f : frames)
            f[9] ^= static_cast<uint8_t>(tweak);
        Sink s(0);
        s.Feed(frames);
        const auto st = s.Stats();
        if (tweak >= 2) {
            EXPECT_TRUE(s.packets.empty());
            EXPECT_EQ(Counter(st.header_crc_errors), frames.size());
        } else {
            EXPECT_EQ(Counter(st.header_crc_errors), 0u);
            EXPECT_EQ(st.mode, tweak);
            // With tweak 1 a normal-mode stream is cut up as high efficiency, so only the presence
            // of packets is checked, not their content.
            EXPECT_FALSE(s.packets.empty());
        }
    }
}

// The valid length is 188 bytes, plus 2 or 3 for ISSY (matype bit 0x08), plus 1 for the null count
// (bit 0x04), times 8. So 1528 is right for 0xC8 with a 3-byte ISSY and for 0xCC with a 2-byte
// one, and matype has to be used to tell them apart.
TEST(BbFrameTsTest, UserPacketLengthMustMatchTheMode)
{
    const struct { uint8_t matype; int upl; bool ok; } cases[] = {
        {0xC0, 1504, true},  {0xC0, 1512, false}, {0xC4, 1512, true},  {0xC4, 1504, false},
        {0xC8, 1520, true},  {0xC8, 1528, true},  {0xCC, 1528, true},  {0xCC, 1536, true},
        {0xC8, 1536, false}, {0xCC, 1520, false}, {0xC0, 1528, false}, {0xC0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.matype) << std::dec << " " << c.upl);
        Sink s(0);
        s.Feed({NmFrame(c.upl, 1600, 0, 300, c.matype)});
        EXPECT_EQ(Counter(s.Stats().framing_errors), c.ok ? 0u : 1u);
        if (c.matype & 0x08) {
            EXPECT_EQ(s.Stats().issy_3, c.ok && c.upl == ((c.matype & 4) ? 1536 : 1528));
        }
    }
}

TEST(BbFrameTsTest, DataFieldLengthAndSyncDistanceAreCheckedAgainstTheFrame)
{
    const int frame_bytes = 400;
    // The largest data field is the frame less its 80-bit header: 3200 - 80 = 3120 bits.
    const int max_dfl = 8 * frame_bytes - 80;
    // The first frame leaves 992 bits of a 1504-bit packet; a continuation
    // completes it with its first 512 bits.
    const struct { int dfl, syncd; uint64_t framing; size_t packets; } cases[] = {
        {0, 0, 0, 0},
        {max_dfl, 0xFFFF, 0, 2},
        {max_dfl, 504, 0, 2},
        {max_dfl + 1, 0xFFFF, 1, 0},
        {0xFFFF, 0, 1, 0},
        {1600, 1600, 1, 1},  // counted, then used as a continuation
        {1600, 1601, 1, 0},  // counted and dropped
        {1600, 0xFFFF, 0, 1},
        {1600, 0, 1, 1},     // a start that leaves the partial packet short: only it is lost
    };
    // Take dfl 3120 with syncd 504: the first 504 bits end the partial packet and the next 8 are
    // its CRC. The second packet starts at 504 and its CRC ends at 2016, so it comes out as well;
    // a third would need 3520 bits. With dfl 1600 only the first of these fits.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dfl << " " << c.syncd);
        Sink s(0);
        // A new decoder and the same opening frame for each case, so the partial packet is always
        // there and no count carries over.
        s.Feed({NmFrame(1504, 1000, 0, frame_bytes)});
        s.Feed({NmFrame(1504, c.dfl, c.syncd, frame_bytes)});
        EXPECT_EQ(Counter(s.Stats().framing_errors), c.framing);
        EXPECT_EQ(s.packets.size(), c.packets);
    }
}

TEST(BbFrameTsTest, SyncDistanceOfUplMinus8StartsAtTheFirstBit)
{
    std::vector<uint8_t> body(187);
    for (int i = 0; i < 187; ++i)
        body[i] = static_cast<uint8_t>(i + 1);
    // The sync distance of 1496 bits is exactly 187 bytes, so a whole packet lies before it with
    // only its own first byte absent. The decoder has to accept it without an earlier frame and
    // supply the 0x47 itself. The data field is 189 bytes: body, CRC and one byte of the zero
    // fill.
    auto f = Header(0xC0, 1504, 1504 + 8, 0x47, 1504 - 8, 0);
    f.insert(f.end(), body.begin(), body.end());
    // This byte is where the sync distance points, the first byte of the following packet, which
    // holds the CRC of the body before it.
    f.push_back(Crc8(body.data(), 187));
    f.resize(300, 0);
    Sink s(0);
    s.Feed({f});
    ASSERT_EQ(s.packets.size(), 1u);
    EXPECT_EQ(s.packets[0][0], 0x47);
    EXPECT_EQ(std::vector<uint8_t>(s.packets[0].begin() + 1, s.packets[0].end()), body);
    EXPECT_EQ(s.flags[0], 0);
}

TEST(BbFrameTsTest, DeletedNullsComeBackAheadOfTheirPacket)
{
    std::mt19937 rng(54);
    auto ts = MakeTs(rng, 6, [](int k) { return k >= 1 && k <= 3; });
    auto a = Adapt(ts, 1, true, 0);
    // Packets 1 to 3 are deleted, so user packet 1 is source packet 4. It has no sync byte in this
    // mode: 187 body bytes come first and the count sits at offset 187.
    ASSERT_EQ(a.wire[a.starts[1] + 187], 3) << "DNP of the packet after the nulls";
    Sink s(0);
    s.Feed(Frames(a, 2000, {1900}));
    ASSERT_EQ(s.packets.size(), 6u);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(s.packets[k], ts[k]) << k;
}

TEST(BbFrameTsTest, DamagedPacketsAndFramesSetTheDataFlag)
{
    std::mt19937 rng(55);
    auto ts = MakeTs(rng, 40, [](int) { return false; });
    auto a = Adapt(ts, 0, false, 0);
    // Changed after Adapt has computed the CRC, so the CRC carried by packet 6 no longer fits
    // packet 5.
    a.wire[a.starts[5] + 50] ^= 0x10;  // packet 5 damaged on the air
    auto frames = Frames(a, 2000, {1880});  // exactly ten packets per frame
    Sink s(0);
    s.Feed({frames[0]}, 1);  // not started: ignored
    EXPECT_TRUE(s.packets.empty());
    s.Feed({frames[0], frames[1]});
    s.Feed({frames[2]}, 1);  // started: decoded, flagged
    s.Feed({frames[3]});
    ASSERT_EQ(s.packets.size(), 39u);
    for (int k = 0; k < 39; ++k) {
        // Frame 2 holds packets 20 to 29, but its first byte is also the CRC of packet 19, so that
        // one is flagged too. Packet 29 stays flagged although its own CRC arrives in the good
        // frame 3.
        const int from_failed_frame = (k >= 19 && k <= 29);  // the packets with bits in frame 2
        EXPECT_EQ(s.flags[k], k == 5 || from_failed_frame) << k;
        if (k != 5) {
            EXPECT_EQ(s.packets[k], ts[k]) << k;
        }
    }
    // The failed frame's bytes are intact here, so its packets get the flag without adding to the
    // CRC count.
    EXPECT_EQ(Counter(s.Stats().packet_crc_errors), 1u);
}

TEST(BbFrameTsTest, IssyRingFindsTheRateFromIscrs)
{
    std::mt19937 rng(56);
    auto ts = MakeTs(rng, 200, [](int k) { return k % 5 == 2; });
    // Packet 0 carries BUFS and is discarded (no TTO yet), packet 1 the TTO,
    // every other packet an ISCR of 100 ticks per packet.
    const struct { int issy_len; bool npd; bool long_iscr; } cases[] = {
        {2, false, false}, {3, false, true}, {2, true, false}, {3, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.issy_len << " " << c.npd);
        // k is the index in the source stream, so the ISCR after a deleted null jumps by 200
        // instead of 100. The rate is 0.01 packets per tick in all cases only if the decoder
        // counts the deleted nulls as packets.
        auto issy = [&](int k) -> Issy {
            if (k == 0)
                return {0xC0, 0x10, 0};
            // The mantissa's low byte is zero, so the value is still 0x500 when a 2-byte ISSY
            // drops the third byte.
            if (k == 1)
                return Tto(0x500);  // a 2-byte ISSY carries the top two bytes only
            return c.long_iscr ? LongIscr(k * 100) : ShortIscr(k * 100 % 32768);
        };
        auto a = Adapt(ts, 0, c.npd, c.issy_len, issy);
        Sink s(1);
        s.Feed(Frames(a, 3000, {2500, 311}));
        ASSERT_EQ(s.rates.size(), 1u);
        EXPECT_EQ(s.rates[0].has_rate, 1);
        EXPECT_DOUBLE_EQ(s.rates[0].rate, 0.01);
        // From packet 1 on; with null deletion its DNP brings back nothing.
        ExpectStream(s, ts, 1, 150);
        const auto st = s.Stats();
        EXPECT_EQ(st.tto, 0x500);
        EXPECT_EQ(st.bufs, 16);
        EXPECT_EQ(st.issy_3, c.issy_len == 3);
    }
}

TEST(BbFrameTsTest, RingWaitsForTheReferenceOfItsRules)
{
    std::mt19937 rng(57);
    auto ts = MakeTs(rng, 100, [](int) { return false; });
    // BUFSTAT at packet 10: C2 rules start there, T2 rules never start.
    auto issy = [](int k) { return k == 10 ? Bufstat(300) : ShortIscr(k * 10); };
    auto frames = Frames(Adapt(ts, 0, false, 3, issy), 3000, {2800});
    // Both decoders get identical frames and differ only in c2_rules. The first sees many ISCRs
    // but no TTO, and must give neither packets nor a rate.
    Sink t2(1, 0), c2(1, 1);
    t2.Feed(frames);
    c2.Feed(frames);
    EXPECT_TRUE(t2.packets.empty());
    EXPECT_TRUE(t2.rates.empty());
    ExpectStream(c2, ts, 10, 80);
    EXPECT_EQ(c2.Stats().bufstat, 300);
}

TEST(BbFrameTsTest, HighEfficiencyRingTakesTheHeaderIssy)
{
    std::mt19937 rng(58);
    auto ts = MakeTs(rng, 120, [](int) { return false; });
    auto issy = [](int k) { return k == 0 ? Tto(77) : LongIscr(k * 50); };
    auto a = Adapt(ts, 1, false, 3, issy);
    Sink s(1);
    // A frame is 601 bytes, a packet 187, so the header speaks for only one of the three or so
    // packets that start in it. The second frame's ISSY belongs to packet 4 (ISCR 200), the
    // third's to packet 7 (350): 3 packets in 150 ticks give the rate 0.02.
    s.Feed(Frames(a, 3000, {187 * 3 + 40}));  // each frame's first packet carries its ISSY
    ASSERT_EQ(s.rates.size(), 1u);
    EXPECT_DOUBLE_EQ(s.rates[0].rate, 0.02);
    ExpectStream(s, ts, 0, 100);
    EXPECT_EQ(s.Stats().tto, 77);
}

TEST(BbFrameTsTest, FullRingOrEqualIscrsStartTheSearchAgain)
{
    std::mt19937 rng(59);
    {
        // 6000 packets with a TTO and no ISCR fill the ring; the next resets it.
        auto ts = MakeTs(rng, 6010, [](int) { return false; });
        // Packet 6001 brings a second TTO to start from after the reset, and the packets behind it
        // have ISCRs one tick apart so that a rate can be found.
        auto issy = [](int k) { return k == 0 || k == 6001 ? Tto(5) : k > 6001 ? ShortIscr(k) : NoIssy(); };
        Sink s(1);
        s.Feed(Frames(Adapt(ts, 0, false, 2, issy), 9000, {8000}));
        ASSERT_FALSE(s.packets.empty());
        EXPECT_EQ(s.packets[0], ts[6001]);
    }
    {
        auto ts = MakeTs(rng, 60, [](int) { return false; });
        // Packets 1 to 19 all carry ISCR 500, a distance of zero from which no rate follows. From
        // packet 21 on the step is 3 ticks, so the search succeeds from the TTO at packet 20 with
        // a rate of 1/3.
        auto issy = [](int k) {
            return k == 0 || k == 20 ? Tto(5) : k < 20 ? ShortIscr(500) : ShortIscr(k * 3);
        };
        Sink s(1);
        s.Feed(Frames(Adapt(ts, 0, false, 2, issy), 3000, {2000}));
        ASSERT_FALSE(s.packets.empty());
        EXPECT_EQ(s.packets[0], ts[20]);
        EXPECT_DOUBLE_EQ(s.rates.at(0).rate, 1.0 / 3);
    }
}

TEST(BbFrameTsTest, MergedOutputTakesCommonPacketsWhereTheDataPlpHasNulls)
{
    std::mt19937 rng(60);
    const int n = 150;
    auto data = MakeTs(rng, n, [](int k) { return k % 4 == 1; });
    // The two null patterns are complementary: each position has a real packet in exactly one of
    // the streams, so a wrong choice in the merge shows up at once.
    auto common = MakeTs(rng, n, [](int k) { return k % 4 != 1; });
    // The common PLP's first packet left after null deletion carries its TTO.
    auto data_issy = [](int k) { return k == 0 ? Tto(9) : ShortIscr(k * 40); };
    auto common_issy = [](int k) { return k == 1 ? Tto(9) : ShortIscr(k * 40); };
    Sink d(1), c(1);
    ASSERT_EQ(bbframe_ts_link(d.dec.get(), c.dec.get()), 0);
    const auto df = Frames(Adapt(data, 0, true, 2, data_issy), 3000, {1500});
    const auto cf = Frames(Adapt(common, 0, true, 2, common_issy), 3000, {1500});
    // Frames alternate as two receivers would deliver them. The common stream keeps only a quarter
    // of its packets and runs out of frames earlier, hence the bound checks.
    for (size_t i = 0; i < std::max(df.size(), cf.size()); ++i) {
        if (i < df.size())
            d.Feed({df[i]});
        if (i < cf.size())
            c.Feed({cf[i]});
    }
    ASSERT_GE(d.packets.size(), 100u);
    // Once linked, the common decoder gives nothing through its own callback; its packets come out
    // of the data decoder.
    EXPECT_TRUE(c.packets.empty());
    for (size_t k = 0; k < d.packets.size(); ++k)
        ASSERT_EQ(d.packets[k], k % 4 == 1 ? common[k] : data[k]) << k;
    EXPECT_EQ(Counter(d.Stats().alignment_losses), 0u);
    // Either side can undo the link, and that frees both, so the second call finds nothing to
    // undo.
    EXPECT_EQ(bbframe_ts_unlink(c.dec.get()), 0);
    EXPECT_EQ(bbframe_ts_unlink(d.dec.get()), -1);
}

namespace {

struct PairFrames {
    std::vector<std::vector<uint8_t>> data, common;
};

// Frames of a data PLP (a null in every third packet) and of its common PLP, whose
// ISCR at packet 60 is out of step with the data PLP's.
PairFrames OutOfStepPair(std::mt19937& rng, int issy_len)
{
    const int n = 120;
    auto data = MakeTs(rng, n, [](int k) { return k % 3 == 0; });
    auto common = MakeTs(rng, n, [](int k) { return k % 3 != 0; });
    auto issy = [](int k) { return k == 0 ? Tto(9) : ShortIscr(k * 40); };
    // Both streams use 40 ticks per packet, so equal positions have equal ISCRs, except that
    // packet 60 says 2800 here and 2400 in the data stream. Null deletion is off, so the nulls are
    // sent with their ISCRs too.
    auto bad = [](int k) { return k == 0 ? Tto(9) : ShortIscr(k * 40 + (k == 60 ? 400 : 0)); };
    return {Frames(Adapt(data, 0, false, issy_len, issy), 8000, {7000}),
            Frames(Adapt(common, 0, false, issy_len, bad), 8000, {7000})};
}

} // namespace

TEST(BbFrameTsTest, CommonIscrOutOfStepCountsAnAlignmentLoss)
{
    std::mt19937 rng(61);
    const PairFrames f = OutOfStepPair(rng, 2);
    Sink d(1), c(1);
    ASSERT_EQ(bbframe_ts_link(d.dec.get(), c.dec.get()), 0);
    d.Feed(f.data);
    c.Feed(f.common);
    // The bad ISCR arrives through the common decoder, but the loss is counted in the data
    // decoder's statistics.
    EXPECT_GE(Counter(d.Stats().alignment_losses), 1u);
}

TEST(BbFrameTsTest, LinkRules)
{
    // Linking a decoder to itself or to one without a ring fails and leaves no link behind, as the
    // first unlink shows. Linking the same pair twice is accepted but not counted: a single unlink
    // ends it.
    Sink a(1), b(1), plain(0);
    EXPECT_EQ(bbframe_ts_link(a.dec.get(), a.dec.get()), -1);
    EXPECT_EQ(bbframe_ts_link(a.dec.get(), plain.dec.get()), -1);
    EXPECT_EQ(bbframe_ts_unlink(a.dec.get()), -1);
    EXPECT_EQ(bbframe_ts_link(a.dec.get(), b.dec.get()), 0);
    EXPECT_EQ(bbframe_ts_link(a.dec.get(), b.dec.get()), 0);
    EXPECT_EQ(bbframe_ts_unlink(a.dec.get()), 0);
    EXPECT_EQ(bbframe_ts_unlink(b.dec.get()), -1);
}

TEST(BbFrameTsTest, ResetStatsClearsOnlyTheCounters)
{
    Sink s(0);
    // The first length fits no packet format and is counted. The second frame is valid for matype
    // 0xC4, so it adds no error but sets npd, which the reset must leave alone.
    s.Feed({NmFrame(1234, 1600, 0, 300), NmFrame(1512, 1600, 0, 300, 0xC4)});
    auto st = s.Stats();
    EXPECT_EQ(Counter(st.framing_errors), 1u);
    EXPECT_EQ(st.npd, 1);
    bbframe_ts_reset_stats(s.dec.get());
    st = s.Stats();
    EXPECT_EQ(Counter(st.framing_errors), 0u);
    EXPECT_EQ(st.npd, 1);
}

// Every counter goes to 0, on a data decoder that has counted each kind; the
// other words stay as they were.
TEST(BbFrameTsTest, ResetStatsClearsEveryCounter)
{
    std::mt19937 rng(62);
    PairFrames f = OutOfStepPair(rng, 3);
    // Skips the 10-byte header and five user packets of 191 bytes (188 plus a 3-byte ISSY),
    // landing on byte 100 of packet 5.
    f.data[0][10 + 191 * 5 + 100] ^= 0x10;  // inside packet 5: its CRC-8 fails
    Sink d(1), c(1);
    ASSERT_EQ(bbframe_ts_link(d.dec.get(), c.dec.get()), 0);
    d.Feed(f.data);
    c.Feed(f.common);
    // These two frames add the remaining kinds of error: mode 2 spoils the header CRC byte, and
    // 1234 is no valid length.
    d.Feed({NmFrame(1528, 1600, 0, 300, 0xC8, 2), NmFrame(1234, 1600, 0, 300, 0xC8)});

    const bbframe_ts_stats before = d.Stats();
    // Each counter must be above zero beforehand, or finding it at zero after the reset would
    // prove nothing. The nonzero tto and issy_3 do the same for the fields that must survive.
    ASSERT_GT(Counter(before.header_crc_errors), 0u);
    ASSERT_GT(Counter(before.packet_crc_errors), 0u);
    ASSERT_GT(Counter(before.framing_errors), 0u);
    ASSERT_GT(Counter(before.alignment_losses), 0u);
    ASSERT_EQ(before.tto, 9);
    ASSERT_EQ(before.issy_3, 1);

    bbframe_ts_reset_stats(d.dec.get());
    // The expected result is the earlier snapshot with just the four counters zeroed, so the
    // memcmp also catches a change in fields this test does not name.
    bbframe_ts_stats want = before;
    std::memset(want.header_crc_errors, 0, sizeof want.header_crc_errors);
    std::memset(want.packet_crc_errors, 0, sizeof want.packet_crc_errors);
    std::memset(want.framing_errors, 0, sizeof want.framing_errors);
    std::memset(want.alignment_losses, 0, sizeof want.alignment_losses);
    const bbframe_ts_stats after = d.Stats();
    EXPECT_EQ(std::memcmp(&after, &want, sizeof want), 0);
}

// A reset drops the partial packet and starts over (the rate is reported again),
// and keeps the statistics.
TEST(BbFrameTsTest, ResetDropsThePartialPacketAndStartsAgain)
{
    std::mt19937 rng(63);
    auto ts = MakeTs(rng, 20, [](int) { return false; });
    // Packets 0..4 end in the first frame, packet 5 runs into the second.
    const auto frames = Frames(Adapt(ts, 0, false, 0), 1200, {1000});
    Sink s(0);
    // Counts one framing error before the reset, so that the last check can tell kept statistics
    // from cleared ones.
    s.Feed({NmFrame(1234, 1600, 0, 300)});
    s.Feed({frames[0]});
    ASSERT_EQ(s.packets.size(), 5u);
    bbframe_ts_reset(s.dec.get());
    // The second frame opens with the rest of packet 5, whose beginning the reset threw away. It
    // is skipped up to the sync distance without a framing error, and output goes on with packet
    // 6.
    s.Feed({frames.begin() + 1, frames.end()});

    std::vector<Packet> want(ts.begin(), ts.begin() + 5);
    want.insert(want.end(), ts.begin() + 6, ts.end() - 1);  // the last one's CRC never comes
    EXPECT_EQ(s.packets, want);
    ASSERT_EQ(s.rates.size(), 2u);
    EXPECT_EQ(s.rates[1].has_rate, 0);
    EXPECT_EQ(s.rates[1].upl, 188);
    EXPECT_EQ(Counter(s.Stats().framing_errors), 1u);
}

// On a ring decoder a reset empties the ring and forgets the timing reference:
// the output stops until the next one and then starts with it.
TEST(BbFrameTsTest, ResetMakesTheRingWaitForTheNextReference)
{
    std::mt19937 rng(64);
    auto ts = MakeTs(rng, 200, [](int) { return false; });
    auto issy = [](int k) { return k == 1 || k == 120 ? Tto(0x500) : ShortIscr(k * 100 % 32768); };
    const auto frames = Frames(Adapt(ts, 0, false, 2, issy), 3000, {2500});
    Sink s(1);
    // Six frames hold 15000 bytes, or 78 whole user packets of 190 bytes, so the reset falls well
    // after the TTO at packet 1 and before the one at 120. Packets in between are dropped although
    // they carry ISCRs.
    s.Feed({frames.begin(), frames.begin() + 6});
    ASSERT_EQ(s.rates.size(), 1u);
    const size_t before = s.packets.size();
    ASSERT_GT(before, 50u);
    bbframe_ts_reset(s.dec.get());
    s.Feed({frames.begin() + 6, frames.end()});

    ASSERT_GT(s.packets.size(), before);
    EXPECT_EQ(s.packets[before], ts[120]);
    ASSERT_EQ(s.rates.size(), 2u);
    EXPECT_DOUBLE_EQ(s.rates[1].rate, 0.01);
}

TEST(BbFrameTsTest, ShortFramesAreRefusedWithoutReadingThem)
{
    Sink s(1);
    // One byte less than the 10-byte header. The null call that follows must be refused by its
    // length alone, and each of the two counts as a framing error.
    std::vector<uint8_t> tiny(9, 0);
    bbframe_ts_decode(s.dec.get(), tiny.data(), 9, 0);
    bbframe_ts_decode(s.dec.get(), nullptr, 0, 0);
    EXPECT_EQ(Counter(s.Stats().framing_errors), 2u);
}
