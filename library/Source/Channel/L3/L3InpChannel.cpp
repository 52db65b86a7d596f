/*
 * Receives L3 records from the hardware, reworks them to the chosen output format and queues them
 * in a byte ring that Read empties. The base class runs the loop: PollFrames takes frames from the
 * parser, refills it through HwRxLoad and HwRxRead, and passes each frame to OnFrame, whose output
 * goes through AppendRecord. One derived class polls from its own thread under a lock and can also
 * output transport or GSE packets; the other polls within the caller's GetFifoLoad and GetFlags.
 * Receiving starts and stops through SetRxControl, and the mode can be changed only while idle.
 */
#include "Channel/L3/L3InpChannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Device/Hal/IKvHal.h"
#include "Proxy/Core/CritSecAutoLock.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

constexpr int kL3AllFlags = -1;
constexpr uint32_t kGsePacketTag = 0x50455347;  // "GSEP" read as a little-endian word
constexpr uint64_t kTicksPerByteRate = 188ull * 432000000ull;  // 8 bits x 54 MHz per packet

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void L3PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Base

L3InpChannel::RingAllocator L3InpChannel::s_ringAllocator = &AlignedAlloc;

L3InpChannel::L3InpChannel(const KvCaps& caps)
    : m_caps(caps), m_ring(static_cast<uint8_t*>(s_ringAllocator(4096, kRingSize)))
{
}

L3InpChannel::~L3InpChannel()
{
    AlignedFree(m_ring);
}

size_t L3InpChannel::RingLoad() const
{
    const size_t w = m_writePos.load(std::memory_order_acquire);
    const size_t r = m_readPos.load(std::memory_order_acquire);
    // Equal positions mean empty. Adding kRingSize first keeps the unsigned difference from going
    // below zero when the write position has wrapped.
    return (w + kRingSize - r) % kRingSize;
}

void L3InpChannel::EmptyRing()
{
    m_readPos.store(m_writePos.load(std::memory_order_acquire), std::memory_order_release);
}

bool L3InpChannel::AppendRecord(std::initializer_list<Part> parts)
{
    size_t total = 0;
    for (const Part& p : parts)
        total += p.length;
    // The record goes in whole or not at all. Four bytes stay unused so that a full ring never
    // ends with equal positions, which would read as empty; GetMaxFifoSize reports the same limit.
    if (kRingSize - RingLoad() - 4 < total) {
        // The bit in m_status goes away with the next record that fits, the latched one stays
        // until ClearFlags.
        m_status |= kOverflow;
        m_latched |= kOverflow;
        return false;
    }
    m_status &= ~kOverflow;
    size_t w = m_writePos.load(std::memory_order_relaxed);
    for (const Part& p : parts) {
        const size_t first = std::min(p.length, kRingSize - w);
        std::memcpy(m_ring + w, p.bytes, first);
        std::memcpy(m_ring, p.bytes + first, p.length - first);
        w = (w + p.length) % kRingSize;
    }
    // Published once, after all parts are copied, so a reader never sees part of a record.
    m_writePos.store(w, std::memory_order_release);
    return true;
}

void L3InpChannel::WriteDummyRecords(const uint8_t* l3, uint32_t time, bool withTime)
{
    // Called even when nothing turns out to be missing: the estimator needs this frame's time and
    // counter as the base for the next.
    const L3DummyEstimate e = m_dummies.Estimate(l3, time, m_firstFrame);
    // Four time bytes, then a header with signalling 0 and ten zero bytes of BBHEADER, whose CRC
    // is 0 as well, so the record passes L3IsEmptyFrame.
    uint8_t rec[18] = {};
    rec[4] = kL3SyncByte;
    for (int i = 0; i < e.count; ++i) {
        rec[7] = static_cast<uint8_t>(e.firstCounter + i);
        L3PutLe32(rec, e.firstTime + static_cast<uint32_t>(i) * e.step);
        // A full ring takes no more: the rest would be dropped one by one.
        if (!AppendRecord({{withTime ? rec : rec + 4, withTime ? 18u : 14u}}))
            break;
    }
}

// While the first frame is still being looked for, an error is raised only if no header turns up;
// once frames have been received, a lost position is reported even when the next header is found
// at once.
void L3InpChannel::HandleOutOfSync()
{
    // A failed resync keeps the bytes too short for a header: a frame may start there.
    if (!m_parser.Resync()) {
        m_status |= kSyncError;
        m_latched |= kSyncError;
    } else if (!m_firstFrame) {
        m_status |= kSyncError;
        m_latched |= kSyncError;
    }
    // Makes the next frame a fresh start: the dummy estimator forgets its rates and the transport
    // extractor drops its partial packet.
    m_firstFrame = true;
}

bool L3InpChannel::Refill()
{
    uint8_t* space = nullptr;
    size_t room = 0;
    m_parser.GetWriteSpace(&space, &room);
    int load = 0;
    if (HwRxLoad(&load) != KVAPI_OK || load < 0)
        return false;
    // Whole 32-bit words only: a load of 4099 gives 4096, and the last 3 bytes wait.
    const size_t n = std::min(static_cast<size_t>(load), room) & ~size_t{3};
    if (n == 0)
        return false;
    size_t got = 0;
    if (HwRxRead(space, n, &got) != KVAPI_OK)
        return false;
    // What was read is parsed before the caller returns, so the load it reports is current;
    // the next round stops once the hardware has nothing left.
    const size_t stored = std::min(got, n);
    m_parser.CommitWritten(stored);
    return stored > 0;
}

void L3InpChannel::PollFrames()
{
    while (m_running) {
        const uint8_t* frame = nullptr;
        size_t length = 0;
        const KVAPI_RESULT r = m_parser.NextFrame(&frame, &length);
        if (r == KVAPI_E_OUT_OF_SYNC) {
            // Afterwards either a valid header stands at the front, or fewer bytes than a header
            // are left and NextFrame asks for input, so the loop cannot spin here.
            HandleOutOfSync();
            continue;
        }
        if (r != KVAPI_OK)
            return;
        if (length == 0) {
            if (!Refill())
                return;
            continue;
        }
        m_status &= ~kSyncError;
        // The record lies in the parser's buffers, so it must be used before FrameDone releases
        // it, and OnFrame still needs m_firstFrame as it was.
        OnFrame(frame, length);
        m_parser.FrameDone();
        m_firstFrame = false;
    }
}

KVAPI_RESULT L3InpChannel::ClearFlags(int flags)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    m_status = 0;
    m_latched &= ~flags;
    return HwClearFlags(flags);
}

KVAPI_RESULT L3InpChannel::GetFifoLoad(int* load)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Read does not poll, so without a worker thread this call or GetFlags is what moves fresh
    // frames into the ring.
    Poll();
    *load = static_cast<int>(RingLoad());
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel::GetFlags(int* flags, int* latched)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    Poll();
    // The hardware's own sync error is masked out below and replaced by the parser's; the other
    // bits, overflow among them, are merged with the channel's.
    if (auto r = HwGetFlags(flags, latched); r != KVAPI_OK)
        return r;
    *flags = (*flags & ~kSyncError) | m_status;
    *latched = (*latched & ~kSyncError) | m_latched;
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel::AnswerInt(int* out, int value) const
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    *out = value;
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel::GetMaxFifoSize(int* size)
{
    return AnswerInt(size, static_cast<int>(kRingSize - 4));
}

KVAPI_RESULT L3InpChannel::GetRxControl(int* control)
{
    return AnswerInt(control, m_rxControl);
}

KVAPI_RESULT L3InpChannel::GetRxMode(int* mode)
{
    return AnswerInt(mode, m_rxMode);
}

KVAPI_RESULT L3InpChannel::GetTsRateBps(int64_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT L3InpChannel::SetRxMode(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// All or nothing, without waiting: if the ring holds fewer bytes than asked for, nothing is taken
// and KVAPI_E_INTERNAL comes back, so callers check GetFifoLoad first.
KVAPI_RESULT L3InpChannel::Read(void* buffer, int bytes)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (m_rxControl != 1)
        return KVAPI_E_IDLE;
    if (bytes < 0 || (buffer == nullptr && bytes > 0))
        return KVAPI_E_INVALID_ARG;
    const size_t n = static_cast<size_t>(bytes);
    if (RingLoad() < n)
        return KVAPI_E_INTERNAL;
    const size_t r = m_readPos.load(std::memory_order_relaxed);
    const size_t first = std::min(n, kRingSize - r);
    std::memcpy(buffer, m_ring + r, first);
    std::memcpy(static_cast<uint8_t*>(buffer) + first, m_ring, n - first);
    // Moved only after the copy: the writer may fill the space as soon as it sees the new
    // position.
    m_readPos.store((r + n) % kRingSize, std::memory_order_release);
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel::Reset(int mode)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (auto r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = HwReset(mode);
    EmptyRing();
    if (r != KVAPI_OK)
        return r;
    return ClearFlags(kL3AllFlags);
}

KVAPI_RESULT L3InpChannel::SetRxControl(int value)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (value == m_rxControl)
        return KVAPI_OK;
    if (value != 0) {
        const KVAPI_RESULT r = HwSetRxControl(value);
        EmptyRing();
        if (r != KVAPI_OK)
            return r;
        if (value == 1) {
            // A worker thread may already be polling, but its polls return at once while m_running
            // is false. The parser is reset under the lock before the flag lets them in.
            LockState();
            m_parser.Reset();
            m_firstFrame = true;
            m_running = true;
            UnlockState();
        }
        m_rxControl = value;
        return KVAPI_OK;
    }
    // Cleared first, so that a poll in progress ends after its current frame and gives back the
    // lock that HwSetRxControl may be waiting for.
    m_running = false;
    const KVAPI_RESULT r = HwSetRxControl(0);
    EmptyRing();
    if (r == KVAPI_OK)
        m_rxControl = 0;
    return r;
}

// ---------------------------------------------------------------------------------------
// New-generation receive DMA

std::unique_ptr<L3InpChannel_Bb2> L3InpChannel_Bb2::Create(KvPalCDMAC_Rx* cdmac, KvPalBURSTFIFO_Rx* burstFifo, int,
                                                           int, const KvCaps& caps, bool initialise,
                                                           KVAPI_RESULT* result)
{
    std::unique_ptr<L3InpChannel_Bb2> ch(new L3InpChannel_Bb2(cdmac, burstFifo, caps, initialise));
    // Without its ring the channel could only fail later; refuse it now.
    const bool ok = ch->IsValid() && (!initialise || (ch->m_lock && ch->m_thread && ch->m_stopEvent));
    if (result != nullptr)
        *result = ok ? KVAPI_OK : KVAPI_E_OUT_OF_MEM;
    if (!ok)
        ch.reset();
    return ch;
}

L3InpChannel_Bb2::L3InpChannel_Bb2(KvPalCDMAC_Rx* cdmac, KvPalBURSTFIFO_Rx* burstFifo, const KvCaps& caps,
                                   bool initialise)
    : L3InpChannel(caps), m_cdmac(cdmac), m_burstFifo(burstFifo)
{
    if (!initialise)
        return;
    m_lock = Xp::Instance().CreateCritSec();
    m_thread = Xp::Instance().CreateThread();
    m_stopEvent = Xp::Instance().CreateEvent();
    if (m_lock != nullptr && m_lock->Create() != KVAPI_OK) {
        m_lock.reset();
    }
    m_parser.SetHeaderOffset(8);
    // These records are filled up to Kbch, so the parser must work out the padding to find the
    // next header.
    m_parser.SetPadding(true);
    m_rxMode = 17;
    SetActive(true);
}

L3InpChannel_Bb2::~L3InpChannel_Bb2()
{
    m_running = false;
    StopThread();
    m_thread.reset();
    m_stopEvent.reset();
    if (m_lock != nullptr)
        m_lock->Close();
    m_lock.reset();
}

void L3InpChannel_Bb2::LockState()
{
    m_lock->Lock();
}

void L3InpChannel_Bb2::UnlockState()
{
    m_lock->Unlock();
}

void L3InpChannel_Bb2::StopThread()
{
    if (!m_threadRunning)
        return;
    m_stopEvent->Set();
    m_thread->Release();
    m_stopEvent->Close();
    m_threadRunning = false;
}

void L3InpChannel_Bb2::ThreadEntry(void* self)
{
    auto* ch = static_cast<L3InpChannel_Bb2*>(self);
    // Ends on anything but a timeout, so a failing wait stops the thread just as the event does.
    while (ch->m_stopEvent->WaitTimeout(10) == KVAPI_E_TIMEOUT)
        ch->Poll();
}

KVAPI_RESULT L3InpChannel_Bb2::GetTsRateBps(int64_t* bps)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    CritSecAutoLock lock(m_lock.get());
    *bps = m_rate;
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel_Bb2::SetRxMode(int mode)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (m_rxControl != 0)
        return KVAPI_E_NOT_IDLE;
    CritSecAutoLock lock(m_lock.get());
    int control = 0;
    if (auto r = m_cdmac->GetRxControl(&control); r != KVAPI_OK)
        return r;
    if (control != 0)
        return KVAPI_E_NOT_IDLE;
    const int low = mode & 0xFFFFFF;
    const bool stamped = (mode & ~0xFFFFFF) == kTimeStampBit;
    const bool plain = (mode & ~0xFFFFFF) == 0;
    // The two lists differ in 20 alone, the bare packets, which cannot be stamped: 0x1000015 is
    // accepted, 0x1000014 refused.
    const bool ok = (plain && ((low >= 17 && low <= 22) || (low >= 25 && low <= 27))) ||
                    (stamped && ((low >= 0x11 && low <= 0x13) || low == 0x15 || low == 0x16 ||
                                 (low >= 0x19 && low <= 0x1B)));
    if (!ok)
        return KVAPI_E_NOT_SUPPORTED;
    m_rxMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel_Bb2::GetStreamId(int* id)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    if (id == nullptr)
        return KVAPI_E_INVALID_ARG;
    CritSecAutoLock lock(m_lock.get());
    *id = m_streamId;
    return KVAPI_OK;
}

// The value -1 has a meaning in OnFrame: modes 21 and 22 then take all streams, the transport and
// GSE modes stream 0.
KVAPI_RESULT L3InpChannel_Bb2::SetStreamId(int id)
{
    if (!m_active)
        return KVAPI_E_INVALID_MODE;
    CritSecAutoLock lock(m_lock.get());
    m_streamId = id;
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel_Bb2::HwClearFlags(int flags)
{
    CritSecAutoLock lock(m_lock.get());
    return m_burstFifo->ClearFlags(flags);
}

KVAPI_RESULT L3InpChannel_Bb2::HwGetFlags(int* flags, int* latched)
{
    CritSecAutoLock lock(m_lock.get());
    return m_burstFifo->GetFlags(flags, latched);
}

KVAPI_RESULT L3InpChannel_Bb2::HwReset(int)
{
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel_Bb2::HwSetRxControl(int value)
{
    m_lock->Lock();
    if (value == 1) {
        m_gse.Reset();
        KVAPI_RESULT r = m_burstFifo->ClearFlags(kOverflow);
        if (r == KVAPI_OK)
            r = m_stopEvent->Create(false);
        if (r == KVAPI_OK) {
            // The new thread's first Poll waits for the lock held here until the hardware has been
            // set up.
            r = m_thread->Start(&ThreadEntry, this);
            if (r != KVAPI_OK) {
                m_stopEvent->Close();
            } else {
                m_thread->SetPriority(4);
                m_threadRunning = true;
                r = m_cdmac->SetRxControl(KvPalCDMAC_Rx::RxReceive);
                if (r == KVAPI_OK)
                    r = m_burstFifo->SetOperationalMode(KvOpModeRun);
                if (r != KVAPI_OK) {
                    // Undone in reverse order, with the lock given back before StopThread, as the
                    // thread may be blocked in Poll.
                    m_burstFifo->SetOperationalMode(KvOpModeIdle);
                    m_cdmac->SetRxControl(KvPalCDMAC_Rx::RxIdle);
                    m_lock->Unlock();
                    StopThread();
                    return r;
                }
            }
        }
        m_lock->Unlock();
        return r;
    }
    KVAPI_RESULT r = m_burstFifo->SetOperationalMode(KvOpModeIdle);
    // Remembers the first error while the remaining steps still run, so a failing burst FIFO does
    // not leave the DMA receiving.
    auto keep = [&r](KVAPI_RESULT s) {
        if (r == KVAPI_OK)
            r = s;
    };
    keep(m_cdmac->SetRxControl(KvPalCDMAC_Rx::RxIdle));
    keep(m_cdmac->ClearFifo());
    const KVAPI_RESULT clear = m_burstFifo->ClearFlags(kOverflow);
    m_lock->Unlock();
    // The thread takes the lock to poll: join it only with the lock given back.
    StopThread();
    m_gse.Reset();
    return r != KVAPI_OK ? r : clear;
}

void L3InpChannel_Bb2::Poll()
{
    if (m_lock == nullptr)
        return;
    CritSecAutoLock lock(m_lock.get());
    PollFrames();
}

KVAPI_RESULT L3InpChannel_Bb2::HwRxLoad(int* load)
{
    return m_cdmac->GetFifoLoad(load);
}

KVAPI_RESULT L3InpChannel_Bb2::HwRxRead(uint8_t* buffer, size_t length, size_t* got)
{
    const KVAPI_RESULT r = m_cdmac->Read(buffer, static_cast<int>(length));
    *got = r == KVAPI_OK ? length : 0;
    return r;
}

void L3InpChannel_Bb2::OnFrame(const uint8_t* record, size_t length)
{
    const int h = m_parser.HeaderOffset();
    m_frameSeconds = Le32(record);
    m_frameNanoseconds = Le32(record + 4);
    // One second and 500 ns give 54000000 + 27 ticks. The low 32 bits taken below wrap after about
    // 79.5 seconds, which is why the dummy estimate and the packet times compare by signed
    // difference.
    const uint64_t ticks = uint64_t(m_frameSeconds) * 54000000u + uint64_t(m_frameNanoseconds) * 54u / 1000u;
    const uint32_t t = static_cast<uint32_t>(ticks);
    const uint8_t* l3 = record + h;
    const L3Matype m = L3DecodeMatype(l3);
    const bool empty = L3IsEmptyFrame(l3);
    // The two differ when m_streamId is -1 and the frame belongs to multiple streams: matching
    // then fails, and modes 21 and 22 test for -1 themselves, while selected falls back to stream
    // 0.
    const bool matching = m.sis || m.streamId == m_streamId;
    const bool selected = m.sis || m.streamId == std::max(m_streamId, 0);
    const size_t padding = static_cast<size_t>(m_parser.FramePadding());
    const bool stamped = (m_rxMode & kTimeStampBit) != 0;
    // Stamped output starts 4 bytes ahead of the sync byte: with 8 prefix bytes a record of 100
    // bytes gives 96, unstamped 92.
    const size_t from = stamped ? static_cast<size_t>(h) - 4 : static_cast<size_t>(h);
    uint8_t stamp[4];
    L3PutLe32(stamp, t);
    // The frame from offset `from`, its first 4 bytes replaced by the time when stamped.
    auto appendFrame = [&](size_t end) {
        if (stamped)
            AppendRecord({{stamp, 4}, {record + from + 4, end - from - 4}});
        else
            AppendRecord({{record + from, end - from}});
    };
    int64_t counted = -1;
    switch (m_rxMode & 31) {
    case 27:
        if (!empty && selected) {
            // Set before the feed because OnGsePacket reads it during the call. A packet spread
            // over several frames gets the time of the frame that completes it.
            m_gseTime = m_rxMode == 0x100001B ? t : 0;
            m_gse.FeedL3Record(record, length, &OnGsePacket, this);
            counted = 0;
        }
        break;
    case 26:
        // Missing dummies go ahead of the frame, as they were sent before it. In this mode empty
        // frames and padding are passed on as well.
        WriteDummyRecords(l3, t, stamped);
        appendFrame(length);
        counted = static_cast<int64_t>(length - from);
        break;
    case 22:
    case 21:
        if (!empty && (matching || m_streamId == -1)) {
            if ((m_rxMode & 31) == 22)
                WriteDummyRecords(l3, t, stamped);
            appendFrame(length - padding);
            counted = static_cast<int64_t>(length - from);
        }
        break;
    default:
        if (m.tsGs == 3 && !empty && selected) {
            const L3TsExtractor::Counts c =
                m_ts.Extract(l3, length - h - padding, m.npd, m.issyi, t, m_firstFrame, &OnTsPacket, this);
            // Padding carries no packets: it is not part of the stream's rate.
            const int upl = L3Upl(l3) / 8;
            // Data field bytes, less what each packet has beyond 188, plus the restored nulls:
            // 1890 bytes with ten packets of 189 and 3 nulls give 1890 - 10 + 564 = 2444.
            counted = static_cast<int64_t>(length - padding) - h - kL3FixedBytes - int64_t(upl - 188) * c.packets +
                      188 * int64_t(c.nullPackets);
        }
        break;
    }
    if (counted < 0)
        return;
    SecNsTime now;
    now.Set(m_frameSeconds, m_frameNanoseconds);
    m_meas.Update(now, static_cast<int>(counted));
    // Updated after the frame's packets have been written, so those were spaced by the rate known
    // before.
    m_rate = std::llround(m_meas.GetBitrate(now));
}

void L3InpChannel_Bb2::OnTsPacket(void* self, const uint8_t* packet, uint32_t time)
{
    static_cast<L3InpChannel_Bb2*>(self)->FormatPacket(packet, time);
}

void L3InpChannel_Bb2::FormatPacket(const uint8_t* packet, uint32_t frameTime)
{
    if ((m_rxMode & 31) == 20) {
        AppendRecord({{packet, 188}});
        return;
    }
    // The ticks per packet need not be a whole number, so the remainder is carried: at 10 Mbit/s
    // the first step is 8121 with 6000000 left over, the next 8122.
    if (m_rate > 0) {
        const uint64_t num = kTicksPerByteRate + m_packetTimeRemainder;
        m_packetTime += num / static_cast<uint64_t>(m_rate);
        m_packetTimeRemainder = num % static_cast<uint64_t>(m_rate);
    } else if (static_cast<int32_t>(frameTime - static_cast<uint32_t>(m_packetTime)) > 0) {
        // Without a rate the packets take the frame's time, but never step back; the signed
        // difference holds across a wrap.
        m_packetTime = frameTime;
        m_packetTimeRemainder = 0;
    }
    uint8_t stamp[4];
    L3PutLe32(stamp, static_cast<uint32_t>(m_packetTime));
    static constexpr uint8_t kZeros[16] = {};
    const uint8_t trailer[4] = {'X', 188, static_cast<uint8_t>(m_trailerCounter),
                                static_cast<uint8_t>(m_trailerCounter >> 8)};
    switch (m_rxMode) {
    case 17:
    case 19: AppendRecord({{packet, 188}}); break;
    case 18: AppendRecord({{packet, 188}, {kZeros, 16}}); break;
    case 0x1000011:
    case 0x1000013: AppendRecord({{stamp, 4}, {packet, 188}}); break;
    case 0x1000012: AppendRecord({{stamp, 4}, {packet, 188}, {kZeros, 16}}); break;
    case 25: AppendRecord({{packet, 188}, {kZeros, 16}, {trailer, 4}}); break;
    case 0x1000019: {
        uint8_t tail[20] = {};
        std::memcpy(tail + 16, trailer, 4);
        AppendRecord({{stamp, 4}, {packet, 188}, {tail, 20}});
        break;
    }
    default: break;
    }
    // Packets that a full ring refused are counted too, so a reader of the trailer sees a gap. The
    // trailer carries the low 16 bits.
    ++m_trailerCounter;
}

void L3InpChannel_Bb2::OnGsePacket(void* self, const std::vector<uint8_t>& packet)
{
    auto* ch = static_cast<L3InpChannel_Bb2*>(self);
    // Tag, length without this header, time and a zero word: a packet of 100 bytes takes 116 in
    // the ring.
    uint8_t head[16] = {};
    L3PutLe32(head, kGsePacketTag);
    L3PutLe32(head + 4, static_cast<uint32_t>(packet.size()));
    L3PutLe32(head + 8, ch->m_gseTime);
    ch->AppendRecord({{head, 16}, {packet.data(), packet.size()}});
}

// ---------------------------------------------------------------------------------------
// Classic receive channel

std::unique_ptr<L3InpChannel_Hal> L3InpChannel_Hal::Create(IKvHal* hal, const KvCaps& caps, int typeNumber,
                                                           int firmwareVersion, KVAPI_RESULT* result)
{
    std::unique_ptr<L3InpChannel_Hal> ch;
    if (hal == nullptr) {
        if (result != nullptr)
            *result = KVAPI_E_INVALID_ARG;
        return ch;
    }
    ch.reset(new L3InpChannel_Hal(hal, caps, typeNumber, firmwareVersion));
    const bool ok = ch->IsValid();
    if (result != nullptr)
        *result = ok ? KVAPI_OK : KVAPI_E_OUT_OF_MEM;
    if (!ok)
        ch.reset();
    return ch;
}

L3InpChannel_Hal::L3InpChannel_Hal(IKvHal* hal, const KvCaps& caps, int typeNumber, int firmwareVersion)
    : L3InpChannel(caps), m_hal(hal), m_counterRewrite(typeNumber == 5581 && firmwareVersion == 7)
{
    m_parser.SetHeaderOffset(4);
    // Records here end with the data field, so the next header follows without a gap.
    m_parser.SetPadding(false);
    m_hal->RxClearFlags(kL3AllFlags);
}

// There is no check of m_active, since this call is what activates the channel.
KVAPI_RESULT L3InpChannel_Hal::SetRxMode(int mode)
{
    if (m_rxControl != 0)
        return KVAPI_E_NOT_IDLE;
    int control = 0;
    if (auto r = m_hal->GetRxControl(&control); r != KVAPI_OK)
        return r;
    if (control != 0)
        return KVAPI_E_NOT_IDLE;
    const int low = mode & 31;
    if (low != 21 && low != 22) {
        // Any other mode switches this channel off and reports success, with the hardware mode
        // left as it is.
        SetActive(false);
        return KVAPI_OK;
    }
    if ((mode & ~(31 | kTimeStampBit)) != 0)
        return KVAPI_E_NOT_SUPPORTED;
    int halMode;
    // The hardware mode follows the capabilities, not the requested mode: OnFrame keeps or drops
    // the time and inserts the dummies.
    if (m_caps.Has(CAP_ASI))
        halMode = 20;
    else if (m_caps.Has(CAP_RX_DVBS2))
        halMode = 0x1000015;
    else
        return KVAPI_E_NOT_SUPPORTED;
    if (auto r = m_hal->SetRxMode(halMode); r != KVAPI_OK)
        return r;
    m_rxMode = mode;
    SetActive(true);
    return KVAPI_OK;
}

KVAPI_RESULT L3InpChannel_Hal::HwClearFlags(int flags)
{
    return m_hal->RxClearFlags(flags);
}

KVAPI_RESULT L3InpChannel_Hal::HwGetFlags(int* flags, int* latched)
{
    return m_hal->GetRxFlags(flags, latched);
}

KVAPI_RESULT L3InpChannel_Hal::HwReset(int mode)
{
    return m_hal->RxReset(mode);
}

KVAPI_RESULT L3InpChannel_Hal::HwSetRxControl(int value)
{
    return m_hal->SetRxControl(value);
}

void L3InpChannel_Hal::Poll()
{
    PollFrames();
}

KVAPI_RESULT L3InpChannel_Hal::HwRxLoad(int* load)
{
    return m_hal->GetRxFifoLoad(load);
}

KVAPI_RESULT L3InpChannel_Hal::HwRxRead(uint8_t* buffer, size_t length, size_t* got)
{
    int count = 0;
    const KVAPI_RESULT r = m_hal->RxRead(buffer, static_cast<int>(length), &count);
    *got = r == KVAPI_OK && count > 0 ? static_cast<size_t>(count) : 0;
    return r;
}

void L3InpChannel_Hal::OnFrame(const uint8_t* record, size_t length)
{
    // The L3 header, with the channel's own counter where the firmware's is unreliable.
    uint8_t head[4];
    std::memcpy(head, record + 4, 4);
    // Done before the dummies are estimated, so that the estimator and the output go by the same
    // numbers.
    if (m_counterRewrite)
        head[3] = m_counter++;
    const bool stamped = (m_rxMode & kTimeStampBit) != 0;
    // The estimator reads just the signalling and the counter, so the four copied header bytes are
    // enough for it.
    if ((m_rxMode & 31) == 22)
        WriteDummyRecords(head, Le32(record), stamped);
    // The time bytes go out as received or are left out, so unstamped output is 4 bytes shorter
    // than the record.
    if (stamped)
        AppendRecord({{record, 4}, {head, 4}, {record + 8, length - 8}});
    else
        AppendRecord({{head, 4}, {record + 8, length - 8}});
}

} // namespace Kvapi
