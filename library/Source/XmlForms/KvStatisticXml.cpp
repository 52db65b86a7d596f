// The "kvstat" element: one statistic with its identity, result and value, and the
// sequence of them that carries a list.
#include "KvStatistic.h"

#include <algorithm>

#include "XmlForms/StatisticXml.h"
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

namespace {

template <class T>
KVAPI_RESULT WriteStatRecordChild(const KvStatistic& s, XmlFormWriter& w,
                                  KVAPI_RESULT (*write)(const T&, std::wstring&))
{
    const T* record = nullptr;
    s.GetValue(record);
    if (record == nullptr)
        return KVAPI_OK;
    std::wstring child;
    if (const KVAPI_RESULT r = write(*record, child); KvapiFailed(r))
        return r;
    w.Into();
    w.AddSubDocument(child, kXmlFormInsert);
    return KVAPI_OK;
}

KVAPI_RESULT WriteStatValue(const KvStatistic& s, XmlFormWriter& w)
{
    switch (s.m_ValueType) {
    case KvStatistic::kNoValue: return KVAPI_OK;
    case KvStatistic::kBool: w.Bool(L"bl", s.m_Value.m_Bool); return KVAPI_OK;
    case KvStatistic::kDouble: w.Double(L"dbl", s.m_Value.m_Double); return KVAPI_OK;
    case KvStatistic::kInt: w.Int(L"int", s.m_Value.m_Int); return KVAPI_OK;
    case 4: return WriteStatRecordChild<KvC2L1Part2Data>(s, w, DvbC2L1Part2ToXml);
    case 5: return WriteStatRecordChild<KvC2PlpSigData>(s, w, DvbC2PlpSigDataToXml);
    case 6: return WriteStatRecordChild<KvT2L1Data>(s, w, DvbT2L1ToXml);
    case 7: return WriteStatRecordChild<KvIsdbtParamData>(s, w, IsdbtParsToXml);
    case 9: return WriteStatRecordChild<KvModAdaptData>(s, w, T2C2ModeAdaptToXml);
    case 11: return WriteStatRecordChild<KvPlpNumBlocks>(s, w, PlpNumBlocksToXml);
    case 15: return WriteStatRecordChild<KvTpsInfo>(s, w, DvbTTpsToXml);
    case 17: return WriteStatRecordChild<KvAtsc3L1Data>(s, w, Atsc3L1DataToXml);
    case 20: return WriteStatRecordChild<KvS2IsiList>(s, w, DvbS2IsiListToXml);
    case 21: return WriteStatRecordChild<KvS2IsiSigData>(s, w, DvbS2IsiSigDataToXml);
    case 8:
    case 10:
    case 19: return KVAPI_E_NOT_SUPPORTED;
    default: return KVAPI_E_INVALID_TYPE;
    }
}

// The statistic's own record, created with its defaults, read from the child element when
// there is one; on an error the partly read record stays.
template <class T>
KVAPI_RESULT ReadStatRecordChild(XmlFormReader& in, KvStatistic& s, const wchar_t* element)
{
    if (!in.Into() || !in.Find(element))
        return KVAPI_OK;
    s.SetValue(T());
    const T* record = nullptr;
    s.GetValue(record);
    // the statistic's own record, made just above: filled in place
    return ReadXmlForm(in, *const_cast<T*>(record));
}

KVAPI_RESULT ReadStatValue(XmlFormReader& in, KvStatistic& s)
{
    switch (static_cast<uint32_t>(s.m_ValueType)) {
    case KvStatistic::kNoValue: return KVAPI_OK;
    case KvStatistic::kBool: return in.Bool(L"bl", s.m_Value.m_Bool) ? KVAPI_OK : KVAPI_E_INTERNAL;
    case KvStatistic::kDouble: return in.Double(L"dbl", s.m_Value.m_Double) ? KVAPI_OK : KVAPI_E_INTERNAL;
    case KvStatistic::kInt: return in.Int(L"int", s.m_Value.m_Int) ? KVAPI_OK : KVAPI_E_INTERNAL;
    case 4: return ReadStatRecordChild<KvC2L1Part2Data>(in, s, L"c2l1p2");
    case 5: return ReadStatRecordChild<KvC2PlpSigData>(in, s, L"c2psd");
    case 6: return ReadStatRecordChild<KvT2L1Data>(in, s, L"t2datal1");
    case 7: return ReadStatRecordChild<KvIsdbtParamData>(in, s, L"isdbtpars");
    case 9: return ReadStatRecordChild<KvModAdaptData>(in, s, L"t2c2madata");
    case 11: return ReadStatRecordChild<KvPlpNumBlocks>(in, s, L"t2plpblocks");
    case 15: return ReadStatRecordChild<KvTpsInfo>(in, s, L"ttpsinfo");
    case 17: return ReadStatRecordChild<KvAtsc3L1Data>(in, s, L"atsc3l1");
    case 20: return ReadStatRecordChild<KvS2IsiList>(in, s, L"s2Isi");
    case 21: return ReadStatRecordChild<KvS2IsiSigData>(in, s, L"s2isidata");
    case 16:
    case 18: return KVAPI_E_INVALID_TYPE;
    case 8:
    case 10:
    case 12:
    case 13:
    case 14:
    case 19: return KVAPI_E_NOT_SUPPORTED;
    default: return KVAPI_E_INVALID_TYPE;  // above 21, negative ones included
    }
}

// Reads the statistic from the "kvstat" element at the reader's position.
KVAPI_RESULT ReadStatistic(XmlFormReader& in, KvStatistic& s)
{
    s.FreeValue();
    int32_t result = 0;
    if (!in.Int(L"res", result))
        return KVAPI_E_INTERNAL;
    s.m_Result = result;
    if (!in.Int(L"sid", s.m_StatisticId) || !in.Int(L"xid0", s.m_IdXtra[0]) || !in.Int(L"xid1", s.m_IdXtra[1])
        || !in.Int(L"xid2", s.m_IdXtra[2]) || !in.Int(L"xid3", s.m_IdXtra[3]))
        return KVAPI_E_INTERNAL;
    int32_t valueType = 0;
    if (!in.Int(L"vt", valueType))
        return KVAPI_E_INTERNAL;
    // the value was cleared above, so a structured type starts without a record
    s.m_ValueType = valueType;
    return ReadStatValue(in, s);
}

} // namespace

KVAPI_RESULT KvStatistic::ToXml(std::wstring& text) const
{
    XmlFormWriter w(L"kvstat");
    w.Unsigned(L"res", static_cast<uint32_t>(m_Result));
    w.Int(L"sid", m_StatisticId);
    w.Int(L"xid0", m_IdXtra[0]);
    w.Int(L"xid1", m_IdXtra[1]);
    w.Int(L"xid2", m_IdXtra[2]);
    w.Int(L"xid3", m_IdXtra[3]);
    w.Int(L"vt", m_ValueType);
    if (const KVAPI_RESULT r = WriteStatValue(*this, w); KvapiFailed(r))
        return r;
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT KvStatistic::FromXml(const std::wstring& text)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, L"kvstat")) {
        FreeValue();
        return KVAPI_E_INTERNAL;
    }
    XmlFormReader in(doc);
    return ReadStatistic(in, *this);
}

KVAPI_RESULT KvStatistic::ListFromXml(const std::wstring& text, KvStatistic*& array, int& count)
{
    XmlDocument doc;
    doc.SetDocument(text);
    int n = 0;
    while (doc.FindElement(L"kvstat"))
        ++n;
    const bool allocated = array == nullptr;
    if (allocated)
        array = new KvStatistic[static_cast<size_t>(n)];
    else if (count < n)
        return KVAPI_E_BUF_TOO_SMALL;
    count = n;

    doc.SetPosition(0, 0, 0);
    XmlFormReader in(doc);
    KVAPI_RESULT r = KVAPI_OK;
    for (int i = 0; i < count && KvapiSucceeded(r); i++) {
        if (!in.Find(L"kvstat")) {
            r = KVAPI_E_INTERNAL;
            break;
        }
        KvStatistic& s = array[i];
        r = in.ReadHere([&s](XmlFormReader& element) { return ReadStatistic(element, s); });
    }
    if (KvapiFailed(r)) {
        count = 0;
        if (allocated) {
            delete[] array;
            array = nullptr;
        }
    }
    return r;
}

KVAPI_RESULT StatisticsToXml(const KvStatistic* statistics, int32_t count, std::wstring& text)
{
    text.clear();
    text.reserve(size_t(std::clamp(count, 0, 256)) * 128);
    std::wstring element;
    for (int32_t i = 0; i < count; i++) {
        if (const KVAPI_RESULT r = statistics[i].ToXml(element); KvapiFailed(r)) {
            text.clear();
            return r;
        }
        text += element;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
