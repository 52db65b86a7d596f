// The writers' exact texts against golden files: attribute orders, flags as digits, six
// significant digits, 64-bit values in full, fixed arrays always full, empty containers
// present, insert-mode lists last first.
#include <gtest/gtest.h>

#include "KvStatistic.h"
#include "XmlForms/ScanProgressXml.h"
#include "XmlForms/StatisticXml.h"
#include "XmlForms/StatusRecordXml.h"
#include "XmlFormsTestUtil.h"

using namespace Kvapi;
using namespace Kvapi::XmlFormsTest;

namespace {

// Used for the bare ttpsinfo text and again for the 779 statistic behind kvstat_tps, so a changed
// value here can alter two golden files. Each -1 tests a negative number in the output.
KvTpsInfo TpsFixture()
{
    KvTpsInfo t;
    t.m_LengthIndicator = 31;
    t.m_Constellation = 48;
    t.m_HpCodeRate = 2;
    t.m_LpCodeRate = 0;
    t.m_Guard = 768;
    t.m_Interleaving = 8192;
    t.m_Mode = 0x20000;
    t.m_Hierarchy = 0;
    t.m_CellId = -1;
    t.m_HpDvbH = -1;
    t.m_LpDvbH = -1;
    t.m_OddBits = 5;
    t.m_EvenBits = 10;
    return t;
}

// The plain fields count up from 1 to 8, so two attributes swapped by the writer would show in the
// golden text.
KvC2L1Part2Data C2Fixture()
{
    KvC2L1Part2Data c2;
    c2.m_NetworkId = 1;
    c2.m_C2SystemId = 2;
    c2.m_StartFrequency = 3;
    c2.m_C2Bandwidth = 4;
    c2.m_GuardInterval = 5;
    c2.m_C2FrameLength = 6;
    c2.m_ChangeCounter = 7;
    c2.m_ReservedTone = 8;
    c2.m_NumDSlice = 5;  // written as held, whatever the list's length
    // Set by hand to agree with the two notches pushed below. The count and the list are separate
    // fields, and push_back does not keep them in step.
    c2.m_NumNotch = 2;
    for (int id = 0; id < 2; id++) {
        KvC2DataSlice slice;
        slice.m_Id = id;
        slice.m_NumPlp = 2;
        for (int p = 0; p < 2; p++) {
            KvC2PlpL1P2 plp;
            // Gives the ids 0 and 1 in slice 0, and 10 and 11 in slice 1, so a PLP written under
            // the wrong slice is visible.
            plp.m_PlpId = 10 * id + p;
            slice.m_Plps.push_back(plp);
        }
        c2.m_DSlices.push_back(slice);
    }
    c2.m_Notches.push_back({10, 2});
    c2.m_Notches.push_back({50, 4});
    return c2;
}

// Fills a few fields of each part and leaves the others at their defaults, which the golden text
// therefore pins as well.
KvT2L1Data T2Fixture()
{
    KvT2L1Data t2;
    t2.m_P1.m_Valid = true;
    t2.m_P1.m_FftSize = 3;
    t2.m_L1Pre.m_NumRf = 2;
    t2.m_L1Post.m_NumPlp = 3;
    t2.m_L1Post.m_Rfs.push_back({0, 474000000});
    t2.m_L1Post.m_Rfs.push_back({1, 482000000});
    for (int id = 0; id < 3; id++) {
        KvT2PlpL1 plp;
        plp.m_PlpId = id;
        t2.m_L1Post.m_Plps.push_back(plp);
    }
    t2.m_L1Post.m_Auxs.push_back({0, -1});
    return t2;
}

KvAtsc3L1Data Atsc3Fixture()
{
    KvAtsc3L1Data a3;
    a3.m_L1Basic.m_LlsFlag = true;
    a3.m_L1Detail.m_Bsid = -1;
    // This is 2 to the power 32, one more than 32 unsigned bits can hold. A writer that cut the
    // value to 32 bits would print 0.
    a3.m_L1Detail.m_TimeOffset = 4294967296LL;
    KvAtsc3Subframe sub;
    sub.m_FftSize = 1;
    KvAtsc3Plp plp;
    plp.m_Id = 0;
    // Just one element of each array is set, and its value equals its index. The elements before
    // it must still be written, or the 7 and the 15 would move forward in the text.
    plp.m_BondedRfIds[7] = 7;
    plp.m_HtiNumFecBlocks[15] = 15;
    sub.m_Plps.push_back(plp);
    a3.m_L1Detail.m_Subframes.push_back(sub);
    a3.m_L1Detail.m_Subframes.push_back(KvAtsc3Subframe());  // no PLPs: empty container
    return a3;
}

// Runs one writer and returns its text for the golden comparison. The string starts as "replaced",
// so a writer that appended to its output would leave that word in front and fail. The result is
// checked with EXPECT because gtest's ASSERT macros need a function returning void.
template <class T>
std::wstring Written(KVAPI_RESULT (*write)(const T&, std::wstring&), const T& record)
{
    std::wstring text = L"replaced";
    EXPECT_EQ(write(record, text), KVAPI_OK);
    return text;
}

TEST(StatusRecordWriterTest, RecordsMatchTheirGoldenTexts)
{
    ExpectGolden("ttpsinfo", Written(DvbTTpsToXml, TpsFixture()));
    KvModAdaptData ma;
    ma.m_Hem = true;
    ma.m_Issy = 2;
    ma.m_Bufs = 1000;
    ExpectGolden("t2c2madata", Written(T2C2ModeAdaptToXml, ma));
    ExpectGolden("t2plpblocks", Written(PlpNumBlocksToXml, KvPlpNumBlocks{12, 10, 14}));
    ExpectGolden("isdbtpars", Written(IsdbtParsToXml, KvIsdbtParamData()));
    ExpectGolden("c2l1p2", Written(DvbC2L1Part2ToXml, C2Fixture()));
    KvC2PlpSigData psd;
    // As with the C2 fixture, the count is held apart from the list, so it has to be set to match
    // the three entries pushed next.
    psd.m_NumPlp = 3;
    for (int id : {1, 2, 3})
        psd.m_Plps.push_back({id, 0, 1, 2, id * 10});
    ExpectGolden("c2psd", Written(DvbC2PlpSigDataToXml, psd));
    ExpectGolden("t2datal1", Written(DvbT2L1ToXml, T2Fixture()));
    KvS2IsiList isis;
    // Unsorted and with a negative entry, so that a writer that sorted the list or dropped the -1
    // would not match.
    isis.assign({5, 1, 7, -1});
    ExpectGolden("s2Isi", Written(DvbS2IsiListToXml, isis));
    KvS2IsiSigData isd;
    isd.m_Isi = 4;
    isd.m_FrameCount = 100;
    isd.m_Pls.push_back({60, 2, 5, 1, 0});
    isd.m_Pls.push_back({40, 3, 7, 0, 1});
    ExpectGolden("s2isidata", Written(DvbS2IsiSigDataToXml, isd));
    ExpectGolden("atsc3l1", Written(Atsc3L1DataToXml, Atsc3Fixture()));
}

// Default records have nothing in their lists. Readers of the text still find the container
// elements, and these goldens keep a writer from leaving them out.
TEST(StatusRecordWriterTest, EmptyContainersArePresent)
{
    ExpectGolden("c2l1p2_empty", Written(DvbC2L1Part2ToXml, KvC2L1Part2Data()));
    ExpectGolden("t2datal1_empty", Written(DvbT2L1ToXml, KvT2L1Data()));
}

TEST(StatusRecordWriterTest, StatisticsMatchTheirGoldenTexts)
{
    // The ids are picked for the kind of value they take: 3 an int32, 269 a double, 512 a bool,
    // 775 a KvPlpNumBlocks and 779 a KvTpsInfo.
    KvStatistic stats[5] = {KvStatistic(3), KvStatistic(269), KvStatistic(512), KvStatistic(779), KvStatistic(775)};
    stats[0].SetValue(INT32_MIN);
    stats[0].m_IdXtra[0] = 2;
    stats[1].SetValue(1.5e-07);
    // A failure code stored in a statistic is data to be written. StatisticsToXml must still
    // return KVAPI_OK for this list.
    stats[1].m_Result = KVAPI_E_NOT_SUPPORTED;
    stats[2].SetValue(true);
    // 779 keeps no record: seven attributes and no child
    stats[4].SetValue(KvPlpNumBlocks{12, 10, 14});
    std::wstring text = L"replaced";
    ASSERT_EQ(StatisticsToXml(stats, 5, text), KVAPI_OK);
    ExpectGolden("kvstat_list", text);

    // The same id as the fourth list entry, now with its record. The string still holds the list's
    // text, so ToXml has to replace it.
    KvStatistic tps(779);
    tps.SetValue(TpsFixture());
    ASSERT_EQ(tps.ToXml(text), KVAPI_OK);
    ExpectGolden("kvstat_tps", text);
}

// Six significant digits with the exponent form outside a middle range: 0.0001 stays as it is,
// 0.00001 becomes 1e-05, and 1234567 is rounded to 1.23457e+06.
TEST(StatusRecordWriterTest, DoublesHaveSixSignificantDigits)
{
    const struct { double value; const wchar_t* text; } cases[] = {
        {0.1, L"0.1"}, {0.0001, L"0.0001"}, {0.00001, L"1e-05"}, {1234567.0, L"1.23457e+06"}, {0.0, L"0"}, {-2.5, L"-2.5"},
    };
    for (const auto& c : cases) {
        KvStatistic s(269);
        s.SetValue(c.value);
        std::wstring text;
        ASSERT_EQ(s.ToXml(text), KVAPI_OK);
        // The closing quote is part of the search, so 0.1 would not match a longer number such as
        // 0.10000000000000001.
        EXPECT_NE(text.find(std::wstring(L"dbl=\"") + c.text + L"\""), std::wstring::npos) << Narrow(text);
    }
}

// Two kinds of refusal are kept apart: types 8, 10 and 19 give KVAPI_E_NOT_SUPPORTED, while the
// other types listed give KVAPI_E_INVALID_TYPE.
TEST(StatusRecordWriterTest, ValueTypesWithoutAFormAreRefused)
{
    const struct { int32_t valueType; KVAPI_RESULT want; } cases[] = {
        {8, KVAPI_E_NOT_SUPPORTED}, {10, KVAPI_E_NOT_SUPPORTED}, {19, KVAPI_E_NOT_SUPPORTED},
        {12, KVAPI_E_INVALID_TYPE}, {13, KVAPI_E_INVALID_TYPE}, {14, KVAPI_E_INVALID_TYPE},
        {16, KVAPI_E_INVALID_TYPE}, {18, KVAPI_E_INVALID_TYPE}, {22, KVAPI_E_INVALID_TYPE},
        {-1, KVAPI_E_INVALID_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.valueType);
        KvStatistic s;
        s.m_ValueType = c.valueType;
        std::wstring text = L"kept";
        EXPECT_EQ(s.ToXml(text), c.want);
        // A single statistic that is refused leaves the caller's string alone, unlike the list
        // writer below.
        EXPECT_EQ(text, L"kept");
    }
    // in a list the first failure empties the output
    KvStatistic list[3] = {KvStatistic(3), KvStatistic(774), KvStatistic(3)};
    std::wstring text = L"kept";
    // The refused statistic stands second, so a text for the first may already exist when it
    // fails. None of it may reach the caller.
    EXPECT_EQ(StatisticsToXml(list, 3, text), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(text, L"");
    text = L"kept";
    // No entries is a success, and the old text is still cleared.
    EXPECT_EQ(StatisticsToXml(list, 0, text), KVAPI_OK);
    EXPECT_EQ(text, L"");
}

TEST(StatusRecordWriterTest, SelectionsAndProgressMatchTheirGoldenTexts)
{
    // The braces hold stream id, stream type and parameter words. Types 7, 16 and 1 take three,
    // two and one words, so the list covers each length as well as a type without any.
    std::vector<KvStreamSelPars> list(4);
    list[0] = {3, 7, {2, 5, 0}};
    list[1] = {4, 16, {1, -1}};
    list[2] = {5, 1, {9}};
    list[3] = {6, 15, {1, 2, 3}};  // no parameters written
    std::wstring text = L"replaced";
    ASSERT_EQ(StreamSelParsListToXml(list, text), KVAPI_OK);
    ExpectGolden("strselpar_list", text);
    ASSERT_EQ(DvbS2StreamSelToXml(KvDvbS2StreamSel{-2}, text), KVAPI_OK);
    ExpectGolden("s2sel", text);

    KvBlindScanProgress bs;
    bs.m_FrequencyHz = 11727000000LL;
    bs.m_ChannelFound = true;
    // The timeout belongs to the scan event. The writer's own result stays KVAPI_OK.
    bs.m_Result = KVAPI_E_TIMEOUT;
    ASSERT_EQ(BlindScanProgressToXml(bs, text), KVAPI_OK);
    ExpectGolden("BSprog", text);
    KvSpectrumScanProgress sp;
    sp.m_FrequencyHz = 4294967296LL;
    sp.m_Level = -45;
    ASSERT_EQ(SpectrumScanProgressToXml(sp, text), KVAPI_OK);
    ExpectGolden("SPSprog", text);
}

TEST(StatusRecordWriterTest, StreamTypesWithoutAFormAreRefused)
{
    for (int32_t type : {2, 3, 4, 5, 6, 8, 12, 17, 22, 24, 25, -1}) {
        SCOPED_TRACE(type);
        KvStreamSelPars sel;
        sel.m_StreamType = type;
        std::wstring text = L"kept";
        EXPECT_EQ(sel.ToXml(text), KVAPI_E_NOT_IMPLEMENTED);
        EXPECT_EQ(text, L"kept");
        std::vector<KvStreamSelPars> list(2);
        // Type 0 has a form, so the failure below comes from the second entry and shows that the
        // first entry's text is dropped too.
        list[0].m_StreamType = 0;
        list[1] = sel;
        EXPECT_EQ(StreamSelParsListToXml(list, text), KVAPI_E_NOT_IMPLEMENTED);
        EXPECT_EQ(text, L"");
    }
}

} // namespace
