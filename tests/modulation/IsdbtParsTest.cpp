/*
 * Tests the ISDB-T and ISDB-Tmm parameter records: which settings are refused and for what reason,
 * how bad ones are repaired, which bit rates follow, and how settings are recovered from a
 * broadcast stream. Multiplexed builds a filled record whose packed m_ParXtra0 agrees with its
 * layers, and BroadcastTs builds raw packets; the tests then spoil single fields or bytes of them.
 * Some tests carry one record from check to check, so the order of their statements matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KvModRecords.h"
#include "Modulation/ModPars.h"

using namespace Kvapi;

namespace {

// Reads three entries from segments unchecked, so the list must hold at least that many.
KvIsdbtPars Multiplexed(int type, int subChannel, std::vector<int> segments)
{
    KvIsdbtPars p;
    p.m_Multiplex = p.m_ParsFilled = true;
    p.m_BroadcastType = type;
    p.m_Mode = 3;
    p.m_Guard = 2;
    int total = 0;
    for (int i = 0; i < 3; i++) {
        p.m_Layers[i].m_NumSegments = segments[i];
        p.m_Layers[i].m_Modulation = 3;
        p.m_Layers[i].m_CodeRate = 1;
        p.m_Layers[i].m_TimeInterleave = 2;
        total += segments[i];
    }
    // Packs the sub-channel from bit 12, an IFFT code of 1 in bits 8 to 11, bandwidth code 2 in
    // bits 4 to 7 and the segment total in the low four bits. Sub-channel 22 with 13 segments
    // gives 0x1612D.
    p.m_ParXtra0 = (subChannel << 12) | 0x120 | (total & 0xF);
    return p;
}

/// A broadcast TS of 204-byte packets: the IIP first, then layer packets; PIDs by layer.
std::vector<uint8_t> BroadcastTs(int packets, bool withIip)
{
    // The zero fill matters because the layer fields are only ORed in. At least one packet is
    // needed, as the last one is patched after the loop; with an IIP it takes two, or the patch
    // would hit the IIP.
    std::vector<uint8_t> ts(204 * size_t(packets), 0);
    for (int i = 0; i < packets; i++) {
        uint8_t* p = &ts[204 * size_t(i)];
        const int layer = withIip && i == 0 ? 8 : i % 2 == 0 ? 1 : 2;
        const int pid = layer == 8 ? 0x1FF0 : layer == 1 ? 0x100 : 0x200;
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>(pid >> 8);
        p[2] = static_cast<uint8_t>(pid);
        p[188] = 0x80;
        p[189] = static_cast<uint8_t>(layer << 4);
        if (layer == 8) {
            p[7] = (3 << 6) | (2 << 4);  // mode 3, guard 1/8
            p[8] = 0x01;                 // television, partial reception
            // Layers A, B, C: modulation, code rate, interleave (3 bits each), segments (4).
            const int bits[3][4] = {{1, 1, 2, 1}, {3, 2, 2, 12}, {7, 7, 7, 15}};
            // The layer fields start at byte 9 and run on unaligned, 13 bits each: A takes bits 72
            // to 84, B 85 to 97, C 98 to 110. Bits go in from the top of each byte, so A's 1, 1,
            // 2, 1 and the first three bits of B make 0x25 and 0x0B. Layer C is all ones, which
            // must read back as zero segments.
            int at = 9 * 8;
            for (const auto& l : bits) {
                const int widths[4] = {3, 3, 3, 4};
                for (int k = 0; k < 4; k++)
                    for (int b = widths[k] - 1; b >= 0; b--, at++)
                        if ((l[k] >> b) & 1)
                            p[at >> 3] |= static_cast<uint8_t>(0x80 >> (at & 7));
            }
        }
    }
    // The last packet is a layer-C packet of its own PID, which is never examined.
    uint8_t* last = &ts[204 * size_t(packets - 1)];
    last[1] = 0x03;
    last[2] = 0x00;
    last[189] = 3 << 4;
    return ts;
}

} // namespace

TEST(KvIsdbtParsTest, CheckReasons)
{
    KvIsdbtPars p;
    int reason = -1;
    EXPECT_EQ(p.CheckValidity(reason), KVAPI_OK);
    EXPECT_EQ(reason, 0);
    EXPECT_TRUE(p.m_IsValid);

    // The first four rows change only m_ParXtra0 of a default record and expect a specific error
    // code. The failing rows after them start from Multiplexed and share KVAPI_E_INVALID_PARS, so
    // only the reason number tells which check refused them.
    const struct
    {
        const char* what;
        KvIsdbtPars pars;
        KVAPI_RESULT want;
        int reason;
    } cases[] = {
        {"sub-channel 42", [] { KvIsdbtPars q; q.m_ParXtra0 = (42 << 12) | 0x12D; return q; }(),
         KVAPI_E_INVALID_SUBCH, 5},
        {"bandwidth", [] { KvIsdbtPars q; q.m_ParXtra0 = 0x1610D; return q; }(), KVAPI_E_INVALID_BANDWIDTH, 7},
        {"segments", [] { KvIsdbtPars q; q.m_ParXtra0 = 0x1612C; return q; }(), KVAPI_E_INVALID_NUMSEGM, 2},
        {"IFFT code", [] { KvIsdbtPars q; q.m_ParXtra0 = 0x1672D; return q; }(), KVAPI_E_INVALID_RATE, 6},
        {"television sub-channel 5", Multiplexed(0, 5, {1, 12, 0}), KVAPI_E_INVALID_PARS, 5},
        {"television", Multiplexed(0, 22, {1, 12, 0}), KVAPI_OK, 0},
        {"one segment sub-channel 0", Multiplexed(1, 0, {1, 0, 0}), KVAPI_E_INVALID_PARS, 5},
        {"one segment sub-channel 40", Multiplexed(1, 40, {1, 0, 0}), KVAPI_OK, 0},
        {"layer total 5",
         [] {
             auto q = Multiplexed(0, 22, {2, 3, 0});
             q.m_ParXtra0 = (q.m_ParXtra0 & ~0xF) | 13;
             return q;
         }(),
         KVAPI_E_INVALID_PARS, 2},
        {"broadcast type 3", Multiplexed(3, 22, {13, 0, 0}), KVAPI_E_INVALID_PARS, 1},
        {"partial reception", [] { auto q = Multiplexed(0, 22, {3, 10, 0}); q.m_PartialReception = 1; return q; }(),
         KVAPI_E_INVALID_PARS, 3},
        {"not filled", [] { auto q = Multiplexed(0, 22, {13, 0, 0}); q.m_ParsFilled = false; return q; }(),
         KVAPI_E_INVALID_PARS, 4},
        {"mode", [] { auto q = Multiplexed(0, 22, {13, 0, 0}); q.m_Mode = 4; return q; }(), KVAPI_E_INVALID_PARS, 8},
        {"guard", [] { auto q = Multiplexed(0, 22, {13, 0, 0}); q.m_Guard = 4; return q; }(), KVAPI_E_INVALID_PARS,
         9},
        {"three-segment sound sub-channel 3", Multiplexed(2, 3, {1, 2, 0}), KVAPI_E_INVALID_PARS, 5},
    };
    // Iterates by value because the table is const while CheckValidity records its verdict in
    // m_IsValid.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        reason = -1;
        EXPECT_EQ(c.pars.CheckValidity(reason), c.want);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(c.pars.m_IsValid, c.want == KVAPI_OK);
    }
}

TEST(KvIsdbtParsTest, AdjustSegmentsAndMakeValid)
{
    // Layer counts that miss the packed total of 13 collapse into the layer with the most
    // segments, the lower layer winning a tie: 2 + 6 + 6 = 14 becomes 0, 13, 0. A split that adds
    // up, such as 1 + 12, is kept.
    const struct
    {
        std::vector<int> in, out;
    } cases[] = {{{5, 5, 2}, {13, 0, 0}}, {{2, 6, 6}, {0, 13, 0}}, {{2, 3, 6}, {0, 0, 13}}, {{1, 12, 0}, {1, 12, 0}}};
    for (const auto& c : cases) {
        KvIsdbtPars p = Multiplexed(0, 22, c.in);
        // Multiplexed stored the sum of the unadjusted counts, 12 for 5, 5, 2, so the target total
        // is put back to 13.
        p.m_ParXtra0 = (p.m_ParXtra0 & ~0xF) | 13;
        p.AdjustSegments();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(p.m_Layers[i].m_NumSegments, c.out[i]) << testing::PrintToString(c.in);
    }
    KvIsdbtPars sound = Multiplexed(1, 22, {0, 3, 0});
    sound.AdjustSegments();
    EXPECT_EQ(sound.m_ParXtra0 & 0xF, 1);
    EXPECT_EQ(sound.m_Layers[1].m_NumSegments, 1);

    KvIsdbtPars broken = Multiplexed(0, 22, {13, 0, 0});
    // The fields now read 15 segments, bandwidth code 0, IFFT code 15 and sub-channel 63, with bit
    // 18 set above them.
    broken.m_ParXtra0 = 0x7FF0F | (50 << 12);  // bandwidth, IFFT code and sub-channel invalid, bits 18+ set
    broken.m_Guard = -1;
    broken.m_Mode = 9;
    broken.m_InfoPacketPid = 0x2000;
    broken.m_Layers[0].m_CodeRate = 7;
    broken.m_DefaultLayers = 3;
    broken.MakeValid();
    EXPECT_EQ(broken.m_ParXtra0 & ~0x3FFFF, 0);
    EXPECT_EQ(broken.m_ParXtra0 & 0xF0, 0x20);
    EXPECT_EQ((broken.m_ParXtra0 >> 8) & 0xF, 1);
    EXPECT_EQ((broken.m_ParXtra0 >> 12) & 0x3F, 22);
    EXPECT_EQ(broken.m_Guard, 2);
    EXPECT_EQ(broken.m_Mode, 3);
    EXPECT_EQ(broken.m_InfoPacketPid, 0x1FF0);
    EXPECT_EQ(broken.m_Layers[0].m_CodeRate, 2);
    EXPECT_EQ(broken.m_DefaultLayers, 0);
    int reason = -1;
    EXPECT_EQ(broken.CheckValidity(reason), KVAPI_OK);
}

TEST(KvIsdbtParsTest, ComputeRates)
{
    KvIsdbtPars plain;
    ASSERT_EQ(plain.ComputeRates(), KVAPI_OK);
    EXPECT_GT(plain.m_TsRate, 0);
    // 204-byte packets carry 204/188 of the 188-byte rate.
    KvFraction ts188(0, 1);
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(12, plain.m_ParXtra0, -1, -1, nullptr), KVAPI_OK);
    ts188 = mp.GetTsRate(0);
    // The rate is rounded to an integer first, and multiplying before dividing leaves the
    // truncation to the last step; another order could give a different integer.
    EXPECT_EQ(plain.m_TsRate, ts188.Round() * 204 / 188);

    KvIsdbtPars mux = Multiplexed(0, 22, {1, 12, 0});
    ASSERT_EQ(mux.ComputeRates(), KVAPI_OK);
    // The layers share modulation, code rate and interleave, so the rates can differ only through
    // the segment counts 1, 12 and 0.
    EXPECT_GT(mux.m_Layers[0].m_BitRate, 0);
    EXPECT_GT(mux.m_Layers[1].m_BitRate, mux.m_Layers[0].m_BitRate);
    EXPECT_EQ(mux.m_Layers[2].m_BitRate, 0);
    mux.m_ParsFilled = false;
    EXPECT_EQ(mux.ComputeRates(), KVAPI_E_INVALID_PARS);
    KvIsdbtPars bad;
    bad.m_ParXtra0 = 0x1610D;
    EXPECT_NE(bad.ComputeRates(), KVAPI_OK);
}

TEST(KvIsdbtParsTest, ReadFromBts)
{
    KvIsdbtPars p;
    const std::vector<uint8_t> ts = BroadcastTs(20, true);
    ASSERT_EQ(p.ReadFromBts(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
    EXPECT_FALSE(p.m_Multiplex);
    EXPECT_TRUE(p.m_ParsFilled);
    EXPECT_EQ(p.m_DefaultLayers, 0);
    EXPECT_EQ(p.m_Mode, 3);
    EXPECT_EQ(p.m_Guard, 2);
    EXPECT_EQ(p.m_PartialReception, 1);
    EXPECT_EQ(p.m_Emergency, 0);
    EXPECT_EQ(p.m_BroadcastType, 0);
    EXPECT_EQ(p.m_InfoPacketPid, 0x1FF0);
    EXPECT_EQ(p.m_Layers[0].m_NumSegments, 1);
    EXPECT_EQ(p.m_Layers[0].m_Modulation, 1);
    EXPECT_EQ(p.m_Layers[1].m_NumSegments, 12);
    EXPECT_EQ(p.m_Layers[1].m_CodeRate, 2);
    EXPECT_EQ(p.m_Layers[2].m_NumSegments, 0);
    EXPECT_EQ(p.m_ParXtra0 & 0xF, 13);
    const std::map<int, int> pids = {{0x100, 1}, {0x200, 2}};
    EXPECT_EQ(p.m_PidLayers, pids) << "the last packet (PID 0x300) is not examined";

    KvIsdbtPars q;
    const std::vector<uint8_t> noIip = BroadcastTs(20, false);
    EXPECT_EQ(q.ReadFromBts(noIip.data(), static_cast<int>(noIip.size())), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(q.ReadFromBts(ts.data(), 204 * 15), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(q.ReadFromBts(nullptr, 0), KVAPI_E_INSUF_LOAD);
    std::vector<uint8_t> bad = ts;
    bad[204] = 0x00;
    EXPECT_EQ(q.ReadFromBts(bad.data(), static_cast<int>(bad.size())), KVAPI_E_INVALID_TSTYPE);
    bad = ts;
    // The generated packets hold 0x80 in byte 188, the first one after the 188-byte packet proper;
    // one deviating packet is enough to refuse the stream.
    bad[204 * 3 + 188] = 0x40;
    EXPECT_EQ(q.ReadFromBts(bad.data(), static_cast<int>(bad.size())), KVAPI_E_INVALID_TSTYPE);
    bad = ts;
    bad[8] = 0x80;  // system identifier 2
    EXPECT_EQ(q.ReadFromBts(bad.data(), static_cast<int>(bad.size())), KVAPI_E_INVALID_TSTYPE);
    // q has only seen failing calls, and none of them may leave it marked as filled.
    EXPECT_FALSE(q.m_ParsFilled);
}

TEST(KvIsdbTmmParsTest, ChecksAndSegments)
{
    KvIsdbTmmPars p;
    p.Init();
    EXPECT_EQ(p.CheckValidity(), KVAPI_OK);
    EXPECT_EQ(p.m_TsInputs[13].m_FifoIdx, 13);
    EXPECT_EQ(p.SetTsSegments(14, 1), KVAPI_E_INVALID_STREAM);
    EXPECT_EQ(p.SetTsSegments(0, 3), KVAPI_E_INVALID_NUMSEGM);
    p.m_NumTs = 3;
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(p.SetTsSegments(k, 13), KVAPI_OK);
        p.m_Ts[k].m_Layers[0].m_NumSegments = 13;
    }
    EXPECT_EQ(p.TotalSegments(), 39);
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_TOO_MANY_SEGM);

    p.m_NumTs = 2;
    p.m_Ts[0] = Multiplexed(0, 22, {13, 0, 0});
    p.m_Ts[1] = Multiplexed(0, 22, {13, 0, 0});
    // Group 0 keeps guard 2. The pair passes once both agree, so the mismatch is what is refused.
    p.m_Ts[1].m_Guard = 1;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_GUARD);
    p.m_Ts[1].m_Guard = 2;
    EXPECT_EQ(p.CheckValidity(), KVAPI_OK);
    p.m_Ts[1].m_ParsFilled = false;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_PARS);  // reason 4 translated
    p.m_Ts[1].m_ParsFilled = true;
    p.m_Ts[1].m_Mode = 7;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_MODE);

    p.m_NumTs = 15;  // never read past the 14 groups
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_NUMTS);
    EXPECT_EQ(p.TotalSegments(), 39);  // the 14 groups, the third still holding 13
    KvIsdbTmmPars q = p;
    // With a count of 15 even an exact copy compares unequal, so both counts are brought back into
    // range before equality is tested.
    EXPECT_FALSE(p == q);
    p.m_NumTs = q.m_NumTs = 2;
    EXPECT_TRUE(p == q);
    q.m_VirtOutput.m_Gain = 5;  // not compared
    EXPECT_TRUE(p == q);
}
