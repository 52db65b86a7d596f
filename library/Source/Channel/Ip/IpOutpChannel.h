// The IP output of a classic card's Gigabit-Ethernet port. The card only sends: the channel
// builds every frame on the host (IpTxFormat), puts a descriptor with its transmit time in
// front of it and appends it to the ring it shares with the driver (Xp/Wire/IpTxRing.h).
// It owns the pacing, the FEC packets, the FIFO-load model and the flow control.
#pragma once

#include <atomic>
#include <cstdint>

#include "Channel/Ip/IpOutpBase.h"
#include "Channel/Ip/IpTxRingAccess.h"

namespace Kvapi {

class IpOutpChannel : public IpOutpBase
{
public:
    IpOutpChannel(int port, const std::atomic<bool>* detaching);
    ~IpOutpChannel() override;

    KVAPI_RESULT Attach(Device* device) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    KVAPI_RESULT Reset(int arg) override;
    KVAPI_RESULT SetTxControl(int control) override;
    KVAPI_RESULT WriteRawFrame(const uint8_t* buffer, int count) override;
    KVAPI_RESULT SendRawPacket(const uint8_t* buffer, int count) override;
    KVAPI_RESULT SetPortOption(int value) override;
    KVAPI_RESULT GetFifoLoadByTime(int* load) override;

    /// The driver's transmit channel (tests and the internal extension look at it).
    int ChannelIndex() const { return m_Channel; }

private:
    bool RingExists() const override { return m_Ring.Exists(); }
    KVAPI_RESULT CreateRing() override;
    void ReleaseRing() override { ReleaseRing(true); }
    void ReleaseRing(bool callDriver);
    void ResetBookkeeping() override;
    void UpdateIntervals() override;
    uint32_t DescriptorBytes() const override;
    uint32_t FilledEntryBytes(uint32_t entryBytes) const override;
    bool AcceptsVideoStandard(int standard) const override;
    KVAPI_RESULT LinkStatus(int port, bool* up) override;
    KVAPI_RESULT CheckPair(const IpPars&, bool) override { return KVAPI_OK; }
    KVAPI_RESULT PreparePair(const IpPars& pars, bool ipv6, Source& pair) override;
    KVAPI_RESULT CommitIpPars(const Source& pair) override;
    uint16_t SsrcChannel() const override { return uint16_t(m_Channel); }
    uint8_t* PayloadCursor() override { return m_Ring.Data() + m_WritePos; }
    KVAPI_RESULT EmitDatagram() override;
    KVAPI_RESULT EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes) override;
    KVAPI_RESULT WaitForSpace() override;
    KVAPI_RESULT WriteRaw(const uint8_t* buffer, int count) override;
    int SdiSyncBytes() const override { return 3; }

    void DetachCleanUp();
    uint32_t EntryTime(uint32_t offset) const;
    /// Moves the write position past an entry of `bytes` after the descriptor.
    void AdvancePast(uint32_t entryStart, uint32_t bytes);
    /// The driver's read offset may lie anywhere: only an offset where an entry can start
    /// is followed into the ring.
    bool IsEntryOffset(uint32_t offset) const;

    uint32_t RtpTime(const TimeLine& t) const;
    uint32_t StampTime(bool fec);
    void WriteDescriptor(uint8_t* entry, uint32_t time, uint32_t bytes, bool rawOffload) const;
    void Restamp();
    KVAPI_RESULT LoadByTime(bool withPending, int* load);

    bool m_Attached = false;
    int m_Channel = -1;
    uint32_t m_RefClock = 27000000;
    IpTxHalRing m_Ring;
    bool m_AlignedIp = false;
    uint64_t m_LastMediaTime = 0;
    uint32_t m_LastEntryTime = 0;
    bool m_HaveEntryTime = false;
    uint8_t m_PairMac[6] = {};
};

} // namespace Kvapi
