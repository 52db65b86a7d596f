// What the IP outputs put on the wire: Ethernet (with an optional 802.1Q tag), IPv4 or
// IPv6, UDP, RTP, the row and column FEC packets of a stream, the HBRMT header and the
// repacked 10-bit payload of SDI streams, the checksums, and the address rules (multicast
// MAC, default TTL, on-link test). The channels own the descriptors, the ring and the
// timing; this module builds the frames behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

namespace IpTx {
constexpr int kEthernet = 14;
constexpr int kVlanTag = 4;
constexpr int kIpv4 = 20;
constexpr int kIpv6 = 40;
constexpr int kUdp = 8;
constexpr int kRtp = 12;
constexpr int kFecHeader = 16;
constexpr int kHbrmt = 8;
constexpr int kSdiPayload = 1376;
constexpr int kSdiProtected = kHbrmt + kSdiPayload;  ///< what SDI FEC protects
constexpr int kMaxTpPerDatagram = 7;
constexpr int kMaxTpSize = 204;
/// Largest FEC-protected block: an SDI payload with its HBRMT header.
constexpr int kMaxProtected = kSdiProtected;

constexpr uint8_t kPtTs = 33;
constexpr uint8_t kPtSdi = 98;
constexpr uint8_t kPtTsFec = 96;
constexpr uint8_t kPtSdiFec = 99;

// Offsets of the destination port for the FEC streams.
constexpr int kColumnPortOffset = 2;
constexpr int kRowPortOffset = 4;
} // namespace IpTx

enum class IpTxKind { Media = 0, Row = 1, Column = 2 };

/// The header state of one stream. Fill the fields, then call IpTxFormat::Configure.
struct IpTxStream
{
    uint8_t m_DstMac[6] = {};
    uint8_t m_SrcMac[6] = {};
    int m_VlanId = 0;
    int m_VlanPriority = 0;
    bool m_Ipv6 = false;
    uint8_t m_SrcIp[16] = {};
    uint8_t m_DstIp[16] = {};
    uint16_t m_SrcPort = 0;
    uint16_t m_DstPort = 0;
    uint8_t m_Ttl = 32;
    uint8_t m_DiffServ = 0;
    bool m_Rtp = true;
    bool m_Sdi = false;
    int m_VideoStandard = 0;  ///< SDI streams: selects the HBRMT format bytes
    int m_FecMode = 0;        ///< 0 none, 1..4
    int m_FecColumns = 0;     ///< L
    int m_FecRows = 0;        ///< D
    /// Upper half of the media SSRC (the driver channel index; 0 on the new generation).
    uint16_t m_SsrcChannel = 0;
    /// The card fills the IPv4 header checksum and the UDP checksum.
    bool m_CardChecksums = false;
};

class IpTxFormat
{
public:
    void Configure(const IpTxStream& stream);
    const IpTxStream& Stream() const { return m_Stream; }
    IpTxStream& MutableStream() { return m_Stream; }

    /// Header bytes in front of the payload: Ethernet to RTP, and HBRMT for SDI media.
    int HeaderBytes(IpTxKind kind) const;
    /// UDP length of a packet with this many payload bytes (for FEC packets: the FEC header
    /// and protected data).
    int UdpLength(IpTxKind kind, int payload) const;

    /// Writes the headers in front of the payload that starts at `payload` and returns the
    /// frame's first byte (payload - HeaderBytes(kind)). Advances the IPv4 identification
    /// and the kind's RTP sequence counter. SDI media packets take the end-of-frame flag as
    /// marker and the frame counter.
    uint8_t* WriteHeaders(uint8_t* payload, int payloadBytes, IpTxKind kind,
                          uint32_t rtpTimestamp);

    /// SDI: the next media packet ends the frame; after it the frame counter advances.
    void SetEndOfFrame(bool end) { m_EndOfFrame = end; }
    void NextFrame() { ++m_FrameCount; }

    /// Packets of the kind built so far (modulo 2^16); the next RTP sequence number.
    uint16_t Sequence(IpTxKind kind) const { return m_Seq[int(kind)]; }
    uint16_t Identification() const { return m_IpId; }
    uint32_t Ssrc() const { return m_Ssrc; }
    uint8_t MediaPayloadType() const;
    void ResetCounters();

private:
    IpTxStream m_Stream;
    uint32_t m_Ssrc = 0;
    uint16_t m_IpId = 0;
    uint16_t m_Seq[3] = {};
    uint8_t m_FrameCount = 0;
    bool m_EndOfFrame = false;
};

/// Row and column FEC of one stream (ST 2022-1 layout for TS, ST 2022-5 layout for SDI).
/// A media packet is offered with its RTP header and its protected data; completed FEC
/// payloads (FEC header then protected data) are handed to the sink before their buffer is
/// reused. Columns keep their full index: each of the L columns has its own buffer.
class IpTxFec
{
public:
    using Sink = std::function<void(IpTxKind kind, const uint8_t* fecPayload, int bytes)>;
    static constexpr int kMaxColumns = 65535;

    /// False when the matrix cannot be served (more than kMaxColumns columns or rows).
    bool Configure(int mode, int columns, int rows, bool sdi, int protectedBytes);
    bool Enabled() const { return m_Mode != 0 && (m_Columns != 0 || m_Rows != 0); }
    void Reset();
    /// One media packet: its 12-byte RTP header and its protected bytes.
    void Add(const uint8_t* rtp, const uint8_t* data, const Sink& sink);
    uint32_t BlockIndex() const { return m_Index; }

private:
    struct Buffer
    {
        std::vector<uint8_t> m_Bytes;
        int32_t m_Count = 0;
    };
    void Init(Buffer& b, IpTxKind kind, const uint8_t* rtp, const uint8_t* data) const;
    void Fold(Buffer& b, const uint8_t* rtp, const uint8_t* data) const;
    void Send(Buffer& b, IpTxKind kind, const Sink& sink) const;

    int m_Mode = 0;
    int m_Columns = 0;
    int m_Rows = 0;
    bool m_Sdi = false;
    int m_Protected = 0;
    uint32_t m_Index = 0;
    Buffer m_Row;
    std::vector<Buffer> m_ColumnBuffers;
};

/// The 12-byte RTP header of version 2 without CSRCs: the payload type (the marker in its
/// bit 7), sequence number and time stamp in network order, the SSRC low byte first.
void IpTxWriteRtpHeader(uint8_t* header, uint8_t payloadType, uint16_t sequence,
                        uint32_t timestamp, uint32_t ssrc);

/// One's-complement sum of the bytes, folded to 16 bits (not complemented).
uint32_t IpChecksumAdd(uint32_t sum, const uint8_t* data, size_t bytes);
uint16_t IpChecksumFold(uint32_t sum);

/// The SDI payload repacking: groups of five bytes holding four 10-bit samples with the
/// first sample in the low bits become the same samples in network bit order. Writes the
/// converted bytes [offset, offset + bytes) of a frame of frameBytes; reads nothing past
/// the frame (a last incomplete group is converted as if zero-filled).
void SdiRepackRange(const uint8_t* frame, size_t frameBytes, size_t offset, size_t bytes,
                    uint8_t* out);

/// The HBRMT MAP/FRAME/FRATE bytes of a video standard; false for a standard without them.
bool HbrmtFormatBytes(int videoStandard, uint8_t out[3]);

/// The spacing of media packets on a time line whose datagrams come every dgInterval
/// (any fixed-point unit): in FEC modes 2 and 4 the FEC packets take slots of the media
/// time line, so per block of n media packets f FEC packets share it (a matrix without
/// rows or without columns sends one per line); other modes keep the interval.
uint64_t IpTxMediaInterval(uint64_t dgInterval, int fecMode, int columns, int rows);

/// Bytes of one SDI frame as the IP outputs take it: the serial words packed four to five
/// bytes, 3 more for 525 lines (their word count does not fill the last group).
KVAPI_RESULT SdiFrameBytes(int videoStandard, uint32_t* bytes);

/// Destination MAC of a multicast address; false for a unicast address.
bool IpMulticastMac(bool ipv6, const uint8_t* address, uint8_t mac[6]);
bool IpIsMulticast(bool ipv6, const uint8_t* address);
/// TTL 0 in the parameters: 1 for multicast, 32 otherwise.
uint8_t IpDefaultTtl(int ttl, bool multicast);
/// The destination counts as on the link of the source address under the mask, or by its
/// kind (IPv4 169.254/16, IPv6 link-local or unique-local).
bool IpIsOnLink(bool ipv6, const uint8_t* source, const uint8_t* netmask,
                const uint8_t* destination);
/// IPv4 169.254.255.255, or an on-link IPv4 destination whose host part is all ones.
bool IpIsBroadcastV4(const uint8_t* destination, const uint8_t* netmask, bool onLink);

} // namespace Kvapi
