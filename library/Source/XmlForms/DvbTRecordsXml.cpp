// DVB-T TPS, mode adaptation, FEC block counts and ISDB-T parameters.
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

// Writes the TPS fields as attributes of one flat element. KvStatistic::ToXml inserts the same
// text as a child element, so a change here also changes the form of a statistic that carries a
// TPS record.
KVAPI_RESULT DvbTTpsToXml(const KvTpsInfo& r, std::wstring& text)
{
    XmlFormWriter w(L"ttpsinfo");
    w.Int(L"leni", r.m_LengthIndicator);
    w.Int(L"con", r.m_Constellation);
    w.Int(L"hpcr", r.m_HpCodeRate);
    w.Int(L"lpcr", r.m_LpCodeRate);
    w.Int(L"grd", r.m_Guard);
    w.Int(L"il", r.m_Interleaving);
    w.Int(L"mod", r.m_Mode);
    w.Int(L"hier", r.m_Hierarchy);
    w.Int(L"cid", r.m_CellId);
    w.Int(L"hps", r.m_HpDvbH);
    w.Int(L"lps", r.m_LpDvbH);
    w.Int(L"odd", r.m_OddBits);
    w.Int(L"even", r.m_EvenBits);
    text = w.Text();
    return KVAPI_OK;
}

// Serves both KvTpsInfo::FromXml and the statistic reader, which calls it with the reader already
// on the ttpsinfo element. All thirteen attributes are required; after a failure the fields read
// before the gap hold new values.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvTpsInfo& r)
{
    if (!in.Int(L"leni", r.m_LengthIndicator) || !in.Int(L"con", r.m_Constellation)
        || !in.Int(L"hpcr", r.m_HpCodeRate) || !in.Int(L"lpcr", r.m_LpCodeRate) || !in.Int(L"grd", r.m_Guard)
        || !in.Int(L"il", r.m_Interleaving) || !in.Int(L"mod", r.m_Mode) || !in.Int(L"hier", r.m_Hierarchy)
        || !in.Int(L"cid", r.m_CellId) || !in.Int(L"hps", r.m_HpDvbH) || !in.Int(L"lps", r.m_LpDvbH)
        || !in.Int(L"odd", r.m_OddBits) || !in.Int(L"even", r.m_EvenBits))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvTpsInfo::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"ttpsinfo", *this);
}

// "hem" and "npd" are written as booleans and the other four as integers; the reader has to use
// the same kinds.
KVAPI_RESULT T2C2ModeAdaptToXml(const KvModAdaptData& r, std::wstring& text)
{
    XmlFormWriter w(L"t2c2madata");
    w.Bool(L"hem", r.m_Hem);
    w.Bool(L"npd", r.m_Npd);
    w.Int(L"issy", r.m_Issy);
    w.Int(L"bfs", r.m_Bufs);
    w.Int(L"to", r.m_Tto);
    w.Int(L"bufstat", r.m_BufStat);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvModAdaptData& r)
{
    if (!in.Bool(L"hem", r.m_Hem) || !in.Bool(L"npd", r.m_Npd) || !in.Int(L"issy", r.m_Issy)
        || !in.Int(L"bfs", r.m_Bufs) || !in.Int(L"to", r.m_Tto) || !in.Int(L"bufstat", r.m_BufStat))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvModAdaptData::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"t2c2madata", *this);
}

// Neither direction compares the three block counts with one another; they travel as they stand.
KVAPI_RESULT PlpNumBlocksToXml(const KvPlpNumBlocks& r, std::wstring& text)
{
    XmlFormWriter w(L"t2plpblocks");
    w.Int(L"nb", r.m_NumBlocks);
    w.Int(L"nbmin", r.m_NumBlocksMin);
    w.Int(L"nbmax", r.m_NumBlocksMax);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvPlpNumBlocks& r)
{
    if (!in.Int(L"nb", r.m_NumBlocks) || !in.Int(L"nbmin", r.m_NumBlocksMin)
        || !in.Int(L"nbmax", r.m_NumBlocksMax))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvPlpNumBlocks::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"t2plpblocks", *this);
}

// Gives one layer as an element of its own, which IsdbtParsToXml gathers under "layers".
KVAPI_RESULT IsdbtLayerToXml(const KvIsdbtLayer& r, std::wstring& text)
{
    XmlFormWriter w(L"isdbtlay");
    w.Int(L"segm", r.m_Segments);
    w.Int(L"mod", r.m_Mod);
    w.Int(L"cr", r.m_CodeRate);
    w.Int(L"ti", r.m_TimeInterleaving);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvIsdbtLayer& r)
{
    if (!in.Int(L"segm", r.m_Segments) || !in.Int(L"mod", r.m_Mod) || !in.Int(L"cr", r.m_CodeRate)
        || !in.Int(L"ti", r.m_TimeInterleaving))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvIsdbtLayer::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"isdbtlay", *this);
}

// Writes the common parameters as root attributes and the layers one level deeper, inside a
// "layers" container.
KVAPI_RESULT IsdbtParsToXml(const KvIsdbtParamData& r, std::wstring& text)
{
    XmlFormWriter w(L"isdbtpars");
    w.Int(L"bt", r.m_BroadcastType);
    w.Int(L"tm", r.m_Mode);
    w.Int(L"gi", r.m_GuardInterval);
    w.Int(L"prx", r.m_PartialReception);
    // The root's attributes have to be complete before this step, because attributes go to the
    // element added last and that is "layers" from here on.
    w.Into();
    w.Add(L"layers");
    w.Into();
    std::wstring layer;
    // Slots are written in array order, unused ones included, and carry no index. The reader
    // assigns by position: the first isdbtlay element goes to slot 0, the second to slot 1.
    for (const KvIsdbtLayer& l : r.m_Layers) {
        IsdbtLayerToXml(l, layer);
        w.AddSubDocument(layer, kXmlFormAppend);
    }
    text = w.Text();
    return KVAPI_OK;
}

// Requires the four root attributes and the container, but accepts fewer layers than there are
// slots. With two isdbtlay elements, slots 0 and 1 are replaced and the loop ends at the third
// search. Elements beyond the last slot are not looked at.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvIsdbtParamData& r)
{
    if (!in.Int(L"bt", r.m_BroadcastType) || !in.Int(L"tm", r.m_Mode) || !in.Int(L"gi", r.m_GuardInterval)
        || !in.Int(L"prx", r.m_PartialReception))
        return KVAPI_E_INTERNAL;
    if (!in.IntoContainer(L"layers"))
        return KVAPI_E_INTERNAL;
    // at most three layers; slots without a layer keep what they held
    for (KvIsdbtLayer& slot : r.m_Layers) {
        if (!in.Find(L"isdbtlay"))
            break;
        // Reading into a local layer keeps a slot whole: if an attribute is missing, the slot is
        // not touched, though earlier slots have already been replaced.
        KvIsdbtLayer layer;
        const KVAPI_RESULT res = in.ReadHere([&](XmlFormReader& item) { return ReadXmlForm(item, layer); });
        if (KvapiFailed(res))
            return res;
        slot = layer;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvIsdbtParamData::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"isdbtpars", *this);
}

} // namespace Kvapi
