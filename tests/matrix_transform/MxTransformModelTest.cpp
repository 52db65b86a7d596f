// The base line transforms against a scalar model of the sample layouts.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "KvMxFramePieceProps.h"
#include "Matrix/MxTransform.h"
#include "TransformTestSupport.h"

namespace Kvapi::Test {
namespace {

using Hlm1_0::MxTransform;

// Sample layouts known to the model. LineBytes, Read and Apply each switch on it, and the first
// two treat an unlisted layout as packed 10-bit, so a new layout needs its own case in all three.
enum class L { B8, P10, W16, Nbo, V210 };

// Bytes of one line of n samples. V210 rounds up to whole 32-bit words of three samples, not to
// 16-byte groups: 14 samples take (14 + 2) / 3 = 5 words, or 20 bytes.
size_t LineBytes(L l, int n)
{
    switch (l) {
    case L::B8: return size_t(n);
    case L::W16: return 2 * size_t(n);
    case L::V210: return (size_t(n) + 2) / 3 * 4;
    default: return Bytes10(n);
    }
}

unsigned Read(L l, const uint8_t* p, int k)
{
    switch (l) {
    case L::B8: return p[k];
    case L::W16: return Get16(p, k);
    case L::V210: return GetV210Model(p, k);
    case L::Nbo: return GetNboModel(p, k);
    default: return Get10Model(p, k);
    }
}

// Stores a 10-bit sample with its highest bit first, starting from the top bit of a byte, and
// leaves neighbouring bits alone. For k = 1 the first bit is stream bit 10, which is bit 5 of byte
// 1 and receives bit 9 of the value.
void PutNbo(uint8_t* p, int k, unsigned v)
{
    for (int b = 0; b < 10; ++b) {
        const int bit = 10 * k + b;
        const int shift = 7 - bit % 8;
        p[bit / 8] = uint8_t((p[bit / 8] & ~(1 << shift)) | (((v >> (9 - b)) & 1) << shift));
    }
}

// One expected store: a sample position in the destination line and its value. A Model maps the
// samples of a source line to such stores, and positions it leaves out must stay unchanged.
struct Write
{
    int m_Index;
    unsigned m_Value;
};
using Model = std::function<std::vector<Write>(const std::vector<unsigned>&)>;

// Writes into an expected line: packed formats merge bits (after zeroing the bytes they
// touch when the operation writes whole bytes), V210 starts a word at slot 0.
void Apply(L l, uint8_t* p, const std::vector<Write>& writes, bool zeroFill)
{
    // All touched bytes are cleared before the first store, because neighbouring samples share
    // bytes and clearing in between would erase one. Six samples end at bit 59, so the upper half
    // of byte 7 becomes 0 instead of keeping the fill. The arithmetic fits 10-bit packed layouts
    // only.
    if (zeroFill)
        for (const auto& w : writes)
            for (int b = 10 * w.m_Index; b < 10 * w.m_Index + 10; ++b)
                p[b / 8] = 0;
    for (const auto& w : writes) {
        switch (l) {
        case L::B8: p[w.m_Index] = uint8_t(w.m_Value); break;
        case L::W16: Put16(p, w.m_Index, w.m_Value); break;
        case L::P10: Put10Model(p, w.m_Index, w.m_Value); break;
        case L::Nbo: PutNbo(p, w.m_Index, w.m_Value); break;
        case L::V210: {
            uint8_t* q = p + 4 * (w.m_Index / 3);
            // Slot 0 starts from an empty word, which also clears slots 1 and 2 and bits 30-31;
            // later slots are merged in. Stores must therefore come in ascending order. Index 4,
            // for example, is word 1, shifted by 10.
            uint32_t word = w.m_Index % 3 == 0 ? 0 : (q[0] | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24);
            word |= (w.m_Value & 0x3FF) << (10 * (w.m_Index % 3));
            for (int b = 0; b < 4; ++b)
                q[b] = uint8_t(word >> (8 * b));
            break;
        }
        }
    }
}

// Ties an operation to its layouts and its model. Rows that leave out the last two members get
// false for both.
struct Case
{
    const char* m_Name;
    MxTransform::ConvertOp m_Op;
    L m_Src, m_Dst;
    Model m_Model;
    bool m_ZeroFill = false;
    bool m_DstSamplesHalf = false;  // the operation runs over the destination's samples
};

// Builds a store for each position 0 to n - 1, with the value f gives for that position.
std::vector<Write> Each(int n, const std::function<unsigned(int)>& f)
{
    std::vector<Write> w;
    for (int i = 0; i < n; ++i)
        w.push_back({i, f(i)});
    return w;
}

// Pairs swapped: of whole groups, plus a last lone pair when `lastPair`, or of every pair
// whose two members lie in the line when `everyPair`.
std::vector<Write> Swapped(const std::vector<unsigned>& s, bool lastPair, bool everyPair, unsigned shift = 0)
{
    const int n = int(s.size());
    // The default end drops an incomplete group: 6 samples swap 4, or all 6 with `lastPair`. Seven
    // samples swap 6 with `everyPair` but only 4 with `lastPair`, since 7 % 4 is 3. An odd last
    // sample is never stored.
    int end = n / 4 * 4;
    if (everyPair || (lastPair && n % 4 == 2))
        end = n / 2 * 2;
    std::vector<Write> w;
    for (int i = 0; i < end; i += 2) {
        w.push_back({i, s[i + 1] >> shift});
        w.push_back({i + 1, s[i] >> shift});
    }
    return w;
}

std::vector<Write> Luma(const std::vector<unsigned>& s, int first, unsigned shift = 0)
{
    std::vector<Write> w;
    // Takes every second sample from `first` on. An odd count matters: 5 samples give two lumas
    // when first is 1 and three when it is 0.
    for (int j = 0; 2 * j + first < int(s.size()); ++j)
        w.push_back({j, (s[2 * j + first] >> shift) & (shift ? 0xFF : 0xFFFF)});
    return w;
}

const std::vector<Case>& Cases()
{
    using T = MxTransform;
    const auto all = [](unsigned shift, unsigned mask) {
        // The inner lambda copies shift and mask, so the models in the static table stay valid
        // after this call returns.
        return [shift, mask](const std::vector<unsigned>& s) {
            return Each(int(s.size()), [&](int i) { return (s[i] >> shift) & mask; });
        };
    };
    static const std::vector<Case> cases = {
        {"Uyvy10ToYuyv8", &T::Uyvy10ToYuyv8, L::P10, L::B8, [](const auto& s) { return Swapped(s, true, false, 2); }},
        {"Uyvy10ToYuyv16", &T::Uyvy10ToYuyv16, L::P10, L::W16, [](const auto& s) { return Swapped(s, true, false); }},
        {"Uyvy16ToY8", &T::Uyvy16ToY8, L::W16, L::B8, [](const auto& s) { return Luma(s, 1, 2); }, false, true},
        {"Cnv16To8", &T::Cnv16To8, L::W16, L::B8, all(2, 0xFF)},
        {"Uyvy16ToUyvy10", &T::Uyvy16ToUyvy10, L::W16, L::P10, all(0, 0x3FF), true},
        {"Uyvy10ToUyvy8", &T::Uyvy10ToUyvy8, L::P10, L::B8, all(2, 0xFF)},
        {"Uyvy10ToUyvy16", &T::Uyvy10ToUyvy16, L::P10, L::W16, all(0, 0x3FF)},
        {"Uyvy10ToUyvy10Nbo", &T::Uyvy10ToUyvy10Nbo, L::P10, L::Nbo, all(0, 0x3FF), true},
        {"SwapUyvyYuyv8", &T::SwapUyvyYuyv8, L::B8, L::B8, [](const auto& s) { return Swapped(s, false, true); }},
        {"SwapUyvyYuyv10", &T::SwapUyvyYuyv10, L::P10, L::P10, [](const auto& s) { return Swapped(s, false, false); }},
        {"SwapUyvyYuyv16", &T::SwapUyvyYuyv16, L::W16, L::W16, [](const auto& s) { return Swapped(s, false, true); }},
        {"Uyvy8ToY8", &T::Uyvy8ToY8, L::B8, L::B8, [](const auto& s) { return Luma(s, 1); }},
        {"Uyvy16ToY16", &T::Uyvy16ToY16, L::W16, L::W16, [](const auto& s) { return Luma(s, 1); }},
        {"Yuyv8ToY8", &T::Yuyv8ToY8, L::B8, L::B8, [](const auto& s) { return Luma(s, 0); }},
        {"Uyvy10ToV210", &T::Uyvy10ToV210, L::P10, L::V210, all(0, 0x3FF)},
        {"V210ToUyvy10", &T::V210ToUyvy10, L::V210, L::P10, all(0, 0x3FF)},
    };
    return cases;
}

class MxTransformModelTest : public ::testing::Test
{
protected:
    MxTransform m_Base;
    std::mt19937 m_Rng{45};

    Plane Source(L l, int n, int lines, int stride)
    {
        Plane p(n, lines, stride, LineBytes(l, n));
        if (l == L::W16)
            Fill16(p.m_Buffer.Data(), p.m_Buffer.Size(), m_Rng);
        else
            p.m_Buffer.Randomize(m_Rng);
        // V210 words carry zeros in bits 30-31.
        if (l == L::V210) {
            // A stride of -1 means packed lines, so the step falls back to the line length. Byte 3
            // of each little-endian word holds bits 24-31, and the mask 0x3F clears its top two.
            const size_t lb = LineBytes(l, n), step = stride > 0 ? size_t(stride) : lb;
            for (int i = 0; i < lines; ++i)
                for (size_t b = 3; b < lb; b += 4)
                    p.m_Desc.m_pData[step * i + b] &= 0x3F;
        }
        return p;
    }
};

// Every member over sample counts 0..600 with exact and padded strides, three lines each.
TEST_F(MxTransformModelTest, OneLineFormatsMatchTheModel)
{
    for (const auto& c : Cases()) {
        // Takes every count up to 48, which covers all remainders of the group sizes, then steps
        // of 29 up to 599.
        for (int n = 0; n <= 600; n += (n < 48 ? 1 : 29)) {
            // Pad 0 passes the exact line length as a positive stride, not -1, so each line still
            // starts on a byte boundary even when its samples end inside a byte.
            for (int pad : {0, 13}) {
                SCOPED_TRACE(::testing::Message() << c.m_Name << " samples " << n << " pad " << pad);
                const int lines = 3;
                const int dn = c.m_DstSamplesHalf ? n / 2 : n;
                const size_t sb = LineBytes(c.m_Src, n), db = LineBytes(c.m_Dst, dn);
                Plane src = Source(c.m_Src, n, lines, int(sb) + pad);
                Plane dst(dn, lines, int(db) + pad, db);
                // The expectation starts as a copy of the untouched destination. The comparison
                // therefore also fails if an operation writes padding or samples that its model
                // leaves out.
                std::vector<uint8_t> want = dst.m_Buffer.Bytes();
                for (int i = 0; i < lines; ++i) {
                    const uint8_t* line = src.m_Desc.m_pData + (sb + pad) * i;
                    std::vector<unsigned> samples;
                    for (int k = 0; k < n; ++k)
                        samples.push_back(Read(c.m_Src, line, k));
                    Apply(c.m_Dst, want.data() + (db + pad) * i, c.m_Model(samples), c.m_ZeroFill);
                }
                (m_Base.*c.m_Op)(&src.m_Desc, &dst.m_Desc);
                ASSERT_EQ(dst.m_Buffer.Bytes(), want);
            }
        }
    }
}

// Lines of whole groups give the same pixels packed back to back as with their own stride.
TEST_F(MxTransformModelTest, PackedLinesEqualStridedLinesForWholeGroups)
{
    using T = MxTransform;
    struct Copy
    {
        const char* m_Name;
        MxTransform::ConvertOp m_Op;
        L m_Src, m_Dst;
        bool m_Half;
    };
    std::vector<Copy> all;
    for (const auto& c : Cases())
        all.push_back({c.m_Name, c.m_Op, c.m_Src, c.m_Dst, c.m_DstSamplesHalf});
    all.push_back({"CopyLines8", &T::CopyLines8, L::B8, L::B8, false});
    all.push_back({"CopyLines10", &T::CopyLines10, L::P10, L::P10, false});
    all.push_back({"CopyLines16", &T::CopyLines16, L::W16, L::W16, false});
    all.push_back({"CopyLinesV210", &T::CopyLinesV210, L::V210, L::V210, false});
    for (const auto& c : all) {
        // All counts are multiples of 12, so they are whole groups of four packed samples and
        // whole V210 words of three, and packed lines meet on byte boundaries.
        for (int n : {12, 24, 240, 3840}) {
            SCOPED_TRACE(::testing::Message() << c.m_Name << " samples " << n);
            const int lines = 4, dn = c.m_Half ? n / 2 : n;
            const std::string name = c.m_Name;
            // The row's name decides the output size: luma operations fill n / 2 samples, although
            // for some of them the destination descriptor still counts n. A new luma row must keep
            // the ToY8 or ToY16 ending.
            const bool luma = name.ends_with("ToY8") || name.ends_with("ToY16");
            const size_t sb = LineBytes(c.m_Src, n), db = LineBytes(c.m_Dst, luma ? n / 2 : n);
            Plane packed = Source(c.m_Src, n, lines, -1);
            Plane strided(n, lines, int(sb) + 64, sb);
            for (int i = 0; i < lines; ++i)
                std::memcpy(strided.m_Desc.m_pData + (sb + 64) * i, packed.m_Desc.m_pData + sb * i, sb);
            Plane out1(dn, lines, -1, db), out2(dn, lines, int(db) + 32, db);
            (m_Base.*c.m_Op)(&packed.m_Desc, &out1.m_Desc);
            (m_Base.*c.m_Op)(&strided.m_Desc, &out2.m_Desc);
            const auto a = out1.m_Buffer.Bytes(), b = out2.m_Buffer.Bytes();
            for (int i = 0; i < lines; ++i) {
                ASSERT_TRUE(std::equal(a.begin() + db * i, a.begin() + db * (i + 1), b.begin() + (db + 32) * i));
                // The padding after each strided line is never written.
                if (i + 1 < lines) {
                    EXPECT_EQ(b[(db + 32) * i + db], 0xA5);
                }
            }
        }
    }
}

TEST_F(MxTransformModelTest, ZeroLinesWriteNothing)
{
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.m_Name);
        Plane src = Source(c.m_Src, 24, 2, -1);
        Plane dst(24, 0, -1, 0);
        Plane guard(24, 2, -1, LineBytes(c.m_Dst, 24));
        // The empty plane is pointed at real memory, so a stray store would show up in `guard`.
        // The source still has two lines, so its count must not drive the loop.
        dst.m_Desc.m_pData = guard.m_Desc.m_pData;
        (m_Base.*c.m_Op)(&src.m_Desc, &dst.m_Desc);
        EXPECT_EQ(guard.m_Buffer.Bytes(), std::vector<uint8_t>(guard.m_Buffer.Size(), 0xA5));
    }
}

TEST_F(MxTransformModelTest, SixteenBitToPackedKeepsTheLowTenBits)
{
    // High bits set in every word must not reach the neighbouring samples.
    Plane src(4, 1, -1, 8);
    for (int k = 0; k < 4; ++k)
        Put16(src.m_Desc.m_pData, k, 0xFC00u | unsigned(k + 1));
    Plane dst(4, 1, -1, 5);
    m_Base.Uyvy16ToUyvy10(&src.m_Desc, &dst.m_Desc);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(Get10Model(dst.m_Desc.m_pData, k), unsigned(k + 1));
}

TEST_F(MxTransformModelTest, WorkedGroupValues)
{
    // All bits set: four words of 1023; bytes 00 00 00 C0 01 give s3 = 3 + 4 * 1 = 7.
    const uint8_t ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, seven[5] = {0, 0, 0, 0xC0, 0x01};
    // The group is recognised by comparing pointers, so `g == ones` tells which array is in use,
    // not what it contains.
    for (const auto* g : {ones, seven}) {
        Plane src(4, 1, -1, 5), keep(4, 1, -1, 8), swap(4, 1, -1, 8);
        std::memcpy(src.m_Desc.m_pData, g, 5);
        m_Base.Uyvy10ToUyvy16(&src.m_Desc, &keep.m_Desc);
        m_Base.Uyvy10ToYuyv16(&src.m_Desc, &swap.m_Desc);
        const unsigned want[4] = {g == ones ? 1023u : 0u, g == ones ? 1023u : 0u, g == ones ? 1023u : 0u,
                                  g == ones ? 1023u : 7u};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(Get16(keep.m_Desc.m_pData, k), want[k]);
            // k ^ 1 exchanges 0 with 1 and 2 with 3, so the 7 of sample 3 is expected at position
            // 2.
            EXPECT_EQ(Get16(swap.m_Desc.m_pData, k ^ 1), want[k]);
        }
    }
    // Network order of 0x3FF, 0, 0x3FF, 0.
    Plane src(4, 1, -1, 5), nbo(4, 1, -1, 5);
    for (int k = 0; k < 4; ++k)
        Put10Model(src.m_Desc.m_pData, k, k % 2 ? 0 : 0x3FF);
    m_Base.Uyvy10ToUyvy10Nbo(&src.m_Desc, &nbo.m_Desc);
    // Stream bits 0-9 and 20-29 are set. The first run fills byte 0 and the top two bits of byte
    // 1, the second the low half of byte 2 and the top six bits of byte 3.
    EXPECT_EQ(nbo.m_Buffer.Bytes(), (std::vector<uint8_t>{0xFF, 0xC0, 0x0F, 0xFC, 0x00}));
}

TEST_F(MxTransformModelTest, V210RoundTripOfFullHdLines)
{
    const int n = 3840, lines = 3;
    Plane src = Source(L::P10, n, lines, -1);
    Plane v210(n, lines, -1, LineBytes(L::V210, n));
    Plane back(n, lines, -1, Bytes10(n));
    // 3840 samples are 1280 words of three, or 5120 bytes a line.
    EXPECT_EQ(v210.m_Buffer.Size(), size_t(5120 * lines));
    m_Base.Uyvy10ToV210(&src.m_Desc, &v210.m_Desc);
    m_Base.V210ToUyvy10(&v210.m_Desc, &back.m_Desc);
    EXPECT_EQ(back.m_Buffer.Bytes(), src.m_Buffer.Bytes());
    // Bits 30-31 of every word are zero.
    for (size_t w = 0; w < v210.m_Buffer.Size(); w += 4)
        ASSERT_EQ(v210.m_Desc.m_pData[w + 3] & 0xC0, 0) << w;
}

TEST_F(MxTransformModelTest, V210LinesThatContinueShareTheirLastWord)
{
    // 14 samples a line: with packed lines the second line starts in slot 2 of word 4.
    const int n = 14, lines = 2;
    Plane src = Source(L::P10, n, lines, -1);
    // Both lines together hold 28 samples, which need 10 words or 40 bytes, so the continued
    // second line fits.
    Plane v210(n, lines, -1, 40);
    m_Base.Uyvy10ToV210(&src.m_Desc, &v210.m_Desc);
    // A single index runs over both lines because packed lines follow each other without rounding:
    // the second 10-bit line starts at bit 140, in the middle of byte 17.
    for (int k = 0; k < n * lines; ++k)
        ASSERT_EQ(GetV210Model(v210.m_Desc.m_pData, k), Get10Model(src.m_Desc.m_pData, k)) << k;
    Plane back(n, lines, -1, Bytes10(n * lines));
    m_Base.V210ToUyvy10(&v210.m_Desc, &back.m_Desc);
    for (int k = 0; k < n * lines; ++k)
        ASSERT_EQ(Get10Model(back.m_Desc.m_pData, k), Get10Model(src.m_Desc.m_pData, k)) << k;
}

} // namespace
} // namespace Kvapi::Test
