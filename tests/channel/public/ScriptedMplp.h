// A scripted modulation side for the multi-PLP channel: a modulator whose thread offers the
// test's output blocks to the installed sink (again and again while refused), a parameter
// model, a rate gauge with scripted answers, and the record figures and frame length the
// test sets. Calls are logged into the port's log, so their order against the port's shows.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Channel/Mplp/MplpModulation.h"
#include "SimFifoPort.h"

// Replaces the modulation side in channel tests, so that the test decides what is produced and
// what the queries answer. A live ScriptedMplp installs itself through SetMplpModulation and
// builds the objects the channel asks for; the modulator and the gauge keep a reference to it, so
// it must outlive them. Push queues blocks, and after SetOutput and Start the modulator's thread
// hands the front one to the sink and removes it once accepted. The queue and the log have
// separate mutexes.
struct ScriptedMplp;

/// One output block and the buffers it points into.
struct ScriptedBlock
{
    // Push moves the block, and a moved vector hands over its heap storage, so addresses in the
    // message stay valid. A copy would still point into the source's buffers.
    Kvapi::MplpOutputMsg m_Msg;
    std::vector<std::vector<uint8_t>> m_Data;
    std::vector<void*> m_Pointers;
};

class ScriptedMod : public Kvapi::IMplpSwMod
{
public:
    explicit ScriptedMod(ScriptedMplp& s) : m_S(s) {}
    ~ScriptedMod() override;

    KVAPI_RESULT SetModControl(int type, const void*, int deviceType) override;
    // Hands back the type of the last SetModControl, or 0 before the first; the record is not
    // kept, so it comes back as null.
    KVAPI_RESULT GetModControl(int* type, const void** record) override
    {
        *type = m_Type;
        *record = nullptr;
        return KVAPI_OK;
    }
    bool CheckCapabilities(const Kvapi::KvCaps& caps) override;
    KVAPI_RESULT SetOutput(Kvapi::MplpOutputFunc sink, void* context) override;
    KVAPI_RESULT Start() override;
    KVAPI_RESULT Stop() override;
    // The thousands tell the query and the rest the FIFO, so a mixed-up call or index shows: FIFO
    // 2 gives 1002 free, 2002 load and 3002 size.
    KVAPI_RESULT GetFifoFree(int fifo, int* bytes) override { *bytes = 1000 + fifo; return KVAPI_OK; }
    KVAPI_RESULT GetFifoLoad(int fifo, int* bytes) override { *bytes = 2000 + fifo; return KVAPI_OK; }
    KVAPI_RESULT GetFifoSize(int fifo, int* bytes) override { *bytes = 3000 + fifo; return KVAPI_OK; }
    KVAPI_RESULT GetDvbC2Status(void*) override { return KVAPI_OK; }
    KVAPI_RESULT GetDvbS2MisStatus(void*) override { return KVAPI_OK; }
    KVAPI_RESULT GetDvbT2Status(void*, void*) override { return KVAPI_OK; }
    KVAPI_RESULT SetChannelModelling(bool, const void*, int) override { return KVAPI_OK; }
    KVAPI_RESULT QueueAtsc3Setting(int32_t s, int32_t ns) override;
    KVAPI_RESULT WriteData(int, const uint8_t*, int) override { return KVAPI_OK; }
    KVAPI_RESULT WritePacket(int fifo, const uint8_t*, int length, const Kvapi::KvFraction& t) override;
    KVAPI_RESULT ClearIsdbTmmMuxFlags(int) override { return KVAPI_OK; }
    KVAPI_RESULT GetIsdbTmmMuxStatus(int* f, int* l) override
    {
        *f = 0x100;
        *l = 0x200;
        return KVAPI_OK;
    }

private:
    void Offer();
    void Join();

    ScriptedMplp& m_S;
    int m_Type = 0;
    Kvapi::MplpOutputFunc m_Sink = nullptr;
    void* m_Context = nullptr;
    // Joinable means running: Start, Stop and the destructor all decide by it. No lock covers it,
    // so they must not overlap.
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
};

class ScriptedGauge : public Kvapi::IMplpRateGauge
{
public:
    explicit ScriptedGauge(ScriptedMplp& s) : m_S(s) {}
    void Init(int rate) override;
    void SetEnabled(bool e) override { m_Enabled = e; }
    bool Enabled() const override { return m_Enabled; }
    void AddBytes(int bytes) override;
    // A fixed clock, so a time taken from here and passed to Update gives the same log line on
    // each run.
    int64_t NowMs() override { return 5000; }
    bool Update(int load, int64_t ms, int* rate) override;

private:
    ScriptedMplp& m_S;
    bool m_Enabled = false;
};

class ScriptedPars : public Kvapi::IMplpModPars
{
public:
    KVAPI_RESULT SetModControl(int, int, int, int, const void*) override { return KVAPI_OK; }
    KVAPI_RESULT GetLibSampleRate(Kvapi::KvFraction* r) override
    {
        *r = Kvapi::KvFraction(9216000);
        return KVAPI_OK;
    }
    const Kvapi::ModPars* Linked() const override { return nullptr; }
};

struct ScriptedMplp : public Kvapi::IMplpModulation
{
    explicit ScriptedMplp(SimFifoState& log) : m_Log(log) { Kvapi::SetMplpModulation(this); }
    // Clears the installed modulation without looking which instance is in place, so two of these
    // should not overlap in time.
    ~ScriptedMplp() override { Kvapi::SetMplpModulation(nullptr); }

    std::unique_ptr<Kvapi::IMplpModPars> CreateModPars() override { return std::make_unique<ScriptedPars>(); }
    std::unique_ptr<Kvapi::IMplpSwMod> CreateMplpSwMod() override
    {
        auto m = std::make_unique<ScriptedMod>(*this);
        m_Mod = m.get();
        return m;
    }
    std::unique_ptr<Kvapi::IMplpRateGauge> CreateRateGauge() override
    {
        return std::make_unique<ScriptedGauge>(*this);
    }
    KVAPI_RESULT ComputeAtsc3FrameLength(const void*, int* samples) override
    {
        *samples = m_FrameLength;
        return KVAPI_OK;
    }
    KVAPI_RESULT ReadRecord(int, const void*, Kvapi::MplpRecordFigures* f) override
    {
        *f = m_Figures;
        return KVAPI_OK;
    }

    // Takes the log's mutex, which is not recursive, so a caller must not hold it already.
    void Log(const std::string& s)
    {
        std::lock_guard<std::mutex> hold(m_Log.m_Mutex);
        m_Log.Add(s);
    }
    void Push(ScriptedBlock b)
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        // Adding at the end of a deque leaves references to its elements valid, so the block that
        // Offer is handing out stays where it is.
        m_Blocks.push_back(std::move(b));
    }
    // Counts the block on offer too, since that one leaves the queue only after the sink has taken
    // it.
    size_t Queued()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Blocks.size();
    }

    SimFifoState& m_Log;
    Kvapi::MplpRecordFigures m_Figures;
    int m_FrameLength = 1000;
    bool m_CapsOk = true;
    // Borrowed pointer to the modulator created last; the caller of CreateMplpSwMod owns it, and
    // nothing here resets it.
    ScriptedMod* m_Mod = nullptr;
    std::mutex m_Mutex;
    std::deque<ScriptedBlock> m_Blocks;
    // Counts offers, not blocks: a block refused three times and then taken adds 3 here and 1 to
    // m_Accepted.
    std::atomic<int> m_Refused{0};
    std::atomic<int> m_Accepted{0};
    std::atomic<int> m_StopFailures{0};  ///< this many Stop calls fail, leaving it running
    std::atomic<bool> m_RanWhenDestroyed{false};  ///< the thread still ran at destruction
    std::function<void()> m_OnDestroyed;          ///< called by the destructor, when set
    bool m_UpdateAnswer = false;
    int m_UpdateRate = 0;
    Kvapi::KvFraction m_LastTimeStamp;
};

inline KVAPI_RESULT ScriptedMod::SetModControl(int type, const void*, int deviceType)
{
    m_Type = type;
    m_S.Log("mod SetModControl " + std::to_string(type) + " " + std::to_string(deviceType));
    return KVAPI_OK;
}

inline bool ScriptedMod::CheckCapabilities(const Kvapi::KvCaps&)
{
    return m_S.m_CapsOk;
}

inline KVAPI_RESULT ScriptedMod::SetOutput(Kvapi::MplpOutputFunc sink, void* context)
{
    m_Sink = sink;
    m_Context = context;
    m_S.Log("mod SetOutput");
    return KVAPI_OK;
}

inline KVAPI_RESULT ScriptedMod::Start()
{
    // A repeated Start logs nothing; assigning to a thread that is still joinable would end the
    // program.
    if (m_Thread.joinable())
        return KVAPI_OK;
    // A previous Join left this true, and the new thread would leave its loop at once.
    m_Stop = false;
    m_S.Log("mod Start");
    m_Thread = std::thread([this] { Offer(); });
    return KVAPI_OK;
}

inline KVAPI_RESULT ScriptedMod::Stop()
{
    if (!m_Thread.joinable())
        return KVAPI_OK;
    // A scripted failure leaves the thread joinable, so a later Stop can still end it. With 2 set,
    // two calls fail and the third joins. A Stop with no thread running uses up none.
    if (m_S.m_StopFailures > 0) {
        --m_S.m_StopFailures;
        m_S.Log("mod Stop failed");
        return KVAPI_E_INTERNAL;
    }
    Join();
    m_S.Log("mod Stop");
    return KVAPI_OK;
}

// Callers test joinable first, because join throws without a thread. It waits for a sink call in
// progress, so the caller must not hold a lock which that sink needs.
inline void ScriptedMod::Join()
{
    m_Stop = true;
    m_Thread.join();
}

inline ScriptedMod::~ScriptedMod()
{
    // Has to be read before Join below, after which it would be false in every case.
    m_S.m_RanWhenDestroyed = m_Thread.joinable();
    if (m_S.m_OnDestroyed)
        m_S.m_OnDestroyed();
    if (!m_Thread.joinable())
        return;
    // Destroying a joinable std::thread terminates the program, so the thread is ended here
    // regardless of m_StopFailures.
    Join();
    m_S.Log("mod Stop");
}

inline void ScriptedMod::Offer()
{
    while (!m_Stop) {
        ScriptedBlock* b = nullptr;
        {
            // Held only for the look at the queue, so the test can push while the sink runs. The
            // pointer stays good without the lock because only this thread removes blocks.
            std::lock_guard<std::mutex> hold(m_S.m_Mutex);
            if (!m_S.m_Blocks.empty())
                b = &m_S.m_Blocks.front();
        }
        if (b == nullptr || m_Sink == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (m_Sink(m_Context, &b->m_Msg)) {
            m_S.m_Accepted++;
            std::lock_guard<std::mutex> hold(m_S.m_Mutex);
            // Frees the block and its buffers, so the sink must be done with them when it returns
            // true. A refused block stays in front, which keeps the order.
            m_S.m_Blocks.pop_front();
        } else {
            m_S.m_Refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

inline KVAPI_RESULT ScriptedMod::QueueAtsc3Setting(int32_t s, int32_t ns)
{
    m_S.Log("mod QueueAtsc3Setting " + std::to_string(s) + " " + std::to_string(ns));
    return KVAPI_OK;
}

inline KVAPI_RESULT ScriptedMod::WritePacket(int fifo, const uint8_t*, int length,
                                             const Kvapi::KvFraction& t)
{
    m_S.Log("mod WritePacket " + std::to_string(fifo) + " " + std::to_string(length) + " " +
            std::to_string(t.m_num) + "/" + std::to_string(t.m_den));
    return KVAPI_OK;
}

inline void ScriptedGauge::Init(int rate)
{
    m_S.Log("gauge Init " + std::to_string(rate));
}

inline void ScriptedGauge::AddBytes(int bytes)
{
    m_S.Log("gauge AddBytes " + std::to_string(bytes));
}

inline bool ScriptedGauge::Update(int load, int64_t ms, int* rate)
{
    // The rate is written even when the answer is false, so a caller that uses it regardless is
    // noticed.
    m_S.Log("gauge Update " + std::to_string(load) + " " + std::to_string(ms));
    *rate = m_S.m_UpdateRate;
    return m_S.m_UpdateAnswer;
}
