/*
 * Plays the producer side of a receive ring in memory shared with the host. Write finds the buffer
 * through Ring, derives the slot layout from the slot count stored in the ring, and continues at
 * m_next from call to call unless the host has asked for a new run. A slot's ready word hands it
 * over: a release store here publishes it, and zero means the slot may be filled. RunPending and
 * Drained only read those shared words.
 */
#include "sim/SimUsbRing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Xp/Wire/UsbHdRing.h"
#include "sim/SimUsbDevice.h"

namespace KvSim {

namespace {

// ring + offset must be aligned for a uint32_t, as std::atomic_ref requires.
std::atomic_ref<uint32_t> SimRingWord(uint8_t* ring, size_t offset)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring + offset));
}

} // namespace

// The device mutex covers only the map lookup, not later use of the memory. On nullptr *size stays
// unset, so callers start it at 0.
uint8_t* SimUsbRingFeed::Ring(uint32_t* size) const
{
    std::lock_guard lock(m_device.Mutex());
    const auto it = m_device.m_dmaBuffers.find(m_port);
    if (it == m_device.m_dmaBuffers.end())
        return nullptr;
    *size = it->second.second;
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(it->second.first));
}

size_t SimUsbRingFeed::Write(const uint8_t* data, size_t size, uint32_t chunkBytes)
{
    using namespace KvWire;
    uint32_t total = 0;
    uint8_t* ring = Ring(&total);
    if (ring == nullptr || m_device.StreamKind(m_port) == 0 || chunkBytes == 0)
        return 0;
    const uint32_t n = SimRingWord(ring, kUsbRingNumSlots).load();
    if (n == 0 || UsbRingDataOffset(n) > total)
        return 0;
    // Rounds down: 1000 data bytes over 3 slots give 333 each, with one byte unused.
    const uint32_t slotSize = uint32_t((total - UsbRingDataOffset(n)) / n);
    chunkBytes = std::min(chunkBytes, slotSize);
    size_t done = 0;
    while (done < size) {
        const bool runStart = SimRingWord(ring, kUsbRingFirstSlot).load(std::memory_order_acquire) ==
                              0xFFFFFFFFu;
        // The modulo keeps a start slot beyond the ring in range: 9 with 8 slots starts at 1.
        if (runStart)
            m_next = m_startSlot % n;
        const size_t entry = kUsbRingSlotTable + kUsbRingEntryBytes * m_next;
        if (SimRingWord(ring, entry).load(std::memory_order_acquire) != 0) {
            SimRingWord(ring, kUsbRingOverflow).store(1, std::memory_order_release);
            m_overflowed = true;
            break;
        }
        const uint32_t len = uint32_t(std::min<size_t>(chunkBytes, size - done));
        std::memcpy(ring + UsbRingDataOffset(n) + size_t(m_next) * slotSize, data + done, len);
        SimRingWord(ring, entry + 4).store(m_forcedLength != 0 ? m_forcedLength : len);
        // Stored after payload and length, so a reader that acquires a nonzero ready word sees
        // both.
        SimRingWord(ring, entry).store(1, std::memory_order_release);
        // Published last, so the slot the index names is already ready.
        if (runStart)
            SimRingWord(ring, kUsbRingFirstSlot).store(m_next, std::memory_order_release);
        done += len;
        m_next = m_next + 1 == n ? 0 : m_next + 1;
    }
    return done;
}

void SimUsbRingFeed::ForceFirstSlot(uint32_t index)
{
    uint32_t total = 0;
    if (uint8_t* ring = Ring(&total))
        SimRingWord(ring, KvWire::kUsbRingFirstSlot).store(index, std::memory_order_release);
}

bool SimUsbRingFeed::RunPending() const
{
    uint32_t total = 0;
    uint8_t* ring = Ring(&total);
    return ring != nullptr &&
           SimRingWord(ring, KvWire::kUsbRingFirstSlot).load(std::memory_order_acquire) == 0xFFFFFFFFu;
}

bool SimUsbRingFeed::Drained() const
{
    using namespace KvWire;
    uint32_t total = 0;
    uint8_t* ring = Ring(&total);
    if (ring == nullptr)
        return true;
    const uint32_t n = SimRingWord(ring, kUsbRingNumSlots).load();
    for (uint32_t i = 0; i < n; ++i)
        if (SimRingWord(ring, kUsbRingSlotTable + kUsbRingEntryBytes * i).load(std::memory_order_acquire) != 0)
            return false;
    return true;
}

} // namespace KvSim
