/*
 * Sends ASI or SDI through the channel HAL and, for some USB ports, turns raw SD video into
 * compressed frames on the way. SetTxMode checks the mode against the port's standard and
 * capabilities and decides whether the SdiHuffmanWriter is active. While it is, Write feeds the
 * writer, which finds a frame start, fills one frame buffer, converts it and passes the result to
 * the base class Write through its sink. Otherwise data goes straight to the base class.
 */
#include "Channel/Sdi/AsiSdiOutpChannel.h"

#include <algorithm>
#include <cstring>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
constexpr int kHuffUsbCategory = 1;
constexpr int kHuff525Std = 88, kHuff625Std = 89;
constexpr int kHuffCompressedBit = 0x2000;
constexpr int kAsiSdiOutGroupGenlocked = 15;
constexpr int kHuffCandidateStep = 4;  // bytes between frame-start candidates
// Frame-start patterns: the field-1 timing reference, and the one that starts a frame.
constexpr uint16_t kHuffPatternField[4] = {0x3FF, 0x000, 0x000, 0x368};
// In the fourth word bit 8 is F, bit 7 is V and bit 6 is H. This one is an EAV with F 0 and V 1;
// the pattern above is an EAV with F 1 and V 0.
constexpr uint16_t kHuffPatternStart[4] = {0x3FF, 0x000, 0x000, 0x2D8};
} // namespace

KVAPI_RESULT SdiHuffmanWriter::Init(int standard, Sink sink)
{
    Clear();
    m_SymbolBits = 10;
    if (standard == kHuff525Std) {
        m_SourceFormat = 0x51;
        m_TargetFormat = 0x55;
        // Both frame sizes are multiples of four, so frames sent back to back stay on the
        // four-byte candidate grid.
        m_FrameSize = 1126128;
    } else if (standard == kHuff625Std) {
        m_SourceFormat = 0x49;
        m_TargetFormat = 0x4D;
        m_FrameSize = 1350000;
    } else {
        return KVAPI_E_NOT_SUPPORTED;
    }
    m_Frame.assign(size_t(m_FrameSize), 0);
    // Leaves a fifth of headroom for a frame that grows in conversion: 1350000 bytes get a buffer
    // of 1620000.
    m_Compressed.assign(size_t(m_FrameSize + m_FrameSize / 5), 0);
    m_BytesLeftInFrame = m_FrameSize;
    m_Sink = std::move(sink);
    m_Active = true;
    return KVAPI_OK;
}

// The writer stays active and keeps its buffers and sink. Full m_BytesLeftInFrame means that no
// frame is open, so the next Write searches again.
void SdiHuffmanWriter::Reset()
{
    m_BytesLeftInFrame = m_FrameSize;
    m_CarryLength = 0;
    m_TrsState = 0;
}

void SdiHuffmanWriter::Clear()
{
    m_Active = false;
    m_BytesLeftInFrame = m_FrameSize = 0;
    m_CarryLength = 0;
    m_TrsState = 0;
    m_Frame = {};
    m_Compressed = {};
    m_Sink = nullptr;
}

// Unpacks four 10-bit symbols, the first in the lowest bits, and compares them without their two
// low bits. The start pattern is the bytes FF 03 00 00 B6, the field pattern FF 03 00 00 DA.
bool SdiHuffmanWriter::Matches(const uint8_t* bytes, bool fieldPattern) const
{
    const uint16_t* want = fieldPattern ? kHuffPatternField : kHuffPatternStart;
    uint64_t bits = 0;
    for (int i = 0; i < kPatternBytes; ++i)
        bits |= uint64_t(bytes[i]) << (8 * i);
    for (int s = 0; s < 4; ++s) {
        const uint16_t symbol = uint16_t(bits >> (m_SymbolBits * s) & 0x3FF);
        if ((symbol >> 2) != (want[s] >> 2))
            return false;
    }
    return true;
}

// The carry and the new data are searched as one sequence. In state 0 the first candidate may be a
// frame start at once, which suits frames sent back to back. If it is not, state 1 waits for the
// field pattern and state 2 for the start pattern after it. The start pattern repeats on
// successive blanking lines, so a match in mid-stream does not prove the top of a frame.
int SdiHuffmanWriter::FindFrameStart(const uint8_t* data, int n)
{
    const int total = m_CarryLength + n;
    auto byteAt = [&](int i) { return i < m_CarryLength ? m_Carry[i] : data[i - m_CarryLength]; };
    int pos = 0;
    for (; pos + kPatternBytes <= total; pos += kHuffCandidateStep) {
        uint8_t window[kPatternBytes];
        for (int i = 0; i < kPatternBytes; ++i)
            window[i] = byteAt(pos + i);
        bool start = false;
        if (m_TrsState == 1) {
            if (Matches(window, true))
                m_TrsState = 2;
        } else if (Matches(window, false)) {
            start = true;
            m_TrsState = 0;
        } else if (m_TrsState == 0) {
            m_TrsState = 1;
        }
        if (!start)
            continue;
        // Bytes of the pattern still in the carry begin the frame.
        int from = pos - m_CarryLength;
        // With 3 bytes carried and a match at pos 0, from is -3: those 3 bytes open the frame
        // buffer and the frame continues at data[0].
        if (from < 0) {
            const int kept = -from;
            std::memcpy(m_Frame.data(), m_Carry + pos, size_t(kept));
            m_BytesLeftInFrame -= kept;
            from = 0;
        }
        m_CarryLength = 0;
        return from;
    }
    // The tail that may begin a pattern stays for the next call.
    uint8_t tail[32];
    // The loop leaves 1 to 4 bytes, too few for a pattern. With 10 bytes, positions 0 and 4 are
    // tested and 2 bytes are kept, so the four-byte grid carries on across calls.
    const int keep = total - pos;
    for (int i = 0; i < keep; ++i)
        tail[i] = byteAt(pos + i);
    // Goes through tail because byteAt reads m_Carry, which is overwritten here.
    std::memcpy(m_Carry, tail, size_t(keep));
    m_CarryLength = keep;
    return -1;
}

KVAPI_RESULT SdiHuffmanWriter::Write(const uint8_t* data, int n)
{
    KVAPI_RESULT last = KVAPI_OK;
    while (n > 0) {
        // True only between frames; a frame under way takes bytes without looking for a pattern.
        if (m_BytesLeftInFrame == m_FrameSize) {
            const int at = FindFrameStart(data, n);
            if (at < 0)
                break;
            data += at;
            n -= at;
        }
        const int m = std::min(n, m_BytesLeftInFrame);
        std::memcpy(m_Frame.data() + (m_FrameSize - m_BytesLeftInFrame), data, size_t(m));
        m_BytesLeftInFrame -= m;
        data += m;
        n -= m;
        if (m_BytesLeftInFrame > 0)
            continue;
        int inSize = m_FrameSize;
        int capacity = int(m_Compressed.size());
        KVAPI_RESULT r = m_Sdi.ConvertFrameFormat(m_Frame.data(), &inSize, uint32_t(m_SourceFormat),
                                                  m_Compressed.data(), &capacity,
                                                  uint32_t(m_TargetFormat));
        // The conversion has replaced capacity by the size it produced, which is what the sink
        // gets.
        if (KvapiSucceeded(r))
            r = m_Sink(m_Compressed.data(), capacity);
        // A failed frame is dropped and the loop goes on; a later good frame does not clear the
        // error.
        if (KvapiFailed(r))
            last = r;
        m_BytesLeftInFrame = m_FrameSize;
    }
    return last;
}

KVAPI_RESULT AsiSdiOutpChannel::Attach(Device* device)
{
    if (const KVAPI_RESULT r = NonIpOutpChannel::Attach(device); KvapiFailed(r))
        return r;
    // A failed query does not fail the attach; it only means plain KVAPI_OK.
    int failsafe = -1;
    if (KvapiSucceeded(device->GetIoConfigValue(Port(), IOCONFIG_FAILSAFE, &failsafe)) &&
        m_Link.m_Caps.Has(CAP_FAILSAFE) && failsafe == IOCONFIG_TRUE)
        return KVAPI_OK_FAILSAFE;
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiOutpChannel::GetFailsafeAlive(bool* alive)
{
    Device* d = GetDevice();
    return d == nullptr ? KVAPI_E_NOT_ATTACHED : d->GetFailsafeAlive(Port(), alive);
}

KVAPI_RESULT AsiSdiOutpChannel::GetFailsafeConfig(bool* enable, int* timeout)
{
    Device* d = GetDevice();
    return d == nullptr ? KVAPI_E_NOT_ATTACHED : d->GetFailsafeConfig(Port(), enable, timeout);
}

KVAPI_RESULT AsiSdiOutpChannel::SetFailsafeAlive()
{
    Device* d = GetDevice();
    return d == nullptr ? KVAPI_E_NOT_ATTACHED : d->SetFailsafeAlive(Port());
}

KVAPI_RESULT AsiSdiOutpChannel::SetFailsafeConfig(bool enable, int timeout)
{
    Device* d = GetDevice();
    return d == nullptr ? KVAPI_E_NOT_ATTACHED
                        : d->SetFailsafeConfig(Port(), enable ? 1 : 0, timeout);
}

// Adds the bytes waiting in the writer, which reach the hardware only once their frame is
// complete. They are counted at their uncompressed size.
KVAPI_RESULT AsiSdiOutpChannel::GetFifoLoad(int* load)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->GetTxFifoLoad(load); KvapiFailed(r))
        return r;
    *load += m_Writer.HeldBytes();
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiOutpChannel::Reset(int mode)
{
    const KVAPI_RESULT r = NonIpOutpChannel::Reset(mode);
    if (KvapiSucceeded(r) && m_Writer.Active())
        m_Writer.Reset();
    return r;
}

KVAPI_RESULT AsiSdiOutpChannel::SetTxMode(int mode, int stuffing)
{
    // Comes first, so a call that fails later leaves Write passing data through directly.
    m_Writer.Clear();
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KvCaps& caps = m_Link.m_Caps;
    KVAPI_RESULT r;
    if ((mode & 0x10) != 0) {
        if (m_IoStd != IOCONFIG_ASI)
            return KVAPI_E_INVALID_STREAMFMT;
        // Bit 4 is set here, so low is 16..31; 16, 22 and 25 to 31 are refused.
        const int low = mode & 0x1F;
        if (!((low >= 17 && low <= 21) || low == 23 || low == 24))
            return KVAPI_E_INVALID_MODE;
        if ((low == 24 && !caps.Has(CAP_RAWASI)) || ((mode & 0x40) && !caps.Has(CAP_TXONTIME)))
            return KVAPI_E_INVALID_MODE;
        // The rate is read before the mode changes and written back afterwards. If writing it back
        // fails, the new mode is already in force and stored.
        const bool keepRate = m_TsRateSel == IOCONFIG_INTTSRATE;
        int bps = 0;
        if (keepRate) {
            if (const KVAPI_RESULT g = GetTsRateBps(&bps); KvapiFailed(g))
                return g;
        }
        if (r = Hal()->SetTxMode(mode, stuffing); KvapiFailed(r))
            return r;
        m_TxMode = mode;
        if (keepRate)
            r = SetTsRateBps(bps);
        return r;
    }
    if ((mode & 0x1000) == 0)
        return KVAPI_E_INVALID_MODE;
    if (m_IoStd != IOCONFIG_SDI)
        return KVAPI_E_INVALID_STREAMFMT;
    // Bits 8..12 must be exactly 0x1100 or 0x1200: 0x1300 is refused, and so is 0x1140 because of
    // bit 6.
    if (((mode & 0x1F00) != 0x1100 && (mode & 0x1F00) != 0x1200) || (mode & 0x8040) != 0)
        return KVAPI_E_INVALID_MODE;
    int genlocked = -1;
    if (KvapiSucceeded(GetDevice()->GetIoConfigValue(Port(), kAsiSdiOutGroupGenlocked, &genlocked)) &&
        genlocked == IOCONFIG_TRUE) {
        int genRef = -1;
        // The reference is looked up on port 0, not on this port. A genlocked output without one
        // is refused; with one, the caller's stuffing value is replaced by 1.
        if (KvapiFailed(GetDevice()->GetIoConfigValue(0, IOCONFIG_GENREF, &genRef)) ||
            genRef != IOCONFIG_TRUE)
            return KVAPI_E_NO_GENREF;
        stuffing = 1;
    }
    int halMode = mode;
    // A caller that sets the compressed bit supplies compressed data itself, so the writer stays
    // off.
    if (caps.Has(CAP_HUFFMAN) && m_Link.m_Category == kHuffUsbCategory &&
        (mode & kHuffCompressedBit) == 0 &&
        (m_IoStdSub == kHuff525Std || m_IoStdSub == kHuff625Std)) {
        if (const KVAPI_RESULT e = m_Writer.Init(m_IoStdSub,
                                                 [this](const uint8_t* data, int n) {
                                                     // Names the base class because the virtual Write
                                                     // would lead back into the writer.
                                                     return NonIpOutpChannel::Write(data, n);
                                                 });
            KvapiFailed(e))
            return e;
        halMode |= kHuffCompressedBit;
    }
    if (r = Hal()->SetSdiTxMode(halMode, stuffing); KvapiFailed(r)) {
        m_Writer.Clear();
        return r;
    }
    // Stores the mode as requested: for 0x1100 with the writer on, the HAL gets 0x3100 and
    // m_TxMode stays 0x1100.
    m_TxMode = mode;
    return r;
}

KVAPI_RESULT AsiSdiOutpChannel::Write(const uint8_t* buffer, int bytes)
{
    if (m_Writer.Active())
        return m_Writer.Write(buffer, bytes);
    return NonIpOutpChannel::Write(buffer, bytes);
}

} // namespace Kvapi
