// Service events: the client listens on its event pipe, registers it with the service
// (command 3), and reads the event messages of the connection the service makes.
#include <cstring>

#include "Device/Hal/KveSvcClient.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Wire/KveSvcWire.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

// Body of the accept thread that SetEventMask starts. The connection is stored before the atomic
// done flag, so whoever sees the flag set also sees the pointer. A failed accept leaves null but
// still sets the flag, which ends the wait early.
void KveSvcClient::AcceptEntry(void* self)
{
    auto* client = static_cast<KveSvcClient*>(self);
    IXpPipeConnection* accepted = nullptr;
    if (client->m_EventListener->Accept(&accepted) != KVAPI_OK)
        accepted = nullptr;
    client->m_Accepted = accepted;
    client->m_AcceptDone = true;
}

// Sends the pipe name and mask to the service; a mask of 0 is how StopEvents switches events off.
KVAPI_RESULT KveSvcClient::Register(uint32_t mask)
{
    uint8_t request[264] = {};
    const int32_t command = KvWire::KveSvcRegisterEventPipe;
    std::memcpy(request, &command, 4);
    // Widens each character to 32 bits, through unsigned char so that bytes above 0x7F aren't
    // sign-extended. Stopping one short leaves a zero from the initialiser as terminator.
    for (size_t i = 0; i + 1 < KvWire::KveSvcReq::EvPipeNameChars && m_EventPipeName[i] != '\0'; i++) {
        const uint32_t c = static_cast<unsigned char>(m_EventPipeName[i]);
        std::memcpy(request + KvWire::KveSvcReq::EvPipeName + 4 * i, &c, 4);
    }
    std::memcpy(request + KvWire::KveSvcReq::EvMask, &mask, 4);
    uint8_t reply[8];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    int32_t result;
    std::memcpy(&result, reply + KvWire::KveSvcRep::Result, 4);
    return result;
}

// Mask 0 tears events down. With a live event connection a new mask only needs registering again.
// Otherwise an accept thread is started, the pipe is registered and the service's connection is
// awaited.
KVAPI_RESULT KveSvcClient::SetEventMask(uint32_t mask)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    if (mask == 0) {
        m_EventMask = 0;
        if (m_EventListener)
            m_Stop = true;
        StopEvents();
        return KVAPI_OK;
    }
    m_EventMask = mask;
    m_Stop = false;
    // A connection cut by CancelEventWait delivers nothing again: the service is asked
    // to connect anew.
    if (m_EventConnection && m_EventConnectionDead) {
        m_EventConnection->Disconnect();
        m_EventConnection.reset();
    }
    m_EventConnectionDead = false;
    KVAPI_RESULT created = KVAPI_OK;
    // The name holds the process id, which keeps the pipes of different processes apart. A failed
    // Create isn't returned here but kept in created, so that the shared cleanup below drops the
    // listener.
    if (!m_EventListener) {
        XpSnprintf(m_EventPipeName, sizeof m_EventPipeName, KvWire::KveSvcEventPipeFormat,
                   XpGetProcessId());
        m_EventListener = Xp::Instance().CreatePipeListener();
        if (!m_EventListener)
            return KVAPI_E_OUT_OF_MEM;
        created = m_EventListener->Create(m_EventPipeName);
    }
    if (m_EventConnection)
        return Register(mask);

    std::unique_ptr<IXpThread> thread(Xp::Instance().CreateThread());
    if (!thread)
        return KVAPI_E_OUT_OF_MEM;
    m_Accepted = nullptr;
    m_AcceptDone = false;
    KVAPI_RESULT result = created;
    bool started = false;
    if (result == KVAPI_OK) {
        // Started before Register, because the service may connect as soon as it learns the pipe's
        // name.
        result = thread->Start(&KveSvcClient::AcceptEntry, this);
        started = result == KVAPI_OK;
    }
    if (result == KVAPI_OK)
        result = Register(mask);
    if (result == KVAPI_OK) {
        // A service that acknowledged and never connects is not waited for without end.
        const uint32_t begin = XpGetTickCount();
        while (!m_AcceptDone
               && static_cast<int>(XpGetTickCount() - begin) < m_EventConnectTimeoutMs)
            XpSleep(2);
        if (!m_AcceptDone)
            result = KVAPI_E_TIMEOUT;
    }
    if (result != KVAPI_OK) {
        // A cancelled listener accepts nothing again; the next attempt makes a new one.
        m_EventListener->Cancel();
        // The accept thread uses the listener and writes m_Accepted, so it has to be finished
        // before either is touched below; this order relies on Release waiting for it.
        if (started)
            thread->Release();
        // A connection that arrived after the timeout is owned here and deleted on return, not
        // leaked.
        std::unique_ptr<IXpPipeConnection> late(m_Accepted);
        m_Accepted = nullptr;
        m_EventListener.reset();
        return result;
    }
    thread->Release();
    // The accept ended without a connection although the service acknowledged the registration.
    if (m_Accepted == nullptr) {
        m_EventListener->Cancel();
        m_EventListener.reset();
        return KVAPI_E_CONNECT_TO_SERVICE;
    }
    m_EventConnection.reset(m_Accepted);
    m_Accepted = nullptr;
    return KVAPI_OK;
}

// Cancels the listener first so that a pending accept ends, then asks the service to stop, then
// drops the connection. The request is skipped unless the client is connected, and its result is
// ignored, since the teardown goes on regardless.
void KveSvcClient::StopEvents()
{
    if (m_EventListener)
        m_EventListener->Cancel();
    if (m_Connected && m_EventConnection && m_TransMutex)
        Register(0);
    if (m_EventConnection) {
        m_EventConnection->Disconnect();
        m_EventConnection.reset();
    }
    m_EventConnectionDead = false;
    m_EventListener.reset();
    m_EventMask = 0;
}

KVAPI_RESULT KveSvcClient::WaitEvent(uint32_t* event, KvEventArgs* args)
{
    IXpPipeConnection* connection = m_EventConnection.get();
    if (connection == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    for (;;) {
        if (m_Stop || m_EventConnectionDead)
            return KVAPI_E_CANCELLED;
        uint8_t prefix[2];
        KVAPI_RESULT r = connection->Read(prefix, sizeof prefix, EventPollMs);
        // A timeout here is just one poll step, after which the flags are checked again. The wait
        // as a whole has no time limit.
        if (r == KVAPI_E_TIMEOUT)
            continue;
        if (r != KVAPI_OK)
            return r;
        // A read given up by CancelEventWait answers OK with nothing in it.
        if (m_Stop || m_EventConnectionDead)
            return KVAPI_E_CANCELLED;
        // The length prefix is little-endian: bytes 0x2C 0x01 mean 300. It must be checked against
        // the maximum before the body is read into the fixed array.
        const uint32_t length = prefix[0] | (static_cast<uint32_t>(prefix[1]) << 8);
        if (length > KvWire::KveSvcEventMaxMessage) {
            connection->Flush();
            continue;
        }
        uint8_t body[KvWire::KveSvcEventMaxMessage];
        r = connection->Read(body, length, PipeMessenger::BodyTimeoutMs);
        // Once a prefix has arrived its body is due, so a timeout is an error here and is returned
        // to the caller.
        if (r != KVAPI_OK) {
            connection->Flush();
            return r;
        }
        if (m_Stop || m_EventConnectionDead)
            return KVAPI_E_CANCELLED;
        if (length < 16)
            return KVAPI_E_INTERNAL;
        int32_t kind;
        std::memcpy(&kind, body, 4);
        // Messages of another kind or size are skipped and the wait goes on, whereas one under 16
        // bytes ends it with an error.
        if (kind != 0 || length != KvWire::KveSvcEventSize)
            continue;
        int64_t serial;
        uint32_t code;
        std::memcpy(&serial, body + KvWire::KveSvcEventSerial, 8);
        std::memcpy(&code, body + KvWire::KveSvcEventCode, 4);
        *event = code;
        args->m_Category = 3;
        args->m_Serial = serial;
        return KVAPI_OK;
    }
}

void KveSvcClient::AdoptEventConnectionForTest(IXpPipeConnection* connection)
{
    // Deletes any earlier connection. Clearing both flags lets WaitEvent read at once, even after
    // a cancel.
    m_EventConnection.reset(connection);
    m_EventConnectionDead = false;
    m_Stop = false;
}

KVAPI_RESULT KveSvcClient::CancelEventWait()
{
    // Both flags are set before CancelIo, so a reader woken by it finds them and answers cancelled
    // instead of parsing an empty read.
    m_Stop = true;
    // Cut from the waiting side: the connection is not closed under a running read.
    if (IXpPipeConnection* connection = m_EventConnection.get()) {
        m_EventConnectionDead = true;
        connection->CancelIo();
    }
    return KVAPI_OK;
}

} // namespace Kvapi
