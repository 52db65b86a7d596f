// Device event callbacks through the public device and the registry's bookkeeping.
#include <gtest/gtest.h>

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

class KvDeviceEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        devkit::AddKvaCard(m_sim, 0, Serial, 2145, {{"ASI", "INPUT"}});
        ASSERT_EQ(m_device.AttachToSerial(Serial), KVAPI_OK);
    }
    KvEventWatcher* Watcher() const
    {
        return KvEventWatcherRegistry::Instance().FindWatcher(Serial, KV_EVENTS_DEVICE);
    }

    KvSim::SimHost m_sim;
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

    // Device and network watchers of one serial number are apart, one of each.
    const KvRef<devkit::NetworkDouble> device(new devkit::NetworkDouble(8100000777));
    const size_t before = registry.WatcherCount();
    void* d1 = nullptr;
    void* d2 = nullptr;
    void* n1 = nullptr;
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, device.Get(), nullptr, nullptr, 4, nullptr, &d1),
              KVAPI_OK);
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_DEVICE, device.Get(), nullptr, nullptr, 4, nullptr, &d2),
              KVAPI_OK);
    ASSERT_EQ(registry.Subscribe(KV_EVENTS_NETWORK, device.Get(), nullptr, nullptr, 0x1000000,
                                 nullptr, &n1),
              KVAPI_OK);
    EXPECT_EQ(registry.WatcherCount(), before + 2);
    EXPECT_EQ(registry.FindWatcher(8100000777, KV_EVENTS_DEVICE)->SubscriptionCount(), 2u);
    EXPECT_EQ(registry.FindWatcher(8100000777, KV_EVENTS_NETWORK)->SubscriptionCount(), 1u);

    EXPECT_EQ(registry.Unsubscribe(d1), KVAPI_OK);
    EXPECT_EQ(registry.WatcherCount(), before + 2) << "a watcher stays while it has subscribers";
    EXPECT_EQ(registry.Unsubscribe(d2), KVAPI_OK);
    EXPECT_EQ(registry.Unsubscribe(n1), KVAPI_OK);
    EXPECT_EQ(registry.WatcherCount(), before);
    int stranger = 0;
    EXPECT_EQ(registry.Unsubscribe(&stranger), KVAPI_E_NOT_FOUND) << "looked up, never read";
    EXPECT_EQ(registry.Unsubscribe(nullptr), KVAPI_E_INVALID_ARG);
}
