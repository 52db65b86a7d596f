/*
 * Buffers received packets in a ring of fixed-size slots, restores their order by sequence number
 * and releases them to the reader after a set delay. Insert stores a packet or marks the slots of
 * lost ones as missing, so that a retransmission can still fill them. No thread drives the
 * release: GetLoad, which Read polls, calls ReleaseDue to pass on due slots and put filler into
 * those still missing. One lock guards the ring, and it must be re-entrant, because SetSize calls
 * Reset while holding it. Init comes first, and Teardown waits until readers have left.
 */
#include "Network/VdtpPckRcvFifo.h"

#include <algorithm>
#include <cstring>

#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// Larger than the longest packet a mode can give, 208 + 4 + 8 = 220 bytes.
constexpr int kRcvFifoFillerBytes = 1000;
constexpr int kRcvFifoPollMs = 10;

class RcvFifoLockGuard
{
public:
    explicit RcvFifoLockGuard(IXpMutex* m) : m_m(m) { m_m->Lock(); }
    ~RcvFifoLockGuard() { m_m->Unlock(); }
    RcvFifoLockGuard(const RcvFifoLockGuard&) = delete;
    RcvFifoLockGuard& operator=(const RcvFifoLockGuard&) = delete;

private:
    IXpMutex* m_m;
};

// Where the sync byte sits inside a packet. Bit 25 is tested first, so it decides when both bits
// are set.
int RcvFifoHeaderOffset(uint32_t mode)
{
    if ((mode & (1u << 25)) != 0)
        return 8;
    if ((mode & (1u << 24)) != 0)
        return 4;
    return 0;
}

} // namespace

VdtpPckRcvFifo::VdtpPckRcvFifo(IVdtpClock& clock)
    : m_clock(clock), m_lock(Xp::Instance().CreateMutex())
{
    m_lock->Create();
}

VdtpPckRcvFifo::~VdtpPckRcvFifo()
{
    if (m_initialised)
        Teardown();
    m_lock->Close();
    m_lock.reset();
}

// Base size from the low five bits, plus 4 for bit 24 and 8 for bit 25: 17 gives 188, with bit 24
// it gives 192. The result -1 marks a mode without a known packet size; data then passes through
// without filler or alignment.
int VdtpPckRcvFifo::PacketSizeOfMode(uint32_t mode)
{
    if ((mode & 0x7000u) != 0)
        return -1;
    int size;
    switch (mode & 0x1Fu) {
    case 17: size = 188; break;
    case 18: size = 204; break;
    case 25: size = 208; break;
    default: return -1;
    }
    if ((mode & (1u << 24)) != 0)
        size += 4;
    if ((mode & (1u << 25)) != 0)
        size += 8;
    return size;
}

void VdtpPckRcvFifo::StoreMode(uint32_t mode)
{
    m_mode = mode;
    m_packetSize = PacketSizeOfMode(mode);
    if (m_packetSize <= 0 || m_filler == nullptr)
        return;
    // A null packet (PID 0x1FFF) with the transport-error indicator set.
    std::memset(m_filler, 0, static_cast<size_t>(m_packetSize));
    const int at = RcvFifoHeaderOffset(mode);
    if ((mode & 0x1Fu) == 25)
        m_filler[at + 204] = 0x58;
    m_filler[at + 0] = 0x47;
    m_filler[at + 1] = 0x9F;
    m_filler[at + 2] = 0xFF;
    m_filler[at + 3] = 0x10;
}

// The pointer and slot arrays are allocated once, and their capacity limits each later SetSize.
// The filler buffer has to exist before StoreMode, which skips the filler pattern without it.
KVAPI_RESULT VdtpPckRcvFifo::Init(int size, int maxGap, int delayMs, uint32_t mode)
{
    if (m_initialised)
        return KVAPI_E_INTERNAL;
    if (size < 0)
        return KVAPI_E_INVALID_SIZE;
    {
        RcvFifoLockGuard guard(m_lock.get());
        m_filler = new uint8_t[kRcvFifoFillerBytes]();
        StoreMode(mode);
        m_delayMs = delayMs;
        m_maxGap = maxGap;
        m_capacity = static_cast<int>((int64_t{size} + kSlotBytes - 1) / kSlotBytes) + 2;
        m_count = 1;
        m_blocks = new uint8_t*[m_capacity]();
        m_slots = new Slot[m_capacity]();
        m_blocks[0] = new uint8_t[kSlotBytes]();
        // Set before SetSize and Reset, as both refuse to work without it.
        m_initialised = true;
    }
    if (auto r = SetSize(std::min(size, kMaxSize)); r != KVAPI_OK)
        return r;
    return Reset();
}

KVAPI_RESULT VdtpPckRcvFifo::SetSize(int size)
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    RcvFifoLockGuard guard(m_lock.get());
    // An unchanged size returns early and keeps the stored data; a real change discards it through
    // Reset.
    if (size == (m_count - 1) * kSlotBytes)
        return KVAPI_OK;
    if (size < 0 || size % kSlotBytes != 0)
        return KVAPI_E_INVALID_SIZE;
    // One slot more than the size asks for, because the ring keeps one free: equal read and write
    // indices then mean empty, not full.
    const int slots = size / kSlotBytes + 1;
    if (slots > m_capacity)
        return KVAPI_E_INVALID_SIZE;
    for (int i = 0; i < slots; ++i) {
        if (m_blocks[i] == nullptr) {
            m_blocks[i] = new uint8_t[kSlotBytes]();
            m_slots[i].m_State = 0;
        }
    }
    for (int i = slots; i < m_capacity; ++i) {
        delete[] m_blocks[i];
        m_blocks[i] = nullptr;
    }
    m_count = slots;
    // The indices may point beyond the new slots: start over.
    return Reset();
}

KVAPI_RESULT VdtpPckRcvFifo::Reset()
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    RcvFifoLockGuard guard(m_lock.get());
    m_readOffset = 0;
    m_readIndex = 0;
    m_writeIndex = 0;
    // The next packet's sequence number is taken as it comes, so a stream may begin anywhere
    // without being seen as a gap.
    m_resyncPending = true;
    m_expected = 1;
    // The last released slot is the one before slot 0, so nothing is pending or readable.
    m_releaseIndex = m_count - 1;
    m_phase = kSlotBytes;
    m_latched = 0;
    for (int i = 0; i < m_count; ++i)
        m_slots[i].m_State = 0;
    return KVAPI_OK;
}

KVAPI_RESULT VdtpPckRcvFifo::SetMode(uint32_t mode)
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    RcvFifoLockGuard guard(m_lock.get());
    // Stored data was laid out for the old packet size, so the mode changes only while the ring is
    // empty.
    if (m_readIndex != m_writeIndex)
        return KVAPI_E_INTERNAL;
    StoreMode(mode);
    return KVAPI_OK;
}

int VdtpPckRcvFifo::SlotCount() const
{
    RcvFifoLockGuard guard(m_lock.get());
    return m_count;
}

int VdtpPckRcvFifo::PacketSize() const
{
    RcvFifoLockGuard guard(m_lock.get());
    return m_packetSize;
}

// End of the last whole packet within the newest released slot, counted from the slot's start;
// equal to kSlotBytes when no packet is cut there.
int VdtpPckRcvFifo::Phase() const
{
    RcvFifoLockGuard guard(m_lock.get());
    return m_phase;
}

// The gap decides the case: 0 is the next packet, negative a late one, positive means packets were
// lost. With 5 expected and 8 received, the gap is 3: slots for 5, 6 and 7 are marked missing, 8
// goes behind them, and the caller gets first 5 and count 3.
KVAPI_RESULT VdtpPckRcvFifo::Insert(uint16_t seqNum, int32_t time, const uint8_t* payload,
                                    uint16_t* firstMissing, int* missingCount)
{
    if (missingCount != nullptr)
        *missingCount = 0;
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    if (payload == nullptr)
        return KVAPI_E_INVALID_ARG;
    RcvFifoLockGuard guard(m_lock.get());
    // The 16-bit signed difference handles the wrap: 65535 expected and 1 received give 2.
    int gap = static_cast<int16_t>(static_cast<uint16_t>(seqNum - m_expected));
    if (gap != 0 && m_resyncPending) {
        m_expected = seqNum;
        gap = 0;
    }
    m_resyncPending = false;
    // A jump too large to repair is latched and the packet is appended as if it were the next one.
    if (gap >= m_maxGap || gap <= -m_count) {
        m_latched.fetch_or(0x80);
        gap = 0;
    }
    // The gap and the packet itself need gap + 1 slots. Otherwise the packet is dropped and
    // latched as an overflow, yet the call returns KVAPI_OK and the count goes on behind it.
    if (Free() <= gap) {
        m_latched.fetch_or(0x02);
        m_expected = static_cast<uint16_t>(seqNum + 1);
        return KVAPI_OK;
    }
    const int target = Mod(m_writeIndex + gap);
    if (gap == 0) {
        std::memcpy(m_blocks[target], payload, kSlotBytes);
        m_slots[target] = {kFilled, time};
        m_writeIndex = Mod(target + 1);
        m_expected = static_cast<uint16_t>(seqNum + 1);
    } else if (gap < 0) {
        // The exact comparison also excludes a missing slot already released, whose bytes the
        // reader may be using, and a duplicate of a filled one. The slot keeps its estimated time.
        if (m_slots[target].m_State == kMissing) {
            std::memcpy(m_blocks[target], payload, kSlotBytes);
            m_slots[target].m_State = kFilled;
        }
    } else {
        if (firstMissing != nullptr)
            *firstMissing = m_expected;
        if (missingCount != nullptr)
            *missingCount = gap;
        std::memcpy(m_blocks[target], payload, kSlotBytes);
        m_slots[target] = {kFilled, time};
        // Spread the missing slots' times between the slot before them and this packet
        // (16.16 fixed point).
        const Slot& before = m_slots[Mod(m_writeIndex - 1)];
        int32_t t0 = time;
        int64_t step = 0;
        // State 0 means that the slot before has been read or never filled, so its time is not
        // used and the missing slots get this packet's time. Otherwise, times 1000 and 1040 around
        // three missing slots give 1010, 1020 and 1030.
        if (before.m_State != 0) {
            t0 = before.m_Time;
            const int32_t span = static_cast<int32_t>(static_cast<uint32_t>(time)
                                                      - static_cast<uint32_t>(t0));
            step = (int64_t{span} * 65536) / (gap + 1);
        }
        for (int j = 1; j <= gap; ++j) {
            Slot& s = m_slots[Mod(m_writeIndex + j - 1)];
            s.m_State = kMissing;
            s.m_Time = static_cast<int32_t>(static_cast<uint32_t>(t0)
                                            + static_cast<uint32_t>((j * step) >> 16));
        }
        m_writeIndex = Mod(target + 1);
        m_expected = static_cast<uint16_t>(seqNum + 1);
    }
    return KVAPI_OK;
}

// Needs the lock held. A slot is due once it is m_delayMs old, and until then a retransmission can
// still fill it.
void VdtpPckRcvFifo::ReleaseDue()
{
    const int pending = Mod(m_writeIndex - m_releaseIndex - 1);
    const uint32_t cut = m_clock.Ticks() - static_cast<uint32_t>(m_delayMs);
    const int p = m_packetSize;
    for (int k = 0; k < pending; ++k) {
        const int e = Mod(m_releaseIndex + 1);
        Slot& s = m_slots[e];
        if (static_cast<int32_t>(cut - static_cast<uint32_t>(s.m_Time)) < 0)
            break;  // a slot not yet due holds back the later ones
        if (p > 0) {
            if ((s.m_State & kMissing) != 0) {
                // The gap never closed: error-marked null packets from the first packet
                // start in this slot on.
                uint8_t* block = m_blocks[e];
                for (int at = (m_phase + p - kSlotBytes) % p; at < kSlotBytes; at += p)
                    std::memcpy(block + at, m_filler,
                                static_cast<size_t>(std::min(p, kSlotBytes - at)));
                m_latched.fetch_or(0x80);
            }
            // Moves the packet boundary on by one slot. If slots held 1316 bytes and packets 204,
            // six packets would fit and 92 bytes be left over, so the phase goes from 1316 to
            // 1224, and the next packet start lies 112 bytes into the following slot.
            m_phase = kSlotBytes - ((2 * kSlotBytes - m_phase) % p);
        }
        s.m_State |= kReleased;
        m_releaseIndex = e;
    }
}

// Counts released bytes up to the last whole packet, less what was already read. In the example of
// 1316 and 204 bytes, two released slots give 2632 - 184 = 2448, which is 12 packets.
int VdtpPckRcvFifo::LoadLocked() const
{
    return Mod(m_releaseIndex + 1 - m_readIndex) * kSlotBytes - m_readOffset + m_phase
           - kSlotBytes;
}

KVAPI_RESULT VdtpPckRcvFifo::GetLoad(int* load)
{
    if (load != nullptr)
        *load = 0;
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    RcvFifoLockGuard guard(m_lock.get());
    // Checked again under the lock, since Teardown may have freed the buffers while this thread
    // waited for it.
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    ReleaseDue();
    if (load != nullptr)
        *load = LoadLocked();
    return KVAPI_OK;
}

// Copies the full length or nothing. A time-out of -1 waits without limit, and 0 is refused.
KVAPI_RESULT VdtpPckRcvFifo::Read(uint8_t* dest, int length, int timeoutMs)
{
    if (timeoutMs == 0)
        return KVAPI_E_INVALID_TIMEOUT;
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    if (dest == nullptr && length != 0)
        return KVAPI_E_INVALID_ARG;
    // Counts this reader on each way out of the function, because Teardown waits for the count to
    // reach 0.
    struct ReaderCount
    {
        std::atomic<int>& n;
        explicit ReaderCount(std::atomic<int>& c) : n(c) { ++n; }
        ~ReaderCount() { --n; }
    } reader(m_readers);
    {
        // A length beyond all slots less a cut packet could never be reached.
        RcvFifoLockGuard guard(m_lock.get());
        const int most = (m_count - 1) * kSlotBytes - std::max(m_packetSize, 0);
        if (length < 0 || length > std::max(most, 0))
            return KVAPI_E_INVALID_SIZE;
    }
    int load = 0;
    if (auto r = GetLoad(&load); r != KVAPI_OK)
        return r;
    while (load < length) {
        if (timeoutMs != -1 && timeoutMs <= 0)
            return KVAPI_E_TIMEOUT;
        m_clock.Sleep(kRcvFifoPollMs);
        if (timeoutMs != -1)
            timeoutMs -= kRcvFifoPollMs;
        if (auto r = GetLoad(&load); r != KVAPI_OK)
            return r;  // torn down while waiting
    }
    RcvFifoLockGuard guard(m_lock.get());
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    int done = 0;
    while (done < length) {
        const int chunk = std::min(kSlotBytes - m_readOffset, length - done);
        std::memcpy(dest + done, m_blocks[m_readIndex] + m_readOffset,
                    static_cast<size_t>(chunk));
        done += chunk;
        m_readOffset += chunk;
        // A slot read to its end becomes free; one left in the middle is marked, and m_readOffset
        // says where the next call goes on.
        if (m_readOffset == kSlotBytes) {
            m_slots[m_readIndex].m_State = 0;
            m_readOffset = 0;
            m_readIndex = Mod(m_readIndex + 1);
        } else {
            m_slots[m_readIndex].m_State |= kPartlyRead;
        }
    }
    return KVAPI_OK;
}

void VdtpPckRcvFifo::Teardown()
{
    // Cleared before the lock is taken, so that waiting readers see it at their next poll. The
    // wait for them comes after the lock is released, as they need it to leave, and before the
    // destructor closes the mutex.
    m_initialised = false;
    {
        RcvFifoLockGuard guard(m_lock.get());
        if (m_blocks != nullptr) {
            for (int i = 0; i < m_capacity; ++i)
                delete[] m_blocks[i];
        }
        delete[] m_blocks;
        delete[] m_slots;
        delete[] m_filler;
        m_blocks = nullptr;
        m_slots = nullptr;
        m_filler = nullptr;
        m_count = 1;
    }
    // A reader woken by the flag leaves within one poll step.
    while (m_readers.load() != 0)
        m_clock.Sleep(1);
}

} // namespace Kvapi
