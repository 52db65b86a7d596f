// One measurement or status item of a receiver, named by its statistic id (KVAPI_STAT_):
// the result of obtaining it, the id, up to four extra indices (a PLP, a sub-channel; -1
// unused), the value type from the statistic table (KVAPI_STAT_VT_) and the value. Value
// types 1 to 3 (bool, double, int) are held here; 4 to 21 are structured records that the
// statistic owns, created by the first SetValue (or the XML reader) and copied deeply with
// the statistic.
#pragma once

#include <cstdint>
#include <string>

#include "KvStatisticRecords.h"
#include "KvapiResult.h"

namespace Kvapi {

// ---------------------------------------------------------------------------------------
// Statistic ids: what KvInpChannel::GetStatistic, GetStatistics and KvAdvDemod take and
// what KvStatistic::m_StatisticId holds. Each names one row of the library's statistic
// table (the row's short name in quotes) and gives its value type. Ids without a name
// have no row: SetId answers KVAPI_E_NOT_FOUND. Which ids a receiver answers, and with
// which extra indices, GetSupportedStatistics tells.

enum : int32_t {
    KVAPI_STAT_AGC1 = 1,                 ///< "Agc1", int: first AGC value
    KVAPI_STAT_AGC2 = 2,                 ///< "Agc2", int: second AGC value
    KVAPI_STAT_BAD_PCK_CNT = 3,          ///< "BadPckCnt", int: bad packets counted
    KVAPI_STAT_RF_LVL_CHAN = 5,          ///< "RfLvlChan", int: RF level of the channel, 0.1 dBmV
    KVAPI_STAT_RF_LVL_NARROW = 6,        ///< "RfLvlNarrow", int: narrow-band RF level
    KVAPI_STAT_RF_LVL_UNCALIB = 7,       ///< "RfLvlUncalib", int: uncalibrated RF level, 0.1 dBmV
    KVAPI_STAT_RS = 8,                   ///< "RS", int: Reed-Solomon errors counted
    KVAPI_STAT_TEMP_TUNER = 9,           ///< "TempTuner", int: tuner temperature
    KVAPI_STAT_RELOCK_CNT = 10,          ///< "RelockCnt", int: times the receiver locked again
    KVAPI_STAT_T2MI_OVFS = 11,           ///< "T2miOvfs", int: T2-MI overflows
    KVAPI_STAT_T2_L1_PRE_ERR_CNT = 12,   ///< "T2L1PreErrCnt", int: DVB-T2 L1-pre errors
    KVAPI_STAT_T2_L1_POST_ERR_CNT = 13,  ///< "T2L1PostErrCnt", int: DVB-T2 L1-post errors
    KVAPI_STAT_C2_L1_HDR_ERR_CNT = 14,   ///< "C2L1HdrErrCnt", int: DVB-C2 preamble header errors
    KVAPI_STAT_C2_L1_PART2_ERR_CNT = 15, ///< "C2L1Part2ErrCnt", int: DVB-C2 L1 part 2 errors
    KVAPI_STAT_C2_DSLICE_DISC_CNT = 16,  ///< "C2DSliceDiscCnt", int: DVB-C2 data-slice discontinuities
    KVAPI_STAT_RF_LVL_CHAN_QS = 21,      ///< "RfLvlChanQs", int: KVAPI_STAT_RF_LVL_CHAN, quick scan
    KVAPI_STAT_RF_LVL_NARROW_QS = 22,    ///< "RfLvlNarrowQs", int: KVAPI_STAT_RF_LVL_NARROW, quick scan
    KVAPI_STAT_TEMP_ENCODER = 23,        ///< "TempEncoder", int: encoder temperature
    KVAPI_STAT_VIDEO_STATUS = 24,        ///< "VideoStatus", int: status of the input video
    KVAPI_STAT_VID_FRAMES_CAPT = 25,     ///< "VidFramesCapt", int: video frames captured
    KVAPI_STAT_VID_FRAMES_ENC = 26,      ///< "VidFramesEnc", int: video frames encoded
    KVAPI_STAT_VID_BYTES_ENC = 27,       ///< "VidBytesEnc", int: video bytes encoded
    KVAPI_STAT_AUD_SAMPLES_ENC = 28,     ///< "AudSamplesEnc", int: audio samples encoded
    KVAPI_STAT_AUD_FRAMES_ENC = 29,      ///< "AudFramesEnc", int: audio frames encoded
    KVAPI_STAT_MUX_NUM_BYTES = 30,       ///< "MuxNumBytes", int: bytes multiplexed
    KVAPI_STAT_ATSC3_L1B_ERR_CNT = 31,   ///< "Atsc3L1BErrCnt", int: ATSC 3.0 L1-basic CRC errors
    KVAPI_STAT_ATSC3_L1D_ERR_CNT = 32,   ///< "Atsc3L1DErrCnt", int: ATSC 3.0 L1-detail CRC errors
    KVAPI_STAT_LOCK_PERC = 33,           ///< "LockPerc", int: percentage of time in lock
    KVAPI_STAT_MER_PL_HEADERS = 34,      ///< "MerPlHeaders", int: MER of the DVB-S2 PL headers, 0.1 dB

    KVAPI_STAT_BER_POST_BCH = 256,       ///< "BerPostBCH", double: bit error rate after BCH
    KVAPI_STAT_BER_POST_LDPC = 257,      ///< "BerPostLDPC", double: bit error rate after LDPC
    KVAPI_STAT_BER_POST_VIT = 258,       ///< "BerPostVit", double: bit error rate after Viterbi
    KVAPI_STAT_BER_PRE_RS = 259,         ///< "BerPreRS", double: bit error rate before Reed-Solomon
    KVAPI_STAT_BER_PRE_VIT = 260,        ///< "BerPreVit", double: bit error rate before Viterbi
    KVAPI_STAT_CNR = 261,                ///< "CNR", int: carrier-to-noise ratio, 0.1 dB
    KVAPI_STAT_MER = 262,                ///< "MER", int: modulation error ratio, 0.1 dB
    KVAPI_STAT_SNR = 263,                ///< "SNR", int: signal-to-noise ratio, 0.1 dB
    KVAPI_STAT_PER = 264,                ///< "PER", double: packet error rate
    KVAPI_STAT_RF_LVL_UNCALIB_DBM = 266, ///< "RfLvlUncalibDbm", int: uncalibrated RF level on the dBm scale
    KVAPI_STAT_FREQ_SHIFT = 267,         ///< "FreqShift", double: carrier frequency offset, Hz
    KVAPI_STAT_SAMP_RATE_OFFSET = 268,   ///< "SampRateOffset", double: sample-rate offset, ppm
    KVAPI_STAT_BER_PRE_BCH = 269,        ///< "BerPreBCH", double: bit error rate before BCH
    KVAPI_STAT_BER_PRE_LDPC = 270,       ///< "BerPreLDPC", double: bit error rate before LDPC
    KVAPI_STAT_LINK_MARGIN = 271,        ///< "LinkMargin", int: link margin
    KVAPI_STAT_ESN0 = 272,               ///< "Es/N0", int
    KVAPI_STAT_EBN0 = 273,               ///< "Eb/N0", int
    KVAPI_STAT_OCCUPIED_BANDWIDTH = 274, ///< "OccupiedBandwidth", double
    KVAPI_STAT_ROLL_OFF_FACTOR = 275,    ///< "RollOffFactor", double
    KVAPI_STAT_SYNTAX_ERR_CNT = 276,     ///< "SyntaxErrCnt", int: SDI bit-stream syntax errors
    KVAPI_STAT_OVERFLOW_ERR_CNT = 277,   ///< "OverflowErrCnt", int: SDI overflows between driver and library
    KVAPI_STAT_FER_POST_BCH = 278,       ///< "FerPostBCH", double: frame error rate after BCH
    KVAPI_STAT_FER_POST_LDPC = 279,      ///< "FerPostLDPC", double: frame error rate after LDPC

    KVAPI_STAT_LOCK = 512,               ///< "Lock", bool: the receiver is locked
    KVAPI_STAT_CARRIER_LOCK = 513,       ///< "CarrierLock", bool
    KVAPI_STAT_FEC_LOCK = 514,           ///< "FECLock", bool
    KVAPI_STAT_PACKET_LOCK = 515,        ///< "PacketLock", bool
    KVAPI_STAT_VIT_LOCK = 516,           ///< "VitLock", bool: Viterbi decoder locked
    KVAPI_STAT_SPECTRUM_INV = 517,       ///< "SpectrumInv", bool: the spectrum is inverted
    KVAPI_STAT_PL_HEADER_LOCK = 518,     ///< "PlHeaderLock", bool: DVB-S2 PL headers found
    KVAPI_STAT_STREAM_LOCK = 519,        ///< "StreamLock", bool

    KVAPI_STAT_C2_L1_PART2 = 768,        ///< "C2L1Part2", KvC2L1Part2Data
    KVAPI_STAT_C2_PLP_SIG_DATA = 769,    ///< "DVBC2-PlpSigData", KvC2PlpSigData
    KVAPI_STAT_T2_L1_DATA = 770,         ///< "T2L1Data", KvT2L1Data
    KVAPI_STAT_ISDBT_PARS = 771,         ///< "ISDBT-PARS", KvIsdbtParamData
    KVAPI_STAT_LDPC_STATS = 772,         ///< "LdpcStats", KvLdpcStats
    KVAPI_STAT_MA_DATA = 773,            ///< "MaData", KvModAdaptData
    KVAPI_STAT_MA_STATS = 774,           ///< "MaStats", KvModAdaptStats
    KVAPI_STAT_PLP_NUM_BLOCKS = 775,     ///< "PlpNumBlocks", KvPlpNumBlocks
    KVAPI_STAT_DAB_ENSEMBLE = 776,       ///< "DAB-Ensemble", KvDabEnsembleInfo
    KVAPI_STAT_VIT_STATS = 777,          ///< "VitStats", KvVitDecStats
    KVAPI_STAT_RS_STATS = 778,           ///< "RsStats", KvRsDecStats
    KVAPI_STAT_TPS = 779,                ///< "TPS", KvTpsInfo
    KVAPI_STAT_DAB_TII = 780,            ///< "DAB-TII", KvDabTiiList
    KVAPI_STAT_A3_L1_DATA = 781,         ///< "A3L1Data", KvAtsc3L1Data
    KVAPI_STAT_T2_TXID = 782,            ///< "T2-TXID", KvT2TxIdList
    KVAPI_STAT_A3_TXID_INFO = 783,       ///< "A3TxIdInfo", KvAtsc3TxIdInfo
    KVAPI_STAT_DVBS2_ISI = 784,          ///< "DVBS2-Isi", KvS2IsiList
    KVAPI_STAT_S2_ISI_SIG = 785,         ///< "S2IsiSig", KvS2IsiSigData
};

/// Value types of statistics (KvStatistic::m_ValueType): 1 to 3 a plain value, 4 to 21 the
/// record a statistic owns.
enum : int32_t {
    KVAPI_STAT_VT_NONE = 0,             ///< no value (no id set)
    KVAPI_STAT_VT_BOOL = 1,             ///< bool
    KVAPI_STAT_VT_DOUBLE = 2,           ///< double
    KVAPI_STAT_VT_INT = 3,              ///< 32-bit int
    KVAPI_STAT_VT_C2_L1_PART2 = 4,      ///< KvC2L1Part2Data
    KVAPI_STAT_VT_C2_PLP_SIG = 5,       ///< KvC2PlpSigData
    KVAPI_STAT_VT_T2_L1 = 6,            ///< KvT2L1Data
    KVAPI_STAT_VT_ISDBT_PARAM = 7,      ///< KvIsdbtParamData
    KVAPI_STAT_VT_LDPC_STATS = 8,       ///< KvLdpcStats
    KVAPI_STAT_VT_MOD_ADAPT_DATA = 9,   ///< KvModAdaptData
    KVAPI_STAT_VT_MOD_ADAPT_STATS = 10, ///< KvModAdaptStats
    KVAPI_STAT_VT_PLP_NUM_BLOCKS = 11,  ///< KvPlpNumBlocks
    KVAPI_STAT_VT_VIT_DEC_STATS = 12,   ///< KvVitDecStats
    KVAPI_STAT_VT_DAB_ENSEMBLE = 13,    ///< KvDabEnsembleInfo
    KVAPI_STAT_VT_RS_DEC_STATS = 14,    ///< KvRsDecStats
    KVAPI_STAT_VT_TPS = 15,             ///< KvTpsInfo
    KVAPI_STAT_VT_DAB_TII_LIST = 16,    ///< KvDabTiiList
    KVAPI_STAT_VT_ATSC3_L1 = 17,        ///< KvAtsc3L1Data
    KVAPI_STAT_VT_T2_TXID_LIST = 18,    ///< KvT2TxIdList
    KVAPI_STAT_VT_ATSC3_TXID = 19,      ///< KvAtsc3TxIdInfo
    KVAPI_STAT_VT_S2_ISI_LIST = 20,     ///< KvS2IsiList
    KVAPI_STAT_VT_S2_ISI_SIG = 21,      ///< KvS2IsiSigData
};

struct KvStatistic
{
    /// The plain value types under their older names.
    enum : int32_t {
        kNoValue = KVAPI_STAT_VT_NONE,
        kBool = KVAPI_STAT_VT_BOOL,
        kDouble = KVAPI_STAT_VT_DOUBLE,
        kInt = KVAPI_STAT_VT_INT,
    };

    KvStatistic() = default;
    /// SetId's failure is dropped: an id without a row gives an empty statistic.
    explicit KvStatistic(int32_t id);
    virtual ~KvStatistic();
    /// Deep copies: the target gets a record of its own (none when the source has none).
    KvStatistic(const KvStatistic& other);
    KvStatistic& operator=(const KvStatistic& other);

    /// Id and value type of the id's row, the value cleared; KVAPI_E_NOT_FOUND (and the
    /// default state) for an id without a row, 0 included.
    KVAPI_RESULT SetId(int32_t id);
    /// The row's short and long name; KVAPI_E_INTERNAL, outputs untouched, without a row.
    KVAPI_RESULT GetName(const char** shortName, const char** longName) const;
    KVAPI_RESULT GetName(const wchar_t** shortName, const wchar_t** longName) const;
    /// KVAPI_E_INVALID_TYPE for another value type; else the value and m_Result.
    KVAPI_RESULT GetValue(bool& value) const;
    KVAPI_RESULT GetValue(double& value) const;
    KVAPI_RESULT GetValue(int& value) const;
    /// Structured values: the owned record's address (null before any value), valid until
    /// the statistic changes.
    KVAPI_RESULT GetValue(const KvC2L1Part2Data*& value) const;
    KVAPI_RESULT GetValue(const KvC2PlpSigData*& value) const;
    KVAPI_RESULT GetValue(const KvT2L1Data*& value) const;
    KVAPI_RESULT GetValue(const KvIsdbtParamData*& value) const;
    KVAPI_RESULT GetValue(const KvLdpcStats*& value) const;
    KVAPI_RESULT GetValue(const KvModAdaptData*& value) const;
    KVAPI_RESULT GetValue(const KvModAdaptStats*& value) const;
    KVAPI_RESULT GetValue(const KvPlpNumBlocks*& value) const;
    KVAPI_RESULT GetValue(const KvVitDecStats*& value) const;
    KVAPI_RESULT GetValue(const KvDabEnsembleInfo*& value) const;
    KVAPI_RESULT GetValue(const KvRsDecStats*& value) const;
    KVAPI_RESULT GetValue(const KvTpsInfo*& value) const;
    KVAPI_RESULT GetValue(const KvDabTiiList*& value) const;
    KVAPI_RESULT GetValue(const KvAtsc3L1Data*& value) const;
    KVAPI_RESULT GetValue(const KvT2TxIdList*& value) const;
    KVAPI_RESULT GetValue(const KvAtsc3TxIdInfo*& value) const;
    KVAPI_RESULT GetValue(const KvS2IsiList*& value) const;
    KVAPI_RESULT GetValue(const KvS2IsiSigData*& value) const;
    /// Another value type: m_Result becomes KVAPI_E_INVALID_TYPE and is returned, the
    /// value stays.
    KVAPI_RESULT SetValue(bool value);
    KVAPI_RESULT SetValue(double value);
    KVAPI_RESULT SetValue(int value);
    /// Structured values: copied into the owned record, which the first call creates and
    /// later calls reuse (its lists replaced).
    KVAPI_RESULT SetValue(const KvC2L1Part2Data& value);
    KVAPI_RESULT SetValue(const KvC2PlpSigData& value);
    KVAPI_RESULT SetValue(const KvT2L1Data& value);
    KVAPI_RESULT SetValue(const KvIsdbtParamData& value);
    KVAPI_RESULT SetValue(const KvLdpcStats& value);
    KVAPI_RESULT SetValue(const KvModAdaptData& value);
    KVAPI_RESULT SetValue(const KvModAdaptStats& value);
    KVAPI_RESULT SetValue(const KvPlpNumBlocks& value);
    KVAPI_RESULT SetValue(const KvVitDecStats& value);
    KVAPI_RESULT SetValue(const KvDabEnsembleInfo& value);
    KVAPI_RESULT SetValue(const KvRsDecStats& value);
    KVAPI_RESULT SetValue(const KvTpsInfo& value);
    KVAPI_RESULT SetValue(const KvDabTiiList& value);
    KVAPI_RESULT SetValue(const KvAtsc3L1Data& value);
    KVAPI_RESULT SetValue(const KvT2TxIdList& value);
    KVAPI_RESULT SetValue(const KvAtsc3TxIdInfo& value);
    KVAPI_RESULT SetValue(const KvS2IsiList& value);
    KVAPI_RESULT SetValue(const KvS2IsiSigData& value);
    /// Back to the default state, id and value type included; the record is destroyed.
    void FreeValue();
    /// The value type of the id's row; kNoValue without a row.
    static int32_t ValueTypeOf(int32_t id);

    /// One "kvstat" element. KVAPI_E_NOT_SUPPORTED for value types 8, 10 and 19,
    /// KVAPI_E_INVALID_TYPE for 12, 13, 14, 16, 18 and outside 0 to 21; text unchanged then.
    KVAPI_RESULT ToXml(std::wstring& text) const;
    /// Reads one "kvstat" element (the statistic is freed first). KVAPI_E_INTERNAL for a
    /// missing element or attribute, the fields read before it kept.
    KVAPI_RESULT FromXml(const std::wstring& text);
    /// Reads a sequence of "kvstat" elements. With a null array one of the right size is
    /// allocated (new[]; null again after an error); with the caller's array,
    /// KVAPI_E_BUF_TOO_SMALL when it holds fewer than the text. After an error the count
    /// is 0.
    static KVAPI_RESULT ListFromXml(const std::wstring& text, KvStatistic*& array, int& count);

    int32_t m_Result = KVAPI_OK;
    int32_t m_StatisticId = 0;               ///< KVAPI_STAT_; 0 none
    int32_t m_IdXtra[4] = {-1, -1, -1, -1};
    int32_t m_ValueType = kNoValue;          ///< KVAPI_STAT_VT_
    union
    {
        double m_Double = 0.0;
        bool m_Bool;
        int32_t m_Int;
        void* m_Record;  ///< owned, of the record type of m_ValueType
    } m_Value;

private:
    void CopyFrom(const KvStatistic& other);
    template <class T>
    KVAPI_RESULT GetRecord(const T*& value) const;
    template <class T>
    KVAPI_RESULT SetRecord(const T& value);
};

} // namespace Kvapi
