// The receive worker of the new-generation demodulator channels: a thread that runs one
// conversion step every period until it is told to stop.
#pragma once

#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class IXpEvent;
class IXpThread;

class DemodRxWorker
{
public:
    using Step = void (*)(void* ctx);

    DemodRxWorker() = default;
    ~DemodRxWorker();
    DemodRxWorker(const DemodRxWorker&) = delete;
    DemodRxWorker& operator=(const DemodRxWorker&) = delete;

    /// Stops a running worker, then runs step(ctx) on a new thread every 10 ms.
    KVAPI_RESULT Start(Step step, void* ctx);
    /// Signals the stop and waits for the thread; harmless when none runs.
    void Stop();
    /// Stop, and drop the thread and its event.
    void Release();

private:
    static void Body(void* self);

    std::unique_ptr<IXpThread> m_Thread;
    std::unique_ptr<IXpEvent> m_StopEvent;
    Step m_Step = nullptr;
    void* m_Ctx = nullptr;
    bool m_Running = false;
};

} // namespace Kvapi
