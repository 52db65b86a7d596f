// Link-layer packets of every header form out of PID 0x2D packets, byte-exact and with the
// time of their unit, across unit starts and pointer fields, PLP markers, additional
// headers and concatenation; the packets that are ignored, the resets, and a unit that
// ends inside a header.
#include "Channel/Demod/TsToAlp.h"

#include <gtest/gtest.h>

#include <random>

#include "AlpStreams.h"

using namespace Kvapi;
using namespace alptest;

namespace {

struct Written {
    SecNsTime time;
    int streamId;
    Bytes bytes;
};

class AlpSink : public IConverterOutput
{
public:
    int GetFreeSpace() override { return 1 << 30; }
    void Write(const SecNsTime& time, int tag, const char* data, int numBytes) override
    {
        m_Out.push_back({time, tag, Bytes(data, data + numBytes)});
    }
    std::vector<Written> m_Out;
};

SecNsTime At(uint32_t s, uint32_t ns)
{
    SecNsTime t;
    t.Set(s, ns);
    return t;
}

// Feeds the packets, packet i at second i.
void Feed(TsToAlp& alp, const std::vector<Bytes>& packets, uint8_t ainca = 0)
{
    for (size_t i = 0; i < packets.size(); i++) {
        const SecNsTime t = At(uint32_t(i), 7);
        alp.AddPacket(packets[i].data(), &t, ainca);
    }
}

TEST(TsToAlpTest, EveryHeaderFormComesOutByteExact)
{
    std::mt19937 rng(3);
    // Units of packets; markers announce the PLP of the packet after them, also across a
    // unit start.
    std::vector<std::vector<AlpPacket>> units = {
        {{AlpSingle(rng, 0, 300)}, {AlpSingle(rng, 2, 1)}, {AlpSignalling(rng, 40, false)}, {AlpSingle(rng, 6, 20)}},
        {{AlpMarker(0xF1, 9)}, {AlpSingleAh(rng, 0, 100, 0, false), 9}, {AlpSingleAh(rng, 0, 50, 1, true)},
         {AlpSingleAh(rng, 1, 60, 0, true, 0x10, 4)}, {AlpMarker(0xF0, 5)}, {AlpSegment(rng, 200, false)},
         {AlpSegment(rng, 80, true)}},
        {{AlpConcat(rng, {100, 50, 7}, false)}, {AlpConcat(rng, {300}, true)}, {AlpTs(rng, 3, false, false)},
         {AlpTs(rng, 0, false, false)}, {AlpTs(rng, 4, true, true)}, {AlpTs(rng, 1, true, true)},
         {AlpTs(rng, 2, true, false)}, {AlpMarker(0xF1, 33)}},
        // The PLP announced at the end of the unit before applies here.
        {{AlpSingle(rng, 0, 500), 33}, {AlpSingleAh(rng, 0, 30, 0, false, 0xF1, 2, 44 << 2), 44}},
    };
    std::vector<Bytes> unitBytes;
    std::vector<Written> want;
    for (const auto& unit : units) {
        Bytes b;
        for (const AlpPacket& p : unit) {
            const bool marker = p.bytes.size() >= 4 && p.bytes[0] == 0x08 && p.bytes[1] == 0 && p.bytes[2] == 5;
            if (!marker)
                want.push_back({SecNsTime{}, p.plp, p.bytes});
            b.insert(b.end(), p.bytes.begin(), p.bytes.end());
        }
        unitBytes.push_back(b);
    }
    const std::vector<Bytes> packets = CarryUnits(unitBytes);
    // A unit's packets carry the time of the packet that began it.
    std::vector<uint32_t> unitStartSecond;
    for (size_t i = 0; i < packets.size(); i++)
        if (packets[i][1] & 0x40)
            unitStartSecond.push_back(uint32_t(i));

    AlpSink sink;
    TsToAlp alp(&sink);
    Feed(alp, packets);
    ASSERT_EQ(sink.m_Out.size(), want.size());
    size_t k = 0;
    for (size_t u = 0; u < units.size(); u++)
        for (const AlpPacket& p : units[u]) {
            if (p.bytes[0] == 0x08 && p.bytes[1] == 0 && p.bytes[2] == 5)
                continue;
            SCOPED_TRACE(testing::Message() << "unit " << u << " packet " << k);
            EXPECT_EQ(sink.m_Out[k].bytes, want[k].bytes);
            EXPECT_EQ(sink.m_Out[k].streamId, want[k].streamId);
            EXPECT_EQ(sink.m_Out[k].time.m_seconds, unitStartSecond[u]);
            EXPECT_EQ(sink.m_Out[k].time.m_nanoseconds, 7u);
            k++;
        }
    EXPECT_EQ(alp.GetFill(), 184 - packets.back()[3]);  // the closing unit is held back
}

TEST(TsToAlpTest, SignallingHeaderFollowsAinca)
{
    for (const bool ainca : {false, true}) {
        SCOPED_TRACE(ainca);
        std::mt19937 rng(5);
        const Bytes a = AlpSignalling(rng, 190, ainca), b = AlpSingle(rng, 0, 10);
        Bytes unit = a;
        unit.insert(unit.end(), b.begin(), b.end());
        AlpSink sink;
        TsToAlp alp(&sink);
        Feed(alp, CarryUnits({unit}), ainca ? 1 : 0);
        ASSERT_EQ(sink.m_Out.size(), 2u);
        EXPECT_EQ(sink.m_Out[0].bytes, a);
        EXPECT_EQ(sink.m_Out[1].bytes, b);
    }
}

Bytes TsPacket(bool start, int pid, uint8_t fill, int pointer = -1)
{
    Bytes p(188, fill);
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    if (pointer >= 0)
        p[3] = uint8_t(pointer);
    return p;
}

TEST(TsToAlpTest, OtherPacketsAreIgnoredAndBadPointersReset)
{
    AlpSink sink;
    TsToAlp alp(&sink);
    const SecNsTime t = At(1, 0);
    // Before the first unit start nothing is collected.
    alp.AddPacket(TsPacket(false, 0x2D, 0).data(), &t, 0);
    EXPECT_EQ(alp.GetFill(), 0);
    alp.AddPacket(TsPacket(true, 0x2D, 0, 0).data(), &t, 0);
    EXPECT_EQ(alp.GetFill(), 184);
    Bytes bad = TsPacket(false, 0x2D, 0);
    bad[0] = 0x46;
    alp.AddPacket(bad.data(), &t, 0);
    alp.AddPacket(TsPacket(false, 0x2E, 0).data(), &t, 0);
    Bytes error = TsPacket(false, 0x2D, 0);
    error[1] |= 0x80;
    alp.AddPacket(error.data(), &t, 0);
    EXPECT_EQ(alp.GetFill(), 184);
    alp.AddPacket(TsPacket(false, 0x2D, 0).data(), &t, 0);
    EXPECT_EQ(alp.GetFill(), 184 + 185);
    // Pointer 184: only the tail of the unit before, then an empty unit.
    alp.AddPacket(TsPacket(true, 0x2D, 0, 184).data(), &t, 0);
    EXPECT_EQ(alp.GetFill(), 0);
    // Pointer 185: reset, the next continuation is ignored.
    alp.AddPacket(TsPacket(true, 0x2D, 0, 185).data(), &t, 0);
    alp.AddPacket(TsPacket(false, 0x2D, 0).data(), &t, 0);
    EXPECT_EQ(alp.GetFill(), 0);
    // A unit longer than the buffer is dropped.
    alp.AddPacket(TsPacket(true, 0x2D, 0, 0).data(), &t, 0);
    for (int i = 0; i < TsToAlp::kUnitSize / 185 + 1; i++)
        alp.AddPacket(TsPacket(false, 0x2D, 0).data(), &t, 0);
    EXPECT_LT(alp.GetFill(), 185 * 2);
}

TEST(TsToAlpTest, AUnitEndingInsideAHeaderLosesOnlyItsRest)
{
    std::mt19937 rng(8);
    // Units whose last bytes are the start of a header: 1, 2, 3 bytes of a marker, a
    // header with an extension cut before its length, and a packet longer than the unit.
    const Bytes tails[] = {{0x08}, {0x08, 0x00}, {0x08, 0x00, 0x05}, {0x08, 0x00, 0x05, 0xF1},
                           {0x08, 0x00, 0x05, 0xF1, 0x00}, {0x00, 0x40, 0x01}};
    for (const Bytes& tail : tails) {
        SCOPED_TRACE(tail.size());
        const Bytes a = AlpSingle(rng, 0, 400);
        Bytes unit = a;
        unit.insert(unit.end(), tail.begin(), tail.end());
        AlpSink sink;
        TsToAlp alp(&sink);
        Feed(alp, CarryUnits({unit}));
        ASSERT_EQ(sink.m_Out.size(), 1u);
        EXPECT_EQ(sink.m_Out[0].bytes, a);
    }
    // A unit that fills the whole buffer and ends in a marker's first three bytes.
    Bytes unit;
    while (unit.size() + 2002 < size_t(TsToAlp::kUnitSize) - 3) {
        const Bytes p = AlpSingle(rng, 0, 2000);
        unit.insert(unit.end(), p.begin(), p.end());
    }
    const Bytes last = AlpSingle(rng, 0, int(size_t(TsToAlp::kUnitSize) - 3 - unit.size() - 2));
    unit.insert(unit.end(), last.begin(), last.end());
    unit.insert(unit.end(), {0x08, 0x00, 0x05});
    ASSERT_EQ(unit.size(), size_t(TsToAlp::kUnitSize));
    AlpSink sink;
    TsToAlp alp(&sink);
    Feed(alp, CarryUnits({unit}));
    ASSERT_FALSE(sink.m_Out.empty());
    EXPECT_EQ(sink.m_Out.back().bytes, last);
}

} // namespace
