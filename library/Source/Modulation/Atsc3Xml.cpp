// XML form of the ATSC 3.0 parameter record: one element per field, in a fixed order,
// with the value sets written as their constant names.
#include <string>

#include "KvModRecords.h"
#include "Xml/XmlDocument.h"
#include "Xml/XmlValues.h"

namespace Kvapi {

namespace {

// --- value sets ------------------------------------------------------------------------------

/// The names of a value set in code order, from its first code.
struct Atsc3NameSet
{
    // Points at one of the static arrays below and owns nothing. Entry 0 is the name of code
    // first, not of code 0, so an index is the code less first.
    const wchar_t* const* names;
    // The listed codes run without gaps from first to first + count - 1.
    int first, count;
    int fallback;  ///< the code an unlisted value is written as; -1: none, the write fails
    int other;     ///< the code of any text the reader does not match
};

// In this and the following arrays the position of a name fixes its code. Inserting, removing or
// swapping names changes what is written and read for the codes behind them, and the last name has
// a special part in parsing.
constexpr const wchar_t* kAtsc3BandwidthNames[] = {L"KVAPI_ATSC3_6MHZ", L"KVAPI_ATSC3_7MHZ", L"KVAPI_ATSC3_8MHZ"};
// Starts at code 0, so 2/15 is code 0 and 13/15 is code 11.
constexpr const wchar_t* kAtsc3CodeRateNames[] = {
    L"KVAPI_ATSC3_COD_2_15",  L"KVAPI_ATSC3_COD_3_15",  L"KVAPI_ATSC3_COD_4_15",  L"KVAPI_ATSC3_COD_5_15",
    L"KVAPI_ATSC3_COD_6_15",  L"KVAPI_ATSC3_COD_7_15",  L"KVAPI_ATSC3_COD_8_15",  L"KVAPI_ATSC3_COD_9_15",
    L"KVAPI_ATSC3_COD_10_15", L"KVAPI_ATSC3_COD_11_15", L"KVAPI_ATSC3_COD_12_15", L"KVAPI_ATSC3_COD_13_15"};
constexpr const wchar_t* kAtsc3CtiDepthNames[] = {L"KVAPI_ATSC3_CTIDEPTH_512", L"KVAPI_ATSC3_CTIDEPTH_724",
                                                  L"KVAPI_ATSC3_CTIDEPTH_887", L"KVAPI_ATSC3_CTIDEPTH_1024"};
constexpr const wchar_t* kAtsc3FecCodeLengthNames[] = {L"KVAPI_ATSC3_LDPC_16K", L"KVAPI_ATSC3_LDPC_64K"};
constexpr const wchar_t* kAtsc3FecOuterCodeNames[] = {L"KVAPI_ATSC3_OUTER_BCH", L"KVAPI_ATSC3_OUTER_CRC",
                                                      L"KVAPI_ATSC3_OUTER_NONE"};
constexpr const wchar_t* kAtsc3FftSizeNames[] = {L"KVAPI_ATSC3_FFT_8K", L"KVAPI_ATSC3_FFT_16K", L"KVAPI_ATSC3_FFT_32K"};
constexpr const wchar_t* kAtsc3FrameLengthModeNames[] = {L"KVAPI_ATSC3_ALIGN_TIME", L"KVAPI_ATSC3_ALIGN_SYMBOL"};
// This array starts at code 1, as its set below says; the first number in each name equals its
// code, so GI_5_1024 is code 5.
constexpr const wchar_t* kAtsc3GuardIntervalNames[] = {
    L"KVAPI_ATSC3_GI_1_192",  L"KVAPI_ATSC3_GI_2_384",   L"KVAPI_ATSC3_GI_3_512",   L"KVAPI_ATSC3_GI_4_768",
    L"KVAPI_ATSC3_GI_5_1024", L"KVAPI_ATSC3_GI_6_1536",  L"KVAPI_ATSC3_GI_7_2048",  L"KVAPI_ATSC3_GI_8_2432",
    L"KVAPI_ATSC3_GI_9_3072", L"KVAPI_ATSC3_GI_10_3648", L"KVAPI_ATSC3_GI_11_4096", L"KVAPI_ATSC3_GI_12_4864"};
constexpr const wchar_t* kAtsc3LayerNames[] = {L"KVAPI_ATSC3_LAYER_CORE", L"KVAPI_ATSC3_LAYER_ENHANCED"};
constexpr const wchar_t* kAtsc3MisoNames[] = {L"KVAPI_ATSC3_MISO_NONE", L"KVAPI_ATSC3_MISO_64", L"KVAPI_ATSC3_MISO_256"};
constexpr const wchar_t* kAtsc3ModulationNames[] = {L"KVAPI_ATSC3_QPSK",   L"KVAPI_ATSC3_QAM16",
                                                    L"KVAPI_ATSC3_QAM64",  L"KVAPI_ATSC3_QAM256",
                                                    L"KVAPI_ATSC3_QAM1024", L"KVAPI_ATSC3_QAM4096"};
constexpr const wchar_t* kAtsc3PaprNames[] = {L"KVAPI_ATSC3_PAPR_NONE", L"KVAPI_ATSC3_PAPR_TR", L"KVAPI_ATSC3_PAPR_ACE",
                                              L"KVAPI_ATSC3_PAPR_ACE_TR"};
constexpr const wchar_t* kAtsc3PilotDxNames[] = {L"KVAPI_ATSC3_PP_DX_3",  L"KVAPI_ATSC3_PP_DX_4",  L"KVAPI_ATSC3_PP_DX_6",
                                                 L"KVAPI_ATSC3_PP_DX_8",  L"KVAPI_ATSC3_PP_DX_12", L"KVAPI_ATSC3_PP_DX_16",
                                                 L"KVAPI_ATSC3_PP_DX_24", L"KVAPI_ATSC3_PP_DX_32"};
// Two names for each spacing, in the order of the spacings in kAtsc3PilotDxNames: the code is
// twice the spacing's code, plus 1 for the name ending in 4. PP_12_4 is 2 * 4 + 1 = 9.
constexpr const wchar_t* kAtsc3PilotPatternNames[] = {
    L"KVAPI_ATSC3_PP_3_2",   L"KVAPI_ATSC3_PP_3_4",   L"KVAPI_ATSC3_PP_4_2",   L"KVAPI_ATSC3_PP_4_4",
    L"KVAPI_ATSC3_PP_6_2",   L"KVAPI_ATSC3_PP_6_4",   L"KVAPI_ATSC3_PP_8_2",   L"KVAPI_ATSC3_PP_8_4",
    L"KVAPI_ATSC3_PP_12_2",  L"KVAPI_ATSC3_PP_12_4",  L"KVAPI_ATSC3_PP_16_2",  L"KVAPI_ATSC3_PP_16_4",
    L"KVAPI_ATSC3_PP_24_2",  L"KVAPI_ATSC3_PP_24_4",  L"KVAPI_ATSC3_PP_32_2",  L"KVAPI_ATSC3_PP_32_4"};
constexpr const wchar_t* kAtsc3PlpTypeNames[] = {L"KVAPI_ATSC3_PLPTYPE_NONDISP", L"KVAPI_ATSC3_PLPTYPE_DISP"};
constexpr const wchar_t* kAtsc3TimeInfoFlagNames[] = {L"KVAPI_ATSC3_TIME_NONE", L"KVAPI_ATSC3_TIME_MS",
                                                      L"KVAPI_ATSC3_TIME_US", L"KVAPI_ATSC3_TIME_NS"};
constexpr const wchar_t* kAtsc3TiModeNames[] = {L"KVAPI_ATSC3_TIMODE_NONE", L"KVAPI_ATSC3_TIMODE_CTI",
                                                L"KVAPI_ATSC3_TIMODE_HTI"};

// Takes the count from the array itself, so it follows when names are added. The code for
// unmatched text becomes the last one: 12 names from code 1 give 1 + 12 - 1 = 12. A fallback must
// be -1 or a listed code, because Atsc3CodeName uses it as an index without a range check.
template <size_t N> constexpr Atsc3NameSet Atsc3Set(const wchar_t* const (&names)[N], int first, int fallback)
{
    return {names, first, static_cast<int>(N), fallback, first + static_cast<int>(N) - 1};
}

// Writing and reading treat unknown values differently here: code 7 is written as the 6 MHz name
// (fallback 0), while unknown text reads as code 2, the 8 MHz name.
constexpr Atsc3NameSet kAtsc3Bandwidth = Atsc3Set(kAtsc3BandwidthNames, 0, 0);
// With -1 as fallback, a code outside 0 to 11 has no name and makes the whole write fail instead
// of being replaced.
constexpr Atsc3NameSet kAtsc3CodeRate = Atsc3Set(kAtsc3CodeRateNames, 0, -1);
constexpr Atsc3NameSet kAtsc3CtiDepth = Atsc3Set(kAtsc3CtiDepthNames, 0, -1);
// With two names and fallback 1, writing and reading agree: both turn anything unlisted into code
// 1.
constexpr Atsc3NameSet kAtsc3FecCodeLength = Atsc3Set(kAtsc3FecCodeLengthNames, 0, 1);
constexpr Atsc3NameSet kAtsc3FecOuterCode = Atsc3Set(kAtsc3FecOuterCodeNames, 0, 0);
constexpr Atsc3NameSet kAtsc3FftSize = Atsc3Set(kAtsc3FftSizeNames, 0, 0);
constexpr Atsc3NameSet kAtsc3FrameLengthMode = Atsc3Set(kAtsc3FrameLengthModeNames, 0, 1);
// The one set that starts at 1. Code 0 is therefore unlisted and, with no fallback, a guard
// interval of 0 fails the write.
constexpr Atsc3NameSet kAtsc3GuardInterval = Atsc3Set(kAtsc3GuardIntervalNames, 1, -1);
constexpr Atsc3NameSet kAtsc3Layer = Atsc3Set(kAtsc3LayerNames, 0, 1);
constexpr Atsc3NameSet kAtsc3Miso = Atsc3Set(kAtsc3MisoNames, 0, 0);
constexpr Atsc3NameSet kAtsc3Modulation = Atsc3Set(kAtsc3ModulationNames, 0, -1);
constexpr Atsc3NameSet kAtsc3Papr = Atsc3Set(kAtsc3PaprNames, 0, -1);
constexpr Atsc3NameSet kAtsc3PilotDx = Atsc3Set(kAtsc3PilotDxNames, 0, -1);
constexpr Atsc3NameSet kAtsc3PilotPattern = Atsc3Set(kAtsc3PilotPatternNames, 0, -1);
constexpr Atsc3NameSet kAtsc3PlpType = Atsc3Set(kAtsc3PlpTypeNames, 0, 1);
constexpr Atsc3NameSet kAtsc3TimeInfoFlag = Atsc3Set(kAtsc3TimeInfoFlagNames, 0, -1);
constexpr Atsc3NameSet kAtsc3TiMode = Atsc3Set(kAtsc3TiModeNames, 0, 0);

/// The name of a code; an unlisted code is written as the set's fallback, where the set
/// has one (FecCodeLength, FrameLengthMode, Layer and PlpType: every non-zero code is 1).
const wchar_t* Atsc3CodeName(const Atsc3NameSet& set, int code)
{
    // For the guard interval, code 5 gives names[5 - 1], GI_5_1024. Both bounds are needed: code 0
    // lies below that set, and a negative code would otherwise index before the array.
    if (code >= set.first && code < set.first + set.count)
        return set.names[code - set.first];
    if (set.fallback < 0)
        return nullptr;
    // The fallback is a code like the others, so it too is made an index by taking off first.
    return set.names[set.fallback - set.first];
}

/// The code of a name. The last name is never compared: it reads as any other text.
/// Layer and PlpType also take "0".
int Atsc3ParseCode(const Atsc3NameSet& set, const std::wstring& text, bool zeroText)
{
    // Stops one short of the end, since the last name gives the same code as the fall-through
    // below. For Modulation, QAM4096 gets no match here and returns other, 5, as do empty text and
    // a name in different letter case.
    for (int i = 0; i + 1 < set.count; i++)
        if (text == set.names[i])
            return set.first + i;
    // Must come before the fall-through: in the two-name sets that ask for it, "0" would otherwise
    // read as 1. A plain "1" needs no such test, since it falls through to 1.
    if (zeroText && text == L"0")
        return 0;
    return set.other;
}

// --- writing ----------------------------------------------------------------------------------

class Atsc3Writer
{
public:
    // Keeps only a reference, so the document must outlive the writer. Elements go to the
    // document's current position, so the caller enters the parent element first.
    explicit Atsc3Writer(XmlDocument& doc) : m_Doc(doc) {}

    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // is valid throughout the AddElement call.
    void Int(const wchar_t* name, int value) { m_Doc.AddElement(name, XmlWriteInt(m_Doc, value).c_str()); }
    void Bool(const wchar_t* name, bool value) { m_Doc.AddElement(name, XmlWriteBool(m_Doc, value).c_str()); }
    // A code without a name adds no element and only sets the flag. The fields after it are still
    // written, and the caller asks Bad() once after the last field instead of testing each call.
    void Code(const wchar_t* name, const Atsc3NameSet& set, int code)
    {
        const wchar_t* text = Atsc3CodeName(set, code);
        if (text == nullptr)
            m_Bad = true;
        else
            m_Doc.AddElement(name, text);
    }
    /// A code without a name was met.
    bool Bad() const { return m_Bad; }

private:
    XmlDocument& m_Doc;
    // Once set it stays set. Each record function makes its own writer, so the flag covers that
    // record's own fields and not those of nested records, which report through their result.
    bool m_Bad = false;
};

// Adds one element to the open parent, fills it and steps out again, so that the caller can add
// the next sibling.
KVAPI_RESULT Atsc3XmlWritePlp(XmlDocument& doc, const wchar_t* element, const KvAtsc3PlpPars& p)
{
    if (!doc.AddElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    Atsc3Writer w(doc);
    // The order from here to PlpStart has to match Atsc3XmlReadPlp, which searches forward only. A
    // field moved on one side alone would be passed over when read.
    w.Int(L"Id", p.m_Id);
    w.Bool(L"LlsFlag", p.m_LlsFlag);
    w.Code(L"Layer", kAtsc3Layer, p.m_Layer);
    w.Code(L"Modulation", kAtsc3Modulation, p.m_Modulation);
    w.Code(L"CodeRate", kAtsc3CodeRate, p.m_CodeRate);
    w.Code(L"FecCodeLength", kAtsc3FecCodeLength, p.m_FecCodeLength);
    w.Code(L"FecOuterCode", kAtsc3FecOuterCode, p.m_FecOuterCode);
    w.Code(L"TiMode", kAtsc3TiMode, p.m_TiMode);
    // Written whatever TiMode says, so a depth code outside 0 to 3 fails the write even when the
    // mode is not CTI.
    w.Code(L"CtiDepth", kAtsc3CtiDepth, p.m_CtiDepth);
    w.Bool(L"TiExtInterleaving", p.m_TiExtInterleaving);
    w.Int(L"LdmInjectLevel", p.m_LdmInjectLevel);
    w.Code(L"PlpType", kAtsc3PlpType, p.m_PlpType);
    w.Int(L"NumSubslices", p.m_NumSubslices);
    w.Int(L"SubsliceInterval", p.m_SubsliceInterval);
    w.Bool(L"HtiInterSubframe", p.m_HtiInterSubframe);
    w.Int(L"HtiNumTiBlocks", p.m_HtiNumTiBlocks);
    w.Int(L"HtiNumFecBlocksMax", p.m_HtiNumFecBlocksMax);
    w.Bool(L"HtiCellInterleaver", p.m_HtiCellInterleaver);
    w.Int(L"CoreLayerPlpId", p.m_CoreLayerPlpId);
    w.Int(L"PlpSize", p.m_PlpSize);
    w.Int(L"HtiNumFecBlocks", p.m_HtiNumFecBlocks);
    w.Int(L"PlpStart", p.m_PlpStart);
    // Done on a bad code as well, so that the document is back at the parent's level whichever
    // result is returned.
    doc.OutOfElement();
    return w.Bad() ? KVAPI_E_INVALID_ARG : KVAPI_OK;
}

// Writes the subframe's own fields first and its PLPs after them. Atsc3XmlReadSubframe counts the
// PLPs from behind the last field, so they must not be moved forward.
KVAPI_RESULT Atsc3XmlWriteSubframe(XmlDocument& doc, const wchar_t* element, const KvAtsc3SubframePars& s)
{
    if (!doc.AddElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    Atsc3Writer w(doc);
    w.Code(L"Miso", kAtsc3Miso, s.m_Miso);
    w.Int(L"MisoNumTx", s.m_MisoNumTx);
    w.Int(L"MisoTxIndex", s.m_MisoTxIndex);
    w.Code(L"FftSize", kAtsc3FftSize, s.m_FftSize);
    w.Int(L"ReducedCarriers", s.m_ReducedCarriers);
    w.Code(L"GuardInterval", kAtsc3GuardInterval, s.m_GuardInterval);
    w.Code(L"PilotPattern", kAtsc3PilotPattern, s.m_PilotPattern);
    w.Int(L"PilotBoost", s.m_PilotBoost);
    w.Bool(L"SbsFirst", s.m_SbsFirst);
    w.Bool(L"SbsLast", s.m_SbsLast);
    w.Int(L"NumOfdmSymbols", s.m_NumOfdmSymbols);
    w.Bool(L"FreqInterleaver", s.m_FreqInterleaver);
    // A bad code among the subframe's own fields sets the result before the loop, so that no PLP
    // is written for it.
    KVAPI_RESULT r = w.Bad() ? KVAPI_E_INVALID_ARG : KVAPI_OK;
    // The PLPs stand as repeated elements of one name, with no count written; the reader gets the
    // number by counting. The first failure ends the loop and becomes the subframe's result.
    for (size_t i = 0; i < s.m_Plps.size() && r == KVAPI_OK; i++)
        r = Atsc3XmlWritePlp(doc, L"Plps", s.m_Plps[i]);
    doc.OutOfElement();
    return r;
}

/// A sub-record's own form, inserted whole at the current position.
template <class Rec> KVAPI_RESULT Atsc3XmlWriteSubRecord(XmlDocument& doc, const wchar_t* element, const Rec& rec)
{
    // The sub-record builds its own complete text first, under the given element name. If that
    // fails, nothing of it has been added to the document.
    std::wstring sub;
    const KVAPI_RESULT r = rec.ToXml(element, sub);
    if (r != KVAPI_OK)
        return r;
    return doc.AddSubDocument(sub.c_str()) ? KVAPI_OK : KVAPI_E_XML_ELEM;
}

// Fills the document from the top of the record down and hands the text out only if every part
// succeeded. It leaves the index to its caller, which releases it after any of the returns here.
KVAPI_RESULT Atsc3XmlWrite(XmlDocument& doc, const KvAtsc3Pars& p, const wchar_t* element, std::wstring& out)
{
    // Cleared before anything can fail, so the caller gets an empty string with every error and
    // not the text of an earlier call.
    out.clear();
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    if (!doc.AddElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    Atsc3Writer w(doc);
    // From here to FrameLength the order must be that of Atsc3XmlRead. The preamble's FFT size and
    // guard interval use the same name sets as those of the subframes.
    w.Code(L"Bandwidth", kAtsc3Bandwidth, p.m_Bandwidth);
    w.Int(L"MinorVersion", p.m_MinorVersion);
    w.Int(L"EasWakeup", p.m_EasWakeup);
    w.Code(L"PreambleFftSize", kAtsc3FftSize, p.m_PreambleFftSize);
    w.Code(L"PreambleGuardInterval", kAtsc3GuardInterval, p.m_PreambleGuardInterval);
    w.Code(L"PreamblePilotDx", kAtsc3PilotDx, p.m_PreamblePilotDx);
    w.Int(L"PreambleReducedCarriers", p.m_PreambleReducedCarriers);
    w.Int(L"L1BasicFecMode", p.m_L1BasicFecMode);
    w.Int(L"L1DetailFecMode", p.m_L1DetailFecMode);
    w.Int(L"L1DetailAddParity", p.m_L1DetailAddParity);
    w.Code(L"TimeInfoFlag", kAtsc3TimeInfoFlag, p.m_TimeInfoFlag);
    w.Int(L"TimeSeconds", p.m_TimeSeconds);
    w.Int(L"TimeNanoseconds", p.m_TimeNanoseconds);
    w.Bool(L"LlsFlag", p.m_LlsFlag);
    w.Code(L"Papr", kAtsc3Papr, p.m_Papr);
    w.Code(L"FrameLengthMode", kAtsc3FrameLengthMode, p.m_FrameLengthMode);
    w.Int(L"FrameLength", p.m_FrameLength);
    // The loops below test r, so a bad code at this level skips the subframes, inputs and virtual
    // output altogether.
    KVAPI_RESULT r = w.Bad() ? KVAPI_E_INVALID_ARG : KVAPI_OK;
    for (size_t i = 0; i < p.m_Subframes.size() && r == KVAPI_OK; i++)
        r = Atsc3XmlWriteSubframe(doc, L"Subframes", p.m_Subframes[i]);
    // The record holds 64 inputs; a larger count writes those 64.
    const int inputs = p.m_NumPlpInputs > KvAtsc3Pars::kMaxPlpInputs ? KvAtsc3Pars::kMaxPlpInputs : p.m_NumPlpInputs;
    // A count of 70 writes 64 elements, and a zero or negative count writes none. The count itself
    // has no element, so a record with 70 reads back with 64.
    for (int i = 0; i < inputs && r == KVAPI_OK; i++)
        r = Atsc3XmlWriteSubRecord(doc, L"PlpInputs", p.m_PlpInputs[i]);
    // Written even when there are no inputs, because the reader treats a missing VirtOutput as an
    // error.
    if (r == KVAPI_OK)
        r = Atsc3XmlWriteSubRecord(doc, L"VirtOutput", p.m_VirtOutput);
    doc.OutOfElement();
    // The partly filled document of a failed write is dropped here: out keeps the empty string set
    // at the start.
    if (r == KVAPI_OK)
        out = doc.GetDocument();
    return r;
}

// --- reading ----------------------------------------------------------------------------------

/// Lookups among the following siblings of the element found last, so that the elements
/// must stand in order; a missing one leaves the field as it was.
class Atsc3Reader
{
public:
    explicit Atsc3Reader(XmlDocument& doc) : m_Doc(doc) {}

    // A hit moves the document's position to the element found, which is what makes the next
    // lookup start behind it. Without a hit, text is left untouched.
    bool Text(const wchar_t* name, std::wstring& text)
    {
        if (!m_Doc.FindElement(name))
            return false;
        text = m_Doc.GetData(m_Doc.GetMainPos());
        return true;
    }
    // If the element exists, the field is overwritten with v, whatever XmlReadInt made of the
    // text. Starting v at 0 keeps an undefined value out of the record.
    void Int(const wchar_t* name, int32_t& value)
    {
        std::wstring t;
        if (Text(name, t)) {
            int v = 0;
            XmlReadInt(m_Doc, t, v);
            value = v;
        }
    }
    // Unlike Int, this passes the field itself, so what XmlReadBool leaves in it stands.
    void Bool(const wchar_t* name, bool& value)
    {
        std::wstring t;
        if (Text(name, t))
            XmlReadBool(m_Doc, t, value);
    }
    // Missing and unknown differ: with no Bandwidth element the field keeps its value from Init,
    // while one with unknown text sets the set's last code, 2.
    void Code(const wchar_t* name, const Atsc3NameSet& set, int32_t& value, bool zeroText = false)
    {
        std::wstring t;
        if (Text(name, t))
            value = Atsc3ParseCode(set, t, zeroText);
    }
    /// The number of following elements of that name; the position is kept.
    size_t Count(const wchar_t* name)
    {
        // Counting moves the position to the last match. Without going back, the loop that reads
        // the elements would start behind them and find none. Save and restore both happen within
        // this call, so nested records can use the same key.
        m_Doc.SavePosition(L"KvAtsc3Count");
        size_t n = 0;
        while (m_Doc.FindElement(name))
            n++;
        m_Doc.RestorePosition(L"KvAtsc3Count");
        return n;
    }

private:
    XmlDocument& m_Doc;
};

KVAPI_RESULT Atsc3XmlReadPlp(XmlDocument& doc, const wchar_t* element, KvAtsc3PlpPars& p)
{
    // Defaults go in first, since the lookups below leave a field alone when its element is
    // missing.
    p.Init();
    if (!doc.FindElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    Atsc3Reader in(doc);
    in.Int(L"Id", p.m_Id);
    in.Bool(L"LlsFlag", p.m_LlsFlag);
    // The true lets "0" stand for code 0, as it does for PlpType below; other unmatched text gives
    // 1.
    in.Code(L"Layer", kAtsc3Layer, p.m_Layer, true);
    in.Code(L"Modulation", kAtsc3Modulation, p.m_Modulation);
    in.Code(L"CodeRate", kAtsc3CodeRate, p.m_CodeRate);
    in.Code(L"FecCodeLength", kAtsc3FecCodeLength, p.m_FecCodeLength);
    in.Code(L"FecOuterCode", kAtsc3FecOuterCode, p.m_FecOuterCode);
    in.Code(L"TiMode", kAtsc3TiMode, p.m_TiMode);
    in.Code(L"CtiDepth", kAtsc3CtiDepth, p.m_CtiDepth);
    in.Bool(L"TiExtInterleaving", p.m_TiExtInterleaving);
    in.Int(L"LdmInjectLevel", p.m_LdmInjectLevel);
    in.Code(L"PlpType", kAtsc3PlpType, p.m_PlpType, true);
    in.Int(L"NumSubslices", p.m_NumSubslices);
    in.Int(L"SubsliceInterval", p.m_SubsliceInterval);
    in.Bool(L"HtiInterSubframe", p.m_HtiInterSubframe);
    in.Int(L"HtiNumTiBlocks", p.m_HtiNumTiBlocks);
    in.Int(L"HtiNumFecBlocksMax", p.m_HtiNumFecBlocksMax);
    in.Bool(L"HtiCellInterleaver", p.m_HtiCellInterleaver);
    in.Int(L"CoreLayerPlpId", p.m_CoreLayerPlpId);
    in.Int(L"PlpSize", p.m_PlpSize);
    in.Int(L"HtiNumFecBlocks", p.m_HtiNumFecBlocks);
    in.Int(L"PlpStart", p.m_PlpStart);
    // Back to the level of the PLP elements, so that the caller's next FindElement looks for the
    // following sibling and not among this one's children.
    doc.OutOfElement();
    // Missing or unknown fields are not reported: once the element has been entered, the result is
    // KVAPI_OK.
    return KVAPI_OK;
}

KVAPI_RESULT Atsc3XmlReadSubframe(XmlDocument& doc, const wchar_t* element, KvAtsc3SubframePars& s)
{
    s.Init();
    if (!doc.FindElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    Atsc3Reader in(doc);
    in.Code(L"Miso", kAtsc3Miso, s.m_Miso);
    in.Int(L"MisoNumTx", s.m_MisoNumTx);
    in.Int(L"MisoTxIndex", s.m_MisoTxIndex);
    in.Code(L"FftSize", kAtsc3FftSize, s.m_FftSize);
    in.Int(L"ReducedCarriers", s.m_ReducedCarriers);
    in.Code(L"GuardInterval", kAtsc3GuardInterval, s.m_GuardInterval);
    in.Code(L"PilotPattern", kAtsc3PilotPattern, s.m_PilotPattern);
    in.Int(L"PilotBoost", s.m_PilotBoost);
    in.Bool(L"SbsFirst", s.m_SbsFirst);
    in.Bool(L"SbsLast", s.m_SbsLast);
    in.Int(L"NumOfdmSymbols", s.m_NumOfdmSymbols);
    in.Bool(L"FreqInterleaver", s.m_FreqInterleaver);
    // Sized before reading, since the loop fills the entries in place. Only elements behind the
    // last field found are counted; no matches give an empty list, which is no error.
    s.m_Plps.resize(in.Count(L"Plps"));
    KVAPI_RESULT r = KVAPI_OK;
    // Each call searches for the next element of the name itself, so the calls must run in index
    // order for entry i to get the i-th element.
    for (size_t i = 0; i < s.m_Plps.size() && r == KVAPI_OK; i++)
        r = Atsc3XmlReadPlp(doc, L"Plps", s.m_Plps[i]);
    doc.OutOfElement();
    return r;
}

/// The next element of that name, handed whole to the sub-record's own reader.
template <class Rec> KVAPI_RESULT Atsc3XmlReadSubRecord(XmlDocument& doc, const wchar_t* element, Rec& rec)
{
    // The sub-record must be there. This differs from the plain fields, whose absence just keeps
    // the default.
    if (!doc.FindElement(element))
        return KVAPI_E_XML_ELEM;
    const KVAPI_RESULT r = rec.FromXml(doc.GetSubDocument(doc.GetMainPos()), element);
    // Results up to 4095 count as success and become KVAPI_OK, because the callers go on only
    // while the result equals KVAPI_OK. So 4095 lets the read continue, and 4096 is returned and
    // ends it.
    return r > 4095 ? r : KVAPI_OK;
}

KVAPI_RESULT Atsc3XmlRead(XmlDocument& doc, const std::wstring& text, const wchar_t* element, KvAtsc3Pars& p)
{
    // The old content is replaced before the text is looked at. A syntax error or a missing root
    // element therefore leaves the record as Init set it.
    p.Init();
    doc.InitIndex();
    if (!doc.SetDocument(text))
        return KVAPI_E_XML_SYNTAX;
    if (!doc.FindElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    Atsc3Reader in(doc);
    in.Code(L"Bandwidth", kAtsc3Bandwidth, p.m_Bandwidth);
    in.Int(L"MinorVersion", p.m_MinorVersion);
    in.Int(L"EasWakeup", p.m_EasWakeup);
    in.Code(L"PreambleFftSize", kAtsc3FftSize, p.m_PreambleFftSize);
    in.Code(L"PreambleGuardInterval", kAtsc3GuardInterval, p.m_PreambleGuardInterval);
    in.Code(L"PreamblePilotDx", kAtsc3PilotDx, p.m_PreamblePilotDx);
    in.Int(L"PreambleReducedCarriers", p.m_PreambleReducedCarriers);
    in.Int(L"L1BasicFecMode", p.m_L1BasicFecMode);
    in.Int(L"L1DetailFecMode", p.m_L1DetailFecMode);
    in.Int(L"L1DetailAddParity", p.m_L1DetailAddParity);
    in.Code(L"TimeInfoFlag", kAtsc3TimeInfoFlag, p.m_TimeInfoFlag);
    in.Int(L"TimeSeconds", p.m_TimeSeconds);
    in.Int(L"TimeNanoseconds", p.m_TimeNanoseconds);
    in.Bool(L"LlsFlag", p.m_LlsFlag);
    in.Code(L"Papr", kAtsc3Papr, p.m_Papr);
    in.Code(L"FrameLengthMode", kAtsc3FrameLengthMode, p.m_FrameLengthMode);
    in.Int(L"FrameLength", p.m_FrameLength);

    // Counted after the plain fields and before the inputs, in the order in which the writer puts
    // them.
    p.m_Subframes.resize(in.Count(L"Subframes"));
    KVAPI_RESULT r = KVAPI_OK;
    for (size_t i = 0; i < p.m_Subframes.size() && r == KVAPI_OK; i++)
        r = Atsc3XmlReadSubframe(doc, L"Subframes", p.m_Subframes[i]);
    if (r == KVAPI_OK) {
        // More inputs than the record holds are refused, not cut.
        const size_t inputs = in.Count(L"PlpInputs");
        // Tested before the count is stored, as the loop below uses it to index m_PlpInputs: 64
        // inputs pass and 65 fail. On refusal m_NumPlpInputs keeps its value from Init.
        if (inputs > static_cast<size_t>(KvAtsc3Pars::kMaxPlpInputs))
            r = KVAPI_E_XML_ELEM;
        else
            p.m_NumPlpInputs = static_cast<int32_t>(inputs);
    }
    // The count is already stored here, so if reading input i fails, the record claims more inputs
    // than were read.
    for (int i = 0; r == KVAPI_OK && i < p.m_NumPlpInputs; i++)
        r = Atsc3XmlReadSubRecord(doc, L"PlpInputs", p.m_PlpInputs[i]);
    if (r == KVAPI_OK)
        r = Atsc3XmlReadSubRecord(doc, L"VirtOutput", p.m_VirtOutput);
    doc.OutOfElement();
    // With an error from a nested part, the fields and entries read up to then stay in the record,
    // so the caller has to check the result before using it.
    return r;
}

} // namespace

// The document lives for this one call, so conversions share no state. The result is held in r so
// that the index is released after failures too.
KVAPI_RESULT KvAtsc3Pars::ToXml(std::wstring& out) const
{
    XmlDocument doc;
    const KVAPI_RESULT r = Atsc3XmlWrite(doc, *this, L"KvAtsc3Pars", out);
    doc.ReleaseIndex();
    return r;
}

// The root element must have the same name as in ToXml. The record is changed in place and not
// restored on failure; a caller that needs the old values has to keep a copy.
KVAPI_RESULT KvAtsc3Pars::FromXml(const std::wstring& text)
{
    XmlDocument doc;
    const KVAPI_RESULT r = Atsc3XmlRead(doc, text, L"KvAtsc3Pars", *this);
    doc.ReleaseIndex();
    return r;
}

} // namespace Kvapi
