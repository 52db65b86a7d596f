/*
 * Runs the host side of a transmit ring: data goes in at m_writeOffset, the moved offset is handed
 * to the driver, and the driver reports how far the card has read. Free space and load follow from
 * the distance between the two offsets. A caller allocates the ring, leaves idle through
 * SetTxControl, then either calls Write or fills the memory at GetWritePtr and calls CommitData.
 * While idle the driver's read offset is not consulted and the ring counts as empty.
 */
#include "Proxy/Dma/KvPalCDMAC_Tx.h"

#include <algorithm>

namespace Kvapi {

KVAPI_RESULT KvPalCDMAC_Tx::ClearFifo()
{
    if (!Idle())
        return KVAPI_E_NOT_IDLE;
    return m_proxy->ClearFifo();
}

KVAPI_RESULT KvPalCDMAC_Tx::SetTxControl(int control)
{
    if (control != TxIdle && control != TxHold && control != TxSend)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer() && control != TxIdle)
        return KVAPI_E_NOT_INITIALIZED;
    // Asking for the current state sends no command, so repeating TxSend does not restart the
    // block.
    if (control == m_txControl)
        return KVAPI_OK;
    KVAPI_RESULT r = KVAPI_OK;
    if (m_txControl == TxIdle) {
        // The driver learns the new start offset before the block runs, so sending does not begin
        // with a write offset from an earlier run.
        m_writeOffset = 0;
        r = m_proxy->SetWriteOffset(0);
        if (r == KVAPI_OK && control == TxSend)
            r = m_proxy->SetOperationalMode(KvOpModeRun);
    } else if (m_txControl == TxHold) {
        // The offset is left alone, so data queued during hold goes out once the block runs; going
        // back to idle needs no command because the block is not running.
        if (control == TxSend)
            r = m_proxy->SetOperationalMode(KvOpModeRun);
    } else {
        // Hold and idle both stop the block; they differ in whether the next start resets the
        // write offset.
        r = m_proxy->SetOperationalMode(KvOpModeIdle);
    }
    // A failed command leaves the old state, so the same request can be repeated.
    if (r == KVAPI_OK)
        m_txControl = control;
    return r;
}

KVAPI_RESULT KvPalCDMAC_Tx::SetDmaMode(int mode)
{
    if (m_txControl == TxSend)
        return KVAPI_E_NOT_IDLE;
    const KVAPI_RESULT r = m_proxy->SetDmaMode(mode);
    return r < 0x1000 ? KVAPI_OK : r;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetStatus(int32_t* fifoLoad, int32_t* word1)
{
    if (fifoLoad == nullptr || word1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (Idle()) {
        *fifoLoad = 0;
        *word1 = 0;
        return KVAPI_OK;
    }
    return m_proxy->GetStatus(fifoLoad, word1);
}

KVAPI_RESULT KvPalCDMAC_Tx::GetCounters(KvDmaCounters* counters)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (m_txControl != TxSend)
        return KVAPI_E_IDLE;
    return m_proxy->GetCounters(counters);
}

KVAPI_RESULT KvPalCDMAC_Tx::GetHwFifoSize(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    *size = 0;
    int flags = 0;
    int32_t pageMultiple = 0;
    int32_t reserveBits = 0;
    int32_t fifoSize = 0;
    if (auto r = m_proxy->GetProperties(&flags, &pageMultiple, &reserveBits, &fifoSize); r != KVAPI_OK)
        return r;
    *size = fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::DriverReadOffset(int32_t* offset)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    uint32_t r = 0;
    if (auto result = m_proxy->GetReadOffset(&r); result != KVAPI_OK)
        return result;
    // The check keeps a bad offset out of the distance and room computations, which assume a
    // position inside the ring.
    return m_ring.CheckDriverOffset(r, offset);
}

KVAPI_RESULT KvPalCDMAC_Tx::FreeSpace(int32_t* free)
{
    if (Idle()) {
        *free = m_ring.FifoSize();
        return KVAPI_OK;
    }
    // With a ring of 8192 and 7168 usable, a read offset of 8000 and a write offset of 1000 give
    // 1192 queued and 5976 free; 8188 queued give 0 free.
    int32_t r = 0;
    if (auto result = DriverReadOffset(&r); result != KVAPI_OK)
        return result;
    // Write may queue up to 4 bytes short of the whole ring, more than the usable size:
    // then nothing is free, rather than a difference that wraps to nearly the ring size.
    const int32_t queued = m_ring.Distance(r, m_writeOffset);
    *free = std::max(m_ring.FifoSize() - queued, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetFreeSpace(int* free)
{
    if (free == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    int32_t f = 0;
    if (auto r = FreeSpace(&f); r != KVAPI_OK)
        return r;
    *free = f;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (Idle()) {
        *load = 0;
        return KVAPI_OK;
    }
    // Derived from the clamped free space, the load stops at the usable size: 8188 bytes queued
    // with 7168 usable read as 7168.
    int32_t f = 0;
    if (auto r = FreeSpace(&f); r != KVAPI_OK)
        return r;
    *load = m_ring.FifoSize() - f;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetFreeAndContiguous(int* free, int* contiguous)
{
    if (free == nullptr || contiguous == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    int32_t f = 0;
    if (auto r = FreeSpace(&f); r != KVAPI_OK)
        return r;
    *free = f;
    *contiguous = std::min(f, m_ring.ToEnd(m_writeOffset));
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetDriverReadOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (Idle()) {
        *offset = 0;
        return KVAPI_OK;
    }
    int32_t r = 0;
    if (auto result = DriverReadOffset(&r); result != KVAPI_OK)
        return result;
    *offset = r;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetWriteOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    *offset = m_writeOffset;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCDMAC_Tx::GetTxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    *control = m_txControl;
    return KVAPI_OK;
}

uint8_t* KvPalCDMAC_Tx::GetWritePtr(int* free, int* contiguous)
{
    int f = 0;
    int c = 0;
    if (free != nullptr)
        *free = 0;
    if (contiguous != nullptr)
        *contiguous = 0;
    // The query also succeeds while idle, so the state is tested separately; a null pointer leaves
    // the counts at the 0 set above.
    if (GetFreeAndContiguous(&f, &c) != KVAPI_OK || Idle())
        return nullptr;
    if (free != nullptr)
        *free = f;
    if (contiguous != nullptr)
        *contiguous = c;
    return m_ring.Data() + m_writeOffset;
}

uint8_t* KvPalCDMAC_Tx::GetWritePtr(int* free)
{
    return GetWritePtr(free, nullptr);
}

uint8_t* KvPalCDMAC_Tx::GetWritePtr()
{
    if (Idle() || !HasBuffer())
        return nullptr;
    return m_ring.Data() + m_writeOffset;
}

uint8_t* KvPalCDMAC_Tx::GetPtrAt(int offset, int* bytesToEnd)
{
    if (offset < 0 || offset > m_ring.Size() || !HasBuffer()) {
        if (bytesToEnd != nullptr)
            *bytesToEnd = 0;
        return nullptr;
    }
    if (bytesToEnd != nullptr)
        *bytesToEnd = m_ring.ToEnd(offset);
    return m_ring.Data() + offset;
}

KVAPI_RESULT KvPalCDMAC_Tx::Write(const void* src, int count)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (Idle())
        return KVAPI_E_IDLE;
    int32_t r = 0;
    if (auto result = DriverReadOffset(&r); result != KVAPI_OK)
        return result;
    // Room is measured against the whole ring less 4 bytes, not the usable size: equal offsets in
    // a ring of 8192 give 8188, a write offset 4 behind the read offset gives 0.
    const int32_t room = m_ring.Room(m_writeOffset, r);
    if (auto result = KvRingCheckTransfer(src, count, room); result != KVAPI_OK || count == 0)
        return result;
    // The bytes must be in the ring before the driver learns the new offset, because the card may
    // then read up to it. In a ring of 8192 at offset 8188, 8 bytes split into 4 and 4 and the
    // offset becomes 4.
    m_ring.CopyIn(m_writeOffset, src, count);
    m_writeOffset = m_ring.Advance(m_writeOffset, count);
    return m_proxy->SetWriteOffset(m_writeOffset);
}

KVAPI_RESULT KvPalCDMAC_Tx::CommitData(int count)
{
    if (Idle())
        return KVAPI_E_IDLE;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    // The caller has already placed the data, so just the offset moves, wrapping as in Write; the
    // member follows only when the driver has accepted it.
    const int32_t offset = m_ring.Advance(m_writeOffset, count);
    const KVAPI_RESULT r = m_proxy->SetWriteOffset(offset);
    if (r == KVAPI_OK)
        m_writeOffset = offset;
    return r;
}

KVAPI_RESULT KvPalCDMAC_Tx::SetWriteOffset(int offset)
{
    if (Idle())
        return KVAPI_E_IDLE;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    // The ring's size itself is refused: the position after the last byte is offset 0.
    if (offset < 0 || offset >= m_ring.Size())
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = m_proxy->SetWriteOffset(offset);
    if (r == KVAPI_OK)
        m_writeOffset = offset;
    return r;
}

} // namespace Kvapi
