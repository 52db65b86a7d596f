// The DVB-T2 records: PLPs, option groups, components and their checks against the
// modulation library's DVB-T2 parameter check.
#include "KvModRecords.h"
#include "Modulation/ModPars.h"
#include "dvbt2/dvbt2_enc.h"

namespace Kvapi {

// The record's codes go into the modulation library's block unchanged.
static_assert(int(KVAPI_DVBT2_FFT_1K) == DVBT2_FFT_1K && int(KVAPI_DVBT2_FFT_32K) == DVBT2_FFT_32K);
// These asserts sample some codes of each enumeration, mainly its ends. A value inserted on one
// side usually shifts a later one and stops the build, but a swap between untested codes goes
// unnoticed.
static_assert(int(KVAPI_DVBT2_GI_1_128) == DVBT2_GI_1_128 && int(KVAPI_DVBT2_GI_19_256) == DVBT2_GI_19_256 &&
              int(KVAPI_DVBT2_GI_1_4) == DVBT2_GI_1_4);
static_assert(int(KVAPI_DVBT2_PP1) == DVBT2_PP1 && int(KVAPI_DVBT2_PP8) == DVBT2_PP8);
static_assert(int(KVAPI_DVBT2_BPSK) == DVBT2_BPSK && int(KVAPI_DVBT2_QAM64) == DVBT2_QAM64 &&
              int(KVAPI_DVBT2_QAM256) == DVBT2_QAM256);

// --- PLP and option groups -----------------------------------------------------------------

void KvDvbT2PlpPars::Init(int plpId)
{
    *this = KvDvbT2PlpPars();
    // The id is set after the reset to defaults, and the list below then gets the lowest ids other
    // than this one: for plpId 2 it starts 0, 1, 3, 4. The array is thus filled with distinct ids
    // whatever m_NumOtherPlps says.
    m_Id = plpId;
    int n = 0;
    for (int id = 0; id <= 254 && n < kMaxOtherPlps; id++)
        if (id != plpId)
            m_OtherPlpIds[n++] = id;
}

// Scalars and the count are compared first, then the other-PLP ids up to that count, so the ids
// Init leaves beyond it do not matter.
bool KvDvbT2PlpPars::IsEqual(const KvDvbT2PlpPars& o) const
{
    if (m_Hem != o.m_Hem || m_Npd != o.m_Npd || m_Issy != o.m_Issy || m_IssyBufs != o.m_IssyBufs ||
        m_IssyTto != o.m_IssyTto || m_IssyOutDelay != o.m_IssyOutDelay || m_TsRate != o.m_TsRate ||
        m_PlpMode != o.m_PlpMode || m_Id != o.m_Id || m_GroupId != o.m_GroupId || m_Type != o.m_Type ||
        m_PayloadType != o.m_PayloadType || m_CodeRate != o.m_CodeRate || m_Modulation != o.m_Modulation ||
        m_Rotation != o.m_Rotation || m_FecType != o.m_FecType || m_FrameInterval != o.m_FrameInterval ||
        m_FirstFrameIdx != o.m_FirstFrameIdx || m_TimeIlLength != o.m_TimeIlLength ||
        m_TimeIlType != o.m_TimeIlType || m_InBandA != o.m_InBandA || m_InBandB != o.m_InBandB ||
        m_NumBlocks != o.m_NumBlocks || m_SpareFlag != o.m_SpareFlag || m_NumOtherPlps != o.m_NumOtherPlps ||
        m_FfFlag != o.m_FfFlag || m_FirstRfIdx != o.m_FirstRfIdx)
        return false;
    // A count above the array compares the array only.
    const int n = m_NumOtherPlps < 0 ? 0 : m_NumOtherPlps > kMaxOtherPlps ? kMaxOtherPlps : m_NumOtherPlps;
    // The count is equal on both sides here, so one clamped limit serves both arrays; a negative
    // count becomes 0 and compares no ids.
    for (int i = 0; i < n; i++)
        if (m_OtherPlpIds[i] != o.m_OtherPlpIds[i])
            return false;
    return true;
}

// Each of the three switches must match, and the values belonging to a switch count only while it
// is on. The L1 fields at the end have no switch and are compared in every case.
bool KvDvbT2PaprPars::IsEqual(const KvDvbT2PaprPars& o) const
{
    if (m_AceEnabled != o.m_AceEnabled || m_TrEnabled != o.m_TrEnabled || m_L1AceEnabled != o.m_L1AceEnabled)
        return false;
    if (m_AceEnabled &&
        (m_AceClipLevel != o.m_AceClipLevel || m_AceGain != o.m_AceGain || m_AceMaxExt != o.m_AceMaxExt ||
         m_AceOversampling != o.m_AceOversampling || m_AcePlp != o.m_AcePlp))
        return false;
    if (m_TrEnabled && (m_TrMode2 != o.m_TrMode2 || m_TrClipLevel != o.m_TrClipLevel ||
                        m_TrNumIterations != o.m_TrNumIterations || m_TrOption != o.m_TrOption))
        return false;
    if (m_L1AceEnabled && m_L1AceMaxExt != o.m_L1AceMaxExt)
        return false;
    return m_L1ExtLength == o.m_L1ExtLength && m_NumBiasBalCells == o.m_NumBiasBalCells &&
           m_L1BiasBalancing == o.m_L1BiasBalancing && m_L1PostScrambled == o.m_L1PostScrambled;
}

// The auxiliary and FEF groups are independent: each is compared only if enabled, and the switches
// were found equal first, so looking at this side is enough.
bool KvDvbT2TxSigPars::IsEqual(const KvDvbT2TxSigPars& o) const
{
    if (m_AuxEnabled != o.m_AuxEnabled || m_FefEnabled != o.m_FefEnabled)
        return false;
    if (m_AuxEnabled &&
        (m_AuxId != o.m_AuxId || m_AuxP != o.m_AuxP || m_AuxQ != o.m_AuxQ || m_AuxR != o.m_AuxR))
        return false;
    return !m_FefEnabled || (m_FefPar1 == o.m_FefPar1 && m_FefPar2 == o.m_FefPar2);
}

// Two disabled groups are equal whatever their other values hold.
bool KvDvbT2RbmPars::IsEqual(const KvDvbT2RbmPars& o) const
{
    if (m_Enabled != o.m_Enabled)
        return false;
    return !m_Enabled || (m_StatusReports == o.m_StatusReports && m_StatusInterval == o.m_StatusInterval &&
                          m_Par1 == o.m_Par1 && m_Par2 == o.m_Par2);
}

// Follows the same rule as the other option groups: PIDs, rate and time stamp values are looked at
// only when the T2-MI output is on in both records.
bool KvT2MiOutputPars::IsEqual(const KvT2MiOutputPars& o) const
{
    if (m_Enabled != o.m_Enabled)
        return false;
    return !m_Enabled ||
           (m_Pid == o.m_Pid && m_StreamId == o.m_StreamId && m_Pid2 == o.m_Pid2 && m_StreamId2 == o.m_StreamId2 &&
            m_PcrPid == o.m_PcrPid && m_PmtPid == o.m_PmtPid && m_TsRate == o.m_TsRate &&
            m_TimeStampMode == o.m_TimeStampMode && m_Seconds == o.m_Seconds && m_SubSeconds == o.m_SubSeconds &&
            m_Utco == o.m_Utco && m_FefComposite == o.m_FefComposite && m_SpareFlag == o.m_SpareFlag);
}

// --- components -----------------------------------------------------------------------------

namespace {

// Initialises PLPs and their inputs from index from to the end, with the index as id. The loop is
// bounded by m_Plps but also indexes m_PlpInputs, so both lists must have the same length before
// the call.
void DvbT2InitPlpEntries(KvDvbT2ComponentPars& c, size_t from)
{
    for (size_t i = from; i < c.m_Plps.size(); i++) {
        c.m_Plps[i].Init(static_cast<int>(i));
        c.m_PlpInputs[i].Init(static_cast<int>(i), KVAPI_PLPIN_TS188);
    }
}

} // namespace

// Sets the component to its defaults. numPlps sizes the PLP lists but does not set the number in
// use, which becomes 1 in any case.
void KvDvbT2ComponentPars::Init(int numPlps)
{
    const int32_t rf[kMaxRf] = {m_RfFrequencies[0], m_RfFrequencies[1], m_RfFrequencies[2], m_RfFrequencies[3],
                                m_RfFrequencies[4], m_RfFrequencies[5], m_RfFrequencies[6]};
    m_T2Version = KVAPI_DVBT2_VERSION_1_1_1;
    m_T2Profile = KVAPI_MOD_T2_PROFILE_BASE;
    m_T2BaseLite = false;
    m_Bandwidth = KVAPI_MOD_T2_8MHZ;
    m_FftSize = KVAPI_DVBT2_FFT_32K;
    m_Miso = KVAPI_DVBT2_SISO;
    m_GuardInterval = KVAPI_DVBT2_GI_1_128;
    m_Papr = KVAPI_DVBT2_PAPR_NONE;
    m_BwtExt = true;
    m_PilotPattern = KVAPI_DVBT2_PP7;
    m_L1Modulation = KVAPI_DVBT2_QAM64;
    m_CellId = 0;
    m_NetworkId = 0x3085;
    m_T2SystemId = 0x8001;
    m_L1Repetition = false;
    m_NumT2Frames = 2;
    m_NumDataSymbols = 59;
    m_NumSubslices = 1;
    m_ComponentStartTime = 0;
    // FEF is off, yet its values get defaults too, so switching it on later starts from defined
    // numbers. While it is off IsEqual ignores them.
    m_FefEnable = false;
    m_FefType = 0;
    m_FefS1 = 2;
    m_FefS2 = 1;
    m_FefSignal = KVAPI_DVBT2_FEF_P1;
    m_FefLength = 78848;
    m_FefInterval = 255;
    m_NumRf = 1;
    // Entries from index 1 up keep the frequencies they held before the call; only entry 0 gets a
    // default.
    for (int i = 1; i < kMaxRf; i++)
        m_RfFrequencies[i] = rf[i];
    m_RfFrequencies[0] = 474000000;
    m_CurrentRfIdx = 0;
    m_NumPlps = 1;
    // A number outside 1 to kMaxPlps selects the maximum instead of failing: Init(4) gives lists
    // of 4 entries, Init(0) gives kMaxPlps entries.
    const int n = numPlps >= 1 && numPlps <= kMaxPlps ? numPlps : kMaxPlps;
    m_Plps.resize(static_cast<size_t>(n));
    m_PlpInputs.resize(static_cast<size_t>(n));
    // Starting at 0 resets entries that survived the resize as well, so nothing of an earlier
    // configuration remains in the lists.
    DvbT2InitPlpEntries(*this, 0);
    m_NumAux = 0;
    m_PaprPars.Init();
    m_TxSig.Init();
    m_Rbm.Init();
    m_TpWrite.Init();
    m_L1ChangeCounter = 0;
}

// Changes the list lengths and keeps the existing entries. m_NumPlps is left alone, so after
// shrinking below it PlpCountValid fails until the caller lowers it.
KVAPI_RESULT KvDvbT2ComponentPars::ResizePlps(int numPlps)
{
    if (numPlps < 1 || numPlps > kMaxPlps)
        return KVAPI_E_INVALID_ARG;
    // The lists may differ in length beforehand, so the shorter one tells how many complete pairs
    // exist. With 3 PLPs and 2 inputs growing to 5, entries 2 to 4 are initialised, which also
    // resets the third PLP.
    const size_t old = m_Plps.size() < m_PlpInputs.size() ? m_Plps.size() : m_PlpInputs.size();
    m_Plps.resize(static_cast<size_t>(numPlps));
    m_PlpInputs.resize(static_cast<size_t>(numPlps));
    // When shrinking from 5 to 2 the start is limited to 2, the new length, and nothing is
    // initialised.
    DvbT2InitPlpEntries(*this, old < static_cast<size_t>(numPlps) ? old : static_cast<size_t>(numPlps));
    return KVAPI_OK;
}

// The count in use must lie in range and be covered by both lists. The lists are public-sized
// vectors that can be shorter than m_NumPlps, so callers test this before they index.
bool KvDvbT2ComponentPars::PlpCountValid() const
{
    return m_NumPlps >= 1 && m_NumPlps <= kMaxPlps && static_cast<size_t>(m_NumPlps) <= m_Plps.size() &&
           static_cast<size_t>(m_NumPlps) <= m_PlpInputs.size();
}

// Compares scalars, then the PLPs in use with their inputs, then the optional groups, and last the
// identification. A component whose PLP count is not covered by its lists is unequal to
// everything, itself included.
bool KvDvbT2ComponentPars::IsEqual(const KvDvbT2ComponentPars& o, bool ignoreIds) const
{
    if (m_T2Version != o.m_T2Version || m_T2Profile != o.m_T2Profile || m_T2BaseLite != o.m_T2BaseLite ||
        m_Bandwidth != o.m_Bandwidth || m_BwtExt != o.m_BwtExt || m_ComponentStartTime != o.m_ComponentStartTime ||
        m_FftSize != o.m_FftSize || m_GuardInterval != o.m_GuardInterval ||
        m_L1ChangeCounter != o.m_L1ChangeCounter || m_L1Modulation != o.m_L1Modulation ||
        m_L1Repetition != o.m_L1Repetition || m_Miso != o.m_Miso || m_NumDataSymbols != o.m_NumDataSymbols ||
        m_NumSubslices != o.m_NumSubslices || m_NumT2Frames != o.m_NumT2Frames || m_Papr != o.m_Papr ||
        m_PilotPattern != o.m_PilotPattern || m_CurrentRfIdx != o.m_CurrentRfIdx || m_NumPlps != o.m_NumPlps)
        return false;
    // Compare no further than both lists reach.
    if (!PlpCountValid() || !o.PlpCountValid())
        return false;
    for (int i = 0; i < m_NumPlps; i++)
        if (!m_Plps[i].IsEqual(o.m_Plps[i]) || !m_PlpInputs[i].IsEqual(o.m_PlpInputs[i]))
            return false;
    if (m_FefEnable != o.m_FefEnable)
        return false;
    // The FEF values matter only with FEF on; the switch itself was compared just above.
    if (m_FefEnable && (m_FefType != o.m_FefType || m_FefLength != o.m_FefLength || m_FefS1 != o.m_FefS1 ||
                        m_FefS2 != o.m_FefS2 || m_FefInterval != o.m_FefInterval || m_FefSignal != o.m_FefSignal))
        return false;
    if (m_NumAux != o.m_NumAux || !m_PaprPars.IsEqual(o.m_PaprPars) || !m_TxSig.IsEqual(o.m_TxSig) ||
        !m_Rbm.IsEqual(o.m_Rbm) || !m_TpWrite.IsEqual(o.m_TpWrite))
        return false;
    // What is skipped here is the cell, network and system id plus the RF count and frequencies.
    // m_CurrentRfIdx was compared earlier and still counts when ids are ignored.
    if (ignoreIds)
        return true;
    if (m_CellId != o.m_CellId || m_NetworkId != o.m_NetworkId || m_T2SystemId != o.m_T2SystemId ||
        m_NumRf != o.m_NumRf)
        return false;
    // The counts are equal at this point, so this one range test protects both frequency arrays.
    if (m_NumRf < 0 || m_NumRf > kMaxRf)
        return false;
    for (int i = 0; i < m_NumRf; i++)
        if (m_RfFrequencies[i] != o.m_RfFrequencies[i])
            return false;
    return true;
}

// --- the full record ------------------------------------------------------------------------

void KvDvbT2Pars::Init(int numPlps)
{
    // The qualified call initialises the base part of the record; without the qualifier this
    // method would call itself. The first extra component is prepared the same way but stays out
    // of use while m_NumComponents is 0.
    KvDvbT2ComponentPars::Init(numPlps);
    m_T2MiOutput.Init();
    m_VirtOutput.Init();
    m_NumComponents = 0;
    m_Components[0].Init(numPlps);
}

// Gives a count that can be used as a loop limit: one out of range becomes 0, not the nearest
// valid value.
int KvDvbT2Pars::ComponentsInUse() const
{
    return m_NumComponents >= 0 && m_NumComponents <= kMaxComponents ? m_NumComponents : 0;
}

// The record is itself a component, so the base comparison covers the first part, and ignoreIds is
// handed on to the extra components as well. A component count out of range makes the records
// unequal before the array is read.
bool KvDvbT2Pars::IsEqual(const KvDvbT2Pars& o, bool ignoreIds) const
{
    if (!KvDvbT2ComponentPars::IsEqual(o, ignoreIds) || !m_VirtOutput.IsEqual(o.m_VirtOutput) ||
        !m_T2MiOutput.IsEqual(o.m_T2MiOutput) || m_NumComponents != o.m_NumComponents)
        return false;
    if (m_NumComponents < 0 || m_NumComponents > kMaxComponents)
        return false;
    for (int i = 0; i < m_NumComponents; i++)
        if (!m_Components[i].IsEqual(o.m_Components[i], ignoreIds))
            return false;
    return true;
}

namespace {

// Translates the library's result to the API's codes. A code not listed, such as -1 or -2, ends as
// KVAPI_E_INVALID_PARS.
KVAPI_RESULT DvbT2CheckCode(int code)
{
    switch (code) {
    case 0: return KVAPI_OK;
    case -3: return KVAPI_E_INVALID_GUARD;
    case -4: return KVAPI_E_INVALID_NUMDTSYM;
    case -5: return KVAPI_E_FRAME_INTERVAL;
    case -6: return KVAPI_E_INVALID_TIME_IL;
    case -7: return KVAPI_E_NUM_PLP;
    case -8: return KVAPI_E_PLP_NUMBLOCKS;
    case -9: return KVAPI_E_INVALID_BWT_EXT;
    case -10: return KVAPI_E_SUBSLICES;
    case -11: return KVAPI_E_PILOT_PATTERN;
    case -12: return KVAPI_E_TI_MEM_OVF;
    case -13: return KVAPI_E_FEF;
    case -14: return KVAPI_E_OTHER_PLP_IN_BAND;
    case -15: return KVAPI_E_BIAS_BAL_CELLS;
    case -16: return KVAPI_E_COMMON_PLP_COUNT;
    case -17: return KVAPI_E_PLP_ID;
    case -18: return KVAPI_E_BUFS;
    case -19: return KVAPI_E_FIXED_CELL_PARS;
    case -20: return KVAPI_E_T2_LITE;
    case -21: return KVAPI_E_COMP_OVERLAP;
    case -22: return KVAPI_E_MULTI_COMPS;
    default: return KVAPI_E_INVALID_PARS;
    }
}

/// A temporary container of type 11 holding a copy of the record.
struct DvbT2Scratch
{
    // block points to data reached through pars, so the scratch object must stay alive while the
    // block is used.
    ModPars pars;
    dvbt2_params* block = nullptr;

    // A constructor has no result to return, so failure shows as block remaining null; users test
    // that before they go on.
    explicit DvbT2Scratch(const KvDvbT2Pars& rec)
    {
        if (pars.SetModControl(KVAPI_MOD_DVBT2, -1, -1, -1, &rec) != KVAPI_OK)
            return;
        if (ModLibPars* lib = pars.GetLibPars(); lib != nullptr)
            block = static_cast<dvbt2_params*>(lib->m_pPars);
    }
};

// Checks each PLP in use against its input. Both lists are indexed without a test, so
// PlpCountValid must hold for c beforehand.
KVAPI_RESULT DvbT2CheckInputs(const KvDvbT2ComponentPars& c, bool buffered)
{
    for (int i = 0; i < c.m_NumPlps; i++) {
        const KvDvbT2PlpPars& plp = c.m_Plps[i];
        const KvPlpInputPars& in = c.m_PlpInputs[i];
        if (!in.m_BigTsSplit.SdtLoopLengthValid())
            return KVAPI_E_INVALID_PARS;
        if (plp.m_PayloadType == KVAPI_PLP_PAYLOAD_TS) {
            // These two demands apply in buffered mode only, and ISSY is tested first: a TS PLP
            // lacking both ISSY and a rate reports KVAPI_E_ISSY.
            if (buffered && plp.m_Issy == KVAPI_ISSY_NONE)
                return KVAPI_E_ISSY;
            if (buffered && plp.m_TsRate <= 0)
                return KVAPI_E_NO_TSRATE;
            if (in.m_DataType != KVAPI_PLPIN_TS188 && in.m_DataType != KVAPI_PLPIN_TS204)
                return KVAPI_E_INVALID_INP_TYPE;
        } else if (plp.m_PayloadType == KVAPI_PLP_PAYLOAD_GSE) {
            if (in.m_DataType != KVAPI_PLPIN_GSE)
                return KVAPI_E_INVALID_INP_TYPE;
            if (in.m_BigTsSplit.m_Enabled)
                return KVAPI_E_NOT_SUPPORTED;
        }
    }
    return KVAPI_OK;
}

} // namespace

// Goes from counts to the library's check to the inputs. The counts have to come first because the
// later steps index with them, and the first failure is the one reported.
KVAPI_RESULT KvDvbT2Pars::CheckValidity() const
{
    if (!PlpCountValid())
        return KVAPI_E_NUM_PLP;
    if (m_NumComponents < 0 || m_NumComponents > kMaxComponents)
        return KVAPI_E_MULTI_COMPS;
    for (int i = 0; i < m_NumComponents; i++)
        if (!m_Components[i].PlpCountValid())
            return KVAPI_E_NUM_PLP;
    DvbT2Scratch s(*this);
    if (s.block == nullptr)
        return KVAPI_E_INVALID_PARS;
    // The library wants somewhere to put its information; here only the return code matters, and
    // GetParamInfo fetches the values again.
    dvbt2_param_info info{};
    if (const KVAPI_RESULT r = DvbT2CheckCode(dvbt2_check_params(&info, s.block, 0)); r != KVAPI_OK)
        return r;
    // The mode is read from the prepared block, not the record, and the one value applies to the
    // main part and to the extra components.
    const bool buffered = s.block->plp_input_mode != 0;
    if (const KVAPI_RESULT r = DvbT2CheckInputs(*this, buffered); r != KVAPI_OK)
        return r;
    for (int i = 0; i < m_NumComponents; i++)
        if (const KVAPI_RESULT r = DvbT2CheckInputs(m_Components[i], buffered); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

// Copies two delay values that exist in the prepared library block back into the record's PLPs. It
// changes the record, but only after the check has passed, so an invalid record keeps its old
// values.
KVAPI_RESULT KvDvbT2Pars::UpdateDerivedPars()
{
    if (const KVAPI_RESULT r = CheckValidity(); r != KVAPI_OK)
        return r;
    // CheckValidity's own scratch is gone by now, so a new one is prepared. The library's check is
    // not run on it: the values copied below are those SetModControl left in the block.
    DvbT2Scratch s(*this);
    if (s.block == nullptr)
        return KVAPI_E_INVALID_PARS;
    // The two arrays are parallel: index 0 pairs the main part with comp0, index 1 the first extra
    // component with comp1. parts keeps index 1 out when there is no extra component.
    const dvbt2_component_params* comps[2] = {&s.block->comp0, &s.block->comp1};
    KvDvbT2ComponentPars* mine[2] = {this, &m_Components[0]};
    const int parts = m_NumComponents > 0 ? 2 : 1;
    for (int p = 0; p < parts; p++) {
        const dvbt2_component_params& c = *comps[p];
        // Stops at the smaller of the two counts, so with 4 PLPs in the record and 3 in the block,
        // the fourth keeps its values.
        for (int i = 0; i < mine[p]->m_NumPlps && i < c.num_plps && c.plps != nullptr; i++) {
            mine[p]->m_Plps[i].m_IssyTto = c.plps[i].ts_delay;
            mine[p]->m_Plps[i].m_IssyOutDelay = c.plps[i].ts_extra_delay;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvDvbT2Pars::GetParamInfo(KvDvbT2ParamInfo* info) const
{
    if (const KVAPI_RESULT r = CheckValidity(); r != KVAPI_OK)
        return r;
    DvbT2Scratch s(*this);
    if (s.block == nullptr)
        return KVAPI_E_INVALID_PARS;
    static_assert(sizeof(KvDvbT2ParamInfo) == sizeof(dvbt2_param_info));
    // The result is written straight into the caller's struct through the cast, which is why the
    // sizes are asserted equal above. The code is not tested again, since CheckValidity has just
    // passed the same record.
    dvbt2_check_params(reinterpret_cast<dvbt2_param_info*>(info), s.block, 0);
    return KVAPI_OK;
}

// Fills two information structs in one library call. The casts depend on the same equal layout
// that the other overload asserts for the size.
KVAPI_RESULT KvDvbT2Pars::GetParamInfo(KvDvbT2ParamInfo* info, KvDvbT2ParamInfo* info2) const
{
    if (const KVAPI_RESULT r = CheckValidity(); r != KVAPI_OK)
        return r;
    DvbT2Scratch s(*this);
    if (s.block == nullptr)
        return KVAPI_E_INVALID_PARS;
    dvbt2_check_params_info(reinterpret_cast<dvbt2_param_info*>(info), reinterpret_cast<dvbt2_param_info*>(info2),
                            s.block, 0);
    return KVAPI_OK;
}

// The work is done on a scratch block, where the library leaves its results, and the record stays
// unchanged. The caller has to copy both numbers into the record to use them.
KVAPI_RESULT KvDvbT2Pars::OptimisePlp(KvDvbT2ParamInfo* info, int* numBlocks, int* numDataSymbols) const
{
    if (m_NumPlps != 1)
        return KVAPI_E_NUMPLPS_MUSTBE_1;
    DvbT2Scratch s(*this);
    if (s.block == nullptr || s.block->comp0.plps == nullptr)
        return KVAPI_E_INVALID_PARS;
    // The last argument is 2 here, 1 in ComputePlpNumBlocks and 0 in the plain checks. The two
    // outputs must be read after this call, as they come from the block it worked on.
    dvbt2_check_params(reinterpret_cast<dvbt2_param_info*>(info), s.block, 2);
    *numBlocks = s.block->comp0.plps[0].num_blocks;
    *numDataSymbols = s.block->comp0.num_data_symbols;
    return KVAPI_OK;
}

// Works like OptimisePlp but hands back just the block count. Only plps[0] is read, which is why
// the method insists on exactly one PLP.
KVAPI_RESULT KvDvbT2Pars::ComputePlpNumBlocks(KvDvbT2ParamInfo* info, int* numBlocks) const
{
    if (m_NumPlps != 1)
        return KVAPI_E_NUMPLPS_MUSTBE_1;
    DvbT2Scratch s(*this);
    if (s.block == nullptr || s.block->comp0.plps == nullptr)
        return KVAPI_E_INVALID_PARS;
    dvbt2_check_params(reinterpret_cast<dvbt2_param_info*>(info), s.block, 1);
    *numBlocks = s.block->comp0.plps[0].num_blocks;
    return KVAPI_OK;
}

} // namespace Kvapi
