// The structured values of statistics: the decoded signalling of a standard, decoder
// counters and transmitter lists. A statistic owns one of these records per structured
// value type. Unless a record says otherwise, a new record holds kKvUnset in every integer,
// false in every flag and empty lists. The records with an XML form read it with FromXml
// (the text of the record's own element); the writers sit with the XML forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KvModTypes.h"
#include "KvapiResult.h"

namespace Kvapi {

/// An integer field that was never filled.
constexpr int32_t kKvUnset = INT32_MIN;

/// DVB-T transmission parameter signalling (value type 15), in the codes of the DVB-T
/// extra parameters (KvModTypes.h); -1 where the signalling holds no valid code. Starts all
/// zero.
struct KvTpsInfo
{
    // Zero is only a starting value here. Unlike in the kKvUnset records, a fresh record cannot be
    // told from one whose codes were all read as 0; invalid signalling shows as -1 instead.
    int32_t m_LengthIndicator = 0;
    int32_t m_Constellation = 0;  ///< KVAPI_MOD_DVBT_QPSK, _QAM16 or _QAM64
    int32_t m_HpCodeRate = 0;     ///< KVAPI_MOD_CR_1_2, _2_3, _3_4, _5_6 or _7_8
    int32_t m_LpCodeRate = 0;     ///< as m_HpCodeRate
    int32_t m_Guard = 0;          ///< KVAPI_MOD_DVBT_G_
    int32_t m_Interleaving = 0;   ///< KVAPI_MOD_DVBT_INDEPTH or _NATIVE
    int32_t m_Mode = 0;           ///< KVAPI_MOD_DVBT_2K, _8K or _4K
    int32_t m_Hierarchy = 0;      ///< KVAPI_MOD_DVBT_HIER_
    // A new record holds 0 here, which does not mean that no cell id was signalled; only -1 says
    // that.
    int32_t m_CellId = 0;         ///< -1 none signalled
    // Test for -1 before testing single bits: -1 has every bit set, so masking it with
    // KVAPI_MOD_DVBT_TIMESLICE would report time slicing for a signal that signalled nothing.
    int32_t m_HpDvbH = 0;         ///< KVAPI_MOD_DVBT_TIMESLICE | _MPEFEC bits; -1 not signalled
    int32_t m_LpDvbH = 0;         ///< as m_HpDvbH
    int32_t m_OddBits = 0;
    int32_t m_EvenBits = 0;
    KVAPI_RESULT FromXml(const std::wstring& text);
    // Compares member by member, so a field added to the record joins the comparison by itself.
    // Defaulting the operator needs C++20, which also derives != from it.
    bool operator==(const KvTpsInfo&) const = default;
};

/// DVB-T2/C2 mode-adaptation data (value type 9); starts all zero.
struct KvModAdaptData
{
    // Because everything starts at false or 0, a new record compares equal to one decoded from
    // signalling that is zero throughout.
    bool m_Hem = false;
    bool m_Npd = false;
    int32_t m_Issy = 0;
    int32_t m_Bufs = 0;
    int32_t m_Tto = 0;
    int32_t m_BufStat = 0;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvModAdaptData&) const = default;
};

/// FEC blocks per interleaving frame of a PLP (value type 11); starts all zero.
struct KvPlpNumBlocks
{
    int32_t m_NumBlocks = 0;
    int32_t m_NumBlocksMin = 0;
    int32_t m_NumBlocksMax = 0;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvPlpNumBlocks&) const = default;
};

// DVB-T2 layer 1 (value type 6)

struct KvT2P1Data
{
    // P1, L1-pre and L1-post each carry their own flag, so one part can be marked valid while
    // another still holds kKvUnset. Check the flag of the part being read.
    bool m_Valid = false;
    int32_t m_FftSize = kKvUnset;
    int32_t m_Miso = kKvUnset;
    int32_t m_Fef = kKvUnset;
    int32_t m_Profile = kKvUnset;
    bool operator==(const KvT2P1Data&) const = default;
};

// L1-pre part of KvT2L1Data. It has no FromXml of its own, as the XML form belongs to the whole
// layer 1 record.
struct KvT2L1PreData
{
    bool m_Valid = false;
    int32_t m_Type = kKvUnset;
    int32_t m_BwtExt = kKvUnset;
    int32_t m_S1 = kKvUnset;
    int32_t m_S2 = kKvUnset;
    int32_t m_L1Repetition = kKvUnset;
    int32_t m_GuardInterval = kKvUnset;
    int32_t m_Papr = kKvUnset;
    int32_t m_L1Mod = kKvUnset;
    int32_t m_L1Cod = kKvUnset;
    int32_t m_L1FecType = kKvUnset;
    int32_t m_L1PostSize = kKvUnset;
    int32_t m_L1PostInfoSize = kKvUnset;
    int32_t m_PilotPattern = kKvUnset;
    int32_t m_TxIdAvailability = kKvUnset;
    int32_t m_CellId = kKvUnset;
    int32_t m_NetworkId = kKvUnset;
    int32_t m_T2SystemId = kKvUnset;
    int32_t m_NumT2Frames = kKvUnset;
    int32_t m_NumDataSymbols = kKvUnset;
    int32_t m_RegenFlag = kKvUnset;
    int32_t m_L1PostExtension = kKvUnset;
    // The RF entries themselves are in KvT2L1PostData::m_Rfs, which has its own size. This count
    // and that list sit in different parts, each with its own m_Valid.
    int32_t m_NumRf = kKvUnset;
    int32_t m_CurrentRfIdx = kKvUnset;
    int32_t m_T2Version = kKvUnset;
    int32_t m_L1PostScrambled = kKvUnset;
    int32_t m_T2BaseLite = kKvUnset;
    bool operator==(const KvT2L1PreData&) const = default;
};

// Entry of KvT2L1PostData::m_Rfs; it has no FromXml, so its XML is handled at the level of
// KvT2L1Data.
struct KvT2RfItem
{
    int32_t m_RfIdx = kKvUnset;
    int32_t m_Frequency = kKvUnset;
    bool operator==(const KvT2RfItem&) const = default;
};

// Entry of KvT2L1PostData::m_Auxs, without FromXml like KvT2RfItem.
struct KvT2AuxItem
{
    int32_t m_AuxStreamType = kKvUnset;
    int32_t m_AuxPrivateConf = kKvUnset;
    bool operator==(const KvT2AuxItem&) const = default;
};

/// One PLP of the L1-post loop.
struct KvT2PlpL1
{
    int32_t m_PlpId = kKvUnset;
    int32_t m_PlpType = kKvUnset;
    int32_t m_PayloadType = kKvUnset;
    int32_t m_FfFlag = kKvUnset;
    int32_t m_FirstRfIdx = kKvUnset;
    int32_t m_FirstFrameIdx = kKvUnset;
    int32_t m_GroupId = kKvUnset;
    int32_t m_Cod = kKvUnset;
    int32_t m_Mod = kKvUnset;
    int32_t m_Rotation = kKvUnset;
    int32_t m_FecType = kKvUnset;
    int32_t m_NumBlocksMax = kKvUnset;
    int32_t m_FrameInterval = kKvUnset;
    int32_t m_TimeIlLength = kKvUnset;
    int32_t m_TimeIlType = kKvUnset;
    // Flags in this record are int32_t rather than bool so that kKvUnset stays distinct from a
    // signalled 0. Using one directly as a condition would take the unset value for true.
    int32_t m_InBandAFlag = kKvUnset;
    int32_t m_InBandBFlag = kKvUnset;
    int32_t m_Reserved1 = kKvUnset;
    int32_t m_PlpMode = kKvUnset;
    int32_t m_StaticFlag = kKvUnset;
    int32_t m_StaticPaddingFlag = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvT2PlpL1&) const = default;
};

// L1-post part of KvT2L1Data. Its lists compare by size and then element by element in order, so
// the same PLPs listed in another order make two records unequal.
struct KvT2L1PostData
{
    bool m_Valid = false;
    int32_t m_SubSlicesPerFrame = kKvUnset;
    // Stored separately from m_Plps. Loop over the list's size instead: while unset this is
    // -2147483648, which turns into 2147483648 when converted to uint32_t.
    int32_t m_NumPlp = kKvUnset;
    int32_t m_NumAux = kKvUnset;
    std::vector<KvT2RfItem> m_Rfs;
    int32_t m_FefType = kKvUnset;
    int32_t m_FefLength = kKvUnset;
    int32_t m_FefInterval = kKvUnset;
    std::vector<KvT2PlpL1> m_Plps;
    std::vector<KvT2AuxItem> m_Auxs;
    bool operator==(const KvT2L1PostData&) const = default;
};

// Joins the three layer 1 parts into one value. The lists are held by value, so a copy of the
// record has its own PLP, RF and auxiliary entries.
struct KvT2L1Data
{
    KvT2P1Data m_P1;
    KvT2L1PreData m_L1Pre;
    KvT2L1PostData m_L1Post;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvT2L1Data&) const = default;
};

// DVB-C2 layer 1 (value types 4 and 5)

/// One PLP of a data slice.
struct KvC2PlpL1P2
{
    int32_t m_PlpId = kKvUnset;
    int32_t m_Bundled = kKvUnset;
    int32_t m_PlpType = kKvUnset;
    int32_t m_PayloadType = kKvUnset;
    int32_t m_GroupId = kKvUnset;
    int32_t m_Start = kKvUnset;
    int32_t m_FecType = kKvUnset;
    int32_t m_Mod = kKvUnset;
    int32_t m_Cod = kKvUnset;
    int32_t m_Reprocessing = kKvUnset;
    int32_t m_TsId = kKvUnset;
    int32_t m_OrigNetworkId = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvC2PlpL1P2&) const = default;
};

// Middle level of the DVB-C2 tree: KvC2L1Part2Data holds the slices, and each slice holds its
// PLPs. Every one of these levels has a FromXml that takes the text of its own element only.
struct KvC2DataSlice
{
    int32_t m_Id = kKvUnset;
    int32_t m_TunePos = kKvUnset;
    int32_t m_OffsetLeft = kKvUnset;
    int32_t m_OffsetRight = kKvUnset;
    int32_t m_TiDepth = kKvUnset;
    int32_t m_Type = kKvUnset;
    int32_t m_FecHeaderType = kKvUnset;
    int32_t m_ConstConf = kKvUnset;
    int32_t m_LeftNotch = kKvUnset;
    // Code that fills a slice has to set this as well as m_Plps. Both take part in the comparison,
    // so a slice with equal PLPs but an unset count is unequal.
    int32_t m_NumPlp = kKvUnset;
    std::vector<KvC2PlpL1P2> m_Plps;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvC2DataSlice&) const = default;
};

// Entry of KvC2L1Part2Data::m_Notches; it has no FromXml, so its XML is handled by the record that
// holds the list.
struct KvC2Notch
{
    int32_t m_Start = kKvUnset;
    int32_t m_Width = kKvUnset;
    bool operator==(const KvC2Notch&) const = default;
};

// Root of the DVB-C2 tree. Slices and notches each have a signalled count next to their list, and
// a new record has both counts unset and both lists empty.
struct KvC2L1Part2Data
{
    int32_t m_NetworkId = kKvUnset;
    int32_t m_C2SystemId = kKvUnset;
    int32_t m_StartFrequency = kKvUnset;
    int32_t m_C2Bandwidth = kKvUnset;
    int32_t m_GuardInterval = kKvUnset;
    int32_t m_C2FrameLength = kKvUnset;
    // Takes part in operator==, so two records that differ in nothing but this counter are
    // unequal.
    int32_t m_ChangeCounter = kKvUnset;
    int32_t m_ReservedTone = kKvUnset;
    // This flag and m_DemodValue are compared like the other fields. A record with the flag set,
    // written to XML and read into a new record, is therefore unequal to the original.
    bool m_DemodFlag = false;  ///< filled by the demodulator, not carried in XML
    int32_t m_DemodValue = 0;  ///< filled by the demodulator, not carried in XML
    int32_t m_NumDSlice = kKvUnset;
    std::vector<KvC2DataSlice> m_DSlices;
    int32_t m_NumNotch = kKvUnset;
    std::vector<KvC2Notch> m_Notches;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvC2L1Part2Data&) const = default;
};

/// The PLP signalling of one FEC frame header.
struct KvC2PlpSig
{
    int32_t m_PlpId = kKvUnset;
    int32_t m_FecType = kKvUnset;
    int32_t m_Mod = kKvUnset;
    int32_t m_Cod = kKvUnset;
    // Also compared, so two headers with the same PLP, FEC, modulation and code rate are still
    // unequal when their counters differ.
    int32_t m_HeaderCounter = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvC2PlpSig&) const = default;
};

// Collects FEC frame header signalling in a list of its own, apart from the PLPs that
// KvC2DataSlice holds from layer 1.
struct KvC2PlpSigData
{
    int32_t m_NumPlp = kKvUnset;
    std::vector<KvC2PlpSig> m_Plps;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvC2PlpSigData&) const = default;
};

// ISDB-T (value type 7)

struct KvIsdbtLayer
{
    // Test for kKvUnset before adding up segments: 13 + kKvUnset gives -2147483635, and adding two
    // unset values overflows int32_t, which is undefined behaviour.
    int32_t m_Segments = kKvUnset;
    int32_t m_Mod = kKvUnset;
    int32_t m_CodeRate = kKvUnset;
    int32_t m_TimeInterleaving = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvIsdbtLayer&) const = default;
};

struct KvIsdbtParamData
{
    int32_t m_BroadcastType = kKvUnset;
    int32_t m_Mode = kKvUnset;
    int32_t m_GuardInterval = kKvUnset;
    int32_t m_PartialReception = kKvUnset;
    // There are three entries whatever the signal uses, so the array size says nothing about the
    // layers in use. A layer that was never filled has kKvUnset in its four fields.
    KvIsdbtLayer m_Layers[3];  ///< A, B, C
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvIsdbtParamData&) const = default;
};

// DVB-S2 (value types 20 and 21)

/// The input stream identifiers of a multistream signal.
struct KvS2IsiList : std::vector<int32_t>
{
    // Size, iteration and comparison come from std::vector, so the record declares no operator==.
    // The base has no virtual destructor, so a heap object must not be deleted through a
    // std::vector pointer.
    KVAPI_RESULT FromXml(const std::wstring& text);
};

/// One combination of physical-layer signalling seen on a stream.
struct KvS2PlsData
{
    // Part of operator==, so the same modulation, code rate, pilots and frame size with another
    // count is a different value. Compare those fields singly to find a matching combination.
    int32_t m_FrameCount = kKvUnset;
    int32_t m_ModType = kKvUnset;
    int32_t m_CodeRate = kKvUnset;
    int32_t m_Pilots = kKvUnset;
    int32_t m_FecFrame = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvS2PlsData&) const = default;
};

// Signalling of one input stream, with one m_Pls entry per combination seen on it. Frames are
// counted both here for the stream and in each entry.
struct KvS2IsiSigData
{
    int32_t m_Isi = kKvUnset;
    int32_t m_FrameCount = kKvUnset;
    std::vector<KvS2PlsData> m_Pls;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvS2IsiSigData&) const = default;
};

// ATSC 3.0 layer 1 (value type 17)

struct KvAtsc3Bootstrap
{
    // 0 is a valid minor version, so test against kKvUnset, not 0, to see whether the field was
    // filled.
    int32_t m_MinorVersion = kKvUnset;
    int32_t m_NumSymbols = kKvUnset;
    int32_t m_EaWakeUp = kKvUnset;
    int32_t m_MinTimeToNext = kKvUnset;
    int32_t m_SystemBandwidth = kKvUnset;
    int32_t m_BsrCoefficient = kKvUnset;
    int32_t m_PreambleStructure = kKvUnset;
    int32_t m_L1BasicFecMode = kKvUnset;
    int32_t m_PreambleFftSize = kKvUnset;
    int32_t m_PreambleGuard = kKvUnset;
    int32_t m_PreamblePilots = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvAtsc3Bootstrap&) const = default;
};

// The bool fields here cannot show that they were never filled: false stands for both cases, while
// the int32_t fields keep kKvUnset apart from 0.
struct KvAtsc3L1Basic
{
    int32_t m_Version = kKvUnset;
    int32_t m_MimoSpEncoding = kKvUnset;
    bool m_LlsFlag = false;
    int32_t m_TimeInfoFlag = kKvUnset;
    bool m_ReturnChannel = false;
    int32_t m_PaprReduction = kKvUnset;
    int32_t m_FrameLengthMode = kKvUnset;
    int32_t m_FrameLength = kKvUnset;
    int32_t m_ExcessSamples = kKvUnset;
    int32_t m_TimeOffset = kKvUnset;
    int32_t m_AdditionalSamples = kKvUnset;
    // The subframes themselves are in KvAtsc3L1Detail::m_Subframes, a separate part of
    // KvAtsc3L1Data.
    int32_t m_NumSubframes = kKvUnset;
    int32_t m_PreambleNumSymbols = kKvUnset;
    int32_t m_PreambleReducedCarriers = kKvUnset;
    int32_t m_L1DetailContentTag = kKvUnset;
    int32_t m_L1DetailSize = kKvUnset;
    int32_t m_L1DetailFecType = kKvUnset;
    int32_t m_L1DetailParityMode = kKvUnset;
    int32_t m_L1DetailTotalCells = kKvUnset;
    // The m_FirstSub fields have counterparts in KvAtsc3Subframe, such as m_Mimo for this one, but
    // are stored on their own; changing one side leaves the other as it was.
    bool m_FirstSubMimo = false;
    int32_t m_FirstSubMiso = kKvUnset;
    int32_t m_FirstSubFftSize = kKvUnset;
    int32_t m_FirstSubReducedCarriers = kKvUnset;
    int32_t m_FirstSubGuard = kKvUnset;
    int32_t m_FirstSubNumSymbols = kKvUnset;
    int32_t m_FirstSubPilotPattern = kKvUnset;
    int32_t m_FirstSubPilotBoost = kKvUnset;
    bool m_FirstSubSbsFirst = false;
    bool m_FirstSubSbsLast = false;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvAtsc3L1Basic&) const = default;
};

// One PLP of a KvAtsc3Subframe. Declaring a constructor means it is no aggregate, so it cannot be
// set up with a braced list of field values.
struct KvAtsc3Plp
{
    // Needed for m_BondedRfIds and m_HtiNumFecBlocks, which have no initializer of their own:
    // writing = {} would give 0 instead of kKvUnset, and leaving them unfilled would make
    // operator== read indeterminate values.
    KvAtsc3Plp();
    int32_t m_Id = kKvUnset;
    bool m_LlsFlag = false;
    int32_t m_Layer = kKvUnset;
    int32_t m_Start = kKvUnset;
    int32_t m_Size = kKvUnset;
    int32_t m_ScramblerType = kKvUnset;
    int32_t m_FecCodeLength = kKvUnset;
    int32_t m_FecOuterCode = kKvUnset;
    int32_t m_Mod = kKvUnset;
    int32_t m_Cod = kKvUnset;
    int32_t m_TiMode = kKvUnset;
    int32_t m_FecBlockStart = kKvUnset;
    int32_t m_CtiFecBlockStart = kKvUnset;
    int32_t m_NumChannelBonded = kKvUnset;
    int32_t m_ChannelBondingFormat = kKvUnset;
    // Fixed at eight entries, so an index must stay within 0..7 whatever m_NumChannelBonded says.
    int32_t m_BondedRfIds[8];
    int32_t m_PlpType = kKvUnset;
    int32_t m_NumSubslices = kKvUnset;
    int32_t m_SubsliceInterval = kKvUnset;
    bool m_TiExtendedInterleaving = false;
    int32_t m_CtiDepth = kKvUnset;
    int32_t m_CtiStartRow = kKvUnset;
    bool m_HtiInterSubframe = false;
    int32_t m_HtiNumTiBlocks = kKvUnset;
    int32_t m_HtiNumFecBlocksMax = kKvUnset;
    // Fixed at sixteen entries, index 0..15; check a count taken from the signal against that
    // before using it as a loop bound.
    int32_t m_HtiNumFecBlocks[16];
    bool m_HtiCellInterleaver = false;
    int32_t m_LdmInjectionLevel = kKvUnset;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvAtsc3Plp&) const = default;
};

// Subframe of KvAtsc3L1Detail, holding its PLPs by value. As in KvAtsc3L1Basic, a false flag may
// also mean that the field was never filled.
struct KvAtsc3Subframe
{
    bool m_Mimo = false;
    int32_t m_Miso = kKvUnset;
    int32_t m_FftSize = kKvUnset;
    int32_t m_ReducedCarriers = kKvUnset;
    int32_t m_GuardInterval = kKvUnset;
    int32_t m_NumOfdmSymbols = kKvUnset;
    int32_t m_PilotPattern = kKvUnset;
    int32_t m_PilotBoost = kKvUnset;
    bool m_SbsFirst = false;
    bool m_SbsLast = false;
    int32_t m_Multiplex = kKvUnset;
    bool m_FreqInterleaver = false;
    int32_t m_SbsNullCells = kKvUnset;
    std::vector<KvAtsc3Plp> m_Plps;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvAtsc3Subframe&) const = default;
};

struct KvAtsc3L1Detail
{
    // Exists for m_BondedBsids, for the same reason as the constructor of KvAtsc3Plp.
    KvAtsc3L1Detail();
    int32_t m_Version = kKvUnset;
    int32_t m_NumRf = kKvUnset;
    // Seven entries, index 0..6.
    int32_t m_BondedBsids[7];
    // Has three states: kKvUnset before it is filled, -1 when none is signalled, otherwise the id.
    // A test for -1 alone misses the unfilled record.
    int32_t m_Bsid = kKvUnset;  ///< -1 when the signal carries none
    int32_t m_TimeSec = kKvUnset;
    int32_t m_TimeMsec = kKvUnset;
    int32_t m_TimeUsec = kKvUnset;
    int32_t m_TimeNsec = kKvUnset;
    // Does not start as kKvUnset, so a true offset of 0 looks the same as none. It is 64 bits wide
    // because an int32_t of nanoseconds ends at about 2.147 s.
    int64_t m_TimeOffset = 0;  ///< ns, derived by the demodulator; 0 when not available
    std::vector<KvAtsc3Subframe> m_Subframes;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvAtsc3L1Detail&) const = default;
};

// Joins the three ATSC 3.0 layer 1 parts. None of them has a validity flag, unlike the DVB-T2
// parts, so presence has to be judged from fields that may hold kKvUnset.
struct KvAtsc3L1Data
{
    KvAtsc3Bootstrap m_Bootstrap;
    KvAtsc3L1Basic m_L1Basic;
    KvAtsc3L1Detail m_L1Detail;
    KVAPI_RESULT FromXml(const std::wstring& text);
    bool operator==(const KvAtsc3L1Data&) const = default;
};

// Records without an XML form: filled by the software demodulators, stored, copied and
// freed with their statistic. They start all zero and empty.

struct KvLdpcStats  ///< value type 8
{
    // The empty braces zero the array. Without them a new record would hold indeterminate values,
    // and both reading and comparing it would be undefined.
    int64_t m_Counters[4] = {};
    int32_t m_Values[2] = {};
    int64_t m_Counters2[2] = {};
    bool operator==(const KvLdpcStats&) const = default;
};

struct KvModAdaptStats  ///< value type 10
{
    int64_t m_Counters[4] = {};
    bool operator==(const KvModAdaptStats&) const = default;
};

struct KvVitDecStats  ///< value type 12
{
    int64_t m_Counters[2] = {};
    bool operator==(const KvVitDecStats&) const = default;
};

struct KvRsDecStats  ///< value type 14
{
    // Compared together with the counters, so a change of lock alone makes two records unequal.
    bool m_Locked = false;
    int64_t m_Counters[5] = {};
    bool operator==(const KvRsDecStats&) const = default;
};

struct KvDabComponentInfo
{
    int32_t m_Id = 0;
    int32_t m_Type = 0;
    std::string m_Label;
    int32_t m_SubChannelId = 0;
    bool operator==(const KvDabComponentInfo&) const = default;
};

// Middle level of the DAB tree: an ensemble holds services and a service holds its components, all
// by value, so copying an ensemble copies the whole tree.
struct KvDabServiceInfo
{
    int32_t m_Words[4] = {};
    std::string m_Label;
    int32_t m_Flags = 0;
    std::vector<KvDabComponentInfo> m_Components;
    bool operator==(const KvDabServiceInfo&) const = default;
};

struct KvDabEnsembleInfo  ///< value type 13
{
    int32_t m_Words[4] = {};
    std::string m_Label;
    int32_t m_Words2[3] = {};
    std::vector<KvDabServiceInfo> m_Services;
    // Keys are unique and iterate in ascending order. Looking up a missing key with operator[]
    // would insert it with value 0 and so change the comparison; use find instead.
    std::map<int32_t, int32_t> m_SubChannels;
    bool operator==(const KvDabEnsembleInfo&) const = default;
};

struct KvDabTiiItem
{
    int32_t m_MainId = 0;
    int32_t m_SubId = 0;
    // Compared exactly, so levels that differ only by rounding make the items unequal, and a NaN
    // level makes an item unequal even to itself.
    double m_Level = 0.0;
    bool operator==(const KvDabTiiItem&) const = default;
};
using KvDabTiiList = std::vector<KvDabTiiItem>;  ///< value type 16

struct KvT2TxIdItem
{
    int32_t m_TxId = 0;
    double m_Level = 0.0;
    bool operator==(const KvT2TxIdItem&) const = default;
};
using KvT2TxIdList = std::vector<KvT2TxIdItem>;  ///< value type 18

struct KvAtsc3TxIdItem
{
    int32_t m_TxIndex = 0;
    double m_Level = 0.0;
    bool operator==(const KvAtsc3TxIdItem&) const = default;
};

// Unlike the DAB and DVB-T2 transmitter lists, which are plain vectors, this is a struct, because
// two words go with the items; equality covers both.
struct KvAtsc3TxIdInfo  ///< value type 19
{
    int32_t m_Words[2] = {};
    std::vector<KvAtsc3TxIdItem> m_Items;
    bool operator==(const KvAtsc3TxIdInfo&) const = default;
};

} // namespace Kvapi
