/*
 * Exercises a pool of named worker threads that run queued member-function calls and hand each
 * outcome back through a std::future. Task objects note their id in a shared RunLog from the
 * worker that runs them, so a test sees both the result a caller gets and the order in which the
 * work was done. The pool is given pointers to the tasks, so the tests declare the log and the
 * tasks before the pool and thereby destroy them after it. Jobs may be queued before Start; after
 * Stop the pool refuses new ones until it is started again.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "MatrixTestSupport.h"
#include "Matrix/MxThreadPool.h"

using namespace Kvapi;
using Kvapi::Test::WaitFor;

namespace {

const KvMxThreadSettings kPoolNormal{{}, 0, 0};

// Where tasks note that they ran.
class RunLog
{
public:
    void Add(int id)
    {
        // Several workers may log at once.
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Ids.push_back(id);
    }
    std::vector<int> Get()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Ids;
    }

private:
    std::mutex m_Lock;
    std::vector<int> m_Ids;
};

// A task in the shape of the conversion tasks: a member that returns a report and itself.
class Task
{
public:
    using Result = std::pair<int, Task*>;
    Task(RunLog& log, int id, bool fail = false) : m_Log(log), m_Id(id), m_Fail(fail) {}

    Result Run()
    {
        // Logged before the throw, so a failing task still shows up as having run.
        m_Log.Add(m_Id);
        if (m_Fail)
            throw std::runtime_error("conversion failed");
        return {m_Id * 10, this};
    }

private:
    RunLog& m_Log;
    int m_Id;
    bool m_Fail;
};

} // namespace

TEST(MxThreadPoolTest, WorkersAreNamedByIndex)
{
    MxThreadPool pool;
    ASSERT_EQ(pool.Start(3, "MxPostProc Worker", kPoolNormal), KVAPI_OK);
    std::vector<std::string> names;
    for (const auto& worker : pool.GetWorkers()) {
        EXPECT_TRUE(worker->IsRunning());
        names.push_back(worker->GetName());
    }
    // The index in a name starts at 1 and follows the order of GetWorkers.
    EXPECT_EQ(names, (std::vector<std::string>{"MxPostProc Worker_1", "MxPostProc Worker_2",
                                               "MxPostProc Worker_3"}));
    EXPECT_EQ(pool.Stop(), KVAPI_OK);
    EXPECT_TRUE(pool.GetWorkers().empty());
}

TEST(MxThreadPoolTest, OneWorkerRunsTasksInOrderAndOutlivesAFailure)
{
    RunLog log;
    // Filled completely before an address is taken, since a growing vector may move its tasks.
    std::vector<Task> tasks;
    for (int id = 0; id < 5; id++)
        tasks.emplace_back(log, id, id == 2);
    MxThreadPool pool;
    std::vector<std::future<Task::Result>> results;
    for (Task& task : tasks)  // queued before any worker exists
        results.push_back(pool.Enqueue(&Task::Run, &task));
    ASSERT_EQ(pool.Start(1, "MxPreProc Worker", kPoolNormal), KVAPI_OK);

    // All done first: the worker has then let go of every job, and the failed task's
    // exception belongs to its future alone.
    for (auto& r : results)
        ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int id = 0; id < 5; id++) {
        SCOPED_TRACE(id);
        if (id == 2) {
            EXPECT_THROW(
                {
                    try {
                        // The inner try checks the text and rethrows, so that EXPECT_THROW can
                        // still check the type. get may be called once per future, which is why id
                        // 2 skips the common path below.
                        results[2].get();
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "conversion failed");
                        throw;
                    }
                },
                std::runtime_error);
            continue;
        }
        const Task::Result r = results[size_t(id)].get();
        EXPECT_EQ(r.first, id * 10);
        // The returned pointer proves that the call ran on the queued object and not on a copy.
        EXPECT_EQ(r.second, &tasks[size_t(id)]);
    }
    // Id 2 is in the list although it threw, and 3 and 4 after it show that the worker survived.
    EXPECT_EQ(log.Get(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool.Stop(), KVAPI_OK);
}

TEST(MxThreadPoolTest, EnqueueAfterStopThrowsAndQueuesNothing)
{
    RunLog log;
    Task early(log, 1), refused(log, 2), late(log, 3);
    MxThreadPool pool;
    auto first = pool.Enqueue(&Task::Run, &early);
    EXPECT_EQ(pool.Stop(), KVAPI_OK) << "Stop without Start";
    try {
        // The throw has to come before anything is queued: id 2 must be missing from the log at
        // the end.
        pool.Enqueue(&Task::Run, &refused);
        ADD_FAILURE() << "Enqueue after Stop must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
    }

    ASSERT_EQ(pool.Start(1, "MxPreProc Worker", kPoolNormal), KVAPI_OK);  // the kept job runs now
    auto last = pool.Enqueue(&Task::Run, &late);
    // One worker takes the jobs in order, so once the last is ready the first has finished too.
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get().first, 10);
    EXPECT_EQ(log.Get(), (std::vector<int>{1, 3}));
}

TEST(MxThreadPoolTest, UnrunJobsBreakTheirPromiseOnDestruction)
{
    RunLog log;
    Task a(log, 1), b(log, 2);
    // Declared outside the block so that they outlive the pool and can report what became of its
    // jobs.
    std::future<Task::Result> fa, fb;
    {
        MxThreadPool pool;
        fa = pool.Enqueue(&Task::Run, &a);
        fb = pool.Enqueue(&Task::Run, &b);
    }
    // Destroying the pool must not leave a future waiting for good: get has to throw
    // broken_promise at once, and the empty log shows that no job ran on the way out.
    for (auto* f : {&fa, &fb}) {
        try {
            f->get();
            ADD_FAILURE() << "an unrun job has no result";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    EXPECT_TRUE(log.Get().empty());
}

TEST(MxThreadPoolTest, ManyTasksOnFourWorkers)
{
    RunLog log;
    std::vector<Task> tasks;
    for (int id = 0; id < 400; id++)
        tasks.emplace_back(log, id);
    MxThreadPool pool;
    ASSERT_EQ(pool.Start(4, "MxPreProc Worker", kPoolNormal), KVAPI_OK);
    std::vector<std::future<Task::Result>> results;
    // Two threads queue at the same time, ids 200 to 399 here and 0 to 199 below. The futures of
    // this half are dropped.
    std::thread other([&] {
        for (size_t i = 200; i < tasks.size(); i++)
            (void)pool.Enqueue(&Task::Run, &tasks[i]);  // a second producer
    });
    for (size_t i = 0; i < 200; i++)
        results.push_back(pool.Enqueue(&Task::Run, &tasks[i]));
    other.join();
    long sum = 0;
    for (auto& r : results)
        sum += r.get().first;
    // Results are id * 10 for ids 0 to 199: 10 * 19900 = 199000.
    EXPECT_EQ(sum, 10L * 199 * 200 / 2);
    // The log is the one trace of the tasks without a future, so their end is awaited by its count
    // of 400.
    EXPECT_TRUE(WaitFor([&] { return log.Get().size() == tasks.size(); }));
    EXPECT_EQ(pool.Stop(), KVAPI_OK);
}
