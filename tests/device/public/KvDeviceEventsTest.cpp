// Device event callbacks through the public device and the registry's bookkeeping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "DeviceKit.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "KvDevice.h"

using namespace Kvapi;

namespace {

constexpr int64_t Serial = 2145000041;

uint32_t Count(uint32_t, KvEventArgs* args)
{
    ++*static_cast<int*>(args->m_Context);
    return 0;
}

// What a subscriber's callback saw, for waiting on the watcher's thread.
struct EventLog
{
    struct Seen
    {
        uint32_t m_Event;
        int32_t m_Category;
        int64_t m_Serial;
        int32_t m_Value1;
        int32_t m_Value2;
    };
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Seen> m_Seen;
    void* m_Unsubscribe = nullptr;  ///< removed from inside the callback when set

    static uint32_t Record(uint32_t event, KvEventArgs* args)
    {
        auto* log = static_cast<EventLog*>(args->m_Context);
        void* own = nullptr;
        {
            std::lock_guard<std::mutex> lock(log->m_Mutex);
            log->m_Seen.push_back(
                {event, args->m_Category, args->m_Serial, args->m_Value1, args->m_Value2});
            own = log->m_Unsubscribe;
            log->m_Unsubscribe = nullptr;
        }
        if (own != nullptr) {
            EXPECT_EQ(KvEventWatcherRegistry::Instance().Unsubscribe(own), KVAPI_OK);
        }
        log->m_Changed.notify_all();
        return 0;
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return m_Seen.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seen.size();
    }
};

class KvDeviceEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_card = &devkit::AddKvaCard(m_sim, 0, Serial, 2145, {{"ASI", "INPUT"}});
        ASSERT_EQ(m_device.AttachToSerial(Serial), KVAPI_OK);
    }
    KvEventWatcher* Watcher() const
    {
        return KvEventWatcherRegistry::Instance().FindWatcher(Serial, KV_EVENTS_DEVICE);
    }
    bool CardEventsRegistered() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_card->Mutex());
        return m_card->m_eventsRegistered;
    }

    KvSim::SimHost m_sim;
    KvSim::SimKvaCard* m_card = nullptr;
    KvDevice m_device;
};

} // namespace

TEST_F(KvDeviceEventsTest, MaskRules)
{
    const struct
    {
        int mask;
        KVAPI_RESULT want;
        uint32_t subscribed;
    } cases[] = {
        {-1, KVAPI_OK, 0x8000001C},
        {0, KVAPI_E_INVALID_TYPE, 0},
        {0x20, KVAPI_E_INVALID_TYPE, 0},
        {0x2, KVAPI_E_INVALID_TYPE, 0},
        {int(0x80000004), KVAPI_OK, 0x80000004},
        {0x1C, KVAPI_OK, 0x1C},
        {int(0x8000001D), KVAPI_E_INVALID_TYPE, 0},
        {-2, KVAPI_E_INVALID_TYPE, 0},
    };
    int context = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        void* handle = &context;
        ASSERT_EQ(m_device.RegisterCallback(Count, &context, c.mask, &handle), c.want);
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(handle, &context) << "the handle is left alone";
            continue;
        }
        ASSERT_NE(Watcher(), nullptr);
        ASSERT_TRUE(Watcher()->Holds(handle));
        EXPECT_EQ(static_cast<KvEventSubscription*>(handle)->m_Mask, c.subscribed);
        EXPECT_EQ(static_cast<KvEventSubscription*>(handle)->m_Serial, Serial);
        EXPECT_EQ(m_device.UnregisterCallback(handle), KVAPI_OK);
    }
    EXPECT_EQ(m_device.RegisterCallback(Count, &context, 0x20, nullptr), KVAPI_E_INVALID_ARG)
        << "the handle is checked before the mask";
    EXPECT_TRUE(m_device.Watchers().empty());
}

TEST_F(KvDeviceEventsTest, SubscriptionsShareTheWatcherAndReceiveTheirEvents)
{
    int first = 0, second = 0;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(m_device.RegisterCallback(Count, &first, 0x4, &a), KVAPI_OK);
    ASSERT_EQ(m_device.RegisterCallback(Count, &second, 0x18, &b), KVAPI_OK);
    ASSERT_NE(Watcher(), nullptr);
    EXPECT_EQ(Watcher()->SubscriptionCount(), 2u);
    EXPECT_EQ(m_device.Watchers(), (std::vector<void*>{a, b}));

    KvEventArgs args;
    Watcher()->Dispatch(0x4, args);
    Watcher()->Dispatch(0x10, args);
    Watcher()->Dispatch(0x1, args);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    EXPECT_EQ(m_device.UnregisterCallback(a), KVAPI_OK);
    EXPECT_EQ(m_device.UnregisterCallback(a), KVAPI_E_NOT_FOUND) << "the registry's answer";
    EXPECT_EQ(m_device.Watchers(), std::vector<void*>{b}) << "the list is unchanged by a failure";
    EXPECT_EQ(m_device.UnregisterCallback(nullptr), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(m_device.Detach(), KVAPI_OK);
    EXPECT_EQ(Watcher(), nullptr);
    EXPECT_EQ(m_device.UnregisterCallback(b), KVAPI_E_NOT_ATTACHED);
}

TEST(KvEventWatcherRegistry, SubscriptionTypesAndTheirResults)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    void* handle = &registry;
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, nullptr, nullptr, nullptr, 4, nullptr, &handle),
              KVAPI_E_INVALID_ARG);
    EXPECT_EQ(handle, nullptr) << "cleared before anything else";
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, nullptr, nullptr, nullptr, 4, nullptr, &handle),
              KVAPI_E_INVALID_ARG);
    EXPECT_EQ(registry.Subscribe(7, nullptr, nullptr, nullptr, 4, nullptr, &handle), KVAPI_OK);
    EXPECT_EQ(handle, nullptr) << "an unknown type subscribes nothing";
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_GLOBAL, nullptr, nullptr, nullptr, 3, nullptr, nullptr),
              KVAPI_E_INVALID_ARG);

    // A network device cannot make a device object of its own: no device events for it.
    // Its network subscriptions share one watcher.
    const KvRef<devkit::NetworkDouble> device(new devkit::NetworkDouble(8100000777));
    const size_t before = registry.WatcherCount();
    void* d1 = &registry;
    void* n1 = nullptr;
    void* n2 = nullptr;
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, device.Get(), nullptr, nullptr, 4, nullptr, &d1),
              KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(d1, nullptr);
    for (void** h : {&n1, &n2})
        ASSERT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, device.Get(), nullptr, nullptr,
                                     0x1000000, nullptr, h),
                  KVAPI_OK);
    EXPECT_EQ(registry.WatcherCount(), before + 1) << "nothing left of the refused one";
    EXPECT_EQ(registry.FindWatcher(8100000777, KV_EVENTS_DEVICE), nullptr);
    EXPECT_EQ(registry.FindWatcher(8100000777, KV_EVENTS_NETWORK)->SubscriptionCount(), 2u);

    EXPECT_EQ(registry.Unsubscribe(n1), KVAPI_OK);
    EXPECT_EQ(registry.WatcherCount(), before + 1) << "a watcher stays while it has subscribers";
    EXPECT_EQ(registry.Unsubscribe(n2), KVAPI_OK);
    EXPECT_EQ(registry.WatcherCount(), before);
    int stranger = 0;
    EXPECT_EQ(registry.Unsubscribe(&stranger), KVAPI_E_NOT_FOUND) << "looked up, never read";
    EXPECT_EQ(registry.Unsubscribe(nullptr), KVAPI_E_INVALID_ARG);
}

TEST_F(KvDeviceEventsTest, ACardEventReachesSubscribersThroughOneThread)
{
    EventLog first, second;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(m_device.RegisterCallback(&EventLog::Record, &first, 0x10, &a), KVAPI_OK);
    ASSERT_EQ(m_device.RegisterCallback(&EventLog::Record, &second, 0x10, &b), KVAPI_OK);
    auto* watcher = dynamic_cast<KvDeviceEventWatcher*>(Watcher());
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(watcher->EventThreadRunning());

    // The card driver's port event: port 2 (0-based), reported as event 16 of port 3.
    m_card->PostEvent(4, 2, 77);
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    const EventLog::Seen& seen = first.m_Seen[0];
    EXPECT_EQ(seen.m_Event, 16u);
    EXPECT_EQ(seen.m_Category, KV_CAT_PCI);
    EXPECT_EQ(seen.m_Serial, Serial);
    EXPECT_EQ(seen.m_Value1, 3);
    EXPECT_EQ(seen.m_Value2, 77);
    EXPECT_TRUE(CardEventsRegistered());

    // The request is queued again: the first removal leaves the thread waiting.
    EXPECT_EQ(m_device.UnregisterCallback(a), KVAPI_OK);
    EXPECT_EQ(Watcher(), watcher);
    EXPECT_TRUE(watcher->EventThreadRunning());
    m_card->PostEvent(4, 0, 5);
    ASSERT_TRUE(second.WaitFor(2));
    EXPECT_EQ(second.m_Seen[1].m_Value1, 1);
    EXPECT_EQ(first.Count(), 1u);

    // The last removal stops and joins the thread, which unregistered on its way out.
    EXPECT_EQ(m_device.UnregisterCallback(b), KVAPI_OK);
    EXPECT_EQ(Watcher(), nullptr);
    EXPECT_FALSE(CardEventsRegistered());
}

TEST_F(KvDeviceEventsTest, ACallbackRemovingTheLastSubscriptionStopsItsWatcherLater)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    EventLog log;
    void* handle = nullptr;
    ASSERT_EQ(m_device.RegisterCallback(&EventLog::Record, &log, 0x10, &handle), KVAPI_OK);
    {
        std::lock_guard<std::mutex> lock(log.m_Mutex);
        log.m_Unsubscribe = handle;
    }
    m_card->PostEvent(4, 1, 1);
    ASSERT_TRUE(log.WaitFor(1));
    // The thread ends by itself; the emptied watcher is deleted by the next registry call.
    auto* watcher = dynamic_cast<KvDeviceEventWatcher*>(Watcher());
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(watcher->SubscriptionCount(), 0u);
    for (int i = 0; i < 500 && watcher->EventThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(watcher->EventThreadRunning());
    EXPECT_FALSE(CardEventsRegistered());
    m_card->PostEvent(4, 1, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Count(), 1u) << "no delivery after the removal";

    EventLog again;
    void* next = nullptr;
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, m_device.GetDevice(), nullptr,
                                 &EventLog::Record, 0x10, &again, &next),
              KVAPI_OK);
    m_card->PostEvent(4, 1, 3);
    // The driver may still hold the event posted while nobody waited: it comes first.
    ASSERT_TRUE(again.WaitFor(1));
    if (again.m_Seen[0].m_Value2 == 2) {
        ASSERT_TRUE(again.WaitFor(2));
    }
    EXPECT_EQ(again.m_Seen.back().m_Value2, 3);
    EXPECT_EQ(registry.Unsubscribe(next), KVAPI_OK);
    EXPECT_EQ(Watcher(), nullptr);
}

namespace {

// A HAL whose event channels all answer that their sub-device is missing.
class NoChannelHal : public devkit::NetworkHal
{
public:
    explicit NoChannelHal(std::atomic<int>* unregistered) : m_Unregistered(unregistered) {}
    int NumEventChannels() override { return 3; }
    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl*) override { return KVAPI_E_NO_SUCH_DEVICE; }
    KVAPI_RESULT RegisterEvents(int) override { return KVAPI_OK; }
    KVAPI_RESULT UnregisterEvents() override
    {
        ++*m_Unregistered;
        return KVAPI_OK;
    }
    std::atomic<int>* m_Unregistered;
};

class NoChannelDevice : public TestDevice
{
public:
    NoChannelDevice() { m_Serial = 2145000099; }
    std::atomic<int> m_Unregistered{0};
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override
    {
        EXPECT_EQ(flags, 1);
        auto* own = new TestDevice(new NoChannelHal(&m_Unregistered));
        own->m_Serial = m_Serial;
        *device = own;
        return KVAPI_OK;
    }
};

} // namespace

TEST(KvDeviceEventWatcher, NoEventChannelEndsTheThreadWhileTheSubscriptionStands)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    const KvRef<NoChannelDevice> device(new NoChannelDevice);
    void* handle = nullptr;
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, device.Get(), nullptr, &Count, 4, nullptr,
                                 &handle),
              KVAPI_OK);
    ASSERT_NE(handle, nullptr);
    auto* watcher =
        dynamic_cast<KvDeviceEventWatcher*>(registry.FindWatcher(2145000099, KV_EVENTS_DEVICE));
    ASSERT_NE(watcher, nullptr);
    for (int i = 0; i < 500 && watcher->EventThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(watcher->EventThreadRunning());
    EXPECT_EQ(device->m_Unregistered.load(), 1);
    EXPECT_EQ(watcher->SubscriptionCount(), 1u);
    EXPECT_EQ(registry.Unsubscribe(handle), KVAPI_OK);
    EXPECT_EQ(registry.FindWatcher(2145000099, KV_EVENTS_DEVICE), nullptr);
}
