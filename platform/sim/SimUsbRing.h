// The driver's side of a USB HD port's receive ring: once the host has shared a ring for
// the port and asked for a stream, Write puts stream bytes into the ring's slots in index
// order, each slot getting its length and then its ready word; the first slot of a run
// also gets the ring's first-slot index. A slot the host has not freed yet is never
// written: the overflow word is set instead and the rest is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KvSim {

class SimUsbDevice;

class SimUsbRingFeed
{
public:
    SimUsbRingFeed(SimUsbDevice& device, int port) : m_device(device), m_port(port) {}

    /// Bytes of stream written, in slots of at most chunkBytes (and the slot size); 0
    /// without a shared ring or a stream request.
    size_t Write(const uint8_t* data, size_t size, uint32_t chunkBytes);
    size_t Write(const std::vector<uint8_t>& data, uint32_t chunkBytes)
    {
        return Write(data.data(), data.size(), chunkBytes);
    }
    /// Where the next run starts (a run starts when the host has set the index to -1).
    void SetStartSlot(uint32_t slot) { m_startSlot = slot; }
    /// Writes a first-slot index as a faulty driver would.
    void ForceFirstSlot(uint32_t index);
    /// The slot length written instead of the true one, as a faulty driver would; 0 off.
    void ForceLength(uint32_t length) { m_forcedLength = length; }
    /// True once the host has freed every slot written.
    bool Drained() const;
    bool Overflowed() const { return m_overflowed; }
    /// True while the host's first-slot index is -1 (a run is about to start).
    bool RunPending() const;

private:
    uint8_t* Ring(uint32_t* size) const;

    SimUsbDevice& m_device;
    int m_port;
    uint32_t m_next = 0;
    uint32_t m_startSlot = 0;
    uint32_t m_forcedLength = 0;
    bool m_overflowed = false;
};

} // namespace KvSim
