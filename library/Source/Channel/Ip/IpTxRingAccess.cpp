/*
 * Gives an IP output two kinds of transmit ring behind one interface and writes the descriptor
 * that heads a pipe entry. The HAL ring owns one block, header then entries, and exchanges its
 * offsets through that header; the pipe ring owns no memory and passes the offsets on to the pipe.
 * In both, Create comes first, the entry bytes are filled through Data(), and Publish then moves
 * the write offset past them.
 */
#include "Channel/Ip/IpTxRingAccess.h"

#include <atomic>
#include <cstring>

#include "Device/Hal/IKvHal.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Wire/NwTxDesc.h"
#include "Xp/Wire/IpTxRing.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

KVAPI_RESULT IpTxHalRing::Create(IKvHal* hal, int channel, uint32_t dataSize)
{
    const size_t bytes = size_t(dataSize) + kIpTxRingHeader;
    auto* block = static_cast<uint8_t*>(AlignedAlloc(XpGetPageSize(), bytes));
    if (block == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Clearing the header starts both offsets at 0 before the driver gets to see the block.
    std::memset(block, 0, kIpTxRingHeader);
    std::memcpy(block + kIpTxRingDataSize, &dataSize, 4);
    if (const KVAPI_RESULT r = hal->DmaBufferCreate(int(kIpTxSharedMode), channel,
                                                    int(kIpTxSharedKind), int(bytes), block);
        KvapiFailed(r)) {
        AlignedFree(block);
        return r;
    }
    m_Block = block;
    m_Size = dataSize;
    return KVAPI_OK;
}

void IpTxHalRing::Release(IKvHal* hal, int channel)
{
    if (m_Block == nullptr)
        return;
    if (hal != nullptr)
        hal->DmaBufferRelease(channel, int(kIpTxSharedKind));
    AlignedFree(m_Block);
    m_Block = nullptr;
    m_Size = 0;
}

uint8_t* IpTxHalRing::Data() const
{
    return m_Block == nullptr ? nullptr : m_Block + kIpTxRingHeader;
}

uint32_t IpTxHalRing::ReadOffset() const
{
    // Acquire order keeps later writes into freed entry bytes from moving ahead of this load. The
    // block is not checked, so a ring must exist.
    return reinterpret_cast<const std::atomic<uint32_t>*>(m_Block + kIpTxRingRead)
        ->load(std::memory_order_acquire);
}

uint32_t IpTxHalRing::WriteOffset() const
{
    uint32_t v;
    std::memcpy(&v, m_Block + kIpTxRingWrite, 4);
    return v;
}

KVAPI_RESULT IpTxHalRing::Publish(uint32_t offset)
{
    // Release order makes the entry bytes visible no later than the offset that covers them. The
    // offset is stored as given, so the caller wraps it.
    reinterpret_cast<std::atomic<uint32_t>*>(m_Block + kIpTxRingWrite)
        ->store(offset, std::memory_order_release);
    return KVAPI_OK;
}

uint64_t IpTxHalRing::StartCount() const
{
    uint64_t v;
    std::memcpy(&v, m_Block + kIpTxRingStartCount, 8);
    return v;
}

// --- network pipe ---------------------------------------------------------------------

KVAPI_RESULT IpTxPipeRing::Create(KvPalPipe_Nw* pipe, uint32_t dataSize)
{
    Release();
    int granted = 0;
    if (const KVAPI_RESULT r = pipe->AllocateBuffer(int(dataSize), &granted); KvapiFailed(r))
        return r;
    if (pipe->GetBuffer() == nullptr || granted <= 0)
        return KVAPI_E_OUT_OF_MEM;
    m_Pipe = pipe;
    // The grant may differ from the request; Publish wraps by the granted size.
    m_Size = uint32_t(granted);
    return KVAPI_OK;
}

void IpTxPipeRing::Release()
{
    if (m_Pipe != nullptr)
        m_Pipe->ReleaseBuffer();
    m_Pipe = nullptr;
    m_Size = 0;
}

uint8_t* IpTxPipeRing::Data() const
{
    return m_Pipe == nullptr ? nullptr : m_Pipe->GetBuffer();
}

uint32_t IpTxPipeRing::ReadOffset() const
{
    int offset = 0;
    // A failed query looks the same to the caller as a real offset of 0.
    return m_Pipe == nullptr || KvapiFailed(m_Pipe->GetReadOffset(&offset)) ? 0 : uint32_t(offset);
}

uint32_t IpTxPipeRing::WriteOffset() const
{
    int offset = 0;
    return m_Pipe == nullptr || KvapiFailed(m_Pipe->GetWriteOffset(&offset)) ? 0 : uint32_t(offset);
}

KVAPI_RESULT IpTxPipeRing::Publish(uint32_t offset)
{
    if (m_Pipe == nullptr || m_Size == 0)
        return KVAPI_E_NOT_INITIALIZED;
    // With a ring of 4096 bytes, offset 4096 becomes 0 and 4160 becomes 64.
    return m_Pipe->SetWriteOffset(int(offset % m_Size));
}

uint32_t WriteNwTxDescriptor(uint8_t* entry, const NwTxFrameLayout& frame, uint32_t alignment,
                             uint32_t seconds, uint32_t nanoseconds)
{
    if (frame.m_FrameBytes > kNwTxMaxFrame || alignment == 0)
        return 0;
    // Rounds up to a multiple of unit: 61 with unit 8 gives 64.
    const auto up = [](uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; };
    const uint32_t bytes = up(up(uint32_t(kNwTxDescSize) + frame.m_FrameBytes, kNwTxDescUnit), alignment);
    // The unit count has to fit one byte, and an alignment that breaks the descriptor's own unit
    // is refused.
    if (bytes % kNwTxDescUnit != 0 || bytes / kNwTxDescUnit > 0xFF)
        return 0;
    // Offsets from the descriptor start: Ethernet header (with the tag), then IP.
    const uint32_t ip = uint32_t(kNwTxDescSize) + 14 + (frame.m_Vlan ? 4 : 0);
    // The source address sits 8 bytes into an IPv6 header and 12 into an IPv4 one; the UDP offset
    // assumes no IP options or extension headers.
    const uint32_t source = ip + (frame.m_Ipv6 ? 8 : 12);
    const uint32_t udp = ip + (frame.m_Ipv6 ? 40 : 20);
    std::memset(entry, 0, kNwTxDescSize);
    std::memcpy(entry, &kNwTxDescMagic, 2);
    entry[kNwTxDescUnits] = uint8_t(bytes / kNwTxDescUnit);
    entry[kNwTxDescLengthLow] = uint8_t(frame.m_FrameBytes);
    // Shares one byte: length bits 8 to 10 below, the source offset in 4-byte words above. A frame
    // of 1300 bytes (0x514) puts 0x14 in the low byte and 5 here.
    entry[kNwTxDescLengthHigh] = uint8_t((frame.m_FrameBytes >> 8) & 7) | uint8_t((source / 4) << 3);
    entry[kNwTxDescUdpOffset] = uint8_t(udp / 4);
    entry[kNwTxDescIpKind] = frame.m_Ipv6 ? kNwTxDescIpv6 : kNwTxDescIpv4;
    entry[kNwTxDescFlags] = kNwTxDescFlagsValue;
    std::memcpy(entry + kNwTxDescNs, &nanoseconds, 4);
    std::memcpy(entry + kNwTxDescSeconds, &seconds, 4);
    return bytes;
}

} // namespace Kvapi
