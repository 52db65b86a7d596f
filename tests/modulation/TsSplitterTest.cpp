#include "Modulation/TsSplitter.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "TsPsiPeer.h"

namespace Kvapi {
namespace {

using SpPacket = std::array<uint8_t, kTsPacketSize>;
using SpBytes = std::vector<uint8_t>;

constexpr int kSpTsId = 1;
constexpr int kSpOnid = 2;
constexpr int kSpServices = 3;

int SpSid(int k) { return 0x10 + k; }
int SpPmtPid(int k) { return 0x100 * (k + 1); }
int SpVideoPid(int k) { return 0x100 * (k + 1) + 1; }
int SpNewTsId(int k) { return 0x40 + k; }

SpBytes SpSection(SpBytes s)
{
    const int length = int(s.size()) + 4 - 3;
    s[1] = uint8_t(0xB0 | (length >> 8));
    s[2] = uint8_t(length);
    s.resize(s.size() + 4);
    TsPutCrc(&s[s.size() - 4], TsCrc32(s.data(), int(s.size()) - 4));
    return s;
}

// One section in one packet on `pid`.
SpPacket SpSectionPacket(int pid, const SpBytes& section, int cc)
{
    SpPacket p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = uint8_t(0x40 | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 0x0F));
    p[4] = 0;
    std::copy(section.begin(), section.end(), p.begin() + 5);
    return p;
}

SpPacket SpPayload(int pid, int cc, uint8_t fill)
{
    SpPacket p;
    p.fill(fill);
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 0x0F));
    return p;
}

SpPacket SpNull()
{
    SpPacket p;
    TsMakeNullPacket(p.data());
    return p;
}

SpBytes SpServiceLoop(int k) { return {uint8_t(SpSid(k) >> 8), uint8_t(SpSid(k)), 0xFC, 0x80, 0x00}; }

// Three services: PAT, a PMT and a video PID each, one SDT-actual, EIT p/f actual per
// service, an unlisted PID and nulls, repeated.
std::vector<SpPacket> SpInput()
{
    SpBytes pat = {0x00, 0, 0, 0, kSpTsId, 0xC1, 0, 0};
    SpBytes sdt = {0x42, 0, 0, 0, kSpTsId, 0xC1, 0, 0, 0, kSpOnid, 0xFF};
    for (int k = 0; k < kSpServices; ++k) {
        pat.insert(pat.end(), {0, uint8_t(SpSid(k)), uint8_t(0xE0 | (SpPmtPid(k) >> 8)), uint8_t(SpPmtPid(k))});
        const SpBytes loop = SpServiceLoop(k);
        sdt.insert(sdt.end(), loop.begin(), loop.end());
    }
    std::vector<SpPacket> in;
    for (int round = 0; round < 4; ++round) {
        in.push_back(SpSectionPacket(0x0000, SpSection(pat), round));
        for (int k = 0; k < kSpServices; ++k) {
            in.push_back(SpPayload(SpPmtPid(k), round, uint8_t(0xA0 + k)));
            in.push_back(SpPayload(SpVideoPid(k), round, uint8_t(0xB0 + k)));
        }
        in.push_back(SpSectionPacket(0x0011, SpSection(sdt), round));
        for (int k = 0; k < kSpServices; ++k) {
            const SpBytes eit = {0x4E, 0, 0, 0, uint8_t(SpSid(k)), 0xC1, 0, 0, 0, kSpTsId, 0, kSpOnid, 0, 0x4E};
            in.push_back(SpSectionPacket(0x0012, SpSection(eit), round * kSpServices + k));
        }
        in.push_back(SpPayload(0x0777, round, 0xCC));
        for (int i = 0; i < 4; ++i)
            in.push_back(SpNull());
    }
    return in;
}

std::vector<SpPacket> SpSplit(TsSplitter& sp, std::vector<SpPacket> in)
{
    SpBytes buf;
    for (const SpPacket& p : in)
        buf.insert(buf.end(), p.begin(), p.end());
    sp.Process(buf.data(), int(buf.size()), kTsPacketSize);
    for (size_t i = 0; i < in.size(); ++i)
        std::copy(buf.begin() + long(i * kTsPacketSize), buf.begin() + long((i + 1) * kTsPacketSize), in[i].begin());
    return in;
}

void SpConfigure(TsSplitter& sp, int k, bool sdtMode, int modType)
{
    const int pids[1] = {SpVideoPid(k)};
    sp.Configure(0, 0, SpSid(k), SpPmtPid(k), SpNewTsId(k), sdtMode, modType, pids, 1);
    for (int j = 0; j < kSpServices; ++j) {
        const SpBytes loop = SpServiceLoop(j);
        EXPECT_TRUE(sp.AddService(kSpTsId, kSpOnid, SpSid(j), 0, SpNewTsId(j), int(loop.size()), loop.data()));
    }
    EXPECT_TRUE(sp.FinishService());
}

TEST(TsSplitterTest, EachPlpKeepsItsPidsItsPatAndItsSdt)
{
    const std::vector<SpPacket> in = SpInput();
    for (const bool sdtMode : {false, true}) {
        for (int k = 0; k < kSpServices; ++k) {
            SCOPED_TRACE(testing::Message() << "service " << k << " sdt mode " << sdtMode);
            TsSplitter sp;
            SpConfigure(sp, k, sdtMode, 11);
            const std::vector<SpPacket> out = SpSplit(sp, in);
            ASSERT_EQ(out.size(), in.size());
            std::vector<const uint8_t*> pats, sdts;
            for (size_t i = 0; i < in.size(); ++i) {
                const int pid = TsPid(in[i].data());
                const int outPid = TsPid(out[i].data());
                if (pid == SpPmtPid(k) || pid == SpVideoPid(k) || (sdtMode && pid == kTsNullPid)) {
                    EXPECT_EQ(out[i], in[i]) << i;
                } else if (pid == 0) {
                    ASSERT_EQ(outPid, 0);
                    pats.push_back(out[i].data());
                } else if (outPid == 0x0011) {
                    sdts.push_back(out[i].data());
                } else {
                    EXPECT_EQ(out[i], SpNull()) << i << " pid " << pid;
                }
            }
            ASSERT_EQ(pats.size(), 4u);
            ASSERT_EQ(sdts.size(), 4u) << "one SDT per SDT-actual of the input";
            for (const uint8_t* s : sdts) {
                EXPECT_EQ(s[5], 0x42);
                EXPECT_EQ((s[8] << 8) | s[9], SpNewTsId(k));
                EXPECT_EQ(TsCrc32(s + 5, 3 + (((s[6] & 0x0F) << 8) | s[7])), 0u);
            }
            if (!TsPsiPeer::kAvailable)
                continue;
            const auto pat = TsPsiPeer::DecodePat(pats);
            ASSERT_TRUE(pat.has_value());
            EXPECT_EQ(pat->tsId, SpNewTsId(k));
            EXPECT_EQ(pat->programs, (std::vector<std::pair<int, int>>{{0, 0x10}, {SpSid(k), SpPmtPid(k)}}));
            const auto sdt = TsPsiPeer::DecodeSdts(sdts);
            ASSERT_FALSE(sdt.empty());
            EXPECT_EQ(sdt[0].tsId, SpNewTsId(k));
            EXPECT_EQ(sdt[0].onid, kSpOnid);
            // The regenerated SDT carries the PLP's own loop; the converted one the input's.
            const std::vector<int> want = sdtMode ? std::vector<int>{0x10, 0x11, 0x12} : std::vector<int>{SpSid(k)};
            EXPECT_EQ(sdt[0].services, want);
        }
    }
}

TEST(TsSplitterTest, EitFollowsTheModulationType)
{
    const std::vector<SpPacket> in = SpInput();
    const auto eits = [&](const std::vector<SpPacket>& out) {
        std::map<int, std::vector<int>> found;  // table_id -> transport_stream_ids
        for (size_t i = 0; i < out.size(); ++i)
            if (TsPid(out[i].data()) == 0x0012) {
                const uint8_t* s = out[i].data() + 5;
                EXPECT_EQ(TsCrc32(s, 3 + s[2]), 0u);
                found[s[0]].push_back((s[8] << 8) | s[9]);
            }
        return found;
    };
    {
        TsSplitter sp;
        SpConfigure(sp, 1, false, 11);
        EXPECT_TRUE(eits(SpSplit(sp, in)).empty()) << "no EIT rules for DVB-T2";
    }
    {
        TsSplitter sp;
        SpConfigure(sp, 1, false, 0);
        auto found = eits(SpSplit(sp, in));
        EXPECT_EQ(found[0x4E], std::vector<int>(4, SpNewTsId(1)));
        EXPECT_EQ(found[0x4F], (std::vector<int>{SpNewTsId(0), SpNewTsId(2), SpNewTsId(0), SpNewTsId(2),
                                                 SpNewTsId(0), SpNewTsId(2), SpNewTsId(0), SpNewTsId(2)}));
    }
    for (const int modType : {11, 52}) {
        TsSplitter common;
        const int pids[2] = {0x0777, 0x2000};
        common.SetPidFilter(true, modType, pids, 2);
        for (int j = 0; j < kSpServices; ++j)
            EXPECT_TRUE(common.AddOtherService(kSpTsId, kSpOnid, SpSid(j), 0, SpNewTsId(j), 0, nullptr));
        EXPECT_TRUE(common.FinishOther());
        const auto out = SpSplit(common, in);
        const auto found = eits(out);
        if (modType == 52) {
            EXPECT_TRUE(found.empty()) << "no rules: the EIT goes";
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found.begin()->first, 0x4F);
            EXPECT_EQ(found.begin()->second.size(), 12u);
        }
        for (size_t i = 0; i < in.size(); ++i) {
            const int pid = TsPid(in[i].data());
            if (pid == 0x0777 || pid == kTsNullPid) {
                EXPECT_EQ(out[i], in[i]);
            } else if (pid == 0 || pid < 0x11 || pid > 0x12) {
                EXPECT_EQ(out[i], SpNull()) << "pid " << pid;
            } else if (pid == 0x11 && modType == 11) {
                EXPECT_EQ(out[i][5], 0x46) << "the common PLP sees other-TS SDT";
            }
        }
    }
}

TEST(TsSplitterTest, UnconfiguredPassesAndBadSyncGoes204)
{
    TsSplitter sp;
    std::vector<uint8_t> buf(204 * 3 + 100, 0x55);
    for (int i = 0; i < 3; ++i) {
        buf[size_t(204 * i)] = 0x47;
        buf[size_t(204 * i + 1)] = 0x01;
    }
    buf[204] = 0x46;
    const std::vector<uint8_t> before = buf;
    sp.Process(buf.data(), int(buf.size()), 204);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 204, before.begin()));
    EXPECT_EQ(buf[204], 0x47);
    EXPECT_EQ(buf[205], 0x1F);
    EXPECT_EQ(buf[207], 0x10);
    EXPECT_TRUE(std::all_of(buf.begin() + 208, buf.begin() + 408, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(buf.begin() + 408, buf.end(), before.begin() + 408)) << "a part packet stays";
    sp.Process(nullptr, 1000, 188);
    sp.Process(buf.data(), int(buf.size()), 100);
    EXPECT_EQ(buf[408], 0x47);
}

} // namespace
} // namespace Kvapi
