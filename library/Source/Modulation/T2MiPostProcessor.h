// Post-processing of a T2-MI transport stream: forwards the packets to an output callback,
// inserts PAT, PMT and PCR packets at fixed rates while keeping the output rate by dropping
// null packets, and counts T2-MI superframes from the packet headers.
#pragma once

#include <cstdint>

#include "Modulation/PcrInserter.h"
#include "Modulation/PsiInserters.h"

namespace Kvapi {

/// Called with the context, a 188-byte packet, 188 and the superframe count.
using T2MiPacketFunc = int (*)(void* context, const uint8_t* packet, int length, uint64_t superframes);

class T2MiPostProcessor
{
public:
    /// The rate the library assumes for a T2-MI rate of 0, in bit/s.
    static constexpr int kDefaultRate = 72000000;

    T2MiPostProcessor() = default;
    virtual ~T2MiPostProcessor() = default;

    /// A PMT PID of -1 inserts no PAT and no PMT; a PCR PID of -1 or 0x1FFF no PCR. A TS
    /// rate of 0 or less stands for kDefaultRate.
    void Init(int tsRate, bool dropNulls, int t2miPid, int t2miPid2, int pcrPid, int pmtPid);
    void SetOutput(T2MiPacketFunc func, void* context);
    /// Whole 188-byte packets of the buffer; a trailing part packet is ignored.
    void Process(const uint8_t* buffer, int length);

    uint64_t Superframes() const { return m_SfCount; }
    int Compensation() const { return m_Compensation; }

private:
    void Forward(const uint8_t* packet);
    void TrackHeaders(const uint8_t* p);
    bool InsertTable(int interval, int& counter, bool isPat);

    PatInserter m_Pat;
    int32_t m_PatInterval = -1;
    int32_t m_PatCounter = 0;
    PcrInserter m_Pcr;
    PmtInserter m_Pmt;
    int32_t m_PmtInterval = -1;
    int32_t m_PmtCounter = 0;
    int32_t m_Compensation = 0;
    bool m_DropNulls = false;
    int32_t m_T2MiPid = -1;
    int32_t m_T2MiPid2 = -1;
    T2MiPacketFunc m_Func = nullptr;
    void* m_Context = nullptr;
    int32_t m_LastSfIdx = 0;
    int32_t m_HdrCollected = -1;  // -1: not synchronised
    uint8_t m_Hdr[6] = {};
    uint64_t m_SfCount = 0;
    uint8_t m_Scratch[kTsPacketSize] = {};
};

} // namespace Kvapi
