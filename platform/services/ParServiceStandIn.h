// A stand-in for the local parameter service: listens on "ServicesPipe" in the current
// KVAPI_PIPES_PATH, serves each connection on a thread of its own, keeps parameter groups,
// descriptors and values, and records what it receives. Usable in process and, through
// kvparsvc, as a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Demod/ParSvcBodies.h"

namespace Kvapi {
class IXpPipeConnection;
class IXpPipeListener;
} // namespace Kvapi

namespace KvSim {

class ParServiceStandIn
{
public:
    enum class Fault {
        Status,        // the reply carries the status word set with FailNext
        Unterminated,  // the reply's last word is not zero
        NoText,        // the reply is the two header words alone
        DropConnection, // closes the connection instead of answering
        NoReply,       // no reply until the service stops
    };

    struct Request
    {
        int connection;
        int32_t command;
        std::wstring text; // empty for the end word
        size_t length;     // bytes of the message
    };

    ParServiceStandIn();
    ~ParServiceStandIn();
    ParServiceStandIn(const ParServiceStandIn&) = delete;
    ParServiceStandIn& operator=(const ParServiceStandIn&) = delete;

    bool Start();
    void Stop();

    /// The "Major" attribute of the version reply, as text (e.g. "0x4").
    void SetMajor(const std::wstring& major);
    void SetGroup(const std::string& name, const std::vector<Kvapi::Service::ParDesc>& descs);
    void SetValue(int32_t parId, const Kvapi::Service::ParValue& value);
    Kvapi::Service::ParValue Value(int32_t parId) const;
    /// Applies the fault to the next request with that command code.
    void FailNext(int32_t command, Fault fault, int32_t status = 0);

    std::vector<Request> Requests() const;
    int Connections() const { return m_connections; }

private:
    void AcceptLoop();
    void Serve(Kvapi::IXpPipeConnection* connection, int id);
    std::wstring Answer(int32_t command, const std::wstring& text, int32_t* status);

    std::unique_ptr<Kvapi::IXpPipeListener> m_listener;
    std::thread m_acceptThread;
    std::vector<std::thread> m_sessionThreads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::wstring m_major = L"4";
    std::vector<std::pair<std::string, std::vector<Kvapi::Service::ParDesc>>> m_groups;
    std::map<int32_t, Kvapi::Service::ParValue> m_values;
    struct Pending
    {
        int32_t command;
        Fault fault;
        int32_t status;
    };
    std::vector<Pending> m_faults;
    int32_t m_nextId = 100;
};

} // namespace KvSim
