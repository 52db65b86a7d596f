// The software multi-PLP modulator: several input streams (PLPs, segment groups, input
// streams, hierarchical streams) modulated at once through the modulation library. Each
// input FIFO is a byte ring with one writer and one reader per stream cut from it; a
// worker thread feeds the library, whose output goes to the owner's sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvCaps.h"
#include "KvFraction.h"
#include "KvMplpOutpChannel.h"
#include "KvModRecords.h"
#include "KvapiResult.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "Modulation/PcrInserter.h"
#include "Modulation/PsiInserters.h"
#include "Modulation/T2MiPostProcessor.h"
#include "Modulation/TsSplitter.h"

struct atsc3_input_time;
struct sigmd_mod_handle;

namespace Kvapi {

class IXpCritSec;
class IXpThread;

/// The input tap: called with its opaque pointer, a code, the PLP id, the bytes, their
/// count and zeros.
using MplpTestPointFunc = KvTpWriteFunc;

/// One input FIFO: a 2 MiB byte ring, one writer and up to 256 readers. Positions are
/// offsets from the buffer start, published with release stores.
struct MplpFifo
{
    static constexpr int32_t kSize = 2097152;
    static constexpr int kMaxReaders = 256;
    static constexpr int32_t kHeader = 20;  ///< packet record header of packet inputs

    int32_t m_NumReaders = 0;
    std::unique_ptr<uint8_t[]> m_Buffer;
    int32_t m_Size = 0;
    std::atomic<int32_t> m_Readers[kMaxReaders] = {};
    std::atomic<int32_t> m_Writer{0};
    /// Ends the waits of a writer that knows only this FIFO (the multiplexer sink).
    const std::atomic<bool>* m_Stop = nullptr;

    int32_t Distance(int reader) const;
    int32_t Free() const;
    int32_t Load() const { return m_Size - 4 - Free(); }
    /// Copies min(length, free) bytes in at the writer; answers how many.
    int32_t Put(const uint8_t* data, int32_t length);
    /// Copies n bytes from reader r's position without moving it.
    void Peek(int reader, uint8_t* out, int32_t n) const;
    void Advance(int reader, int32_t n);
    void Reset();
};

/// One stream taken from a FIFO.
struct MplpStream
{
    static constexpr int kStageSize = 4096;

    std::unique_ptr<TsSplitter> m_Splitter;
    uint8_t m_Stage[kStageSize] = {};
    int32_t m_StageBytes = 0;
    int32_t m_StageRead = 0;
    int32_t m_FifoIdx = 0;
    int32_t m_ReaderIdx = 0;
    int32_t m_PacketSize = -1;
    int32_t m_PlpId = 0;
    KvFraction m_PacketClock{0, 1};
    KvFraction m_PrevLibTime{-1, 1};
    KvFraction m_LibTime{0, 1};
};

class MplpSwMod
{
public:
    static constexpr int kMaxInputs = 510;
    static constexpr int kMaxStreams = 256;
    static constexpr int kMapSize = 512;
    static constexpr int kStagingSize = 65822;
    static constexpr int kMaxPacket = kStagingSize - MplpFifo::kHeader;
    static constexpr int kIsdbS3Block = 5810;

    MplpSwMod();
    virtual ~MplpSwMod();
    MplpSwMod(const MplpSwMod&) = delete;
    MplpSwMod& operator=(const MplpSwMod&) = delete;

    KVAPI_RESULT SetModControl(int type, const void* record, int deviceValue);
    KVAPI_RESULT GetModControl(int* type, const void** record) const;
    KVAPI_RESULT SetOutput(MplpOutputFunc sink, void* context);
    /// set is a KvCmPars.
    KVAPI_RESULT SetChannelModelling(bool enable, const KvCmPars& set, int channel);
    KVAPI_RESULT QueueAtsc3Setting(int32_t seconds, int32_t nanoseconds);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    bool CheckCapabilities(const KvCaps& caps) const;

    KVAPI_RESULT WriteData(int fifo, const uint8_t* data, int length);
    KVAPI_RESULT WritePacket(int fifo, const uint8_t* data, int length, const KvFraction& duration);
    KVAPI_RESULT GetFifoFree(int fifo, int* bytes) const;
    KVAPI_RESULT GetFifoLoad(int fifo, int* bytes) const;
    KVAPI_RESULT GetFifoSize(int fifo, int* bytes) const;
    KVAPI_RESULT ResetFifo(int fifo);
    KVAPI_RESULT ResetFifos();

    KVAPI_RESULT GetDvbT2Status(MplpDvbT2Status* output0, MplpDvbT2Status* output1);
    KVAPI_RESULT GetDvbC2Status(MplpCountersStatus* status);
    KVAPI_RESULT GetDvbS2MisStatus(MplpCountersStatus* status);
    KVAPI_RESULT GetIsdbTmmMuxStatus(int* flags, int* latched) const;
    KVAPI_RESULT ClearIsdbTmmMuxFlags(int bits);

    /// The FIFOs and streams of an input list, started without library and worker, so that
    /// tests and fuzzing drive the data path by hand; libPacketSize as the library's would be.
    KVAPI_RESULT StartInputsOnly(const KvPlpInputPars* inputs, int n, int libPacketSize);
    /// Cuts the next whole packets of TS stream i from its FIFO into its staging buffer as
    /// the worker does (waiting for a packet until a stop); answers the bytes for the library.
    int RefillTsStream(int i);
    /// The DVB-C2 PLP id map of a record's data slices.
    static KVAPI_RESULT BuildDvbC2Map(const KvDvbC2Pars& rec, int32_t map[kMapSize]);
    /// Delivers the next packet of stream a whose time has come; -1 for none.
    int PullPacket(int a, uint8_t* out, int max, int64_t timeNum, int64_t timeDen);
    /// Whether the set ALP packet length c matches what the packet's header says.
    static bool AlpLengthValid(const uint8_t* p, int c);

    // Read-only views for tests and the owner.
    bool Started() const { return m_Started.load(); }
    int NumFifos() const { return m_NumFifos; }
    int NumStreams() const { return m_NumStreams; }
    int OutputType() const { return m_OutputType; }
    int NumCmChannels() const { return m_NumCmChannels; }
    int FifoDataType(int fifo) const;
    const MplpStream* Stream(int i) const;
    /// FIFO k for tests and fuzzing that put raw bytes in; null outside the FIFOs.
    MplpFifo* Fifo(int k) { return k >= 0 && k < m_NumFifos ? &m_Fifos[k] : nullptr; }
    const int32_t* PlpIdMap() const { return m_PlpIdMap; }
    ModPars& Pars() { return m_Pars; }
    sigmd_mod_handle* Handle() const { return m_Handle; }

    // Library and post-processor callbacks.
    static int PullPacketThunk(void* self, int arg, uint8_t* buffer, int capacity, const int64_t time[2]);
    static int PullAtsc3Thunk(void* self, int input, uint8_t* buffer, int capacity, const atsc3_input_time* time);
    static void OnLibOutputThunk(void* self, const void* data, int length, const void* timing);
    static int OnT2MiPacketThunk(void* self, const uint8_t* packet, int length, uint64_t superframes);
    static void FifoWriteAllThunk(void* fifo, const uint8_t* data, int length);

private:
    KVAPI_RESULT Setup();
    KVAPI_RESULT GatherInputs(KvPlpInputPars* inputs, int* count);
    KVAPI_RESULT BuildStreams(const KvPlpInputPars* inputs, int n);
    KVAPI_RESULT SetupIsdbTmmMuxes(const KvPlpInputPars* inputs, int n);
    KVAPI_RESULT SetupMisoSimulation();
    void SetupT2MiPostProcessing();
    KVAPI_RESULT ApplyChannelModelling();
    void FreeResources();
    void StopWorker();
    /// Waits, in bounded steps, until no write is inside the FIFOs; false when one stays.
    bool WaitForWriters();

    static void WorkerMain(void* self);
    void WorkerLoop();
    void FeedTsStream(int i, bool& fed);
    int LibWrite(int stream, const void* data, int length);
    void RefreshStatus(bool fed);
    void OnLibOutput(const void* data, int length);
    int OnT2MiPacket(const uint8_t* packet, int length, uint64_t superframes);
    void Offer(const MplpOutputMsg& msg);
    /// Copies all bytes into the FIFO, waiting while it is full; false when a stop ended
    /// the wait with bytes left.
    static bool FifoWriteAll(MplpFifo& fifo, const uint8_t* data, int length, int* written);
    bool IsdbTmmMuxed(int fifo) const;
    int32_t MuxReserve(int fifo) const;
    KVAPI_RESULT CheckFifo(int fifo) const;
    template <class Status> KVAPI_RESULT ReadSnapshot(int type, Status&& copy);

    ModPars m_Pars;
    int32_t m_NumOutputs = 0;
    int32_t m_NumCmChannels = 0;
    int32_t m_OutputType = 0;
    int32_t m_PlpIdMap[kMapSize] = {};
    void* m_TapOpaque = nullptr;
    MplpTestPointFunc m_TapFunc = nullptr;
    T2MiPostProcessor m_PostProc;
    int32_t m_NumFifos = 0;
    std::unique_ptr<MplpFifo[]> m_Fifos;
    std::unique_ptr<int32_t[]> m_FifoDataTypes;
    std::unique_ptr<std::unique_ptr<IsdbtMux>[]> m_Muxes;
    std::unique_ptr<uint8_t[]> m_Staging;
    uint64_t m_C2Snapshot[2] = {};
    uint64_t m_MisSnapshot[2] = {};
    MplpDvbT2Status m_T2Snapshot[2] = {};
    std::atomic<bool> m_NoData{false};
    std::atomic<bool> m_Reading{false};
    std::atomic<bool> m_Updating{false};
    int32_t m_NumStreams = 0;
    std::unique_ptr<MplpStream[]> m_Streams;
    sigmd_mod_handle* m_Handle = nullptr;
    int32_t m_LibPacketSize = -1;
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_StopRequest{false};
    std::unique_ptr<IXpThread> m_Thread;
    bool m_WorkerRunning = false;
    std::unique_ptr<IXpCritSec> m_Lock;
    std::atomic<bool> m_CmUpdate{false};
    std::atomic<bool> m_Atsc3TimePending{false};
    int32_t m_Atsc3Seconds = 0;
    int32_t m_Atsc3Nanoseconds = 0;
    void* m_SinkContext = nullptr;
    MplpOutputFunc m_Sink = nullptr;
    /// Owner writes inside the FIFOs; a stop frees them only when none is left.
    std::atomic<int> m_WritesInside{0};
};

} // namespace Kvapi
