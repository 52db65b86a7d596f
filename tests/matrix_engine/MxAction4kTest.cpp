/*
 * Splits 2160p50 pictures into four 1080-line link buffers, joins them again and checks which
 * format pairs are refused. QuadFixture supplies the frame and the buffers for one link standard:
 * 1 is square division, 0 is interleave. A test adds the link buffers to an action, calls Prepare,
 * then Execute, and finally drops the action. The buffers belong to the fixture, so a test must
 * not release them itself. Unsupported pairs pass Prepare and show up only as the result of
 * Execute.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "EngineFixture.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxAction4k.h"
#include "Matrix/MxActionTf.h"
#include "Matrix/MxDataBuf.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

/// One 2160p50 row of a link standard, with its picture and link buffers.
class QuadFixture
{
public:
    // Each initialiser uses the member before it, so m_Std, m_Props and m_Config must stay
    // declared in this order.
    explicit QuadFixture(int linkStd)
        : m_Std{KVAPI_VIDSTD_2160P50, 0}, m_Props(m_Std, linkStd), m_Config(KvMxRowConfig(), m_Props)
    {
        MxFrameDesc desc;
        desc.m_Rows = {{m_Config.m_P, 0}};
        desc.m_VidStd = m_Std;
        desc.m_LinkStd = linkStd;
        m_Collection = std::make_unique<MxFrameCollection>(nullptr, 0, desc, nullptr);
    }
    // Drops the creation references while the collection still exists, since the destructor body
    // runs before the members are destroyed.
    ~QuadFixture()
    {
        for (MxDataBuf* b : m_Bufs)
            b->Release();
    }
    IMxFrame& Frame() { return *m_Collection->m_Frames[0]; }

    // With memory false the buffer is configured but gets no storage here; the tests use that for
    // the output of a combine action, which has to provide it.
    MxDataBufVideo* Picture(int format, bool memory = true)
    {
        KvMxVideoConfig v;
        v.m_Enable = true;
        v.m_PixelFormat = format;
        v.m_NumLines1 = 2160;
        auto* b = new MxDataBufVideo(1, nullptr, -1);
        m_Bufs.push_back(b);
        EXPECT_EQ(b->ConfigureFromRowConfig(v, KvMxVideoProps(m_Props, format)), KVAPI_OK);
        if (memory) {
            EXPECT_EQ(b->AllocFromFrame(Frame()), KVAPI_OK);
        }
        return b;
    }
    MxDataBufVideo* Link(int format, int link)
    {
        KvMxVideoConfig v;
        v.m_Enable = true;
        v.m_PixelFormat = format;
        v.m_NumLines1 = 1080;
        auto* b = new MxDataBufVideo(1, nullptr, link);
        m_Bufs.push_back(b);
        // A link carries a 1080p50 image of its own, so the properties come from that standard and
        // not from m_Props, which describes the whole row.
        EXPECT_EQ(b->ConfigureFromRowConfig(v, KvMxVideoProps(KvVideoStandard{KVAPI_VIDSTD_1080P50, 0}, format)), KVAPI_OK);
        EXPECT_EQ(b->AllocFromFrame(Frame()), KVAPI_OK);
        return b;
    }
    static void Pattern(MxDataBufVideo& b, uint32_t seed, int format)
    {
        const KvMxVideoBuf& d = *b.m_pDesc;
        for (int p = 0; p < d.m_NumPlanes; ++p) {
            uint8_t* data = d.m_Planes[p].m_pBuf;
            const int32_t n = d.m_Planes[p].m_BufSize;
            for (int32_t i = 0; i < n; ++i) {
                // A multiplicative hash gives neighbouring bytes unrelated values, so a shifted or
                // swapped line is noticed. The unsigned product wraps by design: seed 1 at index 0
                // gives 2654435761, and bits 13 to 20 of it make the byte 187.
                uint32_t x = (uint32_t(i) + seed) * 2654435761u;
                data[i] = uint8_t(x >> 13);
            }
            // 16-bit symbols hold 10 bits: keep the pattern inside them.
            if (format == UYVY422_16B)
                for (int32_t i = 1; i < n; i += 2)
                    data[i] &= 0x03;
        }
    }
    static bool SameLines(const MxDataBufVideo& a, const MxDataBufVideo& b)
    {
        const KvMxVideoBuf& x = *a.m_pDesc;
        const KvMxVideoBuf& y = *b.m_pDesc;
        // Lines are located with each buffer's own stride and compared over the shorter one, so
        // two buffers may differ in stride and still match. Only plane 0 is looked at, and b must
        // have at least as many lines as a.
        const int64_t bytes = MxTfPlaneStride(x, 0);
        for (int l = 0; l < x.m_NumLines; ++l)
            if (std::memcmp(x.m_Planes[0].m_pBuf + l * MxTfPlaneStride(x, 0), y.m_Planes[0].m_pBuf + l * MxTfPlaneStride(y, 0),
                            size_t(std::min(bytes, MxTfPlaneStride(y, 0)))) != 0)
                return false;
        return true;
    }

    KvVideoStandard m_Std;
    MxVidStdPropsSdi m_Props;
    HeldRowConfig m_Config;
    // Declared after m_Config so that it is destroyed first, while the row configuration it was
    // built from is still held.
    std::unique_ptr<MxFrameCollection> m_Collection;
    std::vector<MxDataBuf*> m_Bufs;
};

// The zero timeout demands that the event is already set when Execute returns, also when the
// wanted result is an error. The reference is given up at the end, so members such as m_pInterm
// must be read before this call.
template <class T>
void RunAndRelease(T* action, IMxFrame& frame, KVAPI_RESULT want)
{
    EXPECT_EQ(action->Execute(frame, true), want);
    EXPECT_EQ(action->m_pDone->WaitTimeout(0), KVAPI_OK);
    action->Release();
}

TEST(Mx4k, SplitThenCombineGivesThePictureBack)
{
    const struct { int linkStd; int format; int bands; } cases[] = {
        {1, UYVY422_8B, 1}, {1, UYVY422_10B, 2}, {1, UYVY422_16B, 1},
        {0, UYVY422_8B, 3}, {0, UYVY422_10B, 1}, {0, UYVY422_16B, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linkStd * 100 + c.format * 10 + c.bands);
        QuadFixture q(c.linkStd);
        MxDataBufVideo* pic = q.Picture(c.format);
        QuadFixture::Pattern(*pic, uint32_t(c.format), c.format);
        MxDataBufVideo* links[4];
        for (int j = 0; j < 4; ++j)
            links[j] = q.Link(c.format, j);
        // Bands of whole multiples of 8 lines; under square division each band goes to
        // the links of the halves it touches.
        const int h = 2160;
        const int chunk = (h / c.bands + 7) / 8 * 8;
        for (int first = 1; first <= h; first += chunk) {
            const int lines = std::min(chunk, h - first + 1);
            auto* split = new MxActionSplit4k(pic, first, lines);
            for (int j = 0; j < 4; ++j) {
                const bool top = j < 2;
                // Lines count from 1. Under square division links 0 and 1 take lines up to 1080
                // and links 2 and 3 the rest: the band 1 to 1080 goes to the first two only, 1081
                // to 2160 to the last two, and a single band of 2160 lines to all four. Under
                // interleave each band needs all four links.
                if (c.linkStd != 1 || (top && first <= 1080) || (!top && first + lines - 1 > 1080))
                    split->AddDestination(links[j]);
            }
            ASSERT_EQ(split->Prepare(q.Frame()), KVAPI_OK);
            RunAndRelease(split, q.Frame(), KVAPI_OK);
        }
        MxDataBufVideo* out = q.Picture(c.format, false);
        auto* combine = new MxActionCombine4k(out);
        for (MxDataBufVideo* l : links)
            combine->AddSource(l);
        ASSERT_EQ(combine->Prepare(q.Frame()), KVAPI_OK);
        // Links and picture share one format, so the action works straight in the output buffer
        // and needs no intermediate one.
        EXPECT_EQ(combine->m_pInterm, out);
        RunAndRelease(combine, q.Frame(), KVAPI_OK);
        EXPECT_TRUE(QuadFixture::SameLines(*pic, *out));
    }
}

TEST(Mx4k, BandFormatsAndUnsupportedPairs)
{
    QuadFixture square(1);
    // V210 into 10-bit links: the band stays V210 and the split converts.
    MxDataBufVideo* v210 = square.Picture(V210);
    auto* split = new MxActionSplit4k(v210, 1, 1080);
    split->AddDestination(square.Link(UYVY422_10B, 0));
    split->AddDestination(square.Link(UYVY422_10B, 1));
    ASSERT_EQ(split->Prepare(square.Frame()), KVAPI_OK);
    EXPECT_EQ(split->m_pInterm->m_pDesc->m_PixelFormat, V210);
    // True here, where the band keeps the picture's format, and false for the 16-bit case below,
    // where the band is converted before the split.
    EXPECT_TRUE(split->m_pTf->m_Shared);
    RunAndRelease(split, square.Frame(), KVAPI_OK);

    // 8-bit picture, 10-bit links: no operation, every run says so.
    MxDataBufVideo* pic8 = square.Picture(UYVY422_8B);
    auto* none = new MxActionSplit4k(pic8, 1, 1080);
    none->AddDestination(square.Link(UYVY422_10B, 0));
    // Prepare succeeds even though no operation exists for the pair; the refusal comes from
    // Execute, which must still set the event so that dependants do not wait forever.
    ASSERT_EQ(none->Prepare(square.Frame()), KVAPI_OK);
    EXPECT_EQ(none->m_pInterm->m_pDesc->m_PixelFormat, UYVY422_8B);
    RunAndRelease(none, square.Frame(), KVAPI_E_NOT_SUPPORTED);

    // 16-bit picture, 10-bit links under interleave: the band is converted first.
    QuadFixture tsi(0);
    MxDataBufVideo* pic16 = tsi.Picture(UYVY422_16B);
    auto* conv = new MxActionSplit4k(pic16, 1, 2160);
    for (int j = 0; j < 4; ++j)
        conv->AddDestination(tsi.Link(UYVY422_10B, j));
    ASSERT_EQ(conv->Prepare(tsi.Frame()), KVAPI_OK);
    EXPECT_EQ(conv->m_pInterm->m_pDesc->m_PixelFormat, UYVY422_10B);
    EXPECT_FALSE(conv->m_pTf->m_Shared);
    RunAndRelease(conv, tsi.Frame(), KVAPI_OK);  // then split 10 -> 10

    auto* failed = new MxActionCombine4k(tsi.Picture(UYVY422_10B, false));
    failed->AddSource(tsi.Link(UYVY422_10B, 0));
    ASSERT_EQ(failed->Prepare(tsi.Frame()), KVAPI_OK);
    // Called directly because RunAndRelease passes true for the prerequisites. With false the
    // action reports an internal error, and one source out of four is enough for Prepare.
    EXPECT_EQ(failed->Execute(tsi.Frame(), false), KVAPI_E_INTERNAL);
    failed->Release();
}

TEST(Mx4k, RawSplitThenCombineUnderInterleave)
{
    for (int format : {1, 2}) {
        for (int linkStd : {0, 1}) {
            SCOPED_TRACE(format * 10 + linkStd);
            QuadFixture q(linkStd);
            const MxFramePropsSdi& link = q.m_Props.GetFrameProps();
            KvMxRawSdiConfig sdi;
            sdi.m_PixelFormat = format;
            sdi.m_NumLines = 1125;
            // Four sub-images with index -1 make a whole picture, one sub-image with a link index
            // makes a link buffer. Each buffer joins m_Bufs, so the fixture releases it.
            auto raw = [&](int subImages, int index) {
                auto* b = new MxDataBufRawSdi(nullptr, index);
                q.m_Bufs.push_back(b);
                EXPECT_EQ(b->ConfigureFromRowConfig(sdi, link, subImages), KVAPI_OK);
                EXPECT_EQ(b->AllocFromFrame(q.Frame()), KVAPI_OK);
                return b;
            };
            MxDataBufRawSdi* pic = raw(4, -1);
            for (int32_t i = 0; i < pic->m_pDesc->m_BufSize; ++i)
                pic->m_pDesc->m_pBuf[i] = uint8_t((uint32_t(i) * 2654435761u) >> 11);
            auto* split = new MxActionSplit4kRaw(pic);
            auto* combine = new MxActionCombine4kRaw(raw(4, -1));
            for (int j = 0; j < 4; ++j) {
                // The same buffer is the destination of the split and a source of the combine,
                // which is why the split has to be executed first.
                MxDataBufRawSdi* l = raw(1, j);
                split->AddDestination(l);
                combine->AddSource(l);
            }
            ASSERT_EQ(split->Prepare(q.Frame()), KVAPI_OK);
            ASSERT_EQ(combine->Prepare(q.Frame()), KVAPI_OK);
            // Raw data is handled under interleave only; under square division both actions
            // prepare without error and then refuse to run.
            const KVAPI_RESULT want = linkStd == 1 ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
            EXPECT_EQ(split->Execute(q.Frame(), true), want);
            EXPECT_EQ(combine->Execute(q.Frame(), true), want);
            if (want == KVAPI_OK) {
                EXPECT_EQ(std::memcmp(pic->m_pDesc->m_pBuf, combine->m_pOut->m_pDesc->m_pBuf,
                                      size_t(pic->m_pDesc->m_BufSize)),
                          0);
            }
            split->Release();
            combine->Release();
        }
    }
}

TEST(Mx4k, DispatchersAnswerNotSupportedAndWriteNothing)
{
    std::vector<uint8_t> dst(64, 0xEE);
    MxLineDesc d{dst.data(), 16, 1, -1, 0, 1};
    // The sources and the destination all describe the same 64 bytes, so a write through either
    // side would disturb the 0xEE fill counted at the end. The first two calls and the last fail
    // on their format pair, the raw ones repeat the format and vary the third argument.
    MxLineDesc s[4] = {d, d, d, d};
    EXPECT_EQ(MxTfSplit4k(UYVY422_8B, UYVY422_10B, 1, s, 1, &d, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTfCombine4k(UYVY422_8B, UYVY422_10B, 0, s, 4, &d, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTfSplit4kRaw(1, 1, 1, s, 1, &d, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTfCombine4kRaw(2, 2, 7, s, 4, &d, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(MxTfConvert(UYVY422_10B_NBO, UYVY422_8B, s, &d), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 64);
}

} // namespace
} // namespace Kvapi::Test
