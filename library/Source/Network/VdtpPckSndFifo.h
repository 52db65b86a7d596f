// Send FIFO of a network output: the most recent packets sent, kept for retransmission.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

class IXpMutex;

class VdtpPckSndFifo
{
public:
    static constexpr int kSlotBytes = 1024;
    static constexpr int kMaxSize = 8388608;

    VdtpPckSndFifo();
    virtual ~VdtpPckSndFifo();
    VdtpPckSndFifo(const VdtpPckSndFifo&) = delete;
    VdtpPckSndFifo& operator=(const VdtpPckSndFifo&) = delete;

    KVAPI_RESULT Init(int maxSize);
    /// A multiple of 1024 that fits the capacity; a change of size empties the FIFO.
    KVAPI_RESULT SetSize(int size);
    KVAPI_RESULT Reset();
    /// Copies 1024 bytes into the next slot and hands out its sequence number.
    KVAPI_RESULT Store(const uint8_t* packet, uint16_t* seqNum);
    /// KVAPI_E_ATTACHED (4096) when the packet is not among those stored since the reset.
    KVAPI_RESULT Get(uint16_t seqNum, uint8_t* packet);
    void Teardown();

    bool IsInitialised() const { return m_initialised; }
    int SlotCount() const { return m_count; }
    uint16_t NextSeqNum() const;

private:
    std::unique_ptr<IXpMutex> m_lock;
    bool m_initialised = false;
    int m_capacity = 0;
    int m_count = 1;
    uint8_t** m_blocks = nullptr;
    // A slot holds a packet of the current run only once written after the last reset.
    bool* m_valid = nullptr;
    int m_writeIndex = 0;
    uint16_t m_nextSeq = 1;
};

} // namespace Kvapi
