// What the processor and the operating system let SIMD code use.
#pragma once

#include <array>
#include <cstdint>

namespace Kvapi {

/// One byte per feature, 0 or 1, in this order.
struct CpuFeatures
{
    uint8_t m_sse2 = 0;
    uint8_t m_sse3 = 0;
    uint8_t m_ssse3 = 0;
    uint8_t m_sse41 = 0;
    uint8_t m_sse42 = 0;
    uint8_t m_avx = 0;
    uint8_t m_avx2 = 0;
};
static_assert(sizeof(CpuFeatures) == 7);

void GetCpuFeatures(CpuFeatures& features);
/// EAX, EBX, ECX and EDX of the CPUID instruction (all 0 off x86).
std::array<uint32_t, 4> CpuId(uint32_t leaf, uint32_t subLeaf);
/// True when the operating system saves the SSE and AVX registers on a task switch.
bool IsAvxStateEnabled();

namespace XpDetail {
/// The flags from the CPUID words that GetCpuFeatures reads; apart for tests.
CpuFeatures CpuFeaturesFrom(uint32_t maxLeaf, uint32_t leaf1Ecx, uint32_t leaf1Edx,
                            uint32_t leaf7Ebx, bool avxStateEnabled);
} // namespace XpDetail

} // namespace Kvapi
