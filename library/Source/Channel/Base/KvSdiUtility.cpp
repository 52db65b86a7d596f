#include "Channel/Base/KvSdiUtility.h"

#include "Channel/Sdi/KvSdiSymbolPtr.h"

namespace Kvapi {

namespace {

struct SdLayout
{
    int m_Lines, m_SymsPerLine, m_Sav;
};

constexpr SdLayout k525{525, 1716, 272};
constexpr SdLayout k625{625, 1728, 284};
constexpr int kActiveSyms = 1444;

int BitsOf(uint32_t format)
{
    if (format & KV_SDI_8B)
        return 8;
    return (format & KV_SDI_16B) ? 16 : 10;
}

// The buffer is only read; the cursor's interface takes a writable pointer.
KvSdiSymbolPtr Cursor(const uint8_t* buffer, int symbols, int bits)
{
    return KvSdiSymbolPtr(const_cast<uint8_t*>(buffer), 0, symbols, bits);
}

} // namespace

int KvSdiFrameBytes(uint32_t format)
{
    const bool is625 = (format & KV_SDI_625) != 0;
    if (!is625 && (format & KV_SDI_525) == 0)
        return 0;
    const SdLayout& l = is625 ? k625 : k525;
    const int64_t symbols = (format & KV_SDI_ACTVID) ? int64_t(is625 ? 576 : 487) * kActiveSyms
                                                     : int64_t(l.m_Lines) * l.m_SymsPerLine;
    const int64_t bits = symbols * BitsOf(format);
    return int((bits + 31) / 32 * 4);
}

bool KvSdiUtility::ReadTrs(const KvSdiSymbolPtr& c, uint32_t format, uint16_t* status)
{
    const bool cursor8 = c.m_BitsPerSymbol == 8;
    if (format & KV_SDI_8B) {
        if (c.ReadSymbol(0) != 0xFF || c.ReadSymbol(1) != 0 || c.ReadSymbol(2) != 0)
            return false;
    } else if (format & (KV_SDI_10B | KV_SDI_16B)) {
        if (cursor8 || c.ReadSymbol(0) != 0x3FF || c.ReadSymbol(1) != 0 || c.ReadSymbol(2) != 0)
            return false;
    }
    uint16_t s = c.ReadSymbol(3);
    if (format & KV_SDI_8B)
        s = uint16_t(s * 4);
    *status = s;
    return true;
}

KVAPI_RESULT KvSdiUtility::ValidateFrame(const uint8_t* buffer, int64_t size,
                                         uint32_t format) const
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    const int frameBytes = KvSdiFrameBytes(format);
    if (frameBytes == 0 || size < frameBytes)
        return KVAPI_E_INVALID_SIZE;
    // An 8-bit format with a wider sample bit never passes.
    if ((format & KV_SDI_8B) && (format & (KV_SDI_10B | KV_SDI_16B)))
        return KVAPI_E_OUT_OF_SYNC;
    const int bits = BitsOf(format);
    const SdLayout& l = (format & KV_SDI_625) ? k625 : k525;
    const int preamble = bits == 8 ? 0xFF : 0x3FF;
    if (format & KV_SDI_ACTVID) {
        const KvSdiSymbolPtr c = Cursor(buffer, 3, bits);
        return c.ReadSymbol(0) == preamble && c.ReadSymbol(1) == 0 && c.ReadSymbol(2) == 0
                   ? KVAPI_OK
                   : KVAPI_E_OUT_OF_SYNC;
    }
    KvSdiSymbolPtr c = Cursor(buffer, l.m_Lines * l.m_SymsPerLine, bits);
    uint16_t status = 0;
    auto at = [&](int pos, uint16_t mask, uint16_t want) {
        c.m_Position = pos;
        return ReadTrs(c, format, &status) && (status & mask) == want;
    };
    const int lastLine = (l.m_Lines - 1) * l.m_SymsPerLine;
    const bool ok = at(0, 0x140, 0x040) && at(l.m_Sav, 0x1C0, 0x080) &&
                    at(lastLine, 0x140, 0x140) && at(lastLine + l.m_Sav, 0x1C0, 0x180);
    return ok ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
}

namespace {

// The symbol i of a line starting at symbol `start`, scaled to 10 bits.
uint16_t Symbol10(const uint8_t* buffer, int64_t start, int i, int bits, bool networkOrder)
{
    const int64_t k = start + i;
    if (bits == 8)
        return uint16_t(buffer[k] << 2);
    if (bits == 16)
        return uint16_t((buffer[2 * k] | (buffer[2 * k + 1] << 8)) & 0x3FF);
    const int64_t bit = 10 * k;
    const uint8_t* p = buffer + bit / 8;
    if (networkOrder)
        return uint16_t((((p[0] << 8) | p[1]) >> (6 - bit % 8)) & 0x3FF);
    return uint16_t((((p[1] << 8) | p[0]) >> (bit % 8)) & 0x3FF);
}

} // namespace

KVAPI_RESULT ValidateSdiFrameForStandard(const uint8_t* buffer, int64_t size,
                                         const KvVideoStandard& standard, uint32_t format)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    KvVidStdInfo info{};
    if (KvapiFailed(KvapiGetVidStdInfo(standard, &info)) || info.m_NumLines <= 0)
        return KVAPI_E_INVALID_ARG;
    const int bits = (format & KV_SDI_16B) ? 16 : (format & (KV_SDI_10B | KV_SDI_10B_NBO)) ? 10 : 8;
    const bool nbo = (format & KV_SDI_10B_NBO) != 0;
    const int64_t symbols = int64_t(info.m_NumSymsPerLine) * info.m_NumLines;
    // Only the first twelve symbols of the first and last lines are read.
    if (size < (symbols * bits + 7) / 8)
        return KVAPI_E_BUF_TOO_SMALL;
    const int64_t last = int64_t(info.m_NumLines - 1) * info.m_NumSymsPerLine;
    auto sym = [&](int64_t start, int i) {
        return uint16_t(Symbol10(buffer, start, i, bits, nbo) & 0x3FC);
    };
    if (!info.m_IsHd) {
        auto trs = [&](int64_t start, uint16_t xyz) {
            return sym(start, 0) == 0x3FC && sym(start, 1) == 0 && sym(start, 2) == 0 &&
                   sym(start, 3) == xyz;
        };
        return trs(0, 0x2D8) && trs(last, 0x3C4) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
    }
    // Two interleaved streams; line numbers in LN0 (bits 2-8) and LN1 (bits 2-5).
    auto lineOk = [&](int64_t start, int want) {
        if (sym(start, 0) != 0x3FC || sym(start, 1) != 0x3FC)
            return false;
        for (int i = 2; i < 6; ++i)
            if (Symbol10(buffer, start, i, bits, nbo) != 0)
                return false;
        for (int s = 0; s < 2; ++s) {
            const int ln0 = (Symbol10(buffer, start, 8 + s, bits, nbo) >> 2) & 0x7F;
            const int ln1 = (Symbol10(buffer, start, 10 + s, bits, nbo) >> 2) & 0xF;
            if ((ln0 | (ln1 << 7)) != want)
                return false;
        }
        return true;
    };
    return lineOk(0, 1) && lineOk(last, info.m_NumLines) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
}

} // namespace Kvapi
