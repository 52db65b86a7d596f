#include "Device/Core/KvEventWatcherRegistry.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/PortNwBlock.h"
#include "KvCaps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Xp/Net/IXpNetworkEvents.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {
// Flag of the device object made for the network watcher alone.
constexpr uint8_t kNwWatcherOwnDeviceFlag = 1;
// Pause after a failed wait (the Xp layer's poll step).
constexpr int kNwWatcherRetryMs = 100;

// The MAC address and the initial adapter state of an IP port of the given device.
KVAPI_RESULT NwWatcherPortAdapter(Device& device, int port, uint8_t mac[6], bool* up)
{
    if (IKvHal* hal = device.GetHal()) {
        if (const KVAPI_RESULT r = hal->GetNwMacAddress(port, mac); r != KVAPI_OK)
            return r;
        return hal->GetNwAdapterState(port, up);
    }
    if (KvPcieProxyCORE* core = device.GetCoreProxy()) {
        KvAf af;
        KvProxyNw* nw = nullptr;
        if (const KVAPI_RESULT r = OpenPortNwBlock(af, core, port, &nw); r != KVAPI_OK)
            return r;
        if (nw == nullptr)
            return KVAPI_E_NOT_FOUND;
        *up = true;
        return nw->GetMacAddress(mac);
    }
    return KVAPI_E_NOT_IMPLEMENTED;
}
} // namespace

KvNetworkEventWatcher::KvNetworkEventWatcher()
    : m_NwEvents(Xp::Instance().CreateNetworkEvents())
    , m_NwThread(Xp::Instance().CreateThread())
{
}

KvNetworkEventWatcher::~KvNetworkEventWatcher()
{
    Stop();
    JoinNetworkThread();
}

KVAPI_RESULT KvNetworkEventWatcher::Init(Device* device, KvBb2Device*)
{
    if (device == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (!m_NwEvents || !m_NwThread)
        return KVAPI_E_OUT_OF_MEM;
    Device* own = nullptr;
    if (const KVAPI_RESULT r = device->CreateChannelDevice(&own, kNwWatcherOwnDeviceFlag);
        KvapiFailed(r))
        return r;
    if (own == nullptr)
        return KVAPI_E_INTERNAL;
    m_NwOwn.reset(own);
    m_Serial = m_NwOwn->Serial();
    const KvCaps ip = KvCaps::FromIndex(CAP_IP);
    for (int port = 0; port < m_NwOwn->PortCount(); ++port) {
        if (!KvCaps::Equals(KvCaps::And(m_NwOwn->GetPortCaps(port), ip), ip))
            continue;
        uint8_t mac[6] = {};
        bool up = true;
        // The HAL and core of the device given, not of the own object.
        if (const KVAPI_RESULT r = NwWatcherPortAdapter(*device, port, mac, &up); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = m_NwEvents->AddWatch(port, mac, up); r != KVAPI_OK)
            return r;
        m_NwPorts.push_back(port);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvNetworkEventWatcher::Start()
{
    if (!m_NwOwn)
        return KVAPI_E_NOT_INITIALIZED;
    // A thread a callback stopped has ended by now; it is joined before starting anew.
    JoinNetworkThread();
    m_NwStop = false;
    // Opened (or a Stop undone) before the thread runs; without its sockets every wait
    // fails and the thread only waits for its stop.
    m_NwEvents->Start();
    m_NwRunning = true;
    if (const KVAPI_RESULT r = m_NwThread->Start(&KvNetworkEventWatcher::NetworkEntry, this);
        r != KVAPI_OK) {
        m_NwRunning = false;
        return r;
    }
    m_NwStarted = true;
    return KVAPI_OK;
}

void KvNetworkEventWatcher::Stop()
{
    if (!m_NwStarted)
        return;
    m_NwStop = true;
    m_NwEvents->Stop();
    if (std::this_thread::get_id() == m_NwThreadId.load())
        return;
    JoinNetworkThread();
}

void KvNetworkEventWatcher::JoinNetworkThread()
{
    if (m_NwStarted) {
        m_NwThread->Release();
        m_NwStarted = false;
    }
}

void KvNetworkEventWatcher::NetworkEntry(void* arg)
{
    auto* self = static_cast<KvNetworkEventWatcher*>(arg);
    self->m_NwThreadId = std::this_thread::get_id();
    self->RunNetworkEvents();
    self->m_NwRunning = false;
    self->m_NwThreadId = std::thread::id{};
}

void KvNetworkEventWatcher::RunNetworkEvents()
{
    KvEventArgs args;
    args.m_Category = 2;
    args.m_Serial = m_Serial;
    while (!m_NwStop) {
        uint32_t event = 0;
        XpEventArgs xp{};
        const KVAPI_RESULT r = m_NwEvents->Wait(&event, &xp);
        if (m_NwStop)
            break;
        if (r != KVAPI_OK) {
            XpSleep(kNwWatcherRetryMs);
            continue;
        }
        args.m_Category = xp.m_Category;
        args.m_Value1 = xp.m_Value1;
        args.m_Value2 = xp.m_Value2;
        args.m_Context = nullptr;
        if (event == IXpNetworkEvents::EventAdapterUpDown)
            if (IKvHal* hal = m_NwOwn->GetHal())
                hal->SetNwAdapterState(xp.m_Value1, xp.m_Value2 == 1);
        Dispatch(event, args);
    }
}

} // namespace Kvapi
