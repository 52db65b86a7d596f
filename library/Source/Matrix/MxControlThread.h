// The frame engine's control thread ("MX Control thread") and its frame-cache thread
// ("MX cache"). Every wait is bounded, so both see a stop within about 100 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxThread2.h"

namespace Kvapi::Hlm1_0 {

class MxControlCore;
class MxProcessImpl;

class MxControlThread : public MxThread2
{
public:
    MxControlThread(MxProcessImpl& process, MxControlCore& core);
    ~MxControlThread() override;

    void OnThreadEnter() override;
    void RunOnce() override;
    void OnThreadExit() override;

    bool HasStarted() const { return m_Phase != kStarting; }

private:
    enum Phase { kStarting, kWaitingForClock, kRunning, kDone };
    void Shutdown();

    MxProcessImpl& m_Process;
    MxControlCore& m_Core;
    std::atomic<Phase> m_Phase{kStarting};  ///< read by the starter
    std::deque<MxControlMsg> m_Local;
    int64_t m_WaitStart = 0;
};

class MxCacheThread : public MxThread2
{
public:
    explicit MxCacheThread(MxProcessImpl& process);
    ~MxCacheThread() override;
    void RunOnce() override;

private:
    MxProcessImpl& m_Process;
};

} // namespace Kvapi::Hlm1_0
