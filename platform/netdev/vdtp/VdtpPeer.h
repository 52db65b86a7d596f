// The data side of the stand-in network device: one Vdtp endpoint per port, on a loopback
// address of the test's choosing. Network faults (loss, duplication, reordering, delay)
// come from the peer itself, drawn from a seeded generator, so runs repeat without a
// network namespace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace KvNetDev {

struct VdtpFaults
{
    double m_Loss = 0;       // first transmissions that never arrive
    double m_Duplicate = 0;  // packets that arrive twice
    double m_Reorder = 0;    // packets overtaken by the next ones
    int m_DelayMs = 0;       // random extra delay, 0..m_DelayMs
    uint32_t m_Seed = 1;
};

/// Extended-header fields the device reports.
struct VdtpDeviceStatus
{
    uint16_t m_StatusBits = 0;
    uint16_t m_ErrorWord = 0;
    int32_t m_TsRate = 0;
    uint32_t m_AuxWord = 0;
};

/// Common part: the bound socket, the host's address and a send queue with faults.
class VdtpPeerBase
{
public:
    VdtpPeerBase(const uint8_t* ip, int udpPort);
    virtual ~VdtpPeerBase();
    VdtpPeerBase(const VdtpPeerBase&) = delete;
    VdtpPeerBase& operator=(const VdtpPeerBase&) = delete;

    /// False when the address could not be bound.
    bool Ok() const { return m_fd >= 0; }
    /// Where the device sends: what the host passes with its IP parameters.
    void SetHost(const uint8_t* ip, int port);
    void SetFaults(const VdtpFaults& faults);
    /// A silent device neither sends nor answers.
    void SetSilent(bool silent) { m_silent = silent; }
    /// Sends a datagram as it is, past the faults.
    void SendRaw(const uint8_t* data, size_t length);
    /// Arrival times (ms, the kernel's receive stamps) of the host's keep-alives.
    std::vector<int64_t> KeepAliveTimes();

    /// Sequence numbers the loss fault dropped.
    std::set<uint16_t> Lost();

protected:
    enum class FaultMode { kNone, kNoLoss, kAll };
    /// A packet for the send queue, delayed, duplicated and lost as the mode allows.
    void Queue(std::vector<uint8_t> packet, int64_t dueUs, FaultMode mode);
    virtual void OnDatagram(const uint8_t* data, size_t length) = 0;
    void StartThreads();
    void StopThreads();
    static int64_t NowUs();
    uint32_t TimeStamp() const;
    std::vector<uint8_t> Header(uint8_t type0, uint8_t type1, uint16_t length, uint16_t seq,
                                bool extended, int32_t fifoLoad, const VdtpDeviceStatus& st) const;
    bool Draw(double p);

    int m_fd = -1;
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    sockaddr_in m_host{};
    bool m_hostSet = false;
    VdtpFaults m_faults;
    std::mt19937 m_rng{1};
    std::multimap<int64_t, std::vector<uint8_t>> m_queue;
    std::vector<int64_t> m_keepAlives;
    std::set<uint16_t> m_lost;
    int64_t m_startUs;

private:
    void ReceiveLoop();
    void SendLoop();
    std::thread m_receiver;
    std::thread m_sender;
};

/// The device's side of an input port (UDP 6999 + port number): sends a stream.
class VdtpInputPeer : public VdtpPeerBase
{
public:
    VdtpInputPeer(const uint8_t* ip, int portNumber);
    ~VdtpInputPeer() override;

    void SetStatus(const VdtpDeviceStatus& status);
    /// This number is lost and its retransmission refused.
    void NeverResend(uint16_t seqNum);
    /// Sends the stream in 1024-byte data packets (a tail is padded with 0xFF), paced at the
    /// given rate, numbered on from the last stream (from 1 at first); returns at once.
    void Stream(const std::vector<uint8_t>& ts, int packetsPerSecond);
    /// Waits until every packet of the stream has left.
    bool WaitSent(int timeoutMs);
    /// A status packet: extended header, no payload.
    void SendStatus();
    /// Retransmission requests per sequence number.
    std::map<uint16_t, int> Requests();
    /// For every request, the time from the packet's planned departure to the request (us).
    std::vector<int64_t> RequestDelaysUs();

protected:
    void OnDatagram(const uint8_t* data, size_t length) override;

private:
    VdtpDeviceStatus m_status;
    std::set<uint16_t> m_neverResend;
    std::map<uint16_t, std::vector<uint8_t>> m_sent;
    std::map<uint16_t, int> m_requests;
    std::map<uint16_t, int64_t> m_dueUs;
    std::vector<int64_t> m_requestDelaysUs;
    int64_t m_lastDueUs = 0;
    uint16_t m_nextSeq = 1;
    bool m_clean = true;
};

/// The device's side of an output port (UDP 7099 + port number): takes packets into a
/// FIFO drained at the TS rate, reports its status and asks for missing packets.
class VdtpOutputPeer : public VdtpPeerBase
{
public:
    VdtpOutputPeer(const uint8_t* ip, int portNumber);
    ~VdtpOutputPeer() override;

    /// Drain rate of the FIFO; 0 drains at once.
    void SetDrainRate(int bps) { m_drainBps = bps; }
    /// A held FIFO keeps what it takes and drains nothing (a device not sending).
    void SetHeld(bool held) { m_held = held; }
    /// Where the drained stream goes, one payload at a time, instead of Stream(); called on
    /// the drain thread, with no lock of the peer held.
    void SetSink(std::function<void(const uint8_t* payload, size_t length)> sink);
    /// Forgets what the FIFO holds and takes the next packet's number as the first (a host
    /// that attached again or cleared its FIFO numbers from 1).
    void Reset();
    /// Interval of the status packets; 0 sends none.
    void SetStatusInterval(int ms) { m_statusMs = ms; }
    /// Bits and error word of the status packets.
    void SetStatus(uint16_t statusBits, uint16_t errorWord);
    /// Incoming first transmissions dropped as lost (seeded); requested again.
    void SetIncomingLoss(double loss) { m_incomingLoss = loss; }
    /// Asks for a packet; answers come as retransmitted copies.
    void Request(uint16_t seqNum);
    /// A status packet now, with the given values.
    void SendStatus(uint16_t seqNum, int32_t fifoLoad, uint16_t statusBits);
    /// The drained stream, in order.
    std::vector<uint8_t> Stream();
    size_t StreamSize();
    int Retransmitted();
    int Requested();

protected:
    void OnDatagram(const uint8_t* data, size_t length) override;

private:
    void DrainLoop();
    std::atomic<int> m_drainBps{0};
    std::atomic<bool> m_held{false};
    std::function<void(const uint8_t*, size_t)> m_sink;
    bool m_resync = false;
    std::atomic<int> m_statusMs{10};
    std::atomic<double> m_incomingLoss{0};
    uint16_t m_statusBits = 0;
    uint16_t m_errorWord = 0;
    std::map<uint16_t, std::vector<uint8_t>> m_fifo;  // by sequence number
    std::set<uint16_t> m_asked;
    uint16_t m_next = 1;   // next number to drain
    uint16_t m_highest = 0;  // highest number received
    bool m_any = false;
    std::vector<uint8_t> m_stream;
    int m_retransmitted = 0;
    int m_requested = 0;
    std::thread m_drainer;
};

} // namespace KvNetDev
