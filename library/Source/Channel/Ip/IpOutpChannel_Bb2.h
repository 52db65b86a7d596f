// The IP output of a card with a function-block core. It builds the same frames as the
// classic card's output, but queues them in the transmit ring of the port's network pipe
// behind an 18-byte descriptor with an absolute time of day, and the card fills the IPv4
// and UDP checksums. An entry that would reach within 1600 bytes of the ring end is built
// in a staging buffer and queued through the pipe, which wraps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/Ip/IpOutpBase.h"
#include "Channel/Ip/IpTxRingAccess.h"

namespace Kvapi {

class KvAf;
class KvPalPipe_Nw;

class IpOutpChannel_Bb2 : public IpOutpBase
{
public:
    IpOutpChannel_Bb2(int port, const std::atomic<bool>* detaching);
    ~IpOutpChannel_Bb2() override;

    KVAPI_RESULT Attach(Device* device) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    KVAPI_RESULT Reset(int arg) override;
    KVAPI_RESULT SetTxControl(int control) override;
    KVAPI_RESULT GetFifoLoadByTime(int* load) override;

    /// The pipe's entry alignment in bytes (tests look at it).
    uint32_t Alignment() const { return m_Alignment; }

private:
    bool RingExists() const override { return m_Ring.Exists(); }
    KVAPI_RESULT CreateRing() override;
    void ReleaseRing() override;
    void ResetBookkeeping() override;
    void UpdateIntervals() override;
    uint32_t DescriptorBytes() const override;
    uint32_t FilledEntryBytes(uint32_t entryBytes) const override;
    bool AcceptsVideoStandard(int standard) const override;
    KVAPI_RESULT LinkStatus(int port, bool* up) override;
    KVAPI_RESULT CheckPair(const IpPars& pars, bool ipv6) override;
    KVAPI_RESULT PreparePair(const IpPars&, bool, Source&) override { return KVAPI_OK; }
    uint16_t SsrcChannel() const override { return 0; }
    uint8_t* PayloadCursor() override { return EntryBuffer() + m_WritePos; }
    KVAPI_RESULT EmitDatagram() override;
    KVAPI_RESULT EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes) override;
    KVAPI_RESULT WaitForSpace() override;
    /// Raw records are the classic card's.
    KVAPI_RESULT WriteRaw(const uint8_t*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    int SdiSyncBytes() const override { return 1; }

    void DetachCleanUp();
    /// The device's time of day in nanoseconds; 0 when it cannot be read.
    uint64_t TimeOfDayNs();
    /// Where the next entry is built: in the ring at the pipe's write offset when 1600
    /// bytes remain before the ring end, else at the start of the staging buffer.
    void PlaceNextEntry();
    uint8_t* EntryBuffer() { return m_InStaging ? reinterpret_cast<uint8_t*>(m_Staging.data()) : m_Ring.Data(); }
    /// Hands the entry of entryBytes under construction to the card.
    KVAPI_RESULT Queue(uint32_t entryBytes);
    uint32_t RtpTime(const TimeLine& t) const;
    uint32_t WriteDescriptor(uint8_t* entry, uint32_t frameBytes, uint64_t timeNs) const;
    /// Re-times the queued entries the card has not started on, walking the chain of
    /// entries the channel placed, never more than the ring holds.
    void Restamp();
    /// The bytes of the entry whose descriptor starts at ring offset o; 0 when there is no
    /// valid descriptor.
    uint32_t EntryBytesAt(uint32_t o) const;
    /// Moves the chain start over the entries the card has taken whole; an entry found
    /// broken ends the chain until the ring is empty again.
    void FollowChain(uint32_t read, uint32_t write);

    std::unique_ptr<KvAf> m_Af;
    KvPalPipe_Nw* m_Pipe = nullptr;
    bool m_PipeOpen = false;
    IpTxPipeRing m_Ring;
    std::vector<uint32_t> m_Staging;  // 4-byte aligned, as the pipe copies words
    bool m_InStaging = false;
    uint32_t m_Alignment = 8;
    int64_t m_HeldRingBytes = 0;
    uint32_t m_ChainStart = 0;  // the oldest entry the card has not taken whole
    bool m_ChainKnown = false;
    int m_QueuedBytes = 0;
    int m_Latched = 0;
};

} // namespace Kvapi
