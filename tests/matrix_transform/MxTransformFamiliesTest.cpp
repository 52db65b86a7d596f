// Round trips and worked values of the planar, colour, scaling, 4K and field operations,
// the format tables and the choice of implementation.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <typeinfo>

#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Sdi/SdiConvert.h"
#include "KvMxFramePieceProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxTransform.h"
#include "Matrix/MxTransformSimd.h"
#include "TransformTestSupport.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

// Works on a directly constructed MxTransform and on planes filled from a generator with a fixed
// seed. GoogleTest builds a new fixture for each test, so every test starts its random data from
// seed 7, whichever tests ran before it.
class MxTransformFamiliesTest : public ::testing::Test
{
protected:
    MxTransform m_T;
    std::mt19937 m_Rng{7};

    // Returns a packed plane (stride -1) with random contents. `bytes` is the length of a line in
    // bytes, not its sample count, so callers convert for their format. 16-bit formats set `words`
    // to fill through Fill16 instead of with arbitrary bytes.
    Plane Random(int samples, int lines, size_t bytes, bool words = false)
    {
        Plane p(samples, lines, -1, bytes);
        if (words)
            Fill16(p.m_Buffer.Data(), p.m_Buffer.Size(), m_Rng);
        else
            p.m_Buffer.Randomize(m_Rng);
        return p;
    }
};

TEST_F(MxTransformFamiliesTest, PlanarRoundTripsRestoreTheLine)
{
    for (int w : {1, 2, 7, 64, 301}) {
        SCOPED_TRACE(w);
        const int n = 2 * w, lines = 3;
        // Chroma rounds up because an odd width ends in a Cb without a Cr. Seven pixels give 14
        // samples ending in Cb3 and Y6, so the Cb plane needs 4 entries although its descriptor
        // says 7 / 2 = 3.
        const size_t c = size_t(w + 1) / 2;
        {
            Plane src = Random(n, lines, size_t(n)), y(w, lines, -1, size_t(w)), cb(w / 2, lines, -1, c),
                  cr(w / 2, lines, -1, c), back(n, lines, -1, size_t(n));
            const MxLineDesc p[3] = {y.m_Desc, cb.m_Desc, cr.m_Desc};
            m_T.Uyvy8ToYuv422P8(&src.m_Desc, p);
            m_T.Yuv422P8ToUyvy8(p, &back.m_Desc);
            EXPECT_EQ(back.m_Buffer.Bytes(), src.m_Buffer.Bytes());
        }
        {
            Plane src = Random(n, lines, 2 * size_t(n), true), y(w, lines, -1, 2 * size_t(w)),
                  cb(w / 2, lines, -1, 2 * c), cr(w / 2, lines, -1, 2 * c), back(n, lines, -1, 2 * size_t(n));
            const MxLineDesc p[3] = {y.m_Desc, cb.m_Desc, cr.m_Desc};
            m_T.Uyvy16ToYuv422P16(&src.m_Desc, p);
            m_T.Yuv422P16ToUyvy16(p, &back.m_Desc);
            EXPECT_EQ(back.m_Buffer.Bytes(), src.m_Buffer.Bytes());
        }
        {
            // The second plane holds both chroma components, so it has as many samples per line as
            // luma and odd widths need no rounding.
            Plane src = Random(n, lines, size_t(n)), y(w, lines, -1, size_t(w)), cc(w, lines, -1, size_t(w)),
                  back(n, lines, -1, size_t(n));
            const MxLineDesc p[2] = {y.m_Desc, cc.m_Desc};
            m_T.Uyvy8ToYuv422P2_8(&src.m_Desc, p);
            m_T.Yuv422P2_8ToUyvy8(p, &back.m_Desc);
            EXPECT_EQ(back.m_Buffer.Bytes(), src.m_Buffer.Bytes());
        }
        {
            Plane src = Random(n, lines, 2 * size_t(n), true), y(w, lines, -1, 2 * size_t(w)),
                  cc(w, lines, -1, 2 * size_t(w)), back(n, lines, -1, 2 * size_t(n));
            const MxLineDesc p[2] = {y.m_Desc, cc.m_Desc};
            m_T.Uyvy16ToYuv422P2_16(&src.m_Desc, p);
            m_T.Yuv422P2_16ToUyvy16(p, &back.m_Desc);
            EXPECT_EQ(back.m_Buffer.Bytes(), src.m_Buffer.Bytes());
        }
    }
}

TEST_F(MxTransformFamiliesTest, SixteenBitPlanesPackToTenBit)
{
    // Three pixels: one whole group, and the last two samples are not written.
    Plane y(3, 1, -1, 6), cb(1, 1, -1, 4), cr(1, 1, -1, 4), out(6, 1, -1, 8);
    for (int k = 0; k < 3; ++k)
        Put16(y.m_Desc.m_pData, k, unsigned(100 + k));
    Put16(cb.m_Desc.m_pData, 0, 500);
    Put16(cb.m_Desc.m_pData, 1, 501);
    Put16(cr.m_Desc.m_pData, 0, 600);
    Put16(cr.m_Desc.m_pData, 1, 601);
    const MxLineDesc p[3] = {y.m_Desc, cb.m_Desc, cr.m_Desc};
    m_T.Yuv422P16ToUyvy10(p, &out.m_Desc);
    // A group is Cb, Y, Cr, Y, so it takes the first Cb, the first Cr and two lumas. Cb 501 and Y
    // 102 would follow as samples 4 and 5, but they do not fill a group.
    const unsigned want[4] = {500, 100, 600, 101};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(Get10Model(out.m_Desc.m_pData, k), want[k]);
    // Four samples of 10 bits take exactly 5 bytes, so bytes 5 to 7 must still hold the 0xA5 fill.
    EXPECT_EQ(std::vector<uint8_t>(out.m_Desc.m_pData + 5, out.m_Desc.m_pData + 8), std::vector<uint8_t>(3, 0xA5));
}

TEST_F(MxTransformFamiliesTest, FourTwoZeroAveragesLinePairsAndKeepsAnOddLastLine)
{
    // w counts pixels and n the samples of an interleaved line. Of the five lines, 0-1 and 2-3
    // form chroma pairs, which is why the chroma plane has two lines while the luma plane keeps
    // all five.
    const int w = 4, n = 8, lines = 5;
    Plane src(n, lines, -1, n);
    // Odd samples are luma and encode their position as 10 * line + sample; even samples are
    // chroma, 10 on even lines and 13 on odd ones. The sum 23 is odd, so truncating (11) and
    // rounding up (12) can be told apart.
    for (int l = 0; l < lines; ++l)
        for (int i = 0; i < n; ++i)
            src.m_Desc.m_pData[l * n + i] = uint8_t(i % 2 ? 10 * l + i : (l % 2 ? 13 : 10));
    Plane y(w, lines, -1, w), c(w, 2, -1, w);
    const MxLineDesc p[2] = {y.m_Desc, c.m_Desc};
    Plane guard(w, 1, -1, w);
    m_T.Uyvy8ToYuv420P2_8(&src.m_Desc, p);
    for (int k = 0; k < 2 * w; ++k)
        EXPECT_EQ(c.m_Desc.m_pData[k], 11);  // (10 + 13) / 2 truncated
    EXPECT_EQ(y.m_Desc.m_pData[4 * w + 1], 43);  // the fifth line's luma, sample 3
    // 10-bit: 512 and 515 average to 128 in 8 bits.
    Plane s10(4, 2, -1, 5);
    // Four 10-bit samples end on a byte boundary, so index 4 is the first chroma sample of the
    // second line. The sum 1027 halves to 513 and loses two bits to give 128.
    Put10Model(s10.m_Desc.m_pData, 0, 512);
    Put10Model(s10.m_Desc.m_pData, 4, 515);
    Plane y10(2, 2, -1, 2), c10(2, 1, -1, 2);
    const MxLineDesc q[2] = {y10.m_Desc, c10.m_Desc};
    m_T.Uyvy10ToYuv420P2_8(&s10.m_Desc, q);
    EXPECT_EQ(c10.m_Desc.m_pData[0], 128);
    // Back to 4:2:2: lines 0 and 1 share the chroma line.
    Plane back(n, 2, -1, n);
    const MxLineDesc r[2] = {y.m_Desc, c.m_Desc};
    back.m_Desc.m_Lines = 2;
    m_T.Yuv420P2_8ToUyvy8(r, &back.m_Desc);
    for (int i = 0; i < n; i += 2)
        EXPECT_EQ(back.m_Desc.m_pData[i], back.m_Desc.m_pData[n + i]);
}

TEST_F(MxTransformFamiliesTest, ColourConversionsOfBlackWhiteAndFlips)
{
    struct Case
    {
        unsigned y, cb, cr;
        uint8_t want;
    };
    // Chroma 128 is neutral, so the colour bytes depend on luma alone. Luma 16 to 235 spans 0 to
    // 255, and values outside that range have to clip: luma 0 would otherwise give about (0 - 16)
    // * 255 / 219 = -19.
    for (const Case& c : {Case{16, 128, 128, 0}, Case{235, 128, 128, 255}, Case{0, 128, 128, 0}, Case{255, 128, 128, 255}}) {
        Plane src(4, 1, -1, 4), bgr(6, 1, -1, 6), bgrx(8, 1, -1, 8);
        const uint8_t px[4] = {uint8_t(c.cb), uint8_t(c.y), uint8_t(c.cr), uint8_t(c.y)};
        std::memcpy(src.m_Desc.m_pData, px, 4);
        m_T.Uyvy8ToBgr8(&src.m_Desc, &bgr.m_Desc);
        m_T.Uyvy8ToBgrx8(&src.m_Desc, &bgrx.m_Desc);
        EXPECT_EQ(bgr.m_Buffer.Bytes(), std::vector<uint8_t>(6, c.want));
        EXPECT_EQ(bgrx.m_Buffer.Bytes(), (std::vector<uint8_t>{c.want, c.want, c.want, 255, c.want, c.want, c.want, 255}));
    }
    for (unsigned y : {64u, 940u}) {
        Plane src(4, 1, -1, 5), bgr(6, 1, -1, 6);
        // The 10-bit levels are four times the 8-bit ones: 64 = 4 * 16, 940 = 4 * 235 and neutral
        // chroma 512 = 4 * 128.
        const unsigned s[4] = {512, y, 512, y};
        for (int k = 0; k < 4; ++k)
            Put10Model(src.m_Desc.m_pData, k, s[k]);
        m_T.Uyvy10ToBgr8(&src.m_Desc, &bgr.m_Desc);
        EXPECT_EQ(bgr.m_Buffer.Bytes(), std::vector<uint8_t>(6, y == 64 ? 0 : 255));
    }
    // White to UYVY with BT.601: Y 235, chroma 128.
    Plane white(6, 1, -1, 6, 0, 0xFF), uyvy(4, 1, -1, 4);
    m_T.Bgr8ToUyvy8(&white.m_Desc, &uyvy.m_Desc);
    EXPECT_EQ(uyvy.m_Buffer.Bytes(), (std::vector<uint8_t>{128, 235, 128, 235}));
    // Differing top-down flags flip the picture; a stride of -1 reads real lines.
    Plane src(4, 3, -1, 4), flip(6, 3, -1, 6);
    for (int l = 0; l < 3; ++l) {
        const uint8_t px[4] = {128, uint8_t(16 + 50 * l), 128, uint8_t(16 + 50 * l)};
        std::memcpy(src.m_Desc.m_pData + 4 * l, px, 4);
    }
    flip.m_Desc.m_TopDown = 0;
    m_T.Uyvy8ToBgr8(&src.m_Desc, &flip.m_Desc);
    // Source lines grow brighter downwards; flipped, the first line is the brightest.
    EXPECT_GT(flip.m_Desc.m_pData[0], flip.m_Desc.m_pData[6]);
    EXPECT_GT(flip.m_Desc.m_pData[6], flip.m_Desc.m_pData[12]);
    EXPECT_EQ(flip.m_Desc.m_pData[12], 0);
    // Matrices 2 and 3 differ from each other and from 601; 0, 1 and 4 are 601.
    std::vector<std::vector<uint8_t>> out;
    // The order of this list fixes the indexes used below: out[0] to out[2] are matrices 0, 1 and
    // 4, out[3] is matrix 2 and out[4] is matrix 3. The matrix is set on the destination
    // descriptor.
    for (int m : {0, 1, 4, 2, 3}) {
        Plane s(4, 1, -1, 4), d(6, 1, -1, 6);
        // Chroma must be away from 128, because with neutral chroma the Cb and Cr terms vanish and
        // the matrices would give the same grey.
        const uint8_t px[4] = {60, 120, 200, 120};
        std::memcpy(s.m_Desc.m_pData, px, 4);
        d.m_Desc.m_Matrix = m;
        m_T.Uyvy8ToBgr8(&s.m_Desc, &d.m_Desc);
        out.push_back(d.m_Buffer.Bytes());
    }
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[0], out[2]);
    EXPECT_NE(out[0], out[3]);
    EXPECT_NE(out[3], out[4]);
}

TEST_F(MxTransformFamiliesTest, HalvingTakesTruncatedLumaMeansAndSecondLineChroma)
{
    // Two lines of two pairs: luma 1, 2 / 2, 2 halves to 1; chroma from line 2.
    const uint8_t l0[8] = {90, 1, 91, 2, 92, 5, 93, 5}, l1[8] = {60, 2, 61, 2, 62, 5, 63, 6};
    Plane src(8, 2, -1, 8), dst(4, 1, -1, 4);
    std::memcpy(src.m_Desc.m_pData, l0, 8);
    std::memcpy(src.m_Desc.m_pData + 8, l1, 8);
    m_T.ScaleHalfUyvy8(&src.m_Desc, &dst.m_Desc);
    // Each luma covers a 2 x 2 block: (1 + 2 + 2 + 2) / 4 = 1 and (5 + 5 + 5 + 6) / 4 = 5, both
    // truncated. The chroma is the first pair of the second line; its second pair, 62 and 63, is
    // dropped.
    EXPECT_EQ(dst.m_Buffer.Bytes(), (std::vector<uint8_t>{60, 1, 61, 5}));
    // A 1920 x 1080 picture quarters to 480 x 270 of the block means.
    Plane big(3840, 1080, -1, 3840, 0, 0x40), small(960, 270, -1, 960);
    m_T.ScaleQuarterUyvy8(&big.m_Desc, &small.m_Desc);
    EXPECT_EQ(small.m_Buffer.Bytes(), std::vector<uint8_t>(960 * 270, 0x40));
    // 10-bit: each output is the mean of the group below it.
    Plane s10(8, 2, -1, 10), d10(4, 1, -1, 5);
    const unsigned v[2][8] = {{512, 100, 513, 104, 514, 200, 515, 204}, {600, 102, 601, 106, 602, 202, 603, 206}};
    for (int l = 0; l < 2; ++l)
        for (int k = 0; k < 8; ++k)
            Put10Model(s10.m_Desc.m_pData + 10 * l, k, v[l][k]);
    m_T.ScaleHalfUyvy10(&s10.m_Desc, &d10.m_Desc);
    // Luma is (100 + 104 + 102 + 106) / 4 = 103 and (200 + 204 + 202 + 206) / 4 = 203. Chroma is
    // copied from the second line here too, not averaged.
    const unsigned want[4] = {600, 103, 601, 203};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(Get10Model(d10.m_Desc.m_pData, k), want[k]);
}

// A 3840 x 2160 picture split into four links and combined again, per division and width.
TEST_F(MxTransformFamiliesTest, QuadLinkSplitThenCombineRestoresThePicture)
{
    // W is in pixels, so a picture line has 2 * W samples. A link carries 1920 x 1080 pixels,
    // which is W samples by H / 2 lines.
    const int W = 3840, H = 2160;
    struct Case
    {
        const char* m_Name;
        int m_Fmt4k, m_Link, m_Std;
        size_t m_4kBytes, m_LinkBytes;
        bool m_Words;
    };
    const Case cases[] = {
        {"square 8", UYVY422_8B, UYVY422_8B, KVAPI_VIDLNK_4K_SMPTE425B, 2 * W, W, false},
        {"square 10", UYVY422_10B, UYVY422_10B, KVAPI_VIDLNK_4K_SMPTE425B, Bytes10(2 * W), Bytes10(W), false},
        {"square 16", UYVY422_16B, UYVY422_16B, KVAPI_VIDLNK_4K_SMPTE425B, 4 * W, 2 * W, true},
        {"2SI 8", UYVY422_8B, UYVY422_8B, KVAPI_VIDLNK_4K_SMPTE425, 2 * W, W, false},
        {"2SI 10", UYVY422_10B, UYVY422_10B, KVAPI_VIDLNK_4K_SMPTE2081, Bytes10(2 * W), Bytes10(W), false},
        {"2SI 16", UYVY422_16B, UYVY422_16B, KVAPI_VIDLNK_4K_SMPTE2082, 4 * W, 2 * W, true},
    };
    const CpuFeatures f = HostFeatures();
    // Unlike the tests on m_T, this one runs the class CreateImpl picks for the reported features,
    // so the code exercised can differ between machines.
    std::unique_ptr<MxTransform> impl(MxTransform::CreateImpl(f));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        MxTransform::QuadOp split, combine;
        // The lookup takes source before destination: the split is asked for picture then link
        // format, the combine for link then picture.
        ASSERT_EQ(MxTransform::FindSplit4k(c.m_Fmt4k, c.m_Link, c.m_Std, split), KVAPI_OK);
        ASSERT_EQ(MxTransform::FindCombine4k(c.m_Link, c.m_Fmt4k, c.m_Std, combine), KVAPI_OK);
        Plane pic = Random(2 * W, H, c.m_4kBytes, c.m_Words);
        std::vector<Plane> links;
        for (int k = 0; k < 4; ++k)
            links.emplace_back(W, H / 2, -1, c.m_LinkBytes);
        // The operations take a contiguous descriptor array and a count. These copies still point
        // at sample memory owned by `links`, so that vector must live until the combine has run.
        MxLineDesc l[4];
        for (int k = 0; k < 4; ++k)
            l[k] = links[k].m_Desc;
        Plane back(2 * W, H, -1, c.m_4kBytes);
        (impl.get()->*split)(&pic.m_Desc, 1, l, 4);
        (impl.get()->*combine)(l, 4, &back.m_Desc, 1);
        ASSERT_EQ(back.m_Buffer.Bytes(), pic.m_Buffer.Bytes());
    }
    // Raw lines: links 4, 2, 3, 1 sample by sample.
    for (int fmt : {UYVY422_10B, UYVY422_16B}) {
        // Each link gets 1100 samples: 1375 bytes against 5500 for the raw line in 10 bits, 2200
        // against 8800 in 16 bits. Only the line is divided, so a link has all 8 lines.
        const int n = 4 * 1100;
        const size_t rb = fmt == UYVY422_10B ? Bytes10(n) : 2 * size_t(n);
        const size_t lb = fmt == UYVY422_10B ? Bytes10(n / 4) : size_t(n / 2);
        MxTransform::QuadOp split, combine;
        ASSERT_EQ(MxTransform::FindSplit4kRaw(fmt, fmt, KVAPI_VIDLNK_4K_SMPTE425, split), KVAPI_OK);
        ASSERT_EQ(MxTransform::FindCombine4kRaw(fmt, fmt, KVAPI_VIDLNK_4K_SMPTE425, combine), KVAPI_OK);
        Plane raw = Random(n, 8, rb, fmt == UYVY422_16B), back(n, 8, -1, rb);
        std::vector<Plane> links;
        MxLineDesc l[4];
        for (int k = 0; k < 4; ++k) {
            links.emplace_back(n / 4, 8, -1, lb);
            l[k] = links[k].m_Desc;
        }
        (impl.get()->*split)(&raw.m_Desc, 1, l, 4);
        const auto get = [fmt](const uint8_t* p, int k) { return fmt == UYVY422_10B ? Get10Model(p, k) : Get16(p, k); };
        EXPECT_EQ(get(raw.m_Desc.m_pData, 0), get(l[3].m_pData, 0));
        EXPECT_EQ(get(raw.m_Desc.m_pData, 1), get(l[1].m_pData, 0));
        EXPECT_EQ(get(raw.m_Desc.m_pData, 2), get(l[2].m_pData, 0));
        EXPECT_EQ(get(raw.m_Desc.m_pData, 3), get(l[0].m_pData, 0));
        // Sample 4 begins the next round of four, so it is at position 4 / 4 = 1 of the link that
        // took sample 0.
        EXPECT_EQ(get(raw.m_Desc.m_pData, 4), get(l[3].m_pData, 1));
        (impl.get()->*combine)(l, 4, &back.m_Desc, 1);
        EXPECT_EQ(back.m_Buffer.Bytes(), raw.m_Buffer.Bytes());
    }
}

TEST_F(MxTransformFamiliesTest, QuadLinkPlacement)
{
    // 2SI: pair 0 of picture line 0 from link 1, pair 1 from link 2, line 1 from link 3.
    const int W = 16, H = 4;
    // W is the sample count of a link line here, so a link is 8 pixels wide and the picture 16.
    Plane pic = Random(2 * W, H, 2 * W);
    std::vector<Plane> links;
    MxLineDesc l[4];
    for (int k = 0; k < 4; ++k) {
        links.emplace_back(W, H / 2, -1, W);
        l[k] = links[k].m_Desc;
    }
    m_T.Split4k2siUyvy8(&pic.m_Desc, 1, l, 4);
    const uint8_t* p = pic.m_Desc.m_pData;
    EXPECT_EQ(0, std::memcmp(l[0].m_pData, p, 4));
    EXPECT_EQ(0, std::memcmp(l[1].m_pData, p + 4, 4));
    EXPECT_EQ(0, std::memcmp(l[2].m_pData, p + 2 * W, 4));
    // Square division with two link descriptors fills the upper half only.
    Plane sq = Random(2 * W, H, 2 * W);
    std::vector<Plane> two;
    MxLineDesc t[2];
    for (int k = 0; k < 2; ++k) {
        two.emplace_back(W, H / 2, -1, W);
        t[k] = two[k].m_Desc;
    }
    m_T.Split4kUyvy8(&sq.m_Desc, 1, t, 2);
    // Compares the second line of the right-hand link: W skips one link line, 2 * W skips one
    // picture line, and the further W skips its left half.
    EXPECT_EQ(0, std::memcmp(t[1].m_pData + W, sq.m_Desc.m_pData + 2 * W + W, W));
    // Planar square split takes its half width from the links (here 8 pixels, not 1920).
    Plane y = Random(W, H, W), cb = Random(W / 2, H, W / 2), cr = Random(W / 2, H, W / 2);
    const MxLineDesc planes[3] = {y.m_Desc, cb.m_Desc, cr.m_Desc};
    std::vector<Plane> ql;
    MxLineDesc q[4];
    for (int k = 0; k < 4; ++k) {
        ql.emplace_back(W, H / 2, -1, W);
        q[k] = ql[k].m_Desc;
    }
    m_T.Split4kYuv422P8ToUyvy8(planes, 3, q, 4);
    // Byte 1 of a link line is its first luma, which in the upper right link is picture pixel 8.
    EXPECT_EQ(q[1].m_pData[1], y.m_Desc.m_pData[W / 2]);
    EXPECT_EQ(q[3].m_pData[0], cb.m_Desc.m_pData[(H / 2) * (W / 2) + W / 4]);
}

TEST_F(MxTransformFamiliesTest, V210AndPlanarQuadRoundTrips)
{
    const int W = 3840, H = 8;
    // 2SI combine to V210 then split back restores the links.
    std::vector<Plane> links, back;
    MxLineDesc l[4], b[4];
    for (int k = 0; k < 4; ++k) {
        // Random bytes can stand as 10-bit samples directly: 3840 samples fill 4800 bytes with no
        // spare bits, so every byte must survive the round trip.
        links.push_back(Random(W, H / 2, Bytes10(W)));
        back.emplace_back(W, H / 2, -1, Bytes10(W));
        l[k] = links[k].m_Desc;
        b[k] = back[k].m_Desc;
    }
    for (bool twoSi : {true, false}) {
        SCOPED_TRACE(twoSi);
        // V210 packs six samples into 16 bytes, so 7680 samples are 1280 groups, or 20480 bytes a
        // line.
        Plane v210(2 * W, H, -1, size_t(2 * W) / 6 * 16);
        if (twoSi) {
            m_T.Combine4k2siUyvy10ToV210(l, 4, &v210.m_Desc, 1);
            m_T.Split4k2siV210ToUyvy10(&v210.m_Desc, 1, b, 4);
        } else {
            m_T.Combine4kUyvy10ToV210(l, 4, &v210.m_Desc, 1);
            m_T.Split4kV210ToUyvy10(&v210.m_Desc, 1, b, 4);
        }
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(back[k].m_Buffer.Bytes(), links[k].m_Buffer.Bytes()) << k;
    }
    // 16-bit planes combined from 10-bit links and split again.
    Plane y(W, H, -1, 2 * size_t(W)), cb(W / 2, H, -1, size_t(W)), cr(W / 2, H, -1, size_t(W));
    const MxLineDesc p[3] = {y.m_Desc, cb.m_Desc, cr.m_Desc};
    m_T.Combine4k2siUyvy10ToYuv422P16(l, 4, p, 3);
    m_T.Split4k2siYuv422P16ToUyvy10(p, 3, b, 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(back[k].m_Buffer.Bytes(), links[k].m_Buffer.Bytes()) << k;
    m_T.Combine4kUyvy10ToYuv422P16(l, 4, p, 3);
    m_T.Split4kYuv422P16ToUyvy10(p, 3, b, 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(back[k].m_Buffer.Bytes(), links[k].m_Buffer.Bytes()) << k;
}

TEST_F(MxTransformFamiliesTest, FieldsMergeSplitDoubleAndDeinterlace)
{
    const int n = 64, h = 540;
    Plane f1 = Random(n, h, n), f2 = Random(n, h, n), frame(n, 2 * h, -1, n);
    const MxLineDesc fields[2] = {f1.m_Desc, f2.m_Desc};
    m_T.MergeFieldsUyvy8(fields, &frame.m_Desc);
    EXPECT_EQ(0, std::memcmp(frame.m_Desc.m_pData + n, f2.m_Desc.m_pData, n));
    Plane g1(n, h, -1, n), g2(n, h, -1, n);
    const MxLineDesc out[2] = {g1.m_Desc, g2.m_Desc};
    m_T.SplitFields(&frame.m_Desc, out, UYVY422_8B);
    EXPECT_EQ(g1.m_Buffer.Bytes(), f1.m_Buffer.Bytes());
    EXPECT_EQ(g2.m_Buffer.Bytes(), f2.m_Buffer.Bytes());
    m_T.DoubleFieldUyvy8(fields, &frame.m_Desc);
    EXPECT_EQ(0, std::memcmp(frame.m_Desc.m_pData + n, f1.m_Desc.m_pData, n));
    // Uniform fields deinterlace to the same value; bright over dark clips, never wraps.
    for (bool ten : {false, true}) {
        SCOPED_TRACE(ten);
        const size_t lb = ten ? Bytes10(n) : size_t(n);
        Plane a(n, 4, -1, lb), b(n, 4, -1, lb), out8(n, 8, -1, lb);
        // In 10 bits 64 samples are exactly 80 bytes, so the lines join without a gap and one
        // index can run across all four.
        for (int i = 0; i < n * 4; ++i) {
            if (ten) {
                Put10Model(a.m_Desc.m_pData, i, 700);
                Put10Model(b.m_Desc.m_pData, i, 700);
            } else {
                a.m_Desc.m_pData[i] = 170;
                b.m_Desc.m_pData[i] = 170;
            }
        }
        const MxLineDesc ff[2] = {a.m_Desc, b.m_Desc};
        ten ? m_T.DeinterlaceUyvy10(ff, &out8.m_Desc) : m_T.DeinterlaceUyvy8(ff, &out8.m_Desc);
        // The filter weights 4 + 4 + 2 - 1 - 1 add up to 8, so a flat picture is kept: (8 * 700 +
        // 4) / 8 is 700 in integers.
        for (int i = 0; i < n * 8; ++i)
            ASSERT_EQ(ten ? Get10Model(out8.m_Desc.m_pData, i) : out8.m_Desc.m_pData[i], ten ? 700u : 170u) << i;
        // Field 2 dark: 8 * 700 / 8 + 0 exceeds nothing; field 1 at maximum over zero clips.
        for (int i = 0; i < n * 4; ++i) {
            if (ten) {
                Put10Model(a.m_Desc.m_pData, i, 1023);
                Put10Model(b.m_Desc.m_pData, i, (i / n) % 2 ? 0 : 1023);
            } else {
                a.m_Desc.m_pData[i] = 255;
                b.m_Desc.m_pData[i] = (i / n) % 2 ? 0 : 255;
            }
        }
        ten ? m_T.DeinterlaceUyvy10(ff, &out8.m_Desc) : m_T.DeinterlaceUyvy8(ff, &out8.m_Desc);
        // Line 1: 4*max + 4*max + 2*max - 0 - max (> 8 * max) clips to max.
        EXPECT_EQ(ten ? Get10Model(out8.m_Desc.m_pData, n + 1) : out8.m_Desc.m_pData[n + 1], ten ? 1023u : 255u);
        // Line 3: field 2 line 1 is 0, neighbours max: (8 max - 2 max + 4) / 8 < max.
        EXPECT_EQ(ten ? Get10Model(out8.m_Desc.m_pData, 3 * n + 1) : out8.m_Desc.m_pData[3 * n + 1],
                  ten ? (6 * 1023u + 4) / 8 : (6 * 255u + 4) / 8);
    }
}

TEST(MxTransformTables, EachPairReachesItsOperationAndNoOtherPairIsServed)
{
    using T = MxTransform;
    MxTransform::ConvertOp op = nullptr;
    // Counts the pairs served among all combinations of format numbers -1 to 17. Adding or
    // removing a conversion changes the total, so the 51 below has to change with it.
    int served = 0;
    for (int s = -1; s <= 17; ++s)
        for (int d = -1; d <= 17; ++d)
            if (MxTransform::FindConvert(s, d, op) == KVAPI_OK)
                ++served;
    EXPECT_EQ(served, 51);
    // Swapping the members of each pair turns YUYV into UYVY as well as the reverse, so
    // Uyvy10ToYuyv16 can serve both directions.
    const struct
    {
        int m_Src, m_Dst;
        MxTransform::ConvertOp m_Op;
    } some[] = {
        {YUYV422_10B, UYVY422_16B, &T::Uyvy10ToYuyv16}, {YUV422P2_16B, Y_8B, &T::Cnv16To8},
        {V210, UYVY422_10B, &T::V210ToUyvy10}, {UYVY422_8B, BGRX_8B, &T::Uyvy8ToBgrx8},
        {YUV420P2_8B, YUV420P2_8B, &T::CopyLinesYuv420P2_8},
    };
    for (const auto& c : some) {
        ASSERT_EQ(MxTransform::FindConvert(c.m_Src, c.m_Dst, op), KVAPI_OK);
        EXPECT_TRUE(op == c.m_Op);
    }
    EXPECT_EQ(MxTransform::FindConvert(BGRX_8B, UYVY422_8B, op), KVAPI_E_NOT_SUPPORTED);
    MxTransform::QuadOp q = nullptr;
    EXPECT_EQ(MxTransform::FindSplit4k(V210, UYVY422_10B, KVAPI_VIDLNK_4K_SMPTE2082, q), KVAPI_OK);
    EXPECT_TRUE(q == &T::Split4k2siV210ToUyvy10);
    EXPECT_EQ(MxTransform::FindCombine4k(UYVY422_8B, YUV420P2_8B, KVAPI_VIDLNK_4K_SMPTE425B, q), KVAPI_OK);
    EXPECT_TRUE(q == &T::Combine4kUyvy8ToYuv420P2_8);
    // The same format pair was just served for SMPTE425B, so support depends on the link standard
    // as well as on the formats.
    EXPECT_EQ(MxTransform::FindCombine4k(UYVY422_8B, YUV420P2_8B, KVAPI_VIDLNK_4K_SMPTE425, q), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTransform::FindSplit4k(UYVY422_8B, UYVY422_8B, -1, q), KVAPI_E_NOT_SUPPORTED);
    // The raw split lookup refuses the square standard, and in the next check a change of sample
    // size between picture and links.
    EXPECT_EQ(MxTransform::FindSplit4kRaw(UYVY422_10B, UYVY422_10B, KVAPI_VIDLNK_4K_SMPTE425B, q), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTransform::FindSplit4kRaw(UYVY422_10B, UYVY422_16B, KVAPI_VIDLNK_4K_SMPTE425, q), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTransform::FindCombine4kRaw(UYVY422_16B, UYVY422_16B, KVAPI_VIDLNK_4K_SMPTE2081, q), KVAPI_OK);
    EXPECT_TRUE(q == &T::Combine4k2siRaw16);
}

TEST(MxTransformChoice, MostCapableClassTheFeaturesAllow)
{
    struct Case
    {
        CpuFeatures m_F;
        const char* m_Want;
    };
    CpuFeatures sse41Only;
    // SSSE3 stays unset, so the expected result shows that the SSE4.1 flag alone decides for that
    // class.
    sse41Only.m_sse41 = 1;
    CpuFeatures ssse3;
    ssse3.m_ssse3 = 1;
    CpuFeatures avx2;
    avx2.m_ssse3 = avx2.m_sse41 = avx2.m_avx = avx2.m_avx2 = 1;
    // AVX2 without the operating system's AVX state never gets its flag from GetCpuFeatures.
    const CpuFeatures noOs = XpDetail::CpuFeaturesFrom(7, 1u << 9 | 1u << 19 | 1u << 28, 1u << 26, 1u << 5, false);
    for (const auto& c : {Case{CpuFeatures{}, "base"}, Case{ssse3, "ssse3"}, Case{sse41Only, "sse41"},
                          Case{avx2, "avx2"}, Case{noOs, "sse41"}}) {
        SCOPED_TRACE(c.m_Want);
        std::unique_ptr<MxTransform> t(MxTransform::CreateImpl(c.m_F));
        const std::string want = c.m_Want;
        // The classes form a chain, AVX2 deriving from SSE4.1 and that from SSSE3, and a cast also
        // succeeds for a base. So three casts succeed for avx2, two for sse41, one for ssse3 and
        // none for base.
        EXPECT_EQ(dynamic_cast<MxTransformAvx2*>(t.get()) != nullptr, want == "avx2");
        EXPECT_EQ(dynamic_cast<MxTransformSse41*>(t.get()) != nullptr, want == "avx2" || want == "sse41");
        EXPECT_EQ(dynamic_cast<MxTransformSsse3*>(t.get()) != nullptr, want != "base");
        EXPECT_EQ(t->GetImpl(), nullptr);
    }
    // The process-wide object is the implementation made for this processor.
    CpuFeatures here;
    GetCpuFeatures(here);
    const std::unique_ptr<MxTransform> chosen(MxTransform::CreateImpl(here));
    const MxTransform& want = *chosen;
    MxTransform& instance = MxTransform::Instance();
    EXPECT_EQ(&instance, &MxTransform::Instance());
    // typeid on a reference to a polymorphic object gives the type of the object itself, so this
    // compares the chosen classes and not the declared MxTransform.
    EXPECT_EQ(typeid(instance), typeid(want));
    EXPECT_EQ(instance.GetImpl(), nullptr) << "an implementation, not the dispatching object";
}

TEST(SdiLineTools, TenToEightAndTheSymbolCursor)
{
    std::mt19937 rng(3);
    for (int offset : {0, 2, 5, 7}) {
        for (int n : {0, 1, 15, 16, 17, 40}) {
            SCOPED_TRACE(::testing::Message() << offset << " " << n);
            // The buffer ends with the byte that holds the last symbol's last bit: offset 7 and
            // one symbol use 17 bits, or 3 bytes. With no symbols and offset 0 it is empty.
            GuardedBuffer src((size_t(offset) + 10 * size_t(n) + 7) / 8);
            src.Randomize(rng);
            // The extra byte is a marker that shows whether more than n results are stored,
            // including when n is 0.
            std::vector<uint8_t> out(size_t(n) + 1, 0xEE);
            SdiConvert10To8(out.data(), src.Data(), n, offset);
            for (int k = 0; k < n; ++k) {
                unsigned v = 0;
                // Rebuilds the symbol one bit at a time, lowest bit first. The result is the
                // reference for both the converter, which keeps the upper eight bits, and the
                // cursor, which returns all ten.
                for (int b = 0; b < 10; ++b) {
                    const int bit = offset + 10 * k + b;
                    v |= unsigned((src.Data()[bit / 8] >> (bit % 8)) & 1) << b;
                }
                ASSERT_EQ(out[k], v >> 2) << k;
                KvSdiSymbolPtr c(src.Data(), offset, n, 10);
                ASSERT_EQ(c.ReadSymbol(k), v) << k;
            }
            EXPECT_EQ(out[n], 0xEE);
        }
    }
    // 0x3FF at symbol 1: bits 2-7 of byte 1 and 0-3 of byte 2, or in network order bits 0-5
    // of byte 1 and 4-7 of byte 2; the other bits stay.
    for (int flags : {0, 1}) {
        uint8_t b[4] = {0, 0, 0, 0};
        KvSdiSymbolPtr c(b, 0, 4, 10, 0, flags);
        c.WriteSymbol(1, 0x3FF);
        EXPECT_EQ(b[1], flags ? 0x3F : 0xFC);
        EXPECT_EQ(b[2], flags ? 0xF0 : 0x0F);
        EXPECT_EQ(c.ReadSymbol(1), 0x3FF);
        EXPECT_EQ(c.ReadSymbol(5), 0x3FF);  // positions wrap
        EXPECT_EQ(b[0], 0);
    }
    uint8_t w[4] = {0, 0, 0, 0};
    // Both cursors share w without overlapping: c8 uses byte 0, and symbol 1 of c16 is bytes 2 and
    // 3.
    KvSdiSymbolPtr c8(w, 0, 4, 8), c16(w, 0, 2, 16);
    c8.WriteSymbol(0, 0x3FC);
    // The 8-bit cursor keeps the upper eight of ten bits: 0x3FC >> 2 is 0xFF, while the low byte
    // would be 0xFC. The 16-bit cursor below keeps the value whole.
    EXPECT_EQ(c8.ReadSymbol(0), 0xFF);
    c16.WriteSymbol(1, 0x2AB);
    EXPECT_EQ(c16.ReadSymbol(1), 0x2AB);
}

} // namespace
} // namespace Kvapi::Test
