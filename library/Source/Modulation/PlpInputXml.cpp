// XML form of the PLP-input and virtual-output records: one element each, whose name
// the caller chooses, with the children in a fixed order.
#include "KvModRecords.h"
#include "Xml/XmlDocument.h"
#include "Xml/XmlValues.h"

namespace Kvapi {

// A code outside the three listed cases is written as ALP, so the default branch serves both ALP
// itself and any unknown value.
const wchar_t* PlpInputDataTypeToString(int dataType)
{
    switch (dataType) {
    case KVAPI_PLPIN_TS188: return L"TS188";
    case KVAPI_PLPIN_TS204: return L"TS204";
    case KVAPI_PLPIN_GSE: return L"GSE";
    default: return L"ALP";
    }
}

// Reverses PlpInputDataTypeToString for the four names it writes. The comparison is exact, and
// text that matches no test reads as TS204, which is why that name has no test of its own.
int PlpInputDataTypeFromString(const std::wstring& text)
{
    if (text == L"TS188")
        return KVAPI_PLPIN_TS188;
    if (text == L"GSE")
        return KVAPI_PLPIN_GSE;
    if (text == L"ALP")
        return KVAPI_PLPIN_ALP;
    return KVAPI_PLPIN_TS204;
}

// DVBS2_L3 is the fall-through here and in VirtOutputDataTypeFromString, so an unknown code or an
// unknown text ends up as that type without an error.
const wchar_t* VirtOutputDataTypeToString(int dataType)
{
    switch (dataType) {
    case KVAPI_VIRTOUT_IQ_INT16: return L"IQ_INT16";
    case KVAPI_VIRTOUT_IQ_FLOAT32: return L"IQ_FLOAT32";
    case KVAPI_VIRTOUT_T2MI_TS188: return L"T2MI_TS188";
    default: return L"DVBS2_L3";
    }
}

int VirtOutputDataTypeFromString(const std::wstring& text)
{
    if (text == L"IQ_INT16")
        return KVAPI_VIRTOUT_IQ_INT16;
    if (text == L"IQ_FLOAT32")
        return KVAPI_VIRTOUT_IQ_FLOAT32;
    if (text == L"T2MI_TS188")
        return KVAPI_VIRTOUT_T2MI_TS188;
    return KVAPI_VIRTOUT_DVBS2_L3;
}

namespace {

// Children are searched in order: each search starts after the element found last, and a
// missing one leaves the position where it was.
bool XmlChildText(XmlDocument& doc, const wchar_t* name, std::wstring& text)
{
    if (!doc.FindElement(name))
        return false;
    text = doc.GetData(doc.GetMainPos());
    return true;
}

// A missing element leaves the value untouched, so the default that the caller set beforehand
// stands.
void XmlChildBool(XmlDocument& doc, const wchar_t* name, bool& value)
{
    std::wstring t;
    if (XmlChildText(doc, name, t))
        XmlReadBool(doc, t, value);
}

void XmlChildInt(XmlDocument& doc, const wchar_t* name, int32_t& value)
{
    std::wstring t;
    if (XmlChildText(doc, name, t)) {
        // Once the element is present the value is overwritten through this local; the caller's
        // default survives only when the element is missing.
        int v = 0;
        XmlReadInt(doc, t, v);
        value = v;
    }
}

void XmlAddInt(XmlDocument& doc, const wchar_t* name, int value)
{
    doc.AddElement(name, XmlWriteInt(doc, value).c_str());
}

void XmlAddBool(XmlDocument& doc, const wchar_t* name, bool value)
{
    doc.AddElement(name, XmlWriteBool(doc, value).c_str());
}

/// An empty document with one element of that name, entered.
bool XmlStartRecord(XmlDocument& doc, const wchar_t* element)
{
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    return doc.AddElement(element) && doc.IntoElement();
}

/// Parses text and enters its top-level element of that name.
KVAPI_RESULT XmlEnterRecord(XmlDocument& doc, const std::wstring& text, const wchar_t* element)
{
    doc.InitIndex();
    // Text that does not parse and a document without the wanted top-level element get different
    // results, so a caller can tell them apart.
    if (!doc.SetDocument(text))
        return KVAPI_E_XML_SYNTAX;
    if (!doc.FindElement(element) || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    return KVAPI_OK;
}

// Writes the children in the order in which BigTsSplitFromXml looks for them. That search only
// moves forward, so a child that is added or moved here must change place there too. A disabled
// split writes Enabled alone, and its other fields are lost in a round trip.
void BigTsSplitToXml(const KvBigTsSplitPars& s, XmlDocument& doc)
{
    doc.AddElement(L"BigTsSplit");
    doc.IntoElement();
    XmlAddBool(doc, L"Enabled", s.m_Enabled);
    if (s.m_Enabled) {
        XmlAddBool(doc, L"IsCommonPlp", s.m_IsCommonPlp);
        XmlAddBool(doc, L"SplitSdtIn", s.m_SplitSdtIn);
        // The list has no count or wrapper: three PIDs give three Pids elements in a row and an
        // empty list gives none.
        for (int32_t pid : s.m_Pids)
            XmlAddInt(doc, L"Pids", pid);
        XmlAddInt(doc, L"OnwId", s.m_OnwId);
        XmlAddInt(doc, L"TsId", s.m_TsId);
        XmlAddInt(doc, L"ServiceId", s.m_ServiceId);
        XmlAddInt(doc, L"PmtPid", s.m_PmtPid);
        XmlAddInt(doc, L"NewTsId", s.m_NewTsId);
        // Clamps the stored length to the array, so a length of -1 writes no bytes and one of 200
        // writes the 168 that the array holds.
        const int n = s.m_SdtLoopDataLength < 0 ? 0
                      : s.m_SdtLoopDataLength > KvBigTsSplitPars::kMaxSdtLoopData ? KvBigTsSplitPars::kMaxSdtLoopData
                                                                                  : s.m_SdtLoopDataLength;
        for (int i = 0; i < n; i++)
            XmlAddInt(doc, L"SdtLoopData", s.m_SdtLoopData[i]);
    }
    doc.OutOfElement();
}

KVAPI_RESULT BigTsSplitFromXml(KvBigTsSplitPars& s, XmlDocument& doc)
{
    // The element is required even for a disabled split; only its children are optional.
    if (!doc.FindElement(L"BigTsSplit") || !doc.IntoElement())
        return KVAPI_E_XML_ELEM;
    // Init comes before the reads because each missing child keeps the value set here, and a
    // disabled split stops after Enabled with the rest at their defaults.
    s.Init();
    XmlChildBool(doc, L"Enabled", s.m_Enabled);
    if (s.m_Enabled) {
        XmlChildBool(doc, L"IsCommonPlp", s.m_IsCommonPlp);
        XmlChildBool(doc, L"SplitSdtIn", s.m_SplitSdtIn);
        // Two passes over the Pids elements: the first counts them, then the saved position is
        // restored so that the second can read the same elements into the resized vector. Without
        // the restore the reads would start after the last one and find nothing.
        doc.SavePosition(L"KvPids");
        size_t count = 0;
        while (doc.FindElement(L"Pids"))
            count++;
        doc.RestorePosition(L"KvPids");
        s.m_Pids.resize(count);
        for (size_t i = 0; i < count; i++)
            XmlChildInt(doc, L"Pids", s.m_Pids[i]);
        XmlChildInt(doc, L"OnwId", s.m_OnwId);
        XmlChildInt(doc, L"TsId", s.m_TsId);
        XmlChildInt(doc, L"ServiceId", s.m_ServiceId);
        XmlChildInt(doc, L"PmtPid", s.m_PmtPid);
        XmlChildInt(doc, L"NewTsId", s.m_NewTsId);
        int n = 0;
        std::wstring t;
        // Reads until no further element is found. With exactly 168 elements the loop ends
        // normally; the 169th triggers the refusal.
        while (XmlChildText(doc, L"SdtLoopData", t)) {
            // The record holds 168 bytes; a longer loop is refused, not cut.
            if (n == KvBigTsSplitPars::kMaxSdtLoopData) {
                // Leaves the element before returning, so that the caller's own OutOfElement still
                // matches the level it entered.
                doc.OutOfElement();
                return KVAPI_E_XML_ELEM;
            }
            int v = 0;
            XmlReadInt(doc, t, v);
            // Only the low eight bits are kept, so a value of 300 is stored as 44.
            s.m_SdtLoopData[n++] = static_cast<uint8_t>(v & 0xFF);
        }
        // The length is set after the loop, so a refused record keeps the length that Init gave it
        // although bytes were already stored.
        s.m_SdtLoopDataLength = n;
    }
    doc.OutOfElement();
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT KvVirtOutputPars::ToXml(const wchar_t* element, std::wstring& out) const
{
    // Cleared first, so a failed call leaves an empty string and not the previous text.
    out.clear();
    XmlDocument doc;
    if (!XmlStartRecord(doc, element))
        return KVAPI_E_XML_ELEM;
    XmlAddBool(doc, L"Enabled", m_Enabled);
    // A disabled output is written as Enabled alone; FromXml then gives the other fields their
    // Init values.
    if (m_Enabled) {
        doc.AddElement(L"DataType", VirtOutputDataTypeToString(m_DataType));
        doc.AddElement(L"Gain", XmlWriteDouble(doc, m_Gain).c_str());
    }
    doc.OutOfElement();
    out = doc.GetDocument();
    doc.ReleaseIndex();
    return KVAPI_OK;
}

KVAPI_RESULT KvVirtOutputPars::FromXml(const std::wstring& text, const wchar_t* element)
{
    // Resets the record before parsing, so after an error it holds defaults and no values from an
    // earlier use.
    Init();
    XmlDocument doc;
    KVAPI_RESULT r = XmlEnterRecord(doc, text, element);
    if (r == KVAPI_OK) {
        XmlChildBool(doc, L"Enabled", m_Enabled);
        if (m_Enabled) {
            std::wstring t;
            if (XmlChildText(doc, L"DataType", t))
                m_DataType = VirtOutputDataTypeFromString(t);
            if (XmlChildText(doc, L"Gain", t))
                XmlReadDouble(doc, t, m_Gain);
        }
        doc.OutOfElement();
    }
    // Reached on the error path as well as on success, because the index was set up before the
    // parse could fail.
    doc.ReleaseIndex();
    return r;
}

KVAPI_RESULT KvPlpInputPars::ToXml(const wchar_t* element, std::wstring& out) const
{
    out.clear();
    XmlDocument doc;
    if (!XmlStartRecord(doc, element))
        return KVAPI_E_XML_ELEM;
    XmlAddInt(doc, L"FifoIdx", m_FifoIdx);
    doc.AddElement(L"DataType", PlpInputDataTypeToString(m_DataType));
    BigTsSplitToXml(m_BigTsSplit, doc);
    doc.OutOfElement();
    out = doc.GetDocument();
    doc.ReleaseIndex();
    return KVAPI_OK;
}

KVAPI_RESULT KvPlpInputPars::FromXml(const std::wstring& text, const wchar_t* element)
{
    // These defaults stand when the children are missing. A missing DataType therefore means
    // TS188, while a DataType with unknown text becomes TS204.
    m_FifoIdx = 0;
    m_DataType = KVAPI_PLPIN_TS188;
    m_BigTsSplit.Init();
    XmlDocument doc;
    KVAPI_RESULT r = XmlEnterRecord(doc, text, element);
    if (r == KVAPI_OK) {
        XmlChildInt(doc, L"FifoIdx", m_FifoIdx);
        std::wstring t;
        if (XmlChildText(doc, L"DataType", t))
            m_DataType = PlpInputDataTypeFromString(t);
        // The result of the split becomes the result of the whole record, so a missing BigTsSplit
        // element fails the call although FifoIdx and DataType have already been stored.
        r = BigTsSplitFromXml(m_BigTsSplit, doc);
        doc.OutOfElement();
    }
    doc.ReleaseIndex();
    return r;
}

} // namespace Kvapi
