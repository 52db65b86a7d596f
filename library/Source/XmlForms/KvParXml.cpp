// The "kvpar" element of a tuning parameter, singly and as a list of elements.
#include <memory>
#include <new>

#include "KvPar.h"
#include "XmlForms/XmlFormIo.h"

namespace Kvapi {

// Writes the parameter as attributes of one element, with "vt" telling which value attribute
// follows. The output string is replaced only on success.
KVAPI_RESULT KvPar::ToXml(std::wstring& xml) const
{
    // Checked first, so an unknown type never reaches the text. A parameter of type kNoValue
    // passes and simply gets no value attribute.
    if (m_ValueType < kNoValue || m_ValueType > kInt)
        return KVAPI_E_INVALID_TYPE;
    try {
        XmlFormWriter w(L"kvpar");
        w.Unsigned(L"res", m_KvapiResult);
        w.Int(L"pid", m_ParId);
        w.Int(L"xid0", m_IdXtra[0]);
        w.Int(L"xid1", m_IdXtra[1]);
        w.Int(L"xid2", m_IdXtra[2]);
        w.Int(L"xid3", m_IdXtra[3]);
        w.Int(L"vt", m_ValueType);
        if (m_ValueType == kBool)
            w.Bool(L"bl", m_ValueBool);
        else if (m_ValueType == kDouble)
            w.Double(L"dbl", m_ValueDouble);
        else if (m_ValueType == kInt)
            w.Int(L"int", m_ValueInt);
        std::wstring text = w.Text();
        xml.swap(text);
        return KVAPI_OK;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

// Clears the parameter first, so nothing of the old value is left, then reads the identity before
// the value. After an error the attributes read so far stay in place.
KVAPI_RESULT KvPar::FromXml(const std::wstring& xml)
{
    Clear();
    try {
        XmlDocument doc;
        if (!XmlFormOpen(doc, xml, L"kvpar"))
            return KVAPI_E_INTERNAL;
        XmlFormReader in(doc);
        int32_t result = 0;
        if (!in.Int(L"res", result))
            return KVAPI_E_INTERNAL;
        // ToXml writes the result unsigned; it is read through a signed integer and converted back
        // here.
        m_KvapiResult = static_cast<KVAPI_RESULT>(result);
        if (!in.Int(L"pid", m_ParId) || !in.Int(L"xid0", m_IdXtra[0]) ||
            !in.Int(L"xid1", m_IdXtra[1]) || !in.Int(L"xid2", m_IdXtra[2]) ||
            !in.Int(L"xid3", m_IdXtra[3]) || !in.Int(L"vt", m_ValueType))
            return KVAPI_E_INTERNAL;
        // The type just read selects the one value attribute that must be present; the others are
        // ignored.
        switch (m_ValueType) {
        case kNoValue: return KVAPI_OK;
        case kBool: return in.Bool(L"bl", m_ValueBool) ? KVAPI_OK : KVAPI_E_INTERNAL;
        case kDouble: return in.Double(L"dbl", m_ValueDouble) ? KVAPI_OK : KVAPI_E_INTERNAL;
        case kInt: return in.Int(L"int", m_ValueInt) ? KVAPI_OK : KVAPI_E_INTERNAL;
        default: return KVAPI_E_INVALID_TYPE;
        }
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

// Joins the elements one after another with no enclosing root, the form KvParsFromXml counts and
// reads. An error in any parameter empties the output, so no partial list is returned.
KVAPI_RESULT KvParsToXml(const KvPar* pars, int count, std::wstring& xml)
{
    xml.clear();
    // Tested before the pointer, so an empty list may come with a null array.
    if (count < 1)
        return KVAPI_OK;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    try {
        std::wstring one;
        for (int i = 0; i < count; i++) {
            if (const KVAPI_RESULT r = pars[i].ToXml(one); r != KVAPI_OK) {
                xml.clear();
                return r;
            }
            xml += one;
        }
        return KVAPI_OK;
    } catch (const std::bad_alloc&) {
        xml.clear();
        return KVAPI_E_OUT_OF_MEM;
    }
}

// Counts the elements first, then reads them into the caller's array, or into a new one when pars
// is null. With three elements, an array of two gives KVAPI_E_BUF_TOO_SMALL and count stays 2,
// while an array of five is filled and count becomes 3. A new array belongs to the caller, who
// releases it with delete[].
KVAPI_RESULT KvParsFromXml(const std::wstring& xml, KvPar*& pars, int& count)
{
    // An array made here is the caller's only once every element is read.
    std::unique_ptr<KvPar[]> made;
    // Sets count to zero and frees only an array made here. The caller's own array and pointer are
    // kept, with the elements read so far in it.
    auto fail = [&](KVAPI_RESULT r) {
        count = 0;
        if (made) {
            made.reset();
            pars = nullptr;
        }
        return r;
    };
    try {
        XmlDocument doc;
        doc.SetDocument(xml);
        int n = 0;
        while (doc.FindElement(L"kvpar"))
            n++;
        if (pars != nullptr) {
            if (n > count)
                return KVAPI_E_BUF_TOO_SMALL;
        } else {
            made = std::make_unique<KvPar[]>(size_t(n));
            pars = made.get();
        }
        count = n;
        // The counting pass ran to the end, so the search has to start again from the top.
        doc.SetPosition(0, 0, 0);
        for (int i = 0; i < n; i++) {
            if (!doc.FindElement(L"kvpar"))
                return fail(KVAPI_E_INTERNAL);
            // The element is copied out as its own text and parsed separately, so the position in
            // the list document is not disturbed.
            if (const KVAPI_RESULT r = pars[i].FromXml(doc.GetSubDocument(doc.GetMainPos()));
                r != KVAPI_OK)
                return fail(r);
        }
        if (made)
            pars = made.release();
        return KVAPI_OK;
    } catch (const std::bad_alloc&) {
        return fail(KVAPI_E_OUT_OF_MEM);
    }
}

} // namespace Kvapi
