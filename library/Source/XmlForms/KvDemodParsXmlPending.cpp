// Pending: the parameter set holds no per-type records yet, so only the set without
// parameters ("mod" -1) has a form here; the set's own records and their child elements
// replace this file.
#include "XmlForms/KvDemodParsXml.h"
#include "XmlForms/XmlFormIo.h"

namespace Kvapi {

KVAPI_RESULT KvDemodParsToXml(const KvDemodPars& pars, std::wstring& text)
{
    if (pars.ModType() != KvDemodPars::NoParameters)
        return KVAPI_E_NOT_IMPLEMENTED;
    XmlFormWriter w(L"KvDemodPars");
    w.Int(L"mod", pars.ModType());
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT KvDemodParsFromXml(KvDemodPars&, const std::wstring& text)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, L"KvDemodPars"))
        return KVAPI_E_INTERNAL;
    XmlFormReader in(doc);
    int32_t mod = 0;
    if (!in.Int(L"mod", mod))
        return KVAPI_E_INTERNAL;
    return mod == KvDemodPars::NoParameters ? KVAPI_OK : KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
