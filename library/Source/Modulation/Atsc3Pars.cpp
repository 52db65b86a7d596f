// The ATSC 3.0 parameter record: defaults, equality and the record's own check.
#include <cstring>

#include "KvModRecords.h"
#include "Modulation/Atsc3Check.h"

namespace Kvapi {

// Assigns a freshly built record over this one, so the members, bonded RF ids included, return to
// their defaults. The id has to be set after that assignment, which would otherwise wipe it.
KvAtsc3PlpPars& KvAtsc3PlpPars::InitWithId(int id)
{
    *this = KvAtsc3PlpPars();
    m_Id = id;
    return *this;
}

// Compares the scalar members first and the bonded RF ids last, when the counts are known to match
// and this object's count serves for both. Two PLPs with a count of 0 are equal even if leftover
// ids differ. A member added to the record has to be added here too, or a change to it goes
// unnoticed.
bool KvAtsc3PlpPars::IsEqual(const KvAtsc3PlpPars& o) const
{
    if (m_Id != o.m_Id || m_LlsFlag != o.m_LlsFlag || m_Layer != o.m_Layer || m_Modulation != o.m_Modulation ||
        m_CodeRate != o.m_CodeRate || m_FecCodeLength != o.m_FecCodeLength || m_FecOuterCode != o.m_FecOuterCode ||
        m_LdmInjectLevel != o.m_LdmInjectLevel || m_CounterMode != o.m_CounterMode || m_PlpMimo != o.m_PlpMimo ||
        m_PlpMimoStreamCombining != o.m_PlpMimoStreamCombining ||
        m_PlpMimoIqInterleaving != o.m_PlpMimoIqInterleaving || m_PlpMimoPhaseHopping != o.m_PlpMimoPhaseHopping ||
        m_PlpType != o.m_PlpType || m_NumSubslices != o.m_NumSubslices ||
        m_SubsliceInterval != o.m_SubsliceInterval || m_TiMode != o.m_TiMode || m_CtiDepth != o.m_CtiDepth ||
        m_TiExtInterleaving != o.m_TiExtInterleaving || m_HtiInterSubframe != o.m_HtiInterSubframe ||
        m_HtiNumTiBlocks != o.m_HtiNumTiBlocks || m_HtiNumFecBlocksMax != o.m_HtiNumFecBlocksMax ||
        m_HtiCellInterleaver != o.m_HtiCellInterleaver || m_NumChannelBonded != o.m_NumChannelBonded ||
        m_CoreLayerPlpId != o.m_CoreLayerPlpId || m_HtiNumFecBlocks != o.m_HtiNumFecBlocks ||
        m_PlpSize != o.m_PlpSize || m_PlpStart != o.m_PlpStart)
        return false;
    // Only the bonded entries in use count; a count beyond the array compares the array.
    const int n = m_NumChannelBonded < 0 ? 0 : m_NumChannelBonded > kMaxBondedRf ? kMaxBondedRf : m_NumChannelBonded;
    for (int i = 0; i < n; i++)
        if (m_BondedRfId[i] != o.m_BondedRfId[i])
            return false;
    return true;
}

// Resets the members but keeps the memory of the PLP vector. The vector is moved out before the
// assignment, which would otherwise replace its buffer, then emptied and moved back, so refilling
// a reused subframe need not allocate up to the former capacity.
void KvAtsc3SubframePars::Init()
{
    std::vector<KvAtsc3PlpPars> plps = std::move(m_Plps);
    *this = KvAtsc3SubframePars();
    plps.clear();
    m_Plps = std::move(plps);
}

// The sizes are compared before the loop, which indexes both vectors by this object's count. PLPs
// are compared by position, so the same PLPs in another order make unequal subframes.
bool KvAtsc3SubframePars::IsEqual(const KvAtsc3SubframePars& o) const
{
    if (m_Mimo != o.m_Mimo || m_MimoMixed != o.m_MimoMixed || m_Miso != o.m_Miso || m_MisoNumTx != o.m_MisoNumTx ||
        m_MisoTxIndex != o.m_MisoTxIndex || m_MisoTxIndexChan2 != o.m_MisoTxIndexChan2 ||
        m_FftSize != o.m_FftSize || m_ReducedCarriers != o.m_ReducedCarriers ||
        m_GuardInterval != o.m_GuardInterval || m_PilotPattern != o.m_PilotPattern ||
        m_PilotBoost != o.m_PilotBoost || m_SbsFirst != o.m_SbsFirst || m_SbsLast != o.m_SbsLast ||
        m_NumOfdmSymbols != o.m_NumOfdmSymbols || m_FreqInterleaver != o.m_FreqInterleaver ||
        m_Plps.size() != o.m_Plps.size())
        return false;
    for (size_t i = 0; i < m_Plps.size(); i++)
        if (!m_Plps[i].IsEqual(o.m_Plps[i]))
            return false;
    return true;
}

// Leaves a frame without subframes or PLP inputs, which Atsc3CheckRecord refuses, so a caller has
// to add them, as InitSinglePlp does. The entries of m_BondedBsId are not cleared; with m_NumRf at
// 0 neither IsEqual nor the check reads them.
void KvAtsc3Pars::Init()
{
    m_Bandwidth = KVAPI_ATSC3_6MHZ;
    m_MinorVersion = 0;
    m_EasWakeup = 0;
    m_PreambleFftSize = KVAPI_ATSC3_FFT_8K;
    m_PreambleGuardInterval = KVAPI_ATSC3_GI_5_1024;
    m_PreamblePilotDx = KVAPI_ATSC3_PP_DX_3;
    m_PreambleReducedCarriers = 0;
    m_L1BasicFecMode = 1;
    m_L1DetailFecMode = 1;
    m_L1DetailAddParity = 0;
    m_L1DetailVersion = 0;
    m_L1BasicVersion = 0;
    m_TxIdInjectLevelCode = 0;
    m_TxIdAddress = 0;
    m_TxIdInjectLevelCodeChan2 = 0;
    m_TxIdAddressChan2 = 0;
    m_TimeInfoFlag = KVAPI_ATSC3_TIME_NONE;
    m_TimeSeconds = 0;
    m_TimeNanoseconds = 0;
    m_MimoPilot = 0;
    m_LlsFlag = false;
    m_Papr = KVAPI_ATSC3_PAPR_NONE;
    m_FrameLengthMode = KVAPI_ATSC3_ALIGN_SYMBOL;
    m_FrameLength = 0;
    m_NumRf = 0;
    m_BsId = 0;
    m_Subframes.clear();
    m_NumPlpInputs = 0;
    // Prepares the unused slots too, so that raising m_NumPlpInputs later exposes inputs that
    // already have the ALP type the check demands.
    for (int i = 0; i < kMaxPlpInputs; i++)
        m_PlpInputs[i].Init(i, KVAPI_PLPIN_ALP);
    m_MimoOutputMode = 0;
    m_OutputFlag = true;
    m_VirtOutput.Init();
    m_TpWrite.Init();
}

// Builds the smallest layout the counts in Atsc3CheckRecord allow: one subframe, one PLP, one
// input. The input count has to be set after Init, which leaves it at 0.
void KvAtsc3Pars::InitSinglePlp()
{
    Init();
    m_Subframes.emplace_back();
    m_Subframes.back().m_Plps.emplace_back(0);
    m_NumPlpInputs = 1;
}

// The PLP inputs, their count, m_VirtOutput and m_TpWrite take no part, so two records that differ
// only there count as equal.
bool KvAtsc3Pars::IsEqual(const KvAtsc3Pars& o) const
{
    if (m_Bandwidth != o.m_Bandwidth || m_MinorVersion != o.m_MinorVersion || m_EasWakeup != o.m_EasWakeup ||
        m_PreambleFftSize != o.m_PreambleFftSize || m_PreambleGuardInterval != o.m_PreambleGuardInterval ||
        m_PreamblePilotDx != o.m_PreamblePilotDx || m_PreambleReducedCarriers != o.m_PreambleReducedCarriers ||
        m_L1BasicFecMode != o.m_L1BasicFecMode || m_L1DetailFecMode != o.m_L1DetailFecMode ||
        m_L1DetailAddParity != o.m_L1DetailAddParity || m_L1DetailVersion != o.m_L1DetailVersion ||
        m_L1BasicVersion != o.m_L1BasicVersion || m_TxIdInjectLevelCode != o.m_TxIdInjectLevelCode ||
        m_TxIdAddress != o.m_TxIdAddress || m_TxIdInjectLevelCodeChan2 != o.m_TxIdInjectLevelCodeChan2 ||
        m_TxIdAddressChan2 != o.m_TxIdAddressChan2 || m_TimeInfoFlag != o.m_TimeInfoFlag ||
        m_TimeSeconds != o.m_TimeSeconds || m_TimeNanoseconds != o.m_TimeNanoseconds ||
        m_MimoPilot != o.m_MimoPilot || m_LlsFlag != o.m_LlsFlag || m_Papr != o.m_Papr ||
        m_FrameLengthMode != o.m_FrameLengthMode || m_FrameLength != o.m_FrameLength || m_NumRf != o.m_NumRf ||
        m_BsId != o.m_BsId || m_Subframes.size() != o.m_Subframes.size() ||
        m_MimoOutputMode != o.m_MimoOutputMode || m_OutputFlag != o.m_OutputFlag)
        return false;
    // Keeps the loop inside the array for records that were never checked: a count of -1 compares
    // nothing, and one above kMaxBondedBs compares the whole array.
    const int n = m_NumRf < 0 ? 0 : m_NumRf > kMaxBondedBs ? kMaxBondedBs : m_NumRf;
    for (int i = 0; i < n; i++)
        if (m_BondedBsId[i] != o.m_BondedBsId[i])
            return false;
    for (size_t i = 0; i < m_Subframes.size(); i++)
        if (!m_Subframes[i].IsEqual(o.m_Subframes[i]))
            return false;
    return true;
}

// --- check ---------------------------------------------------------------------------------

namespace {

/// Inclusive range, compared unsigned so that negative values fail a range from 0.
bool Atsc3InRange(int32_t v, uint32_t lo, uint32_t hi)
{
    // The cast turns -1 into 4294967295, so a range such as 0 to 63 rejects it by its upper end.
    // The lower bound still matters for ranges that start above 0, such as 1 to 16.
    const uint32_t u = static_cast<uint32_t>(v);
    return u >= lo && u <= hi;
}

// One row of a rule table. The value need not be the raw member: where a rule does not apply, the
// caller passes a value that fits the range.
struct Atsc3Rule
{
    const char* member;
    int32_t value;
    uint32_t lo, hi;
    KVAPI_RESULT code;
};

// Stops at the first value out of range, so the order of a table decides which error is reported
// for a record with several. The whole list is built before the first test, so the expressions of
// later rows are evaluated even when an early row fails. On success member is left as it was.
KVAPI_RESULT Atsc3FirstFailing(std::initializer_list<Atsc3Rule> rules, std::string& member)
{
    for (const Atsc3Rule& r : rules)
        if (!Atsc3InRange(r.value, r.lo, r.hi)) {
            member = r.member;
            return r.code;
        }
    return KVAPI_OK;
}

KVAPI_RESULT Atsc3Fail(const char* name, KVAPI_RESULT code, std::string& member)
{
    member = name;
    return code;
}

// Reported when m_NumPlpInputs is below 1 or above the number of PLPs in the frame.
constexpr KVAPI_RESULT kAtsc3NoPlpInput = static_cast<KVAPI_RESULT>(4341);

// Relies on the frame's rules having passed: pars.m_NumRf is then 0 to 7, so its cast to unsigned
// gives a true upper bound for m_NumChannelBonded. The subframe is passed along to look up the
// core PLP that an enhanced one refers to.
KVAPI_RESULT Atsc3CheckPlp(const KvAtsc3Pars& pars, const KvAtsc3SubframePars& sf, const KvAtsc3PlpPars& p,
                           std::string& member)
{
    const bool dispCore = p.m_PlpType == KVAPI_ATSC3_PLPTYPE_DISP && p.m_Layer == KVAPI_ATSC3_LAYER_CORE;
    const bool hti = p.m_TiMode == KVAPI_ATSC3_TIMODE_HTI;
    // Rules tied to one mode get a passing constant in the others: unless dispCore holds, 1 is
    // tested against 1 to 16384 and m_NumSubslices may hold anything. The two HTI flags work the
    // other way round. Outside HTI mode a set flag becomes 1 and fails the range 0 to 0, while in
    // HTI mode it becomes 0 and passes.
    KVAPI_RESULT r = Atsc3FirstFailing(
        {
            {"m_Id", p.m_Id, 0, 63, KVAPI_E_PLP_ID},
            {"m_Layer", p.m_Layer, 0, 1, KVAPI_E_INVALID_LAYER},
            {"m_Modulation", p.m_Modulation, 0, 5, KVAPI_E_INVALID_CONSTEL},
            {"m_CodeRate", p.m_CodeRate, 0, 11, KVAPI_E_INVALID_CODERATE},
            {"m_FecCodeLength", p.m_FecCodeLength, 0, 1, KVAPI_E_INVALID_FECTYPE},
            {"m_FecOuterCode", p.m_FecOuterCode, 0, 2, KVAPI_E_INVALID_FECTYPE},
            {"m_LdmInjectLevel", p.m_LdmInjectLevel, 0, 30, KVAPI_E_INVALID_LDM_LEVEL},
            {"m_PlpType", p.m_PlpType, 0, 1, KVAPI_E_INVALID_PLP_TYPE},
            {"m_NumSubslices", dispCore ? p.m_NumSubslices : 1, 1, 16384, KVAPI_E_NUM_SUBSLICES},
            {"m_SubsliceInterval", dispCore ? p.m_SubsliceInterval : 1, 1, 16777215, KVAPI_E_SUBSLICE_INTERVAL},
            {"m_TiMode", p.m_TiMode, 0, 2, KVAPI_E_INVALID_TIME_IL},
            {"m_CtiDepth", p.m_CtiDepth, 0, 3, KVAPI_E_INVALID_TIME_IL},
            {"m_HtiNumTiBlocks", hti ? p.m_HtiNumTiBlocks : 1, 1, 16, KVAPI_E_INVALID_HTI_PARS},
            {"m_HtiNumFecBlocksMax", hti ? p.m_HtiNumFecBlocksMax : 1, 1, 4096, KVAPI_E_INVALID_HTI_PARS},
            {"m_HtiInterSubframe", !hti && p.m_HtiInterSubframe ? 1 : 0, 0, 0, KVAPI_E_INVALID_HTI_PARS},
            {"m_HtiCellInterleaver", !hti && p.m_HtiCellInterleaver ? 1 : 0, 0, 0, KVAPI_E_INVALID_HTI_PARS},
            {"m_NumChannelBonded", p.m_NumChannelBonded, 0, static_cast<uint32_t>(pars.m_NumRf),
             KVAPI_E_INVALID_BONDING},
        },
        member);
    if (r != KVAPI_OK)
        return r;
    // m_NumRf is at most 7 here, so the count stays within the array.
    for (int i = 0; i < p.m_NumChannelBonded; i++)
        if (!Atsc3InRange(p.m_BondedRfId[i], 0, 7))
            return Atsc3Fail("m_BondedRfId", KVAPI_E_INVALID_BONDING, member);
    // The range applies to core PLPs too, although only enhanced ones have the reference looked
    // up.
    if (!Atsc3InRange(p.m_CoreLayerPlpId, 0, 63))
        return Atsc3Fail("m_CoreLayerPlpId", KVAPI_E_PLP_ID, member);
    // An enhanced PLP must name a core PLP of the same subframe. If it refers to id 5, a core PLP
    // 5 in another subframe does not help, nor does an enhanced PLP 5 in this one. The position in
    // the list is free.
    if (p.m_Layer == KVAPI_ATSC3_LAYER_ENHANCED) {
        bool found = false;
        for (const KvAtsc3PlpPars& c : sf.m_Plps)
            if (c.m_Layer == KVAPI_ATSC3_LAYER_CORE && c.m_Id == p.m_CoreLayerPlpId)
                found = true;
        if (!found)
            return Atsc3Fail("m_CoreLayerPlpId", KVAPI_E_INVALID_PLP_REF, member);
    }
    // Kept out of the table, so a wrong core reference is reported ahead of a wrong block count.
    if (hti && !Atsc3InRange(p.m_HtiNumFecBlocks, 1, 4096))
        return Atsc3Fail("m_HtiNumFecBlocks", KVAPI_E_INVALID_HTI_PARS, member);
    return KVAPI_OK;
}

KVAPI_RESULT Atsc3CheckSubframe(const KvAtsc3SubframePars& sf, std::string& member)
{
    if (sf.m_Mimo && sf.m_MimoMixed)
        return Atsc3Fail("m_Miso", KVAPI_E_INVALID_MIMO, member);
    const bool miso = sf.m_Miso != KVAPI_ATSC3_MISO_NONE;
    // The transmitter indexes are checked only once the transmitter count is known to be 2..4.
    const uint32_t lastTx = static_cast<uint32_t>(sf.m_MisoNumTx - 1);
    // With MISO off the rows receive 2, 0 and 0, which pass whatever the members hold. With MISO
    // on and m_MisoNumTx at 3, lastTx is 2 and both indexes may be 0 to 2. The PLP count is cut to
    // 65 before it is narrowed to 32 bits, so a huge vector fails the limit of 64 instead of
    // wrapping into it.
    return Atsc3FirstFailing(
        {
            {"m_Miso", sf.m_Miso, 0, 2, KVAPI_E_INVALID_MISO},
            {"m_MisoNumTx", miso ? sf.m_MisoNumTx : 2, 2, 4, KVAPI_E_INVALID_MISO},
            {"m_MisoTxIndex", miso ? sf.m_MisoTxIndex : 0, 0, lastTx, KVAPI_E_INVALID_MISO},
            {"m_MisoTxIndexChan2", miso ? sf.m_MisoTxIndexChan2 : 0, 0, lastTx, KVAPI_E_INVALID_MISO},
            {"m_FftSize", sf.m_FftSize, 0, 2, KVAPI_E_INVALID_FFTMODE},
            {"m_ReducedCarriers", sf.m_ReducedCarriers, 0, 4, KVAPI_E_INVALID_CRED},
            {"m_GuardInterval", sf.m_GuardInterval, 1, 12, KVAPI_E_INVALID_GUARD},
            {"m_PilotPattern", sf.m_PilotPattern, 0, 15, KVAPI_E_PILOT_PATTERN},
            {"m_PilotBoost", sf.m_PilotBoost, 0, 4, KVAPI_E_PILOT_BOOST},
            {"m_NumOfdmSymbols", sf.m_NumOfdmSymbols, 4, 2048, KVAPI_E_NUM_SYMBOLS},
            {"m_Plps", static_cast<int32_t>(sf.m_Plps.size() > 64 ? 65 : sf.m_Plps.size()), 1, 64, KVAPI_E_NUM_PLP},
        },
        member);
}

} // namespace

// Goes from the frame's members to the subframes with their PLPs, then to relations that need
// totals over the frame. Later steps rely on earlier ones, so moving a rule changes which error
// comes first and may remove a bound that a loop needs.
KVAPI_RESULT Atsc3CheckRecord(const KvAtsc3Pars& p, std::string& member, int& subframe, int& plp, int& third)
{
    member.clear();
    subframe = plp = third = -1;
    const bool timeAligned = p.m_FrameLengthMode == KVAPI_ATSC3_ALIGN_TIME;
    KVAPI_RESULT r = Atsc3FirstFailing(
        {
            {"m_Bandwidth", p.m_Bandwidth, 0, 2, KVAPI_E_INVALID_BANDWIDTH},
            {"m_MinorVersion", p.m_MinorVersion, 0, 7, KVAPI_E_INVALID_VERSION},
            {"m_EasWakeup", p.m_EasWakeup, 0, 3, KVAPI_E_INVALID_EAS},
            {"m_L1BasicFecMode", p.m_L1BasicFecMode, 1, 5, KVAPI_E_INVALID_FECMODE},
            {"m_PreambleFftSize", p.m_PreambleFftSize, 0, 2, KVAPI_E_INVALID_FFTMODE},
            {"m_PreambleGuardInterval", p.m_PreambleGuardInterval, 1, 12, KVAPI_E_INVALID_GUARD},
            {"m_PreamblePilotDx", p.m_PreamblePilotDx, 0, 7, KVAPI_E_PILOT_PATTERN},
            {"m_PreambleReducedCarriers", p.m_PreambleReducedCarriers, 0, 4, KVAPI_E_INVALID_CRED},
            {"m_L1DetailFecMode", p.m_L1DetailFecMode, 1, 7, KVAPI_E_INVALID_FECMODE},
            {"m_L1DetailAddParity", p.m_L1DetailAddParity, 0, 2, KVAPI_E_INVALID_PARITY},
            {"m_L1DetailVersion", p.m_L1DetailVersion, 0, 2, KVAPI_E_INVALID_VERSION},
            {"m_L1BasicVersion", p.m_L1BasicVersion, 0, 1, KVAPI_E_INVALID_VERSION},
            {"m_NumRf", p.m_NumRf, 0, 7, KVAPI_E_INVALID_FREQ},
            {"m_BsId", p.m_BsId, 0, 65535, KVAPI_E_INVALID_BSID},
        },
        member);
    if (r != KVAPI_OK)
        return r;
    // The table above has limited m_NumRf to 0 to 7, which bounds this loop; the rule for m_NumRf
    // therefore has to stay ahead of it.
    for (int i = 0; i < p.m_NumRf; i++)
        if (!Atsc3InRange(p.m_BondedBsId[i], 0, 65535))
            return Atsc3Fail("m_BondedBsId", KVAPI_E_INVALID_BSID, member);
    // m_FrameLength depends on the mode: with KVAPI_ATSC3_ALIGN_TIME it has to be 10 to 1000,
    // otherwise exactly 0. The subframe count is cut to 257 before narrowing, so a larger vector
    // still fails the limit of 256.
    r = Atsc3FirstFailing(
        {
            {"m_TimeInfoFlag", p.m_TimeInfoFlag, 0, 3, KVAPI_E_INVALID_TIME},
            {"m_Papr", p.m_Papr, 0, 3, KVAPI_E_INVALID_PAPR},
            {"m_TxIdInjectLevelCode", p.m_TxIdInjectLevelCode, 0, 13, KVAPI_E_INVALID_TXID_INJ},
            {"m_TxIdAddress", p.m_TxIdAddress, 0, 8191, KVAPI_E_INVALID_TXID},
            {"m_TxIdInjectLevelCodeChan2", p.m_TxIdInjectLevelCodeChan2, 0, 13, KVAPI_E_INVALID_TXID_INJ},
            {"m_TxIdAddressChan2", p.m_TxIdAddressChan2, 0, 8191, KVAPI_E_INVALID_TXID},
            {"m_FrameLengthMode", p.m_FrameLengthMode, 0, 1, KVAPI_E_INVALID_FRAMEMODE},
            {"m_FrameLength", p.m_FrameLength, timeAligned ? 10u : 0u, timeAligned ? 1000u : 0u,
             KVAPI_E_INVALID_FRAMEMODE},
            {"m_Subframes", static_cast<int32_t>(p.m_Subframes.size() > 256 ? 257 : p.m_Subframes.size()), 1, 256,
             KVAPI_E_NUM_SUBFRAMES},
        },
        member);
    if (r != KVAPI_OK)
        return r;

    // Gathered over the subframes for the rules at the end. mimoUsed is set by a MIMO subframe or
    // by a MIMO PLP in a mixed one; mixed is set by a mixed subframe even if none of its PLPs uses
    // MIMO.
    bool mimoUsed = false;
    bool mixed = false;
    size_t totalPlps = 0;
    for (size_t s = 0; s < p.m_Subframes.size(); s++) {
        const KvAtsc3SubframePars& sf = p.m_Subframes[s];
        subframe = static_cast<int>(s);
        if ((r = Atsc3CheckSubframe(sf, member)) != KVAPI_OK)
            return r;
        for (size_t i = 0; i < sf.m_Plps.size(); i++) {
            plp = static_cast<int>(i);
            if ((r = Atsc3CheckPlp(p, sf, sf.m_Plps[i], member)) != KVAPI_OK)
                return r;
            if (sf.m_MimoMixed && sf.m_Plps[i].m_PlpMimo)
                mimoUsed = true;
        }
        // Without this, a failure in the next subframe's own rules would be reported with the last
        // PLP index of this one.
        plp = -1;
        if (sf.m_Mimo)
            mimoUsed = true;
        if (!sf.m_Mimo && sf.m_MimoMixed)
            mixed = true;
        totalPlps += sf.m_Plps.size();
    }
    subframe = plp = third = -1;

    // Given the ranges already checked, a mixed subframe leaves 2 as the one valid
    // m_L1DetailVersion and 1 as the one valid m_L1BasicVersion.
    if (mixed && p.m_L1DetailVersion < 2)
        return Atsc3Fail("m_L1DetailVersion", KVAPI_E_INVALID_VERSION, member);
    if (mixed && p.m_L1BasicVersion < 1)
        return Atsc3Fail("m_L1BasicVersion", KVAPI_E_INVALID_VERSION, member);
    // Without MIMO the range shrinks to 0 to 0. A mixed frame in which no PLP uses MIMO counts as
    // one without MIMO here, yet needs an output mode of 1 to 3 in the next rule.
    if (!Atsc3InRange(p.m_MimoPilot, 0, mimoUsed ? 1 : 0))
        return Atsc3Fail("m_MimoPilot", KVAPI_E_INVALID_PILOTS, member);
    if (!Atsc3InRange(p.m_MimoOutputMode, mimoUsed || mixed ? 1 : 0, mimoUsed || mixed ? 3 : 0))
        return Atsc3Fail("m_MimoOutputMode", KVAPI_E_INVALID_MIMO, member);
    // The limit of 64 holds for each subframe and again for the frame: two subframes of 40 PLPs
    // pass Atsc3CheckSubframe and fail here with 80. The member name stays empty.
    if (totalPlps < 1 || totalPlps > 64)
        return KVAPI_E_NUM_PLP;
    // Testing for less than 1 first keeps negative counts away from the cast to size_t. Fewer
    // inputs than PLPs are accepted.
    if (p.m_NumPlpInputs < 1 || static_cast<size_t>(p.m_NumPlpInputs) > totalPlps)
        return Atsc3Fail("m_NumPlpInputs", kAtsc3NoPlpInput, member);
    // The types are checked in a loop of their own, so a wrong type in a later input is reported
    // ahead of an enabled split in an earlier one.
    for (int i = 0; i < p.m_NumPlpInputs; i++)
        if (p.m_PlpInputs[i].m_DataType != KVAPI_PLPIN_ALP)
            return Atsc3Fail("m_DataType", KVAPI_E_INVALID_INP_TYPE, member);
    for (int i = 0; i < p.m_NumPlpInputs; i++)
        if (p.m_PlpInputs[i].m_BigTsSplit.m_Enabled)
            return Atsc3Fail("m_BigTsSplit", KVAPI_E_INVALID_MODPARS, member);
    return KVAPI_OK;
}

// --- library parameter names ---------------------------------------------------------------

namespace {

// Links a library parameter to the member and code reported for it. Members written with a leading
// question mark go with KVAPI_E_INTERNAL throughout the table, and FromLibPars reads none of their
// parameters.
struct Atsc3LibName
{
    const char* param;
    const char* member;
    KVAPI_RESULT code;
};

// Parameters may share a member: num_plps and plps both give m_Plps, with different codes. Names
// are matched whole, so preamble does not catch preamble_fft_size, and the order of rows is free
// as long as no name occurs twice.
constexpr Atsc3LibName kAtsc3LibNames[] = {
    {"read_data_plp_opaque", "?m_ReadDataPlpOpaque", KVAPI_E_INTERNAL},
    {"plp_id", "m_Id", KVAPI_E_PLP_ID},
    {"slt_exist", "m_LlsFlag", KVAPI_E_INVALID_MODPARS},
    {"plp_layer", "m_Layer", KVAPI_E_INVALID_LAYER},
    {"mod", "m_Modulation", KVAPI_E_INVALID_CONSTEL},
    {"coderate", "m_CodeRate", KVAPI_E_INVALID_CODERATE},
    {"outer_code_type", "m_FecOuterCode", KVAPI_E_INVALID_FECTYPE},
    {"inner_code_length", "m_FecCodeLength", KVAPI_E_INVALID_FECTYPE},
    {"plp_mimo", "m_PlpMimo", KVAPI_E_INVALID_MIMO},
    {"plp_mimo_stream_combining", "m_PlpMimoStreamCombining", KVAPI_E_INVALID_MIMO},
    {"plp_mimo_IQ_interleaving", "m_PlpMimoIqInterleaving", KVAPI_E_INVALID_MIMO},
    {"plp_mimo_PH", "m_PlpMimoPhaseHopping", KVAPI_E_INVALID_MIMO},
    {"ldm_injection_level", "m_LdmInjectLevel", KVAPI_E_INVALID_LDM_LEVEL},
    {"plp_type", "m_PlpType", KVAPI_E_INVALID_PLP_TYPE},
    {"num_subslices", "m_NumSubslices", KVAPI_E_NUM_SUBSLICES},
    {"subslice_interval", "m_SubsliceInterval", KVAPI_E_SUBSLICE_INTERVAL},
    {"ti_mode", "m_TiMode", KVAPI_E_INVALID_TIME_IL},
    {"ci_depth", "m_CtiDepth", KVAPI_E_INVALID_TIME_IL},
    {"ti_extended_interleaving", "m_TiExtInterleaving", KVAPI_E_INVALID_TIME_IL},
    {"num_channel_bonded", "m_NumChannelBonded", KVAPI_E_INVALID_BONDING},
    {"bonded_rf_id", "m_BondedRfId", KVAPI_E_INVALID_BONDING},
    {"hti_inter_subframe", "m_HtiInterSubframe", KVAPI_E_INVALID_HTI_PARS},
    {"hti_num_ti_blocks", "m_HtiNumTiBlocks", KVAPI_E_INVALID_HTI_PARS},
    {"hti_num_fec_blocks_max", "m_HtiNumFecBlocksMax", KVAPI_E_INVALID_HTI_PARS},
    {"hti_cell_interleaver", "m_HtiCellInterleaver", KVAPI_E_INVALID_HTI_PARS},
    {"core_layer_plp_id", "m_CoreLayerPlpId", KVAPI_E_INVALID_PLP_REF},
    {"plp_size", "m_PlpSize", KVAPI_E_INVALID_PLP_SIZE},
    {"hti_num_fec_blocks", "m_HtiNumFecBlocks", KVAPI_E_INVALID_HTI_PARS},
    {"plp_start", "m_PlpStart", KVAPI_E_INVALID_PLP_START},
    {"mimo", "m_Miso", KVAPI_E_INVALID_MIMO},
    {"mimo_mixed", "m_MimoMixed", KVAPI_E_INVALID_MIMO},
    {"miso", "m_Miso", KVAPI_E_INVALID_MISO},
    {"miso_m", "m_MisoNumTx", KVAPI_E_INVALID_MISO},
    {"miso_index", "m_MisoTxIndex", KVAPI_E_INVALID_MISO},
    {"fft_size", "m_FftSize", KVAPI_E_INVALID_FFTMODE},
    {"reduced_carriers", "m_ReducedCarriers", KVAPI_E_INVALID_CRED},
    {"guard_interval", "m_GuardInterval", KVAPI_E_INVALID_GUARD},
    {"pilot_pattern", "m_PilotPattern", KVAPI_E_PILOT_PATTERN},
    {"pilot_boost", "m_PilotBoost", KVAPI_E_PILOT_BOOST},
    {"sbs_first", "m_SbsFirst", KVAPI_E_INVALID_MODPARS},
    {"sbs_last", "m_SbsLast", KVAPI_E_INVALID_MODPARS},
    {"frequency_interleaver", "m_FreqInterleaver", KVAPI_E_INVALID_MODPARS},
    {"num_ofdm_symbols", "m_NumOfdmSymbols", KVAPI_E_NUM_SYMBOLS},
    {"num_plps", "m_Plps", KVAPI_E_NUM_PLP},
    {"plps", "m_Plps", KVAPI_E_INVALID_MODPARS},
    {"tp_write_opaque", "?m_TpWriteOpaque", KVAPI_E_INTERNAL},
    {"tp_write_data", "?m_TpWriteData", KVAPI_E_INTERNAL},
    {"read_data_opaque", "?m_pReadDataOpaque", KVAPI_E_INTERNAL},
    {"read_data", "?m_pReadDataFunc", KVAPI_E_INTERNAL},
    {"spectrum_inversion", "?m_SpectrumInversion", KVAPI_E_INTERNAL},
    {"eas_wake_up", "m_EasWakeup", KVAPI_E_INVALID_EAS},
    {"bandwidth", "m_Bandwidth", KVAPI_E_INVALID_BANDWIDTH},
    {"bootstrap_test_mode", "?m_BootstrapTestMode", KVAPI_E_INTERNAL},
    {"bootstrap_q", "?m_BootstrapQ", KVAPI_E_INTERNAL},
    {"bootstrap_minor_version", "m_MinorVersion", KVAPI_E_INTERNAL},
    {"bootstrap_pn_seed", "?m_BootstrapPnSeed", KVAPI_E_INTERNAL},
    {"bootstrap_num_symb", "?m_BootstrapNumSymb", KVAPI_E_INTERNAL},
    {"bootstrap_custom_data_enable", "?m_BootstrapCustomDataEnable", KVAPI_E_INTERNAL},
    {"bootstrap_custom_data", "?m_BootstrapCustomData", KVAPI_E_INTERNAL},
    {"bootstrap_custom_data_len", "?m_BootstrapCustomDataLen", KVAPI_E_INTERNAL},
    {"mimo_scattered_pilot_encoding", "m_MimoPilot", KVAPI_E_INVALID_MIMO},
    {"lls_flag", "m_LlsFlag", KVAPI_E_INVALID_MODPARS},
    {"time_info_flag", "m_TimeInfoFlag", KVAPI_E_INVALID_TIME},
    {"time_sec", "m_TimeSeconds", KVAPI_E_INVALID_TIME},
    {"time_nsec", "m_TimeNanoseconds", KVAPI_E_INVALID_TIME},
    {"papr", "m_Papr", KVAPI_E_INVALID_PAPR},
    {"frame_length_mode", "m_FrameLengthMode", KVAPI_E_INVALID_FRAMEMODE},
    {"frame_length", "m_FrameLength", KVAPI_E_INVALID_FRAMELENGTH},
    {"l1_basic_mode", "m_L1BasicFecMode", KVAPI_E_INVALID_FECMODE},
    {"preamble", "m_PreambleXxxx", KVAPI_E_PREAMBLE_PAR_COMBI},
    {"preamble_fft_size", "m_PreambleFftSize", KVAPI_E_INVALID_FFTMODE},
    {"preamble_guard_interval", "m_PreambleGuardInterval", KVAPI_E_INVALID_GUARD},
    {"preamble_dx", "m_PreamblePilotDx", KVAPI_E_PILOT_PATTERN},
    {"preamble_reduced_carriers", "m_PreambleReducedCarriers", KVAPI_E_INVALID_CRED},
    {"preamble_frequency_interleaver", "?m_PreambleFrequencyInterleaver", KVAPI_E_INTERNAL},
    {"preamble_block_interleaver", "?m_PreambleBlockInterleaver", KVAPI_E_INTERNAL},
    {"l1_detail_fec_type", "m_L1DetailFecMode", KVAPI_E_INVALID_FECMODE},
    {"l1_detail_additional_parity_mode", "m_L1DetailAddParity", KVAPI_E_INVALID_PARITY},
    {"txid_injection_level_code", "m_TxIdInjectLevelCode", KVAPI_E_INVALID_TXID_INJ},
    {"txid_address", "m_TxIdAddress", KVAPI_E_INVALID_TXID},
    {"l1_detail_reserved_size", "?m_L1DetailReservedSize", KVAPI_E_INTERNAL},
    {"l1_dummy", "?m_L1Dummy", KVAPI_E_INTERNAL},
    {"num_subframes", "m_Subframes", KVAPI_E_NUM_SUBFRAMES},
    {"subframes", "m_Subframes", KVAPI_E_INVALID_MODPARS},
    {"l1d_version", "m_L1DetailVersion", KVAPI_E_INVALID_VERSION},
    {"l1b_version", "m_L1BasicVersion", KVAPI_E_INVALID_VERSION},
    {"num_rf", "m_NumRf", KVAPI_E_INVALID_BONDING},
    {"bonded_bsid", "m_BondedBsId", KVAPI_E_INVALID_BONDING},
};
// Adding or dropping a row stops the build until this count is changed with it.
static_assert(sizeof(kAtsc3LibNames) / sizeof(kAtsc3LibNames[0]) == 88);

} // namespace

// Clears member first, so that outcomes without a name do not keep the name of an earlier failure.
// The result is looked at before the name: -2 is a collision whatever name comes with it, and
// other nonzero results are told apart by the name alone. A null name ends as KVAPI_E_ATTACHED.
KVAPI_RESULT Atsc3MapLibComplaint(int result, const char* param, std::string& member)
{
    member.clear();
    if (result == 0)
        return KVAPI_OK;
    if (result == -2)
        return KVAPI_E_PLP_COLLISION;
    if (param != nullptr)
        for (const Atsc3LibName& n : kAtsc3LibNames)
            if (std::strcmp(n.param, param) == 0) {
                member = n.member;
                return n.code;
            }
    return KVAPI_E_ATTACHED;
}

} // namespace Kvapi
