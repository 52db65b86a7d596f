// Rebuilds the ATSC 3.0 link-layer packets an ATSC 3.0 demodulator hands over in 188-byte
// packets of PID 0x2D: the payload is collected from one unit start to the next, and each
// complete unit is cut into link-layer packets by their headers. Every complete packet is
// written with the arrival time of its unit and the PLP a marker packet announced for it.
#pragma once

#include <cstdint>
#include <memory>

#include "Channel/Base/IConverterOutput.h"
#include "Common/SecNsTime.h"

namespace Kvapi {

class TsToAlp
{
public:
    static constexpr int kUnitSize = 0x10400;
    static constexpr int kPid = 0x2D;

    /// The output is not owned.
    explicit TsToAlp(IConverterOutput* output);
    virtual ~TsToAlp() = default;
    TsToAlp(const TsToAlp&) = delete;
    TsToAlp& operator=(const TsToAlp&) = delete;

    /// One 188-byte packet and its arrival time; `ainca` is the flag of the current
    /// ATSC 3.0 parameters (1: signalling packets carry no information header).
    void AddPacket(const uint8_t* packet, const SecNsTime* arrival, uint8_t ainca);
    /// Bytes of the unit being collected (held back from the output).
    int GetFill() const { return m_Fill; }
    /// Waits for the next unit start again.
    void Reset()
    {
        m_Fill = 0;
        m_State = 0;
    }

private:
    void Append(const uint8_t* data, int length);
    void FlushUnit(uint8_t ainca);
    /// The length a packet's additional header adds (configuration 1 to 3); false when the
    /// unit ends inside that header.
    bool MeasureConfigured(const uint8_t* p, int remaining, int* total);

    std::unique_ptr<uint8_t[]> m_Unit;
    int32_t m_Fill = 0;
    int32_t m_StreamId = -1;
    int32_t m_State = 0;
    SecNsTime m_UnitTime;
    IConverterOutput* m_Output;
};

} // namespace Kvapi
