/*
 * Cuts a stream of prefixed baseband frames into records and reads their signalling, header
 * fields, dummy frame gaps and transport packets. Input enters one linear buffer through
 * GetWriteSpace and CommitWritten; NextFrame hands out a record that stays put until FrameDone
 * consumes it. NextFrame consumes nothing on a bad header, so Resync must follow before it can
 * succeed. Records that straddle two refills are joined in a staging area. The dummy estimator and
 * the packet extractor carry state between frames, so frames must reach them in order.
 */
#include "Channel/L3/L3FrameParser.h"

#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace Kvapi {

namespace {

constexpr std::array<uint8_t, 256> MakeCrc8Table()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        unsigned c = static_cast<unsigned>(i);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? ((c << 1) ^ 0xD5) : (c << 1);
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}
// Tables for eight bytes at a time: entry k of table n is the CRC of byte k followed by n
// zero bytes, so the register after eight bytes is the sum of eight lookups (the code is
// linear). About three times the speed of the byte loop on 188-byte packets.
constexpr std::array<std::array<uint8_t, 256>, 8> MakeCrc8Slices()
{
    std::array<std::array<uint8_t, 256>, 8> t{};
    t[0] = MakeCrc8Table();
    // Feeding a zero byte to a register c gives table[c ^ 0], so each table follows from the one
    // before by one more lookup in t[0].
    for (size_t n = 1; n < 8; ++n)
        for (size_t k = 0; k < 256; ++k)
            t[n][k] = t[0][t[n - 1][k]];
    return t;
}
constexpr std::array<std::array<uint8_t, 256>, 8> kCrc8Slices = MakeCrc8Slices();
constexpr const std::array<uint8_t, 256>& kCrc8Table = kCrc8Slices[0];

struct SignallingRow {
    int key;
    int modulation;
    int codeRate;
    bool normal;
    int kbchBytes;
};

// Keys below 128 are the DVB-S2 codes, from 128 on the DVB-S2X ones.
constexpr SignallingRow kSignallingRows[] = {
    {4, 32, 7, true, 2001},
    {6, 32, 7, false, 384},
    {8, 32, 8, true, 2676},
    {10, 32, 8, false, 654},
    {12, 32, 9, true, 3216},
    {14, 32, 9, false, 789},
    {16, 32, 0, true, 4026},
    {18, 32, 0, false, 879},
    {20, 32, 10, true, 4836},
    {22, 32, 10, false, 1194},
    {24, 32, 1, true, 5380},
    {26, 32, 1, false, 1329},
    {28, 32, 2, true, 6051},
    {30, 32, 2, false, 1464},
    {32, 32, 3, true, 6456},
    {34, 32, 3, false, 1554},
    {36, 32, 4, true, 6730},
    {38, 32, 4, false, 1644},
    {40, 32, 11, true, 7184},
    {42, 32, 11, false, 1779},
    {44, 32, 12, true, 7274},
    {48, 33, 10, true, 4836},
    {50, 33, 10, false, 1194},
    {52, 33, 1, true, 5380},
    {54, 33, 1, false, 1329},
    {56, 33, 2, true, 6051},
    {58, 33, 2, false, 1464},
    {60, 33, 4, true, 6730},
    {62, 33, 4, false, 1644},
    {64, 33, 11, true, 7184},
    {66, 33, 11, false, 1779},
    {68, 33, 12, true, 7274},
    {72, 34, 1, true, 5380},
    {74, 34, 1, false, 1329},
    {76, 34, 2, true, 6051},
    {78, 34, 2, false, 1464},
    {80, 34, 3, true, 6456},
    {82, 34, 3, false, 1554},
    {84, 34, 4, true, 6730},
    {86, 34, 4, false, 1644},
    {88, 34, 11, true, 7184},
    {90, 34, 11, false, 1779},
    {92, 34, 12, true, 7274},
    {96, 35, 2, true, 6051},
    {98, 35, 2, false, 1464},
    {100, 35, 3, true, 6456},
    {102, 35, 3, false, 1554},
    {104, 35, 4, true, 6730},
    {106, 35, 4, false, 1644},
    {108, 35, 11, true, 7184},
    {110, 35, 11, false, 1779},
    {112, 35, 12, true, 7274},
    {132, 32, 20, true, 2316},
    {134, 32, 22, true, 3621},
    {136, 32, 25, true, 4431},
    {138, 60, 26, true, 4476},
    {140, 60, 27, true, 4656},
    {142, 33, 29, true, 5151},
    {144, 33, 32, true, 5601},
    {146, 33, 34, true, 5826},
    {148, 61, 0, true, 4026},
    {150, 61, 24, true, 4296},
    {152, 61, 26, true, 4476},
    {154, 34, 27, true, 4656},
    {156, 34, 10, true, 4836},
    {158, 61, 10, true, 4836},
    {160, 34, 28, true, 5016},
    {162, 34, 29, true, 5151},
    {164, 61, 1, true, 5376},
    {166, 34, 32, true, 5601},
    {168, 34, 34, true, 5826},
    {170, 34, 36, true, 6276},
    {172, 34, 37, true, 6906},
    {174, 62, 1, true, 5380},
    {178, 35, 33, true, 5736},
    {180, 35, 35, true, 5916},
    {182, 35, 36, true, 6276},
    {184, 64, 33, true, 5736},
    {186, 63, 35, true, 5916},
    {190, 63, 36, true, 6276},
    {194, 63, 3, true, 6456},
    {198, 63, 4, true, 6730},
    {200, 65, 2, true, 6051},
    {202, 65, 36, true, 6276},
    {204, 67, 30, true, 5196},
    {206, 67, 1, true, 5376},
    {208, 67, 31, true, 5556},
    {210, 66, 33, true, 5736},
    {212, 67, 35, true, 5916},
    {214, 66, 2, true, 6051},
    {216, 32, 18, false, 474},
    {218, 32, 19, false, 519},
    {220, 32, 21, false, 609},
    {222, 32, 23, false, 924},
    {224, 32, 24, false, 1059},
    {226, 32, 33, false, 1419},
    {228, 33, 23, false, 924},
    {230, 33, 24, false, 1059},
    {232, 33, 27, false, 1149},
    {234, 33, 33, false, 1419},
    {236, 34, 23, false, 924},
    {238, 34, 24, false, 1059},
    {240, 34, 27, false, 1149},
    {242, 34, 10, false, 1194},
    {244, 34, 33, false, 1419},
    {246, 35, 1, false, 1329},
    {248, 35, 33, false, 1419},
};

// The -1 defaults mark a code without a row; the narrow types hold all the values of the table,
// the largest being 7274 in kbchBytes.
struct SignallingEntry {
    int8_t modulation = -1;
    int8_t codeRate = -1;
    int8_t frameSize = -1;
    int16_t kbchBytes = -1;
};

constexpr std::array<SignallingEntry, 256> MakeSignallingTable()
{
    std::array<SignallingEntry, 256> t{};
    for (const auto& r : kSignallingRows)
        t[r.key] = SignallingEntry{static_cast<int8_t>(r.modulation), static_cast<int8_t>(r.codeRate),
                                   static_cast<int8_t>(r.normal ? 0 : 1), static_cast<int16_t>(r.kbchBytes)};
    return t;
}
constexpr std::array<SignallingEntry, 256> kSignalling = MakeSignallingTable();

int BitsPerSymbol(int modulation)
{
    switch (modulation) {
    case 32: return 2;
    case 33: case 60: return 3;
    case 34: case 61: return 4;
    case 35: case 62: return 5;
    case 63: case 64: return 6;
    case 65: return 7;
    case 66: case 67: return 8;
    default: return -1;
    }
}

// Data slots of 90 symbols by bits per symbol (index), normal and short frames.
constexpr int kNormalSlots[9] = {0, 0, 360, 240, 180, 144, 120, 103, 90};
constexpr int kShortSlots[9] = {0, 0, 90, 60, 45, 36, 0, 0, 0};

constexpr int kDummySymbols = 3330;
constexpr double kTicksPerSecond = 54000000.0;

} // namespace

// Starts from 0, so a run of zero bytes gives 0; an all-zero BBHEADER therefore carries a matching
// CRC.
uint8_t L3Crc8(const uint8_t* bytes, size_t length)
{
    uint8_t crc = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = bytes + i;
        // The register so far is folded into the first byte alone. Seven bytes of the block follow
        // it, hence table 7; the last byte has none behind it and uses table 0.
        crc = static_cast<uint8_t>(kCrc8Slices[7][crc ^ b[0]] ^ kCrc8Slices[6][b[1]] ^ kCrc8Slices[5][b[2]] ^
                                   kCrc8Slices[4][b[3]] ^ kCrc8Slices[3][b[4]] ^ kCrc8Slices[2][b[5]] ^
                                   kCrc8Slices[1][b[6]] ^ kCrc8Slices[0][b[7]]);
    }
    for (; i < length; ++i)
        crc = kCrc8Table[crc ^ bytes[i]];
    return crc;
}

L3Signalling L3DecodeSignalling(uint8_t signalling)
{
    // Bit 0 picks the upper half of the table, bit 1 is the pilot flag, the rest is the code. The
    // key runs from 0 to 254 and cannot leave the table. Signalling 18 gives key 8, the row with
    // Kbch 2676, pilots on.
    const int key = 128 * (signalling & 1) + 2 * (signalling >> 2);
    const SignallingEntry& e = kSignalling[key];
    return L3Signalling{e.modulation, e.codeRate, e.frameSize, e.kbchBytes, (signalling & 2) != 0};
}

int L3PlFrameSymbols(uint8_t signalling)
{
    // These values map to keys 0, 2, 128 and 130, which have no row, so they must be caught before
    // the lookup.
    if (signalling < 8)
        return kDummySymbols;
    const L3Signalling s = L3DecodeSignalling(signalling);
    const int bits = BitsPerSymbol(s.modulation);
    if (bits < 0 || s.frameSize < 0)
        return -1;
    const int slots = s.frameSize == 0 ? kNormalSlots[bits] : kShortSlots[bits];
    if (slots == 0)
        return -1;
    // One slot of 90 symbols for the header, then 36 pilot symbols after each 16 slots except at
    // the very end of the frame, hence slots - 1. With 360 slots and pilots: 90 * 361 + 36 * 22 =
    // 33282.
    return 90 * (slots + 1) + (s.pilots ? 36 * ((slots - 1) / 16) : 0);
}

L3Matype L3DecodeMatype(const uint8_t* l3)
{
    const uint8_t m1 = l3[4];
    L3Matype m{};
    m.tsGs = m1 >> 6;
    m.sis = (m1 & 0x20) != 0;
    m.ccm = (m1 & 0x10) != 0;
    m.issyi = (m1 & 0x08) != 0;
    m.npd = (m1 & 0x04) != 0;
    m.streamId = m.sis ? 0 : l3[5];
    return m;
}

bool L3IsEmptyFrame(const uint8_t* l3)
{
    for (int i = 4; i < kL3FixedBytes; ++i)
        if (l3[i] != 0)
            return false;
    return true;
}

bool L3IsValidHeader(const uint8_t* record, int headerOffset)
{
    const uint8_t* l3 = record + headerOffset;
    if (l3[0] != kL3SyncByte)
        return false;
    const uint8_t* bb = l3 + 4;
    // The demodulator's filler records carry this prefix with an empty BBHEADER start.
    const bool fillerForm = l3[1] == 31 && l3[2] == 0xFF && l3[3] == 16 && bb[0] == 0 && bb[1] == 0 && bb[2] == 0 &&
                            bb[3] == 0 && bb[4] == 0 && bb[5] == 0;
    if (fillerForm) {
        // Nine zero bytes have CRC 0, so with a zero CRC byte this record would pass the test at
        // the end; it has to be turned away here.
        if (bb[6] == 0 && bb[7] == 0 && bb[8] == 0)
            return false;
    } else if (L3Dfl(l3) > kL3MaxDflBits) {
        // The limit of 58112 bits is 7264 bytes; with 14 header and 8 prefix bytes a record
        // reaches 7286, which still fits the staging area.
        return false;
    }
    // Bit 0 is left out of the comparison: for a computed CRC of 0x5A both 0x5A and 0x5B are
    // accepted.
    return ((L3Crc8(bb, 9) ^ bb[9]) & 0xFE) == 0;
}

// A failed allocation leaves m_input null instead of throwing; GetWriteSpace then offers no room
// and NextFrame keeps asking for input.
L3FrameParser::L3FrameParser() : m_input(new (std::nothrow) uint8_t[kInputSize]) {}

void L3FrameParser::Reset()
{
    m_staged = 0;
    m_read = 0;
    m_fill = 0;
    m_handedOut = 0;
    m_framePadding = 0;
}

void L3FrameParser::GetWriteSpace(uint8_t** ptr, size_t* bytes)
{
    if (!m_input) {
        *ptr = nullptr;
        *bytes = 0;
        return;
    }
    // Rewinding needs an empty buffer. A frame handed out in place counts as unread until
    // FrameDone, so its bytes cannot be written over meanwhile.
    if (m_read == m_fill)
        m_read = m_fill = 0;
    *ptr = m_input.get() + m_fill;
    *bytes = kInputSize - m_fill;
}

void L3FrameParser::CommitWritten(size_t bytes)
{
    m_fill += std::min(bytes, kInputSize - m_fill);
}

void L3FrameParser::TakeInput(size_t n)
{
    m_read += n;
    if (m_read == m_fill)
        m_read = m_fill = 0;
}

// Gives n contiguous bytes without consuming them, or null when there are too few. Staged bytes
// are served first and topped up from the input: with 10 bytes unread and 22 wanted, the 10 are
// staged and 12 more join them after the next refill. n must not exceed the staging area.
const uint8_t* L3FrameParser::GetBytes(size_t n)
{
    const size_t unread = m_fill - m_read;
    if (m_staged > 0) {
        if (m_staged < n) {
            const size_t take = std::min(n - m_staged, unread);
            std::memcpy(m_staging + m_staged, m_input.get() + m_read, take);
            m_staged += take;
            TakeInput(take);
        }
        m_handedFromStaging = true;
        return m_staged >= n ? m_staging : nullptr;
    }
    if (unread >= n) {
        m_handedFromStaging = false;
        return m_input.get() + m_read;
    }
    std::memcpy(m_staging, m_input.get() + m_read, unread);
    m_staged = unread;
    m_read = m_fill = 0;
    return nullptr;
}

KVAPI_RESULT L3FrameParser::NextFrame(const uint8_t** frame, size_t* length)
{
    m_handedOut = 0;
    *frame = nullptr;
    *length = 0;
    if (!m_input)
        return KVAPI_OK;
    const size_t headerBytes = static_cast<size_t>(m_h) + kL3FixedBytes;
    const uint8_t* p = GetBytes(headerBytes);
    if (!p)
        return KVAPI_OK;
    if (!L3IsValidHeader(p, m_h))
        return KVAPI_E_OUT_OF_SYNC;
    const uint8_t* l3 = p + m_h;
    const size_t c = (static_cast<size_t>(L3Dfl(l3)) + 7) / 8;
    size_t len = headerBytes + c;
    int padding = 0;
    // A frame with an empty data field has no padding. Otherwise the record is filled up to Kbch:
    // with Kbch 2676 and a data field of 2500 bytes the padding is 2676 - 2510 = 166, and 4 + 2676
    // bytes follow the prefix.
    if (m_padding && c > 0) {
        const L3Signalling s = L3DecodeSignalling(l3[1]);
        if (s.kbchBytes > 0 && static_cast<size_t>(s.kbchBytes) > c + 10) {
            padding = s.kbchBytes - static_cast<int>(c + 10);
            len = static_cast<size_t>(m_h) + 4 + static_cast<size_t>(s.kbchBytes);
        }
    }
    // This may move the record from the input into the staging area, so l3 and the old p are stale
    // from here on. With too little data the next call starts over at the header.
    p = GetBytes(len);
    if (!p)
        return KVAPI_OK;
    m_framePadding = padding;
    m_handedOut = len;
    *frame = p;
    *length = len;
    return KVAPI_OK;
}

void L3FrameParser::FrameDone()
{
    if (m_handedOut == 0)
        return;
    // Staging may hold more than this record, for example after Resync found a short frame within
    // a longer staged one, so the rest moves to the front.
    if (m_handedFromStaging) {
        m_staged -= m_handedOut;
        std::memmove(m_staging, m_staging + m_handedOut, m_staged);
    } else {
        TakeInput(m_handedOut);
    }
    m_handedOut = 0;
}

bool L3FrameParser::Resync()
{
    m_handedOut = 0;
    if (!m_input)
        return false;
    const size_t headerBytes = static_cast<size_t>(m_h) + kL3FixedBytes;
    if (m_staged > 0) {
        // Look across the seam between staged bytes and fresh input, leaving the input as
        // is. Positions whose header is not complete yet stay staged for the next call, so
        // a source that delivers in small pieces still finds its way back.
        const size_t extra = std::min(m_fill - m_read, headerBytes);
        // At most 22 bytes are added, which the 32 spare bytes behind the staging area hold even
        // when it is full.
        std::memcpy(m_staging + m_staged, m_input.get() + m_read, extra);
        const size_t total = m_staged + extra;
        size_t j = 0;
        for (; j < m_staged && j + headerBytes <= total; ++j) {
            if (L3IsValidHeader(m_staging + j, m_h)) {
                // The borrowed bytes are not counted in: they are still unread in the input, and
                // GetBytes fetches them from there.
                m_staged -= j;
                std::memmove(m_staging, m_staging + j, m_staged);
                return true;
            }
        }
        // If a whole header's worth was borrowed, each staged position has been tested and 0 is
        // left. Anything kept means that the input holds less than one header.
        m_staged -= j;
        std::memmove(m_staging, m_staging + j, m_staged);
    }
    if (m_staged == 0) {
        while (m_fill - m_read >= headerBytes) {
            if (L3IsValidHeader(m_input.get() + m_read, m_h))
                return true;
            ++m_read;
        }
    }
    // What is left cannot hold a whole header yet: keep it for the next call.
    const size_t unread = std::min(m_fill - m_read, kStagingSize - m_staged);
    std::memcpy(m_staging + m_staged, m_input.get() + m_read, unread);
    m_staged += unread;
    m_read = m_fill = 0;
    return false;
}

L3DummyEstimate L3DummyFrameEstimator::Estimate(const uint8_t* l3, uint32_t t, bool firstFrame)
{
    L3DummyEstimate e{0, static_cast<uint8_t>(m_prevCounter + 1), 0, 0};
    // The signed 32-bit difference carries over a wrap of the tick count; gaps up to about 39
    // seconds are told from steps backwards.
    const double dt = static_cast<int32_t>(t - m_prevTime) / kTicksPerSecond;
    const uint32_t prevTime = m_prevTime;
    const uint8_t prevCounter = m_prevCounter;
    m_prevTime = t;
    m_prevCounter = l3[3];
    if (dt < 0 || firstFrame) {
        m_count = 0;
        m_newest = -1;
        return e;
    }
    const int symbols = L3PlFrameSymbols(l3[1]);
    if (symbols < 0)
        return e;
    double rate = 27500000.0;
    if (m_count > 0) {
        double sum = 0;
        for (int i = 0; i < m_count; ++i)
            sum += m_history[i];
        rate = std::floor(sum / m_count);
    }
    const double td = kDummySymbols / rate;
    // Missing frames modulo 256: counters 5 then 6 give 0, 5 then 9 give 3.
    const int k = static_cast<uint8_t>(l3[3] - prevCounter - 1);
    // The time gap supplies the multiple of 256 that the counter cannot show: the result is the
    // number nearest to the time-based guess that agrees with k. A guess of 270 with k = 10 gives
    // floor(388 / 256) = 1 and so 266; a guess of 0 with k = 255, a repeated counter, gives -1.
    e.count = 256 * static_cast<int>(std::floor(((dt - symbols / rate) / td - k + 128) / 256)) + k;
    const double covered = symbols + static_cast<double>(kDummySymbols) * e.count;
    if (dt > 0 && covered > 0) {
        m_newest = (m_newest + 1) % kHistory;
        m_history[m_newest] = std::min(covered / dt, 100000000.0);
        if (m_count < kHistory)
            ++m_count;
    }
    e.step = static_cast<uint32_t>(td * kTicksPerSecond);
    e.firstTime = prevTime + e.step;
    return e;
}

void L3TsExtractor::Deliver(const uint8_t* packet, int upl, bool npd, uint32_t time, Sink sink, void* context,
                            Counts& counts)
{
    // The last byte of the packet counts the null packets deleted ahead of it, so they go out
    // first, with the same time.
    if (npd) {
        static constexpr uint8_t kNull[188] = {0x47, 0x1F, 0xFF, 0x10};
        for (int i = 0; i < packet[upl - 1]; ++i)
            sink(context, kNull, time);
        counts.nullPackets += packet[upl - 1];
    }
    sink(context, packet, time);
    ++counts.packets;
}

L3TsExtractor::Counts L3TsExtractor::Extract(const uint8_t* l3, size_t usable, bool npd, bool issyi, uint32_t time,
                                             bool firstFrame, Sink sink, void* context)
{
    Counts counts{0, 0};
    // Cleared up front: an early return below also gives up the previous frame's piece, whose
    // continuation would be lost.
    const int partial = m_partial;
    m_partial = 0;
    if (usable < kL3FixedBytes)
        return counts;
    const int syncd = L3Syncd(l3);
    if (syncd == 0xFFFF)
        return counts;
    const int upl = L3Upl(l3) / 8;
    // 188 bytes, plus 2 or 3 for ISSY, plus 1 for the count of deleted packets: at most 192, the
    // size of m_packet.
    const bool uplOk = npd ? (issyi ? (upl == 191 || upl == 192) : upl == 189)
                           : (issyi ? (upl == 190 || upl == 191) : upl == 188);
    if (!uplOk)
        return counts;
    const uint8_t* df = l3 + kL3FixedBytes;
    const size_t dfBytes = usable - kL3FixedBytes;
    const size_t s = static_cast<size_t>(syncd) / 8;
    // A start beyond the data field cannot be placed: nothing of this frame is trusted.
    if (s > dfBytes)
        return counts;
    const uint8_t sync = l3[10];
    // The piece kept and the s bytes before the first start must add up to exactly one packet. The
    // test on s guards the read of df[s]: the CRC of a packet stands in place of the next one's
    // sync byte.
    if (!firstFrame && partial > 0 && static_cast<size_t>(partial) + s == static_cast<size_t>(upl) && s < dfBytes) {
        std::memcpy(m_packet + partial, df, s);
        if (L3Crc8(m_packet + 1, upl - 1) == df[s])
            Deliver(m_packet, upl, npd, time, sink, context, counts);
    }
    size_t pos = s;
    // The comparison is strict because p[upl], the first byte of the next packet, holds this one's
    // CRC. After a mismatch the next packet is still tried.
    for (; pos + upl < dfBytes; pos += upl) {
        const uint8_t* p = df + pos;
        if (L3Crc8(p + 1, upl - 1) != p[upl])
            continue;
        std::memcpy(m_packet, p, upl);
        m_packet[0] = sync;
        Deliver(m_packet, upl, npd, time, sink, context, counts);
    }
    // A packet that ends exactly with the data field is kept too, as its CRC opens the next one.
    // For upl 188, s 20 and 400 data bytes, packets start at 20 and 208, 4 bytes remain, and the
    // next frame must have s = 184.
    if (pos < dfBytes) {
        m_partial = static_cast<int>(dfBytes - pos);
        std::memcpy(m_packet, df + pos, m_partial);
        m_packet[0] = sync;
    }
    return counts;
}

} // namespace Kvapi
