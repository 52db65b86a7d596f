// The worker pool of a memoryless row stage: a FIFO of jobs run by a fixed set of named
// worker threads, each job a member function of a task whose result comes back in a future.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KvMxThreadSettings.h"
#include "KvapiResult.h"
#include "Matrix/MxThread2.h"

namespace Kvapi {

class MxThreadPool
{
public:
    /// A named thread that runs the pool's jobs until the pool stops.
    class WorkerThread : public MxThread2
    {
    public:
        WorkerThread(const std::string& name, MxThreadPool* pool)
            : MxThread2(name)
            , m_Pool(pool)
        {
        }
        void ThreadMain() override;
        void RunOnce() override {}  // the job loop replaces the passes

    private:
        MxThreadPool* m_Pool;
    };

    MxThreadPool() = default;
    /// Stops the workers; queued jobs that never ran are dropped, their futures then
    /// report a broken promise.
    virtual ~MxThreadPool();
    MxThreadPool(const MxThreadPool&) = delete;
    MxThreadPool& operator=(const MxThreadPool&) = delete;

    /// Starts count workers named "<baseName>_1" .. "<baseName>_<count>". The first failing
    /// start is returned; the workers made until then stay until Stop.
    KVAPI_RESULT Start(int count, const std::string& baseName, const KvMxThreadSettings& settings);
    /// Wakes and joins every worker; queued jobs stay for a later Start. Not from a worker.
    KVAPI_RESULT Stop();

    /// Queues (task->*function)(); the future holds its result or its exception. Throws
    /// std::runtime_error "enqueue on stopped ThreadPool" after Stop.
    template <class Task, class Result>
    std::future<Result> Enqueue(Result (Task::*function)(), Task* task)
    {
        auto job = std::make_shared<std::packaged_task<Result()>>(
            [function, task] { return (task->*function)(); });
        std::future<Result> result = job->get_future();
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Stop.load())
                throw std::runtime_error("enqueue on stopped ThreadPool");
            m_Jobs.emplace_back([job] { (*job)(); });
        }
        m_Wake.notify_one();
        return result;
    }

    const std::vector<std::unique_ptr<WorkerThread>>& GetWorkers() const { return m_Workers; }

private:
    void StopWorkers();
    // The next job, or an empty one once the pool stops with nothing left to take.
    bool TakeJob(std::function<void()>& job);

    std::vector<std::unique_ptr<WorkerThread>> m_Workers;
    std::deque<std::function<void()>> m_Jobs;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::atomic<bool> m_Stop{false};
};

/// Whole microseconds of the matrix clock (the wall clock unless a test replaced it).
int64_t GetTimeOfDayUs();

} // namespace Kvapi
