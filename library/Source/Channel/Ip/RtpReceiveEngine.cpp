/*
 * Puts RTP media packets back in order, rebuilds lost ones from XOR FEC packets and hands them on
 * through an output queue. OnPacket copies pipe records into pooled packets on the caller's
 * thread, sorts them into the reorder or FEC lists and wakes a worker. The worker scans the
 * reorder list for gaps, recovers what it can, then moves packets that are old or deep enough to
 * the output, where the reader pops them and gives them back. Init comes before Start. Where locks
 * nest, the reorder mutex is taken first and a pool mutex last.
 */
#include "Channel/Ip/RtpReceiveEngine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "Channel/Ip/AvFifoErrors.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Wire/NwPipeRecord.h"
#include "Xp/Xp.h"

namespace Kvapi::AvFifo {

namespace {

constexpr uint32_t SeqMask = 0xFFFF;
constexpr int ThreadPriority = 5;
constexpr int RtpHeaderBytes = 12;
constexpr int FecHeaderBytes = 16;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void PutBe32(uint8_t* p, uint32_t v)
{
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}

/// End of the Ethernet frame's bytes in the record, without the frame check sequence.
int FrameEnd(const uint8_t* record)
{
    return int(KvWire::NwRecordHeaderBytes + KvWire::NwRecFrameLength(record)) -
           int(KvWire::NwRecordFcsBytes);
}

/// Bytes of the ST 2022-6 payload header's optional words (clock word, extensions).
int OptionalWords(const uint8_t* payload)
{
    // Needs four readable payload bytes. The clock word counts when its bits in bytes 2 and 3 are
    // not all zero, and the high nibble of byte 0 gives the extension words: 0x20 with clock bits
    // set yields 4 + 8 = 12.
    int skip = ((payload[2] & 0x01) != 0 || (payload[3] & 0xE0) != 0) ? 4 : 0;
    return skip + 4 * (payload[0] >> 4);
}

/// t lies after r, within the timestamp window.
bool TsAfter(uint32_t t, uint32_t r)
{
    // The second case is a counter that wrapped: r = 0xFFFFFF00 and t = 0x100 are 0x200 apart
    // going forward, so t is after r. Equal stamps are not after one another.
    if (t > r)
        return t - r <= 0xFFFFFFE;
    if (t < r)
        return r - t > 0x7FFFFFFE && uint32_t(t - r) <= 0xFFFFFFF;
    return false;
}

void XorInto(uint8_t* dst, const uint8_t* src, size_t n)
{
    size_t i = 0;
    // Copying through memcpy allows for data at odd addresses, as payloads in a record may be. The
    // tail goes byte by byte, so nothing past n is written.
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; i++)
        dst[i] ^= src[i];
}

} // namespace

RtpReceiveEngine::RtpReceiveEngine() = default;

RtpReceiveEngine::~RtpReceiveEngine() { Stop(); }

// Has to run before packets come in or the worker starts, since ports, types and layout are read
// without a lock. Any layout other than 1 is taken as 0.
void RtpReceiveEngine::Init(int mediaPort, int columnPort, int rowPort, int layout, int mediaType,
                            int columnType, int rowType, int alignment, int extraBytes)
{
    m_MediaPort = mediaPort;
    m_ColumnPort = columnPort;
    m_RowPort = rowPort;
    m_Layout = layout == 1 ? 1 : 0;
    m_MediaType = mediaType;
    m_ColumnType = columnType;
    m_RowType = rowType;
    // The alignment must be a power of two; anything else falls back to the default.
    m_Alignment = (alignment > 0 && (alignment & (alignment - 1)) == 0) ? alignment : 32;
    // The XOR runs 8 bytes at a time: every buffer has at least 8 bytes behind it.
    m_Extra = std::max(extraBytes, 8);
    // Stands in for the matrix size in Window() until a row FEC packet has told it.
    m_DefaultWindow = m_Layout == 1 ? 1500 : 100;
    m_RestartRun.reserve(RestartPackets);
    ResetCounters();
}

// Does more than zero the counters: it forgets the FEC matrix, the release position and the
// restart state, and empties the reorder, FEC and output lists into their pools. Packets the
// reader has already popped stay with the reader until ReleasePacket.
void RtpReceiveEngine::ResetCounters()
{
    m_L = 0;
    m_D = 0;
    {
        std::lock_guard lock(m_CounterMutex);
        m_Expected = m_Lost = m_Recovered = 0;
    }
    {
        std::lock_guard lock(m_DeliveryMutex);
        m_LastSeq = m_LastTs = 0;
        m_First = true;
    }
    // Packets of an earlier run would be released into the new one.
    std::lock_guard lock(m_ReorderMutex);
    // The cursor points into the reorder list, so it must be given up before the list is cleared.
    m_CursorValid = false;
    m_RunValid = false;
    DropRestartRun();
    for (EnginePacket* p : m_Reorder)
        Give(m_MediaPool, p);
    m_Reorder.clear();
    for (auto [list, mutex] : {std::pair{&m_ColumnFec, &m_ColumnMutex}, std::pair{&m_RowFec, &m_RowMutex}}) {
        std::lock_guard fecLock(*mutex);
        for (EnginePacket* p : *list)
            Give(m_FecPool, p);
        list->clear();
    }
    // Released but not yet read: old data must not follow a flush.
    std::lock_guard output(m_OutputMutex);
    for (EnginePacket* p : m_Output)
        Give(m_MediaPool, p);
    m_Output.clear();
}

// Release counts as lost just what is still absent then, so the loss before FEC is the sum: 3
// recovered and 2 lost report 5 before and 2 after.
void RtpReceiveEngine::GetCounters(int64_t* expected, int64_t* missingBefore,
                                   int64_t* missingAfter) const
{
    std::lock_guard lock(m_CounterMutex);
    *expected = m_Expected;
    *missingBefore = m_Lost + m_Recovered;
    *missingAfter = m_Lost;
}

void RtpReceiveEngine::GetFecMatrix(int* l, int* d) const
{
    *l = m_L;
    *d = m_D;
}

size_t RtpReceiveEngine::StoredFecPackets() const
{
    size_t n = 0;
    for (auto [list, mutex] : {std::pair{&m_ColumnFec, &m_ColumnMutex}, std::pair{&m_RowFec, &m_RowMutex}}) {
        std::lock_guard lock(*mutex);
        n += list->size();
    }
    return n;
}

// Reorder depth in packets, on top of the extra window. L = 10 and D = 5 give 50, L alone gives
// 10, and D alone still uses the default. Both sizes are read once so that the tests and the
// product agree, as intake may change them meanwhile.
int RtpReceiveEngine::Window() const
{
    const int l = m_L, d = m_D;
    if (l != 0 && d != 0)
        return m_ExtraWindow + l * d;
    return m_ExtraWindow + (l != 0 ? l : m_DefaultWindow);
}

// Does nothing when already running. A thread object left by a failed start is used again.
KVAPI_RESULT RtpReceiveEngine::Start()
{
    if (m_Running)
        return KVAPI_OK;
    if (m_Thread == nullptr)
        m_Thread = Xp::Instance().CreateThread();
    if (m_Thread == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    {
        // An earlier Stop leaves m_Stop set; without clearing it the new thread would return at
        // once.
        std::lock_guard lock(m_WakeMutex);
        m_Stop = false;
        m_Wake = false;
    }
    if (const KVAPI_RESULT r = m_Thread->Start(&ThreadEntry, this); r != KVAPI_OK)
        return r;
    // Real-time scheduling needs a privilege the process may lack; the engine runs anyway.
    m_Thread->SetPriority(ThreadPriority);
    m_Running = true;
    return KVAPI_OK;
}

void RtpReceiveEngine::Stop()
{
    if (m_Running) {
        {
            // Setting the flag under the mutex keeps it from slipping in between the worker's test
            // and its wait, where the wake-up would be missed.
            std::lock_guard lock(m_WakeMutex);
            m_Stop = true;
        }
        m_WakeCv.notify_all();
        m_Thread->Release();
        m_Running = false;
    }
    m_Thread.reset();
}

void RtpReceiveEngine::ThreadEntry(void* arg) { static_cast<RtpReceiveEngine*>(arg)->Run(); }

void RtpReceiveEngine::Run()
{
    for (;;) {
        {
            std::unique_lock lock(m_WakeMutex);
            // The timeout just tests the flags again and starts no pass. Without new media packets
            // nothing is released, however long it waits. Several packets arriving during a pass
            // are covered by one further pass.
            while (!m_Wake && !m_Stop)
                m_WakeCv.wait_for(lock, std::chrono::milliseconds(100));
            m_Wake = false;
            // Stop wins over a pending wake-up; packets still waiting stay in their lists.
            if (m_Stop)
                return;
        }
        Process();
    }
}

void RtpReceiveEngine::Process()
{
    Scan newest = ScanAndRecover();
    // Number and time stamp both 0 stand for no result. The lock was free since the scan, so
    // intake may have filled an empty list meanwhile; the last packet in order then serves as the
    // reference.
    if (newest.m_Seq == 0 && newest.m_Ts == 0) {
        std::lock_guard lock(m_ReorderMutex);
        if (m_Reorder.empty())
            return;
        const EnginePacket* p = m_Reorder.back();
        newest = {p->Arrival(), p->m_Seq, p->m_Timestamp, true};
    }
    Release(newest);
}

// ---- order rules --------------------------------------------------------------------

bool RtpReceiveEngine::SeqAfter(uint32_t a, uint32_t b)
{
    // True when b follows a in 16-bit numbering. Going up, the step may be 8190 at most; going
    // down counts as a wrap when the drop exceeds 32766, as from 65535 to 2. Between 100 and 9000
    // neither follows the other, and TrackRestart relies on such pairs.
    if (a < b)
        return b - a <= 8190;
    if (a > b)
        return a - b > 32766;
    return false;
}

// True when B is the newer one, not A. With equal stamps the numbers decide. A moderate stamp
// advance also needs the number to be equal or later, while a large one decides alone. Differences
// above 0xE0000000 are read as a wrapped stamp: from 65535 at 0xFFFFFF00 to 0 at 0x100 is newer.
bool RtpReceiveEngine::IsNewer(uint32_t seqA, uint32_t tsA, uint32_t seqB, uint32_t tsB)
{
    if (tsA == tsB)
        return SeqAfter(seqA, seqB);
    if (tsA < tsB) {
        const uint32_t d = tsB - tsA;
        if (d <= 0xE0000000)
            return d > 0x1FFFFFFE || seqA == seqB || SeqAfter(seqA, seqB);
        return SeqAfter(seqA, seqB);
    }
    const uint32_t d = tsA - tsB;
    if (d <= 0xE0000000)
        return d > 0x1FFFFFFE ? false : SeqAfter(seqA, seqB);
    return seqA == seqB || SeqAfter(seqA, seqB);
}

// Distance between two stamps whichever comes first. A wrap comes out one short of the modular
// distance: 0xFFFFFFF0 to 0x10 gives 0x1F. A step back, such as 1000 to 400, gives the plain 600.
uint32_t RtpReceiveEngine::TsDistance(uint32_t ta, uint32_t tb)
{
    if (ta <= tb)
        return tb - ta;
    const uint32_t d = tb - 1 - ta;
    return d > 0xFFFFFFE ? ta - tb : d;
}

// Learns the stamp increment from the first neighbours with consecutive numbers and different
// stamps: 7 at 1000 and 8 at 4000 give 3000. Packets that share a stamp tell nothing and are
// passed over. 0 means unknown, and callers then skip their stamp checks. The caller holds the
// reorder mutex.
uint32_t RtpReceiveEngine::TsStep() const
{
    if (m_Reorder.size() < 2)
        return 0;
    for (auto a = m_Reorder.begin(), b = std::next(a); b != m_Reorder.end(); a = b++) {
        const EnginePacket& x = **a;
        const EnginePacket& y = **b;
        if (((y.m_Seq - x.m_Seq) & SeqMask) == 1 && y.m_Timestamp != x.m_Timestamp) {
            uint32_t d = y.m_Timestamp - x.m_Timestamp;
            if (y.m_Timestamp < x.m_Timestamp)
                d -= 1;
            return d;
        }
    }
    return 0;
}

// After a full cycle of 65536 numbers a far later packet would also look like the next one, so the
// stamps may lie no more than 100 steps apart. With a step of 3000 a distance up to 302999 passes.
bool RtpReceiveEngine::IsNext(uint32_t lastSeq, uint32_t lastTs, uint32_t seq, uint32_t ts,
                              uint32_t step) const
{
    if (seq != ((lastSeq + 1) & SeqMask))
        return false;
    return step == 0 || TsDistance(lastTs, ts) / step <= 100;
}

// Packets from A forward to B. When A is the newer one the answer is 0xFFFF, which callers see as
// very far. A small number gap with stamps over 0x3000 steps apart means the numbers have gone
// round: 10 to 15 then counts as 5 + 65535 = 65540.
uint32_t RtpReceiveEngine::SeqGap(uint32_t seqA, uint32_t tsA, uint32_t seqB, uint32_t tsB,
                                  uint32_t step)
{
    const uint32_t g = (seqB - seqA) & SeqMask;
    if (tsA == tsB)
        return g;
    if (IsNewer(seqB, tsB, seqA, tsA))
        return 0xFFFF;
    if (step != 0 && TsDistance(tsA, tsB) / step > 0x3000 && g <= 0xFFF)
        return g + 0xFFFF;
    return g;
}

// ---- pools and lists ----------------------------------------------------------------

EnginePacket* RtpReceiveEngine::Take(Pool& pool)
{
    std::lock_guard lock(pool.m_Mutex);
    // A reused packet still holds its earlier fields and bytes, so the taker must set what it
    // relies on. m_All owns the packets; the free list and the other lists hold plain pointers.
    if (!pool.m_Free.empty()) {
        EnginePacket* p = pool.m_Free.back();
        pool.m_Free.pop_back();
        return p;
    }
    pool.m_All.push_back(std::make_unique<EnginePacket>());
    return pool.m_All.back().get();
}

void RtpReceiveEngine::Give(Pool& pool, EnginePacket* packet)
{
    std::lock_guard lock(pool.m_Mutex);
    // Giving a packet back twice must not list it twice, or two takers would share one buffer. A
    // packet of another pool is ignored too.
    if (std::find(pool.m_Free.begin(), pool.m_Free.end(), packet) != pool.m_Free.end())
        return;
    const bool ours = std::any_of(pool.m_All.begin(), pool.m_All.end(),
                                  [packet](const auto& p) { return p.get() == packet; });
    if (ours)
        pool.m_Free.push_back(packet);
}

// Keeps the list in IsNewer order, oldest first. Packets mostly in order take the quick append;
// others go in front of the first one they do not follow, so an equal packet lands before its
// twin. The caller holds the list's mutex.
void RtpReceiveEngine::Insert(List& list, EnginePacket* packet)
{
    const auto follows = [packet](const EnginePacket* e) {
        return IsNewer(e->m_Seq, e->m_Timestamp, packet->m_Seq, packet->m_Timestamp);
    };
    if (list.empty() || follows(list.back())) {
        list.push_back(packet);
        return;
    }
    auto it = list.begin();
    while (it != list.end() && follows(*it))
        ++it;
    list.insert(it, packet);
}

// ---- intake -------------------------------------------------------------------------

bool RtpReceiveEngine::OnPacket(const uint8_t* record, int length)
{
    if (record == nullptr || length < int(KvWire::NwRecordHeaderBytes))
        return false;
    if ((record[KvWire::NwRecFlagsAt] & KvWire::NwRecFlagIp) == 0)
        return false;
    const int end = FrameEnd(record);
    // The record gives the UDP offset in 4-byte words from the record start.
    const int udp = 4 * record[KvWire::NwRecUdpWordAt];
    const int rtp = udp + 8;
    // The length claimed inside the record must fit the bytes handed in, and a whole fixed RTP
    // header must fit the frame; the reads below depend on both.
    if (end > length || udp < int(KvWire::NwRecordHeaderBytes) || rtp + RtpHeaderBytes > end)
        return false;

    const int port = Be16(record + udp + 2);
    const int type = record[rtp + 1] & 0x7F;
    bool media = false, fec = false;
    // Port and payload type must both match, so other traffic on the same port is left alone.
    if (port == m_MediaPort && type == m_MediaType)
        media = true;
    else if ((port == m_ColumnPort && type == m_ColumnType) || (port == m_RowPort && type == m_RowType))
        fec = true;
    else
        return false;

    const uint32_t seq = Be16(record + rtp + 2);
    const uint32_t ts = Be32(record + rtp + 4);
    // The payload follows the CSRC list and, with the X bit, the header extension.
    int payload = rtp + RtpHeaderBytes + 4 * (record[rtp] & 0x0F);
    if ((record[rtp] & 0x10) != 0) {
        if (payload + 4 > end)
            return false;
        // The extension's own 4-byte header counts too: two CSRC entries and three extension words
        // put the payload 12 + 8 + 4 + 12 = 36 bytes after the RTP start.
        payload += 4 + 4 * Be16(record + payload + 2);
    }
    if (payload > end)
        return false;

    if (fec) {
        if (payload + FecHeaderBytes > end)
            return false;
        const uint8_t* h = record + payload;
        uint32_t offset, na, snBase;
        bool row;
        // Layout 1 spreads two 10-bit values over byte pairs: 0x02 and 0x80 give 8 + 2 = 10. A
        // distance of 1 between protected packets marks a row. Layout 0 has one byte for either
        // value and a direction bit.
        if (m_Layout == 1) {
            offset = uint32_t(h[12] << 2 | h[13] >> 6);
            na = uint32_t(h[14] << 2 | h[15] >> 6);
            snBase = Be16(h + 2);
            row = offset == 1;
        } else {
            if ((h[12] & 0x38) != 0)
                return false;
            offset = h[13];
            na = h[14];
            snBase = Be16(h);
            row = (h[12] & 0x40) != 0;
            if (row && offset != 1)
                return false;  // a row protects neighbours
        }
        // Offset 0 would divide by zero in Recover, and count 0 would wrap in the span test. An
        // accepted count becomes the matrix size that Window() uses, L from a row and D from a
        // column.
        if (na == 0 || offset == 0 || (na - 1) * offset > MaxProtectedSpan)
            return false;
        (row ? m_L : m_D) = int(na);

        EnginePacket* p = Take(m_FecPool);
        // The whole record is kept, so the offsets stored below count from the record start and
        // the caller's buffer is free again on return.
        p->m_Buffer.Reserve(length, m_Alignment, m_Extra);
        std::memcpy(p->m_Buffer.m_Data, record, size_t(length));
        p->m_Buffer.m_ValidBytes = length;
        p->m_Buffer.m_Time.Set(KvWire::NwRecGet32(record, KvWire::NwRecSecAt),
                               KvWire::NwRecGet32(record, KvWire::NwRecNsAt));
        p->m_Na = uint16_t(na);
        p->m_Offset = uint16_t(offset);
        p->m_SnBase = uint16_t(snBase);
        p->m_Timestamp = ts;
        p->m_Seq = seq;
        p->m_PayloadOffset = payload + FecHeaderBytes;
        p->m_RtpOffset = rtp;
        std::lock_guard lock(row ? m_RowMutex : m_ColumnMutex);
        List& list = row ? m_RowFec : m_ColumnFec;
        // Without media packets nothing purges the list.
        if (list.size() >= MaxFecPackets) {
            Give(m_FecPool, list.front());
            list.pop_front();
        }
        Insert(list, p);
        // A FEC packet does not wake the worker; it is there for the pass that the next media
        // packet starts.
        return true;
    }

    if (media && m_Layout == 1) {
        if (payload + 4 > end)
            return false;
        // OptionalWords reads the four bytes tested above; its result can still point past the
        // frame, hence the second test.
        payload += OptionalWords(record + payload);
        if (payload > end)
            return false;
    }
    EnginePacket* p = Take(m_MediaPool);
    p->m_Buffer.Reserve(length, m_Alignment, m_Extra);
    std::memcpy(p->m_Buffer.m_Data, record, size_t(length));
    p->m_Buffer.m_ValidBytes = length;
    p->m_Buffer.m_Time.Set(KvWire::NwRecGet32(record, KvWire::NwRecSecAt),
                           KvWire::NwRecGet32(record, KvWire::NwRecNsAt));
    p->m_Seq = seq;
    p->m_Timestamp = ts;
    p->m_PayloadOffset = payload;
    p->m_RtpOffset = rtp;
    bool late = false;
    {
        std::lock_guard lock(m_ReorderMutex);
        // True means TrackRestart has taken charge of the packet, held back or already sorted in,
        // so it must not be inserted here as well.
        if (!TrackRestart(p)) {
            {
                std::lock_guard delivery(m_DeliveryMutex);
                // A packet equal to or older than the last one released comes too late, as the
                // output has moved on. Before the first release nothing is late.
                late = !m_First && ((seq == m_LastSeq && ts == m_LastTs) || IsNewer(seq, ts, m_LastSeq, m_LastTs));
            }
            if (!late) {
                Insert(m_Reorder, p);
                // The run position moves forward only, so a reordered older packet does not pull
                // it back.
                if (!m_RunValid || IsNewer(m_RunSeq, m_RunTs, seq, ts)) {
                    m_RunSeq = seq;
                    m_RunTs = ts;
                    m_RunValid = true;
                }
            }
        }
    }
    if (late) {
        Give(m_MediaPool, p);
        return false;
    }
    {
        std::lock_guard lock(m_WakeMutex);
        m_Wake = true;
    }
    m_WakeCv.notify_one();
    return true;
}

bool RtpReceiveEngine::HasPacket() const
{
    std::lock_guard lock(m_OutputMutex);
    return !m_Output.empty();
}

// Throws on an empty queue, so HasPacket goes first. The packet belongs to the reader until
// ReleasePacket returns it to the pool.
EnginePacket* RtpReceiveEngine::PopPacket()
{
    std::lock_guard lock(m_OutputMutex);
    if (m_Output.empty())
        throw UsageError("No frames available");
    EnginePacket* p = m_Output.front();
    m_Output.pop_front();
    return p;
}

void RtpReceiveEngine::ReleasePacket(EnginePacket* packet) { Give(m_MediaPool, packet); }

RtpReceiveEngine::Delivery RtpReceiveEngine::LastReleased()
{
    std::lock_guard lock(m_DeliveryMutex);
    return {m_First, m_LastSeq, m_LastTs};
}

// A restarted sender starts a new sequence while its time stamps go on: its packets neither
// follow nor precede the run under the order rules. A few of them in a row, in order among
// themselves, end the old run: what it left is released and the new one starts afresh.
bool RtpReceiveEngine::TrackRestart(EnginePacket* p)
{
    // Returns true when the packet has been taken over here and false when the caller should place
    // it. Without a run there is nothing to compare with.
    if (!m_RunValid)
        return false;
    const bool follows = IsNewer(m_RunSeq, m_RunTs, p->m_Seq, p->m_Timestamp);
    const bool same = p->m_Seq == m_RunSeq && p->m_Timestamp == m_RunTs;
    // With the run at number 20000, number 100 at a slightly later stamp is neither newer nor
    // equal, since a drop of 19900 is no wrap. Its stamp is after the run's, so it becomes a
    // restart candidate.
    if (follows || same || !TsAfter(p->m_Timestamp, m_RunTs)) {
        if (follows)
            DropRestartRun();  // the run goes on: what was held back was stray
        return false;
    }
    if (!m_RestartRun.empty()) {
        const EnginePacket* prev = m_RestartRun.back();
        // Candidates must follow one another; one that does not starts the count again with
        // itself.
        if (!IsNewer(prev->m_Seq, prev->m_Timestamp, p->m_Seq, p->m_Timestamp))
            DropRestartRun();
    }
    m_RestartRun.push_back(p);
    if (m_RestartRun.size() < RestartPackets)
        return true;

    // Null sends out the whole old run without waiting for depth or age.
    ReleaseLocked(nullptr);
    {
        std::lock_guard delivery(m_DeliveryMutex);
        // As if nothing had been released yet: the new numbers are then neither late nor counted
        // as a huge loss against the old ones.
        m_First = true;
        m_LastSeq = m_LastTs = 0;
    }
    m_CursorValid = false;
    // FEC packets of the old run would stop every purge at the list front.
    for (auto [list, mutex] : {std::pair{&m_ColumnFec, &m_ColumnMutex}, std::pair{&m_RowFec, &m_RowMutex}}) {
        std::lock_guard fecLock(*mutex);
        for (EnginePacket* f : *list)
            Give(m_FecPool, f);
        list->clear();
    }
    for (EnginePacket* q : m_RestartRun)
        Insert(m_Reorder, q);
    m_RunSeq = m_RestartRun.back()->m_Seq;
    m_RunTs = m_RestartRun.back()->m_Timestamp;
    m_RestartRun.clear();
    return true;
}

// Discards the held packets into the media pool. The caller holds the reorder mutex.
void RtpReceiveEngine::DropRestartRun()
{
    for (EnginePacket* q : m_RestartRun)
        Give(m_MediaPool, q);
    m_RestartRun.clear();
}

// ---- scan and recovery --------------------------------------------------------------

RtpReceiveEngine::Scan RtpReceiveEngine::ScanAndRecover()
{
    std::lock_guard lock(m_ReorderMutex);
    Scan out;
    if (m_Reorder.empty())
        return out;
    const EnginePacket* newest = m_Reorder.back();
    out = {newest->Arrival(), newest->m_Seq, newest->m_Timestamp, true};

    const Delivery last = LastReleased();
    const bool first = last.m_First;
    const uint32_t lastSeq = last.m_Seq, lastTs = last.m_Ts;
    bool fecAvailable;
    {
        // The two FEC lists are looked at under their own locks, as intake fills them without the
        // reorder mutex.
        std::lock_guard column(m_ColumnMutex);
        fecAvailable = !m_ColumnFec.empty();
    }
    if (!fecAvailable) {
        std::lock_guard row(m_RowMutex);
        fecAvailable = !m_RowFec.empty();
    }
    const uint32_t step = TsStep();
    const int window = Window();

    List::iterator it;
    uint32_t expected = 0, ref = 0, gapStart = 0;
    bool gapPending = false;
    // Sets the walk to its resume point. A valid cursor, or a stream with no release yet, starts
    // at the packet's own number. Otherwise the number after the last released one is expected, so
    // a gap before the list front is noticed too.
    const auto startWalk = [&] {
        const bool wasValid = m_CursorValid;
        if (!wasValid) {
            m_Cursor = m_Reorder.begin();
            m_CursorValid = true;
        }
        it = m_Cursor;
        if (wasValid || first) {
            expected = (*m_Cursor)->m_Seq;
            ref = (*m_Cursor)->m_Timestamp;
        } else {
            expected = (lastSeq + 1) & SeqMask;
            ref = lastTs;
        }
        gapPending = false;
    };

    startWalk();
    int gaps = 0;
    int budget = ScanBudget;
    while (it != m_Reorder.end()) {
        // The budget starts to run with the first gap and also pays for the searches in Recover,
        // which bounds the time the reorder mutex is held.
        if (gaps > 0)
            budget--;
        const EnginePacket* p = *it;
        if (p->m_Seq == expected) {
            // From the first open gap on, ref keeps the stamp from before it; recovery and release
            // need that one.
            if (!gapPending)
                ref = p->m_Timestamp;
            ++it;
            expected = (expected + 1) & SeqMask;
            continue;
        }
        // With 12 expected and 11 coming again, SeqAfter(11, 11) is false and the packet is passed
        // over. So is a jump too far for the order rule.
        if (!SeqAfter((expected - 1) & SeqMask, p->m_Seq)) {
            ++it;  // a second packet of a number already walked
            continue;
        }
        const uint32_t j = expected;
        // Just the first open gap sets the cursor, to the packet in front of it, so the next pass
        // resumes there. A gap at the list front has no such packet, and the cursor is dropped.
        if (!gapPending) {
            gapPending = true;
            gapStart = j;
            if (it == m_Reorder.begin()) {
                m_CursorValid = false;
            } else {
                m_Cursor = std::prev(it);
                m_CursorValid = true;
            }
        }
        // A fresh gap is left alone until enough packets follow it, as the packet or its FEC may
        // still be on the way.
        if (((newest->m_Seq - j) & SeqMask) < uint32_t(m_MinPacketsAfterGap) || !fecAvailable ||
            gaps > window || budget <= 0)
            break;
        gaps++;
        // A rebuilt packet changes the list, so the walk starts over and may use it to fill
        // further gaps. The gap count and budget carry on, so this ends. On failure the same
        // packet is tried against the next missing number.
        if (Recover(j, ref, budget)) {
            startWalk();
            continue;
        }
        expected = (expected + 1) & SeqMask;
    }

    if (!first) {
        if (gapPending) {
            const uint32_t c = SeqGap(gapStart, ref, newest->m_Seq, newest->m_Timestamp, step);
            const uint32_t l = uint32_t(m_L), d = uint32_t(m_D);
            const uint32_t ew = uint32_t(m_ExtraWindow);
            const uint32_t f = (l != 0 && d != 0) ? 2 * (ew + l * d)
                               : l != 0           ? 2 * (ew + l)
                                                  : 2 * ew + (m_Layout == 1 ? 3000 : 200);
            // An open gap holds the release reference at the packet before it, but no further back
            // than f. With L = 10, D = 5 and no extra window f is 100: a gap at 500 gives 499 when
            // the newest is 560, and 600 when it is 700.
            out.m_Seq = f < c ? (newest->m_Seq - f) & SeqMask : (gapStart - 1) & SeqMask;
            out.m_Ts = ref;
        }
        Purge(m_ColumnFec, m_ColumnMutex, out.m_Seq, out.m_Ts, step);
        Purge(m_RowFec, m_RowMutex, out.m_Seq, out.m_Ts, step);
    } else if (gapPending) {
        out.m_Seq = gapStart;
        out.m_Ts = ref;
    }
    // With no gap open the walk has reached the list end, so the cursor is dropped and the next
    // pass begins at the front.
    if (!gapPending) {
        m_CursorValid = it != m_Reorder.end();
        if (m_CursorValid)
            m_Cursor = it;
    }
    return out;
}

// Looks from the given place for a number whose stamp is older than the FEC packet's; the same
// number with a later stamp belongs to another cycle. The order of the list lets it stop at the
// first number past the target. A spent budget reads as not found.
RtpReceiveEngine::List::iterator RtpReceiveEngine::FindProtected(List::iterator from, uint32_t seq,
                                                                uint32_t fecTs, int& budget)
{
    for (auto it = from; it != m_Reorder.end(); ++it) {
        if (--budget <= 0)
            break;
        const EnginePacket* p = *it;
        if (p->m_Seq == seq) {
            if (TsAfter(fecTs, p->m_Timestamp))
                return it;
            continue;
        }
        if (!SeqAfter(p->m_Seq, seq))
            break;
    }
    return m_Reorder.end();
}

// Tries to rebuild number j, column FEC first, then rows. True means the scan must walk again,
// since the list may have changed.
bool RtpReceiveEngine::Recover(uint32_t j, uint32_t ref, int& budget)
{
    for (auto [list, mutex] : {std::pair{&m_ColumnFec, &m_ColumnMutex}, std::pair{&m_RowFec, &m_RowMutex}}) {
        EnginePacket* rebuilt = nullptr;
        {
            // Held through the rebuild, because intake may otherwise recycle the FEC packet when
            // its list is full.
            std::lock_guard lock(*mutex);
            for (const EnginePacket* fec : *list) {
                if (--budget <= 0)
                    return false;
                const uint32_t base = fec->m_SnBase;
                const uint32_t last = base + (uint32_t(fec->m_Na) - 1) * fec->m_Offset;
                // The second half covers a range across the wrap. Base 65530, 5 packets, offset 3
                // end at 65542, which is number 6; for j = 0 the distance is 6, a multiple of 3,
                // so it is protected.
                const bool inRange = (base <= j && j <= last) ||
                                     (base > j && last > SeqMask && j <= (last & SeqMask));
                if (!inRange || ((j - base) & SeqMask) % fec->m_Offset != 0)
                    continue;
                if (!TsAfter(fec->m_Timestamp, ref))
                    continue;
                rebuilt = RecoverWith(*fec, j, budget);
                if (rebuilt != nullptr)
                    break;
            }
        }
        if (rebuilt == nullptr)
            continue;
        {
            std::lock_guard counters(m_CounterMutex);
            m_Recovered++;
        }
        // The list must not hold two packets of the same number and stamp.
        const bool present = std::any_of(m_Reorder.begin(), m_Reorder.end(), [rebuilt](const EnginePacket* p) {
            return p->m_Seq == rebuilt->m_Seq && p->m_Timestamp == rebuilt->m_Timestamp;
        });
        if (present)
            Give(m_MediaPool, rebuilt);
        else
            Insert(m_Reorder, rebuilt);
        return true;
    }
    return false;
}

EnginePacket* RtpReceiveEngine::RecoverWith(const EnginePacket& fec, uint32_t j, int& budget)
{
    // Every other protected packet must be here, older than the FEC packet. They come in
    // list order, so each search goes on from the last one found.
    const EnginePacket* protectedPackets[1024];
    // The count field is at most 10 bits wide, so no more than 1023 packets go into the array.
    int count = 0;
    List::iterator from = m_Reorder.begin();
    for (uint32_t i = 0; i < fec.m_Na; i++) {
        const uint32_t s = (fec.m_SnBase + i * fec.m_Offset) & SeqMask;
        if (s == j)
            continue;
        const auto it = FindProtected(from, s, fec.m_Timestamp, budget);
        // XOR can restore one missing packet, so a second absent one ends the attempt.
        if (it == m_Reorder.end())
            return nullptr;
        protectedPackets[count++] = *it;
        from = it;
    }

    const uint8_t* f = fec.Data();
    const int fecRtp = fec.m_RtpOffset;
    const int fecHeader = fec.m_PayloadOffset - FecHeaderBytes;
    const int n = FrameEnd(f) - fec.m_PayloadOffset;  // checked at intake: 0 or more
    const int payloadAt = fecRtp + RtpHeaderBytes;
    const int total = payloadAt + n;
    // Rounds up to the record's 8-byte units: 1394 bytes become 1400.
    const int recordBytes = int((uint32_t(total) + KvWire::NwRecordFcsBytes + 7) / 8 * 8);

    const uint8_t* h = f + fecHeader;
    uint32_t p, x, cc, m, pt, ts;
    if (m_Layout == 1) {
        p = (h[0] >> 5) & 1;
        x = (h[0] >> 4) & 1;
        cc = h[0] & 0x0F;
        m = h[1] >> 7;
        pt = h[1] & 0x7F;
        ts = Be32(h + 4);
    } else {
        // In this layout just the payload type and time stamp have recovery fields, so the other
        // bits start from 0.
        p = x = cc = m = 0;
        pt = h[4] & 0x7F;
        ts = Be32(h + 8);
    }

    EnginePacket* r = Take(m_MediaPool);
    // The buffer must hold the headers copied from the first packet as well as the rebuilt record,
    // whichever is longer.
    const int firstLength = count > 0 ? protectedPackets[0]->Length() : 0;
    r->m_Buffer.Reserve(std::max(recordBytes, firstLength), m_Alignment, m_Extra);
    uint8_t* out = r->m_Buffer.m_Data;
    std::memset(out, 0, size_t(recordBytes));
    // Descriptor and headers up to the RTP header from the first protected packet (the
    // FEC packet when it protects one alone); the FEC packet's RTP offset holds.
    const EnginePacket& lead = count > 0 ? *protectedPackets[0] : fec;
    std::memcpy(out, lead.Data(), size_t(std::min(fecRtp, lead.Length())));
    // The payload starts as the FEC bytes, and the survivors are then taken out by XOR. For bytes
    // 0x11, 0x22 and 0x44 the FEC byte is 0x77; without the second, 0x77 ^ 0x11 ^ 0x44 gives back
    // 0x22.
    std::memcpy(out + payloadAt, f + fec.m_PayloadOffset, size_t(n));

    for (int k = 0; k < count; k++) {
        const EnginePacket& q = *protectedPackets[k];
        const uint8_t* d = q.Data();
        const uint8_t* qRtp = d + q.m_RtpOffset;
        // Protected packets with a header extension are not handled; the half-built packet goes
        // back to the pool.
        if ((qRtp[0] & 0x10) != 0) {
            Give(m_MediaPool, r);
            return nullptr;
        }
        const int qPayload = q.m_RtpOffset + RtpHeaderBytes + 4 * (qRtp[0] & 0x0F);
        // A shorter packet counts as filled with zeros, which XOR leaves unchanged; a longer one
        // is cut at the FEC payload's length.
        const int qBytes = std::max(0, std::min(n, FrameEnd(d) - qPayload));
        XorInto(out + payloadAt, d + qPayload, size_t(qBytes));
        p ^= (qRtp[0] >> 5) & 1;
        x ^= (qRtp[0] >> 4) & 1;
        cc ^= qRtp[0] & 0x0F;
        m ^= qRtp[1] >> 7;
        pt ^= qRtp[1] & 0x7F;
        ts ^= Be32(qRtp + 4);
    }

    uint8_t* rtp = out + fecRtp;
    rtp[0] = uint8_t(0x80 | p << 5 | x << 4 | cc);
    rtp[1] = uint8_t(m << 7 | pt);
    PutBe16(rtp + 2, j);
    PutBe32(rtp + 4, ts);
    // Bytes 8 to 11 are the SSRC, taken from the FEC packet's own RTP header.
    std::memcpy(rtp + 8, f + fecRtp + 8, 4);
    rtp[-2] = rtp[-1] = 0;  // the UDP checksum no longer holds
    // The record describes what it holds, as a received one does.
    out[KvWire::NwRecUnitsAt] = uint8_t(std::min(recordBytes / 8, 255));
    // Replaces the length bits and leaves the rest of the word as the first packet had it.
    KvWire::NwRecPut16(out, KvWire::NwRecFrameLenAt,
                       uint16_t((KvWire::NwRecGet16(out, KvWire::NwRecFrameLenAt) & ~KvWire::NwRecordMaxFrame) |
                                uint32_t(total + int(KvWire::NwRecordFcsBytes) - int(KvWire::NwRecordHeaderBytes))));

    r->m_Seq = j;
    r->m_RtpOffset = fecRtp;
    r->m_PayloadOffset = payloadAt;
    // The replacement for 0 goes into the ordering field alone; the RTP header written above keeps
    // the real stamp.
    r->m_Timestamp = ts != 0 ? ts : 0x01000000;
    r->m_Buffer.m_ValidBytes = recordBytes;
    if (m_Layout == 1 && n >= 4) {
        const uint8_t* pl = out + payloadAt;
        int moved = payloadAt + OptionalWords(pl) - ((pl[0] & 0x08) == 0 ? 4 : 0);
        // Whatever count the rebuilt bytes give, the offset stays between payload start and data
        // end.
        r->m_PayloadOffset = std::clamp(moved, payloadAt, total);
    }

    // Arrival time from the neighbours' spacing.
    int64_t arrival = 0;
    if (fec.m_Na > 2 && count >= 2) {
        const EnginePacket& p1 = *protectedPackets[0];
        const EnginePacket& p2 = *protectedPackets[1];
        const int64_t dt = p2.Arrival().DiffNs(p1.Arrival());
        const int64_t ds = (p2.m_Seq - p1.m_Seq) & SeqMask;
        const int64_t off = fec.m_Offset;
        // The first two survivors lie on both sides of the missing packet. With offset 10, number
        // 100 at 1000 ns and 120 at 3000 ns, the step is 100 ns and packet 110 gets 2000 ns.
        if (ds == 2 * off) {
            arrival = int64_t(p1.Arrival().ToNs()) + dt / ds * off;
        } else {
            // Otherwise the first two are direct neighbours, and one spacing is added to or taken
            // from whichever neighbour of j is there. With 100 at 1000 ns and 110 at 2000 ns,
            // packet 120 gets 3000 ns.
            const int64_t stepNs = dt / off;
            for (int k = 0; k < count; k++) {
                const uint32_t s = protectedPackets[k]->m_Seq;
                if (s == ((j + fec.m_Offset) & SeqMask)) {
                    arrival = int64_t(protectedPackets[k]->Arrival().ToNs()) - stepNs * off;
                    break;
                }
                if (s == ((j - fec.m_Offset) & SeqMask)) {
                    arrival = int64_t(protectedPackets[k]->Arrival().ToNs()) + stepNs * off;
                    break;
                }
            }
        }
    }
    r->m_Buffer.m_Time.SetNs(arrival);
    // The record and the packet must tell the same arrival time, as for a received one.
    KvWire::NwRecPut32(out, KvWire::NwRecNsAt, r->m_Buffer.m_Time.m_nanoseconds);
    KvWire::NwRecPut32(out, KvWire::NwRecSecAt, r->m_Buffer.m_Time.m_seconds);
    return r;
}

// Drops FEC packets whose protected range lies behind position a, b. The list is ordered, so the
// first one still of use ends the loop.
void RtpReceiveEngine::Purge(List& list, std::mutex& mutex, uint32_t a, uint32_t b, uint32_t step)
{
    const uint32_t limit = 4 * uint32_t(Window());
    std::lock_guard lock(mutex);
    while (!list.empty()) {
        EnginePacket* fec = list.front();
        // One offset past the last protected number, so the range is over once the position is
        // newer than this.
        const uint32_t e = (uint32_t(fec->m_SnBase) + uint32_t(fec->m_Na) * fec->m_Offset) & SeqMask;
        const uint32_t t = fec->m_Timestamp;
        if (!IsNewer(e, t, a, b)) {
            // A FEC stamp later than b can hide a finished range. The numbers are then compared
            // alone, and the packet goes if they put it behind by more than the limit allows.
            if (b >= t || !IsNewer(e, b, a, b) || SeqGap(a, b, e, b, step) <= limit)
                break;
        }
        list.pop_front();
        Give(m_FecPool, fec);
    }
}

// ---- release ------------------------------------------------------------------------

void RtpReceiveEngine::Release(const Scan& newest)
{
    std::lock_guard lock(m_ReorderMutex);
    ReleaseLocked(&newest);
}

// Moves packets from the list front to the output, with a null argument all of them. The caller
// holds the reorder mutex.
void RtpReceiveEngine::ReleaseLocked(const Scan* newestOrAll)
{
    const uint32_t step = TsStep();
    const uint32_t depth = 3 * uint32_t(Window());
    while (!m_Reorder.empty()) {
        EnginePacket* q = m_Reorder.front();
        const Delivery last = LastReleased();
        const bool first = last.m_First;
        const uint32_t lastSeq = last.m_Seq, lastTs = last.m_Ts;
        const auto drop = [&] {
            // Popping the element under the cursor would leave it dangling.
            if (m_CursorValid && m_Cursor == m_Reorder.begin())
                m_CursorValid = false;
            m_Reorder.pop_front();
        };
        // A packet that slipped in behind what was released already is not released twice.
        if (!first && ((q->m_Seq == lastSeq && q->m_Timestamp == lastTs) ||
                       IsNewer(q->m_Seq, q->m_Timestamp, lastSeq, lastTs))) {
            drop();
            Give(m_MediaPool, q);
            continue;
        }
        if (newestOrAll != nullptr) {
            const Scan& newest = *newestOrAll;
            const uint32_t d = SeqGap(q->m_Seq, q->m_Timestamp, newest.m_Seq, newest.m_Ts, step);
            const int64_t age = newest.m_Newest.DiffNs(q->Arrival());
            // Age is measured against the newest arrival, not a clock. With L = 10, D = 5 and no
            // extra window the depth is 150: a packet goes when 151 behind, or at 150 if it
            // directly continues the output. Waiting longer at a gap leaves time for recovery.
            const bool go = age > int64_t(MaxAge) || d > depth ||
                            (!first && d == depth && IsNext(lastSeq, lastTs, q->m_Seq, q->m_Timestamp, step));
            if (!go)
                break;
        }
        {
            std::lock_guard counters(m_CounterMutex);
            if (first) {
                m_Expected += 1;
            } else {
                // From 10 to 14 the gap is 4: four more were expected and three of them are lost.
                // The first packet of a run counts as one expected and no loss.
                const int64_t l = SeqGap(lastSeq, lastTs, q->m_Seq, q->m_Timestamp, step);
                m_Expected += l;
                m_Lost += l > 0 ? l - 1 : 0;
            }
        }
        // Once in the output the reader may recycle the packet: what is kept of it is read first.
        const uint32_t seq = q->m_Seq, ts = q->m_Timestamp;
        {
            std::lock_guard output(m_OutputMutex);
            m_Output.push_back(q);
        }
        {
            std::lock_guard delivery(m_DeliveryMutex);
            m_LastSeq = seq;
            m_LastTs = ts;
            m_First = false;
        }
        // Removes the list entry by position; the packet itself may already be with the reader.
        drop();
    }
}

} // namespace Kvapi::AvFifo
