/*
 * Runs the receive side of a ring in host memory: the driver supplies the write offset, this class
 * keeps the read offset, and the bytes between them are the unread data. A ring has to exist
 * before SetRxControl can start reception, and while idle the queries give zeros, null or
 * KVAPI_E_IDLE. PeekData, GetReadPtr and the load query fetch the write offset afresh, while Read,
 * SkipData and SetReadOffset report the new read offset through the proxy.
 */
#include "Proxy/KvPalCDMAC_Rx.h"

#include <algorithm>
#include <cstdint>

namespace Kvapi {

KVAPI_RESULT KvPalCDMAC_Rx::ClearFifo()
{
    if (m_rxControl != RxIdle)
        return KVAPI_E_NOT_IDLE;
    return m_proxy->ClearFifo();
}

KVAPI_RESULT KvPalCDMAC_Rx::SetRxControl(int control)
{
    if (control != RxIdle && control != RxReceive)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer() && control != RxIdle)
        return KVAPI_E_NOT_INITIALIZED;
    // Asking for the current state sends nothing, so a second start does not rewind a reception in
    // progress.
    if (control == m_rxControl)
        return KVAPI_OK;
    KVAPI_RESULT r;
    if (control == RxReceive) {
        m_readOffset = 0;
        // Both sides must stand at offset 0 before the block runs; if this fails, the state stays
        // idle.
        if (r = m_proxy->SetReadOffset(0); r != KVAPI_OK)
            return r;
        r = m_proxy->SetOperationalMode(KvOpModeRun);
    } else {
        r = m_proxy->SetOperationalMode(KvOpModeIdle);
    }
    // The state follows the block: after a refused stop the object still counts as receiving.
    if (r == KVAPI_OK)
        m_rxControl = control;
    return r;
}

KVAPI_RESULT KvPalCDMAC_Rx::SetDmaMode(int mode)
{
    if (Receiving())
        return KVAPI_E_NOT_IDLE;
    const KVAPI_RESULT r = m_proxy->SetDmaMode(mode);
    // Codes below 0x1000 are folded into KVAPI_OK; the others reach the caller unchanged.
    return r < 0x1000 ? KVAPI_OK : r;
}

KVAPI_RESULT KvPalCDMAC_Rx::GetStatus(int32_t* fifoLoad, int32_t* word1)
{
    if (fifoLoad == nullptr || word1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (!Receiving()) {
        *fifoLoad = 0;
        *word1 = 0;
        return KVAPI_OK;
    }
    return m_proxy->GetStatus(fifoLoad, word1);
}

KVAPI_RESULT KvPalCDMAC_Rx::GetCounters(KvDmaCounters* counters)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (!Receiving())
        return KVAPI_E_IDLE;
    return m_proxy->GetCounters(counters);
}

KVAPI_RESULT KvPalCDMAC_Rx::DriverWriteOffset(int32_t* offset)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    uint32_t w = 0;
    if (auto r = m_proxy->GetWriteOffset(&w); r != KVAPI_OK)
        return r;
    // Load and the pointer arithmetic rely on an offset inside the ring, so the driver's value is
    // checked here for all callers.
    return CheckDriverOffset(w, offset);
}

KVAPI_RESULT KvPalCDMAC_Rx::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (!Receiving()) {
        *load = 0;
        return KVAPI_OK;
    }
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    *load = Load(w);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Rx::GetDriverWriteOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The idle test comes first, so without a ring this gives 0 and KVAPI_OK, where GetFifoLoad
    // gives KVAPI_E_NOT_INITIALIZED.
    if (!Receiving()) {
        *offset = 0;
        return KVAPI_OK;
    }
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    *offset = w;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Rx::GetReadOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    *offset = Receiving() ? m_readOffset : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Rx::GetRxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    *control = m_rxControl;
    return KVAPI_OK;
}

uint8_t* KvPalCDMAC_Rx::GetReadPtr(int* load, int* contiguous)
{
    if (contiguous != nullptr)
        *contiguous = 0;
    if (!Receiving() || !HasBuffer())
        return nullptr;
    int32_t w = 0;
    if (DriverWriteOffset(&w) != KVAPI_OK)
        return nullptr;
    // With a 4096-byte ring, read offset 4000 and write offset 100, Load gives (4096 + 100 - 4000)
    // % 4096 = 196, of which 96 are contiguous. Equal offsets count as empty.
    const int32_t unread = Load(w);
    if (load != nullptr)
        *load = unread;
    if (contiguous != nullptr)
        *contiguous = std::min(unread, m_bufferSize - m_readOffset);
    return m_buffer + m_readOffset;
}

KVAPI_RESULT KvPalCDMAC_Rx::PeekData(void* dst, int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    if (count < 0 || count > Load(w) || count % Granule != 0)
        return KVAPI_E_INVALID_SIZE;
    if (reinterpret_cast<uintptr_t>(dst) % Granule != 0)
        return KVAPI_E_INVALID_BUF;
    // A zero count succeeds even with a null destination, which is why the null test comes after
    // this one.
    if (count == 0)
        return KVAPI_OK;
    if (dst == nullptr)
        return KVAPI_E_INVALID_BUF;
    CopyFromRing(m_readOffset, static_cast<uint8_t*>(dst), count);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Rx::Read(void* dst, int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (auto r = PeekData(dst, count); r != KVAPI_OK)
        return r;
    // The bytes are already copied, so the local offset moves whatever the driver answers; 4000
    // plus 196 in a 4096-byte ring wraps to 100.
    m_readOffset = Advance(m_readOffset, count);
    const KVAPI_RESULT r = m_proxy->SetReadOffset(m_readOffset);
    return r < 0x1000 ? KVAPI_OK : r;
}

KVAPI_RESULT KvPalCDMAC_Rx::SkipData(int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    const int32_t offset = Advance(m_readOffset, count);
    const KVAPI_RESULT r = m_proxy->SetReadOffset(offset);
    // The local offset is committed only once the driver has accepted it, so a refused skip
    // changes nothing here.
    if (r == KVAPI_OK)
        m_readOffset = offset;
    return r;
}

KVAPI_RESULT KvPalCDMAC_Rx::SetReadOffset(int offset)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (offset < 0 || offset >= m_bufferSize)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = m_proxy->SetReadOffset(offset);
    if (r == KVAPI_OK)
        m_readOffset = offset;
    return r;
}

} // namespace Kvapi
