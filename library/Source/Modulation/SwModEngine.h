// Host modulation for a modulator port that takes IQ samples: input streams into the
// modulation library, its samples quantised and packed into device blocks, written to the
// device's transmit FIFO at the rate the device drains it, with an exact account of the
// input bytes still to be sent and, for SFN, the emission time of every block.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "KvFraction.h"
#include "KvapiResult.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "Modulation/SwModFifo.h"
#include "Modulation/SwModPacker.h"
#include "dsp/iftobb.h"

struct sigmd_mod_handle;

namespace Kvapi {

class Device;
class IKvHal;
class IModControl;
class IXpCritSec;
class IXpEvent;
class IXpThread;

/// What the engine reads of the port's device: its reference-clock counter and its time
/// of day within the second.
class ISwModDeviceClock
{
public:
    virtual ~ISwModDeviceClock() = default;
    /// The free-running 32-bit counter; an error when the device has none.
    virtual KVAPI_RESULT GetRefClkCnt(uint32_t& count) = 0;
    /// Hz of that counter.
    virtual int RefClkFreq() = 0;
    /// Nanoseconds within the current second of the device's time of day; the GPS
    /// reference is checked first (KVAPI_E_NO_GPSSYNC, KVAPI_E_NO_GPSCLKREF).
    virtual KVAPI_RESULT GetTimeOfDayNs(uint32_t& ns) = 0;
};

/// The clock of a real device: the PCI-card family's counter and time of day.
class SwModDeviceClock : public ISwModDeviceClock
{
public:
    explicit SwModDeviceClock(Device* device) : m_Device(device) {}
    KVAPI_RESULT GetRefClkCnt(uint32_t& count) override;
    int RefClkFreq() override;
    KVAPI_RESULT GetTimeOfDayNs(uint32_t& ns) override;

private:
    Device* m_Device;
};

/// A time in seconds held exactly: whole seconds and a fraction in [0, 1).
struct SwModTime
{
    int64_t m_Whole = 0;
    KvFraction m_Frac{0, 1};

    /// Floor split; an invalid fraction gives 0.
    static SwModTime From(const KvFraction& seconds);
    void Assign(int64_t whole, const KvFraction& frac);
    SwModTime operator+(const SwModTime& o) const;
    SwModTime& operator+=(const SwModTime& o) { return *this = *this + o; }
    SwModTime operator+(const KvFraction& o) const { return *this + From(o); }
    /// this - o in seconds.
    KvFraction Minus(const SwModTime& o) const;
    bool operator<(const SwModTime& o) const;
    double ToDouble() const { return static_cast<double>(m_Whole) + m_Frac.ToDouble(); }
};

class SwModEngine;

class SwModStream
{
public:
    SwModStream();
    ~SwModStream();
    SwModStream(const SwModStream&) = delete;
    SwModStream& operator=(const SwModStream&) = delete;

    KVAPI_RESULT Init(ModPars* pars, int index, const KvFraction& ratio);
    void AddWritten(int n);
    void ConsumeDeviceBytes(int m);
    void ConsumeLibraryBytes(int k);
    void Resync(int deviceLoad, sigmd_mod_handle* modulator);
    void HoldAt(int deviceLoad);
    void GetLoad(int& load, double elapsedSeconds);
    void RefreshTsRate();
    KVAPI_RESULT Write(const uint8_t* data, int n);
    KVAPI_RESULT WriteTimed(const uint8_t* data, int n, const KvFraction& time);
    bool IsIsdbtHier() const { return m_IsdbtHier; }
    bool IsPacketInput() const;

    IsdbtMux m_Mux;
    uint32_t m_Mode = 1;
    ModPars* m_Pars = nullptr;
    int32_t m_Index = 0;
    KvFraction m_TsByteRate{0, 1};
    KvFraction m_RatioDevice{0, 1};
    KvFraction m_RatioLib{0, 1};
    SwModFifo m_Fifo;
    int32_t m_LoadBase = 0;
    bool m_RateTracking = false;
    KvFraction m_Credit{0, 1};
    int64_t m_LastInputCount = 0;
    int32_t m_WrittenSinceResync = 0;

private:
    KVAPI_RESULT WriteRecord(const uint8_t* data, int n, int64_t timeNum, int64_t timeDen);
    static void OnMuxOutput(void* context, const uint8_t* packet, int length);
    bool m_IsdbtHier = false;
};

class SwModEngine
{
public:
    static constexpr int kMaxStreams = 4;
    static constexpr int kMaxPaths = 32;
    static constexpr int kScratchBytes = 65536;

    SwModEngine();
    ~SwModEngine();
    SwModEngine(const SwModEngine&) = delete;
    SwModEngine& operator=(const SwModEngine&) = delete;

    // Lifecycle, driven by the channel's transmit control.
    KVAPI_RESULT Open(ISwModDeviceClock* device, IKvHal* hal, IModControl* modControl, ModPars* pars,
                      bool slowStatus, int inputFifoSize, int deviceFifoSize);
    KVAPI_RESULT EnterHold();
    KVAPI_RESULT Send();
    KVAPI_RESULT Hold();
    KVAPI_RESULT Close();
    KVAPI_RESULT Abort();
    bool IsOpen() const { return m_Modulator != nullptr; }

    // Input and status.
    KVAPI_RESULT Write(const uint8_t* data, int n, int stream);
    KVAPI_RESULT WriteTimed(const uint8_t* data, int n, const KvFraction& time);
    KVAPI_RESULT GetFifoLoad(int& load, int stream);
    KVAPI_RESULT GetBufferStatus(int& a, int& b, int& c);
    KVAPI_RESULT GetBufferStatusNow(int& a, int& b, int& c, int& d);
    KVAPI_RESULT GetFlags(int& status, int& latched);
    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT GetSfnFlags(int& status, int& latched);
    KVAPI_RESULT GetSfnDelay(int& ms);
    KVAPI_RESULT ClearSfnFlags();
    KVAPI_RESULT RefreshTsRates();
    /// The channel's channel-modelling settings changed: applied before the next write.
    void ChannelModellingChanged();
    /// Runs a change of the channel-modelling settings under the lock the modulation
    /// thread reads them with.
    KVAPI_RESULT WithCmLock(const std::function<KVAPI_RESULT()>& change);
    /// Raw-sample dump of the library's output (null: none); the caller owns the stream.
    void SetDumpSink(std::FILE* sink) { m_DumpSink = sink; }
    /// Dump of stream 0's ISDB-T multiplexer output (null: none); the caller owns the stream.
    void SetMuxDumpStream(std::FILE* stream);

    // Figures of the open engine.
    int IqFormat() const { return m_IqFormat; }
    int DeviceFifoSize() const { return m_DeviceFifoSize; }
    int TransferUnit() const { return m_TransferUnit; }
    int MaxWriteBytes() const { return m_MaxWriteBytes; }
    int OutFifoSize() const { return m_OutFifo.Size(); }
    int StreamFifoSize(int stream) const;
    KvFraction DeviceByteRate() const { return m_DeviceByteRate; }
    KvFraction SampleRate() const { return m_SampleRate; }
    /// The noise level and paths last handed to the library.
    double NoiseLevel() const { return m_NoiseLevel; }
    int PathCount() const { return m_PathCount; }
    const sigmd_path* Paths() const { return m_Paths; }
    sigmd_mod_handle* Modulator() const { return m_Modulator; }
    int TxAppliedState() const { return m_TxAppliedState.load(); }
    bool ThreadsRunning() const { return m_OutputRunning.load() || m_ModRunning.load(); }

    int GetDeviceFifoLoad();
    uint32_t GetClockTicks();

    /// The library's output callback.
    static void OnModulatedSamples(void* engine, const void* samples, int bytes, const void* timing);

private:
    KVAPI_RESULT OpenModulator();
    void ApplyChannelModelling();
    KVAPI_RESULT AllocateBuffers();
    void FreeBuffers();
    void StopThreads();
    void RequestTxControl(int state);
    void ApplyTxControl(int state, bool signal);
    void ClearDeviceFlags(int flags);
    void ResyncStreams();
    int NumStreams() const;
    bool ValidStream(int stream) const { return stream >= 0 && stream < NumStreams(); }
    void Lock();
    void Unlock();

    void HandleSamples(const int16_t* samples, int bytes, const void* timing);
    bool TargetTime(const void* timing, SwModTime& target) const;
    void SfnStartFrom(const SwModTime& s, int n);
    KVAPI_RESULT DeviceTimeOfDay(SwModTime& now, uint32_t& ns);

    static void OutputThreadEntry(void* engine);
    static void ModulationThreadEntry(void* engine);
    void OutputThreadMain();
    void ModulationThreadMain();
    void PullLoop();
    void PushLoop();
    bool SfnStartCheck();
    int FeedPackets(int i);
    int FeedIsdbS3Blocks(int i);
    int FeedDrmAfPackets(int i);
    static int OnInputRequest(void* engine, int stream, uint8_t* dst, int capacity, const int64_t time[2]);
    int InputRequest(uint8_t* dst, int capacity, const int64_t time[2]);

    std::atomic<sigmd_mod_handle*> m_Modulator{nullptr};  // writers check it from their threads
    int32_t m_DeviceFifoSize = 0;
    int32_t m_InputFifoSize = -1;
    int32_t m_ClockHz = 0;
    bool m_UseDeviceClock = false;
    ModPars* m_Pars = nullptr;
    IKvHal* m_Hal = nullptr;
    ISwModDeviceClock* m_Device = nullptr;
    IModControl* m_ModControl = nullptr;
    sigmd_path m_Paths[kMaxPaths] = {};
    int32_t m_PathCount = 0;
    double m_NoiseLevel = 100.0;
    int32_t m_IqFormat = -1;
    int32_t m_BlockBytes = 0;
    int32_t m_BlockSamples = 0;
    SwModPacker m_Packer;
    SwModTime m_SfnRunTime;
    SwModTime m_SfnExpected;
    SwModTime m_SfnStart;
    std::atomic<bool> m_SfnSynced{false};
    uint32_t m_CarryTime = 0;
    KvFraction m_SampleRate{0, 1};
    int64_t m_SamplesWithoutStamp = 0;
    int32_t m_SfnDelayMs = 0;
    std::atomic<bool> m_UnderflowNow{false}, m_UnderflowLatched{false};
    std::atomic<bool> m_DevUnderflowNow{false}, m_DevUnderflowLatched{false};
    std::atomic<bool> m_InputLowNow{false}, m_InputLowLatched{false};
    std::atomic<bool> m_SfnTimeOutOfRange{false}, m_SfnTimeJump{false}, m_SfnNoTime{false},
        m_SfnLateStart{false};
    std::unique_ptr<SwModStream> m_Streams[kMaxStreams];
    SwModFifo m_OutFifo;
    std::unique_ptr<int16_t[]> m_CarryBuffer;  // blockSamples I/Q pairs
    std::atomic<int32_t> m_CarryBytes{0};  // read by the status queries
    std::atomic<int32_t> m_OutFifoLoad{0};
    int32_t m_MaxWriteBytes = -1;
    int32_t m_TransferUnit = -1;
    KvFraction m_DeviceByteRate{-1, 1};
    std::unique_ptr<uint8_t[]> m_Scratch;
    std::unique_ptr<IXpCritSec> m_StateLock;
    std::atomic<int32_t> m_DeviceFifoLoad{0};
    uint32_t m_ResyncTicks = 0;
    bool m_SlowStatus = false;
    std::unique_ptr<IXpThread> m_OutputThread;
    std::atomic<bool> m_OutputStop{false};
    std::atomic<bool> m_OutputRunning{false};
    std::atomic<int32_t> m_TxAppliedState{1};
    std::atomic<int32_t> m_TxRequest{-1};
    int32_t m_TxPendingState = 1;
    std::unique_ptr<IXpEvent> m_TxEvent;
    std::unique_ptr<IXpThread> m_ModThread;
    std::atomic<bool> m_ModStop{false};
    std::atomic<bool> m_ModRunning{false};
    KvFraction m_NextPacketTime{0, 1}, m_PrevLibTime{0, 1}, m_LastLibTime{0, 1};
    std::FILE* m_DumpSink = nullptr;
    std::unique_ptr<IXpCritSec> m_CmLock;
    std::atomic<bool> m_CmChanged{false};
    bool m_OutputFirst = true;
};

} // namespace Kvapi
