#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/owned.h"
#include "core/utils.h"

namespace {

using FifoPtr = sigmd::COwned<sync_fifo, &sync_fifo_end>;
using JobPtr = sigmd::COwned<sigmd_job, &sigmd_job_end>;
using QueuePtr = sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end>;

struct Recorder {
    std::mutex lock;
    std::vector<std::pair<int, int>> calls;  // (worker, part) in call order
    std::vector<int> tags;                   // job tag per call
    int tag = 0;
};

int Record(void* arg, int worker, int part)
{
    auto* r = static_cast<Recorder*>(arg);
    std::lock_guard<std::mutex> g(r->lock);
    r->calls.emplace_back(worker, part);
    r->tags.push_back(r->tag);
    return 0;
}

}  // namespace

TEST(JobQueueTest, WithoutWorkersPartsRunInlineInOrder)
{
    QueuePtr q{sigmd_job_queue_init(0)};
    ASSERT_NE(q, nullptr);
    Recorder r;
    JobPtr job{sigmd_job_start(q.get(), Record, &r, 5)};
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(sigmd_job_is_done(job.get()), 1);
    const std::vector<std::pair<int, int>> want = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}};
    EXPECT_EQ(r.calls, want);
    sigmd_job_end(nullptr);
    EXPECT_EQ(QueuePtr(sigmd_job_queue_init(-1)), nullptr);
}

TEST(JobQueueTest, OneWorkerRunsJobsInStartOrderBehindThoseStartedFirst)
{
    QueuePtr q{sigmd_job_queue_init(1)};
    ASSERT_NE(q, nullptr);
    Recorder r;
    // Hold the worker so both jobs are pending before it takes any part.
    std::mutex gate;
    gate.lock();
    auto block = [](void* g, int, int) -> int {
        static_cast<std::mutex*>(g)->lock();
        static_cast<std::mutex*>(g)->unlock();
        return 0;
    };
    JobPtr blocker{sigmd_job_start(q.get(), block, &gate, 1)};
    r.tag = 1;
    JobPtr a{sigmd_job_start(q.get(), Record, &r, 3)};
    JobPtr b{sigmd_job_start(q.get(), [](void* arg, int w, int p) {
        auto* rec = static_cast<Recorder*>(arg);
        std::lock_guard<std::mutex> g(rec->lock);
        rec->calls.emplace_back(w, p);
        rec->tags.push_back(2);
        return 0;
    }, &r, 2)};
    // ahead of both, though started last
    JobPtr c{sigmd_job_start_first(q.get(), [](void* arg, int w, int p) {
        auto* rec = static_cast<Recorder*>(arg);
        std::lock_guard<std::mutex> g(rec->lock);
        rec->calls.emplace_back(w, p);
        rec->tags.push_back(3);
        return 0;
    }, &r, 2)};
    gate.unlock();
    blocker.reset();
    a.reset();
    b.reset();
    c.reset();
    const std::vector<std::pair<int, int>> want = {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}};
    EXPECT_EQ(r.calls, want);
    const std::vector<int> tags = {3, 3, 1, 1, 1, 2, 2};
    EXPECT_EQ(r.tags, tags);
}

// Every part runs exactly once, on the workers, and the parts really overlap.
TEST(JobQueueTest, PartsSpreadOverWorkers)
{
    const int workers = 4, parts = 64;
    QueuePtr q{sigmd_job_queue_init(workers)};
    ASSERT_NE(q, nullptr);
    struct State {
        std::atomic<int> hits[64];
        std::atomic<int> running{0}, peak{0};
        std::mutex lock;
        std::set<int> worker_ids;
    } st;
    for (auto& h : st.hits)
        h = 0;
    auto fn = [](void* arg, int worker, int part) -> int {
        auto* s = static_cast<State*>(arg);
        int now = ++s->running;
        int peak = s->peak.load();
        while (now > peak && !s->peak.compare_exchange_weak(peak, now)) {
        }
        s->hits[part]++;
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->worker_ids.insert(worker);
        }
        // wait a little for company, bounded
        for (int i = 0; i < 2000 && s->peak.load() < 2; ++i)
            std::this_thread::yield();
        --s->running;
        return 0;
    };
    for (int round = 0; round < 20; ++round) {
        JobPtr jobs[3];
        for (auto& j : jobs)
            j.reset(sigmd_job_start(q.get(), fn, &st, parts));
        for (auto& j : jobs) {
            sigmd_job_wait(j.get());
            EXPECT_EQ(sigmd_job_is_done(j.get()), 1);
            j.reset();
        }
    }
    for (int p = 0; p < parts; ++p)
        EXPECT_EQ(st.hits[p].load(), 60) << p;
    for (int w : st.worker_ids) {
        EXPECT_GE(w, 0);
        EXPECT_LT(w, workers);
    }
    EXPECT_GE(st.peak.load(), 2);
}

// Parts that no worker has taken run on the helping thread (index worker_count); the
// worker, freed later, finds nothing of that job left.
TEST(JobQueueTest, HelpRunsUntakenPartsOnTheCaller)
{
    QueuePtr q{sigmd_job_queue_init(1)};
    ASSERT_NE(q, nullptr);
    std::mutex gate;
    gate.lock();
    auto block = [](void* g, int, int) -> int {
        static_cast<std::mutex*>(g)->lock();
        static_cast<std::mutex*>(g)->unlock();
        return 0;
    };
    JobPtr blocker{sigmd_job_start(q.get(), block, &gate, 1)};
    // the worker holds the blocker before the job below is queued
    while (__atomic_load_n(&q->queued, __ATOMIC_RELAXED) != 0)
        std::this_thread::yield();
    Recorder r;
    JobPtr job{sigmd_job_start(q.get(), Record, &r, 3)};
    sigmd_job_help(q.get(), job.get());
    EXPECT_EQ(sigmd_job_is_done(job.get()), 1);
    sigmd_job_help(q.get(), job.get());  // nothing left: returns at once
    gate.unlock();
    blocker.reset();
    job.reset();
    const std::vector<std::pair<int, int>> want = {{1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(r.calls, want);
}

// Jobs close after each other with spinning workers and waiters, and a caller that
// helps every other job: every part runs once, by a worker or by the caller.
TEST(JobQueueTest, SpinningQueueRunsEveryPartOnce)
{
    for (int workers : {1, 3}) {
        QueuePtr q{sigmd_job_queue_init(workers)};
        ASSERT_NE(q, nullptr);
        sigmd_job_queue_set_spin(q.get(), 300);
        struct State {
            std::atomic<int> hits[4];
            std::atomic<int> bad_index{0};
            int caller = 0;
        } st;
        st.caller = workers;
        for (auto& h : st.hits)
            h = 0;
        auto fn = [](void* arg, int worker, int part) -> int {
            auto* s = static_cast<State*>(arg);
            s->hits[part]++;
            if (worker < 0 || worker > s->caller)
                s->bad_index++;
            return 0;
        };
        const int rounds = 2000;
        for (int round = 0; round < rounds; ++round) {
            JobPtr job{sigmd_job_start(q.get(), fn, &st, 4)};
            if (round % 2)
                sigmd_job_help(q.get(), job.get());
            sigmd_job_wait(job.get());
            EXPECT_EQ(sigmd_job_is_done(job.get()), 1);
        }
        for (auto& h : st.hits)
            EXPECT_EQ(h.load(), rounds) << workers;
        EXPECT_EQ(st.bad_index.load(), 0);
    }
}

TEST(JobQueueDeathTest, EndingWithAPendingJobStops)
{
    EXPECT_DEATH(
        {
            sigmd_job_queue* q = sigmd_job_queue_init(1);
            std::mutex gate;
            gate.lock();
            auto block = [](void* g, int, int) -> int {
                static_cast<std::mutex*>(g)->lock();
                return 0;
            };
            sigmd_job_start(q, block, &gate, 1);
            sigmd_job_start(q, block, &gate, 1);  // stays pending behind the first
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sigmd_job_queue_end(q);
        },
        "Assertion `list_empty\\(&qs->pending_job_list\\)' failed");
}

TEST(SyncFifoTest, ContiguousRangesAndAbort)
{
    FifoPtr owner{sync_fifo_alloc(8, 4)};
    sync_fifo* f = owner.get();
    ASSERT_NE(f, nullptr);
    void* p;
    // advance to read = write = 6, count = 0
    ASSERT_EQ(sync_fifo_get_write_ptr(f, &p, false), 8);
    sync_fifo_write_done(f, 6);
    ASSERT_EQ(sync_fifo_get_read_ptr(f, &p, false), 6);
    sync_fifo_read_done(f, 6);
    EXPECT_EQ(sync_fifo_get_write_ptr(f, &p, false), 2);  // only up to the end
    EXPECT_EQ(p, f->buffer + 6 * 4);
    sync_fifo_write_done(f, 2);
    EXPECT_EQ(f->write, 0);
    EXPECT_EQ(sync_fifo_get_write_ptr(f, &p, false), 6);
    sync_fifo_write_done(f, 3);
    EXPECT_EQ(sync_fifo_get_read_ptr(f, &p, false), 2);  // 5 held, 2 before the wrap
    sync_fifo_read_done(f, 2);
    EXPECT_EQ(sync_fifo_get_read_ptr(f, &p, false), 3);

    sync_fifo_abort(f);
    EXPECT_EQ(sync_fifo_get_write_ptr(f, &p, true), -1);  // space is free, still refused
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(sync_fifo_get_read_ptr(f, &p, true), 3);  // what it holds first
    sync_fifo_read_done(f, 3);
    EXPECT_EQ(sync_fifo_get_read_ptr(f, &p, true), -1);
    EXPECT_EQ(p, nullptr);
    sync_fifo_wait_data(f);  // returns at once once aborted

    FifoPtr idx{sync_fifo_init(2)};
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(sync_fifo_get_read_ptr(idx.get(), &p, false), 0);
    EXPECT_EQ(FifoPtr(sync_fifo_init(0)), nullptr);
}

// A producer and a consumer hand over a numbered stream through a small FIFO;
// nothing is lost, duplicated or reordered, and abort ends a blocked consumer.
TEST(SyncFifoTest, HandsOverBetweenThreadsAndAbortEndsWaits)
{
    FifoPtr owner{sync_fifo_alloc(5, sizeof(uint32_t))};
    sync_fifo* f = owner.get();
    ASSERT_NE(f, nullptr);
    const uint32_t total = 200000;
    std::thread producer([&] {
        uint32_t next = 0;
        while (next < total) {
            void* p;
            int n = sync_fifo_get_write_ptr(f, &p, true);
            ASSERT_GT(n, 0);
            int k = 0;
            for (; k < n && next < total; ++k)
                static_cast<uint32_t*>(p)[k] = next++;
            sync_fifo_write_done(f, k);
        }
    });
    uint32_t expect = 0;
    bool ok = true;
    while (expect < total) {
        void* p;
        int n = sync_fifo_get_read_ptr(f, &p, true);
        ASSERT_GT(n, 0);
        for (int k = 0; k < n; ++k)
            ok = ok && static_cast<uint32_t*>(p)[k] == expect++;
        sync_fifo_read_done(f, n);
    }
    producer.join();
    EXPECT_TRUE(ok);

    // One waiter on an empty FIFO, one on a full one: abort releases both.
    FifoPtr full{sync_fifo_alloc(2, 1)};
    ASSERT_NE(full, nullptr);
    void* wp;
    ASSERT_EQ(sync_fifo_get_write_ptr(full.get(), &wp, false), 2);
    sync_fifo_write_done(full.get(), 2);
    std::atomic<int> read_rc{0}, write_rc{0};
    std::thread consumer([&] {
        void* p;
        read_rc = sync_fifo_get_read_ptr(f, &p, true);
    });
    std::thread writer([&] {
        void* p;
        write_rc = sync_fifo_get_write_ptr(full.get(), &p, true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sync_fifo_abort(f);
    sync_fifo_abort(full.get());
    consumer.join();
    writer.join();
    EXPECT_EQ(read_rc.load(), -1);
    EXPECT_EQ(write_rc.load(), -1);
}

// wait_space returns while a slot is free, holds a writer of a full FIFO until a
// reader frees one, and lets it go on abort.
TEST(SyncFifoTest, WaitSpaceHoldsOnlyWhileFull)
{
    using namespace std::chrono_literals;
    sigmd::COwned<sync_fifo, &sync_fifo_end> f{sync_fifo_init(2)};
    ASSERT_TRUE(f);
    // The free slots the writer sees once the wait returns (-1 once aborted).
    auto writer = [&] {
        return std::async(std::launch::async, [&] {
            sync_fifo_wait_space(f.get());
            void* p;
            return sync_fifo_get_write_ptr(f.get(), &p, false);
        });
    };
    // A wait that does not return fails the test instead of hanging it: abort and a
    // freed slot each should end it.
    auto result = [&](std::future<int>& w) {
        if (w.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "wait_space did not return";
            sync_fifo_abort(f.get());
            void* p;
            if (const int held = sync_fifo_get_read_ptr(f.get(), &p, false); held > 0)
                sync_fifo_read_done(f.get(), held);
        }
        return w.get();
    };

    auto w = writer();
    EXPECT_EQ(result(w), 2) << "empty";
    sync_fifo_write_done(f.get(), 1);
    w = writer();
    EXPECT_EQ(result(w), 1) << "one slot left";

    sync_fifo_write_done(f.get(), 1);
    w = writer();
    EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout) << "returned on a full FIFO";
    sync_fifo_read_done(f.get(), 1);
    EXPECT_EQ(result(w), 1) << "after a read";

    sync_fifo_write_done(f.get(), 1);
    w = writer();
    EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout) << "returned on a full FIFO";
    sync_fifo_abort(f.get());
    EXPECT_EQ(result(w), -1) << "after abort";
}

TEST(SigmdThreadTest, CreateAndJoin)
{
    pthread_t t;
    int value = 0;
    ASSERT_EQ(sigmd_thread_create(&t, [](void* v) -> void* {
        *static_cast<int*>(v) = 42;
        return v;
    }, &value), 0);
    void* res = nullptr;
    EXPECT_EQ(sigmd_thread_join(t, &res), 0);
    EXPECT_EQ(res, &value);
    EXPECT_EQ(value, 42);
}
