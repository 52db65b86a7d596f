// The event channel of the demodulation service: a pipe the client listens on, registered
// with the service, read by a thread of its own that hands each message to its receiver.
#include <atomic>
#include <cstring>
#include <string>

#include "Device/Hal/DemodSvcClient.h"
#include "KvLnbStatus.h"
#include "KvScanProgress.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Brings up the event pipe and routes what arrives on it. StartEvents creates a uniquely named
// listener, starts the thread that accepts on it, sends the name to the service and waits until
// the thread reports a connection. From then on the thread loops: ReceiveEvent reads one
// length-prefixed message and DispatchEvent picks the receiver by its type word. Scan progress
// goes to callbacks kept under m_ScanMutex and delivered under m_ScanDeliveryMutex, the other
// types to the handler in m_EvHandler. RegisterEventHandler needs a connected pipe and sends the
// same name again with a new mask.
constexpr int32_t kDemodCmdRegisterEventPipe = 26;
constexpr int kDemodEvMaxBody = 1024;
// Kept short because the thread looks at m_EvStop only between reads; an idle pipe lets it check
// about every 5 ms.
constexpr int kDemodEvLengthTimeoutMs = 5;
constexpr int kDemodEvBodyTimeoutMs = 500;
constexpr uint32_t kDemodEvConnectTimeoutMs = 1000;

// Numbers the event pipes of this process.
std::atomic<int32_t> g_DemodEventPipeCounter{0};

// Copies instead of casting, since body is a plain byte buffer and need not be aligned for T. The
// caller must have checked that offset plus the size of T lies inside the body.
template <class T>
T DemodEventField(const uint8_t* body, size_t offset)
{
    T v;
    std::memcpy(&v, body + offset, sizeof v);
    return v;
}

// The wide text from offset 24 up to its first zero character or the end of the body.
std::wstring DemodEventText(const uint8_t* body, int length)
{
    std::wstring text;
    // A trailing partial unit is skipped: with length 30 only the unit at 24 is read, and length
    // 24 gives an empty text.
    for (int at = 24; at + 4 <= length; at += 4) {
        const uint32_t unit = DemodEventField<uint32_t>(body, static_cast<size_t>(at));
        if (unit == 0)
            break;
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

} // namespace

void DemodSvcClient::SetScanCallback(bool blind, DemodScanCallback callback, void* user)
{
    std::lock_guard<std::mutex> lock(m_ScanMutex);
    (blind ? m_BlindScan : m_SpectrumScan) = ScanCallback{callback, user};
}

// Taking the delivery mutex first waits for a callback running on the event thread, so the caller
// may free its user data afterwards. The mutex is recursive, so a callback can call this itself.
void DemodSvcClient::ClearBlindScanCallback()
{
    std::lock_guard<std::recursive_mutex> delivering(m_ScanDeliveryMutex);
    SetScanCallback(true, nullptr, nullptr);
}

// Returns a copy, so m_ScanMutex is not held while the callback runs and the callback may set a
// new one.
DemodSvcClient::ScanCallback DemodSvcClient::GetScanCallback(bool blind) const
{
    std::lock_guard<std::mutex> lock(m_ScanMutex);
    return blind ? m_BlindScan : m_SpectrumScan;
}

KVAPI_RESULT DemodSvcClient::StartEvents()
{
    if (const KVAPI_RESULT r = CreateEventPipe(XpGetProcessId()); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = StartEventThread(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = RegisterEventPipe(m_EvPipeName, 0); r != KVAPI_OK) {
        // The thread may still be blocked in Accept, where it does not look at m_EvStop, so the
        // listener is cancelled before the thread is released.
        m_EvListener->Cancel();
        StopEventThread();
        return r;
    }
    // The thread sets this event after storing m_EvPipe, so a wait that it ends leaves the pipe
    // ready for the handler and scan requests.
    const KVAPI_RESULT waited =
        m_EvConnected ? m_EvConnected->WaitTimeout(kDemodEvConnectTimeoutMs) : KVAPI_E_INTERNAL;
    if (waited != KVAPI_OK) {
        m_EvListener->Cancel();
        StopEventThread();
        return waited;
    }
    return KVAPI_OK;
}

KVAPI_RESULT DemodSvcClient::CreateEventPipe(int processId)
{
    char serial[20] = {};
    XpInt64ToStr(static_cast<int64_t>(m_Serial), serial, sizeof serial);
    const int32_t number = g_DemodEventPipeCounter.fetch_add(1);
    // The counter keeps clients of one process apart even for the same serial and port: on port 2
    // in process 1234 the first two names end in _2_1234_0 and _2_1234_1.
    XpSnprintf(m_EvPipeName, sizeof m_EvPipeName, "KvapiDemodSvc_EvPipe_%s_%d_%d_%d", serial,
               m_Port, processId, number);
    m_EvListener = Xp::Instance().CreatePipeListener();
    if (!m_EvListener)
        return KVAPI_E_OUT_OF_MEM;
    return m_EvListener->Create(m_EvPipeName);
}

KVAPI_RESULT DemodSvcClient::StartEventThread()
{
    // Reset before the thread starts, or the flag left by an earlier StopEventThread would end the
    // new loop at once.
    m_EvStop = false;
    m_EvThread = Xp::Instance().CreateThread();
    if (!m_EvThread)
        return KVAPI_E_OUT_OF_MEM;
    const KVAPI_RESULT r = m_EvThread->Start(&DemodSvcClient::EventThread, this);
    if (r != KVAPI_OK)
        StopEventThread();
    return r;
}

void DemodSvcClient::StopEventThread()
{
    m_EvStop = true;
    if (m_EvThread) {
        m_EvThread->Release();
        m_EvThread.reset();
    }
}

void DemodSvcClient::EventThread(void* arg)
{
    auto* client = static_cast<DemodSvcClient*>(arg);
    IXpPipeConnection* accepted = nullptr;
    const KVAPI_RESULT r = client->m_EvListener->Accept(&accepted);
    std::unique_ptr<IXpPipeConnection> connection(accepted);
    if (r != KVAPI_OK || !connection)
        return;
    // The raw pointer is taken before the move, which leaves connection empty; m_EvConnection then
    // owns the object that m_EvPipe points to.
    client->m_EvPipe = connection.get();
    client->m_EvConnection = std::move(connection);
    if (client->m_EvConnected)
        client->m_EvConnected->Set();
    while (!client->m_EvStop)
        client->ReceiveEvent();
}

bool DemodSvcClient::ReceiveEvent()
{
    IXpPipeConnection* pipe = m_EvPipe.load();
    uint8_t header[2];
    if (const KVAPI_RESULT r = pipe->Read(header, sizeof header, kDemodEvLengthTimeoutMs);
        r != KVAPI_OK) {
        // A service that has gone answers at once: keep the loop's pace.
        if (r != KVAPI_E_TIMEOUT)
            XpSleep(kDemodEvLengthTimeoutMs);
        return false;
    }
    // Low byte first, not counting the prefix itself: bytes 48 00 (hex) announce a body of 72
    // bytes.
    const int length = header[0] | (header[1] << 8);
    if (length > kDemodEvMaxBody) {
        // The body is still unread, and its bytes would otherwise be taken for the next length.
        pipe->Flush();
        return false;
    }
    uint8_t body[kDemodEvMaxBody];
    if (length > 0 && pipe->Read(body, static_cast<size_t>(length), kDemodEvBodyTimeoutMs) != KVAPI_OK) {
        pipe->Flush();
        return false;
    }
    return DispatchEvent(body, length);
}

bool DemodSvcClient::DispatchEvent(const uint8_t* body, int length)
{
    if (body == nullptr || length < 24)
        return false;
    const uint32_t type = DemodEventField<uint32_t>(body, 0);
    // Loaded once, so the null test and the call use the same pointer even if RegisterEventHandler
    // changes it in between.
    IDemodEventHandler* handler = m_EvHandler.load();
    switch (type) {
    case 0:
        if (handler == nullptr || length != 40)
            return false;
        handler->OnType0Event(DemodEventField<uint64_t>(body, 24), DemodEventField<uint64_t>(body, 32));
        return true;
    case 1: {
        // 72 is the 24 bytes before the fields plus 8 + 4 + 12 + 8 + 4 + 12, which gives the
        // offsets 24, 32, 36, 48, 56 and 60 used below.
        if (handler == nullptr || length != 72)
            return false;
        uint8_t first[12];
        uint8_t second[12];
        std::memcpy(first, body + 36, sizeof first);
        std::memcpy(second, body + 60, sizeof second);
        handler->OnType1Event(DemodEventField<uint64_t>(body, 24), DemodEventField<int32_t>(body, 32),
                              first, DemodEventField<uint64_t>(body, 48),
                              DemodEventField<int32_t>(body, 56), second);
        return true;
    }
    case 2: {
        // Held until the callback returns, which is what ClearBlindScanCallback waits for. The
        // progress object lives on this stack, so its pointer is good only during the call.
        std::lock_guard<std::recursive_mutex> delivering(m_ScanDeliveryMutex);
        const ScanCallback scan = GetScanCallback(true);
        if (scan.callback == nullptr)
            return false;
        KvBlindScanProgress progress;
        progress.FromXml(DemodEventText(body, length));
        scan.callback(&progress, scan.opaque);
        return true;
    }
    case 3: {
        std::lock_guard<std::recursive_mutex> delivering(m_ScanDeliveryMutex);
        const ScanCallback scan = GetScanCallback(false);
        if (scan.callback == nullptr)
            return false;
        KvSpectrumScanProgress progress;
        progress.FromXml(DemodEventText(body, length));
        scan.callback(&progress, scan.opaque);
        return true;
    }
    case 4: {
        if (handler == nullptr)
            return false;
        const std::wstring text = DemodEventText(body, length);
        LnbStatus status;
        ReadXmlIntElement(text, L"MaxPower", &status.m_MaxPower);
        int extPower = 0;
        if (ReadXmlIntElement(text, L"ExtPower", &extPower) == KVAPI_OK)
            status.m_ExtPower = extPower != 0;
        ReadXmlIntElement(text, L"ErrorFlags", &status.m_ErrorFlags);
        handler->OnLnbStatus(status);
        return true;
    }
    default:
        return false;
    }
}

// Layout: the command at 0, 64 characters of 32 bits at 4 to 259, 4 zero bytes, and the mask at
// 264 to 271, so the buffer must hold at least 272 bytes.
void DemodSvcClient::BuildRegisterEventPipe(uint8_t* request, const char* name, uint64_t mask)
{
    std::memset(request, 0, kEventPipeRequestSize);
    std::memcpy(request, &kDemodCmdRegisterEventPipe, 4);
    wchar_t wide[64] = {};
    XpStrToWStr(wide, name, 64);
    wide[63] = 0;
    for (size_t i = 0; i < 64; i++) {
        const uint32_t unit = static_cast<uint32_t>(wide[i]);
        std::memcpy(request + 4 + 4 * i, &unit, 4);
    }
    std::memcpy(request + 264, &mask, 8);
}

KVAPI_RESULT DemodSvcClient::RegisterEventPipe(const char* name, uint64_t mask)
{
    uint8_t request[kEventPipeRequestSize];
    BuildRegisterEventPipe(request, name, mask);
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::RegisterEventHandler(IDemodEventHandler* handler, uint64_t mask)
{
    if (handler == nullptr)
        mask = 0;
    // Cleared before the mask changes, so the old handler is not picked for further events. The
    // new one is stored only once the service has accepted, and after a failure none is set.
    m_EvHandler = nullptr;
    if (m_EvPipe.load() == nullptr)
        return KVAPI_E_INTERNAL;
    if (const KVAPI_RESULT r = RegisterEventPipe(m_EvPipeName, mask); r > 4095)
        return r;
    m_EvHandler = handler;
    return KVAPI_OK;
}

} // namespace Kvapi
