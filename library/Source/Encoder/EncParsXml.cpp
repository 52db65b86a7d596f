/*
 * Writes the encoder parameter records to XML and reads them back, with a writer and a reader for
 * each record. They all share the one cursor of m_Doc: a writer opens its element, adds the fields
 * and steps out, and a reader finds its element, enters it, picks out the fields and steps out.
 * Searches run forward from the cursor, so a reader asks for fields in the order the writer puts
 * them. A field that is absent leaves the record's value alone. ToXml and FromXml at the end run
 * this over a scratch document made for each call.
 */
#include "Encoder/EncParsXml.h"

#include <algorithm>

#include "Encoder/EncParsNames.h"
#include "Xml/XmlValues.h"

namespace Kvapi {

// ---- writing

void EncParsXml::Begin(const std::wstring& name)
{
    m_Doc.AddElement(name.c_str(), nullptr, 0);
    // Moves the cursor inside the new element so that the fields added next become its children.
    // Each Begin needs an End, or the siblings that follow would land one level too deep.
    m_Doc.IntoElement();
}

// Steps back to the parent so that the caller's next field goes beside this record. The result is
// always KVAPI_OK, which is why the outer writers do not look at what the nested ones return.
KVAPI_RESULT EncParsXml::End()
{
    m_Doc.OutOfElement();
    return KVAPI_OK;
}

void EncParsXml::Add(const wchar_t* name, const std::wstring& text)
{
    m_Doc.AddElement(name, text.c_str(), 0);
}

void EncParsXml::AddInt(const wchar_t* name, int value)
{
    Add(name, XmlWriteInt(m_Doc, value));
}

void EncParsXml::AddBool(const wchar_t* name, bool value)
{
    Add(name, XmlWriteBool(m_Doc, value));
}

void EncParsXml::AddDouble(const wchar_t* name, double value)
{
    Add(name, XmlWriteDouble(m_Doc, value));
}

void EncParsXml::AddName(const wchar_t* name, const EncNameTable& table, int value)
{
    // A number the table does not list is written as digits, so the element is present in either
    // case.
    Add(name, EncValueToName(table, value));
}

// EncType goes first because ReadEncPars passes it to SetEncType before filling anything else.
// AudPars is repeated once per record without an index, so a record's place is carried only by the
// order of the elements.
KVAPI_RESULT EncParsXml::WriteEncPars(const std::wstring& name, const KvEncPars& p)
{
    Begin(name);
    AddInt(L"EncType", p.m_EncType);
    AddInt(L"SourcePort", p.m_SourcePort);
    WriteMuxPars(L"MuxPars", p.m_MuxPars);
    WriteVidPars(L"VidPars", p.m_VidPars);
    WriteAncPars(L"AncPars", p.m_AncPars);
    for (const KvEncAudPars& a : p.m_AudPars)
        WriteAudPars(L"AudPars", a);
    return End();
}

// Has its own EncType besides that of the enclosing record, since ReadMuxPars reads and checks it
// separately. The AudEsPars elements stand before the three intervals, where the reader looks for
// them.
KVAPI_RESULT EncParsXml::WriteMuxPars(const std::wstring& name, const KvEncMuxPars& p)
{
    Begin(name);
    AddInt(L"EncType", p.m_EncType);
    AddInt(L"Bitrate", p.m_Bitrate);
    AddInt(L"TsId", p.m_TsId);
    AddInt(L"PcrPid", p.m_PcrPid);
    AddInt(L"PmtPid", p.m_PmtPid);
    WriteEsPars(L"VidEsPars", p.m_VidEsPars);
    for (const KvEncEsPars& es : p.m_AudEsPars)
        WriteEsPars(L"AudEsPars", es);
    AddInt(L"PatInterval", p.m_PatInterval);
    AddInt(L"PmtInterval", p.m_PmtInterval);
    AddInt(L"PcrInterval", p.m_PcrInterval);
    return End();
}

KVAPI_RESULT EncParsXml::WriteEsPars(const std::wstring& name, const KvEncEsPars& p)
{
    Begin(name);
    AddInt(L"Pid", p.m_Pid);
    AddInt(L"StreamId", p.m_StreamId);
    return End();
}

// The codec block is called Pars for MPEG-2 and H.264 alike, and only VidEncStd tells the reader
// which of the two it holds.
KVAPI_RESULT EncParsXml::WriteVidPars(const std::wstring& name, const KvEncVidPars& p)
{
    Begin(name);
    AddInt(L"EncType", p.m_EncType);
    AddName(L"VidStd", kEncVidStdNames, p.m_VidStd);
    AddName(L"VidEncStd", kEncVidEncStdNames, p.m_VidEncStd);
    AddName(L"AspectRatio", kEncAspectRatioNames, p.m_AspectRatio);
    AddBool(L"Dithering", p.m_Dithering);
    AddInt(L"HorResolutionRescaled", p.m_HorResolutionRescaled);
    AddName(L"InpLossImage", kEncInpLossImageNames, p.m_InpLossImage);
    AddBool(L"InvTelecineDetect", p.m_InvTelecineDetect);
    AddInt(L"PixelDepth", p.m_PixelDepth);
    AddName(L"UvSampling", kEncUvSamplingNames, p.m_UvSampling);
    AddInt(L"EndToEndDelay", p.m_EndToEndDelay);
    // At most one block is written, and MPEG-2 is asked for first. A record that offers neither
    // gets no Pars element, which ReadVidPars accepts only when VidEncStd names neither of these
    // codecs.
    if (const KvEncVidParsMp2V* mp2v = p.Mp2VPars())
        WriteMp2VPars(L"Pars", *mp2v);
    else if (const KvEncVidParsH264* h264 = p.H264Pars())
        WriteH264Pars(L"Pars", *h264);
    return End();
}

// ReadMp2VPars asks for these fields in the same order, so a new field belongs at the same place
// in both methods. The same holds for the other writer and reader pairs.
KVAPI_RESULT EncParsXml::WriteMp2VPars(const std::wstring& name, const KvEncVidParsMp2V& p)
{
    Begin(name);
    AddName(L"Profile", kEncMp2VProfileNames, p.m_Profile);
    AddName(L"Level", kEncMp2VLevelNames, p.m_Level);
    AddInt(L"Bitrate", p.m_Bitrate);
    AddInt(L"VbvDelayMax", p.m_VbvDelayMax);
    AddBool(L"ClosedGop", p.m_ClosedGop);
    AddInt(L"GopSize", p.m_GopSize);
    AddInt(L"GopNumBPictures", p.m_GopNumBPictures);
    AddBool(L"AlternateScan", p.m_AlternateScan);
    AddInt(L"IntraDcPrecision", p.m_IntraDcPrecision);
    AddName(L"IntraVlcFmt", kEncIntraVlcFmtNames, p.m_IntraVlcFmt);
    AddName(L"QScaleType", kEncQScaleTypeNames, p.m_QScaleType);
    AddBool(L"LowDelayFlag", p.m_LowDelayFlag);
    AddBool(L"AdaptiveQuantization", p.m_AdaptiveQuantization);
    AddInt(L"IdrFrequency", p.m_IdrFrequency);
    AddInt(L"QuantizationTable", p.m_QuantizationTable);
    return End();
}

KVAPI_RESULT EncParsXml::WriteH264Pars(const std::wstring& name, const KvEncVidParsH264& p)
{
    Begin(name);
    AddName(L"Profile", kEncH264ProfileNames, p.m_Profile);
    AddName(L"Level", kEncH264LevelNames, p.m_Level);
    AddInt(L"Bitrate", p.m_Bitrate);
    AddInt(L"VbvDelayMax", p.m_VbvDelayMax);
    AddBool(L"ClosedGop", p.m_ClosedGop);
    AddInt(L"GopSize", p.m_GopSize);
    AddInt(L"GopNumBPictures", p.m_GopNumBPictures);
    AddBool(L"Transform8x8", p.m_Transform8x8);
    AddBool(L"Cabac", p.m_Cabac);
    AddBool(L"AdaptiveQuantization", p.m_AdaptiveQuantization);
    AddBool(L"ChromaScalingList", p.m_ChromaScalingList);
    AddName(L"CodingMode", kEncCodingModeNames, p.m_CodingMode);
    AddInt(L"IdrFrequency", p.m_IdrFrequency);
    AddBool(L"IntraScoreAvg", p.m_IntraScoreAvg);
    AddInt(L"QuantizationTable", p.m_QuantizationTable);
    AddBool(L"WeightedPrediction", p.m_WeightedPrediction);
    return End();
}

KVAPI_RESULT EncParsXml::WriteAncPars(const std::wstring& name, const KvEncAncPars& p)
{
    Begin(name);
    AddInt(L"EncType", p.m_EncType);
    AddName(L"AfdBarMode", kEncAfdBarModeNames, p.m_AfdBarMode);
    AddName(L"CcMode", kEncCcModeNames, p.m_CcMode);
    AddName(L"CcSource", kEncCcSourceNames, p.m_CcSource);
    AddName(L"VbiFormat", kEncVbiFormatNames, p.m_VbiFormat);
    AddBool(L"VideoIndex", p.m_VideoIndex);
    AddBool(L"Vitc", p.m_Vitc);
    return End();
}

KVAPI_RESULT EncParsXml::WriteAudPars(const std::wstring& name, const KvEncAudPars& p)
{
    Begin(name);
    AddInt(L"EncType", p.m_EncType);
    AddName(L"AudEncStd", kEncAudEncStdNames, p.m_AudEncStd);
    AddName(L"AudServiceType", kEncAudServiceTypeNames, p.m_AudServiceType);
    AddBool(L"Enable", p.m_Enable);
    // One element per channel: channels 0 and 1 give two AudChans elements. An empty list gives
    // none, and ReadAudPars then ends with an empty list too.
    for (int c : p.m_AudChans)
        AddInt(L"AudChans", c);
    AddInt(L"Bitrate", p.m_Bitrate);
    AddInt(L"Delay", p.m_Delay);
    AddInt(L"SampleRate", p.m_SampleRate);
    AddBool(L"AlignedPes", p.m_AlignedPes);
    AddBool(L"VolumeAdjust", p.m_VolumeAdjust);
    AddDouble(L"VolumeAdjustdB", p.m_VolumeAdjustdB);
    // Passthrough audio is written without codec settings, and ReadAudPars stops at the same
    // condition. The two tests must agree, or the reader would look for a Pars element that was
    // not written and answer KVAPI_E_XML_ELEM.
    if (p.m_AudServiceType != KvEncAudPars::SVC_PASSTHROUGH) {
        if (const KvEncAudParsAac* aac = p.AacPars())
            WriteAacPars(L"Pars", *aac);
        else if (const KvEncAudParsAc3* ac3 = p.Ac3Pars())
            WriteAc3Pars(L"Pars", *ac3);
        else if (const KvEncAudParsMp1LII* mpa = p.Mp1LIIPars())
            WriteMp1LIIPars(L"Pars", *mpa);
        else if (const KvEncAudParsPcm* pcm = p.PcmPars())
            WritePcmPars(L"Pars", *pcm);
    }
    return End();
}

KVAPI_RESULT EncParsXml::WriteAacPars(const std::wstring& name, const KvEncAudParsAac& p)
{
    Begin(name);
    AddName(L"ContainerFormat", kEncAacContainerFormatNames, p.m_ContainerFormat);
    AddName(L"Profile", kEncAacProfileNames, p.m_Profile);
    AddBool(L"Crc", p.m_Crc);
    AddName(L"Version", kEncAacVersionNames, p.m_Version);
    AddBool(L"LowLoad", p.m_LowLoad);
    return End();
}

// No AC-3 field goes through a name table; the coded settings appear in the XML as their plain
// numbers.
KVAPI_RESULT EncParsXml::WriteAc3Pars(const std::wstring& name, const KvEncAudParsAc3& p)
{
    Begin(name);
    AddBool(L"LfeOn", p.m_LfeOn);
    AddBool(L"LfeLpfOn", p.m_LfeLpfOn);
    AddBool(L"DynRangeCtrl1", p.m_DynRangeCtrl1);
    AddBool(L"DynRangeCtrl2", p.m_DynRangeCtrl2);
    AddBool(L"SurDelay", p.m_SurDelay);
    AddInt(L"DialNorm", p.m_DialNorm);
    AddBool(L"HpFOn", p.m_HpFOn);
    AddInt(L"CompChar", p.m_CompChar);
    AddInt(L"DComp", p.m_DComp);
    AddInt(L"D2Comp", p.m_D2Comp);
    AddInt(L"CComp", p.m_CComp);
    AddInt(L"C2Comp", p.m_C2Comp);
    AddBool(L"RfPremphOn", p.m_RfPremphOn);
    AddBool(L"BwLpfOn", p.m_BwLpfOn);
    AddBool(L"Sur90On", p.m_Sur90On);
    AddBool(L"XbsiE", p.m_XbsiE);
    AddInt(L"DHeadPhonMod", p.m_DHeadPhonMod);
    AddInt(L"AdConvTyp", p.m_AdConvTyp);
    AddInt(L"MixLevel", p.m_MixLevel);
    AddBool(L"CopyrightB", p.m_CopyrightB);
    AddBool(L"OrigBs", p.m_OrigBs);
    AddInt(L"BsMod", p.m_BsMod);
    AddInt(L"RoomTyp", p.m_RoomTyp);
    AddInt(L"DSurMod", p.m_DSurMod);
    AddBool(L"AdvDrc", p.m_AdvDrc);
    AddInt(L"CMixLev", p.m_CMixLev);
    AddInt(L"SurMixLev", p.m_SurMixLev);
    AddInt(L"DMixMod", p.m_DMixMod);
    AddInt(L"LtrtCMixLev", p.m_LtrtCMixLev);
    AddInt(L"LtrtSurMixLev", p.m_LtrtSurMixLev);
    AddInt(L"LoroCMixLev", p.m_LoroCMixLev);
    AddInt(L"LoroSurMixLev", p.m_LoroSurMixLev);
    AddInt(L"DSurExMod", p.m_DSurExMod);
    AddBool(L"SurAtton", p.m_SurAtton);
    AddBool(L"AudProdIE", p.m_AudProdIE);
    return End();
}

KVAPI_RESULT EncParsXml::WriteMp1LIIPars(const std::wstring& name, const KvEncAudParsMp1LII& p)
{
    Begin(name);
    AddBool(L"Crc", p.m_Crc);
    return End();
}

KVAPI_RESULT EncParsXml::WritePcmPars(const std::wstring& name, const KvEncAudParsPcm& p)
{
    Begin(name);
    AddInt(L"BitPerSample", p.m_BitPerSample);
    return End();
}

// ---- reading

bool EncParsXml::Enter(const std::wstring& name)
{
    // IntoElement is tried only once the element is found. When this answers false nothing was
    // entered, so the readers return at once without calling Leave.
    return m_Doc.FindElement(name.c_str()) && m_Doc.IntoElement();
}

// Steps out and passes the result through, so that an exit after a successful Enter is a single
// return statement. An exit that skipped it would leave the cursor inside the child, and the
// parent's next search would run among the wrong elements.
KVAPI_RESULT EncParsXml::Leave(KVAPI_RESULT result)
{
    m_Doc.OutOfElement();
    return result;
}

bool EncParsXml::Find(const wchar_t* name, std::wstring& text)
{
    if (!m_Doc.FindElement(name))
        return false;
    // The main position is the element just found. When nothing is found, text stays as the caller
    // had it.
    text = m_Doc.GetData(m_Doc.GetMainPos());
    return true;
}

void EncParsXml::ReadInt(const wchar_t* name, int& value)
{
    std::wstring text;
    // An absent element leaves value untouched, so whatever the caller put there serves as the
    // default. The bool, double and name readers follow the same rule.
    if (Find(name, text))
        XmlReadInt(m_Doc, text, value);
}

void EncParsXml::ReadBool(const wchar_t* name, bool& value)
{
    std::wstring text;
    if (Find(name, text))
        XmlReadBool(m_Doc, text, value);
}

void EncParsXml::ReadDouble(const wchar_t* name, double& value)
{
    std::wstring text;
    if (Find(name, text))
        XmlReadDouble(m_Doc, text, value);
}

void EncParsXml::ReadName(const wchar_t* name, const EncNameTable& table, int& value)
{
    std::wstring text;
    // Absent and unknown are different cases: an absent element keeps the old value, while a name
    // without a row replaces it with the table's default. A misspelt CodingMode, for instance,
    // becomes 3, CM_MBAFF.
    if (Find(name, text))
        value = EncNameToValue(table, text);
}

// Counts the elements of this name from the cursor onwards by stepping through them until the
// search fails. The position is saved first and restored afterwards, because the caller goes on to
// read those same elements from the first one.
int EncParsXml::CountFollowing(const wchar_t* name)
{
    m_Doc.SavePosition(L"", 0);
    int count = 0;
    while (m_Doc.FindElement(name))
        ++count;
    m_Doc.RestorePosition(L"", 0);
    return count;
}

KVAPI_RESULT EncParsXml::ReadEncPars(const std::wstring& text, const std::wstring& name, KvEncPars& p)
{
    // Failures up to the first Enter return directly, since no element has been entered that Leave
    // could step out of.
    if (!m_Doc.SetDocument(text))
        return KVAPI_E_XML_SYNTAX;
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    // Starts at -1 and not at the record's present type, so a document without EncType does not
    // silently keep the old one; SetEncType gets -1 to judge.
    int encType = -1;
    ReadInt(L"EncType", encType);
    if (auto r = p.SetEncType(encType); r != KVAPI_OK)
        return Leave(r);
    ReadInt(L"SourcePort", p.m_SourcePort);
    if (auto r = ReadMuxPars(L"MuxPars", p.m_MuxPars); r != KVAPI_OK)
        return Leave(r);
    if (auto r = ReadVidPars(L"VidPars", p.m_VidPars); r != KVAPI_OK)
        return Leave(r);
    if (auto r = ReadAncPars(L"AncPars", p.m_AncPars); r != KVAPI_OK)
        return Leave(r);
    // The record's list sets the upper limit and does not grow. With four records, a document with
    // six AudPars fills four and ignores two, while one with two fills the first two and leaves
    // the others as they were.
    const size_t count = std::min(static_cast<size_t>(CountFollowing(L"AudPars")), p.m_AudPars.size());
    for (size_t i = 0; i < count; ++i)
        if (auto r = ReadAudPars(L"AudPars", p.m_AudPars[i]); r != KVAPI_OK)
            return Leave(r);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadMuxPars(const std::wstring& name, KvEncMuxPars& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    int encType = -1;
    ReadInt(L"EncType", encType);
    // Stored before the check, so a refused type remains in the record when KVAPI_E_INVALID_ARG is
    // returned.
    p.m_EncType = encType;
    if (!KvEncParsBase::IsEncType(encType))
        return Leave(KVAPI_E_INVALID_ARG);
    // Has to come before the AudEsPars loop, which fills the list that this reset leaves behind
    // and takes its limit from that list's size.
    p.ResetAudEsPars();
    ReadInt(L"Bitrate", p.m_Bitrate);
    ReadInt(L"TsId", p.m_TsId);
    ReadInt(L"PcrPid", p.m_PcrPid);
    ReadInt(L"PmtPid", p.m_PmtPid);
    if (auto r = ReadEsPars(L"VidEsPars", p.m_VidEsPars); r != KVAPI_OK)
        return Leave(r);
    const size_t count = std::min(static_cast<size_t>(CountFollowing(L"AudEsPars")), p.m_AudEsPars.size());
    for (size_t i = 0; i < count; ++i)
        if (auto r = ReadEsPars(L"AudEsPars", p.m_AudEsPars[i]); r != KVAPI_OK)
            return Leave(r);
    ReadInt(L"PatInterval", p.m_PatInterval);
    ReadInt(L"PmtInterval", p.m_PmtInterval);
    ReadInt(L"PcrInterval", p.m_PcrInterval);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadEsPars(const std::wstring& name, KvEncEsPars& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadInt(L"Pid", p.m_Pid);
    ReadInt(L"StreamId", p.m_StreamId);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadVidPars(const std::wstring& name, KvEncVidPars& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    int encType = -1;
    ReadInt(L"EncType", encType);
    if (auto r = p.SetEncType(encType); r != KVAPI_OK)
        return Leave(r);
    ReadName(L"VidStd", kEncVidStdNames, p.m_VidStd);
    // Stays 0 when the element is absent. SetVidEncStd is then not called and no Pars block is
    // looked for, so the record keeps its present codec.
    int vidEncStd = 0;
    std::wstring text;
    if (Find(L"VidEncStd", text)) {
        // Text that matches no name becomes 3, KV_VIDENCSTD_H265, and goes to SetVidEncStd as
        // such; if that is accepted, no Pars block is read either.
        vidEncStd = EncNameToValue(kEncVidEncStdNames, text);
        if (auto r = p.SetVidEncStd(vidEncStd); r != KVAPI_OK)
            return Leave(r);
    }

    // Profile and level first, so that their defaults come before the document's fields.
    // A refused pair does not end the reading: the record's own values follow below.
    if (vidEncStd == KvEncVidPars::KV_VIDENCSTD_MP2V || vidEncStd == KvEncVidPars::KV_VIDENCSTD_H264) {
        // Pars stands behind fields that are still to be read, and the search only runs forward.
        // The cursor is therefore saved before looking ahead and put back afterwards; without
        // that, AspectRatio to EndToEndDelay would be searched for behind Pars.
        m_Doc.SavePosition(L"", 0);
        KVAPI_RESULT r = KVAPI_OK;
        if (const KvEncVidParsMp2V* mp2v = p.Mp2VPars(); vidEncStd == KvEncVidPars::KV_VIDENCSTD_MP2V) {
            // The record's present pair is the fallback for whichever of the two the document
            // omits, or 0 and 0 when the record has no MPEG-2 block.
            int profile = mp2v ? mp2v->m_Profile : 0, level = mp2v ? mp2v->m_Level : 0;
            r = ReadMp2VProfileLevel(L"Pars", profile, level);
            if (r == KVAPI_OK)
                p.SetMp2VProfileLevel(profile, level);
        } else {
            const KvEncVidParsH264* h264 = p.H264Pars();
            int profile = h264 ? h264->m_Profile : 0, level = h264 ? h264->m_Level : 0;
            r = ReadH264ProfileLevel(L"Pars", profile, level);
            if (r == KVAPI_OK)
                p.SetH264ProfileLevel(profile, level);
        }
        // Only a failure to enter Pars arrives here, since the results of the two profile setters
        // are not stored in r. A document that names MPEG-2 or H.264 must therefore contain a Pars
        // element.
        if (r != KVAPI_OK)
            return Leave(r);
        m_Doc.RestorePosition(L"", 0);
    }

    ReadName(L"AspectRatio", kEncAspectRatioNames, p.m_AspectRatio);
    ReadBool(L"Dithering", p.m_Dithering);
    ReadInt(L"HorResolutionRescaled", p.m_HorResolutionRescaled);
    ReadName(L"InpLossImage", kEncInpLossImageNames, p.m_InpLossImage);
    ReadBool(L"InvTelecineDetect", p.m_InvTelecineDetect);
    ReadInt(L"PixelDepth", p.m_PixelDepth);
    ReadName(L"UvSampling", kEncUvSamplingNames, p.m_UvSampling);
    ReadInt(L"EndToEndDelay", p.m_EndToEndDelay);

    KVAPI_RESULT r = KVAPI_OK;
    // The block is fetched anew instead of reusing the pointer from the look-ahead, as the profile
    // setter has run in between. A record without a block for the codec named in the document
    // gives KVAPI_E_INTERNAL.
    if (vidEncStd == KvEncVidPars::KV_VIDENCSTD_MP2V)
        r = p.Mp2VPars() ? ReadMp2VPars(L"Pars", *p.Mp2VPars()) : KVAPI_E_INTERNAL;
    else if (vidEncStd == KvEncVidPars::KV_VIDENCSTD_H264)
        r = p.H264Pars() ? ReadH264Pars(L"Pars", *p.H264Pars()) : KVAPI_E_INTERNAL;
    return Leave(r);
}

// Reads the pair into the caller's variables and not into the record, so that ReadVidPars can hand
// both to SetMp2VProfileLevel together. Either one may be missing and then keeps the value passed
// in.
KVAPI_RESULT EncParsXml::ReadMp2VProfileLevel(const std::wstring& name, int& profile, int& level)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadName(L"Profile", kEncMp2VProfileNames, profile);
    ReadName(L"Level", kEncMp2VLevelNames, level);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadH264ProfileLevel(const std::wstring& name, int& profile, int& level)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    // Needs the H.264 tables although the element names equal those of MPEG-2: LEVEL_MAIN is 15
    // here and 3 there.
    ReadName(L"Profile", kEncH264ProfileNames, profile);
    ReadName(L"Level", kEncH264LevelNames, level);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadMp2VPars(const std::wstring& name, KvEncVidParsMp2V& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    // Second reading of the pair, this time straight into the record. The fields after it likewise
    // overwrite what the profile setter put there, so the document has the last word.
    ReadName(L"Profile", kEncMp2VProfileNames, p.m_Profile);
    ReadName(L"Level", kEncMp2VLevelNames, p.m_Level);
    ReadInt(L"Bitrate", p.m_Bitrate);
    ReadInt(L"VbvDelayMax", p.m_VbvDelayMax);
    ReadBool(L"ClosedGop", p.m_ClosedGop);
    ReadInt(L"GopSize", p.m_GopSize);
    ReadInt(L"GopNumBPictures", p.m_GopNumBPictures);
    ReadBool(L"AlternateScan", p.m_AlternateScan);
    ReadInt(L"IntraDcPrecision", p.m_IntraDcPrecision);
    ReadName(L"IntraVlcFmt", kEncIntraVlcFmtNames, p.m_IntraVlcFmt);
    ReadName(L"QScaleType", kEncQScaleTypeNames, p.m_QScaleType);
    ReadBool(L"LowDelayFlag", p.m_LowDelayFlag);
    ReadBool(L"AdaptiveQuantization", p.m_AdaptiveQuantization);
    ReadInt(L"IdrFrequency", p.m_IdrFrequency);
    ReadInt(L"QuantizationTable", p.m_QuantizationTable);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadH264Pars(const std::wstring& name, KvEncVidParsH264& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadName(L"Profile", kEncH264ProfileNames, p.m_Profile);
    ReadName(L"Level", kEncH264LevelNames, p.m_Level);
    ReadInt(L"Bitrate", p.m_Bitrate);
    ReadInt(L"VbvDelayMax", p.m_VbvDelayMax);
    ReadBool(L"ClosedGop", p.m_ClosedGop);
    ReadInt(L"GopSize", p.m_GopSize);
    ReadInt(L"GopNumBPictures", p.m_GopNumBPictures);
    ReadBool(L"Transform8x8", p.m_Transform8x8);
    ReadBool(L"Cabac", p.m_Cabac);
    ReadBool(L"AdaptiveQuantization", p.m_AdaptiveQuantization);
    ReadBool(L"ChromaScalingList", p.m_ChromaScalingList);
    ReadName(L"CodingMode", kEncCodingModeNames, p.m_CodingMode);
    ReadInt(L"IdrFrequency", p.m_IdrFrequency);
    ReadBool(L"IntraScoreAvg", p.m_IntraScoreAvg);
    ReadInt(L"QuantizationTable", p.m_QuantizationTable);
    ReadBool(L"WeightedPrediction", p.m_WeightedPrediction);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadAncPars(const std::wstring& name, KvEncAncPars& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    int encType = -1;
    ReadInt(L"EncType", encType);
    // As in ReadMuxPars, the type is stored first and checked afterwards; a refused one ends the
    // reading before any other field is touched.
    p.m_EncType = encType;
    if (!KvEncParsBase::IsEncType(encType))
        return Leave(KVAPI_E_INVALID_ARG);
    ReadName(L"AfdBarMode", kEncAfdBarModeNames, p.m_AfdBarMode);
    ReadName(L"CcMode", kEncCcModeNames, p.m_CcMode);
    ReadName(L"CcSource", kEncCcSourceNames, p.m_CcSource);
    ReadName(L"VbiFormat", kEncVbiFormatNames, p.m_VbiFormat);
    ReadBool(L"VideoIndex", p.m_VideoIndex);
    ReadBool(L"Vitc", p.m_Vitc);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadAudPars(const std::wstring& name, KvEncAudPars& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    int encType = -1;
    ReadInt(L"EncType", encType);
    if (auto r = p.SetEncType(encType); r != KVAPI_OK)
        return Leave(r);
    // These presets apply only to absent elements. A name that is present but unknown takes the
    // table's default instead, which is 6 (KV_AUDENCSTD_PCM) for the codec and 4
    // (SVC_SURROUND_5_1) for the service type.
    int audEncStd = KvEncAudPars::KV_AUDENCSTD_UNKNOWN;
    int serviceType = KvEncAudPars::SVC_STEREO;
    ReadName(L"AudEncStd", kEncAudEncStdNames, audEncStd);
    ReadName(L"AudServiceType", kEncAudServiceTypeNames, serviceType);
    // Codec and service type are set together and before the remaining fields, because the switch
    // below reads into the parameter block that the record holds after this call.
    if (auto r = p.SetAudEncStd(audEncStd, serviceType); r != KVAPI_OK)
        return Leave(r);
    ReadBool(L"Enable", p.m_Enable);
    // Channels are appended below, so the old list has to go first; otherwise a record with 0 and
    // 1 reading 2 and 3 would end up with all four.
    p.m_AudChans.clear();
    std::wstring text;
    while (Find(L"AudChans", text)) {
        // Declared inside the loop so that one channel's number cannot carry over to the next.
        int c = 0;
        XmlReadInt(m_Doc, text, c);
        p.m_AudChans.push_back(c);
    }
    ReadInt(L"Bitrate", p.m_Bitrate);
    ReadInt(L"Delay", p.m_Delay);
    ReadInt(L"SampleRate", p.m_SampleRate);
    ReadBool(L"AlignedPes", p.m_AlignedPes);
    ReadBool(L"VolumeAdjust", p.m_VolumeAdjust);
    ReadDouble(L"VolumeAdjustdB", p.m_VolumeAdjustdB);

    // Tests the service type held by the record after SetAudEncStd, not the local variable read
    // from the document.
    if (p.m_AudServiceType == KvEncAudPars::SVC_PASSTHROUGH)
        return Leave(KVAPI_OK);
    KVAPI_RESULT r = KVAPI_OK;
    switch (audEncStd) {
    case KvEncAudPars::KV_AUDENCSTD_AAC:
        r = p.AacPars() ? ReadAacPars(L"Pars", *p.AacPars()) : KVAPI_E_INTERNAL;
        break;
    case KvEncAudPars::KV_AUDENCSTD_AC3:
        r = p.Ac3Pars() ? ReadAc3Pars(L"Pars", *p.Ac3Pars()) : KVAPI_E_INTERNAL;
        break;
    case KvEncAudPars::KV_AUDENCSTD_MP1LII:
        r = p.Mp1LIIPars() ? ReadMp1LIIPars(L"Pars", *p.Mp1LIIPars()) : KVAPI_E_INTERNAL;
        break;
    case KvEncAudPars::KV_AUDENCSTD_PCM:
        r = p.PcmPars() ? ReadPcmPars(L"Pars", *p.PcmPars()) : KVAPI_E_INTERNAL;
        break;
    // Codecs without a case, such as Dolby E and E-AC-3, are complete at this point: a Pars
    // element is neither required nor read for them.
    default: break;
    }
    return Leave(r);
}

KVAPI_RESULT EncParsXml::ReadAacPars(const std::wstring& name, KvEncAudParsAac& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadName(L"ContainerFormat", kEncAacContainerFormatNames, p.m_ContainerFormat);
    ReadName(L"Profile", kEncAacProfileNames, p.m_Profile);
    ReadBool(L"Crc", p.m_Crc);
    ReadName(L"Version", kEncAacVersionNames, p.m_Version);
    ReadBool(L"LowLoad", p.m_LowLoad);
    return Leave(KVAPI_OK);
}

// Absent fields keep the record's values, so a document may list just the settings it wants to
// change. Numbers are stored without a range check in this method.
KVAPI_RESULT EncParsXml::ReadAc3Pars(const std::wstring& name, KvEncAudParsAc3& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadBool(L"LfeOn", p.m_LfeOn);
    ReadBool(L"LfeLpfOn", p.m_LfeLpfOn);
    ReadBool(L"DynRangeCtrl1", p.m_DynRangeCtrl1);
    ReadBool(L"DynRangeCtrl2", p.m_DynRangeCtrl2);
    ReadBool(L"SurDelay", p.m_SurDelay);
    ReadInt(L"DialNorm", p.m_DialNorm);
    ReadBool(L"HpFOn", p.m_HpFOn);
    ReadInt(L"CompChar", p.m_CompChar);
    ReadInt(L"DComp", p.m_DComp);
    ReadInt(L"D2Comp", p.m_D2Comp);
    ReadInt(L"CComp", p.m_CComp);
    ReadInt(L"C2Comp", p.m_C2Comp);
    ReadBool(L"RfPremphOn", p.m_RfPremphOn);
    ReadBool(L"BwLpfOn", p.m_BwLpfOn);
    ReadBool(L"Sur90On", p.m_Sur90On);
    ReadBool(L"XbsiE", p.m_XbsiE);
    ReadInt(L"DHeadPhonMod", p.m_DHeadPhonMod);
    ReadInt(L"AdConvTyp", p.m_AdConvTyp);
    ReadInt(L"MixLevel", p.m_MixLevel);
    ReadBool(L"CopyrightB", p.m_CopyrightB);
    ReadBool(L"OrigBs", p.m_OrigBs);
    ReadInt(L"BsMod", p.m_BsMod);
    ReadInt(L"RoomTyp", p.m_RoomTyp);
    ReadInt(L"DSurMod", p.m_DSurMod);
    ReadBool(L"AdvDrc", p.m_AdvDrc);
    ReadInt(L"CMixLev", p.m_CMixLev);
    ReadInt(L"SurMixLev", p.m_SurMixLev);
    ReadInt(L"DMixMod", p.m_DMixMod);
    ReadInt(L"LtrtCMixLev", p.m_LtrtCMixLev);
    ReadInt(L"LtrtSurMixLev", p.m_LtrtSurMixLev);
    ReadInt(L"LoroCMixLev", p.m_LoroCMixLev);
    ReadInt(L"LoroSurMixLev", p.m_LoroSurMixLev);
    ReadInt(L"DSurExMod", p.m_DSurExMod);
    ReadBool(L"SurAtton", p.m_SurAtton);
    ReadBool(L"AudProdIE", p.m_AudProdIE);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadMp1LIIPars(const std::wstring& name, KvEncAudParsMp1LII& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadBool(L"Crc", p.m_Crc);
    return Leave(KVAPI_OK);
}

KVAPI_RESULT EncParsXml::ReadPcmPars(const std::wstring& name, KvEncAudParsPcm& p)
{
    if (!Enter(name))
        return KVAPI_E_XML_ELEM;
    ReadInt(L"BitPerSample", p.m_BitPerSample);
    return Leave(KVAPI_OK);
}

// ---- the public operations

namespace {

// One document per call, made empty and discarded on every path.
struct EncXmlScratch
{
    // Pairs InitIndex with ReleaseIndex, so the early returns of the FromXml methods need no
    // cleanup of their own.
    EncXmlScratch()
    {
        m_Doc.InitIndex();
        m_Doc.SetDocumentChars(nullptr);
    }
    ~EncXmlScratch() { m_Doc.ReleaseIndex(); }
    XmlDocument m_Doc;
};

} // namespace

KVAPI_RESULT KvEncPars::ToXml(std::wstring& xml) const
{
    EncXmlScratch s;
    xml.clear();
    // EncParsXml works on the scratch document itself, which is why the finished text can be
    // fetched from it afterwards. The writer's result is constant, so it is not examined.
    EncParsXml(s.m_Doc).WriteEncPars(L"EncPars", *this);
    xml = s.m_Doc.GetDocument();
    return KVAPI_OK;
}

KVAPI_RESULT KvEncPars::FromXml(const std::wstring& xml)
{
    EncXmlScratch s;
    // ReadEncPars loads the text into the document itself. On failure this record is not rolled
    // back and may hold part of the document's values.
    return EncParsXml(s.m_Doc).ReadEncPars(xml, L"EncPars", *this);
}

KVAPI_RESULT KvEncAudPars::ToXml(std::wstring& xml) const
{
    EncXmlScratch s;
    xml.clear();
    // Uses the same writer as the full parameter set, so the AudPars element is the root here and
    // a child there, with the same content.
    EncParsXml(s.m_Doc).WriteAudPars(L"AudPars", *this);
    xml = s.m_Doc.GetDocument();
    return KVAPI_OK;
}

KVAPI_RESULT KvEncAudPars::FromXml(const std::wstring& xml)
{
    EncXmlScratch s;
    // ReadAudPars expects a loaded document, because it normally runs nested inside ReadEncPars;
    // the text therefore has to be loaded here.
    if (!s.m_Doc.SetDocument(xml))
        return KVAPI_E_XML_SYNTAX;
    const KVAPI_RESULT r = EncParsXml(s.m_Doc).ReadAudPars(L"AudPars", *this);
    // Results below 4096 are reported as KVAPI_OK and others are passed on, whereas
    // KvEncPars::FromXml returns its result unchanged.
    return r < 4096 ? KVAPI_OK : r;
}

} // namespace Kvapi
