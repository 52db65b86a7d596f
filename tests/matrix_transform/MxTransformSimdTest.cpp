// Each SIMD form against the base operation, byte for byte, over line lengths that end in
// every tail and line starts off every alignment; lines end right before a guard page.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "Matrix/MxTransform.h"
#include "Matrix/MxTransformSimd.h"
#include "TransformTestSupport.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

// The shape of one plane of a case at a given width. m_Bytes is what a line's samples occupy;
// BuildSimdPlanes adds any padding between lines. m_Words matters for sources only, because
// destinations are built without random filling.
struct Layout
{
    int m_Samples;
    size_t m_Bytes;
    int m_Lines;
    bool m_Words = false;  // 16-bit samples: filled with 10-bit values
};
using Layouts = std::function<std::vector<Layout>(int w, int lines)>;

// MissingSimd treats the levels as cumulative: a higher one also needs the features of those below
// it.
enum class SimdLevel { Ssse3, Sse41, Avx2 };
// How a form may differ from the base: not at all, chroma plane means rounded up by one,
// or RGB components by one either way.
enum class Diff { None, ChromaUp, PlusMinusOne };

// One row of the test tables. Either m_Op or m_Quad is set, and RunSimdCase chooses the call by
// which one it finds. The rows are filled by position, so a field added or moved in the middle
// shifts the values after it.
struct SimdCase
{
    const char* m_Name;
    SimdLevel m_Level;
    MxTransform::ConvertOp m_Op = nullptr;
    MxTransform::QuadOp m_Quad = nullptr;
    Layouts m_Src, m_Dst;
    Diff m_Diff = Diff::None;
    // The plane m_Diff applies to; the others must still match exactly. The default 1 is the
    // chroma plane of a two-plane picture, while rows with packed output and a tolerance give 0.
    int m_DiffPlane = 1;
    int m_Matrix = 0;  // of the destination: RGB conversions
    std::optional<SimdLevel> m_Ref = std::nullopt;  // the form compared with: the base when empty
};

// Builds the class directly instead of asking CreateImpl, so the SSSE3 form is also tested on a
// processor that has AVX2. The caller must have asked MissingSimd first, since the instructions
// would fault on a processor without them.
std::unique_ptr<MxTransform> MakeSimd(SimdLevel l)
{
    switch (l) {
    case SimdLevel::Ssse3: return std::make_unique<MxTransformSsse3>();
    case SimdLevel::Sse41: return std::make_unique<MxTransformSse41>();
    default: return std::make_unique<MxTransformAvx2>();
    }
}

// Returns null when the level can run, otherwise the text for the skip message. A processor
// reporting AVX2 but not SSE4.1 counts as lacking AVX2 here.
const char* MissingSimd(SimdLevel l)
{
    const CpuFeatures f = HostFeatures();
    if (l == SimdLevel::Ssse3 && !f.m_ssse3)
        return "no SSSE3 on this processor";
    if (l == SimdLevel::Sse41 && !(f.m_ssse3 && f.m_sse41))
        return "no SSE4.1 on this processor";
    if (l == SimdLevel::Avx2 && !(f.m_ssse3 && f.m_sse41 && f.m_avx2))
        return "no AVX2 (or no operating-system AVX support) on this processor";
    return nullptr;
}

size_t B10(int n)
{
    return Bytes10(n);
}

std::vector<SimdCase> SimdCases()
{
    using T = MxTransform;
    // sm is samples per pixel and bm bytes per pixel: one(2, 4) at width 5 gives 10 samples in 20
    // bytes. The inner lambda captures by value because it is called long after this one has
    // returned.
    const auto one = [](int sm, int bm, bool words = false) {
        return [=](int w, int lines) { return std::vector<Layout>{{sm * w, size_t(bm * w), lines, words}}; };
    };
    const auto packed10 = [](int w, int lines) { return std::vector<Layout>{{2 * w, B10(2 * w), lines}}; };
    // b is bytes per sample. At an odd width the chroma line has room for the half pair although
    // its sample count leaves it out: width 5 with b = 1 gives 2 samples in 3 bytes.
    const auto planes422 = [](int b) {
        return [=](int w, int l) {
            const size_t c = size_t(w + 1) / 2 * size_t(b);
            return std::vector<Layout>{{w, size_t(w * b), l}, {w / 2, c, l}, {w / 2, c, l}};
        };
    };
    // The rows for stray high bits leave m_Words off, so all 16 bits of a sample are random
    // instead of 10. The half-scale rows have a source twice as wide and twice as high as the
    // destination. An operation with two vector forms has a row for each, since each has its own
    // step length and tail.
    return {
        {"Uyvy10ToYuyv16", SimdLevel::Ssse3, &T::Uyvy10ToYuyv16, nullptr, packed10, one(2, 4)},
        {"Uyvy10ToUyvy16", SimdLevel::Ssse3, &T::Uyvy10ToUyvy16, nullptr, packed10, one(2, 4)},
        {"SwapUyvyYuyv8", SimdLevel::Ssse3, &T::SwapUyvyYuyv8, nullptr, one(2, 2), one(2, 2)},
        {"SwapUyvyYuyv16", SimdLevel::Ssse3, &T::SwapUyvyYuyv16, nullptr, one(2, 4, true), one(2, 4)},
        {"Uyvy8ToYuv422P2_8", SimdLevel::Ssse3, &T::Uyvy8ToYuv422P2_8, nullptr, one(2, 2),
         [](int w, int l) { return std::vector<Layout>{{w, size_t(w), l}, {w, size_t(w), l}}; }},
        {"Uyvy16ToYuv422P2_16", SimdLevel::Ssse3, &T::Uyvy16ToYuv422P2_16, nullptr, one(2, 4, true),
         [](int w, int l) { return std::vector<Layout>{{w, size_t(2 * w), l}, {w, size_t(2 * w), l}}; }},
        {"Uyvy8ToYuv420P2_8", SimdLevel::Ssse3, &T::Uyvy8ToYuv420P2_8, nullptr, one(2, 2),
         [](int w, int l) { return std::vector<Layout>{{w, size_t(w), l}, {w, size_t(w), l / 2}}; },
         Diff::ChromaUp},
        {"Uyvy8ToYuv422P8", SimdLevel::Ssse3, &T::Uyvy8ToYuv422P8, nullptr, one(2, 2),
         [](int w, int l) {
             const size_t c = size_t(w + 1) / 2;
             return std::vector<Layout>{{w, size_t(w), l}, {w / 2, c, l}, {w / 2, c, l}};
         }},
        {"Uyvy16ToYuv422P16", SimdLevel::Ssse3, &T::Uyvy16ToYuv422P16, nullptr, one(2, 4, true),
         [](int w, int l) {
             const size_t c = size_t(w + 1) / 2 * 2;
             return std::vector<Layout>{{w, size_t(2 * w), l}, {w / 2, c, l}, {w / 2, c, l}};
         }},
        {"Uyvy8ToY8", SimdLevel::Ssse3, &T::Uyvy8ToY8, nullptr, one(2, 2), one(1, 1)},
        {"Uyvy16ToY16", SimdLevel::Ssse3, &T::Uyvy16ToY16, nullptr, one(2, 4, true), one(1, 2)},
        {"Uyvy8ToBgr8", SimdLevel::Ssse3, &T::Uyvy8ToBgr8, nullptr, one(2, 2), one(3, 3), Diff::PlusMinusOne, 0},
        {"Uyvy8ToBgrx8", SimdLevel::Ssse3, &T::Uyvy8ToBgrx8, nullptr, one(2, 2), one(4, 4), Diff::PlusMinusOne, 0},
        {"Bgr8ToUyvy8", SimdLevel::Ssse3, &T::Bgr8ToUyvy8, nullptr, one(3, 3), one(2, 2), Diff::PlusMinusOne, 0},
        {"Yuv422P8ToUyvy8", SimdLevel::Ssse3, &T::Yuv422P8ToUyvy8, nullptr, planes422(1), one(2, 2)},
        {"Yuv422P8ToUyvy8 (AVX2)", SimdLevel::Avx2, &T::Yuv422P8ToUyvy8, nullptr, planes422(1), one(2, 2)},
        {"Cnv16To8", SimdLevel::Ssse3, &T::Cnv16To8, nullptr, one(2, 4, true), one(2, 2)},
        {"Cnv16To8 (AVX2)", SimdLevel::Avx2, &T::Cnv16To8, nullptr, one(2, 4, true), one(2, 2)},
        {"Cnv16To8 stray high bits (AVX2)", SimdLevel::Avx2, &T::Cnv16To8, nullptr, one(2, 4), one(2, 2)},
        // The AVX2 colour conversions against the SSSE3 forms: the same single-precision
        // steps, so the same bytes.
        {"Uyvy8ToBgrx8 (AVX2)", SimdLevel::Avx2, &T::Uyvy8ToBgrx8, nullptr, one(2, 2), one(4, 4), Diff::None, 1, 0, SimdLevel::Ssse3},
        {"Uyvy8ToBgrx8 BT709 (AVX2)", SimdLevel::Avx2, &T::Uyvy8ToBgrx8, nullptr, one(2, 2), one(4, 4), Diff::None, 1, 2, SimdLevel::Ssse3},
        {"Uyvy8ToBgrx8 BT2020 (AVX2)", SimdLevel::Avx2, &T::Uyvy8ToBgrx8, nullptr, one(2, 2), one(4, 4), Diff::None, 1, 3, SimdLevel::Ssse3},
        {"Bgr8ToUyvy8 (AVX2)", SimdLevel::Avx2, &T::Bgr8ToUyvy8, nullptr, one(3, 3), one(2, 2), Diff::None, 1, 0, SimdLevel::Ssse3},
        {"Bgr8ToUyvy8 BT709 (AVX2)", SimdLevel::Avx2, &T::Bgr8ToUyvy8, nullptr, one(3, 3), one(2, 2), Diff::None, 1, 2, SimdLevel::Ssse3},
        {"Bgr8ToUyvy8 BT2020 (AVX2)", SimdLevel::Avx2, &T::Bgr8ToUyvy8, nullptr, one(3, 3), one(2, 2), Diff::None, 1, 3, SimdLevel::Ssse3},
        {"ScaleHalfUyvy8", SimdLevel::Ssse3, &T::ScaleHalfUyvy8, nullptr,
         [](int w, int l) { return std::vector<Layout>{{4 * w, size_t(4 * w), 2 * l}}; }, one(2, 2)},
        {"ScaleHalfUyvy16", SimdLevel::Ssse3, &T::ScaleHalfUyvy16, nullptr,
         [](int w, int l) { return std::vector<Layout>{{4 * w, size_t(8 * w), 2 * l, true}}; }, one(2, 4)},
    };
}

// Quad-link cases: w is the width of one link in pixels, lines the picture's lines.
std::vector<SimdCase> SimdQuadCases()
{
    using T = MxTransform;
    // bytesPer2 is the size of two samples, 2 for 8-bit and 4 for 16-bit, and is ignored when ten
    // is set. square drops an odd last line and the other layout rounds up: 5 picture lines give 2
    // or 3 lines per link. The four lines used by the test give 2 either way.
    const auto links = [](int bytesPer2, bool ten, bool words, bool square) {
        return [=](int w, int l) {
            const int n = 2 * w;
            const size_t b = ten ? B10(n) : size_t(n * bytesPer2 / 2);
            const int ll = square ? l / 2 : (l + 1) / 2;
            return std::vector<Layout>(4, Layout{n, b, ll, words});
        };
    };
    // The combined picture is two links wide: 2 * w pixels, so 4 * w samples in UYVY.
    const auto picture = [](int bytesPerSample, bool ten, bool words) {
        return [=](int w, int l) {
            const int n = 4 * w;
            return std::vector<Layout>{{n, ten ? B10(n) : size_t(n * bytesPerSample), l, words}};
        };
    };
    const auto planes = [](int b) {
        return [=](int w, int l) {
            const int W = 2 * w;
            return std::vector<Layout>{{W, size_t(W * b), l}, {w, size_t(w * b), l}, {w, size_t(w * b), l}};
        };
    };
    // Here the four links lie side by side in a line: 4 links of 2 * w samples make 8 * w. The
    // line count therefore stays the same on both sides, unlike in the picture layouts, where a
    // link has half the lines.
    const auto raw = [](bool ten) {
        return [=](int w, int l) {
            const int n = 8 * w;
            return std::vector<Layout>{{n, ten ? B10(n) : size_t(2 * n), l, !ten}};
        };
    };
    const auto rawLinks = [](bool ten) {
        return [=](int w, int l) {
            const int n = 2 * w;
            return std::vector<Layout>(4, Layout{n, ten ? B10(n) : size_t(2 * n), l, !ten});
        };
    };
    // These rows leave m_Op null, which sends them through the quad call and doubles the width.
    // None names a reference form, so all are held against the base.
    return {
        {"Combine4k2siUyvy8", SimdLevel::Avx2, nullptr, &T::Combine4k2siUyvy8, links(2, false, false, false), picture(1, false, false)},
        {"Combine4k2siUyvy10", SimdLevel::Ssse3, nullptr, &T::Combine4k2siUyvy10, links(0, true, false, false), picture(0, true, false)},
        {"Combine4k2siUyvy10ToUyvy16", SimdLevel::Ssse3, nullptr, &T::Combine4k2siUyvy10ToUyvy16, links(0, true, false, false), picture(2, false, false)},
        {"Combine4k2siUyvy8ToYuv422P8", SimdLevel::Ssse3, nullptr, &T::Combine4k2siUyvy8ToYuv422P8, links(2, false, false, false), planes(1)},
        {"Combine4k2siUyvy16ToYuv422P16", SimdLevel::Ssse3, nullptr, &T::Combine4k2siUyvy16ToYuv422P16, links(4, false, true, false), planes(2)},
        {"Combine4kUyvy8ToYuv420P2_8", SimdLevel::Ssse3, nullptr, &T::Combine4kUyvy8ToYuv420P2_8, links(2, false, false, true),
         [](int w, int l) { return std::vector<Layout>{{2 * w, size_t(2 * w), l}, {2 * w, size_t(2 * w), (l + 1) / 2}}; },
         Diff::ChromaUp},
        {"Combine4kUyvy10ToYuv422P16", SimdLevel::Ssse3, nullptr, &T::Combine4kUyvy10ToYuv422P16, links(0, true, false, true), planes(2)},
        {"Split4k2siUyvy10", SimdLevel::Ssse3, nullptr, &T::Split4k2siUyvy10, picture(0, true, false), links(0, true, false, false)},
        {"Combine4k2siRaw10 (SSE4.1)", SimdLevel::Sse41, nullptr, &T::Combine4k2siRaw10, rawLinks(true), raw(true)},
        {"Combine4k2siRaw10 (AVX2)", SimdLevel::Avx2, nullptr, &T::Combine4k2siRaw10, rawLinks(true), raw(true)},
        {"Combine4k2siRaw16", SimdLevel::Sse41, nullptr, &T::Combine4k2siRaw16, rawLinks(false), raw(false)},
        {"Split4k2siRaw10 (SSE4.1)", SimdLevel::Sse41, nullptr, &T::Split4k2siRaw10, raw(true), rawLinks(true)},
        {"Split4k2siRaw10 (AVX2)", SimdLevel::Avx2, nullptr, &T::Split4k2siRaw10, raw(true), rawLinks(true)},
        {"Split4k2siRaw16 (SSE4.1)", SimdLevel::Sse41, nullptr, &T::Split4k2siRaw16, raw(false), rawLinks(false)},
        {"Split4k2siRaw16 (AVX2)", SimdLevel::Avx2, nullptr, &T::Split4k2siRaw16, raw(false), rawLinks(false)},
    };
}

// The extra 19 bytes move the line starts off a common alignment: 26-byte lines get a stride of
// 45, so each starts 13 bytes further round a 16-byte boundary. lead does the same for the first
// line. With a null rng the planes stay as Plane makes them, which is how destinations are built.
Planes BuildSimdPlanes(const std::vector<Layout>& layouts, bool padded, int lead, std::mt19937* rng)
{
    Planes p;
    for (const auto& l : layouts) {
        const int stride = padded ? int(l.m_Bytes) + 19 : -1;
        p.m_Planes.emplace_back(l.m_Samples, l.m_Lines, stride, l.m_Bytes, size_t(lead));
        if (rng) {
            if (l.m_Words)
                Fill16(p.m_Planes.back().m_Buffer.Data(), p.m_Planes.back().m_Buffer.Size(), *rng);
            else
                p.m_Planes.back().m_Buffer.Randomize(*rng);
        }
    }
    return p;
}

// The order of the arguments matters: the difference is simd minus base, and ChromaUp accepts 0 or
// 1 but not -1. A failed ASSERT returns from this function only, so the caller has to look for the
// failure itself.
void CompareSimd(const SimdCase& c, const std::vector<std::vector<uint8_t>>& base,
             const std::vector<std::vector<uint8_t>>& simd)
{
    ASSERT_EQ(base.size(), simd.size());
    for (size_t p = 0; p < base.size(); ++p) {
        // In a 4:2:0 case this holds luma, plane 0, to an exact match while the chroma plane goes
        // on to the tolerant comparison.
        if (c.m_Diff == Diff::None || int(p) != c.m_DiffPlane) {
            ASSERT_EQ(simd[p], base[p]) << "plane " << p;
            continue;
        }
        ASSERT_EQ(simd[p].size(), base[p].size());
        for (size_t i = 0; i < base[p].size(); ++i) {
            const int d = int(simd[p][i]) - int(base[p][i]);
            if (c.m_Diff == Diff::ChromaUp)
                ASSERT_TRUE(d == 0 || d == 1) << "plane " << p << " byte " << i;
            else
                ASSERT_LE(std::abs(d), 1) << "byte " << i;
        }
    }
}

void RunSimdCase(const SimdCase& c, int maxWidth, int step, int lines)
{
    if (const char* why = MissingSimd(c.m_Level))
        GTEST_SKIP() << why;
    if (const char* why = c.m_Ref ? MissingSimd(*c.m_Ref) : nullptr)
        GTEST_SKIP() << why;
    const auto simd = MakeSimd(c.m_Level);
    const std::unique_ptr<MxTransform> ref = c.m_Ref ? MakeSimd(*c.m_Ref) : std::make_unique<MxTransform>();
    MxTransform& base = *ref;
    // Seeded afresh for each case, so a case sees the same data whether it runs alone or with the
    // others.
    std::mt19937 rng(45);
    // Width 0 is included, so an empty line must leave the destination as the reference does. Up
    // to 80 each width is tried, which covers the tails; after that the steps are coarse. Both
    // steps in use, 23 and 37, are odd, so padded and packed lines go on alternating: 80 is
    // packed, 117 padded.
    for (int w = 0; w <= maxWidth; w += (w < 80 ? 1 : step)) {
        const bool padded = w % 2 == 1;
        // 7 has no factor in common with 16, so any 16 widths in a row go through all 16 offsets:
        // 1, 2, 3 give 7, 14, 5. The destinations use 3 instead, so source and destination are
        // often aligned differently: width 5 gives 3 and 15.
        const int lead = (w * 7) % 16;
        SCOPED_TRACE(::testing::Message() << c.m_Name << " width " << w << " lead " << lead
                                          << (padded ? " padded" : " packed"));
        // Two-sample interleave gives each link half the picture's pixel pairs: even link widths.
        const int lw = c.m_Quad ? 2 * w : w;
        // Both forms read this one source but write to separate destinations built alike, so a
        // difference in the results can only come from the conversion.
        Planes src = BuildSimdPlanes(c.m_Src(lw, lines), padded, lead, &rng);
        Planes d1 = BuildSimdPlanes(c.m_Dst(lw, lines), padded, (w * 3) % 16, nullptr);
        Planes d2 = BuildSimdPlanes(c.m_Dst(lw, lines), padded, (w * 3) % 16, nullptr);
        const auto s = src.Descs();
        auto a = d1.Descs(), b = d2.Descs();
        // The matrix is set on the descriptors that are passed in, for both forms alike; otherwise
        // they would convert with different coefficients.
        for (size_t p = 0; p < a.size(); ++p)
            a[p].m_Matrix = b[p].m_Matrix = c.m_Matrix;
        // The pointers name members of MxTransform, but a call through them still reaches the
        // override of the object it is made on. That is how one table entry runs both forms.
        if (c.m_Op) {
            (base.*c.m_Op)(s.data(), a.data());
            (simd.get()->*c.m_Op)(s.data(), b.data());
        } else {
            (base.*c.m_Quad)(s.data(), int(s.size()), a.data(), int(a.size()));
            (simd.get()->*c.m_Quad)(s.data(), int(s.size()), b.data(), int(b.size()));
        }
        CompareSimd(c, d1.Bytes(), d2.Bytes());
        // Stops at the first failing width; otherwise one fault would be reported again for
        // hundreds of widths.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

class MxTransformSimdTest : public ::testing::TestWithParam<SimdCase>
{};

// Quad cases get four lines, so that each link of a split picture has two; the others make do with
// three, which also gives the 4:2:0 case an odd line count.
TEST_P(MxTransformSimdTest, EqualsTheBaseForEveryTailAndAlignment)
{
    const SimdCase& c = GetParam();
    if (c.m_Quad)
        RunSimdCase(c, 400, 23, 4);
    else
        RunSimdCase(c, 700, 37, 3);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique within a suite. "Cnv16To8 (AVX2)" becomes Cnv16To8AVX2, still distinct from Cnv16To8, so
// a new row must differ in more than punctuation.
std::string SimdCaseName(const ::testing::TestParamInfo<SimdCase>& info)
{
    std::string s;
    for (const char* p = info.param.m_Name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            s += *p;
    return s;
}

INSTANTIATE_TEST_SUITE_P(Lines, MxTransformSimdTest, ::testing::ValuesIn(SimdCases()), SimdCaseName);
INSTANTIATE_TEST_SUITE_P(Quad, MxTransformSimdTest, ::testing::ValuesIn(SimdQuadCases()), SimdCaseName);

class MxTransformSimdValuesTest : public ::testing::Test
{
protected:
    // A skip in SetUp also keeps the test body from running, so the tests below need no check of
    // their own.
    void SetUp() override
    {
        if (const char* why = MissingSimd(SimdLevel::Ssse3))
            GTEST_SKIP() << why;
    }
    MxTransformSsse3 m_Simd;
    MxTransform m_Base;
};

// Cb 10 and 13 on the two lines: 12 inside a vector step (rounded up), 11 in the tail.
TEST_F(MxTransformSimdValuesTest, FourTwoZeroChromaRoundsUpInVectorSteps)
{
    const int w = 20;  // 40 bytes: one 32-byte step and 8 bytes of tail
    Plane src(2 * w, 2, -1, size_t(2 * w));
    // Even bytes are chroma, 10 on the first line and 13 on the second, with a mean of 11.5; odd
    // bytes are luma.
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 2 * w; ++i)
            src.m_Desc.m_pData[2 * w * l + i] = uint8_t(i % 2 ? 100 : (l ? 13 : 10));
    // The cast gives both list elements the same pointer type, without which auto could not deduce
    // the list.
    for (auto* t : {static_cast<MxTransform*>(&m_Simd), &m_Base}) {
        Plane y(w, 2, -1, size_t(w)), c(w, 1, -1, size_t(w));
        const MxLineDesc dst[2] = {y.m_Desc, c.m_Desc};
        t->Uyvy8ToYuv420P2_8(&src.m_Desc, dst);
        const bool simd = t == &m_Simd;
        EXPECT_EQ(c.m_Desc.m_pData[0], simd ? 12 : 11);
        // Chroma bytes 16 to 19 come from source bytes 32 to 39, past the only vector step, so
        // both forms round down here.
        EXPECT_EQ(c.m_Desc.m_pData[w - 1], 11);
        // The fourth luma sample of the second line: averaging the chroma must not disturb the
        // luma of either line.
        EXPECT_EQ(y.m_Desc.m_pData[w + 3], 100);
    }
}

// The two single-precision instances: BT.709 Y 252 Cb 72 gives B 156 in a step and 157 in
// double precision; BT.601 B 226 G 146 R 3 gives Y 113 in a step and 112 otherwise.
TEST_F(MxTransformSimdValuesTest, SinglePrecisionInstances)
{
    {
        // 48 bytes are 24 pixels, which become 72 bytes of BGR. With the usual BT.709 coefficients
        // B comes to almost exactly 156.5, so the precision of the arithmetic decides which way it
        // rounds.
        Plane src(48, 1, -1, 48);
        for (int i = 0; i < 48; i += 4) {
            src.m_Desc.m_pData[i] = 72;
            src.m_Desc.m_pData[i + 1] = 252;
            src.m_Desc.m_pData[i + 2] = 128;
            src.m_Desc.m_pData[i + 3] = 252;
        }
        Plane a(72, 1, -1, 72), b(72, 1, -1, 72);
        // The matrix is read from the destination's descriptor; 2 selects BT.709.
        a.m_Desc.m_Matrix = b.m_Desc.m_Matrix = 2;
        m_Simd.Uyvy8ToBgr8(&src.m_Desc, &a.m_Desc);
        m_Base.Uyvy8ToBgr8(&src.m_Desc, &b.m_Desc);
        EXPECT_EQ(a.m_Desc.m_pData[0], 156);
        EXPECT_EQ(a.m_Desc.m_pData[66], 157);  // the last pair is in the tail
        EXPECT_EQ(b.m_Desc.m_pData[0], 157);
    }
    {
        // 16 pixels of three bytes become 32 bytes of UYVY. The usual BT.601 weights put Y just
        // below 112.5, again where the last bits decide the rounding.
        Plane src(48, 1, -1, 48);
        for (int i = 0; i < 48; i += 3) {
            src.m_Desc.m_pData[i] = 226;
            src.m_Desc.m_pData[i + 1] = 146;
            src.m_Desc.m_pData[i + 2] = 3;
        }
        Plane a(32, 1, -1, 32), b(32, 1, -1, 32);
        m_Simd.Bgr8ToUyvy8(&src.m_Desc, &a.m_Desc);
        m_Base.Bgr8ToUyvy8(&src.m_Desc, &b.m_Desc);
        EXPECT_EQ(a.m_Desc.m_pData[1], 113);
        // Byte 29 is the first luma of the last pixel pair, which the tail converts, so it agrees
        // with the base and not with the vector step.
        EXPECT_EQ(a.m_Desc.m_pData[29], 112);
        EXPECT_EQ(b.m_Desc.m_pData[1], 112);
    }
}

} // namespace
} // namespace Kvapi::Test
