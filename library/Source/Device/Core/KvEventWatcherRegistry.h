// The process-wide registry of event subscriptions: one global watcher, and at most one
// watcher per (serial number, subscription type) for device and network events. A
// subscription's record is its handle. The global watcher waits on the local
// network-device service's events; device and network watchers keep their subscriptions.
#pragma once

#include <cstdint>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KvapiEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IDevice2;
class IXpAsyncIoCtl;
class IXpEvent;
class IXpGlobalEvents;
class IXpNetworkEvents;
class IXpThread;
class KvBb2Device;
class KveSvcClient;

/// Subscription types.
enum KvEventSubscriptionType : int {
    KV_EVENTS_DEVICE = 1,
    KV_EVENTS_GLOBAL = 2,
    KV_EVENTS_NETWORK = 3,
};

/// One subscription; its address is the handle given to the subscriber.
struct KvEventSubscription
{
    uint32_t m_Mask = 0;
    int32_t m_Type = 0;
    void* m_Context = nullptr;
    KvEventCallback m_Callback = nullptr;
    int64_t m_Serial = -1;  ///< all bits set for global events
};

class KvEventWatcher
{
public:
    virtual ~KvEventWatcher();
    virtual int GetType() const = 0;
    /// Called, under the watcher's lock, when the first subscription arrives.
    virtual KVAPI_RESULT Start() { return KVAPI_OK; }
    /// Called after the last subscription left.
    virtual void Stop() {}
    virtual int64_t GetSerial() const { return -1; }

    /// Starts the watcher when the list was empty; a failed start frees the record.
    KVAPI_RESULT AddSubscription(int64_t serial, KvEventCallback callback, int type, uint32_t mask,
                                 void* context, KvEventSubscription** handle);
    /// KVAPI_E_NOT_FOUND for a record the watcher does not hold.
    KVAPI_RESULT RemoveSubscription(KvEventSubscription* handle);
    /// Calls every subscriber whose mask shares a bit with the event code.
    void Dispatch(uint32_t event, KvEventArgs& args);
    size_t SubscriptionCount() const;
    /// Compares addresses only: a handle is never read before it is found here.
    bool Holds(const void* handle) const;

private:
    // Recursive: a callback, called under it, may change the subscriptions.
    mutable std::recursive_mutex m_Mutex;
    std::list<std::unique_ptr<KvEventSubscription>> m_Subscriptions;
    bool m_Dispatching = false;
    std::vector<std::unique_ptr<KvEventSubscription>> m_Retired;
};

/// Global events: the Xp layer's (none in this build) and the local network-device
/// service's (category 3, the device's serial).
class KvGlobalEventWatcher : public KvEventWatcher
{
public:
    KvGlobalEventWatcher();
    ~KvGlobalEventWatcher() override;
    int GetType() const override { return KV_EVENTS_GLOBAL; }
    /// Starts the threads; without the service the watcher runs without its events.
    KVAPI_RESULT Start() override;
    /// Joins the threads; from a callback on one of them, the join waits for the next
    /// Start or the destructor.
    void Stop() override;
    /// Tests shorten the client's wait for the service's event connection.
    void SetEventConnectTimeout(int ms) { m_EventConnectTimeoutMs = ms; }
    bool ServiceEventsRunning() const { return m_ServiceStarted; }

private:
    static void GlobalEntry(void* self);
    static void ServiceEntry(void* self);
    void JoinThreads();

    std::atomic<bool> m_Stop{false};
    std::unique_ptr<IXpThread> m_GlobalThread;
    std::unique_ptr<IXpGlobalEvents> m_GlobalEvents;
    std::unique_ptr<IXpEvent> m_StartEvent;
    std::unique_ptr<IXpThread> m_ServiceThread;
    std::unique_ptr<KveSvcClient> m_Client;
    bool m_GlobalStarted = false;
    std::atomic<bool> m_ServiceStarted{false};
    std::atomic<std::thread::id> m_GlobalThreadId{};
    std::atomic<std::thread::id> m_ServiceThreadId{};
    int m_EventConnectTimeoutMs = -1;
};

/// Device events of one device, keyed by its serial number: a thread keeps one event
/// request queued per event channel of a device object of its own.
class KvDeviceEventWatcher : public KvEventWatcher
{
public:
    KvDeviceEventWatcher();
    ~KvDeviceEventWatcher() override;
    int GetType() const override { return KV_EVENTS_DEVICE; }
    int64_t GetSerial() const override { return m_Serial; }
    /// KVAPI_E_INVALID_ARG when neither device is given; a classic device that cannot
    /// make a device object of its own (a network device) gives that failure.
    virtual KVAPI_RESULT Init(Device* device, KvBb2Device* bb2Device);
    KVAPI_RESULT Start() override;
    /// Cancels the requests and joins the thread; from a callback on the thread, the
    /// join waits for the next Start or the destructor.
    void Stop() override;
    /// The event thread is running (it ends by itself when no request can be queued).
    bool EventThreadRunning() const { return m_Running; }

protected:
    int64_t m_Serial = -1;

    struct DeviceReleaser
    {
        void operator()(Device* device) const;
    };

private:
    static void EventEntry(void* self);
    void RunEvents();
    void RunBb2Events();
    void EndEvents(size_t queued);
    void JoinThread();

    std::unique_ptr<Device, DeviceReleaser> m_Own;
    std::unique_ptr<IDevice2> m_OwnBb2;
    std::unique_ptr<IXpThread> m_Thread;
    std::vector<std::unique_ptr<IXpAsyncIoCtl>> m_Requests;
    // Guards the request list between the thread and Stop's cancelling.
    std::mutex m_RequestMutex;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Running{false};
    bool m_Started = false;
    std::atomic<std::thread::id> m_ThreadId{};
};

/// Network events around the IP ports of one classic device: new host addresses, and the
/// host adapters behind its IP ports going down or up (which its own HAL is told first).
class KvNetworkEventWatcher : public KvDeviceEventWatcher
{
public:
    KvNetworkEventWatcher();
    ~KvNetworkEventWatcher() override;
    int GetType() const override { return KV_EVENTS_NETWORK; }
    /// Classic devices only (KVAPI_E_NOT_SUPPORTED otherwise, and for a device that cannot
    /// make a device object of its own); watches the adapter of every IP port.
    KVAPI_RESULT Init(Device* device, KvBb2Device* bb2Device) override;
    KVAPI_RESULT Start() override;
    /// Joins the thread; from a callback on it, the join waits for the next Start or the
    /// destructor.
    void Stop() override;
    bool EventThreadRunning() const { return m_NwRunning; }
    /// The IP ports watched, in port order.
    const std::vector<int>& WatchedPorts() const { return m_NwPorts; }

private:
    static void NetworkEntry(void* self);
    void RunNetworkEvents();
    void JoinNetworkThread();

    std::unique_ptr<Device, DeviceReleaser> m_NwOwn;
    std::unique_ptr<IXpNetworkEvents> m_NwEvents;
    std::unique_ptr<IXpThread> m_NwThread;
    std::vector<int> m_NwPorts;
    std::atomic<bool> m_NwStop{false};
    std::atomic<bool> m_NwRunning{false};
    bool m_NwStarted = false;
    std::atomic<std::thread::id> m_NwThreadId{};
};

class KvEventWatcherRegistry
{
public:
    static KvEventWatcherRegistry& Instance();

    /// type: 1 device events, 2 global events, 3 network events of a device. The handle is
    /// null unless the result is a success; KVAPI_E_INVALID_ARG for a null handle, or for
    /// types 1 and 3 without a device; any other type subscribes nothing and answers OK.
    KVAPI_RESULT Subscribe(int type, Device* device, KvBb2Device* bb2Device,
                           KvEventCallback callback, uint32_t mask, void* context, void** handle);
    /// KVAPI_E_INVALID_ARG for a null handle, KVAPI_E_NOT_FOUND for one it does not hold
    /// (a handle already withdrawn included: it is looked up, never read). A device watcher
    /// left without subscriptions is deleted.
    KVAPI_RESULT Unsubscribe(void* handle);

    /// Device and network watchers held.
    size_t WatcherCount() const;
    /// The watcher of a serial number and type, null when none.
    KvEventWatcher* FindWatcher(int64_t serial, int type) const;
    KvGlobalEventWatcher& GlobalWatcher() { return m_Global; }

private:
    KvEventWatcherRegistry() = default;
    /// Deletes the watchers a callback left without subscriptions (never the one whose
    /// delivery runs on this thread).
    void SweepEmptyWatchers();

    mutable std::recursive_mutex m_Mutex;
    KvGlobalEventWatcher m_Global;
    std::list<std::unique_ptr<KvDeviceEventWatcher>> m_Watchers;
};

} // namespace Kvapi
