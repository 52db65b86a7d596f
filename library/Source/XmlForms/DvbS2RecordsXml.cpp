// DVB-S2 input stream identifiers and per-stream signalling.
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

// The record is the list itself, so the root has no attributes and no count. A list of 5 and 9
// gives two s2IsiIds elements with id 5 and id 9, in that order.
KVAPI_RESULT DvbS2IsiListToXml(const KvS2IsiList& r, std::wstring& text)
{
    XmlFormWriter w(L"s2Isi");
    w.Into();
    for (int32_t isi : r) {
        w.Add(L"s2IsiIds");
        w.Int(L"id", isi);
    }
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvS2IsiList& r)
{
    r.clear();
    if (!in.Into())
        return KVAPI_E_INTERNAL;
    // The number of entries is open: the loop ends when no further s2IsiIds is found, and that is
    // success.
    while (in.Find(L"s2IsiIds")) {
        // Read into a local first, so a failing id adds nothing to the list; the ids before it
        // stay in r although an error is returned.
        int32_t isi = 0;
        if (!in.Int(L"id", isi))
            return KVAPI_E_INTERNAL;
        r.push_back(isi);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvS2IsiList::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"s2Isi", *this);
}

KVAPI_RESULT DvbS2PlsToXml(const KvS2PlsData& r, std::wstring& text)
{
    XmlFormWriter w(L"s2plsdata");
    w.Int(L"fc", r.m_FrameCount);
    w.Int(L"mt", r.m_ModType);
    w.Int(L"cr", r.m_CodeRate);
    w.Int(L"pl", r.m_Pilots);
    w.Int(L"ff", r.m_FecFrame);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvS2PlsData& r)
{
    if (!in.Int(L"fc", r.m_FrameCount) || !in.Int(L"mt", r.m_ModType) || !in.Int(L"cr", r.m_CodeRate)
        || !in.Int(L"pl", r.m_Pilots) || !in.Int(L"ff", r.m_FecFrame))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvS2PlsData::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"s2plsdata", *this);
}

// "fcnt" is the count for the stream, while each s2plsdata entry has its own "fc". Nothing here
// checks one against the other.
KVAPI_RESULT DvbS2IsiSigDataToXml(const KvS2IsiSigData& r, std::wstring& text)
{
    XmlFormWriter w(L"s2isidata");
    w.Int(L"id", r.m_Isi);
    w.Int(L"fcnt", r.m_FrameCount);
    w.Into();
    w.Add(L"s2pls");
    w.Into();
    w.AddEntries(r.m_Pls, DvbS2PlsToXml, kXmlFormInsert);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvS2IsiSigData& r)
{
    r.m_Pls.clear();
    if (!in.Int(L"id", r.m_Isi) || !in.Int(L"fcnt", r.m_FrameCount))
        return KVAPI_E_INTERNAL;
    // The container must exist even if it has no entries; the writer adds it in every case.
    if (!in.IntoContainer(L"s2pls"))
        return KVAPI_E_INTERNAL;
    return in.ReadItems(L"s2plsdata", r.m_Pls, [](XmlFormReader& item, KvS2PlsData& pls) { return ReadXmlForm(item, pls); });
}

KVAPI_RESULT KvS2IsiSigData::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"s2isidata", *this);
}

} // namespace Kvapi
