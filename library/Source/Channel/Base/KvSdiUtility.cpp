/*
 * Works out the size of SDI frames from a format word, checks them, builds black ones and converts
 * them between layouts. The word picks line count, sample width and layout, and GetSdiFrameSize
 * turns it into the byte count that the SD checks and conversions hold their buffers to.
 * ConvertFrameFormat takes one of three paths: decompress, compress, or repack between 10-bit and
 * 16-bit words. Decompressed output goes through ValidateFrame before success is reported. The
 * first two paths need the codec objects, which exist only when the constructor is told to build
 * the tables.
 */
#include "Channel/Base/KvSdiUtility.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Channel/Sdi/KvSdiCompress.h"
#include "Channel/Sdi/KvSdiDecompress.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Sdi/SdiConvert.h"
#include "Channel/Sdi/SdiSdLines.h"

namespace Kvapi {

namespace {

int BitsOf(uint32_t format)
{
    // The 8-bit flag wins over the 16-bit one, and a format with neither counts as packed 10-bit.
    if (format & KV_SDI_8B)
        return 8;
    return (format & KV_SDI_16B) ? 16 : 10;
}

// The buffer is only read; the cursor's interface takes a writable pointer.
KvSdiSymbolPtr Cursor(const uint8_t* buffer, int symbols, int bits, uint32_t format)
{
    // Byte order matters only to packed 10-bit symbols, so the flag is dropped for the other
    // widths.
    const int flags = (bits == 10 && (format & KV_SDI_10B_NBO)) ? KvSdiSymbolPtr::kNetworkOrder : 0;
    return KvSdiSymbolPtr(const_cast<uint8_t*>(buffer), 0, symbols, bits, 0, flags);
}

// Exactly one line count; 0 otherwise.
const SdiSdLayout* LayoutOf(uint32_t format)
{
    const bool is625 = (format & KV_SDI_625) != 0;
    // The two flags are equal when both or neither are set, and both cases are refused.
    if (is625 == ((format & KV_SDI_525) != 0))
        return nullptr;
    return is625 ? &kSdiLayout625 : &kSdiLayout525;
}

} // namespace

int GetSdiFrameSize(uint32_t format)
{
    const int bits = BitsOf(format);
    const SdiSdLayout* l = LayoutOf(format);
    if (l == nullptr)
        return bits == 16 ? -2 : -1;
    // The product is formed in 64 bits and rounded up to whole 32-bit words. For 525 lines of 1716
    // ten-bit symbols, 9009000 bits need 281532 words, or 1126128 bytes, although the symbols
    // themselves fill only 1126125.
    const int64_t symbols = (format & KV_SDI_ACTVID)
                                ? int64_t(l->m_ActiveLines) * kSdiActiveLineSyms
                                : int64_t(l->m_Lines) * l->m_SymsPerLine;
    return int((symbols * bits + 31) / 32 * 4);
}

int KvSdiFrameBytes(uint32_t format)
{
    const int size = GetSdiFrameSize(format);
    return size < 0 ? 0 : size;
}

KvSdiUtility::KvSdiUtility(bool withoutTables)
{
    // Without tables both pointers stay null, and ConvertFrameFormat tests each one before it uses
    // it.
    if (!withoutTables) {
        m_Compressor = std::make_unique<KvSdiCompress>();
        m_Decompressor = std::make_unique<KvSdiDecompress>();
    }
}

// Defined here because the header only declares the two codec classes, and unique_ptr needs their
// complete types to delete them.
KvSdiUtility::~KvSdiUtility() = default;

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
    // An 8-bit symbol holds the top eight bits of the 10-bit word, so 0xB6 becomes 0x2D8. Callers
    // can then use one set of masks for every width: 0x100 for the field, 0x080 for blanking and
    // 0x040 for EAV.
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
    const int frameBytes = GetSdiFrameSize(format);
    if (frameBytes < 0 || size < frameBytes)
        return KVAPI_E_INVALID_SIZE;
    // An 8-bit format with a wider sample bit never passes.
    if ((format & KV_SDI_8B) && (format & (KV_SDI_10B | KV_SDI_16B)))
        return KVAPI_E_OUT_OF_SYNC;
    const int bits = BitsOf(format);
    // The dereference rests on the size test above: GetSdiFrameSize is negative exactly when
    // LayoutOf returns null.
    const SdiSdLayout& l = *LayoutOf(format);
    const int preamble = bits == 8 ? 0xFF : 0x3FF;
    // For active video only the three preamble symbols at the very start are compared; the status
    // word and the later lines are not read.
    if (format & KV_SDI_ACTVID) {
        const KvSdiSymbolPtr c = Cursor(buffer, 3, bits, format);
        return c.ReadSymbol(0) == preamble && c.ReadSymbol(1) == 0 && c.ReadSymbol(2) == 0
                   ? KVAPI_OK
                   : KVAPI_E_OUT_OF_SYNC;
    }
    KvSdiSymbolPtr c = Cursor(buffer, l.m_Lines * l.m_SymsPerLine, bits, format);
    uint16_t status = 0;
    // Moves the one shared cursor to the symbol, reads the timing reference there and compares
    // only the masked status bits.
    auto at = [&](int pos, uint16_t mask, uint16_t want) {
        c.m_Position = pos;
        return ReadTrs(c, format, &status) && (status & mask) == want;
    };
    const int lastLine = (l.m_Lines - 1) * l.m_SymsPerLine;
    // The first line must be blanked in field 1 and the last blanked in field 2. The EAV masks
    // leave the blanking bit out, and the SAV masks include it. A buffer that starts on another
    // line therefore fails even if its preambles line up.
    const bool ok = at(0, 0x140, 0x040) && at(l.m_Sav, 0x1C0, 0x080) &&
                    at(lastLine, 0x140, 0x140) && at(lastLine + l.m_Sav, 0x1C0, 0x180);
    return ok ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
}

namespace {

// The symbol i of a line starting at symbol `start`, scaled to 10 bits.
uint16_t Symbol10(const uint8_t* buffer, int64_t start, int i, int bits, bool networkOrder)
{
    const int64_t k = start + i;
    // Scaling 0xFF gives 0x3FC, not 0x3FF, so comparisons that must hold for every width have to
    // ignore the two low bits.
    if (bits == 8)
        return uint16_t(buffer[k] << 2);
    if (bits == 16)
        return uint16_t((buffer[2 * k] | (buffer[2 * k + 1] << 8)) & 0x3FF);
    // Symbols start at even bit offsets, so ten bits never reach past two bytes. Symbol 1 starts
    // at bit 10: byte 1, shifted right by 2 in the usual order or by 4 in network order.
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
    // The choice differs from BitsOf: 16-bit wins, and a format with no width flag counts as
    // 8-bit.
    const int bits = (format & KV_SDI_16B) ? 16 : (format & (KV_SDI_10B | KV_SDI_10B_NBO)) ? 10 : 8;
    const bool nbo = (format & KV_SDI_10B_NBO) != 0;
    // The size asked for here is rounded to whole bytes only, so a packed frame passes without the
    // padding of its last 32-bit word.
    const int64_t symbols = int64_t(info.m_NumSymsPerLine) * info.m_NumLines;
    // Only the first twelve symbols of the first and last lines are read.
    if (size < (symbols * bits + 7) / 8)
        return KVAPI_E_BUF_TOO_SMALL;
    const int64_t last = int64_t(info.m_NumLines - 1) * info.m_NumSymsPerLine;
    auto sym = [&](int64_t start, int i) {
        return uint16_t(Symbol10(buffer, start, i, bits, nbo) & 0x3FC);
    };
    // SD compares the whole status word apart from its two low bits: 0x2D8 is an EAV in blanking
    // of field 1, 0x3C4 the same in field 2.
    if (!info.m_IsHd) {
        auto trs = [&](int64_t start, uint16_t xyz) {
            return sym(start, 0) == 0x3FC && sym(start, 1) == 0 && sym(start, 2) == 0 &&
                   sym(start, 3) == xyz;
        };
        return trs(0, 0x2D8) && trs(last, 0x3C4) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
    }
    // Two interleaved streams; line numbers in LN0 (bits 2-8) and LN1 (bits 2-5).
    auto lineOk = [&](int64_t start, int want) {
        // Each preamble word appears twice, once per stream, so symbols 0 and 1 are the ones and
        // symbols 2 to 5 the zeros.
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

KVAPI_RESULT KvSdiUtility::MakeBlackFrame(uint8_t* buffer, int* capacity, uint32_t format) const
{
    if (buffer == nullptr || capacity == nullptr)
        return KVAPI_E_INVALID_BUF;
    // A format without a usable line count has a negative size and can get past this test; the
    // layout check below refuses it.
    if (*capacity < GetSdiFrameSize(format))
        return KVAPI_E_BUF_TOO_SMALL;
    const uint32_t sample = format & (KV_SDI_8B | KV_SDI_10B | KV_SDI_16B);
    const SdiSdLayout* layout = LayoutOf(format);
    if ((format & (KV_SDI_COMPRESSED | KV_SDI_ACTVID)) || !(format & KV_SDI_FULL) ||
        (sample != KV_SDI_8B && sample != KV_SDI_10B) || layout == nullptr)
        return KVAPI_E_UNSUP_FORMAT;
    const int bits = sample == KV_SDI_8B ? 8 : 10;
    const SdiSdLines lines(layout == &kSdiLayout625);
    const SdiSdLayout& l = *layout;
    // Clears everything the caller offered, including padding after the last line. The zeros also
    // matter inside the lines, because the loop below writes only the even symbols.
    std::memset(buffer, 0, size_t(*capacity));
    // Lines are whole bytes in both widths: build one, then stamp its timing references.
    const int lineBytes = l.m_SymsPerLine * bits / 8;
    KvSdiSymbolPtr first(buffer, 0, l.m_SymsPerLine, bits);
    for (int i = 0; i < l.m_SymsPerLine; i += 2)
        first.WriteSymbol(i, 0x200);
    for (int line = 1; line < l.m_Lines; ++line)
        std::memcpy(buffer + size_t(line) * size_t(lineBytes), buffer, size_t(lineBytes));
    for (int line = 0; line < l.m_Lines; ++line) {
        KvSdiSymbolPtr c(buffer + size_t(line) * size_t(lineBytes), 0, l.m_SymsPerLine, bits);
        // The references are written after the copying because their status words depend on the
        // line, which is counted from 0 here.
        for (const auto& [at, status] : {std::pair{0, lines.Eav(line)}, std::pair{l.m_Sav, lines.Sav(line)}}) {
            c.WriteSymbol(at, 0x3FF);
            c.WriteSymbol(at + 1, 0);
            c.WriteSymbol(at + 2, 0);
            c.WriteSymbol(at + 3, status);
        }
    }
    *capacity = l.m_Lines * lineBytes;
    return KVAPI_OK;
}

namespace {

constexpr uint32_t kSdiSampleBits = KV_SDI_8B | KV_SDI_10B | KV_SDI_16B | KV_SDI_10B_NBO;
// A format must carry at least one of these bits to say what its data is.
constexpr uint32_t kSdiDataBits = KV_SDI_COMPRESSED | kSdiSampleBits;

// 8, 16 or 10 by the first of those bits the format carries; 0 for none.
int SampleKindOf(uint32_t format)
{
    if (format & KV_SDI_8B)
        return 8;
    if (format & KV_SDI_16B)
        return 16;
    return (format & KV_SDI_10B) ? 10 : 0;
}

bool OneSdiLayout(uint32_t format)
{
    return ((format & KV_SDI_FULL) != 0) != ((format & KV_SDI_ACTVID) != 0);
}

} // namespace

KVAPI_RESULT KvSdiUtility::ConvertFrameFormat(const uint8_t* in, int* inSize, uint32_t fi,
                                              uint8_t* out, int* capacity, uint32_t fo)
{
    if (in == nullptr || inSize == nullptr || out == nullptr || capacity == nullptr)
        return KVAPI_E_INVALID_BUF;
    // The packers know the least-significant-bit-first order only, and a format without
    // exactly one line count has no frame size to hold the output to.
    if (!OneSdiLayout(fi) || !OneSdiLayout(fo) || (fi & (KV_SDI_625 | KV_SDI_525)) != (fo & (KV_SDI_625 | KV_SDI_525)) ||
        (fi & fo & KV_SDI_COMPRESSED) || !(fi & kSdiDataBits) || !(fo & kSdiDataBits) ||
        ((fi | fo) & KV_SDI_10B_NBO) || LayoutOf(fi) == nullptr)
        return KVAPI_E_UNSUP_CONV;
    if (*inSize <= 0)
        return KVAPI_E_INCOMP_FRAME;
    if (*capacity <= 0)
        return KVAPI_E_OUTBUF_TOO_SMALL;
    const int outKind = SampleKindOf(fo);

    if (fi & KV_SDI_COMPRESSED) {
        // A compressed full frame cannot be cut down to active video here; the compression path
        // refuses the opposite change.
        if ((fi & KV_SDI_FULL) && (fo & KV_SDI_ACTVID))
            return KVAPI_E_UNSUP_CONV;
        // The sample flags must match, unless the output asks for 16-bit words and no other width.
        if ((fi & kSdiSampleBits) != (fo & kSdiSampleBits) && (fo & kSdiSampleBits) != KV_SDI_16B)
            return KVAPI_E_UNSUP_CONV;
        // 8-bit differences do not suit the 10-bit predictors of the 16-bit decoder.
        if ((fi & KV_SDI_8B) && outKind == 16)
            return KVAPI_E_UNSUP_CONV;
        if (outKind == 0)
            return KVAPI_E_UNSUP_CONV;
        if (*capacity < GetSdiFrameSize(fo))
            return KVAPI_E_OUTBUF_TOO_SMALL;
        if (!m_Decompressor)
            return KVAPI_E_INTERNAL;
        // The count goes in as the bytes available and comes back as the bytes used.
        int consumed = *inSize, written = 0;
        const bool ok = outKind == 8    ? m_Decompressor->Decompress8(in, &consumed, fi, out, &written, fo)
                        : outKind == 16 ? m_Decompressor->Decompress16(in, &consumed, fi, out, &written, fo)
                                        : m_Decompressor->Decompress10(in, &consumed, fi, out, &written, fo);
        if (!ok)
            return KVAPI_E_INCOMP_FRAME;
        // A frame's size counts whole 32-bit words; the last frame of a buffer may lack the
        // padding of its last word, and what was not there was not consumed.
        *inSize = std::min(consumed, *inSize);
        *capacity = written;
        // Both sizes are already stored at this point, so they are updated even when the decoded
        // frame fails the check.
        return ValidateFrame(out, written, fo);
    }

    if (fo & KV_SDI_COMPRESSED) {
        if ((fi & KV_SDI_ACTVID) && (fo & KV_SDI_FULL))
            return KVAPI_E_UNSUP_CONV;
        if ((fi & kSdiSampleBits) != (fo & kSdiSampleBits))
            return KVAPI_E_UNSUP_CONV;
        const int inKind = SampleKindOf(fi);
        if (inKind == 0)
            return KVAPI_E_UNSUP_CONV;
        // Uncompressed input must be exactly one frame, padding included; a longer buffer is
        // refused as well.
        if (*inSize != GetSdiFrameSize(fi))
            return KVAPI_E_INCOMP_FRAME;
        if (!m_Compressor)
            return KVAPI_E_INTERNAL;
        int bytes = *capacity;
        KVAPI_RESULT r;
        if (inKind == 8) {
            r = m_Compressor->Compress8(in, fi, out, &bytes, fo);
        } else if (inKind == 16) {
            // The copy gives the compressor properly aligned 16-bit words whatever the alignment
            // of the input bytes.
            std::vector<uint16_t> words(size_t(*inSize) / 2);
            std::memcpy(words.data(), in, size_t(*inSize));
            r = m_Compressor->Compress16(words.data(), fi, out, &bytes, fo);
        } else {
            // Adding the 16-bit flag makes GetSdiFrameSize return the unpacked size, since that
            // flag outranks the 10-bit one. 900900 symbols need 1801800 bytes, or 900900 words.
            std::vector<uint16_t> words(size_t(GetSdiFrameSize(fi | KV_SDI_16B)) / 2);
            UnpackSdi10To16(in, fi, reinterpret_cast<uint8_t*>(words.data()));
            r = m_Compressor->Compress16(words.data(), fi, out, &bytes, fo);
        }
        if (r != KVAPI_OK)
            return r;
        *capacity = bytes;
        return KVAPI_OK;
    }

    const int inKind = SampleKindOf(fi);
    // Each side has exactly one layout flag, so comparing the full-frame bit is enough to compare
    // the layouts.
    if ((fi & KV_SDI_FULL) != (fo & KV_SDI_FULL) || inKind == 8 || outKind == 8)
        return KVAPI_E_UNSUP_CONV;
    if (*inSize != GetSdiFrameSize(fi))
        return KVAPI_E_INCOMP_FRAME;
    const int outSize = GetSdiFrameSize(fo);
    if (*capacity < outSize)
        return KVAPI_E_OUTBUF_TOO_SMALL;
    if (inKind == 16 && outKind == 10) {
        const int packed = PackSdi16To10(in, fi, out);
        // Clears the bytes between the end of the packed symbols and the frame size, so the
        // padding of the last 32-bit word has a fixed value.
        std::memset(out + packed, 0, size_t(outSize - packed));
    } else if (inKind == 10 && outKind == 16) {
        UnpackSdi10To16(in, fi, out);
    } else {
        // Only equal widths arrive here; this function does not serve as a plain copy.
        return KVAPI_E_UNSUP_CONV;
    }
    *capacity = outSize;
    return KVAPI_OK;
}

} // namespace Kvapi
