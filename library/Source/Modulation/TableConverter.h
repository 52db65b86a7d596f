// Filters and rewrites the PSI/SI sections carried on one PID, packet by packet and in
// place, by a table of rules; a rewritten section gets a fresh CRC, also when it spans
// packets. Packets that keep nothing become null packets.
#pragma once

#include <cstdint>
#include <memory>

#include "Modulation/TsPackets.h"

namespace Kvapi {

/// Match fields -1 match anything; new values -1 leave the field as it is.
struct TableConvRule
{
    int32_t m_TableId = -1;
    int32_t m_TableIdExt = -1;  ///< section bytes 3-4
    int32_t m_Bytes8 = -1;      ///< section bytes 8-9
    int32_t m_Bytes10 = -1;     ///< section bytes 10-11
    int32_t m_NewTableId = -1;
    int32_t m_NewTableIdExt = -1;
    int32_t m_NewBytes8 = -1;
    int32_t m_NewBytes10 = -1;
    bool m_Keep = false;
    bool m_Count = false;
};

class TableConverter
{
public:
    static constexpr int kMaxRules = 9000;

    TableConverter();
    virtual ~TableConverter() = default;

    /// Appends a rule; false when the table is full.
    bool AddRule(int tableId, int tableIdExt, int bytes8, int bytes10, int newTableId, int newTableIdExt,
                 int newBytes8, int newBytes10, bool keep, bool count);
    /// The first rule (in the order added) that matches; false (keep and count false) for none.
    bool FindRule(int tableId, int tableIdExt, int bytes8, int bytes10, int* newTableId, int* newTableIdExt,
                  int* newBytes8, int* newBytes10, bool* keep, bool* count) const;
    /// Converts one 188-byte packet of the PID in place.
    void Process(uint8_t* packet);
    int NumRules() const { return m_NumRules; }

private:
    void EndSection();
    int EnterSection(uint8_t* p, int at, bool& pktKeep, bool& pktCount, bool forceDrop);

    int32_t m_OutCc = 0;
    int32_t m_CrcLeft = 0;
    int32_t m_ExpectedCc = 0;
    int32_t m_Capacity = kMaxRules;
    int32_t m_NumRules = 0;
    int32_t m_SectionLeft = -1;
    bool m_InSection = false;
    bool m_Count = false;
    bool m_Keep = false;
    std::unique_ptr<TableConvRule[]> m_Rules;
    uint32_t m_Crc = 0;
    bool m_CrcRewrite = false;
};

} // namespace Kvapi
