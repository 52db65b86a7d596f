// ATSC 3.0 layer 1: bootstrap, L1-basic and L1-detail with its subframes and PLPs.
#include "XmlForms/StatusRecordXml.h"

namespace Kvapi {

namespace {

// A fixed array: exactly its size of item elements are read, later ones ignored.
template <size_t N>
bool ReadAtsc3FixedArray(XmlFormReader& in, const wchar_t* item, const wchar_t* attribute, int32_t (&values)[N])
{
    // Stops at the first item that is missing or whose attribute fails to read. Slots before it
    // have already been assigned, so after false the array can hold new values at the front and
    // old ones behind them.
    for (int32_t& value : values) {
        // The items carry no index. They are matched to slots purely by their order in the text,
        // one Find for each slot.
        if (!in.Find(item) || !in.Int(attribute, value))
            return false;
    }
    return true;
}

// Writes every slot, zeros included, because ReadAtsc3FixedArray demands the full count: leaving
// out unused slots would make the text unreadable. The caller must already have moved into the
// container that is to hold the items.
template <size_t N>
void WriteAtsc3FixedArray(XmlFormWriter& w, const wchar_t* item, const wchar_t* attribute, const int32_t (&values)[N])
{
    for (int32_t value : values) {
        // Int names no element, so the Add just before it decides which element receives the
        // attribute.
        w.Add(item);
        w.Int(attribute, value);
    }
}

} // namespace

// A flat record: all fields are attributes of the root element, so there is no Into. The attribute
// names are a contract with the reader below, where one failed attribute fails the whole record. A
// renamed or new attribute has to change in both functions together.
KVAPI_RESULT Atsc3BootstrapToXml(const KvAtsc3Bootstrap& r, std::wstring& text)
{
    XmlFormWriter w(L"atsc3bootstrap");
    w.Int(L"mv", r.m_MinorVersion);
    w.Int(L"ns", r.m_NumSymbols);
    w.Int(L"ewu", r.m_EaWakeUp);
    w.Int(L"mtn", r.m_MinTimeToNext);
    w.Int(L"sbw", r.m_SystemBandwidth);
    w.Int(L"bc", r.m_BsrCoefficient);
    w.Int(L"pas", r.m_PreambleStructure);
    w.Int(L"lbf", r.m_L1BasicFecMode);
    w.Int(L"pls", r.m_PreambleFftSize);
    w.Int(L"pgi", r.m_PreambleGuard);
    w.Int(L"pp", r.m_PreamblePilots);
    text = w.Text();
    return KVAPI_OK;
}

// Expects the reader to stand on the atsc3bootstrap element already. The reader for KvAtsc3L1Data
// relies on this when it calls this overload for the embedded part.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3Bootstrap& r)
{
    // The chain ends at the first failing attribute, and r is filled as it goes. If "sbw" fails,
    // for example, the four fields from m_MinorVersion to m_MinTimeToNext have been read, while
    // m_BsrCoefficient and those after it keep what the caller had in them.
    if (!in.Int(L"mv", r.m_MinorVersion) || !in.Int(L"ns", r.m_NumSymbols) || !in.Int(L"ewu", r.m_EaWakeUp)
        || !in.Int(L"mtn", r.m_MinTimeToNext) || !in.Int(L"sbw", r.m_SystemBandwidth)
        || !in.Int(L"bc", r.m_BsrCoefficient) || !in.Int(L"pas", r.m_PreambleStructure)
        || !in.Int(L"lbf", r.m_L1BasicFecMode) || !in.Int(L"pls", r.m_PreambleFftSize)
        || !in.Int(L"pgi", r.m_PreambleGuard) || !in.Int(L"pp", r.m_PreamblePilots))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

// The root name has to stay the one that Atsc3BootstrapToXml hands to its writer, as this is the
// way back for that text.
KVAPI_RESULT KvAtsc3Bootstrap::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"atsc3bootstrap", *this);
}

// Each field must use the same kind of accessor here and in the reader. The name is no guide:
// m_TimeInfoFlag goes through Int, while m_LlsFlag and m_ReturnChannel go through Bool.
KVAPI_RESULT Atsc3L1BasicToXml(const KvAtsc3L1Basic& r, std::wstring& text)
{
    XmlFormWriter w(L"atsc3l1basic");
    w.Int(L"ver", r.m_Version);
    w.Int(L"mspe", r.m_MimoSpEncoding);
    w.Bool(L"bdlf", r.m_LlsFlag);
    w.Int(L"tif", r.m_TimeInfoFlag);
    w.Bool(L"rcf", r.m_ReturnChannel);
    w.Int(L"pa", r.m_PaprReduction);
    w.Int(L"flm", r.m_FrameLengthMode);
    w.Int(L"fl", r.m_FrameLength);
    w.Int(L"es", r.m_ExcessSamples);
    w.Int(L"to", r.m_TimeOffset);
    w.Int(L"as", r.m_AdditionalSamples);
    w.Int(L"nsf", r.m_NumSubframes);
    w.Int(L"pan", r.m_PreambleNumSymbols);
    w.Int(L"plc", r.m_PreambleReducedCarriers);
    w.Int(L"ldct", r.m_L1DetailContentTag);
    w.Int(L"lds", r.m_L1DetailSize);
    w.Int(L"ldf", r.m_L1DetailFecType);
    w.Int(L"ldap", r.m_L1DetailParityMode);
    w.Int(L"ldnc", r.m_L1DetailTotalCells);
    // The attributes from here on describe the first subframe. ATSC 3.0 signals its waveform
    // parameters in L1-Basic so that a receiver can start on that subframe before L1-Detail is
    // decoded.
    w.Bool(L"fsm", r.m_FirstSubMimo);
    w.Int(L"fsms", r.m_FirstSubMiso);
    w.Int(L"fsf", r.m_FirstSubFftSize);
    w.Int(L"fsrc", r.m_FirstSubReducedCarriers);
    w.Int(L"fsgi", r.m_FirstSubGuard);
    w.Int(L"fsns", r.m_FirstSubNumSymbols);
    w.Int(L"fspp", r.m_FirstSubPilotPattern);
    w.Int(L"fspb", r.m_FirstSubPilotBoost);
    w.Bool(L"fssf", r.m_FirstSubSbsFirst);
    w.Bool(L"fssl", r.m_FirstSubSbsLast);
    text = w.Text();
    return KVAPI_OK;
}

// Reads the attributes of the current element only. m_NumSubframes is taken as a plain number; not
// even the KvAtsc3L1Data reader, which sees both parts, compares it with the number of subframes
// read from L1-detail.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3L1Basic& r)
{
    if (!in.Int(L"ver", r.m_Version) || !in.Int(L"mspe", r.m_MimoSpEncoding) || !in.Bool(L"bdlf", r.m_LlsFlag)
        || !in.Int(L"tif", r.m_TimeInfoFlag) || !in.Bool(L"rcf", r.m_ReturnChannel)
        || !in.Int(L"pa", r.m_PaprReduction) || !in.Int(L"flm", r.m_FrameLengthMode)
        || !in.Int(L"fl", r.m_FrameLength) || !in.Int(L"es", r.m_ExcessSamples) || !in.Int(L"to", r.m_TimeOffset)
        || !in.Int(L"as", r.m_AdditionalSamples) || !in.Int(L"nsf", r.m_NumSubframes)
        || !in.Int(L"pan", r.m_PreambleNumSymbols) || !in.Int(L"plc", r.m_PreambleReducedCarriers)
        || !in.Int(L"ldct", r.m_L1DetailContentTag) || !in.Int(L"lds", r.m_L1DetailSize)
        || !in.Int(L"ldf", r.m_L1DetailFecType) || !in.Int(L"ldap", r.m_L1DetailParityMode)
        || !in.Int(L"ldnc", r.m_L1DetailTotalCells) || !in.Bool(L"fsm", r.m_FirstSubMimo)
        || !in.Int(L"fsms", r.m_FirstSubMiso) || !in.Int(L"fsf", r.m_FirstSubFftSize)
        || !in.Int(L"fsrc", r.m_FirstSubReducedCarriers) || !in.Int(L"fsgi", r.m_FirstSubGuard)
        || !in.Int(L"fsns", r.m_FirstSubNumSymbols) || !in.Int(L"fspp", r.m_FirstSubPilotPattern)
        || !in.Int(L"fspb", r.m_FirstSubPilotBoost) || !in.Bool(L"fssf", r.m_FirstSubSbsFirst)
        || !in.Bool(L"fssl", r.m_FirstSubSbsLast))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvAtsc3L1Basic::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"atsc3l1basic", *this);
}

// Scalar fields become attributes of atsc3l1plp, and the two fixed arrays become child containers.
// The attributes must all be written before the first Add, since Int would afterwards apply to a
// child element.
KVAPI_RESULT Atsc3L1PlpToXml(const KvAtsc3Plp& r, std::wstring& text)
{
    XmlFormWriter w(L"atsc3l1plp");
    w.Int(L"id", r.m_Id);
    w.Bool(L"lls", r.m_LlsFlag);
    w.Int(L"ly", r.m_Layer);
    w.Int(L"strt", r.m_Start);
    w.Int(L"sz", r.m_Size);
    w.Int(L"st", r.m_ScramblerType);
    w.Int(L"fcl", r.m_FecCodeLength);
    w.Int(L"foc", r.m_FecOuterCode);
    w.Int(L"mod", r.m_Mod);
    w.Int(L"cr", r.m_Cod);
    w.Int(L"tm", r.m_TiMode);
    w.Int(L"ffs", r.m_FecBlockStart);
    w.Int(L"cffs", r.m_CtiFecBlockStart);
    w.Int(L"ncb", r.m_NumChannelBonded);
    w.Int(L"cbf", r.m_ChannelBondingFormat);
    w.Int(L"pt", r.m_PlpType);
    w.Int(L"nss", r.m_NumSubslices);
    w.Int(L"ssi", r.m_SubsliceInterval);
    w.Bool(L"tei", r.m_TiExtendedInterleaving);
    w.Int(L"cd", r.m_CtiDepth);
    w.Int(L"csr", r.m_CtiStartRow);
    w.Bool(L"his", r.m_HtiInterSubframe);
    w.Int(L"hntb", r.m_HtiNumTiBlocks);
    w.Int(L"hfbm", r.m_HtiNumFecBlocksMax);
    w.Bool(L"hci", r.m_HtiCellInterleaver);
    w.Int(L"lil", r.m_LdmInjectionLevel);
    // The first Into goes below atsc3l1plp so that the container is added as its child; the second
    // goes inside the container so that the items nest there.
    w.Into();
    w.Add(L"brfids");
    w.Into();
    WriteAtsc3FixedArray(w, L"brfid", L"br", r.m_BondedRfIds);
    // Returns to the level of brfids, which makes hnfblks its sibling. Without this step hnfblks
    // would end up inside brfids, where the reader does not look for it.
    w.OutOf();
    w.Add(L"hnfblks");
    w.Into();
    WriteAtsc3FixedArray(w, L"hnfblk", L"hnfb", r.m_HtiNumFecBlocks);
    text = w.Text();
    return KVAPI_OK;
}

// Mirrors the writer's order: attributes while still on the record's own element, then brfids,
// then hnfblks. Both arrays are mandatory at full length, so a text with one item too few fails
// even if all attributes were read.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3Plp& r)
{
    if (!in.Int(L"id", r.m_Id) || !in.Bool(L"lls", r.m_LlsFlag) || !in.Int(L"ly", r.m_Layer)
        || !in.Int(L"strt", r.m_Start) || !in.Int(L"sz", r.m_Size) || !in.Int(L"st", r.m_ScramblerType)
        || !in.Int(L"fcl", r.m_FecCodeLength) || !in.Int(L"foc", r.m_FecOuterCode) || !in.Int(L"mod", r.m_Mod)
        || !in.Int(L"cr", r.m_Cod) || !in.Int(L"tm", r.m_TiMode) || !in.Int(L"ffs", r.m_FecBlockStart)
        || !in.Int(L"cffs", r.m_CtiFecBlockStart) || !in.Int(L"ncb", r.m_NumChannelBonded)
        || !in.Int(L"cbf", r.m_ChannelBondingFormat) || !in.Int(L"pt", r.m_PlpType)
        || !in.Int(L"nss", r.m_NumSubslices) || !in.Int(L"ssi", r.m_SubsliceInterval)
        || !in.Bool(L"tei", r.m_TiExtendedInterleaving) || !in.Int(L"cd", r.m_CtiDepth)
        || !in.Int(L"csr", r.m_CtiStartRow) || !in.Bool(L"his", r.m_HtiInterSubframe)
        || !in.Int(L"hntb", r.m_HtiNumTiBlocks) || !in.Int(L"hfbm", r.m_HtiNumFecBlocksMax)
        || !in.Bool(L"hci", r.m_HtiCellInterleaver) || !in.Int(L"lil", r.m_LdmInjectionLevel))
        return KVAPI_E_INTERNAL;
    // IntoContainer is the counterpart of the writer's Into, Add, Into sequence and starts from
    // the record's own element.
    if (!in.IntoContainer(L"brfids") || !ReadAtsc3FixedArray(in, L"brfid", L"br", r.m_BondedRfIds))
        return KVAPI_E_INTERNAL;
    // Leaves brfids so that the next Find searches among its siblings. That level is already below
    // the record element, which is why hnfblks takes a plain Find and Into instead of
    // IntoContainer.
    in.OutOf();
    if (!in.Find(L"hnfblks") || !in.Into() || !ReadAtsc3FixedArray(in, L"hnfblk", L"hnfb", r.m_HtiNumFecBlocks))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT KvAtsc3Plp::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"atsc3l1plp", *this);
}

// The atsc3plps container is added even when m_Plps is empty, and it has to be: the reader treats
// a missing container as an error.
KVAPI_RESULT Atsc3L1SubframeToXml(const KvAtsc3Subframe& r, std::wstring& text)
{
    XmlFormWriter w(L"atsc3l1subfd");
    w.Bool(L"mim", r.m_Mimo);
    w.Int(L"mis", r.m_Miso);
    w.Int(L"fs", r.m_FftSize);
    w.Int(L"rc", r.m_ReducedCarriers);
    w.Int(L"gi", r.m_GuardInterval);
    w.Int(L"nos", r.m_NumOfdmSymbols);
    w.Int(L"pp", r.m_PilotPattern);
    w.Int(L"pb", r.m_PilotBoost);
    w.Bool(L"sf", r.m_SbsFirst);
    w.Bool(L"sl", r.m_SbsLast);
    w.Int(L"mp", r.m_Multiplex);
    w.Bool(L"fi", r.m_FreqInterleaver);
    w.Int(L"snc", r.m_SbsNullCells);
    w.Into();
    w.Add(L"atsc3plps");
    w.Into();
    // Atsc3L1PlpToXml is the converter for the single entries, so each entry has the root name
    // atsc3l1plp, the item name that the reader passes to ReadItems.
    w.AddEntries(r.m_Plps, Atsc3L1PlpToXml, kXmlFormAppend);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3Subframe& r)
{
    // Cleared before anything is read, so a failure among the attributes cannot leave PLPs of an
    // earlier text beside partly updated fields.
    r.m_Plps.clear();
    if (!in.Bool(L"mim", r.m_Mimo) || !in.Int(L"mis", r.m_Miso) || !in.Int(L"fs", r.m_FftSize)
        || !in.Int(L"rc", r.m_ReducedCarriers) || !in.Int(L"gi", r.m_GuardInterval)
        || !in.Int(L"nos", r.m_NumOfdmSymbols) || !in.Int(L"pp", r.m_PilotPattern) || !in.Int(L"pb", r.m_PilotBoost)
        || !in.Bool(L"sf", r.m_SbsFirst) || !in.Bool(L"sl", r.m_SbsLast) || !in.Int(L"mp", r.m_Multiplex)
        || !in.Bool(L"fi", r.m_FreqInterleaver) || !in.Int(L"snc", r.m_SbsNullCells))
        return KVAPI_E_INTERNAL;
    if (!in.IntoContainer(L"atsc3plps"))
        return KVAPI_E_INTERNAL;
    // ReadXmlForm is an overload set, so it is wrapped in a lambda whose typed parameter selects
    // the KvAtsc3Plp overload. The result of ReadItems is the result for the subframe.
    return in.ReadItems(L"atsc3l1plp", r.m_Plps, [](XmlFormReader& item, KvAtsc3Plp& plp) { return ReadXmlForm(item, plp); });
}

KVAPI_RESULT KvAtsc3Subframe::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"atsc3l1subfd", *this);
}

// Builds the deepest text of the group: atsc3l1detail holds atsc3sf, which holds atsc3l1subfd
// entries, each with its own atsc3plps list of atsc3l1plp entries. A change to the PLP or subframe
// form therefore changes this text as well.
KVAPI_RESULT Atsc3L1DetailToXml(const KvAtsc3L1Detail& r, std::wstring& text)
{
    text.clear();
    XmlFormWriter w(L"atsc3l1detail");
    w.Int(L"ver", r.m_Version);
    w.Int(L"nrf", r.m_NumRf);
    w.Int(L"bs", r.m_Bsid);
    w.Int(L"tms", r.m_TimeSec);
    w.Int(L"tmm", r.m_TimeMsec);
    w.Int(L"tmu", r.m_TimeUsec);
    w.Int(L"tmn", r.m_TimeNsec);
    // The one 64-bit field of this record, so the reader must use Int64 too. A value such as
    // 3000000000 is beyond the 32-bit maximum of 2147483647.
    w.Int64(L"aot", r.m_TimeOffset);
    w.Into();
    w.Add(L"bsids");
    w.Into();
    WriteAtsc3FixedArray(w, L"bsid", L"bbs", r.m_BondedBsids);
    // Closes bsids so that atsc3sf is added next to it and not within it.
    w.OutOf();
    w.Add(L"atsc3sf");
    w.Into();
    w.AddEntries(r.m_Subframes, Atsc3L1SubframeToXml, kXmlFormAppend);
    text = w.Text();
    return KVAPI_OK;
}

KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3L1Detail& r)
{
    // Only the subframe list needs emptying; m_BondedBsids has a fixed size and is overwritten
    // slot by slot.
    r.m_Subframes.clear();
    if (!in.Int(L"ver", r.m_Version) || !in.Int(L"nrf", r.m_NumRf) || !in.Int(L"bs", r.m_Bsid)
        || !in.Int(L"tms", r.m_TimeSec) || !in.Int(L"tmm", r.m_TimeMsec) || !in.Int(L"tmu", r.m_TimeUsec)
        || !in.Int(L"tmn", r.m_TimeNsec) || !in.Int64(L"aot", r.m_TimeOffset))
        return KVAPI_E_INTERNAL;
    if (!in.IntoContainer(L"bsids") || !ReadAtsc3FixedArray(in, L"bsid", L"bbs", r.m_BondedBsids))
        return KVAPI_E_INTERNAL;
    // Back to the level shared by bsids and atsc3sf, matching the OutOf between the two in the
    // writer.
    in.OutOf();
    if (!in.Find(L"atsc3sf") || !in.Into())
        return KVAPI_E_INTERNAL;
    // Each entry goes through the subframe reader, which in turn reads that subframe's PLPs.
    return in.ReadItems(L"atsc3l1subfd", r.m_Subframes,
                        [](XmlFormReader& item, KvAtsc3Subframe& sub) { return ReadXmlForm(item, sub); });
}

KVAPI_RESULT KvAtsc3L1Detail::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"atsc3l1detail", *this);
}

// Joins the three separately built documents under a root without attributes of its own. The
// caller's text is assigned only at the end, so an early return leaves it as it was.
KVAPI_RESULT Atsc3L1DataToXml(const KvAtsc3L1Data& r, std::wstring& text)
{
    XmlFormWriter w(L"atsc3l1");
    w.Into();
    std::wstring part;
    KVAPI_RESULT res = Atsc3BootstrapToXml(r.m_Bootstrap, part);
    if (KvapiFailed(res))
        return res;
    // Has to happen before the next conversion, because part is reused and each converter replaces
    // its whole content.
    w.AddSubDocument(part, kXmlFormAppend);
    if (res = Atsc3L1BasicToXml(r.m_L1Basic, part); KvapiFailed(res))
        return res;
    w.AddSubDocument(part, kXmlFormAppend);
    if (res = Atsc3L1DetailToXml(r.m_L1Detail, part); KvapiFailed(res))
        return res;
    w.AddSubDocument(part, kXmlFormAppend);
    text = w.Text();
    return KVAPI_OK;
}

// Takes the three parts in the order in which they are written, and all three are required. When a
// later part fails, the earlier ones have already been stored in r.
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3L1Data& r)
{
    if (!in.Into() || !in.Find(L"atsc3bootstrap"))
        return KVAPI_E_INTERNAL;
    // No OutOf follows, so the Find for the next part relies on ReadHere leaving the reader at the
    // level of the parts.
    KVAPI_RESULT res = in.ReadHere([&](XmlFormReader& part) { return ReadXmlForm(part, r.m_Bootstrap); });
    if (KvapiFailed(res))
        return res;
    if (!in.Find(L"atsc3l1basic"))
        return KVAPI_E_INTERNAL;
    res = in.ReadHere([&](XmlFormReader& part) { return ReadXmlForm(part, r.m_L1Basic); });
    if (KvapiFailed(res))
        return res;
    if (!in.Find(L"atsc3l1detail"))
        return KVAPI_E_INTERNAL;
    return in.ReadHere([&](XmlFormReader& part) { return ReadXmlForm(part, r.m_L1Detail); });
}

KVAPI_RESULT KvAtsc3L1Data::FromXml(const std::wstring& text)
{
    return ReadXmlFormText(text, L"atsc3l1", *this);
}

} // namespace Kvapi

