/*
 * Queues receive records in one byte stream and serves them to a DMA controller by stream offset.
 * Receive appends records and raises the controller's limit; Source copies them out, advances
 * m_taken and may trim the front of the vector. Offsets run on across trims, because m_streamBase
 * tells which offset the vector starts at. Command answers status queries from the same counters
 * under the same mutex. SimAsiCable feeds Receive from another controller's transmit data.
 */
#include "sim/SimAsiRx.h"

#include <algorithm>
#include <cstring>

#include "Proxy/Core/KvFbConventions.h"
#include "sim/SimCdmac.h"

namespace KvSim {

namespace {

using AsiRxCmd = KvWire::FbCmd::ASIRX::Command;

const SimBlockModel& AsiRxModel()
{
    return *SimFindBlockModel(Kvapi::KvProxyType::ASIRX);
}

} // namespace

SimAsiRx::SimAsiRx(uint32_t fbId, int32_t port)
    : SimStateBlock(AsiRxModel(), fbId, port)
{
}

void SimAsiRx::ConnectDma(SimCdmac& cdmac)
{
    {
        std::lock_guard lock(m_mutex);
        m_cdmac = &cdmac;
        cdmac.SetStreamLimit(m_streamBase + m_stream.size());
    }
    // The callback holds a plain this, so it must not run once the receiver is gone.
    cdmac.SetRxSource([this](uint64_t offset, uint8_t* bytes, size_t count) { Source(offset, bytes, count); });
}

void SimAsiRx::SetTimeBase(uint64_t ns)
{
    std::lock_guard lock(m_mutex);
    m_timeBaseNs = ns;
}

void SimAsiRx::SetKeepRecords(bool keep)
{
    std::lock_guard lock(m_mutex);
    m_keep = keep;
}

uint64_t SimAsiRx::Backlog() const
{
    std::lock_guard lock(m_mutex);
    // A read that starts past the written end moves m_taken beyond it; the minimum then makes the
    // backlog 0 instead of wrapping around.
    return m_streamBase + m_stream.size() - std::min<uint64_t>(m_taken, m_streamBase + m_stream.size());
}

void SimAsiRx::SetAuxValue(uint32_t value)
{
    std::lock_guard lock(m_mutex);
    m_aux = value;
}

void SimAsiRx::Receive(const std::vector<SimAsiPacket>& packets, bool inSync)
{
    SimCdmac* cdmac = nullptr;
    uint64_t total = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        for (const SimAsiPacket& p : packets) {
            // The starts of N packets span only N - 1 packet times, so the bytes of one packet are
            // left out of the rate.
            if (m_packets == 0)
                m_firstSymbol = p.m_firstSymbol;
            else
                m_bytesAfterFirst += p.m_bytes.size();
            m_lastSymbol = p.m_firstSymbol;
            m_packetSize = p.m_bytes.size();
            ++m_packets;
            // The 16-bit sequence number wraps from 65535 to 0 and is not restarted when the
            // receiver is.
            const std::vector<uint8_t> record = SimAsiRecord(p, m_timeBaseNs, m_sequence++, inSync);
            m_stream.insert(m_stream.end(), record.begin(), record.end());
        }
        // Both values are copied under the lock and used after it is released, so a controller
        // that reads at once can enter Source, which takes the same mutex.
        cdmac = m_cdmac;
        total = m_streamBase + m_stream.size();
    }
    // The controller's port produces no more than the records written so far.
    if (cdmac != nullptr)
        cdmac->SetStreamLimit(total);
}

void SimAsiRx::Source(uint64_t streamOffset, uint8_t* bytes, size_t count)
{
    std::lock_guard lock(m_mutex);
    const uint64_t end = m_streamBase + m_stream.size();
    // Bytes before m_streamBase are gone, so reading starts no earlier than there. With base 1000,
    // end 1216, offset 1100 and count 200, 116 bytes are copied and 84 zeroed.
    const uint64_t at = std::max(streamOffset, m_streamBase);
    const uint64_t have = end > at ? end - at : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(have, count));
    if (n != 0)
        std::memcpy(bytes, m_stream.data() + (at - m_streamBase), n);
    std::memset(bytes + n, 0, count - n);
    m_taken = std::max(m_taken, at + n);
    // Dropped in large steps, so that the vector is not moved for every read.
    if (!m_keep && m_taken - m_streamBase >= (1u << 20)) {
        // The erase and the new base belong together: each remaining byte keeps its stream offset.
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(m_taken - m_streamBase));
        m_streamBase = m_taken;
    }
}

bool SimAsiRx::Running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

uint64_t SimAsiRx::Records() const
{
    std::lock_guard lock(m_mutex);
    // Trimmed records count too, because m_streamBase includes them; 216 is the record size.
    return (m_streamBase + m_stream.size()) / 216;
}

std::vector<uint8_t> SimAsiRx::RecordStream() const
{
    std::lock_guard lock(m_mutex);
    return m_stream;
}

uint32_t SimAsiRx::MeasuredRate() const
{
    std::lock_guard lock(m_mutex);
    if (m_packets < 2 || m_lastSymbol == m_firstSymbol)
        return 0;
    // Two 188-byte packets that start 190 symbols apart give 1504 * 27000000 / 190, about 213.7
    // Mbit/s.
    return static_cast<uint32_t>(m_bytesAfterFirst * 8 * SimAsiSymbolRate / (m_lastSymbol - m_firstSymbol));
}

int32_t SimAsiRx::Command(SimFbCall& call)
{
    switch (call.m_command) {
    case AsiRxCmd::SetOperationalMode: {
        const int32_t mode = call.Get<int32_t>(16);
        std::lock_guard lock(m_mutex);
        const bool run = mode == Kvapi::KvOpModeRun;
        // The counters restart only on the change from idle to run. The record stream carries on,
        // and modes other than idle and run leave m_running alone.
        if (run && !m_running) {
            m_packets = 0;
            m_bytesAfterFirst = 0;
            m_packetSize = 0;
        }
        if (mode == Kvapi::KvOpModeIdle || run)
            m_running = run;
        break;
    }
    case AsiRxCmd::GetStatus: {
        if (!call.HasReply(16))
            return KvWire::DRV_E_INVALID_ARG;
        // Runs before the Put calls, so that the measured values have the last word in the reply.
        SimScriptedBlock::Command(call);
        std::lock_guard lock(m_mutex);
        const bool seen = m_running && m_packets != 0;
        call.Put<uint32_t>(0, !seen ? 0 : m_packetSize == 204 ? 2 : 1);
        call.Put<uint32_t>(4, seen ? 1 : 0);   // clock detected
        call.Put<uint32_t>(8, seen ? 1 : 0);   // locked
        call.Put<uint32_t>(12, seen ? 2 : 1);  // polarity: normal, else undetermined
        return KvWire::DRV_OK;
    }
    case AsiRxCmd::GetParam5: {
        SimScriptedBlock::Command(call);
        // MeasuredRate takes the mutex itself, so it must not be held here.
        call.Put<uint32_t>(0, MeasuredRate());
        return KvWire::DRV_OK;
    }
    case AsiRxCmd::GetParam6: {
        SimScriptedBlock::Command(call);
        std::lock_guard lock(m_mutex);
        call.Put<uint32_t>(0, m_aux);
        return KvWire::DRV_OK;
    }
    default:
        break;
    }
    return SimStateBlock::Command(call);
}

struct SimAsiCable::Link
{
    explicit Link(SimAsiRx& rx, int packetSize) : m_rx(rx), m_tx(packetSize) {}
    SimAsiRx& m_rx;
    mutable std::mutex m_mutex;
    SimAsiTransmitter m_tx;
};

SimAsiCable::SimAsiCable(SimCdmac& txDma, SimAsiRx& rx, int packetSize)
    : m_txDma(txDma), m_link(std::make_shared<Link>(rx, packetSize))
{
    // The sink shares ownership of the link state, so a call still under way when the cable is
    // destroyed keeps its mutex and transmitter. The receiver is a plain reference and has to
    // outlive such a call.
    std::shared_ptr<Link> link = m_link;
    m_txDma.SetTxSink([link](uint64_t, uint8_t* bytes, size_t count) {
        std::vector<SimAsiPacket> packets;
        {
            std::lock_guard lock(link->m_mutex);
            link->m_tx.Feed(bytes, count);
            packets = link->m_tx.TakePackets();
        }
        if (!packets.empty())
            link->m_rx.Receive(packets);
    });
}

SimAsiCable::~SimAsiCable()
{
    m_txDma.SetTxSink({});
}

uint64_t SimAsiCable::Violations() const
{
    std::lock_guard lock(m_link->m_mutex);
    return m_link->m_tx.Violations();
}

} // namespace KvSim
