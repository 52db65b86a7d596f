// Puts the RTP packets of one media stream in sequence order and rebuilds lost ones from
// the stream's column and row XOR FEC packets (SMPTE ST 2022-1 or ST 2022-5 header layout).
// Packets come in as whole pipe records from the user's reader thread; the engine's own
// thread scans, recovers and releases them in order once a reorder depth or an age is
// reached; the user's worker pops released records and hands them back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "Channel/Ip/FrameImpl.h"
#include "KvapiResult.h"

namespace Kvapi {
class IXpThread;
}

namespace Kvapi::AvFifo {

/// One stored packet; the data is the whole pipe record.
struct EnginePacket
{
    uint32_t m_Seq = 0;
    int32_t m_PayloadOffset = 0;
    int32_t m_RtpOffset = 0;
    uint32_t m_Timestamp = 0;  ///< host order
    FrameImpl m_Buffer;        ///< arrival time, valid bytes = record length, data
    // FEC packets only.
    uint16_t m_SnBase = 0;
    uint16_t m_Offset = 0;
    uint16_t m_Na = 0;

    const uint8_t* Data() const { return m_Buffer.m_Data; }
    int32_t Length() const { return m_Buffer.m_ValidBytes; }
    const SecNsTime& Arrival() const { return m_Buffer.m_Time; }
};

class RtpReceiveEngine
{
public:
    static constexpr uint32_t MaxAge = 500000000;  // ns
    /// FEC packets kept per list; the oldest go first. Two matrices of the widest row the
    /// header layout can carry fit.
    static constexpr size_t MaxFecPackets = 2048;
    /// A FEC packet protecting a range wider than this cannot be placed by the order rules.
    static constexpr uint32_t MaxProtectedSpan = 8190;
    /// List steps one scan may spend on recovery; the rest waits for the next scan.
    static constexpr int ScanBudget = 1 << 16;
    /// Packets in a row that keep the time line but leave the sequence order before the
    /// stream is taken as restarted.
    static constexpr size_t RestartPackets = 8;

    RtpReceiveEngine();
    ~RtpReceiveEngine();
    RtpReceiveEngine(const RtpReceiveEngine&) = delete;
    RtpReceiveEngine& operator=(const RtpReceiveEngine&) = delete;

    /// layout 1: ST 2022-5 FEC headers and ST 2022-6 media payloads; 0: ST 2022-1.
    void Init(int mediaPort, int columnPort, int rowPort, int layout, int mediaType,
              int columnType, int rowType, int alignment, int extraBytes);
    void ResetCounters();
    /// Expected packets, missing before recovery, missing after recovery.
    void GetCounters(int64_t* expected, int64_t* missingBefore, int64_t* missingAfter) const;
    /// Row length L and column depth D as learned; 0 until seen.
    void GetFecMatrix(int* l, int* d) const;
    /// FEC packets held in both lists.
    size_t StoredFecPackets() const;

    /// Starts the engine thread; KVAPI_E_OUT_OF_MEM without one.
    KVAPI_RESULT Start();
    void Stop();

    /// Stores a copy of the pipe record when it is a packet of the stream; false when
    /// refused (foreign, malformed, late or duplicate).
    bool OnPacket(const uint8_t* record, int length);
    bool HasPacket() const;
    /// The oldest released packet; UsageError "No frames available" when there is none.
    EnginePacket* PopPacket();
    void ReleasePacket(EnginePacket* packet);

    /// Runs one pass of the engine thread (scan, recovery, release) on the caller's
    /// thread; for users that drive the engine themselves.
    void Process();

    int Window() const;

    // Order rules on 16-bit sequence numbers and 32-bit timestamps.
    static bool SeqAfter(uint32_t a, uint32_t b);
    static bool IsNewer(uint32_t seqA, uint32_t tsA, uint32_t seqB, uint32_t tsB);
    static uint32_t TsDistance(uint32_t ta, uint32_t tb);

private:
    /// Keeps the nodes a list frees for its next insert, so that a running stream sorts its
    /// packets without touching the heap. Copies share one store; each list has its own.
    template <class T>
    class NodeRecycler
    {
    public:
        using value_type = T;
        NodeRecycler() : m_Store(std::make_shared<Store>()) {}
        template <class U>
        NodeRecycler(const NodeRecycler<U>& other) : m_Store(other.m_Store) {}
        T* allocate(size_t n)
        {
            if (n == 1 && !m_Store->m_Free.empty()) {
                void* p = m_Store->m_Free.back();
                m_Store->m_Free.pop_back();
                return static_cast<T*>(p);
            }
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
        void deallocate(T* p, size_t n)
        {
            if (n == 1)
                m_Store->m_Free.push_back(p);
            else
                ::operator delete(p);
        }
        bool operator==(const NodeRecycler& other) const { return m_Store == other.m_Store; }

    private:
        template <class U>
        friend class NodeRecycler;
        struct Store
        {
            std::vector<void*> m_Free;
            ~Store()
            {
                for (void* p : m_Free)
                    ::operator delete(p);
            }
        };
        std::shared_ptr<Store> m_Store;
    };
    using List = std::list<EnginePacket*, NodeRecycler<EnginePacket*>>;

    struct Pool
    {
        std::vector<std::unique_ptr<EnginePacket>> m_All;
        std::vector<EnginePacket*> m_Free;
        std::mutex m_Mutex;
    };

    struct Scan
    {
        SecNsTime m_Newest;
        uint32_t m_Seq = 0;
        uint32_t m_Ts = 0;
        bool m_Any = false;
    };

    struct Delivery
    {
        bool m_First;
        uint32_t m_Seq;
        uint32_t m_Ts;
    };
    /// The last released packet, under the delivery-state mutex.
    Delivery LastReleased();

    static void ThreadEntry(void* arg);
    void Run();

    EnginePacket* Take(Pool& pool);
    void Give(Pool& pool, EnginePacket* packet);
    static void Insert(List& list, EnginePacket* packet);
    /// Call with the reorder list locked.
    uint32_t TsStep() const;
    bool IsNext(uint32_t lastSeq, uint32_t lastTs, uint32_t seq, uint32_t ts, uint32_t step) const;
    static uint32_t SeqGap(uint32_t seqA, uint32_t tsA, uint32_t seqB, uint32_t tsB, uint32_t step);

    Scan ScanAndRecover();
    /// The recovery steps draw on budget; at 0 they give up.
    bool Recover(uint32_t j, uint32_t ref, int& budget);
    EnginePacket* RecoverWith(const EnginePacket& fec, uint32_t j, int& budget);
    List::iterator FindProtected(List::iterator from, uint32_t seq, uint32_t fecTs, int& budget);
    void Purge(List& list, std::mutex& mutex, uint32_t a, uint32_t b, uint32_t step);
    void Release(const Scan& newest);
    /// Reorder list locked; nullptr releases everything.
    void ReleaseLocked(const Scan* newestOrAll);
    /// Call with the reorder list locked: true when the packet was taken by restart
    /// detection (held back, or the start of a new run).
    bool TrackRestart(EnginePacket* p);
    void DropRestartRun();

    // Settings.
    int m_MinPacketsAfterGap = 5;
    int m_ExtraWindow = 12;
    int m_DefaultWindow = 100;
    std::atomic<int> m_L{0};
    std::atomic<int> m_D{0};
    int m_MediaPort = -1, m_ColumnPort = -1, m_RowPort = -1;
    int m_MediaType = -1, m_ColumnType = -1, m_RowType = -1;
    int m_Layout = 0;
    int m_Alignment = 32;
    int m_Extra = 8;

    // Lists, each with its mutex.
    List m_Reorder;
    List::iterator m_Cursor;
    bool m_CursorValid = false;
    std::mutex m_ReorderMutex;
    List m_ColumnFec;
    mutable std::mutex m_ColumnMutex;
    List m_RowFec;
    mutable std::mutex m_RowMutex;
    List m_Output;
    mutable std::mutex m_OutputMutex;

    Pool m_MediaPool;
    Pool m_FecPool;

    // The newest media packet of the current run, and packets held back as a possible
    // restart of the sender (reorder-list mutex).
    bool m_RunValid = false;
    uint32_t m_RunSeq = 0;
    uint32_t m_RunTs = 0;
    std::vector<EnginePacket*> m_RestartRun;

    // Delivery state.
    bool m_First = true;
    uint32_t m_LastSeq = 0;
    uint32_t m_LastTs = 0;
    std::mutex m_DeliveryMutex;

    int64_t m_Expected = 0;
    int64_t m_Lost = 0;
    int64_t m_Recovered = 0;
    mutable std::mutex m_CounterMutex;

    std::unique_ptr<IXpThread> m_Thread;
    bool m_Running = false;
    bool m_Wake = false;
    bool m_Stop = false;
    std::mutex m_WakeMutex;
    std::condition_variable m_WakeCv;
};

} // namespace Kvapi::AvFifo
