/*
 * Checks how raw CPUID words become feature flags, and what StrHashDjb2 returns for fixed strings.
 * The first test feeds CpuFeaturesFrom made-up register words, so its table does not depend on the
 * host; the second compares GetCpuFeatures on the running processor with the compiler's own probe.
 * Both go through Flags, which lets one array comparison cover all seven fields.
 */
#include <gtest/gtest.h>

#include <array>

#include "Xp/Base/StrHashDjb2.h"
#include "Xp/Base/XpCpu.h"

using namespace Kvapi;

namespace {
// The order here is the column order of every expected array below, so a field moved here must
// move there too.
std::array<int, 7> Flags(const CpuFeatures& f)
{
    return {f.m_sse2, f.m_sse3, f.m_ssse3, f.m_sse41, f.m_sse42, f.m_avx, f.m_avx2};
}

// The shift works on an unsigned value, so n may be 0 to 31 without overflow.
constexpr uint32_t B(int n)
{
    return uint32_t(1) << n;
}
} // namespace

TEST(XpCpuTest, FeatureFlagsFromCpuIdWords)
{
    // CPUID leaf 1 reports in ECX: bit 0 SSE3, 9 SSSE3, 19 SSE4.1, 20 SSE4.2, 27 OSXSAVE, 28 AVX.
    // SSE2 is bit 26 of EDX, and AVX2 is bit 5 of EBX in leaf 7.
    const uint32_t allEcx = B(0) | B(9) | B(19) | B(20) | B(27) | B(28);
    const struct {
        const char* what;
        uint32_t maxLeaf, ecx, edx, leaf7Ebx;
        bool osState;
        std::array<int, 7> want;
    } cases[] = {
        {"everything", 7, allEcx, B(26), B(5), true, {1, 1, 1, 1, 1, 1, 1}},
        {"no AVX state saved", 7, allEcx, B(26), B(5), false, {1, 1, 1, 1, 1, 0, 0}},
        {"no OSXSAVE", 7, allEcx & ~B(27), B(26), B(5), true, {1, 1, 1, 1, 1, 0, 0}},
        {"AVX2 without AVX", 7, allEcx & ~B(28), B(26), B(5), true, {1, 1, 1, 1, 1, 0, 0}},
        {"no leaf 7", 6, allEcx, B(26), B(5), true, {1, 1, 1, 1, 1, 1, 0}},
        {"no leaf 1", 0, allEcx, B(26), B(5), true, {0, 0, 0, 0, 0, 0, 0}},
        {"SSE2 only", 1, 0, B(26), 0, false, {1, 0, 0, 0, 0, 0, 0}},
        {"SSSE3 and SSE4.2", 1, B(9) | B(20), 0, 0, false, {0, 0, 1, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Flags(XpDetail::CpuFeaturesFrom(c.maxLeaf, c.ecx, c.edx, c.leaf7Ebx, c.osState)),
                  c.want);
    }
}

TEST(XpCpuTest, ThisMachineAgreesWithCompilerProbe)
{
#if defined(__x86_64__) || defined(__i386__)
    CpuFeatures f;
    f.m_sse2 = 7;  // every byte is written
    GetCpuFeatures(f);
    __builtin_cpu_init();
    const std::array<int, 7> want = {
        __builtin_cpu_supports("sse2") != 0,  __builtin_cpu_supports("sse3") != 0,
        __builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("sse4.1") != 0,
        __builtin_cpu_supports("sse4.2") != 0, __builtin_cpu_supports("avx") != 0,
        __builtin_cpu_supports("avx2") != 0};
    EXPECT_EQ(Flags(f), want);
    if ((CpuId(1, 0)[2] & B(28)) != 0) {  // with AVX present, only the saved state decides
        EXPECT_EQ(IsAvxStateEnabled(), f.m_avx == 1);
    }
    EXPECT_GE(CpuId(0, 0)[0], 1u);
#else
    GTEST_SKIP() << "CPUID exists on x86 only";
#endif
}

TEST(StrHashDjb2Test, KnownValues)
{
    // The hash starts at 5381 and computes hash * 33 + character: "a" gives 5381 * 33 + 97 =
    // 177670, and "\xff" adds -1 to 177573. Null hashes like the empty text.
    const struct { const char* text; uint32_t want; } cases[] = {
        {nullptr, 5381},
        {"", 5381},
        {"a", 177670},
        {"\xff", 177572},  // characters are signed
        {"Any local NIC", 1788658706},
        {"caf\xc3\xa9 and a long text to wrap around 32 bits", 909957409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(StrHashDjb2(c.text), c.want);
    }
}
