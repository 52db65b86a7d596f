/*
 * Exercises the validity checks on modulation settings and pins which result code comes back for a
 * given mistake. The first two tests load a type, three integers and sometimes a record through
 * SetModControl, then ask the settings block for its verdict; the DVB-T2 and DVB-C2 tests call
 * CheckValidity on the parameter struct directly. Table rows start from fresh or known-good
 * settings, apply a small edit and compare one code, so a row also fixes which check wins when
 * several could object. The last two tests end with the figures computed from a valid setup.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Modulation/ModPars.h"

using namespace Kvapi;

namespace {

// One row of the table: the arguments for SetModControl, an optional further edit, and the code
// that CheckValidity must return afterwards.
struct CheckCase
{
    const char* what;
    // The meaning of x0 to x2 depends on type. For type 15, x2 is the IQ format named in the row;
    // for type 51 it is the bandwidth, so 6 is refused and 15 accepted.
    int type, x0, x1, x2;
    // Runs after SetModControl and before CheckValidity, for settings that the four integers
    // cannot carry. A nullptr in the row gives an empty function, which the loop has to skip.
    std::function<void(ModPars&)> extra;
    KVAPI_RESULT want;
};

// Base record for type 32. The assignments come after Init so that Init cannot overwrite them.
KvDvbS2ModPars ValidS2()
{
    KvDvbS2ModPars s2;
    s2.Init();
    s2.m_Constellation = 32;
    s2.m_CodeRate = 1;
    s2.m_FecFrame = 0;
    return s2;
}

// The terms occupy separate bits, so adding them equals OR-ing them: the sum is 0x22434.
constexpr int kDvbTX1 = 4 + 0x30 + 0x400 + 0x2000 + 0x20000;
// Rows spoil one nibble at a time, so the expected code points at that field. For example, & ~0xF
// gives 0x11111110 and | 0x6000 turns the nibble 1 into 7, giving 0x11117114. ~0xF0000000 is
// unsigned, but the result 0x01111114 is a constant that fits an int, so the braced row still
// compiles. Clearing 0xF000000 is accepted for type 48 and refused for type 49.
constexpr int kDtmbOk = 0x11111114;  // every nibble valid for types 48 and 49

} // namespace

TEST(ModParsCheckTest, RulesPerType)
{
    const KvDvbS2ModPars s2 = ValidS2();
    // Switches on channel modelling by writing the flag in the settings block directly, without a
    // setter.
    const auto cm = [](ModPars& mp) { mp.m_Data.m_CmEnable[0] = true; };
    const auto cid = [](std::map<int32_t, int32_t> info) {
        // info is captured by value because the parameter of the outer lambda is gone by the time
        // the loop calls the returned one. A reference capture would dangle.
        return [info](ModPars& mp) {
            KvCidPars c;
            c.m_Enable = true;
            c.m_Info = info;
            mp.SetCidPars(c);
        };
    };
    const auto sfn = [](int mode, int offset, int diff) {
        // Copies the three numbers for the same lifetime reason. Values such as mode -1 have to
        // get through these setters unchanged, since the rows expect CheckValidity to be the one
        // that refuses them.
        return [=](ModPars& mp) {
            mp.SetSfnControl(mode, offset);
            mp.SetSfnAllowedTimeDiff(diff);
        };
    };
    // Some rows work as pairs. Type 51 with 0x40 in both PID fields is refused when bit 29 is set
    // and accepted when it is clear, because there is then no second PID to clash. SFN mode 3
    // takes the offset -500000000 but not +500000000. The first row combines modelling with a rate
    // of 9 and expects the modelling code, so that check must come before the rate check. The
    // annex 5 row expects KVAPI_OK, as that refusal is not the job of CheckValidity.
    const CheckCase cases[] = {
        {"DVB-S modelled, bad rate too", 0, 9, 0, -1, cm, KVAPI_E_CM_UNSUP},
        {"ISDB-S3 modelled", 70, 0, 0, -1, cm, KVAPI_E_CM_UNSUP},
        {"DVB-T modelled", 9, 0, kDvbTX1, -1, cm, KVAPI_OK},
        {"carrier ID on DVB-T", 9, 0, kDvbTX1, -1, cid({{0, 1}}), KVAPI_E_CID_NOT_SUPPORTED},
        {"carrier ID without key 0", 32, 1, 0, 0, cid({{1, 1}}), KVAPI_E_CID_INVALID_FORMAT},
        {"carrier ID on DVB-S2", 32, 1, 0, 0, cid({{0, 1}}), KVAPI_OK},
        {"DVB-S rate", 0, 7, 0, -1, nullptr, KVAPI_E_INVALID_RATE},
        {"DVB-S roll-off 0.15", 0, 0, 0x500, -1, nullptr, KVAPI_E_INVALID_ROLLOFF},
        {"DVB-S roll-off 0.25", 0, 0, 0x700, -1, nullptr, KVAPI_OK},
        {"type 1", 1, 0, 0, -1, nullptr, KVAPI_E_INVALID_MODE},
        {"type 68 roll-off 0.15", 68, 1000000, 0x500, -1, nullptr, KVAPI_OK},
        {"type 68 roll-off 0.01", 68, 1000000, 0x100, -1, nullptr, KVAPI_E_INVALID_ROLLOFF},
        {"type 36 low bit", 36, 1000000, 0x701, -1, nullptr, KVAPI_E_INVALID_ARG},
        {"type 36 roll-off 0.15", 36, 1000000, 0x500, -1, nullptr, KVAPI_E_INVALID_ROLLOFF},
        {"ATSC taps 1", 10, 1, 1, -1, nullptr, KVAPI_E_INVALID_NUMTAPS},
        {"ATSC constellation 2", 10, 2, 64, -1, nullptr, KVAPI_E_INVALID_CONSTEL},
        {"ATSC-M/H", 55, 5, 64, -1, nullptr, KVAPI_OK},
        {"annex B interleaver 11", 6, 3, 11, -1, nullptr, KVAPI_E_INVALID_INTERLVNG},
        {"annex B interleaver 12", 6, 3, 12, -1, nullptr, KVAPI_OK},
        {"annex B on type 4", 4, 3, 0, -1, nullptr, KVAPI_E_INVALID_J83ANNEX},
        {"annex 5: the class selection refuses it", 4, 5, 0, -1, nullptr, KVAPI_OK},
        {"T2-MI input rate 0", 51, 0, -1, 4, nullptr, KVAPI_E_INVALID_RATE},
        {"T2-MI PIDs equal", 51, 1000000, (1 << 29) | (0x40 << 16) | 0x40, 4, nullptr, KVAPI_E_INVALID_ARG},
        {"T2-MI PIDs equal, no second", 51, 1000000, (0x40 << 16) | 0x40, 4, nullptr, KVAPI_OK},
        {"T2-MI bandwidth 6", 51, 1000000, -1, 6, nullptr, KVAPI_E_INVALID_BANDWIDTH},
        {"T2-MI bandwidth 15", 51, 1000000, -1, 15, nullptr, KVAPI_OK},
        {"DTMB bandwidth", 48, kDtmbOk & ~0xF, -1, -1, nullptr, KVAPI_E_INVALID_BANDWIDTH},
        {"DTMB rate", 48, kDtmbOk & ~0xF00, -1, -1, nullptr, KVAPI_E_INVALID_RATE},
        {"DTMB constellation", 48, kDtmbOk | 0x6000, -1, -1, nullptr, KVAPI_E_INVALID_CONSTEL},
        {"DTMB header", 48, kDtmbOk & ~0xF0000, -1, -1, nullptr, KVAPI_E_INVALID_FHMODE},
        {"DTMB interleaver", 48, kDtmbOk & ~0xF00000, -1, -1, nullptr, KVAPI_E_INVALID_INTERLVNG},
        {"DTMB 48 ignores pilots", 48, kDtmbOk & ~0xF000000, -1, -1, nullptr, KVAPI_OK},
        {"DTMB 49 pilots", 49, kDtmbOk & ~0xF000000, -1, -1, nullptr, KVAPI_E_INVALID_PILOTS},
        {"DTMB numbering", 49, kDtmbOk & ~0xF0000000, -1, -1, nullptr, KVAPI_E_INVALID_USEFRAMENO},
        {"DAB", 53, 0, 0, 0, nullptr, KVAPI_OK},
        {"unknown type", 2, 0, 0, 0, nullptr, KVAPI_OK},
        {"SFN 3 on DVB-T", 9, 0, kDvbTX1, -1, sfn(3, -500000000, 1000000), KVAPI_OK},
        {"SFN 3 offset", 9, 0, kDvbTX1, -1, sfn(3, 500000000, 0), KVAPI_E_SFN_INVALID_OFFSET},
        {"SFN 3 on T2-MI", 51, 1000000, -1, 4, sfn(3, 0, 0), KVAPI_E_SFN_INVALID_MODE},
        {"SFN 4 on T2-MI", 51, 1000000, -1, 4, sfn(4, -1, 0), KVAPI_OK},
        {"SFN 5 offset -1", 53, 0, 0, 0, sfn(5, -1, 0), KVAPI_E_SFN_INVALID_OFFSET},
        {"SFN 1 difference -1", 53, 0, 0, 0, sfn(1, 0, -1), KVAPI_E_SFN_INVALID_TIMEDIFF},
        {"SFN 2", 53, 0, 0, 0, sfn(2, 0, 0), KVAPI_E_SFN_INVALID_MODE},
        {"SFN -1", 53, 0, 0, 0, sfn(-1, 0, 0), KVAPI_E_SFN_INVALID_MODE},
        {"IQ format 2 SFN 2", 15, 0, 1000000, 2, sfn(2, 0, 1000000), KVAPI_OK},
        {"IQ format 2 SFN 1", 15, 0, 1000000, 2, sfn(1, 0, 0), KVAPI_E_SFN_INVALID_MODE},
        {"IQ format 2 offset", 15, 0, 1000000, 2, sfn(2, 1, 0), KVAPI_E_SFN_INVALID_OFFSET},
        {"IQ SFN 4", 15, 0, 1000000, 0, sfn(4, 0, 0), KVAPI_E_SFN_INVALID_MODE},
        {"IQ SFN 5 format 3", 15, 0, 1000000, 3, sfn(5, 0, 0), KVAPI_E_SFN_INVALID_MODE},
        {"IQ SFN 5 format 1", 15, 0, 1000000, 1, sfn(5, 0, -1), KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object per row keeps modelling, carrier ID and SFN settings of one row from
        // leaking into the next, so rows can be reordered or added freely.
        ModPars mp;
        const void* rec = c.type == 32 ? &s2 : nullptr;
        // Declared outside the if so that the pointer in rec is still valid when SetModControl
        // reads it.
        KvIsdbs3Pars s3{40000000};
        if (c.type == 70)
            rec = &s3;
        // Has to succeed even for rows with bad values: loading the settings and judging them are
        // separate steps. A failure here leaves the whole test, so later rows do not run, whereas
        // a wrong verdict below lets the loop go on.
        ASSERT_EQ(mp.SetModControl(c.type, c.x0, c.x1, c.x2, rec), KVAPI_OK);
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.extra)
            c.extra(mp);
        EXPECT_EQ(mp.m_Data.CheckValidity(), c.want);
    }
}

TEST(ModParsCheckTest, RecordChecksByType)
{
    // Each record type reaches its own check through the settings block.
    ModPars mp;
    // Initialised once as the good base; the loop edits copies of it, so one bad field never
    // carries over to the next case.
    KvCmmbPars cmmb;
    cmmb.Init();
    const struct
    {
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(KvCmmbPars&);
        KVAPI_RESULT want;
    } cmmbCases[] = {
        {[](KvCmmbPars&) {}, KVAPI_OK},
        {[](KvCmmbPars& c) { c.m_Id1 = 128; }, KVAPI_E_INVALID_ARG},
        {[](KvCmmbPars& c) { c.m_Bandwidth = 2; }, KVAPI_E_INVALID_BANDWIDTH},
        {[](KvCmmbPars& c) { c.m_Pid = 8191; }, KVAPI_E_INVALID_ARG},
        {[](KvCmmbPars& c) { c.m_TsRate = 0; }, KVAPI_E_INVALID_RATE},
        {[](KvCmmbPars& c) { c.m_Id2 = 256; }, KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cmmbCases) {
        KvCmmbPars r = cmmb;
        c.edit(r);
        ASSERT_EQ(mp.SetModControl(50, -1, -1, -1, &r), KVAPI_OK);
        EXPECT_EQ(mp.m_Data.CheckValidity(), c.want);
    }
    KvDrmPars drm{0, 4500};
    ASSERT_EQ(mp.SetModControl(71, -1, -1, -1, &drm), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_OK);
    drm.m_Bandwidth = 4000;
    // The edited record is handed over again, so the test does not depend on whether the settings
    // block keeps a copy or a pointer.
    ASSERT_EQ(mp.SetModControl(71, -1, -1, -1, &drm), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_BANDWIDTH);
    KvAtsc3StltpPars st{3};
    ASSERT_EQ(mp.SetModControl(72, -1, -1, -1, &st), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_BANDWIDTH);
    KvIsdbTmmPars tmm;
    tmm.Init();
    tmm.m_NumTs = 15;
    ASSERT_EQ(mp.SetModControl(56, -1, -1, -1, &tmm), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_NUMTS);
    KvDvbS2MisPars mis;
    ASSERT_EQ(mp.SetModControl(37, -1, -1, -1, &mis), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_NOT_SUPPORTED);
    // Returns to a type without a record on the same object, so what the earlier calls left behind
    // must not decide the verdict. The rate code is expected for x0 = 3.
    ASSERT_EQ(mp.SetModControl(9, 3, kDvbTX1, -1, nullptr), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_RATE);
}

namespace {

KvDvbT2Pars ValidT2()
{
    KvDvbT2Pars p;
    // The PLP count may not run past the lists: with 4 asked for here, the row that sets m_NumPlps
    // to 5 expects KVAPI_E_NUM_PLP.
    p.Init(4);
    return p;
}

// Turns the one-PLP base into a two-PLP one. Both PLPs get a block count above zero, since 0
// blocks is an error of its own (KVAPI_E_PLP_NUMBLOCKS) and would hide the fault a row is after.
void TwoPlps(KvDvbT2Pars& p)
{
    p.m_NumPlps = 2;
    for (int i = 0; i < 2; i++)
        p.m_Plps[i].m_NumBlocks = 40;
}

} // namespace

TEST(ModParsCheckTest, DvbT2LibraryCodes)
{
    // If the base itself were refused, the codes in the table would say nothing about the edits,
    // so the test stops here.
    ASSERT_EQ(ValidT2().CheckValidity(), KVAPI_OK);
    const struct
    {
        const char* what;
        void (*edit)(KvDvbT2Pars&);
        KVAPI_RESULT want;
    } cases[] = {
        {"range", [](KvDvbT2Pars& p) { p.m_L1Modulation = 5; }, KVAPI_E_INVALID_PARS},
        {"guard", [](KvDvbT2Pars& p) { p.m_GuardInterval = 7; }, KVAPI_E_INVALID_GUARD},
        {"data symbols", [](KvDvbT2Pars& p) { p.m_NumDataSymbols = 2; }, KVAPI_E_INVALID_NUMDTSYM},
        {"frame interval", [](KvDvbT2Pars& p) { p.m_Plps[0].m_FrameInterval = 3; }, KVAPI_E_FRAME_INTERVAL},
        {"time interleaving", [](KvDvbT2Pars& p) { p.m_Plps[0].m_TimeIlLength = -1; }, KVAPI_E_INVALID_TIME_IL},
        {"blocks", [](KvDvbT2Pars& p) { p.m_Plps[0].m_NumBlocks = 0; }, KVAPI_E_PLP_NUMBLOCKS},
        {"extended carriers 2K",
         [](KvDvbT2Pars& p) {
             p.m_FftSize = 1;
             p.m_GuardInterval = 1;
         },
         KVAPI_E_INVALID_BWT_EXT},
        {"sub-slices", [](KvDvbT2Pars& p) { p.m_NumSubslices = 0; }, KVAPI_E_SUBSLICES},
        {"pilot pattern", [](KvDvbT2Pars& p) { p.m_PilotPattern = 1; }, KVAPI_E_PILOT_PATTERN},
        {"interleaver memory", [](KvDvbT2Pars& p) { p.m_Plps[0].m_TimeIlLength = 2; }, KVAPI_E_TI_MEM_OVF},
        {"FEF",
         [](KvDvbT2Pars& p) {
             p.m_FefEnable = true;
             p.m_FefS2 = 2;
         },
         KVAPI_E_FEF},
        {"in-band other PLP",
         [](KvDvbT2Pars& p) {
             // Needs the second PLP because the edit makes PLP 0 announce one other PLP, with id
             // 7.
             TwoPlps(p);
             p.m_Plps[0].m_InBandA = true;
             p.m_Plps[0].m_NumOtherPlps = 1;
             p.m_Plps[0].m_OtherPlpIds[0] = 7;
         },
         KVAPI_E_OTHER_PLP_IN_BAND},
        {"bias cells", [](KvDvbT2Pars& p) { p.m_PaprPars.m_NumBiasBalCells = -1; }, KVAPI_E_BIAS_BAL_CELLS},
        {"two common PLPs",
         [](KvDvbT2Pars& p) {
             TwoPlps(p);
             // Both PLPs get type 0, the common type; two of them in this setup are one too many.
             p.m_Plps[0].m_Type = p.m_Plps[1].m_Type = 0;
         },
         KVAPI_E_COMMON_PLP_COUNT},
        {"PLP id twice",
         [](KvDvbT2Pars& p) {
             TwoPlps(p);
             // Collides with PLP 0, so the row relies on the base giving that PLP the id 0.
             p.m_Plps[1].m_Id = 0;
         },
         KVAPI_E_PLP_ID},
        {"buffer",
         [](KvDvbT2Pars& p) {
             p.m_Plps[0].m_Issy = 1;
             p.m_Plps[0].m_IssyBufs = 3000000;
         },
         KVAPI_E_BUFS},
        {"T2-Lite version", [](KvDvbT2Pars& p) { p.m_T2Profile = 1; }, KVAPI_E_T2_LITE},
        {"second component bandwidth",
         [](KvDvbT2Pars& p) {
             // The count has to be raised along with the entry. Index 0 of m_Components is the
             // second component, so the first one is not in this list.
             p.m_NumComponents = 1;
             p.m_Components[0].m_Bandwidth = 3;
         },
         KVAPI_E_MULTI_COMPS},
        {"ISSY with own rate",
         [](KvDvbT2Pars& p) { p.m_Plps[0].m_TsRate = 1000000; },
         KVAPI_E_ISSY},
        {"own rate missing",
         [](KvDvbT2Pars& p) {
             // Counterpart of the row before it. There a TS rate without ISSY is refused; here
             // null packet deletion with ISSY on but no TS rate is refused.
             p.m_Plps[0].m_Npd = true;
             p.m_Plps[0].m_Issy = 1;
         },
         KVAPI_E_NO_TSRATE},
        {"GSE on a TS input",
         [](KvDvbT2Pars& p) { p.m_Plps[0].m_PayloadType = 2; },
         KVAPI_E_INVALID_INP_TYPE},
        {"GSE split",
         [](KvDvbT2Pars& p) {
             // The payload type and the input data type are changed together, because the payload
             // type alone already gives KVAPI_E_INVALID_INP_TYPE, as the previous row shows. That
             // leaves the split as the thing to object to.
             p.m_Plps[0].m_PayloadType = 2;
             p.m_PlpInputs[0].m_DataType = 2;
             p.m_PlpInputs[0].m_BigTsSplit.m_Enabled = true;
         },
         KVAPI_E_NOT_SUPPORTED},
        {"T2-MI data type without T2-MI",
         [](KvDvbT2Pars& p) {
             p.m_VirtOutput.m_Enabled = true;
             p.m_VirtOutput.m_DataType = 2;
         },
         KVAPI_E_INVALID_PARS},
        {"PLP count above the lists", [](KvDvbT2Pars& p) { p.m_NumPlps = 5; }, KVAPI_E_NUM_PLP},
        {"SDT loop length 169", [](KvDvbT2Pars& p) { p.m_PlpInputs[0].m_BigTsSplit.m_SdtLoopDataLength = 169; },
         KVAPI_E_INVALID_PARS},
        {"SDT loop length -1", [](KvDvbT2Pars& p) { p.m_PlpInputs[0].m_BigTsSplit.m_SdtLoopDataLength = -1; },
         KVAPI_E_INVALID_PARS},
        {"RF count above 7", [](KvDvbT2Pars& p) { p.m_NumRf = 8; }, KVAPI_E_INVALID_PARS},
        {"other PLP count above 254", [](KvDvbT2Pars& p) { p.m_Plps[0].m_NumOtherPlps = 255; },
         KVAPI_E_INVALID_PARS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row edits its own fresh base, so edits do not add up.
        KvDvbT2Pars p = ValidT2();
        c.edit(p);
        EXPECT_EQ(p.CheckValidity(), c.want);
    }

    KvDvbT2Pars one = ValidT2();
    KvDvbT2ParamInfo info{};
    ASSERT_EQ(one.GetParamInfo(&info), KVAPI_OK);
    EXPECT_GT(info.m_FrameSamples, 0);
    int blocks = 0, symbols = 0;
    ASSERT_EQ(one.OptimisePlp(&info, &blocks, &symbols), KVAPI_OK);
    EXPECT_GT(blocks, 0);
    // Matches the table above, where 2 data symbols are refused: the optimiser must not propose a
    // count that CheckValidity would reject for being that low.
    EXPECT_GE(symbols, 3);
    KvDvbT2Pars two = ValidT2();
    TwoPlps(two);
    // A marker that no successful run would produce. It is still there after the refused call,
    // which shows that the output is left alone on failure.
    blocks = -7;
    EXPECT_EQ(two.OptimisePlp(&info, &blocks, &symbols), KVAPI_E_NUMPLPS_MUSTBE_1);
    EXPECT_EQ(blocks, -7);
    ASSERT_EQ(one.UpdateDerivedPars(), KVAPI_OK);
}

namespace {

// A default-constructed object plus one PLP in slice 0 is already valid. Rows also write to
// m_DSlices[1], so that entry must exist before m_NumDSlices is raised to 2.
KvDvbC2Pars ValidC2()
{
    KvDvbC2Pars p;
    KvDvbC2PlpPars plp;
    plp.Init(0);
    p.m_DSlices[0].m_Plps = {plp};
    return p;
}

} // namespace

TEST(ModParsCheckTest, DvbC2LibraryCodes)
{
    ASSERT_EQ(ValidC2().CheckValidity(), KVAPI_OK);
    // The start frequency row uses 217825, which is 12 x 18152 + 1 and so no multiple of the m_Dx
    // of 12 that the base reports at the end of this test.
    const struct
    {
        const char* what;
        void (*edit)(KvDvbC2Pars&);
        KVAPI_RESULT want;
    } cases[] = {
        {"range", [](KvDvbC2Pars& p) { p.m_Bandwidth = 9; }, KVAPI_E_INVALID_PARS},
        {"start frequency", [](KvDvbC2Pars& p) { p.m_StartFrequency = 217825; }, KVAPI_E_INVALID_START_FREQ},
        {"offsets", [](KvDvbC2Pars& p) { p.m_DSlices[0].m_OffsetLeft = -1000; }, KVAPI_E_DSLICE_OFFSETS},
        {"tune position", [](KvDvbC2Pars& p) { p.m_DSlices[0].m_TunePosition = 100; }, KVAPI_E_DSLICE_TUNE_POS},
        {"overlap",
         [](KvDvbC2Pars& p) {
             p.m_NumDSlices = 2;
             // A straight copy puts both slices on the same carriers. The slice id is then changed
             // so that a repeated id is not what gets reported; the PLP id is still the same in
             // both, yet the overlap code is expected.
             p.m_DSlices[1] = p.m_DSlices[0];
             p.m_DSlices[1].m_Id = 1;
         },
         KVAPI_E_DSLICE_OVERLAP},
        {"notch offsets",
         [](KvDvbC2Pars& p) {
             p.m_NumNotches = 1;
             p.m_Notches[0] = {-5, 1};
         },
         KVAPI_E_NOTCH_OFFSETS},
        {"broadband notch",
         [](KvDvbC2Pars& p) {
             p.m_NumNotches = 1;
             p.m_Notches[0] = {10, 10};
         },
         KVAPI_E_BROADBAND_NOTCH},
        {"PLP id twice",
         [](KvDvbC2Pars& p) { p.m_DSlices[0].m_Plps.push_back(p.m_DSlices[0].m_Plps[0]); },
         KVAPI_E_PLP_ID},
        {"type-1 slice null packets",
         [](KvDvbC2Pars& p) {
             // The stored value 0 stands for a type-1 slice, here and in the next row.
             p.m_DSlices[0].m_Type = 0;
             p.m_DSlices[0].m_Plps[0].m_Npd = true;
         },
         KVAPI_E_DSLICE_T1_NDP},
        {"type-1 slice TS rate",
         [](KvDvbC2Pars& p) {
             p.m_DSlices[0].m_Type = 0;
             p.m_DSlices[0].m_Plps[0].m_TsRate = 1000000;
         },
         KVAPI_E_DSLICE_T1_TSRATE},
        {"capacity", [](KvDvbC2Pars& p) { p.m_DSlices[0].m_Plps[0].m_TsRate = 2000000000; }, KVAPI_E_INVALID_RATE},
        {"window width 0",
         [](KvDvbC2Pars& p) {
             p.m_WindowStart = 24;
             p.m_WindowWidth = 0;
         },
         KVAPI_E_INVALID_BANDWIDTH},
        {"window beyond the system", [](KvDvbC2Pars& p) { p.m_WindowStart = 12 * 285; }, KVAPI_E_INVALID_FREQ},
        {"two TS PLPs without rates",
         [](KvDvbC2Pars& p) {
             p.m_DSlices[0].m_Plps.push_back(p.m_DSlices[0].m_Plps[0]);
             // The copied PLP needs its own id, or the row would end in KVAPI_E_PLP_ID like the
             // one that only pushes the copy. Neither PLP has a rate, which is refused once two TS
             // PLPs share the slice.
             p.m_DSlices[0].m_Plps[1].m_Id = 1;
         },
         KVAPI_E_NO_TSRATE},
        {"two TS PLPs, one exempt",
         [](KvDvbC2Pars& p) {
             p.m_DSlices[0].m_Plps.push_back(p.m_DSlices[0].m_Plps[0]);
             p.m_DSlices[0].m_Plps[1].m_Id = 1;
             p.m_DSlices[0].m_Plps[0].m_TsRate = 1000000;
             // With a rate of 1000000 on the first PLP, the exemption on the second is enough to
             // make the pair valid.
             p.m_DSlices[0].m_Plps[1].m_RateExempt = true;
         },
         KVAPI_OK},
        {"no PLP input", [](KvDvbC2Pars& p) { p.m_NumPlpInputs = 0; }, KVAPI_E_NUM_PLP},
        {"SDT loop length 169", [](KvDvbC2Pars& p) { p.m_PlpInputs[0].m_BigTsSplit.m_SdtLoopDataLength = 169; },
         KVAPI_E_INVALID_PARS},
        {"GSE on TS204",
         [](KvDvbC2Pars& p) {
             p.m_DSlices[0].m_Plps[0].m_PayloadType = 2;
             p.m_PlpInputs[0].m_DataType = 1;
         },
         KVAPI_E_INVALID_INP_TYPE},
        {"GSE split",
         [](KvDvbC2Pars& p) {
             p.m_DSlices[0].m_Plps[0].m_PayloadType = 2;
             p.m_PlpInputs[0].m_DataType = 2;
             p.m_PlpInputs[0].m_BigTsSplit.m_Enabled = true;
         },
         KVAPI_E_NOT_SUPPORTED},
        {"update entry per slice",
         [](KvDvbC2Pars& p) {
             p.m_NumDSlices = 2;
             // Slice 1 gets a PLP too, so the single byte count in the only entry fits either
             // slice. What is wrong is the number of entries: one for two slices.
             p.m_DSlices[1].m_Plps = p.m_DSlices[0].m_Plps;
             KvDvbC2SliceConfig cfg;
             cfg.m_Entries.resize(1);
             cfg.m_Entries[0].m_PlpBytes = {1};
             p.m_SliceConfigs = {cfg};
         },
         KVAPI_E_INVALID_PARS},
        {"update bytes per PLP",
         [](KvDvbC2Pars& p) {
             KvDvbC2SliceConfig cfg;
             // One entry matches the one slice, but its m_PlpBytes stays empty although the slice
             // holds one PLP.
             cfg.m_Entries.resize(1);
             p.m_SliceConfigs = {cfg};
         },
         KVAPI_E_INVALID_PARS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvDvbC2Pars p = ValidC2();
        c.edit(p);
        EXPECT_EQ(p.CheckValidity(), c.want);
    }
    KvDvbC2ParamInfo info{};
    ASSERT_EQ(ValidC2().GetParamInfo(&info), KVAPI_OK);
    EXPECT_EQ(info.m_Dx, 12);
    // Compared with the reported L1 symbol count instead of a fixed total, so the check holds
    // however many L1 symbols the base needs; 448 is the rest of the frame.
    EXPECT_EQ(info.m_FrameLength, info.m_NumL1Symbols + 448);
}
