// A network pipe of a port's network block: a driver object made on the block, with a
// ring in host memory that the process and the driver share, the host's offset in it, the
// pipe's IP parameters and its event. The block's own commands stay available.
#pragma once

#include <array>
#include <cstdint>

#include "Proxy/Core/KvPalTransparent.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Proxy/Core/KvRing.h"

namespace Kvapi {

class IXpTrigEvtDriver;

/// The properties of a pipe's ring.
struct KvPipeProperties
{
    int32_t m_flags = 0;         ///< bit 0 receive, bit 1 transmit (bits 0-5 and 8 kept)
    int32_t m_pageMultiple = 0;  ///< ring unit in 4096-byte pages
    int32_t m_reserve = 0;       ///< in bits
    int32_t m_subKind = 0;       ///< 0 to 3; 4 for any other
};

/// An object the driver signals through the second event form; it describes itself to
/// the driver in 32 bytes.
class IKvPipeEventObject
{
public:
    static constexpr uint32_t DescriptorSize = 32;

    virtual ~IKvPipeEventObject() = default;
    virtual KVAPI_RESULT GetDescriptor(uint8_t descriptor[DescriptorSize]) = 0;
};

/// The IP parameter block of a pipe (KvPalPipe_Nw::IpParsSize bytes): byte offsets, the
/// second address first (an IPv4 address in the first 4 of its 16 bytes, ports in host
/// order), and the presence bits of the flag word.
namespace KvNwPipeIpPars {
inline constexpr uint32_t kSecondAddress = 0;
inline constexpr uint32_t kSecondPorts = 16;
inline constexpr uint32_t kFirstAddress = 22;
inline constexpr uint32_t kFirstPorts = 38;
inline constexpr uint32_t kValueA = 44;
inline constexpr uint32_t kValueB = 48;
inline constexpr uint32_t kIpFlags = 52;
inline constexpr int32_t kFirstV4 = 2;
inline constexpr int32_t kFirstV6 = 4;
inline constexpr int32_t kFirstPort0 = 8;  // then 16 and 32
inline constexpr int32_t kSecondV4 = 64;
inline constexpr int32_t kSecondV6 = 128;
inline constexpr int32_t kSecondPort0 = 256;  // then 512 and 1024
} // namespace KvNwPipeIpPars

class KvPalPipe_Nw : public KvPalTransparent<KvProxyNw>
{
public:
    /// Property flags of the pipe.
    static constexpr int32_t PipeRx = 1;
    static constexpr int32_t PipeTx = 2;
    /// The sub-kind without a driver code of its own.
    static constexpr unsigned SubKindNone = 4;
    /// Transfers are whole 32-bit words.
    static constexpr int32_t Granule = KvRingGranule;
    static constexpr uint32_t IpParsSize = 56;

    /// std::bad_cast when the proxy is not a KvProxyNw.
    explicit KvPalPipe_Nw(const KvProxy& proxy) : KvPalTransparent(proxy) {}
    /// An open pipe is set idle, its ring released and the pipe released; a ring left
    /// over is freed in any case.
    ~KvPalPipe_Nw() override;
    KvPalPipe_Nw(const KvPalPipe_Nw&) = delete;
    KvPalPipe_Nw& operator=(const KvPalPipe_Nw&) = delete;

    /// Kind 0 to 3, sub-kind 0 to 4. KVAPI_E_ATTACHED while a pipe is open.
    KVAPI_RESULT OpenPipe(int kind, unsigned subKind);
    KVAPI_RESULT ClosePipe();

    // Without an open pipe the calls below answer KVAPI_E_NOT_ATTACHED; those that need
    // the ring answer KVAPI_E_NOT_INITIALIZED without one.

    /// A ring of at least size bytes in the pipe's page multiple; ringSize receives its
    /// size. The pipe is set idle first.
    KVAPI_RESULT AllocateBuffer(int size, int* ringSize);
    /// Unregisters and frees the ring; it is freed whatever the driver answers.
    KVAPI_RESULT ReleaseBuffer();
    bool IsBufferValid() const { return m_ring.Exists(); }
    /// The driver's identifier word of the open pipe.
    int32_t PipeId() const { return m_pipeId; }
    uint8_t* GetBuffer() const { return m_ring.Data(); }
    /// The ring's usable bytes: the ring less the pipe's reserve.
    int32_t GetFifoSize() const { return m_ring.FifoSize(); }

    KVAPI_RESULT GetProperties(KvPipeProperties* properties);
    /// State 0 to 3; status flags bits 0-1; error flags bits 0-2, 7 and 8.
    KVAPI_RESULT GetStatus(int* state, int* statusFlags, int* errorFlags);
    /// 0 idle, 1 standby, 2 run.
    KVAPI_RESULT SetOperationalMode(int mode);
    /// The driver's offset for a receive pipe, else the host's.
    KVAPI_RESULT GetWriteOffset(int* offset);
    /// The driver's offset for a transmit pipe, else the host's.
    KVAPI_RESULT GetReadOffset(int* offset);
    /// Receive pipes only (KVAPI_E_INVALID_MODE).
    KVAPI_RESULT SetReadOffset(int offset);
    /// Transmit pipes only (KVAPI_E_INVALID_MODE).
    KVAPI_RESULT SetWriteOffset(int offset);
    /// Clears the pipe's flags and drops what the ring holds: unread data of a receive
    /// pipe, queued data of a transmit pipe.
    KVAPI_RESULT ClearFlags();

    /// The pipe's addresses (4 or 16 bytes, null when absent), three ports of each (null
    /// when absent), the caller's flag byte and two values.
    KVAPI_RESULT SetIpPars(const uint8_t* first, const uint8_t* second,
                           const std::array<const uint16_t*, 3>& firstPorts,
                           const std::array<const uint16_t*, 3>& secondPorts, int flags,
                           bool firstIpv6, bool secondIpv6, int32_t a, int32_t b);
    /// The driver sets the event, with the value.
    KVAPI_RESULT RegisterEvent(IXpTrigEvtDriver* event, int32_t value);
    KVAPI_RESULT RegisterEvent2(IKvPipeEventObject* object);

    /// Bytes to read (receive) or still queued (transmit).
    KVAPI_RESULT GetLoad(int* load);
    /// Where the next unread byte is, the bytes to read and the part of them before the
    /// ring wraps; null without a ring or when the driver's offset cannot be read.
    uint8_t* GetReadPtr(int* load, int* contiguous);
    uint8_t* GetReadPtr(int* load) { return GetReadPtr(load, nullptr); }
    uint8_t* GetReadPtr() { return GetReadPtr(nullptr, nullptr); }
    /// Moves the host's offset by count bytes: read (receive) or written (transmit).
    KVAPI_RESULT AdvanceOffset(int count);
    /// Where the caller may write, the free bytes and the part of them before the ring
    /// wraps, so that writing contiguous bytes never reaches data not yet sent.
    uint8_t* GetWritePtr(int* free, int* contiguous);
    /// Queues count bytes (a multiple of 4 from a 4-byte aligned source); never closer
    /// than 4 bytes behind the driver's read offset, so a full ring differs from an
    /// empty one.
    KVAPI_RESULT Write(const void* src, int count);

private:
    bool IsRx() const { return (m_pipeFlags & PipeRx) != 0; }
    bool IsTx() const { return (m_pipeFlags & PipeTx) != 0; }

    /// A request addressed to the pipe.
    KvFbRequest RingRequest(int32_t command, uint32_t size) const;
    KVAPI_RESULT RingCommand(int32_t command);
    KVAPI_RESULT RingSetWord(int32_t command, int32_t value);
    KVAPI_RESULT RingQuery(int32_t command, uint8_t* reply, uint32_t size);
    /// The driver's write (receive) or read (transmit) offset, which must lie in the ring.
    KVAPI_RESULT DriverOffset(int32_t command, int32_t* offset);
    KVAPI_RESULT DriverWriteOffset(int32_t* offset);
    KVAPI_RESULT DriverReadOffset(int32_t* offset);
    /// The driver's offset when the driver keeps it, else the host's.
    KVAPI_RESULT ReportOffset(bool driverSide, int32_t command, int* offset);
    KVAPI_RESULT SetHostOffset(int32_t command, int offset);
    void FreeBuffer();

    KvRingBuffer m_ring;  // owned; 4096-byte aligned
    int32_t m_offset = 0;  // the host's: read offset (receive), write offset (transmit)
    int32_t m_pipeFlags = 0;
    int32_t m_pipeId = 0;
    bool m_open = false;
};

} // namespace Kvapi
