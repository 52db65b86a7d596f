/*
 * Plays the device end of a UDP packet stream. A receive thread hands datagrams to OnDatagram,
 * while outgoing packets pass through Queue into m_queue, ordered by due time, and a send thread
 * stamps and sends them; SendRaw alone bypasses that queue. The input side stores what it numbers
 * so that it can answer requests for lost packets; the output side collects packets by number,
 * asks for gaps and drains them in order on a third thread. m_mutex guards the queue, fault and
 * stream state they share. SetHost must come first, since packets due before it are dropped.
 */
#include "VdtpPeer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Network/VdtpWire.h"

namespace KvNetDev {

namespace W = Kvapi::VdtpWire;

namespace {

// A quarter of the 65536 sequence numbers, so an old copy is erased long before its number comes
// round again.
constexpr uint16_t kKeptPackets = 16384;

void PeerPutBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PeerPutBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

} // namespace

// A failed socket or bind leaves m_fd at -1; Ok() then reports false and StartThreads starts
// nothing. ip points at four bytes in network order.
VdtpPeerBase::VdtpPeerBase(const uint8_t* ip, int udpPort) : m_startUs(NowUs())
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // Arrival stamps from the kernel: a receive thread run late must not move them.
    const int stamp = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &stamp, sizeof stamp);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(udpPort));
    std::memcpy(&a.sin_addr, ip, 4);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
}

// The threads use m_fd, so they must end before it is closed.
VdtpPeerBase::~VdtpPeerBase()
{
    StopThreads();
    if (m_fd >= 0)
        close(m_fd);
}

int64_t VdtpPeerBase::NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ticks since construction, cut to 32 bits, so the value wraps. The ratio is an integer division.
uint32_t VdtpPeerBase::TimeStamp() const
{
    return static_cast<uint32_t>((NowUs() - m_startUs) * (W::kTimeStampHz / 1000000));
}

void VdtpPeerBase::SetHost(const uint8_t* ip, int port)
{
    std::lock_guard lock(m_mutex);
    m_host = {};
    m_host.sin_family = AF_INET;
    m_host.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&m_host.sin_addr, ip, 4);
    m_hostSet = true;
}

void VdtpPeerBase::SetFaults(const VdtpFaults& faults)
{
    std::lock_guard lock(m_mutex);
    m_faults = faults;
    m_rng.seed(faults.m_Seed);
}

// Needs m_mutex held, as the threads share m_rng. A probability of 0 uses up no random number, so
// switching a fault on shifts the draws after it.
bool VdtpPeerBase::Draw(double p)
{
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
}

std::set<uint16_t> VdtpPeerBase::Lost()
{
    std::lock_guard lock(m_mutex);
    return m_lost;
}

std::vector<int64_t> VdtpPeerBase::KeepAliveTimes()
{
    std::lock_guard lock(m_mutex);
    return m_keepAlives;
}

// Builds the header only; length is written as given, not measured. Numbers are big-endian except
// the two status words in bytes 16 to 19: status bits 0x1234 go out as 34 12.
std::vector<uint8_t> VdtpPeerBase::Header(uint8_t type0, uint8_t type1, uint16_t length,
                                          uint16_t seq, bool extended, int32_t fifoLoad,
                                          const VdtpDeviceStatus& st) const
{
    std::vector<uint8_t> p(extended ? W::kExtendedHeaderSize : W::kBasicHeaderSize, 0);
    p[0] = static_cast<uint8_t>(type0 | (extended ? W::kTypeExtended : 0));
    p[1] = type1;
    PeerPutBe16(&p[2], length);
    PeerPutBe16(&p[4], seq);
    if (extended) {
        PeerPutBe32(&p[8], TimeStamp());
        PeerPutBe32(&p[12], static_cast<uint32_t>(fifoLoad));
        p[16] = static_cast<uint8_t>(st.m_StatusBits);  // little-endian words
        p[17] = static_cast<uint8_t>(st.m_StatusBits >> 8);
        p[18] = static_cast<uint8_t>(st.m_ErrorWord);
        p[19] = static_cast<uint8_t>(st.m_ErrorWord >> 8);
        PeerPutBe32(&p[20], static_cast<uint32_t>(st.m_TsRate));
        PeerPutBe32(&p[24], st.m_AuxWord);
    }
    return p;
}

// kNone queues the packet as given, kNoLoss may delay or double it, and kAll may also lose it.
// Loss is drawn first, and a lost packet takes no further draws.
void VdtpPeerBase::Queue(std::vector<uint8_t> packet, int64_t dueUs, FaultMode mode)
{
    // Called with m_mutex held.
    if (mode == FaultMode::kNone) {
        m_queue.emplace(dueUs, std::move(packet));
        m_wake.notify_all();
        return;
    }
    if (mode == FaultMode::kAll && Draw(m_faults.m_Loss)) {
        m_lost.insert(static_cast<uint16_t>(packet[4] << 8 | packet[5]));
        return;
    }
    // At 1000 packets a second, a reordered packet due at 1000 us moves to 3000 us, behind the one
    // due at 2000 us.
    int64_t due = dueUs;
    if (Draw(m_faults.m_Reorder))
        due += 2000;  // the next packets overtake it
    if (m_faults.m_DelayMs > 0)
        due += std::uniform_int_distribution<int64_t>(0, m_faults.m_DelayMs * 1000)(m_rng);
    if (Draw(m_faults.m_Duplicate))
        m_queue.emplace(due + 500, packet);
    m_queue.emplace(due, std::move(packet));
    m_wake.notify_all();
}

void VdtpPeerBase::SendRaw(const uint8_t* data, size_t length)
{
    std::lock_guard lock(m_mutex);
    if (m_hostSet)
        sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&m_host), sizeof m_host);
}

// Called from the derived constructors, because the receive thread calls OnDatagram, which is pure
// virtual until the derived object exists.
void VdtpPeerBase::StartThreads()
{
    if (m_fd < 0)
        return;
    m_receiver = std::thread([this] { ReceiveLoop(); });
    m_sender = std::thread([this] { SendLoop(); });
}

// May be called repeatedly, as a joined thread is no longer joinable. Derived destructors call it
// first, or the receive thread could call OnDatagram on a half-destroyed object. The caller must
// not hold m_mutex.
void VdtpPeerBase::StopThreads()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_receiver.joinable())
        m_receiver.join();
    if (m_sender.joinable())
        m_sender.join();
}

void VdtpPeerBase::ReceiveLoop()
{
    uint8_t buf[2048];
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        iovec io{buf, sizeof buf};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timeval))];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // Read before m_silent is tested, so a silent peer empties its socket and does not answer
        // old datagrams later.
        const ssize_t n = recvmsg(m_fd, &m, 0);
        if (n < W::kBasicHeaderSize || m_silent)
            continue;
        if ((buf[0] & W::kTypeKeepAlive) != 0) {
            // Both sources give wall-clock time, not comparable with NowUs(). 12 s and 345678 us
            // become 12345 ms.
            timeval arrival{};
            const cmsghdr* c = CMSG_FIRSTHDR(&m);
            if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP)
                std::memcpy(&arrival, CMSG_DATA(c), sizeof arrival);
            else
                gettimeofday(&arrival, nullptr);
            std::lock_guard lock(m_mutex);
            m_keepAlives.push_back(int64_t(arrival.tv_sec) * 1000 + arrival.tv_usec / 1000);
            continue;
        }
        OnDatagram(buf, static_cast<size_t>(n));
    }
}

// Holds m_mutex except while waiting, even across sendto, so an empty queue seen under the lock
// means the last packet has been dealt with. WaitSent relies on this.
void VdtpPeerBase::SendLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_queue.empty()) {
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        const int64_t now = NowUs();
        // A multimap keeps equal keys in insertion order, so packets with the same due time leave
        // as queued.
        auto first = m_queue.begin();
        if (first->first > now) {
            m_wake.wait_for(lock, std::chrono::microseconds(std::min<int64_t>(first->first - now, 20000)));
            continue;
        }
        std::vector<uint8_t> packet = std::move(first->second);
        m_queue.erase(first);
        // Dropped, not held back: packets due in this state are not sent later.
        if (m_silent || !m_hostSet)
            continue;
        // Time stamps are taken as the packet leaves.
        if ((packet[0] & W::kTypeExtended) != 0)
            PeerPutBe32(&packet[8], TimeStamp());
        sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&m_host),
               sizeof m_host);
    }
}

VdtpInputPeer::VdtpInputPeer(const uint8_t* ip, int portNumber)
    : VdtpPeerBase(ip, W::kInputPortBase + portNumber)
{
    StartThreads();
}

VdtpInputPeer::~VdtpInputPeer()
{
    StopThreads();
}

void VdtpInputPeer::SetStatus(const VdtpDeviceStatus& status)
{
    std::lock_guard lock(m_mutex);
    m_status = status;
}

// Call it before Stream to withhold the packet itself; afterwards it only stops the answers to
// requests.
void VdtpInputPeer::NeverResend(uint16_t seqNum)
{
    std::lock_guard lock(m_mutex);
    m_neverResend.insert(seqNum);
}

// Queues the whole stream under one lock. 2500 bytes make three packets, the last with 452 bytes
// of data and 572 of padding.
void VdtpInputPeer::Stream(const std::vector<uint8_t>& ts, int packetsPerSecond)
{
    std::lock_guard lock(m_mutex);
    // 3000 a second gives 333 us; above a million the interval is 0 and the packets fall due
    // together.
    const int64_t interval = 1000000 / std::max(packetsPerSecond, 1);
    // Starts in the slot after the previous stream if that is still ahead, so the two do not
    // interleave.
    int64_t due = std::max(NowUs(), m_lastDueUs);
    uint16_t seq = m_nextSeq;
    for (size_t at = 0; at < ts.size(); at += W::kPayloadSize, ++seq, due += interval) {
        std::vector<uint8_t> p = Header(W::kTypePayload, 0, W::kPayloadSize, seq, true, 0, m_status);
        const size_t n = std::min<size_t>(W::kPayloadSize, ts.size() - at);
        p.insert(p.end(), ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + n));
        p.resize(W::kExtendedHeaderSize + W::kPayloadSize, 0xFF);
        // Copied, since p is moved into the queue below. Numbers in m_neverResend are stored too,
        // and use up their time slot.
        m_sent[seq] = p;
        m_dueUs[seq] = due;
        // A device keeps so many packets for retransmission; a long stream must not grow it.
        m_sent.erase(static_cast<uint16_t>(seq - kKeptPackets));
        // The subtraction wraps with the number type: 20000 drops 3616.
        m_dueUs.erase(static_cast<uint16_t>(seq - kKeptPackets));
        // The stream's first packet goes out clean, so that the host starts at number 1.
        if (m_neverResend.count(seq) == 0)
            Queue(std::move(p), due, m_clean ? FaultMode::kNone : FaultMode::kAll);
        m_clean = false;
    }
    m_nextSeq = seq;
    m_lastDueUs = due;
}

// Polls every 2 ms with the lock released, as the sender needs it to empty the queue. Status
// packets and answers in the queue are waited for too. Returns false on timeout.
bool VdtpInputPeer::WaitSent(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(m_mutex);
    while (!m_queue.empty()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
    return true;
}

void VdtpInputPeer::SendStatus()
{
    std::lock_guard lock(m_mutex);
    Queue(Header(0, 0, 0, 0, true, 0, m_status), NowUs(), FaultMode::kNoLoss);
}

std::vector<int64_t> VdtpInputPeer::RequestDelaysUs()
{
    std::lock_guard lock(m_mutex);
    return m_requestDelaysUs;
}

std::map<uint16_t, int> VdtpInputPeer::Requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Requests for unknown or refused numbers are counted too. The delay runs from the planned time,
// before any fault delay was added.
void VdtpInputPeer::OnDatagram(const uint8_t* data, size_t length)
{
    if ((data[0] & W::kTypeRequest) == 0 || length != W::kBasicHeaderSize)
        return;
    const uint16_t seq = static_cast<uint16_t>(data[4] << 8 | data[5]);
    std::lock_guard lock(m_mutex);
    ++m_requests[seq];
    if (auto due = m_dueUs.find(seq); due != m_dueUs.end())
        m_requestDelaysUs.push_back(NowUs() - due->second);
    auto it = m_sent.find(seq);
    if (it == m_sent.end() || m_neverResend.count(seq) != 0)
        return;
    // The stored packet stays unmarked and can be sent again; the answer may be delayed or
    // doubled, but not lost.
    std::vector<uint8_t> again = it->second;
    again[1] = W::kTypeRetransmitted;
    Queue(std::move(again), NowUs(), FaultMode::kNoLoss);
}

VdtpOutputPeer::VdtpOutputPeer(const uint8_t* ip, int portNumber)
    : VdtpPeerBase(ip, W::kOutputPortBase + portNumber)
{
    StartThreads();
    if (m_fd >= 0)
        m_drainer = std::thread([this] { DrainLoop(); });
}

VdtpOutputPeer::~VdtpOutputPeer()
{
    // Sets m_stop, which DrainLoop reads too; joining the drain thread before this would wait for
    // ever.
    StopThreads();
    if (m_drainer.joinable())
        m_drainer.join();
}

void VdtpOutputPeer::SetStatus(uint16_t statusBits, uint16_t errorWord)
{
    std::lock_guard lock(m_mutex);
    m_statusBits = statusBits;
    m_errorWord = errorWord;
}

void VdtpOutputPeer::SetSink(std::function<void(const uint8_t* payload, size_t length)> sink)
{
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

// The drained stream and the counters stay. m_next changes only when OnDatagram sees the next
// first transmission.
void VdtpOutputPeer::Reset()
{
    std::lock_guard lock(m_mutex);
    m_fifo.clear();
    m_asked.clear();
    m_any = false;
    m_highest = 0;
    m_resync = true;
}

void VdtpOutputPeer::Request(uint16_t seqNum)
{
    std::lock_guard lock(m_mutex);
    VdtpDeviceStatus st{m_statusBits, m_errorWord, 0, 0};
    Queue(Header(W::kTypeRequest, 0, 0, seqNum, true, 0, st), NowUs(), FaultMode::kNoLoss);
}

void VdtpOutputPeer::SendStatus(uint16_t seqNum, int32_t fifoLoad, uint16_t statusBits)
{
    std::lock_guard lock(m_mutex);
    VdtpDeviceStatus st{statusBits, 0, 0, 0};
    Queue(Header(0, 0, 0, seqNum, true, fifoLoad, st), NowUs(), FaultMode::kNoLoss);
}

std::vector<uint8_t> VdtpOutputPeer::Stream()
{
    std::lock_guard lock(m_mutex);
    return m_stream;
}

size_t VdtpOutputPeer::StreamSize()
{
    std::lock_guard lock(m_mutex);
    return m_stream.size();
}

int VdtpOutputPeer::Retransmitted()
{
    std::lock_guard lock(m_mutex);
    return m_retransmitted;
}

int VdtpOutputPeer::Requested()
{
    std::lock_guard lock(m_mutex);
    return m_requested;
}

void VdtpOutputPeer::OnDatagram(const uint8_t* data, size_t length)
{
    if ((data[0] & W::kTypePayload) == 0 || (data[0] & W::kTypeExtended) != 0
        || length != W::kBasicHeaderSize + W::kPayloadSize)
        return;
    const uint16_t seq = static_cast<uint16_t>(data[4] << 8 | data[5]);
    const bool again = (data[1] & W::kTypeRetransmitted) != 0;
    std::lock_guard lock(m_mutex);
    // Counted before the range test below, so late copies count too. Simulated loss spares them.
    if (again)
        ++m_retransmitted;
    else if (m_incomingLoss > 0 && Draw(m_incomingLoss))
        return;
    // A retransmitted copy may belong to the numbering before Reset(), so it must not set the new
    // start.
    if (m_resync && !again) {
        m_next = seq;
        m_resync = false;
    }
    // Numbers behind the drain point are old copies.
    if (static_cast<int16_t>(static_cast<uint16_t>(seq - m_next)) < 0)
        return;
    m_fifo[seq].assign(data + W::kBasicHeaderSize, data + length);
    // The signed 16-bit difference orders numbers across the wrap: 2 against 65534 gives 4, newer;
    // 65534 against 2 gives -4, older. A late packet leaves m_highest alone.
    if (!m_any || static_cast<int16_t>(static_cast<uint16_t>(seq - m_highest)) > 0) {
        // Ask once for every number skipped.
        const uint16_t from = m_any ? static_cast<uint16_t>(m_highest + 1) : m_next;
        // With 5 the highest so far, 8 asks for 6 and 7. If the very first packet is 3, m_next is
        // still 1, so 1 and 2 are asked for.
        for (uint16_t s = from; s != seq; ++s) {
            if (m_fifo.count(s) == 0 && m_asked.insert(s).second) {
                ++m_requested;
                VdtpDeviceStatus st{m_statusBits, m_errorWord, 0, 0};
                Queue(Header(W::kTypeRequest, 0, 0, s, true, 0, st), NowUs(), FaultMode::kNoLoss);
            }
        }
        m_highest = seq;
        m_any = true;
    }
}

void VdtpOutputPeer::DrainLoop()
{
    int64_t last = NowUs();
    int64_t lastStatus = last;
    double budget = 0;
    std::vector<std::vector<uint8_t>> drained;
    while (!m_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t now = NowUs();
        std::unique_lock lock(m_mutex);
        const int bps = m_drainBps;
        // Earns bytes for the time that really passed, so a late wake-up does not slow the drain:
        // 8192000 bit/s earn 1024 bytes, one payload, in 1 ms.
        budget = bps == 0 ? 1e18 : std::min(budget + (now - last) * 1e-6 * bps / 8, 1e9);
        last = now;
        // Looks up m_next afresh each time, so draining stops at a gap until the missing number
        // arrives.
        for (auto it = m_fifo.find(m_next); !m_held && it != m_fifo.end() && budget >= W::kPayloadSize;
             it = m_fifo.find(m_next)) {
            if (m_sink)
                drained.push_back(std::move(it->second));
            else
                m_stream.insert(m_stream.end(), it->second.begin(), it->second.end());
            m_fifo.erase(it);
            // Lets the number be asked for again once the numbering has wrapped.
            m_asked.erase(m_next);
            ++m_next;
            budget -= W::kPayloadSize;
        }
        // No credit leaves a held or unlimited spell, or the next limited one would begin with a
        // burst.
        if (bps == 0 || m_held)
            budget = 0;
        if (!drained.empty()) {
            // Copied under the lock, so SetSink may replace m_sink during the calls. drained fills
            // only while m_sink is set, under this same lock, so the copy is callable.
            const auto sink = m_sink;
            lock.unlock();
            for (const auto& payload : drained)
                sink(payload.data(), payload.size());
            drained.clear();
            lock.lock();
        }
        const int every = m_statusMs;
        if (every > 0 && now - lastStatus >= every * 1000 && m_hostSet) {
            lastStatus = now;
            // The last number held in order, and the bytes held up to it.
            uint16_t last = static_cast<uint16_t>(m_next - 1);
            // With m_next at 5 and 5, 6 and 8 held, the packet reports number 6 and a load of 2048
            // bytes.
            int32_t load = 0;
            while (m_fifo.count(static_cast<uint16_t>(last + 1)) != 0) {
                ++last;
                load += W::kPayloadSize;
            }
            VdtpDeviceStatus st{m_statusBits, m_errorWord, 0, 0};
            Queue(Header(0, 0, 0, last, true, load, st), now, FaultMode::kNoLoss);
        }
    }
}

} // namespace KvNetDev
