/*
 * Holds one receiver statistic: an id, a result code and a value whose type follows from the id.
 * SetId finds the id in a constant table and fixes m_ValueType, which from then on decides whether
 * m_Value holds a plain bool, double or int, or owns a heap record. Typed access goes from C++
 * type to type code through StatRecordType; copying and deletion go the other way, from code to
 * type, through VisitStatRecordType. FreeValue is the common reset and must run while m_ValueType
 * still describes the held value. Reads return the stored m_Result, so a statistic can carry an
 * error along with its value.
 */
#include "KvStatistic.h"

namespace Kvapi {

namespace {

// One table row. The text pointers refer to literals, so callers of GetName may keep them but must
// not free them.
struct StatisticRow
{
    int32_t m_Id;
    int32_t m_ValueType;
    const char* m_Short;
    const char* m_Long;
    const wchar_t* m_WideShort;
    const wchar_t* m_WideLong;
};

// The empty wide literal joins with the adjacent narrow one into a single wide string, so each
// text is written once and the narrow and wide forms cannot drift apart. This works only with
// string literals as arguments.
#define ROW(id, type, shortName, longName) {id, type, shortName, longName, L"" shortName, L"" longName}

// Scanned in this order; the row with id 0 ends the scan and is never returned. The ids
// and value types are the public names, defined once in KvStatistic.h.
constexpr StatisticRow kRows[] = {
    ROW(KVAPI_STAT_BAD_PCK_CNT, KVAPI_STAT_VT_INT, "BadPckCnt", "Bad packet count"),
    ROW(KVAPI_STAT_RF_LVL_CHAN, KVAPI_STAT_VT_INT, "RfLvlChan", "Rf level channel"),
    ROW(KVAPI_STAT_RF_LVL_CHAN_QS, KVAPI_STAT_VT_INT, "RfLvlChanQs", "Rf level channel (Quick-scan)"),
    ROW(KVAPI_STAT_RF_LVL_NARROW, KVAPI_STAT_VT_INT, "RfLvlNarrow", "Rf level narrowband"),
    ROW(KVAPI_STAT_RF_LVL_NARROW_QS, KVAPI_STAT_VT_INT, "RfLvlNarrowQs", "Rf level narrowband (Quick-scan)"),
    ROW(KVAPI_STAT_RS, KVAPI_STAT_VT_INT, "RS", "Reed Solomon error count"),
    ROW(KVAPI_STAT_TEMP_TUNER, KVAPI_STAT_VT_INT, "TempTuner", "Temperature tuner"),
    ROW(KVAPI_STAT_RF_LVL_UNCALIB, KVAPI_STAT_VT_INT, "RfLvlUncalib", "Rf Level uncalibrated (dBmv)"),
    ROW(KVAPI_STAT_RF_LVL_UNCALIB_DBM, KVAPI_STAT_VT_INT, "RfLvlUncalibDbm", "Rf Level uncalibrated (dBm)"),
    ROW(KVAPI_STAT_SPECTRUM_INV, KVAPI_STAT_VT_BOOL, "SpectrumInv", "Spectrum inverted"),
    ROW(KVAPI_STAT_FREQ_SHIFT, KVAPI_STAT_VT_DOUBLE, "FreqShift", "Frequency shift Hz"),
    ROW(KVAPI_STAT_SAMP_RATE_OFFSET, KVAPI_STAT_VT_DOUBLE, "SampRateOffset", "Sample rate offset (ppm)"),
    ROW(KVAPI_STAT_RELOCK_CNT, KVAPI_STAT_VT_INT, "RelockCnt", "Receiver re-lock count"),
    ROW(KVAPI_STAT_T2MI_OVFS, KVAPI_STAT_VT_INT, "T2miOvfs", "T2-MI overflow count"),
    ROW(KVAPI_STAT_ATSC3_L1B_ERR_CNT, KVAPI_STAT_VT_INT, "Atsc3L1BErrCnt", "ATSC 3.0 L1-Basic CRC error count"),
    ROW(KVAPI_STAT_ATSC3_L1D_ERR_CNT, KVAPI_STAT_VT_INT, "Atsc3L1DErrCnt", "ATSC 3.0 L1-Detail CRC error count"),
    ROW(KVAPI_STAT_T2_L1_PRE_ERR_CNT, KVAPI_STAT_VT_INT, "T2L1PreErrCnt", "DVB-T2 L1-Pre error count"),
    ROW(KVAPI_STAT_T2_L1_POST_ERR_CNT, KVAPI_STAT_VT_INT, "T2L1PostErrCnt", "DVB-T2 L1-Post error count"),
    ROW(KVAPI_STAT_C2_L1_HDR_ERR_CNT, KVAPI_STAT_VT_INT, "C2L1HdrErrCnt", "DVB-C2 L1 preamble header count"),
    ROW(KVAPI_STAT_C2_L1_PART2_ERR_CNT, KVAPI_STAT_VT_INT, "C2L1Part2ErrCnt", "DVB-C2 L1-Part 2 error count"),
    ROW(KVAPI_STAT_C2_DSLICE_DISC_CNT, KVAPI_STAT_VT_INT, "C2DSliceDiscCnt", "DVB-C2 Data slice discontinuity count"),
    ROW(KVAPI_STAT_TEMP_ENCODER, KVAPI_STAT_VT_INT, "TempEncoder", "Temperature encoder"),
    ROW(KVAPI_STAT_VIDEO_STATUS, KVAPI_STAT_VT_INT, "VideoStatus", "Input video status"),
    ROW(KVAPI_STAT_VID_FRAMES_CAPT, KVAPI_STAT_VT_INT, "VidFramesCapt", "Video frames captured"),
    ROW(KVAPI_STAT_VID_FRAMES_ENC, KVAPI_STAT_VT_INT, "VidFramesEnc", "Video frames encoded"),
    ROW(KVAPI_STAT_VID_BYTES_ENC, KVAPI_STAT_VT_INT, "VidBytesEnc", "Video bytes encoded"),
    ROW(KVAPI_STAT_AUD_SAMPLES_ENC, KVAPI_STAT_VT_INT, "AudSamplesEnc", "Audio samples encoded"),
    ROW(KVAPI_STAT_AUD_FRAMES_ENC, KVAPI_STAT_VT_INT, "AudFramesEnc", "Audio frames encoded"),
    ROW(KVAPI_STAT_MUX_NUM_BYTES, KVAPI_STAT_VT_INT, "MuxNumBytes", "Number of bytes muxed"),
    ROW(KVAPI_STAT_AGC1, KVAPI_STAT_VT_INT, "Agc1", "First Agc value"),
    ROW(KVAPI_STAT_AGC2, KVAPI_STAT_VT_INT, "Agc2", "Second Agc value"),
    ROW(KVAPI_STAT_SYNTAX_ERR_CNT, KVAPI_STAT_VT_INT, "SyntaxErrCnt", "SDI bitstream syntax error count"),
    ROW(KVAPI_STAT_OVERFLOW_ERR_CNT, KVAPI_STAT_VT_INT, "OverflowErrCnt", "SDI kernel<>api overflow count"),
    ROW(KVAPI_STAT_LOCK_PERC, KVAPI_STAT_VT_INT, "LockPerc", "Lock percentage"),
    ROW(KVAPI_STAT_BER_PRE_VIT, KVAPI_STAT_VT_DOUBLE, "BerPreVit", "Pre-Viterbi bit error rate"),
    ROW(KVAPI_STAT_BER_POST_VIT, KVAPI_STAT_VT_DOUBLE, "BerPostVit", "Post-Viterbi bit error rate"),
    ROW(KVAPI_STAT_BER_PRE_RS, KVAPI_STAT_VT_DOUBLE, "BerPreRS", "Pre-Reed Solomon bit error rate"),
    ROW(KVAPI_STAT_CNR, KVAPI_STAT_VT_INT, "CNR", "Carrier to noise ratio"),
    ROW(KVAPI_STAT_SNR, KVAPI_STAT_VT_INT, "SNR", "Signal to noise ratio"),
    ROW(KVAPI_STAT_MER, KVAPI_STAT_VT_INT, "MER", "Modulation error ratio"),
    ROW(KVAPI_STAT_BER_PRE_LDPC, KVAPI_STAT_VT_DOUBLE, "BerPreLDPC", "Pre-LDPC bit error rate"),
    ROW(KVAPI_STAT_BER_PRE_BCH, KVAPI_STAT_VT_DOUBLE, "BerPreBCH", "Pre-BCH bit error rate"),
    ROW(KVAPI_STAT_PER, KVAPI_STAT_VT_DOUBLE, "PER", "Packet error rate"),
    ROW(KVAPI_STAT_BER_POST_LDPC, KVAPI_STAT_VT_DOUBLE, "BerPostLDPC", "Post-LDPC bit error rate"),
    ROW(KVAPI_STAT_FER_POST_LDPC, KVAPI_STAT_VT_DOUBLE, "FerPostLDPC", "Post-LDPC frame error rate"),
    ROW(KVAPI_STAT_BER_POST_BCH, KVAPI_STAT_VT_DOUBLE, "BerPostBCH", "Post-BCH bit error rate"),
    ROW(KVAPI_STAT_LINK_MARGIN, KVAPI_STAT_VT_INT, "LinkMargin", "Link margin"),
    ROW(KVAPI_STAT_ESN0, KVAPI_STAT_VT_INT, "Es/N0", "Es/N0"),
    ROW(KVAPI_STAT_EBN0, KVAPI_STAT_VT_INT, "Eb/N0", "Eb/N0"),
    ROW(KVAPI_STAT_FER_POST_BCH, KVAPI_STAT_VT_DOUBLE, "FerPostBCH", "Post-BCH frame error rate"),
    ROW(KVAPI_STAT_OCCUPIED_BANDWIDTH, KVAPI_STAT_VT_DOUBLE, "OccupiedBandwidth", "Occupied Bandwidth"),
    ROW(KVAPI_STAT_ROLL_OFF_FACTOR, KVAPI_STAT_VT_DOUBLE, "RollOffFactor", "Roll-off factor"),
    ROW(KVAPI_STAT_MER_PL_HEADERS, KVAPI_STAT_VT_INT, "MerPlHeaders", "MER DVBS2 Pl headers"),
    ROW(KVAPI_STAT_LOCK, KVAPI_STAT_VT_BOOL, "Lock", "General Lock"),
    ROW(KVAPI_STAT_CARRIER_LOCK, KVAPI_STAT_VT_BOOL, "CarrierLock", "Carrier lock"),
    ROW(KVAPI_STAT_PACKET_LOCK, KVAPI_STAT_VT_BOOL, "PacketLock", "Packet lock"),
    ROW(KVAPI_STAT_FEC_LOCK, KVAPI_STAT_VT_BOOL, "FECLock", "FEC lock"),
    ROW(KVAPI_STAT_VIT_LOCK, KVAPI_STAT_VT_BOOL, "VitLock", "Viterbi lock"),
    ROW(KVAPI_STAT_PL_HEADER_LOCK, KVAPI_STAT_VT_BOOL, "PlHeaderLock", "PL Header Lock"),
    ROW(KVAPI_STAT_STREAM_LOCK, KVAPI_STAT_VT_BOOL, "StreamLock", "Stream Locked"),
    ROW(KVAPI_STAT_A3_L1_DATA, KVAPI_STAT_VT_ATSC3_L1, "A3L1Data", "ATSC 3.0 Layer-1 data"),
    ROW(KVAPI_STAT_A3_TXID_INFO, KVAPI_STAT_VT_ATSC3_TXID, "A3TxIdInfo",
        "ATSC 3.0 transmitter identification information"),
    ROW(KVAPI_STAT_DAB_ENSEMBLE, KVAPI_STAT_VT_DAB_ENSEMBLE, "DAB-Ensemble", "DAB Ensemble information"),
    ROW(KVAPI_STAT_DAB_TII, KVAPI_STAT_VT_DAB_TII_LIST, "DAB-TII", "DAB transmitter identifiation information"),
    ROW(KVAPI_STAT_C2_PLP_SIG_DATA, KVAPI_STAT_VT_C2_PLP_SIG, "DVBC2-PlpSigData", "DVB-C2 Layer-1 PLP signalling data"),
    ROW(KVAPI_STAT_C2_L1_PART2, KVAPI_STAT_VT_C2_L1_PART2, "C2L1Part2", "DVB-C2 Layer-1 part2 data"),
    ROW(KVAPI_STAT_DVBS2_ISI, KVAPI_STAT_VT_S2_ISI_LIST, "DVBS2-Isi", "DVB-S2 Isi identifiers"),
    ROW(KVAPI_STAT_S2_ISI_SIG, KVAPI_STAT_VT_S2_ISI_SIG, "S2IsiSig", "DVB-S2 Isi signal data"),
    ROW(KVAPI_STAT_TPS, KVAPI_STAT_VT_TPS, "TPS", "DVB-T TPS information"),
    ROW(KVAPI_STAT_T2_L1_DATA, KVAPI_STAT_VT_T2_L1, "T2L1Data", "DVB-T2 Layer-1 data"),
    ROW(KVAPI_STAT_T2_TXID, KVAPI_STAT_VT_T2_TXID_LIST, "T2-TXID", "DVB-T2 transmitter identifiation information"),
    ROW(KVAPI_STAT_ISDBT_PARS, KVAPI_STAT_VT_ISDBT_PARAM, "ISDBT-PARS", "ISDB-T Parameter data"),
    ROW(KVAPI_STAT_LDPC_STATS, KVAPI_STAT_VT_LDPC_STATS, "LdpcStats", "LDPC statistics"),
    ROW(KVAPI_STAT_MA_DATA, KVAPI_STAT_VT_MOD_ADAPT_DATA, "MaData", "Mode adaptation layer data"),
    ROW(KVAPI_STAT_MA_STATS, KVAPI_STAT_VT_MOD_ADAPT_STATS, "MaStats", "Mode adaptation layer statistics"),
    ROW(KVAPI_STAT_PLP_NUM_BLOCKS, KVAPI_STAT_VT_PLP_NUM_BLOCKS, "PlpNumBlocks", "Number of FEC blocks info"),
    ROW(KVAPI_STAT_RS_STATS, KVAPI_STAT_VT_RS_DEC_STATS, "RsStats", "Reed-Solomon decoder statistics"),
    ROW(KVAPI_STAT_VIT_STATS, KVAPI_STAT_VT_VIT_DEC_STATS, "VitStats", "Viterbi decoder statistics"),
    ROW(0, KVAPI_STAT_VT_NONE, "Undef.", "Undefined"),
};

#undef ROW

// Returns null for an unknown id. New rows must go above the row with id 0, because nothing after
// it is reached.
const StatisticRow* FindRow(int32_t id)
{
    for (const StatisticRow& row : kRows) {
        // Tested before the match, so asking for id 0 also gives null, and a reset statistic has
        // neither name nor type.
        if (row.m_Id == 0)
            break;
        if (row.m_Id == id)
            return &row;
    }
    return nullptr;
}

using Value = decltype(KvStatistic::m_Value);

// Typed access: the value only for its own type; a read answers the stored result.
template <class T>
KVAPI_RESULT ReadValue(const KvStatistic& s, int32_t type, T Value::*field, T& value)
{
    // A mismatch leaves the caller's variable untouched. On a match the value is written even when
    // the stored result is an error, so callers must look at the return code before using it.
    if (s.m_ValueType != type)
        return KVAPI_E_INVALID_TYPE;
    value = s.m_Value.*field;
    return s.m_Result;
}

template <class T>
KVAPI_RESULT WriteValue(KvStatistic& s, int32_t type, T Value::*field, T value)
{
    // A mismatch is returned and also kept in m_Result, where later reads report it. A successful
    // write does not change m_Result.
    if (s.m_ValueType != type)
        return s.m_Result = KVAPI_E_INVALID_TYPE;
    s.m_Value.*field = value;
    return KVAPI_OK;
}

// The record type of each structured value type.
template <class T> struct StatRecordType;
// Ties a record type to its code at compile time. The primary template has no definition, so typed
// access with a type that is not listed fails to compile. Each pair must agree with the switch in
// VisitStatRecordType: SetRecord allocates by this mapping, while FreeValue deletes by the other.
#define KV_STAT_RECORD(type, code) \
    template <> struct StatRecordType<type> { static constexpr int32_t kValueType = code; }
KV_STAT_RECORD(KvC2L1Part2Data, KVAPI_STAT_VT_C2_L1_PART2);
KV_STAT_RECORD(KvC2PlpSigData, KVAPI_STAT_VT_C2_PLP_SIG);
KV_STAT_RECORD(KvT2L1Data, KVAPI_STAT_VT_T2_L1);
KV_STAT_RECORD(KvIsdbtParamData, KVAPI_STAT_VT_ISDBT_PARAM);
KV_STAT_RECORD(KvLdpcStats, KVAPI_STAT_VT_LDPC_STATS);
KV_STAT_RECORD(KvModAdaptData, KVAPI_STAT_VT_MOD_ADAPT_DATA);
KV_STAT_RECORD(KvModAdaptStats, KVAPI_STAT_VT_MOD_ADAPT_STATS);
KV_STAT_RECORD(KvPlpNumBlocks, KVAPI_STAT_VT_PLP_NUM_BLOCKS);
KV_STAT_RECORD(KvVitDecStats, KVAPI_STAT_VT_VIT_DEC_STATS);
KV_STAT_RECORD(KvDabEnsembleInfo, KVAPI_STAT_VT_DAB_ENSEMBLE);
KV_STAT_RECORD(KvRsDecStats, KVAPI_STAT_VT_RS_DEC_STATS);
KV_STAT_RECORD(KvTpsInfo, KVAPI_STAT_VT_TPS);
KV_STAT_RECORD(KvDabTiiList, KVAPI_STAT_VT_DAB_TII_LIST);
KV_STAT_RECORD(KvAtsc3L1Data, KVAPI_STAT_VT_ATSC3_L1);
KV_STAT_RECORD(KvT2TxIdList, KVAPI_STAT_VT_T2_TXID_LIST);
KV_STAT_RECORD(KvAtsc3TxIdInfo, KVAPI_STAT_VT_ATSC3_TXID);
KV_STAT_RECORD(KvS2IsiList, KVAPI_STAT_VT_S2_ISI_LIST);
KV_STAT_RECORD(KvS2IsiSigData, KVAPI_STAT_VT_S2_ISI_SIG);
#undef KV_STAT_RECORD

// An empty object that carries a type into a generic lambda, so the visitor can name the record
// type without constructing a record.
template <class T> struct StatRecordTag { using Type = T; };

// Calls f with the tag of the record type of a structured value type; false for the
// others.
template <class F>
bool VisitStatRecordType(int32_t valueType, F&& f)
{
    // The runtime counterpart of the KV_STAT_RECORD list. A new structured type needs an entry in
    // both: without a case here its record would be neither copied nor deleted. Scalar codes and
    // kNoValue take the default branch, where f is not called.
    switch (valueType) {
    case KVAPI_STAT_VT_C2_L1_PART2: f(StatRecordTag<KvC2L1Part2Data>{}); return true;
    case KVAPI_STAT_VT_C2_PLP_SIG: f(StatRecordTag<KvC2PlpSigData>{}); return true;
    case KVAPI_STAT_VT_T2_L1: f(StatRecordTag<KvT2L1Data>{}); return true;
    case KVAPI_STAT_VT_ISDBT_PARAM: f(StatRecordTag<KvIsdbtParamData>{}); return true;
    case KVAPI_STAT_VT_LDPC_STATS: f(StatRecordTag<KvLdpcStats>{}); return true;
    case KVAPI_STAT_VT_MOD_ADAPT_DATA: f(StatRecordTag<KvModAdaptData>{}); return true;
    case KVAPI_STAT_VT_MOD_ADAPT_STATS: f(StatRecordTag<KvModAdaptStats>{}); return true;
    case KVAPI_STAT_VT_PLP_NUM_BLOCKS: f(StatRecordTag<KvPlpNumBlocks>{}); return true;
    case KVAPI_STAT_VT_VIT_DEC_STATS: f(StatRecordTag<KvVitDecStats>{}); return true;
    case KVAPI_STAT_VT_DAB_ENSEMBLE: f(StatRecordTag<KvDabEnsembleInfo>{}); return true;
    case KVAPI_STAT_VT_RS_DEC_STATS: f(StatRecordTag<KvRsDecStats>{}); return true;
    case KVAPI_STAT_VT_TPS: f(StatRecordTag<KvTpsInfo>{}); return true;
    case KVAPI_STAT_VT_DAB_TII_LIST: f(StatRecordTag<KvDabTiiList>{}); return true;
    case KVAPI_STAT_VT_ATSC3_L1: f(StatRecordTag<KvAtsc3L1Data>{}); return true;
    case KVAPI_STAT_VT_T2_TXID_LIST: f(StatRecordTag<KvT2TxIdList>{}); return true;
    case KVAPI_STAT_VT_ATSC3_TXID: f(StatRecordTag<KvAtsc3TxIdInfo>{}); return true;
    case KVAPI_STAT_VT_S2_ISI_LIST: f(StatRecordTag<KvS2IsiList>{}); return true;
    case KVAPI_STAT_VT_S2_ISI_SIG: f(StatRecordTag<KvS2IsiSigData>{}); return true;
    default: return false;
    }
}

} // namespace

KvStatistic::KvStatistic(int32_t id)
{
    // SetId begins with FreeValue, which reads m_ValueType, so the members must already have their
    // initial values from the class. An unknown id leaves the statistic reset, and the constructor
    // does not report it.
    SetId(id);
}

KvStatistic::~KvStatistic()
{
    FreeValue();
}

KvStatistic::KvStatistic(const KvStatistic& other)
{
    // CopyFrom frees the current value first, so this too relies on the members being initialized
    // before the body runs.
    CopyFrom(other);
}

KvStatistic& KvStatistic::operator=(const KvStatistic& other)
{
    // CopyFrom frees the target before reading the source, so assigning a statistic to itself
    // would destroy the value to be copied.
    if (&other != this)
        CopyFrom(other);
    return *this;
}

// Makes a deep copy: a structured value gets a new record of its own, so the two statistics can be
// changed and destroyed independently. The stored result and the extra indices are copied too.
void KvStatistic::CopyFrom(const KvStatistic& other)
{
    // Has to precede the assignment of m_ValueType, since the old type selects how the old record
    // is deleted.
    FreeValue();
    m_Result = other.m_Result;
    m_StatisticId = other.m_StatisticId;
    for (int i = 0; i < 4; i++)
        m_IdXtra[i] = other.m_IdXtra[i];
    m_ValueType = other.m_ValueType;
    const bool structured = VisitStatRecordType(other.m_ValueType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // A structured statistic whose record was never set has a null pointer, and there is
        // nothing to clone.
        if (other.m_Value.m_Record != nullptr)
            m_Value.m_Record = new T(*static_cast<const T*>(other.m_Value.m_Record));
    });
    // Copying m_Value whole is restricted to the scalar types; for any other code it could
    // duplicate a pointer and give one record two owners. kDouble must lie between kBool and kInt
    // for doubles to be copied.
    if (!structured && other.m_ValueType >= kBool && other.m_ValueType <= kInt)
        m_Value = other.m_Value;
}

// Lends out the record without giving up ownership. The pointer is null until a record has been
// set, even though the call may return success, and it goes stale when the statistic is given
// another id, assigned to or destroyed. A later SetRecord writes into the same object, so a
// pointer already held then sees the new contents.
template <class T>
KVAPI_RESULT KvStatistic::GetRecord(const T*& value) const
{
    if (m_ValueType != StatRecordType<T>::kValueType)
        return KVAPI_E_INVALID_TYPE;
    value = static_cast<const T*>(m_Value.m_Record);
    return m_Result;
}

template <class T>
KVAPI_RESULT KvStatistic::SetRecord(const T& value)
{
    // As with scalars, the refusal is also stored, so later reads of this statistic report it.
    if (m_ValueType != StatRecordType<T>::kValueType)
        return m_Result = KVAPI_E_INVALID_TYPE;
    // The record is created on the first write and reused afterwards; SetId leaves the pointer
    // null to mark this state.
    if (m_Value.m_Record == nullptr)
        m_Value.m_Record = new T();
    T& record = *static_cast<T*>(m_Value.m_Record);
    // The caller may pass back the record obtained from GetValue, in which case there is nothing
    // to copy.
    if (&record != &value)
        record = value;
    return KVAPI_OK;
}

// Defines the public overload pair for one record type, so the argument's type selects the
// template instance and with it the expected type code. Each type listed below also needs its
// KV_STAT_RECORD line.
#define KV_STAT_RECORD_ACCESS(type) \
    KVAPI_RESULT KvStatistic::GetValue(const type*& value) const { return GetRecord(value); } \
    KVAPI_RESULT KvStatistic::SetValue(const type& value) { return SetRecord(value); }
KV_STAT_RECORD_ACCESS(KvC2L1Part2Data)
KV_STAT_RECORD_ACCESS(KvC2PlpSigData)
KV_STAT_RECORD_ACCESS(KvT2L1Data)
KV_STAT_RECORD_ACCESS(KvIsdbtParamData)
KV_STAT_RECORD_ACCESS(KvLdpcStats)
KV_STAT_RECORD_ACCESS(KvModAdaptData)
KV_STAT_RECORD_ACCESS(KvModAdaptStats)
KV_STAT_RECORD_ACCESS(KvPlpNumBlocks)
KV_STAT_RECORD_ACCESS(KvVitDecStats)
KV_STAT_RECORD_ACCESS(KvDabEnsembleInfo)
KV_STAT_RECORD_ACCESS(KvRsDecStats)
KV_STAT_RECORD_ACCESS(KvTpsInfo)
KV_STAT_RECORD_ACCESS(KvDabTiiList)
KV_STAT_RECORD_ACCESS(KvAtsc3L1Data)
KV_STAT_RECORD_ACCESS(KvT2TxIdList)
KV_STAT_RECORD_ACCESS(KvAtsc3TxIdInfo)
KV_STAT_RECORD_ACCESS(KvS2IsiList)
KV_STAT_RECORD_ACCESS(KvS2IsiSigData)
#undef KV_STAT_RECORD_ACCESS

KVAPI_RESULT KvStatistic::SetId(int32_t id)
{
    // Runs before the lookup, so an unknown id still drops the old value and leaves the statistic
    // with id 0 and no type.
    FreeValue();
    const StatisticRow* row = FindRow(id);
    if (row == nullptr)
        return KVAPI_E_NOT_FOUND;
    m_StatisticId = id;
    m_ValueType = row->m_ValueType;
    // Structured codes are taken to be those above kInt. A new scalar type numbered above kInt
    // would be treated as a pointer here and missed by the range test in CopyFrom.
    if (m_ValueType > kInt)
        m_Value.m_Record = nullptr;
    return KVAPI_OK;
}

// Both pointers are written without a null test, so unlike in KvPar the caller must supply both.
// They are left unwritten when the statistic has no valid id.
KVAPI_RESULT KvStatistic::GetName(const char** shortName, const char** longName) const
{
    const StatisticRow* row = FindRow(m_StatisticId);
    if (row == nullptr)
        return KVAPI_E_INTERNAL;
    *shortName = row->m_Short;
    *longName = row->m_Long;
    return KVAPI_OK;
}

// Takes its strings from the same row as the narrow overload, so both describe the same statistic.
KVAPI_RESULT KvStatistic::GetName(const wchar_t** shortName, const wchar_t** longName) const
{
    const StatisticRow* row = FindRow(m_StatisticId);
    if (row == nullptr)
        return KVAPI_E_INTERNAL;
    *shortName = row->m_WideShort;
    *longName = row->m_WideLong;
    return KVAPI_OK;
}

KVAPI_RESULT KvStatistic::GetValue(bool& value) const
{
    return ReadValue(*this, kBool, &Value::m_Bool, value);
}

// The type must match exactly; there is no widening from int as in KvPar. Reading KVAPI_STAT_SNR,
// an int statistic, through this overload gives KVAPI_E_INVALID_TYPE.
KVAPI_RESULT KvStatistic::GetValue(double& value) const
{
    return ReadValue(*this, kDouble, &Value::m_Double, value);
}

KVAPI_RESULT KvStatistic::GetValue(int& value) const
{
    return ReadValue(*this, kInt, &Value::m_Int, value);
}

KVAPI_RESULT KvStatistic::SetValue(bool value)
{
    return WriteValue(*this, kBool, &Value::m_Bool, value);
}

KVAPI_RESULT KvStatistic::SetValue(double value)
{
    return WriteValue(*this, kDouble, &Value::m_Double, value);
}

// A literal's type matters: passing 5 for KVAPI_STAT_FREQ_SHIFT, a double statistic, selects this
// overload and is refused. The error goes into m_Result, so a following GetValue(double&) delivers
// the unchanged value but returns KVAPI_E_INVALID_TYPE.
KVAPI_RESULT KvStatistic::SetValue(int value)
{
    return WriteValue(*this, kInt, &Value::m_Int, value);
}

// Deletes an owned record and returns every member to the state of a statistic without an id.
// Calling it again is harmless, as the type is then kNoValue and no delete is reached.
void KvStatistic::FreeValue()
{
    // The record is held through an untyped pointer, so it must be cast back to its real type for
    // the right destructor to run. That is why m_ValueType may be reset only after this step. A
    // record that was never set is null, and deleting null does nothing.
    VisitStatRecordType(m_ValueType, [this](auto tag) {
        using T = typename decltype(tag)::Type;
        delete static_cast<T*>(m_Value.m_Record);
    });
    m_Result = KVAPI_OK;
    m_StatisticId = 0;
    // Back to -1, so indices from the previous id do not carry over to the next one.
    for (int32_t& x : m_IdXtra)
        x = -1;
    m_ValueType = kNoValue;
    m_Value.m_Double = 0.0;
}

// Answers the type for an id without building a statistic. Id 0 and unknown ids both give
// kNoValue, so the caller cannot tell them apart.
int32_t KvStatistic::ValueTypeOf(int32_t id)
{
    const StatisticRow* row = FindRow(id);
    return row == nullptr ? kNoValue : row->m_ValueType;
}

} // namespace Kvapi
