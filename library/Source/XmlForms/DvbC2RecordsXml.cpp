// DVB-C2 layer-1 part 2 and PLP signalling.
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

// Produces one c2ps element with attributes only. DvbC2PlpSigDataToXml uses it as the converter
// for its list entries, so the root name must match the item name in that record's reader.
KVAPI_RESULT DvbC2PlpSigToXml(const KvC2PlpSig& r, std::wstring& text)
{
    XmlFormWriter w(L"c2ps");
    w.Int(L"pid", r.m_PlpId);
    w.Int(L"fec", r.m_FecType);
    w.Int(L"mod", r.m_Mod);
    w.Int(L"cr", r.m_Cod);
    w.Int(L"hc", r.m_HeaderCounter);
    text = w.Text();
    return KVAPI_OK;
}

// Reads from the element the reader stands on, and fails on the first attribute that cannot be
// read; fields handled before it keep their new values.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2PlpSig& r)
{
    if (!in.Int(L"pid", r.m_PlpId) || !in.Int(L"fec", r.m_FecType) || !in.Int(L"mod", r.m_Mod)
        || !in.Int(L"cr", r.m_Cod) || !in.Int(L"hc", r.m_HeaderCounter))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvC2PlpSig::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"c2ps", *this);
}

// "np" is the record's own m_NumPlp, not the size of m_Plps. Code that fills the record must keep
// the two in step, since neither direction compares them: a count of 3 with two entries is written
// and read back just so.
KVAPI_RESULT DvbC2PlpSigDataToXml(const KvC2PlpSigData& r, std::wstring& text)
{
    XmlFormWriter w(L"c2psd");
    w.Int(L"np", r.m_NumPlp);
    w.Into();
    w.Add(L"plps");
    w.Into();
    w.AddEntries(r.m_Plps, DvbC2PlpSigToXml, kXmlFormInsert);
    w.OutOf();
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2PlpSigData& r)
{
    // Emptied first, so that an early failure does not leave entries from a previous text.
    r.m_Plps.clear();
    if (!in.Int(L"np", r.m_NumPlp))
        return KVAPI_E_INTERNAL;
    // Required even for a record without PLPs; the writer adds the container whatever the size of
    // the list.
    if (!in.IntoContainer(L"plps"))
        return KVAPI_E_INTERNAL;
    return in.ReadItems(L"c2ps", r.m_Plps, [](XmlFormReader& item, KvC2PlpSig& plp) { return ReadXmlForm(item, plp); });
}

KVAPI_RESULT KvC2PlpSigData::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"c2psd", *this);
}

// Shares attribute names such as "pid", "fec", "mod" and "cr" with the c2ps form. The element name
// tells the two apart, so the entries are not interchangeable.
KVAPI_RESULT DvbC2PlpL1Part2ToXml(const KvC2PlpL1P2& r, std::wstring& text)
{
    XmlFormWriter w(L"plpl1p2");
    w.Int(L"pid", r.m_PlpId);
    w.Int(L"bnd", r.m_Bundled);
    w.Int(L"pt", r.m_PlpType);
    w.Int(L"pl", r.m_PayloadType);
    w.Int(L"gid", r.m_GroupId);
    w.Int(L"st", r.m_Start);
    w.Int(L"fec", r.m_FecType);
    w.Int(L"mod", r.m_Mod);
    w.Int(L"cr", r.m_Cod);
    w.Int(L"rp", r.m_Reprocessing);
    w.Int(L"tsid", r.m_TsId);
    w.Int(L"onw", r.m_OrigNetworkId);
    text = w.Text();
    return KVAPI_OK;
}

// All fields go through Int, m_Bundled included, as they do in the writer; a switch to Bool would
// have to be made on both sides.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2PlpL1P2& r)
{
    if (!in.Int(L"pid", r.m_PlpId) || !in.Int(L"bnd", r.m_Bundled) || !in.Int(L"pt", r.m_PlpType)
        || !in.Int(L"pl", r.m_PayloadType) || !in.Int(L"gid", r.m_GroupId) || !in.Int(L"st", r.m_Start)
        || !in.Int(L"fec", r.m_FecType) || !in.Int(L"mod", r.m_Mod) || !in.Int(L"cr", r.m_Cod)
        || !in.Int(L"rp", r.m_Reprocessing) || !in.Int(L"tsid", r.m_TsId) || !in.Int(L"onw", r.m_OrigNetworkId))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvC2PlpL1P2::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"plpl1p2", *this);
}

// One data slice with its PLPs. The container is called plps as in the c2psd form, but its entries
// are plpl1p2 elements. "np" is again the stored count and is independent of the list.
KVAPI_RESULT DvbC2DsliceL1Part2ToXml(const KvC2DataSlice& r, std::wstring& text)
{
    XmlFormWriter w(L"dsl1p2");
    w.Int(L"did", r.m_Id);
    w.Int(L"tu", r.m_TunePos);
    w.Int(L"ol", r.m_OffsetLeft);
    w.Int(L"or", r.m_OffsetRight);
    w.Int(L"ti", r.m_TiDepth);
    w.Int(L"dt", r.m_Type);
    w.Int(L"fhd", r.m_FecHeaderType);
    w.Int(L"cc", r.m_ConstConf);
    w.Int(L"ln", r.m_LeftNotch);
    w.Int(L"np", r.m_NumPlp);
    // The slice attributes end here: after the Add that follows, Int would write to the container
    // instead of dsl1p2.
    w.Into();
    w.Add(L"plps");
    w.Into();
    w.AddEntries(r.m_Plps, DvbC2PlpL1Part2ToXml, kXmlFormInsert);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2DataSlice& r)
{
    r.m_Plps.clear();
    if (!in.Int(L"did", r.m_Id) || !in.Int(L"tu", r.m_TunePos) || !in.Int(L"ol", r.m_OffsetLeft)
        || !in.Int(L"or", r.m_OffsetRight) || !in.Int(L"ti", r.m_TiDepth) || !in.Int(L"dt", r.m_Type)
        || !in.Int(L"fhd", r.m_FecHeaderType) || !in.Int(L"cc", r.m_ConstConf) || !in.Int(L"ln", r.m_LeftNotch)
        || !in.Int(L"np", r.m_NumPlp))
        return KVAPI_E_INTERNAL;
    if (!in.IntoContainer(L"plps"))
        return KVAPI_E_INTERNAL;
    // The item name must be the root name used by DvbC2PlpL1Part2ToXml. The lambda selects the
    // KvC2PlpL1P2 overload of ReadXmlForm.
    return in.ReadItems(L"plpl1p2", r.m_Plps,
                        [](XmlFormReader& item, KvC2PlpL1P2& plp) { return ReadXmlForm(item, plp); });
}

KVAPI_RESULT KvC2DataSlice::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"dsl1p2", *this);
}

KVAPI_RESULT DvbC2L1Part2ToXml(const KvC2L1Part2Data& r, std::wstring& text)
{
    // "nn" before "rt": the service's order, not the record's
    XmlFormWriter w(L"c2l1p2");
    w.Int(L"nw", r.m_NetworkId);
    w.Int(L"c2", r.m_C2SystemId);
    w.Int(L"sf", r.m_StartFrequency);
    w.Int(L"bw", r.m_C2Bandwidth);
    w.Int(L"gu", r.m_GuardInterval);
    w.Int(L"fl", r.m_C2FrameLength);
    w.Int(L"ch", r.m_ChangeCounter);
    // "nn" and "nd" come from stored counts and are not derived from m_Notches and m_DSlices,
    // whose real sizes show only in the two lists below.
    w.Int(L"nn", r.m_NumNotch);
    w.Int(L"rt", r.m_ReservedTone);
    w.Int(L"nd", r.m_NumDSlice);
    w.Into();
    w.Add(L"dss");
    w.Into();
    w.AddEntries(r.m_DSlices, DvbC2DsliceL1Part2ToXml, kXmlFormInsert);
    // Leaves dss so that nos becomes its sibling, the place where the reader looks after its own
    // OutOf.
    w.OutOf();
    w.Add(L"nos");
    w.Into();
    // Notches have no converter of their own; each is written in place as a "no" element, and its
    // attributes must directly follow the Add.
    for (const KvC2Notch& notch : r.m_Notches) {
        w.Add(L"no");
        // "nos" is used twice: as the container element and as the start attribute of each notch.
        // The reader keeps to the same double use.
        w.Int(L"nos", notch.m_Start);
        w.Int(L"now", notch.m_Width);
    }
    w.OutOf();
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2L1Part2Data& r)
{
    // Both lists are emptied before the first read, so a failure in the slices cannot leave old
    // notches behind.
    r.m_DSlices.clear();
    r.m_Notches.clear();
    if (!in.Int(L"nw", r.m_NetworkId) || !in.Int(L"c2", r.m_C2SystemId) || !in.Int(L"sf", r.m_StartFrequency)
        || !in.Int(L"bw", r.m_C2Bandwidth) || !in.Int(L"gu", r.m_GuardInterval)
        || !in.Int(L"fl", r.m_C2FrameLength) || !in.Int(L"ch", r.m_ChangeCounter) || !in.Int(L"nn", r.m_NumNotch)
        || !in.Int(L"rt", r.m_ReservedTone) || !in.Int(L"nd", r.m_NumDSlice))
        return KVAPI_E_INTERNAL;
    if (!in.IntoContainer(L"dss"))
        return KVAPI_E_INTERNAL;
    // The result is kept and checked instead of returned at once, because the notch list still has
    // to be read after the slices.
    const KVAPI_RESULT slices = in.ReadItems(
        L"dsl1p2", r.m_DSlices, [](XmlFormReader& item, KvC2DataSlice& slice) { return ReadXmlForm(item, slice); });
    if (KvapiFailed(slices))
        return slices;
    // Steps out of dss; otherwise the search for nos would run inside the slice container.
    in.OutOf();
    if (!in.Find(L"nos") || !in.Into())
        return KVAPI_E_INTERNAL;
    return in.ReadItems(L"no", r.m_Notches, [](XmlFormReader& item, KvC2Notch& notch) {
        // The && binds more tightly than the ?:, so a notch gives KVAPI_OK only if both start and
        // width were read.
        return item.Int(L"nos", notch.m_Start) && item.Int(L"now", notch.m_Width) ? KVAPI_OK : KVAPI_E_INTERNAL;
    });
}

KVAPI_RESULT KvC2L1Part2Data::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"c2l1p2", *this);
}

} // namespace Kvapi
