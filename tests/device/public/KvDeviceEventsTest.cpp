// Device event callbacks through the public device and the registry's bookkeeping.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "Bb2/KvBb2Device.h"
#include "DeviceKit.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "KvDevice.h"
#include "support/NetNsSupport.h"

using namespace Kvapi;

namespace {

// Used both for the simulated card and for looking up its watcher, which the registry finds by
// serial number and event type.
constexpr int64_t Serial = 2145000041;

// The subscription's context must point at an int. The increment takes no lock, which suits a test
// that calls Dispatch on its own thread and reads the counter afterwards.
uint32_t Count(uint32_t, KvEventArgs* args)
{
    ++*static_cast<int*>(args->m_Context);
    return 0;
}

// What a subscriber's callback saw, for waiting on the watcher's thread.
struct EventLog
{
    // The fields are copied out of the arguments, so an entry does not depend on them once the
    // callback has returned.
    struct Seen
    {
        uint32_t m_Event;
        int32_t m_Category;
        int64_t m_Serial;
        int32_t m_Value1;
        int32_t m_Value2;
    };
    // Guards m_Seen and m_Unsubscribe: the watcher's thread writes them in Record while the test's
    // thread reads or sets them.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Seen> m_Seen;
    void* m_Unsubscribe = nullptr;  ///< removed from inside the callback when set

    // Appends the event and takes the handle to remove under the lock, then leaves the lock before
    // it calls the registry. The log to write to comes from the subscription's context, so one
    // function serves several subscribers.
    static uint32_t Record(uint32_t event, KvEventArgs* args)
    {
        auto* log = static_cast<EventLog*>(args->m_Context);
        void* own = nullptr;
        {
            std::lock_guard<std::mutex> lock(log->m_Mutex);
            log->m_Seen.push_back(
                {event, args->m_Category, args->m_Serial, args->m_Value1, args->m_Value2});
            own = log->m_Unsubscribe;
            // Taken once only: a second event would otherwise ask for a removal that has already
            // happened and get KVAPI_E_NOT_FOUND.
            log->m_Unsubscribe = nullptr;
        }
        // Done after the lock is released, so the log's mutex is not held while the registry does
        // its work.
        if (own != nullptr) {
            EXPECT_EQ(KvEventWatcherRegistry::Instance().Unsubscribe(own), KVAPI_OK);
        }
        log->m_Changed.notify_all();
        return 0;
    }
    // The count is the total since the log was made, not the number of new events, so events that
    // came before the call are included. After five seconds it returns false, and a missing event
    // fails the test instead of hanging it.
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
    // The card must be in the simulated host before the attach, which looks for it by serial
    // number.
    void SetUp() override
    {
        m_card = &devkit::AddKvaCard(m_sim, 0, Serial, 2145, {{"ASI", "INPUT"}});
        ASSERT_EQ(m_device.AttachToSerial(Serial), KVAPI_OK);
    }
    // Looks the watcher up afresh on each call; null means that no watcher is registered for the
    // card. A pointer kept from an earlier call must not be used once the watcher has been
    // removed.
    KvEventWatcher* Watcher() const
    {
        return KvEventWatcherRegistry::Instance().FindWatcher(Serial, KV_EVENTS_DEVICE);
    }
    bool CardEventsRegistered() const
    {
        // The flag is changed by work on the watcher's thread, so it is read under the card's own
        // mutex.
        std::lock_guard<std::recursive_mutex> lock(m_card->Mutex());
        return m_card->m_eventsRegistered;
    }

    // Declared before the device, so it is destroyed after it: the device can still detach from a
    // card that exists.
    KvSim::SimHost m_sim;
    KvSim::SimKvaCard* m_card = nullptr;
    KvDevice m_device;
};

} // namespace

TEST_F(KvDeviceEventsTest, MaskRules)
{
    // The accepted bits are 0x80000000, 0x10, 0x8 and 0x4, together 0x8000001C, and -1 stands for
    // all of them. A single bit outside the set refuses the whole mask: 0x8000001D fails through
    // its lowest bit. -2 has no special meaning and fails the same way, and 0 is refused because
    // it selects nothing.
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
        // Starts as a known non-null value, so a write to the handle by a refused call would show.
        void* handle = &context;
        ASSERT_EQ(m_device.RegisterCallback(Count, &context, c.mask, &handle), c.want);
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(handle, &context) << "the handle is left alone";
            continue;
        }
        ASSERT_NE(Watcher(), nullptr);
        // Confirms that the handle belongs to this watcher before the casts below read it as a
        // subscription.
        ASSERT_TRUE(Watcher()->Holds(handle));
        EXPECT_EQ(static_cast<KvEventSubscription*>(handle)->m_Mask, c.subscribed);
        EXPECT_EQ(static_cast<KvEventSubscription*>(handle)->m_Serial, Serial);
        // Removed in each round, so the next mask starts without a subscription left by this one.
        EXPECT_EQ(m_device.UnregisterCallback(handle), KVAPI_OK);
    }
    // Both the handle pointer and the mask are bad here, so the result tells which of them is
    // tested first.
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
    // The device lists its handles in the order in which they were registered.
    EXPECT_EQ(m_device.Watchers(), (std::vector<void*>{a, b}));

    // No context is set here, yet Count finds the right counter: Dispatch supplies each
    // subscription's own context.
    KvEventArgs args;
    // The three events are tried against the masks 0x4 and 0x18. 0x4 matches the first alone, 0x10
    // the second alone, and 0x1 neither, which leaves both counters at 1.
    Watcher()->Dispatch(0x4, args);
    Watcher()->Dispatch(0x10, args);
    Watcher()->Dispatch(0x1, args);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    EXPECT_EQ(m_device.UnregisterCallback(a), KVAPI_OK);
    EXPECT_EQ(m_device.UnregisterCallback(a), KVAPI_E_NOT_FOUND) << "the registry's answer";
    EXPECT_EQ(m_device.Watchers(), std::vector<void*>{b}) << "the list is unchanged by a failure";
    EXPECT_EQ(m_device.UnregisterCallback(nullptr), KVAPI_E_INVALID_ARG);
    // Takes the remaining subscription b along, and with it the watcher. The later call with b is
    // refused for the missing attachment, before the handle is looked up.
    ASSERT_EQ(m_device.Detach(), KVAPI_OK);
    EXPECT_EQ(Watcher(), nullptr);
    EXPECT_EQ(m_device.UnregisterCallback(b), KVAPI_E_NOT_ATTACHED);
}

TEST(KvEventWatcherRegistry, SubscriptionTypesAndTheirResults)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    // Non-null at first, to show that Subscribe clears the handle even when it then refuses.
    // RegisterCallback differs: it leaves the caller's handle as it was.
    void* handle = &registry;
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, nullptr, nullptr, nullptr, 4, nullptr, &handle),
              KVAPI_E_INVALID_ARG);
    EXPECT_EQ(handle, nullptr) << "cleared before anything else";
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, nullptr, nullptr, nullptr, 4, nullptr, &handle),
              KVAPI_E_INVALID_ARG);
    // The result is KVAPI_OK although nothing was subscribed, so a caller who needs to know must
    // look at the handle as well.
    EXPECT_EQ(registry.Subscribe(7, nullptr, nullptr, nullptr, 4, nullptr, &handle), KVAPI_OK);
    EXPECT_EQ(handle, nullptr) << "an unknown type subscribes nothing";
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_GLOBAL, nullptr, nullptr, nullptr, 3, nullptr, nullptr),
              KVAPI_E_INVALID_ARG);

    // A device that cannot make a device object of its own (a network device, a double
    // without a family) has neither device nor network events; network events need a
    // classic device.
    const KvRef<devkit::NetworkDouble> network(new devkit::NetworkDouble(8100000777));
    const KvRef<TestDevice> plain(new TestDevice);
    KvBb2Device newGeneration(nullptr);
    const struct
    {
        int type;
        Device* device;
        KvBb2Device* bb2;
        KVAPI_RESULT want;
    } refused[] = {
        {KV_EVENTS_DEVICE, network.Get(), nullptr, KVAPI_E_NOT_SUPPORTED},
        {KV_EVENTS_NETWORK, network.Get(), nullptr, KVAPI_E_NOT_SUPPORTED},
        {KV_EVENTS_DEVICE, plain.Get(), nullptr, KVAPI_E_NOT_SUPPORTED},
        {KV_EVENTS_NETWORK, plain.Get(), nullptr, KVAPI_E_NOT_SUPPORTED},
        {KV_EVENTS_NETWORK, nullptr, &newGeneration, KVAPI_E_NOT_SUPPORTED},
        {KV_EVENTS_DEVICE, nullptr, &newGeneration, KVAPI_E_DEV_DRIVER},  // no access layer
    };
    // Compared after each refusal, since a watcher made for the attempt must not stay behind in
    // the registry.
    const size_t before = registry.WatcherCount();
    for (const auto& c : refused) {
        // The message shows -2 as the serial in the rows that pass no classic device.
        SCOPED_TRACE(testing::Message() << "type " << c.type << " serial "
                                        << (c.device ? c.device->Serial() : -2));
        void* h = &registry;
        EXPECT_EQ(registry.Subscribe(c.type, c.device, c.bb2, nullptr, 4, nullptr, &h), c.want);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(registry.WatcherCount(), before) << "nothing left of the refused watcher";
    }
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
    // The lookup returns the base type; the thread's state can be asked only of the device
    // watcher.
    auto* watcher = dynamic_cast<KvDeviceEventWatcher*>(Watcher());
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(watcher->EventThreadRunning());

    // The card driver's port event: port 2 (0-based), reported as event 16 of port 3.
    m_card->PostEvent(4, 2, 77);
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    // No further event is posted until the last use of this reference, so the vector does not grow
    // and move the entry meanwhile.
    const EventLog::Seen& seen = first.m_Seen[0];
    // The driver's event number 4 arrives as the mask bit 1 << 4 = 16, the 0x10 both subscribers
    // asked for.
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
    // Port 0 on the card is port 1 for the subscriber, the same shift that turned 2 into 3 above.
    EXPECT_EQ(second.m_Seen[1].m_Value1, 1);
    // The removed subscriber still has its one entry, although the same watcher delivered the
    // second event.
    EXPECT_EQ(first.Count(), 1u);

    // The last removal stops and joins the thread, which unregistered on its way out.
    EXPECT_EQ(m_device.UnregisterCallback(b), KVAPI_OK);
    // When UnregisterCallback returns, the watcher has left the registry and the card's events are
    // off, so neither check has to wait.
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
        // The handle is known only after the registration, when the watcher's thread may already
        // be running, so it is handed over under the log's lock.
        std::lock_guard<std::mutex> lock(log.m_Mutex);
        log.m_Unsubscribe = handle;
    }
    m_card->PostEvent(4, 1, 1);
    ASSERT_TRUE(log.WaitFor(1));
    // The thread ends by itself; the emptied watcher is deleted by the next registry call.
    auto* watcher = dynamic_cast<KvDeviceEventWatcher*>(Watcher());
    // The emptied watcher is still registered. A thread cannot join itself, so a removal from
    // inside the callback cannot finish the way one from the test's thread does.
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(watcher->SubscriptionCount(), 0u);
    // Up to 500 rounds of 10 ms give the thread about five seconds to end.
    for (int i = 0; i < 500 && watcher->EventThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(watcher->EventThreadRunning());
    EXPECT_FALSE(CardEventsRegistered());
    m_card->PostEvent(4, 1, 2);
    // The event has just been posted with nobody subscribed; the pause gives a wrong delivery time
    // to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Count(), 1u) << "no delivery after the removal";

    EventLog again;
    void* next = nullptr;
    // Subscribes at the registry itself with the device object the public device holds. From here
    // on the old watcher pointer must not be used, because the emptied watcher goes with such a
    // call.
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, m_device.GetDevice(), nullptr,
                                 &EventLog::Record, 0x10, &again, &next),
              KVAPI_OK);
    m_card->PostEvent(4, 1, 3);
    // The driver may still hold the event posted while nobody waited: it comes first.
    ASSERT_TRUE(again.WaitFor(1));
    // Needs a log that is not empty, so WaitFor(1) has to succeed first.
    auto value2At = [&again](bool last) {
        std::lock_guard<std::mutex> lock(again.m_Mutex);  // the watcher's thread appends
        return last ? again.m_Seen.back().m_Value2 : again.m_Seen.front().m_Value2;
    };
    // Two sequences are accepted. If the held event comes first, the log becomes 2, 3 and the
    // second entry must be awaited; otherwise 3 is the first entry. In both cases the last value
    // is 3.
    if (value2At(false) == 2) {
        ASSERT_TRUE(again.WaitFor(2));
    }
    EXPECT_EQ(value2At(true), 3);
    // The callback writes to the local log, so the subscription has to end before that log is
    // destroyed.
    EXPECT_EQ(registry.Unsubscribe(next), KVAPI_OK);
    EXPECT_EQ(Watcher(), nullptr);
}

namespace {

// A HAL whose event channels all answer that their sub-device is missing.
class NoChannelHal : public devkit::NetworkHal
{
public:
    // The counter belongs to the test's device and not to this HAL, so it can still be read when
    // the watcher's own device object is gone. It is atomic because the watcher's thread raises
    // it.
    explicit NoChannelHal(std::atomic<int>* unregistered) : m_Unregistered(unregistered) {}
    int NumEventChannels() override { return 3; }
    // Each of the three channels gives this answer, which leaves the thread without a request to
    // wait for.
    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl*) override { return KVAPI_E_NO_SUCH_DEVICE; }
    // Registering succeeds, so the thread has something to undo before it ends; UnregisterEvents
    // counts that.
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
    // The watcher works on a device object of its own, made here. Only that object has the HAL
    // without channels, and it reports to this object's counter under the same serial number.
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
    // The thread gives up by itself here, so the test polls for its end for about five seconds.
    for (int i = 0; i < 500 && watcher->EventThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(watcher->EventThreadRunning());
    EXPECT_EQ(device->m_Unregistered.load(), 1);
    // The end of the thread does not remove the subscription: the handle stays valid and the
    // watcher stays registered until Unsubscribe.
    EXPECT_EQ(watcher->SubscriptionCount(), 1u);
    EXPECT_EQ(registry.Unsubscribe(handle), KVAPI_OK);
    EXPECT_EQ(registry.FindWatcher(2145000099, KV_EVENTS_DEVICE), nullptr);
}

namespace {

// Event waits of a new-generation device's clone, answered from a queue the test fills.
struct Bb2EventQueue
{
    // Guards the fields below while the watcher's thread runs: the test posts events and reads
    // counts as the clone waits, decodes and counts.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<std::pair<int, int>> m_Events;  ///< event, value; event 9 does not decode
    // The event taken by the latest wait, kept for the decode call that follows it.
    std::pair<int, int> m_Current{0, 0};
    // Set by a cancel and cleared by the wait that sees it, so one cancel ends one wait.
    bool m_Cancelled = false;
    int m_Enabled = 0;
    int m_Disabled = 0;
    int m_Clones = 0;
    KVAPI_RESULT m_CloneResult = KVAPI_OK;

    void Post(int event, int value)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.emplace_back(event, value);
        m_Changed.notify_all();
    }
    int Disabled()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Disabled;
    }
};

// Shares one queue between the device given to Subscribe and its clone, so what the test posts
// reaches the clone's waiting thread. The queue must outlive both objects.
class QueuedBb2Device : public KvBb2Device
{
public:
    QueuedBb2Device(int64_t serial, Bb2EventQueue* queue) : KvBb2Device(nullptr), m_Queue(queue)
    {
        // There is no access layer to read a description from, so the serial number and category
        // that events carry are set directly.
        m_info.m_Serial = serial;
        m_info.m_Category = KV_CAT_PCI;
    }
    // Copies the serial number and passes on the same queue. A refusal returns the chosen result,
    // leaves out untouched and is not counted as a clone.
    KVAPI_RESULT Clone(std::unique_ptr<IDevice2>& out, bool flag) override
    {
        EXPECT_TRUE(flag);
        std::lock_guard<std::mutex> lock(m_Queue->m_Mutex);
        if (m_Queue->m_CloneResult != KVAPI_OK)
            return m_Queue->m_CloneResult;
        ++m_Queue->m_Clones;
        out = std::make_unique<QueuedBb2Device>(m_info.m_Serial, m_Queue);
        return KVAPI_OK;
    }
    KVAPI_RESULT EnableEvents(int word) override
    {
        EXPECT_EQ(word, -1);
        std::lock_guard<std::mutex> lock(m_Queue->m_Mutex);
        ++m_Queue->m_Enabled;
        return KVAPI_OK;
    }
    KVAPI_RESULT DisableEvents() override
    {
        std::lock_guard<std::mutex> lock(m_Queue->m_Mutex);
        ++m_Queue->m_Disabled;
        return KVAPI_OK;
    }
    // Preparing and starting have nothing to do, since the blocking happens in WaitAsyncIoCtls.
    KVAPI_RESULT PrepareEventWait(IXpAsyncIoCtl&) override { return KVAPI_OK; }
    KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl*) override { return KVAPI_OK; }
    KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl*) override { return KVAPI_OK; }
    // Wakes a waiting thread; if none is waiting yet, the flag stays set and the next wait returns
    // at once.
    KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl*) override
    {
        std::lock_guard<std::mutex> lock(m_Queue->m_Mutex);
        m_Queue->m_Cancelled = true;
        m_Queue->m_Changed.notify_all();
        return KVAPI_OK;
    }
    // Blocks until there is an event or a cancel. The cancel is tested first, so it wins over
    // events still queued, which keeps the removal of the last subscriber from waiting for the
    // queue to empty. Each successful wait takes one event into m_Current and names request 0, the
    // only one passed.
    KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index) override
    {
        EXPECT_EQ(requests.size(), 1u);
        std::unique_lock<std::mutex> lock(m_Queue->m_Mutex);
        m_Queue->m_Changed.wait(lock, [&] { return m_Queue->m_Cancelled || !m_Queue->m_Events.empty(); });
        if (m_Queue->m_Cancelled) {
            m_Queue->m_Cancelled = false;
            return KVAPI_E_CANCELLED;
        }
        m_Queue->m_Current = m_Queue->m_Events.front();
        m_Queue->m_Events.pop_front();
        *index = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT DecodeEvent(IXpAsyncIoCtl&, int* eventClass, int* event, int* value) override
    {
        std::lock_guard<std::mutex> lock(m_Queue->m_Mutex);
        *eventClass = 4;
        *event = m_Queue->m_Current.first;
        *value = m_Queue->m_Current.second;
        // The outputs are filled in before the failure is returned, so for event 9 it is the
        // result that keeps the event from the subscriber.
        return *event == 9 ? KVAPI_E_DEV_DRIVER : KVAPI_OK;
    }

private:
    Bb2EventQueue* m_Queue;
};

} // namespace

TEST(KvDeviceEventWatcher, NewGenerationEventsReachSubscribersThroughTheClone)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    constexpr int64_t kBb2Serial = 2178000011;
    // Declared before the device and the log, so it is still there when both are destroyed.
    Bb2EventQueue queue;
    QueuedBb2Device device(kBb2Serial, &queue);
    EventLog log;
    void* handle = nullptr;
    // The mask 0x4 equals the class 4 that DecodeEvent gives to each event, which is why the
    // posted events pass the filter.
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, nullptr, &device, &EventLog::Record, 0x4, &log,
                                 &handle),
              KVAPI_OK);
    auto* watcher =
        dynamic_cast<KvDeviceEventWatcher*>(registry.FindWatcher(kBb2Serial, KV_EVENTS_DEVICE));
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(queue.m_Clones, 1);

    queue.Post(1, 0);
    queue.Post(9, 5);  // not decoded: not delivered
    queue.Post(2, 7);
    // Three events go in and two come out. They are taken in order, so once (2, 7) has arrived,
    // (9, 5) has already been passed over, and the size check below settles that it was dropped
    // and not delayed.
    ASSERT_TRUE(log.WaitFor(2));
    {
        std::lock_guard<std::mutex> lock(log.m_Mutex);
        ASSERT_EQ(log.m_Seen.size(), 2u);
        for (const EventLog::Seen& seen : log.m_Seen) {
            EXPECT_EQ(seen.m_Event, 4u) << "the event's class is its code";
            EXPECT_EQ(seen.m_Category, KV_CAT_PCI);
            EXPECT_EQ(seen.m_Serial, kBb2Serial);
        }
        EXPECT_EQ(log.m_Seen[0].m_Value1, 1);
        EXPECT_EQ(log.m_Seen[0].m_Value2, 0);
        EXPECT_EQ(log.m_Seen[1].m_Value1, 2);
        EXPECT_EQ(log.m_Seen[1].m_Value2, 7);
    }
    // The event that did not decode was skipped without ending the thread.
    EXPECT_TRUE(watcher->EventThreadRunning());

    // The last removal cancels the wait and joins the thread, which disabled the events.
    EXPECT_EQ(registry.Unsubscribe(handle), KVAPI_OK);
    EXPECT_EQ(registry.FindWatcher(kBb2Serial, KV_EVENTS_DEVICE), nullptr);
    // Read without the lock, because the thread has been joined and nothing else changes the
    // count.
    EXPECT_EQ(queue.m_Enabled, 1);
    EXPECT_EQ(queue.Disabled(), 1);

    // A clone the device refuses: that result, and no watcher.
    queue.m_CloneResult = KVAPI_E_DEV_DRIVER;
    EXPECT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, nullptr, &device, &EventLog::Record, 0x4, &log,
                                 &handle),
              KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(registry.FindWatcher(kBb2Serial, KV_EVENTS_DEVICE), nullptr);
}

TEST(KvDeviceEventWatcher, NewGenerationDeviceWhoseWaitTheOsLayerRefuses)
{
    // This OS layer waits only for its known event requests: the thread enables the
    // device's events, cannot queue the wait, disables them again and ends; the
    // subscription stands.
    constexpr int64_t kBb2SimSerial = 2178000012;
    KvSim::SimHost sim;
    // Kept so the test can ask the simulated node itself whether its events were left enabled.
    KvSim::SimBb2Device& node = devkit::AddBb2Device(sim, 0, kBb2SimSerial, 2178, 1);
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(kBb2SimSerial), KVAPI_OK);
    EventLog log;
    void* handle = nullptr;
    ASSERT_EQ(device.RegisterCallback(&EventLog::Record, &log, 0x4, &handle), KVAPI_OK);
    auto* watcher = dynamic_cast<KvDeviceEventWatcher*>(
        KvEventWatcherRegistry::Instance().FindWatcher(kBb2SimSerial, KV_EVENTS_DEVICE));
    ASSERT_NE(watcher, nullptr);
    // Waits for the thread to give up by itself, for about five seconds at most.
    for (int i = 0; i < 500 && watcher->EventThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(watcher->EventThreadRunning());
    EXPECT_FALSE(node.EventsEnabled());
    EXPECT_EQ(watcher->SubscriptionCount(), 1u);
    EXPECT_EQ(device.UnregisterCallback(handle), KVAPI_OK);
    EXPECT_EQ(KvEventWatcherRegistry::Instance().FindWatcher(kBb2SimSerial, KV_EVENTS_DEVICE),
              nullptr);
}

namespace {

using MacAddress = std::array<uint8_t, 6>;
// The first two are the addresses given to the veth pair in the network test and must stay equal
// to the text there. No adapter made here carries the third. The leading 0x02 marks them as
// locally administered.
constexpr MacAddress kNwMacA = {0x02, 0, 0, 0, 0x95, 0x0a};
constexpr MacAddress kNwMacB = {0x02, 0, 0, 0, 0x95, 0x0b};
constexpr MacAddress kNwMacAbsent = {0x02, 0, 0, 0, 0x95, 0x0c};

// The adapter states the HAL of the watcher's own device object was told.
struct NwAdapterLog
{
    std::mutex m_Mutex;
    std::vector<std::pair<int, bool>> m_Told;
    // Returns a copy made under the lock, so the caller can compare it while the watcher's thread
    // goes on adding.
    std::vector<std::pair<int, bool>> Told()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Told;
    }
};

// The HAL of a card with IP ports: each port's MAC address; ports without one answer
// KVAPI_E_NOT_FOUND.
class NwPortHal : public devkit::NetworkHal
{
public:
    NwPortHal(std::map<int, MacAddress> macs, NwAdapterLog* log) : m_Macs(std::move(macs)), m_Log(log)
    {
    }
    // Ports are indices from 0 here. For a port without an address the caller's buffer is left as
    // it was.
    KVAPI_RESULT GetMacAddress(int port, uint8_t* mac) override
    {
        const auto it = m_Macs.find(port);
        if (it == m_Macs.end())
            return KVAPI_E_NOT_FOUND;
        std::memcpy(mac, it->second.data(), 6);
        return KVAPI_OK;
    }
    // Notes the call and then hands it to the base class, so the HAL's own state changes as well.
    // The log's lock is released before that.
    KVAPI_RESULT SetNwAdapterState(int port, bool up) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Log->m_Mutex);
            m_Log->m_Told.emplace_back(port, up);
        }
        return KvHal::SetNwAdapterState(port, up);
    }

private:
    std::map<int, MacAddress> m_Macs;
    NwAdapterLog* m_Log;
};

// A card whose ports have the given capabilities; with a HAL or with neither HAL nor core.
class NwPortDevice : public TestDevice
{
public:
    // The base class is built first, from a copy of macs; only then is the parameter moved into
    // m_Macs. Without a HAL the log and the addresses are stored but no HAL reads them.
    NwPortDevice(int64_t serial, std::vector<KvCaps> caps, std::map<int, MacAddress> macs,
                 NwAdapterLog* log, bool withHal = true)
        : TestDevice(withHal ? new NwPortHal(macs, log) : nullptr)
        , m_Caps(std::move(caps))
        , m_Macs(std::move(macs))
        , m_Log(log)
        , m_WithHal(withHal)
    {
        m_Serial = serial;
        m_NumPorts = m_PortCount = int32_t(m_Caps.size());
        m_PortCaps = m_Caps;
    }
    // The watcher's own object gets a new HAL with the same addresses and the same log, so the
    // test can see what that HAL was told.
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override
    {
        EXPECT_EQ(flags, 1);
        *device = new NwPortDevice(m_Serial, m_Caps, m_Macs, m_Log, m_WithHal);
        return KVAPI_OK;
    }

private:
    std::vector<KvCaps> m_Caps;
    std::map<int, MacAddress> m_Macs;
    NwAdapterLog* m_Log;
    bool m_WithHal;
};

const KvCaps kNwIpPort = KvCaps::FromIndex(CAP_IP);
const KvCaps kNwAsiPort = KvCaps::FromIndex(CAP_ASI);

} // namespace

TEST(KvNetworkEventWatcher, InitWatchesEveryIpPortOrFails)
{
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    NwAdapterLog log;
    // Ports 1 and 2 are the IP ports. Port 0 has no address in the first row, which still
    // succeeds, so only IP ports are asked. In the second row port 2 lacks its address, and the
    // whole subscription fails instead of watching port 1 alone.
    const struct
    {
        const char* name;
        std::map<int, MacAddress> macs;
        bool withHal;
        KVAPI_RESULT want;
    } cases[] = {
        {"every IP port has its MAC", {{1, kNwMacAbsent}, {2, kNwMacB}}, true, KVAPI_OK},
        {"an IP port without a MAC", {{1, kNwMacAbsent}}, true, KVAPI_E_NOT_FOUND},
        {"neither HAL nor core", {}, false, KVAPI_E_NOT_IMPLEMENTED},
    };
    const size_t before = registry.WatcherCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KvRef<NwPortDevice> device(new NwPortDevice(
            2195000001, {kNwAsiPort, kNwIpPort, kNwIpPort}, c.macs, &log, c.withHal));
        void* handle = nullptr;
        ASSERT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, device.Get(), nullptr, &Count, 0x2000000,
                                     nullptr, &handle),
                  c.want);
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(registry.WatcherCount(), before);
            continue;
        }
        auto* watcher = dynamic_cast<KvNetworkEventWatcher*>(
            registry.FindWatcher(2195000001, KV_EVENTS_NETWORK));
        ASSERT_NE(watcher, nullptr);
        EXPECT_EQ(watcher->WatchedPorts(), (std::vector<int>{1, 2}));
        // Neither MAC belongs to an adapter made by this test, yet the thread runs: a port needs a
        // MAC to be watched, not a matching adapter.
        EXPECT_TRUE(watcher->EventThreadRunning());
        EXPECT_EQ(registry.Unsubscribe(handle), KVAPI_OK);
        EXPECT_EQ(registry.WatcherCount(), before);
    }
}

class KvNetworkEventWatcherNetNsTest : public Kvapi::Test::NetNsTest
{
};

TEST_F(KvNetworkEventWatcherNetNsTest, AdaptersGoingDownAndUpReachSubscribersAndTheHal)
{
    MakeVethPair("kvw0", "kvw1", "02:00:00:00:95:0a", "02:00:00:00:95:0b");
    // A skip inside the helper returns only from the helper, so the test has to leave by itself.
    if (IsSkipped())
        return;
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    constexpr int64_t kNwSerial = 2195000002;
    NwAdapterLog told;
    // Port 1 is kvw0; port 2 is kvw1, which the card's HAL believes down; port 3 has no
    // adapter on this host.
    const KvRef<NwPortDevice> device(
        new NwPortDevice(kNwSerial, {kNwAsiPort, kNwIpPort, kNwIpPort, kNwIpPort},
                         {{1, kNwMacA}, {2, kNwMacB}, {3, kNwMacAbsent}}, &told));
    // This call is logged too, hence the clear on the next line; no watcher exists yet, so
    // clearing needs no lock.
    ASSERT_EQ(device->GetHal()->SetNwAdapterState(2, false), KVAPI_OK);
    told.m_Told.clear();

    EventLog adapters, addresses;
    void* a = nullptr;
    void* b = nullptr;
    // The two masks differ in one bit: 0x2000000 brings changes of an adapter's state, 0x1000000
    // added addresses. Separate logs show that neither subscriber gets the other's events.
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, device.Get(), nullptr, &EventLog::Record,
                                 0x2000000, &adapters, &a),
              KVAPI_OK);
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, device.Get(), nullptr, &EventLog::Record,
                                 0x1000000, &addresses, &b),
              KVAPI_OK);
    EXPECT_EQ(registry.FindWatcher(kNwSerial, KV_EVENTS_NETWORK)->SubscriptionCount(), 2u)
        << "one watcher";

    // The HAL's belief about port 2 is put right by the first poll.
    ASSERT_TRUE(adapters.WaitFor(1));
    ASSERT_TRUE(Ip("link set kvw0 down"));
    // Each change is awaited before the next one is made. The watcher polls, so a quick down and
    // up could fall between two polls and go unnoticed.
    ASSERT_TRUE(adapters.WaitFor(2));
    ASSERT_TRUE(Ip("link set kvw0 up"));
    ASSERT_TRUE(adapters.WaitFor(3));
    {
        std::lock_guard<std::mutex> lock(adapters.m_Mutex);
        // Port 2 is corrected to up, then port 1 goes down and comes up again. Port 3 has no
        // adapter and adds no entry.
        const std::vector<std::pair<int, int>> want = {{2, 1}, {1, 0}, {1, 1}};
        ASSERT_EQ(adapters.m_Seen.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(adapters.m_Seen[i].m_Event, 0x2000000u);
            EXPECT_EQ(adapters.m_Seen[i].m_Category, 2);
            // This value is the index from 0, unlike the port event of a card, where index 2
            // arrived as 3.
            EXPECT_EQ(adapters.m_Seen[i].m_Value1, want[i].first) << "port index";
            EXPECT_EQ(adapters.m_Seen[i].m_Value2, want[i].second) << "new state";
        }
    }
    EXPECT_EQ(told.Told(), (std::vector<std::pair<int, bool>>{{2, true}, {1, false}, {1, true}}))
        << "the own HAL learns each state before the subscribers";
    EXPECT_EQ(addresses.Count(), 0u) << "no address was added";

    // The address goes to kvw1, the adapter of port 2.
    ASSERT_TRUE(Ip("addr add 10.95.0.1/24 dev kvw1"));
    ASSERT_TRUE(addresses.WaitFor(1));
    {
        std::lock_guard<std::mutex> lock(addresses.m_Mutex);
        EXPECT_EQ(addresses.m_Seen[0].m_Event, 0x1000000u);
    }
    // Still the three state changes from before: adding an address is not reported as a change of
    // the adapter's state.
    EXPECT_EQ(adapters.Count(), 3u);

    // The first removal leaves the watcher to the other subscriber; the second empties it, and the
    // lookup then finds nothing.
    EXPECT_EQ(registry.Unsubscribe(a), KVAPI_OK);
    EXPECT_EQ(registry.Unsubscribe(b), KVAPI_OK);
    EXPECT_EQ(registry.FindWatcher(kNwSerial, KV_EVENTS_NETWORK), nullptr);
}
