/*
 * Converts blind-scan and spectrum-scan progress records to and from XML, one element per record.
 * Scalars travel as attributes of that element, and a blind-scan record also nests its
 * demodulation parameters as a child element. Both readers stop with KVAPI_E_INTERNAL at the first
 * missing or empty attribute, and the fields read before it stay overwritten.
 */
#include "XmlForms/ScanProgressXml.h"

#include "XmlForms/XmlFormIo.h"

namespace Kvapi {

KVAPI_RESULT BlindScanProgressToXml(const KvBlindScanProgress& r, std::wstring& text)
{
    XmlFormWriter w(L"BSprog");
    w.Int(L"evnt", r.m_Event);
    w.Bool(L"chf", r.m_ChannelFound);
    w.Unsigned(L"res", r.m_Result);
    w.Int64(L"frq", r.m_FrequencyHz);
    std::wstring pars;
    if (const KVAPI_RESULT res = r.m_DemodPars.ToXml(pars); KvapiFailed(res))
        return res;
    // The scalars must be set before this step, because the writer gives attributes to its current
    // main element and Into moves inside BSprog for the child.
    w.Into();
    w.AddSubDocument(pars, kXmlFormInsert);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT KvBlindScanProgress::FromXml(const std::wstring& text)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, L"BSprog"))
        return KVAPI_E_INTERNAL;
    XmlFormReader in(doc);
    int32_t result = 0;
    if (!in.Int(L"evnt", m_Event) || !in.Bool(L"chf", m_ChannelFound) || !in.Int(L"res", result))
        return KVAPI_E_INTERNAL;
    m_Result = static_cast<KVAPI_RESULT>(result);
    if (!in.Int64(L"frq", m_FrequencyHz))
        return KVAPI_E_INTERNAL;
    // The nested element is searched among the children of BSprog, then handed to its own reader
    // as separate text.
    if (!in.Into() || !in.Find(L"KvDemodPars"))
        return KVAPI_E_INTERNAL;
    const KVAPI_RESULT r = m_DemodPars.FromXml(doc.GetSubDocument(doc.GetMainPos()));
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT SpectrumScanProgressToXml(const KvSpectrumScanProgress& r, std::wstring& text)
{
    XmlFormWriter w(L"SPSprog");
    w.Int(L"evnt", r.m_Event);
    w.Unsigned(L"res", r.m_Result);
    w.Int64(L"frq", r.m_FrequencyHz);
    w.Int(L"lvl", r.m_Level);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT KvSpectrumScanProgress::FromXml(const std::wstring& text)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, L"SPSprog"))
        return KVAPI_E_INTERNAL;
    XmlFormReader in(doc);
    int32_t result = 0;
    if (!in.Int(L"evnt", m_Event) || !in.Int(L"res", result))
        return KVAPI_E_INTERNAL;
    m_Result = static_cast<KVAPI_RESULT>(result);
    if (!in.Int64(L"frq", m_FrequencyHz) || !in.Int(L"lvl", m_Level))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

} // namespace Kvapi
