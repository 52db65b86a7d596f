// The classic card as IP transmitter: it sends what the host put in a transmit ring when
// its reference clock reaches each entry's time, and fills checksums where asked.
#include <atomic>
#include <cstring>
#include <mutex>

#include "Channel/Base/IpTxFormat.h"
#include "sim/SimIpChecksum.h"
#include "sim/SimKvaCard.h"
#include "Xp/Wire/IpTxRing.h"
#include "Xp/Wire/KvaRequests.h"

namespace KvSim {

using namespace KvWire;

namespace {

uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// Command 1 registers a channel's ring and command 4 drops it; true means the request was handled
// here, false that its kind, mode or command is not one of these.
bool SimKvaCard::IpTxSharedBuffer(const uint8_t* in)
{
    KvaSharedBufRequest request;
    std::memcpy(&request, in, sizeof request);
    const uint32_t command = request.m_head.m_command;
    const int32_t channel = request.m_args.m_channel;
    if (request.m_args.m_kind != kIpTxSharedKind)
        return false;
    if (command == 1 && request.m_args.m_mode == kIpTxSharedMode) {
        // A second registration for the same channel replaces the ring. The card keeps just the
        // pointer to the host's memory, so that memory must stay valid until command 4 removes the
        // entry.
        SharedBuf& ring = m_ipTxRings[channel];
        ring.m_buffer = reinterpret_cast<uint8_t*>(uintptr_t(request.m_args.m_address));
        ring.m_size = request.m_args.m_size;
        return true;
    }
    if (command == 4) {
        m_ipTxRings.erase(channel);
        return true;
    }
    return false;
}

void SimKvaCard::IpTxControl(int32_t channel, uint32_t control)
{
    const auto it = m_ipTxRings.find(channel);
    // The code below writes into the ring's header, so a ring smaller than that header is left
    // alone.
    if (it == m_ipTxRings.end() || it->second.m_size < kIpTxRingHeader)
        return;
    uint8_t* ring = it->second.m_buffer;
    if (control == 3) {
        // Control 3 stores the current reference clock as the start count, to which IpTxRun adds
        // each entry's time. Control 0 sets the read offset back to the beginning.
        const uint64_t now = uint64_t(Reg(24)) << 32 | Reg(12);
        std::memcpy(ring + kIpTxRingStartCount, &now, 8);
    } else if (control == 0) {
        std::memset(ring + kIpTxRingRead, 0, 4);
    }
}

void SimKvaCard::IpTxSetReadOffset(int32_t channel, uint32_t offset)
{
    std::lock_guard lock(Mutex());
    const auto it = m_ipTxRings.find(channel);
    if (it == m_ipTxRings.end() || it->second.m_size < kIpTxRingHeader)
        return;
    reinterpret_cast<std::atomic<uint32_t>*>(it->second.m_buffer + kIpTxRingRead)
        ->store(offset, std::memory_order_release);
}

void SimKvaCard::SetRefClock(uint64_t clock)
{
    std::lock_guard lock(Mutex());
    // The 64-bit clock is split over two registers: 0x100000005 puts 5 in Reg(12) and 1 in
    // Reg(24). RefClock and IpTxControl join them the same way.
    Reg(12) = uint32_t(clock);
    Reg(24) = uint32_t(clock >> 32);
}

uint64_t SimKvaCard::RefClock()
{
    std::lock_guard lock(Mutex());
    return uint64_t(Reg(24)) << 32 | Reg(12);
}

// Sets the clock, then copies out every entry that has become due on the running channels. Within
// a channel the first entry that is not due or not valid ends the pass, so frames leave in ring
// order.
std::vector<SimKvaCard::SentFrame> SimKvaCard::IpTxRun(uint64_t clock)
{
    std::lock_guard lock(Mutex());
    Reg(12) = uint32_t(clock);
    Reg(24) = uint32_t(clock >> 32);
    std::vector<SentFrame> sent;
    const auto macType = FindProperty("NETWORK_MAC_TYPE", -1);
    // With MAC type 1 each frame starts after some fill bytes. They count in the entry's length
    // but are left out of the sent frame.
    const uint32_t fill = macType && *macType == 1 ? kIpTxAlignFill : 0;
    for (auto& [id, ring] : m_ipTxRings) {
        const auto ch = m_ipChannels.find(id);
        if (ch == m_ipChannels.end() || ch->second.m_control != 3)
            continue;
        uint8_t* block = ring.m_buffer;
        const uint32_t dataSize = Load32(block + kIpTxRingDataSize);
        // The data size is read from the ring itself, so it is checked against the registered
        // size. Requiring room for one largest entry also keeps the subtraction in the wrap test
        // below from going under zero.
        if (dataSize + kIpTxRingHeader > ring.m_size || dataSize < kIpTxMaxEntry)
            continue;
        uint8_t* data = block + kIpTxRingHeader;
        uint64_t start;
        std::memcpy(&start, block + kIpTxRingStartCount, 8);
        auto* readWord = reinterpret_cast<std::atomic<uint32_t>*>(block + kIpTxRingRead);
        auto* writeWord = reinterpret_cast<std::atomic<uint32_t>*>(block + kIpTxRingWrite);
        uint32_t read = readWord->load(std::memory_order_acquire);
        // The write offset is read once; entries the host adds during the pass wait for the next
        // run.
        const uint32_t write = writeWord->load(std::memory_order_acquire);
        while (read != write && read < dataSize) {
            const uint8_t* entry = data + read;
            if (Load32(entry) != kIpTxDescMagic)
                break;  // a broken ring stops the card
            const uint32_t time = Load32(entry + kIpTxDescTime);
            // With a start count of 1000, an entry with time 500 is sent at clock 1500 but not at
            // 1499.
            if (start + time > clock)
                break;
            uint16_t bytes;
            std::memcpy(&bytes, entry + kIpTxDescLength, 2);
            bytes &= kIpTxDescLengthMask;
            if (bytes < fill || read + kIpTxDescSize + bytes > dataSize)
                break;
            SentFrame f{id, time, clock,
                        std::vector<uint8_t>(entry + kIpTxDescSize + fill,
                                             entry + kIpTxDescSize + bytes)};
            // Checksums are filled in the copied frame, so the entry in the ring stays as the host
            // wrote it.
            if (entry[kIpTxDescChecksum] == kIpTxChecksumCard ||
                entry[kIpTxDescRaw] == kIpTxRawOffload)
                SimFillFrameChecksums(f.m_frame.data(), f.m_frame.size());
            sent.push_back(std::move(f));
            // Entries start on 4-byte boundaries: a descriptor and frame of 61 bytes together
            // advance the offset by 64. When less than a largest entry is left before the end,
            // reading continues at 0, and the host must wrap by the same rule.
            read += (uint32_t(kIpTxDescSize) + bytes + 3) & ~3u;
            if (read > dataSize - kIpTxMaxEntry)
                read = 0;
        }
        // Published after the frames were copied, with release order, so a host that sees the new
        // offset can reuse the space before it.
        readWord->store(read, std::memory_order_release);
    }
    return sent;
}

} // namespace KvSim
