#include "Matrix/MxThreadPool.h"

#include <chrono>

#include "Matrix/MxClock.h"

namespace Kvapi {

namespace {

// Idle workers wait in steps, so that a stop is seen even if its wake-up is missed.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

} // namespace

MxThreadPool::~MxThreadPool()
{
    StopWorkers();
    m_Jobs.clear();
}

KVAPI_RESULT MxThreadPool::Start(int count, const std::string& baseName,
                                 const KvMxThreadSettings& settings)
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Stop.store(false);
    }
    for (int i = 1; i <= count; i++) {
        m_Workers.push_back(
            std::make_unique<WorkerThread>(baseName + "_" + std::to_string(i), this));
        if (const KVAPI_RESULT r = m_Workers.back()->Start(settings); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxThreadPool::Stop()
{
    StopWorkers();
    return KVAPI_OK;
}

void MxThreadPool::StopWorkers()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Stop.store(true);
    }
    m_Wake.notify_all();
    for (const auto& worker : m_Workers)
        worker->Stop();
    m_Workers.clear();
}

bool MxThreadPool::TakeJob(std::function<void()>& job)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    while (!m_Stop.load() && m_Jobs.empty())
        m_Wake.wait_for(lock, kWaitStep);
    // A worker that was waiting when the pool stopped still takes one queued job.
    if (m_Jobs.empty())
        return false;
    job = std::move(m_Jobs.front());
    m_Jobs.pop_front();
    return true;
}

void MxThreadPool::WorkerThread::ThreadMain()
{
    while (!m_Pool->m_Stop.load()) {
        std::function<void()> job;
        if (!m_Pool->TakeJob(job))
            return;
        job();  // an empty job throws std::bad_function_call
    }
}

int64_t GetTimeOfDayUs()
{
    return int64_t(MxNowUs());
}

} // namespace Kvapi
