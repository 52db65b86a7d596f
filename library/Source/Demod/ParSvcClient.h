// The client of the local parameter service: a proxy attached to one port of a device,
// which lists parameter groups and descriptors and reads and writes values. Every
// failure is thrown as Service::Exc.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Demod/ParSvcBodies.h"
#include "Xp/Ipc/PipeMessenger.h"

namespace Kvapi {
class KvDevice;
}

namespace Kvapi::Service {

/// The connection to the service, one request at a time under its lock.
class SrvcsClient : public PipeMessenger
{
public:
    static constexpr const char* PipeName = "ServicesPipe";

    SrvcsClient() = default;

    /// Opens the pipe and checks the service's version (code 17 below major 4).
    void Connect();
    using PipeMessenger::Connect;
    void OpenPipe();
    /// Sends the end word and closes the pipe.
    void Disconnect() override;
    void SendEnd();
    void CheckVersion(int32_t major);

    /// A request and its reply, whose block the caller frees; `replyLength` in holds the
    /// length expected (-1: any). Code 18 when the pipe fails, after it was reconnected.
    void Exchange(const void* request, int32_t length, void** reply, int32_t* replyLength);
    /// A request of `command` with the text; returns the reply's text.
    std::wstring Transact(int32_t command, const std::wstring& text);

    void GetVersion(int32_t* major, int32_t* minor, int32_t* bugFix, int32_t* build);
    void Attach(const KvDevice& device, int port, int serviceType, bool exclusive);
    void Detach();
    std::vector<std::string> GetParGroups();
    std::vector<ParDesc> GetParDescs(const std::string& group);
    ParValue GetParVal(int32_t parId);
    void SetParVal(int32_t parId, const ParValue& value);
    std::vector<ParIdVal> GetParVals(const std::vector<int32_t>& parIds);
    void SetParVals(const std::vector<ParIdVal>& values);
    void Request10();

    /// Ends a request waiting on another thread (code 18) and lets later exchanges fail
    /// at once; the detach request then goes out without waiting for its reply.
    void Abort();
    /// Bound on the wait for a reply's header, -1 (the default) for none.
    void SetReplyTimeout(int ms) { m_ReplyTimeoutMs = ms; }
    int32_t Id() const { return m_Id; }

private:
    bool m_Connected = false;
    std::mutex m_Lock;
    int32_t m_Id = -1;
    std::atomic<int> m_ReplyTimeoutMs{-1};
    std::atomic<bool> m_Aborted{false};
};

class Proxy
{
public:
    Proxy() = default;
    /// Detaches; a failing detach does not leave the destructor.
    virtual ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    /// `port` counts from 1.
    void Attach(const KvDevice& device, int port, int serviceType, bool exclusive);
    /// May be called while a request of another thread waits for a silent service: that
    /// request ends with code 18 first.
    void Detach();
    std::vector<std::string> GetParGroups();
    std::vector<ParDesc> GetParDescs(const std::string& group);
    ParValue GetParVal(int parId);
    void SetParVal(int parId, ParValue value);
    std::vector<ParIdVal> GetParVals(const std::vector<int>& parIds);
    void SetParVals(const std::vector<ParIdVal>& values);
    void Request10();

    /// Bound on the wait for each reply, for clients made from now on (-1: none).
    void SetReplyTimeout(int ms) { m_ReplyTimeoutMs = ms; }
    bool IsAttached() const { return m_pClient != nullptr; }

private:
    SrvcsClient& Client();
    template <class F>
    auto Forward(F&& request);

    std::unique_ptr<SrvcsClient> m_pClient;
    std::atomic<int> m_InFlight{0};
    int m_ReplyTimeoutMs = -1;
};

/// The id of the first descriptor named `name`; code 10 when there is none.
int32_t FindParIdByName(const std::vector<ParDesc>& descs, const std::string& name);

} // namespace Kvapi::Service
