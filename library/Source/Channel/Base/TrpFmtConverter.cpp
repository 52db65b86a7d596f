/*
 * Walks a buffer record by record, checks each trailer and writes the packet to the output in the
 * layout the receive mode asks for. Convert drives the work: ConvertRecord handles one record and
 * sets m_outOfSync when the trailer does not fit, after which FindSync looks for a place to
 * resume. That flag survives between calls, so alignment lost at the end of one buffer is searched
 * for at the start of the next. The rate measurement takes its times from the records themselves.
 */
#include "Channel/Base/TrpFmtConverter.h"

#include <cstring>

namespace Kvapi {

namespace {

constexpr int64_t kTrpMeasPeriodNs = 10000000000;
constexpr int kTrpMeasLimit = 250;
constexpr int kTrpSearchBytes = 3 * TrpFmtConverter::kRecordSize;
constexpr int kTrpModeMask = 0x1F;
constexpr int kTrpStamp54 = 0x1000000;
constexpr int kTrpRecordTime = 0x4000000;
constexpr uint8_t kTrpMarker = 0x5;
constexpr uint8_t kTrpSyncBit = 0x08;

uint32_t TrpLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t TrpLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool TrpIsRawMode(int packetMode)
{
    return packetMode == 20 || packetMode == 25;
}

} // namespace

TrpFmtConverter::TrpFmtConverter(IConverterOutput* output)
    : m_scratch(new char[kScratchSize]()), m_meas(kTrpMeasPeriodNs, kTrpMeasLimit), m_output(output)
{
}

uint32_t TrpFmtConverter::Ticks54(const SecNsTime& time)
{
    // Keeping the low 32 bits, 80 s gives 4320000000 ticks, held as 25032704. The nanosecond
    // product needs 64 bits before the division; 500 ns adds 27 ticks.
    const uint32_t fromSeconds = time.m_seconds * 54000000u;  // wraps, as the card's counter
    const uint64_t fromNs = static_cast<uint64_t>(time.m_nanoseconds) * 54 / 1000;
    return fromSeconds + static_cast<uint32_t>(fromNs);
}

KVAPI_RESULT TrpFmtConverter::SetRxMode(int mode)
{
    m_rxMode = mode;
    // The next Convert takes its first byte as a record start and searches only if that record
    // fails.
    m_outOfSync = false;
    return KVAPI_OK;
}

KVAPI_RESULT TrpFmtConverter::ClearFlags(int flags)
{
    if (flags & 0x2)
        m_overflow = m_overflowLatched = false;
    if (flags & 0x4)
        m_syncError = m_syncErrorLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT TrpFmtConverter::GetFlags(int& flags, int& latched) const
{
    flags = (m_overflow ? 0x2 : 0) | (m_syncError ? 0x4 : 0);
    latched = (m_overflowLatched ? 0x2 : 0) | (m_syncErrorLatched ? 0x4 : 0);
    return KVAPI_OK;
}

KVAPI_RESULT TrpFmtConverter::GetTsRateBps(const SecNsTime& now, int& bps) const
{
    bps = static_cast<int>(m_meas.GetBitrate(now));
    return KVAPI_OK;
}

void TrpFmtConverter::Convert(const char* data, int numBytes, int& consumed)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    int pos = 0;
    for (;;) {
        // A partial record stays unconsumed, so the caller must present it again together with the
        // bytes that follow.
        if (numBytes - pos < kRecordSize) {
            consumed = pos;
            return;
        }
        if (!m_outOfSync) {
            ConvertRecord(bytes + pos);
            if (!m_outOfSync) {
                pos += kRecordSize;
                continue;
            }
        }
        if (numBytes - pos < kTrpSearchBytes) {
            consumed = numBytes;  // too short to realign on: dropped whole
            return;
        }
        int offset = 0;
        if (!FindSync(bytes + pos, numBytes - pos, offset)) {
            m_outOfSync = true;
            consumed = numBytes;
            return;
        }
        m_outOfSync = false;
        pos += offset;  // at least 1, so the search always moves on
    }
}

bool TrpFmtConverter::IsTrailerAt(const uint8_t* trailer, bool anyLength) const
{
    if ((trailer[0] >> 4) != kTrpMarker)
        return false;
    const int length = trailer[1];
    return anyLength ? length <= 204 : (length == 188 || length == 204);
}

bool TrpFmtConverter::FindSync(const uint8_t* data, int numBytes, int& offset) const
{
    if (numBytes < kTrpSearchBytes)
        return false;
    const bool anyLength = TrpIsRawMode(m_rxMode & kTrpModeMask);
    for (int i = 0; i <= numBytes - kTrpSearchBytes; ++i) {
        // The first trailer may carry any length up to 204; the two after it must meet the length
        // rule of the mode.
        if (!IsTrailerAt(data + i, true))
            continue;
        const uint16_t seq = TrpLe16(data + i + 2);
        const uint8_t* second = data + i + kRecordSize;
        const uint8_t* third = data + i + 2 * kRecordSize;
        if (!IsTrailerAt(second, anyLength) || !IsTrailerAt(third, anyLength))
            continue;
        // The casts let the numbering wrap: 65535 must be followed by 0 and then 1.
        if (TrpLe16(second + 2) != static_cast<uint16_t>(seq + 1) ||
            TrpLe16(third + 2) != static_cast<uint16_t>(seq + 2))
            continue;
        // Here i is where a trailer starts. Up to 212 the result is the record after that trailer,
        // so i = 212 gives 216 and skips the record at 0. Beyond 212 the trailer's own record lies
        // whole in the data, so i = 213 gives 1.
        offset = i <= kTrailerOffset ? i + 4 : i - kTrailerOffset;
        return true;
    }
    return false;
}

void TrpFmtConverter::ConvertRecord(const uint8_t* record)
{
    const uint8_t flags = record[kTrailerOffset];
    if ((flags >> 4) != kTrpMarker) {
        m_outOfSync = true;
        return;
    }
    const int packetMode = m_rxMode & kTrpModeMask;
    const int length = record[kTrailerOffset + 1];
    const bool inSync = (flags & kTrpSyncBit) != 0;
    bool validLength;
    if (packetMode == 20) {
        validLength = length <= 204;
    } else {
        // This flag follows the latest record, while the latched one holds until ClearFlags; mode
        // 20 changes neither.
        m_syncError = !inSync;
        if (!inSync)
            m_syncErrorLatched = true;
        validLength = packetMode == 25 ? length <= 204 : (length == 188 || length == 204);
    }
    if (!validLength) {
        m_outOfSync = true;
        return;
    }

    int payload;
    int fill = 0;
    switch (packetMode) {
    case 17: payload = 188; break;
    case 18:
        payload = length;
        // A 188-byte packet gets 16 zero bytes, so both valid lengths come out as 204.
        fill = length == 188 ? 16 : 0;
        break;
    case 19:
    case 20: payload = length; break;
    // The 204-byte packet area plus the 4-byte trailer.
    case 25: payload = 208; break;
    default: return;  // a mode without packet output
    }

    SecNsTime time;
    time.Set(TrpLe32(record), TrpLe32(record + 4));
    m_meas.Update(time, packetMode == 20 ? length : 188);
    if (!inSync && !TrpIsRawMode(packetMode))
        return;  // counted, not delivered

    int prefix = 0;
    const uint8_t* from = record + kPacketOffset;
    // The stamp wins when both bits are set. Otherwise the record-time bit also sends the 8 bytes
    // ahead of the packet, so a payload of 188 becomes 196.
    if (m_rxMode & kTrpStamp54) {
        prefix = 4;
    } else if (m_rxMode & kTrpRecordTime) {
        from = record;
        payload += kPacketOffset;
    }
    // Room for all parts is checked before the first write, so a record that does not fit is
    // dropped whole.
    if (prefix + payload + fill > m_output->GetFreeSpace()) {
        m_overflow = m_overflowLatched = true;
        return;
    }
    if (prefix) {
        const uint32_t ticks = Ticks54(time);
        const char stamp[4] = {static_cast<char>(ticks), static_cast<char>(ticks >> 8),
                               static_cast<char>(ticks >> 16), static_cast<char>(ticks >> 24)};
        m_output->Write(time, -1, stamp, 4);
    }
    if (payload > 0)  // a raw record may carry no bytes at all
        m_output->Write(time, -1, reinterpret_cast<const char*>(from), payload);
    if (fill) {
        static constexpr char kTrpZeros[16] = {};
        m_output->Write(time, -1, kTrpZeros, fill);
    }
}

} // namespace Kvapi
