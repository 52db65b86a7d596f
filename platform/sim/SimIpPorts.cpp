/*
 * Carries the IP ports of simulated cards over loopback UDP sockets. The two build functions read
 * a port's keys, add its network adapter and attach it to the one wire the IP ports of its card
 * share; a callback from the card side later starts the wire's thread. Each round the thread sends
 * the frames that are due, matches its receiving sockets to the card's current inputs and hands in
 * what arrived, holding back one datagram per input while the card has no room. Mutexes guard the
 * port and block maps, while sockets and pacing state belong to the thread alone.
 */
#include "sim/SimIpPorts.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Device/Core/Device.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimNetAdapters.h"
#include "sim/SimNwBlock.h"
#include "sim/SimNwRecord.h"
#include "sim/SimPcieCard.h"

namespace KvSim {

namespace {

using Clock = std::chrono::steady_clock;
using Address = std::array<uint8_t, 4>;

// The second byte of the ports' default addresses (127.20.<card>.<port>) and the fourth
// of their MAC addresses.
constexpr uint8_t kPcieFamilyByte = 20;
constexpr uint8_t kKvaFamilyByte = 21;
// The network blocks of the ports, clear of the DMA, ASI and SDI blocks.
constexpr uint32_t PcieNwBlockId(int port) { return 0x7000u + uint32_t(port); }
// Pipe ids serve as receiver keys for the whole card, so the ranges of its ports must not overlap:
// port 0 starts at 0x70000001, port 1 at 0x70010001.
constexpr int32_t PcieFirstPipeId(int port) { return 0x70000001 + port * 0x10000; }
constexpr int kMaxIpPort = 255;
// Frames a transmit pipe may have taken ahead of their time: the ring keeps the rest, so
// that the program's writes wait for the card as on a real one.
constexpr size_t kTxAhead = 64;
constexpr uint32_t kTxTake = 64 * 1024;
// 4 MiB per input, where datagrams queue while the thread is busy or the card has no room.
constexpr int kRxBuffer = 4 << 20;

std::string Text(const Address& a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

bool IsMulticast(const Address& a) { return (a[0] & 0xF0) == 0xE0; }

// The address bytes are in network order already and are copied as they are; the port comes in
// host order and is swapped.
sockaddr_in Inet(const Address& a, uint16_t port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    std::memcpy(&s.sin_addr, a.data(), 4);
    return s;
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Owns one descriptor, or none at -1. A move leaves the source at -1, so a descriptor is closed
// once; declaring the moves also rules out copies.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int Get() const { return m_fd; }
    void Reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Non-blocking, so that no socket call holds up the wire's thread. SO_REUSEADDR lets several
// sockets bind the same address and port, such as two inputs on one multicast group.
Fd UdpSocket()
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    if (s.Get() >= 0)
        ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return s;
}

// A descriptor of -1 fails here too, so callers need no separate check after UdpSocket().
bool Bind(const Fd& s, const Address& a, uint16_t port)
{
    const sockaddr_in at = Inet(a, port);
    return ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

// --- the wire ----------------------------------------------------------------------------

// The IP ports of one card on the loopback network: a thread of its own (started when a
// program first uses them) sends what the card's outputs send and hands what arrives at
// the inputs' UDP ports to the card.
class SimIpWire
{
public:
    virtual ~SimIpWire() = default;
    SimIpWire() = default;
    SimIpWire(const SimIpWire&) = delete;
    SimIpWire& operator=(const SimIpWire&) = delete;

    void AddPort(int port, const Address& address)
    {
        std::lock_guard lock(m_mutex);
        m_ports[port] = address;
    }
    // The exchange lets only the first caller make the thread, so repeated calls are fine. The
    // derived object must be complete by then, because Run() calls its overrides.
    void Start()
    {
        if (!m_started.exchange(true))
            m_thread = std::thread([this] { Run(); });
    }

protected:
    /// A UDP port an input of the card receives at: the port's address or a group.
    struct Endpoint
    {
        int64_t m_key = 0;  // the card's channel or pipe
        int m_port = 0;
        Address m_address{};
        uint16_t m_udpPort = 0;
        // Follow() compares whole endpoints: a new address or UDP port under the same key opens a
        // new socket.
        bool operator==(const Endpoint&) const = default;
    };
    /// A datagram on its way into the card, and how far it got.
    struct Arrival
    {
        SimUdpDatagram m_datagram;
        std::vector<uint8_t> m_bytes;  // what the card takes, once prepared
        bool m_prepared = false;
        size_t m_done = 0;
    };

    /// The derived class calls it from its destructor: the thread uses its members.
    void Stop()
    {
        m_stop = true;
        // Not joinable when no program ever started the wire.
        if (m_thread.joinable())
            m_thread.join();
    }
    // Returns a copy, so the caller can use the address after the lock is released.
    std::optional<Address> PortAddress(int port) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_ports.find(port);
        return it == m_ports.end() ? std::nullopt : std::optional<Address>(it->second);
    }

    // Run() calls Transmit, then Endpoints, then Deliver for each datagram, all on the wire's
    // thread. The base holds no lock during these calls; each override takes the locks of its own
    // card or blocks.
    virtual void Transmit(Clock::time_point now) = 0;
    virtual std::vector<Endpoint> Endpoints() = 0;
    /// True when the datagram is done with (taken, or dropped as a card drops it); false
    /// when the card has no room for it yet.
    virtual bool Deliver(const Endpoint& endpoint, Arrival& arrival) = 0;

    /// Sends a datagram the port's output sent, from its source address and port.
    void Send(int port, const SimUdpDatagram& d)
    {
        const std::optional<Address> own = PortAddress(port);
        if (!own)
            return;
        const std::pair<Address, uint16_t> from{d.m_src, d.m_srcPort};
        auto it = m_senders.find(from);
        if (it == m_senders.end()) {
            // Bounds the number of open sockets: the 65th distinct source closes the 64 kept so
            // far and starts the cache again.
            if (m_senders.size() >= 64)
                m_senders.clear();
            Fd s = UdpSocket();
            // The frame's own source when the host has it, else the port's address.
            if (!Bind(s, d.m_src, d.m_srcPort) && !Bind(s, d.m_src, 0) && !Bind(s, *own, 0)) {
                // Nothing is stored for this source, so its next frame tries the three binds
                // again, while Warn() prints the same message only once.
                Warn("cannot send from " + Text(d.m_src) + ": " + std::strerror(errno));
                return;
            }
            it = m_senders.emplace(from, std::move(s)).first;
        }
        const int fd = it->second.Get();
        // Sockets are keyed by source alone, so two ports may share one, and the TTL comes from
        // the frame; hence these options are set again for each datagram. The port's own address
        // names the outgoing interface, and loop lets receivers on this host get the datagram.
        if (IsMulticast(d.m_dst)) {
            in_addr via;
            std::memcpy(&via, own->data(), 4);
            const unsigned char ttl = d.m_ttl, loop = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        }
        const sockaddr_in to = Inet(d.m_dst, d.m_dstPort);
        // A datagram nobody takes is lost, as on a network.
        ::sendto(fd, d.m_payload.data(), d.m_payload.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

private:
    // One input's socket, closed at -1 when it could not be set up, and at most one datagram the
    // card had no room for. While that one waits the socket is not read, so later ones queue
    // behind it in the kernel.
    struct Receiver
    {
        Endpoint m_endpoint;
        Fd m_socket;
        std::optional<Arrival> m_waiting;
    };

    // The thread can meet the same failure every round, so each distinct text is printed once.
    void Warn(const std::string& what)
    {
        if (m_warned.insert(what).second)
            std::fprintf(stderr, "kvsim: IP port: %s\n", what.c_str());
    }

    void Run()
    {
        while (!m_stop) {
            Transmit(Clock::now());
            Follow(Endpoints());
            // While a datagram waits for room, or no socket is open, the round ends in a plain
            // sleep, after which delivery is tried again. Otherwise poll() ends the round as soon
            // as something arrives.
            const bool waiting = Receive();
            std::vector<pollfd> fds;
            for (const auto& [key, r] : m_receivers)
                if (!r.m_waiting && r.m_socket.Get() >= 0)
                    fds.push_back({r.m_socket.Get(), POLLIN, 0});
            // A millisecond at most: the outputs' frames are due at their times.
            if (waiting || fds.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                ::poll(fds.data(), fds.size(), 1);
        }
    }

    // Opens a socket per endpoint, closes those of endpoints gone.
    void Follow(const std::vector<Endpoint>& endpoints)
    {
        std::set<int64_t> keys;
        for (const Endpoint& e : endpoints) {
            keys.insert(e.m_key);
            auto it = m_receivers.find(e.m_key);
            // An unchanged endpoint keeps its entry, including one whose socket failed, so a
            // failure does not reopen a socket every round. It is tried again when the endpoint
            // changes, or goes and comes back.
            if (it != m_receivers.end() && it->second.m_endpoint == e)
                continue;
            const std::optional<Address> own = PortAddress(e.m_port);
            if (!own)
                continue;
            Receiver r{e, UdpSocket(), std::nullopt};
            // SO_RCVBUFFORCE may exceed the system's limit but needs a privilege; without it
            // SO_RCVBUF gets as much as the limit allows.
            if (::setsockopt(r.m_socket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &kRxBuffer, sizeof kRxBuffer) != 0)
                ::setsockopt(r.m_socket.Get(), SOL_SOCKET, SO_RCVBUF, &kRxBuffer, sizeof kRxBuffer);
            bool ok = Bind(r.m_socket, e.m_address, e.m_udpPort);
            if (ok && IsMulticast(e.m_address)) {
                // Binding to the group only filters by address. The membership makes the kernel
                // deliver the group's traffic, here on the interface that has the port's own
                // address.
                ip_mreq join{};
                std::memcpy(&join.imr_multiaddr, e.m_address.data(), 4);
                std::memcpy(&join.imr_interface, own->data(), 4);
                ok = ::setsockopt(r.m_socket.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
            }
            if (!ok) {
                // The message is put together before Reset(), because close() could change errno.
                Warn("port " + std::to_string(e.m_port + 1) + " cannot receive at " + Text(e.m_address) + ":" +
                     std::to_string(e.m_udpPort) + ": " + std::strerror(errno));
                r.m_socket.Reset();
            }
            // For a changed endpoint this closes the old socket and drops a datagram still waiting
            // on it. The new socket was bound while the old one was open, which SO_REUSEADDR
            // permits.
            m_receivers.insert_or_assign(e.m_key, std::move(r));
        }
        std::erase_if(m_receivers, [&](const auto& entry) { return keys.count(entry.first) == 0; });
    }

    // What arrived, into the card; true while a datagram waits for room.
    bool Receive()
    {
        bool waiting = false;
        for (auto& [key, r] : m_receivers) {
            // The held datagram goes in before the socket is read again, which keeps the order of
            // arrival.
            if (r.m_waiting) {
                if (!Deliver(r.m_endpoint, *r.m_waiting)) {
                    waiting = true;
                    continue;
                }
                r.m_waiting.reset();
            }
            if (r.m_socket.Get() < 0)
                continue;
            // At most 256 datagrams per input and round, so that one busy input cannot keep the
            // others, or the frames due for sending, waiting without end.
            for (int i = 0; i < 256; ++i) {
                Arrival a;
                // Larger than any UDP payload over IPv4, so nothing is cut off.
                a.m_datagram.m_payload.resize(65536);
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(r.m_socket.Get(), a.m_datagram.m_payload.data(),
                                             a.m_datagram.m_payload.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                // Zero is a valid empty datagram and goes on to Deliver(); a negative result
                // usually means that the socket is drained.
                if (n < 0)
                    break;
                a.m_datagram.m_payload.resize(size_t(n));
                std::memcpy(a.m_datagram.m_src.data(), &from.sin_addr, 4);
                a.m_datagram.m_srcPort = ntohs(from.sin_port);
                // recvfrom() tells only the sender, so the destination is filled in from the
                // endpoint.
                a.m_datagram.m_dst = r.m_endpoint.m_address;
                a.m_datagram.m_dstPort = r.m_endpoint.m_udpPort;
                if (!Deliver(r.m_endpoint, a)) {
                    r.m_waiting = std::move(a);
                    waiting = true;
                    break;
                }
            }
        }
        return waiting;
    }

    mutable std::mutex m_mutex;
    std::map<int, Address> m_ports;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Used by the thread alone.
    std::map<std::pair<Address, uint16_t>, Fd> m_senders;
    std::map<int64_t, Receiver> m_receivers;
    std::set<std::string> m_warned;
};

// A classic card: its IP transmit rings go out as the reference clock (advanced in real
// time) reaches each entry's time; its receive engine takes the stream bytes of UDP and
// RTP datagrams into the channel's ring.
class KvaIpWire : public SimIpWire
{
public:
    explicit KvaIpWire(std::shared_ptr<SimKvaCard> card) : m_card(std::move(card)) {}
    ~KvaIpWire() override { Stop(); }

private:
    void Transmit(Clock::time_point now) override
    {
        // Frames are collected under the card's lock and sent after its release, so that socket
        // calls do not hold up other users of the card.
        std::vector<std::pair<int, std::vector<uint8_t>>> frames;
        {
            std::lock_guard lock(m_card->Mutex());
            const auto frequency = m_card->FindProperty("REF_CLK_FREQ", -1);
            // The first round ties the card's clock value to real time; later rounds count from
            // this pair instead of adding up steps, so rounding errors do not grow.
            if (!m_since) {
                m_since = now;
                m_base = m_card->RefClock();
            }
            const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *m_since).count());
            const uint64_t hz = frequency && *frequency > 0 ? uint64_t(*frequency) : 27000000;
            // Seconds and remainder are scaled apart, because ns * hz would overflow 64 bits after
            // about 11 minutes at 27 MHz. For 1.5 s at that rate: 1 * 27000000 + 500000000 *
            // 27000000 / 1000000000 = 40500000 ticks.
            const uint64_t ticks = ns / 1000000000 * hz + ns % 1000000000 * hz / 1000000000;
            // If the card's clock has been moved ahead by other means, its own value is used, so
            // the run is never asked to go back in time.
            const uint64_t clock = std::max(m_card->RefClock(), m_base + ticks);
            for (SimKvaCard::SentFrame& f : m_card->IpTxRun(clock)) {
                const auto channel = m_card->m_ipChannels.find(f.m_channel);
                if (channel != m_card->m_ipChannels.end())
                    frames.emplace_back(channel->second.m_port, std::move(f.m_frame));
            }
        }
        // A frame the parser does not accept, such as IPv6, is dropped here.
        for (const auto& [port, frame] : frames)
            if (SimUdpDatagram d; SimParseUdpFrame(frame.data(), frame.size(), &d))
                Send(port, d);
    }

    std::vector<Endpoint> Endpoints() override
    {
        std::vector<Endpoint> endpoints;
        std::lock_guard lock(m_card->Mutex());
        for (const auto& [id, channel] : m_card->m_ipChannels) {
            // The size check must stay ahead of the copy below: parameters that are not set or not
            // complete give no endpoint. PortAddress() takes the wire's mutex while the card's is
            // held, so no code may take the two in the reverse order.
            if (channel.m_tx || channel.m_rxPars.size() != sizeof(KvWire::KvaIpRxParsRequest) || !PortAddress(channel.m_port))
                continue;
            KvWire::KvaIpRxParsRequest pars;
            std::memcpy(&pars, channel.m_rxPars.data(), sizeof pars);
            Endpoint e;
            e.m_key = id;
            e.m_port = channel.m_port;
            std::memcpy(e.m_address.data(), pars.m_ip, 4);
            e.m_udpPort = pars.m_port;
            endpoints.push_back(e);
        }
        return endpoints;
    }

    bool Deliver(const Endpoint& endpoint, Arrival& a) override
    {
        std::lock_guard lock(m_card->Mutex());
        // Looked up afresh, since the channel may have gone or stopped after Endpoints() listed
        // it.
        const auto it = m_card->m_ipChannels.find(int32_t(endpoint.m_key));
        // What comes while the channel does not receive is lost, as on a card.
        if (it == m_card->m_ipChannels.end() || it->second.m_control != 1)
            return true;
        // Done once per datagram: one that had to wait comes back with its bytes and progress
        // kept. A payload without transport stream packets yields no bytes and is dropped.
        if (!a.m_prepared) {
            bool rtp = false;
            a.m_bytes = SimTsOfDatagram(a.m_datagram.m_payload, &rtp);
            a.m_prepared = true;
            if (a.m_bytes.empty())
                return true;
            // What the engine found, for the channel's parameter query.
            it->second.m_protocol = rtp ? 1 : 0;
            // 1316 bytes divide by 188 and give 7 packets; 1428 bytes do not, so 204 is used,
            // again giving 7.
            it->second.m_tpPerIp = uint32_t(a.m_bytes.size() / (a.m_bytes.size() % 188 == 0 ? 188 : 204));
        }
        // The ring may take a part only. If it takes 752 of 1316 bytes, the result is false and
        // the next call offers the remaining 564.
        a.m_done += m_card->IpReceive(int32_t(endpoint.m_key), a.m_bytes.data() + a.m_done, a.m_bytes.size() - a.m_done);
        return a.m_done == a.m_bytes.size();
    }

    std::shared_ptr<SimKvaCard> m_card;
    std::optional<Clock::time_point> m_since;
    uint64_t m_base = 0;
};

// The network block of a port that starts its card's wire the first time a program uses it.
class StartingNwBlock : public SimNwBlock
{
public:
    StartingNwBlock(uint32_t fbId, int32_t port, SimNwConfig config, std::function<void()> start)
        : SimNwBlock(fbId, port, std::move(config))
        , m_start(std::move(start))
    {
    }
    int32_t Command(SimFbCall& call) override
    {
        // The flag changes in one step, so two commands at once still start the wire a single
        // time. The command itself then runs as in the base class.
        if (!m_used.exchange(true))
            m_start();
        return SimNwBlock::Command(call);
    }

private:
    std::function<void()> m_start;
    std::atomic<bool> m_used{false};
};

// A function-block card: each port's network block. Transmit pipes go out at the times of
// their entries, measured from the first; receive pipes take each datagram as a record.
class PcieIpWire : public SimIpWire
{
public:
    ~PcieIpWire() override { Stop(); }

    // The wire does not own the block, so the pointer must stay valid while the thread runs. The
    // address goes in first: a thread that sees the block then finds its address too.
    void AddBlock(int port, SimNwBlock* block, const Address& address)
    {
        AddPort(port, address);
        std::lock_guard lock(m_blocksMutex);
        m_blocks[port] = block;
    }

private:
    // Frames taken from the ring but not yet sent, and the line from entry time to real time: an
    // entry at t is due at m_wall + (t - m_time).
    struct TxPipe
    {
        std::deque<SimNwTxFrame> m_frames;
        std::optional<Clock::time_point> m_wall;
        uint64_t m_time = 0;  // the entry time at m_wall, in ns
    };

    // Returns a copy, so that the lock is not held while the blocks are called.
    std::map<int, SimNwBlock*> Blocks() const
    {
        std::lock_guard lock(m_blocksMutex);
        return m_blocks;
    }

    static bool Running(const SimNwPipe& p, int32_t flag) { return (p.m_flags & flag) != 0 && p.m_mode == Kvapi::KvOpModeRun; }

    void Transmit(Clock::time_point now) override
    {
        std::set<std::pair<int, int32_t>> seen;
        for (const auto& [port, block] : Blocks()) {
            for (const int32_t id : block->PipeIds()) {
                SimNwPipe p;
                if (!block->GetPipe(id, &p) || !Running(p, Kvapi::KvPalPipe_Nw::PipeTx))
                    continue;
                seen.insert({port, id});
                TxPipe& tx = m_tx[{port, id}];
                // The limit is checked before a take, so the queue can pass 64 by what one
                // ConsumeFrames() call returns.
                if (tx.m_frames.size() < kTxAhead)
                    for (SimNwTxFrame& f : block->ConsumeFrames(id, kTxTake))
                        tx.m_frames.push_back(std::move(f));
                while (!tx.m_frames.empty()) {
                    const SimNwTxFrame& f = tx.m_frames.front();
                    const uint64_t t = uint64_t(f.m_seconds) * 1000000000u + f.m_nanoseconds;
                    // The first frame, or times that jump back or far ahead, start a new line.
                    if (!tx.m_wall || t < tx.m_time || t - tx.m_time > 60000000000ull) {
                        // With entries at 10.000 s and 10.020 s, the first goes out now and the
                        // second 20 ms later. The line stays put for the frames after it, so late
                        // rounds do not add up. Testing t < m_time first keeps the unsigned
                        // difference from wrapping.
                        tx.m_wall = now;
                        tx.m_time = t;
                    }
                    if (*tx.m_wall + std::chrono::nanoseconds(t - tx.m_time) > now)
                        break;
                    if (SimUdpDatagram d; SimParseUdpFrame(f.m_frame.data(), f.m_frame.size(), &d))
                        Send(port, d);
                    tx.m_frames.pop_front();
                }
            }
        }
        // A pipe that stopped or went away loses its queued frames and its time line, so it begins
        // anew when it runs again.
        std::erase_if(m_tx, [&](const auto& entry) { return seen.count(entry.first) == 0; });
    }

    std::vector<Endpoint> Endpoints() override
    {
        using namespace Kvapi::KvNwPipeIpPars;
        std::vector<Endpoint> endpoints;
        for (const auto& [port, block] : Blocks()) {
            for (const int32_t id : block->PipeIds()) {
                SimNwPipe p;
                // Run mode is not asked for here: a stopped receive pipe has its socket already,
                // and Deliver() drops what arrives until the pipe runs. The size check covers the
                // fixed offsets read below.
                if (!block->GetPipe(id, &p) || (p.m_flags & Kvapi::KvPalPipe_Nw::PipeRx) == 0 ||
                    p.m_ipPars.size() != Kvapi::KvPalPipe_Nw::IpParsSize)
                    continue;
                int32_t flags = 0;
                std::memcpy(&flags, p.m_ipPars.data() + kIpFlags, 4);
                if ((flags & kSecondV4) == 0 || (flags & kSecondPort0) == 0)
                    continue;  // IPv4 only: the adapters carry no IPv6 address
                Endpoint e;
                e.m_key = id;
                e.m_port = port;
                std::memcpy(e.m_address.data(), p.m_ipPars.data() + kSecondAddress, 4);
                std::memcpy(&e.m_udpPort, p.m_ipPars.data() + kSecondPorts, 2);
                endpoints.push_back(e);
            }
        }
        return endpoints;
    }

    bool Deliver(const Endpoint& endpoint, Arrival& a) override
    {
        const auto blocks = Blocks();
        const auto it = blocks.find(endpoint.m_port);
        SimNwPipe p;
        if (it == blocks.end() || !it->second->GetPipe(int32_t(endpoint.m_key), &p) || !Running(p, Kvapi::KvPalPipe_Nw::PipeRx))
            return true;
        // The record is built once, so its time stamp is that of the first attempt even if the
        // datagram then waits for room.
        if (!a.m_prepared) {
            SimDatagram d;
            d.m_payload = a.m_datagram.m_payload;
            d.m_srcPort = a.m_datagram.m_srcPort;
            d.m_dstPort = a.m_datagram.m_dstPort;
            // Both addresses are cleared first, because an IPv4 address sets only the first four
            // bytes.
            d.m_src = {};
            d.m_dst = {};
            std::memcpy(d.m_src.data(), a.m_datagram.m_src.data(), 4);
            std::memcpy(d.m_dst.data(), a.m_datagram.m_dst.data(), 4);
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
            d.m_seconds = uint32_t(ns / 1000000000);
            d.m_nanoseconds = uint32_t(ns % 1000000000);
            a.m_bytes = SimNwRxRecord(d);
            a.m_prepared = true;
        }
        // The block answers for the record as a whole, so m_done plays no part here; an empty
        // record counts as done.
        return a.m_bytes.empty() || it->second->ReceiveRecord(int32_t(endpoint.m_key), a.m_bytes);
    }

    mutable std::mutex m_blocksMutex;
    std::map<int, SimNwBlock*> m_blocks;
    std::map<std::pair<int, int32_t>, TxPipe> m_tx;  // the thread's
};

// --- the wires of the cards of a description ----------------------------------------------

struct WireOfCard
{
    // Weak on both sides, so that this process-wide list keeps neither a card nor a wire alive.
    // WireOf() removes expired entries before each search.
    std::weak_ptr<SimNode> m_node;
    std::weak_ptr<SimIpWire> m_wire;
};

std::mutex& WiresMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<WireOfCard>& Wires()
{
    static std::vector<WireOfCard> wires;
    return wires;
}

// The card's wire, made (and kept by the host) for its first IP port.
template <class Wire>
std::shared_ptr<Wire> WireOf(SimPortBuild& build, const std::function<std::shared_ptr<Wire>()>& make)
{
    // Held from the search to the push_back, so that two builders cannot make two wires for one
    // card.
    std::lock_guard lock(WiresMutex());
    std::erase_if(Wires(), [](const WireOfCard& w) { return w.m_node.expired() || w.m_wire.expired(); });
    for (const WireOfCard& w : Wires())
        if (w.m_node.lock() == build.m_card.m_node)
            return std::dynamic_pointer_cast<Wire>(w.m_wire.lock());
    std::shared_ptr<Wire> wire = make();
    // The list holds only a weak reference, so without this the wire would end with the builder's
    // own pointer.
    build.m_host.Keep(wire);
    Wires().push_back({build.m_card.m_node, wire});
    return wire;
}

// The keys of an IP port, its address and MAC, and its host adapter.
bool ReadIpPort(SimPortBuild& build, uint8_t familyByte, Address* address, std::array<uint8_t, 6>* mac, std::string* error)
{
    SimKeyReader keys(build.m_options);
    // The value is not used: the kind has already chosen this builder.
    keys.Find("kind");
    const std::string* given = keys.Find("address");
    const std::string text = given != nullptr ? *given : "";
    if (!keys.Done(error))
        return false;
    // m_port counts from 0, hence 1 to 256 in the message. The number must fit the single byte it
    // gets in the MAC address.
    if (build.m_port > kMaxIpPort) {
        *error = "IP ports are ports 1 to " + std::to_string(kMaxIpPort + 1);
        return false;
    }
    if (given) {
        in_addr a{};
        if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
            *error = SimBadValue("address", text) + " (an IPv4 address, 127.x.y.z)";
            return false;
        }
        std::memcpy(address->data(), &a, 4);
        if ((*address)[0] != 127 || *address == Address{127, 0, 0, 0} || *address == Address{127, 255, 255, 255}) {
            *error = "address=" + text + ": the port's wire is the loopback network, 127.0.0.1 to 127.255.255.254";
            return false;
        }
    } else {
        if (build.m_card.m_index > 255) {
            *error = "address= is needed on a card of index above 255";
            return false;
        }
        *address = {127, familyByte, uint8_t(build.m_card.m_index), uint8_t(build.m_port + 1)};
    }
    // Three bytes of maker prefix, then family, card and port, so cards of equal index in the two
    // families still differ in the fourth byte.
    const uint32_t oui = Kvapi::KvMakerOui;
    *mac = {uint8_t(oui >> 16), uint8_t(oui >> 8), uint8_t(oui), familyByte, uint8_t(build.m_card.m_index),
            uint8_t(build.m_port)};
    SimNetAdapter adapter;
    adapter.m_mac = *mac;
    adapter.m_ipv4 = *address;
    return SimAddNetAdapter(build.m_host, adapter, error);
}

} // namespace

// Accepts IPv4 UDP behind at most one VLAN tag. Each length is checked before the bytes it covers
// are read, and d is written only after the last check, so a refused frame leaves it unchanged.
bool SimParseUdpFrame(const uint8_t* frame, size_t size, SimUdpDatagram* d)
{
    size_t at = 12;
    if (size < at + 2)
        return false;
    uint16_t type = Be16(frame + at);
    if (type == 0x8100) {
        at += 4;
        if (size < at + 2)
            return false;
        type = Be16(frame + at);
    }
    at += 2;
    if (type != 0x0800 || size < at + 20 || (frame[at] >> 4) != 4)
        return false;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options make it
    // longer.
    const size_t ihl = size_t(frame[at] & 0x0F) * 4;
    const size_t total = Be16(frame + at + 2);
    if (ihl < 20 || frame[at + 9] != 17 || total < ihl + 8 || at + total > size)
        return false;
    const uint8_t* ip = frame + at;
    const uint8_t* udp = ip + ihl;
    const size_t udpLength = Be16(udp + 4);
    if (udpLength < 8 || ihl + udpLength > total)
        return false;
    d->m_ttl = ip[8];
    std::memcpy(d->m_src.data(), ip + 12, 4);
    std::memcpy(d->m_dst.data(), ip + 16, 4);
    d->m_srcPort = Be16(udp);
    d->m_dstPort = Be16(udp + 2);
    // The UDP length sets the end, not the frame's size, so Ethernet padding stays out: a length
    // of 10 gives a payload of 2 bytes however long the frame is.
    d->m_payload.assign(udp + 8, udp + udpLength);
    return true;
}

std::vector<uint8_t> SimTsOfDatagram(const std::vector<uint8_t>& payload, bool* rtp)
{
    // True for a whole, nonzero number of packets of one size with the sync byte 0x47 at the start
    // of each; 1316 bytes pass as 7 packets of 188.
    auto packets = [](const uint8_t* p, size_t n) {
        for (const size_t size : {size_t(188), size_t(204)}) {
            if (n == 0 || n % size != 0)
                continue;
            bool sync = true;
            for (size_t i = 0; i < n && sync; i += size)
                sync = p[i] == 0x47;
            if (sync)
                return true;
        }
        return false;
    };
    const size_t n = payload.size();
    // The top two bits hold the RTP version, 2. A plain stream starts with 0x47, whose top bits
    // are 01, so it is not taken for RTP.
    if (n >= 12 && (payload[0] & 0xC0) == 0x80) {
        size_t header = 12 + 4 * size_t(payload[0] & 0x0F);
        // An extension has four bytes of its own, the last two counting the 32-bit words that
        // follow. A first byte of 0x90 with one such word gives 12 + 4 + 4 = 20.
        if ((payload[0] & 0x10) != 0 && n >= header + 4)
            header += 4 + 4 * size_t(Be16(payload.data() + header + 2));
        // header <= n comes first, since n - header would wrap otherwise.
        if (header <= n && packets(payload.data() + header, n - header)) {
            *rtp = true;
            return std::vector<uint8_t>(payload.begin() + std::ptrdiff_t(header), payload.end());
        }
    }
    *rtp = false;
    // An empty result means no transport stream was found.
    return packets(payload.data(), n) ? payload : std::vector<uint8_t>{};
}

bool BuildPcieIpPort(SimPortBuild& build, std::string* error)
{
    Address address;
    std::array<uint8_t, 6> mac;
    if (!ReadIpPort(build, kPcieFamilyByte, &address, &mac, error))
        return false;
    const auto card = std::dynamic_pointer_cast<SimPcieCard>(build.m_card.m_node);
    const int port = build.m_port;
    for (const char* cap : {"CAP_IP", "CAP_TS"})
        card->SetProperty(cap, port, 1);
    const auto wire = WireOf<PcieIpWire>(build, [] { return std::make_shared<PcieIpWire>(); });
    SimNwConfig config;
    std::copy(mac.begin(), mac.end(), config.m_mac.begin());
    config.m_firstPipeId = PcieFirstPipeId(port);
    config.m_keepTaken = false;
    // The block's callback must not keep the wire alive; once the wire is gone, a program's first
    // command starts nothing.
    std::weak_ptr<PcieIpWire> weak = wire;
    auto& block = card->AddBlock(std::make_unique<StartingNwBlock>(PcieNwBlockId(port), port, config, [weak] {
        if (const auto w = weak.lock())
            w->Start();
    }));
    // The instance names the block through the same PcieNwBlockId() value, so the two must stay in
    // step.
    card->AddAfInstance("AF_NW", port, "", {{"DF_NW_1", "", 46, PcieNwBlockId(port)}});
    wire->AddBlock(port, static_cast<SimNwBlock*>(&block), address);
    return true;
}

bool BuildKvaIpPort(SimPortBuild& build, std::string* error)
{
    Address address;
    std::array<uint8_t, 6> mac;
    if (!ReadIpPort(build, kKvaFamilyByte, &address, &mac, error))
        return false;
    const auto card = std::dynamic_pointer_cast<SimKvaCard>(build.m_card.m_node);
    const int port = build.m_port;
    for (const char* cap : {"CAP_IP", "CAP_TS"})
        card->SetProperty(cap, port, 1);
    card->SetProperty("CAP_IPPAIR", port, 0);
    // The card fills the IPv4 and UDP checksums of what it sends.
    card->SetProperty("NETWORK_MAC_TYPE", -1, 1);
    card->SetNwPort(port, mac);
    const auto wire = WireOf<KvaIpWire>(build, [card] { return std::make_shared<KvaIpWire>(card); });
    wire->AddPort(port, address);
    // The wire holds the card by a shared pointer, so a shared pointer back from the card's
    // callback would form a cycle and neither would be freed.
    std::weak_ptr<KvaIpWire> weak = wire;
    // The callback is replaced under the card's lock. Each further IP port sets it again for the
    // same wire.
    std::lock_guard lock(card->Mutex());
    card->m_onIpAttach = [weak] {
        if (const auto w = weak.lock())
            w->Start();
    };
    return true;
}

} // namespace KvSim
