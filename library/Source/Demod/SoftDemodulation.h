// Software demodulation: received baseband samples go from one sample source (the
// receive channel of a card HAL, a receive data path, the SDR receive firmware or an
// application callback) into a 16 MiB ring on a reader thread, and from the ring into a
// modulation-library demodulator in 1 MiB chunks on a demodulator thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Demod/DabFicParser.h"
#include "Demod/DemodAtsc3TxIdScanner.h"
#include "Demod/DemodDecoder.h"

#include "KvChannelCodes.h"
#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

struct sigmd_demod_class;
struct sigmd_demod_instance;
struct sigmd_mod_class;
struct sigmd_mod_handle;
struct time_stamp;
struct plot_record;
struct atsc_demod_info;
struct atsc3_demod_info;
struct isdbt_demod_info;
struct dab_demod_info;
struct dvbc_demod_info;
struct qamb_demod_info;
struct dvbc2_demod_info;
struct dvbs_demod_info;
struct dvbs2_demod_info;
struct dvbt_demod_info;
struct dvbt2_demod_info;

namespace Kvapi {

class IKvHal;
class IXpCritSec;
class IXpThread;
class IqDemodRxChannel;
class SdrRxFwItf;
struct SoftDemodLibQueries;

/// The receive data path of a new-generation port.
using RxDataPath = IqDemodRxChannel;

/// A 27-bit key of what a stream selects: type class in bits 0-8, first identifier in
/// bits 9-17, second in bits 18-26 (0x1FF: none).
class StreamSelId
{
public:
    StreamSelId() = default;
    explicit StreamSelId(const KvStreamSelPars& sel);
    virtual ~StreamSelId() = default;
    void Set(int typeClass, int first, int second);
    uint32_t Key() const { return m_Key; }
    bool operator==(const StreamSelId& o) const { return m_Key == o.m_Key; }

private:
    uint32_t m_Key = 0;
};

class SoftDemodulation
{
public:
    /// Fills up to maxBytes and stores the count delivered (0: nothing now).
    using SampleCb = void (*)(void* opaque, uint8_t* buffer, int maxBytes, int* count);
    using DataCb = DemodDecoder::DataCb;
    using RateCb = void (*)(void* opaque, const KvStreamSelPars* sel, int32_t bitRate);
    /// The item's first word holds the stream type instead of the library's plot kind.
    using PlotCb = void (*)(void* opaque, const KvStreamSelPars* sel, const plot_record* item);

    static constexpr int kRingSize = 16 * 1024 * 1024;
    static constexpr int kChunk = 1024 * 1024;
    static constexpr int kLoopInputSize = 66560;


    SoftDemodulation(int typeNumber, SampleCb sampleCb, void* sampleOpaque, DataCb dataCb, void* dataOpaque,
                     RateCb rateCb, void* rateOpaque, PlotCb plotCb, void* plotOpaque);
    virtual ~SoftDemodulation();
    SoftDemodulation(const SoftDemodulation&) = delete;
    SoftDemodulation& operator=(const SoftDemodulation&) = delete;

    /// At most one source; set by the creator before the first start, not owned.
    void SetHal(IKvHal* hal) { m_Hal = hal; }
    void SetRxDataPath(RxDataPath* path) { m_RxDataPath = path; }
    void SetSdrFw(SdrRxFwItf* sdr) { m_SdrFw = sdr; }

    KVAPI_RESULT SetDemodControl(const KvDemodPars& pars, bool realIf, double ifFreq, double sampleRate,
                                 int32_t srcRateDiv);
    KVAPI_RESULT GetDemodControl(KvDemodPars* pars);
    bool IsSwDemodType(const KvDemodPars& pars) const;
    KVAPI_RESULT SetRxControl(int value);
    int GetRxControl() const { return m_RxCtrl.load(); }
    KVAPI_RESULT Reset(int mode);
    KVAPI_RESULT StopDemodChecked();
    KVAPI_RESULT StartDemod();
    KVAPI_RESULT StopDemod();
    KVAPI_RESULT Tune(int64_t frequency);
    KVAPI_RESULT SetSpectralInversion(int value);
    KVAPI_RESULT GetSpectralInversion(bool& value) const;
    KVAPI_RESULT ClearFlags(int mask);
    KVAPI_RESULT GetFlags(int& flags, int& latched) const;

    KVAPI_RESULT GetPars(std::vector<KvPar>& pars) const;
    KVAPI_RESULT GetParsN(int count, KvPar* pars) const;
    KVAPI_RESULT SetParsV(const std::vector<KvPar>& pars);
    KVAPI_RESULT SetPars(int count, const KvPar* pars);
    KVAPI_RESULT GetSupportedParsV(std::vector<KvPar>& pars) const;
    KVAPI_RESULT GetSupportedPars(int& count, KvPar* pars) const;

    KVAPI_RESULT OpenStream(const KvStreamSelPars& sel);
    KVAPI_RESULT CloseStream(int streamNumber);
    KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>& sels);
    KVAPI_RESULT GetTsRateBps(int streamNumber, int& bitRate);

    double GetClockOffset();
    double GetClockOffsetIfOpen();
    /// Signal time handed to the demodulator: {samples, rate}, or {0, 1}.
    void GetSignalTime(int64_t& num, int64_t& den) const;
    int GetLdpcMax() const;
    int GetLdpcAvg() const;
    int DefaultLdpcMax() const;

    bool IsLibDemodOpen() const { return m_Demod != nullptr; }
    bool ThreadsRunning() const { return m_DemodThread != nullptr && m_ReaderThread != nullptr; }
    const KvDemodPars& DemodPars() const { return m_DemodPars; }
    uint64_t NumSamples() const { return m_NumSamples.load(); }
    /// The open library demodulator's parameter block (null when none was built).
    const void* LibPars() const { return m_LibPars.get(); }
    const sigmd_demod_class* LibClass() const { return m_DemodClass; }
    bool HasRing() const { return m_RingBase != nullptr; }
    const DabFicParser& FicParser() const { return m_FicParser; }
    /// Read under the object lock while the demodulator runs.
    const DemodAtsc3TxIdScanner& TxIdScanner() const { return m_TxIdScanner; }

    /// Replaces the class the modulation type selects (the parameter words are still
    /// filled for the type); null restores the selection.
    void SetDemodClassOverride(const sigmd_demod_class* dc) { m_ClassOverride = dc; }
    /// Ring allocation used by the constructor; tests make it fail.
    using RingAllocFn = uint8_t* (*)(size_t bytes);
    static RingAllocFn SetRingAllocator(RingAllocFn fn);

    // Lock state and measurement history. The info queries take the object lock for
    // the library call; the DVB-T2, DVB-C2 and ATSC 3.0 callers free the record's PLP
    // array afterwards with FreeLib.
    bool GetAtscInfo(atsc_demod_info& info);
    bool GetAtsc3Info(atsc3_demod_info& info);
    bool GetIsdbtInfo(isdbt_demod_info& info);
    bool GetDabInfo(dab_demod_info& info);
    bool GetDvbCInfo(dvbc_demod_info& info);
    bool GetJ83bInfo(qamb_demod_info& info);
    bool GetDvbC2Info(dvbc2_demod_info& info);
    bool GetDvbSInfo(dvbs_demod_info& info);
    bool GetDvbS2Info(dvbs2_demod_info& info);
    bool GetDvbTInfo(dvbt_demod_info& info);
    bool GetDvbT2Info(dvbt2_demod_info& info);
    void FreeLib(void* block);
    bool IsLocked();
    /// One refresh of the history; the demodulator loop calls it about every 0.1 s of
    /// signal.
    void RefreshStatus();
    KVAPI_RESULT GetErrorRate(int index, int statId, double& value);
    int RefreshCount() const { return m_RefreshCount; }

    // Statistics: every record carries its own result; the request returns KVAPI_OK.
    KVAPI_RESULT GetStatistics(std::vector<KvStatistic>& stats);
    KVAPI_RESULT GetStatisticsN(int count, KvStatistic* stats);
    KVAPI_RESULT GetSupportedStatisticsV(std::vector<KvStatistic>& stats);
    KVAPI_RESULT GetSupportedStatistics(int& count, KvStatistic* stats);
    static void AppendStatistic(std::vector<KvStatistic>& stats, int id, int index);

    /// Replaces the library's per-standard queries; null restores them.
    void SetLibQueries(const SoftDemodLibQueries* queries);

    // Callbacks of the library instances.
    static void OnStreamData(void* opaque, int id, const uint8_t* data, int length, int errFlag,
                             const time_stamp* ts);
    static void OnStreamRate(void* opaque, int id, double bytesPerSecond);
    static void OnPlotData(void* opaque, int id, const plot_record* item);
    static void OnFicData(void* opaque, const uint8_t* fib, int cif, int index);
    static void OnLoopModOutput(void* opaque, const void* data, int length, const void* timing);

private:
    struct StreamEntry {
        KvStreamSelPars m_Sel;
        StreamSelId m_Id;
        double m_Rate = 0;
        double m_ClockFactor = 0;
        int32_t m_Countdown = 0;
        int64_t m_Time = 0;
        double m_Fraction = 0;
        std::unique_ptr<DemodDecoder> m_Decoder;
        void* m_Handle = nullptr;
        int m_Kind = 0;  // 0 FIC, 1 library stream, 2 plot channel, 3 single output
    };

    // Counter copies of one stream at one refresh; blocks a standard lacks stay zero.
    struct StatSnapshot {
        int32_t m_OuterLocked = 0;
        int64_t m_Outer[5] = {};  // search bytes, packets, uncorrectable, corrected bytes, bits
        int64_t m_Vit[2] = {};    // bits, bit errors
        int64_t m_Ldpc[4] = {};   // code words, failed, bit count, raw bit errors
        int64_t m_LdpcCorrBits = 0;
        int32_t m_J83bSync = 0;
        int64_t m_J83b[4] = {};  // RS blocks, corrected bits, packets, checksum errors
    };
    struct StatHistory {
        int32_t m_Key = 0;
        int32_t m_Stamp = 0;
        std::vector<StatSnapshot> m_Snapshots;
    };
    void AddSnapshot(int key, const StatSnapshot& snap);
    void FillStatistic(KvStatistic& st);
    KVAPI_RESULT FillRecordStatistic(KvStatistic& st);
    int StandardOf() const;
    /// A library demodulator the per-standard queries may ask: a replaced class is only
    /// asked through replaced queries.
    bool HasQueryTarget() const;

    struct FreeDeleter {
        void operator()(void* p) const noexcept;
    };
    using LibBlock = std::unique_ptr<uint8_t, FreeDeleter>;

    static void DemodThreadMain(void* arg);
    static void ReaderThreadMain(void* arg);

    KVAPI_RESULT OpenStreamLocked(const KvStreamSelPars& sel, bool& restart);
    KVAPI_RESULT CheckStreamStandard(int type) const;
    static std::unique_ptr<DemodDecoder> MakeDecoder(const KvStreamSelPars& sel);
    int BitRateOf(const StreamEntry& e, double bytesPerSecond) const;
    void CloseStreamEntry(StreamEntry& e);

    void StopThreads();
    void CloseLibDemod();
    KVAPI_RESULT OpenLibDemod();
    KVAPI_RESULT FillStandardWords(bool loop);
    KVAPI_RESULT SourceIdle(bool setRates);
    KVAPI_RESULT RestartDemod();

    void DemodLoop();
    void ReadSamples();
    void ReadFromHalOrPath();
    void ReadFromSdrFw();
    void ReadFromCallback();
    void RestartHalOrPath(int latched);
    void RestartSdr();

    // Ring arithmetic; the producer owns m_RingWrite, the consumer m_RingRead.
    int RingUsed() const;
    int RingFree() const;
    int ProducerRoom() const;
    int ConsumerData() const;
    void AdvanceWrite(int bytes);
    void ResetRing();
    void SetBothFlags(int bits);
    void Invert(uint8_t* chunk, int bytes) const;

    bool StopRequested() const { return m_StopReader.load(); }

    DemodAtsc3TxIdScanner m_TxIdScanner;
    DabFicParser m_FicParser;
    KvDemodPars m_DemodPars;
    std::atomic<uint64_t> m_NumSamples{0};
    double m_SampleRate = 0;
    int32_t m_SrcRateDiv = 0;
    double m_IfFreq = 0;
    bool m_RealIf = false;
    int32_t m_TypeNumber = -1;
    int64_t m_TuneFreq = 490018000;
    const sigmd_demod_class* m_DemodClass = nullptr;
    const sigmd_demod_class* m_ClassOverride = nullptr;
    LibBlock m_LibPars;
    std::atomic<int32_t> m_RxCtrl{0};

    std::unique_ptr<uint8_t[]> m_RingStore;
    uint8_t* m_RingBase = nullptr;
    uint8_t* m_RingEnd = nullptr;
    int m_RingSize = 0;
    std::atomic<uint8_t*> m_RingRead{nullptr};
    std::atomic<uint8_t*> m_RingWrite{nullptr};

    IKvHal* m_Hal = nullptr;
    RxDataPath* m_RxDataPath = nullptr;
    SdrRxFwItf* m_SdrFw = nullptr;

    std::atomic<int32_t> m_LatchedFlags{0};
    std::atomic<int32_t> m_Flags{0};

    SampleCb m_SampleCb;
    void* m_SampleOpaque;
    DataCb m_DataCb;
    void* m_DataOpaque;
    RateCb m_RateCb;
    void* m_RateOpaque;
    PlotCb m_PlotCb;
    void* m_PlotOpaque;

    sigmd_mod_handle* m_LoopMod = nullptr;
    const sigmd_mod_class* m_LoopModClass = nullptr;
    std::vector<uint8_t> m_LoopModPars;
    std::vector<uint8_t> m_LoopModPlp;  // the loopback DVB-T2 modulator's one PLP

    std::unique_ptr<IXpThread> m_DemodThread;
    std::unique_ptr<IXpThread> m_ReaderThread;
    sigmd_demod_instance* m_Demod = nullptr;

    std::map<int, StreamEntry> m_Streams;
    bool m_FicStreamOpen = false;
    int m_FicStream = 0;
    bool m_SingleOutput = false;
    int m_SingleOutputStream = 0;
    int32_t m_S2OutputMode = 0;

    int32_t m_ParDemodThreads = 4;
    int32_t m_ParLdpcMax = -1;
    int32_t m_ParLdpcAvg = -1;
    int32_t m_ParNumFfeTaps = 96;
    int32_t m_ParNumDfeTaps = 24;
    int32_t m_ParClkSyncDelay = 50;
    bool m_ParEnaMer = true;
    bool m_ParEnaQamSpecInv = false;

    std::atomic<bool> m_SwSpecInv{false};
    std::atomic<int32_t> m_SpecInvChanged{0};
    const SoftDemodLibQueries* m_Queries;
    int32_t m_RefreshCount = 0;
    std::map<int32_t, StatHistory> m_History;
    double m_RefreshAccu = 0;

    std::unique_ptr<IXpCritSec> m_Lock;
    std::atomic<bool> m_StopDemod{false};
    std::atomic<bool> m_StopReader{false};
};

} // namespace Kvapi
