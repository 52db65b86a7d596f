// The "KvDemodPars" element: the root carries the code ("mod"), one child element the
// record of the code's kind.
#include <new>

#include "KvDemodPars.h"
#include "XmlForms/XmlFormIo.h"

namespace Kvapi {

namespace {

// The child element of a code's kind; null for -1 and for the kinds without a form.
const wchar_t* DemodParsElement(const KvDemodPars& p)
{
    // The name comes from the Is functions, while the record is picked by the Get functions in
    // WriteDemodRecord and ReadDemodRecord. A new kind therefore needs a branch in all three
    // places, and its name here becomes part of the format.
    if (p.IsDvbS()) return L"S";
    if (p.IsQam()) return L"Qam";
    if (p.IsDvbT()) return L"T";
    if (p.IsAtsc()) return L"Atsc";
    if (p.IsDvbT2()) return L"T2";
    if (p.IsIsdbt()) return L"Isdbt";
    if (p.IsIq()) return L"Iq";
    if (p.IsIqTuner()) return L"Iq5376";
    if (p.IsDvbS2()) return L"S2";
    if (p.IsDvbC2()) return L"C2";
    if (p.IsAtsc3()) return L"Atsc3";
    return nullptr;
}

// Attributes go to the element added last, before its first child.
void WriteDemodRecord(XmlFormWriter& w, const KvDemodPars& p)
{
    // Exactly one branch runs, for the first getter that returns a record. If none does, the child
    // element stays without attributes.
    if (const auto* r = p.GetDvbSPars()) {
        w.Int(L"cr", r->m_CodeRate);
        w.Int(L"inv", r->m_SpecInv);
        w.Int(L"symb", r->m_SymRate);
    } else if (const auto* r = p.GetQamPars()) {
        w.Int(L"anx", r->m_Annex);
        // Interleaving is written for annex 3 only. ReadDemodRecord tests the same value, so annex
        // 3 gives "anx", "il", "symb" and annex 2 gives just "anx" and "symb".
        if (r->m_Annex == 3)
            w.Int(L"il", r->m_Interleaving);
        w.Int(L"symb", r->m_SymRate);
    } else if (const auto* r = p.GetDvbTPars()) {
        w.Int(L"cr", r->m_CodeRate);
        w.Int(L"bw", r->m_Bandwidth);
        w.Int(L"co", r->m_Constellation);
        w.Int(L"gu", r->m_Guard);
        w.Int(L"il", r->m_Interleaving);
        w.Int(L"mode", r->m_TransMode);
    } else if (const auto* r = p.GetAtscPars()) {
        w.Int(L"co", r->m_Constellation);
    } else if (const auto* r = p.GetDvbT2Pars()) {
        w.Int(L"bw", r->m_Bandwidth);
        w.Int(L"prof", r->m_Profile);
    } else if (const auto* r = p.GetIsdbtPars()) {
        w.Int(L"bw", r->m_Bandwidth);
        w.Int(L"nbseg", r->m_NumSegments);
    } else if (const auto* r = p.GetIqPars()) {
        w.Int(L"bw", r->m_Bandwidth);
        w.Int(L"iqdt", r->m_IqType);
        w.Int(L"samp", r->m_SampleRate);
    } else if (const auto* r = p.GetIqTunerPars()) {
        w.Int(L"iqfr", r->m_IqFrequency);
        w.Double(L"sf", r->m_ScaleFactor);
        w.Int(L"samp", r->m_SampleRate);
        // The three attributes above must come first, since the next Add makes "Flt" the element
        // that receives attributes.
        w.Into();
        w.Add(L"Flt");
        w.Into();
        for (const KvDemodFilterCoef& c : r->m_FilterCoefs) {
            w.Add(L"Fc");
            w.Int(L"idx", c.m_Index);
            w.Double(L"coef", c.m_Coef);
        }
        // Returns to the level of "Flt", so that "Tu5376" becomes its sibling and not another
        // entry among the coefficients.
        w.OutOf();
        w.Add(L"Tu5376");
        w.Int(L"std", r->m_TunerStd);
        w.Int(L"bw", r->m_TunerBandwidth);
        w.Int(L"if", r->m_IfFrequency);
        w.Int(L"lpfcu", r->m_LpfCutOff);
        w.Int(L"lpfof", r->m_LpfOffset);
        w.Int(L"hp", r->m_HighPass);
        w.Int(L"dcn", r->m_DcNotch);
        w.Int(L"ifn", r->m_IfNotch);
        w.Int(L"ifn2r", r->m_IfNotch2);
        w.OutOf();
    } else if (const auto* r = p.GetDvbS2Pars()) {
        w.Int(L"cr", r->m_CodeRate);
        w.Int(L"plt", r->m_Pilots);
        w.Int(L"inv", r->m_SpecInv);
        w.Int(L"fec", r->m_FecFrame);
        w.Int(L"symb", r->m_SymRate);
        w.Bool(L"am", r->m_Am);
        w.Int(L"hm", r->m_Hm);
        // The MODCOD list goes one level down in "Mcs", which is written even when the map is
        // empty. Each "Mcp" entry carries the map key ("mod", "cr") and its setting ("ena", "snr")
        // side by side.
        w.Into();
        w.Add(L"Mcs");
        w.Into();
        for (const auto& [key, setting] : r->m_ModCods) {
            w.Add(L"Mcp");
            w.Int(L"mod", key.m_ModType);
            w.Int(L"cr", key.m_CodeRate);
            w.Bool(L"ena", setting.m_Enabled);
            w.Int(L"snr", setting.m_Snr);
        }
        w.OutOf();
        w.OutOf();
    } else if (const auto* r = p.GetDvbC2Pars()) {
        w.Int(L"bw", r->m_Bandwidth);
        w.Bool(L"sl1p2", r->m_Sl1p2);
    } else if (const auto* r = p.GetAtsc3Pars()) {
        w.Int(L"bw", r->m_Bandwidth);
        w.Bool(L"ainca", r->m_Ainca);
    }
}

// Each attribute in turn; the first one missing (or empty) ends the read.
class DemodAttrs
{
public:
    // Keeps a reference to the reader, so the reader must outlive this object; here it is a
    // temporary or a local of the reading function.
    explicit DemodAttrs(XmlFormReader& in) : m_in(in) {}
    // Once m_ok is false, && skips the call, so later fields of the chain keep the values they had
    // and the failure cannot be undone by a later success.
    DemodAttrs& Int(const wchar_t* name, int32_t& v)
    {
        m_ok = m_ok && m_in.Int(name, v);
        return *this;
    }
    DemodAttrs& Double(const wchar_t* name, double& v)
    {
        m_ok = m_ok && m_in.Double(name, v);
        return *this;
    }
    DemodAttrs& Bool(const wchar_t* name, bool& v)
    {
        m_ok = m_ok && m_in.Bool(name, v);
        return *this;
    }
    /// Optional: a missing attribute keeps the value.
    DemodAttrs& OptBool(const wchar_t* name, bool& v)
    {
        // The outcome is dropped on purpose, so absence does not end the chain; after an earlier
        // failure the attribute is not read at all.
        if (m_ok)
            m_in.Bool(name, v);
        return *this;
    }
    DemodAttrs& OptInt(const wchar_t* name, int32_t& v)
    {
        if (m_ok)
            m_in.Int(name, v);
        return *this;
    }
    KVAPI_RESULT Result() const { return m_ok ? KVAPI_OK : KVAPI_E_INTERNAL; }

private:
    XmlFormReader& m_in;
    bool m_ok = true;
};

// Reads the tuner record in three parts: its own attributes, the coefficients under "Flt", then
// the attributes of "Tu5376". Both child elements are required, though "Flt" may hold no
// coefficients.
KVAPI_RESULT ReadDemodIqTuner(XmlFormReader& in, KvDemodIqTunerPars& r)
{
    if (const KVAPI_RESULT res = DemodAttrs(in)
                                     .Int(L"iqfr", r.m_IqFrequency)
                                     .Double(L"sf", r.m_ScaleFactor)
                                     .Int(L"samp", r.m_SampleRate)
                                     .Result();
        res != KVAPI_OK)
        return res;
    // This is the document the reader itself works on, so moving its position below also moves the
    // reader.
    XmlDocument& doc = in.Doc();
    if (!in.Into())
        return KVAPI_E_INTERNAL;
    // Taken after Into, so it is the position of the record element whose children are "Flt" and
    // "Tu5376". It is kept because the search for coefficients descends a level further.
    const int32_t parent = doc.GetParentPos();
    if (!in.Find(L"Flt") || !in.Into())
        return KVAPI_E_INTERNAL;
    // Each search moves on to the next "Fc" and the loop ends when none is left. Coefficients are
    // appended in document order; "idx" is stored but does not decide the place in the list.
    while (in.Find(L"Fc")) {
        KvDemodFilterCoef c;
        if (DemodAttrs(in).Int(L"idx", c.m_Index).Double(L"coef", c.m_Coef).Result() != KVAPI_OK)
            return KVAPI_E_INTERNAL;
        r.m_FilterCoefs.push_back(c);
    }
    doc.SetPosition(parent, 0, 0);  // "Tu5376" may stand anywhere among the children
    if (!in.Find(L"Tu5376"))
        return KVAPI_E_INTERNAL;
    return DemodAttrs(in)
        .Int(L"std", r.m_TunerStd)
        .Int(L"bw", r.m_TunerBandwidth)
        .Int(L"if", r.m_IfFrequency)
        .Int(L"lpfcu", r.m_LpfCutOff)
        .Int(L"lpfof", r.m_LpfOffset)
        .Int(L"hp", r.m_HighPass)
        .Int(L"dcn", r.m_DcNotch)
        .Int(L"ifn", r.m_IfNotch)
        .Int(L"ifn2r", r.m_IfNotch2)
        .Result();
}

// Reads the attributes first and then the optional MODCOD list. "am" and "hm" may be missing and
// then keep the record's values, although WriteDemodRecord writes both.
KVAPI_RESULT ReadDemodDvbS2(XmlFormReader& in, KvDemodDvbS2Pars& r)
{
    if (const KVAPI_RESULT res = DemodAttrs(in)
                                     .Int(L"cr", r.m_CodeRate)
                                     .Int(L"plt", r.m_Pilots)
                                     .Int(L"inv", r.m_SpecInv)
                                     .Int(L"fec", r.m_FecFrame)
                                     .Int(L"symb", r.m_SymRate)
                                     .OptBool(L"am", r.m_Am)
                                     .OptInt(L"hm", r.m_Hm)
                                     .Result();
        res != KVAPI_OK)
        return res;
    if (!in.Into() || !in.Find(L"Mcs"))
        return KVAPI_OK;  // no MODCOD list
    if (!in.Into())
        return KVAPI_OK;
    while (in.Find(L"Mcp")) {
        KvDemodModCod key;
        KvDemodModCodSetting setting;
        // A missing list is accepted, but an incomplete entry is not: it fails the whole read,
        // with the entries before it already stored.
        if (DemodAttrs(in)
                .Int(L"mod", key.m_ModType)
                .Int(L"cr", key.m_CodeRate)
                .Bool(L"ena", setting.m_Enabled)
                .Int(L"snr", setting.m_Snr)
                .Result() != KVAPI_OK)
            return KVAPI_E_INTERNAL;
        r.SetModCod(key, setting);  // a later duplicate overwrites an earlier one
    }
    return KVAPI_OK;
}

// Fills the record that AllocPars created for the code, so the parameter set must have its type
// before this is called. The reader has to stand on the child element named by DemodParsElement.
KVAPI_RESULT ReadDemodRecord(XmlFormReader& in, KvDemodPars& p)
{
    if (auto* r = p.GetDvbSPars())
        return DemodAttrs(in).Int(L"cr", r->m_CodeRate).Int(L"inv", r->m_SpecInv).Int(L"symb", r->m_SymRate).Result();
    if (auto* r = p.GetQamPars()) {
        // A named object is needed here because the second attribute depends on the value of the
        // first. The test of Result comes before the annex is looked at, so a default annex is not
        // taken for one that was read.
        DemodAttrs a(in);
        a.Int(L"anx", r->m_Annex);
        if (a.Result() == KVAPI_OK && r->m_Annex == 3)
            a.Int(L"il", r->m_Interleaving);
        return a.Int(L"symb", r->m_SymRate).Result();
    }
    if (auto* r = p.GetDvbTPars())
        return DemodAttrs(in)
            .Int(L"cr", r->m_CodeRate)
            .Int(L"bw", r->m_Bandwidth)
            .Int(L"co", r->m_Constellation)
            .Int(L"gu", r->m_Guard)
            .Int(L"il", r->m_Interleaving)
            .Int(L"mode", r->m_TransMode)
            .Result();
    if (auto* r = p.GetAtscPars())
        return DemodAttrs(in).Int(L"co", r->m_Constellation).Result();
    if (auto* r = p.GetDvbT2Pars())
        return DemodAttrs(in).Int(L"bw", r->m_Bandwidth).Int(L"prof", r->m_Profile).Result();
    if (auto* r = p.GetIsdbtPars())
        return DemodAttrs(in).Int(L"bw", r->m_Bandwidth).Int(L"nbseg", r->m_NumSegments).Result();
    if (auto* r = p.GetIqPars())
        return DemodAttrs(in).Int(L"bw", r->m_Bandwidth).Int(L"iqdt", r->m_IqType).Int(L"samp", r->m_SampleRate).Result();
    if (auto* r = p.GetIqTunerPars())
        return ReadDemodIqTuner(in, *r);
    if (auto* r = p.GetDvbS2Pars())
        return ReadDemodDvbS2(in, *r);
    if (auto* r = p.GetDvbC2Pars())
        return DemodAttrs(in).Int(L"bw", r->m_Bandwidth).OptBool(L"sl1p2", r->m_Sl1p2).Result();
    if (auto* r = p.GetAtsc3Pars())
        return DemodAttrs(in).Int(L"bw", r->m_Bandwidth).Bool(L"ainca", r->m_Ainca).Result();
    // FromXml has already refused kinds without an element name, so this is reached only if the Is
    // and Get functions disagree.
    return KVAPI_E_INVALID_MODTYPE;
}

} // namespace

// Writes the code on the root and, for a kind with a record, one child element. The output string
// changes only on success.
KVAPI_RESULT KvDemodPars::ToXml(std::wstring& xml) const
{
    const wchar_t* element = DemodParsElement(*this);
    // A null name is acceptable only for the set without parameters, which is written as a root
    // with "mod" and no child.
    if (element == nullptr && m_ModType != NoParameters)
        return KVAPI_E_INVALID_MODTYPE;
    try {
        XmlFormWriter w(L"KvDemodPars");
        // A set holding IqAlias is written with code 15, so the alias itself does not survive a
        // round trip.
        w.Int(L"mod", m_ModType == IqAlias ? 15 : m_ModType);
        if (element != nullptr) {
            w.Into();
            w.Add(element);
            WriteDemodRecord(w, *this);
        }
        // The text is completed in a local string and then swapped in; the swap needs no memory,
        // so running out of it leaves the caller's string as it was.
        std::wstring text = w.Text();
        xml.swap(text);
        return KVAPI_OK;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

// Drops the old parameters before looking at the text, so a failed read does not bring them back.
// If the failure comes after AllocPars, the set keeps the new type with a partly filled record.
KVAPI_RESULT KvDemodPars::FromXml(const std::wstring& xml)
{
    FreePars();
    try {
        XmlDocument doc;
        if (!XmlFormOpen(doc, xml, L"KvDemodPars"))
            return KVAPI_E_INTERNAL;
        XmlFormReader in(doc);
        int32_t mod = 0;
        if (!in.Int(L"mod", mod))
            return KVAPI_E_INTERNAL;
        // Has to precede DemodParsElement and ReadDemodRecord: the first derives the element name
        // from the type set here, the second fills the record made here.
        if (const KVAPI_RESULT r = AllocPars(mod); r != KVAPI_OK)
            return r;
        if (mod == NoParameters)
            return KVAPI_OK;
        const wchar_t* element = DemodParsElement(*this);
        if (element == nullptr)
            return KVAPI_E_INVALID_MODTYPE;
        if (!in.Into() || !in.Find(element))
            return KVAPI_E_INTERNAL;
        return ReadDemodRecord(in, *this);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

} // namespace Kvapi
