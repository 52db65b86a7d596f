/*
 * Checks the parameter records on their own, without a modulator: the MODCOD table and its
 * lookups, the CheckValidity rules, equality, default values and the code conversions. Validity
 * tests mostly start from a record that passes, break one thing in a copy and expect the matching
 * error code. Equality tests show that fields without effect, such as those of a disabled block or
 * list entries past the count, are ignored. Counts that exceed their arrays must be refused by
 * both CheckValidity and the comparisons before they are used as loop limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Demod/ModcodTable.h"
#include "KvDemodModCod.h"
#include "KvModRecords.h"
#include "Modulation/ModPars.h"

using namespace Kvapi;

namespace {

// Init leaves the constellation invalid but the remaining fields acceptable, so these three values
// are enough for a record that passes CheckValidity.
KvDvbS2ModPars S2(int constellation, int codeRate, int fecFrame)
{
    KvDvbS2ModPars p;
    p.Init();
    p.m_Constellation = constellation;
    p.m_CodeRate = codeRate;
    p.m_FecFrame = fecFrame;
    return p;
}

} // namespace

TEST(ModcodTableTest, EntriesAndLookups)
{
    int c = 0, r = 0, f = 0;
    for (int reserved : {0, 1, 23, 57, 80, 132, -1, 133}) {
        SCOPED_TRACE(reserved);
        // The value 77 is preset so that a write to an output on the failing path would show up.
        c = r = f = 77;
        EXPECT_EQ(GetModTableEntry(reserved, &c, &r, &f), KVAPI_E_NOT_FOUND);
        EXPECT_EQ(c, 77);  // untouched
    }
    ASSERT_EQ(GetModTableEntry(2, &c, &r, &f), KVAPI_OK);
    EXPECT_EQ(std::vector<int>({c, r, f}), std::vector<int>({32, 7, 0}));
    ASSERT_EQ(GetModTableEntry(117, &c, &r, &f), KVAPI_OK);
    EXPECT_EQ(std::vector<int>({c, r, f}), std::vector<int>({57, 17, 0}));
    ASSERT_EQ(GetModTableEntry(56, &c, &r, &f), KVAPI_OK);  // last DVB-S2 entry: 32APSK 9/10 normal
    EXPECT_EQ(std::vector<int>({c, r, f}), std::vector<int>({35, 12, 0}));

    int index = 5;
    // The error tells how far the triple matched: an unknown constellation is reported first, even
    // when all three are -1, then a rate the constellation does not have, then a frame size the
    // pair does not have. Rate 12 on constellation 32 exists for normal frames but not for short
    // ones. The index is reset to -1 on failure, not left at 5.
    EXPECT_EQ(CheckModcod(32, 12, 8, &index), KVAPI_E_FECFRAMESIZE);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(CheckModcod(33, 0, 0, &index), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(CheckModcod(36, 0, 0, &index), KVAPI_E_INVALID_MODTYPE);
    EXPECT_EQ(CheckModcod(-1, -1, -1, &index), KVAPI_E_INVALID_MODTYPE);
    ASSERT_EQ(CheckModcod(58, 16, 4, &index), KVAPI_OK);
    EXPECT_EQ(index, 118);
    EXPECT_EQ(LookupModcodIndex(32, 1, 8), 13);
    EXPECT_EQ(LookupModcodIndex(32, -1, 8), -1);

    // No combination occurs twice, and every entry finds itself.
    int valid = 0;
    // Looking up an entry's own values must return its own index. If two entries held the same
    // combination, the lookup could return just one of the two indexes and the other would fail
    // here.
    for (int i = 0; i < kNumModcods; i++) {
        if (GetModTableEntry(i, &c, &r, &f) != KVAPI_OK)
            continue;
        valid++;
        EXPECT_EQ(LookupModcodIndex(c, r, f), i);
        EXPECT_EQ(GetModcodEntry(i)->m_S2x, i >= 58) << i;
    }
    // DVB-S2 has 28 MODCODs for normal frames and 24 for short ones, where rate 9/10 is absent,
    // which makes 52. The other 64 are the S2X entries from index 58 on.
    EXPECT_EQ(valid, 52 + 64);
}

TEST(KvDvbS2ModParsTest, CheckRules)
{
    KvDvbS2ModPars fresh;
    fresh.Init();
    EXPECT_EQ(fresh.CheckValidity(), KVAPI_E_INVALID_MODTYPE);

    const KvDvbS2ModPars good = S2(33, 1, 0);
    ASSERT_EQ(good.CheckValidity(), KVAPI_OK);
    // APSK mode 0x80 and 0xC0 fail with different codes: the first is a known value that does not
    // suit 8PSK, the second is not a valid value at all.
    const struct
    {
        const char* what;
        void (*edit)(KvDvbS2ModPars&);
        KVAPI_RESULT want;
    } cases[] = {
        {"short 9/10", [](KvDvbS2ModPars& p) { p = S2(32, 12, 8); }, KVAPI_E_FECFRAMESIZE},
        {"rate 5", [](KvDvbS2ModPars& p) { p = S2(32, 5, 8); }, KVAPI_E_INVALID_RATE},
        {"pilots 2", [](KvDvbS2ModPars& p) { p.m_Pilots = 2; }, KVAPI_E_INVALID_ARG},
        {"roll-off 0x200", [](KvDvbS2ModPars& p) { p.m_RollOff = 0x200; }, KVAPI_E_INVALID_ROLLOFF},
        {"APSK 0x80 on 8PSK", [](KvDvbS2ModPars& p) { p.m_ApskMode = 0x80; }, KVAPI_E_INVALID_CONSTEL},
        {"APSK 0xC0", [](KvDvbS2ModPars& p) { p.m_ApskMode = 0xC0; }, KVAPI_E_INVALID_ARG},
        {"framing 0 parameter 1", [](KvDvbS2ModPars& p) { p.m_FramingPar = 1; }, KVAPI_E_INVALID_ARG},
        {"option 1", [](KvDvbS2ModPars& p) { p.m_Option = 1; }, KVAPI_E_INVALID_ARG},
        {"framing 1 without rate",
         [](KvDvbS2ModPars& p) {
             // Framing 1 needs a symbol rate. This case and the next differ in the rate alone: 0
             // is refused and 1 passes.
             p.m_Framing = 1;
             p.m_FramingPar = 0;
             p.m_SymRate = 0;
         },
         KVAPI_E_INVALID_SYMRATE},
        {"framing 1 with rate",
         [](KvDvbS2ModPars& p) {
             p.m_Framing = 1;
             p.m_FramingPar = 0;
             p.m_SymRate = 1;
         },
         KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvDvbS2ModPars p = good;
        c.edit(p);
        EXPECT_EQ(p.CheckValidity(), c.want);
    }
}

TEST(KvDvbTParsTest, CheckAndEquality)
{
    KvDvbTPars good;
    good.Init();
    ASSERT_EQ(good.CheckValidity(), KVAPI_OK);
    // The first case sets two fields because the fault lies in the pair: DVB-T has no in-depth
    // interleaving in 8K mode. The cell id case is one past the 16 bits the field has, 0xFFFF + 1.
    const struct
    {
        const char* what;
        void (*edit)(KvDvbTPars&);
        KVAPI_RESULT want;
    } cases[] = {
        {"8K in-depth", [](KvDvbTPars& p) { p.m_TransmissionMode = 0x30000; p.m_Interleaving = 0x1000; },
         KVAPI_E_INVALID_INTERLVNG},
        {"code rate 3", [](KvDvbTPars& p) { p.m_CodeRate = 3; }, KVAPI_E_INVALID_RATE},
        {"hierarchy bit", [](KvDvbTPars& p) { p.m_Hierarchy = 0x4000000; }, KVAPI_E_INVALID_MODPARS},
        {"bandwidth 5", [](KvDvbTPars& p) { p.m_Bandwidth = 5; }, KVAPI_E_INVALID_BANDWIDTH},
        {"guard", [](KvDvbTPars& p) { p.m_GuardInterval = 0x500; }, KVAPI_E_INVALID_GUARD},
        {"mode", [](KvDvbTPars& p) { p.m_TransmissionMode = 0x40000; }, KVAPI_E_INVALID_TRANSMODE},
        {"cell id", [](KvDvbTPars& p) { p.m_CellId = 0x10000; }, KVAPI_E_INVALID_MODPARS},
        {"indicators", [](KvDvbTPars& p) { p.m_IndicatorsLp = 0x400000; }, KVAPI_E_INVALID_MODPARS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvDvbTPars p = good;
        c.edit(p);
        EXPECT_EQ(p.CheckValidity(), c.want);
    }

    KvDvbTPars a = good, b = good;
    // The low-priority code rate has a meaning in hierarchical mode alone, so the difference is
    // ignored until m_Hierarchy is set in both records.
    b.m_CodeRateLp = 2;
    EXPECT_TRUE(a == b);
    a.m_Hierarchy = b.m_Hierarchy = 0x1000000;
    EXPECT_TRUE(a != b);
}

TEST(ModRecordsTest, SmallRecordChecks)
{
    KvIqDirectPars iq;
    iq.Init();
    iq.m_SampleFormat = 0;
    iq.m_Interpolation = 0;
    iq.m_IqMode = 0;
    EXPECT_EQ(iq.CheckValidity(), KVAPI_OK);
    iq.m_Interpolation = 0x200;
    EXPECT_EQ(iq.CheckValidity(), KVAPI_E_INVALID_ROLLOFF);
    // The field refused before is put right first, so the error returned belongs to the field
    // broken in this step. The next step does the same with the sample format.
    iq.m_Interpolation = 0xFF00;
    iq.m_SampleFormat = 5;
    EXPECT_EQ(iq.CheckValidity(), KVAPI_E_INVALID_FORMAT);
    iq.m_SampleFormat = 255;
    iq.m_IqMode = -1;
    EXPECT_EQ(iq.CheckValidity(), KVAPI_E_INVALID_MODE);

    KvIsdbs3Pars s3;
    s3.m_SymRate = 33756099;
    EXPECT_EQ(s3.CheckValidity(), KVAPI_E_INVALID_RATE);
    s3.m_SymRate = 33756100;
    EXPECT_EQ(s3.CheckValidity(), KVAPI_OK);

    KvDrmPars drm{1, 20000};
    EXPECT_EQ(drm.CheckValidity(), KVAPI_E_INVALID_BANDWIDTH);
    drm = {0, 0};
    EXPECT_EQ(drm.CheckValidity(), KVAPI_OK);
    drm = {2, 0};
    EXPECT_EQ(drm.CheckValidity(), KVAPI_E_INVALID_MODE);

    KvIsdbsPars is;
    is.Init();
    is.m_CustomTmcc = true;
    is.m_TsId = 5;
    EXPECT_EQ(is.CheckValidity(), KVAPI_OK);
    is.m_SlotTsMap[47] = 1;
    EXPECT_EQ(is.CheckValidity(), KVAPI_E_INVALID_PARS);

    KvAtsc3StltpPars st;
    st.m_Bandwidth = -1;
    EXPECT_EQ(st.CheckValidity(), KVAPI_E_INVALID_BANDWIDTH);
}

TEST(ModRecordsTest, CarrierIdCheck)
{
    // The rules behind the rows: ids run from 0 to 31, id 0 must be there with the value 1, and
    // the other values fit in 24 bits, so 0xFFFFFF passes and 0x1000000 does not. An empty map
    // fails for want of id 0.
    const struct
    {
        std::map<int32_t, int32_t> info;
        KVAPI_RESULT want;
    } cases[] = {
        {{{0, 1}, {32, 5}}, KVAPI_E_CID_INVALID_ID},
        {{{-1, 1}, {0, 1}}, KVAPI_E_CID_INVALID_ID},
        {{{0, 2}}, KVAPI_E_CID_INVALID_FORMAT},
        {{}, KVAPI_E_CID_INVALID_FORMAT},
        {{{0, 1}, {3, 0x1000000}}, KVAPI_E_CID_INVALID_INFO},
        {{{0, 1}, {31, 0xFFFFFF}}, KVAPI_OK},
    };
    for (const auto& c : cases) {
        KvCidPars cid;
        cid.m_Enable = true;
        cid.m_Info = c.info;
        EXPECT_EQ(cid.CheckValidity(), c.want) << testing::PrintToString(c.info);
        // A disabled block passes whatever its contents are, so the same bad maps are accepted
        // here.
        cid.m_Enable = false;
        EXPECT_EQ(cid.CheckValidity(), KVAPI_OK);
    }
}

TEST(ModRecordsTest, EqualityRules)
{
    KvCmPath nan;
    nan.m_Attenuation = std::numeric_limits<double>::quiet_NaN();
    // The comparison goes by value, and NaN is unequal to itself, so a path holding one does not
    // even match its own copy.
    EXPECT_FALSE(nan == nan);

    KvVirtOutputPars v1, v2;
    v2.m_Gain = 3.0;
    EXPECT_TRUE(v1 == v2);  // disabled
    v1.m_Enabled = v2.m_Enabled = true;
    EXPECT_FALSE(v1 == v2);

    KvBigTsSplitPars s1, s2;
    s1.Init();
    s2.Init();
    s2.m_TsId = 4;
    s2.m_Pids = {1, 2};
    EXPECT_TRUE(s1 == s2);
    s1.m_Enabled = s2.m_Enabled = true;
    EXPECT_FALSE(s1 == s2);
    s2 = s1;
    s1.m_SdtLoopDataLength = s2.m_SdtLoopDataLength = 1000;  // beyond the 168 bytes held
    // Byte 167 is the last one held. A length of 1000 must be cut to 168 for the comparison, yet
    // that last byte still has to count.
    s1.m_SdtLoopData[167] = 1;
    EXPECT_FALSE(s1 == s2);
    s2.m_SdtLoopData[167] = 1;
    EXPECT_TRUE(s1 == s2);

    KvT2MiOutputPars t1, t2;
    t2.m_PmtPid = 5;
    EXPECT_TRUE(t1 == t2);
    t1.m_Enabled = t2.m_Enabled = true;
    EXPECT_FALSE(t1 == t2);

    KvTpWritePars tp;
    int ctx = 0;
    tp.m_Enabled = true;
    tp.m_TpWriteOpaque = &ctx;
    tp.Init();
    EXPECT_FALSE(tp.m_Enabled);
    EXPECT_EQ(tp.m_TpWriteOpaque, &ctx);

    KvDvbT2PlpPars plp;
    plp.Init(7);
    // Init fills the list of other PLPs with the ids 0 to 254 and leaves out its own. With id 7,
    // entry 6 holds 6, entry 7 already holds 8 and the last entry, 253, holds 254.
    EXPECT_EQ(plp.m_Id, 7);
    EXPECT_EQ(plp.m_OtherPlpIds[6], 6);
    EXPECT_EQ(plp.m_OtherPlpIds[7], 8);
    EXPECT_EQ(plp.m_OtherPlpIds[253], 254);
    KvDvbT2PlpPars other = plp;
    other.m_NumOtherPlps = plp.m_NumOtherPlps = 300;  // counts past the array compare the array only
    other.m_OtherPlpIds[253] = 1;
    EXPECT_FALSE(plp == other);
}

TEST(KvDvbT2ParsTest, InitResizeAndEquality)
{
    KvDvbT2Pars p;
    // Init turns a count out of range into the full 255 entries, while ResizePlps below refuses 0
    // and 256 with an error.
    for (int n : {0, 300}) {
        p.Init(n);
        EXPECT_EQ(p.m_Plps.size(), 255u);
        EXPECT_EQ(p.m_PlpInputs.size(), 255u);
        EXPECT_EQ(p.m_NumPlps, 1);
    }
    p.Init(1);
    p.m_Plps[0].m_TsRate = 99;
    EXPECT_EQ(p.ResizePlps(0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(p.ResizePlps(256), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(p.ResizePlps(3), KVAPI_OK);
    EXPECT_EQ(p.m_Plps[0].m_TsRate, 99);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.m_Plps[i].m_Id, i);
        EXPECT_EQ(p.m_PlpInputs[i].m_FifoIdx, i);
    }
    EXPECT_EQ(p.m_NumPlps, 1);

    KvDvbT2Pars a, b;
    a.Init(4);
    b.Init(4);
    b.m_Plps[2].m_CodeRate = 0;  // beyond m_NumPlps
    EXPECT_TRUE(a == b);
    b.m_CellId = 9;
    b.m_RfFrequencies[0] = 1;
    EXPECT_FALSE(a == b);
    // With true as second argument the comparison leaves out the cell id and the RF frequencies,
    // but the current RF index still counts.
    EXPECT_TRUE(a.IsEqual(b, true));
    b.m_CurrentRfIdx = 1;
    EXPECT_FALSE(a.IsEqual(b, true));

    a.m_NumComponents = b.m_NumComponents = 1;
    b = a;
    b.m_Components[0].m_FftSize = 3;
    EXPECT_FALSE(a == b);
    b.m_Components[0].m_FftSize = a.m_Components[0].m_FftSize;
    EXPECT_TRUE(a == b);

    // Counts beyond the lists and components never read past them.
    a.m_NumPlps = b.m_NumPlps = 5;
    // The lists hold four entries from Init(4), so a count of 5 cannot be compared, and the
    // records are unequal although their contents match.
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.CheckValidity(), KVAPI_E_NUM_PLP);
    a.m_NumPlps = b.m_NumPlps = 1;
    a.m_NumComponents = b.m_NumComponents = 2;
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.CheckValidity(), KVAPI_E_MULTI_COMPS);
    a.m_NumComponents = 0;
    a.m_NumRf = b.m_NumRf = 8;
    // A count out of range makes a record unequal even to itself, so equality cannot be taken as
    // reflexive here.
    EXPECT_FALSE(a.IsEqual(a, false));
}

TEST(KvDvbC2ParsTest, DefaultsAndEquality)
{
    KvDvbC2Pars a;
    EXPECT_EQ(a.m_DSlices[254].m_Id, 254);
    EXPECT_EQ(a.m_PlpInputs[254].m_FifoIdx, 254);
    EXPECT_EQ(a.CheckValidity(), KVAPI_E_INVALID_PARS);  // a data slice needs a PLP

    KvDvbC2Pars b;
    KvDvbC2PlpPars plp;
    plp.Init(0);
    KvDvbC2ModCod mc;
    mc.Init();
    plp.m_ModCods = {mc};
    a.m_DSlices[0].m_Plps = {plp};
    plp.m_ModCods[0].m_Repetitions = 9;  // repetitions are not compared
    b.m_DSlices[0].m_Plps = {plp};
    EXPECT_TRUE(a == b);
    b.m_DSlices[7].m_TiDepth = 3;  // beyond the slice count
    EXPECT_TRUE(a == b);
    a.m_PaprPars.m_Enabled = b.m_PaprPars.m_Enabled = true;
    b.m_PaprPars.m_ClipFactor = 2.0;
    EXPECT_FALSE(a == b);
    b.m_PaprPars.m_ClipFactor = a.m_PaprPars.m_ClipFactor;
    b.m_PaprPars.m_Iterations = 3;
    EXPECT_FALSE(a == b);

    // Counts outside the arrays are refused before anything reads them.
    b = a;
    // The unary plus turns the lambdas into plain function pointers. Without it each would have
    // its own type and the braced list could not be deduced.
    for (auto edit : {+[](KvDvbC2Pars& p) { p.m_NumDSlices = 256; }, +[](KvDvbC2Pars& p) { p.m_NumNotches = 17; },
                      +[](KvDvbC2Pars& p) { p.m_NumPlpInputs = -1; }}) {
        KvDvbC2Pars c = a;
        edit(c);
        KvDvbC2Pars d = a;
        edit(d);
        // Both records had the same edit, so the bad count alone makes them unequal.
        EXPECT_FALSE(c == d);
        EXPECT_EQ(c.CheckValidity(), KVAPI_E_INVALID_PARS);
    }
}

TEST(KvDvbS2MisParsTest, CheckAndKeyOrder)
{
    KvDvbS2MisPars p;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_NOT_SUPPORTED);
    p.m_VirtOutput.m_Enabled = true;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_OUTP_TYPE);
    p.m_VirtOutput.m_DataType = 3;
    EXPECT_EQ(p.CheckValidity(), KVAPI_OK);
    p.m_RollOff = 0x100;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_ROLLOFF);
    for (int ok : {0x800, 0xFF00}) {
        p.m_RollOff = ok;
        EXPECT_EQ(p.CheckValidity(), KVAPI_OK);
    }
    // The stream count must agree with the length of the list: two entries with a count of 1 are
    // refused.
    p.m_Streams.resize(2);
    p.m_NumStreams = 1;
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_ARG);

    EXPECT_LT(KvDvbS2McsKey(2, 5), KvDvbS2McsKey(3, 0));
    EXPECT_LT(KvDvbS2McsKey(3, 0), KvDvbS2McsKey(3, 1));
    // A default key sorts before any real pair tested here. The order goes by the first number,
    // then the second, and equal keys are not less than each other, as ordered containers require.
    EXPECT_LT(KvDvbS2McsKey(), KvDvbS2McsKey(0, 0));
    EXPECT_FALSE(KvDvbS2McsKey(3, 1) < KvDvbS2McsKey(3, 1));
}

TEST(ModRecordsTest, CodeConversions)
{
    const struct
    {
        int (*conv)(int);
        // Input codes map to library codes, often with -1 for no match, but some fall back
        // instead: ConvQamBInterleaving gives 1 for 20. ConvS2RollOff counts down from 0x800, so
        // 0x700 gives 1 and 0x300 gives 5. ConvIsdbtMode looks at the bits under 0xF00: 0x1612D
        // has 0x100 there and gives 0. ConvDvbTIndicators takes -1 as nothing set, although its
        // bits would otherwise give 3.
        std::vector<std::pair<int, int>> map;
    } cases[] = {
        {ConvDvbSCodeRate, {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {4, 3}, {5, -1}, {6, 4}, {7, -1}, {-1, -1}}},
        {ConvDvbTIndicators, {{-1, 0}, {0x200000, 1}, {0x100000, 2}, {0x300000, 3}, {0, 0}}},
        {ConvS2RollOff, {{0, 0}, {0x800, 0}, {0xFF00, 0}, {0x700, 1}, {0x300, 5}, {0x200, -1}}},
        {ConvS2FramingPar, {{0, 0}, {2, 2}, {3, 2}, {-1, 2}}},
        {ConvQamBInterleaving, {{11, 1}, {13, 1}, {14, 14}, {20, 1}, {-3, 1}, {5, 5}}},
        {ConvAtscVsbMode, {{0, 0}, {1, 4}, {2, -1}, {5, 4}}},
        {ConvIsdbtMode, {{0x100, 0}, {0x600, 5}, {0x700, -1}, {0x1612D, 0}}},
    };
    for (const auto& c : cases)
        for (const auto& [in, out] : c.map)
            EXPECT_EQ(c.conv(in), out) << in;
}
