// The registry's global watcher against the stand-in service: service events reach global
// subscribers, stopping and starting again, and callbacks that unsubscribe.
#include <atomic>
#include <mutex>

#include "Device/Core/KvEventWatcherRegistry.h"
#include "NetDevSvcFixture.h"

namespace KvSim::Test {
namespace {

using Kvapi::KvEventArgs;
using Kvapi::KvEventWatcherRegistry;

// Collects what one subscription receives. The callback fills it while the test thread polls it,
// so the mutex guards the event list, and the unsubscribe result is atomic because a test reads it
// without the lock.
struct GlobalSink
{
    std::mutex mutex;
    std::vector<std::pair<uint32_t, KvEventArgs>> events;
    // The callback clears it when taking it, so a second event does not unsubscribe the same
    // handle again.
    void* selfHandle = nullptr;  // unsubscribed from the callback when set
    // Stays -1 until a callback has unsubscribed.
    std::atomic<int> unsubscribeResult{-1};

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    // Checks every 5 ms and adds up the sleeps, not real time: 2000 means 400 checks and at least
    // two seconds before it gives up.
    bool WaitFor(size_t count, int ms = 2000)
    {
        for (int waited = 0; waited < ms; waited += 5) {
            if (Count() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

uint32_t GlobalSinkCallback(uint32_t event, KvEventArgs* args)
{
    auto* sink = static_cast<GlobalSink*>(args->m_Context);
    void* handle = nullptr;
    {
        // The handle is taken under the lock, but the registry is called after the lock is
        // released. Otherwise an Unsubscribe that waited for another callback on this sink could
        // not return.
        std::lock_guard<std::mutex> lock(sink->mutex);
        handle = sink->selfHandle;
        sink->selfHandle = nullptr;
    }
    const KVAPI_RESULT r =
        handle != nullptr ? KvEventWatcherRegistry::Instance().Unsubscribe(handle) : KVAPI_OK;
    // The event is counted last: once the test sees it, the callback no longer touches the
    // sink, which may live on the test's stack.
    std::lock_guard<std::mutex> lock(sink->mutex);
    // Stored under the same lock as the event and before it, so a test that has seen the event
    // also finds the result.
    if (handle != nullptr)
        sink->unsubscribeResult = r;
    sink->events.emplace_back(event, *args);
    return 0;
}

// The registry is one object for the whole process, so a subscription left behind would reach into
// the next test. The fixture therefore records each handle it gets and removes the remaining ones
// in TearDown.
class KvGlobalEventWatcherTest : public NetDevSvcTest
{
protected:
    void SetUp() override
    {
        NetDevSvcTest::SetUp();
        Registry().GlobalWatcher().SetEventConnectTimeout(1000);
    }
    void TearDown() override
    {
        for (void* h : m_handles)
            Registry().Unsubscribe(h);
        // The last unsubscription must have stopped the watcher, or the next test would not begin
        // with a fresh start.
        EXPECT_FALSE(Registry().GlobalWatcher().ServiceEventsRunning());
        NetDevSvcTest::TearDown();
    }
    static KvEventWatcherRegistry& Registry() { return KvEventWatcherRegistry::Instance(); }
    // The mask selects events by bit: event 2 passes masks 2 and 3 but not 1. The default 3 takes
    // both codes the tests send.
    void* Subscribe(GlobalSink& sink, uint32_t mask = 3)
    {
        void* handle = nullptr;
        EXPECT_EQ(Registry().Subscribe(Kvapi::KV_EVENTS_GLOBAL, nullptr, nullptr, GlobalSinkCallback,
                                       mask, &sink, &handle),
                  KVAPI_OK);
        EXPECT_NE(handle, nullptr);
        m_handles.push_back(handle);
        return handle;
    }
    void Unsubscribe(void* handle)
    {
        EXPECT_EQ(Registry().Unsubscribe(handle), KVAPI_OK);
        // Dropped from the list so that TearDown does not unsubscribe the handle a second time.
        std::erase(m_handles, handle);
    }
    std::vector<void*> m_handles;
};

TEST_F(KvGlobalEventWatcherTest, AServiceEventReachesGlobalSubscribers)
{
    // The service must run before the first subscription, since that is when the watcher looks for
    // it.
    StartService();
    GlobalSink all, removals, others;
    Subscribe(all);
    Subscribe(removals, 2);
    Subscribe(others, 1);
    ASSERT_TRUE(m_service.WaitEventConnection(1000));
    EXPECT_EQ(m_service.Connections(), 1) << "one client for every global subscription";
    ASSERT_TRUE(m_service.SendEvent(0x7766554433221100, 2));
    ASSERT_TRUE(all.WaitFor(1));
    ASSERT_TRUE(removals.WaitFor(1));
    // An event that must not come cannot be waited for, so a wrong delivery gets 50 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(others.Count(), 0u);
    const auto& [code, args] = all.events[0];
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(args.m_Category, 3);
    EXPECT_EQ(args.m_Serial, 0x7766554433221100);
    // Each subscriber gets its own context back; the callback depends on this to find its sink.
    EXPECT_EQ(args.m_Context, &all);
    EXPECT_EQ(args.m_Value1, 0);
}

TEST_F(KvGlobalEventWatcherTest, WithoutServiceTheSubscriptionSucceedsAndGetsNothing)
{
    GlobalSink first, second;
    void* h1 = Subscribe(first);
    EXPECT_FALSE(Registry().GlobalWatcher().ServiceEventsRunning());
    // A service that appears later is not asked until the watcher starts again.
    StartService();
    void* h2 = Subscribe(second);
    EXPECT_EQ(m_service.Connections(), 0);
    // Both have to go: the watcher stops with its last subscription, and the third one then starts
    // it anew and finds the service.
    Unsubscribe(h1);
    Unsubscribe(h2);
    GlobalSink third;
    Subscribe(third);
    ASSERT_TRUE(m_service.WaitEventConnection(1000));
    ASSERT_TRUE(m_service.SendEvent(5, 1));
    EXPECT_TRUE(third.WaitFor(1));
}

TEST_F(KvGlobalEventWatcherTest, ARestartedWatcherGetsServiceEventsAgain)
{
    StartService();
    GlobalSink sink;
    // No event is sent during this first subscription, so the one counted later must have come
    // through the restarted watcher.
    void* h = Subscribe(sink);
    ASSERT_TRUE(m_service.WaitEventConnection(1000));
    Unsubscribe(h);
    EXPECT_FALSE(Registry().GlobalWatcher().ServiceEventsRunning());
    Subscribe(sink);
    // The cut connection was replaced by a new one.
    for (int i = 0; i < 100 && !m_service.SendEvent(11, 2); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.events.back().second.m_Serial, 11);
}

TEST_F(KvGlobalEventWatcherTest, ACallbackMayRemoveTheLastSubscription)
{
    StartService();
    GlobalSink sink;
    // Set before any event is sent, so the first callback already finds the handle.
    sink.selfHandle = Subscribe(sink);
    m_handles.clear();  // the callback removes it
    ASSERT_TRUE(m_service.WaitEventConnection(1000));
    ASSERT_TRUE(m_service.SendEvent(12, 2));
    ASSERT_TRUE(sink.WaitFor(1));
    for (int i = 0; i < 200 && sink.unsubscribeResult == -1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sink.unsubscribeResult, KVAPI_OK);
    // The watcher can be started again; its ended thread is joined first.
    GlobalSink next;
    // SendEvent fails while no new connection stands, hence the retries after this, up to 100 at
    // 10 ms each.
    Subscribe(next);
    for (int i = 0; i < 100 && !m_service.SendEvent(13, 2); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(next.WaitFor(1));
    // Event 13 went to the new sink alone; the removed one still holds just event 12.
    EXPECT_EQ(sink.Count(), 1u);
}

} // namespace
} // namespace KvSim::Test
