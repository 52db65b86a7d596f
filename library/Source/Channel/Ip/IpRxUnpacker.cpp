/*
 * Turns received network records into a byte ring of transport packets or SDI frames for the
 * application to read. OnRecord sorts the records: RTP goes through m_Fec when there is one and
 * reception is on, else straight to OnRtpRecord, and both kinds of payload end in TransportStream
 * or Sdi. These write at m_Pending, and Publish then moves m_Write, so Load and Read see whole
 * datagrams or whole frames. m_Mutex guards the receiving state, while Load and Read take no lock
 * and rely on the atomic m_Read and m_Write. Without a ring, or when idle, data is counted for the
 * rate but not stored.
 */
#include "Channel/Ip/IpRxUnpacker.h"

#include <algorithm>
#include <cstring>

#include "Channel/Ip/IpRxSupport.h"
#include "Xp/Wire/NwPipeRecord.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kRxUnpackTimeStampBit = 0x1000000;
constexpr int kRxUnpackFrameHeaderBit = 0x20000;
constexpr int kFrameHeaderBytes = 32;
constexpr int kRtpBytes = 12;
constexpr uint64_t kSampleStep = 10800000;   // 200 ms of the reference clock
constexpr uint64_t kIdleReset = 108000000;   // 2 s

// OnRtpRecord unpacks types 33 and 98; 96 and 99 are recognised as RTP but go no further there
// than the sequence count.
bool IsRtpType(int type) { return type == 33 || type == 96 || type == 98 || type == 99; }

void PutLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

/// Four 10-bit samples, most significant bit first, into a little-endian 40-bit group.
void Repack(const uint8_t* in, uint8_t* out)
{
    // Four samples of 0x200 arrive as 80 20 08 02 00 and leave as 00 02 08 20 80: the first sample
    // moves to the lowest ten bits.
    const uint64_t s0 = uint64_t(in[0]) << 2 | in[1] >> 6;
    const uint64_t s1 = uint64_t(in[1] & 0x3F) << 4 | in[2] >> 4;
    const uint64_t s2 = uint64_t(in[2] & 0x0F) << 6 | in[3] >> 2;
    const uint64_t s3 = uint64_t(in[3] & 0x03) << 8 | in[4];
    const uint64_t v = s0 | s1 << 10 | s2 << 20 | s3 << 30;
    for (int i = 0; i < 5; i++)
        out[i] = uint8_t(v >> (8 * i));
}

/// The UDP payload of a record; false when the record is shorter than it claims.
bool UdpPayload(const uint8_t* record, int length, const uint8_t** payload, int* bytes)
{
    if (record == nullptr || length < int(KvWire::NwRecordHeaderBytes))
        return false;
    // The end of the payload excludes the frame check sequence. It comes from the length in the
    // record, so it is compared with the delivered length below.
    const int end = int(KvWire::NwRecordHeaderBytes + KvWire::NwRecFrameLength(record)) -
                    int(KvWire::NwRecordFcsBytes);
    const int udp = 4 * record[KvWire::NwRecUdpWordAt];
    // Refuses a UDP header that would start inside the record header or not fit before the end. A
    // payload of 0 bytes passes.
    if (udp < int(KvWire::NwRecordHeaderBytes) || udp + 8 > end || end > length)
        return false;
    *payload = record + udp + 8;
    *bytes = end - udp - 8;
    return true;
}

} // namespace

bool IpRxUnpacker::AllocateRing(int ringBytes)
{
    std::lock_guard lock(m_Mutex);
    if (ringBytes <= 0)
        return false;
    // A failed allocation is reported as false and leaves a ring size of 0, for which Load returns
    // 0.
    try {
        m_Ring.assign(size_t(ringBytes), 0);
    } catch (const std::bad_alloc&) {
        m_Ring.clear();
        m_RingSize = 0;
        return false;
    }
    m_RingSize = ringBytes;
    m_Read = m_Write = 0;
    m_Pending = 0;
    // -1 means that no SDI frame is in progress; the next SDI packet then checks for room and
    // starts one.
    m_Collected = -1;
    return true;
}

void IpRxUnpacker::FreeRing()
{
    std::lock_guard lock(m_Mutex);
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<uint8_t>().swap(m_Ring);
    m_RingSize = 0;
    m_Read = m_Write = 0;
    m_Pending = 0;
    m_Collected = -1;
}

uint64_t IpRxUnpacker::RecordTicks(const uint8_t* record)
{
    const uint64_t ns = KvWire::NwRecGet32(record, KvWire::NwRecNsAt);
    const uint64_t s = KvWire::NwRecGet32(record, KvWire::NwRecSecAt);
    // 1000 ns are 54 ticks, so 500000000 ns give 27000000.
    return s * kClock + ns * 27 / 500;
}

void IpRxUnpacker::OnRecord(const uint8_t* record, int length)
{
    const uint8_t* payload;
    int bytes;
    if (!UdpPayload(record, length, &payload, &bytes))
        return;
    // RTP needs version 2 in the top two bits. A transport packet starts with 0x47, whose top bits
    // are 01, so plain transport stream over UDP is not mistaken for it.
    if (bytes >= kRtpBytes && (payload[0] & 0xC0) == 0x80 && IsRtpType(payload[1] & 0x7F)) {
        // Decided before the lock is taken, because OnRtpRecord takes it itself.
        if (m_Fec != nullptr && m_RxControl != KVAPI_RXCTRL_IDLE)
            m_Fec->Push(record, length);
        else
            OnRtpRecord(record, length);
        return;
    }
    std::lock_guard lock(m_Mutex);
    m_Standard = 0;
    m_PacketCount++;
    TransportStream(payload, bytes, RecordTicks(record));
}

void IpRxUnpacker::OnRtpRecord(const uint8_t* record, int length)
{
    const uint8_t* rtp;
    int bytes;
    if (!UdpPayload(record, length, &rtp, &bytes) || bytes < kRtpBytes)
        return;
    const uint64_t ticks = RecordTicks(record);
    std::lock_guard lock(m_Mutex);

    const uint32_t seq = uint32_t(rtp[2] << 8 | rtp[3]);
    if (!m_SeqSeen) {
        m_PacketCount++;
    } else {
        // The difference is taken modulo 65536: after 65535, number 1 gives a gap of 2, one packet
        // lost. m_PacketCount grows by the whole gap, so it includes the lost packets, and a
        // repeated number adds nothing.
        const uint32_t gap = (seq - m_LastSeq) & 0xFFFF;
        m_PacketCount += gap;
        if (gap > 1)
            m_Lost += gap - 1;
    }
    m_LastSeq = seq;
    m_SeqSeen = true;

    // The CSRC list and the header extension must lie inside the datagram.
    int offset = kRtpBytes + 4 * (rtp[0] & 0x0F);
    if ((rtp[0] & 0x10) != 0) {
        if (offset + 4 > bytes)
            return;
        // The extension length counts words after its own 4-byte header. With two CSRC entries and
        // one extension word the payload starts at 12 + 8 + 4 + 4 = 28.
        offset += 4 + 4 * (rtp[offset + 2] << 8 | rtp[offset + 3]);
    }
    if (offset > bytes)
        return;
    const uint8_t* payload = rtp + offset;
    const int payloadBytes = bytes - offset;
    const int type = rtp[1] & 0x7F;
    if (type == 33) {
        m_Standard = 0;
        TransportStream(payload, payloadBytes, ticks);
        return;
    }
    if (type != 98 || payloadBytes < 8)
        return;
    const uint8_t* media = payload;
    if ((media[0] & 0x08) == 0)
        return;  // only full-frame SDI is carried
    const int frame = (media[4] & 0x0F) << 4 | media[5] >> 4;
    const int standard = frame == 0x10 ? kVidStd525 : frame == 0x11 ? kVidStd625 : -1;
    const bool clock = (media[2] & 0x01) != 0 || (media[3] & 0xE0) != 0;
    // The high nibble of the first byte counts further header words: with the clock field and a
    // nibble of 1 the header is 16 bytes.
    const int header = (clock ? 12 : 8) + 4 * (media[0] >> 4);
    if (header > payloadBytes)
        return;
    // Stored before the test, so an unsupported frame code shows as -1 instead of leaving the
    // earlier standard.
    m_Standard = standard;
    if (standard < 0)
        return;
    Sdi(rtp, media, payload + header, payloadBytes - header, standard, ticks);
}

// Counts from m_Pending, so bytes not yet published are taken as used. In a ring of 100 with
// m_Pending 90 and m_Read 20, 70 are used and 29 free. The acquire pairs with the release in Read:
// space is reused only after its bytes were copied out. The ring must exist, as the size is the
// divisor.
int IpRxUnpacker::Free() const
{
    const uint32_t read = m_Read.load(std::memory_order_acquire);
    const uint32_t size = uint32_t(m_RingSize);
    const uint32_t used = (m_Pending + size - read) % size;
    return int(size - used) - 1;  // a full ring differs from an empty one
}

// Does not check for room, so callers ask Free beforehand. In a ring of 100 at offset 95, 8 bytes
// are split into 5 at the end and 3 at the start.
void IpRxUnpacker::Put(const uint8_t* bytes, int count)
{
    const uint32_t size = uint32_t(m_RingSize);
    const uint32_t first = std::min<uint32_t>(uint32_t(count), size - m_Pending);
    std::memcpy(m_Ring.data() + m_Pending, bytes, first);
    std::memcpy(m_Ring.data(), bytes + first, size_t(count) - first);
    m_Pending = (m_Pending + uint32_t(count)) % size;
}

void IpRxUnpacker::PutZeros(int count)
{
    static const uint8_t zeros[32] = {};
    while (count > 0) {
        const int n = std::min(count, 32);
        Put(zeros, n);
        count -= n;
    }
}

// The release makes the stored bytes visible before the offset that covers them.
void IpRxUnpacker::Publish() { m_Write.store(m_Pending, std::memory_order_release); }

void IpRxUnpacker::SetFlag(int flag)
{
    m_Status |= flag;
    m_Latched |= flag;
}

void IpRxUnpacker::TransportStream(const uint8_t* payload, int length, uint64_t ticks)
{
    int size;
    // 188 is tried first; the shortest length that divides by both sizes is 9588 bytes.
    if (length > 0 && length % 188 == 0)
        size = 188;
    else if (length > 0 && length % 204 == 0)
        size = 204;
    else {
        m_PacketSize = 0;
        return;
    }
    m_PacketSize = size;
    const int packets = length / size;
    const int mode = m_RxMode;
    const int format = mode & 0x1F;
    m_LastTicks = ticks;
    m_LastHostMs = XpGetTickCount();
    // Counted before the idle test, so the rate is also measured while nothing is stored. Format
    // 20 counts the packets at their received size, the others 188 bytes of each.
    m_Bytes += uint64_t(packets) * uint64_t(format == 20 ? size : 188);
    if (m_RxControl == KVAPI_RXCTRL_IDLE || !HasRing())
        return;

    int stored;
    switch (format) {
    case 17: stored = 188; break;
    case 18: stored = 204; break;
    case 19: case 20: stored = size; break;
    case 25: stored = 204 + 4; break;
    default: return;
    }
    const bool timeStamps = (mode & kRxUnpackTimeStampBit) != 0;
    // Seven packets in format 25 with time stamps need 7 * (208 + 4) = 1484 bytes.
    const int needed = packets * (stored + (timeStamps ? 4 : 0));
    // The whole datagram must fit, or unread data would be overwritten.
    if (Free() < needed) {
        SetFlag(KVAPI_RX_FLAG_OVFL);
        return;
    }
    ClearFlag(KVAPI_RX_FLAG_OVFL);

    uint8_t word[4];
    // The low 32 bits of the record's time; the packets of one datagram share the same stamp.
    PutLe32(word, uint32_t(ticks));
    bool sync = true;
    for (int i = 0; i < packets; i++) {
        const uint8_t* p = payload + i * size;
        // One packet without the 0x47 marks the whole datagram as a sync error, but its data is
        // stored all the same.
        sync = sync && p[0] == 0x47;
        if (timeStamps)
            Put(word, 4);
        switch (format) {
        case 17:
            // Drops the last 16 bytes of a 204-byte packet.
            Put(p, 188);
            break;
        case 18:
            Put(p, size);
            PutZeros(204 - size);
            break;
        case 19: case 20:
            Put(p, size);
            break;
        case 25: {
            Put(p, size);
            PutZeros(204 - size);
            // The trailer carries the received size, which tells padding from real bytes, and a
            // 16-bit packet counter, low byte first.
            const uint8_t trailer[4] = {'X', uint8_t(size), uint8_t(m_Trailer), uint8_t(m_Trailer >> 8)};
            Put(trailer, 4);
            m_Trailer++;
            break;
        }
        }
    }
    Publish();
    if (!sync) {
        SetFlag(KVAPI_RX_FLAG_SYNCERR);
    } else {
        ClearFlag(KVAPI_RX_FLAG_SYNCERR);
        m_PacketsInDatagram = packets;
    }
}

void IpRxUnpacker::StartFrame(uint8_t frameCount, uint32_t rtpTimestamp, uint64_t ticks)
{
    // Going back to the published offset discards whatever an unfinished frame had written.
    m_Pending = m_Write.load(std::memory_order_relaxed);
    m_Collected = 0;
    m_CarryCount = 0;
    m_FrameCount = frameCount;
    m_PrevTicks = ticks;
    const int mode = m_RxMode;
    if ((mode & kRxUnpackTimeStampBit) != 0) {
        uint8_t word[4];
        PutLe32(word, uint32_t(ticks));
        Put(word, 4);
    }
    m_HasHeader = (mode & kRxUnpackFrameHeaderBit) != 0;
    if (m_HasHeader) {
        // Remembered because Sdi updates the header in place until the frame is published.
        m_HeaderAt = m_Pending;
        uint8_t header[kFrameHeaderBytes] = {};
        PutLe32(header, frameCount);
        PutLe32(header + 4, rtpTimestamp);
        // The smallest interval starts at the maximum and the largest, at offset 12, at 0, so the
        // first measured interval replaces both.
        PutLe32(header + 8, 0xFFFFFFFF);
        Put(header, kFrameHeaderBytes);
    }
}

void IpRxUnpacker::Sdi(const uint8_t* rtp, const uint8_t* media, const uint8_t* payload, int length,
                       int standard, uint64_t ticks)
{
    m_LastTicks = ticks;
    m_LastHostMs = XpGetTickCount();
    m_Bytes += uint64_t(length);
    if (m_RxControl == KVAPI_RXCTRL_IDLE || !HasRing())
        return;
    const uint8_t frameCount = media[1];
    const uint32_t rtpTimestamp = uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
    const bool marker = (rtp[1] & 0x80) != 0;
    const int mode = m_RxMode;
    if (m_Collected < 0) {
        m_FrameSize = IpRxSdiFrameBytes(standard);
        const int extra = ((mode & kRxUnpackTimeStampBit) != 0 ? 4 : 0) + ((mode & kRxUnpackFrameHeaderBit) != 0 ? kFrameHeaderBytes : 0);
        // Room for the whole frame is checked once, at its start, and the later packets rely on
        // it. A restarted frame reuses the same space.
        if (m_FrameSize == 0 || Free() < m_FrameSize + extra + 5) {
            SetFlag(KVAPI_RX_FLAG_OVFL);
            return;
        }
        StartFrame(frameCount, rtpTimestamp, ticks);
    }
    ClearFlag(KVAPI_RX_FLAG_OVFL);

    // Counts whole 5-byte groups only: 3 bytes carried over and 1375 new ones add 1375, with 3
    // left over.
    const auto completes = [&] { return m_Collected + (m_CarryCount + length) / 5 * 5 >= m_FrameSize; };
    if (frameCount == m_FrameCount && marker == completes()) {
        ClearFlag(KVAPI_RX_FLAG_SYNCERR);
    } else {
        SetFlag(KVAPI_RX_FLAG_SYNCERR);
        // A marker before the frame is full means that data is missing and this was its last
        // packet. The packet is dropped and the next frame number awaited, wrapping from 255 to 0.
        if (marker && !completes()) {
            StartFrame(uint8_t(m_FrameCount + 1), rtpTimestamp, ticks);
            return;
        }
        StartFrame(frameCount, rtpTimestamp, ticks);
    }

    // Intervals are measured from the second packet that adds to a frame. The header may straddle
    // the ring end, so its fields are read and written byte by byte.
    if (m_HasHeader && m_Collected > 0) {
        const uint32_t interval = uint32_t(ticks - m_PrevTicks);
        const uint32_t size = uint32_t(m_RingSize);
        uint8_t* ring = m_Ring.data();
        auto field = [&](uint32_t at) {
            uint8_t b[4];
            for (uint32_t i = 0; i < 4; i++)
                b[i] = ring[(m_HeaderAt + at + i) % size];
            uint32_t v;
            std::memcpy(&v, b, 4);
            return v;
        };
        auto store = [&](uint32_t at, uint32_t v) {
            for (uint32_t i = 0; i < 4; i++)
                ring[(m_HeaderAt + at + i) % size] = uint8_t(v >> (8 * i));
        };
        if (interval < field(8))
            store(8, interval);
        if (interval > field(12))
            store(12, interval);
    }
    m_PrevTicks = ticks;

    // Whole groups of four samples; what is left over waits for the next packet. Nothing is
    // written past the frame.
    uint8_t group[5];
    int used = 0;
    while (m_Collected < m_FrameSize) {
        const int have = m_CarryCount + (length - used);
        if (have < 5)
            break;
        const int fromCarry = m_CarryCount;
        std::memcpy(group, m_Carry, size_t(fromCarry));
        std::memcpy(group + fromCarry, payload + used, size_t(5 - fromCarry));
        used += 5 - fromCarry;
        m_CarryCount = 0;
        uint8_t out[5];
        Repack(group, out);
        // The last group is cut at the frame size: 1126128 bytes are 225225 groups and 3 bytes of
        // one more.
        const int n = std::min(5, m_FrameSize - m_Collected);
        Put(out, n);
        m_Collected += n;
    }
    if (m_Collected >= m_FrameSize) {
        Publish();
        // Makes the next packet check for room again. Payload beyond the frame is dropped.
        m_Collected = -1;
        m_CarryCount = 0;
        return;
    }
    const int left = length - used;
    // The loop ends here with fewer than 5 bytes in hand, so the carry holds 4 at most.
    std::memcpy(m_Carry + m_CarryCount, payload + used, size_t(left));
    m_CarryCount += left;
}

// ---- the application's side ---------------------------------------------------------

int IpRxUnpacker::Load() const
{
    // Without a ring the remainder below would divide by 0.
    if (m_RingSize == 0)
        return 0;
    const uint32_t size = uint32_t(m_RingSize);
    return int((m_Write.load(std::memory_order_acquire) + size - m_Read.load(std::memory_order_relaxed)) % size);
}

KVAPI_RESULT IpRxUnpacker::Read(uint8_t* buffer, int bytes)
{
    // All or nothing: a request above the load fails and consumes nothing.
    if (bytes < 0 || bytes > Load())
        return KVAPI_E_INSUF_LOAD;
    if (bytes == 0)
        return KVAPI_OK;
    const uint32_t size = uint32_t(m_RingSize);
    const uint32_t read = m_Read.load(std::memory_order_relaxed);
    const uint32_t first = std::min<uint32_t>(uint32_t(bytes), size - read);
    std::memcpy(buffer, m_Ring.data() + read, first);
    std::memcpy(buffer + first, m_Ring.data(), size_t(bytes) - first);
    // Moved only after both copies, since Free may hand the space to the receiving side at once.
    m_Read.store((read + uint32_t(bytes)) % size, std::memory_order_release);
    return KVAPI_OK;
}

// Returns the ring and the counters to the start but keeps the ring's memory. It moves m_Read,
// which Read advances without the lock, so the two must not overlap.
void IpRxUnpacker::Reset()
{
    std::lock_guard lock(m_Mutex);
    m_Read = m_Write = 0;
    m_Pending = 0;
    m_Status = m_Latched = 0;
    m_Trailer = 0;
    m_Collected = -1;
    m_CarryCount = 0;
    m_Standard = -1;
    m_PacketCount = 0;
    m_Lost = 0;
    m_SeqSeen = false;
    m_SampleCount = m_SampleIndex = 0;
    m_Bytes = 0;
    m_Rate = 0;
}

// Restarts the rate measurement alone; ring, flags and packet counts stay.
void IpRxUnpacker::ClearRate()
{
    std::lock_guard lock(m_Mutex);
    m_SampleCount = m_SampleIndex = 0;
    m_Bytes = 0;
    m_Rate = 0;
}

void IpRxUnpacker::UpdateRate(uint64_t nowTicks, bool haveNow)
{
    std::lock_guard lock(m_Mutex);
    const uint64_t bytes = m_Bytes;
    const uint64_t last = m_LastTicks;
    // The first sample is only a base line, so the rate stays 0 until a second one is taken.
    if (m_SampleCount == 0) {
        m_Rate = 0;
        if (bytes != 0) {
            m_SampleIndex = 0;
            m_SampleBytes[0] = bytes;
            m_SampleTicks[0] = last;
            m_SampleCount = 1;
        }
        return;
    }
    // Time is taken from the last data rather than from the call, so frequent calls add no samples
    // until data over 200 ms newer has arrived.
    if (last > m_SampleTicks[m_SampleIndex] + kSampleStep) {
        m_SampleIndex = (m_SampleIndex + 1) % kSamples;
        m_SampleBytes[m_SampleIndex] = bytes;
        m_SampleTicks[m_SampleIndex] = last;
        m_SampleCount = std::min(m_SampleCount + 1, kSamples);
        // With the newest sample in slot 2 and three samples held, the oldest is slot 0; in a full
        // buffer it is the slot after the newest.
        const int oldest = (m_SampleIndex - m_SampleCount + 1 + kSamples) % kSamples;
        const uint64_t dt = last - m_SampleTicks[oldest];
        // 33750000 bytes over 54000000 ticks, one second, give 270000000 bit/s.
        if (dt != 0)
            m_Rate = int64_t(double(bytes - m_SampleBytes[oldest]) * 8.0 * double(kClock) / double(dt));
        return;
    }
    // Without a current device time the host's millisecond counter decides, with the same limit of
    // 2000 ms.
    const bool idle = haveNow ? nowTicks >= last + kIdleReset
                              : XpGetTickCount() - m_LastHostMs >= uint32_t(kIdleReset / (kClock / 1000));
    // Dropping the samples keeps the pause out of the average when data returns.
    if (idle) {
        m_Bytes = 0;
        m_SampleCount = m_SampleIndex = 0;
        m_Rate = 0;
    }
}

} // namespace Kvapi
