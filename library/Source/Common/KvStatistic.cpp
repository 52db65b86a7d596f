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

} // namespace

KvStatistic::KvStatistic(int32_t id)
{
    SetId(id);
}

KVAPI_RESULT KvStatistic::SetId(int32_t id)
{
    FreeValue();
    const StatisticRow* row = FindRow(id);
    if (row == nullptr)
        return KVAPI_E_NOT_FOUND;
    m_StatisticId = id;
    m_ValueType = row->m_ValueType;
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
    *this = KvStatistic();
}

int32_t KvStatistic::ValueTypeOf(int32_t id)
{
    const StatisticRow* row = FindRow(id);
    return row == nullptr ? kNoValue : row->m_ValueType;
}

} // namespace Kvapi
