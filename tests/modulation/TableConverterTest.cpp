#include "Modulation/TableConverter.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "TsPsiPeer.h"

namespace Kvapi {
namespace {

using TcPacket = std::array<uint8_t, kTsPacketSize>;
using TcBytes = std::vector<uint8_t>;

// An SDT section (descLen + 22 bytes) whose service loop is one service with a descriptor of `descLen` bytes.
TcBytes TcSdtSection(int tableId, int tsId, int onid, int serviceId, int descLen)
{
    TcBytes loop = {uint8_t(serviceId >> 8), uint8_t(serviceId), 0xFC, uint8_t(0x80 | ((descLen + 2) >> 8)),
                    uint8_t(descLen + 2), 0x80, uint8_t(descLen)};
    loop.resize(loop.size() + size_t(descLen), 0x61);
    const int length = int(loop.size()) + 12;
    TcBytes s = {uint8_t(tableId), uint8_t(0xF0 | (length >> 8)), uint8_t(length), uint8_t(tsId >> 8), uint8_t(tsId),
                 0xC1, 0x00, 0x00, uint8_t(onid >> 8), uint8_t(onid), 0xFF};
    s.insert(s.end(), loop.begin(), loop.end());
    s.resize(s.size() + 4);
    TsPutCrc(&s[s.size() - 4], TsCrc32(s.data(), int(s.size()) - 4));
    return s;
}

// Sections packed back to back on PID 0x0011, stuffed with 0xFF at the end.
std::vector<TcPacket> TcPacketise(const std::vector<TcBytes>& sections, int cc = 0)
{
    TcBytes stream;
    std::vector<size_t> starts;
    for (const TcBytes& s : sections) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), s.begin(), s.end());
    }
    std::vector<TcPacket> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        TcPacket p;
        p.fill(0xFF);
        p[0] = 0x47;
        p[2] = 0x11;
        p[3] = uint8_t(0x10 | (cc++ & 0x0F));
        size_t start = SIZE_MAX;
        for (size_t s : starts)
            if (s >= pos && s < pos + 183) {
                start = s;
                break;
            }
        int at = 4;
        if (start != SIZE_MAX) {
            p[1] = 0x40;
            p[4] = uint8_t(start - pos);
            at = 5;
        }
        for (; at < kTsPacketSize && pos < stream.size(); ++at)
            p[size_t(at)] = stream[pos++];
        out.push_back(p);
    }
    return out;
}

bool TcIsNull(const TcPacket& p)
{
    TcPacket n;
    TsMakeNullPacket(n.data());
    return p == n;
}

std::vector<TcPacket> TcRun(TableConverter& tc, std::vector<TcPacket> packets)
{
    for (TcPacket& p : packets)
        tc.Process(p.data());
    return packets;
}

std::vector<const uint8_t*> TcPtrs(const std::vector<TcPacket>& packets)
{
    std::vector<const uint8_t*> v;
    for (const TcPacket& p : packets)
        if (!TcIsNull(p))
            v.push_back(p.data());
    return v;
}

// Actual of TS 5 on network 7 becomes other of TS 9.
void TcAddSdtRule(TableConverter& tc) { ASSERT_TRUE(tc.AddRule(0x42, 5, 7, -1, 0x46, 9, -1, -1, true, true)); }

TEST(TableConverterTest, RewritesASectionSpanningPacketsWithItsCrcSplit)
{
    // 185 bytes: 183 after the pointer field in the first packet, the CRC split 2 + 2.
    const TcBytes kept = TcSdtSection(0x42, 5, 7, 0x101, 185 - 22);
    ASSERT_EQ(kept.size(), 185u);
    const TcBytes dropped = TcSdtSection(0x42, 6, 7, 0x201, 300);
    TableConverter tc;
    TcAddSdtRule(tc);
    const std::vector<TcPacket> in = TcPacketise({kept, dropped, kept});
    const std::vector<TcPacket> out = TcRun(tc, in);

    // Reassemble the first section from the output and check its CRC and fields.
    TcBytes got(out[0].begin() + 5, out[0].end());
    // The packet with the CRC tail carried the dropped section's start: the tail moved over
    // the pointer field and no section starts there any more.
    ASSERT_EQ(in[1][4], 2);
    EXPECT_EQ(out[1][1] & 0x40, 0);
    got.insert(got.end(), out[1].begin() + 4, out[1].begin() + 6);
    ASSERT_EQ(got.size(), 185u);
    EXPECT_EQ(got[0], 0x46);
    EXPECT_EQ(got[3], 0x00);
    EXPECT_EQ(got[4], 0x09);
    EXPECT_EQ(TsCrc32(got.data(), int(got.size())), 0u);
    EXPECT_NE(TsCrc32(in[0].data() + 5, 183), TsCrc32(out[0].data() + 5, 183));

    // The dropped section's bytes are gone; its start in packet 1 was stuffed away.
    for (int i = 6; i < kTsPacketSize; ++i)
        ASSERT_EQ(out[1][size_t(i)], 0xFF) << i;
    // Continuity counters of kept packets run on their own.
    int expect = 0;
    for (const TcPacket& p : out)
        if (!TcIsNull(p)) {
            EXPECT_EQ(p[3] & 0x0F, expect & 0x0F);
            ++expect;
        }
    if (!TsPsiPeer::kAvailable)
        GTEST_SKIP() << "no libdvbpsi";
    const auto sdts = TsPsiPeer::DecodeSdts(TcPtrs(out));
    ASSERT_FALSE(sdts.empty());
    for (const auto& s : sdts) {
        EXPECT_EQ(s.tableId, 0x46);
        EXPECT_EQ(s.tsId, 9);
        EXPECT_EQ(s.onid, 7);
        EXPECT_EQ(s.services, std::vector<int>{0x101});
    }
}

TEST(TableConverterTest, DroppedSectionsLeaveNullsAndContinuityErrorsDropTheRest)
{
    const TcBytes big = TcSdtSection(0x42, 5, 7, 0x101, 500);  // three packets
    {
        TableConverter tc;
        TcAddSdtRule(tc);
        const auto out = TcRun(tc, TcPacketise({TcSdtSection(0x42, 8, 7, 1, 400)}));
        for (const TcPacket& p : out)
            EXPECT_TRUE(TcIsNull(p));
    }
    {
        TableConverter tc;
        TcAddSdtRule(tc);
        std::vector<TcPacket> in = TcPacketise({big});
        ASSERT_EQ(in.size(), 3u);
        in[1][3] = uint8_t((in[1][3] & 0xF0) | 5);  // counter jumps
        const auto out = TcRun(tc, in);
        EXPECT_FALSE(TcIsNull(out[0]));
        EXPECT_TRUE(TcIsNull(out[1]));
        EXPECT_TRUE(TcIsNull(out[2]));
        EXPECT_TRUE(TsPsiPeer::DecodeSdts(TcPtrs(out)).empty());
    }
    {
        // Lost sync and the error indicator end the section too.
        for (int variant = 0; variant < 2; ++variant) {
            TableConverter tc;
            TcAddSdtRule(tc);
            std::vector<TcPacket> in = TcPacketise({big});
            if (variant == 0)
                in[1][0] = 0x48;
            else
                in[1][1] |= 0x80;
            const auto out = TcRun(tc, in);
            EXPECT_TRUE(TcIsNull(out[1]));
            EXPECT_TRUE(TcIsNull(out[2])) << variant;
        }
    }
    {
        TableConverter none;
        auto out = TcRun(none, TcPacketise({big}));
        EXPECT_TRUE(TcIsNull(out[0]));
    }
}

TEST(TableConverterTest, MixedPacketsKeepTheKeptSectionWhole)
{
    const TcBytes small = TcSdtSection(0x42, 5, 7, 0x101, 20);  // 42 bytes
    const TcBytes other = TcSdtSection(0x42, 6, 7, 0x201, 20);
    TableConverter tc;
    TcAddSdtRule(tc);
    // Kept at the pointer target, dropped behind it in the same packet.
    const std::vector<TcPacket> in = TcPacketise({small, other});
    ASSERT_EQ(in.size(), 1u);
    const auto out = TcRun(tc, in);
    EXPECT_EQ(out[0][1], 0x40);
    EXPECT_EQ(out[0][4], 0);
    EXPECT_EQ(out[0][5], 0x46);
    EXPECT_EQ(TsCrc32(out[0].data() + 5, int(small.size())), 0u);
    for (size_t i = 5 + small.size(); i < kTsPacketSize; ++i)
        ASSERT_EQ(out[0][i], 0xFF) << i;
    if (TsPsiPeer::kAvailable) {
        const auto sdts = TsPsiPeer::DecodeSdts(TcPtrs(out));
        ASSERT_EQ(sdts.size(), 1u);
        EXPECT_EQ(sdts[0].tsId, 9);
    }

    // The reverse: the kept tail of a long section, then a dropped section at the pointer
    // target. The tail moves over the pointer field and no section starts any more.
    const TcBytes longKept = TcSdtSection(0x42, 5, 7, 0x101, 200);
    const size_t tail = longKept.size() - 183;
    TableConverter tc2;
    TcAddSdtRule(tc2);
    const std::vector<TcPacket> in2 = TcPacketise({longKept, other});
    ASSERT_EQ(in2.size(), 2u);
    ASSERT_EQ(in2[1][4], tail);
    const auto out2 = TcRun(tc2, in2);
    EXPECT_EQ(out2[1][1] & 0x40, 0);
    TcBytes got(out2[0].begin() + 5, out2[0].end());
    got.insert(got.end(), out2[1].begin() + 4, out2[1].begin() + 4 + long(tail));
    EXPECT_EQ(TsCrc32(got.data(), int(got.size())), 0u);
    for (size_t i = 4 + tail; i < kTsPacketSize; ++i)
        ASSERT_EQ(out2[1][i], 0xFF) << i;
    if (TsPsiPeer::kAvailable) {
        const auto sdts = TsPsiPeer::DecodeSdts(TcPtrs(out2));
        ASSERT_EQ(sdts.size(), 1u);
        EXPECT_EQ(sdts[0].tsId, 9);
    }
}

TEST(TableConverterTest, RulesMatchInOrderAndTheTableFills)
{
    TableConverter tc;
    int a, b, c, d;
    bool keep = true, count = true;
    EXPECT_FALSE(tc.FindRule(0x42, 1, 2, 3, &a, &b, &c, &d, &keep, &count));
    EXPECT_FALSE(keep);
    EXPECT_FALSE(count);
    ASSERT_TRUE(tc.AddRule(0x42, 5, -1, -1, 0x46, -1, -1, -1, true, false));
    ASSERT_TRUE(tc.AddRule(0x42, -1, -1, -1, -1, -1, -1, -1, false, true));
    EXPECT_TRUE(tc.FindRule(0x42, 5, 0, 0, &a, &b, &c, &d, &keep, &count));
    EXPECT_EQ(a, 0x46);
    EXPECT_TRUE(keep);
    EXPECT_FALSE(count);
    EXPECT_TRUE(tc.FindRule(0x42, 6, 0, 0, &a, &b, &c, &d, &keep, &count));
    EXPECT_EQ(a, -1);
    EXPECT_FALSE(keep);
    EXPECT_TRUE(count);
    EXPECT_FALSE(tc.FindRule(0x46, 5, 0, 0, &a, &b, &c, &d, &keep, &count));
    for (int i = tc.NumRules(); i < TableConverter::kMaxRules; ++i)
        ASSERT_TRUE(tc.AddRule(i, -1, -1, -1, -1, -1, -1, -1, true, true));
    EXPECT_FALSE(tc.AddRule(1, -1, -1, -1, -1, -1, -1, -1, true, true));

    // A count-only section: null packet, but the output counter moves on.
    TableConverter counting;
    ASSERT_TRUE(counting.AddRule(0x42, 6, -1, -1, -1, -1, -1, -1, false, true));
    TcAddSdtRule(counting);
    const auto out = TcRun(counting, TcPacketise({TcSdtSection(0x42, 6, 7, 1, 10)}));
    EXPECT_TRUE(TcIsNull(out[0]));
    const auto next = TcRun(counting, TcPacketise({TcSdtSection(0x42, 5, 7, 1, 10)}, 1));
    EXPECT_EQ(next[0][3] & 0x0F, 1);
}

TEST(TableConverterTest, LyingHeadersStayInsideThePacket)
{
    TableConverter tc;
    ASSERT_TRUE(tc.AddRule(-1, -1, -1, -1, 0x46, 9, 9, 9, true, true));
    // Section starts 2 bytes before the end, lengths below the CRC, a 4095 length, adaptation
    // fields of every length with a pointer that runs off the end.
    for (int ptr : {0, 100, 180, 181, 182, 183, 255}) {
        for (int af : {-1, 0, 100, 181, 182, 183, 255}) {
            TcPacket p;
            p.fill(0xFF);
            p[0] = 0x47;
            p[1] = 0x40;
            p[2] = 0x11;
            p[3] = af < 0 ? 0x10 : 0x30;
            int at = 4;
            if (af >= 0) {
                p[4] = uint8_t(af);
                at = 5 + std::min(af, 182);
            }
            if (at < kTsPacketSize)
                p[size_t(at)] = uint8_t(ptr);
            const size_t s = size_t(at) + 1 + size_t(ptr);
            if (s + 2 < kTsPacketSize) {
                p[s] = 0x42;
                p[s + 1] = uint8_t(ptr & 1 ? 0xF0 : 0xFF);
                p[s + 2] = uint8_t(ptr & 2 ? 0x02 : 0xFF);
            }
            tc.Process(p.data());
            ASSERT_EQ(p[0], 0x47);
        }
    }
}

} // namespace
} // namespace Kvapi
