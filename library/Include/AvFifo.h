// Uncompressed media over IP on the new-generation network cards: a transmit FIFO hands
// the application's frames to one hardware pipe of a network port, a receive FIFO turns
// the pipe's packets back into frames. Operations throw the errors of KvAvFifoFrame.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvAvFifoFrame.h"
#include "KvSecNsTime.h"

namespace Kvapi {
class KvDevice;
}

namespace Kvapi::AvFifo {

/// A source of a receive stream; port -1 is any.
struct SrcFilter
{
    uint8_t Ip[16] = {};
    int32_t Port = -1;
};

struct IpPars
{
    uint8_t DstIp[16] = {};  ///< IPv4 in the first 4 bytes
    int32_t IpVersion = 0;   ///< 1 IPv6, else IPv4
    int32_t DstPort = -1;
    std::vector<SrcFilter> SrcFilters;  ///< receive: at most 3, one address
    int32_t Tos = 136;                  ///< type of service, IPv6 traffic class
    uint8_t Gateway[16] = {};           ///< transmit: next hop; zero asks the routing table
    int32_t RtpPayloadType = 0;
    int32_t Ttl = 64;
    int32_t Reserved = 1;  ///< copied, not interpreted
    int32_t VlanId = 0;
    int32_t VlanPriority = 0;
};

/// Counters of a receive FIFO, cleared when it starts.
struct RxFifoStats
{
    int32_t NumFramesDelivered = 0;
    int32_t NumFramesIncomplete = 0;
    int32_t NumFramesFormatError = 0;
    int32_t NumSeqGaps = 0;
    int32_t NumBadPackets = 0;
    int32_t NumFramesRefused = 0;
    int32_t NumPipeResyncs = 0;
};

struct Rate
{
    int32_t Num = 0;
    int32_t Den = 1;
};

struct PGroup
{
    int32_t NumBytes = 0;
    int32_t NumPixels = 0;
};

/// Video by its packet parameters.
struct VideoTxPars
{
    int32_t NumActiveLines = 0;  ///< gapped pacing
    int32_t NumTotalLines = 0;   ///< gapped pacing
    bool RowStep2 = false;
    int32_t NumRows = 0;
    bool OneRowPerPacket = false;
    int32_t PackingMode = 0;  ///< 0 general, 1 block (payload a multiple of 180)
    int32_t PayloadSize = -1;  ///< pixel bytes per packet; -1 chooses
    AvFifo::PGroup PGroup;
    int32_t RowSize = 0;
    AvFifo::Rate Rate;      ///< with ScanType 1 or 2 the rate of halves
    int32_t SenderType = 0;  ///< 0 linear, else gapped
    int32_t ScanType = 0;    ///< 0 progressive; 1 halves with own timestamps; 2 halves sharing one
    int32_t TrOffset = 0;    ///< ns after the frame time
};

/// Video by its frame format: 0 8-bit 4:2:2, 1 10-bit 4:2:2 in host packing.
struct VideoTxFmtPars
{
    int32_t FrameFormat = 0;
    bool OneRowPerPacket = false;
    int32_t PackingMode = 0;
    int32_t PayloadSize = -1;
    int32_t Width = 0;
    int32_t NumRows = 0;
    AvFifo::Rate Rate;
    int32_t SenderType = 0;
    int32_t ScanType = 0;
};

/// 0, 1 as received; 2 10-bit to host packing; 3 10-bit to 8-bit; 4 8-bit 4:2:2 in planes.
struct VideoRxPars
{
    int32_t DataFormat = 0;
};

/// Audio: 0 16-bit PCM, 1 24-bit PCM, 2 each frame one packet as it is.
struct AudioPars
{
    int32_t Format = 0;
    int32_t NumChannels = 0;
    int32_t NumSamplesPerIpPacket = 0;
    int32_t SampleRate = 0;  ///< sample frames per second, the RTP clock
};

/// SDI frames as ST 2022-6 streams, optionally with row and column XOR FEC.
struct St2022TxPars
{
    int32_t VideoStandard = 0;
    int32_t TxDelay = -1;  ///< ns after the frame time; -1 automatic
    int32_t FecMode = 0;   ///< 0 off; 1 and 3 FEC half an interval late; 3 and 4 aligned columns
    int32_t FecNumRows = 0;     ///< D
    int32_t FecNumColumns = 0;  ///< L
    uint8_t ColumnFecOnly = 0;
    int32_t St2022_7Mode = 0;   ///< must be 0
};

struct St2022RxPars
{
    int32_t FecMode = 0;  ///< nonzero: recover through the FEC streams
    int32_t St2022_7Mode = 0;
};

/// Ancillary data, one packet per frame.
struct AncPars
{
    int32_t Interlaced = 0;  ///< nonzero: the payload header carries the frame's field
};

/// Opaque payloads, one frame per packet.
struct RawPars
{
    int32_t NoRtpHeader = 0;  ///< nonzero: the payload is the whole UDP payload
    int32_t MaxRate = 0;      ///< sizes the default shared buffer; > 0
};

class TxFifo
{
public:
    class Impl;

    TxFifo();
    /// A started FIFO is stopped first.
    ~TxFifo();
    TxFifo(const TxFifo&) = delete;
    TxFifo& operator=(const TxFifo&) = delete;

    /// Port from 1. A FIFO attached before lets go of that attachment first.
    void Attach(KvDevice* device, int port, int pipeSelection = 0);
    void Detach();
    void Configure(const VideoTxPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const VideoTxFmtPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const AudioPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const RawPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const St2022TxPars& pars, int alignment = 1, int extraBytes = 0);
    void SetIpPars(const IpPars& pars);
    void SetMaxSize(int frames);
    void SetSharedBufferSize(int bytes);
    void Clear();
    /// False when the network is not usable; the reason becomes the link status.
    bool Start();
    void Stop();
    bool IsStarted() const;
    bool IsVideoPipe() const;
    int GetMaxSize() const;
    int GetLoad() const;
    int GetSharedBufferSize() const;
    int GetLinkStatus();
    FrameImpl* GetFrameFromMemPool(int size);
    void Write(FrameImpl* frame);
    int GetNumFramesSent() const;

    Impl& GetImpl() { return *m_Impl; }

private:
    std::unique_ptr<Impl> m_Impl;
};

class RxFifo
{
public:
    class Impl;

    RxFifo();
    /// A started FIFO is stopped first.
    ~RxFifo();
    RxFifo(const RxFifo&) = delete;
    RxFifo& operator=(const RxFifo&) = delete;

    /// Port from 1; overflow reporting 1 makes GetLinkStatus report a full queue.
    void Attach(KvDevice* device, int port, int pipeSelection = 0, int overflowReporting = 0);
    void Detach();
    void Configure(const VideoRxPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const AudioPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const RawPars& pars, int alignment = 1, int extraBytes = 0);
    void Configure(const St2022RxPars& pars, int alignment = 1, int extraBytes = 0);
    void SetIpPars(const IpPars& pars);
    void SetMaxSize(int frames);
    void SetSharedBufferSize(int bytes);
    void Clear();
    bool Start();
    void Stop();
    bool IsVideoPipe() const;
    int GetMaxSize() const;
    int GetLoad() const;
    int GetSharedBufferSize() const;
    int GetLinkStatus();
    FrameImpl* Read();
    void ReleaseFrame(FrameImpl* frame);
    RxFifoStats GetStatistics() const;

    Impl& GetImpl() { return *m_Impl; }

private:
    std::unique_ptr<Impl> m_Impl;
};

uint32_t TimeToRtpTimestamp(const SecNsTime& time, uint32_t clockRate);
uint32_t TimeToRtpTimestamp90kHz(const SecNsTime& time);
uint32_t TimeToRtpTimestamp27MHz(const SecNsTime& time);
/// The time of the timestamp's cycle nearest to the reference time.
SecNsTime RtpTimestampToTime(uint32_t timestamp, const SecNsTime& reference, uint32_t clockRate);
SecNsTime RtpTimestampToTime90kHz(uint32_t timestamp, const SecNsTime& reference);
/// The nearest tick of a clock of num/den Hz.
SecNsTime AlignTimeToRate(const SecNsTime& time, uint32_t num, uint32_t den = 1);
std::string LinkStatusToString(int linkStatus);

} // namespace Kvapi::AvFifo
