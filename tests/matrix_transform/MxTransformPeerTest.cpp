// The line transforms against libyuv and FFmpeg's v210 and bitpacked codecs, where they do
// the same conversion.
#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv.h>

#include "Matrix/MxTransform.h"
#include "TransformTestSupport.h"

namespace Kvapi::Test {
namespace {

using Hlm1_0::MxTransform;

// The size suits the formats here: the eight lines pair up for 4:2:0, and a v210 line, with 6
// pixels in 16 bytes, takes 1920 / 6 * 16 = 5120 bytes, already a multiple of 128, so it needs no
// padding.
constexpr int kW = 1920, kH = 8;

// m_T is the form CreateImpl picks for this processor, so the same test can run different code on
// different machines; m_Base is the plain MxTransform. The generator has a fixed seed, so a
// failing picture comes back on the next run.
class MxTransformPeerTest : public ::testing::Test
{
protected:
    std::unique_ptr<MxTransform> m_T{MxTransform::CreateImpl(HostFeatures())};
    MxTransform m_Base;
    std::mt19937 m_Rng{11};

    // The stride of -1 leaves no gaps between lines, which lets the tests compare a whole buffer
    // with a flat reference vector.
    Plane Random8(int samples, size_t bytes)
    {
        Plane p(samples, kH, -1, bytes);
        p.m_Buffer.Randomize(m_Rng);
        return p;
    }
};

TEST_F(MxTransformPeerTest, PlanarAndLumaEqualLibyuv)
{
    for (MxTransform* t : {m_T.get(), &m_Base}) {
        Plane uyvy = Random8(2 * kW, 2 * kW);
        Plane y(kW, kH, -1, kW), u(kW / 2, kH, -1, kW / 2), v(kW / 2, kH, -1, kW / 2);
        // These descriptors are the destination here and the source on the way back, so the second
        // conversion reads what the first one wrote.
        const MxLineDesc p[3] = {y.m_Desc, u.m_Desc, v.m_Desc};
        t->Uyvy8ToYuv422P8(&uyvy.m_Desc, p);
        std::vector<uint8_t> ry(kW * kH), ru(kW / 2 * kH), rv(kW / 2 * kH);
        libyuv::UYVYToI422(uyvy.m_Desc.m_pData, 2 * kW, ry.data(), kW, ru.data(), kW / 2, rv.data(), kW / 2, kW, kH);
        EXPECT_EQ(y.m_Buffer.Bytes(), ry);
        EXPECT_EQ(u.m_Buffer.Bytes(), ru);
        EXPECT_EQ(v.m_Buffer.Bytes(), rv);

        // libyuv packs its own planes while t packs y, u and v. The inputs agree only if the three
        // checks above held, so look at those first when this one fails.
        Plane back(2 * kW, kH, -1, 2 * kW);
        std::vector<uint8_t> rb(2 * kW * kH);
        t->Yuv422P8ToUyvy8(p, &back.m_Desc);
        libyuv::I422ToUYVY(ry.data(), kW, ru.data(), kW / 2, rv.data(), kW / 2, rb.data(), 2 * kW, kW, kH);
        EXPECT_EQ(back.m_Buffer.Bytes(), rb);

        Plane luma(kW, kH, -1, kW);
        t->Uyvy8ToY8(&uyvy.m_Desc, &luma.m_Desc);
        libyuv::UYVYToY(uyvy.m_Desc.m_pData, 2 * kW, ry.data(), kW, kW, kH);
        EXPECT_EQ(luma.m_Buffer.Bytes(), ry);
        // Random bytes have no sample order of their own, so the same buffer can be read as YUYV:
        // luma then comes from the even bytes instead of the odd ones.
        t->Yuyv8ToY8(&uyvy.m_Desc, &luma.m_Desc);
        libyuv::YUY2ToY(uyvy.m_Desc.m_pData, 2 * kW, ry.data(), kW, kW, kH);
        EXPECT_EQ(luma.m_Buffer.Bytes(), ry);
    }
}

TEST_F(MxTransformPeerTest, SixteenToEightEqualsLibyuv)
{
    Plane src(2 * kW, kH, -1, 4 * kW);
    // The samples are 10-bit values in 16-bit words: the largest, 1023, becomes 1023 >> 2 = 255,
    // so neither side has to clip.
    Fill16(src.m_Desc.m_pData, src.m_Buffer.Size(), m_Rng);
    Plane dst(2 * kW, kH, -1, 2 * kW);
    m_T->Cnv16To8(&src.m_Desc, &dst.m_Desc);
    std::vector<uint8_t> ref(2 * kW * kH);
    // Scale 16384 shifts 10-bit values right by two.
    libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(src.m_Desc.m_pData), 2 * kW, ref.data(), 2 * kW,
                              16384, 2 * kW, kH);
    EXPECT_EQ(dst.m_Buffer.Bytes(), ref);
}

// The vector steps round 4:2:0 chroma up as libyuv does; the base rounds down.
TEST_F(MxTransformPeerTest, FourTwoZeroChromaOfTheVectorStepsEqualsLibyuv)
{
    Plane uyvy = Random8(2 * kW, 2 * kW);
    Plane y(kW, kH, -1, kW), c(kW, kH / 2, -1, kW);
    const MxLineDesc p[2] = {y.m_Desc, c.m_Desc};
    std::vector<uint8_t> ry(kW * kH), ruv(kW * kH / 2);
    libyuv::UYVYToNV12(uyvy.m_Desc.m_pData, 2 * kW, ry.data(), kW, ruv.data(), kW, kW, kH);
    m_Base.Uyvy8ToYuv420P2_8(&uyvy.m_Desc, p);
    EXPECT_EQ(y.m_Buffer.Bytes(), ry);
    // The largest difference must be exactly one. The means differ only where the two lines'
    // chroma values have an odd sum: 10 and 13 give 11 in the base and 12 in libyuv. A result of
    // zero would mean that the base no longer rounds down.
    int largest = 0;
    const auto base = c.m_Buffer.Bytes();
    for (size_t i = 0; i < ruv.size(); ++i)
        largest = std::max(largest, std::abs(int(ruv[i]) - int(base[i])));
    EXPECT_EQ(largest, 1) << "the base rounds the mean down, libyuv up";
    if (HostFeatures().m_ssse3) {
        // This overwrites c, so the comparison with the base has to be finished by now.
        m_T->Uyvy8ToYuv420P2_8(&uyvy.m_Desc, p);
        EXPECT_EQ(c.m_Buffer.Bytes(), ruv);  // 1920 is a whole number of 32-byte steps
    }
}

// One line of samples held in FFmpeg's 10-bit planar form.
struct Samples
{
    // Four values make two pixels. Lines follow one another without gaps, so line l starts at 2 *
    // kW * l.
    std::vector<unsigned> m_Uyvy;  // UYVY order
};

Samples RandomSamples(std::mt19937& rng, unsigned lo, unsigned hi)
{
    Samples s;
    std::uniform_int_distribution<unsigned> d(lo, hi);
    for (int i = 0; i < 2 * kW * kH; ++i)
        s.m_Uyvy.push_back(d(rng));
    return s;
}

// linesize counts bytes and may be more than the samples need, so the line offset is added before
// the cast to 16-bit. For x = 1, values 4 to 7 of the line go to u[1], y[2], v[1] and y[3].
void ToFrame(const Samples& s, AVFrame* f)
{
    for (int l = 0; l < kH; ++l) {
        auto* y = reinterpret_cast<uint16_t*>(f->data[0] + l * f->linesize[0]);
        auto* u = reinterpret_cast<uint16_t*>(f->data[1] + l * f->linesize[1]);
        auto* v = reinterpret_cast<uint16_t*>(f->data[2] + l * f->linesize[2]);
        const unsigned* p = s.m_Uyvy.data() + 2 * kW * l;
        for (int x = 0; x < kW / 2; ++x) {
            u[x] = uint16_t(p[4 * x]);
            y[2 * x] = uint16_t(p[4 * x + 1]);
            v[x] = uint16_t(p[4 * x + 2]);
            y[2 * x + 1] = uint16_t(p[4 * x + 3]);
        }
    }
}

// The inverse of ToFrame, pushing in the same order so that a round trip compares equal. The frame
// must be 10-bit planar 4:2:2 of at least kW by kH, since its own size is not looked at.
Samples FromFrame(const AVFrame* f)
{
    Samples s;
    for (int l = 0; l < kH; ++l) {
        const auto* y = reinterpret_cast<const uint16_t*>(f->data[0] + l * f->linesize[0]);
        const auto* u = reinterpret_cast<const uint16_t*>(f->data[1] + l * f->linesize[1]);
        const auto* v = reinterpret_cast<const uint16_t*>(f->data[2] + l * f->linesize[2]);
        for (int x = 0; x < kW / 2; ++x)
            for (unsigned w : {unsigned(u[x]), unsigned(y[2 * x]), unsigned(v[x]), unsigned(y[2 * x + 1])})
                s.m_Uyvy.push_back(w);
    }
    return s;
}

// Owns one codec context and frees it on scope exit, which also covers the early return of a
// failed ASSERT.
struct Codec
{
    explicit Codec(const AVCodec* c) : m_Ctx(avcodec_alloc_context3(c)) {}
    ~Codec() { avcodec_free_context(&m_Ctx); }
    AVCodecContext* m_Ctx;
};

// Decodes one frame of bytes with a decoder already configured.
Samples Decode(Codec& dec, const std::vector<uint8_t>& bytes)
{
    // FFmpeg's readers may run past the end of a packet, so the copy gets zeroed padding that
    // pkt->size leaves out.
    std::vector<uint8_t> padded(bytes);
    padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* pkt = av_packet_alloc();
    pkt->data = padded.data();
    pkt->size = int(bytes.size());
    AVFrame* f = av_frame_alloc();
    Samples s;
    // One packet must give its frame at once, with no draining. On failure the samples stay empty,
    // which makes the caller's comparison fail.
    if (avcodec_send_packet(dec.m_Ctx, pkt) == 0 && avcodec_receive_frame(dec.m_Ctx, f) == 0)
        s = FromFrame(f);
    av_frame_free(&f);
    av_packet_free(&pkt);
    return s;
}

Plane PackedFrom(const Samples& s)
{
    Plane p(2 * kW, kH, -1, Bytes10(2 * kW));
    // k counts samples over the whole picture, not within a line. 3840 samples of 10 bits fill
    // exactly 4800 bytes, so a line ends on a whole byte and the next one can follow directly.
    for (size_t k = 0; k < s.m_Uyvy.size(); ++k)
        Put10Model(p.m_Desc.m_pData, int(k), s.m_Uyvy[k]);
    return p;
}

TEST_F(MxTransformPeerTest, V210EqualsFfmpegBothWays)
{
    // FFmpeg's encoder clips to 4..1019: compare inside that range.
    const Samples s = RandomSamples(m_Rng, 4, 1019);
    Plane packed = PackedFrom(s);
    Plane v210(2 * kW, kH, -1, 5120);
    m_T->Uyvy10ToV210(&packed.m_Desc, &v210.m_Desc);

    Codec enc(avcodec_find_encoder_by_name("v210"));
    ASSERT_NE(enc.m_Ctx, nullptr);
    enc.m_Ctx->width = kW;
    enc.m_Ctx->height = kH;
    enc.m_Ctx->pix_fmt = AV_PIX_FMT_YUV422P10;
    enc.m_Ctx->time_base = {1, 25};
    ASSERT_EQ(avcodec_open2(enc.m_Ctx, nullptr, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV422P10;
    f->width = kW;
    f->height = kH;
    // The format and size must be set before this call, which works out the planes from them.
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    ToFrame(s, f);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_EQ(avcodec_send_frame(enc.m_Ctx, f), 0);
    ASSERT_EQ(avcodec_receive_packet(enc.m_Ctx, pkt), 0);
    // The packet's length is compared along with its bytes, so line padding on either side would
    // show.
    EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), v210.m_Buffer.Bytes());
    av_packet_free(&pkt);
    av_frame_free(&f);

    Codec dec(avcodec_find_decoder_by_name("v210"));
    dec.m_Ctx->width = kW;
    dec.m_Ctx->height = kH;
    ASSERT_EQ(avcodec_open2(dec.m_Ctx, nullptr, nullptr), 0);
    // FFmpeg reads the bytes the transform wrote, not its own packet, so this checks the
    // transform's output a second way.
    EXPECT_EQ(Decode(dec, v210.m_Buffer.Bytes()).m_Uyvy, s.m_Uyvy);
    Plane back(2 * kW, kH, -1, Bytes10(2 * kW));
    m_T->V210ToUyvy10(&v210.m_Desc, &back.m_Desc);
    EXPECT_EQ(back.m_Buffer.Bytes(), packed.m_Buffer.Bytes());
}

TEST_F(MxTransformPeerTest, NetworkOrderReadsBackThroughFfmpegBitpacked)
{
    // The full 10-bit range can be used, as no encoder clips the values on this path.
    const Samples s = RandomSamples(m_Rng, 0, 1023);
    Plane packed = PackedFrom(s);
    Plane nbo(2 * kW, kH, -1, Bytes10(2 * kW));
    m_T->Uyvy10ToUyvy10Nbo(&packed.m_Desc, &nbo.m_Desc);
    Codec dec(avcodec_find_decoder_by_name("bitpacked"));
    ASSERT_NE(dec.m_Ctx, nullptr);
    dec.m_Ctx->width = kW;
    dec.m_Ctx->height = kH;
    dec.m_Ctx->pix_fmt = AV_PIX_FMT_YUV422P10;
    // Two pixels hold four 10-bit samples, 40 bits, hence 20 per pixel. The decoder chooses its
    // unpacking from this value, the tag and the pixel format together, so they are set before it
    // is opened.
    dec.m_Ctx->bits_per_coded_sample = 20;
    dec.m_Ctx->codec_tag = MKTAG('U', 'Y', 'V', 'Y');
    ASSERT_EQ(avcodec_open2(dec.m_Ctx, nullptr, nullptr), 0);
    EXPECT_EQ(Decode(dec, nbo.m_Buffer.Bytes()).m_Uyvy, s.m_Uyvy);
}

} // namespace
} // namespace Kvapi::Test
