/*
 * Simulates a network device on a loopback address, with ports described by a config: inputs
 * stream a file or a looped output to the host, and outputs drain what the host sends into a file
 * or an input. Start builds the ports, starts the device's request handling and then runs one Feed
 * thread per input file. Attach and detach events arrive in OnChannel, which points the peers at
 * the host and opens or closes the flow; drained payloads come back through OnDrained. These
 * threads share the ports' channel state under m_mutex, and m_wake rouses the feeders when an
 * input begins receiving or Stop is called.
 */
#include "DescribedNetDev.h"

#include <chrono>
#include <cstring>

#include "Network/VdtpWire.h"
#include "VdtpPeer.h"
#include "sim/SimFileStream.h"

namespace KvSim {

namespace {

// The device's channel codes: an output sends at 3, an input receives at 1.
constexpr int kNetDevTxSend = 3;
constexpr int kNetDevRxReceive = 1;
// An input file is sent in pieces of this many bytes.
constexpr size_t kNetDevFeedBytes = 64 * Kvapi::VdtpWire::kPayloadSize;

} // namespace

// One port of the device. An input has m_in and perhaps m_source, an output has m_out and perhaps
// m_sink, and a disabled port has none of them, so the code tests these pointers to tell the
// direction.
struct DescribedNetDev::Port
{
    SimNetPortKind m_kind = SimNetPortKind::kDisabled;
    // The files before the peers: an output's drain thread, which writes the file, ends first.
    std::unique_ptr<SimFileSink> m_sink;
    std::unique_ptr<SimFileSource> m_source;
    std::unique_ptr<KvNetDev::VdtpInputPeer> m_in;
    std::unique_ptr<KvNetDev::VdtpOutputPeer> m_out;
    // Zero-based index of the input that receives what this output drains, or -1 for no loop.
    int m_loopTo = -1;
    // The channel attached on the port, under the device's m_mutex.
    bool m_attached = false;
    // Meaningful only while m_attached is set; a detach leaves the old id here.
    uint32_t m_channel = 0;
    // Counters last seen from the channel. OnChannel compares them with the new ones to notice a
    // reset or a FIFO clear.
    int m_resets = 0;
    int m_clears = 0;
    bool m_hostSet = false;
    uint8_t m_host[4] = {};
    uint16_t m_hostPort = 0;
    int m_tsRate = 0;
    // True while the attached channel has given a host address and is set to receive; Feed and
    // OnDrained send to an input only then.
    bool m_receiving = false;
};

DescribedNetDev::DescribedNetDev(SimNetDevConfig config) : m_config(std::move(config)) {}

DescribedNetDev::~DescribedNetDev()
{
    Stop();
}

// Packets per second for a bit rate, rounded up so the stream does not fall behind: exactly two
// payloads' worth of bits gives 2, one bit more gives 3. A rate of zero or below, meaning unknown,
// gives 20000.
int DescribedNetDev::PacketRate(int bps)
{
    constexpr int kPayloadBits = 8 * Kvapi::VdtpWire::kPayloadSize;
    return bps <= 0 ? 20000 : std::max(1, (bps + kPayloadBits - 1) / kPayloadBits);
}

bool DescribedNetDev::Start(std::string* error, int bindWaitMs)
{
    const int n = m_config.m_address;
    m_device.WithState([&](NetDevState& st) {
        st.serial = m_config.m_serial;
        st.typeNumber = m_config.m_type;
        st.firmwareVersion = m_config.m_firmware;
        st.firmwareVariant = m_config.m_variant;
        std::memcpy(st.mac, m_config.m_mac, 6);
        st.opMode = 0;
        st.displayName = m_config.m_name;
        st.portDirections.clear();
        for (size_t p = 0; p < m_config.m_ports.size(); ++p) {
            const SimNetPortKind k = m_config.m_ports[p];
            st.portDirections += k == SimNetPortKind::kInput ? 'i' : k == SimNetPortKind::kOutput ? 'o' : '-';
            // Keys count from 1 while m_ports counts from 0. Ports input, output, disabled give
            // the directions "io-" and the first values 1, 2, 0 under keys 1, 2, 3.
            st.ioConfig[int(p) + 1] = {k == SimNetPortKind::kInput ? 1 : k == SimNetPortKind::kOutput ? 2 : 0, 0};
        }
    });
    // Registered before the device starts, so that no attach goes unseen.
    m_device.SetChannelObserver(
        [this](uint32_t id, const NetDevChannel& channel, bool attached) { OnChannel(id, channel, attached); });

    // A stand-in of another process may hold the address a little longer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bindWaitMs);
    std::string taken;
    // The ports come first because OnChannel indexes m_ports as soon as the device serves
    // requests. The deadline is checked after a failed try, so even a wait of 0 tries once.
    while (!MakePorts(&taken) || !m_device.Start(n)) {
        // MakePorts names the port it could not get; an empty name means the ports were made and
        // the device itself failed to start.
        if (taken.empty())
            taken = "ports 8000 and 8001";
        // Destroys the peers already made, so the next try creates the whole set afresh.
        m_ports.clear();
        if (std::chrono::steady_clock::now() >= until) {
            *error = "netdev " + std::to_string(n) + ": cannot serve 127.0.0." + std::to_string(n) + ": " + taken +
                     " taken (another stand-in device on that address?)";
            return false;
        }
        taken.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Must precede the feeders: after an earlier Stop the flag is still set, and they would return
    // at once.
    m_stop = false;
    for (int p = 0; p < int(m_ports.size()); ++p)
        if (m_ports[size_t(p)]->m_source)
            m_feeders.emplace_back([this, p] { Feed(p); });
    return true;
}

bool DescribedNetDev::AnswerDiscovery(const std::vector<std::string>& interfaces, std::string* error)
{
    return m_discovery.Start(interfaces, SimNetDevListEntry(m_config), error);
}

// Builds the peers and files in config order. On failure it names the UDP port in taken and leaves
// the ports made so far in m_ports for the caller to clear.
bool DescribedNetDev::MakePorts(std::string* taken)
{
    const uint8_t ip[4] = {127, 0, 0, uint8_t(m_config.m_address)};
    constexpr uint16_t kLocked = Kvapi::VdtpWire::kStatusClkDet | Kvapi::VdtpWire::kStatusAsiLock |
                                 Kvapi::VdtpWire::kStatusRateOk;
    for (int p = 0; p < int(m_config.m_ports.size()); ++p) {
        auto port = std::make_unique<Port>();
        port->m_kind = m_config.m_ports[size_t(p)];
        const auto file = m_config.m_files.find(p);
        if (port->m_kind == SimNetPortKind::kInput) {
            port->m_in = std::make_unique<KvNetDev::VdtpInputPeer>(ip, p + 1);
            if (!port->m_in->Ok()) {
                *taken = "UDP port " + std::to_string(Kvapi::VdtpWire::kInputPortBase + p + 1);
                return false;
            }
            if (file != m_config.m_files.end())
                port->m_source = std::make_unique<SimFileSource>(file->second, false);
        } else if (port->m_kind == SimNetPortKind::kOutput) {
            port->m_out = std::make_unique<KvNetDev::VdtpOutputPeer>(ip, p + 1);
            if (!port->m_out->Ok()) {
                *taken = "UDP port " + std::to_string(Kvapi::VdtpWire::kOutputPortBase + p + 1);
                return false;
            }
            if (file != m_config.m_files.end())
                port->m_sink = std::make_unique<SimFileSink>(file->second);
            if (const auto loop = m_config.m_loops.find(p); loop != m_config.m_loops.end())
                port->m_loopTo = loop->second;
            // Held until OnChannel sees a channel whose control is set to send.
            port->m_out->SetHeld(true);
            port->m_out->SetSink([this, p](const uint8_t* payload, size_t length) { OnDrained(p, payload, length); });
        }
        m_ports.push_back(std::move(port));
    }
    // An input with a signal reports it locked; its rate is known for a file.
    for (const auto& [out, in] : m_config.m_loops)
        m_ports[size_t(in)]->m_in->SetStatus({kLocked, 0, 0, 0});
    // Runs after the loops, so an input with both a loop and a file reports the file's rate
    // instead of 0.
    for (const auto& [p, file] : m_config.m_files)
        if (m_ports[size_t(p)]->m_in)
            m_ports[size_t(p)]->m_in->SetStatus({kLocked, 0, m_config.FileRate(p), 0});
    return true;
}

void DescribedNetDev::Stop()
{
    // No request reaches a port once the device is stopped; the drain threads of the outputs
    // feed the inputs, so they go first.
    m_discovery.Stop();
    m_device.Stop();
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that a feeder between testing its condition and going to sleep
        // cannot miss the wake-up.
        m_stop = true;
    }
    m_wake.notify_all();
    for (auto& t : m_feeders)
        t.join();
    m_feeders.clear();
    // Every output goes before any port is destroyed, since a looped output's drain thread uses
    // another port's m_in.
    for (auto& port : m_ports)
        port->m_out.reset();
    m_ports.clear();
}

void DescribedNetDev::OnChannel(uint32_t id, const NetDevChannel& channel, bool attached)
{
    const int p = channel.port - 1;
    if (channel.probeOnly || p < 0 || p >= int(m_ports.size()))
        return;
    Port& port = *m_ports[size_t(p)];
    std::lock_guard lock(m_mutex);
    if (!attached) {
        // Only the current channel can release the port: if channel 8 has replaced 7, a late
        // detach of 7 changes nothing.
        if (port.m_attached && port.m_channel == id) {
            port.m_attached = port.m_receiving = port.m_hostSet = false;
            if (port.m_out)
                port.m_out->SetHeld(true);
        }
        return;
    }
    const bool fresh = !port.m_attached || port.m_channel != id;
    // Forgets the previous channel's host, so the new one's address is passed to the peer even if
    // it is the same.
    if (fresh)
        port.m_hostSet = false;
    // A host that attached again, reset or cleared its FIFO numbers its packets from 1.
    if (port.m_out && (fresh || channel.resets != port.m_resets || channel.fifoClears != port.m_clears))
        port.m_out->Reset();
    port.m_attached = true;
    port.m_channel = id;
    port.m_resets = channel.resets;
    port.m_clears = channel.fifoClears;
    port.m_tsRate = channel.tsRate;
    if (channel.hasIpPars &&
        (!port.m_hostSet || std::memcmp(port.m_host, channel.ip, 4) != 0 || port.m_hostPort != channel.udpPort)) {
        std::memcpy(port.m_host, channel.ip, 4);
        port.m_hostPort = channel.udpPort;
        port.m_hostSet = true;
        if (port.m_in)
            port.m_in->SetHost(channel.ip, channel.udpPort);
        if (port.m_out)
            port.m_out->SetHost(channel.ip, channel.udpPort);
    }
    if (port.m_out) {
        port.m_out->SetDrainRate(channel.tsRate);
        port.m_out->SetHeld(channel.control != kNetDevTxSend);
    }
    if (port.m_in) {
        // Without a host address there is nowhere to send, so the control code alone does not
        // start the flow.
        port.m_receiving = port.m_hostSet && channel.control == kNetDevRxReceive;
        if (port.m_receiving)
            m_wake.notify_all();
    }
}

// Called with each payload an output drains. The file is written without the lock; the lock covers
// the loop, so the input cannot be detached between the test and the send. The output's channel
// rate paces the input's packets.
void DescribedNetDev::OnDrained(int p, const uint8_t* payload, size_t length)
{
    Port& out = *m_ports[size_t(p)];
    if (out.m_sink && out.m_sink->Write(payload, length))
        out.m_sink->Flush();
    if (out.m_loopTo < 0)
        return;
    std::lock_guard lock(m_mutex);
    Port& in = *m_ports[size_t(out.m_loopTo)];
    // An input that does not receive loses what reaches it, as a card's does.
    if (in.m_receiving)
        in.m_in->Stream(std::vector<uint8_t>(payload, payload + length), PacketRate(out.m_tsRate));
}

// Body of an input's feeder thread, the only reader of m_source. If the channel detaches midway,
// the thread waits before the next piece and then continues from that place in the file, not from
// its beginning.
void DescribedNetDev::Feed(int p)
{
    Port& port = *m_ports[size_t(p)];
    std::vector<uint8_t> piece(kNetDevFeedBytes);
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || port.m_receiving; });
            if (m_stop)
                return;
        }
        const size_t n = port.m_source->Read(piece.data(), piece.size());
        if (n == 0) {
            // Read once: the input has nothing more to send.
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return bool(m_stop); });
            return;
        }
        // Copies only the n bytes read, as the last piece can be shorter than the buffer.
        port.m_in->Stream(std::vector<uint8_t>(piece.begin(), piece.begin() + long(n)),
                          PacketRate(m_config.FileRate(p)));
        // Waits for the piece to go out before reading more, which keeps the queue to about one
        // piece. The wait is split into short spells so that m_stop is noticed between them.
        while (!m_stop && !port.m_in->WaitSent(50)) {
        }
    }
}

} // namespace KvSim
