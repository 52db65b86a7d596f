/*
 * Talks to a local service over a request pipe, one request and reply at a time. Attach opens the
 * pipe, stores the port, serial and device type, opens and initialises the session, then starts
 * the event channel. Transact takes the lock, sends through Exchange and, on failure, reconnects
 * and reopens the session from that stored identity. Exchange itself takes no lock, so
 * OpenSession, CloseSession and Reconnect, which build on it, run with the lock already held.
 * Close ends a pending wait, closes the session under the lock and then stops the event side.
 */
#include "Device/Hal/DemodSvcClient.h"

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "Xml/XmlDocument.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int32_t kDemodCmdGetServiceVersion = 0;
constexpr int32_t kDemodCmdOpenSession = 1;
constexpr int32_t kDemodCmdCloseSession = 2;
constexpr int32_t kDemodCmdInitSession = 3;
constexpr int32_t kDemodCloseMarker = -1;

// Word 1, at byte offset 4, carries the service's result, and further values start at word 2. The
// caller checks the reply length first; memcpy avoids any demand on the buffer's alignment.
int32_t DemodReplyWord(const void* reply, int index)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(reply) + 4 * index, sizeof w);
    return w;
}

// Holds the transaction lock, when the client has one, for one scope.
class DemodTransLock
{
public:
    explicit DemodTransLock(IXpMutex* mutex)
        : m_mutex(mutex)
    {
        // There is no mutex before the first Connect or after Close, and the scope then runs
        // unlocked.
        if (m_mutex != nullptr)
            m_mutex->Lock();
    }
    ~DemodTransLock()
    {
        if (m_mutex != nullptr)
            m_mutex->Unlock();
    }
    DemodTransLock(const DemodTransLock&) = delete;
    DemodTransLock& operator=(const DemodTransLock&) = delete;

private:
    IXpMutex* m_mutex;
};

} // namespace

DemodSvcClient::DemodSvcClient()
    : m_EvConnected(Xp::Instance().CreateEvent())
{
    if (m_EvConnected)
        m_EvConnected->Create(false);
}

DemodSvcClient::DemodSvcClient(IXpPipeConnection* connection)
    : PipeMessenger(connection)
    , m_EvConnected(Xp::Instance().CreateEvent())
{
    if (m_EvConnected)
        m_EvConnected->Create(false);
}

DemodSvcClient::~DemodSvcClient()
{
    Close();
    if (m_EvConnected) {
        m_EvConnected->Close();
        m_EvConnected.reset();
    }
}

void DemodSvcClient::Close()
{
    m_EvHandler = nullptr;
    // A request waiting for a silent service on another thread gives up first, so that
    // the lock comes free.
    m_Closing = true;
    // m_Closing is set before the cancel, so a Transact that fails because of it sees the flag and
    // does not reconnect.
    PipeMessenger::Cancel();
    {
        // The inner scope releases the lock before the mutex itself is closed and deleted below.
        DemodTransLock lock(m_TransMutex.get());
        if (m_Closed)
            return;
        m_Closed = true;
        // Transfers work again for the closing messages.
        PipeMessenger::Reset();
        // A service that left a request unanswered is not waited for again.
        if (m_RequestGivenUp) {
            PipeMessenger::SendMessage(&kDemodCmdCloseSession, sizeof kDemodCmdCloseSession);
        } else {
            // The service is asked for no more events before the session ends.
            if (m_EvPipe.load() != nullptr) {
                uint8_t request[kEventPipeRequestSize];
                BuildRegisterEventPipe(request, m_EvPipeName, 0);
                void* reply = nullptr;
                int32_t length = 0;
                // Exchange is used rather than Transact, which would take the lock again and
                // refuses to send once m_Closing is set.
                Exchange(request, sizeof request, &reply, &length);
                std::free(reply);
            }
            CloseSession();
        }
        PipeMessenger::SendMessage(&kDemodCloseMarker, sizeof kDemodCloseMarker);
        PipeMessenger::Disconnect();
    }
    if (m_TransMutex) {
        m_TransMutex->Close();
        m_TransMutex.reset();
    }
    StopEvents();
}

void DemodSvcClient::StopEvents()
{
    if (m_EvListener)
        m_EvListener->Cancel();
    StopEventThread();
    if (m_EvConnection) {
        // Cleared before the connection it points at is deleted, so HasEventConnection does not
        // report a connection that is gone.
        m_EvPipe = nullptr;
        m_EvConnection->Disconnect();
        m_EvConnection.reset();
    }
    m_EvListener.reset();
}

KVAPI_RESULT DemodSvcClient::Connect()
{
    if (!PipeMessenger::Reset())
        return KVAPI_E_CONNECT_TO_SERVICE;
    // The mutex is made on the first call and kept for later ones. It is stored only once Create
    // has succeeded, so a failure leaves m_TransMutex null and the next call tries again.
    if (!m_TransMutex) {
        std::unique_ptr<IXpMutex> mutex(Xp::Instance().CreateMutex());
        if (!mutex)
            return KVAPI_E_OUT_OF_MEM;
        if (const KVAPI_RESULT r = mutex->Create(); r != KVAPI_OK)
            return r;
        m_TransMutex = std::move(mutex);
    }
    DemodTransLock lock(m_TransMutex.get());
    return PipeMessenger::Connect(RequestPipeName) ? KVAPI_OK : KVAPI_E_CONNECT_TO_SERVICE;
}

// The caller holds the lock, so that another thread's request cannot come between this one and its
// reply. Both outputs are cleared first, which lets callers free the reply whatever the outcome.
bool DemodSvcClient::Exchange(const void* request, int length, void** reply, int32_t* replyLength)
{
    *reply = nullptr;
    *replyLength = 0;
    if (!PipeMessenger::SendMessage(request, length))
        return false;
    return PipeMessenger::ReceiveMessage(reply, replyLength, m_ReplyTimeoutMs);
}

KVAPI_RESULT DemodSvcClient::OpenSession()
{
    // Layout: command at 0, four zero bytes, serial at 8, port at 16, device type at 20.
    uint8_t request[24] = {};
    std::memcpy(request, &kDemodCmdOpenSession, 4);
    std::memcpy(request + 8, &m_Serial, 8);
    std::memcpy(request + 16, &m_Port, 4);
    std::memcpy(request + 20, &m_DeviceType, 4);
    void* reply = nullptr;
    int32_t length = 0;
    KVAPI_RESULT result = KVAPI_E_CONNECT_TO_SERVICE;
    if (Exchange(request, sizeof request, &reply, &length) && length == 8)
        result = DemodReplyWord(reply, 1);
    std::free(reply);
    return result;
}

KVAPI_RESULT DemodSvcClient::InitSession()
{
    void* reply = nullptr;
    unsigned length = 0;
    KVAPI_RESULT result = KVAPI_E_CONNECT_TO_SERVICE;
    // Transact takes the lock itself, so this runs after Attach has released it.
    if (Transact(&kDemodCmdInitSession, sizeof kDemodCmdInitSession, &reply, &length) && length == 8)
        result = DemodReplyWord(reply, 1);
    std::free(reply);
    return result;
}

bool DemodSvcClient::CloseSession()
{
    void* reply = nullptr;
    int32_t length = 0;
    const bool closed = Exchange(&kDemodCmdCloseSession, sizeof kDemodCmdCloseSession, &reply, &length)
                        && length == 8 && DemodReplyWord(reply, 1) == 0;
    std::free(reply);
    return closed;
}

KVAPI_RESULT DemodSvcClient::Attach(int64_t serial, int port, int deviceType)
{
    // Results up to 4095 are not treated as errors here or after InitSession, whereas OpenSession
    // must return exactly KVAPI_OK.
    if (const KVAPI_RESULT r = Connect(); r > 4095)
        return r;
    // The service gets the port number plus one: port 0 is sent as 1. The identity is stored
    // before OpenSession because that builds its request from these fields, as does each later
    // Reconnect.
    m_Port = port + 1;
    m_Serial = static_cast<uint64_t>(serial);
    m_DeviceType = deviceType;
    {
        DemodTransLock lock(m_TransMutex.get());
        if (const KVAPI_RESULT r = OpenSession(); r != KVAPI_OK)
            return r;
    }
    if (const KVAPI_RESULT r = InitSession(); r > 4095)
        return r;
    return StartEvents();
}

// Called with the lock held. Results are ignored: if the service is still away, the next Transact
// fails too and tries again. OpenSession goes through Exchange, so a failure here cannot start
// another reconnection.
void DemodSvcClient::Reconnect()
{
    PipeMessenger::Disconnect();
    PipeMessenger::Connect(RequestPipeName);
    OpenSession();
}

bool DemodSvcClient::Transact(const void* request, int length, void** reply, unsigned* replyLength)
{
    *reply = nullptr;
    *replyLength = 0;
    DemodTransLock lock(m_TransMutex.get());
    // Tested under the lock, so a request that was waiting while Close ran is not sent afterwards.
    if (!m_Closing) {
        PipeMessenger::Flush();
        int32_t received = 0;
        if (Exchange(request, length, reply, &received)) {
            *replyLength = static_cast<unsigned>(received);
            return true;
        }
        // True only when the exchange failed while the client was closing. Close reads it under
        // the same lock and then sends its close command without waiting for a reply.
        m_RequestGivenUp = m_Closing.load();
    }
    // A client being closed is not reconnected.
    if (!m_Closing)
        Reconnect();
    return false;
}

KVAPI_RESULT DemodSvcClient::GetServiceVersion(int* major, int* minor, int* bugfix, int* build)
{
    void* reply = nullptr;
    unsigned length = 0;
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    // The reply is six words: the result in word 1 and the version in words 2 to 5. The outputs
    // are filled even when the result word is an error, and are left alone when the exchange fails
    // or the length differs.
    if (Transact(&kDemodCmdGetServiceVersion, sizeof kDemodCmdGetServiceVersion, &reply, &length)
        && length == 24) {
        *major = DemodReplyWord(reply, 2);
        *minor = DemodReplyWord(reply, 3);
        *bugfix = DemodReplyWord(reply, 4);
        *build = DemodReplyWord(reply, 5);
        result = DemodReplyWord(reply, 1);
    }
    std::free(reply);
    return result;
}

// Services up to 5.1.2 speak an older protocol; the build number does not count.
KVAPI_RESULT DemodSvcClient::CheckServiceVersion(int major, int minor, int revision, int)
{
    // Tuples compare from left to right, so 5.1.3 and 5.2.0 are accepted while 5.1.2 and 4.9.9 are
    // refused.
    return std::tuple(major, minor, revision) > std::tuple(5, 1, 2) ? KVAPI_OK
                                                                     : KVAPI_E_SERVICE_INCOMP;
}

KVAPI_RESULT DemodSvcClient::ReadXmlIntElement(const std::wstring& text, const std::wstring& name,
                                               int* value)
{
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocument(text);
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    // A missing or empty element falls through to ReleaseIndex with value unchanged, so the index
    // is released on these paths too.
    if (doc.FindElement(name.c_str())) {
        const std::wstring content = doc.GetElementText(doc.GetMainPos());
        if (!content.empty()) {
            *value = XpWStrToInt(content.c_str());
            result = KVAPI_OK;
        }
    }
    doc.ReleaseIndex();
    return result;
}

std::unique_ptr<IDemodSvcClient> NewDemodSvcClient()
{
    // The client comes back unconnected; the caller owns it and must call Attach before making
    // requests.
    return std::make_unique<DemodSvcClient>();
}

} // namespace Kvapi
