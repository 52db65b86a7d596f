// Quad-link 4K multiplexing: the reference kinds, which also convert the granules that the
// SIMD kinds leave after their blocks. A multiplexed line interleaves the four links symbol
// by symbol in the order link 4, 2, 3, 1; a 2SI picture line alternates the pixel pairs of
// its two links, first link first.
#include "Matrix/PixelConversions/PxCnvBits.h"
#include "Matrix/PixelConversions/PxCnvKernels.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Bits;

namespace {

// Link-side line entry of multiplexed symbol m, by m % 4.
constexpr int kLinkOf[4] = {3, 1, 2, 0};

uint32_t GetMux(const uint8_t* mux, bool mux16, int64_t m)
{
    return mux16 ? Get16(mux, m) & 0x3FF : Get10(mux, m);
}

// Appends multiplexed symbols from symbol m on.
class MuxWriter
{
public:
    MuxWriter(uint8_t* mux, bool mux16, int64_t m) : m_Mux(mux), m_16(mux16), m_Index(m)
    {
        if (!mux16)
            m_W = Writer10(mux, m);
    }
    void Put(uint32_t v)
    {
        if (m_16)
            Put16(m_Mux, m_Index++, v);
        else
            m_W.Put(v);
    }

private:
    uint8_t* m_Mux;
    bool m_16;
    int64_t m_Index;
    Packed10Writer m_W{};
};

// 2SI: picture line (0 or 1) and symbol of multiplexed symbol 16b + 4j + r.
struct SiPlace
{
    int line;
    int offset;  // added to 8b + j
};
constexpr SiPlace kSiPlace[4] = {{1, 4}, {0, 4}, {1, 0}, {0, 0}};

} // namespace

void Demux4k_Range(const uint8_t* mux, bool mux16, uint8_t* const* links, int64_t g, int64_t granules)
{
    if (g >= granules)
        return;
    Packed10Writer w[4];
    for (int l = 0; l < 4; ++l)
        w[l] = Writer10(links[l], 2 * g);
    for (int64_t m = 8 * g; m < 8 * granules; ++m)
        w[kLinkOf[m & 3]].Put(GetMux(mux, mux16, m));
}

void Mux4k_Range(uint8_t* const* links, uint8_t* mux, bool mux16, int64_t g, int64_t granules)
{
    if (g >= granules)
        return;
    MuxWriter w(mux, mux16, 8 * g);
    for (int64_t m = 8 * g; m < 8 * granules; ++m)
        w.Put(Get10(links[kLinkOf[m & 3]], m >> 2));
}

void Demux4k2si_Range(const uint8_t* mux, bool mux16, uint8_t* const* lines, int64_t b, int64_t blocks)
{
    if (b >= blocks)
        return;
    for (int line = 0; line < 2; ++line) {
        Packed10Writer w = Writer10(lines[line], 8 * b);
        // Line 0 takes r = 3 then r = 1 of each j; line 1 takes r = 2 then r = 0.
        const int first = line == 0 ? 3 : 2, second = line == 0 ? 1 : 0;
        for (int64_t k = b; k < blocks; ++k) {
            for (int j = 0; j < 4; ++j)
                w.Put(GetMux(mux, mux16, 16 * k + 4 * j + first));
            for (int j = 0; j < 4; ++j)
                w.Put(GetMux(mux, mux16, 16 * k + 4 * j + second));
        }
    }
}

void Mux4k2si_Range(uint8_t* const* lines, uint8_t* mux, bool mux16, int64_t b, int64_t blocks)
{
    if (b >= blocks)
        return;
    MuxWriter w(mux, mux16, 16 * b);
    for (int64_t k = b; k < blocks; ++k)
        for (int j = 0; j < 4; ++j)
            for (int r = 0; r < 4; ++r)
                w.Put(Get10(lines[kSiPlace[r].line], 8 * k + j + kSiPlace[r].offset));
}

int32_t Demux4k_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    Demux4k_Range(a->m_Src[0].m_Lines[0], false, a->m_Dst[0].m_Lines, 0, a->m_Src[0].m_NumSymbols / 8);
    return 0;
}

int32_t Mux4k_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    Mux4k_Range(a->m_Src[0].m_Lines, a->m_Dst[0].m_Lines[0], false, 0, a->m_Dst[0].m_NumSymbols / 8);
    return 0;
}

int32_t Demux4k2si_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    Demux4k2si_Range(a->m_Src[0].m_Lines[0], false, a->m_Dst[0].m_Lines, 0, a->m_Src[0].m_NumSymbols / 16);
    return 0;
}

int32_t Mux4k2si_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    Mux4k2si_Range(a->m_Src[0].m_Lines, a->m_Dst[0].m_Lines[0], false, 0, a->m_Dst[0].m_NumSymbols / 16);
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
