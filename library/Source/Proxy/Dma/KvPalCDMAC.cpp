/*
 * Manages the life of a DMA ring: page-aligned memory is allocated, registered with the block
 * through the proxy and recorded in m_ring, and later unregistered and freed. AllocateRing records
 * the ring only after the commands have succeeded, so a failed call leaves the object without one.
 * The destructor releases a ring that is left, which sends commands, so the proxy must still be
 * alive then.
 */
#include "Proxy/Dma/KvPalCDMAC.h"

#include "Proxy/Core/KvRing.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

KvPalCDMAC::~KvPalCDMAC()
{
    ReleaseBuffer();
}

KVAPI_RESULT KvPalCDMAC::AllocateRing(int size, int direction)
{
    if (size <= 0)
        return KVAPI_E_INVALID_ARG;
    if (HasBuffer())
        return KVAPI_E_INIT_ERROR;
    if (auto r = m_proxy->SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
        return r;
    int flags = 0;
    int32_t pageMultiple = 0;
    int32_t reserveBits = 0;
    int32_t hwFifoSize = 0;
    if (auto r = m_proxy->GetProperties(&flags, &pageMultiple, &reserveBits, &hwFifoSize); r != KVAPI_OK)
        return r;
    // A direction other than DirectionRx counts as transmit.
    const int capability = direction == KvProxyCDMAC::DirectionRx ? KvProxyCDMAC::CanReceive
                                                                  : KvProxyCDMAC::CanTransmit;
    if ((flags & capability) == 0)
        return KVAPI_E_NOT_SUPPORTED;
    int32_t bufferSize = 0;
    int32_t fifoSize = 0;
    if (auto r = KvRingSizes(size, pageMultiple, reserveBits, &bufferSize, &fifoSize); r != KVAPI_OK)
        return r;
    auto* buffer = static_cast<uint8_t*>(AlignedAlloc(PageSize, size_t(bufferSize)));
    if (buffer == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    KVAPI_RESULT r = m_proxy->RegisterBuffer(buffer, bufferSize, direction);
    if (r == KVAPI_OK)
        r = m_proxy->SetDmaMode(0);
    // A child process must never share the pages the card writes into.
    XpSetForkInheritance(buffer, size_t(bufferSize), false);
    if (r != KVAPI_OK) {
        // Unregistered before the free, so the block does not keep memory that goes back to the
        // heap.
        m_proxy->ReleaseBuffer();
        XpSetForkInheritance(buffer, size_t(bufferSize), true);
        AlignedFree(buffer);
        return r;
    }
    m_ring.Assign(buffer, bufferSize, fifoSize);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::ReleaseBuffer()
{
    if (!HasBuffer())
        return KVAPI_OK;
    // The block is stopped and the buffer unregistered before the memory is freed, or the card
    // could still access pages that have a new owner.
    m_proxy->SetOperationalMode(KvOpModeIdle);
    m_proxy->ReleaseBuffer();
    // The pages may go back to the heap: let a later child have them again.
    XpSetForkInheritance(m_ring.Data(), size_t(m_ring.Size()), true);
    AlignedFree(m_ring.Data());
    m_ring.Clear();
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::ClearFlags()
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    return m_proxy->ClearFlags();
}

} // namespace Kvapi
