// The ASI receiver of a new-generation input port. It keeps what its setters send (as
// every state block does) and, while it runs, turns the packets that reach it over a
// cable into 216-byte receive records, which its port's DMA controller carries into the
// host's receive ring. Its status reports what it saw: the packet size, clock, lock and
// polarity, and the rate measured in link time (27 Msym/s).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/SimAsiLink.h"
#include "sim/SimStateBlock.h"

namespace KvSim {

class SimCdmac;

class SimAsiRx : public SimStateBlock
{
public:
    SimAsiRx(uint32_t fbId, int32_t port);

    /// The DMA controller of the port: its receive source becomes this receiver.
    void ConnectDma(SimCdmac& cdmac);
    /// The time of day of link symbol 0, for the records' time stamps.
    void SetTimeBase(uint64_t ns);
    /// Packets arriving on the cable; dropped while the receiver is idle. inSync false
    /// writes records with their sync bit clear.
    void Receive(const std::vector<SimAsiPacket>& packets, bool inSync = true);
    /// What the receiver's command 6 answers.
    void SetAuxValue(uint32_t value);
    /// Off, records the DMA controller has taken are dropped (a long run stays bounded);
    /// RecordStream then holds only those not yet taken. On by default.
    void SetKeepRecords(bool keep);
    /// Record bytes written that the DMA controller has not taken yet.
    uint64_t Backlog() const;

    bool Running() const;
    uint64_t Records() const;
    /// Every record written so far, in order.
    std::vector<uint8_t> RecordStream() const;
    /// The rate the status reports: the bits of the packets after the first one over the
    /// link time they took; 0 before two packets.
    uint32_t MeasuredRate() const;

    int32_t Command(SimFbCall& call) override;

private:
    void Source(uint64_t streamOffset, uint8_t* bytes, size_t count);

    mutable std::mutex m_mutex;
    SimCdmac* m_cdmac = nullptr;
    std::vector<uint8_t> m_stream;  // the records written, from stream offset m_streamBase
    uint64_t m_streamBase = 0;
    uint64_t m_taken = 0;  // stream bytes the controller took
    bool m_keep = true;
    uint64_t m_timeBaseNs = 0;
    uint16_t m_sequence = 0;
    bool m_running = false;
    uint32_t m_aux = 0;
    // What the status reports, since the receiver last started.
    size_t m_packetSize = 0;
    uint64_t m_packets = 0;
    uint64_t m_firstSymbol = 0;
    uint64_t m_lastSymbol = 0;
    uint64_t m_bytesAfterFirst = 0;
};

/// A cable from a transmitting port's DMA controller to a receiver: the symbol words the
/// transmitter takes are decoded and their packets reach the receiver as they complete.
class SimAsiCable
{
public:
    /// packetSize as SimAsiTransmitter takes it (0: raw).
    SimAsiCable(SimCdmac& txDma, SimAsiRx& rx, int packetSize);
    ~SimAsiCable();
    SimAsiCable(const SimAsiCable&) = delete;
    SimAsiCable& operator=(const SimAsiCable&) = delete;

    uint64_t Violations() const;

private:
    struct Link;
    SimCdmac& m_txDma;
    std::shared_ptr<Link> m_link;
};

} // namespace KvSim
