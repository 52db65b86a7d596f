/*
 * Feeds built streams to the decoders and compares what their callback delivers with the content
 * the streams were made from. Superframes go in as five logical frames each; SuperFrameDecoder
 * gives back the whole payload, AacDecoder the access units behind ADTS headers. The GSE test
 * sends the same baseband frames bare and wrapped in records and expects the same packets from
 * both. Decoders keep state between calls, so each case starts with a new decoder and a new Out.
 */
#include "Demod/DemodDecoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "DabPlusFrames.h"
#include "support/L3Streams.h"

using namespace Kvapi;

namespace {

using namespace dabplus_test;

// Passed to Process as the opaque pointer. Cb copies the bytes, so they can be compared after
// Process returns; blocks and stamps share an index.
struct Out {
    std::vector<Bytes> blocks;
    std::vector<int64_t> stamps;
    static void Cb(void* o, const KvStreamSelPars*, const uint8_t* d, int n, int64_t num, int64_t)
    {
        static_cast<Out*>(o)->blocks.emplace_back(d, d + n);
        static_cast<Out*>(o)->stamps.push_back(num);
    }
};

void Feed(DemodDecoder& dec, const Bytes& stream, int frameLength, Out& out, int64_t stamp = 0)
{
    const KvStreamSelPars sel;
    for (size_t at = 0; at + size_t(frameLength) <= stream.size(); at += size_t(frameLength))
        dec.Process(&stream[at], frameLength, &Out::Cb, &out, &sel, stamp, 1);
}

} // namespace

TEST(DemodDecoderTest, AacUnitsComeOutBehindTheirAdtsHeaders)
{
    const struct {
        bool dac, sbr;
        // The two flags fix the number of units, and the first start follows: three bytes plus 12
        // bits for each further start, rounded up. Six units take 3 + 7.5 bytes, so the first
        // starts at 11.
        int count;
    } cases[] = {{false, true, 2}, {true, true, 3}, {false, false, 4}, {true, false, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dac " << c.dac << " sbr " << c.sbr);
        std::vector<Bytes> units;
        for (int k = 0; k < c.count; ++k)
            units.push_back(Unit(size_t(60 + 37 * k), uint8_t(k * 11 + 1)));
        const SuperFrame sf = MakeSuperFrame(72, c.dac, c.sbr, units);
        AacDecoder dec(72);
        Out out;
        Feed(dec, sf.full, 216, out, 5);
        ASSERT_EQ(out.blocks.size(), size_t(c.count));
        for (int k = 0; k < c.count; ++k) {
            // Compared with sf.units and not units, since MakeSuperFrame stretches the last unit
            // to fill the payload.
            EXPECT_EQ(out.blocks[size_t(k)], Adts(sf.units[size_t(k)])) << "unit " << k;
            EXPECT_EQ(out.stamps[size_t(k)], 5);
        }
    }
}

TEST(DemodDecoderTest, SuperFramesAreFoundFromTheMiddleOfAStream)
{
    std::vector<Bytes> units = {Unit(100, 1), Unit(120, 2), Unit(90, 3), Unit(80, 4)};
    const SuperFrame a = MakeSuperFrame(48, false, false, units);
    // One changed byte makes the second payload differ from the first, so a repeated or swapped
    // delivery would show.
    units[0][5] ^= 0xFF;
    const SuperFrame b = MakeSuperFrame(48, false, false, units);
    Bytes stream(a.full.end() - 2 * 144, a.full.end());  // the tail of a superframe
    stream.insert(stream.end(), a.full.begin(), a.full.end());
    stream.insert(stream.end(), b.full.begin(), b.full.end());

    SuperFrameDecoder dec(48);
    Out out;
    const KvStreamSelPars sel;
    Bytes wrongSize(143, 0);
    dec.Process(wrongSize.data(), 143, &Out::Cb, &out, &sel, 0, 1);  // not 24 s bytes: ignored
    Feed(dec, stream, 144, out);
    ASSERT_EQ(out.blocks.size(), 2u);
    EXPECT_EQ(out.blocks[0], a.payload);
    EXPECT_EQ(out.blocks[1], b.payload);
    const auto& n = dec.GetCounters();
    // The 143-byte call counts too: 1 + 2 + 5 + 5 makes 13, and 13 / 5 gives 2.6. The two resyncs
    // match the two tail frames passed over.
    EXPECT_EQ(n.m_LogicalFrames, 13);
    EXPECT_NEAR(n.m_Expected, 2.6, 1e-9);
    EXPECT_EQ(n.m_Found, 2);
    EXPECT_EQ(n.m_Resyncs, 2);
    EXPECT_EQ(n.m_Uncorrectable, 0);
}

TEST(DemodDecoderTest, ReedSolomonColumnsMendOrDropTheSuperFrame)
{
    const std::vector<Bytes> units = {Unit(100, 1), Unit(120, 2), Unit(90, 3), Unit(80, 4)};
    const SuperFrame sf = MakeSuperFrame(48, false, false, units);
    const int s = 6;
    // Flips bytes of one column in rows 3, 22, 41 and so on, up to 98 for six. With s = 6 the 11
    // header bytes lie in rows 0 and 1, so the Fire code stays intact.
    auto spoil = [&](Bytes f, int column, int count) {
        for (int i = 0; i < count; ++i)
            f[size_t(column + (3 + 19 * i) * s)] ^= 0x5A;
        return f;
    };
    {
        SCOPED_TRACE("five errors in every column");
        Bytes f = sf.full;
        for (int j = 0; j < s; ++j)
            f = spoil(f, j, 5);
        AacDecoder dec(48);
        Out out;
        Feed(dec, f, 144, out);
        ASSERT_EQ(out.blocks.size(), 4u);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(out.blocks[k], Adts(sf.units[k]));
    }
    {
        SCOPED_TRACE("six errors in the last column");
        // Ten parity bytes per column can mend five errors, not six. The header still matches, so
        // the superframe counts as found, but one failed column drops all of it.
        SuperFrameDecoder dec(48);
        Out out;
        Feed(dec, spoil(sf.full, s - 1, 6), 144, out);
        EXPECT_TRUE(out.blocks.empty());
        EXPECT_EQ(dec.GetCounters().m_Found, 1);
        EXPECT_EQ(dec.GetCounters().m_Uncorrectable, 1);
    }
    {
        SCOPED_TRACE("Fire code 0 with the last column failed");
        // FireCrc starts from 0, so an all-zero header agrees with its zero code. That match must
        // not count as a find when a column has failed.
        const SuperFrame zero = MakeSuperFrame(48, false, false, units, {}, {}, true);
        SuperFrameDecoder dec(48);
        Out out;
        Feed(dec, spoil(zero.full, s - 1, 6), 144, out);
        EXPECT_TRUE(out.blocks.empty());
        EXPECT_EQ(dec.GetCounters().m_Found, 0);
        EXPECT_EQ(dec.GetCounters().m_Resyncs, 1);
    }
}

TEST(DemodDecoderTest, AccessUnitStartsNeverLeaveThePayload)
{
    const std::vector<Bytes> units = {Unit(100, 1), Unit(120, 2), Unit(90, 3), Unit(80, 4)};
    // Computed starts are 8, 110, 232, 324; the last unit runs to the payload's end, 660.
    const struct {
        const char* what;
        // Only the header fields change, and the Fire code covers them as altered, so the
        // superframe is still found. A start of 659 leaves the last unit one byte, too short for
        // its CRC.
        std::vector<int> starts;
        std::vector<bool> badCrc;
        // Indices into units. A bad CRC costs its own unit alone, while a start that goes
        // backwards ends the walk: with 110 then 100, unit 3 is lost though its start 324 is
        // right.
        std::vector<size_t> delivered;
    } cases[] = {
        {"as built", {}, {}, {0, 1, 2, 3}},
        {"wrong CRC skips one unit", {}, {false, true}, {0, 2, 3}},
        {"third start before the second", {8, 110, 100, 324}, {}, {0}},
        {"last start past the payload", {8, 110, 232, 4000}, {}, {0, 1}},
        {"last start at the payload's end", {8, 110, 232, 659}, {}, {0, 1}},
        {"second start at the first", {8, 8, 232, 324}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SuperFrame sf = MakeSuperFrame(48, false, false, units, c.starts, c.badCrc);
        AacDecoder dec(48);
        Out out;
        Feed(dec, sf.full, 144, out);
        ASSERT_EQ(out.blocks.size(), c.delivered.size());
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(out.blocks[i], Adts(sf.units[c.delivered[i]]));
    }
}

TEST(DemodDecoderTest, GsePacketsComeBackFromFramesAndFrameRecords)
{
    std::mt19937 rng(7);
    std::vector<Bytes> packets;
    Bytes field;
    for (int i = 0; i < 6; ++i) {
        uint8_t label[6];
        for (auto& b : label)
            b = uint8_t(rng());
        Bytes pdu(20 + rng() % 300);
        for (auto& b : pdu)
            b = uint8_t(rng());
        packets.push_back(l3test::MakeGsePacket(uint16_t(0x0800 + i), label, pdu));
    }
    // Two continuous-mode frames, three whole packets each, zero padding behind.
    std::vector<Bytes> frames;
    for (int f = 0; f < 2; ++f) {
        Bytes data;
        for (int i = 0; i < 3; ++i)
            data.insert(data.end(), packets[size_t(3 * f + i)].begin(), packets[size_t(3 * f + i)].end());
        data.resize(data.size() + 40, 0);
        l3test::BbHeader h;
        h.matype1 = uint8_t(1 << 6 | 0x30);
        h.upl = 0;
        // The length is in bits and includes the 40 zero bytes, so the decoder itself has to tell
        // where the packets end.
        h.dfl = int(8 * data.size());
        Bytes frame = l3test::MakeBbHeader(h);
        frame.insert(frame.end(), data.begin(), data.end());
        frames.push_back(frame);
    }
    const KvStreamSelPars sel;
    {
        GseFromBbDecoder dec;
        Out out;
        for (const Bytes& f : frames)
            dec.Process(f.data(), int(f.size()), &Out::Cb, &out, &sel, 9, 1);
        EXPECT_EQ(out.blocks, packets);
    }
    {
        GseFromL3Decoder dec;
        Out out;
        uint8_t counter = 0;
        for (const Bytes& f : frames) {
            const Bytes r = l3test::MakeRecord(0, 0, counter++, f);
            dec.Process(r.data(), int(r.size()), &Out::Cb, &out, &sel, 9, 1);
        }
        EXPECT_EQ(out.blocks, packets);
        ASSERT_FALSE(out.stamps.empty());
        EXPECT_EQ(out.stamps[0], 9);
    }
}
