/*
 * Receives transport packets as fixed-size records that DMA writes into m_Shared, and converts
 * them into a byte ring that Read empties. No thread does this here: ConvertNew runs inside
 * GetFifoLoad and GetFlags, so data moves on only while those are called. The running totals
 * m_HwTotal and m_Consumed tell which records are new, and the ring positions tell what the reader
 * may take. The mode is set while idle, and each start through SetRxControl resets totals,
 * positions and flags.
 */
#include "Channel/Ts/MemlessTsInpChannel.h"

#include <algorithm>
#include <cstring>

#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"

namespace Kvapi {

namespace {

constexpr int kMemlessTimeStampBit = 1 << 24;

} // namespace

// A record holds four leading bytes, the packet area from byte 4 to 207, the status at 208 and the
// length at 209. The caller's buffer must take a whole record; a size of 0 means there is nothing
// to store.
MemlessTsInpChannel::RecordResult MemlessTsInpChannel::ConvertRecord(const uint8_t* rec,
                                                                     int rxMode, uint8_t* out,
                                                                     int* size, bool* syncLost)
{
    *size = 0;
    *syncLost = false;
    const uint8_t status = rec[208];
    // The high half of the status must be 5 and bit 3 reports sync: 0x58 is valid and in sync,
    // 0x50 valid but out of sync, 0x48 invalid.
    if ((status >> 4) != 0x5)
        return RecordResult::Invalid;
    const int m = rxMode & 0x1F;
    const int t = (rxMode & kMemlessTimeStampBit) ? 4 : 0;
    // The length byte is the driver's: never more than the packet area.
    const int length = std::min<int>(rec[209], 204);
    int n = t;
    if (t != 0)
        std::memcpy(out, rec, 4);
    // Handled before the sync test, so in this mode data is passed at whatever length it has and
    // sync loss is never reported.
    if (m == KVAPI_RXMODE_STRAW) {
        std::memcpy(out + n, rec + 4, size_t(length));
        *size = n + length;
        return RecordResult::Stored;
    }
    const bool inSync = (status & 0x08) != 0;
    *syncLost = !inSync;
    if (!inSync && m != 25)
        return RecordResult::Dropped;
    // Copies bytes 4 to 211, so the status and length bytes follow the packet area. Records out of
    // sync are delivered too, though syncLost is still set for them.
    if (m == 25) {
        std::memcpy(out + n, rec + 4, 208);
        *size = n + 208;
        return RecordResult::Stored;
    }
    if (length != 188 && length != 204)
        return RecordResult::Dropped;
    switch (m) {
    // Always 188 bytes; a 204-byte packet loses its last 16.
    case 17:
        std::memcpy(out + n, rec + 4, 188);
        *size = n + 188;
        break;
    // Always 204 bytes: the last 16 come from byte 192 of the record, which is 4 + 188, or are
    // zeros when the packet had only 188.
    case 18:
        std::memcpy(out + n, rec + 4, 188);
        if (length == 204)
            std::memcpy(out + n + 188, rec + 192, 16);
        else
            std::memset(out + n + 188, 0, 16);
        *size = n + 204;
        break;
    case 19:
        std::memcpy(out + n, rec + 4, size_t(length));
        *size = n + length;
        break;
    default:
        return RecordResult::Dropped;
    }
    return RecordResult::Stored;
}

MemlessTsInpChannel::MemlessTsInpChannel(int port) : InpChannel(port) {}

MemlessTsInpChannel::~MemlessTsInpChannel()
{
    // Reception ends before the object frees m_Shared, which is the memory the DMA writes to.
    if (m_RxControl == KVAPI_RXCTRL_RCV && Hal() != nullptr) {
        int status = 0;
        m_RxMemless.GetStatusLow(&status);
        m_RxMemless.SetRxControl(KVAPI_RXCTRL_IDLE);
        if (KvapiSucceeded(Hal()->DmaBufferRelease(0, 0)))
            m_RxControl = KVAPI_RXCTRL_IDLE;
    }
    if (m_Exclusive && Hal() != nullptr)
        Hal()->ExclusiveAccess(2, -1);
}

KVAPI_RESULT MemlessTsInpChannel::Attach(Device* device, bool exclusive)
{
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = InpChannel::Attach(device, true); KvapiFailed(r))
        return r;
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->ExclusiveAccess(1, -1); KvapiFailed(r))
        return r;
    // Set only once the claim is held, so the destructor gives back nothing it doesn't own. It
    // also covers the failures below, which return with the claim still held.
    m_Exclusive = true;
    m_Ring.reset(new (std::nothrow) uint8_t[kRingBytes]);
    if (m_Ring == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    m_RxMemless.Init(Hal(), Port());
    m_Shared.reset(new (std::nothrow) uint8_t[kSharedBytes]);
    if (m_Shared == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_RxMemless.SetRxControl(KVAPI_RXCTRL_IDLE); KvapiFailed(r))
        return r;
    return m_RxMemless.SetRxMode(0);
}

KVAPI_RESULT MemlessTsInpChannel::CheckReadSize(const void*, int bytes)
{
    return bytes < 0 || bytes % 4 != 0 ? KVAPI_E_INVALID_SIZE : KVAPI_OK;
}

// Overflow (2) and sync loss (4) are tracked in this class as well as asked of the hardware, so
// both places are cleared. m_StreamError is not touched here.
KVAPI_RESULT MemlessTsInpChannel::ClearFlags(int flags)
{
    if (flags & 2)
        m_Overflow = m_OverflowLatched = false;
    if (flags & 4)
        m_SyncLoss = m_SyncLossLatched = false;
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->RxClearFlags(flags);
}

int MemlessTsInpChannel::Used() const
{
    // Adding kRingBytes keeps the difference from going negative after a wrap: write position 100
    // and read position kRingBytes - 50 give 150. Equal positions mean empty, so the ring must
    // never be filled completely.
    return (m_WritePos.load() - m_ReadPos.load() + kRingBytes) % kRingBytes;
}

// The caller has checked the space. Data crossing the end is split, with the rest copied to the
// start, and the position is stored last so a reader never sees it before the bytes.
void MemlessTsInpChannel::Append(const uint8_t* data, int size)
{
    const int w = m_WritePos.load(std::memory_order_relaxed);
    const int first = std::min(size, kRingBytes - w);
    std::memcpy(m_Ring.get() + w, data, size_t(first));
    std::memcpy(m_Ring.get(), data + first, size_t(size - first));
    m_WritePos.store((w + size) % kRingBytes, std::memory_order_release);
}

KVAPI_RESULT MemlessTsInpChannel::ConvertNew()
{
    // GetFifoLoad and GetFlags may be called from different threads; the lock keeps them from
    // converting the same record twice.
    std::lock_guard<std::mutex> lock(m_Lock);
    auto* kva = dynamic_cast<IKvaHal*>(Hal());
    if (kva == nullptr || m_Shared == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    uint32_t count = 0;
    if (const KVAPI_RESULT r = kva->GetDmaByteCount(&count); KvapiFailed(r))
        return r;
    // The unsigned difference survives a wrap of the 32-bit counter: from 0xFFFFFF00 to 0x100 it
    // gives 512.
    m_HwTotal += uint32_t(count - m_LastHwCount);
    m_LastHwCount = count;
    // A start sets the total to -1024, so the first 1024 bytes the counter reports yield no
    // record.
    if (m_HwTotal < 0)
        return KVAPI_OK;
    // With more unread bytes than the buffer holds, the oldest have already been overwritten.
    if (m_HwTotal - m_Consumed > kSharedBytes) {
        m_Overflow = m_OverflowLatched = true;
        m_Consumed = m_HwTotal;
        return KVAPI_OK;
    }
    uint8_t out[kRecordBytes];
    // Whole records only: a record the hardware is still writing waits for the next call.
    for (; m_HwTotal - m_Consumed >= kRecordBytes && !m_StreamError;
         m_Consumed += kRecordBytes) {
        // Relies on kSharedBytes being a multiple of kRecordBytes; otherwise a record could run
        // past the end of the buffer.
        const uint8_t* rec = m_Shared.get() + m_Consumed % kSharedBytes;
        int size = 0;
        bool syncLost = false;
        const RecordResult res = ConvertRecord(rec, m_RxMode, out, &size, &syncLost);
        if (res == RecordResult::Invalid) {
            m_StreamError = true;
            break;
        }
        if ((m_RxMode & 0x1F) != KVAPI_RXMODE_STRAW) {
            m_SyncLoss = syncLost;
            if (syncLost)
                m_SyncLossLatched = true;
        }
        if (size == 0)
            continue;
        // Four bytes always stay free, so a full ring can't look empty. A record that doesn't fit
        // is lost as a whole, and the live overflow flag stays until a later one is stored.
        if (kRingBytes - Used() - 4 < size) {
            m_Overflow = m_OverflowLatched = true;
            continue;
        }
        m_Overflow = false;
        Append(out, size);
    }
    if (m_StreamError)
        m_Consumed = m_HwTotal;  // the records after an invalid one are not trusted
    return m_StreamError ? KVAPI_E_RX_RATE_OVF : KVAPI_OK;
}

KVAPI_RESULT MemlessTsInpChannel::GetFifoLoad(int* bytes)
{
    // When idle the load is 0, even if converted bytes remain in the ring.
    if (m_RxControl != KVAPI_RXCTRL_RCV) {
        *bytes = 0;
        return KVAPI_OK;
    }
    if (m_StreamError)
        return KVAPI_E_RX_RATE_OVF;
    if (const KVAPI_RESULT r = ConvertNew(); KvapiFailed(r))
        return r;
    *bytes = Used();
    return KVAPI_OK;
}

KVAPI_RESULT MemlessTsInpChannel::GetFlags(int* flags, int* latched)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Hal()->GetRxFlags(flags, latched);
    if (KvapiFailed(r))
        return r;
    // Cleared before the conversion below, which would otherwise stop at once. Besides a new
    // start, this is what lets conversion resume after an invalid record.
    if (*latched & 8)
        m_StreamError = false;
    if (m_RxControl == KVAPI_RXCTRL_RCV)
        ConvertNew();
    if (m_Overflow)
        *flags |= 2;
    if (m_OverflowLatched)
        *latched |= 2;
    if (m_SyncLoss)
        *flags |= 4;
    if (m_SyncLossLatched)
        *latched |= 4;
    return r;
}

KVAPI_RESULT MemlessTsInpChannel::GetMaxFifoSize(int* bytes)
{
    *bytes = kRingBytes;
    return KVAPI_OK;
}

KVAPI_RESULT MemlessTsInpChannel::GetRxControl(int* state)
{
    *state = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT MemlessTsInpChannel::GetRxMode(int* mode)
{
    *mode = m_RxMode;
    return KVAPI_OK;
}

KVAPI_RESULT MemlessTsInpChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                            int* rateOk, int* inversion)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int bps = 0;
    const KVAPI_RESULT r = Hal()->GetRxTsRateBps(&bps);
    if (KvapiFailed(r))
        return r;
    // Judged by the bit rate alone: 100000 is still no signal, 100001 is. The outputs set to -1
    // are not determined here.
    const bool signal = bps > 100000;
    *packetSize = signal ? 2 : 0;
    *clock = *rateOk = signal ? 1 : 0;
    *invalid = *lock = *inversion = -1;
    return r;
}

KVAPI_RESULT MemlessTsInpChannel::GetTsRateBps(int* bps)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Hal()->GetRxTsRateBps(bps);
    if (KvapiFailed(r) || (m_RxMode & 0x1F) == KVAPI_RXMODE_STRAW)
        return r;
    int mode = 0;
    // Counts only 188 of every 204 bytes: 40800000 becomes 37600000. The product exceeds 32 bits,
    // hence the 64-bit step.
    if (KvapiSucceeded(m_RxMemless.GetMode(&mode)) && mode == 3)
        *bps = int(int64_t(*bps) * 188 / 204);
    return r;
}

KVAPI_RESULT MemlessTsInpChannel::Read(uint8_t* buffer, int bytes)
{
    if (bytes < 0 || (buffer == nullptr && bytes > 0))
        return KVAPI_E_INVALID_ARG;
    // Each piece is copied in two parts when it crosses the ring's end. The read position moves
    // only afterwards, so ConvertNew can't reuse the space while it is being copied.
    return ReadInChunks(bytes, [&](int offset, int n) {
        const int r = m_ReadPos.load(std::memory_order_acquire);
        const int first = std::min(n, kRingBytes - r);
        std::memcpy(buffer + offset, m_Ring.get() + r, size_t(first));
        std::memcpy(buffer + offset + first, m_Ring.get(), size_t(n - first));
        m_ReadPos.store((r + n) % kRingBytes, std::memory_order_release);
        return KVAPI_OK;
    });
}

KVAPI_RESULT MemlessTsInpChannel::Reset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); KvapiFailed(r))
        return r;
    // 14 is 8 + 4 + 2 and 10 is 8 + 2, so only mode 1 also clears the sync loss flags.
    return ClearFlags(mode == 1 ? 14 : 10);
}

KVAPI_RESULT MemlessTsInpChannel::SetRxControl(int state)
{
    if (state == m_RxControl)
        return KVAPI_OK;
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (state == 1) {
        {
            // Done under the lock and before the DMA starts, so a concurrent ConvertNew doesn't
            // see half-reset totals.
            std::lock_guard<std::mutex> lock(m_Lock);
            m_LastHwCount = 0;
            m_HwTotal = -1024;
            m_Consumed = 0;
            m_Overflow = m_OverflowLatched = m_SyncLoss = m_SyncLossLatched = false;
            m_StreamError = false;
            m_ReadPos = 0;
            m_WritePos = 0;
        }
        if (const KVAPI_RESULT r = Hal()->DmaBufferCreate(1, 0, 0, kSharedBytes, m_Shared.get());
            KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = Hal()->DmaBufferStart(0, 0, kSharedBytes); KvapiFailed(r)) {
            Hal()->DmaBufferRelease(0, 0);
            return r;
        }
        m_RxMemless.Clear();
        // Reception is enabled last, once the buffer is registered and its transfer started.
        m_RxMemless.SetRxControl(KVAPI_RXCTRL_RCV);
    } else if (state == 0) {
        int status = 0;
        m_RxMemless.GetStatusLow(&status);
        m_RxMemless.SetRxControl(KVAPI_RXCTRL_IDLE);
        if (const KVAPI_RESULT r = Hal()->DmaBufferRelease(0, 0); KvapiFailed(r))
            return r;
    }
    // Reached only on success: after a failed release the state stays at receive and the stop can
    // be repeated.
    m_RxControl = state;
    return KVAPI_OK;
}

KVAPI_RESULT MemlessTsInpChannel::SetRxMode(int mode)
{
    // The mask leaves out bit 24, so mode 17 with time stamps passes as 17, but it keeps bits 8 to
    // 12: 0x111 is refused.
    const int m = mode & 0x1F1F;
    if (m != 17 && m != 18 && m != 19 && m != 20 && m != 25)
        return KVAPI_E_INVALID_MODE;
    // ConvertNew reads m_RxMode for each record, so a change while receiving would mix two formats
    // in the ring.
    if (m_RxControl == KVAPI_RXCTRL_RCV)
        return KVAPI_E_NOT_IDLE;
    if (const KVAPI_RESULT r = m_RxMemless.SetRxMode(m == KVAPI_RXMODE_STRAW ? 1 : 0); KvapiFailed(r))
        return r;
    m_RxMode = mode;
    return KVAPI_OK;
}

} // namespace Kvapi
