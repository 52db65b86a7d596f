/*
 * Encodes packet bytes into 16-bit 8b/10b symbols by table look-up and places commas so that
 * packets leave at the set rate. SetTxMode must come before SetTsRate, which needs the output
 * packet size, and Restart before Encode, which produces nothing until then. Encode passes a
 * cursor over both buffers to one of three loops: bytes spread evenly, packets sent in one piece,
 * or packets sent at their time stamps. Each loop keeps its place in the members, so running out
 * of input or output only pauses it, and the disparity carries on from symbol to symbol.
 */
#include "Channel/Asi/AsiSymbolEncoder.h"

#include <algorithm>

namespace Kvapi {

namespace {

constexpr uint8_t kAsiSyncByte = 0x47;

// A packet takes in bytes from the input and sends copy of them. The other in - copy bytes are
// dropped, and out - copy zero bytes are added on the line.
struct AsiPacketSizes
{
    int in;
    int out;
    int copy;
};

bool AsiSizesOfMode(int packetMode, AsiPacketSizes& sizes)
{
    switch (packetMode) {
    case 17: sizes = {188, 188, 188}; return true;
    case 19: sizes = {204, 204, 204}; return true;
    // 188 in and 204 out: 16 zero bytes follow each packet. Mode 21 is the reverse and drops the
    // last 16 of 204 bytes.
    case 20: sizes = {188, 204, 188}; return true;
    case 21: sizes = {204, 188, 188}; return true;
    case 23: sizes = {188, 188, 188}; return true;
    default: return false;
    }
}

} // namespace

KVAPI_RESULT AsiSymbolEncoder::SetTxMode(int mode)
{
    const int packetMode = mode & 0x1F;
    if (packetMode == 24)
        return KVAPI_E_NOT_IMPLEMENTED;
    AsiPacketSizes sizes{};
    if (!AsiSizesOfMode(packetMode, sizes))
        return KVAPI_E_INVALID_ARG;

    // Taken before any member changes, because SetTsRate below works on the new output size. For
    // example, 210,000,000 bit/s fits 188-byte packets (39.48e9 units) but not 204-byte ones
    // (42.84e9 of the 40.608e9 available).
    const AsiSymbolEncoder before = *this;
    m_inPacketSize = sizes.in;
    m_outPacketSize = sizes.out;
    m_copySize = sizes.copy;
    m_raw = packetMode == 23;
    m_burst = (mode & 0x20) != 0;
    m_timeStamped = (mode & 0x40) != 0;
    if (m_running) {
        // The pacing depends on the output size; a size the rate does not fit keeps the old mode.
        if (auto r = SetTsRate(m_rate); r != KVAPI_OK) {
            *this = before;
            return r;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSymbolEncoder::SetTsRate(const KvFraction& bps)
{
    KvFraction rate = bps;
    rate.LimitPrecision(32);
    // The size is -1 until a mode has been set, so a rate given first is refused.
    if (m_outPacketSize <= 0)
        return KVAPI_E_INVALID_RATE;
    // Units gained per symbol slot. At 10,000,000 bit/s and 188 bytes this is 1,880,000,000, and a
    // byte costs about 40,608,000,000, so one slot in about 21.6 carries data. A gain above
    // kLineUnits would need more than one byte per slot.
    const int64_t s = (rate * KvFraction(m_outPacketSize)).Round();
    if (s < 1 || s > kLineUnits)
        return KVAPI_E_INVALID_RATE;

    m_increment = s;
    if (m_raw) {
        m_leadingCommas = 0;
        m_decrement = kLineUnits;
    } else {
        // Line time for the commas before each packet, while the data still fit.
        m_leadingCommas = 2;
        // The leading commas are not counted by the pacing loops, so their line time comes off the
        // cost of a byte instead. With 188-byte packets two commas fit up to about 213.7 Mbit/s
        // and one up to about 214.9 Mbit/s.
        m_decrement = kLineUnits - (rate * KvFraction(2)).Round();
        if (m_decrement < s) {
            m_leadingCommas = 1;
            m_decrement = kLineUnits - rate.Round();
            if (m_decrement < s)
                m_leadingCommas = 0;
        }
    }
    m_rate = rate.Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT AsiSymbolEncoder::Restart()
{
    m_syncLost = m_syncLostLatched = false;
    if (!m_timeStamped) {
        // The mode may have changed since the rate was set, so the pacing is worked out again for
        // the present output size. Time-stamped mode takes its timing from the stamps and starts
        // without a rate.
        if (auto r = SetTsRate(m_rate); r != KVAPI_OK)
            return r;
    }
    m_disparity = 1;
    m_accumulator = 0;
    m_packetPos = 0;
    m_commasEmitted = 0;
    m_skipCount = 0;
    // State 0 makes EncodeTimeStamped empty its queue and take the clock from the first stamp.
    m_tsState = 0;
    m_running = true;
    return KVAPI_OK;
}

uint16_t AsiSymbolEncoder::EmitComma()
{
    const AsiSymbolEntry& e = kAsiSymbolTable[m_disparity & 1];
    m_disparity = e.disparity;
    return e.symbol;
}

// Needs room for one symbol; the callers bound their loops by outLeft.
inline void AsiSymbolEncoder::EmitData(Cursor& c, uint8_t byte)
{
    const AsiSymbolEntry& e = kAsiSymbolTable[AsiDataIndex(byte, m_disparity)];
    *c.out++ = e.symbol;
    --c.outLeft;
    m_disparity = e.disparity;
}

// Needs n no larger than outLeft and a disparity of 0 or 1. An even run leaves the disparity as it
// was, an odd one flips it: five commas from disparity 0 use the forms 0, 1, 0, 1, 0 and leave 1.
void AsiSymbolEncoder::EmitCommas(Cursor& c, int64_t n)
{
    // K28.5 alternates between its two forms, so runs go two at a time.
    const uint16_t first = kAsiSymbolTable[m_disparity].symbol;
    const uint16_t second = kAsiSymbolTable[1 - m_disparity].symbol;
    int64_t k = 0;
    for (; k + 1 < n; k += 2) {
        c.out[0] = first;
        c.out[1] = second;
        c.out += 2;
    }
    if (k < n) {
        *c.out++ = first;
        m_disparity = 1 - m_disparity;
    }
    c.outLeft -= static_cast<int>(n);
}

bool AsiSymbolEncoder::PacketStart(Cursor& c)
{
    // The bytes to drop may arrive over several calls, so the rest stays in m_skipCount.
    if (m_skipCount > 0) {
        const int k = std::min(m_skipCount, c.inLeft);
        c.in += k;
        c.inLeft -= k;
        m_skipCount -= k;
        if (m_skipCount > 0)
            return false;
    }
    if (c.inLeft == 0)
        return false;
    if (*c.in == kAsiSyncByte) {
        m_syncLost = false;
    } else {
        m_syncLost = m_syncLostLatched = true;
        // Bytes ahead of the next sync byte are consumed without being sent. If there is none, the
        // whole input goes and the search resumes with the next call.
        const auto* sync = std::find(c.in, c.in + c.inLeft, kAsiSyncByte);
        c.inLeft -= static_cast<int>(sync - c.in);
        c.in = sync;
        if (c.inLeft == 0)
            return false;
    }
    // m_commasEmitted holds the commas already sent when the output filled up, so a repeated call
    // adds just the missing ones.
    if (m_commasEmitted < m_leadingCommas) {
        const int n = std::min(m_leadingCommas - m_commasEmitted, c.outLeft);
        EmitCommas(c, n);
        m_commasEmitted += n;
        if (m_commasEmitted < m_leadingCommas)
            return false;
    }
    return c.outLeft > 0;
}

void AsiSymbolEncoder::EndPacket()
{
    m_packetPos = 0;
    m_commasEmitted = 0;
    m_skipCount = m_inPacketSize - m_copySize;
}

// Each slot adds s to the accumulator; a negative result sends a comma, otherwise a byte goes out
// and t is taken off. With s = 3, t = 10 and a start at 0, data fall in slots 1, 4, 7, 10, 14, 17
// and 20, which settles at three in ten. The remainder is kept in m_accumulator, so the rate does
// not drift between calls.
int AsiSymbolEncoder::PacedRun(Cursor& c, const uint8_t* data, int step, int count)
{
    // One table look-up per slot: a stuffing slot takes the comma entry of the disparity,
    // which also gives the disparity after it, so the loop has no branch on the pacing.
    const int64_t s = m_increment;
    const int64_t t = m_decrement;
    int64_t acc = m_accumulator;
    int rd = m_disparity;
    uint16_t* out = c.out;
    uint16_t* const outEnd = c.out + c.outLeft;
    int taken = 0;
    while (out != outEnd && taken < count) {
        acc += s;
        const int stuff = acc < 0;
        const int index = stuff ? rd : AsiDataIndex(data[taken * step], rd);
        const AsiSymbolEntry& e = kAsiSymbolTable[index];
        *out++ = e.symbol;
        rd = e.disparity;
        acc -= stuff ? 0 : t;
        taken += 1 - stuff;
    }
    m_accumulator = acc;
    m_disparity = rd;
    c.outLeft -= static_cast<int>(out - c.out);
    c.out = out;
    return taken;
}

void AsiSymbolEncoder::EncodeBytes(Cursor& c)
{
    static constexpr uint8_t kAsiFillByte = 0;
    while (c.outLeft > 0) {
        if (m_packetPos > 0 && m_packetPos >= m_outPacketSize)
            EndPacket();  // the sizes shrank inside the packet
        if (m_packetPos == 0 && !m_raw && !PacketStart(c))
            return;
        if (m_packetPos < m_copySize) {
            // No stuffing is produced without input, so the owner has to keep the line busy
            // meanwhile.
            if (c.inLeft == 0)
                return;
            const int n = PacedRun(c, c.in, 1, std::min(m_copySize - m_packetPos, c.inLeft));
            c.in += n;
            c.inLeft -= n;
            m_packetPos += n;
        } else {
            // Step 0 reads the same zero byte for each slot, and the padding is paced like data.
            m_packetPos += PacedRun(c, &kAsiFillByte, 0, m_outPacketSize - m_packetPos);
        }
        if (m_packetPos >= m_outPacketSize)
            EndPacket();
    }
}

// Keeps a packet's bytes together and puts the stuffing in front of the next one. A finished
// packet leaves a debt that commas pay off at s each. At 10,000,000 bit/s with 188 bytes the debt
// is 188 x (t - s) = 7,277,104,000,000, or 3871 commas after rounding up. With 2 leading commas
// and 188 bytes that makes 4061 slots against an exact 4060.8, and the surplus shortens a later
// gap.
void AsiSymbolEncoder::EncodeBurst(Cursor& c)
{
    const int64_t s = m_increment;
    while (c.outLeft > 0) {
        if (m_packetPos == 0 && !m_raw && !PacketStart(c))
            return;
        if (m_accumulator < 0) {
            const int64_t need = (-m_accumulator + s - 1) / s;
            const int64_t n = std::min<int64_t>(need, c.outLeft);
            EmitCommas(c, n);
            m_accumulator += n * s;
            if (n < need)
                return;
        }
        if (m_packetPos < m_copySize) {
            const int n = std::min({m_copySize - m_packetPos, c.inLeft, c.outLeft});
            for (int k = 0; k < n; ++k)
                EmitData(c, c.in[k]);
            c.in += n;
            c.inLeft -= n;
            m_packetPos += n;
            m_accumulator += n * s;
            if (m_packetPos < m_copySize)
                return;
        }
        // Negative when a mode change made the output size smaller inside a packet; the clamps
        // below then add nothing.
        const int fill = std::min(m_outPacketSize - m_packetPos, c.outLeft);
        for (int k = 0; k < fill; ++k)
            EmitData(c, 0);
        m_packetPos += std::max(fill, 0);
        m_accumulator += std::max(fill, 0) * s;
        if (m_packetPos < m_outPacketSize)
            return;
        EndPacket();
        m_accumulator -= static_cast<int64_t>(m_outPacketSize) * m_decrement;
    }
}

// Input is a 4-byte stamp before each packet. m_clock advances by 2 per symbol, thus 54,000,000 a
// second, and so also counts output bytes. The states are reset, stamp, sync check, sending and
// skipping; the loop ends where a state lacks input or output.
void AsiSymbolEncoder::EncodeTimeStamped(Cursor& c)
{
    for (;;) {
        switch (m_tsState) {
        case 0:
            m_sentQueue.clear();
            m_firstPacket = true;
            m_packetPos = 0;
            m_tsCollected = 0;
            m_tsState = 1;
            break;
        case 1:
            while (m_tsCollected < 4 && c.inLeft > 0) {
                m_tsBytes[m_tsCollected++] = *c.in++;
                --c.inLeft;
            }
            if (m_tsCollected < 4)
                return;
            m_tsState = 2;
            break;
        case 2: {
            if (c.inLeft == 0)
                return;
            if (*c.in == kAsiSyncByte) {
                m_syncLost = false;
            } else {
                m_syncLost = m_syncLostLatched = true;
                // Slide the stamp window until the byte after it is a sync byte.
                while (c.inLeft > 0 && *c.in != kAsiSyncByte) {
                    m_tsBytes[0] = m_tsBytes[1];
                    m_tsBytes[1] = m_tsBytes[2];
                    m_tsBytes[2] = m_tsBytes[3];
                    m_tsBytes[3] = *c.in++;
                    --c.inLeft;
                }
                if (c.inLeft == 0)
                    return;
            }
            m_packetTime = static_cast<int32_t>(
                static_cast<uint32_t>(m_tsBytes[0]) | static_cast<uint32_t>(m_tsBytes[1]) << 8 |
                static_cast<uint32_t>(m_tsBytes[2]) << 16 | static_cast<uint32_t>(m_tsBytes[3]) << 24);
            if (m_firstPacket) {
                m_clock = static_cast<uint32_t>(m_packetTime);
                m_firstPacket = false;
            }
            m_tsState = 3;
            break;
        }
        case 3: {
            if (m_packetPos == 0) {
                // The signed difference stays right when the 32-bit clock wraps. A packet that is
                // due or late goes out at once.
                const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(m_packetTime) - m_clock);
                if (ahead >= 1) {
                    // Rounded up to whole symbols: 7 ticks ahead takes 4 commas and ends one tick
                    // late.
                    const int64_t need = (static_cast<int64_t>(ahead) + 1) / 2;
                    const int64_t n = std::min<int64_t>(need, c.outLeft);
                    EmitCommas(c, n);
                    m_clock += static_cast<uint32_t>(2 * n);
                    if (n < need)
                        return;
                }
            }
            if (m_packetPos < m_copySize) {
                const int n = std::min({m_copySize - m_packetPos, c.inLeft, c.outLeft});
                for (int k = 0; k < n; ++k)
                    EmitData(c, c.in[k]);
                c.in += n;
                c.inLeft -= n;
                m_packetPos += n;
                m_clock += static_cast<uint32_t>(2 * n);
                if (m_packetPos < m_copySize)
                    return;
            }
            const int fill = std::max(std::min(m_outPacketSize - m_packetPos, c.outLeft), 0);
            for (int k = 0; k < fill; ++k)
                EmitData(c, 0);
            m_packetPos += fill;
            m_clock += static_cast<uint32_t>(2 * fill);
            if (m_packetPos < m_outPacketSize)
                return;
            m_packetPos = 0;
            m_skipCount = m_inPacketSize - m_copySize;
            m_tsCollected = 0;
            if (m_skipCount > 0) {
                m_tsState = 4;
            } else {
                // Records the clock at the end of the packet, which ReleaseSentPackets and the
                // owner compare with what is still queued.
                m_sentQueue.push_back(static_cast<int32_t>(m_clock));
                m_tsState = 1;
            }
            break;
        }
        case 4: {
            const int k = std::min(m_skipCount, c.inLeft);
            c.in += k;
            c.inLeft -= k;
            m_skipCount -= k;
            if (m_skipCount > 0)
                return;
            m_sentQueue.push_back(static_cast<int32_t>(m_clock));
            m_tsState = 1;
            break;
        }
        default:
            m_tsState = 0;
            break;
        }
    }
}

KVAPI_RESULT AsiSymbolEncoder::Encode(const uint8_t* in, int inLength, uint16_t* out, int outBytes,
                                      int& consumed, int& producedBytes)
{
    consumed = 0;
    producedBytes = 0;
    if (!m_running || in == nullptr || out == nullptr || inLength < 0 || outBytes < 2)
        return KVAPI_OK;
    Cursor c{in, inLength, out, outBytes / 2};
    if (m_timeStamped)
        EncodeTimeStamped(c);
    else if (m_burst)
        EncodeBurst(c);
    else
        EncodeBytes(c);
    // Either count can be zero while the other is not: dropped bytes give no symbols, and commas
    // take no input.
    consumed = static_cast<int>(c.in - in);
    producedBytes = static_cast<int>(c.out - out) * 2;
    return KVAPI_OK;
}

// The clock less the queued bytes is the clock value now leaving the buffer. With a clock of 10000
// and 6000 bytes queued, a packet that ended at 4000 is forgotten and one that ended at 4376
// stays.
void AsiSymbolEncoder::ReleaseSentPackets(int queuedBytes)
{
    while (!m_sentQueue.empty() &&
           static_cast<int32_t>(m_clock - static_cast<uint32_t>(queuedBytes) -
                                static_cast<uint32_t>(m_sentQueue.front())) >= 0)
        m_sentQueue.pop_front();
}

} // namespace Kvapi
