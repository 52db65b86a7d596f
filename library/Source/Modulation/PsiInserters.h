// Single-packet PSI/SI sections built once and copied into the stream with their own
// continuity counter: PAT, PMT and SDT, and a cycle of SDT sections triggered by the input's
// own SDT-actual.
#pragma once

#include <cstdint>

#include "Modulation/TsPackets.h"

namespace Kvapi {

class PatInserter
{
public:
    PatInserter() = default;
    virtual ~PatInserter() = default;

    /// PAT of program 0 (network PID 0x0010) and one program; false (invalid) when an
    /// argument is -1.
    bool Build(int programNumber, int pmtPid, int tsId);
    void Clear();
    /// Copies the PAT over `packet` with the next continuity counter; false when invalid.
    bool Insert(uint8_t* packet);
    /// For input packets of PID 0: a section start becomes the PAT, anything else a null
    /// packet (result false).
    bool Replace(uint8_t* packet);
    bool IsValid() const { return m_Valid; }

private:
    uint8_t m_Packet[kTsPacketSize] = {};
    int32_t m_Cc = 0;
    bool m_Valid = false;
};

class PmtInserter
{
public:
    PmtInserter() = default;
    virtual ~PmtInserter() = default;

    /// PMT with the elementary-stream loop as given (1..167 bytes). A loop that is too long
    /// is refused and leaves the inserter as it was; a missing one makes it invalid.
    bool Build(int programNumber, int pmtPid, int pcrPid, int loopLength, const uint8_t* loop);
    void Clear();
    bool Insert(uint8_t* packet);
    bool IsValid() const { return m_Valid; }

private:
    int32_t m_Cc = 0;
    bool m_Valid = false;
    uint8_t m_Packet[kTsPacketSize] = {};
};

class SdtInserter
{
public:
    SdtInserter() = default;
    virtual ~SdtInserter() = default;

    /// SDT-actual (or -other) with the service loop as given (1..168 bytes); refusals as
    /// for the PMT.
    bool Build(bool actual, int onid, int tsId, int loopLength, const uint8_t* loop);
    void Clear();
    bool Insert(uint8_t* packet);
    bool IsValid() const { return m_Valid; }

private:
    uint8_t m_Packet[kTsPacketSize] = {};
    int32_t m_Cc = 0;
    bool m_Valid = false;
};

class SdtTableIns
{
public:
    static constexpr int kMaxSections = 256;

    SdtTableIns() = default;
    virtual ~SdtTableIns() = default;

    /// Stores one more section (an incomplete one as an empty slot); false when full.
    bool AddSection(bool actual, int onid, int tsId, int loopLength, const uint8_t* loop);
    /// For packets of PID 0x0011 and null packets: each SDT-actual section start emits all
    /// stored sections once, one per such packet; other SDT packets become null packets.
    bool Process(uint8_t* packet);
    int NumSections() const { return m_NumSections; }

private:
    int32_t m_Index = 0;
    int32_t m_NumSections = 0;
    int32_t m_Cc = 0;
    SdtInserter m_Slots[kMaxSections];
    bool m_Cycling = false;
};

} // namespace Kvapi
