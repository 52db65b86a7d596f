// A stand-in for the local demodulation service: listens on "DemodRecvPipe" in the
// current KVAPI_PIPES_PATH, serves every client connection on a thread of its own and
// records what it receives. Usable in process and, through kvdemodsvc, as a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Kvapi {
class IXpPipeConnection;
class IXpPipeListener;
} // namespace Kvapi

namespace KvSim {

class DemodServiceStandIn
{
public:
    /// What the service does with the next request of a given command.
    enum class Fault {
        ShortReply,   // the reply loses its last byte
        LongReply,    // the reply gains four zero bytes
        NoReply,      // no reply until the service stops
        DropConnection, // closes the connection instead of answering (a service exiting)
    };

    struct Request
    {
        int connection; // 0 for the first connection, counting up
        std::vector<uint8_t> body;
        int32_t Command() const;
    };

    DemodServiceStandIn();
    ~DemodServiceStandIn();
    DemodServiceStandIn(const DemodServiceStandIn&) = delete;
    DemodServiceStandIn& operator=(const DemodServiceStandIn&) = delete;

    /// Creates the request pipe and starts accepting; false when the pipe cannot be made.
    bool Start();
    /// Ends every connection and the listener; waits for the threads.
    void Stop();

    void SetVersion(int major, int minor, int bugfix, int build);
    /// Results the service answers OpenSession and InitSession with.
    void SetSessionResults(int32_t openResult, int32_t initResult);
    /// Applies the fault to the next request with that command word.
    void FailNext(int32_t command, Fault fault);

    /// Every message received so far, the close marker included.
    std::vector<Request> Requests() const;
    /// Commands received so far, in order.
    std::vector<int32_t> Commands() const;
    int Connections() const { return m_connections; }

private:
    void AcceptLoop();
    void Serve(Kvapi::IXpPipeConnection* connection, int id);
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& request);

    std::unique_ptr<Kvapi::IXpPipeListener> m_listener;
    std::thread m_acceptThread;
    std::vector<std::thread> m_sessionThreads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    int32_t m_version[4] = {5, 2, 0, 1};
    int32_t m_openResult = 0;
    int32_t m_initResult = 0;
    std::vector<std::pair<int32_t, Fault>> m_faults;
};

} // namespace KvSim
