/*
 * Checks that encoder parameter sets written as XML read back unchanged, and pins how the reader
 * treats odd, incomplete or wrong documents. Helpers fill a set with seeded random values; the
 * round-trip test writes it, reads the text into a fresh object and compares both the objects and
 * a second writing. The name tables come first, since enumerated fields travel as names and random
 * values are drawn from the same tables. A table of small documents then fixes the result code and
 * the state left behind for each reading rule, and the last tests cover surplus stream entries and
 * audio documents on their own.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <random>

#include "Encoder/EncParsNames.h"
#include "KvEncPars.h"

using namespace Kvapi;

namespace {

using Aud = KvEncAudPars;

// Draws a row index from 0 to m_NumRows - 1, so the table must hold at least one row; with none
// the unsigned subtraction would wrap round. Taking the value from a row matters because a value
// without a row reads back as the table's default, and the round trip would then fail.
int Pick(std::mt19937& rng, const EncNameTable& t)
{
    std::uniform_int_distribution<size_t> d(0, t.m_NumRows - 1);
    return t.m_Rows[d(rng)].m_Value;
}

int AnyInt(std::mt19937& rng)
{
    // Mostly ordinary values, now and then the ends of the range.
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    // Each end of the range comes up about one time in ten, which tests that the longest negative
    // and positive numbers survive as text.
    if (kind == 0)
        return INT_MIN;
    if (kind == 1)
        return INT_MAX;
    return std::uniform_int_distribution<int>(-100000, 100000000)(rng);
}

bool AnyBool(std::mt19937& rng)
{
    return std::uniform_int_distribution<int>(0, 1)(rng) != 0;
}

// Calls the setter first, because the standard and service it takes decide which detail record the
// entry holds. An ASSERT in a void helper leaves only that helper, so the calling test carries on
// after a failure here.
void RandomizeAudio(std::mt19937& rng, KvEncAudPars& a)
{
    // Pairs of standard and service that SetAudEncStd has to accept. A pair it refuses fails the
    // assertion below and leaves the rest of the entry without random values.
    static const int kStdSvc[][2] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {2, 2}, {3, 2},
                                     {4, 2}, {5, 1}, {5, 3}, {6, 3}, {6, 0}};
    const auto& ss = kStdSvc[std::uniform_int_distribution<size_t>(0, std::size(kStdSvc) - 1)(rng)];
    ASSERT_EQ(a.SetAudEncStd(ss[0], ss[1]), KVAPI_OK);
    // These writes come after the setter, so any value it fills in for the chosen standard is
    // replaced by a random one.
    a.m_Enable = AnyBool(rng);
    a.m_AudChans.clear();
    for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n)
        a.m_AudChans.push_back(AnyInt(rng));
    a.m_Bitrate = AnyInt(rng);
    a.m_Delay = AnyInt(rng);
    a.m_SampleRate = AnyInt(rng);
    a.m_AlignedPes = AnyBool(rng);
    a.m_VolumeAdjust = AnyBool(rng);
    // Whole hundredths from -24.00 to 24.00 have at most four significant digits, so the six
    // digits kept in the text lose nothing and an exact comparison is fair. For example, -1234
    // becomes -12.34, is written as such and reads back as the same number.
    a.m_VolumeAdjustdB = std::uniform_int_distribution<int>(-2400, 2400)(rng) / 100.0;
    // The record pointers are null for the kinds an entry does not hold, so at most one branch
    // runs. A passthrough entry may have no record at all, and then nothing more is filled.
    if (KvEncAudParsAac* p = a.AacPars()) {
        p->m_ContainerFormat = Pick(rng, kEncAacContainerFormatNames);
        p->m_Profile = Pick(rng, kEncAacProfileNames);
        p->m_Crc = AnyBool(rng);
        p->m_Version = Pick(rng, kEncAacVersionNames);
        p->m_LowLoad = AnyBool(rng);
    } else if (KvEncAudParsAc3* p = a.Ac3Pars()) {
        // Lists of member addresses let one loop fill many fields. A field left out of these lists
        // keeps its preset value, and a reader that drops it could go unnoticed, so new fields
        // belong here too.
        for (bool* b : {&p->m_LfeOn, &p->m_LfeLpfOn, &p->m_DynRangeCtrl1, &p->m_DynRangeCtrl2, &p->m_SurDelay,
                        &p->m_HpFOn, &p->m_RfPremphOn, &p->m_BwLpfOn, &p->m_Sur90On, &p->m_XbsiE, &p->m_CopyrightB,
                        &p->m_OrigBs, &p->m_AdvDrc, &p->m_SurAtton, &p->m_AudProdIE})
            *b = AnyBool(rng);
        for (int* i : {&p->m_DialNorm, &p->m_CompChar, &p->m_DComp, &p->m_D2Comp, &p->m_CComp, &p->m_C2Comp,
                       &p->m_DHeadPhonMod, &p->m_AdConvTyp, &p->m_MixLevel, &p->m_BsMod, &p->m_RoomTyp,
                       &p->m_DSurMod, &p->m_CMixLev, &p->m_SurMixLev, &p->m_DMixMod, &p->m_LtrtCMixLev,
                       &p->m_LtrtSurMixLev, &p->m_LoroCMixLev, &p->m_LoroSurMixLev, &p->m_DSurExMod})
            *i = AnyInt(rng);
    } else if (KvEncAudParsMp1LII* p = a.Mp1LIIPars()) {
        p->m_Crc = AnyBool(rng);
    } else if (KvEncAudParsPcm* p = a.PcmPars()) {
        p->m_BitPerSample = AnyInt(rng);
    }
}

// Overwrites the values of a set that already has its type, and leaves the m_EncType fields alone,
// because the type decides the shape of the set, such as how many audio entries it has.
void Randomize(std::mt19937& rng, KvEncPars& p)
{
    p.m_SourcePort = AnyInt(rng);
    KvEncMuxPars& m = p.m_MuxPars;
    for (int* i : {&m.m_Bitrate, &m.m_TsId, &m.m_PcrPid, &m.m_PmtPid, &m.m_VidEsPars.m_Pid,
                   &m.m_VidEsPars.m_StreamId, &m.m_PatInterval, &m.m_PmtInterval, &m.m_PcrInterval})
        *i = AnyInt(rng);
    // Replaces the entries in place, so their number stays as the constructor made it. The
    // constructor arguments are the Pid and then the StreamId.
    for (KvEncEsPars& es : m.m_AudEsPars)
        es = KvEncEsPars(AnyInt(rng), AnyInt(rng));

    KvEncAncPars& anc = p.m_AncPars;
    anc.m_AfdBarMode = Pick(rng, kEncAfdBarModeNames);
    anc.m_CcMode = Pick(rng, kEncCcModeNames);
    anc.m_CcSource = Pick(rng, kEncCcSourceNames);
    anc.m_VbiFormat = Pick(rng, kEncVbiFormatNames);
    anc.m_VideoIndex = AnyBool(rng);
    anc.m_Vitc = AnyBool(rng);

    // A standard the setters accept, so that reading does not stop at a refused default.
    static const int kVidStds[] = {67, 68, 69, 70, 71, 72, 73, 74, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89};
    KvEncVidPars& v = p.m_VidPars;
    v.m_VidStd = kVidStds[std::uniform_int_distribution<size_t>(0, std::size(kVidStds) - 1)(rng)];
    // Either standard must be accepted, and the choice decides whether the H.264 or the MPEG-2
    // branch below runs. It has to precede the field writes, since the record being filled depends
    // on it.
    ASSERT_EQ(v.SetVidEncStd(AnyBool(rng) ? 1 : 2), KVAPI_OK);
    v.m_AspectRatio = Pick(rng, kEncAspectRatioNames);
    v.m_Dithering = AnyBool(rng);
    v.m_HorResolutionRescaled = AnyInt(rng);
    v.m_InpLossImage = Pick(rng, kEncInpLossImageNames);
    v.m_InvTelecineDetect = AnyBool(rng);
    v.m_PixelDepth = AnyInt(rng);
    v.m_UvSampling = Pick(rng, kEncUvSamplingNames);
    v.m_EndToEndDelay = AnyInt(rng);
    if (KvEncVidParsH264* h = v.H264Pars()) {
        // Profile and level are drawn independently and stored directly, without a setter that
        // might adjust other fields such as the bitrate. The reader must therefore bring back
        // whatever combination and bitrate were written.
        h->m_Profile = Pick(rng, kEncH264ProfileNames);
        h->m_Level = Pick(rng, kEncH264LevelNames);
        h->m_CodingMode = Pick(rng, kEncCodingModeNames);
        for (int* i : {&h->m_Bitrate, &h->m_VbvDelayMax, &h->m_GopSize, &h->m_GopNumBPictures, &h->m_IdrFrequency,
                       &h->m_QuantizationTable})
            *i = AnyInt(rng);
        for (bool* b : {&h->m_ClosedGop, &h->m_Transform8x8, &h->m_Cabac, &h->m_AdaptiveQuantization,
                        &h->m_ChromaScalingList, &h->m_IntraScoreAvg, &h->m_WeightedPrediction})
            *b = AnyBool(rng);
    } else if (KvEncVidParsMp2V* m2 = v.Mp2VPars()) {
        m2->m_Profile = Pick(rng, kEncMp2VProfileNames);
        m2->m_Level = Pick(rng, kEncMp2VLevelNames);
        m2->m_IntraVlcFmt = Pick(rng, kEncIntraVlcFmtNames);
        m2->m_QScaleType = Pick(rng, kEncQScaleTypeNames);
        for (int* i : {&m2->m_Bitrate, &m2->m_VbvDelayMax, &m2->m_GopSize, &m2->m_GopNumBPictures,
                       &m2->m_IntraDcPrecision, &m2->m_IdrFrequency, &m2->m_QuantizationTable})
            *i = AnyInt(rng);
        for (bool* b : {&m2->m_ClosedGop, &m2->m_AlternateScan, &m2->m_LowDelayFlag, &m2->m_AdaptiveQuantization})
            *b = AnyBool(rng);
    }
    // Draws a standard for each entry separately, so one set usually mixes several kinds of audio
    // record.
    for (KvEncAudPars& a : p.m_AudPars)
        RandomizeAudio(rng, a);
}

// Cuts each wide character down to one char, so text comes through intact only if it is plain
// ASCII. It serves failure messages and the files handed to xmllint.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

// A minimal set document whose parts can be replaced.
std::wstring SetDoc(const std::wstring& inner = L"", const std::wstring& mux = L"", const std::wstring& vid = L"")
{
    // The mux text lands between the mux type and VidEsPars, the vid text after the video type,
    // and the inner text after AncPars, where the audio entries belong. Everything is pasted in as
    // raw markup, so a caller can even close an element early: passing "</MuxPars><MuxPars>" in
    // the mux text yields two mux elements. All types are 5029.
    return L"<EncPars><EncType>5029</EncType><MuxPars><EncType>5029</EncType>" + mux
         + L"<VidEsPars/></MuxPars><VidPars><EncType>5029</EncType>" + vid
         + L"</VidPars><AncPars><EncType>5029</EncType></AncPars>" + inner + L"</EncPars>";
}

} // namespace

TEST(EncParsNamesTest, EveryRowSurvivesAndStrangersReadAsTheDefault)
{
    // Fixed counts, so adding or removing a table, or a row among the video standards, must be
    // matched here.
    ASSERT_EQ(kEncNumNameTables, 21u);
    EXPECT_EQ(kEncVidStdNames.m_NumRows, 44u);
    for (size_t t = 0; t < kEncNumNameTables; ++t) {
        const EncNameTable& table = *kEncNameTables[t];
        SCOPED_TRACE(Narrow(table.m_Element));
        for (size_t r = 0; r < table.m_NumRows; ++r) {
            const EncNameRow& row = table.m_Rows[r];
            // Both directions are checked for each row, so within a table neither a value nor a
            // name may occur twice with different partners. Were two names to share a value, the
            // second would be written under the first one's name and fail.
            EXPECT_EQ(EncValueToName(table, row.m_Value), row.m_Name);
            EXPECT_EQ(EncNameToValue(table, EncValueToName(table, row.m_Value)), row.m_Value);
        }
        const int32_t last = table.m_Rows[table.m_NumRows - 1].m_Value;
        // The default is the value of the last row, which makes row order significant: appending a
        // row changes what unknown names read as. The video standards are the exception, with a
        // fixed default of 1002.
        EXPECT_EQ(table.m_Default, &table == &kEncVidStdNames ? 1002 : last);
        const std::wstring first = table.m_Rows[0].m_Name;
        std::wstring lower = first;
        for (wchar_t& c : lower)
            c = wchar_t(std::towlower(c));
        // Near misses must all fall back to the default, which shows that matching is exact: no
        // trimming, no ignoring of case, no reading of numbers. The lower-case variant only works
        // as a miss if the first row's name contains a capital letter.
        for (const std::wstring& text : {first + L"X", lower, L" " + first, std::wstring(L"1"), std::wstring()})
            EXPECT_EQ(EncNameToValue(table, text), table.m_Default) << Narrow(text);
    }
    EXPECT_EQ(EncNameToValue(kEncAacContainerFormatNames, L"cf_adts"), 1);
    // The text "3" is not taken as the value 3; it is an unknown name and gives this table's
    // default, 5.
    EXPECT_EQ(EncNameToValue(kEncCcModeNames, L"3"), 5);
    EXPECT_EQ(EncNameToValue(kEncAudEncStdNames, L""), 6);
    // No row has this name, so it yields the default 15, which is also the value of LEVEL_MAIN.
    // Writing 15 therefore gives LEVEL_MAIN, and the name read in is not recovered.
    EXPECT_EQ(EncNameToValue(kEncH264LevelNames, L"LEVEL_HIGH1440"), 15);
    EXPECT_EQ(EncNameToValue(kEncH264LevelNames, L"LEVEL_MAIN"), 15);
    EXPECT_EQ(EncValueToName(kEncH264LevelNames, 15), L"LEVEL_MAIN");
    EXPECT_EQ(EncNameToValue(kEncH264LevelNames, L"LEVEL_5"), 14);
    EXPECT_EQ(EncNameToValue(kEncH264ProfileNames, L"PROFILE_422P"), 4);
    EXPECT_EQ(EncNameToValue(kEncMp2VProfileNames, L"PROFILE_AVCI50"), 3);
    EXPECT_EQ(EncNameToValue(kEncVidStdNames, L"KVAPI_VIDSTD_525I59_94 (512I)"), 1002);
    EXPECT_EQ(EncNameToValue(kEncVidStdNames, L"KVAPI_VIDSTD_720P50"), 85);
    // This name has a row of its own with value -1, so it differs from an unrecognised name, which
    // gives 1002.
    EXPECT_EQ(EncNameToValue(kEncVidStdNames, L"KVAPI_VIDSTD_UNKNOWN"), -1);
    // A value without a row is written as its number, which reads back as the default.
    EXPECT_EQ(EncNameToValue(kEncCcModeNames, EncValueToName(kEncCcModeNames, 9)), 5);
}

TEST(EncParsXmlTest, RandomSetsSurviveWritingAndReading)
{
    // The fixed seed makes a failure repeat from run to run. The distributions are not specified
    // bit for bit by the C++ standard, so another standard library may produce other sets.
    std::mt19937 rng(20240917);
    for (int round = 0; round < 40; ++round) {
        const int type = round % 2 ? 5643 : 5029;
        SCOPED_TRACE(round);
        KvEncPars p(type);
        Randomize(rng, p);
        std::wstring xml;
        ASSERT_EQ(p.ToXml(xml), KVAPI_OK);
        KvEncPars back(type);
        ASSERT_EQ(back.FromXml(xml), KVAPI_OK);
        EXPECT_TRUE(back == p) << Narrow(xml);
        std::wstring again;
        // Comparing the second text with the first also catches a field that is written but that
        // operator== does not look at.
        back.ToXml(again);
        EXPECT_EQ(again, xml);

        // Audio entries must also work as documents of their own. The index runs through 0 to 7,
        // so round 7 needs an eighth entry in a 5643 set. Type and index alternate together: even
        // indices meet only 5029 and odd ones only 5643.
        const KvEncAudPars& a = p.m_AudPars[size_t(round % 8)];
        // Reuses the string that still holds the whole set, so ToXml has to replace the text.
        // Appending would give two roots, which the reader rejects as a syntax error.
        a.ToXml(xml);
        KvEncAudPars one(type);
        ASSERT_EQ(one.FromXml(xml), KVAPI_OK);
        EXPECT_TRUE(one == a) << Narrow(xml);
    }
    // Reals keep six significant digits.
    KvEncAudPars a(5029);
    a.SetAudEncStd(Aud::KV_AUDENCSTD_AAC, Aud::SVC_STEREO);
    a.m_VolumeAdjustdB = 12.3456789;
    std::wstring xml;
    a.ToXml(xml);
    EXPECT_NE(xml.find(L"<VolumeAdjustdB>12.3457</VolumeAdjustdB>"), std::wstring::npos);
    KvEncAudPars b(5029);
    ASSERT_EQ(b.FromXml(xml), KVAPI_OK);
    // The text holds 12.3457, which is about 0.00002 away from the value set, well inside the
    // tolerance.
    EXPECT_NEAR(b.m_VolumeAdjustdB, 12.3456789, 1e-4);
}

TEST(EncParsXmlTest, WrittenLayout)
{
    KvEncPars p(5029);
    // Passthrough entries carry no detail record, so these two reduce the eight audio streams to
    // six records.
    p.m_AudPars[1].SetAudEncStd(Aud::KV_AUDENCSTD_DOLBY_E, Aud::SVC_PASSTHROUGH);
    p.m_AudPars[2].SetAudEncStd(Aud::KV_AUDENCSTD_AC3, Aud::SVC_PASSTHROUGH);
    p.m_AudPars[3].m_AudChans = {4, 5, 6};
    std::wstring xml;
    p.ToXml(xml);
    // Captures xml by reference, so after a later ToXml the same lambda counts in the new text.
    // The tags include the opening bracket, so "<Pars>" does not match inside "<AudPars>" or
    // "<VidPars>".
    auto count = [&](const std::wstring& tag) {
        size_t n = 0;
        for (size_t at = xml.find(tag); at != std::wstring::npos; at = xml.find(tag, at + 1))
            ++n;
        return n;
    };
    // Searching backwards from position 0 can only match at the very start, so this also demands
    // that no XML declaration or blank precedes the root.
    EXPECT_EQ(xml.rfind(L"<EncPars>", 0), 0u);
    EXPECT_EQ(count(L"<AudPars>"), 8u);
    EXPECT_EQ(count(L"<AudEsPars>"), 8u);
    EXPECT_EQ(count(L"<AudChans>"), 3u);
    // One record for the video and one for each of the six encoded streams.
    EXPECT_EQ(count(L"<Pars>"), 7u);
    EXPECT_NE(xml.find(L"<VidStd>KVAPI_VIDSTD_1080I50</VidStd>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<Level>LEVEL_AUTO</Level>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<AudServiceType>SVC_PASSTHROUGH</AudServiceType>"), std::wstring::npos);

    // A set made without a type has no audio entries and no video record, yet it must still be
    // written, with -1 as its type.
    KvEncPars unset;
    unset.ToXml(xml);
    EXPECT_EQ(count(L"<Pars>"), 0u);
    EXPECT_EQ(count(L"<AudPars>"), 0u);
    EXPECT_NE(xml.find(L"<EncType>-1</EncType>"), std::wstring::npos);
}

TEST(EncParsXmlTest, XmllintAcceptsWhatIsWritten)
{
    // The shell returns a non-zero status when the tool is not found, and the test is then skipped
    // instead of failing.
    if (std::system("command -v xmllint > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    std::mt19937 rng(7);
    std::vector<KvEncPars> sets;
    // Plain sets of both types and one of type -1 are checked as constructed, before the random
    // ones are added.
    sets.emplace_back(5029);
    sets.emplace_back(5643);
    sets.emplace_back(-1);
    for (int i = 0; i < 4; ++i) {
        sets.emplace_back(i % 2 ? 5029 : 5643);
        Randomize(rng, sets.back());
    }
    const std::string path = testing::TempDir() + "encpars_lint.xml";
    for (size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE(i);
        std::wstring xml;
        sets[i].ToXml(xml);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before xmllint opens it. Opening it anew also empties it, so nothing remains
        // from the previous document.
        std::ofstream(path) << Narrow(xml);
        EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0) << Narrow(xml);
        // The set of type -1 has no audio entry to write. In that case xml keeps the whole set,
        // which is simply checked a second time.
        sets[i].m_AudPars.empty() ? void() : (void)sets[i].m_AudPars[0].ToXml(xml);
        std::ofstream(path) << Narrow(xml);
        EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0) << Narrow(xml);
    }
    // Reached even after a failed check, because the loop uses EXPECT and not ASSERT.
    std::remove(path.c_str());
}

TEST(EncParsXmlTest, ReadingRules)
{
    const struct
    {
        const char* what;
        int type;  // of the object read into
        std::wstring doc;
        KVAPI_RESULT want;
        // Looks at the object after reading; null means only the result code matters. As a plain
        // function pointer it accepts only lambdas that capture nothing.
        void (*check)(const KvEncPars&);
    } cases[] = {
        {"empty text", 5029, L"", KVAPI_E_XML_SYNTAX, nullptr},
        {"two roots", 5029, L"<EncPars/><EncPars/>", KVAPI_E_XML_SYNTAX, nullptr},
        {"other root", 5029, L"<AudPars><EncType>5029</EncType></AudPars>", KVAPI_E_XML_ELEM, nullptr},
        {"no mux", 5029, L"<EncPars><EncType>5029</EncType><VidPars/><AncPars/></EncPars>", KVAPI_E_XML_ELEM, nullptr},
        {"no video es", 5029, L"<EncPars><EncType>5029</EncType><MuxPars><EncType>5029</EncType></MuxPars></EncPars>",
         KVAPI_E_XML_ELEM, nullptr},
        {"anc before video", 5029,
         L"<EncPars><EncType>5029</EncType><MuxPars><EncType>5029</EncType><VidEsPars/></MuxPars>"
         L"<AncPars><EncType>5029</EncType></AncPars><VidPars><EncType>5029</EncType></VidPars></EncPars>",
         KVAPI_E_XML_ELEM, nullptr},
        {"minimal", 5029, SetDoc(), KVAPI_OK, [](const KvEncPars& p) { EXPECT_TRUE(p == KvEncPars(5029)); }},
        {"mux of no type", 5029, L"<EncPars><EncType>5029</EncType><MuxPars><EncType>1234</EncType></MuxPars></EncPars>",
         KVAPI_E_INVALID_ARG, [](const KvEncPars& p) { EXPECT_EQ(p.m_MuxPars.m_EncType, 1234); }},
        {"bitrate before the mux type", 5029,
         L"<EncPars><EncType>5029</EncType><MuxPars><Bitrate>1</Bitrate><EncType>5029</EncType><VidEsPars/>"
         L"<PcrInterval>20</PcrInterval></MuxPars><VidPars><EncType>5029</EncType></VidPars>"
         L"<AncPars><EncType>5029</EncType></AncPars></EncPars>",
         KVAPI_OK, [](const KvEncPars& p) {
             // The Bitrate of 1 stands ahead of the mux type and is not taken over, while
             // PcrInterval, in its proper place after VidEsPars, is. Order within the element
             // therefore counts.
             EXPECT_EQ(p.m_MuxPars.m_Bitrate, 90000000);
             EXPECT_EQ(p.m_MuxPars.m_PcrInterval, 20);
         }},
        {"video es only in a second mux", 5029, SetDoc(L"", L"<TsId>-12</TsId></MuxPars><MuxPars>", L""),
         KVAPI_E_XML_ELEM, [](const KvEncPars& p) { EXPECT_EQ(p.m_MuxPars.m_TsId, -12); }},
        {"audio es entries", 5029,
         L"<EncPars><EncType>5029</EncType><MuxPars><EncType>5029</EncType><VidEsPars><Pid>300</Pid></VidEsPars>"
         L"<AudEsPars><Pid>1</Pid></AudEsPars><AudEsPars><StreamId>2</StreamId></AudEsPars><AudEsPars><Pid>3</Pid></AudEsPars>"
         L"</MuxPars><VidPars><EncType>5029</EncType></VidPars><AncPars><EncType>5029</EncType></AncPars></EncPars>",
         KVAPI_OK, [](const KvEncPars& p) {
             // Entries are matched by position, and a missing child leaves that half of the entry
             // at its preset. The second entry gives only a StreamId and keeps Pid 513; the fourth
             // has no element at all and stays at 515 and 192.
             EXPECT_EQ(p.m_MuxPars.m_VidEsPars, KvEncEsPars(300, 224));
             EXPECT_EQ(p.m_MuxPars.m_AudEsPars[0], KvEncEsPars(1, 192));
             EXPECT_EQ(p.m_MuxPars.m_AudEsPars[1], KvEncEsPars(513, 2));
             EXPECT_EQ(p.m_MuxPars.m_AudEsPars[2], KvEncEsPars(3, 192));
             EXPECT_EQ(p.m_MuxPars.m_AudEsPars[3], KvEncEsPars(515, 192));
             EXPECT_EQ(p.m_MuxPars.m_AudEsPars.size(), 8u);
         }},
        {"no type into an unset set", -1,
         L"<EncPars><SourcePort>2</SourcePort><MuxPars><EncType>5029</EncType><VidEsPars/></MuxPars>"
         L"<VidPars><EncType>5029</EncType></VidPars><AncPars><EncType>5029</EncType></AncPars>"
         L"<AudPars><EncType>5029</EncType></AudPars></EncPars>",
         KVAPI_OK, [](const KvEncPars& p) {
             // Without a type in the document the set becomes untyped, but the mux still takes its
             // own type. An untyped set has no audio entries, so the AudPars element in the
             // document has nowhere to go and is passed over without an error.
             EXPECT_EQ(p.m_EncType, -1);
             EXPECT_EQ(p.m_SourcePort, 2);
             EXPECT_EQ(p.GetNumAudPars(), 0);
             EXPECT_EQ(p.m_MuxPars.m_EncType, 5029);
         }},
        {"no type into a typed set", 5029, L"<EncPars><SourcePort>2</SourcePort></EncPars>", KVAPI_E_INVALID_ARG,
         [](const KvEncPars& p) { EXPECT_EQ(p.m_EncType, -1); }},
        {"another type resets first", 5643, SetDoc(), KVAPI_OK, [](const KvEncPars& p) {
             // The object began as 5643, and the type in the document turns it into a 5029 set,
             // including audio entries the document never mentions.
             EXPECT_EQ(p.m_EncType, 5029);
             EXPECT_EQ(p.m_AudPars[0].m_Bitrate, 96000);
             EXPECT_EQ(p.m_AudPars[0].Ac3Pars()->m_EncType, 5029);
         }},
        {"video record missing", 5029, SetDoc(L"", L"", L"<VidEncStd>KV_VIDENCSTD_H264</VidEncStd>"), KVAPI_E_XML_ELEM, nullptr},
        {"unknown video standard", 5029, SetDoc(L"", L"", L"<VidStd>KVAPI_VIDSTD_525I59_94 (512I)</VidStd>"),
         KVAPI_OK, [](const KvEncPars& p) { EXPECT_EQ(p.m_VidPars.m_VidStd, 1002); }},
        {"video standard 0 refused", 5029, SetDoc(L"", L"", L"<VidEncStd>KV_VIDENCSTD_UNKNOWN</VidEncStd>"),
         KVAPI_E_INVALID_ARG, nullptr},
        {"partial h264 record", 5029,
         SetDoc(L"", L"", L"<VidStd>KVAPI_VIDSTD_625I50</VidStd><VidEncStd>KV_VIDENCSTD_H264</VidEncStd><EndToEndDelay>200</EndToEndDelay>"
                          L"<Pars><Profile>PROFILE_CONSTRAINED_BASE</Profile><Level>LEVEL_3</Level><ClosedGop>1</ClosedGop></Pars>"),
         KVAPI_OK, [](const KvEncPars& p) {
             const KvEncVidParsH264& h = *p.m_VidPars.H264Pars();
             EXPECT_EQ(p.m_VidPars.m_VidStd, 89);
             EXPECT_EQ(p.m_VidPars.m_EndToEndDelay, 200);
             // Profile and level are given by name and become 0 and 8. The record has no Bitrate
             // element, so the bitrate that follows from those two remains.
             EXPECT_EQ(h.m_Profile, 0);
             EXPECT_EQ(h.m_Level, 8);
             EXPECT_EQ(h.m_Bitrate, 3500000);  // given by the profile-and-level setter
             EXPECT_EQ(h.m_GopSize, -1);
             EXPECT_EQ(h.m_GopNumBPictures, 0);
             EXPECT_FALSE(h.m_Cabac);
             EXPECT_TRUE(h.m_ClosedGop);
         }},
        {"mpeg-2 record with a refused level", 5029,
         SetDoc(L"", L"", L"<VidEncStd>KV_VIDENCSTD_MP2V</VidEncStd><Pars><Level>LEVEL_MAIN</Level><Bitrate>123</Bitrate></Pars>"),
         KVAPI_OK, [](const KvEncPars& p) {
             EXPECT_EQ(p.m_VidPars.Mp2VPars()->m_Level, 3);
             EXPECT_EQ(p.m_VidPars.Mp2VPars()->m_Bitrate, 123);
         }},
        {"flags and numbers", 5029,
         SetDoc(L"", L"<Bitrate>0x10</Bitrate><TsId>12abc</TsId><PcrPid>99999999999</PcrPid><PmtPid>-99999999999</PmtPid>",
                L"<Dithering>True</Dithering><InvTelecineDetect></InvTelecineDetect><PixelDepth> 10</PixelDepth>"),
         KVAPI_OK, [](const KvEncPars& p) {
             // Numbers are read as decimal up to the first character that does not fit: "0x10"
             // stops at the x and gives 0, "12abc" gives 12. A leading blank is skipped, and
             // values beyond the range of int are held at its ends.
             EXPECT_EQ(p.m_MuxPars.m_Bitrate, 0);
             EXPECT_EQ(p.m_MuxPars.m_TsId, 12);
             EXPECT_EQ(p.m_MuxPars.m_PcrPid, INT_MAX);
             EXPECT_EQ(p.m_MuxPars.m_PmtPid, INT_MIN);
             EXPECT_TRUE(p.m_VidPars.m_Dithering);
             // An element with no text ends up true, like "True" above; the audio case below shows
             // "0" and "false" giving false.
             EXPECT_TRUE(p.m_VidPars.m_InvTelecineDetect);
             EXPECT_EQ(p.m_VidPars.m_PixelDepth, 10);
         }},
        {"audio entries", 5029,
         SetDoc(L"<AudPars><EncType>5029</EncType><AudEncStd>KV_AUDENCSTD_AAC</AudEncStd><Enable>1</Enable>"
                L"<AudChans>3</AudChans><AudChans>1</AudChans><AudChans>4</AudChans><AudChans>1</AudChans><AudChans>5</AudChans>"
                L"<Pars><ContainerFormat>cf_adts</ContainerFormat><Crc>0</Crc></Pars></AudPars>"
                L"<AudPars><EncType>5029</EncType><AudEncStd>KV_AUDENCSTD_DOLBY_E</AudEncStd>"
                L"<AudServiceType>SVC_PASSTHROUGH</AudServiceType><Enable>false</Enable></AudPars>"),
         KVAPI_OK, [](const KvEncPars& p) {
             const KvEncAudPars& a = p.m_AudPars[0];
             // One element per channel, kept in document order with the repeated 1 intact.
             EXPECT_EQ(a.m_AudChans, (std::vector<int>{3, 1, 4, 1, 5}));
             EXPECT_TRUE(a.m_Enable);
             ASSERT_NE(a.AacPars(), nullptr);
             EXPECT_EQ(a.AacPars()->m_ContainerFormat, 1);
             EXPECT_FALSE(a.AacPars()->m_Crc);
             // A passthrough entry needs no Pars element, whereas an AAC or MP1LII entry without
             // one is refused.
             EXPECT_EQ(p.m_AudPars[1].StdPars(), nullptr);
             EXPECT_EQ(p.m_AudPars[1].m_Bitrate, 3000000);
             EXPECT_EQ(p.m_AudPars[2].m_AudEncStd, Aud::KV_AUDENCSTD_AC3);  // no element: unchanged
         }},
        {"audio without a standard", 5029, SetDoc(L"<AudPars><EncType>5029</EncType></AudPars>"), KVAPI_E_INVALID_ARG, nullptr},
        {"audio of no type", 5029, SetDoc(L"<AudPars/>"), KVAPI_E_INVALID_ARG,
         [](const KvEncPars& p) { EXPECT_EQ(p.m_AudPars[0].m_EncType, -1); }},
        {"dolby e in stereo", 5029,
         SetDoc(L"<AudPars><EncType>5029</EncType><AudEncStd>KV_AUDENCSTD_DOLBY_E</AudEncStd></AudPars>"),
         KVAPI_E_PASSTHROUGH_ONLY, nullptr},
        {"audio record missing", 5029,
         SetDoc(L"<AudPars><EncType>5029</EncType><AudEncStd>KV_AUDENCSTD_MP1LII</AudEncStd><Bitrate>7</Bitrate></AudPars>"),
         KVAPI_E_XML_ELEM, [](const KvEncPars& p) { EXPECT_EQ(p.m_AudPars[0].m_Bitrate, 7); }},
        {"empty standard reads as pcm", 5029,
         SetDoc(L"<AudPars><EncType>5029</EncType><AudEncStd></AudEncStd><Pars><BitPerSample>24</BitPerSample></Pars></AudPars>"),
         KVAPI_OK, [](const KvEncPars& p) { EXPECT_EQ(p.m_AudPars[0].PcmPars()->m_BitPerSample, 24); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvEncPars p(c.type);
        // Does not stop on a mismatch, and the check also runs after an expected failure. That is
        // deliberate in cases such as the unknown mux type, where 1234 must be found in the
        // object: a failed read leaves behind what was read up to that point, with no rollback.
        EXPECT_EQ(p.FromXml(c.doc), c.want);
        if (c.check != nullptr)
            c.check(p);
    }
}

TEST(EncParsXmlTest, ExtraAudioEsEntriesAreIgnored)
{
    // Ten entries for eight places: Pids 1 to 8 are stored, while 9 and 10 must be dropped without
    // an error.
    std::wstring es;
    for (int i = 1; i <= 10; ++i)
        es += L"<AudEsPars><Pid>" + std::to_wstring(i) + L"</Pid></AudEsPars>";
    const std::wstring doc = L"<EncPars><EncType>5029</EncType><MuxPars><EncType>5029</EncType><VidEsPars/>" + es
                           + L"<PatInterval>9</PatInterval></MuxPars><VidPars><EncType>5029</EncType></VidPars>"
                             L"<AncPars><EncType>5029</EncType></AncPars></EncPars>";
    KvEncPars p(5029);
    ASSERT_EQ(p.FromXml(doc), KVAPI_OK);
    ASSERT_EQ(p.m_MuxPars.m_AudEsPars.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p.m_MuxPars.m_AudEsPars[size_t(i)].m_Pid, i + 1);
    // PatInterval follows the surplus entries, so finding 9 here proves the reader moves past them
    // and goes on with the rest of the mux.
    EXPECT_EQ(p.m_MuxPars.m_PatInterval, 9);
}

TEST(EncParsXmlTest, AudioDocumentsAlone)
{
    KvEncPars set(5029);
    std::wstring xml;
    set.ToXml(xml);
    KvEncAudPars a(5029);
    EXPECT_EQ(a.FromXml(xml), KVAPI_E_XML_ELEM);  // only a top-level "AudPars" is looked for
    EXPECT_EQ(a.FromXml(L"<AudPars>"), KVAPI_E_XML_SYNTAX);
    // PCM does not allow passthrough, and this has its own result code, distinct from that for a
    // standard which allows nothing else.
    EXPECT_EQ(a.FromXml(L"<AudPars><EncType>5029</EncType><AudEncStd>KV_AUDENCSTD_PCM</AudEncStd>"
                        L"<AudServiceType>SVC_PASSTHROUGH</AudServiceType></AudPars>"),
              KVAPI_E_PASSTHROUGH_INV);
    // The same object has just been through three failed reads and was built as 5029. A good
    // document must still load into it and change its type, and as passthrough it needs no Pars
    // element.
    EXPECT_EQ(a.FromXml(L"<AudPars><EncType>5643</EncType><AudEncStd>KV_AUDENCSTD_EAC3</AudEncStd>"
                        L"<AudServiceType>SVC_PASSTHROUGH</AudServiceType><Delay>-5</Delay></AudPars>"),
              KVAPI_OK);
    EXPECT_EQ(a.m_EncType, 5643);
    EXPECT_EQ(a.m_Delay, -5);
    EXPECT_EQ(a.StdPars(), nullptr);
}
