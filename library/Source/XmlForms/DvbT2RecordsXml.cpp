// DVB-T2 layer-1 signalling: P1, L1-pre and L1-post with its RF, PLP and auxiliary loops.
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

// Builds a complete plpl1 element with one PLP held entirely in attributes; DvbT2L1ToXml uses it
// again for the entries of its plps list. Names and value kinds have to match the ReadXmlForm
// overload for KvT2PlpL1, which refuses an element as soon as one attribute cannot be read, so a
// field that is added, renamed or dropped must change on both sides together.
KVAPI_RESULT DvbT2PlpL1ToXml(const KvT2PlpL1& r, std::wstring& text)
{
    XmlFormWriter w(L"plpl1");
    w.Int(L"pid", r.m_PlpId);
    w.Int(L"pt", r.m_PlpType);
    w.Int(L"pl", r.m_PayloadType);
    w.Int(L"ff", r.m_FfFlag);
    w.Int(L"fri", r.m_FirstRfIdx);
    w.Int(L"ffi", r.m_FirstFrameIdx);
    w.Int(L"gid", r.m_GroupId);
    w.Int(L"cr", r.m_Cod);
    w.Int(L"mod", r.m_Mod);
    w.Int(L"rot", r.m_Rotation);
    w.Int(L"fec", r.m_FecType);
    w.Int(L"nb", r.m_NumBlocksMax);
    w.Int(L"fi", r.m_FrameInterval);
    w.Int(L"til", r.m_TimeIlLength);
    w.Int(L"tit", r.m_TimeIlType);
    w.Int(L"af", r.m_InBandAFlag);
    w.Int(L"bf", r.m_InBandBFlag);
    w.Int(L"r1", r.m_Reserved1);
    w.Int(L"pm", r.m_PlpMode);
    w.Int(L"sf", r.m_StaticFlag);
    w.Int(L"spf", r.m_StaticPaddingFlag);
    text = w.Text();
    return KVAPI_OK;
}

// Fills one PLP from the element the reader stands on. The chain stops at the first attribute that
// cannot be read, so a failure leaves the record half new: with "fec" missing, "pid" to "rot" are
// already replaced while "nb" to "spf" keep their former values.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvT2PlpL1& r)
{
    if (!in.Int(L"pid", r.m_PlpId) || !in.Int(L"pt", r.m_PlpType) || !in.Int(L"pl", r.m_PayloadType)
        || !in.Int(L"ff", r.m_FfFlag) || !in.Int(L"fri", r.m_FirstRfIdx) || !in.Int(L"ffi", r.m_FirstFrameIdx)
        || !in.Int(L"gid", r.m_GroupId) || !in.Int(L"cr", r.m_Cod) || !in.Int(L"mod", r.m_Mod)
        || !in.Int(L"rot", r.m_Rotation) || !in.Int(L"fec", r.m_FecType) || !in.Int(L"nb", r.m_NumBlocksMax)
        || !in.Int(L"fi", r.m_FrameInterval) || !in.Int(L"til", r.m_TimeIlLength)
        || !in.Int(L"tit", r.m_TimeIlType) || !in.Int(L"af", r.m_InBandAFlag) || !in.Int(L"bf", r.m_InBandBFlag)
        || !in.Int(L"r1", r.m_Reserved1) || !in.Int(L"pm", r.m_PlpMode) || !in.Int(L"sf", r.m_StaticFlag)
        || !in.Int(L"spf", r.m_StaticPaddingFlag))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

// Entry point for a PLP that stands alone as text. The root name has to stay the one
// DvbT2PlpL1ToXml writes.
KVAPI_RESULT KvT2PlpL1::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"plpl1", *this);
}

// Writes the sections t2p1, t2l1pre and t2l1post as children of t2datal1, and puts the lists rfs,
// plps and auxs inside the last one. The reader searches forward in exactly this sequence, so the
// order of the sections is part of the format.
KVAPI_RESULT DvbT2L1ToXml(const KvT2L1Data& r, std::wstring& text)
{
    XmlFormWriter w(L"t2datal1");
    w.Into();
    const KvT2P1Data& p1 = r.m_P1;
    w.Add(L"t2p1");
    w.Bool(L"vld", p1.m_Valid);
    w.Int(L"fft", p1.m_FftSize);
    w.Int(L"mis", p1.m_Miso);
    w.Int(L"fef", p1.m_Fef);
    w.Int(L"prof", p1.m_Profile);
    // Leaving and entering the root again makes the next section a sibling of this one; an Into
    // alone would nest t2l1pre inside t2p1.
    w.OutOf();
    w.Into();

    const KvT2L1PreData& pre = r.m_L1Pre;
    w.Add(L"t2l1pre");
    w.Bool(L"vld", pre.m_Valid);
    w.Int(L"st", pre.m_Type);
    w.Int(L"bwx", pre.m_BwtExt);
    w.Int(L"s1", pre.m_S1);
    w.Int(L"s2", pre.m_S2);
    w.Int(L"l1rep", pre.m_L1Repetition);
    w.Int(L"gu", pre.m_GuardInterval);
    w.Int(L"pr", pre.m_Papr);
    w.Int(L"mod", pre.m_L1Mod);
    w.Int(L"cr", pre.m_L1Cod);
    w.Int(L"fec", pre.m_L1FecType);
    w.Int(L"psz", pre.m_L1PostSize);
    w.Int(L"isz", pre.m_L1PostInfoSize);
    w.Int(L"pp", pre.m_PilotPattern);
    w.Int(L"txa", pre.m_TxIdAvailability);
    w.Int(L"cid", pre.m_CellId);
    w.Int(L"nw", pre.m_NetworkId);
    w.Int(L"t2", pre.m_T2SystemId);
    w.Int(L"nf", pre.m_NumT2Frames);
    w.Int(L"ns", pre.m_NumDataSymbols);
    w.Int(L"rg", pre.m_RegenFlag);
    w.Int(L"px", pre.m_L1PostExtension);
    w.Int(L"nr", pre.m_NumRf);
    w.Int(L"cri", pre.m_CurrentRfIdx);
    w.Int(L"vs", pre.m_T2Version);
    w.Int(L"sm", pre.m_L1PostScrambled);
    w.Int(L"bl", pre.m_T2BaseLite);
    w.OutOf();
    w.Into();

    const KvT2L1PostData& post = r.m_L1Post;
    w.Add(L"t2l1post");
    w.Bool(L"vld", post.m_Valid);
    w.Int(L"nss", post.m_SubSlicesPerFrame);
    // The two counts "np" and "na" are copied from their own fields, not taken from the sizes of
    // the lists written below.
    w.Int(L"np", post.m_NumPlp);
    w.Int(L"na", post.m_NumAux);
    w.Int(L"ft", post.m_FefType);
    w.Int(L"fl", post.m_FefLength);
    w.Int(L"fi", post.m_FefInterval);
    // The three lists sit one level below t2l1post. Their container elements are written even when
    // a list is empty, because the reader fails if one of them is missing.
    w.Into();
    w.Add(L"rfs");
    w.Into();
    for (const KvT2RfItem& rf : post.m_Rfs) {
        w.Add(L"rf");
        w.Int(L"rfi", rf.m_RfIdx);
        w.Int(L"frq", rf.m_Frequency);
    }
    w.OutOf();
    w.Add(L"plps");
    w.Into();
    // Entries come from DvbT2PlpL1ToXml, so a PLP in this list has the same plpl1 form as one
    // written alone.
    w.AddEntries(post.m_Plps, DvbT2PlpL1ToXml, kXmlFormInsert);
    w.OutOf();
    w.Add(L"auxs");
    w.Into();
    for (const KvT2AuxItem& aux : post.m_Auxs) {
        w.Add(L"aux");
        w.Int(L"at", aux.m_AuxStreamType);
        w.Int(L"ac", aux.m_AuxPrivateConf);
    }
    w.OutOf();
    text = w.Text();
    return KVAPI_OK;
}

// Reads the sections in the order DvbT2L1ToXml writes them and returns at the first one that is
// missing or incomplete. What was read up to then stays in the record, so a caller must not use it
// after a failure.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvT2L1Data& r)
{
    KvT2L1PostData& post = r.m_L1Post;
    // The lists are emptied before the first step that can fail, so entries of an earlier read
    // never mix with the new ones.
    post.m_Rfs.clear();
    post.m_Plps.clear();
    post.m_Auxs.clear();
    if (!in.Into() || !in.Find(L"t2p1"))
        return KVAPI_E_INTERNAL;
    KvT2P1Data& p1 = r.m_P1;
    if (!in.Bool(L"vld", p1.m_Valid) || !in.Int(L"fft", p1.m_FftSize) || !in.Int(L"mis", p1.m_Miso)
        || !in.Int(L"fef", p1.m_Fef) || !in.Int(L"prof", p1.m_Profile))
        return KVAPI_E_INTERNAL;

    // The search goes on from t2p1 at the same level, which is why no OutOf is needed between the
    // sections.
    if (!in.Find(L"t2l1pre"))
        return KVAPI_E_INTERNAL;
    KvT2L1PreData& pre = r.m_L1Pre;
    if (!in.Bool(L"vld", pre.m_Valid) || !in.Int(L"st", pre.m_Type) || !in.Int(L"bwx", pre.m_BwtExt)
        || !in.Int(L"s1", pre.m_S1) || !in.Int(L"s2", pre.m_S2) || !in.Int(L"l1rep", pre.m_L1Repetition)
        || !in.Int(L"gu", pre.m_GuardInterval) || !in.Int(L"pr", pre.m_Papr) || !in.Int(L"mod", pre.m_L1Mod)
        || !in.Int(L"cr", pre.m_L1Cod) || !in.Int(L"fec", pre.m_L1FecType) || !in.Int(L"psz", pre.m_L1PostSize)
        || !in.Int(L"isz", pre.m_L1PostInfoSize) || !in.Int(L"pp", pre.m_PilotPattern)
        || !in.Int(L"txa", pre.m_TxIdAvailability) || !in.Int(L"cid", pre.m_CellId)
        || !in.Int(L"nw", pre.m_NetworkId) || !in.Int(L"t2", pre.m_T2SystemId)
        || !in.Int(L"nf", pre.m_NumT2Frames) || !in.Int(L"ns", pre.m_NumDataSymbols)
        || !in.Int(L"rg", pre.m_RegenFlag) || !in.Int(L"px", pre.m_L1PostExtension) || !in.Int(L"nr", pre.m_NumRf)
        || !in.Int(L"cri", pre.m_CurrentRfIdx) || !in.Int(L"vs", pre.m_T2Version)
        || !in.Int(L"sm", pre.m_L1PostScrambled) || !in.Int(L"bl", pre.m_T2BaseLite))
        return KVAPI_E_INTERNAL;

    if (!in.Find(L"t2l1post"))
        return KVAPI_E_INTERNAL;
    if (!in.Bool(L"vld", post.m_Valid) || !in.Int(L"nss", post.m_SubSlicesPerFrame) || !in.Int(L"np", post.m_NumPlp)
        || !in.Int(L"na", post.m_NumAux) || !in.Int(L"ft", post.m_FefType) || !in.Int(L"fl", post.m_FefLength)
        || !in.Int(L"fi", post.m_FefInterval))
        return KVAPI_E_INTERNAL;

    // One call goes from t2l1post down into rfs. The later lists are siblings of rfs, so an OutOf
    // followed by Find and Into is enough for them.
    if (!in.IntoContainer(L"rfs"))
        return KVAPI_E_INTERNAL;
    // The conditional operator binds more loosely than &&, so an entry counts as read only if both
    // attributes are there.
    KVAPI_RESULT res = in.ReadItems(L"rf", post.m_Rfs, [](XmlFormReader& item, KvT2RfItem& rf) {
        return item.Int(L"rfi", rf.m_RfIdx) && item.Int(L"frq", rf.m_Frequency) ? KVAPI_OK : KVAPI_E_INTERNAL;
    });
    if (KvapiFailed(res))
        return res;
    // Climbs out of rfs; without this the search for plps would run among the rf entries.
    in.OutOf();
    if (!in.Find(L"plps") || !in.Into())
        return KVAPI_E_INTERNAL;
    res = in.ReadItems(L"plpl1", post.m_Plps, [](XmlFormReader& item, KvT2PlpL1& plp) { return ReadXmlForm(item, plp); });
    if (KvapiFailed(res))
        return res;
    in.OutOf();
    if (!in.Find(L"auxs") || !in.Into())
        return KVAPI_E_INTERNAL;
    // The result of the last list is the result of the whole read. No OutOf follows, since nothing
    // is read after it.
    return in.ReadItems(L"aux", post.m_Auxs, [](XmlFormReader& item, KvT2AuxItem& aux) {
        return item.Int(L"at", aux.m_AuxStreamType) && item.Int(L"ac", aux.m_AuxPrivateConf) ? KVAPI_OK
                                                                                           : KVAPI_E_INTERNAL;
    });
}

KVAPI_RESULT KvT2L1Data::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"t2datal1", *this);
}

} // namespace Kvapi
