#include "Channel/Sdi/HdChannelUsbMx.h"

#include <algorithm>
#include <mutex>

#include "KvFrameBufTrPars.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

namespace {

int UsbMxBitsOfFormat(int format)
{
    switch (format) {
    case 32: return 8;
    case 64:
    case 256: return 10;
    case 128: return 16;
    default: return 0;
    }
}

// The bits are cut to whole bytes, then rounded up to a multiple of 32: 100 symbols of 16 bits are
// 200 bytes and give 224. An unknown format counts 0 bits and gives size 0.
int UsbMxRound32(int64_t symbols, int bits)
{
    return int((symbols * bits / 8 + 31) / 32 * 32);
}

// Symbols into a buffer of 16-bit words, counted whether or not they fit.
class UsbMxOut
{
public:
    UsbMxOut(uint8_t* buffer, int bytes) : m_Out(reinterpret_cast<uint16_t*>(buffer)), m_Room(bytes / 2) {}
    void Put(uint16_t v)
    {
        // With no room nothing is stored but the count still grows, which lets the first pass of
        // ReadAncArea run on null buffers.
        if (m_Count < m_Room)
            m_Out[m_Count] = v;
        ++m_Count;
    }
    void Put(std::initializer_list<uint16_t> words)
    {
        for (uint16_t w : words)
            Put(w);
    }
    int Count() const { return m_Count; }

private:
    uint16_t* m_Out;
    int m_Room;
    int m_Count = 0;
};

} // namespace

KVAPI_RESULT HdChannelUsbMx::CheckReadKind(bool lines, int kind, int format) const
{
    if (lines) {
        // The kind is tested before the format, so a slot of another kind gives
        // KVAPI_E_UNSUP_FORMAT whatever format was asked for.
        if (kind != 2)
            return KVAPI_E_UNSUP_FORMAT;
        return format == 64 ? KVAPI_OK : KVAPI_E_INVALID_ARG;
    }
    return kind >= 3 && kind <= 10 ? KVAPI_OK : KVAPI_E_UNSUP_FORMAT;
}

KVAPI_RESULT HdChannelUsbMx::GetAncAreaSize(KvFrameBufTrParsAnc2& pars, int* size)
{
    const MxFramePropsSdi& p = GetProps();
    const int width = pars.m_AncArea == 2 ? p.GetNumSymsHanc(true) : p.GetNumSymsVideo();
    int64_t symbols = int64_t(width) * pars.m_NumLines;
    // Room for the closing 0x3FF words, four per stream. One split line of width 560 needs (560 +
    // 8) / 2 = 284 symbols in each stream, at 16 bits 568 bytes, rounded up to 576.
    if (pars.m_Flag != 0)
        symbols += pars.m_Flag2 != 0 ? 8 : 4;
    const int bits = UsbMxBitsOfFormat(pars.m_DataFormat);
    if (pars.m_Flag2 != 0) {
        *size = UsbMxRound32(symbols / 2, bits);
        pars.m_BufSize2 = *size;
    } else {
        *size = UsbMxRound32(symbols, bits);
        pars.m_BufSize2 = 0;
    }
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsbMx::ReadAncArea(KvFrameBufTrParsAnc2& pars, int)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    const bool split = pars.m_Flag2 != 0;
    if (pars.m_Buffer == nullptr || (split && pars.m_Buffer2 == nullptr))
        return KVAPI_E_INVALID_BUF;
    if (split && pars.m_BufSize2 != pars.m_BufSize)
        return KVAPI_E_INTERNAL;
    UsbFrameSlot* slot = nullptr;
    std::unique_lock<std::mutex> hold;
    if (const KVAPI_RESULT r = LockValidSlot(pars.m_Frame, hold, &slot); r != KVAPI_OK)
        return r;
    const MxFramePropsSdi& p = GetProps();
    // HD must be read as two streams and SD as one, because the raw words of HD lie in separate Y
    // and C arrays.
    if (split != p.IsHd())
        return KVAPI_E_INVALID_BUF;
    const bool hanc = pars.m_AncArea == 2;
    // Timing references go with the horizontal area: they must be asked for there and must not be
    // for the vertical one.
    if ((pars.m_Flag != 0) != hanc)
        return KVAPI_E_NOT_SUPPORTED;
    const int first = pars.m_StartLine, n = pars.m_NumLines;
    if (first < 1 || n < 0 || int64_t(first) + n - 1 > p.GetNumLines())
        return KVAPI_E_INVALID_LINE;
    const auto& pos = slot->m_RawPos;
    const auto& raw = slot->m_RawAnc;
    const int active = p.GetNumSymsVideo();
    // A slot of a kind without ANC has no words: every line is empty.
    const bool hasWords = !raw[0].empty();
    auto words = [&](int line, int k, uint32_t* from) -> uint32_t {
        if (!hasWords) {
            *from = 0;
            return 0;
        }
        *from = pos[size_t(line) - 1][size_t(k)];
        // Entry line - 1 is where the words of the line begin and entry line where they end: ends
        // of 120 and 150 give 30 words from index 120.
        return pos[size_t(line)][size_t(k)] - *from;
    };
    const int base = hanc ? 0 : 2;
    // Two passes: the first counts what the read writes, the second writes it.
    for (int pass = 0; pass < 2; ++pass) {
        UsbMxOut y(pass ? pars.m_Buffer : nullptr, pass ? pars.m_BufSize : 0);
        UsbMxOut c(pass && split ? pars.m_Buffer2 : nullptr, pass && split ? pars.m_BufSize2 : 0);
        for (int line = first; line < first + n; ++line) {
            const uint16_t xe = uint16_t(p.GetXyzWord(line, true));
            const uint16_t xs = uint16_t(p.GetXyzWord(line, false));
            uint32_t yFrom = 0, cFrom = 0;
            const uint32_t yn = words(line, base, &yFrom);
            const uint32_t cn = split ? words(line, base + 1, &cFrom) : 0;
            if (!split) {
                if (hanc)
                    y.Put({0x3FF, 0x000, 0x000, xe});
                for (uint32_t i = 0; i < yn; ++i)
                    y.Put(raw[size_t(base)][yFrom + i]);
                if (hanc)
                    y.Put({0x3FF, 0x000, 0x000, xs});
                else
                    for (int i = int(yn); i < active; ++i)
                        y.Put((i & 1) ? 0x040 : 0x200);
                continue;
            }
            // Y and C must stay the same length, so in the horizontal area the shorter one is
            // padded to the longer, and in the vertical area both fill half the active width.
            const uint32_t len = hanc ? std::max(yn, cn) : uint32_t(active / 2);
            const auto ln0 = uint16_t(((line & 0x7F) << 2) | ((line & 0x40) == 0 ? 0x200 : 0));
            const auto ln1 = uint16_t((((line >> 7) & 0xF) << 2) | 0x200);
            for (int s = 0; s < 2; ++s) {
                UsbMxOut& o = s == 0 ? y : c;
                const uint32_t from = s == 0 ? yFrom : cFrom;
                const uint32_t cnt = std::min(s == 0 ? yn : cn, len);
                if (hanc)
                    o.Put({0x3FF, 0x000, 0x000, xe, ln0, ln1, 0x100, 0x100});
                for (uint32_t i = 0; i < cnt; ++i)
                    o.Put(raw[size_t(base + s)][from + i]);
                for (uint32_t i = cnt; i < len; ++i)
                    o.Put(s == 0 ? 0x040 : 0x200);
                if (hanc)
                    o.Put({0x3FF, 0x000, 0x000, xs});
            }
        }
        if (hanc) {
            y.Put({0x3FF, 0x3FF, 0x3FF, 0x3FF});
            if (split)
                c.Put({0x3FF, 0x3FF, 0x3FF, 0x3FF});
        }
        if (pass == 0) {
            // Tested before anything is written, so a short buffer comes back untouched. The slot
            // stays locked over both passes, which keeps the counts true for the second.
            if (y.Count() * 2 > pars.m_BufSize || (split && c.Count() * 2 > pars.m_BufSize2))
                return KVAPI_E_BUF_TOO_SMALL;
            continue;
        }
        pars.m_BufSize = y.Count() * 2;
        if (split)
            pars.m_BufSize2 = c.Count() * 2;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
