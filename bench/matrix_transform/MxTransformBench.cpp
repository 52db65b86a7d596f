// The line transforms on one 1920 x 1080 picture (4K forms on 3840 x 2160), each SIMD form
// beside its base form and the peers that do the same work: libyuv, swscale, FFmpeg's v210
// codec and memcpy for the copies. Bytes processed are the source picture's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "KvMxFramePieceProps.h"
#include "Matrix/MxTransform.h"
#include "Matrix/MxTransformSimd.h"
#include "Xp/XpAlignedAlloc.h"

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

namespace {

constexpr int kW = 1920, kH = 1080;

// The first n bytes of the low bytes of std::mt19937 seeded with 1: every buffer starts
// that stream again, so it is drawn once for all of them.
const std::vector<uint8_t>& MxTfBenchBytes(size_t n)
{
    static std::mt19937 rng(1);
    static std::vector<uint8_t> bytes;
    bytes.reserve(n);
    while (bytes.size() < n)
        bytes.push_back(uint8_t(rng() & 0xFF));
    return bytes;
}

struct Buffer
{
    explicit Buffer(size_t n) : m_p(static_cast<uint8_t*>(AlignedAlloc(64, n ? n : 1))), m_n(n)
    {
        if (n)
            std::memcpy(m_p, MxTfBenchBytes(n).data(), n);
    }
    ~Buffer() { AlignedFree(m_p); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    MxLineDesc Desc(int samples, int lines) const
    {
        MxLineDesc d;
        d.m_pData = m_p;
        d.m_Samples = samples;
        d.m_Lines = lines;
        d.m_Stride = -1;
        return d;
    }
    uint8_t* m_p;
    size_t m_n;
};

// 16-bit buffers hold 10-bit values.
void Ten(Buffer& b)
{
    for (size_t i = 0; i + 1 < b.m_n; i += 2)
        b.m_p[i + 1] &= 3;
}

enum Impl { kBase, kSsse3, kSse41, kAvx2 };

std::unique_ptr<MxTransform> Make(Impl i)
{
    switch (i) {
    case kSsse3: return std::make_unique<MxTransformSsse3>();
    case kSse41: return std::make_unique<MxTransformSse41>();
    case kAvx2: return std::make_unique<MxTransformAvx2>();
    default: return std::make_unique<MxTransform>();
    }
}

bool Supported(Impl i)
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return i == kBase || (i == kSsse3 && f.m_ssse3) || (i == kSse41 && f.m_ssse3 && f.m_sse41)
           || (i == kAvx2 && f.m_ssse3 && f.m_sse41 && f.m_avx2);
}

// One conversion: buffers and descriptors of both sides, made once per benchmark.
struct Conv
{
    std::vector<std::unique_ptr<Buffer>> m_Bufs;
    std::vector<MxLineDesc> m_Src, m_Dst;
    size_t m_Bytes = 0;
    MxLineDesc& Add(std::vector<MxLineDesc>& side, size_t bytes, int samples, int lines, bool ten = false)
    {
        m_Bufs.push_back(std::make_unique<Buffer>(bytes));
        if (ten)
            Ten(*m_Bufs.back());
        side.push_back(m_Bufs.back()->Desc(samples, lines));
        if (&side == &m_Src)
            m_Bytes += bytes;
        return side.back();
    }
};

template <class F>
void Loop(benchmark::State& st, const Conv& c, F f)
{
    for (auto _ : st) {
        f();
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(c.m_Bytes));
}

void Convert(benchmark::State& st, MxTransform::ConvertOp op, Impl impl, Conv c)
{
    if (!Supported(impl)) {
        st.SkipWithError("instruction set missing");
        return;
    }
    auto t = Make(impl);
    Loop(st, c, [&] { (t.get()->*op)(c.m_Src.data(), c.m_Dst.data()); });
}

void Quad(benchmark::State& st, MxTransform::QuadOp op, Impl impl, Conv c)
{
    if (!Supported(impl)) {
        st.SkipWithError("instruction set missing");
        return;
    }
    auto t = Make(impl);
    Loop(st, c, [&] {
        (t.get()->*op)(c.m_Src.data(), int(c.m_Src.size()), c.m_Dst.data(), int(c.m_Dst.size()));
    });
}

size_t B10(int n)
{
    return (size_t(n) * 10 + 7) / 8;
}

Conv Uyvy8() { Conv c; c.Add(c.m_Src, 2 * kW * kH, 2 * kW, kH); return c; }
Conv Uyvy8To(size_t bytesPerPixel, int planes)
{
    Conv c = Uyvy8();
    if (planes == 3) {
        c.Add(c.m_Dst, kW * kH, kW, kH);
        c.Add(c.m_Dst, kW / 2 * kH, kW / 2, kH);
        c.Add(c.m_Dst, kW / 2 * kH, kW / 2, kH);
    } else if (planes == 2) {
        c.Add(c.m_Dst, kW * kH, kW, kH);
        c.Add(c.m_Dst, kW * kH / 2, kW, kH / 2);
    } else {
        c.Add(c.m_Dst, bytesPerPixel * kW * kH, int(bytesPerPixel) * kW, kH);
    }
    return c;
}

#define KV_BENCH_CONVERT(name, op, impl, conv) \
    BENCHMARK_CAPTURE(Convert, name, &MxTransform::op, impl, conv)->Unit(benchmark::kMillisecond)

// ---- copies ----
void BM_Memcpy(benchmark::State& st)
{
    Buffer a(2 * kW * kH), b(2 * kW * kH);
    for (auto _ : st) {
        std::memcpy(b.m_p, a.m_p, a.m_n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(a.m_n));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
KV_BENCH_CONVERT(CopyLines8_base, CopyLines8, kBase, Uyvy8To(2, 1));

// ---- UYVY 8-bit to planes and luma ----
KV_BENCH_CONVERT(Uyvy8ToYuv422P8_base, Uyvy8ToYuv422P8, kBase, Uyvy8To(1, 3));
KV_BENCH_CONVERT(Uyvy8ToYuv422P8_ssse3, Uyvy8ToYuv422P8, kSsse3, Uyvy8To(1, 3));
void BM_LibyuvUYVYToI422(benchmark::State& st)
{
    Conv c = Uyvy8To(1, 3);
    Loop(st, c, [&] {
        libyuv::UYVYToI422(c.m_Src[0].m_pData, 2 * kW, c.m_Dst[0].m_pData, kW, c.m_Dst[1].m_pData, kW / 2,
                           c.m_Dst[2].m_pData, kW / 2, kW, kH);
    });
}
BENCHMARK(BM_LibyuvUYVYToI422)->Unit(benchmark::kMillisecond);

Conv P8ToUyvy()
{
    Conv c;
    c.Add(c.m_Src, kW * kH, kW, kH);
    c.Add(c.m_Src, kW / 2 * kH, kW / 2, kH);
    c.Add(c.m_Src, kW / 2 * kH, kW / 2, kH);
    c.Add(c.m_Dst, 2 * kW * kH, 2 * kW, kH);
    return c;
}
KV_BENCH_CONVERT(Yuv422P8ToUyvy8_base, Yuv422P8ToUyvy8, kBase, P8ToUyvy());
void BM_LibyuvI422ToUYVY(benchmark::State& st)
{
    Conv c = P8ToUyvy();
    Loop(st, c, [&] {
        libyuv::I422ToUYVY(c.m_Src[0].m_pData, kW, c.m_Src[1].m_pData, kW / 2, c.m_Src[2].m_pData, kW / 2,
                           c.m_Dst[0].m_pData, 2 * kW, kW, kH);
    });
}
BENCHMARK(BM_LibyuvI422ToUYVY)->Unit(benchmark::kMillisecond);

KV_BENCH_CONVERT(Uyvy8ToY8_base, Uyvy8ToY8, kBase, Uyvy8To(1, 1));
KV_BENCH_CONVERT(Uyvy8ToY8_ssse3, Uyvy8ToY8, kSsse3, Uyvy8To(1, 1));
void BM_LibyuvUYVYToY(benchmark::State& st)
{
    Conv c = Uyvy8To(1, 1);
    Loop(st, c, [&] { libyuv::UYVYToY(c.m_Src[0].m_pData, 2 * kW, c.m_Dst[0].m_pData, kW, kW, kH); });
}
BENCHMARK(BM_LibyuvUYVYToY)->Unit(benchmark::kMillisecond);
KV_BENCH_CONVERT(Yuyv8ToY8_base, Yuyv8ToY8, kBase, Uyvy8To(1, 1));
void BM_LibyuvYUY2ToY(benchmark::State& st)
{
    Conv c = Uyvy8To(1, 1);
    Loop(st, c, [&] { libyuv::YUY2ToY(c.m_Src[0].m_pData, 2 * kW, c.m_Dst[0].m_pData, kW, kW, kH); });
}
BENCHMARK(BM_LibyuvYUY2ToY)->Unit(benchmark::kMillisecond);

KV_BENCH_CONVERT(Uyvy8ToYuv420P2_8_base, Uyvy8ToYuv420P2_8, kBase, Uyvy8To(1, 2));
KV_BENCH_CONVERT(Uyvy8ToYuv420P2_8_ssse3, Uyvy8ToYuv420P2_8, kSsse3, Uyvy8To(1, 2));
void BM_LibyuvUYVYToNV12(benchmark::State& st)
{
    Conv c = Uyvy8To(1, 2);
    Loop(st, c, [&] {
        libyuv::UYVYToNV12(c.m_Src[0].m_pData, 2 * kW, c.m_Dst[0].m_pData, kW, c.m_Dst[1].m_pData, kW, kW, kH);
    });
}
BENCHMARK(BM_LibyuvUYVYToNV12)->Unit(benchmark::kMillisecond);

KV_BENCH_CONVERT(SwapUyvyYuyv8_base, SwapUyvyYuyv8, kBase, Uyvy8To(2, 1));
KV_BENCH_CONVERT(SwapUyvyYuyv8_ssse3, SwapUyvyYuyv8, kSsse3, Uyvy8To(2, 1));

Conv Cnv16()
{
    Conv c;
    c.Add(c.m_Src, 4 * kW * kH, 2 * kW, kH, true);
    c.Add(c.m_Dst, 2 * kW * kH, 2 * kW, kH);
    return c;
}
KV_BENCH_CONVERT(Cnv16To8_base, Cnv16To8, kBase, Cnv16());
void BM_LibyuvConvert16To8Plane(benchmark::State& st)
{
    Conv c = Cnv16();
    Loop(st, c, [&] {
        libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(c.m_Src[0].m_pData), 2 * kW,
                                  c.m_Dst[0].m_pData, 2 * kW, 16384, 2 * kW, kH);
    });
}
BENCHMARK(BM_LibyuvConvert16To8Plane)->Unit(benchmark::kMillisecond);

Conv Uyvy10To16()
{
    Conv c;
    c.Add(c.m_Src, B10(2 * kW) * kH, 2 * kW, kH);
    c.Add(c.m_Dst, 4 * kW * kH, 2 * kW, kH);
    return c;
}
KV_BENCH_CONVERT(Uyvy10ToUyvy16_base, Uyvy10ToUyvy16, kBase, Uyvy10To16());
KV_BENCH_CONVERT(Uyvy10ToUyvy16_ssse3, Uyvy10ToUyvy16, kSsse3, Uyvy10To16());

// ---- UYVY 8-bit to and from BGR / BGRX, per matrix ----
Conv ToRgb(int bpp, int matrix)
{
    Conv c = Uyvy8To(size_t(bpp), 1);
    c.m_Dst[0].m_Matrix = matrix;
    return c;
}
KV_BENCH_CONVERT(Uyvy8ToBgr8_601_base, Uyvy8ToBgr8, kBase, ToRgb(3, 0));
KV_BENCH_CONVERT(Uyvy8ToBgr8_601_ssse3, Uyvy8ToBgr8, kSsse3, ToRgb(3, 0));
KV_BENCH_CONVERT(Uyvy8ToBgr8_709_ssse3, Uyvy8ToBgr8, kSsse3, ToRgb(3, 2));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_601_base, Uyvy8ToBgrx8, kBase, ToRgb(4, 0));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_601_ssse3, Uyvy8ToBgrx8, kSsse3, ToRgb(4, 0));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_709_ssse3, Uyvy8ToBgrx8, kSsse3, ToRgb(4, 2));
void BM_LibyuvUYVYToARGB(benchmark::State& st)
{
    Conv c = ToRgb(4, 0);
    Loop(st, c, [&] { libyuv::UYVYToARGB(c.m_Src[0].m_pData, 2 * kW, c.m_Dst[0].m_pData, 4 * kW, kW, kH); });
}
BENCHMARK(BM_LibyuvUYVYToARGB)->Unit(benchmark::kMillisecond);

void Swscale(benchmark::State& st, AVPixelFormat from, AVPixelFormat to, int colorspace)
{
    const bool toRgb = to == AV_PIX_FMT_BGR24 || to == AV_PIX_FMT_BGRA;
    Conv c = toRgb ? ToRgb(to == AV_PIX_FMT_BGR24 ? 3 : 4, 0) : Conv{};
    if (!toRgb) {
        c.Add(c.m_Src, 3 * kW * kH, 3 * kW, kH);
        c.Add(c.m_Dst, 2 * kW * kH, 2 * kW, kH);
    }
    SwsContext* s = sws_getContext(kW, kH, from, kW, kH, to, SWS_POINT, nullptr, nullptr, nullptr);
    const int* coef = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(s, coef, 0, coef, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* in[1] = {c.m_Src[0].m_pData};
    uint8_t* out[1] = {c.m_Dst[0].m_pData};
    const int inStride[1] = {toRgb ? 2 * kW : 3 * kW};
    const int outStride[1] = {toRgb ? (to == AV_PIX_FMT_BGR24 ? 3 : 4) * kW : 2 * kW};
    Loop(st, c, [&] { sws_scale(s, in, inStride, 0, kH, out, outStride); });
    sws_freeContext(s);
}
BENCHMARK_CAPTURE(Swscale, UyvyToBgr24_601, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGR24, SWS_CS_ITU601)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Swscale, UyvyToBgra_601, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGRA, SWS_CS_ITU601)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Swscale, UyvyToBgra_709, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGRA, SWS_CS_ITU709)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Swscale, Bgr24ToUyvy_601, AV_PIX_FMT_BGR24, AV_PIX_FMT_UYVY422, SWS_CS_ITU601)->Unit(benchmark::kMillisecond);

Conv FromBgr(int matrix)
{
    Conv c;
    c.Add(c.m_Src, 3 * kW * kH, 3 * kW, kH);
    c.Add(c.m_Dst, 2 * kW * kH, 2 * kW, kH).m_Matrix = matrix;
    return c;
}
KV_BENCH_CONVERT(Bgr8ToUyvy8_601_base, Bgr8ToUyvy8, kBase, FromBgr(0));
KV_BENCH_CONVERT(Bgr8ToUyvy8_601_ssse3, Bgr8ToUyvy8, kSsse3, FromBgr(0));
KV_BENCH_CONVERT(Bgr8ToUyvy8_709_ssse3, Bgr8ToUyvy8, kSsse3, FromBgr(2));

// ---- V210 ----
Conv ToV210()
{
    Conv c;
    c.Add(c.m_Src, B10(2 * kW) * kH, 2 * kW, kH);
    c.Add(c.m_Dst, 5120 * kH, 2 * kW, kH);
    return c;
}
KV_BENCH_CONVERT(Uyvy10ToV210_base, Uyvy10ToV210, kBase, ToV210());
void BM_FfmpegV210Encode(benchmark::State& st)
{
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_encoder_by_name("v210"));
    ctx->width = kW;
    ctx->height = kH;
    ctx->pix_fmt = AV_PIX_FMT_YUV422P10;
    ctx->time_base = {1, 25};
    avcodec_open2(ctx, nullptr, nullptr);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV422P10;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : st) {
        avcodec_send_frame(ctx, f);
        avcodec_receive_packet(ctx, pkt);
        av_packet_unref(pkt);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(B10(2 * kW) * kH));
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegV210Encode)->Unit(benchmark::kMillisecond);

// ---- 4K, per 3840 x 2160 picture ----
constexpr int k4W = 3840, k4H = 2160;
Conv Links(size_t bytesPerLine, int samples, bool ten = false)
{
    Conv c;
    for (int k = 0; k < 4; ++k)
        c.Add(c.m_Src, bytesPerLine * k4H / 2, samples, k4H / 2, ten);
    return c;
}
Conv Combine2si8()
{
    Conv c = Links(k4W, k4W);
    c.Add(c.m_Dst, 2 * size_t(k4W) * k4H, 2 * k4W, k4H);
    return c;
}
Conv Combine2si10()
{
    Conv c = Links(B10(k4W), k4W);
    c.Add(c.m_Dst, B10(2 * k4W) * k4H, 2 * k4W, k4H);
    return c;
}
Conv Combine2si8P()
{
    Conv c = Links(k4W, k4W);
    c.Add(c.m_Dst, size_t(k4W) * k4H, k4W, k4H);
    c.Add(c.m_Dst, size_t(k4W) / 2 * k4H, k4W / 2, k4H);
    c.Add(c.m_Dst, size_t(k4W) / 2 * k4H, k4W / 2, k4H);
    return c;
}
Conv Raw(bool ten)
{
    const int n = 4 * 5500;  // a 4K raw line of all four links' samples
    Conv c;
    for (int k = 0; k < 4; ++k)
        c.Add(c.m_Src, (ten ? B10(n / 4) : size_t(n / 2)) * 1125, n / 4, 1125, !ten);
    c.Add(c.m_Dst, (ten ? B10(n) : 2 * size_t(n)) * 1125, n, 1125);
    return c;
}
#define KV_BENCH_QUAD(name, op, impl, conv) \
    BENCHMARK_CAPTURE(Quad, name, &MxTransform::op, impl, conv)->Unit(benchmark::kMillisecond)
KV_BENCH_QUAD(Combine4k2siUyvy8_base, Combine4k2siUyvy8, kBase, Combine2si8());
KV_BENCH_QUAD(Combine4k2siUyvy8_avx2, Combine4k2siUyvy8, kAvx2, Combine2si8());
KV_BENCH_QUAD(Combine4k2siUyvy10_base, Combine4k2siUyvy10, kBase, Combine2si10());
KV_BENCH_QUAD(Combine4k2siUyvy10_ssse3, Combine4k2siUyvy10, kSsse3, Combine2si10());
KV_BENCH_QUAD(Combine4k2siUyvy8ToYuv422P8_base, Combine4k2siUyvy8ToYuv422P8, kBase, Combine2si8P());
KV_BENCH_QUAD(Combine4k2siUyvy8ToYuv422P8_ssse3, Combine4k2siUyvy8ToYuv422P8, kSsse3, Combine2si8P());
KV_BENCH_QUAD(Combine4kUyvy8_base, Combine4kUyvy8, kBase, Combine2si8());
KV_BENCH_QUAD(Combine4k2siRaw10_base, Combine4k2siRaw10, kBase, Raw(true));
KV_BENCH_QUAD(Combine4k2siRaw10_sse41, Combine4k2siRaw10, kSse41, Raw(true));
KV_BENCH_QUAD(Combine4k2siRaw10_avx2, Combine4k2siRaw10, kAvx2, Raw(true));
KV_BENCH_QUAD(Combine4k2siRaw16_base, Combine4k2siRaw16, kBase, Raw(false));
KV_BENCH_QUAD(Combine4k2siRaw16_sse41, Combine4k2siRaw16, kSse41, Raw(false));

} // namespace

BENCHMARK_MAIN();
