// PCR-only packets on one PID at a fixed interval of transport-stream time, counted in
// packets at the TS rate.
#pragma once

#include <cstdint>

#include "Modulation/TsPackets.h"

namespace Kvapi {

class PcrInserter
{
public:
    PcrInserter() = default;
    virtual ~PcrInserter() = default;

    /// PID 0..8190, TS rate in bit/s and interval in ms both above 0; false otherwise.
    bool Init(int pid, int tsRate, int intervalMs);
    /// Counts `packets` elapsed packets; when the interval has passed, writes a PCR packet to
    /// `out` (result true). The PCR packet itself counts as one more packet.
    bool Insert(uint8_t* out, int packets);
    bool IsValid() const { return m_Valid; }
    int64_t Pcr() const { return m_Pcr; }

private:
    int64_t m_Acc = 0;  // bits x 27 MHz
    int64_t m_TsRate = 0;
    int64_t m_Pcr = 0;  // 27 MHz ticks
    bool m_Valid = false;
    int64_t m_Threshold = 0;
    uint8_t m_Packet[kTsPacketSize] = {};
};

} // namespace Kvapi
