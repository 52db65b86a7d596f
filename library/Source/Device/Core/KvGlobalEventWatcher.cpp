#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Hal/KveSvcClient.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Base/IXpGlobalEvents.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {
// Event mask the global watcher asks the service for: device removal and the other event.
constexpr uint32_t kGlobalServiceMask = 3;
}

KvGlobalEventWatcher::KvGlobalEventWatcher()
    : m_GlobalThread(Xp::Instance().CreateThread())
    , m_GlobalEvents(Xp::Instance().CreateGlobalEvents())
    , m_StartEvent(Xp::Instance().CreateEvent())
    , m_ServiceThread(Xp::Instance().CreateThread())
{
    if (m_StartEvent)
        m_StartEvent->Create(false);
}

KvGlobalEventWatcher::~KvGlobalEventWatcher()
{
    Stop();
    JoinThreads();
    m_Client.reset();
    if (m_StartEvent)
        m_StartEvent->Close();
}

void KvGlobalEventWatcher::JoinThreads()
{
    if (m_GlobalStarted) {
        m_GlobalThread->Release();
        m_GlobalStarted = false;
    }
    if (m_ServiceStarted) {
        m_ServiceThread->Release();
        m_ServiceStarted = false;
    }
}

KVAPI_RESULT KvGlobalEventWatcher::Start()
{
    if (!m_GlobalThread || !m_GlobalEvents || !m_StartEvent || !m_ServiceThread)
        return KVAPI_E_OUT_OF_MEM;
    // Threads a callback stopped have ended by now; they are joined before starting anew.
    JoinThreads();
    m_Stop = false;
    if (const KVAPI_RESULT r = m_GlobalThread->Start(&KvGlobalEventWatcher::GlobalEntry, this);
        r != KVAPI_OK)
        return r;
    m_GlobalStarted = true;
    m_StartEvent->Wait();

    // A kept connection may lead to a service that has since restarted: one more try
    // with a new client, which also takes the pipe directory of the moment.
    bool enabled = m_Client && m_Client->IsConnected()
                   && m_Client->SetEventMask(kGlobalServiceMask) == KVAPI_OK;
    if (!enabled) {
        m_Client = std::make_unique<KveSvcClient>();
        if (m_EventConnectTimeoutMs >= 0)
            m_Client->SetEventConnectTimeout(m_EventConnectTimeoutMs);
        // Without the service the watcher runs without its events.
        enabled = m_Client->Open() == KVAPI_OK
                  && m_Client->SetEventMask(kGlobalServiceMask) == KVAPI_OK;
    }
    if (enabled && m_ServiceThread->Start(&KvGlobalEventWatcher::ServiceEntry, this) == KVAPI_OK)
        m_ServiceStarted = true;
    return KVAPI_OK;
}

void KvGlobalEventWatcher::Stop()
{
    m_Stop = true;
    if (m_GlobalEvents)
        m_GlobalEvents->Stop();
    if (m_Client)
        m_Client->CancelEventWait();
    // A callback that removed the last subscription runs on one of the threads: that
    // thread ends once the callback returns and is joined later.
    const std::thread::id self = std::this_thread::get_id();
    if (self == m_GlobalThreadId.load() || self == m_ServiceThreadId.load())
        return;
    JoinThreads();
}

void KvGlobalEventWatcher::GlobalEntry(void* arg)
{
    auto* self = static_cast<KvGlobalEventWatcher*>(arg);
    self->m_GlobalThreadId = std::this_thread::get_id();
    const bool opened = self->m_GlobalEvents->Start() == KVAPI_OK;
    self->m_StartEvent->Set();
    if (opened) {
        while (!self->m_Stop) {
            uint32_t event = 0;
            XpEventArgs xp{};
            if (self->m_GlobalEvents->Wait(&event, &xp) != KVAPI_OK)
                continue;
            if (self->m_Stop)
                break;
            KvEventArgs args;
            args.m_Category = xp.m_Category;
            args.m_Serial = xp.m_Serial;
            self->Dispatch(event, args);
        }
        self->m_GlobalEvents->Close();
    }
    self->m_GlobalThreadId = std::thread::id{};
}

void KvGlobalEventWatcher::ServiceEntry(void* arg)
{
    auto* self = static_cast<KvGlobalEventWatcher*>(arg);
    self->m_ServiceThreadId = std::this_thread::get_id();
    while (!self->m_Stop) {
        KvEventArgs args;
        uint32_t event = 0;
        if (self->m_Client->WaitEvent(&event, &args) == KVAPI_OK)
            self->Dispatch(event, args);
        else if (!self->m_Stop)
            XpSleep(10);
    }
    self->m_ServiceThreadId = std::thread::id{};
}

} // namespace Kvapi
