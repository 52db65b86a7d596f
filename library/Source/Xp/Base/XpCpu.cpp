/*
 * Reads CPUID words and turns them into one flag per SIMD feature. GetCpuFeatures fetches the
 * leaves and asks IsAvxStateEnabled about the operating system; CpuFeaturesFrom then decodes the
 * bits from plain numbers, without running a special instruction itself. Off x86, CpuId gives
 * zeros, so every flag ends up 0.
 */
#include "Xp/Base/XpCpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KV_X86 1
#endif

namespace Kvapi {

namespace {

constexpr uint32_t Bit(int n)
{
    return uint32_t(1) << n;
}

constexpr uint32_t kOsXsave = Bit(27);  // leaf 1 ECX: XGETBV may be executed

} // namespace

namespace XpDetail {

CpuFeatures CpuFeaturesFrom(uint32_t maxLeaf, uint32_t leaf1Ecx, uint32_t leaf1Edx,
                            uint32_t leaf7Ebx, bool avxStateEnabled)
{
    CpuFeatures f;
    if (maxLeaf == 0)
        return f;
    f.m_sse2 = (leaf1Edx & Bit(26)) != 0;
    f.m_sse3 = (leaf1Ecx & Bit(0)) != 0;
    f.m_ssse3 = (leaf1Ecx & Bit(9)) != 0;
    f.m_sse41 = (leaf1Ecx & Bit(19)) != 0;
    f.m_sse42 = (leaf1Ecx & Bit(20)) != 0;
    // AVX needs the processor bit, an executable XGETBV and registers the system saves; AVX2 below
    // builds on this flag and is not set without it.
    f.m_avx = (leaf1Ecx & Bit(28)) != 0 && (leaf1Ecx & kOsXsave) != 0 && avxStateEnabled;
    if (maxLeaf >= 7 && f.m_avx)
        f.m_avx2 = (leaf7Ebx & Bit(5)) != 0;
    return f;
}

} // namespace XpDetail

std::array<uint32_t, 4> CpuId(uint32_t leaf, uint32_t subLeaf)
{
    std::array<uint32_t, 4> r{};
#ifdef KV_X86
    __cpuid_count(leaf, subLeaf, r[0], r[1], r[2], r[3]);
#else
    (void)leaf;
    (void)subLeaf;
#endif
    return r;
}

bool IsAvxStateEnabled()
{
#ifdef KV_X86
    // XGETBV faults unless the operating system has enabled it.
    if (CpuId(0, 0)[0] < 1 || (CpuId(1, 0)[2] & kOsXsave) == 0)
        return false;
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    // Bit 1 is the SSE state and bit 2 the AVX state, and both must be set: 7 passes, 3 fails.
    return (lo & (Bit(1) | Bit(2))) == (Bit(1) | Bit(2));
#else
    return false;
#endif
}

void GetCpuFeatures(CpuFeatures& features)
{
    const uint32_t maxLeaf = CpuId(0, 0)[0];
    if (maxLeaf == 0) {
        features = CpuFeatures{};
        return;
    }
    const auto leaf1 = CpuId(1, 0);
    // Asked only when the processor reports leaf 7, since a leaf above the maximum does not answer
    // with its own data.
    const uint32_t leaf7Ebx = maxLeaf >= 7 ? CpuId(7, 0)[1] : 0;
    features = XpDetail::CpuFeaturesFrom(maxLeaf, leaf1[2], leaf1[3], leaf7Ebx, IsAvxStateEnabled());
}

} // namespace Kvapi
