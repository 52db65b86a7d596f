/*
 * Turns DMA symbol words into packets, and packets into receive records. Feed joins bytes into
 * little-endian words, Symbol decodes each word and gathers data bytes in m_current until the
 * packet is full, and TakePackets hands over the finished ones while a partial packet stays
 * behind. SimAsiRecord keeps no state and lays out one packet with its time stamp.
 */
#include "sim/SimAsiLink.h"

#include <algorithm>

namespace KvSim {

void SimAsiTransmitter::Feed(const uint8_t* bytes, size_t count)
{
    size_t i = 0;
    // A byte left over from the last call is the low half: 0x47 held and then 0x01 make 0x0147.
    if (m_half >= 0 && count > 0) {
        Symbol(static_cast<uint16_t>(m_half | bytes[0] << 8));
        m_half = -1;
        i = 1;
    }
    for (; i + 1 < count; i += 2)
        Symbol(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    if (i < count)
        m_half = bytes[i];
}

void SimAsiTransmitter::Symbol(uint16_t word)
{
    // Commas and violations take an index too, so the index stays a measure of link time.
    const uint64_t index = m_symbols++;
    uint8_t byte = 0;
    switch (m_decoder.Decode(word, byte)) {
    case SimAsiDecoder::Kind::Invalid:
        // A violation inside a packet does not end it; the packet just needs one more data symbol
        // to fill.
        ++m_violations;
        m_commaRun = 0;
        return;
    case SimAsiDecoder::Kind::Comma:
        ++m_commas;
        ++m_commaRun;
        return;
    case SimAsiDecoder::Kind::Data: break;
    }
    if (!m_inPacket) {
        if (m_packetSize > 0 && byte != 0x47) {
            ++m_stray;
            m_commaRun = 0;
            return;
        }
        m_inPacket = true;
        m_current = SimAsiPacket{{}, index, m_commaRun};
    }
    m_commaRun = 0;
    m_current.m_bytes.push_back(byte);
    if (static_cast<int>(m_current.m_bytes.size()) == (m_packetSize > 0 ? m_packetSize : 188)) {
        m_packets.push_back(std::move(m_current));
        m_current = {};
        m_inPacket = false;
    }
}

std::vector<SimAsiPacket> SimAsiTransmitter::TakePackets()
{
    std::vector<SimAsiPacket> out;
    out.swap(m_packets);
    return out;
}

std::vector<uint8_t> SimAsiRecord(const SimAsiPacket& packet, uint64_t timeBaseNs, uint16_t sequence, bool inSync)
{
    std::vector<uint8_t> r(216, 0);
    // At 27 MHz, symbol 27 lies 1000 ns after the time base.
    const uint64_t ns = timeBaseNs + packet.m_firstSymbol * 1000000000ull / SimAsiSymbolRate;
    const uint32_t seconds = static_cast<uint32_t>(ns / 1000000000ull);
    const uint32_t nanoseconds = static_cast<uint32_t>(ns % 1000000000ull);
    for (int i = 0; i < 4; ++i) {
        r[static_cast<size_t>(i)] = static_cast<uint8_t>(seconds >> (8 * i));
        r[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(nanoseconds >> (8 * i));
    }
    const size_t length = std::min<size_t>(packet.m_bytes.size(), 204);
    std::copy(packet.m_bytes.begin(), packet.m_bytes.begin() + static_cast<long>(length), r.begin() + 8);
    // The trailer follows 8 time bytes and the 204-byte area. The first byte is 0x58 in sync and
    // 0x50 otherwise; a 188-byte packet leaves 16 zero bytes before it.
    r[212] = static_cast<uint8_t>(0x50 | (inSync ? 0x08 : 0));
    r[213] = static_cast<uint8_t>(length);
    r[214] = static_cast<uint8_t>(sequence);
    r[215] = static_cast<uint8_t>(sequence >> 8);
    return r;
}

} // namespace KvSim
