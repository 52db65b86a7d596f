/*
 * Moves bytes between a registered host ring and a simulated port, through the card FIFO or
 * directly on the ring, and answers the commands that control this. Data moves only with a ring
 * registered and run mode set: Run then calls StepRx or StepTx without the mutex, and m_busy marks
 * that span, so commands that replace what a round uses call WaitIdle first. Ring data is handed
 * over through two atomic offsets, and equal offsets mean an empty ring. With m_keepsUp the thread
 * moves nothing, and CatchUp runs the same steps inside an offset request.
 */
#include "sim/SimCdmac.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/mman.h>

#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Dma/KvProxyCDMAC.h"
#include "Xp/Wire/FbCommands.h"
#include "sim/SimNode.h"

namespace KvSim {

namespace {

using Cmd = KvWire::FbCmd::CDMAC::Command;

constexpr uint32_t kPage = 4096;
constexpr int32_t kRun = Kvapi::KvOpModeRun;
constexpr int32_t kDirectionRx = Kvapi::KvProxyCDMAC::DirectionRx;
constexpr int32_t kDirectionTx = Kvapi::KvProxyCDMAC::DirectionTx;
// Waits of the controller's thread and of its commands end after this step at the latest.
constexpr auto kStep = std::chrono::milliseconds(2);
constexpr auto kPoll = std::chrono::microseconds(50);

// The index is cut to 32 bits, so the pattern repeats after 2^32 words, or 16 GiB of stream. Word
// 0 is 1 and word 1 is 0x9E3779B2.
uint32_t PatternWord(uint64_t k)
{
    return uint32_t(k) * 0x9E3779B1u + 1u;
}

// The part of [from, from + count) before a ring of size wraps.
uint32_t Contiguous(uint32_t from, uint32_t count, uint32_t size)
{
    // from must be below size: at from == size the result is 0 and the copy loops would never end.
    // With size 64, from 60 and count 10 it gives 4, and the next pass copies the other 6 from the
    // start.
    return std::min(count, size - from);
}

} // namespace

bool SimIsMapped(void* address, size_t size)
{
    // mincore wants one result byte per page, a partial last page included. The bytes themselves
    // are ignored: the call fails if part of the range is unmapped, and that alone is the answer.
    std::vector<unsigned char> pages((size + kPage - 1) / kPage);
    return ::mincore(address, size, pages.data()) == 0;
}

// Each byte depends on its stream offset alone, so a block split at a ring's end comes out the
// same as one filled in one go. For offset 5 and count 10 the first loop writes bytes 5 to 7, the
// second word 2, and the last bytes 12 to 14.
void SimStreamPattern(uint64_t streamOffset, uint8_t* bytes, size_t count)
{
    size_t i = 0;
    // Byte by byte up to a word boundary of the stream, then whole words.
    for (; i < count && (streamOffset + i) % 4 != 0; ++i) {
        const uint64_t p = streamOffset + i;
        bytes[i] = uint8_t(PatternWord(p / 4) >> (8 * (p % 4)));
    }
    for (; i + 4 <= count; i += 4) {
        const uint32_t w = PatternWord((streamOffset + i) / 4);
        std::memcpy(bytes + i, &w, 4);
    }
    for (; i < count; ++i) {
        const uint64_t p = streamOffset + i;
        bytes[i] = uint8_t(PatternWord(p / 4) >> (8 * (p % 4)));
    }
}

SimCdmac::SimCdmac(SimNode& node, uint64_t regionOffset, uint32_t fbId, int32_t port,
                   SimCdmacConfig config)
    : SimFunctionBlock(Code, fbId, port)
    , m_config(config)
    , m_source(SimStreamPattern)
{
    m_fifo = node.AddRegion(regionOffset, m_config.m_fifoSize);
    if (m_fifo == nullptr) {
        m_fifoFallback.resize(m_config.m_fifoSize);
        m_fifo = m_fifoFallback.data();
    }
    // Started last, because Run may use m_fifo as soon as the thread exists.
    m_thread = std::thread([this] { Run(); });
}

SimCdmac::~SimCdmac()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that the thread cannot test its wait condition just before the
        // change and then sleep through the notification.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SimCdmac::SetRxSource(SimPortData source)
{
    // The thread calls m_source with the mutex released, so it may be replaced only between
    // rounds. A source must not call this itself: it would wait for the end of its own round.
    std::unique_lock lock(m_mutex);
    WaitIdle(lock);
    m_source = std::move(source);
}

void SimCdmac::SetTxSink(SimPortData sink)
{
    std::unique_lock lock(m_mutex);
    WaitIdle(lock);
    m_sink = std::move(sink);
}

void SimCdmac::SetTxGate(SimPortGate gate)
{
    std::unique_lock lock(m_mutex);
    WaitIdle(lock);
    m_gate = std::move(gate);
    KickLocked();
}

void SimCdmac::SetDrainOnClear(bool on)
{
    std::lock_guard lock(m_mutex);
    m_drainOnClear = on;
}

// Sends past the gate and the stream limit. The read index ends where the write index stands,
// since the load is exactly the distance between them.
void SimCdmac::DrainLocked()
{
    uint32_t load = m_fifoLoad.load();
    while (load != 0) {
        const uint32_t n = Contiguous(m_fifoRead, load, m_config.m_fifoSize);
        if (m_sink)
            m_sink(m_streamBytes.load(), m_fifo + m_fifoRead, n);
        m_streamBytes.fetch_add(n);
        m_fifoRead = (m_fifoRead + n) % m_config.m_fifoSize;
        load -= n;
    }
    m_fifoLoad = 0;
}

void SimCdmac::Pause(bool paused)
{
    std::unique_lock lock(m_mutex);
    WaitIdle(lock);
    m_paused = paused;
    KickLocked();
}

void SimCdmac::SetStreamLimit(uint64_t bytes)
{
    // There is no wait for the thread: a round reads the limit once, so one already running may
    // still work to the old value.
    std::lock_guard lock(m_mutex);
    m_streamLimit = bytes;
    KickLocked();
}

int32_t SimCdmac::Mode() const
{
    std::lock_guard lock(m_mutex);
    return m_mode;
}

int32_t SimCdmac::DmaMode() const
{
    std::lock_guard lock(m_mutex);
    return m_dmaMode;
}

uint8_t* SimCdmac::RingAddress() const
{
    std::lock_guard lock(m_mutex);
    return m_ring;
}

uint32_t SimCdmac::RingSize() const
{
    std::lock_guard lock(m_mutex);
    return m_ringSize;
}

int32_t SimCdmac::Direction() const
{
    std::lock_guard lock(m_mutex);
    return m_direction;
}

// The caller holds m_mutex. Testing m_keepsUp here keeps the thread out of all rounds, so CatchUp
// never moves data at the same time as it.
bool SimCdmac::Active() const
{
    return !m_stop && !m_paused && m_mode == kRun && m_ring != nullptr && !m_config.m_keepsUp;
}

void SimCdmac::CatchUp()
{
    // The mutex stays held during the step, unlike in Run, so a source, sink or gate called from
    // here must not use a method that locks it.
    std::lock_guard lock(m_mutex);
    if (m_stop || m_paused || m_mode != kRun || m_ring == nullptr)
        return;
    if (m_direction == kDirectionRx)
        StepRx(m_ring, m_ringSize);
    else
        StepTx(m_ring, m_ringSize);
}

// The wait gives up the mutex, so what the caller read before may have changed. On return the
// caller holds it with m_busy false, and the thread cannot start a round until it is released.
void SimCdmac::WaitIdle(std::unique_lock<std::mutex>& lock)
{
    while (m_busy)
        m_roundDone.wait_for(lock, kStep);
}

void SimCdmac::KickLocked()
{
    // The counter preserves a kick that arrives during a round: Run compares it with the value
    // sampled before the round, so it need not be waiting when the notification is sent.
    m_kicks.fetch_add(1);
    m_wake.notify_all();
}

void SimCdmac::Kick()
{
    // The host's offset changed before this. The thread marks itself asleep before it
    // compares the offset under the lock, so one of the two always sees the other; a
    // thread that polls needs no wake-up.
    if (m_sleeping.load()) {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
}

// Turns the reserve from bits into bytes, rounded up to a whole word: 4096 bits give 512 bytes, 40
// bits give 8. Zero or negative bits give the minimum of 4.
uint32_t SimCdmac::Gap() const
{
    // A full ring must still differ from an empty one.
    const uint32_t reserve = (uint32_t(std::max(m_config.m_reserveBits, 0)) / 8 + 3) & ~3u;
    return std::max(reserve, 4u);
}

void SimCdmac::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // Both are sampled before the round, so a kick or host offset that arrives while data
        // moves differs from the sample and ends the sleep below at once.
        const uint64_t kicks = m_kicks.load();
        const uint32_t host = m_hostOffset.load();
        auto kicked = [&] { return m_stop || m_kicks.load() != kicks || m_hostOffset.load() != host; };
        auto sleep = [&](auto step) {
            m_sleeping = true;
            m_wake.wait_for(lock, step, kicked);
            m_sleeping = false;
        };
        if (!Active()) {
            // Only a command that changes the state (KickLocked) can make it active.
            m_wake.wait_for(lock, kStep * 5, [&] { return m_stop || m_kicks.load() != kicks; });
            continue;
        }
        // Copied under the mutex because the round runs without it. The ring stays valid until
        // m_busy falls, since ReleaseBuffer waits for that.
        uint8_t* ring = m_ring;
        const uint32_t size = m_ringSize;
        const int32_t direction = m_direction;
        m_busy = true;
        lock.unlock();
        const bool moved = direction == kDirectionRx ? StepRx(ring, size) : StepTx(ring, size);
        if (!moved) {
            // Poll a little longer before sleeping, as the hardware would: the host usually
            // moves its offset again within microseconds.
            const auto until = std::chrono::steady_clock::now() + kPoll;
            while (!kicked() && std::chrono::steady_clock::now() < until)
                __builtin_ia32_pause();
        }
        lock.lock();
        m_busy = false;
        m_roundDone.notify_all();
        if (moved) {
            ++m_rounds;
            continue;
        }
        // Nothing to do until the host moves its offset.
        sleep(kStep);
    }
}

// Fills the FIFO from the source, then copies what the ring has room for; the rest stays in the
// FIFO for a later round. Relaxed order is enough for the counters, which have one writer at a
// time, while the offsets carry the ordering.
bool SimCdmac::StepRx(uint8_t* ring, uint32_t size)
{
    if (!m_config.m_throughFifo)
        return PortOnRing(ring, size, true);
    const uint32_t fifoSize = m_config.m_fifoSize;
    const uint64_t limit = m_streamLimit.load(std::memory_order_relaxed);
    uint64_t produced = m_streamBytes.load(std::memory_order_relaxed);
    uint32_t load = m_fifoLoad.load(std::memory_order_relaxed);
    if (m_source) {
        // The port fills whatever room the FIFO has, up to the end of its stream.
        while (load < fifoSize && produced < limit) {
            // Bounded by the FIFO's end, its free space and the stream limit. With a FIFO of 64,
            // write index 60, load 20 and 100 stream bytes left, the passes take 4 and then 40.
            const uint32_t n = uint32_t(std::min<uint64_t>(Contiguous(m_fifoWrite, fifoSize - load, fifoSize),
                                                           limit - produced));
            m_source(produced, m_fifo + m_fifoWrite, n);
            produced += n;
            m_fifoWrite = (m_fifoWrite + n) % fifoSize;
            load += n;
        }
        m_streamBytes.store(produced, std::memory_order_relaxed);
    } else {
        // The FIFO's content, replayed.
        load = uint32_t(std::min<uint64_t>(fifoSize, limit - std::min(limit, produced)));
    }

    uint32_t w = m_cardOffset.load(std::memory_order_relaxed);
    // Acquire pairs with the store in SetHostOffset, so the host's reads of the freed space come
    // before the copy that reuses it.
    const uint32_t rd = m_hostOffset.load(std::memory_order_acquire);
    // Adding size first keeps the unsigned difference from wrapping. For size 8192, w 1024 and rd
    // 7168 the load is 2048, and a gap of 512 leaves room for 5632. The test in the next line
    // prevents an underflow when the host leaves less than the gap.
    const uint32_t ringLoad = (w + size - rd) % size;
    const uint32_t room = ringLoad + Gap() >= size ? 0 : size - Gap() - ringLoad;
    // Only whole words move, so the card's offset stays a multiple of 4.
    uint32_t todo = std::min(load, room) & ~3u;
    const uint32_t moved = todo;
    while (todo != 0) {
        // A piece ends where either buffer wraps. With 500 bytes to move, 192 before the ring's
        // end and 136 before the FIFO's, the pieces are 136, 56 and 308.
        const uint32_t n = std::min(Contiguous(w, todo, size), Contiguous(m_fifoRead, todo, fifoSize));
        std::memcpy(ring + w, m_fifo + m_fifoRead, n);
        w = (w + n) % size;
        m_fifoRead = (m_fifoRead + n) % fifoSize;
        todo -= n;
    }
    if (m_source) {
        load -= moved;
    } else {
        // Replayed bytes count as produced only when they reach the ring. Marking the FIFO empty
        // afterwards lets a source set later start at the read index.
        m_streamBytes.fetch_add(moved, std::memory_order_relaxed);
        m_fifoWrite = m_fifoRead;
        load = 0;
    }
    m_fifoLoad.store(load, std::memory_order_relaxed);
    m_ringBytes.fetch_add(moved, std::memory_order_relaxed);
    m_cardOffset.store(w, std::memory_order_release);  // the data is in the ring first
    return moved != 0;
}

bool SimCdmac::StepTx(uint8_t* ring, uint32_t size)
{
    if (!m_config.m_throughFifo)
        return PortOnRing(ring, size, false);
    const uint32_t fifoSize = m_config.m_fifoSize;
    uint32_t load = m_fifoLoad.load(std::memory_order_relaxed);
    uint32_t r = m_cardOffset.load(std::memory_order_relaxed);
    const uint32_t wr = m_hostOffset.load(std::memory_order_acquire);
    const uint32_t queued = (wr + size - r) % size;
    const uint64_t limit = m_streamLimit.load(std::memory_order_relaxed);
    // Bytes waiting in the FIFO count against the limit too, as they have already left the ring.
    // With a limit of 1000, 600 sent and 300 waiting, at most 100 more are taken.
    const uint64_t taken = m_streamBytes.load(std::memory_order_relaxed) + load;
    const uint64_t wanted = limit - std::min(limit, taken);
    uint32_t todo = uint32_t(std::min<uint64_t>(std::min(queued, fifoSize - load), wanted)) & ~3u;
    const uint32_t moved = todo;
    while (todo != 0) {
        const uint32_t n = std::min(Contiguous(r, todo, size), Contiguous(m_fifoWrite, todo, fifoSize));
        std::memcpy(m_fifo + m_fifoWrite, ring + r, n);
        r = (r + n) % size;
        m_fifoWrite = (m_fifoWrite + n) % fifoSize;
        todo -= n;
    }
    m_cardOffset.store(r, std::memory_order_release);  // the host may write there again
    load += moved;
    m_ringBytes.fetch_add(moved, std::memory_order_relaxed);

    // The port takes everything the FIFO holds, or what its gate lets through.
    uint32_t take = m_gate ? uint32_t(std::min<size_t>(m_gate(load), load)) & ~3u : load;
    // A round that only sends FIFO bytes still counts as progress, so the thread goes round again
    // instead of sleeping.
    const uint32_t before = load;
    while (take != 0) {
        const uint32_t n = Contiguous(m_fifoRead, take, fifoSize);
        if (m_sink)
            m_sink(m_streamBytes.load(std::memory_order_relaxed), m_fifo + m_fifoRead, n);
        m_streamBytes.fetch_add(n, std::memory_order_relaxed);
        m_fifoRead = (m_fifoRead + n) % fifoSize;
        load -= n;
        take -= n;
    }
    m_fifoLoad.store(load, std::memory_order_relaxed);
    return moved != 0 || load != before;
}

// Uses the same offset rules as StepRx and StepTx, but the port reads or writes ring memory in
// place. With no source or sink the bytes are left untouched, while the offsets and counters
// advance as usual.
bool SimCdmac::PortOnRing(uint8_t* ring, uint32_t size, bool rx)
{
    uint32_t card = m_cardOffset.load(std::memory_order_relaxed);
    const uint32_t host = m_hostOffset.load(std::memory_order_acquire);
    const uint64_t limit = m_streamLimit.load(std::memory_order_relaxed);
    uint64_t stream = m_streamBytes.load(std::memory_order_relaxed);
    uint32_t todo;
    if (rx) {
        const uint32_t ringLoad = (card + size - host) % size;
        todo = ringLoad + Gap() >= size ? 0 : size - Gap() - ringLoad;
    } else {
        todo = (host + size - card) % size;
    }
    // The inner min makes the remainder 0 when the limit was lowered below what has already
    // passed. A remainder of 10 moves 8 bytes.
    todo = uint32_t(std::min<uint64_t>(todo, limit - std::min(limit, stream))) & ~3u;
    const uint32_t moved = todo;
    const SimPortData& port = rx ? m_source : m_sink;
    while (todo != 0) {
        const uint32_t n = Contiguous(card, todo, size);
        if (port)
            port(stream, ring + card, n);
        stream += n;
        card = (card + n) % size;
        todo -= n;
    }
    m_streamBytes.store(stream, std::memory_order_relaxed);
    m_ringBytes.fetch_add(moved, std::memory_order_relaxed);
    m_cardOffset.store(card, std::memory_order_release);
    return moved != 0;
}

int32_t SimCdmac::RegisterBuffer(SimFbCall& call)
{
    if (!call.HasRequest(32))
        return KvWire::DRV_E_INVALID_ARG;
    const int32_t direction = call.Get<int32_t>(16);
    const int32_t size = call.Get<int32_t>(20);
    const uint64_t address = call.Get<uint64_t>(24);
    // A known direction that the configuration lacks is reported as unsupported; an unknown value
    // is an invalid argument.
    if ((direction == kDirectionRx && !m_config.m_canReceive) ||
        (direction == kDirectionTx && !m_config.m_canTransmit))
        return KvWire::DRV_E_NOT_SUPPORTED;
    if (direction != kDirectionRx && direction != kDirectionTx)
        return KvWire::DRV_E_INVALID_ARG;
    // At least one page, so the modulo never divides by zero. A multiple of 16 gives 65536, which
    // accepts a ring of 131072 bytes and refuses 98304.
    const uint64_t unit = uint64_t(std::max(m_config.m_pageMultiple, 1)) * kPage;
    if (size <= 0 || uint64_t(size) % unit != 0)
        return KvWire::DRV_E_INVALID_ARG;
    // The driver pins the pages it is given: they must be a mapped, page-aligned range of
    // this process.
    if (address == 0 || address % kPage != 0 || address > UINTPTR_MAX ||
        !SimIsMapped(reinterpret_cast<void*>(uintptr_t(address)), size_t(size)))
        return KvWire::DRV_E_INVALID_ARG;
    std::unique_lock lock(m_mutex);
    if (m_ring != nullptr)
        return KvWire::DRV_E_BUSY;
    WaitIdle(lock);
    m_ring = reinterpret_cast<uint8_t*>(uintptr_t(address));
    m_ringSize = uint32_t(size);
    m_direction = direction;
    // Equal offsets make the new ring empty. The stream count and the FIFO's content carry over
    // from the previous ring.
    m_cardOffset = 0;
    m_hostOffset = 0;
    call.ClearReply(4);
    return KvWire::DRV_OK;
}

int32_t SimCdmac::SetHostOffset(SimFbCall& call)
{
    const uint32_t offset = call.Get<uint32_t>(16);
    if (!call.HasRequest(20))
        return KvWire::DRV_E_INVALID_ARG;
    if (m_ring == nullptr)
        return KvWire::DRV_E_NOT_INITIALIZED;
    const bool rx = call.m_command == Cmd::SetReadOffset;
    if (m_direction != (rx ? kDirectionRx : kDirectionTx))
        return KvWire::DRV_E_NOT_SUPPORTED;
    if (offset >= m_ringSize || offset % 4 != 0)
        return KvWire::DRV_E_INVALID_ARG;
    const uint32_t size = m_ringSize;
    const uint32_t host = m_hostOffset.load(std::memory_order_relaxed);
    if (m_mode != kRun) {
        std::unique_lock lock(m_mutex);
        WaitIdle(lock);
        // A stopped receive ring restarts empty; a stopped transmit ring keeps what the
        // host queued (hold) and only an empty one moves.
        if (rx || m_cardOffset.load() == host) {
            // Both offsets move together, so the ring stays empty at its new position. A transmit
            // ring with queued data skips this and is accounted for below like a running one.
            m_cardOffset = offset;
            m_hostOffset.store(offset, std::memory_order_release);
            return KvWire::DRV_OK;
        }
    }
    const uint32_t card = m_cardOffset.load(std::memory_order_acquire);
    // The distance moved forward, across the wrap if need be: from 8000 to 200 in a ring of 8192
    // is 392. A violation is only counted; the offset is still accepted.
    const uint32_t advance = (offset + size - host) % size;
    if (rx) {
        const uint32_t unread = (card + size - host) % size;
        if (advance > unread)
            ++m_violations;  // consumed what the card has not written
    } else {
        const uint32_t queued = (host + size - card) % size;
        // A completely full ring would look empty, so 4 bytes must stay free. In a ring of 8192
        // with 8000 queued, an advance of 188 passes and leaves a gap of 4, while 192 is a
        // violation.
        if (queued + advance > size - 4)
            ++m_violations;  // overwrote what the card has not taken
        else if (size - queued - advance < m_minGap.load(std::memory_order_relaxed))
            m_minGap = size - queued - advance;
    }
    // This store needs the default sequential order. With release alone, Kick could read
    // m_sleeping as false while the thread still saw the old offset, and it would sleep until its
    // timeout.
    m_hostOffset.store(offset);
    Kick();
    return KvWire::DRV_OK;
}

int32_t SimCdmac::Command(SimFbCall& call)
{
    // The requests of the data path take no lock the thread holds.
    switch (call.m_command) {
    case Cmd::RegisterBuffer:
        return RegisterBuffer(call);
    case Cmd::GetWriteOffset:  // the card's write offset in a receive ring
    case Cmd::GetReadOffset:  // the card's read offset in a transmit ring
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        if (m_ring == nullptr)
            return KvWire::DRV_E_NOT_INITIALIZED;
        if (m_direction != (call.m_command == Cmd::GetWriteOffset ? kDirectionRx : kDirectionTx))
            return KvWire::DRV_E_NOT_SUPPORTED;
        // CatchUp locks m_mutex itself, so this call must stay ahead of the lock taken further
        // down.
        if (m_config.m_keepsUp)
            CatchUp();
        call.Put<uint32_t>(0, m_cardOffset.load(std::memory_order_acquire));
        return KvWire::DRV_OK;
    case Cmd::SetReadOffset:  // the host's read offset in a receive ring
    case Cmd::SetWriteOffset:  // the host's write offset in a transmit ring
        return SetHostOffset(call);
    default:
        break;
    }

    std::unique_lock lock(m_mutex);
    switch (call.m_command) {
    case Cmd::ClearFlags:  // clear flags
    case Cmd::Command14:
        return KvWire::DRV_OK;
    case Cmd::ReleaseBuffer:  // release the ring
        // A running round holds its own copy of the ring pointer and would go on using the memory
        // after the host had taken it back.
        WaitIdle(lock);
        m_ring = nullptr;
        m_ringSize = 0;
        m_direction = -1;
        return KvWire::DRV_OK;
    case Cmd::GetStatus:
        if (!call.HasReply(8))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, m_fifoLoad.load());
        call.Put<int32_t>(4, 0);
        return KvWire::DRV_OK;
    case Cmd::GetCounters:
        if (!call.HasReply(32))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint64_t>(0, m_ringBytes.load());
        call.Put<uint64_t>(8, m_rounds.load());
        call.Put<uint64_t>(16, m_violations.load());
        call.Put<uint64_t>(24, m_streamBytes.load());
        return KvWire::DRV_OK;
    case Cmd::GetProperties:
        if (!call.HasReply(16))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, (m_config.m_canReceive ? 1u : 0u) | (m_config.m_canTransmit ? 2u : 0u));
        call.Put<int32_t>(4, m_config.m_pageMultiple);
        call.Put<int32_t>(8, m_config.m_reserveBits);
        call.Put<uint32_t>(12, m_config.m_fifoSize);
        return KvWire::DRV_OK;
    case Cmd::GetParams7:
        if (!call.HasReply(12))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        // Modes other than run are all reported as 0.
        call.Put<int32_t>(0, m_mode == kRun ? kRun : 0);
        call.Put<int32_t>(4, 0);
        call.Put<int32_t>(8, m_dmaMode);
        return KvWire::DRV_OK;
    case Cmd::ClearFifo:  // empty the FIFO; an idle controller's ring too
        WaitIdle(lock);
        // Must come before the indices are reset, because draining starts at the read index.
        if (m_drainOnClear && m_direction == kDirectionTx)
            DrainLocked();
        m_fifoRead = m_fifoWrite = 0;
        m_fifoLoad = 0;
        // Moving the card's offset to the host's discards what the ring held. In run mode the ring
        // keeps its data and only the FIFO is emptied.
        if (m_mode != kRun)
            m_cardOffset = m_hostOffset.load();
        return KvWire::DRV_OK;
    case Cmd::SetOperationalMode: {
        const int32_t mode = call.Get<int32_t>(16);
        if (!call.HasRequest(20) || !Kvapi::KvFbIsOpMode(Kvapi::KvOpModes::ThreeState, mode))
            return KvWire::DRV_E_INVALID_ARG;
        // After a stop is answered the thread moves no more data. A start has no round to wait
        // for.
        if (mode != kRun)
            WaitIdle(lock);
        m_mode = mode;
        KickLocked();
        return KvWire::DRV_OK;
    }
    case Cmd::SetDmaMode: {
        const int32_t mode = call.Get<int32_t>(16);
        if (!call.HasRequest(20) || mode < 0 || mode > 2)
            return KvWire::DRV_E_INVALID_ARG;
        // Stored and reported back only; the steps that move data do not read it.
        m_dmaMode = mode;
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim
