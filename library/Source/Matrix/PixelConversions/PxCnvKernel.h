// The calling contract of the pixel-conversion kernels: the argument record a kernel gets,
// the implementation kinds, the cursor over packed symbols and the colour matrices.
//
// A kernel converts one step of its conversion (one to four lines of each plane) from the
// lines the record names. Lines are little-endian bit streams: symbol k of an S-bit layout
// occupies bits S*k to S*k+S-1, bit b being bit b%8 of byte b/8. Lines of a script's
// intermediate buffers are 16-byte aligned and padded to whole 16-byte blocks; a caller's
// lines have no alignment and no kernel touches a byte outside them.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

namespace Kvapi::PixelConversions {

/// One plane as a kernel sees it.
struct PxCnvLines
{
    int32_t m_NumLines = 0;
    /// Entry i: line i of the step (a subsampled plane repeats its lines); the rest null.
    uint8_t* m_Lines[8] = {};
    int32_t m_NumSymbols = 0;  ///< symbols in one line of this plane
};

/// The argument record of a kernel. Kernels read it and never write it.
struct PxCnvKernelArgs
{
    /// No planes, phase 0 and the BT.2020 matrices.
    PxCnvKernelArgs();

    int32_t m_NumSrc = 0;  ///< 0..3
    PxCnvLines m_Src[3];
    int32_t m_NumDst = 0;  ///< 1..3
    PxCnvLines m_Dst[3];
    /// Position inside the packing cycle where this call's stream begins (kernels that
    /// carry a stream from call to call; the others ignore it and return 0).
    int32_t m_Phase = 0;
    double m_RgbToYcc[9];       ///< rows Y, Cb, Cr; columns R, G, B
    int16_t m_RgbToYccFix[9];   ///< 13 fraction bits, range change to video levels included
    double m_YccToRgb[4];       ///< Cr->R, Cb->G, Cr->G, Cb->B
    int16_t m_YccToRgbFix[8];   ///< Y gain, Cr->R, R offset, Cb->G, Cr->G, G offset, Cb->B, B offset
};

/// A kernel returns the stream phase after its work (0 for kernels without one).
using PxCnvKernel = int32_t (*)(const PxCnvKernelArgs* args);

enum PxCnvImplType : int32_t {
    PXCNV_AVX2 = 0,
    PXCNV_EXPERIMENTAL = 1,
    PXCNV_OPT_C = 2,
    PXCNV_REF = 3,
    PXCNV_SSSE3 = 4,
    PXCNV_SSE41 = 5,
    PXCNV_UNDEFINED = 6,
};

/// "AVX2", "EXPERIMENTAL", "OPT_C", "REF", "SSSE3", "SSE4.1", "UNDEFINED"; "???" otherwise.
std::wstring PxCnvImplTypeToString(int32_t type);

enum PxCnvColorimetry : int32_t { PXCNV_BT601 = 1, PXCNV_BT709 = 2, PXCNV_BT2020 = 3 };

/// Writes the four colour-matrix fields for colorimetry 1, 2 or 3 and nothing else; any
/// other value leaves the record as it is.
void InitColorMatrix(PxCnvKernelArgs& args, int colorimetry);

/// Reads and writes symbols of a line by index. Symbols may come in containers: G symbol
/// bits per group of stride C bits (V210: G 30, C 32).
class SymbolPtr
{
public:
    virtual void Attach(void* line, int numSymbols, int groupBits, int groupStride) = 0;
    virtual uint32_t At(int index) const = 0;
    /// Writes the low symbol bits of the value, keeping every other bit of the line.
    virtual void Set(int index, uint32_t value) = 0;
    virtual uint32_t Get(int index) const = 0;
    virtual ~SymbolPtr() = default;
};

template <class Unit, int S>
class SymbolPtrImpl final : public SymbolPtr
{
public:
    static_assert(S >= 1 && S <= 16);

    SymbolPtrImpl() = default;
    SymbolPtrImpl(void* line, int numSymbols) { Attach(line, numSymbols, S, S); }

    void Attach(void* line, int numSymbols, int groupBits, int groupStride) override
    {
        m_Line = static_cast<Unit*>(line);
        m_GroupBits = groupBits;
        m_GroupStride = groupStride;
        m_PerGroup = groupBits / S;
        m_Plain = m_PerGroup <= 1 && groupBits == groupStride;
        m_LengthBits = int64_t(numSymbols) * S;
        if (groupBits != groupStride && groupBits != 0)
            m_LengthBits = m_LengthBits * groupStride / groupBits;
    }
    uint32_t At(int index) const override { return Get(index); }

    // Byte by byte, so that only the bytes that hold the symbol are touched: the line's
    // last unit may reach past the caller's line. A symbol of at most 16 bits spans at
    // most three bytes. Inlined even in lightly optimised builds: the reference kernels
    // call them once per symbol.
    [[gnu::always_inline]] void Set(int index, uint32_t value) override
    {
        const int64_t bit = BitOf(index);
        uint8_t* p = reinterpret_cast<uint8_t*>(m_Line) + (bit >> 3);
        const int shift = int(bit & 7);
        const uint32_t mask = kSymbolMask << shift;
        const uint32_t v = (value << shift) & mask;
        p[0] = uint8_t((p[0] & ~mask) | v);
        if (shift + S > 8)
            p[1] = uint8_t((p[1] & ~(mask >> 8)) | (v >> 8));
        if (shift + S > 16)
            p[2] = uint8_t((p[2] & ~(mask >> 16)) | (v >> 16));
    }
    [[gnu::always_inline]] uint32_t Get(int index) const override
    {
        const int64_t bit = BitOf(index);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m_Line) + (bit >> 3);
        const int shift = int(bit & 7);
        uint32_t v = p[0];
        if (shift + S > 8)
            v |= uint32_t(p[1]) << 8;
        if (shift + S > 16)
            v |= uint32_t(p[2]) << 16;
        return (v >> shift) & kSymbolMask;
    }

    int64_t GetLengthBits() const { return m_LengthBits; }

private:
    static constexpr uint32_t kSymbolMask = (1u << S) - 1;

    [[gnu::always_inline]] int64_t BitOf(int index) const
    {
        if (m_Plain)
            return int64_t(index) * S;
        const int n = m_PerGroup > 0 ? m_PerGroup : 1;
        return int64_t(index / n) * m_GroupStride + int64_t(index % n) * S;
    }

    Unit* m_Line = nullptr;
    int64_t m_LengthBits = 0;
    int32_t m_GroupBits = S;
    int32_t m_GroupStride = S;
    int32_t m_PerGroup = 1;
    bool m_Plain = true;  // no containers: symbol k at bit k*S
};

using SymbolPtr8 = SymbolPtrImpl<unsigned char, 8>;
using SymbolPtr10 = SymbolPtrImpl<unsigned short, 10>;
using SymbolPtr16 = SymbolPtrImpl<unsigned short, 16>;

/// A new cursor bound to no line: 10 or 16 symbol bits, 8 for any other value. The caller
/// deletes it.
SymbolPtr* CreateSymbolPtr(int bits);

} // namespace Kvapi::PixelConversions
