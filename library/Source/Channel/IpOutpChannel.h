// The IP output of a classic card's Gigabit-Ethernet port. The card only sends: the channel
// builds every frame on the host (IpTxFormat), puts a descriptor with its transmit time in
// front of it and appends it to the ring it shares with the driver (Xp/Wire/IpTxRing.h).
// It owns the pacing, the FEC packets, the FIFO-load model and the flow control.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "Channel/IpTxFormat.h"
#include "Channel/IpTxRingAccess.h"
#include "Channel/OutpChannel.h"
#include "KvapiIpPars.h"

namespace Kvapi {

class IXpSocket;

class IpOutpChannel : public OutpChannel
{
public:
    static constexpr int kModeSdi = 0x5100;
    static constexpr int kModeRaw = 22;
    static constexpr int kDefaultFifoSize = 8388608;
    static constexpr int kMaxFifoSize = 134217728;
    static constexpr uint32_t kNetworkChangeEvent = 0x1000000;

    IpOutpChannel(int port, const std::atomic<bool>* detaching);
    ~IpOutpChannel() override;

    using OutpChannel::GetFifoLoad;
    using OutpChannel::GetTsRateBps;
    using OutpChannel::SetTsRateBps;
    using OutpChannel::SetTxJitter;
    using OutpChannel::SetTxPacketDrop;
    using OutpChannel::Write;

    KVAPI_RESULT Attach(Device* device) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetMaxPendingBytes(int* bytes) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFifoSize(int* size) override;
    KVAPI_RESULT GetMaxFifoSize(int* size) override;
    KVAPI_RESULT GetDefaultFifoSize(int* size) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetTxControl(int* control) override;
    KVAPI_RESULT GetTxMode(int* mode, int* second) override;
    KVAPI_RESULT Reset(int arg) override;
    KVAPI_RESULT SetFifoSize(int size) override;
    KVAPI_RESULT SetTxJitter(int maxMs, int exponent) override;
    KVAPI_RESULT SetTxPacketDrop(int media, int rowFec, int columnFec) override;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTxControl(int control) override;
    KVAPI_RESULT SetTxMode(int mode, int second) override;
    KVAPI_RESULT SetIpPars(const IpPars* pars) override;
    KVAPI_RESULT GetIpPars(IpPars* pars) override;
    KVAPI_RESULT Write(const uint8_t* buffer, int count) override;
    KVAPI_RESULT WriteRawFrame(const uint8_t* buffer, int count) override;
    KVAPI_RESULT SendRawPacket(const uint8_t* buffer, int count) override;
    KVAPI_RESULT SetPortOption(int value) override;
    KVAPI_RESULT GetFifoLoadByTime(int* load) override;
    KVAPI_RESULT WriteSdiFrames(const uint8_t* buffer, int count) override;
    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetExtTsRateBps(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTsRateRatio(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }

    /// The driver's transmit channel and the ring's data size (tests and the internal
    /// extension look at them).
    int ChannelIndex() const { return m_Channel; }
    uint32_t RingDataSize() const { return m_RingSize; }

private:
    /// A 32.32 fixed-point time line in reference-clock ticks; the integer part is 64 bits,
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

    static void OnEvent(void* context, uint32_t event, int64_t serial);
    void OnNetworkEvent(uint32_t event);

    void DetachCleanUp();
    int PayloadBytes() const;
    KVAPI_RESULT Rebuild();
    KVAPI_RESULT ComputeGeometry();
    KVAPI_RESULT ConfigureFec();
    void ResetBookkeeping();
    KVAPI_RESULT CreateRing();
    void ReleaseRing(bool callDriver);
    void UpdateIntervals();
    KVAPI_RESULT ResolveDestination(int port, bool ipv6, const uint8_t* dst, bool gatewayGiven,
                                    Source& src);
    void ReResolve();

    uint32_t EntryTime(uint32_t offset) const;
    KVAPI_RESULT WaitForSpace();
    /// Moves the write position past an entry of `bytes` after the descriptor.
    void AdvancePast(uint32_t entryStart, uint32_t bytes);
    uint32_t EntryBytes(uint32_t frameBytes) const;

    uint32_t RtpTime(const TimeLine& t) const;
    uint32_t StampTime(bool fec);
    void WriteDescriptor(uint8_t* entry, uint32_t time, uint32_t bytes, bool rawOffload) const;
    KVAPI_RESULT EmitDatagram();
    KVAPI_RESULT EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes);
    void Restamp();
    KVAPI_RESULT LoadByTime(bool withPending, int* load);
    KVAPI_RESULT PackTs(const uint8_t*& in, int& count);
    KVAPI_RESULT WriteRawRecords(const uint8_t* buffer, int count);

    const std::atomic<bool>* m_Detaching;
    bool m_Attached = false;
    int m_Channel = -1;
    void* m_EventSub = nullptr;
    int m_TsRate = 0;
    int m_TxControl = 1;
    int m_TxMode = 17;
    uint32_t m_RefClock = 27000000;
    bool m_Sdi = false;
    int m_FifoSize = kDefaultFifoSize;
    uint32_t m_Slots = 0;
    IpTxHalRing m_Ring;
    uint32_t m_RingSize = 0;
    bool m_AlignedIp = false;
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
    uint64_t m_LastMediaTime = 0;
    uint64_t m_DgInterval = 0, m_MediaInterval = 0;
    uint64_t m_LastStamped = 0;  // 32.32
    uint32_t m_LastEntryTime = 0;
    bool m_HaveEntryTime = false;
    uint32_t m_WritePos = 0;
    uint32_t m_EntryStart = 0;
    int m_TpInDatagram = 0;
    int m_PendingBytes = 0;
    uint8_t m_Pending[204] = {};

    IXpSocket* m_SourceSocket = nullptr;
    IpPars m_Pars;
    bool m_ParsSet = false;
    uint8_t m_PortMac[6] = {};
    uint8_t m_PairMac[6] = {};
    bool m_GatewayGiven = false;
    std::mutex m_SourceLock;
    Source m_Primary, m_PrimaryNext, m_Pair;
    std::atomic<bool> m_ReResolve{false};

    int m_DropMedia = 0, m_DropRow = 0, m_DropColumn = 0;
    int m_JitterMs = 0, m_JitterExp = 0;
    std::mt19937 m_Random;
};

} // namespace Kvapi
