// The line transforms on 1920 x 1080 and 3840 x 2160 pictures (the 4K forms on 3840 x 2160),
// each SIMD form beside its base form and the peers that do the same work: libyuv, swscale,
// FFmpeg's v210 codec and memcpy for the copies. Before timing, every form's output is
// checked against the base form's and every peer's against the base form's, within the
// rounding the two may differ by. Bytes processed are the source picture's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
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
#include "Xp/Base/XpAlignedAlloc.h"
#include "support/BenchCheck.h"

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

namespace {

// The first n bytes of the low bytes of std::mt19937 seeded with 1: every buffer starts
// that stream again, so it is drawn once for all of them.
const std::vector<uint8_t>& MxTfBenchBytes(size_t n)
{
    // The generator and the bytes drawn so far outlive the call. A larger request continues the
    // stream where the last one stopped, so a buffer's first bytes do not depend on which sizes
    // were asked for before it. The reference returned has at least n bytes, often more, and a
    // later call may move them, so callers copy at once.
    static std::mt19937 rng(1);
    static std::vector<uint8_t> bytes;
    bytes.reserve(n);
    while (bytes.size() < n)
        bytes.push_back(uint8_t(rng() & 0xFF));
    return bytes;
}

// Owns one aligned block, filled with the common byte stream whether it serves as source or
// destination. Two destinations of equal size therefore start out equal, and a byte that only one
// of two forms writes shows up as a difference unless it happens to match the stream. Descriptors
// borrow the pointer, so a Buffer must outlive them and cannot be copied.
struct Buffer
{
    // A size of zero still asks for one byte, while m_n keeps the zero, so the fill and the
    // comparisons touch nothing.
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
    // Samples are little-endian, so the odd byte is the high one and keeps only bits 8 and 9:
    // 0xFFFF becomes 0x03FF. The bound leaves the last byte of an odd-sized buffer alone.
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

// Each SIMD level also asks for the levels listed before it. Callers test this before they run a
// form from Make, because an instruction the processor lacks would end the whole run instead of
// skipping one benchmark.
bool Supported(Impl i)
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return i == kBase || (i == kSsse3 && f.m_ssse3) || (i == kSse41 && f.m_ssse3 && f.m_sse41)
           || (i == kAvx2 && f.m_ssse3 && f.m_sse41 && f.m_avx2);
}

// One conversion: buffers and descriptors of both sides, made once per benchmark. Two
// conversions made alike hold the same bytes.
struct Conv
{
    // Held by pointer, so a Buffer stays in place while the vector grows and when the Conv is
    // moved. The raw pointers in m_Src and m_Dst stay good in both cases.
    std::vector<std::unique_ptr<Buffer>> m_Bufs;
    std::vector<MxLineDesc> m_Src, m_Dst;
    size_t m_Bytes = 0;
    // The side must be this object's own m_Src or m_Dst, since its address decides whether the
    // bytes count as source and whether the buffer is listed as a destination. The reference
    // returned lasts until the next Add to the same side, so callers set a matrix or stride
    // through it at once.
    MxLineDesc& Add(std::vector<MxLineDesc>& side, size_t bytes, int samples, int lines, bool ten = false)
    {
        m_Bufs.push_back(std::make_unique<Buffer>(bytes));
        if (ten)
            Ten(*m_Bufs.back());
        side.push_back(m_Bufs.back()->Desc(samples, lines));
        if (&side == &m_Src)
            m_Bytes += bytes;
        m_Side.push_back(&side == &m_Dst);
        return side.back();
    }
    // The destination buffers, in the order of m_Dst.
    std::vector<const Buffer*> Dst() const
    {
        std::vector<const Buffer*> d;
        for (size_t i = 0; i < m_Bufs.size(); ++i)
            if (m_Side[i])
                d.push_back(m_Bufs[i].get());
        return d;
    }
    std::vector<bool> m_Side;  // per buffer: a destination
};
using MakeConv = Conv (*)(int w, int h);

// How two outputs of one conversion may differ: by up to m_Tol per byte, over every byte
// or over the luma bytes of a UYVY destination only (peers that filter chroma).
struct Agreement
{
    int m_Tol = 0;
    bool m_LumaOnly = false;
};

// Compares only destinations. A different number of buffers or a different size fails before a
// byte is read, and the first byte outside the tolerance ends both loops. The result goes through
// BenchCheck, and callers do not start timing when it returns false.
bool Agree(benchmark::State& st, const Conv& a, const Conv& b, Agreement how, const char* what)
{
    const auto da = a.Dst(), db = b.Dst();
    bool ok = da.size() == db.size();
    for (size_t k = 0; ok && k < da.size(); ++k) {
        ok = da[k]->m_n == db[k]->m_n;
        // In UYVY the luma bytes are the odd ones, so the luma-only walk visits 1, 3, 5 and so on,
        // and the full walk visits every byte from 0.
        for (size_t i = how.m_LumaOnly ? 1 : 0; ok && i < da[k]->m_n; i += how.m_LumaOnly ? 2 : 1)
            ok = std::abs(int(da[k]->m_p[i]) - int(db[k]->m_p[i])) <= how.m_Tol;
    }
    return kvtest::BenchCheck(st, ok, what);
}

// Lines of a 16:9 picture: 1920 gives 1080 and 3840 gives 2160. The product comes before the
// division, so nothing is lost to rounding at these widths.
int LinesOf(int width)
{
    return width * 9 / 16;
}

template <class F>
void Loop(benchmark::State& st, const Conv& c, F f)
{
    for (auto _ : st) {
        // ClobberMemory makes the compiler treat memory as read and written after each pass.
        // Without it, stores into a destination that nobody reads again could be dropped or merged
        // across passes.
        f();
        benchmark::ClobberMemory();
    }
    // m_Bytes holds source bytes only, so forms with destinations of different sizes can be
    // compared by rate. An 8-bit UYVY picture of 1920 x 1080 counts 4,147,200 bytes a pass.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(c.m_Bytes));
}

// A form of an operation, checked before timing: a SIMD form against the base form, the
// base form against the processor's form.
void Convert(benchmark::State& st, MxTransform::ConvertOp op, Impl impl, Agreement how, MakeConv make)
{
    if (!Supported(impl)) {
        st.SkipWithError("instruction set missing");
        return;
    }
    const int w = int(st.range(0)), h = LinesOf(w);
    // Both conversions start with identical bytes, so any difference after the two calls comes
    // from the forms themselves.
    Conv c = make(w, h), ref = make(w, h);
    auto t = Make(impl);
    MxTransform base;
    // Comparing the base form with itself would prove nothing, so it is held against the instance
    // that MxTransform::Instance gives, and the SIMD forms against the base.
    MxTransform& other = impl == kBase ? MxTransform::Instance() : base;
    (t.get()->*op)(c.m_Src.data(), c.m_Dst.data());
    (other.*op)(ref.m_Src.data(), ref.m_Dst.data());
    if (!Agree(st, c, ref, how, impl == kBase ? "base differs from the processor's form" : "differs from the base form"))
        return;
    Loop(st, c, [&] { (t.get()->*op)(c.m_Src.data(), c.m_Dst.data()); });
}

// Takes both conversions ready made, as the sizes are fixed and no argument has to be read from
// the state first. They must be built alike, one for the form under test and one for the
// reference.
void Quad(benchmark::State& st, MxTransform::QuadOp op, Impl impl, Conv c, Conv ref)
{
    if (!Supported(impl)) {
        st.SkipWithError("instruction set missing");
        return;
    }
    auto t = Make(impl);
    MxTransform base;
    MxTransform& other = impl == kBase ? MxTransform::Instance() : base;
    const auto run = [&](MxTransform& x, Conv& v) {
        (x.*op)(v.m_Src.data(), int(v.m_Src.size()), v.m_Dst.data(), int(v.m_Dst.size()));
    };
    run(*t, c);
    run(other, ref);
    // The empty Agreement means a tolerance of zero over all bytes, so these forms must match
    // exactly.
    if (!Agree(st, c, ref, {}, impl == kBase ? "base differs from the processor's form" : "differs from the base form"))
        return;
    Loop(st, c, [&] { run(*t, c); });
}

// A peer on the same picture, checked against the base form of the operation first.
using PeerFn = void (*)(const Conv& c, int w, int h);
// The peer fills c and the base form fills ref from the same source bytes. Timing then goes on
// with c, so anything the peer sets up on its first call, such as a swscale context, is already
// made when the loop starts.
void Peer(benchmark::State& st, PeerFn peer, MxTransform::ConvertOp op, Agreement how, MakeConv make)
{
    const int w = int(st.range(0)), h = LinesOf(w);
    Conv c = make(w, h), ref = make(w, h);
    peer(c, w, h);
    MxTransform base;
    (base.*op)(ref.m_Src.data(), ref.m_Dst.data());
    if (!Agree(st, c, ref, how, "peer differs from the base form"))
        return;
    Loop(st, c, [&] { peer(c, w, h); });
}

// Bytes that n densely packed 10-bit samples take, rounded up to a whole byte: 3840 samples take
// 4800, and 5 samples (50 bits) take 7. Line sizes are computed one line at a time, so each line
// starts on a byte boundary.
size_t B10(int n)
{
    return (size_t(n) * 10 + 7) / 8;
}

Conv Uyvy8(int w, int h) { Conv c; c.Add(c.m_Src, 2 * size_t(w) * h, 2 * w, h); return c; }
// One source picture and one, two or three destination planes; bytesPerPixel matters only for the
// single-plane case. Three planes are 4:2:2, with half-width chroma at full height. Two planes are
// 4:2:0, with chroma pairs at full width and half height: 1920 bytes by 540 lines for a 1920 x
// 1080 picture.
Conv Uyvy8To(int w, int h, size_t bytesPerPixel, int planes)
{
    Conv c = Uyvy8(w, h);
    if (planes == 3) {
        c.Add(c.m_Dst, size_t(w) * h, w, h);
        c.Add(c.m_Dst, size_t(w / 2) * h, w / 2, h);
        c.Add(c.m_Dst, size_t(w / 2) * h, w / 2, h);
    } else if (planes == 2) {
        c.Add(c.m_Dst, size_t(w) * h, w, h);
        c.Add(c.m_Dst, size_t(w) * h / 2, w, h / 2);
    } else {
        c.Add(c.m_Dst, bytesPerPixel * w * h, int(bytesPerPixel) * w, h);
    }
    return c;
}

// Begins with an arrow because it is appended to a registration. The Arg value is the width that
// the benchmark reads with range(0); the height follows from it.
#define KV_BENCH_SIZES ->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond)
// The conversion is passed as a function, since the width is known only when the benchmark runs.
// The plus sign turns the captureless lambda into the plain function pointer that MakeConv names,
// so conv may use w and h and nothing else local.
#define KV_BENCH_CONVERT(name, op, impl, how, conv) \
    BENCHMARK_CAPTURE(Convert, name, &MxTransform::op, impl, how, +[](int w, int h) { return conv; }) KV_BENCH_SIZES
// The peer's code comes last, as variadic arguments, so commas outside parentheses, as in a braced
// block, do not split it. It can use c, w and h, and not each peer needs the sizes.
#define KV_BENCH_PEER(name, op, how, conv, ...) \
    BENCHMARK_CAPTURE(Peer, name, +[](const Conv& c, [[maybe_unused]] int w, [[maybe_unused]] int h) { __VA_ARGS__; }, \
                      &MxTransform::op, how, +[](int w, int h) { return conv; }) KV_BENCH_SIZES

constexpr Agreement kExact{};
constexpr Agreement kOneOff{1, false};

// k counts within m_Src, or within m_Dst for D, not within m_Bufs. A const Conv still gives
// writable bytes, because the descriptors hold plain pointers.
uint8_t* S(const Conv& c, int k) { return c.m_Src[size_t(k)].m_pData; }
uint8_t* D(const Conv& c, int k) { return c.m_Dst[size_t(k)].m_pData; }

// ---- copies ----
KV_BENCH_PEER(Memcpy, CopyLines8, kExact, Uyvy8To(w, h, 2, 1), std::memcpy(D(c, 0), S(c, 0), c.m_Bytes));
KV_BENCH_CONVERT(CopyLines8_base, CopyLines8, kBase, kExact, Uyvy8To(w, h, 2, 1));

// ---- UYVY 8-bit to planes and luma ----
KV_BENCH_CONVERT(Uyvy8ToYuv422P8_base, Uyvy8ToYuv422P8, kBase, kExact, Uyvy8To(w, h, 1, 3));
KV_BENCH_CONVERT(Uyvy8ToYuv422P8_ssse3, Uyvy8ToYuv422P8, kSsse3, kExact, Uyvy8To(w, h, 1, 3));
KV_BENCH_PEER(LibyuvUYVYToI422, Uyvy8ToYuv422P8, kExact, Uyvy8To(w, h, 1, 3),
              libyuv::UYVYToI422(S(c, 0), 2 * w, D(c, 0), w, D(c, 1), w / 2, D(c, 2), w / 2, w, h));

Conv P8ToUyvy(int w, int h)
{
    Conv c;
    c.Add(c.m_Src, size_t(w) * h, w, h);
    c.Add(c.m_Src, size_t(w / 2) * h, w / 2, h);
    c.Add(c.m_Src, size_t(w / 2) * h, w / 2, h);
    c.Add(c.m_Dst, 2 * size_t(w) * h, 2 * w, h);
    return c;
}
KV_BENCH_CONVERT(Yuv422P8ToUyvy8_base, Yuv422P8ToUyvy8, kBase, kExact, P8ToUyvy(w, h));
KV_BENCH_CONVERT(Yuv422P8ToUyvy8_ssse3, Yuv422P8ToUyvy8, kSsse3, kExact, P8ToUyvy(w, h));
KV_BENCH_CONVERT(Yuv422P8ToUyvy8_avx2, Yuv422P8ToUyvy8, kAvx2, kExact, P8ToUyvy(w, h));
KV_BENCH_PEER(LibyuvI422ToUYVY, Yuv422P8ToUyvy8, kExact, P8ToUyvy(w, h),
              libyuv::I422ToUYVY(S(c, 0), w, S(c, 1), w / 2, S(c, 2), w / 2, D(c, 0), 2 * w, w, h));

KV_BENCH_CONVERT(Uyvy8ToY8_base, Uyvy8ToY8, kBase, kExact, Uyvy8To(w, h, 1, 1));
KV_BENCH_CONVERT(Uyvy8ToY8_ssse3, Uyvy8ToY8, kSsse3, kExact, Uyvy8To(w, h, 1, 1));
KV_BENCH_PEER(LibyuvUYVYToY, Uyvy8ToY8, kExact, Uyvy8To(w, h, 1, 1), libyuv::UYVYToY(S(c, 0), 2 * w, D(c, 0), w, w, h));
// Random bytes have no layout of their own, so the UYVY picture also serves as a YUYV source: the
// size is the same and only the operation decides which bytes are luma.
KV_BENCH_CONVERT(Yuyv8ToY8_base, Yuyv8ToY8, kBase, kExact, Uyvy8To(w, h, 1, 1));
KV_BENCH_PEER(LibyuvYUY2ToY, Yuyv8ToY8, kExact, Uyvy8To(w, h, 1, 1), libyuv::YUY2ToY(S(c, 0), 2 * w, D(c, 0), w, w, h));

// 4:2:0 chroma: the peer rounds the mean of two lines up, the base down.
KV_BENCH_CONVERT(Uyvy8ToYuv420P2_8_base, Uyvy8ToYuv420P2_8, kBase, kOneOff, Uyvy8To(w, h, 1, 2));
KV_BENCH_CONVERT(Uyvy8ToYuv420P2_8_ssse3, Uyvy8ToYuv420P2_8, kSsse3, kOneOff, Uyvy8To(w, h, 1, 2));
// For chroma 10 and 11 on two lines the mean is 10.5, which gives 11 here and 10 in the base form,
// hence the tolerance of one.
KV_BENCH_PEER(LibyuvUYVYToNV12, Uyvy8ToYuv420P2_8, kOneOff, Uyvy8To(w, h, 1, 2),
              libyuv::UYVYToNV12(S(c, 0), 2 * w, D(c, 0), w, D(c, 1), w, w, h));

KV_BENCH_CONVERT(SwapUyvyYuyv8_base, SwapUyvyYuyv8, kBase, kExact, Uyvy8To(w, h, 2, 1));
KV_BENCH_CONVERT(SwapUyvyYuyv8_ssse3, SwapUyvyYuyv8, kSsse3, kExact, Uyvy8To(w, h, 2, 1));

Conv Cnv16(int w, int h)
{
    Conv c;
    // Two bytes a sample and two samples a pixel. The values are cut to 10 bits, so that the
    // result after scaling fits in 8.
    c.Add(c.m_Src, 4 * size_t(w) * h, 2 * w, h, true);
    c.Add(c.m_Dst, 2 * size_t(w) * h, 2 * w, h);
    return c;
}
KV_BENCH_CONVERT(Cnv16To8_base, Cnv16To8, kBase, kExact, Cnv16(w, h));
KV_BENCH_CONVERT(Cnv16To8_ssse3, Cnv16To8, kSsse3, kExact, Cnv16(w, h));
KV_BENCH_CONVERT(Cnv16To8_avx2, Cnv16To8, kAvx2, kExact, Cnv16(w, h));
// The scale is a 16-bit fraction, and 16384 of 65536 is a quarter: 1023 * 16384 >> 16 gives 255.
// The source stride counts 16-bit samples, not bytes, so it is 2 * w like the destination's.
KV_BENCH_PEER(LibyuvConvert16To8Plane, Cnv16To8, kExact, Cnv16(w, h),
              libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(S(c, 0)), 2 * w, D(c, 0), 2 * w, 16384,
                                        2 * w, h));

Conv Uyvy10To16(int w, int h)
{
    Conv c;
    // Any 10 bits form a valid sample, so the packed source needs no masking.
    c.Add(c.m_Src, B10(2 * w) * h, 2 * w, h);
    c.Add(c.m_Dst, 4 * size_t(w) * h, 2 * w, h);
    return c;
}
KV_BENCH_CONVERT(Uyvy10ToUyvy16_base, Uyvy10ToUyvy16, kBase, kExact, Uyvy10To16(w, h));
KV_BENCH_CONVERT(Uyvy10ToUyvy16_ssse3, Uyvy10ToUyvy16, kSsse3, kExact, Uyvy10To16(w, h));

// ---- UYVY 8-bit to and from BGR / BGRX, per matrix ----
// The forms round alike within one code value; the peers' coarser fixed point within four.
Conv ToRgb(int w, int h, int bpp, int matrix)
{
    Conv c = Uyvy8To(w, h, size_t(bpp), 1);
    // The matrix is set on the destination descriptor. Value 0 is paired with the 601 names and
    // SWS_CS_ITU601, value 2 with the 709 names and SWS_CS_ITU709; mixing them would break the
    // comparison with the peers.
    c.m_Dst[0].m_Matrix = matrix;
    return c;
}
constexpr Agreement kPeerRgb{4, false};
KV_BENCH_CONVERT(Uyvy8ToBgr8_601_base, Uyvy8ToBgr8, kBase, kOneOff, ToRgb(w, h, 3, 0));
KV_BENCH_CONVERT(Uyvy8ToBgr8_601_ssse3, Uyvy8ToBgr8, kSsse3, kOneOff, ToRgb(w, h, 3, 0));
KV_BENCH_CONVERT(Uyvy8ToBgr8_709_ssse3, Uyvy8ToBgr8, kSsse3, kOneOff, ToRgb(w, h, 3, 2));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_601_base, Uyvy8ToBgrx8, kBase, kOneOff, ToRgb(w, h, 4, 0));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_601_ssse3, Uyvy8ToBgrx8, kSsse3, kOneOff, ToRgb(w, h, 4, 0));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_601_avx2, Uyvy8ToBgrx8, kAvx2, kOneOff, ToRgb(w, h, 4, 0));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_709_ssse3, Uyvy8ToBgrx8, kSsse3, kOneOff, ToRgb(w, h, 4, 2));
KV_BENCH_CONVERT(Uyvy8ToBgrx8_709_avx2, Uyvy8ToBgrx8, kAvx2, kOneOff, ToRgb(w, h, 4, 2));
// libyuv's ARGB lies in memory as B, G, R, A, which is the BGRX order. The fourth byte is compared
// as well, within the same tolerance.
KV_BENCH_PEER(LibyuvUYVYToARGB, Uyvy8ToBgrx8, kPeerRgb, ToRgb(w, h, 4, 0),
              libyuv::UYVYToARGB(S(c, 0), 2 * w, D(c, 0), 4 * w, w, h));

// swscale with point sampling and the matrix's coefficients, limited range on the YCbCr side.
struct Sws
{
    Sws(int w, int h, AVPixelFormat from, AVPixelFormat to, int colorspace)
        : m_p(sws_getContext(w, h, from, w, h, to, SWS_POINT, nullptr, nullptr, nullptr))
    {
        // Zero brightness and 1 << 16 for contrast and saturation, both 16.16 fixed point, leave
        // the picture unadjusted.
        const int* coef = sws_getCoefficients(colorspace);
        sws_setColorspaceDetails(m_p, coef, 0, coef, 0, 0, 1 << 16, 1 << 16);
    }
    ~Sws() { sws_freeContext(m_p); }
    Sws(const Sws&) = delete;
    Sws& operator=(const Sws&) = delete;
    void Run(const Conv& c, int h, int inStride, int outStride) const
    {
        const uint8_t* in[1] = {c.m_Src[0].m_pData};
        uint8_t* out[1] = {c.m_Dst[0].m_pData};
        sws_scale(m_p, in, &inStride, 0, h, out, &outStride);
    }
    SwsContext* m_p;
};
// One context per picture size and pair of formats, made once.
const Sws& SwsFor(int w, int h, AVPixelFormat from, AVPixelFormat to, int colorspace)
{
    // The colorspace is part of the key because the 601 and 709 runs to BGRA share size and
    // formats and would otherwise share a context. Contexts are held by pointer, so a reference
    // given out stays good when the vector grows. The lookup runs in each timed pass, but creation
    // falls in the check before timing.
    static std::vector<std::pair<std::array<int, 5>, std::unique_ptr<Sws>>> made;
    const std::array<int, 5> key{w, h, int(from), int(to), colorspace};
    for (const auto& m : made)
        if (m.first == key)
            return *m.second;
    made.emplace_back(key, std::make_unique<Sws>(w, h, from, to, colorspace));
    return *made.back().second;
}
KV_BENCH_PEER(SwscaleUyvyToBgr24_601, Uyvy8ToBgr8, kPeerRgb, ToRgb(w, h, 3, 0),
              SwsFor(w, h, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGR24, SWS_CS_ITU601).Run(c, h, 2 * w, 3 * w));
KV_BENCH_PEER(SwscaleUyvyToBgra_601, Uyvy8ToBgrx8, kPeerRgb, ToRgb(w, h, 4, 0),
              SwsFor(w, h, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGRA, SWS_CS_ITU601).Run(c, h, 2 * w, 4 * w));
KV_BENCH_PEER(SwscaleUyvyToBgra_709, Uyvy8ToBgrx8, kPeerRgb, ToRgb(w, h, 4, 2),
              SwsFor(w, h, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGRA, SWS_CS_ITU709).Run(c, h, 2 * w, 4 * w));

Conv FromBgr(int w, int h, int matrix)
{
    Conv c;
    c.Add(c.m_Src, 3 * size_t(w) * h, 3 * w, h);
    c.Add(c.m_Dst, 2 * size_t(w) * h, 2 * w, h).m_Matrix = matrix;
    return c;
}
KV_BENCH_CONVERT(Bgr8ToUyvy8_601_base, Bgr8ToUyvy8, kBase, kOneOff, FromBgr(w, h, 0));
KV_BENCH_CONVERT(Bgr8ToUyvy8_601_ssse3, Bgr8ToUyvy8, kSsse3, kOneOff, FromBgr(w, h, 0));
KV_BENCH_CONVERT(Bgr8ToUyvy8_601_avx2, Bgr8ToUyvy8, kAvx2, kOneOff, FromBgr(w, h, 0));
KV_BENCH_CONVERT(Bgr8ToUyvy8_709_ssse3, Bgr8ToUyvy8, kSsse3, kOneOff, FromBgr(w, h, 2));
KV_BENCH_CONVERT(Bgr8ToUyvy8_709_avx2, Bgr8ToUyvy8, kAvx2, kOneOff, FromBgr(w, h, 2));
// The peers filter chroma over pixel pairs, the base takes the first pixel's: luma only.
constexpr Agreement kPeerLuma{3, true};
KV_BENCH_PEER(SwscaleBgr24ToUyvy_601, Bgr8ToUyvy8, kPeerLuma, FromBgr(w, h, 0),
              SwsFor(w, h, AV_PIX_FMT_BGR24, AV_PIX_FMT_UYVY422, SWS_CS_ITU601).Run(c, h, 3 * w, 2 * w));
// libyuv in two passes through a BGRX picture.
KV_BENCH_PEER(LibyuvRGB24ToARGBToUYVY, Bgr8ToUyvy8, kPeerLuma, FromBgr(w, h, 0), {
    static std::vector<uint8_t> argb;
    argb.resize(4 * size_t(w) * size_t(h));
    libyuv::RGB24ToARGB(S(c, 0), 3 * w, argb.data(), 4 * w, w, h);
    libyuv::ARGBToUYVY(argb.data(), 4 * w, D(c, 0), 2 * w, w, h);
});

// ---- V210 ----
int V210Line(int w)
{
    // Lines are padded to whole groups of 48 pixels, 128 bytes each: 1920 pixels make 40 groups
    // and 5120 bytes, and 1280 pixels round up to 27 groups and 3456 bytes.
    return (w + 47) / 48 * 128;
}
Conv ToV210(int w, int h)
{
    Conv c;
    c.Add(c.m_Src, B10(2 * w) * h, 2 * w, h);
    c.Add(c.m_Dst, size_t(V210Line(w)) * h, 2 * w, h).m_Stride = V210Line(w);
    return c;
}
KV_BENCH_CONVERT(Uyvy10ToV210_base, Uyvy10ToV210, kBase, kExact, ToV210(w, h));

// Sample k starts at bit 10 * k, which is 0, 2, 4 or 6 bits into its byte. Ten bits from there fit
// in two bytes: k = 3 starts at bit 30, so bytes 3 and 4 are read and shifted by 6.
unsigned Get10(const uint8_t* p, int k)
{
    return ((p[k * 10 / 8] | unsigned(p[k * 10 / 8 + 1]) << 8) >> (k * 10 % 8)) & 0x3FF;
}
// Replaces one sample and keeps its neighbours' bits in the two shared bytes. For k = 1 the shift
// is 2, so bits 0 to 1 and 12 to 15 survive. The value must be below 1024, or it would spill into
// the next sample.
void Put10(uint8_t* p, int k, unsigned v)
{
    const int s = k * 10 % 8;
    uint8_t* b = p + k * 10 / 8;
    const unsigned r = ((b[0] | unsigned(b[1]) << 8) & ~(0x3FFu << s)) | v << s;
    b[0] = uint8_t(r);
    b[1] = uint8_t(r >> 8);
}

// FFmpeg's encoder reads planar 10-bit and keeps samples within 4..1019: the same picture,
// so limited, unpacked before timing.
void BM_FfmpegV210Encode(benchmark::State& st)
{
    const int w = int(st.range(0)), h = LinesOf(w);
    Conv c = ToV210(w, h), ref = ToV210(w, h);
    // Both sources are limited alike, since the encoder's planes are filled from c and the base
    // form reads ref.
    for (Conv* v : {&c, &ref}) {
        uint8_t* line = v->m_Src[0].m_pData;
        for (int l = 0; l < h; ++l, line += B10(2 * w))
            for (int k = 0; k < 2 * w; ++k)
                Put10(line, k, std::clamp(Get10(line, k), 4u, 1019u));
    }
    MxTransform().Uyvy10ToV210(ref.m_Src.data(), ref.m_Dst.data());
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_encoder_by_name("v210"));
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV422P10;
    ctx->time_base = {1, 25};
    avcodec_open2(ctx, nullptr, nullptr);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV422P10;
    f->width = w;
    f->height = h;
    // Format and size must be set before this call, which derives the planes from them. It may pad
    // lines, so the fill below steps by linesize.
    av_frame_get_buffer(f, 0);
    const uint8_t* in = c.m_Src[0].m_pData;
    for (int l = 0; l < h; ++l, in += B10(2 * w))
        for (int k = 0; k < 2 * w; ++k) {
            const unsigned v = Get10(in, k);
            // Samples come as Cb, Y, Cr, Y: k = 0 goes to plane 1, 1 and 3 to plane 0, 2 to plane
            // 2, and k = 4 is the second Cb. The linesize counts bytes, so it is added before the
            // cast to 16-bit samples.
            const int plane = k % 2 ? 0 : k % 4 == 0 ? 1 : 2;
            const int x = plane == 0 ? k / 2 : k / 4;
            reinterpret_cast<uint16_t*>(f->data[plane] + size_t(f->linesize[plane]) * size_t(l))[x] = uint16_t(v);
        }
    AVPacket* pkt = av_packet_alloc();
    avcodec_send_frame(ctx, f);
    // Buffer 1 is the destination, as ToV210 adds the source first. Sizes are compared before
    // contents, so memcmp never reads past a shorter packet.
    const bool ok = avcodec_receive_packet(ctx, pkt) == 0 && size_t(pkt->size) == ref.m_Bufs[1]->m_n
                    && std::memcmp(pkt->data, ref.m_Bufs[1]->m_p, ref.m_Bufs[1]->m_n) == 0;
    av_packet_unref(pkt);
    // The check guards only the loop, so the packet, frame and context are freed whether it passes
    // or not.
    if (kvtest::BenchCheck(st, ok, "peer differs from the base form")) {
        for (auto _ : st) {
            avcodec_send_frame(ctx, f);
            avcodec_receive_packet(ctx, pkt);
            av_packet_unref(pkt);
        }
        // Counts the packed 10-bit source rather than the 16-bit planes the encoder reads, so the
        // rate compares directly with Uyvy10ToV210.
        st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(B10(2 * w) * size_t(h)));
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegV210Encode) KV_BENCH_SIZES;

// ---- 4K, per 3840 x 2160 picture ----
constexpr int k4W = 3840, k4H = 2160;
// Four sources of half the 4K height each. With 3840 samples (1920 UYVY pixels) a line, they hold
// together as many samples as one 3840 x 2160 picture.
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
    // A link's line has 5500 samples, which is 6875 bytes packed or 11000 as 16-bit words; four of
    // them fill the 27500 or 44000 bytes of an output line. Only the 16-bit words have spare high
    // bits to clear, hence the negated flag.
    for (int k = 0; k < 4; ++k)
        c.Add(c.m_Src, (ten ? B10(n / 4) : size_t(n / 2)) * 1125, n / 4, 1125, !ten);
    c.Add(c.m_Dst, (ten ? B10(n) : 2 * size_t(n)) * 1125, n, 1125);
    return c;
}
// BENCHMARK_CAPTURE places its arguments inside the registered function, so conv, written twice,
// builds two separate conversions on each call and allocates nothing at registration.
#define KV_BENCH_QUAD(name, op, impl, conv) \
    BENCHMARK_CAPTURE(Quad, name, &MxTransform::op, impl, conv, conv)->Unit(benchmark::kMillisecond)
KV_BENCH_QUAD(Combine4k2siUyvy8_base, Combine4k2siUyvy8, kBase, Combine2si8());
KV_BENCH_QUAD(Combine4k2siUyvy8_avx2, Combine4k2siUyvy8, kAvx2, Combine2si8());
KV_BENCH_QUAD(Combine4k2siUyvy10_base, Combine4k2siUyvy10, kBase, Combine2si10());
KV_BENCH_QUAD(Combine4k2siUyvy10_ssse3, Combine4k2siUyvy10, kSsse3, Combine2si10());
KV_BENCH_QUAD(Combine4k2siUyvy8ToYuv422P8_base, Combine4k2siUyvy8ToYuv422P8, kBase, Combine2si8P());
KV_BENCH_QUAD(Combine4k2siUyvy8ToYuv422P8_ssse3, Combine4k2siUyvy8ToYuv422P8, kSsse3, Combine2si8P());
// Uses the same buffers as the 2si form, as both take four 1920 x 1080 pictures into one of 3840 x
// 2160.
KV_BENCH_QUAD(Combine4kUyvy8_base, Combine4kUyvy8, kBase, Combine2si8());
KV_BENCH_QUAD(Combine4k2siRaw10_base, Combine4k2siRaw10, kBase, Raw(true));
KV_BENCH_QUAD(Combine4k2siRaw10_sse41, Combine4k2siRaw10, kSse41, Raw(true));
KV_BENCH_QUAD(Combine4k2siRaw10_avx2, Combine4k2siRaw10, kAvx2, Raw(true));
KV_BENCH_QUAD(Combine4k2siRaw16_base, Combine4k2siRaw16, kBase, Raw(false));
KV_BENCH_QUAD(Combine4k2siRaw16_sse41, Combine4k2siRaw16, kSse41, Raw(false));

} // namespace

BENCHMARK_MAIN();
