// What both IP outputs share: the application-visible model (modes, transmit control, FIFO
// size, rate, IP parameters, FEC, SDI mode), the checks of the IP parameters and the
// destination rules, the TS packing with its pending packet, the SDI frame loop, the FEC
// hand-off and the jittered transmit times. Each card adds its ring, its descriptor, its
// clock and its flow control through the hooks below.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "Channel/Base/IpTxFormat.h"
#include "Channel/Base/OutpChannel.h"
#include "KvapiIpPars.h"

namespace Kvapi {

class IXpSocket;

class IpOutpBase : public OutpChannel
{
public:
    static constexpr int kDefaultFifoSize = 8388608;
    static constexpr int kMaxFifoSize = 134217728;
    static constexpr uint32_t kNetworkChangeEvent = 0x1000000;
    /// Free ring bytes below which a writer waits: two largest entries.
    static constexpr uint32_t kRoom = 3292;

    IpOutpBase(int port, const std::atomic<bool>* detaching);
    ~IpOutpBase() override;

    using OutpChannel::GetFifoLoad;
    using OutpChannel::GetTsRateBps;
    using OutpChannel::SetTsRateBps;
    using OutpChannel::SetTxJitter;
    using OutpChannel::SetTxPacketDrop;
    using OutpChannel::Write;

    KVAPI_RESULT GetMaxPendingBytes(int* bytes) override;
    KVAPI_RESULT GetFifoSize(int* size) override;
    KVAPI_RESULT GetMaxFifoSize(int* size) override;
    KVAPI_RESULT GetDefaultFifoSize(int* size) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetTxControl(int* control) override;
    KVAPI_RESULT GetTxMode(int* mode, int* second) override;
    KVAPI_RESULT SetFifoSize(int size) override;
    KVAPI_RESULT SetTxJitter(int maxMs, int exponent) override;
    KVAPI_RESULT SetTxPacketDrop(int media, int rowFec, int columnFec) override;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTxMode(int mode, int second) override;
    KVAPI_RESULT SetIpPars(const IpPars* pars) override;
    KVAPI_RESULT GetIpPars(IpPars* pars) override;
    KVAPI_RESULT Write(const uint8_t* buffer, int count) override;
    KVAPI_RESULT WriteSdiFrames(const uint8_t* buffer, int count) override;
    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetExtTsRateBps(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTsRateRatio(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }

    /// The ring's data size (tests look at it).
    uint32_t RingDataSize() const { return m_RingSize; }

protected:
    /// A 32.32 fixed-point time line in the card's time unit; the integer part is 64 bits,
    /// so it never overflows in practice.
    struct TimeLine
    {
        uint64_t m_Ticks = 0;
        uint32_t m_Frac = 0;
        void Add(uint64_t interval)
        {
            const uint64_t f = uint64_t(m_Frac) + (interval & 0xFFFFFFFFu);
            m_Ticks += (interval >> 32) + (f >> 32);
            m_Frac = uint32_t(f);
        }
        void Clear() { m_Ticks = 0, m_Frac = 0; }
    };
    /// Addressing of one stream, guarded by m_SourceLock (the event thread refreshes it).
    struct Source
    {
        uint8_t m_Address[16] = {};
        uint8_t m_Netmask[16] = {};
        uint8_t m_Gateway[16] = {};
        uint8_t m_DstMac[6] = {};
        int m_IfIndex = 0;
    };

    // --- what each card adds ---
    virtual bool RingExists() const = 0;
    virtual KVAPI_RESULT CreateRing() = 0;
    virtual void ReleaseRing() = 0;
    virtual void ResetBookkeeping() = 0;
    virtual void UpdateIntervals() = 0;
    /// Bytes in front of the Ethernet frame of an entry, and an entry's bytes after its fill.
    virtual uint32_t DescriptorBytes() const = 0;
    virtual uint32_t FilledEntryBytes(uint32_t entryBytes) const = 0;
    virtual bool AcceptsVideoStandard(int standard) const = 0;
    /// The port's link; up false when it is down.
    virtual KVAPI_RESULT LinkStatus(int port, bool* up) = 0;
    /// Mode 1: what the card needs of the paired stream before it is resolved.
    virtual KVAPI_RESULT CheckPair(const IpPars& pars, bool ipv6) = 0;
    virtual KVAPI_RESULT PreparePair(const IpPars& pars, bool ipv6, Source& pair) = 0;
    /// The parameters are in place and the ring rebuilt.
    virtual KVAPI_RESULT CommitIpPars(const Source&) { return KVAPI_OK; }
    virtual uint16_t SsrcChannel() const = 0;
    /// Where the next payload byte of the entry under construction goes.
    virtual uint8_t* PayloadCursor() = 0;
    virtual KVAPI_RESULT EmitDatagram() = 0;
    virtual KVAPI_RESULT EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes) = 0;
    virtual KVAPI_RESULT WaitForSpace() = 0;
    /// Mode 22: the caller's raw records.
    virtual KVAPI_RESULT WriteRaw(const uint8_t* buffer, int count) = 0;
    /// Bytes of the sync word every SDI frame must start with.
    virtual int SdiSyncBytes() const = 0;

    // --- shared ---
    KVAPI_RESULT SubscribeNetworkEvents(Device* device);
    void UnsubscribeNetworkEvents();
    static void OnEvent(void* context, uint32_t event, int64_t serial);
    void OnNetworkEvent(uint32_t event);
    int PayloadBytes() const;
    KVAPI_RESULT Rebuild();
    KVAPI_RESULT ComputeGeometry();
    /// The filled entry of the largest FEC packet.
    uint32_t FecEntryBytes() const;
    /// What a write of the FIFO size takes in the ring, with the FEC entries.
    int64_t HeldRingBytes() const;
    KVAPI_RESULT ConfigureFec();
    KVAPI_RESULT ResolveDestination(int port, bool ipv6, const uint8_t* dst, bool gatewayGiven,
                                    Source& src);
    /// Called with m_SourceLock held, before the headers of a media frame are written.
    void ReResolve();
    /// The media time line with the jitter, a FEC packet's half interval in modes 1 and 3,
    /// and never earlier than the last stamp while jitter is on.
    TimeLine JitteredTime(bool fec, uint64_t unitsPerMs);
    /// Hands a media packet just written to the FEC; payload stays valid until the next
    /// entry is written (a dropped one is copied first).
    KVAPI_RESULT FeedFec(const uint8_t* payload, bool dropped);
    /// TS: the pending packet, the 0x47 search and the packing into datagrams.
    KVAPI_RESULT WriteTs(const uint8_t* buffer, int count);
    KVAPI_RESULT PackTs(const uint8_t*& in, int& count);
    /// SDI: whole frames of frameBytes, each starting with the sync bytes, cut into
    /// datagrams.
    KVAPI_RESULT SendSdiFrames(const uint8_t* buffer, int count, uint32_t frameBytes,
                               int syncBytes);
    /// Holding or sending needs the stream's parameters (unless raw), an SDI mode that
    /// matches them, and a ring.
    KVAPI_RESULT CheckReadyToSend();
    bool ParsSet()
    {
        std::lock_guard lock(m_SourceLock);
        return m_ParsSet;
    }

    const std::atomic<bool>* m_Detaching;
    void* m_EventSub = nullptr;
    int m_TsRate = 0;
    int m_TxControl = KVAPI_TXCTRL_IDLE;
    int m_TxMode = 17;
    bool m_Sdi = false;
    uint32_t m_SdiFrameBytes = 0;
    int m_FifoSize = kDefaultFifoSize;
    uint32_t m_Slots = 0;
    uint32_t m_RingSize = 0;
    bool m_CardChecksums = false;
    bool m_PairCapable = false;
    int m_HeaderBytes = 0;
    int m_FrameSize = 0;
    int m_EntryFill = 0;
    int m_Payload = 0;
    int m_TpPerIp = 7;
    int m_InTp = 188;
    int m_OutTp = 188;
    uint32_t m_RtpOffset = 0;

    IpTxFormat m_Format;
    IpTxFec m_Fec;
    std::vector<uint8_t> m_FecFrame;  // headroom, FEC header and protected data

    TimeLine m_DgTime, m_MediaTime;
    uint64_t m_DgInterval = 0, m_MediaInterval = 0;
    TimeLine m_LastStamped;
    uint32_t m_WritePos = 0;
    uint32_t m_EntryStart = 0;
    int m_TpInDatagram = 0;
    int m_PendingBytes = 0;
    uint8_t m_Pending[204] = {};

    IXpSocket* m_SourceSocket = nullptr;
    IpPars m_Pars;
    bool m_ParsSet = false;
    uint8_t m_PortMac[6] = {};
    bool m_GatewayGiven = false;
    std::mutex m_SourceLock;
    Source m_Primary, m_PrimaryNext, m_Pair;
    std::atomic<bool> m_ReResolve{false};

    int m_DropMedia = 0, m_DropRow = 0, m_DropColumn = 0;
    int m_JitterMs = 0, m_JitterExp = 0;
    std::mt19937 m_Random;
};

} // namespace Kvapi
