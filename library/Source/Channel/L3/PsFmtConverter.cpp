/*
 * Splits a stream of length-prefixed records into packets and writes them to an output the
 * converter does not own. ProcessBuffer drives the work: while searching it asks FindSync for a
 * record start, and in sync it steps from record to record through ProcessRecord. An invalid
 * header sends it back to searching. ProcessRecord either writes the payload itself, as the
 * receive mode demands, or feeds it to the GSE reassembler, which hands finished packets to
 * OnGsePacket. Both writers check the free space before their first write, so output is never left
 * half written for lack of room.
 */
#include "Channel/L3/PsFmtConverter.h"

#include <cstring>

namespace Kvapi {

namespace {

constexpr int kPsModeMask = 0x1F;
constexpr int kPsStamp4 = 0x1000000;
constexpr int kPsStamp8 = 0x4000000;
constexpr int kPsSearchProbe = 38;  // two headers must fit before a search is tried

// The fields sit at unaligned offsets in the record, hence memcpy; they are taken in host byte
// order.
SecNsTime PsRecordTime(const uint8_t* record)
{
    uint32_t s = 0, ns = 0;
    std::memcpy(&s, record + 2, 4);
    std::memcpy(&ns, record + 6, 4);
    SecNsTime t;
    t.Set(s, ns);
    return t;
}

} // namespace

PsFmtConverter::PsFmtConverter(IConverterOutput* output)
    : m_CopyBuffer(new uint8_t[3 * kUnit]), m_Output(output)
{
}

// The flags and the packet counter survive a mode change; Restart clears the flags too, but keeps
// the mode.
KVAPI_RESULT PsFmtConverter::SetRxMode(int mode)
{
    m_RxMode = mode;
    m_Searching = 1;
    m_Gse.Reset();
    return KVAPI_OK;
}

void PsFmtConverter::Restart()
{
    m_Searching = 1;
    m_Gse.Reset();
    m_Overflow = m_LatchedOverflow = m_SyncError = m_LatchedSyncError = 0;
}

uint8_t* PsFmtConverter::GetReadChunk(int* bytes)
{
    if (bytes == nullptr)
        return nullptr;
    // Three units hold at least one whole record, which a search needs too.
    *bytes = 3 * m_Unit;
    return m_CopyBuffer.get();
}

KVAPI_RESULT PsFmtConverter::GetFlags(int* status, int* latched) const
{
    if (status == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    *status = (m_Overflow ? 2 : 0) + (m_SyncError ? 4 : 0);
    *latched = (m_LatchedOverflow ? 2 : 0) + (m_LatchedSyncError ? 4 : 0);
    return KVAPI_OK;
}

KVAPI_RESULT PsFmtConverter::ClearFlags(int flags)
{
    if (flags == 2)
        m_Overflow = m_LatchedOverflow = 0;
    if (flags == 4)
        m_SyncError = m_LatchedSyncError = 0;
    return KVAPI_OK;
}

KVAPI_RESULT PsFmtConverter::GetTsRateBps(const SecNsTime& now, int* rate) const
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    *rate = int(m_Meas.GetBitrate(now));
    return KVAPI_OK;
}

bool PsFmtConverter::IsRecordHeader(const uint8_t* p)
{
    if (p[0] != 0x48)
        return false;
    switch (p[1]) {
    case 0:
    case 3: return true;
    // Bit 7 of byte 10 must agree with the type. Type 2 must also carry 188 or 204 payload bytes,
    // stored as length minus one.
    case 1: return (p[10] & 0x80) == 0;
    case 2: return (p[10] & 0x80) != 0 && (p[11] == 187 || p[11] == 203);
    default: return false;
    }
}

bool PsFmtConverter::FindSync(const uint8_t* data, int length, int* offset)
{
    if (length <= kPsSearchProbe)
        return false;
    for (int i = 0; i < length - kPsSearchProbe; i++) {
        if (!IsRecordHeader(data + i))
            continue;
        // The length byte holds payload size minus one, so a value of 187 puts the next header 200
        // bytes on.
        const int next = i + data[i + 11] + kHeaderSize;
        if (next + kHeaderSize <= length && IsRecordHeader(data + next)) {
            *offset = i;
            return true;
        }
    }
    return false;
}

// Parses only while a record of maximum size would still fit, so ProcessRecord cannot read past
// the piece. In sync, 600 bytes of 200-byte records give 400 consumed: at position 400 fewer than
// 268 bytes remain. A failed search consumes the whole piece.
void PsFmtConverter::ProcessBuffer(const uint8_t* data, int length, int* consumed)
{
    *consumed = 0;
    if (length < kMaxRecord)
        return;
    int pos = 0;
    for (;;) {
        if (m_Searching) {
            int offset = 0;
            if (length - pos <= kPsSearchProbe || !FindSync(data + pos, length - pos, &offset)) {
                *consumed = length;
                return;
            }
            m_Searching = 0;
            pos += offset;
        } else {
            pos += ProcessRecord(data + pos);
        }
        // Fewer than one whole record left: it comes again with the next piece.
        if (pos + kMaxRecord - 1 >= length) {
            *consumed = pos;
            return;
        }
    }
}

int PsFmtConverter::ProcessRecord(const uint8_t* rec)
{
    if (!IsRecordHeader(rec)) {
        m_Searching = 1;
        // Zero keeps the position, so the caller's search starts at this very byte.
        return 0;
    }
    const int mode = m_RxMode & kPsModeMask;
    const int n = rec[11] + 1;
    const int length = n + 12;
    const bool ts = rec[1] == 2;
    bool convert;
    if (mode == 20) {
        convert = true;
    } else if (ts && rec[12] != 0x47) {
        // The latched flag outlasts the next good record, which clears only the current one.
        m_SyncError = m_LatchedSyncError = 1;
        convert = false;
    } else {
        m_SyncError = 0;
        convert = ts;
    }
    if (mode == 27) {
        m_Gse.FeedBytes(rec + 12, size_t(n), (rec[10] & 0x80) != 0, &PsFmtConverter::OnGsePacket, this);
        return length;
    }
    int w, z = 0, r = 188;
    switch (mode) {
    // A 204-byte payload loses its last 16 bytes here, while modes 18 and 25 keep it whole and pad
    // 188 bytes to 204.
    case 17: w = 188; break;
    case 18:
    case 25:
        w = n == 204 ? 204 : 188;
        z = n == 204 ? 0 : 16;
        break;
    case 19: w = n; break;
    case 20: w = n; r = n; break;
    default: m_Counter++; return length;
    }
    // A payload shorter than the packet it should give is written as far as it goes.
    if (w > n)
        w = n;
    const SecNsTime time = PsRecordTime(rec);
    // Measured before the skip below, so records that are not written count towards the rate as
    // well.
    m_Meas.Update(time, r);
    if (!convert) {
        m_Counter++;
        return length;
    }
    const int s = (m_RxMode & kPsStamp4) ? 4 : (m_RxMode & kPsStamp8) ? 8 : 0;
    const int trailer = mode == 25 ? 4 : 0;
    // Everything written for the packet must fit: both stamps when both bits are set, and
    // the trailer.
    const int stamps = ((m_RxMode & kPsStamp4) ? 4 : 0) + ((m_RxMode & kPsStamp8) ? s : 0);
    if (m_Output->GetFreeSpace() < stamps + w + z + trailer) {
        m_Overflow = m_LatchedOverflow = 1;
        // Dropped and skipped records advance the counter too, so a gap in the mode 25 trailers
        // shows how many are absent, modulo 65536.
        m_Counter++;
        return length;
    }
    if (m_RxMode & kPsStamp4) {
        // Ticks of 54 MHz, cut to 32 bits: 2 s and 500 ns give 108000000 + 27 = 108000027. The
        // value wraps after about 79.5 seconds.
        const uint32_t stamp = uint32_t(uint64_t(time.m_seconds) * 54000000ull +
                                        uint64_t(time.m_nanoseconds) * 54ull / 1000ull);
        uint8_t b[4];
        std::memcpy(b, &stamp, 4);
        m_Output->Write(time, -1, reinterpret_cast<const char*>(b), 4);
    }
    if (m_RxMode & kPsStamp8)
        m_Output->Write(time, -1, reinterpret_cast<const char*>(rec + 2), s);
    m_Output->Write(time, -1, reinterpret_cast<const char*>(rec + 12), w);
    if (z != 0) {
        static const uint8_t kPsZeros[16] = {};
        m_Output->Write(time, -1, reinterpret_cast<const char*>(kPsZeros), z);
    }
    if (trailer != 0) {
        // The second byte is the payload length before padding, which tells a padded 188-byte
        // packet from a full 204-byte one.
        const uint8_t t[4] = {0x58, uint8_t(w), uint8_t(m_Counter), uint8_t(m_Counter >> 8)};
        m_Output->Write(time, -1, reinterpret_cast<const char*>(t), 4);
    }
    m_Counter++;
    return length;
}

void PsFmtConverter::OnGsePacket(void* self, const std::vector<uint8_t>& packet)
{
    auto* c = static_cast<PsFmtConverter*>(self);
    if (c == nullptr || c->m_Output == nullptr)
        return;
    const int size = int(packet.size());
    // The header and the packet go together or not at all.
    if (c->m_Output->GetFreeSpace() < kGseHeaderSize + size) {
        c->m_Overflow = c->m_LatchedOverflow = 1;
        return;
    }
    // The bytes after the marker and the length stay zero. A 100-byte packet needs 116 bytes of
    // space.
    uint8_t header[kGseHeaderSize] = {'G', 'S', 'E', 'P'};
    const uint32_t length = uint32_t(size);
    std::memcpy(header + 4, &length, 4);
    const SecNsTime none;
    c->m_Output->Write(none, -1, reinterpret_cast<const char*>(header), kGseHeaderSize);
    c->m_Output->Write(none, -1, reinterpret_cast<const char*>(packet.data()), size);
}

} // namespace Kvapi
