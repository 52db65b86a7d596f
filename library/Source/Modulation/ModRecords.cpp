// Initialisers, checks and equality of the smaller standard records.
#include <cmath>

#include "Demod/ModcodTable.h"
#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "KvModRecords.h"
#include "Modulation/ModPars.h"

namespace Kvapi {

// --- channel modelling, carrier ID --------------------------------------------------------

bool KvCmPath::operator==(const KvCmPath& o) const
{
    // Plain double comparisons: a NaN is never equal, not even to itself.
    return m_Type == o.m_Type && m_Attenuation == o.m_Attenuation && m_Delay == o.m_Delay &&
           m_Phase == o.m_Phase && m_Doppler == o.m_Doppler;
}

void KvCmPars::Init()
{
    m_EnableAwgn = false;
    m_Snr = 6.0;
    m_EnablePaths = false;
    m_Paths.clear();
}

// The noise ratio and the paths count even while their enable flags are off, so two disabled sets
// with different m_Snr are unequal.
bool KvCmPars::operator==(const KvCmPars& o) const
{
    return m_EnableAwgn == o.m_EnableAwgn && m_EnablePaths == o.m_EnablePaths && m_Snr == o.m_Snr &&
           m_Paths == o.m_Paths;
}

void KvCidPars::Init()
{
    m_Enable = false;
    m_Mode = 0;
    m_WordsGiven = false;
    m_CidWord0 = m_CidWord1 = 0;
    m_Info.clear();
}

// Reads the port's default identifier into the two words. The enable flag, m_WordsGiven and the
// info map are left alone, and a failure leaves the words as they were.
KVAPI_RESULT KvCidPars::FillFromDevice(KvDevice* device, int port)
{
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (device->IsBb2Device() || device->GetDevice() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    uint32_t words[2] = {};
    // Ports are counted from 1 here and from 0 in the device, so port 1 asks for index 0.
    if (const KVAPI_RESULT r = device->GetDevice()->GetDefaultCarrierId(port - 1, words); r != KVAPI_OK)
        return r;
    // The device delivers the words in the opposite order: its second word becomes m_CidWord0 and
    // its first m_CidWord1.
    m_CidWord0 = static_cast<int32_t>(words[1]);
    m_CidWord1 = static_cast<int32_t>(words[0]);
    return KVAPI_OK;
}

KVAPI_RESULT KvCidPars::CheckValidity() const
{
    // A disabled record is valid whatever its map holds.
    if (!m_Enable)
        return KVAPI_OK;
    for (const auto& [id, info] : m_Info) {
        // The unsigned cast turns a negative identifier into a huge number, so this one test
        // enforces 0 to 31.
        if (static_cast<uint32_t>(id) > 31)
            return KVAPI_E_CID_INVALID_ID;
        // Information has to fit 24 bits: 0x00FFFFFF passes, 0x01000000 does not.
        if ((static_cast<uint32_t>(info) & 0xFF000000u) != 0)
            return KVAPI_E_CID_INVALID_INFO;
    }
    // Entry 0 is mandatory and has to hold 1, so an enabled record with an empty map fails with
    // the format error.
    const auto zero = m_Info.find(0);
    return zero != m_Info.end() && zero->second == 1 ? KVAPI_OK : KVAPI_E_CID_INVALID_FORMAT;
}

// --- shared multi-PLP records -------------------------------------------------------------

void KvVirtOutputPars::Init()
{
    m_Enabled = false;
    m_DataType = KVAPI_VIRTOUT_IQ_INT16;
    m_Gain = 1.0;
}

// Two disabled outputs are equal whatever their other fields hold; type and gain count once both
// are enabled.
bool KvVirtOutputPars::IsEqual(const KvVirtOutputPars& o) const
{
    if (m_Enabled != o.m_Enabled)
        return false;
    return !m_Enabled || (m_DataType == o.m_DataType && m_Gain == o.m_Gain);
}

// Follows the same rule as KvVirtOutputPars: the write settings count when both sides are enabled.
bool KvTpWritePars::IsEqual(const KvTpWritePars& o) const
{
    if (m_Enabled != o.m_Enabled)
        return false;
    return !m_Enabled || (m_TpWriteOpaque == o.m_TpWriteOpaque && m_TpWriteData == o.m_TpWriteData);
}

void KvBigTsSplitPars::Init()
{
    m_Enabled = m_IsCommonPlp = m_SplitSdtIn = false;
    m_Pids.clear();
    m_OnwId = m_TsId = m_ServiceId = m_PmtPid = m_NewTsId = -1;
    // A length of 0 makes the old bytes in m_SdtLoopData irrelevant to IsEqual, so the array
    // itself need not be cleared.
    m_SdtLoopDataLength = 0;
}

// Disabled records are equal regardless of content. For enabled ones the scalar fields and the PID
// list are compared first, then as many SDT loop bytes as the length names.
bool KvBigTsSplitPars::IsEqual(const KvBigTsSplitPars& o) const
{
    if (m_Enabled != o.m_Enabled)
        return false;
    if (!m_Enabled)
        return true;
    // The lengths are compared unclamped, so the byte loop below can take its bound from this
    // record alone and have it hold for both.
    if (m_IsCommonPlp != o.m_IsCommonPlp || m_SplitSdtIn != o.m_SplitSdtIn || m_OnwId != o.m_OnwId ||
        m_TsId != o.m_TsId || m_ServiceId != o.m_ServiceId || m_PmtPid != o.m_PmtPid ||
        m_NewTsId != o.m_NewTsId || m_Pids != o.m_Pids || m_SdtLoopDataLength != o.m_SdtLoopDataLength)
        return false;
    // A length outside the array compares no more than the array holds.
    int n = m_SdtLoopDataLength;
    // A length of -5 compares no bytes, and one above kMaxSdtLoopData is cut to that size, which
    // keeps the loop inside both arrays.
    if (n < 0)
        n = 0;
    if (n > kMaxSdtLoopData)
        n = kMaxSdtLoopData;
    for (int i = 0; i < n; i++)
        if (m_SdtLoopData[i] != o.m_SdtLoopData[i])
            return false;
    return true;
}

void KvPlpInputPars::Init(int fifoIdx, int dataType)
{
    m_FifoIdx = fifoIdx;
    m_DataType = dataType;
    m_BigTsSplit.Init();
}

bool KvPlpInputPars::IsEqual(const KvPlpInputPars& o) const
{
    return m_FifoIdx == o.m_FifoIdx && m_DataType == o.m_DataType && m_BigTsSplit.IsEqual(o.m_BigTsSplit);
}

// --- DVB-T -------------------------------------------------------------------------------

void KvDvbTPars::Init()
{
    m_Bandwidth = KVAPI_MOD_DVBT_8MHZ;
    m_Constellation = KVAPI_MOD_DVBT_QAM64;
    m_CodeRate = KVAPI_MOD_CR_1_2;
    m_CodeRateLp = KVAPI_MOD_CR_1_2;
    m_GuardInterval = KVAPI_MOD_DVBT_G_1_4;
    m_Interleaving = KVAPI_MOD_DVBT_NATIVE;
    m_TransmissionMode = KVAPI_MOD_DVBT_8K;
    m_Hierarchy = KVAPI_MOD_DVBT_HIER_NONE;
    // -1 lies outside the identifiers 0 to 0xFFFF, and CheckValidity accepts it as well.
    m_CellId = -1;
    // For the indicator words -1 stands for no indicators; ConvDvbTIndicators turns it into 0.
    m_IndicatorsHp = -1;
    m_IndicatorsLp = -1;
}

namespace {

bool DvbTCodeRateValid(int code)
{
    return code == KVAPI_MOD_CR_1_2 || code == KVAPI_MOD_CR_2_3 || code == KVAPI_MOD_CR_3_4 || code == KVAPI_MOD_CR_5_6 ||
           code == KVAPI_MOD_CR_7_8;
}

// -1 needs its own test because it has every bit set and would fail the mask, which refuses any
// bit outside KVAPI_MOD_DVBT_DVBH_MSK.
bool DvbTIndicatorsValid(int word)
{
    return word == -1 || (word & ~KVAPI_MOD_DVBT_DVBH_MSK) == 0;
}

} // namespace

// Reports the first offending field, so the order of the tests decides which code a record with
// several errors gets.
KVAPI_RESULT KvDvbTPars::CheckValidity() const
{
    if ((m_Hierarchy & ~KVAPI_MOD_DVBT_HIER_MSK) != 0)
        return KVAPI_E_INVALID_MODPARS;
    // The low-priority rate has to be valid even without hierarchy, although operator== ignores it
    // in that case.
    if (!DvbTCodeRateValid(m_CodeRate) || !DvbTCodeRateValid(m_CodeRateLp))
        return KVAPI_E_INVALID_RATE;
    if (m_Bandwidth < KVAPI_MOD_DVBT_5MHZ || m_Bandwidth > KVAPI_MOD_DVBT_8MHZ)
        return KVAPI_E_INVALID_BANDWIDTH;
    // The conversion helpers double as validity tests: a negative index means the code is unknown.
    // A code added to a helper is therefore accepted here too.
    if (ConvDvbTConstellation(m_Constellation) < 0)
        return KVAPI_E_INVALID_CONSTEL;
    if (ConvDvbTGuard(m_GuardInterval) < 0)
        return KVAPI_E_INVALID_GUARD;
    if (ConvDvbTInterleaving(m_Interleaving) < 0)
        return KVAPI_E_INVALID_INTERLVNG;
    if (ConvDvbTMode(m_TransmissionMode) < 0)
        return KVAPI_E_INVALID_TRANSMODE;
    if (m_TransmissionMode == KVAPI_MOD_DVBT_4K && m_Interleaving == KVAPI_MOD_DVBT_INDEPTH)
        return KVAPI_E_INVALID_INTERLVNG;
    if (m_CellId < -1 || m_CellId > 0xFFFF)
        return KVAPI_E_INVALID_MODPARS;
    if (!DvbTIndicatorsValid(m_IndicatorsHp) || !DvbTIndicatorsValid(m_IndicatorsLp))
        return KVAPI_E_INVALID_MODPARS;
    return KVAPI_OK;
}

bool KvDvbTPars::operator==(const KvDvbTPars& o) const
{
    if (m_Bandwidth != o.m_Bandwidth || m_CellId != o.m_CellId || m_Constellation != o.m_Constellation ||
        m_GuardInterval != o.m_GuardInterval || m_Hierarchy != o.m_Hierarchy || m_CodeRate != o.m_CodeRate ||
        m_IndicatorsHp != o.m_IndicatorsHp || m_Interleaving != o.m_Interleaving ||
        m_TransmissionMode != o.m_TransmissionMode)
        return false;
    // The low-priority stream exists only with hierarchical modulation, so without it differing
    // low-priority rates or indicators do not make two records unequal.
    return m_Hierarchy == KVAPI_MOD_DVBT_HIER_NONE || (m_CodeRateLp == o.m_CodeRateLp && m_IndicatorsLp == o.m_IndicatorsLp);
}

// --- DVB-S2 ------------------------------------------------------------------------------

void KvDvbS2ModPars::Init()
{
    *this = KvDvbS2ModPars();
}

KVAPI_RESULT KvDvbS2ModPars::CheckValidity() const
{
    // Constellation, code rate and frame size are judged together, since they are valid as a
    // combination and not one by one.
    if (const KVAPI_RESULT r = CheckModcod(m_Constellation, m_CodeRate, m_FecFrame, nullptr); r != KVAPI_OK)
        return r;
    // Admits 0 and 1; the cast makes negative values large, so they fail too.
    if (static_cast<uint32_t>(m_Pilots) > 1)
        return KVAPI_E_INVALID_ARG;
    switch (m_RollOff) {
    case KVAPI_MOD_ROLLOFF_DEFAULT: case 0: case KVAPI_MOD_ROLLOFF_5: case KVAPI_MOD_ROLLOFF_10: case KVAPI_MOD_ROLLOFF_15:
    case KVAPI_MOD_ROLLOFF_20: case KVAPI_MOD_ROLLOFF_25: case KVAPI_MOD_ROLLOFF_35:
        break;
    default:
        return KVAPI_E_INVALID_ROLLOFF;
    }
    if (m_ApskMode != 0 && m_ApskMode != KVAPI_MOD_S2_APSK_NORMAL && m_ApskMode != KVAPI_MOD_S2_APSK_UNITOUTER)
        return KVAPI_E_INVALID_ARG;
    // The unit-outer variant is tied to 16APSK and 32APSK; other constellations are refused with
    // it.
    if (m_ApskMode == KVAPI_MOD_S2_APSK_UNITOUTER && m_Constellation != KVAPI_MOD_DVBS2_16APSK &&
        m_Constellation != KVAPI_MOD_DVBS2_32APSK)
        return KVAPI_E_INVALID_CONSTEL;
    // TS framing requires the no-label value, while GSE takes any label code from 0 up to
    // KVAPI_GSE_LABEL_NONE.
    if (static_cast<uint32_t>(m_Framing) > KVAPI_DVBS2_FRAMING_GSE ||
        (m_Framing == KVAPI_DVBS2_FRAMING_TS && m_FramingPar != KVAPI_GSE_LABEL_NONE) ||
        (m_Framing == KVAPI_DVBS2_FRAMING_GSE && static_cast<uint32_t>(m_FramingPar) > KVAPI_GSE_LABEL_NONE) ||
        (m_Option != 0 && m_Option != KVAPI_MOD_S2_S2XSIGNAL))
        return KVAPI_E_INVALID_ARG;
    // GSE framing needs a positive symbol rate in the record itself; with TS framing this check
    // leaves m_SymRate alone.
    if (m_Framing == KVAPI_DVBS2_FRAMING_GSE && m_SymRate < 1)
        return KVAPI_E_INVALID_SYMRATE;
    return KVAPI_OK;
}

bool KvDvbS2ModPars::operator==(const KvDvbS2ModPars& o) const
{
    return m_SymRate == o.m_SymRate && m_Framing == o.m_Framing && m_FramingPar == o.m_FramingPar &&
           m_Constellation == o.m_Constellation && m_CodeRate == o.m_CodeRate && m_Pilots == o.m_Pilots &&
           m_FecFrame == o.m_FecFrame && m_RollOff == o.m_RollOff && m_ApskMode == o.m_ApskMode &&
           m_ScramblingCode == o.m_ScramblingCode && m_Option == o.m_Option;
}

// --- direct IQ, ISDB-S, ISDB-S3, CMMB, DRM, STLTP ------------------------------------------

void KvIqDirectPars::Init()
{
    // 0/1 is a well-formed zero rate, with a denominator that can be divided by.
    m_SampRateNum = 0;
    m_SampRateDen = 1;
    m_Xtra0 = -1;
    m_Xtra1 = -1;
    m_pLinkedPars = nullptr;
}

KVAPI_RESULT KvIqDirectPars::CheckValidity() const
{
    // An explicit list, not a range: 0x200 is refused although 0x100 and 0x300 pass.
    switch (m_Interpolation) {
    case 0: case 0x100: case 0x300: case 0x400: case 0x500: case 0x600: case 0x700: case 0x800:
    case 0x900: case 0xA00: case 0xB00: case 0xC00: case 0xD00: case 0xFF00:
        break;
    default:
        return KVAPI_E_INVALID_ROLLOFF;
    }
    // 255 is accepted as a special value besides the formats 0 to 4.
    if (m_SampleFormat != 255 && (m_SampleFormat < 0 || m_SampleFormat > 4))
        return KVAPI_E_INVALID_FORMAT;
    if (static_cast<uint32_t>(m_IqMode) >= 3)
        return KVAPI_E_INVALID_MODE;
    return KVAPI_OK;
}

void KvIsdbsPars::Init()
{
    m_CustomTmcc = m_AltFlag = false;
    m_TmccWord = 0;
    m_TsId = 0;
    // 0xFFFF marks an unused entry; CheckValidity insists on it in every position for a custom
    // TMCC.
    for (int32_t& id : m_RelTsIds)
        id = 0xFFFF;
    for (int32_t& s : m_SlotTsMap)
        s = 0;
    // One mode takes all 48 slots and the other three are empty, the layout CheckValidity demands.
    // Setting m_CustomTmcc right after Init therefore gives a valid record.
    m_Modes[0] = {48, KVAPI_ISDBS_BPSK_1_2};
    for (int i = 1; i < 4; i++)
        m_Modes[i] = {0, KVAPI_ISDBS_MODE_NONE};
}

KVAPI_RESULT KvIsdbsPars::CheckValidity() const
{
    // The TMCC fields count only when custom TMCC is on; otherwise they may hold anything.
    if (!m_CustomTmcc)
        return KVAPI_OK;
    // Only a single-mode layout is supported: the first mode must fill all 48 slots, so a split
    // such as 40 and 8 is refused.
    if (m_Modes[0].m_NumSlots != 48 || m_Modes[0].m_ModCode < KVAPI_ISDBS_BPSK_1_2 ||
        m_Modes[0].m_ModCode > KVAPI_ISDBS_TC8PSK_2_3)
        return KVAPI_E_INVALID_PARS;
    for (int i = 1; i < 4; i++)
        if (m_Modes[i].m_NumSlots != 0 || m_Modes[i].m_ModCode != KVAPI_ISDBS_MODE_NONE)
            return KVAPI_E_INVALID_PARS;
    if (m_TsId == 0xFFFF)
        return KVAPI_E_INVALID_PARS;
    for (int32_t id : m_RelTsIds)
        if (id != 0xFFFF)
            return KVAPI_E_INVALID_PARS;
    // Every slot has to stay assigned to entry 0.
    for (int32_t s : m_SlotTsMap)
        if (s != 0)
            return KVAPI_E_INVALID_PARS;
    return KVAPI_OK;
}

bool KvIsdbsPars::operator==(const KvIsdbsPars& o) const
{
    if (m_CustomTmcc != o.m_CustomTmcc)
        return false;
    // Without custom TMCC the remaining fields have no effect, so equality rests on m_AltFlag
    // alone.
    if (!m_CustomTmcc)
        return m_AltFlag == o.m_AltFlag;
    if (m_TmccWord != o.m_TmccWord || m_TsId != o.m_TsId)
        return false;
    for (int i = 0; i < 7; i++)
        if (m_RelTsIds[i] != o.m_RelTsIds[i])
            return false;
    for (int i = 0; i < 48; i++)
        if (m_SlotTsMap[i] != o.m_SlotTsMap[i])
            return false;
    for (int i = 0; i < 4; i++)
        if (m_Modes[i].m_NumSlots != o.m_Modes[i].m_NumSlots || m_Modes[i].m_ModCode != o.m_Modes[i].m_ModCode)
            return false;
    return true;
}

KVAPI_RESULT KvIsdbs3Pars::CheckValidity() const
{
    // The bound itself is allowed: 33756100 passes and 33756099 fails.
    return m_SymRate < 33756100 ? KVAPI_E_INVALID_RATE : KVAPI_OK;
}

void KvCmmbPars::Init()
{
    *this = KvCmmbPars();
}

bool KvCmmbPars::operator==(const KvCmmbPars& o) const
{
    return m_Bandwidth == o.m_Bandwidth && m_TsRate == o.m_TsRate && m_Pid == o.m_Pid && m_Id1 == o.m_Id1 &&
           m_Id2 == o.m_Id2;
}

void KvDrmPars::Init()
{
    m_Mode = 0;
    m_Bandwidth = 0;
}

// The permitted bandwidths depend on the mode, so the mode is checked first. A bandwidth of 0 is
// accepted in every valid mode.
KVAPI_RESULT KvDrmPars::CheckValidity() const
{
    if (static_cast<uint32_t>(m_Mode) > KVAPI_MOD_DRM_MODE_PLUS)
        return KVAPI_E_INVALID_MODE;
    if (m_Mode == KVAPI_MOD_DRM_MODE_AM) {
        switch (m_Bandwidth) {
        case 0: case 4500: case 5000: case 9000: case 10000: case 18000: case 20000:
            return KVAPI_OK;
        default:
            return KVAPI_E_INVALID_BANDWIDTH;
        }
    }
    // Outside the AM mode 100000 is the one non-zero bandwidth allowed; 9000, fine for AM, is
    // refused here.
    return m_Bandwidth == 0 || m_Bandwidth == 100000 ? KVAPI_OK : KVAPI_E_INVALID_BANDWIDTH;
}

KVAPI_RESULT KvAtsc3StltpPars::CheckValidity() const
{
    // Codes 0 to 2 are valid; a negative one becomes large through the cast and fails.
    return static_cast<uint32_t>(m_Bandwidth) >= 3 ? KVAPI_E_INVALID_BANDWIDTH : KVAPI_OK;
}

// --- multi-stream DVB-S2 -------------------------------------------------------------------

KVAPI_RESULT KvDvbS2MisPars::CheckValidity() const
{
    if (!m_VirtOutput.m_Enabled)
        return KVAPI_E_NOT_SUPPORTED;
    if (!m_OutputFlag || m_VirtOutput.m_DataType != KVAPI_VIRTOUT_DVBS2_L3)
        return KVAPI_E_INVALID_OUTP_TYPE;
    switch (m_RollOff) {
    case KVAPI_MOD_ROLLOFF_DEFAULT: case 0: case KVAPI_MOD_ROLLOFF_5: case KVAPI_MOD_ROLLOFF_10: case KVAPI_MOD_ROLLOFF_15:
    case KVAPI_MOD_ROLLOFF_20: case KVAPI_MOD_ROLLOFF_25: case KVAPI_MOD_ROLLOFF_35:
        break;
    default:
        return KVAPI_E_INVALID_ROLLOFF;
    }
    // The sign is tested before the cast, since a negative count would turn into a huge size_t.
    // The count has to match the list exactly: 3 with two streams fails.
    if (m_NumStreams < 0 || static_cast<size_t>(m_NumStreams) != m_Streams.size())
        return KVAPI_E_INVALID_ARG;
    // Every input's SDT loop length is checked, including those whose splitting is disabled.
    for (const KvPlpInputPars& in : m_PlpInputs)
        if (!in.m_BigTsSplit.SdtLoopLengthValid())
            return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

// --- code conversions ---------------------------------------------------------------------

int ConvDvbSCodeRate(int code)
{
    // Closes the gaps in the public codes to give a dense index: code 4 gives 3 and code 6 gives
    // 4. Codes 3 and 5 have no counterpart and give -1, as does anything outside 0 to 6.
    static const int kDvbSRates[7] = {0, 1, 2, -1, 3, -1, 4};
    return code >= 0 && code <= 6 ? kDvbSRates[code] : -1;
}

int ConvDvbTCodeRate(int code) { return ConvDvbSCodeRate(code); }

int ConvDvbTConstellation(int code)
{
    return code == KVAPI_MOD_DVBT_QPSK ? 0 : code == KVAPI_MOD_DVBT_QAM16 ? 1 : code == KVAPI_MOD_DVBT_QAM64 ? 2 : -1;
}

int ConvDvbTGuard(int code)
{
    return code == KVAPI_MOD_DVBT_G_1_32  ? 0
           : code == KVAPI_MOD_DVBT_G_1_16 ? 1
           : code == KVAPI_MOD_DVBT_G_1_8  ? 2
           : code == KVAPI_MOD_DVBT_G_1_4  ? 3
                                            : -1;
}

int ConvDvbTInterleaving(int code)
{
    return code == KVAPI_MOD_DVBT_INDEPTH ? 1 : code == KVAPI_MOD_DVBT_NATIVE ? 0 : -1;
}

int ConvDvbTMode(int code)
{
    return code == KVAPI_MOD_DVBT_2K ? 0 : code == KVAPI_MOD_DVBT_8K ? 1 : code == KVAPI_MOD_DVBT_4K ? 2 : -1;
}

int ConvDvbTHierarchy(int code)
{
    return code == KVAPI_MOD_DVBT_HIER_NONE     ? 0
           : code == KVAPI_MOD_DVBT_HIER_ALPHA1 ? 1
           : code == KVAPI_MOD_DVBT_HIER_ALPHA2 ? 2
           : code == KVAPI_MOD_DVBT_HIER_ALPHA4 ? 3
                                                : -1;
}

int ConvDvbTIndicators(int word)
{
    // Without this test the set bits of -1 would read as both indicators and give 3.
    if (word == -1)
        return 0;
    // MPE-FEC contributes 1 and time slicing 2, so a word with both gives 3.
    return ((word & KVAPI_MOD_DVBT_MPEFEC) ? 1 : 0) + ((word & KVAPI_MOD_DVBT_TIMESLICE) ? 2 : 0);
}

int ConvBandwidthMhz(int code)
{
    // The codes rise by one per MHz, so adding 4 gives the bandwidth: code 2 becomes 6.
    return code >= KVAPI_MOD_DVBT_5MHZ && code <= KVAPI_MOD_DVBT_8MHZ ? code + 4 : -1;
}

int ConvS2Pilots(int code)
{
    return code == KVAPI_MOD_S2_NOPILOTS || code == KVAPI_MOD_S2_PILOTS ? code : -1;
}

int ConvS2RollOff(int code)
{
    switch (code) {
    // Zero and the default code share index 0 with the 35 % roll-off, so the three cannot be told
    // apart after conversion.
    case 0: case KVAPI_MOD_ROLLOFF_35: case KVAPI_MOD_ROLLOFF_DEFAULT: return 0;
    case KVAPI_MOD_ROLLOFF_25: return 1;
    case KVAPI_MOD_ROLLOFF_20: return 2;
    case KVAPI_MOD_ROLLOFF_15: return 3;
    case KVAPI_MOD_ROLLOFF_10: return 4;
    case KVAPI_MOD_ROLLOFF_5: return 5;
    default: return -1;
    }
}

int ConvS2Framing(int code)
{
    return code == KVAPI_DVBS2_FRAMING_TS ? 0 : code == KVAPI_DVBS2_FRAMING_GSE ? 3 : -1;
}

int ConvS2FramingPar(int code)
{
    // An unknown label falls back to the no-label value instead of -1, so a caller sees no failure
    // here.
    return static_cast<uint32_t>(code) <= KVAPI_GSE_LABEL_NONE ? code : KVAPI_GSE_LABEL_NONE;
}

int ConvAtscVsbMode(int xtra0)
{
    // Masking first lets the other bits of the word vary without affecting the mode.
    const int low = xtra0 & KVAPI_MOD_ATSC_VSB_MSK;
    return low == KVAPI_MOD_ATSC_VSB8 ? 0 : low == KVAPI_MOD_ATSC_VSB16 ? 4 : -1;
}

int ConvCmmbBandwidth(int code)
{
    return code == KVAPI_MOD_CMMB_2MHZ || code == KVAPI_MOD_CMMB_8MHZ ? code : -1;
}

int ConvQamConstellation(int type)
{
    // The index is the distance from KVAPI_MOD_QAM16, which itself gives 0; it depends on the
    // order of the type constants.
    return type >= KVAPI_MOD_QAM16 && type <= KVAPI_MOD_QAM256 ? type - KVAPI_MOD_QAM16 : -1;
}

int ConvQamBConstellation(int type)
{
    return type == KVAPI_MOD_QAM64 ? 0 : type == KVAPI_MOD_QAM256 ? 1 : -1;
}

// Never reports failure: codes outside the range, and the unassigned 11 and 13 within it, become
// KVAPI_MOD_QAMB_I128_J1.
int ConvQamBInterleaving(int xtra1)
{
    if (xtra1 < KVAPI_MOD_QAMB_I128_J1_CW0 || xtra1 > KVAPI_MOD_QAMB_I128_J8 || xtra1 == 11 || xtra1 == 13)
        return KVAPI_MOD_QAMB_I128_J1;
    return xtra1;
}

int ConvIsdbtBandwidth(int word)
{
    const int b = word & KVAPI_MOD_ISDBT_BW_MSK;
    // The field sits in bits 4 and up, so 0x20 gives 4 + 2 = 6 MHz.
    return b >= KVAPI_MOD_ISDBT_5MHZ && b <= KVAPI_MOD_ISDBT_8MHZ ? 4 + (b >> 4) : -1;
}

int ConvIsdbtSegments(int word)
{
    const int s = word & KVAPI_MOD_ISDBT_SEGM_MSK;
    return s == KVAPI_MOD_ISDBT_SEGM_1 || s == KVAPI_MOD_ISDBT_SEGM_3 || s == KVAPI_MOD_ISDBT_SEGM_13 ? s : -1;
}

int ConvIsdbtMode(int word)
{
    const int m = word & KVAPI_MOD_ISDBT_FFT_MSK;
    // The field starts at bit 8 and counts from 1, so 0x100 gives index 0 and 0x300 gives 2.
    return m >= KVAPI_MOD_ISDBT_FFT_2048 && m <= KVAPI_MOD_ISDBT_FFT_4320 ? (m >> 8) - 1 : -1;
}

} // namespace Kvapi
