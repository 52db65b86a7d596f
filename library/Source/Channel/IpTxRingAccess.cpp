/*
 * Sets up the memory block that a network transmit ring shares with the driver and reads or moves
 * its offsets. Create allocates the block, fills its header and registers it through the HAL, and
 * Release undoes both. In between, Publish stores the write offset with release order and
 * ReadOffset loads the read offset with acquire order. The offset and count accessors need a ring
 * that Create has set up.
 */
#include "Channel/IpTxRingAccess.h"

#include <atomic>
#include <cstring>

#include "Device/IKvHal.h"
#include "Xp/Wire/IpTxRing.h"
#include "Xp/XpAlignedAlloc.h"
#include "Xp/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

KVAPI_RESULT IpTxHalRing::Create(IKvHal* hal, int channel, uint32_t dataSize)
{
    const size_t bytes = size_t(dataSize) + kIpTxRingHeader;
    auto* block = static_cast<uint8_t*>(AlignedAlloc(XpGetPageSize(), bytes));
    if (block == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Just the header is cleared, so the data area starts with undefined bytes.
    std::memset(block, 0, kIpTxRingHeader);
    std::memcpy(block + kIpTxRingDataSize, &dataSize, 4);
    if (const KVAPI_RESULT r = hal->DmaBufferCreate(int(kIpTxSharedMode), channel,
                                                    int(kIpTxSharedKind), int(bytes), block);
        KvapiFailed(r)) {
        // The members are still untouched here, so a failed Create leaves the ring as it was.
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
    // The registration goes before the memory it refers to.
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
    return reinterpret_cast<const std::atomic<uint32_t>*>(m_Block + kIpTxRingRead)
        ->load(std::memory_order_acquire);
}

uint32_t IpTxHalRing::WriteOffset() const
{
    uint32_t v;
    std::memcpy(&v, m_Block + kIpTxRingWrite, 4);
    return v;
}

void IpTxHalRing::Publish(uint32_t offset)
{
    reinterpret_cast<std::atomic<uint32_t>*>(m_Block + kIpTxRingWrite)
        ->store(offset, std::memory_order_release);
}

uint64_t IpTxHalRing::StartCount() const
{
    uint64_t v;
    std::memcpy(&v, m_Block + kIpTxRingStartCount, 8);
    return v;
}

} // namespace Kvapi
