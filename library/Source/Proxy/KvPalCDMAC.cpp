/*
 * Owns the memory of one DMA ring and its registration with the driver. AllocateRing idles the
 * channel, sizes and registers the buffer, and ReleaseBuffer, which the destructor also calls,
 * undoes this. A non-null m_buffer marks a ready ring, and the getters and ClearFlags depend on
 * it.
 */
#include "Proxy/KvPalCDMAC.h"

#include "Proxy/KvRing.h"
#include "Xp/XpAlignedAlloc.h"
#include "Xp/XpFunctions.h"

namespace Kvapi {

KvPalCDMAC::~KvPalCDMAC()
{
    ReleaseBuffer();
}

KVAPI_RESULT KvPalCDMAC::AllocateRing(int size, int direction)
{
    if (size <= 0)
        return KVAPI_E_INVALID_ARG;
    // One ring at a time: ReleaseBuffer must run before another can be allocated.
    if (m_buffer != nullptr)
        return KVAPI_E_INIT_ERROR;
    if (auto r = m_proxy->SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
        return r;
    int flags = 0;
    int32_t pageMultiple = 0;
    int32_t reserveBits = 0;
    int32_t hwFifoSize = 0;
    if (auto r = m_proxy->GetProperties(&flags, &pageMultiple, &reserveBits, &hwFifoSize); r != KVAPI_OK)
        return r;
    const int capability = direction == KvProxyCDMAC::DirectionRx ? KvProxyCDMAC::CanReceive
                                                                  : KvProxyCDMAC::CanTransmit;
    // Checked before any memory is taken, so a channel that lacks the requested direction needs no
    // cleanup.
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
    // Undoes registration and fork setting before freeing. It also runs when RegisterBuffer itself
    // failed, as both failures share this path.
    if (r != KVAPI_OK) {
        m_proxy->ReleaseBuffer();
        XpSetForkInheritance(buffer, size_t(bufferSize), true);
        AlignedFree(buffer);
        return r;
    }
    // The members are set only after every step has succeeded, so a failed call leaves the object
    // without a ring and it can be tried again.
    m_buffer = buffer;
    m_bufferSize = bufferSize;
    m_fifoSize = fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::ReleaseBuffer()
{
    // Makes a repeated call harmless, including the one from the destructor.
    if (m_buffer == nullptr)
        return KVAPI_OK;
    // The order matters: the channel is idled and the buffer unregistered before the memory is
    // freed, since the card may otherwise still be using it.
    m_proxy->SetOperationalMode(KvOpModeIdle);
    m_proxy->ReleaseBuffer();
    // The pages may go back to the heap: let a later child have them again.
    XpSetForkInheritance(m_buffer, size_t(m_bufferSize), true);
    AlignedFree(m_buffer);
    m_buffer = nullptr;
    m_bufferSize = 0;
    m_fifoSize = 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::ClearFlags()
{
    if (m_buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_proxy->ClearFlags();
}

KVAPI_RESULT KvPalCDMAC::GetBuffer(uint8_t** buffer)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    *buffer = m_buffer;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::GetBufferSize(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    *size = m_bufferSize;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::GetFifoSize(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_buffer == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    *size = m_fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC::CheckDriverOffset(uint32_t offset, int32_t* out) const
{
    // Valid offsets run from 0 to size - 1: with 4096 bytes, 4095 passes and 4096 fails. After
    // ReleaseBuffer the size is 0, so every offset fails.
    if (offset >= uint32_t(m_bufferSize))
        return KVAPI_E_DEV_DRIVER;  // the driver would send us off the ring
    *out = int32_t(offset);
    return KVAPI_OK;
}

void KvPalCDMAC::CopyFromRing(int32_t offset, uint8_t* dst, int32_t count) const
{
    KvRingCopyOut(m_buffer, m_bufferSize, offset, dst, count);
}

void KvPalCDMAC::CopyToRing(int32_t offset, const uint8_t* src, int32_t count)
{
    KvRingCopyIn(m_buffer, m_bufferSize, offset, src, count);
}

} // namespace Kvapi
