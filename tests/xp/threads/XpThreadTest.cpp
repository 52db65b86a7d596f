/*
 * Runs the Linux thread wrapper and compares what it reports with what the kernel and the started
 * thread see. The tests start a thread, change its priority, name or CPU set through the wrapper,
 * then read the effect back with getpriority, pthread_getschedparam or the fields of Probe. An
 * event keeps a thread parked while settings are applied, so it has to be set before the thread is
 * joined. The data handed to a thread must outlive it, which decides the order of the local
 * variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Threads/XpEventLinux.h"
#include "Xp/Threads/XpThreadLinux.h"

using namespace Kvapi;

namespace {

int32_t KernelThreadId()
{
    return static_cast<int32_t>(syscall(SYS_gettid));
}

// Records what the new thread sees of itself, parked until the test lets it go.
struct Probe
{
    XpEventLinux go;
    std::atomic<int32_t> tid{0};
    char name[16] = {};
    cpu_set_t affinity{};

    Probe() { go.Create(true); }

    static void Run(void* arg)
    {
        auto* self = static_cast<Probe*>(arg);
        // Stored before the wait, while name and affinity are read after it, so those two show
        // what the test set while the thread was parked.
        self->tid = KernelThreadId();
        self->go.Wait();
        pthread_getname_np(pthread_self(), self->name, sizeof self->name);
        pthread_getaffinity_np(pthread_self(), sizeof self->affinity, &self->affinity);
    }
};

void CountInThread(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

// Takes a CPU from the caller's own mask, because a process may be confined to a subset: with CPUs
// 4 to 7 allowed it returns 4, where pinning to CPU 0 would fail.
unsigned FirstAllowedCpu()
{
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return 0;
}

} // namespace

TEST(XpThreadTest, StartReturnsWithKernelIdAndSettingsReachTheNewThread)
{
    // Declared before the thread object and so destroyed after it; the running thread writes into
    // it.
    Probe probe;
    std::unique_ptr<IXpThread> owner(Xp::Instance().CreateThread());
    auto& thread = static_cast<XpThreadLinux&>(*owner);
    ASSERT_EQ(thread.Start(&Probe::Run, &probe), KVAPI_OK);

    const int32_t tid = thread.ThreadId();
    EXPECT_GT(tid, 0);
    EXPECT_NE(tid, KernelThreadId());

    // Uses the kernel id at once: a missing handshake would renice the caller instead.
    const int callerNice = getpriority(PRIO_PROCESS, 0);
    // Priority 0 means nice 19. Linux keeps a nice value per thread, so the thread id addresses
    // the new thread alone and the caller's value must stay as it was.
    EXPECT_EQ(thread.SetPriority(0), KVAPI_OK);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), callerNice);

    const unsigned cpu = FirstAllowedCpu();
    // Linux takes at most 15 characters plus the terminator. This name has 19, so the wrapper has
    // to cut it to "worker-of-twent" for the call to succeed.
    EXPECT_EQ(thread.SetName("worker-of-twenty-ch"), KVAPI_OK);
    EXPECT_EQ(thread.SetAffinity({cpu, 1024u, 5000u}), KVAPI_OK);  // out of range: skipped

    probe.go.Set();
    EXPECT_EQ(thread.Join(), KVAPI_OK);
    // The reads come after Join because name and affinity are plain members that the thread writes
    // once go is set.
    EXPECT_EQ(probe.tid.load(), tid);
    EXPECT_STREQ(probe.name, "worker-of-twent");
    EXPECT_EQ(CPU_COUNT(&probe.affinity), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &probe.affinity));
}

TEST(XpThreadTest, StartTwiceIsRefusedUntilRelease)
{
    std::atomic<int> runs{0};
    XpThreadLinux thread;
    // The refused call leaves the object unused: Join finds no thread, and the valid Start below
    // still works.
    EXPECT_EQ(thread.Start(nullptr, &runs), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(thread.Join(), KVAPI_E_NOT_INITIALIZED);

    ASSERT_EQ(thread.Start(&CountInThread, &runs), KVAPI_OK);
    EXPECT_EQ(thread.Start(&CountInThread, &runs), KVAPI_E_IN_USE);
    EXPECT_EQ(thread.Join(), KVAPI_OK);
    EXPECT_EQ(thread.Join(), KVAPI_OK);  // already ended and joined
    // Neither the end of the thread nor Join frees the object for another Start; Release does.
    EXPECT_EQ(thread.Start(&CountInThread, &runs), KVAPI_E_IN_USE);

    thread.Release();
    ASSERT_EQ(thread.Start(&CountInThread, &runs), KVAPI_OK);
    // Release has to wait for the thread, as the count is read right after it without a Join. The
    // two accepted starts give 2; the refused ones add nothing.
    thread.Release();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(thread.SetPriority(2), KVAPI_E_NOT_INITIALIZED);
}

TEST(XpThreadTest, SchedulingArgumentsAndStates)
{
    XpThreadLinux idle;
    EXPECT_EQ(idle.SetPriority(2), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(idle.SetScheduling(0, 0), KVAPI_E_NOT_INITIALIZED);

    Probe probe;
    XpThreadLinux thread;
    ASSERT_EQ(thread.Start(&Probe::Run, &probe), KVAPI_OK);
    // 6 and -1 lie just outside the accepted priorities 0 to 5.
    EXPECT_EQ(thread.SetPriority(6), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(thread.SetPriority(-1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(thread.SetScheduling(3, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(thread.SetPriority(2), KVAPI_OK);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(thread.ThreadId())), 0);
    // With 0 as first argument the second is the nice value. Going from 0 up to 7 needs no
    // privilege, whereas the opposite order normally would.
    EXPECT_EQ(thread.SetScheduling(0, 7), KVAPI_OK);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(thread.ThreadId())), 7);
    // The thread object is destroyed first at the end of the scope and joins, so without this the
    // test would hang.
    probe.go.Set();
}

TEST(XpThreadTest, WrappedThreadTakesPriorityThroughItsHandle)
{
    XpEventLinux go;
    ASSERT_EQ(go.Create(true), KVAPI_OK);
    std::thread foreign([&] { go.Wait(); });
    pthread_t handle = foreign.native_handle();

    XpThreadLinux wrapped(&handle);
    EXPECT_EQ(wrapped.Start(&CountInThread, nullptr), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(XpSetThreadPriority(&handle, 2), KVAPI_OK);
    // The normal policy takes only priority 0 through a handle.
    EXPECT_EQ(XpSetThreadPriority(&handle, 0), KVAPI_E_INTERNAL);
    EXPECT_EQ(XpSetThreadPriority(&handle, 6), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(XpSetThreadScheduling(&handle, 3, 0), KVAPI_E_INVALID_ARG);

    // Real time needs privilege; either it is applied or nothing changes.
    const KVAPI_RESULT r = XpSetThreadPriority(&handle, 5);
    // Starts at a value that is no policy, so a failed query cannot pass for SCHED_OTHER or
    // SCHED_FIFO.
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(handle, &policy, &param);
    if (r == KVAPI_OK) {
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, 50);
    } else {
        EXPECT_EQ(r, KVAPI_E_INTERNAL);
        EXPECT_EQ(policy, SCHED_OTHER);
    }

    wrapped.Release();  // leaves the foreign thread alone
    EXPECT_EQ(wrapped.SetPriority(2), KVAPI_E_NOT_INITIALIZED);
    // The foreign thread is parked until here. Had Release joined it, the test would never have
    // reached this line.
    go.Set();
    foreign.join();

    std::atomic<int> runs{0};
    ASSERT_EQ(wrapped.Start(&CountInThread, &runs), KVAPI_OK);  // now a thread of its own
    EXPECT_EQ(wrapped.Join(), KVAPI_OK);
    EXPECT_EQ(runs.load(), 1);
}

TEST(XpThreadTest, DeletingJoinsTheThread)
{
    struct Slow
    {
        std::atomic<bool> done{false};
        static void Run(void* arg)
        {
            // The 20 ms make it likely that the object is deleted while the thread still runs;
            // done is then true only if deletion waited.
            usleep(20000);
            static_cast<Slow*>(arg)->done = true;
        }
    } slow;
    std::unique_ptr<IXpThread> thread = Xp::Instance().CreateThread();
    ASSERT_EQ(thread->Start(&Slow::Run, &slow), KVAPI_OK);
    thread.reset();
    EXPECT_TRUE(slow.done.load());
}
