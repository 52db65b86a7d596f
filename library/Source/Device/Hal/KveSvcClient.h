// Client of the local network-device service: one fixed-size request and reply per
// command on the service's request pipe, and service events on an event pipe the client
// listens on and the service connects to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiEvents.h"
#include "KvapiResult.h"
#include "Xp/Ipc/PipeMessenger.h"

namespace Kvapi {

class IXpMutex;
class IXpPipeConnection;
class IXpPipeListener;

/// Every command but GetServiceVersion answers KVAPI_E_NOT_INITIALIZED until Open
/// succeeded. A command whose exchange fails, or whose reply is not exactly the command's
/// reply size, answers KVAPI_E_INTERNAL; a failed exchange reconnects the pipe, so the
/// next command can succeed. Otherwise the service's result word is returned. Port
/// arguments are port indices, -1 for the device.
class KveSvcClient : public PipeMessenger
{
public:
    /// Longest wait for the service to connect to the event pipe after registering it.
    static constexpr int EventConnectTimeoutMs = 1000;
    /// Poll step of WaitEvent, and so the delay of CancelEventWait.
    static constexpr int EventPollMs = 10;

    KveSvcClient();
    /// Talks over the given connection, which the client deletes.
    explicit KveSvcClient(IXpPipeConnection* connection);
    ~KveSvcClient() override;
    KveSvcClient(const KveSvcClient&) = delete;
    KveSvcClient& operator=(const KveSvcClient&) = delete;

    /// Connects and checks the service version; KVAPI_OK at once when connected.
    /// KVAPI_E_CONNECT_TO_SERVICE without a service, KVAPI_E_SERVICE_INCOMP for one of
    /// version 5.1.2 or lower (the pipe then stays connected, the client not).
    virtual KVAPI_RESULT Open();
    /// Stops events, sends the closing message and disconnects; always KVAPI_OK.
    virtual KVAPI_RESULT Close();
    virtual bool IsConnected() const { return m_Connected; }
    virtual KVAPI_RESULT CheckServiceVersion(int major, int minor, int bugfix, int build);

    /// Needs only the pipe connected by Open's first step.
    virtual KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* bugfix, int* build);
    /// The name has at most 49 characters (KVAPI_E_BUF_TOO_SMALL, nothing sent).
    virtual KVAPI_RESULT GetPropertyValue(const char* name, int typeNumber, int qualifier1,
                                          int qualifier2, int port, int64_t* value,
                                          int* value2, int* value3);
    /// *length: the capacity on entry, the text's length on return; the text is copied
    /// with its NUL only when it fits (else KVAPI_E_BUF_TOO_SMALL). A reply text without
    /// its NUL is KVAPI_E_INTERNAL.
    virtual KVAPI_RESULT GetPropertyStr(int typeNumber, int qualifier2, int qualifier1,
                                        const char* name, int port, char* text, int* length,
                                        int* value);
    /// Two buffers of 100 bytes.
    virtual KVAPI_RESULT GetDeviceListNames(char* mutexName, char* sharedMemName);
    virtual KVAPI_RESULT RefreshDeviceList();
    virtual KVAPI_RESULT AttachDemodPort(const uint8_t ip[4], int64_t serial, int port,
                                         int* channelId, int* attachId);
    virtual KVAPI_RESULT DetachDemodPort(int64_t serial, int port, int attachId);
    /// code 1 acquire, 2 release, 3 the third service code; others KVAPI_E_NOT_SUPPORTED.
    virtual KVAPI_RESULT ExclusiveAccess(int64_t serial, int port, int code, int attachId);
    virtual KVAPI_RESULT InvalidateVpdCache(int64_t serial);
    /// *length: the capacity on entry (0 = 256 bytes), the data length on return. A reply
    /// claiming more than 256 bytes is KVAPI_E_INTERNAL, nothing copied.
    virtual KVAPI_RESULT ReadVpdCache(int64_t serial, int section, const char* keyword,
                                      uint8_t* data, int* length);
    /// present: 1 when the device holds the item, 0 when it has none.
    virtual KVAPI_RESULT WriteVpdCache(int64_t serial, int section, uint8_t present,
                                       const char* keyword, const uint8_t* data, int length);

    /// A non-zero mask enables service events (or changes the mask); 0 stops them. When
    /// the service does not connect to the event pipe within the bound, KVAPI_E_TIMEOUT.
    virtual KVAPI_RESULT SetEventMask(uint32_t mask);
    /// One event: code out, args' category 3 and serial; other fields are left alone.
    virtual KVAPI_RESULT WaitEvent(uint32_t* event, KvEventArgs* args);
    /// A running WaitEvent returns within one poll, later ones at once, until events are
    /// enabled again.
    virtual KVAPI_RESULT CancelEventWait();

    /// Tests shorten the bound on the service's event connection.
    void SetEventConnectTimeout(int ms) { m_EventConnectTimeoutMs = ms; }
    /// Reads events from the given connection (owned) as if the service had connected it.
    void AdoptEventConnectionForTest(IXpPipeConnection* connection);

private:
    KVAPI_RESULT ConnectPipe();
    /// One request/reply pair under the transaction mutex; the reply is exactly
    /// `replySize` bytes, else KVAPI_E_INTERNAL. `reply` holds it on success.
    KVAPI_RESULT Transact(const uint8_t* request, uint32_t requestSize, uint32_t replySize,
                          uint8_t* reply);
    KVAPI_RESULT Register(uint32_t mask);
    void StopEvents();
    static void AcceptEntry(void* self);

    std::atomic<bool> m_Connected{false};
    std::unique_ptr<IXpMutex> m_TransMutex;
    std::atomic<bool> m_Stop{false};
    uint32_t m_EventMask = 0;
    char m_EventPipeName[64] = {};
    std::unique_ptr<IXpPipeConnection> m_EventConnection;
    std::unique_ptr<IXpPipeListener> m_EventListener;
    /// The event connection was cut by CancelEventWait and must be accepted anew.
    std::atomic<bool> m_EventConnectionDead{false};
    /// Filled by the accept thread.
    IXpPipeConnection* m_Accepted = nullptr;
    std::atomic<bool> m_AcceptDone{false};
    int m_EventConnectTimeoutMs = EventConnectTimeoutMs;
};

} // namespace Kvapi
