/*
 * Moves one raw line between two hardware parts and a continuous user buffer, either as packed
 * 10-bit symbols or through a depth kernel. The selector picks the function and the user symbol
 * width for a format and direction. The packed paths carry a bit offset from part 0 into part 1,
 * because the first part may end inside a byte; the depth paths advance by whole bytes and ignore
 * the offset. A part with no symbols is skipped and leaves the user position as it was.
 */
#include "Matrix/PixelConversions/PxCnvRawSegment.h"

#include <cstring>

#include "Matrix/PixelConversions/PxCnvRegistry.h"
#include "Matrix/PixelConversions/PxCnvBits.h"

namespace Kvapi::PixelConversions {

namespace {

constexpr int kParts = 2;

// Appends 10-bit symbols to a bit stream from a bit offset 0..7 of its first byte: the
// bits below the offset keep their values, those above are cleared before the first
// symbol goes in, and every byte after is stored whole.
class BitWriter
{
public:
    BitWriter(uint8_t* p, int offset) : m_Ptr(p), m_Bits(offset)
    {
        m_Acc = offset > 0 ? p[0] & ((1u << offset) - 1) : 0;
    }
    void Put(uint32_t v)
    {
        m_Acc |= uint64_t(v) << m_Bits;
        m_Bits += 10;
        // At most 7 bits wait between calls, so the accumulator never holds more than 17. With 4
        // bits waiting, a symbol makes 14: one byte goes out and 6 bits stay.
        while (m_Bits >= 8) {
            *m_Ptr++ = uint8_t(m_Acc);
            m_Acc >>= 8;
            m_Bits -= 8;
        }
    }
    // The partial last byte, zero above its last symbol.
    void Flush()
    {
        if (m_Bits > 0)
            *m_Ptr = uint8_t(m_Acc);
    }

private:
    uint8_t* m_Ptr;
    int m_Bits;
    uint64_t m_Acc;
};

// Reads 10-bit symbols of a bit stream from a bit offset 0..7, byte by byte as needed.
class BitReader
{
public:
    // The first byte is read at once and supplies 8 - offset bits, so at least one symbol must
    // follow.
    BitReader(const uint8_t* p, int offset) : m_Ptr(p + 1), m_Bits(8 - offset), m_Acc(p[0] >> offset) {}
    uint32_t Next()
    {
        // Fetching only when fewer than 10 bits are held keeps the reader from touching a byte
        // past the last symbol it returns.
        while (m_Bits < 10) {
            m_Acc |= uint64_t(*m_Ptr++) << m_Bits;
            m_Bits += 8;
        }
        const uint32_t v = uint32_t(m_Acc) & 0x3FF;
        m_Acc >>= 10;
        m_Bits -= 10;
        return v;
    }

private:
    const uint8_t* m_Ptr;
    int m_Bits;
    uint64_t m_Acc;
};

// One line part through a selected depth kernel.
void RunDepth(PxCnvId id, const uint8_t* src, uint8_t* dst, int32_t n)
{
    PxCnvKernelArgs args;
    args.m_NumSrc = args.m_NumDst = 1;
    args.m_Src[0].m_NumLines = args.m_Dst[0].m_NumLines = 1;
    args.m_Src[0].m_Lines[0] = const_cast<uint8_t*>(src);
    args.m_Dst[0].m_Lines[0] = dst;
    args.m_Src[0].m_NumSymbols = args.m_Dst[0].m_NumSymbols = n;
    // The kernel was chosen at registry construction, so no CPU detection runs per line.
    if (const PxCnvKernel kernel = PxCnvSelected().Get(id))
        kernel(&args);
}

template <bool Receive>
void RawCnv(const PxCnvLines* src, const PxCnvLines* dst, PxCnvId id, int userBytes)
{
    const PxCnvLines* hw = Receive ? src : dst;
    uint8_t* user = Receive ? dst[0].m_Lines[0] : src[0].m_Lines[0];
    for (int p = 0; p < kParts; ++p) {
        const int32_t n = hw[p].m_NumSymbols;
        if (n <= 0)
            continue;
        if (Receive)
            RunDepth(id, hw[p].m_Lines[0], user, n);
        else
            RunDepth(id, user, hw[p].m_Lines[0], n);
        // Part 1 follows part 0 directly in the user buffer: 280 symbols of 16 bits advance it by
        // 560 bytes.
        user += int64_t(n) * userBytes;
    }
}

} // namespace

void RawRxCopy10(int32_t offset, const PxCnvLines* hw, const PxCnvLines* user)
{
    if (offset < 0 || offset > 7)
        return;
    uint8_t* out = user[0].m_Lines[0];
    for (int p = 0; p < kParts; ++p) {
        const int64_t n = hw[p].m_NumSymbols;
        if (n <= 0)
            continue;
        const uint8_t* in = hw[p].m_Lines[0];
        const int64_t bits = 10 * n;
        if (offset == 0) {
            // Both sides start on a byte boundary here, and the size rounds up to take in a
            // partial last byte: 10 bits copy 2 bytes.
            std::memcpy(out, in, size_t((bits + 7) / 8));
        } else {
            BitWriter w(out, offset);
            for (int64_t k = 0; k < n; ++k)
                w.Put(Bits::Get10(in, k));
            w.Flush();
        }
        out += (offset + bits) / 8;
        // One symbol from offset 0 ends at bit 10, so part 1 starts in the next byte at offset 2,
        // where BitWriter keeps the two bits already stored.
        offset = int32_t((offset + bits) % 8);
    }
}

void RawTxCopy10(int32_t offset, const PxCnvLines* user, const PxCnvLines* hw)
{
    if (offset < 0 || offset > 7)
        return;
    const uint8_t* in = user[0].m_Lines[0];
    for (int p = 0; p < kParts; ++p) {
        const int64_t n = hw[p].m_NumSymbols;
        if (n <= 0)
            continue;
        uint8_t* out = hw[p].m_Lines[0];
        const int64_t bits = 10 * n;
        if (offset == 0) {
            std::memcpy(out, in, size_t((bits + 7) / 8));
        } else {
            BitReader r(in, offset);
            Packed10Writer w{out, 0};
            for (int64_t k = 0; k < n; ++k)
                w.Put(r.Next());
        }
        in += (offset + bits) / 8;
        // Only the user side carries an offset; each hardware part starts again at bit 0.
        offset = int32_t((offset + bits) % 8);
    }
}

void RawRxCnv16(int32_t, const PxCnvLines* hw, const PxCnvLines* user)
{
    RawCnv<true>(hw, user, PXCNV_CNV10_16, 2);
}

void RawRxCnv8(int32_t, const PxCnvLines* hw, const PxCnvLines* user)
{
    RawCnv<true>(hw, user, PXCNV_CNV10_8, 1);
}

void RawTxCnv16(int32_t, const PxCnvLines* user, const PxCnvLines* hw)
{
    RawCnv<false>(user, hw, PXCNV_CNV16_10, 2);
}

void RawTxCnv8(int32_t, const PxCnvLines* user, const PxCnvLines* hw)
{
    RawCnv<false>(user, hw, PXCNV_CNV8_10, 1);
}

// The width is set on every path, so the caller can work out where the next line starts.
PxCnvRawSegmentFn PxCnvSelectRawSegment(int symbolFormat, bool receive, int& userBits)
{
    if (symbolFormat == 1) {
        userBits = 10;
        return receive ? RawRxCopy10 : RawTxCopy10;
    }
    if (symbolFormat == 2) {
        userBits = 16;
        return receive ? RawRxCnv16 : RawTxCnv16;
    }
    userBits = 8;
    return receive ? RawRxCnv8 : RawTxCnv8;
}

} // namespace Kvapi::PixelConversions
