// The "strselpar" element of a stream selection and the per-standard selection elements.
#include "KvStreamSel.h"

#include "XmlForms/StatisticXml.h"
#include "XmlForms/XmlFormIo.h"

namespace Kvapi {

namespace {

// Reads the words of one selection element from its own text, in attribute order.
template <size_t N>
KVAPI_RESULT ReadStreamSelWords(const std::wstring& text, const wchar_t* element, const wchar_t* const (&names)[N],
                                int32_t* words)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, element))
        return KVAPI_E_INTERNAL;
    XmlFormReader in(doc);
    // N comes from the name table, so words must have room for that many entries. A failure
    // part-way keeps the earlier words: a c2sel without cid has already replaced words[0] and
    // words[1].
    for (size_t i = 0; i < N; i++) {
        if (!in.Int(names[i], words[i]))
            return KVAPI_E_INTERNAL;
    }
    return KVAPI_OK;
}

constexpr const wchar_t* kAtsc3SelNames[] = {L"pid"};
// A name's place in its table is the index of the word it fills, so cid lands in words[2]. This
// order must match how KvStreamSelPars::ToXml takes m_Pars apart.
constexpr const wchar_t* kC2SelNames[] = {L"did", L"pid", L"cid"};
constexpr const wchar_t* kT2SelNames[] = {L"pid", L"cid"};
constexpr const wchar_t* kS2SelNames[] = {L"isi"};

} // namespace

KVAPI_RESULT Atsc3StreamSelToXml(const KvAtsc3StreamSel& r, std::wstring& text)
{
    XmlFormWriter w(L"Atsc3sel");
    w.Int(L"pid", r.m_PlpId);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT DvbC2StreamSelToXml(const KvDvbC2StreamSel& r, std::wstring& text)
{
    XmlFormWriter w(L"c2sel");
    w.Int(L"did", r.m_DSliceId);
    w.Int(L"pid", r.m_PlpId);
    w.Int(L"cid", r.m_CommonPlpId);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT DvbT2StreamSelToXml(const KvDvbT2StreamSel& r, std::wstring& text)
{
    XmlFormWriter w(L"t2sel");
    w.Int(L"pid", r.m_PlpId);
    w.Int(L"cid", r.m_CommonPlpId);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT DvbS2StreamSelToXml(const KvDvbS2StreamSel& r, std::wstring& text)
{
    XmlFormWriter w(L"s2sel");
    w.Int(L"isi", r.m_Isi);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT Atsc3SelFromXml(int32_t* words, const std::wstring& text)
{
    return ReadStreamSelWords(text, L"Atsc3sel", kAtsc3SelNames, words);
}

KVAPI_RESULT C2SelFromXml(int32_t* words, const std::wstring& text)
{
    return ReadStreamSelWords(text, L"c2sel", kC2SelNames, words);
}

KVAPI_RESULT T2SelFromXml(int32_t* words, const std::wstring& text)
{
    return ReadStreamSelWords(text, L"t2sel", kT2SelNames, words);
}

KVAPI_RESULT S2SelFromXml(int32_t* words, const std::wstring& text)
{
    return ReadStreamSelWords(text, L"s2sel", kS2SelNames, words);
}

KVAPI_RESULT KvStreamSelPars::ToXml(std::wstring& text) const
{
    XmlFormWriter w(L"strselpar");
    w.Int(L"id", m_StreamId);
    w.Int(L"tp", m_StreamType);
    std::wstring child;
    // The stream type decides how many entries of m_Pars are meaningful: none for the
    // transport-stream types, one for ATSC 3.0, three for DVB-C2 and two for DVB-T2. The results
    // of the child writers can be ignored because each of them returns only KVAPI_OK.
    switch (m_StreamType) {
    case KVAPI_STREAM_ATSC_TS: case KVAPI_STREAM_DVBT_TS: case KVAPI_STREAM_ISDBT_TS: case KVAPI_STREAM_QAM_TS:
        break;
    case KVAPI_STREAM_ATSC3_PLP:
        Atsc3StreamSelToXml(KvAtsc3StreamSel{m_Pars[0]}, child);
        break;
    case KVAPI_STREAM_DVBC2_PLP:
        DvbC2StreamSelToXml(KvDvbC2StreamSel{m_Pars[0], m_Pars[1], m_Pars[2]}, child);
        break;
    case KVAPI_STREAM_DVBT2_PLP:
        DvbT2StreamSelToXml(KvDvbT2StreamSel{m_Pars[0], m_Pars[1]}, child);
        break;
    default:
        // Leaves before text is assigned, so the caller's string keeps its old content.
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    // An empty child means a transport-stream type, whose element consists of the id and tp
    // attributes alone.
    if (!child.empty()) {
        w.Into();
        w.AddSubDocument(child, kXmlFormInsert);
    }
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT KvStreamSelPars::FromXml(const std::wstring& text)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, L"strselpar"))
        return KVAPI_E_INTERNAL;
    XmlFormReader in(doc);
    int64_t id = 0;
    if (!in.Int64(L"id", id))
        return KVAPI_E_INTERNAL;
    // Keeps the low 32 bits, so an id given in unsigned form maps to the same signed value:
    // 4294967295 becomes -1, just as -1 does.
    m_StreamId = static_cast<int32_t>(static_cast<uint64_t>(id) & 0xFFFFFFFFu);
    if (!in.Int(L"tp", m_StreamType))
        return KVAPI_E_INTERNAL;

    // Both are set together by the switch; the cases that leave them null return from it, so
    // neither is null afterwards.
    const wchar_t* element = nullptr;
    KVAPI_RESULT (*read)(int32_t*, const std::wstring&) = nullptr;
    switch (m_StreamType) {
    case KVAPI_STREAM_ATSC_TS: case KVAPI_STREAM_DVBT_TS: case KVAPI_STREAM_ISDBT_TS: case KVAPI_STREAM_QAM_TS:
        // No selection element is looked for here, and m_Pars keeps whatever it held before.
        return KVAPI_OK;
    case KVAPI_STREAM_ATSC3_PLP: element = L"Atsc3sel"; read = Atsc3SelFromXml; break;
    case KVAPI_STREAM_DVBC2_PLP: element = L"c2sel"; read = C2SelFromXml; break;
    case KVAPI_STREAM_DVBT2_PLP: element = L"t2sel"; read = T2SelFromXml; break;
    default:
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    if (!in.Into() || !in.Find(element))
        return KVAPI_E_INTERNAL;
    // Only the words of the chosen element are replaced; a t2sel fills m_Pars[0] and m_Pars[1] and
    // leaves the rest as they were.
    const KVAPI_RESULT r = read(m_Pars, doc.GetSubDocument(doc.GetMainPos()));
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT StreamSelParsListToXml(const std::vector<KvStreamSelPars>& list, std::wstring& text)
{
    text.clear();
    // Reused for every entry without clearing, since a successful ToXml replaces the whole string.
    std::wstring element;
    for (const KvStreamSelPars& selection : list) {
        if (const KVAPI_RESULT r = selection.ToXml(element); KvapiFailed(r)) {
            text.clear();
            return r;
        }
        text += element;
    }
    return KVAPI_OK;
}

KVAPI_RESULT StreamSelParsListFromXml(const std::wstring& text, std::vector<KvStreamSelPars>& list)
{
    list.clear();
    XmlDocument doc;
    doc.SetDocument(text);
    // Each search continues after the element found last, which is what ends the loop. Text
    // without such an element gives an empty list and KVAPI_OK.
    while (doc.FindElement(L"strselpar")) {
        KvStreamSelPars selection;
        // The entry is parsed from its own text in a second document, so the position in this one
        // stays on the entry for the next search.
        if (const KVAPI_RESULT r = selection.FromXml(doc.GetSubDocument(doc.GetMainPos())); KvapiFailed(r))
            return r;
        list.push_back(selection);
    }
    return KVAPI_OK;
}

} // namespace Kvapi
