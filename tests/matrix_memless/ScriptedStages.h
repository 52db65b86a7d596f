// Scripted stages of the memoryless process: inputs that post finished frames and outputs
// that report frames sent on a clock the test drives, over the process's real threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "KvMxPort.h"
#include "Matrix/MxPostProcess.h"
#include "Matrix/MxPreProcess.h"
#include "Matrix/MxProcess.h"
#include "matrix_public/MatrixDevices.h"

namespace Kvapi::Test {

/// Waits up to two seconds for the condition, checked under the lock.
class ScriptWaiter
{
public:
    // The predicate runs with m_Mutex held, so it may read the guarded fields but must not lock
    // the mutex again. The result is the predicate's last value: false means that the two seconds
    // passed without it coming true.
    template <class Pred>
    bool WaitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(2), pred);
    }
    // Runs fn under the lock, so a waiter can't miss a change between its check and its sleep. The
    // lock is dropped before notify_all, so that woken threads don't run straight into a held
    // mutex. Since fn holds the mutex, it must not call WaitFor or Update on the same waiter.
    template <class Fn>
    void Update(Fn fn)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            fn();
        }
        m_Changed.notify_all();
    }
    // Public because the stages also lock it directly when they read or edit their lists without
    // having anything to announce.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
};

/// A message no stage posts: it only says that the messages before it are handled.
constexpr int32_t kScriptBarrier = 99;

// An input without any capture of its own. m_State just records the last lifecycle call: 1
// configured, 2 started, 3 stopped, 0 unprepared. The order of the calls is not checked here.
class ScriptedPreProcess : public MxPreProcess
{
public:
    using MxPreProcess::MxPreProcess;

    KVAPI_RESULT Attach(MxProcess*, int row, const MxPortData& ports) override
    {
        m_Row = row;
        m_Ports.Assign(ports);
        // A port whose standard is -1 attaches without one; otherwise the result of SetVidStd
        // decides whether attaching succeeds.
        if (ports.m_VidStd.m_VidStd != -1)
            return SetVidStd(ports.m_VidStd, ports.m_LinkStd);
        return KVAPI_OK;
    }
    KVAPI_RESULT Detach() override
    {
        m_Row = -1;
        return KVAPI_OK;
    }
    KVAPI_RESULT Configure(int a, int b) override
    {
        m_Configured = {a, b};
        m_State = 1;
        return KVAPI_OK;
    }
    KVAPI_RESULT StartThreads(const KvMxThreadSettings& settings) override
    {
        // m_State becomes 2 even when Start fails, so only the returned result tells whether the
        // thread runs.
        const KVAPI_RESULT r = MxThread2::Start(settings);
        m_State = 2;
        return r;
    }
    KVAPI_RESULT StopThreads() override
    {
        MxThreadWithMsgLoop::Stop();
        m_State = 3;
        return KVAPI_OK;
    }
    KVAPI_RESULT Unprepare() override
    {
        ClearQueue();
        m_State = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetupChannel() override { return m_SetupResult; }
    // Runs for messages the stage's loop hands on. Only the barrier has an effect, and counting it
    // through the waiter wakes a test blocked in Settle.
    void OnStageMessage(ThreadMessage& message) override
    {
        if (message.m_Type == kScriptBarrier)
            m_Waiter.Update([this] { m_Barriers++; });
    }
    void SetHlmClock(int64_t refFrame, const SecNsTime* time) override
    {
        // The base class takes the clock first, so once a test sees refFrame in m_Clocks, the base
        // call has already returned.
        MxPreProcess::SetHlmClock(refFrame, time);
        m_Waiter.Update([this, refFrame] { m_Clocks.push_back(refFrame); });
    }

    // A test sets this to a failure code to make SetupChannel report it.
    KVAPI_RESULT m_SetupResult = KVAPI_OK;
    std::pair<int, int> m_Configured{0, 0};
    ScriptWaiter m_Waiter;
    std::vector<int64_t> m_Clocks;
    int m_Barriers = 0;
};

/// What an output was given: the frame number, its pool and whether it had its callback.
struct ScriptedOutFrame
{
    // The fields are copied out of the frame on arrival, so they stay readable after the frame
    // itself has been released.
    int64_t m_Number;
    int32_t m_PoolKind;
    bool m_CalledBack;
    bool m_HasPresentationTime;
    // Meaningful only when m_HasPresentationTime is true.
    uint64_t m_PresentationNs;
};

// An output that keeps each frame it is given until the test reports it sent with Send, or until
// Unprepare drops it. m_Waiter's mutex guards m_Received, m_Held and m_Barriers, which the
// process's threads and the test thread share.
class ScriptedPostProcess : public MxPostProcess
{
public:
    using MxPostProcess::MxPostProcess;

    KVAPI_RESULT Attach(MxProcess*, int row, const MxPortData& ports) override
    {
        m_Row = row;
        m_Ports.Assign(ports);
        if (ports.m_VidStd.m_VidStd != -1)
            return SetVidStd(ports.m_VidStd, ports.m_LinkStd);
        return KVAPI_OK;
    }
    KVAPI_RESULT Detach() override
    {
        m_Row = -1;
        return KVAPI_OK;
    }
    KVAPI_RESULT Configure(int, int delay) override
    {
        m_Delay = delay;
        m_State = 1;
        return KVAPI_OK;
    }
    KVAPI_RESULT StartThreads(const KvMxThreadSettings& settings) override
    {
        // A scripted failure returns before the thread is started and leaves m_State as it was,
        // unlike a failure of Start itself.
        if (KvapiFailed(m_StartResult))
            return m_StartResult;
        const KVAPI_RESULT r = MxThread2::Start(settings);
        m_State = 2;
        return r;
    }
    KVAPI_RESULT StopThreads() override
    {
        MxThreadWithMsgLoop::Stop();
        m_State = 3;
        return KVAPI_OK;
    }
    KVAPI_RESULT Unprepare() override
    {
        ClearQueue();
        std::lock_guard<std::mutex> lock(m_Waiter.m_Mutex);
        // Frames never reported sent still carry the reference taken over in OutputFrame; without
        // this release they would not be given back.
        for (IMxFrame* f : m_Held)
            f->Release();
        m_Held.clear();
        m_State = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetupChannel() override { return KVAPI_OK; }
    void OnStageMessage(ThreadMessage& message) override
    {
        if (message.m_Type == kScriptBarrier)
            m_Waiter.Update([this] { m_Barriers++; });
    }
    // Takes over the caller's reference without adding one; Send or Unprepare releases it.
    // Recording and holding happen in one Update, so a test woken by WaitReceived also finds the
    // frame in m_Held.
    void OutputFrame(IMxFrame* frame) override
    {
        auto* f = static_cast<MxFrame*>(frame);
        m_Waiter.Update([this, f] {
            m_Received.push_back({f->m_FrameNumber, f->m_PoolKind, f->m_CallbackMark, f->m_PresentationTime.m_Valid,
                                  f->m_PresentationTime.m_Time.ToNs()});
            m_Held.push_back(f);
        });
    }
    /// Reports frame n sent: the one held for it, else one of the reserve marked inserted.
    void Send(MxProcess& process, int64_t n, const MxFrameStamp& stamp = MxFrameStamp())
    {
        IMxFrame* frame = nullptr;
        {
            // The lock covers only the search. It is released before the calls into the process
            // below, so an OutputFrame on another thread is not blocked meanwhile.
            std::lock_guard<std::mutex> lock(m_Waiter.m_Mutex);
            for (auto it = m_Held.begin(); it != m_Held.end(); ++it)
                if ((*it)->m_FrameNumber == n) {
                    frame = *it;
                    // Erasing invalidates the iterator, so the loop has to end here. With
                    // duplicate numbers, the frame received first is taken.
                    m_Held.erase(it);
                    break;
                }
        }
        if (frame == nullptr) {
            frame = process.GetFrameFromCache(m_Row, n, true);
            // On failure ASSERT_NE returns from Send, so a null frame is neither marked nor
            // posted.
            ASSERT_NE(frame, nullptr) << "no reserve frame for " << n;
            static_cast<MxFrame*>(frame)->m_Inserted = true;
        }
        process.PostFrameSent(m_Row, frame, stamp);
        // Released only after the post, since the frame has to stay alive while PostFrameSent uses
        // it.
        frame->Release();
    }
    /// Reports frame n sent from a fresh frame of the normal pool.
    void SendFresh(MxProcess& process, int64_t n, const MxFrameStamp& stamp = MxFrameStamp())
    {
        // Does not look into m_Held: a frame held for n stays there, and a later Send of n will
        // still find it.
        IMxFrame* frame = process.GetFrameFromCache(m_Row, n, false);
        ASSERT_NE(frame, nullptr) << "no frame for " << n;
        process.PostFrameSent(m_Row, frame, stamp);
        frame->Release();
    }
    bool WaitReceived(size_t n)
    {
        // Counts all frames since the stage was made, as m_Received is never cleared: to wait for
        // two more after three, pass 5.
        return m_Waiter.WaitFor([this, n] { return m_Received.size() >= n; });
    }
    std::vector<ScriptedOutFrame> Received()
    {
        // Returns a copy, so the test can walk it while further frames arrive.
        std::lock_guard<std::mutex> lock(m_Waiter.m_Mutex);
        return m_Received;
    }

    KVAPI_RESULT m_StartResult = KVAPI_OK;
    ScriptWaiter m_Waiter;
    std::vector<ScriptedOutFrame> m_Received;
    std::deque<IMxFrame*> m_Held;
    int m_Barriers = 0;
};

// The real process with scripted stages plugged in through the two factory methods. It notes the
// phases reported done and can keep them from the base class, which lets a test decide when a
// phase ends.
class ScriptedProcess : public MxProcess
{
public:
    ~ScriptedProcess() override
    {
        // Done in this destructor because the threads use this class's overrides and m_Waiter,
        // which are gone by the time the base destructor runs.
        StopThreads();
        Unprepare();
    }
    std::unique_ptr<MxPostProcess> CreatePostProcess() override
    {
        auto stage = std::make_unique<ScriptedPostProcess>(this);
        // The caller owns the stage; m_Outputs only borrows it, in order of creation, and is valid
        // as long as the process keeps the stage.
        m_Outputs.push_back(stage.get());
        return stage;
    }
    std::unique_ptr<MxPreProcess> CreatePreProcess() override
    {
        auto stage = std::make_unique<ScriptedPreProcess>(this);
        m_Inputs.push_back(stage.get());
        return stage;
    }
    KVAPI_RESULT PrintProfilingInfo() override { return KVAPI_OK; }
    void PostCallbackDone(int phase) override
    {
        m_Waiter.Update([this, phase] { m_DonePhases.push_back(phase); });
        // With m_ForwardDone false the phase is recorded but the base class doesn't learn of it;
        // the test can then call MxProcess::PostCallbackDone itself.
        if (m_ForwardDone)
            MxProcess::PostCallbackDone(phase);
    }
    void OnMessage(ThreadMessage& message) override
    {
        if (message.m_Type == kScriptBarrier) {
            m_Waiter.Update([this] { m_Barriers++; });
            return;
        }
        MxProcess::OnMessage(message);
    }
    /// Every message posted to the process before returns has been handled, and then
    /// those it posted to the stages.
    void Settle()
    {
        // The process comes first because its handlers post to the stages: their barriers then
        // queue behind those messages. What a stage posts back to the process in turn is not
        // waited for.
        Barrier(*this, m_Waiter, m_Barriers);
        for (ScriptedPreProcess* in : m_Inputs)
            Barrier(*in, in->m_Waiter, in->m_Barriers);
        for (ScriptedPostProcess* out : m_Outputs)
            Barrier(*out, out->m_Waiter, out->m_Barriers);
    }

    std::vector<ScriptedPreProcess*> m_Inputs;
    std::vector<ScriptedPostProcess*> m_Outputs;
    ScriptWaiter m_Waiter;
    int m_Barriers = 0;
    std::vector<int> m_DonePhases;
    bool m_ForwardDone = true;

private:
    static void Barrier(MxThreadWithMsgLoop& loop, ScriptWaiter& waiter, int& counter)
    {
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(waiter.m_Mutex);
            // The count is read before the barrier is posted. Read afterwards, it might already
            // include this barrier: with 3 before and 4 read, the wait for more than 4 would time
            // out.
            before = counter;
        }
        loop.PostMessage(new ThreadMessage(ProcMsg::kTag, kScriptBarrier));
        EXPECT_TRUE(waiter.WaitFor([&] { return counter > before; }));
    }
};

/// A function-block card whose port carries 1080i50 both ways, and ports over it.
class MemlessProcessTest : public MatrixDevicesTest
{
protected:
    static constexpr int kVs1080i50 = 67;

    void SetUp() override
    {
        AttachFunctionBlockCard({"MATRIX2", "INPUT", "OUTPUT", "HDSDI", "1080I50"});
        ASSERT_NE(m_Fb.GetDevice(), nullptr);
    }
    /// A port of the card's port 1; value orders the master choice.
    MxPortData& Port(int value = 0, int vidStd = kVs1080i50)
    {
        // Each port is allocated on its own, so growth of m_Ports does not move the ports made
        // earlier.
        m_Ports.push_back(std::make_unique<KvMxPort>(KvVideoStandard{vidStd, 0}, 0));
        EXPECT_EQ(m_Ports.back()->AddPhysicalPort(&m_Fb, 1, value, 0), KVAPI_OK);
        return *m_Ports.back()->GetData();
    }

    std::vector<std::unique_ptr<KvMxPort>> m_Ports;
};

} // namespace Kvapi::Test
