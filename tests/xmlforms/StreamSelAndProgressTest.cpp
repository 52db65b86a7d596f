// Stream selections by stream type, their list reader and equality, and the scan-progress
// records both ways.
#include <gtest/gtest.h>

#include "KvScanProgress.h"
#include "KvStreamSel.h"
#include "XmlForms/ScanProgressXml.h"
#include "XmlForms/StatisticXml.h"
#include "XmlFormsTestUtil.h"

using namespace Kvapi;
using namespace Kvapi::XmlFormsTest;

namespace {

// Each case gives the result and also the record left behind, for failures too. The reader takes
// id, then tp, then the parameter element, and keeps what it stored before it failed: a c2sel
// without cid ends as {1, 2, 9}, and a missing id leaves the type unread.
TEST(StreamSelReaderTest, ByStreamType)
{
    struct Case { std::wstring text; KVAPI_RESULT want; int32_t id; int32_t type; int32_t words[3]; };
    const Case cases[] = {
        {L"<strselpar id=\"2\" tp=\"15\"/>", KVAPI_OK, 2, 15, {9, 9, 9}},  // words untouched
        {L"<strselpar id=\"2\" tp=\"0\"><c2sel did=\"1\" pid=\"2\" cid=\"3\"/></strselpar>", KVAPI_OK, 2, 0, {9, 9, 9}},
        {L"<strselpar id=\"3\" tp=\"7\"><c2sel did=\"1\" pid=\"2\" cid=\"3\"/></strselpar>", KVAPI_OK, 3, 7, {1, 2, 3}},
        {L"<strselpar id=\"3\" tp=\"16\"><x/><t2sel pid=\"5\" cid=\"-1\"/></strselpar>", KVAPI_OK, 3, 16, {5, -1, 9}},
        {L"<strselpar id=\"3\" tp=\"1\"><Atsc3sel pid=\"6\"/></strselpar>", KVAPI_OK, 3, 1, {6, 9, 9}},
        {L"<strselpar id=\"4294967297\" tp=\"21\"/>", KVAPI_OK, 1, 21, {9, 9, 9}},  // low 32 bits of the id
        {L"<strselpar id=\"3\" tp=\"4\"/>", KVAPI_E_NOT_IMPLEMENTED, 3, 4, {9, 9, 9}},
        {L"<strselpar id=\"3\" tp=\"-1\"/>", KVAPI_E_NOT_IMPLEMENTED, 3, -1, {9, 9, 9}},
        {L"<strselpar id=\"3\" tp=\"16\"/>", KVAPI_E_INTERNAL, 3, 16, {9, 9, 9}},
        {L"<strselpar id=\"3\" tp=\"7\"><c2sel did=\"1\" pid=\"2\"/></strselpar>", KVAPI_E_INTERNAL, 3, 7, {1, 2, 9}},
        {L"<strselpar tp=\"7\"/>", KVAPI_E_INTERNAL, 8, 8, {9, 9, 9}},
        {L"<strselpar id=\"3\"/>", KVAPI_E_INTERNAL, 3, 8, {9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        // 8 and 9 are marks that a field was not written. Starting from zeros, an untouched word
        // could not be told from one read as 0.
        KvStreamSelPars sel{8, 8, {9, 9, 9, 9, 9, 9}};
        EXPECT_EQ(sel.FromXml(c.text), c.want);
        EXPECT_EQ(sel.m_StreamId, c.id);
        EXPECT_EQ(sel.m_StreamType, c.type);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(sel.m_Pars[i], c.words[i]);
    }
}

TEST(StreamSelReaderTest, ListStopsAtTheFirstFailure)
{
    // Starts with two records, so the empty list after a text without any strselpar proves that
    // the reader clears old content.
    std::vector<KvStreamSelPars> list(2);
    ASSERT_EQ(StreamSelParsListFromXml(L"<other/>", list), KVAPI_OK);
    EXPECT_TRUE(list.empty());

    const std::wstring text = L"<strselpar id=\"1\" tp=\"16\"><t2sel pid=\"5\" cid=\"6\"/></strselpar>"
                              L"<x/><strselpar id=\"2\" tp=\"15\"/>"
                              L"<strselpar id=\"3\" tp=\"5\"/><strselpar id=\"4\" tp=\"0\"/>";
    // Entry 1 is read, x is skipped, entry 2 is read, and entry 3 fails on type 5. Entry 4 has a
    // valid type but is not reached. The two records read before the failure stay in the list.
    EXPECT_EQ(StreamSelParsListFromXml(text, list), KVAPI_E_NOT_IMPLEMENTED);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].m_Pars[1], 6);
    // an entry without parameters starts from a fresh record, not from the one before
    EXPECT_EQ(list[1].m_StreamId, 2);
    // Entry 1 left 5 in this word, so a record reused between entries would show 5 here.
    EXPECT_EQ(list[1].m_Pars[0], 0);
}

TEST(StreamSelWriterTest, RoundTripsForTheTypesWithAForm)
{
    for (int32_t type : {0, 1, 7, 15, 16, 21, 23}) {
        SCOPED_TRACE(type);
        // The words are set for types without parameters too. Those words do not reach the text,
        // and the comparison below still holds because equality ignores them for such types.
        const KvStreamSelPars sel{type + 100, type, {1, -2, 3, 0, 0, 0}};
        std::wstring text;
        ASSERT_EQ(sel.ToXml(text), KVAPI_OK);
        ExpectWellFormed(text);
        KvStreamSelPars back;
        ASSERT_EQ(back.FromXml(text), KVAPI_OK);
        EXPECT_EQ(back, sel);
        // Checked apart because operator== leaves the id out.
        EXPECT_EQ(back.m_StreamId, sel.m_StreamId);
    }
    std::wstring text;
    int32_t words[3] = {};
    ASSERT_EQ(DvbS2StreamSelToXml(KvDvbS2StreamSel{-2}, text), KVAPI_OK);
    ASSERT_EQ(S2SelFromXml(words, text), KVAPI_OK);
    EXPECT_EQ(words[0], -2);
    ASSERT_EQ(DvbC2StreamSelToXml(KvDvbC2StreamSel{2, 5, 0}, text), KVAPI_OK);
    ASSERT_EQ(C2SelFromXml(words, text), KVAPI_OK);
    EXPECT_EQ(words[1], 5);
    EXPECT_EQ(T2SelFromXml(words, text), KVAPI_E_INTERNAL);  // a "c2sel" is not a "t2sel"
}

// The number of words compared depends on the type. For type 16 it is two: a 99 in word 0 or 1
// makes the records differ, while a 99 in words 2 to 5 goes unnoticed.
TEST(StreamSelEqualityTest, ComparesTheWordsOfTheType)
{
    const struct { int32_t type; int words; } cases[] = {
        {0, 0}, {5, 0}, {15, 0}, {23, 0}, {1, 1}, {22, 1}, {16, 2}, {25, 2}, {28, 2},
        {7, 3}, {24, 3}, {29, 3}, {3, 4}, {4, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const KvStreamSelPars a{1, c.type, {1, 2, 3, 4, 5, 6}};
        KvStreamSelPars b{2, c.type, {1, 2, 3, 4, 5, 6}};  // the id is not compared
        EXPECT_TRUE(a == b);
        for (int w = 0; w < 6; w++) {
            b = a;
            b.m_Pars[w] = 99;
            EXPECT_EQ(a == b, w >= c.words) << "word " << w;
            // Checked for each word as well, so that != stays the exact opposite of ==.
            EXPECT_EQ(a != b, w < c.words);
        }
        b = a;
        // The words are still the same here, so the type alone must make the records unequal, even
        // where neither type compares a word.
        b.m_StreamType = c.type + 1;
        EXPECT_FALSE(a == b);
    }
    // For these types a record is not equal even to itself, so a search by value, such as
    // std::find, would not find it.
    for (int32_t type : {2, -1, 30}) {
        const KvStreamSelPars a{1, type, {}};
        EXPECT_FALSE(a == a);
    }
}

TEST(ScanProgressTest, BothWays)
{
    KvBlindScanProgress bs;
    bs.m_FrequencyHz = 11727000000LL;
    bs.m_Event = 3;
    bs.m_ChannelFound = true;
    bs.m_Result = KVAPI_E_TIMEOUT;
    std::wstring text;
    ASSERT_EQ(BlindScanProgressToXml(bs, text), KVAPI_OK);
    KvBlindScanProgress back;
    ASSERT_EQ(back.FromXml(text), KVAPI_OK);
    EXPECT_EQ(back.m_FrequencyHz, 11727000000LL);
    EXPECT_EQ(back.m_Event, 3);
    EXPECT_TRUE(back.m_ChannelFound);
    EXPECT_EQ(back.m_Result, KVAPI_E_TIMEOUT);
    // The demodulator parameters were not set before writing. A default record must survive the
    // trip as NoParameters and not make the reader fail.
    EXPECT_EQ(back.m_DemodPars.GetModType(), KvDemodPars::NoParameters);

    KvSpectrumScanProgress sp;
    sp.m_FrequencyHz = 4294967296LL;
    sp.m_Level = -45;
    sp.m_Event = 1;
    ASSERT_EQ(SpectrumScanProgressToXml(sp, text), KVAPI_OK);
    KvSpectrumScanProgress spBack;
    ASSERT_EQ(spBack.FromXml(text), KVAPI_OK);
    EXPECT_EQ(spBack.m_FrequencyHz, 4294967296LL);
    EXPECT_EQ(spBack.m_Level, -45);
    EXPECT_EQ(spBack.m_Event, 1);
}

// One record is reused through the calls, so a field that a failed read does not reach keeps its
// earlier value. A caller must not take the record as complete unless the result is KVAPI_OK.
TEST(ScanProgressTest, MissingPartsOfTheEvents)
{
    KvBlindScanProgress bs;
    // The frq attribute is absent. Event and flag are stored all the same, and the frequency keeps
    // its initial -1.
    EXPECT_EQ(bs.FromXml(L"<BSprog evnt=\"1\" chf=\"1\" res=\"4126\"><KvDemodPars mod=\"-1\"/></BSprog>"),
              KVAPI_E_INTERNAL);
    EXPECT_EQ(bs.m_Event, 1);
    EXPECT_TRUE(bs.m_ChannelFound);
    EXPECT_EQ(bs.m_Result, KVAPI_E_INTERNAL);
    EXPECT_EQ(bs.m_FrequencyHz, -1);  // unchanged
    // Here the KvDemodPars child is missing, which fails the read after the frequency was stored.
    EXPECT_EQ(bs.FromXml(L"<BSprog evnt=\"1\" chf=\"0\" res=\"0\" frq=\"5\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(bs.m_FrequencyHz, 5);
    // The child is present but has no mod attribute, and that is refused as well.
    EXPECT_EQ(bs.FromXml(L"<BSprog evnt=\"1\" chf=\"0\" res=\"0\" frq=\"5\"><KvDemodPars/></BSprog>"),
              KVAPI_E_INTERNAL);
    EXPECT_EQ(bs.FromXml(L"<SPSprog/>"), KVAPI_E_INTERNAL);

    KvSpectrumScanProgress sp;
    // Without a level the read fails, yet the frequency is kept and the level remains 0.
    EXPECT_EQ(sp.FromXml(L"<SPSprog evnt=\"1\" res=\"0\" frq=\"7\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(sp.m_FrequencyHz, 7);
    EXPECT_EQ(sp.m_Level, 0);
}

} // namespace
