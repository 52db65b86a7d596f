/*
 * Steps a control core through start, clock wait, main loop and shutdown, one phase step per
 * RunOnce. Messages move from the process into m_Local and from there to the core in order, so
 * what follows the first clock is kept for the main loop. A stop in any of these phases ends in
 * Shutdown, which hands the core the messages still left. The small second thread keeps the frame
 * cache filled, and the first phase waits for its first pass.
 */
#include "Matrix/MxControlThread.h"

#include <chrono>

#include "Matrix/MxControlCore.h"
#include "Matrix/MxProcessImpl.h"
#include "Matrix/MxUtility.h"

namespace Kvapi::Hlm1_0 {

namespace {

// 100 ms of the 54 MHz reference clock: the longest wait for a first clock event.
constexpr int64_t kMxFirstClockTicks = 5400000;
// The cache thread's first pass is waited for in steps of this many ms, up to a stop.
constexpr int kMxCacheWaitStepMs = 10;

} // namespace

MxControlThread::MxControlThread(MxProcessImpl& process, MxControlCore& core)
    : MxThread2("MX Control thread"), m_Process(process), m_Core(core)
{
}

// The stop belongs in this destructor: once the base destructor runs, m_Local and the overrides
// the thread calls are gone.
MxControlThread::~MxControlThread()
{
    Stop();
}

void MxControlThread::OnThreadEnter()
{
    m_Phase = kStarting;
    m_Local.clear();
}

void MxControlThread::RunOnce()
{
    switch (m_Phase) {
    case kStarting: {
        // The first cache pass, in bounded steps that give up on a stop.
        if (!m_Process.WaitCacheFilled(kMxCacheWaitStepMs)) {
            for (const MxControlMsg& m : m_Process.TakeControlMessages())
                if (m.m_Type == MxControlMsg::kStop) {
                    Shutdown();
                    return;
                }
            return;
        }
        m_Core.Begin();
        // What came before: statuses and a stop; the rest is dropped.
        for (const MxControlMsg& m : m_Process.TakeControlMessages()) {
            if (m.m_Type == MxControlMsg::kStop) {
                Shutdown();
                return;
            }
            if (m.m_Index < 0 || size_t(m.m_Index) >= m_Core.m_InputsState.size())
                continue;
            // The last message of an input wins: no signal followed by a frame leaves LATE as its
            // status.
            int32_t& status = m_Core.m_InputsState[size_t(m.m_Index)].m_SubstStatus;
            if (m.m_Type == MxControlMsg::kInputFrame)
                status = KV_FRMSTATUS_LATE;
            else if (m.m_Type == MxControlMsg::kInputNoSignal)
                status = KV_FRMSTATUS_NO_SIGNAL;
            else if (m.m_Type == MxControlMsg::kInputWrongVidStd)
                status = KV_FRMSTATUS_WRONG_VIDSTD;
        }
        m_Core.m_InputClockPending = false;
        MxUtility::GetLogger().Log(kMxLogLevel, 4, "MxControl", __LINE__, "Wait for HLM clock event");
        m_WaitStart = m_Process.GetControlSides().GetRefClock();
        m_Phase = kWaitingForClock;
        return;
    }
    case kWaitingForClock: {
        for (const MxControlMsg& m : m_Process.WaitControlMessages(100))
            m_Local.push_back(m);
        bool stop = false;
        bool clock = m_Core.TakeFirstClock(m_Local, stop);
        if (stop) {
            Shutdown();
            return;
        }
        if (!clock) {
            const int64_t now = m_Process.GetControlSides().GetRefClock();
            // Measured on the reference clock and not by counting waits, since a wait can end
            // early on a message that is no clock.
            if (now - m_WaitStart > kMxFirstClockTicks) {
                m_Core.StartWithoutClock(now);
                clock = true;
            }
        }
        if (clock) {
            MxUtility::GetLogger().Log(kMxLogLevel, 4, "MxControl", __LINE__, "Start main message loop");
            m_Phase = kRunning;
        }
        return;
    }
    case kRunning: {
        while (!m_Local.empty()) {
            // Copied before pop_front, which would leave a reference dangling.
            const MxControlMsg m = m_Local.front();
            m_Local.pop_front();
            if (!m_Core.Handle(m)) {
                Shutdown();
                return;
            }
        }
        // Reached only with m_Local drained, so pending input handling comes after the messages
        // already here.
        m_Core.OnIdle();
        for (const MxControlMsg& m : m_Process.TakeControlMessages())
            m_Local.push_back(m);
        if (!m_Local.empty())
            return;
        int waitMs = 100;  // bounded: a stop is always posted as a message as well
        // Pending input handling needs OnIdle again soon, hence 1 ms. Without a reference output
        // the clock may have to be made up, so that is tried about every 10 ms.
        if (m_Core.m_InputClockPending)
            waitMs = 1;
        else if (m_Core.Plan().m_RefOutput == -1)
            waitMs = m_Core.InsertFakeHlmClock() ? 1 : 10;
        for (const MxControlMsg& m : m_Process.WaitControlMessages(waitMs))
            m_Local.push_back(m);
        return;
    }
    case kDone:
        RequestStop();
        return;
    }
}

// The stages stop before the last messages are taken, so what they posted until then reaches the
// core too, after the older local ones.
void MxControlThread::Shutdown()
{
    m_Process.StopStages();
    std::vector<MxControlMsg> left(m_Local.begin(), m_Local.end());
    for (const MxControlMsg& m : m_Process.TakeControlMessages())
        left.push_back(m);
    m_Local.clear();
    m_Core.Shutdown(left);
    m_Phase = kDone;
    RequestStop();
}

// Covers a thread that ends without a stop message; kDone prevents a second shutdown.
void MxControlThread::OnThreadExit()
{
    if (m_Phase != kDone)
        Shutdown();
}

MxCacheThread::MxCacheThread(MxProcessImpl& process) : MxThread2("MX cache"), m_Process(process) {}

MxCacheThread::~MxCacheThread()
{
    Stop();
}

void MxCacheThread::RunOnce()
{
    m_Process.FillCache();
    m_Process.WaitCacheRequest(100);
}

} // namespace Kvapi::Hlm1_0
