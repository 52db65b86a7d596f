// A stand-in for the local demodulation service: listens on "DemodRecvPipe" in the
// current KVAPI_PIPES_PATH, serves every client connection on a thread of its own and
// records what it receives. Usable in process and, through kvdemodsvc, as a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
        NoEventConnection, // registers the event pipe but never connects to it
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
    /// A device port as a session names it: serial number and 1-based port number.
    struct PortId
    {
        uint64_t serial = 0;
        int32_t port = 0;
        auto operator<=>(const PortId&) const = default;
    };
    /// The receiver model of one port, as the requests left it. A port gets one from the
    /// defaults when a session opens it and starts from them again at InitSession unless
    /// another session holds it; closing the last session drops it. A connection lost
    /// without CloseSession keeps it for the client, which reopens the same session.
    struct Receiver
    {
        int32_t control[4] = {0, 0, 0, 0}; // modulation type and its three extra words
        uint64_t tunedHz = 0;
        int32_t voltage = 0, tone = 0, burst = 0, option = 0, modeSwitch = 0;
        std::vector<uint8_t> lastDiseqc;
        std::vector<uint32_t> demodParsXml; // as the client sent it, in 32-bit units
        int64_t tunerHz = 0;
        int64_t iqSampleRate = 0; // named by the last tuner set-up or tuning that gave one
        int32_t tunerId = 0, antPower = 0, equaliser = 0, streamId = 0, enable = 0;
        int32_t lnbEnable = 0, lnbPower = 0;
        int32_t lnbMaxPower = 0, lnbExtPower = 0, lnbErrorFlags = 0;
        int32_t errorStat[2] = {0, 0};
        int32_t parameterBlock[9] = {};
        // The tuner's settings in use: the parameter-block reply gives them for the words
        // the client left to the service (-1); -1 here echoes the word.
        int32_t tunerInUse[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        std::map<int32_t, int32_t> attributes; // by attribute id, 4 to 7 set at start
        std::vector<std::pair<int32_t, int32_t>> constellation;
        std::map<int32_t, std::wstring> statistics; // "kvstat" element by statistic id
        std::wstring streamSelections;            // "strselpar" elements
        std::wstring c2Sel, t2Sel, s2Sel;         // the last selection elements set
        std::wstring lastText;                    // text of the last text request
        int32_t frontEndRate = 0;
        std::string eventPipe;                    // as registered last
        uint64_t eventMask = 0;
    };
    /// The model of the port whose session opened last; while that port has none, the
    /// defaults.
    Receiver State() const;
    /// The model of the port; none while the service holds no state for it.
    std::optional<Receiver> State(const PortId& port) const;
    /// Changes the defaults and every port's model under the service's lock.
    template <class F>
    void Update(F&& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_defaults);
        for (auto& p : m_ports)
            change(p.second.rx);
    }
    /// Changes one port's model; false while the service holds no state for it.
    template <class F>
    bool Update(const PortId& port, F&& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_ports.find(port);
        if (it == m_ports.end())
            return false;
        change(it->second.rx);
        return true;
    }
    /// Called after every request of a session, on the session's thread, with its port and
    /// the port's model as the request left it.
    using Observer = std::function<void(const PortId&, const Receiver&)>;
    void SetObserver(Observer observer);
    /// Replaces the text the service answers the command with (result word, then the
    /// text in 32-bit units and a zero word).
    void SetTextReply(int32_t command, int32_t result, const std::wstring& text);

    /// Whether the service has connected to an event pipe (the one registered last, or
    /// the named one).
    bool EventConnected() const;
    bool EventConnected(const std::string& pipe) const;
    /// Sends one event message (16-bit length, then the body) on the event pipe connected
    /// last, or on the named one; false without that connection.
    bool SendEventBody(const std::vector<uint8_t>& body);
    bool SendEventBody(const std::string& pipe, const std::vector<uint8_t>& body);
    /// A body of the type with bytes 4 to 23 zero and the payload after them.
    static std::vector<uint8_t> EventBody(uint32_t type, const std::vector<uint8_t>& payload);
    /// The same with a text payload in 32-bit units and a zero word.
    static std::vector<uint8_t> EventText(uint32_t type, const std::wstring& text);
    /// Raw bytes on the event pipe connected last, for malformed messages.
    bool SendEventBytes(const std::vector<uint8_t>& bytes);

    /// Applies the fault to the next request with that command word.
    void FailNext(int32_t command, Fault fault);

    /// Every message received so far, the close marker included.
    std::vector<Request> Requests() const;
    /// Commands received so far, in order.
    std::vector<int32_t> Commands() const;
    int Connections() const { return m_connections; }

private:
    struct PortState
    {
        Receiver rx;
        int sessions = 0;                    // open on live connections
        std::vector<std::string> eventPipes; // connected for clients of the port
    };

    void AcceptLoop();
    void Serve(Kvapi::IXpPipeConnection* connection, int id);
    // The reply to the request on a connection whose session is `session` (none before
    // OpenSession); session commands move it.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& request, std::optional<PortId>& session,
                                std::vector<std::string>& dropped);
    std::vector<uint8_t> AnswerText(int32_t command, int32_t result, const std::wstring& text);
    // Ends the connection's session; the last one closed drops the port and names its event
    // pipes in `dropped`. Called with m_mutex held.
    void EndSession(std::optional<PortId>& session, bool closed, std::vector<std::string>& dropped);
    void ConnectEvents(const std::string& name);
    void DisconnectEvents(const std::vector<std::string>& pipes);
    // A message on the event pipe: 16-bit length, then the body.
    static std::vector<uint8_t> EventMessage(const std::vector<uint8_t>& body);
    // Writes on the named pipe, or on the one connected last when `pipe` is null.
    bool WriteEvent(const std::string* pipe, const std::vector<uint8_t>& bytes);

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
    Receiver m_defaults;
    std::map<PortId, PortState> m_ports;
    std::optional<PortId> m_lastPort;
    std::map<int32_t, std::pair<int32_t, std::wstring>> m_textReplies;
    Observer m_observer;
    bool m_noEventConnection = false;
    mutable std::mutex m_eventMutex;
    std::map<std::string, std::unique_ptr<Kvapi::IXpPipeConnection>> m_eventPipes; // by name
    std::string m_lastEventPipe; // connected last
};

} // namespace KvSim
