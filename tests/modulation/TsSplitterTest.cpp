/*
 * Runs the shared three-service stream through TsSplitter and checks what becomes of each packet.
 * Packets are replaced in place, never removed, so an output packet is judged by the PID its input
 * had at the same index: passed unchanged, rewritten as a table, or turned into a null. Tables are
 * checked by raw bytes and CRC first, then through libdvbpsi where it is built in. A splitter
 * cutting out one service, a common one with a PID filter and one without any set-up are covered.
 */
#include "Modulation/TsSplitter.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "TsPsiPeer.h"
#include "TsSplitterInput.h"

namespace Kvapi {
namespace {

using namespace sptest;

// Tries each service in both SDT modes. Each packet falls into one branch by its PID, and the PAT
// and SDT packets found are collected for the table checks after the loop.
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
                // Nulls must stay as they are only in SDT mode. Otherwise they drop to the
                // branches below, where a packet may come out either as an SDT or as a null.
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
            // The input has four rounds with one PAT each, and each is replaced where it stood.
            ASSERT_EQ(pats.size(), 4u);
            ASSERT_EQ(sdts.size(), 4u) << "one SDT per SDT-actual of the input";
            for (const uint8_t* s : sdts) {
                EXPECT_EQ(s[5], 0x42);
                // Offsets count from the packet start: 4 header bytes and the pointer field put
                // the section at 5, so its extension, the transport stream id, is at 8 and 9.
                EXPECT_EQ((s[8] << 8) | s[9], SpNewTsId(k));
                // A CRC taken over the whole section, its own CRC included, comes to 0. The span
                // is 3 plus the length field: the input's SDT has length 27 and so 30 bytes.
                EXPECT_EQ(TsCrc32(s + 5, 3 + (((s[6] & 0x0F) << 8) | s[7])), 0u);
            }
            // Goes on rather than skipping the test, so the byte checks above still run for the
            // remaining services and modes.
            if (!TsPsiPeer::kAvailable)
                continue;
            const auto pat = TsPsiPeer::DecodePat(pats);
            ASSERT_TRUE(pat.has_value());
            EXPECT_EQ(pat->tsId, SpNewTsId(k));
            // Program 0 with PID 0x10 is not in the input's PAT, and the other two services are
            // gone, so this PAT cannot be the input's with a new id.
            EXPECT_EQ(pat->programs, (std::vector<std::pair<int, int>>{{0, 0x10}, {SpSid(k), SpPmtPid(k)}}));
            const auto sdt = TsPsiPeer::DecodeSdts(sdts);
            // libdvbpsi does not report an unchanged table again, so the number of decoded SDTs is
            // left open and the first is examined.
            ASSERT_FALSE(sdt.empty());
            EXPECT_EQ(sdt[0].tsId, SpNewTsId(k));
            EXPECT_EQ(sdt[0].onid, kSpOnid);
            // The regenerated SDT carries the PLP's own loop; the converted one the input's.
            const std::vector<int> want = sdtMode ? std::vector<int>{0x10, 0x11, 0x12} : std::vector<int>{SpSid(k)};
            EXPECT_EQ(sdt[0].services, want);
        }
    }
}

// Collects the EIT sections of the output by table id, with their transport stream ids in stream
// order, and compares them for several modulation types.
TEST(TsSplitterTest, EitFollowsTheModulationType)
{
    const std::vector<SpPacket> in = SpInput();
    const auto eits = [&](const std::vector<SpPacket>& out) {
        std::map<int, std::vector<int>> found;  // table_id -> transport_stream_ids
        for (size_t i = 0; i < out.size(); ++i)
            if (TsPid(out[i].data()) == 0x0012) {
                const uint8_t* s = out[i].data() + 5;
                // The input's EIT sections have length 15, so the low length byte is enough here.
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
        // The chosen service's EIT stays "actual" and takes the new id 0x41, once per round.
        EXPECT_EQ(found[0x4E], std::vector<int>(4, SpNewTsId(1)));
        // The other two services become "other" and take their own new ids, 0x40 and 0x42, in
        // input order in each of the four rounds.
        EXPECT_EQ(found[0x4F], (std::vector<int>{SpNewTsId(0), SpNewTsId(2), SpNewTsId(0), SpNewTsId(2),
                                                 SpNewTsId(0), SpNewTsId(2), SpNewTsId(0), SpNewTsId(2)}));
    }
    // A common PLP carries none of the services itself, so they are added as other services,
    // without a descriptor loop.
    for (const int modType : {11, 52}) {
        TsSplitter common;
        // 0x2000 lies beyond the 13-bit PID range, so it equals no packet's own PID; 0x0777 is the
        // input's unlisted PID.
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
            // Three services in four rounds give 12 sections, all "other".
            EXPECT_EQ(found.begin()->second.size(), 12u);
        }
        // PID 0x12 was already judged through the collected EITs, and the SDT PID is looked at for
        // type 11 only.
        for (size_t i = 0; i < in.size(); ++i) {
            const int pid = TsPid(in[i].data());
            if (pid == 0x0777 || pid == kTsNullPid) {
                EXPECT_EQ(out[i], in[i]);
            } else if (pid == 0 || pid < 0x11 || pid > 0x12) {
                // The PAT goes too, along with the PMT and video PIDs.
                EXPECT_EQ(out[i], SpNull()) << "pid " << pid;
            } else if (pid == 0x11 && modType == 11) {
                EXPECT_EQ(out[i][5], 0x46) << "the common PLP sees other-TS SDT";
            }
        }
    }
}

// Without any set-up, packets with good sync must pass untouched. The buffer holds three 204-byte
// packets, at 0, 204 and 408, and 100 bytes of a fourth at 612.
TEST(TsSplitterTest, UnconfiguredPassesAndBadSyncGoes204)
{
    TsSplitter sp;
    std::vector<uint8_t> buf(204 * 3 + 100, 0x55);
    for (int i = 0; i < 3; ++i) {
        buf[size_t(204 * i)] = 0x47;
        buf[size_t(204 * i + 1)] = 0x01;
    }
    // Breaks the sync byte of the second packet alone.
    buf[204] = 0x46;
    const std::vector<uint8_t> before = buf;
    sp.Process(buf.data(), int(buf.size()), 204);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 204, before.begin()));
    EXPECT_EQ(buf[204], 0x47);
    EXPECT_EQ(buf[205], 0x1F);
    EXPECT_EQ(buf[207], 0x10);
    // The null packet fills the whole 204-byte slot: 4 header bytes and 200 zeros, including the
    // 16 bytes beyond a 188-byte packet.
    EXPECT_TRUE(std::all_of(buf.begin() + 208, buf.begin() + 408, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(buf.begin() + 408, buf.end(), before.begin() + 408)) << "a part packet stays";
    // A null buffer and a packet size below 188 must both be turned away.
    sp.Process(nullptr, 1000, 188);
    sp.Process(buf.data(), int(buf.size()), 100);
    // Byte 400 is 0 by now, so steps of 100 would find lost sync there, and a null packet written
    // at 400 would clear this byte.
    EXPECT_EQ(buf[408], 0x47);
}

} // namespace
} // namespace Kvapi
