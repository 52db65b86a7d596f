// The transmit ring an IP output fills: entries behind one another, the host's write
// offset published to the card, the card's read offset following it. The classic card's
// ring lives in a block shared through the HAL; the new-generation card's in its network
// pipe.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;
class KvPalPipe_Nw;

class IIpTxRing
{
public:
    virtual ~IIpTxRing() = default;

    /// Entry bytes and their size; null and 0 while there is no ring.
    virtual uint8_t* Data() const = 0;
    virtual uint32_t Size() const = 0;
    bool Exists() const { return Data() != nullptr; }

    /// The card's read offset and the host's write offset, in entry bytes.
    virtual uint32_t ReadOffset() const = 0;
    virtual uint32_t WriteOffset() const = 0;
    /// Hands everything before offset to the card.
    virtual KVAPI_RESULT Publish(uint32_t offset) = 0;
};

/// The classic card's ring: a page-aligned block with the ring header in front of the
/// entries (Xp/Wire/IpTxRing.h), registered with the driver for one transmit channel.
class IpTxHalRing final : public IIpTxRing
{
public:
    IpTxHalRing() = default;
    ~IpTxHalRing() override { Release(nullptr, -1); }
    IpTxHalRing(const IpTxHalRing&) = delete;
    IpTxHalRing& operator=(const IpTxHalRing&) = delete;

    /// A zeroed ring of dataSize entry bytes, shared with the driver's channel.
    KVAPI_RESULT Create(IKvHal* hal, int channel, uint32_t dataSize);
    /// Frees the block; with a HAL the driver lets go of it first.
    void Release(IKvHal* hal, int channel);

    uint8_t* Data() const override;
    uint32_t Size() const override { return m_Block == nullptr ? 0 : m_Size; }
    uint32_t ReadOffset() const override;
    uint32_t WriteOffset() const override;
    KVAPI_RESULT Publish(uint32_t offset) override;

    /// The card's clock when it started sending (ring bytes 8-15).
    uint64_t StartCount() const;

private:
    uint8_t* m_Block = nullptr;
    uint32_t m_Size = 0;
};

/// The new-generation card's ring: the transmit ring of a network pipe. The offsets are
/// the pipe's; publishing moves the host's write offset.
class IpTxPipeRing final : public IIpTxRing
{
public:
    IpTxPipeRing() = default;
    IpTxPipeRing(const IpTxPipeRing&) = delete;
    IpTxPipeRing& operator=(const IpTxPipeRing&) = delete;

    /// Asks the pipe for a ring of at least dataSize bytes and keeps what it grants.
    KVAPI_RESULT Create(KvPalPipe_Nw* pipe, uint32_t dataSize);
    void Release();

    uint8_t* Data() const override;
    uint32_t Size() const override { return m_Size; }
    /// 0 when the pipe cannot tell.
    uint32_t ReadOffset() const override;
    uint32_t WriteOffset() const override;
    KVAPI_RESULT Publish(uint32_t offset) override;

private:
    KvPalPipe_Nw* m_Pipe = nullptr;
    uint32_t m_Size = 0;
};

/// Where the card finds what it fills in a frame of a pipe entry.
struct NwTxFrameLayout
{
    uint32_t m_FrameBytes = 0;  ///< Ethernet frame
    bool m_Ipv6 = false;
    bool m_Vlan = false;
};

/// Writes the descriptor of an entry holding the frame, filled to 8-byte units and to
/// whole units of alignment bytes; returns the entry's bytes, 0 for a frame or entry
/// the descriptor cannot describe.
uint32_t WriteNwTxDescriptor(uint8_t* entry, const NwTxFrameLayout& frame, uint32_t alignment,
                             uint32_t seconds, uint32_t nanoseconds);

} // namespace Kvapi
