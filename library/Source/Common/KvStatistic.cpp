#include "KvStatistic.h"

namespace Kvapi {

namespace {

struct StatisticRow
{
    int32_t m_Id;
    int32_t m_ValueType;
    const char* m_Short;
    const char* m_Long;
    const wchar_t* m_WideShort;
    const wchar_t* m_WideLong;
};

#define ROW(id, type, shortName, longName) {id, type, shortName, longName, L"" shortName, L"" longName}

// Scanned in this order; the row with id 0 ends the scan and is never returned.
constexpr StatisticRow kRows[] = {
    ROW(3, 3, "BadPckCnt", "Bad packet count"),
    ROW(5, 3, "RfLvlChan", "Rf level channel"),
    ROW(21, 3, "RfLvlChanQs", "Rf level channel (Quick-scan)"),
    ROW(6, 3, "RfLvlNarrow", "Rf level narrowband"),
    ROW(22, 3, "RfLvlNarrowQs", "Rf level narrowband (Quick-scan)"),
    ROW(8, 3, "RS", "Reed Solomon error count"),
    ROW(9, 3, "TempTuner", "Temperature tuner"),
    ROW(7, 3, "RfLvlUncalib", "Rf Level uncalibrated (dBmv)"),
    ROW(266, 3, "RfLvlUncalibDbm", "Rf Level uncalibrated (dBm)"),
    ROW(517, 1, "SpectrumInv", "Spectrum inverted"),
    ROW(267, 2, "FreqShift", "Frequency shift Hz"),
    ROW(268, 2, "SampRateOffset", "Sample rate offset (ppm)"),
    ROW(10, 3, "RelockCnt", "Receiver re-lock count"),
    ROW(11, 3, "T2miOvfs", "T2-MI overflow count"),
    ROW(31, 3, "Atsc3L1BErrCnt", "ATSC 3.0 L1-Basic CRC error count"),
    ROW(32, 3, "Atsc3L1DErrCnt", "ATSC 3.0 L1-Detail CRC error count"),
    ROW(12, 3, "T2L1PreErrCnt", "DVB-T2 L1-Pre error count"),
    ROW(13, 3, "T2L1PostErrCnt", "DVB-T2 L1-Post error count"),
    ROW(14, 3, "C2L1HdrErrCnt", "DVB-C2 L1 preamble header count"),
    ROW(15, 3, "C2L1Part2ErrCnt", "DVB-C2 L1-Part 2 error count"),
    ROW(16, 3, "C2DSliceDiscCnt", "DVB-C2 Data slice discontinuity count"),
    ROW(23, 3, "TempEncoder", "Temperature encoder"),
    ROW(24, 3, "VideoStatus", "Input video status"),
    ROW(25, 3, "VidFramesCapt", "Video frames captured"),
    ROW(26, 3, "VidFramesEnc", "Video frames encoded"),
    ROW(27, 3, "VidBytesEnc", "Video bytes encoded"),
    ROW(28, 3, "AudSamplesEnc", "Audio samples encoded"),
    ROW(29, 3, "AudFramesEnc", "Audio frames encoded"),
    ROW(30, 3, "MuxNumBytes", "Number of bytes muxed"),
    ROW(1, 3, "Agc1", "First Agc value"),
    ROW(2, 3, "Agc2", "Second Agc value"),
    ROW(276, 3, "SyntaxErrCnt", "SDI bitstream syntax error count"),
    ROW(277, 3, "OverflowErrCnt", "SDI kernel<>api overflow count"),
    ROW(33, 3, "LockPerc", "Lock percentage"),
    ROW(260, 2, "BerPreVit", "Pre-Viterbi bit error rate"),
    ROW(258, 2, "BerPostVit", "Post-Viterbi bit error rate"),
    ROW(259, 2, "BerPreRS", "Pre-Reed Solomon bit error rate"),
    ROW(261, 3, "CNR", "Carrier to noise ratio"),
    ROW(263, 3, "SNR", "Signal to noise ratio"),
    ROW(262, 3, "MER", "Modulation error ratio"),
    ROW(270, 2, "BerPreLDPC", "Pre-LDPC bit error rate"),
    ROW(269, 2, "BerPreBCH", "Pre-BCH bit error rate"),
    ROW(264, 2, "PER", "Packet error rate"),
    ROW(257, 2, "BerPostLDPC", "Post-LDPC bit error rate"),
    ROW(279, 2, "FerPostLDPC", "Post-LDPC frame error rate"),
    ROW(256, 2, "BerPostBCH", "Post-BCH bit error rate"),
    ROW(271, 3, "LinkMargin", "Link margin"),
    ROW(272, 3, "Es/N0", "Es/N0"),
    ROW(273, 3, "Eb/N0", "Eb/N0"),
    ROW(278, 2, "FerPostBCH", "Post-BCH frame error rate"),
    ROW(274, 2, "OccupiedBandwidth", "Occupied Bandwidth"),
    ROW(275, 2, "RollOffFactor", "Roll-off factor"),
    ROW(34, 3, "MerPlHeaders", "MER DVBS2 Pl headers"),
    ROW(512, 1, "Lock", "General Lock"),
    ROW(513, 1, "CarrierLock", "Carrier lock"),
    ROW(515, 1, "PacketLock", "Packet lock"),
    ROW(514, 1, "FECLock", "FEC lock"),
    ROW(516, 1, "VitLock", "Viterbi lock"),
    ROW(518, 1, "PlHeaderLock", "PL Header Lock"),
    ROW(519, 1, "StreamLock", "Stream Locked"),
    ROW(781, 17, "A3L1Data", "ATSC 3.0 Layer-1 data"),
    ROW(783, 19, "A3TxIdInfo", "ATSC 3.0 transmitter identification information"),
    ROW(776, 13, "DAB-Ensemble", "DAB Ensemble information"),
    ROW(780, 16, "DAB-TII", "DAB transmitter identifiation information"),
    ROW(769, 5, "DVBC2-PlpSigData", "DVB-C2 Layer-1 PLP signalling data"),
    ROW(768, 4, "C2L1Part2", "DVB-C2 Layer-1 part2 data"),
    ROW(784, 20, "DVBS2-Isi", "DVB-S2 Isi identifiers"),
    ROW(785, 21, "S2IsiSig", "DVB-S2 Isi signal data"),
    ROW(779, 15, "TPS", "DVB-T TPS information"),
    ROW(770, 6, "T2L1Data", "DVB-T2 Layer-1 data"),
    ROW(782, 18, "T2-TXID", "DVB-T2 transmitter identifiation information"),
    ROW(771, 7, "ISDBT-PARS", "ISDB-T Parameter data"),
    ROW(772, 8, "LdpcStats", "LDPC statistics"),
    ROW(773, 9, "MaData", "Mode adaptation layer data"),
    ROW(774, 10, "MaStats", "Mode adaptation layer statistics"),
    ROW(775, 11, "PlpNumBlocks", "Number of FEC blocks info"),
    ROW(778, 14, "RsStats", "Reed-Solomon decoder statistics"),
    ROW(777, 12, "VitStats", "Viterbi decoder statistics"),
    ROW(0, 0, "Undef.", "Undefined"),
};

#undef ROW

const StatisticRow* FindRow(int32_t id)
{
    for (const StatisticRow& row : kRows) {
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
    if (s.m_ValueType != type)
        return KVAPI_E_INVALID_TYPE;
    value = s.m_Value.*field;
    return s.m_Result;
}

template <class T>
KVAPI_RESULT WriteValue(KvStatistic& s, int32_t type, T Value::*field, T value)
{
    if (s.m_ValueType != type)
        return s.m_Result = KVAPI_E_INVALID_TYPE;
    s.m_Value.*field = value;
    return KVAPI_OK;
}

// The record type of each structured value type.
template <class T> struct StatRecordType;
#define KV_STAT_RECORD(type, code) \
    template <> struct StatRecordType<type> { static constexpr int32_t kValueType = code; }
KV_STAT_RECORD(KvC2L1Part2Data, 4);
KV_STAT_RECORD(KvC2PlpSigData, 5);
KV_STAT_RECORD(KvT2L1Data, 6);
KV_STAT_RECORD(KvIsdbtParamData, 7);
KV_STAT_RECORD(KvLdpcStats, 8);
KV_STAT_RECORD(KvModAdaptData, 9);
KV_STAT_RECORD(KvModAdaptStats, 10);
KV_STAT_RECORD(KvPlpNumBlocks, 11);
KV_STAT_RECORD(KvVitDecStats, 12);
KV_STAT_RECORD(KvDabEnsembleInfo, 13);
KV_STAT_RECORD(KvRsDecStats, 14);
KV_STAT_RECORD(KvTpsInfo, 15);
KV_STAT_RECORD(KvDabTiiList, 16);
KV_STAT_RECORD(KvAtsc3L1Data, 17);
KV_STAT_RECORD(KvT2TxIdList, 18);
KV_STAT_RECORD(KvAtsc3TxIdInfo, 19);
KV_STAT_RECORD(KvS2IsiList, 20);
KV_STAT_RECORD(KvS2IsiSigData, 21);
#undef KV_STAT_RECORD

template <class T> struct StatRecordTag { using Type = T; };

// Calls f with the tag of the record type of a structured value type; false for the
// others.
template <class F>
bool VisitStatRecordType(int32_t valueType, F&& f)
{
    switch (valueType) {
    case 4: f(StatRecordTag<KvC2L1Part2Data>{}); return true;
    case 5: f(StatRecordTag<KvC2PlpSigData>{}); return true;
    case 6: f(StatRecordTag<KvT2L1Data>{}); return true;
    case 7: f(StatRecordTag<KvIsdbtParamData>{}); return true;
    case 8: f(StatRecordTag<KvLdpcStats>{}); return true;
    case 9: f(StatRecordTag<KvModAdaptData>{}); return true;
    case 10: f(StatRecordTag<KvModAdaptStats>{}); return true;
    case 11: f(StatRecordTag<KvPlpNumBlocks>{}); return true;
    case 12: f(StatRecordTag<KvVitDecStats>{}); return true;
    case 13: f(StatRecordTag<KvDabEnsembleInfo>{}); return true;
    case 14: f(StatRecordTag<KvRsDecStats>{}); return true;
    case 15: f(StatRecordTag<KvTpsInfo>{}); return true;
    case 16: f(StatRecordTag<KvDabTiiList>{}); return true;
    case 17: f(StatRecordTag<KvAtsc3L1Data>{}); return true;
    case 18: f(StatRecordTag<KvT2TxIdList>{}); return true;
    case 19: f(StatRecordTag<KvAtsc3TxIdInfo>{}); return true;
    case 20: f(StatRecordTag<KvS2IsiList>{}); return true;
    case 21: f(StatRecordTag<KvS2IsiSigData>{}); return true;
    default: return false;
    }
}

} // namespace

KvStatistic::KvStatistic(int32_t id)
{
    SetId(id);
}

KvStatistic::~KvStatistic()
{
    FreeValue();
}

KvStatistic::KvStatistic(const KvStatistic& other)
{
    CopyFrom(other);
}

KvStatistic& KvStatistic::operator=(const KvStatistic& other)
{
    if (&other != this)
        CopyFrom(other);
    return *this;
}

void KvStatistic::CopyFrom(const KvStatistic& other)
{
    FreeValue();
    m_Result = other.m_Result;
    m_StatisticId = other.m_StatisticId;
    for (int i = 0; i < 4; i++)
        m_IdXtra[i] = other.m_IdXtra[i];
    m_ValueType = other.m_ValueType;
    const bool structured = VisitStatRecordType(other.m_ValueType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        if (other.m_Value.m_Record != nullptr)
            m_Value.m_Record = new T(*static_cast<const T*>(other.m_Value.m_Record));
    });
    if (!structured && other.m_ValueType >= kBool && other.m_ValueType <= kInt)
        m_Value = other.m_Value;
}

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
    if (m_ValueType != StatRecordType<T>::kValueType)
        return m_Result = KVAPI_E_INVALID_TYPE;
    if (m_Value.m_Record == nullptr)
        m_Value.m_Record = new T();
    T& record = *static_cast<T*>(m_Value.m_Record);
    if (&record != &value)
        record = value;
    return KVAPI_OK;
}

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
    FreeValue();
    const StatisticRow* row = FindRow(id);
    if (row == nullptr)
        return KVAPI_E_NOT_FOUND;
    m_StatisticId = id;
    m_ValueType = row->m_ValueType;
    if (m_ValueType > kInt)
        m_Value.m_Record = nullptr;
    return KVAPI_OK;
}

KVAPI_RESULT KvStatistic::GetName(const char** shortName, const char** longName) const
{
    const StatisticRow* row = FindRow(m_StatisticId);
    if (row == nullptr)
        return KVAPI_E_INTERNAL;
    *shortName = row->m_Short;
    *longName = row->m_Long;
    return KVAPI_OK;
}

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

KVAPI_RESULT KvStatistic::SetValue(int value)
{
    return WriteValue(*this, kInt, &Value::m_Int, value);
}

void KvStatistic::FreeValue()
{
    VisitStatRecordType(m_ValueType, [this](auto tag) {
        using T = typename decltype(tag)::Type;
        delete static_cast<T*>(m_Value.m_Record);
    });
    m_Result = KVAPI_OK;
    m_StatisticId = 0;
    for (int32_t& x : m_IdXtra)
        x = -1;
    m_ValueType = kNoValue;
    m_Value.m_Double = 0.0;
}

int32_t KvStatistic::ValueTypeOf(int32_t id)
{
    const StatisticRow* row = FindRow(id);
    return row == nullptr ? kNoValue : row->m_ValueType;
}

} // namespace Kvapi
