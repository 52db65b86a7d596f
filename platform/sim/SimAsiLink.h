// Both ends of a simulated ASI cable. The transmitter takes the 16-bit symbol words a
// transmit DMA ring carries, decodes them, checks code and disparity and cuts the data
// into packets, each with the index of its first symbol (the link's time at 27 Msym/s)
// and the commas just before it. The receiver turns such packets into the 216-byte
// records a new-generation ASI receiver writes into its receive ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/SimAsiDecoder.h"

namespace KvSim {

inline constexpr uint64_t SimAsiSymbolRate = 27000000;

struct SimAsiPacket
{
    std::vector<uint8_t> m_bytes;
    uint64_t m_firstSymbol = 0;   ///< index of the packet's first data symbol
    uint32_t m_leadingCommas = 0; ///< commas directly before it
};

class SimAsiTransmitter
{
public:
    /// Packets of this many bytes, each starting at a 0x47 (0: raw, one "packet" per
    /// 188 data bytes).
    explicit SimAsiTransmitter(int packetSize = 188) : m_packetSize(packetSize) {}

    /// Little-endian 16-bit words; a word may be split across calls.
    void Feed(const uint8_t* bytes, size_t count);

    std::vector<SimAsiPacket> TakePackets();
    uint64_t Symbols() const { return m_symbols; }
    uint64_t Commas() const { return m_commas; }
    /// Code violations, disparity errors and words with bits above the 10-bit symbol.
    uint64_t Violations() const { return m_violations; }
    /// Data bytes outside a packet (a packet did not start with 0x47).
    uint64_t StrayBytes() const { return m_stray; }

private:
    void Symbol(uint16_t word);

    const int m_packetSize;
    SimAsiDecoder m_decoder;
    int m_half = -1;  // the low byte of a split word
    uint64_t m_symbols = 0;
    uint64_t m_commas = 0;
    uint64_t m_violations = 0;
    uint64_t m_stray = 0;
    uint32_t m_commaRun = 0;
    bool m_inPacket = false;
    SimAsiPacket m_current;
    std::vector<SimAsiPacket> m_packets;
};

/// The receive record of a packet seen at link time firstSymbol / 27 MHz after timeBaseNs:
/// time of day, the packet in a 204-byte area, the trailer (marker 5, the sync bit,
/// length, sequence number).
std::vector<uint8_t> SimAsiRecord(const SimAsiPacket& packet, uint64_t timeBaseNs, uint16_t sequence,
                                  bool inSync = true);

} // namespace KvSim
