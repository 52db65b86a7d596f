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
        Unterminated, // the reply's last word is not zero
        ResultOnly,   // the reply is cut to its first 8 bytes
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
    /// Result word the service answers the command with (fixed-layout replies keep
    /// their values).
    void SetResult(int32_t command, int32_t result);
    /// The answer of the next DiSEqC messages, and the count the reply claims for it.
    void SetDiseqcAnswer(const std::vector<uint8_t>& answer, int32_t claimedCount);
    /// The receiver's state as the requests left it.
    struct Receiver
    {
        int32_t control[4] = {0, 0, 0, 0}; // modulation type and its three extra words
        uint64_t tunedHz = 0;
        int32_t voltage = 0, tone = 0, burst = 0, option = 0, modeSwitch = 0;
        std::vector<uint8_t> lastDiseqc;
        std::vector<uint32_t> demodParsXml; // as the client sent it, in 32-bit units
    };
    Receiver State() const;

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
    std::vector<std::pair<int32_t, int32_t>> m_results;
    std::vector<uint8_t> m_diseqcAnswer;
    int32_t m_diseqcClaimed = 0;
    Receiver m_receiver;
};

} // namespace KvSim
