// A stand-in for the local network-device service: listens on "KveRecvPipe" in the
// current KVAPI_PIPES_PATH, serves each client connection on a thread of its own, keeps a
// device list in System V shared memory under a named mutex, and sends events on the
// event pipes clients register. Usable in process and, through kvnetdevsvc, as a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rpc/KveDeviceInfo.h"

namespace Kvapi {
class IXpNamedMutex;
class IXpPipeConnection;
class IXpPipeListener;
class IXpSharedMem;
} // namespace Kvapi

namespace KvSim {

class NetDevServiceStandIn
{
public:
    /// What the service does with the next request of a given command.
    enum class Fault {
        ShortReply,      // the reply loses its last byte
        LongReply,       // the reply gains four zero bytes
        NoReply,         // no reply until the service stops
        DropConnection,  // closes the connection instead of answering (a service exiting)
        TextWithoutNul,  // command 7: the text fills its 96 bytes
        DataAbove256,    // command 9: the reply claims 257 bytes
        NoEventConnect,  // command 3: acknowledged, the event pipe never connected
    };

    struct Request
    {
        int connection;  // 0 for the first connection, counting up
        std::vector<uint8_t> body;
        int32_t Command() const;
    };

    NetDevServiceStandIn();
    ~NetDevServiceStandIn();
    NetDevServiceStandIn(const NetDevServiceStandIn&) = delete;
    NetDevServiceStandIn& operator=(const NetDevServiceStandIn&) = delete;

    /// Makes the device list and the request pipe and starts accepting; false when
    /// either cannot be made.
    bool Start();
    /// Ends every connection, the listener and the list; waits for the threads.
    void Stop();

    void SetVersion(int major, int minor, int bugfix, int build);
    /// Result word of every later reply to that command.
    void SetResult(int32_t command, int32_t result);
    void FailNext(int32_t command, Fault fault);
    /// Answers of commands 1 and 7 for a property name.
    void SetProperty(const std::string& name, int64_t value, int32_t value2, int32_t value3);
    void SetPropertyStr(const std::string& name, const std::string& text, int32_t value);
    /// A value of one port (index from 0) that wins over the name's own.
    void SetPortProperty(const std::string& name, int port, int64_t value);
    /// A value for devices of one type (port -1: the device's), which wins over the values
    /// above; once a type has one, each "CAP_" name it was not given is 0 for it.
    void SetTypeProperty(int32_t type, const std::string& name, int port, int64_t value);

    /// Writes the entries into the shared list (at most 512) and sets the count to theirs.
    void SetDevices(const std::vector<Kvapi::KveDeviceInfo>& devices);
    /// Raw header fields, for readers that must not trust them.
    void SetListCount(int32_t count);
    void SetListVersion(uint32_t version);
    /// Takes the list's named mutex (true when taken) and keeps it until UnlockList.
    bool LockList();
    void UnlockList();

    /// An event to every live event connection; false when there is none.
    bool SendEvent(int64_t serial, uint32_t code);
    /// A raw message with its 16-bit length prefix (which may differ from the body's).
    bool SendEventMessage(const std::vector<uint8_t>& body, uint16_t prefix);
    /// Waits (bounded) until some client's event pipe is connected.
    bool WaitEventConnection(int timeoutMs) const;

    std::vector<Request> Requests() const;
    std::vector<int32_t> Commands() const;
    int Connections() const { return m_connections; }
    /// VPD items written and not invalidated, by (serial, section, keyword).
    struct VpdItem
    {
        std::vector<uint8_t> data;
        uint8_t present = 0;
    };
    bool FindVpd(int64_t serial, int32_t section, const std::string& keyword, VpdItem* item) const;
    /// Names the service reports for the list (mutex first).
    std::string ListMutexName() const;
    std::string ListShmName() const;

private:
    struct Session;
    void AcceptLoop();
    void Serve(Kvapi::IXpPipeConnection* connection, int id);
    std::vector<uint8_t> Answer(Session& session, const std::vector<uint8_t>& request,
                                bool* connectEvents);
    void ConnectEvents(Session& session);

    std::unique_ptr<Kvapi::IXpPipeListener> m_listener;
    std::unique_ptr<Kvapi::IXpNamedMutex> m_listMutex;
    std::unique_ptr<Kvapi::IXpSharedMem> m_listMem;
    uint8_t* m_list = nullptr;
    std::string m_listName;
    std::thread m_acceptThread;
    std::vector<std::thread> m_sessionThreads;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_accepting{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    // Held while an event connection is being made, so an event sent meanwhile waits for it.
    std::mutex m_connectMutex;
    std::vector<Request> m_requests;
    int32_t m_version[4] = {5, 2, 0, 1};
    std::vector<std::pair<int32_t, Fault>> m_faults;
    std::map<int32_t, int32_t> m_results;
    struct Property
    {
        int64_t value = 0;
        int32_t value2 = 0, value3 = 0;
        std::string text;
        int32_t strValue = 0;
    };
    std::map<std::string, Property> m_properties;
    std::map<int32_t, std::map<std::string, int64_t>> m_typeProperties;  // "name#port" (port from 1, 0 the device)
    std::map<std::string, VpdItem> m_vpd;
    int32_t m_nextAttachId = 1;
    // Event connections of the live sessions, guarded by m_mutex.
    std::vector<std::shared_ptr<Kvapi::IXpPipeConnection>> m_eventConnections;
};

} // namespace KvSim
