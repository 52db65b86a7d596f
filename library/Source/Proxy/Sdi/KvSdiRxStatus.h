// What an SDI receiver reports of the signal it sees: lock detection, the measured
// geometry, the payload identifier, the frame rate and the link rate.
#pragma once

#include <array>
#include <cstdint>

namespace Kvapi {

struct KvSdiRxStatus
{
    /// Status words in the SDI receiver's reply; the other receivers leave out word 0.
    static constexpr uint32_t Words = 12;

    /// Detection flags by status word; flag 0 comes from the SDI receiver only and stays
    /// false for the others.
    std::array<bool, 4> m_detected{};
    /// Measured geometry values 0 to 3 as the receiver gives them.
    std::array<int32_t, 4> m_geometry{};
    bool m_geometryFlag = false;
    /// SMPTE ST 352 payload identifier, 0 when none.
    uint32_t m_vpid = 0;
    /// Frames per second; 0.0 when the receiver measured no period.
    double m_frameRate = 0.0;
    /// Link-rate code 0 to 4, -1 when the receiver reports none.
    int32_t m_rateCode = -1;

    /// A measurement is usable only with detection flags 1 and 3 set.
    bool IsLocked() const { return m_detected[1] && m_detected[3]; }

    /// Decodes a status reply whose first word is status word firstWord (0 or 1).
    static KvSdiRxStatus FromReply(const uint8_t* reply, uint32_t firstWord);
};

} // namespace Kvapi
