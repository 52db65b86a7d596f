// The "kvstat" element: one statistic with its identity, result and value, and the
// sequence of them that carries a list.
#include "KvStatistic.h"

#include <algorithm>

#include "XmlForms/StatisticXml.h"
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

namespace {

// Puts a structured value into the statistic's element as a child, using the record's own writer.
// A statistic that has the type but no record is not an error: the element keeps its "vt" and has
// no child, which ReadStatRecordChild accepts in turn.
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
    // Called only once the child text exists, so a failed record writer leaves the element without
    // a half-finished child.
    w.Into();
    w.AddSubDocument(child, kXmlFormInsert);
    return KVAPI_OK;
}

// Maps the value type to its form: simple types become one attribute of kvstat, structured ones a
// child element. A new structured type needs a case here and one in ReadStatValue, whose element
// name must be the root name its writer uses.
KVAPI_RESULT WriteStatValue(const KvStatistic& s, XmlFormWriter& w)
{
    switch (s.m_ValueType) {
    case KVAPI_STAT_VT_NONE: return KVAPI_OK;
    case KVAPI_STAT_VT_BOOL: w.Bool(L"bl", s.m_Value.m_Bool); return KVAPI_OK;
    case KVAPI_STAT_VT_DOUBLE: w.Double(L"dbl", s.m_Value.m_Double); return KVAPI_OK;
    case KVAPI_STAT_VT_INT: w.Int(L"int", s.m_Value.m_Int); return KVAPI_OK;
    case KVAPI_STAT_VT_C2_L1_PART2: return WriteStatRecordChild<KvC2L1Part2Data>(s, w, DvbC2L1Part2ToXml);
    case KVAPI_STAT_VT_C2_PLP_SIG: return WriteStatRecordChild<KvC2PlpSigData>(s, w, DvbC2PlpSigDataToXml);
    case KVAPI_STAT_VT_T2_L1: return WriteStatRecordChild<KvT2L1Data>(s, w, DvbT2L1ToXml);
    case KVAPI_STAT_VT_ISDBT_PARAM: return WriteStatRecordChild<KvIsdbtParamData>(s, w, IsdbtParsToXml);
    case KVAPI_STAT_VT_MOD_ADAPT_DATA: return WriteStatRecordChild<KvModAdaptData>(s, w, T2C2ModeAdaptToXml);
    case KVAPI_STAT_VT_PLP_NUM_BLOCKS: return WriteStatRecordChild<KvPlpNumBlocks>(s, w, PlpNumBlocksToXml);
    case KVAPI_STAT_VT_TPS: return WriteStatRecordChild<KvTpsInfo>(s, w, DvbTTpsToXml);
    case KVAPI_STAT_VT_ATSC3_L1: return WriteStatRecordChild<KvAtsc3L1Data>(s, w, Atsc3L1DataToXml);
    case KVAPI_STAT_VT_S2_ISI_LIST: return WriteStatRecordChild<KvS2IsiList>(s, w, DvbS2IsiListToXml);
    case KVAPI_STAT_VT_S2_ISI_SIG: return WriteStatRecordChild<KvS2IsiSigData>(s, w, DvbS2IsiSigDataToXml);
    case KVAPI_STAT_VT_LDPC_STATS:
    case KVAPI_STAT_VT_MOD_ADAPT_STATS:
    case KVAPI_STAT_VT_ATSC3_TXID: return KVAPI_E_NOT_SUPPORTED;
    default: return KVAPI_E_INVALID_TYPE;
    }
}

// The statistic's own record, created with its defaults, read from the child element when
// there is one; on an error the partly read record stays.
template <class T>
KVAPI_RESULT ReadStatRecordChild(XmlFormReader& in, KvStatistic& s, const wchar_t* element)
{
    // No child means no record was set when the text was written, so this succeeds and leaves the
    // statistic without one.
    if (!in.Into() || !in.Find(element))
        return KVAPI_OK;
    // SetValue creates the record inside the statistic and GetValue then returns a pointer to it,
    // so no separate copy has to be stored after reading.
    s.SetValue(T());
    const T* record = nullptr;
    s.GetValue(record);
    // the statistic's own record, made just above: filled in place
    return ReadXmlForm(in, *const_cast<T*>(record));
}

// Expects m_ValueType to be set already and the old value to be released; ReadStatistic takes care
// of both.
KVAPI_RESULT ReadStatValue(XmlFormReader& in, KvStatistic& s)
{
    // The cast turns a negative type into a large number, for example -1 into 4294967295, so it
    // falls to the default case.
    switch (static_cast<uint32_t>(s.m_ValueType)) {
    case KVAPI_STAT_VT_NONE: return KVAPI_OK;
    case KVAPI_STAT_VT_BOOL: return in.Bool(L"bl", s.m_Value.m_Bool) ? KVAPI_OK : KVAPI_E_INTERNAL;
    case KVAPI_STAT_VT_DOUBLE: return in.Double(L"dbl", s.m_Value.m_Double) ? KVAPI_OK : KVAPI_E_INTERNAL;
    case KVAPI_STAT_VT_INT: return in.Int(L"int", s.m_Value.m_Int) ? KVAPI_OK : KVAPI_E_INTERNAL;
    case KVAPI_STAT_VT_C2_L1_PART2: return ReadStatRecordChild<KvC2L1Part2Data>(in, s, L"c2l1p2");
    case KVAPI_STAT_VT_C2_PLP_SIG: return ReadStatRecordChild<KvC2PlpSigData>(in, s, L"c2psd");
    case KVAPI_STAT_VT_T2_L1: return ReadStatRecordChild<KvT2L1Data>(in, s, L"t2datal1");
    case KVAPI_STAT_VT_ISDBT_PARAM: return ReadStatRecordChild<KvIsdbtParamData>(in, s, L"isdbtpars");
    case KVAPI_STAT_VT_MOD_ADAPT_DATA: return ReadStatRecordChild<KvModAdaptData>(in, s, L"t2c2madata");
    case KVAPI_STAT_VT_PLP_NUM_BLOCKS: return ReadStatRecordChild<KvPlpNumBlocks>(in, s, L"t2plpblocks");
    case KVAPI_STAT_VT_TPS: return ReadStatRecordChild<KvTpsInfo>(in, s, L"ttpsinfo");
    case KVAPI_STAT_VT_ATSC3_L1: return ReadStatRecordChild<KvAtsc3L1Data>(in, s, L"atsc3l1");
    case KVAPI_STAT_VT_S2_ISI_LIST: return ReadStatRecordChild<KvS2IsiList>(in, s, L"s2Isi");
    case KVAPI_STAT_VT_S2_ISI_SIG: return ReadStatRecordChild<KvS2IsiSigData>(in, s, L"s2isidata");
    case KVAPI_STAT_VT_DAB_TII_LIST:
    case KVAPI_STAT_VT_T2_TXID_LIST: return KVAPI_E_INVALID_TYPE;
    case KVAPI_STAT_VT_LDPC_STATS:
    case KVAPI_STAT_VT_MOD_ADAPT_STATS:
    case KVAPI_STAT_VT_VIT_DEC_STATS:
    case KVAPI_STAT_VT_DAB_ENSEMBLE:
    case KVAPI_STAT_VT_RS_DEC_STATS:
    case KVAPI_STAT_VT_ATSC3_TXID: return KVAPI_E_NOT_SUPPORTED;
    default: return KVAPI_E_INVALID_TYPE;  // above 21, negative ones included
    }
}

// Reads the statistic from the "kvstat" element at the reader's position.
KVAPI_RESULT ReadStatistic(XmlFormReader& in, KvStatistic& s)
{
    // Must come before m_ValueType is overwritten, while the old type still describes the value
    // that is held.
    s.FreeValue();
    int32_t result = 0;
    if (!in.Int(L"res", result))
        return KVAPI_E_INTERNAL;
    s.m_Result = result;
    if (!in.Int(L"sid", s.m_StatisticId) || !in.Int(L"xid0", s.m_IdXtra[0]) || !in.Int(L"xid1", s.m_IdXtra[1])
        || !in.Int(L"xid2", s.m_IdXtra[2]) || !in.Int(L"xid3", s.m_IdXtra[3]))
        return KVAPI_E_INTERNAL;
    // The type is read into a local first, so m_ValueType is not changed when "vt" is missing.
    int32_t valueType = 0;
    if (!in.Int(L"vt", valueType))
        return KVAPI_E_INTERNAL;
    // the value was cleared above, so a structured type starts without a record
    s.m_ValueType = valueType;
    return ReadStatValue(in, s);
}

} // namespace

// Writes identity and result first and the value last, because a structured value moves the writer
// down a level and later attributes would no longer go to kvstat. On failure the output string is
// left alone.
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
    // When the root is not kvstat, ReadStatistic is never reached, so the old value is released
    // here. A failed read thus drops the previous value on either path.
    if (!XmlFormOpen(doc, text, L"kvstat")) {
        FreeValue();
        return KVAPI_E_INTERNAL;
    }
    XmlFormReader in(doc);
    return ReadStatistic(in, *this);
}

// Reads a sequence of kvstat elements that stand side by side without a root, the form
// StatisticsToXml produces. With a null array it allocates one of the exact size, which the caller
// frees with delete[]; otherwise count gives the capacity on entry and the number of statistics on
// return. A capacity of 2 for three elements is refused with count and array unchanged.
KVAPI_RESULT KvStatistic::ListFromXml(const std::wstring& text, KvStatistic*& array, int& count)
{
    XmlDocument doc;
    doc.SetDocument(text);
    int n = 0;
    while (doc.FindElement(L"kvstat"))
        ++n;
    // Remembered now because array is no longer null after the allocation, and the cleanup must
    // tell the two cases apart.
    const bool allocated = array == nullptr;
    if (allocated)
        array = new KvStatistic[static_cast<size_t>(n)];
    else if (count < n)
        return KVAPI_E_BUF_TOO_SMALL;
    count = n;

    // Back to the start after counting; the reader created next works from this position.
    doc.SetPosition(0, 0, 0);
    XmlFormReader in(doc);
    KVAPI_RESULT r = KVAPI_OK;
    for (int i = 0; i < count && KvapiSucceeded(r); i++) {
        if (!in.Find(L"kvstat")) {
            r = KVAPI_E_INTERNAL;
            break;
        }
        KvStatistic& s = array[i];
        // Reads the statistic at the element just found. ReadStatistic may descend into a child,
        // while the next search has to continue among the kvstat elements.
        r = in.ReadHere([&s](XmlFormReader& element) { return ReadStatistic(element, s); });
    }
    // A failure reports zero statistics. An array made here is freed and the pointer is null
    // again; the caller's array stays, with the statistics before the failure already overwritten.
    if (KvapiFailed(r)) {
        count = 0;
        if (allocated) {
            delete[] array;
            array = nullptr;
        }
    }
    return r;
}

// Concatenates the elements without a root. If one statistic cannot be written, the output is
// emptied and its error returned, so a list with one unsupported value type gives no text at all.
KVAPI_RESULT StatisticsToXml(const KvStatistic* statistics, int32_t count, std::wstring& text)
{
    text.clear();
    // Reserves 128 characters per statistic to save reallocations: a count of 3 reserves 384, and
    // 1000 is capped at 256 and reserves 32768. The lower bound keeps a negative count from
    // becoming a huge size; longer texts still grow as needed.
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
