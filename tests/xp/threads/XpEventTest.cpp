/*
 * Checks the event wrapper from a single thread first and then with several threads blocked on it.
 * The mode given to Create decides what a successful wait does: an automatic event is consumed by
 * one waiter, a manual one stays set until Reset. The threaded tests use this to count released
 * waiters, to measure how long the losers waited, and to pass a plain counter back and forth
 * between two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Xp/Xp.h"
#include "Xp/Threads/XpEventLinux.h"
#include "Xp/Base/XpFunctions.h"

using namespace Kvapi;

TEST(XpEventTest, OperationsNeedCreate)
{
    std::unique_ptr<IXpEvent> event(Xp::Instance().CreateEvent());
    EXPECT_EQ(event->Set(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(event->Reset(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(event->Wait(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(event->WaitTimeout(0), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(event->Create(false), KVAPI_OK);
    // Asking for the other mode does not convert an existing event. It has to be closed first, as
    // the lines below do before creating it as manual.
    EXPECT_EQ(event->Create(true), KVAPI_E_IN_USE);
    event->Close();
    EXPECT_EQ(event->Set(), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(event->Create(true), KVAPI_OK);
    EXPECT_EQ(event->Set(), KVAPI_OK);
}

TEST(XpEventTest, ZeroTimeoutAndReset)
{
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        XpEventLinux event;
        ASSERT_EQ(event.Create(manual), KVAPI_OK);
        EXPECT_EQ(event.WaitTimeout(0), KVAPI_E_TIMEOUT);
        ASSERT_EQ(event.Set(), KVAPI_OK);
        EXPECT_EQ(event.WaitTimeout(0), KVAPI_OK);
        // The wait before this one consumed the automatic signal, so a second wait times out; the
        // manual event is still set.
        EXPECT_EQ(event.WaitTimeout(0), manual ? KVAPI_OK : KVAPI_E_TIMEOUT);
        ASSERT_EQ(event.Set(), KVAPI_OK);
        ASSERT_EQ(event.Reset(), KVAPI_OK);
        EXPECT_EQ(event.WaitTimeout(0), KVAPI_E_TIMEOUT);
    }
}

TEST(XpEventTest, AutomaticSetReleasesOneWaiterAndTheOthersWaitTheirFullTime)
{
    XpEventLinux event;
    ASSERT_EQ(event.Create(false), KVAPI_OK);
    constexpr int kWaiters = 4;
    constexpr uint32_t kTimeoutMs = 300;
    // Sized before the threads start, so each thread writes its own element without a lock and no
    // reallocation can move the data. They are read after the joins.
    std::vector<KVAPI_RESULT> results(kWaiters);
    std::vector<uint64_t> waitedNs(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            // Taken before the wait begins, so the measured span covers the whole timeout, 300 ms
            // or 300000000 ns.
            const uint64_t t0 = XpGetTimeNs();
            results[i] = event.WaitTimeout(kTimeoutMs);
            waitedNs[i] = XpGetTimeNs() - t0;
        });
    }
    XpSleep(50);  // let them block, so Set wakes them all
    ASSERT_EQ(event.Set(), KVAPI_OK);
    for (auto& t : waiters)
        t.join();

    int released = 0;
    for (int i = 0; i < kWaiters; ++i) {
        if (results[i] == KVAPI_OK) {
            ++released;
            continue;
        }
        EXPECT_EQ(results[i], KVAPI_E_TIMEOUT);
        // Woken by the Set but beaten to it: must not give up before the deadline.
        EXPECT_GE(waitedNs[i], uint64_t{kTimeoutMs} * 1000000u);
    }
    EXPECT_EQ(released, 1);
}

TEST(XpEventTest, ManualSetReleasesEveryWaiterUntilReset)
{
    XpEventLinux event;
    ASSERT_EQ(event.Create(true), KVAPI_OK);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(event.Wait(), KVAPI_OK);
            // Passes at once because Wait did not consume the manual signal.
            EXPECT_EQ(event.WaitTimeout(10000), KVAPI_OK);
            released++;
        });
    }
    // No pause is needed first: a thread that starts late still finds the event set. For the same
    // reason Reset must come after the joins, or a late thread would block in Wait.
    ASSERT_EQ(event.Set(), KVAPI_OK);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 4);
    ASSERT_EQ(event.Reset(), KVAPI_OK);
    EXPECT_EQ(event.WaitTimeout(20), KVAPI_E_TIMEOUT);
}

TEST(XpEventTest, AutomaticHandOverLosesNoSet)
{
    XpEventLinux ping;
    XpEventLinux pong;
    ASSERT_EQ(ping.Create(false), KVAPI_OK);
    ASSERT_EQ(pong.Create(false), KVAPI_OK);
    constexpr int kRounds = 2000;
    // Not atomic, so the events must also order the memory accesses of the two threads. The strict
    // ping, pong alternation keeps the increments from overlapping.
    int shared = 0;  // handed over by the events alone
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The 10 s limit turns a lost Set into a failed test instead of an endless hang.
            ASSERT_EQ(ping.WaitTimeout(10000), KVAPI_OK);
            ++shared;
            ASSERT_EQ(pong.Set(), KVAPI_OK);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(ping.Set(), KVAPI_OK);
        ASSERT_EQ(pong.WaitTimeout(10000), KVAPI_OK);
        ++shared;
    }
    partner.join();
    // Both sides increment once per round, 2 * 2000 = 4000 in total.
    EXPECT_EQ(shared, 2 * kRounds);
}
