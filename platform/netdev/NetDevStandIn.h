// Stand-in for a network device: the device, debug and manufacturing services (and the
// channel services) on ports 8000 and 8001 of one loopback address 127.0.0.N, served by
// the toolkit's server side from the library's own schema. Keeps the device's state, logs
// every request and answers per-operation scripts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KvSim {

/// What the device does with the next requests of one operation ("KvDev:GetDisplayName").
struct NetDevScript
{
    int times = -1;             ///< requests it applies to; -1 for all
    bool setResult = false;     ///< answer with this "KvapiResult"
    uint32_t result = 0;
    std::string body;           ///< raw content of SOAP-ENV:Body in place of the answer
    std::string header;         ///< raw content of a SOAP-ENV:Header added to the answer
    std::string envelope;       ///< the whole raw answer document
    int stallMs = 0;            ///< wait this long, then drop the connection
    bool drop = false;          ///< close without an answer

    static NetDevScript Result(uint32_t r);
    static NetDevScript Body(std::string xml);
    /// A SOAP 1.2 fault whose code value is the given qualified name ("" for none);
    /// prefix "f" is bound to foreignNs when given.
    static NetDevScript Fault(const std::string& code, const std::string& foreignNs = "");
};

struct NetDevRequest
{
    int port = 0;
    std::string op;    ///< qualified request element, e.g. "KvDev:Attach"
    std::string http;  ///< request line and headers
    std::string xml;   ///< the document as received
};

/// One channel the channel services attached.
struct NetDevChannel
{
    bool input = true;
    int port = 0;  ///< counted from 1
    bool probeOnly = false;
    int fifoLoad = 0;
    int fifoSize = 0;
    int maxFifoSize = 0x100000;
    int flags = 0;
    int latched = 0;
    int control = 0;  ///< receive or transmit control
    int mode = 0;     ///< receive mode, or transmit packet mode
    int stuffMode = 0;
    int polarity = 0;
    int tsRate = 0;
    int byteCount = 0;
    int led = 0;
    int resets = 0;
    int lastResetMode = -1;
    int fifoClears = 0;
    int connParams[3] = {};
    bool hasIpPars = false;
    uint8_t ip[4] = {};
    uint16_t udpPort = 0;
    uint8_t srcIp[4] = {};
    uint16_t srcPort = 0;
    int32_t ipWords[8] = {};  ///< time-to-live to flags
    int status[6] = {};       ///< packet size, NumInv, clock, ASI lock, rate OK, ASI inverted
};

/// A statistic the receiver knows, by the device's code.
struct NetDevStat
{
    int valueType = 3;  ///< 1 bool, 2 double, 3 int
    uint32_t result = 0;
    bool b = false;
    double d = 0;
    int i = 0;
};

struct NetDevTransmitter
{
    int64_t freqHz = 0;
    int modType = 0;
    int symbolRate = 0;
};

struct NetDevState
{
    // identity
    int64_t serial = 4711000123;
    int32_t typeNumber = 8120;
    int32_t firmwareVersion = 3;
    int32_t firmwareVariant = 1;
    uint8_t mac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x07};
    int32_t opMode = 1;
    int32_t servicePort = 8000;
    uint32_t deviceId = 0x1001;
    bool attached = false;
    std::string displayName = "kvnet";
    int refClkCnt = 123456;
    int refClkFreq = 54000000;
    int led = 0;
    int flashes = 0;
    std::map<int, std::pair<int, int>> ioConfig;     ///< port: code, extra
    std::map<int, std::string> i2c;                  ///< chip address: bytes to read
    std::map<int, std::string> i2cWritten;
    std::map<std::string, std::string> vpd;          ///< keyword: item
    std::map<uint32_t, uint32_t> registers;
    // manufacturing
    uint32_t manufId = 0x5A17;
    bool manufAttached = false;
    uint32_t manufNextCounter = 0;
    int refusedTokens = 0;
    uint32_t application = 2;
    std::map<std::string, std::string> manufVpd;
    std::string rawVpd = std::string(256, '\0');
    std::string firmware;
    uint32_t lastTestCmd = 0;
    // channel services
    int inputPorts = 4;   ///< ports 1..inputPorts take input channels
    int outputPorts = 2;  ///< and 1..outputPorts output channels
    /// When not empty, in place of the counts: per port from 1 the channels it takes,
    /// 'i' input, 'o' output, '-' none.
    std::string portDirections;
    uint32_t nextChannelId = 0x200;
    std::map<uint32_t, NetDevChannel> channels;
    // receiver model, shared by the input channels
    int64_t tunerFreqHz = 0;
    int demod[4] = {-1, 0, 0, 0};  ///< modulation type, three extra parameters
    int fLock = 1, rLock = 1, mer = 312;
    int rfLevel[2] = {-412, -398};  ///< channel, narrow band
    std::map<int, NetDevStat> stats;
    std::vector<std::pair<int, int>> points;
    int pointsExtra = 0;       ///< the device answers this many points more than asked
    int statisticsShort = 0;   ///< and this many statistic records fewer
    std::vector<NetDevTransmitter> transmitters;  ///< BlindScan finds those in its range
    bool lnbOn = false, lnbTone = false;
    uint32_t lnbLevel = 0;
    std::vector<uint32_t> bursts;
    std::string diseqcSent;
    std::string diseqcReply;
    int antPower = 0;
    std::map<int, int> errorStatMode;  ///< modulation type: mode
};

class NetDevStandIn
{
public:
    NetDevStandIn();
    ~NetDevStandIn();
    NetDevStandIn(const NetDevStandIn&) = delete;
    NetDevStandIn& operator=(const NetDevStandIn&) = delete;

    /// Binds ports 8000 and 8001 of 127.0.0.N; N = 0 picks a free one from the process id
    /// (tests run in parallel processes). False when nothing could be bound.
    bool Start(int n = 0);
    void Stop();

    const uint8_t* Ip() const { return m_ip; }
    std::string Address() const;
    std::string Endpoint(int port) const;

    void SetScript(const std::string& op, NetDevScript script);
    void ClearScripts();
    std::vector<NetDevRequest> Requests();
    void ClearRequests();
    /// The device's state under its lock.
    void WithState(const std::function<void(NetDevState&)>& f);
    /// Told after each request that attached, changed or detached a channel (attached
    /// false: the channel as it was), on the serving thread, before the answer goes out
    /// and with no lock of the device held. Set before Start.
    using ChannelObserver = std::function<void(uint32_t id, const NetDevChannel& channel, bool attached)>;
    void SetChannelObserver(ChannelObserver observer) { m_observer = std::move(observer); }

    // Reached from the generated service functions.
    struct Exchange;
    bool TakeScript(const std::string& op, NetDevScript& out);
    std::mutex& StateLock() { return m_stateLock; }
    NetDevState& State() { return m_state; }
    void Log(NetDevRequest request);
    bool Stopping() const { return m_stop; }
    const ChannelObserver& Observer() const { return m_observer; }

private:
    void Serve(int port, void* ctx);

    uint8_t m_ip[4] = {127, 0, 0, 0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::vector<void*> m_contexts;
    std::mutex m_lock;  // scripts and log
    std::map<std::string, NetDevScript> m_scripts;
    std::vector<NetDevRequest> m_log;
    std::mutex m_stateLock;
    NetDevState m_state;
    ChannelObserver m_observer;
};

} // namespace KvSim
