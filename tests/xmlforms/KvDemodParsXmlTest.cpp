/*
 * Checks that KvDemodPars survives the trip through its XML text, and what the reader does with
 * incomplete or odd text. DemodGoldens supplies the records behind the golden texts; the tests
 * compare ToXml with those texts, read them back with FromXml and compare the records field by
 * field. The attribute test cuts pieces out of the same golden texts. The last test arms a
 * thread-local countdown that the replaced global operator new consults, so the replacement serves
 * the whole test program but fails only while the countdown is armed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <regex>

#include "KvDemodPars.h"
#include "XmlFormsTestUtil.h"

using namespace Kvapi;
using namespace Kvapi::XmlFormsTest;

namespace {

// Every field of the record, those the XML form does not carry included.
void ExpectSameDemodPars(const KvDemodPars& a, const KvDemodPars& b)
{
    // The first getter of a that returns a record picks the branch below. Equal types are what
    // allow the same getter of b to be dereferenced there, so a mismatch has to end the helper
    // here. ASSERT leaves only this function; the calling test goes on with its next sample.
    ASSERT_EQ(a.GetModType(), b.GetModType());
    if (const auto* x = a.GetDvbSPars()) {
        const auto* y = b.GetDvbSPars();
        EXPECT_EQ(std::tie(x->m_CodeRate, x->m_SpecInv, x->m_SymRate), std::tie(y->m_CodeRate, y->m_SpecInv, y->m_SymRate));
    } else if (const auto* x = a.GetQamPars()) {
        const auto* y = b.GetQamPars();
        EXPECT_EQ(std::tie(x->m_Annex, x->m_Interleaving, x->m_SymRate), std::tie(y->m_Annex, y->m_Interleaving, y->m_SymRate));
    } else if (const auto* x = a.GetDvbTPars()) {
        const auto* y = b.GetDvbTPars();
        EXPECT_EQ(std::tie(x->m_CodeRate, x->m_Bandwidth, x->m_Constellation, x->m_Guard, x->m_Interleaving, x->m_TransMode),
                  std::tie(y->m_CodeRate, y->m_Bandwidth, y->m_Constellation, y->m_Guard, y->m_Interleaving, y->m_TransMode));
    } else if (const auto* x = a.GetAtscPars()) {
        EXPECT_EQ(x->m_Constellation, b.GetAtscPars()->m_Constellation);
    } else if (const auto* x = a.GetDvbT2Pars()) {
        const auto* y = b.GetDvbT2Pars();
        EXPECT_EQ(std::tie(x->m_Bandwidth, x->m_Profile), std::tie(y->m_Bandwidth, y->m_Profile));
    } else if (const auto* x = a.GetIsdbtPars()) {
        const auto* y = b.GetIsdbtPars();
        EXPECT_EQ(std::tie(x->m_Bandwidth, x->m_SubChannel, x->m_NumSegments), std::tie(y->m_Bandwidth, y->m_SubChannel, y->m_NumSegments));
    } else if (const auto* x = a.GetIqPars()) {
        const auto* y = b.GetIqPars();
        EXPECT_EQ(std::tie(x->m_Bandwidth, x->m_IqType, x->m_SampleRate), std::tie(y->m_Bandwidth, y->m_IqType, y->m_SampleRate));
    } else if (const auto* x = a.GetIqTunerPars()) {
        const auto* y = b.GetIqTunerPars();
        // The coefficients are compared as a sequence, so a reader that returned the right pairs
        // in another order would fail.
        EXPECT_EQ(x->m_FilterCoefs, y->m_FilterCoefs);
        EXPECT_EQ(std::tie(x->m_IqFrequency, x->m_ScaleFactor, x->m_SampleRate, x->m_TunerStd, x->m_TunerBandwidth,
                           x->m_IfFrequency, x->m_LpfCutOff, x->m_LpfOffset, x->m_HighPass, x->m_DcNotch, x->m_IfNotch,
                           x->m_IfNotch2),
                  std::tie(y->m_IqFrequency, y->m_ScaleFactor, y->m_SampleRate, y->m_TunerStd, y->m_TunerBandwidth,
                           y->m_IfFrequency, y->m_LpfCutOff, y->m_LpfOffset, y->m_HighPass, y->m_DcNotch, y->m_IfNotch,
                           y->m_IfNotch2));
    } else if (const auto* x = a.GetDvbS2Pars()) {
        const auto* y = b.GetDvbS2Pars();
        EXPECT_EQ(std::tie(x->m_CodeRate, x->m_Pilots, x->m_SpecInv, x->m_FecFrame, x->m_SymRate, x->m_Am, x->m_Hm),
                  std::tie(y->m_CodeRate, y->m_Pilots, y->m_SpecInv, y->m_FecFrame, y->m_SymRate, y->m_Am, y->m_Hm));
        EXPECT_EQ(x->m_ModCods, y->m_ModCods);
    } else if (const auto* x = a.GetDvbC2Pars()) {
        const auto* y = b.GetDvbC2Pars();
        EXPECT_EQ(std::tie(x->m_Bandwidth, x->m_Sl1p2), std::tie(y->m_Bandwidth, y->m_Sl1p2));
    } else if (const auto* x = a.GetAtsc3Pars()) {
        const auto* y = b.GetAtsc3Pars();
        EXPECT_EQ(std::tie(x->m_Bandwidth, x->m_Ainca), std::tie(y->m_Bandwidth, y->m_Ainca));
    }
}

// Allocates the record for a code and lets the callback fill it in place. EXPECT is used because
// the ASSERT macros need a function that returns void. The callback dereferences the getter of its
// own kind, so code and callback must belong together.
KvDemodPars DemodSample(int code, const std::function<void(KvDemodPars&)>& fill)
{
    KvDemodPars p;
    EXPECT_EQ(p.AllocPars(code), KVAPI_OK);
    fill(p);
    return p;
}

// Ties a set of parameters to the name under which its expected text is stored.
struct DemodGolden
{
    const char* m_Name;
    KvDemodPars m_Pars;
};

std::vector<DemodGolden> DemodGoldens()
{
    // The order matters: the allocation test picks the entry at index 9, the first
    // "demodpars_iq5376" one. An entry added before it moves that index. Fields a callback does
    // not set keep the start values from AllocPars, and the golden texts include them where the
    // form carries them.
    return {
        {"demodpars_none", KvDemodPars()},
        {"demodpars_s", DemodSample(0, [](KvDemodPars& p) { *p.GetDvbSPars() = {4, 0x10, 27500000}; })},
        {"demodpars_qam_annex_c", DemodSample(3, [](KvDemodPars& p) { *p.GetQamPars() = {1, 5, 6900000}; })},
        {"demodpars_qam_annex_b", DemodSample(8, [](KvDemodPars& p) { *p.GetQamPars() = {3, 5, 5056941}; })},
        {"demodpars_t", DemodSample(9, [](KvDemodPars& p) { *p.GetDvbTPars() = {4, 2, 0x20, 0x300, 0x1000, 0x20000}; })},
        {"demodpars_atsc", DemodSample(10, [](KvDemodPars&) {})},
        {"demodpars_t2", DemodSample(11, [](KvDemodPars& p) { *p.GetDvbT2Pars() = {4, 1}; })},
        {"demodpars_isdbt", DemodSample(12, [](KvDemodPars& p) { *p.GetIsdbtPars() = {48, 7, 13}; })},
        {"demodpars_iq_alias", DemodSample(78126315, [](KvDemodPars& p) { *p.GetIqPars() = {9000000, 1, -5}; })},
        {"demodpars_iq5376", DemodSample(16, [](KvDemodPars& p) {
             KvDemodIqTunerPars& t = *p.GetIqTunerPars();
             // The round trip test recognises this sample by the frequency of -1, and gives it
             // checks of its own because the scale factor below has seven significant digits and
             // is written with six.
             t.m_IqFrequency = -1;
             t.m_FilterCoefs = {{0, 0.5}, {7, -0.00001}, {2, 1.0}};
             t.m_ScaleFactor = 0.1234567;
             t.m_SampleRate = 1234567;
             t.m_TunerStd = 4, t.m_TunerBandwidth = 1700000, t.m_IfFrequency = 36000000;
             t.m_LpfCutOff = -1, t.m_LpfOffset = 3, t.m_HighPass = 0, t.m_DcNotch = 1, t.m_IfNotch = -1;
         })},
        {"demodpars_iq5376_no_filter", DemodSample(16, [](KvDemodPars& p) { p.GetIqTunerPars()->m_ScaleFactor = 1.0; })},
        {"demodpars_s2", DemodSample(33, [](KvDemodPars& p) {
             KvDemodDvbS2Pars& s = *p.GetDvbS2Pars();
             s.m_CodeRate = 2, s.m_Pilots = 1, s.m_SpecInv = 0x30, s.m_FecFrame = 8, s.m_SymRate = -1, s.m_Am = true;
             // Three different keys, so three entries. Other tests expect exactly that count after
             // reading "demodpars_s2", also when optional attributes were removed or earlier reads
             // ran out of memory.
             s.SetModCod({34, 1}, {true, 104});
             s.SetModCod({32, 7}, {false, -3});
             s.SetModCod({32, 0}, {true, 18});
         })},
        {"demodpars_s2_no_modcods", DemodSample(60, [](KvDemodPars&) {})},
        {"demodpars_c2", DemodSample(52, [](KvDemodPars& p) { *p.GetDvbC2Pars() = {8, true}; })},
        {"demodpars_atsc3", DemodSample(69, [](KvDemodPars& p) { *p.GetAtsc3Pars() = {2, false}; })},
    };
}

} // namespace

TEST(KvDemodParsXmlTest, WritesTheGoldenTextOfEachKind)
{
    for (const DemodGolden& g : DemodGoldens()) {
        // The old content shows that ToXml replaces the text rather than appending to it.
        std::wstring text = L"old";
        ASSERT_EQ(g.m_Pars.ToXml(text), KVAPI_OK) << g.m_Name;
        ExpectGolden(g.m_Name, text);
        KvDemodPars back;
        ASSERT_EQ(back.FromXml(text), KVAPI_OK) << g.m_Name;
        // The samples that lose something on the way need their own checks; the rest must come
        // back equal in every compared field. The losses come from the form: annex 1 drops the
        // interleaving of 5, which returns as 0, and the ISDB-T sub-channel of 7 returns as its
        // start value 22.
        if (g.m_Pars.GetModType() == KvDemodPars::IqAlias) {
            EXPECT_EQ(back.GetModType(), 15);  // the alias reads back as the main code
            EXPECT_EQ(back.GetIqPars()->m_SampleRate, -5);
        } else if (g.m_Pars.IsJ83AnnexAC()) {
            EXPECT_EQ(back.GetQamPars()->m_Interleaving, 0);  // not carried below annex 3
            EXPECT_EQ(back.GetQamPars()->m_SymRate, 6900000);
        } else if (g.m_Pars.IsIsdbt()) {
            EXPECT_EQ(back.GetIsdbtPars()->m_SubChannel, 22);  // not carried
            EXPECT_EQ(back.GetIsdbtPars()->m_NumSegments, 13);
        } else if (g.m_Pars.IsIqTuner() && g.m_Pars.GetIqTunerPars()->m_IqFrequency == -1) {
            // Written with six significant digits, 0.1234567 becomes 0.123457, so comparing with
            // the original record would fail.
            EXPECT_EQ(back.GetIqTunerPars()->m_ScaleFactor, 0.123457);
            EXPECT_EQ(back.GetIqTunerPars()->m_FilterCoefs.size(), 3u);
        } else {
            SCOPED_TRACE(g.m_Name);
            ExpectSameDemodPars(g.m_Pars, back);
        }
    }
}

TEST(KvDemodParsXmlTest, KindsWithoutAFormLeaveTheTextAlone)
{
    for (int code : {51, 53, 72}) {
        SCOPED_TRACE(code);
        KvDemodPars p;
        ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
        std::wstring text = L"kept";
        EXPECT_EQ(p.ToXml(text), KVAPI_E_INVALID_MODTYPE);
        EXPECT_EQ(text, L"kept");
        // The child element is a dummy. The code alone has to decide the answer, which is the type
        // error and not the general one a bad child gives for a kind that has a form.
        const std::wstring doc = L"<KvDemodPars mod=\"" + std::to_wstring(code) + L"\"><X/></KvDemodPars>";
        EXPECT_EQ(p.FromXml(doc), KVAPI_E_INVALID_MODTYPE);
        EXPECT_EQ(p.GetModType(), code);  // the new code with its start values
    }
}

TEST(KvDemodParsXmlTest, RandomSetsOfEveryKindReadBackEqual)
{
    // The fixed seed makes each run of the same build draw the same values. Braced lists are
    // evaluated from left to right, so the draws inside them keep their order too, and the round
    // and code in the trace are enough to find a failing record again.
    std::mt19937 rng(1068);
    auto any = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto frac = [&] { return any(-1000, 1000) / 1000.0; };  // at most six digits survive the text
    // Codes that can come back unchanged. The alias 78126315 is left out because it reads back as
    // 15, which the type comparison would reject, and 51, 53 and 72 because they have no XML form.
    const int codes[] = {0, 3, 4, 5, 6, 7, 8, 54, 9, 10, 11, 12, 15, 16, 32, 33, 34, 35, 37,
                         60, 61, 62, 63, 64, 65, 66, 67, 52, 69};
    for (int round = 0; round < 20; round++) {
        for (int code : codes) {
            SCOPED_TRACE(testing::Message() << "round " << round << " code " << code);
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
            if (auto* r = p.GetDvbSPars()) *r = {any(-9, 99), any(0, 0x30), any(-1, 1 << 30)};
            // The interleaving stays 0 here because the text carries it only for annex 3; the next
            // line draws one when that annex came up. A random value with annex 1 or 2 would read
            // back as 0 and fail the comparison.
            if (auto* r = p.GetQamPars()) *r = {any(1, 3), 0, any(-1, 7000000)};
            if (auto* r = p.GetQamPars(); r && r->m_Annex == 3) r->m_Interleaving = any(-5, 15);
            if (auto* r = p.GetDvbTPars()) *r = {any(0, 15), any(1, 4), any(0, 255), any(-3, 4096), any(0, 1 << 16), any(-1, 1 << 20)};
            if (auto* r = p.GetAtscPars()) r->m_Constellation = any(-2, 3);
            if (auto* r = p.GetDvbT2Pars()) *r = {any(0, 5), any(0, 1)};
            // The sub-channel is not drawn: the text does not carry it, so both records must hold
            // the start value to compare equal.
            if (auto* r = p.GetIsdbtPars()) r->m_Bandwidth = any(16, 64), r->m_NumSegments = any(1, 13);
            if (auto* r = p.GetIqPars()) *r = {any(1700000, 248000000), any(0, 1), any(-1, 1 << 30)};
            if (auto* r = p.GetIqTunerPars()) {
                r->m_IqFrequency = any(-100, 1 << 30);
                for (int i = any(0, 4); i > 0; i--)
                    r->m_FilterCoefs.push_back({any(-3, 64), frac()});
                r->m_ScaleFactor = frac();
                r->m_SampleRate = any(0, 1 << 28);
                r->m_TunerStd = any(0, 6), r->m_TunerBandwidth = any(0, 10000000), r->m_IfFrequency = any(-1, 1 << 29);
                r->m_LpfCutOff = any(-1, 4), r->m_LpfOffset = any(-1, 3), r->m_HighPass = any(-1, 4);
                r->m_DcNotch = any(-1, 1), r->m_IfNotch = any(-1, 1), r->m_IfNotch2 = any(-1, 1);
            }
            if (auto* r = p.GetDvbS2Pars()) {
                r->m_CodeRate = any(0, 37), r->m_Pilots = any(0, 3), r->m_SpecInv = any(0, 0x30);
                r->m_FecFrame = any(0, 12), r->m_SymRate = any(-1, 1 << 26), r->m_Am = any(0, 1) != 0, r->m_Hm = any(-2, 9);
                // Up to six settings, none included. The same key may be drawn twice; the
                // comparison uses whatever set p ends up with, so the number of draws need not
                // equal the number of entries.
                for (int i = any(0, 6); i > 0; i--)
                    r->SetModCod({any(32, 67), any(-1, 37)}, {any(0, 1) != 0, any(-50, 250)});
            }
            if (auto* r = p.GetDvbC2Pars()) *r = {any(0, 8), any(0, 1) != 0};
            if (auto* r = p.GetAtsc3Pars()) *r = {any(0, 2), any(0, 1) != 0};

            std::wstring text;
            ASSERT_EQ(p.ToXml(text), KVAPI_OK);
            ExpectWellFormed(text);
            KvDemodPars back;
            ASSERT_EQ(back.AllocPars(9), KVAPI_OK);  // the reader empties the set first
            ASSERT_EQ(back.FromXml(text), KVAPI_OK);
            ExpectSameDemodPars(p, back);
        }
    }
}

namespace {

// The golden text with one attribute taken out of the element that holds it.
std::wstring WithoutDemodAttr(const std::wstring& text, const std::wstring& element, const std::wstring& attr)
{
    // The group keeps everything from the element's opening up to the space before the attribute,
    // and the match with that space is dropped: taking inv out of <S cr="4" inv="16" symb="1"/>
    // leaves <S cr="4" symb="1"/>. Excluding ">" keeps the search inside one tag. The element is
    // matched by its leading characters, so S would also find S2. Only the first match changes,
    // which damages one entry of a repeated element such as Mcp.
    const std::wregex re(L"(<" + element + L"[^>]*?) " + attr + L"=\"[^\"]*\"");
    return std::regex_replace(text, re, L"$1", std::regex_constants::format_first_only);
}

std::wstring WithEmptyDemodAttr(const std::wstring& text, const std::wstring& element, const std::wstring& attr)
{
    // Here the group runs through the opening quote, and the replacement adds the closing one, so
    // fec="8" becomes fec="".
    const std::wregex re(L"(<" + element + L"[^>]*? " + attr + L"=\")[^\"]*\"");
    return std::regex_replace(text, re, L"$1\"", std::regex_constants::format_first_only);
}

} // namespace

TEST(KvDemodParsXmlTest, EveryWrittenAttributeIsRequiredButTheOptionalOnes)
{
    // Each row names a golden text, an element in it and the attributes whose loss must fail the
    // read. Interleaving is tested with the annex B text because the reader asks for it only when
    // the annex is 3.
    const struct { const char* m_Golden; const wchar_t* m_Element; std::vector<const wchar_t*> m_Required; } cases[] = {
        {"demodpars_s", L"KvDemodPars", {L"mod"}},
        {"demodpars_s", L"S", {L"cr", L"inv", L"symb"}},
        {"demodpars_qam_annex_b", L"Qam", {L"anx", L"il", L"symb"}},
        {"demodpars_t", L"T", {L"cr", L"bw", L"co", L"gu", L"il", L"mode"}},
        {"demodpars_atsc", L"Atsc", {L"co"}},
        {"demodpars_t2", L"T2", {L"bw", L"prof"}},
        {"demodpars_isdbt", L"Isdbt", {L"bw", L"nbseg"}},
        {"demodpars_iq_alias", L"Iq", {L"bw", L"iqdt", L"samp"}},
        {"demodpars_iq5376", L"Iq5376", {L"iqfr", L"sf", L"samp"}},
        {"demodpars_iq5376", L"Fc", {L"idx", L"coef"}},
        {"demodpars_iq5376", L"Tu5376", {L"std", L"bw", L"if", L"lpfcu", L"lpfof", L"hp", L"dcn", L"ifn", L"ifn2r"}},
        {"demodpars_s2", L"S2", {L"cr", L"plt", L"inv", L"fec", L"symb"}},
        {"demodpars_s2", L"Mcp", {L"mod", L"cr", L"ena", L"snr"}},
        {"demodpars_c2", L"C2", {L"bw"}},
        {"demodpars_atsc3", L"Atsc3", {L"bw", L"ainca"}},
    };
    for (const auto& c : cases) {
        const std::wstring golden = Golden(c.m_Golden);
        for (const wchar_t* attr : c.m_Required) {
            SCOPED_TRACE(testing::Message() << c.m_Golden << " " << Narrow(c.m_Element) << " " << Narrow(attr));
            const std::wstring missing = WithoutDemodAttr(golden, c.m_Element, attr);
            // Guards the table itself. With a misspelt element or attribute the regex finds
            // nothing and returns the text whole, and the checks below would then be about an
            // undamaged document.
            ASSERT_NE(missing, golden);
            KvDemodPars p;
            EXPECT_EQ(p.FromXml(missing), KVAPI_E_INTERNAL);
            const std::wstring empty = WithEmptyDemodAttr(golden, c.m_Element, attr);
            ASSERT_NE(empty, golden);
            // An attribute that is present but empty counts as missing, unlike one with text that
            // holds no digits, which reads as 0.
            EXPECT_EQ(p.FromXml(empty), KVAPI_E_INTERNAL);
        }
    }

    // Optional: "am" and "hm" keep their start values, "sl1p2" reads false, "il" is not
    // asked for below annex 3.
    KvDemodPars p;
    // The sample was written with am set to true, so the false expected below can only come from
    // the start value. Next hm is put back as an empty attribute, to show that for an optional
    // one, too, empty means absent and the 5 stays.
    std::wstring s2 = WithoutDemodAttr(WithoutDemodAttr(Golden("demodpars_s2"), L"S2", L"am"), L"S2", L"hm");
    s2 = std::regex_replace(s2, std::wregex(L"fec=\"8\""), L"fec=\"8\" hm=\"\"");
    ASSERT_EQ(p.FromXml(s2), KVAPI_OK);
    EXPECT_FALSE(p.GetDvbS2Pars()->m_Am);
    EXPECT_EQ(p.GetDvbS2Pars()->m_Hm, 5);
    EXPECT_EQ(p.GetDvbS2Pars()->m_ModCods.size(), 3u);
    ASSERT_EQ(p.FromXml(WithoutDemodAttr(Golden("demodpars_c2"), L"C2", L"sl1p2")), KVAPI_OK);
    EXPECT_FALSE(p.GetDvbC2Pars()->m_Sl1p2);
    ASSERT_EQ(p.FromXml(L"<KvDemodPars mod=\"4\"><Qam anx=\"2\" il=\"9\" symb=\"1\"/></KvDemodPars>"), KVAPI_OK);
    EXPECT_EQ(p.GetQamPars()->m_Interleaving, 0);  // read only with annex 3
    // The Mcs list may be left out altogether, unlike the Flt and Tu5376 children of Iq5376. No
    // list means no entries.
    ASSERT_EQ(p.FromXml(L"<KvDemodPars mod=\"61\"><S2 cr=\"1\" plt=\"0\" inv=\"0\" fec=\"0\" symb=\"5\"/></KvDemodPars>"),
              KVAPI_OK);
    EXPECT_TRUE(p.GetDvbS2Pars()->m_ModCods.empty());
    EXPECT_EQ(p.GetDvbS2Pars()->m_Hm, 5);
}

TEST(KvDemodParsXmlTest, BadDocuments)
{
    // The last column is the code the set holds after the read. It is -1 when the read ended
    // before a usable code was found, and the new code when the record had been allocated and its
    // content then failed. "x" reads as 0, so that row allocates code 0 and fails for want of the
    // S element. With mod -1 there is no record to fill, so the incomplete S child does no harm.
    const struct { const char* m_What; std::wstring m_Text; KVAPI_RESULT m_Want; int m_Code; } cases[] = {
        {"wrong root", L"<DemodPars mod=\"0\"><S cr=\"1\" inv=\"0\" symb=\"1\"/></DemodPars>", KVAPI_E_INTERNAL, -1},
        {"root nested", L"<x><KvDemodPars mod=\"10\"><Atsc co=\"1\"/></KvDemodPars></x>", KVAPI_E_INTERNAL, -1},
        {"no text", L"", KVAPI_E_INTERNAL, -1},
        {"not xml", L"KvDemodPars mod=10", KVAPI_E_INTERNAL, -1},
        {"no mod", L"<KvDemodPars><Atsc co=\"1\"/></KvDemodPars>", KVAPI_E_INTERNAL, -1},
        {"refused mod", L"<KvDemodPars mod=\"36\"><S2/></KvDemodPars>", KVAPI_E_INVALID_MODTYPE, -1},
        {"mod not a number", L"<KvDemodPars mod=\"x\"/>", KVAPI_E_INTERNAL, 0},
        {"wrong child", L"<KvDemodPars mod=\"10\"><T co=\"1\"/></KvDemodPars>", KVAPI_E_INTERNAL, 10},
        {"no child", L"<KvDemodPars mod=\"11\"/>", KVAPI_E_INTERNAL, 11},
        {"no Flt", L"<KvDemodPars mod=\"16\"><Iq5376 iqfr=\"0\" sf=\"0\" samp=\"0\"><Tu5376 std=\"1\" bw=\"1\" if=\"1\" "
                   L"lpfcu=\"1\" lpfof=\"1\" hp=\"1\" dcn=\"1\" ifn=\"1\" ifn2r=\"1\"/></Iq5376></KvDemodPars>",
         KVAPI_E_INTERNAL, 16},
        {"no Tu5376", L"<KvDemodPars mod=\"16\"><Iq5376 iqfr=\"0\" sf=\"0\" samp=\"0\"><Flt/></Iq5376></KvDemodPars>",
         KVAPI_E_INTERNAL, 16},
        {"minus one with child", L"<KvDemodPars mod=\"-1\"><S cr=\"1\"/></KvDemodPars>", KVAPI_OK, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_What);
        KvDemodPars p;
        // Starting from a set that holds code 0 makes the -1 rows meaningful: they show that even
        // a failed read, one from empty text included, empties the set.
        ASSERT_EQ(p.AllocPars(0), KVAPI_OK);
        EXPECT_EQ(p.FromXml(c.m_Text), c.m_Want);
        EXPECT_EQ(p.GetModType(), c.m_Code);
    }
    // Mod 0 read from text without digits: the record of code 0 needs its attributes.
    KvDemodPars p;
    EXPECT_EQ(p.FromXml(L"<KvDemodPars mod=\"x\"><S cr=\"6\" inv=\"0\" symb=\"1\"/></KvDemodPars>"), KVAPI_OK);
    EXPECT_EQ(p.GetDvbSPars()->m_CodeRate, 6);
}

TEST(KvDemodParsXmlTest, NumbersReadTheirPrefixAndLaterModCodsWin)
{
    KvDemodPars p;
    // Integers end at the first character that does not fit: "2.9" gives 2 and "1e5" gives 1,
    // since neither fraction nor exponent is understood. A lone "-" has no digits and gives 0
    // without failing the read.
    ASSERT_EQ(p.FromXml(L"<KvDemodPars mod=\"9 \"><T cr=\"4x\" bw=\"2.9\" co=\"32abc\" gu=\"-\" il=\"+4096\" mode=\"1e5\"/>"
                        L"</KvDemodPars>"),
              KVAPI_OK);
    const KvDemodDvbTPars& t = *p.GetDvbTPars();
    EXPECT_EQ(t.m_CodeRate, 4);
    EXPECT_EQ(t.m_Bandwidth, 2);
    EXPECT_EQ(t.m_Constellation, 32);
    EXPECT_EQ(t.m_Guard, 0);
    EXPECT_EQ(t.m_Interleaving, 4096);
    EXPECT_EQ(t.m_TransMode, 1);

    // Both entries have the key 32, 1. The second replaces the first, which leaves one entry
    // holding false and 9.
    ASSERT_EQ(p.FromXml(L"<KvDemodPars mod=\"32\"><S2 cr=\"0\" plt=\"0\" inv=\"0\" fec=\"0\" symb=\"0\" am=\"7\"><Mcs>"
                        L"<Mcp mod=\"32\" cr=\"1\" ena=\"1\" snr=\"5\"/><Mcp mod=\"32\" cr=\"1\" ena=\"0\" snr=\"9\"/>"
                        L"</Mcs></S2></KvDemodPars>"),
              KVAPI_OK);
    EXPECT_TRUE(p.GetDvbS2Pars()->m_Am);  // any non-zero number is true
    ASSERT_EQ(p.GetDvbS2Pars()->m_ModCods.size(), 1u);
    EXPECT_EQ(p.GetDvbS2Pars()->m_ModCods.at({32, 1}), (KvDemodModCodSetting{false, 9}));

    // A broken entry ends the read; what was read stays.
    ASSERT_EQ(p.FromXml(L"<KvDemodPars mod=\"32\"><S2 cr=\"3\" plt=\"0\" inv=\"0\" fec=\"0\" symb=\"0\"><Mcs>"
                        L"<Mcp mod=\"32\" cr=\"1\" ena=\"1\" snr=\"5\"/><Mcp mod=\"32\" cr=\"2\" ena=\"1\"/>"
                        L"</Mcs></S2></KvDemodPars>"),
              KVAPI_E_INTERNAL);
    // The attributes of S2 are stored before its list is read, and each good entry is stored
    // before the next is looked at, so the code rate 3 and the first entry remain after the second
    // one fails for lack of snr.
    EXPECT_EQ(p.GetDvbS2Pars()->m_CodeRate, 3);
    EXPECT_EQ(p.GetDvbS2Pars()->m_ModCods.size(), 1u);
}

// A heap that fails on request: the writer must answer, not throw.
namespace {
// Per thread, so a countdown armed by the test cannot make allocations on another thread fail.
thread_local long g_demodAllocsLeft = -1;  // -1: never fail
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_DEMOD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The call form of __has_feature needs an inner #if of its own: a preprocessor that does not know
// it would reject the expression even behind a defined() test in the same condition.
#define KV_DEMOD_TEST_ASAN 1
#endif
#endif
#ifdef KV_DEMOD_TEST_ASAN
// The C++ runtime library still allocates some blocks with the sanitizer's operator new;
// they come back to the delete here, whose free() the sanitizer would report as a mismatch.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime looks this function up by name at start-up and takes the returned
    // string as its default options.
    return "alloc_dealloc_mismatch=0";
}
#endif

// Replaces the allocator for the whole program. With the counter at 2, two allocations succeed,
// and the third and all later ones on this thread throw until the counter is reset, because it
// stays at 0. Memory comes from malloc, so the deletes below must use free. A request for 0 bytes
// asks for 1, since malloc(0) may return null while operator new must not.
void* operator new(std::size_t size)
{
    if (g_demodAllocsLeft == 0)
        throw std::bad_alloc();
    if (g_demodAllocsLeft > 0)
        g_demodAllocsLeft--;
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so array allocations use up the same countdown.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms are replaced too, because the compiler may choose them, and they have to release
// the same malloc blocks.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST(KvDemodParsXmlTest, AnAllocationFailureIsAnAnswerAndTheTextStays)
{
    // Built while allocation still works; only the call under test runs against the countdown.
    const std::vector<DemodGolden> goldens = DemodGoldens();
    const KvDemodPars& pars = goldens[9].m_Pars;  // the deepest form
    ASSERT_TRUE(pars.IsIqTuner());
    int failures = 0;
    // Allows one more allocation in each pass, so the failure moves through the writer's
    // allocations one by one until a pass needs no more than it was given. That pass ends the
    // loop.
    for (long allowed = 0;; allowed++) {
        std::wstring text = L"untouched";
        text.reserve(4096);
        KVAPI_RESULT r = KVAPI_E_INTERNAL;
        bool threw = false;
        // Armed directly before the call and reset directly after it, on the throwing path as
        // well. The test macros and the strings they build allocate for themselves and would
        // otherwise fail.
        g_demodAllocsLeft = allowed;
        try {
            r = pars.ToXml(text);
        } catch (...) {
            threw = true;
        }
        g_demodAllocsLeft = -1;
        ASSERT_FALSE(threw) << allowed;
        if (r == KVAPI_OK) {
            EXPECT_EQ(Narrow(text), Narrow(Golden("demodpars_iq5376")));
            break;
        }
        ASSERT_EQ(r, KVAPI_E_OUT_OF_MEM) << allowed;
        EXPECT_EQ(text, L"untouched");
        failures++;
        // Stops the test if the writer keeps reporting a lack of memory however much it is
        // allowed.
        ASSERT_LT(allowed, 100000);
    }
    // Without at least one failure the loop would have proved nothing, for instance if the
    // replaced operator new were not in use.
    EXPECT_GT(failures, 0);

    KvDemodPars back;
    const std::wstring s2 = Golden("demodpars_s2");
    // The same object is used for all passes, so each read starts from what the failed one before
    // it left. The count of 3 at the end shows that those leftovers neither add to nor spoil the
    // result.
    for (long allowed = 0;; allowed++) {
        KVAPI_RESULT r = KVAPI_E_INTERNAL;
        bool threw = false;
        g_demodAllocsLeft = allowed;
        try {
            r = back.FromXml(s2);
        } catch (...) {
            threw = true;
        }
        g_demodAllocsLeft = -1;
        ASSERT_FALSE(threw) << allowed;
        if (r == KVAPI_OK)
            break;
        ASSERT_EQ(r, KVAPI_E_OUT_OF_MEM) << allowed;
        ASSERT_LT(allowed, 100000);
    }
    EXPECT_EQ(back.GetDvbS2Pars()->m_ModCods.size(), 3u);
}
