/*
 * Waits for device events on a thread of its own and passes each decoded event to Dispatch. Init
 * makes a separate device object, or a clone for a new-generation device, and creates the
 * requests; it must succeed before Start. The thread then queues the requests, waits, decodes,
 * dispatches and queues the finished request again. Stop sets a flag and cancels the requests
 * under m_RequestMutex, which the thread also holds whenever it queues them, so that no request
 * escapes a stop.
 */
#include "Device/Core/KvEventWatcherRegistry.h"

#include "Bb2/IDevice2.h"
#include "Bb2/KvBb2Device.h"
#include "Device/Core/Device.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {
// Flag of a device object made for the watcher alone.
constexpr uint8_t kDevWatcherOwnDeviceFlag = 1;
// Pause after a failed wait before waiting again.
constexpr int kDevWatcherRetryMs = 10;
} // namespace

// The watcher gives its reference back through Release instead of deleting the object.
void KvDeviceEventWatcher::DeviceReleaser::operator()(Device* device) const
{
    device->Release();
}

KvDeviceEventWatcher::KvDeviceEventWatcher()
    : m_Thread(Xp::Instance().CreateThread())
{
}

KvDeviceEventWatcher::~KvDeviceEventWatcher()
{
    Stop();
    JoinThread();
}

// When device is given, bb2Device is ignored. The caller's object is used only to make the
// watcher's own one, and the requests belong to the watcher.
KVAPI_RESULT KvDeviceEventWatcher::Init(Device* device, KvBb2Device* bb2Device)
{
    if (device == nullptr) {
        if (bb2Device == nullptr)
            return KVAPI_E_INVALID_ARG;
        // A new-generation device: a clone of its own and a single request.
        if (const KVAPI_RESULT r = bb2Device->Clone(m_OwnBb2, true); r != KVAPI_OK)
            return r;
        if (!m_OwnBb2)
            return KVAPI_E_INTERNAL;
        std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
        if (!request)
            return KVAPI_E_OUT_OF_MEM;
        request->m_tag = 0;
        m_Requests.push_back(std::move(request));
        m_Serial = m_OwnBb2->GetSerial();
        return KVAPI_OK;
    }
    // A device that cannot make a device object of its own (a network device) has no
    // device events.
    Device* own = nullptr;
    if (const KVAPI_RESULT r = device->CreateChannelDevice(&own, kDevWatcherOwnDeviceFlag);
        KvapiFailed(r))
        return r;
    if (own == nullptr)
        return KVAPI_E_INTERNAL;
    m_Own.reset(own);
    const int channels = m_Own->NumEventChannels();
    for (int i = 0; i < channels; ++i) {
        std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
        if (!request)
            return KVAPI_E_OUT_OF_MEM;
        // The tag stays with the request, while its position in m_Requests can change when
        // RunEvents closes a gap.
        request->m_tag = i;
        m_Requests.push_back(std::move(request));
    }
    m_Serial = m_Own->Serial();
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceEventWatcher::Start()
{
    if (!m_Own && !m_OwnBb2)
        return KVAPI_E_NOT_INITIALIZED;
    if (!m_Thread)
        return KVAPI_E_OUT_OF_MEM;
    // A thread a callback stopped has ended by now; it is joined before starting anew.
    JoinThread();
    // Both flags are set before the thread starts. The thread reads m_Stop early and clears
    // m_Running at its end, so setting them afterwards could overwrite what a short-lived thread
    // has left.
    m_Stop = false;
    m_Running = true;
    if (const KVAPI_RESULT r = m_Thread->Start(&KvDeviceEventWatcher::EventEntry, this);
        r != KVAPI_OK) {
        m_Running = false;
        return r;
    }
    // Records that a join is due. It stays true after the thread has ended by itself, when
    // m_Running is already false.
    m_Started = true;
    return KVAPI_OK;
}

void KvDeviceEventWatcher::Stop()
{
    if (!m_Started)
        return;
    // Set before the cancelling, so that a wait woken by a cancelled request finds the flag and
    // ends instead of queuing the request again.
    m_Stop = true;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        for (const auto& request : m_Requests) {
            if (m_Own)
                m_Own->CancelAsyncRequest(request.get());
            else
                m_OwnBb2->CancelAsyncIoCtl(request.get());
        }
    }
    // A callback that removed the last subscription runs on the thread, which ends once
    // the callback returns and is joined later.
    if (std::this_thread::get_id() == m_ThreadId.load())
        return;
    JoinThread();
}

// m_Started allows one Release for each successful Start, so repeated calls, as from Stop and then
// the destructor, do no harm.
void KvDeviceEventWatcher::JoinThread()
{
    if (m_Started) {
        m_Thread->Release();
        m_Started = false;
    }
}

void KvDeviceEventWatcher::EventEntry(void* arg)
{
    auto* self = static_cast<KvDeviceEventWatcher*>(arg);
    // Lets Stop recognise a call made from a callback on this thread, which must not wait for
    // itself.
    self->m_ThreadId = std::this_thread::get_id();
    if (self->m_Own)
        self->RunEvents();
    else
        self->RunBb2Events();
    self->m_Running = false;
    // Cleared because the system may reuse the id for another thread, which Stop would then take
    // for this one.
    self->m_ThreadId = std::thread::id{};
}

// Takes m_RequestMutex itself, so the caller must not hold it.
void KvDeviceEventWatcher::EndEvents(size_t queued)
{
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        for (size_t i = 0; i < queued && i < m_Requests.size(); ++i)
            m_Own->CancelAsyncRequest(m_Requests[i].get());
    }
    m_Own->UnregisterEvents();
}

void KvDeviceEventWatcher::RunEvents()
{
    Device& device = *m_Own;
    KvEventArgs args;
    args.m_Category = device.Category();
    args.m_Serial = device.Serial();
    device.RegisterEvents(-1);

    std::vector<IXpAsyncIoCtl*> waiting;
    {
        // The lock is held until all requests are queued. A Stop arriving meanwhile waits and then
        // cancels all of them, and one that came earlier is caught by the m_Stop test below.
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        size_t i = 0;
        while (i < m_Requests.size()) {
            IXpAsyncIoCtl* request = m_Requests[i].get();
            const KVAPI_RESULT r = device.InitEventRequest(request);
            if (r == KVAPI_E_NO_SUCH_DEVICE) {
                // An event channel without a device: its place goes to the last request.
                m_Requests[i] = std::move(m_Requests.back());
                m_Requests.pop_back();
                // The index stays, so the request moved here is tried next. With tags 0, 1, 2, 3
                // and no device on channel 1, the list becomes 0, 3, 2 and position 1 is tried
                // again.
                continue;
            }
            if (KvapiFailed(r) || KvapiFailed(device.StartAsyncRequest(request))) {
                // Only the requests before position i are queued. They are cancelled here and not
                // through EndEvents, which would lock the mutex already held.
                for (size_t k = 0; k < i; ++k)
                    device.CancelAsyncRequest(m_Requests[k].get());
                device.UnregisterEvents();
                return;
            }
            ++i;
        }
        // The list of requests does not change from here on, so an index reported by the wait fits
        // this copy and the pointers stay valid.
        for (const auto& request : m_Requests)
            waiting.push_back(request.get());
    }
    if (waiting.empty() || m_Stop) {
        EndEvents(waiting.size());
        return;
    }

    for (;;) {
        int index = -1;
        const KVAPI_RESULT r = device.WaitAnyAsyncRequest(waiting, &index);
        if (m_Stop || r == KVAPI_E_NOT_SUPPORTED) {
            EndEvents(waiting.size());
            return;
        }
        if (KvapiFailed(r) || index < 0 || size_t(index) >= waiting.size()) {
            // The pause keeps a wait that fails again and again from using up the processor.
            XpSleep(kDevWatcherRetryMs);
            continue;
        }
        IXpAsyncIoCtl* done = waiting[size_t(index)];
        int event = 0, value1 = 0, value2 = 0;
        // An event that cannot be decoded is skipped, but its request is still queued again below.
        if (device.DecodeEventRequest(done, &event, &value1, &value2) == KVAPI_OK) {
            args.m_Value1 = value1;
            args.m_Value2 = value2;
            args.m_Context = nullptr;
            // Called without the lock, because a callback may call Stop, which takes it.
            Dispatch(uint32_t(event), args);
        }
        bool rearmed = false;
        {
            std::lock_guard<std::mutex> lock(m_RequestMutex);
            rearmed = device.InitEventRequest(done) == KVAPI_OK
                      && device.StartAsyncRequest(done) == KVAPI_OK;
        }
        // Stop cancels under the request lock: a stop seen here may have missed the
        // request just queued again.
        if (!rearmed || m_Stop) {
            EndEvents(waiting.size());
            return;
        }
    }
}

// Follows the same course as RunEvents with a single request, so there are no gaps to close and
// the only valid index is 0.
void KvDeviceEventWatcher::RunBb2Events()
{
    IDevice2& device = *m_OwnBb2;
    KvEventArgs args;
    args.m_Category = device.Category();
    args.m_Serial = device.GetSerial();
    device.EnableEvents(-1);
    IXpAsyncIoCtl* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        request = m_Requests.empty() ? nullptr : m_Requests.front().get();
        if (request == nullptr || KvapiFailed(device.PrepareEventWait(*request))
            || KvapiFailed(device.StartAsyncIoCtl(request))) {
            device.DisableEvents();
            return;
        }
    }
    const std::vector<IXpAsyncIoCtl*> waiting{request};
    // Ends with the queued request cancelled and waited for.
    auto end = [&] {
        {
            std::lock_guard<std::mutex> lock(m_RequestMutex);
            device.CancelAsyncIoCtl(request);
        }
        // Waits outside the lock, so that a Stop running at the same time can go on.
        device.WaitAsyncIoCtl(request);
        device.DisableEvents();
    };
    if (m_Stop) {
        end();
        return;
    }
    for (;;) {
        int index = -1;
        const KVAPI_RESULT r = device.WaitAsyncIoCtls(waiting, &index);
        if (m_Stop || r == KVAPI_E_NOT_SUPPORTED) {
            end();
            return;
        }
        if (KvapiFailed(r) || index != 0) {
            XpSleep(kDevWatcherRetryMs);
            continue;
        }
        // The event's class is its code, the event and its value the two values.
        int eventClass = 0, event = 0, value = 0;
        if (device.DecodeEvent(*request, &eventClass, &event, &value) == KVAPI_OK) {
            args.m_Value1 = event;
            args.m_Value2 = value;
            args.m_Context = nullptr;
            Dispatch(uint32_t(eventClass), args);
        }
        bool rearmed = false;
        {
            std::lock_guard<std::mutex> lock(m_RequestMutex);
            rearmed = device.PrepareEventWait(*request) == KVAPI_OK
                      && device.StartAsyncIoCtl(request) == KVAPI_OK;
        }
        // The only request is not queued at this point, so there is nothing to cancel or wait for,
        // unlike in RunEvents, where others may still be pending.
        if (!rearmed) {
            device.DisableEvents();
            return;
        }
        // Stop may have cancelled just before the request was queued again, so the flag is tested
        // once more before the next wait.
        if (m_Stop) {
            end();
            return;
        }
    }
}

} // namespace Kvapi
