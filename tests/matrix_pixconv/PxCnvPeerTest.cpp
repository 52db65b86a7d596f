// The conversions against the peers other systems use: FFmpeg's v210 codec and scaler, and
// libyuv. Peers are test dependencies only.
#include <gtest/gtest.h>

#include "PxCnvTestSupport.h"

#ifdef KV_PXCNV_PEERS
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>
#endif

namespace {

using namespace PxCnvTest;

#ifdef KV_PXCNV_PEERS

// The v210 test relies on this width: 1920 is a multiple of 6 pixels, and each 6 take 16 bytes,
// giving the 5120 bytes written out there. Another width changes that number and may bring line
// padding.
constexpr int kWidth = 1920;
constexpr int kLines = 8;

// One line per kernel call through the kind.
void RunLine(PxCnvKernel kernel, const uint8_t* src, int srcSyms, uint8_t* dst, int dstSyms)
{
    // The record is new for each call, so the phase is 0 and the matrices are the BT.2020
    // defaults. The RGB test depends on that, as it never calls InitColorMatrix.
    PxCnvKernelArgs a;
    a.m_NumSrc = a.m_NumDst = 1;
    a.m_Src[0].m_Lines[0] = const_cast<uint8_t*>(src);
    a.m_Dst[0].m_Lines[0] = dst;
    a.m_Src[0].m_NumSymbols = srcSyms;
    a.m_Dst[0].m_NumSymbols = dstSyms;
    kernel(&a);
}

// Lists the kinds that have a kernel for the conversion and that this machine can run. The others
// are left out without a message.
std::vector<PxCnvImplType> HostKinds(PxCnvId id)
{
    std::vector<PxCnvImplType> kinds;
    for (PxCnvImplType k : {PXCNV_AVX2, PXCNV_SSE41, PXCNV_SSSE3, PXCNV_OPT_C, PXCNV_REF}) {
        std::string why;
        if (PxCnvGetConversion(id).GetKernel(k) != nullptr && HostRuns(k, why))
            kinds.push_back(k);
    }
    return kinds;
}

// A planar 4:2:2 10-bit picture and its UYVY lines.
struct Picture
{
    // The constructor sizes cr from cb.size(), and members are initialised in the order of
    // declaration, so cb has to stay ahead of cr.
    std::vector<uint16_t> y, cb, cr;  // kWidth and kWidth / 2 per line
    std::vector<std::vector<uint8_t>> uyvy;

    // Both limits are inclusive. With flatChroma each line keeps a single Cb and a single Cr drawn
    // at its start.
    Picture(std::mt19937& rng, uint32_t lo, uint32_t hi, bool flatChroma)
        : y(size_t(kWidth * kLines)), cb(size_t(kWidth / 2 * kLines)), cr(cb.size())
    {
        std::uniform_int_distribution<uint32_t> v(lo, hi);
        for (auto& s : y)
            s = uint16_t(v(rng));
        for (int l = 0; l < kLines; ++l) {
            const uint16_t b = uint16_t(v(rng)), r = uint16_t(v(rng));
            for (int i = 0; i < kWidth / 2; ++i) {
                cb[size_t(l * kWidth / 2 + i)] = flatChroma ? b : uint16_t(v(rng));
                cr[size_t(l * kWidth / 2 + i)] = flatChroma ? r : uint16_t(v(rng));
            }
            uyvy.emplace_back(size_t(LineBytes(10, 2 * kWidth)));
            for (int p = 0; p < kWidth / 2; ++p) {
                const size_t c = size_t(l * kWidth / 2 + p), yy = size_t(l * kWidth + 2 * p);
                SetSym(uyvy.back().data(), 10, 4 * p, cb[c]);
                SetSym(uyvy.back().data(), 10, 4 * p + 1, y[yy]);
                SetSym(uyvy.back().data(), 10, 4 * p + 2, cr[c]);
                SetSym(uyvy.back().data(), 10, 4 * p + 3, y[yy + 1]);
            }
        }
    }
};

// The caller owns the returned frame and releases it with av_frame_free.
AVFrame* PlanarFrame(Picture& pic)
{
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV422P10LE;
    f->width = kWidth;
    f->height = kLines;
    av_frame_get_buffer(f, 32);
    for (int l = 0; l < kLines; ++l) {
        // Rows are copied one at a time because linesize is in bytes and may include padding. A
        // chroma row is kWidth bytes: 960 samples of two bytes. The plain copy suits the LE format
        // on a little-endian host.
        std::memcpy(f->data[0] + l * f->linesize[0], &pic.y[size_t(l * kWidth)], kWidth * 2);
        std::memcpy(f->data[1] + l * f->linesize[1], &pic.cb[size_t(l * kWidth / 2)], kWidth);
        std::memcpy(f->data[2] + l * f->linesize[2], &pic.cr[size_t(l * kWidth / 2)], kWidth);
    }
    return f;
}

// FFmpeg encodes the picture once, and each kind must pack the UYVY lines to the same bytes. The
// same packet then goes through FFmpeg's decoder and through our unpacking kernels, and the two
// results are compared symbol by symbol.
TEST(PxCnvPeerTest, V210MatchesFfmpegByteForByte)
{
    std::mt19937 rng(210);
    Picture pic(rng, 4, 1019, false);  // the encoder clips to 4..1019

    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_V210);
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_V210);
    if (enc == nullptr || dec == nullptr)
        GTEST_SKIP() << "this FFmpeg has no v210 codec";
    AVCodecContext* ec = avcodec_alloc_context3(enc);
    ec->width = kWidth;
    ec->height = kLines;
    ec->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    // There is no timing to test, but FFmpeg expects an encoder to have a time base before it is
    // opened.
    ec->time_base = {1, 25};
    ASSERT_EQ(avcodec_open2(ec, enc, nullptr), 0);
    AVFrame* frame = PlanarFrame(pic);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_EQ(avcodec_send_frame(ec, frame), 0);
    ASSERT_EQ(avcodec_receive_packet(ec, pkt), 0);
    const int stride = pkt->size / kLines;
    // The comparisons below use 5120 directly, so the test stops here if the encoder lays its
    // lines out differently.
    ASSERT_EQ(stride, 5120);  // 1920 pixels: 1280 words, no padding

    for (PxCnvImplType kind : HostKinds(PXCNV_UYVY10_V210)) {
        SCOPED_TRACE(KindName(kind));
        std::vector<uint8_t> out(5120);
        for (int l = 0; l < kLines; ++l) {
            RunLine(PxCnvGetConversion(PXCNV_UYVY10_V210).GetKernel(kind), pic.uyvy[size_t(l)].data(), 2 * kWidth,
                    out.data(), 2 * kWidth);
            ASSERT_EQ(0, std::memcmp(out.data(), pkt->data + l * stride, 5120)) << "line " << l;
        }
    }

    AVCodecContext* dc = avcodec_alloc_context3(dec);
    dc->width = kWidth;
    dc->height = kLines;
    ASSERT_EQ(avcodec_open2(dc, dec, nullptr), 0);
    AVFrame* decoded = av_frame_alloc();
    // The packet is the encoder's output and is also read directly as kernel input below, so it
    // must outlive both loops.
    ASSERT_EQ(avcodec_send_packet(dc, pkt), 0);
    ASSERT_EQ(avcodec_receive_frame(dc, decoded), 0);
    for (PxCnvImplType kind : HostKinds(PXCNV_V210_UYVY10)) {
        SCOPED_TRACE(KindName(kind));
        std::vector<uint8_t> uyvy(size_t(LineBytes(10, 2 * kWidth)));
        for (int l = 0; l < kLines; ++l) {
            RunLine(PxCnvGetConversion(PXCNV_V210_UYVY10).GetKernel(kind), pkt->data + l * stride, 2 * kWidth,
                    uyvy.data(), 2 * kWidth);
            // linesize counts bytes, so it is added before the cast to 16-bit samples.
            const auto* y = reinterpret_cast<const uint16_t*>(decoded->data[0] + l * decoded->linesize[0]);
            const auto* cb = reinterpret_cast<const uint16_t*>(decoded->data[1] + l * decoded->linesize[1]);
            const auto* cr = reinterpret_cast<const uint16_t*>(decoded->data[2] + l * decoded->linesize[2]);
            for (int p = 0; p < kWidth / 2; ++p) {
                ASSERT_EQ(GetSym(uyvy.data(), 10, 4 * p), cb[p]) << l << " " << p;
                ASSERT_EQ(GetSym(uyvy.data(), 10, 4 * p + 1), y[2 * p]);
                ASSERT_EQ(GetSym(uyvy.data(), 10, 4 * p + 2), cr[p]);
                ASSERT_EQ(GetSym(uyvy.data(), 10, 4 * p + 3), y[2 * p + 1]);
            }
        }
    }
    av_frame_free(&decoded);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
    avcodec_free_context(&ec);
}

// Two routes to 8 bits must agree exactly: our widening to 16 bits followed by libyuv's narrowing,
// and our direct conversion. It runs the kernels that PxCnvSelected returns, not each kind in
// turn.
TEST(PxCnvPeerTest, DepthTo16ThenLibyuvTo8EqualsTheDirect8BitConversion)
{
    std::mt19937 rng(16);
    Picture pic(rng, 0, 1023, false);
    const int n = 2 * kWidth;
    for (int l = 0; l < kLines; ++l) {
        std::vector<uint16_t> wide(static_cast<size_t>(n));
        std::vector<uint8_t> peer(static_cast<size_t>(n)), direct(static_cast<size_t>(n));
        RunLine(PxCnvSelected().Get(PXCNV_CNV10_16), pic.uyvy[size_t(l)].data(), n,
                reinterpret_cast<uint8_t*>(wide.data()), n);
        // The scale amounts to v >> 2, so a word of 1023 gives 255 and one of 514 gives 128,
        // without rounding up. The source stride is in 16-bit samples, the destination stride in
        // bytes.
        libyuv::Convert16To8Plane(wide.data(), n, peer.data(), n, 16384, n, 1);  // (v * 16384) >> 16
        RunLine(PxCnvSelected().Get(PXCNV_CNV10_8), pic.uyvy[size_t(l)].data(), n, direct.data(), n);
        ASSERT_EQ(peer, direct) << "line " << l;
    }
}

// Ours is full range with white at 1020, the peers' at 1023: scaled by 1023 / 1020 the
// components may differ by the tolerances below. Chroma is held flat along each line, so
// that no peer's chroma filter matters. swscale rounds its coefficients a little
// differently; libyuv's BT.2020 blue gain is about 1.75 where the standard's is 1.8814, so
// its blue falls short by up to about 65 at the largest Cb, and its red and green by up to
// about a dozen steps of its coarser coefficients.
struct Tolerance
{
    int b, g, r;
};
constexpr Tolerance kSwscale{4, 4, 4};
constexpr Tolerance kLibyuv{70, 8, 12};

struct RgbLine
{
    std::vector<int> b, g, r;
};

// Converts one UYVY line and splits the packed result, whose symbols run B, G, R for each pixel,
// into components on the peers' scale.
RgbLine Ours(const Picture& pic, int l, PxCnvKernel kernel)
{
    std::vector<uint8_t> out(size_t(LineBytes(10, 3 * kWidth)));
    RunLine(kernel, pic.uyvy[size_t(l)].data(), 2 * kWidth, out.data(), 3 * kWidth);
    RgbLine line;
    for (int x = 0; x < kWidth; ++x) {
        // White at 1020 becomes 1023, and 510 becomes 511.5, which lround takes to 512. Nothing is
        // clamped: a symbol of 1023 would come out as 1026.
        auto scaled = [&](int c) { return int(std::lround(GetSym(out.data(), 10, 3 * x + c) * 1023.0 / 1020.0)); };
        line.b.push_back(scaled(0));
        line.g.push_back(scaled(1));
        line.r.push_back(scaled(2));
    }
    return line;
}

// The largest difference per component.
Tolerance MaxDiff(const RgbLine& a, const RgbLine& b, Tolerance worst)
{
    // Starts from the worst values passed in, so feeding each result into the next call keeps one
    // running maximum. Both lines must have the same width, as only the first one's size is used.
    for (size_t x = 0; x < a.b.size(); ++x) {
        worst.b = std::max(worst.b, std::abs(a.b[x] - b.b[x]));
        worst.g = std::max(worst.g, std::abs(a.g[x] - b.g[x]));
        worst.r = std::max(worst.r, std::abs(a.r[x] - b.r[x]));
    }
    return worst;
}

TEST(PxCnvPeerTest, RgbMatchesLibyuvAndSwscaleWithinTheTolerance)
{
    std::mt19937 rng(2020);
    // 64 to 940 is the limited range of 10-bit luma and lies inside that of chroma, 64 to 960, so
    // the samples stay within nominal levels.
    Picture pic(rng, 64, 940, true);

    // libyuv: BT.2020 limited range to 2:10:10:10.
    std::vector<uint32_t> ar30(size_t(kWidth * kLines));
    // The source strides count 16-bit samples, while the AR30 stride counts bytes, hence kWidth *
    // 4.
    libyuv::I210ToAR30Matrix(pic.y.data(), kWidth, pic.cb.data(), kWidth / 2, pic.cr.data(), kWidth / 2,
                             reinterpret_cast<uint8_t*>(ar30.data()), kWidth * 4, &libyuv::kYuv2020Constants,
                             kWidth, kLines);

    // swscale: yuv422p10le to gbrp10le, BT.2020, limited to full range.
    SwsContext* sws = sws_getContext(kWidth, kLines, AV_PIX_FMT_YUV422P10LE, kWidth, kLines, AV_PIX_FMT_GBRP10LE,
                                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const int* bt2020 = sws_getCoefficients(SWS_CS_BT2020);
    // The 0 marks the source as limited range and the 1 the destination as full. Brightness 0 and
    // the two 1 << 16, which are 1.0 in 16.16 fixed point, leave the picture otherwise unchanged.
    // Without this call swscale would use its default matrix instead of BT.2020.
    sws_setColorspaceDetails(sws, bt2020, 0, bt2020, 1, 0, 1 << 16, 1 << 16);
    AVFrame* in = PlanarFrame(pic);
    std::vector<uint16_t> gbr[3];
    uint8_t* planes[3];
    int strides[3];
    for (int p = 0; p < 3; ++p) {
        gbr[p].resize(size_t(kWidth * kLines));
        planes[p] = reinterpret_cast<uint8_t*>(gbr[p].data());
        strides[p] = kWidth * 2;
    }
    sws_scale(sws, in->data, in->linesize, 0, kLines, planes, strides);

    // The maxima run over the lines of each kind tested, so the limits at the end bind the worst
    // kind.
    Tolerance worstYuv{}, worstSws{};
    for (PxCnvImplType kind : HostKinds(PXCNV_UYVY10_RGB10)) {
        SCOPED_TRACE(KindName(kind));
        for (int l = 0; l < kLines; ++l) {
            const RgbLine ours = Ours(pic, l, PxCnvGetConversion(PXCNV_UYVY10_RGB10).GetKernel(kind));
            RgbLine yuv, sw;
            for (int x = 0; x < kWidth; ++x) {
                const uint32_t w = ar30[size_t(l * kWidth + x)];
                // AR30 keeps blue in bits 0-9, green in 10-19 and red in 20-29. The masks drop the
                // two alpha bits above red.
                yuv.b.push_back(int(w & 0x3FF));
                yuv.g.push_back(int(w >> 10 & 0x3FF));
                yuv.r.push_back(int(w >> 20 & 0x3FF));
                // The planes of GBRP come in the order green, blue, red, so plane 0 is not blue.
                sw.g.push_back(gbr[0][size_t(l * kWidth + x)]);
                sw.b.push_back(gbr[1][size_t(l * kWidth + x)]);
                sw.r.push_back(gbr[2][size_t(l * kWidth + x)]);
            }
            worstYuv = MaxDiff(ours, yuv, worstYuv);
            worstSws = MaxDiff(ours, sw, worstSws);
        }
    }
    // EXPECT rather than ASSERT lets each component be judged and the measured differences be
    // printed even when a limit is exceeded.
    EXPECT_LE(worstSws.b, kSwscale.b);
    EXPECT_LE(worstSws.g, kSwscale.g);
    EXPECT_LE(worstSws.r, kSwscale.r);
    EXPECT_LE(worstYuv.b, kLibyuv.b);
    EXPECT_LE(worstYuv.g, kLibyuv.g);
    EXPECT_LE(worstYuv.r, kLibyuv.r);
    std::printf("largest difference (B, G, R): swscale %d %d %d, libyuv %d %d %d\n", worstSws.b, worstSws.g,
                worstSws.r, worstYuv.b, worstYuv.g, worstYuv.r);
    av_frame_free(&in);
    sws_freeContext(sws);
}

#else

// Takes the place of the peer tests when KV_PXCNV_PEERS is not defined, so the run reports a skip
// instead of leaving them out unnoticed.
TEST(PxCnvPeerTest, NeedsThePeerLibraries)
{
    GTEST_SKIP() << "FFmpeg's libavcodec and libswscale or libyuv are missing: run scripts/install-deps.sh";
}

#endif

} // namespace
