// Pixel conversions over 1920x1080 frames (2160-line ones for the quad links) on one core:
// the kind selected for this CPU against OPT_C and REF, a script against the bare kernel
// calls it makes, and the peers (FFmpeg's v210 codec and scaler, libyuv, memcpy) on the
// same pictures. Throughput counts the bytes of the packed input; 2160p60 twice in real
// time is about 2.5 GB/s of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KvMxFramePieceProps.h"
#include "Matrix/PixelConversions/PxCnvRegistry.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "support/BenchCheck.h"

#ifdef KV_PXCNV_PEERS
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>
#endif

namespace {

using namespace Kvapi;
using namespace Kvapi::PixelConversions;

// A 1920-pixel 4:2:2 line carries two symbols a pixel, so kN is 3840; packed at 10 bits that is
// 4800 bytes, and 5,184,000 bytes for the 1080 lines of a frame.
constexpr int kWidth = 1920;
constexpr int kLines = 1080;
constexpr int kN = 2 * kWidth;  // UYVY symbols of a line
// A marker for Plane::bits, not a width of one symbol: three 10-bit symbols sit in a 32-bit word
// with two bits unused. Code that turns bits into bytes or offsets has to test for it first, as
// Bytes and DstSymbol do.
constexpr int kV210Bits = 30;

// What one kernel call sees of a plane: bits per symbol (or kV210Bits), symbols per line, and how
// many lines of the plane the call takes at once.
struct Plane
{
    int bits;
    int syms;
    int lines = 1;
};

struct Shape
{
    std::vector<Plane> src, dst;
};

// Bytes of one line, rounded up to whole bytes, or to whole 32-bit words for V210. 3840 symbols
// give 4800 bytes at 10 bits and 1280 words, 5120 bytes, as V210.
int64_t Bytes(const Plane& p)
{
    if (p.bits == kV210Bits)
        return 4 * ((int64_t(p.syms) + 2) / 3);
    return (int64_t(p.syms) * p.bits + 7) / 8;
}

// The lines of one kernel call for a 1920-pixel picture (a 3840-pixel one for the quad
// links, whose multiplexed line holds four 3840-symbol link lines).
Shape ShapeOf(PxCnvId id)
{
    // n is a full UYVY line, h its luma or a half-width line (1920 symbols), q one chroma plane of
    // it (960), mux a multiplexed quad-link line (15360).
    const int n = kN, h = kN / 2, q = kN / 4, mux = 4 * kN;
    switch (id) {
    // Blanking has no source plane, so its input byte count stays 0 and FrameBytes falls back to
    // the output.
    case PXCNV_BLANK_UYVY10: return {{}, {{10, n}}};
    case PXCNV_CNV10_16: return {{{10, n}}, {{16, n}}};
    case PXCNV_CNV10_8: return {{{10, n}}, {{8, n}}};
    case PXCNV_CNV16_10: return {{{16, n}}, {{10, n}}};
    case PXCNV_CNV8_10: return {{{8, n}}, {{10, n}}};
    case PXCNV_COPY10: case PXCNV_CNVFULL_Q2SI: case PXCNV_CNVQ2SI_FULL: case PXCNV_UYVY10_YUYV10:
    case PXCNV_YUYV10_UYVY10: return {{{10, n}}, {{10, n}}};
    case PXCNV_DEMUX4K_UYVY10: return {{{10, mux}}, {{10, kN, 4}}};
    // The 2SI forms split the same 15360 symbols into two lines of 7680 instead of four of 3840;
    // both sides of a move must hold equal symbol counts.
    case PXCNV_DEMUX4K2SI_UYVY10: return {{{10, mux}}, {{10, 2 * kN, 2}}};
    case PXCNV_MUX4K_UYVY10: return {{{10, kN, 4}}, {{10, mux}}};
    case PXCNV_MUX4K2SI_UYVY10: return {{{10, 2 * kN, 2}}, {{10, mux}}};
    case PXCNV_DEMUX4K_UYVY16_UYVY10: return {{{16, mux}}, {{10, kN, 4}}};
    case PXCNV_DEMUX4K2SI_UYVY16_UYVY10: return {{{16, mux}}, {{10, 2 * kN, 2}}};
    case PXCNV_MUX4K_UYVY10_UYVY16: return {{{10, kN, 4}}, {{16, mux}}};
    case PXCNV_MUX4K2SI_UYVY10_UYVY16: return {{{10, 2 * kN, 2}}, {{16, mux}}};
    // RGB has three symbols a pixel, so its line is 5760 symbols, 7200 bytes, against 4800 bytes
    // for the UYVY line.
    case PXCNV_RGB10_UYVY10: return {{{10, 3 * kWidth}}, {{10, n}}};
    case PXCNV_UYVY10_RGB10: return {{{10, n}}, {{10, 3 * kWidth}}};
    case PXCNV_UYVY10_SCALE2: return {{{10, n, 2}}, {{10, h}}};
    case PXCNV_UYVY10_SCALE4: return {{{10, n, 4}}, {{10, q}}};
    case PXCNV_UYVY10_V210: return {{{10, n}}, {{kV210Bits, n}}};
    case PXCNV_V210_UYVY10: return {{{kV210Bits, n}}, {{10, n}}};
    case PXCNV_PACK_V210: case PXCNV_UNPACK_V210: return {{{kV210Bits, n}}, {{kV210Bits, n}}};
    case PXCNV_UYVY10_Y10: return {{{10, n}}, {{10, h}}};
    case PXCNV_Y10_UYVY10: return {{{10, h}}, {{10, n}}};
    case PXCNV_UYVY10_YUYV8: return {{{10, n}}, {{8, n}}};
    case PXCNV_UYVY10_YUYV16: return {{{10, n}}, {{16, n}}};
    case PXCNV_UYVY10_YUV422P10: return {{{10, n}}, {{10, h}, {10, q}, {10, q}}};
    case PXCNV_UYVY10_YUV422P16: return {{{10, n}}, {{16, h}, {16, q}, {16, q}}};
    case PXCNV_UYVY10_YUV422P8: return {{{10, n}}, {{8, h}, {8, q}, {8, q}}};
    case PXCNV_UYVY10_YUV422P2_10: return {{{10, n}}, {{10, h}, {10, h}}};
    case PXCNV_UYVY10_YUV422P2_16: return {{{10, n}}, {{16, h}, {16, h}}};
    case PXCNV_UYVY10_YUV422P2_8: return {{{10, n}}, {{8, h}, {8, h}}};
    case PXCNV_YUV422P10_UYVY10: return {{{10, h}, {10, q}, {10, q}}, {{10, n}}};
    case PXCNV_YUV422P8_UYVY10: return {{{8, h}, {8, q}, {8, q}}, {{10, n}}};
    case PXCNV_YUV422P16_UYVY10: return {{{16, h}, {16, q}, {16, q}}, {{10, n}}};
    case PXCNV_YUV422P2_10_UYVY10: return {{{10, h}, {10, h}}, {{10, n}}};
    case PXCNV_YUV422P2_8_UYVY10: return {{{8, h}, {8, h}}, {{10, n}}};
    case PXCNV_YUV422P2_16_UYVY10: return {{{16, h}, {16, h}}, {{10, n}}};
    // In 4:2:0 two picture lines share one line of interleaved chroma: a call takes two UYVY lines
    // and gives two luma lines and one chroma line, each of 1920 symbols.
    case PXCNV_UYVY10_YUV420P2_10: return {{{10, n, 2}}, {{10, h, 2}, {10, h}}};
    case PXCNV_UYVY10_YUV420P2_8: return {{{10, n, 2}}, {{8, h, 2}, {8, h}}};
    case PXCNV_YUV420P2_10_UYVY10: return {{{10, h, 2}, {10, h}}, {{10, n, 2}}};
    case PXCNV_YUV420P2_8_UYVY10: return {{{8, h, 2}, {8, h}}, {{10, n, 2}}};
    // RegisterKernels walks every conversion id, so a new conversion needs its case here; without
    // one its kernel would be called with no planes and no bytes would be counted.
    default: return {};
    }
}

// The first n bytes of the low bytes of std::mt19937 seeded with 1: every frame's lines
// start that stream again, so it is drawn once for all of them.
const std::vector<uint8_t>& PxCnvBenchBytes(size_t n)
{
    // Generator and bytes both persist, so a longer request carries the stream on and leaves its
    // prefix unchanged. Growing may move the storage: use data() from the returned vector before
    // the next call, and do not keep it.
    static std::mt19937 rng(1);
    static std::vector<uint8_t> bytes;
    bytes.reserve(n);
    while (bytes.size() < n)
        bytes.push_back(uint8_t(rng()));
    return bytes;
}

// One frame's lines for a kernel: every call of the frame gets its own lines, so that the
// data streams through the caches as a frame's would.
class FrameLines
{
public:
    // Builds one store per plane, sources first and then destinations, each holding calls * lines
    // * bytes. Filling is deterministic, so two frames of the same shape and call count start out
    // identical, which is what lets BM_Kernel compare two kinds of a kernel.
    FrameLines(const Shape& s, int calls) : m_Calls(calls)
    {
        size_t drawn = 0;  // bytes of the seed-1 stream taken so far
        for (int side = 0; side < 2; ++side)
            for (const Plane& p : side == 0 ? s.src : s.dst) {
                const size_t bytes = size_t(Bytes(p));
                m_Store.emplace_back(size_t(calls) * size_t(p.lines) * bytes);
                const std::vector<uint8_t>& stream = PxCnvBenchBytes(drawn + m_Store.back().size());
                // An empty vector may have a null data pointer, which memcpy must not be given
                // even for zero bytes.
                if (!m_Store.back().empty())
                    std::memcpy(m_Store.back().data(), stream.data() + drawn, m_Store.back().size());
                drawn += m_Store.back().size();
                // Masking the high byte of each little-endian pair keeps the value within ten
                // bits: bytes FF AB become 0x3FF. It is done on the store after the copy, so the
                // shared stream stays as drawn.
                if (p.bits == 16)  // the containers' upper bits are clear
                    for (size_t i = 1; i < m_Store.back().size(); i += 2)
                        m_Store.back()[i] &= 3;
                (side == 0 ? m_InputBytes : m_OutputBytes) += int64_t(bytes) * p.lines * calls;
            }
        m_Shape = s;
    }

    PxCnvKernelArgs Args(int call)
    {
        PxCnvKernelArgs a;
        // Runs on across both sides without a reset, following the order in which the constructor
        // added the stores.
        size_t store = 0;
        for (int side = 0; side < 2; ++side) {
            const auto& planes = side == 0 ? m_Shape.src : m_Shape.dst;
            PxCnvLines* out = side == 0 ? a.m_Src : a.m_Dst;
            (side == 0 ? a.m_NumSrc : a.m_NumDst) = int32_t(planes.size());
            for (size_t p = 0; p < planes.size(); ++p, ++store) {
                const size_t bytes = size_t(Bytes(planes[p]));
                out[p].m_NumLines = planes[p].lines;
                out[p].m_NumSymbols = planes[p].syms;
                for (int l = 0; l < planes[p].lines; ++l)
                    out[p].m_Lines[l] = m_Store[store].data() + (size_t(call) * size_t(planes[p].lines) + size_t(l)) * bytes;
            }
        }
        return a;
    }

    int Calls() const { return m_Calls; }

    // Symbol k of line l of destination plane p in call `call`.
    uint32_t DstSymbol(size_t p, int call, int l, int64_t k) const
    {
        const Plane& plane = m_Shape.dst[p];
        // Destination stores follow all the source stores, hence the offset by the number of
        // source planes.
        const uint8_t* line = m_Store[m_Shape.src.size() + p].data()
                              + (size_t(call) * size_t(plane.lines) + size_t(l)) * size_t(Bytes(plane));
        switch (plane.bits) {
        case 8: return line[k];
        case 16: return uint32_t(line[2 * k] | line[2 * k + 1] << 8);
        // Symbol 7 is in word 2, at byte 8, shifted down by 10. The mask also drops the word's two
        // unused bits.
        case kV210Bits: {
            uint32_t w;
            std::memcpy(&w, line + 4 * (k / 3), 4);
            return (w >> (10 * (k % 3))) & 0x3FF;
        }
        // Packed 10-bit symbols start at bit offset 0, 2, 4 or 6 of a byte, so two bytes always
        // cover one: symbol 3 starts at bit 30, which is byte 3 with a shift of 6, and ends with
        // bit 7 of byte 4. The last symbol of a 4800-byte line reads bytes 4798 and 4799, within
        // the line.
        default: {
            const uint8_t* b = line + k * 10 / 8;
            return ((b[0] | unsigned(b[1]) << 8) >> (k * 10 % 8)) & 0x3FF;
        }
        }
    }
    // The symbols of every destination line agree with another frame's, within tol.
    bool SameSymbols(const FrameLines& o, uint32_t tol) const
    {
        // Comparing symbols instead of bytes leaves unused bits, such as the top two of a V210
        // word, out of the result. The loops take their bounds from this frame, so the other one
        // must have the same shape and number of calls. The 64-bit difference is signed, so either
        // frame may hold the larger value.
        for (size_t p = 0; p < m_Shape.dst.size(); ++p)
            for (int call = 0; call < m_Calls; ++call)
                for (int l = 0; l < m_Shape.dst[p].lines; ++l)
                    for (int64_t k = 0; k < m_Shape.dst[p].syms; ++k)
                        if (uint32_t(std::abs(int64_t(DstSymbol(p, call, l, k)) - o.DstSymbol(p, call, l, k))) > tol)
                            return false;
        return true;
    }
    // Blanking reads nothing: count what it writes.
    int64_t FrameBytes() const { return m_InputBytes > 0 ? m_InputBytes : m_OutputBytes; }

private:
    Shape m_Shape;
    int m_Calls;
    // Indexed by plane, sources before destinations. The stores are not resized after
    // construction, because the records from Args point into them.
    std::vector<std::vector<uint8_t>> m_Store;
    int64_t m_InputBytes = 0, m_OutputBytes = 0;
};

// Kernel calls of one frame: a 1080-line picture, or for the quad links one 2160-line
// picture, whose 1080 multiplexed lines each take one call.
int CallsPerFrame(PxCnvId id)
{
    // Any of bits 28 to 31 in the step mask marks a quad-link conversion. The ull suffix makes the
    // shift a 64-bit one; 0xF shifted by 28 does not fit a signed int.
    const uint64_t quadLink = 0xFull << 28;
    const PxCnvConversion& c = PxCnvGetConversion(id);
    // Quad links are singled out first because their call count does not follow from the source
    // lines. Otherwise two source lines a call give 540 calls and four give 270; the max turns a
    // count of 0 into 1, so the division is defined and gives 1080 calls.
    return (c.GetStepMask() & quadLink) != 0 ? kLines : kLines / std::max(c.m_SrcLines, 1);
}

// Runs a kernel over a frame's calls.
void RunFrame(FrameLines& frame, PxCnvKernel kernel)
{
    for (int i = 0; i < frame.Calls(); ++i) {
        const PxCnvKernelArgs a = frame.Args(i);
        kernel(&a);
    }
}

// Before timing, the kernel's symbols are checked against another kind's on the same
// frame: REF's, or for REF the selected kind's. The kinds of the colour conversions round
// differently, by up to two code values.
void BM_Kernel(benchmark::State& st, PxCnvId id, PxCnvKernel kernel, PxCnvKernel other)
{
    const int calls = CallsPerFrame(id);
    FrameLines frame(ShapeOf(id), calls);
    // With no other kind to compare against, the check is skipped and the kernel is only timed.
    if (other != nullptr) {
        FrameLines theirs(ShapeOf(id), calls);
        RunFrame(frame, kernel);
        RunFrame(theirs, other);
        const bool colour = id == PXCNV_UYVY10_RGB10 || id == PXCNV_RGB10_UYVY10;
        if (!kvtest::BenchCheck(st, frame.SameSymbols(theirs, colour ? 2 : 0), "differs from another kind"))
            return;
    }
    // The records are built ahead so that the timed loop holds kernel calls and not the address
    // arithmetic of Args. They point into frame, which outlives them.
    std::vector<PxCnvKernelArgs> args;
    for (int i = 0; i < calls; ++i)
        args.push_back(frame.Args(i));
    for (auto _ : st) {
        for (const PxCnvKernelArgs& a : args)
            benchmark::DoNotOptimize(kernel(&a));
        // Makes the compiler assume that memory was read, so the kernels' writes cannot be dropped
        // as unused.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * frame.FrameBytes());
    st.SetItemsProcessed(st.iterations());  // frames
}

// Cuts every wide character down to a char, which keeps a name intact only as long as it is ASCII.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

// Per conversion: the kind this CPU selects, then OPT_C and REF where they differ from it.
void RegisterKernels()
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    for (int i = 0; i < PXCNV_NUM_CONVERSIONS; ++i) {
        const PxCnvId id = PxCnvId(i);
        const PxCnvConversion& c = PxCnvGetConversion(id);
        const std::string name = "Kernel/" + Narrow(c.m_Name) + "/";
        const PxCnvImplType selected = c.SelectKind(cpu);
        const PxCnvKernel ref = c.GetKernel(PXCNV_REF);
        const PxCnvKernel chosen = selected != PXCNV_UNDEFINED ? c.GetKernel(selected) : nullptr;
        // Picks the kernel to check k against. Anything but REF is checked against REF; REF is
        // checked against the chosen kind, or against OPT_C when REF itself was chosen. The result
        // may be null, for instance when no kind is selected and k is REF, and BM_Kernel then runs
        // without a check.
        const auto other = [&](PxCnvKernel k) { return k != ref ? ref : chosen != ref ? chosen : c.GetKernel(PXCNV_OPT_C); };
        if (selected != PXCNV_UNDEFINED)
            benchmark::RegisterBenchmark((name + "selected_" + Narrow(PxCnvImplTypeToString(selected))).c_str(),
                                         BM_Kernel, id, chosen, other(chosen));
        // The selected kind is already registered above, so it is passed over here, as is a kind
        // the conversion has no kernel for.
        for (PxCnvImplType kind : {PXCNV_OPT_C, PXCNV_REF})
            if (kind != selected && c.GetKernel(kind) != nullptr)
                benchmark::RegisterBenchmark((name + Narrow(PxCnvImplTypeToString(kind))).c_str(), BM_Kernel, id,
                                             c.GetKernel(kind), other(c.GetKernel(kind)));
    }
}

// A script against the bare calls of the kernels it runs, on the same frame.
KvMxFramePieceProps Props(int format, int width)
{
    KvMxFramePieceProps p;
    p.Init(format, width, kLines, -1);
    return p;
}

// A whole picture in two formats. The source is drawn from a fixed seed and the destination starts
// at zero, so two frames built with the same arguments are equal and their outputs can be compared
// directly.
struct ScriptFrame
{
    KvMxFramePieceProps src, dst;
    std::vector<std::vector<uint8_t>> srcLines, dstLines;  // one store per plane

    ScriptFrame(int from, int to, int width) : src(Props(from, width)), dst(Props(to, width))
    {
        std::mt19937 rng(3);
        for (const MxPlaneProps& p : src.m_Planes) {
            srcLines.emplace_back(size_t(p.GetLineSize(1)) * size_t(p.m_NumLines));
            for (auto& b : srcLines.back())
                b = uint8_t(rng());
        }
        for (const MxPlaneProps& p : dst.m_Planes)
            dstLines.emplace_back(size_t(p.GetLineSize(1)) * size_t(p.m_NumLines));
    }
    // Makes the record for one picture line, one line per plane at the same line number. That
    // works only for formats whose planes all have kLines lines; a vertically subsampled plane
    // would be indexed past its store.
    PxCnvKernelArgs Caller(int line)
    {
        PxCnvKernelArgs a;
        a.m_NumSrc = int32_t(src.m_Planes.size());
        a.m_NumDst = int32_t(dst.m_Planes.size());
        for (size_t p = 0; p < src.m_Planes.size(); ++p) {
            a.m_Src[p] = {1, {srcLines[p].data() + size_t(line) * size_t(src.m_Planes[p].GetLineSize(1))},
                          src.m_Planes[p].m_NumSyms};
        }
        for (size_t p = 0; p < dst.m_Planes.size(); ++p) {
            a.m_Dst[p] = {1, {dstLines[p].data() + size_t(line) * size_t(dst.m_Planes[p].GetLineSize(1))},
                          dst.m_Planes[p].m_NumSyms};
        }
        return a;
    }
    int64_t InputBytes() const
    {
        int64_t b = 0;
        for (const auto& l : srcLines)
            b += int64_t(l.size());
        return b;
    }
};

// A generated script and one caller record per line of the frame.
struct ScriptRun
{
    ScriptFrame frame;
    PxCnvScript script;
    // These records point into this object's own frame, so a copied ScriptRun would still address
    // the lines of the one it was copied from.
    std::vector<PxCnvKernelArgs> callers;
    // False when the generator has no script for the pair of formats; callers test it before they
    // run the script or take its nodes.
    bool built;

    ScriptRun(int from, int to, int width) : frame(from, to, width)
    {
        built = PxCnvScriptGen().Generate(frame.src, frame.dst, script) == KVAPI_OK;
        for (int l = 0; l < kLines; ++l)
            callers.push_back(frame.Caller(l));
    }
};

void RunBare(ScriptRun& r, std::vector<PxCnvNode>& nodes);

// The destination lines of a script's run and of the bare calls agree.
bool ScriptMatchesBareCalls(int from, int to, int width)
{
    // Two separate runs: the fixed seed gives them equal sources, and neither can see the other's
    // output.
    ScriptRun a(from, to, width), b(from, to, width);
    if (!a.built || !b.built)
        return false;
    for (const PxCnvKernelArgs& c : a.callers)
        a.script.Run(c);
    // The nodes are copied because RunBare overwrites line pointers in the first and last of them.
    std::vector<PxCnvNode> nodes;
    for (int i = 0; i < b.script.GetNumNodes(); ++i)
        nodes.push_back(b.script.GetNode(i));
    RunBare(b, nodes);
    // This compares whole stores byte for byte, so unlike SameSymbols it also covers bits that
    // belong to no symbol.
    return a.frame.dstLines == b.frame.dstLines;
}

void BM_Script(benchmark::State& st, int from, int to, int width)
{
    ScriptRun r(from, to, width);
    if (!r.built) {
        st.SkipWithError("no script");
        return;
    }
    if (!kvtest::BenchCheck(st, ScriptMatchesBareCalls(from, to, width), "script differs from its kernels"))
        return;
    // One iteration is 1080 runs of the script, a frame. The same loop in BM_BareCalls has the
    // same kernels and byte count, so the difference between the two times is the cost of the
    // script itself.
    for (auto _ : st) {
        for (const PxCnvKernelArgs& c : r.callers)
            benchmark::DoNotOptimize(r.script.Run(c));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * r.frame.InputBytes());
    st.SetItemsProcessed(st.iterations());
}

// The caller's planes go to the first node's source and the last node's destination; the
// nodes in between keep their buffers.
void RunBare(ScriptRun& r, std::vector<PxCnvNode>& nodes)
{
    for (const PxCnvKernelArgs& c : r.callers) {
        nodes.front().m_Args.m_NumSrc = c.m_NumSrc;
        for (int p = 0; p < c.m_NumSrc; ++p)
            nodes.front().m_Args.m_Src[p].m_Lines[0] = c.m_Src[p].m_Lines[0];
        for (int p = 0; p < c.m_NumDst; ++p)
            nodes.back().m_Args.m_Dst[p].m_Lines[0] = c.m_Dst[p].m_Lines[0];
        // Order matters: a later node reads the line buffer that an earlier one has just filled.
        for (PxCnvNode& n : nodes)
            benchmark::DoNotOptimize(n.m_Kernel(&n.m_Args));
    }
}

// The same kernels called by hand, through a line buffer between two of them.
void BM_BareCalls(benchmark::State& st, int from, int to, int width)
{
    ScriptRun r(from, to, width);
    if (!r.built) {
        st.SkipWithError("no script");
        return;
    }
    std::vector<PxCnvNode> nodes;
    for (int i = 0; i < r.script.GetNumNodes(); ++i)
        nodes.push_back(r.script.GetNode(i));
    if (!kvtest::BenchCheck(st, ScriptMatchesBareCalls(from, to, width), "script differs from its kernels"))
        return;
    for (auto _ : st) {
        RunBare(r, nodes);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * r.frame.InputBytes());
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK_CAPTURE(BM_Script, Uyvy10_Yuv422P10, UYVY422_10B, YUV422P_10B, kWidth);
BENCHMARK_CAPTURE(BM_BareCalls, Uyvy10_Yuv422P10, UYVY422_10B, YUV422P_10B, kWidth);
BENCHMARK_CAPTURE(BM_Script, Uyvy10_Y8, UYVY422_10B, Y_8B, kWidth);
BENCHMARK_CAPTURE(BM_BareCalls, Uyvy10_Y8, UYVY422_10B, Y_8B, kWidth);
// 16-pixel lines: what a run costs beside its kernels.
BENCHMARK_CAPTURE(BM_Script, Uyvy10_Y8_16px, UYVY422_10B, Y_8B, 16);
BENCHMARK_CAPTURE(BM_BareCalls, Uyvy10_Y8_16px, UYVY422_10B, Y_8B, 16);

// memcpy of the bytes a frame's copy, reorder or quad-link move reads.
void BM_Memcpy(benchmark::State& st, PxCnvId id)
{
    // The frame is built only for its byte count: 5,184,000 for Copy10, and 20,736,000 for the
    // demultiplexer with its 19200-byte lines. The copy itself is a single block between two other
    // buffers.
    FrameLines frame(ShapeOf(id), CallsPerFrame(id));
    std::vector<uint8_t> from(size_t(frame.FrameBytes()), 1), to(from.size());
    for (auto _ : st) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * frame.FrameBytes());
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK_CAPTURE(BM_Memcpy, Copy10, PXCNV_COPY10);
BENCHMARK_CAPTURE(BM_Memcpy, Demux4k_Uyvy10, PXCNV_DEMUX4K_UYVY10);

#ifdef KV_PXCNV_PEERS

// The peers read planar 16-bit: a 1920x1080 4:2:2 picture.
struct Planar
{
    std::vector<uint16_t> y, u, v;
    // v takes its size from u, which works because members are initialised in the order of their
    // declaration, u before v.
    Planar() : y(size_t(kWidth) * kLines), u(size_t(kWidth / 2) * kLines), v(u.size())
    {
        std::mt19937 rng(5);
        // Values run from 64 to 940, well inside the ten-bit range, so an encoder that clips the
        // extreme codes still returns them unchanged and the exact comparison holds.
        for (auto* plane : {&y, &u, &v})
            for (auto& s : *plane)
                s = uint16_t(64 + rng() % 877);
    }
};

// Wraps the picture without copying it: the frame has no reference-counted buffers, so p must
// outlive it, and an encoder may have to copy the planes when it is sent the frame. Line sizes are
// in bytes: 3840 for luma, and 1920 for the 960 samples of a chroma line.
AVFrame* PlanarFrame(Planar& p)
{
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV422P10LE;
    f->width = kWidth;
    f->height = kLines;
    f->data[0] = reinterpret_cast<uint8_t*>(p.y.data());
    f->data[1] = reinterpret_cast<uint8_t*>(p.u.data());
    f->data[2] = reinterpret_cast<uint8_t*>(p.v.data());
    f->linesize[0] = kWidth * 2;
    f->linesize[1] = f->linesize[2] = kWidth;
    return f;
}

// Sample k (UYVY order) of a V210 line, and of line l of the planar picture.
unsigned V210Slot(const uint8_t* line, int k)
{
    uint32_t w;
    std::memcpy(&w, line + 4 * (k / 3), 4);
    return (w >> (10 * (k % 3))) & 0x3FF;
}
unsigned PlanarSample(const Planar& p, int l, int k)
{
    // Odd positions are luma; even ones alternate between u and v. Positions 4 to 7 are u[1],
    // y[2], v[1] and y[3] of the line.
    if (k % 2)
        return p.y[size_t(l) * kWidth + size_t(k / 2)];
    return (k % 4 == 0 ? p.u : p.v)[size_t(l) * (kWidth / 2) + size_t(k / 4)];
}

void BM_FfmpegV210Encode(benchmark::State& st)
{
    Planar p;
    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_V210);
    AVCodecContext* ec = avcodec_alloc_context3(enc);
    ec->width = kWidth;
    ec->height = kLines;
    ec->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    // FFmpeg wants a time base before it opens a video encoder; the frame rate it implies has no
    // effect on the measured time.
    ec->time_base = {1, 25};
    avcodec_open2(ec, enc, nullptr);
    AVFrame* f = PlanarFrame(p);
    AVPacket* pkt = av_packet_alloc();
    avcodec_send_frame(ec, f);
    // 3840 symbols in threes make 1280 words, 5120 bytes a line. The size is tested first, and ok
    // stops the loops, so a short packet is not read past its end.
    bool ok = avcodec_receive_packet(ec, pkt) == 0 && pkt->size == 5120 * kLines;
    for (int l = 0; ok && l < kLines; ++l)
        for (int k = 0; ok && k < kN; ++k)
            ok = V210Slot(pkt->data + 5120 * l, k) == PlanarSample(p, l, k);
    av_packet_unref(pkt);
    if (kvtest::BenchCheck(st, ok, "encoder output differs from the planar picture"))
        for (auto _ : st) {
            // Each frame sent yields one packet, which is taken and released before the next frame
            // goes in, so nothing piles up in the encoder.
            avcodec_send_frame(ec, f);
            avcodec_receive_packet(ec, pkt);
            av_packet_unref(pkt);
        }
    // Counts 20 bits a pixel, 5,184,000 bytes a frame, and not the 16-bit samples actually read,
    // so that the figure compares with the packed kernels.
    st.SetBytesProcessed(st.iterations() * int64_t(kWidth) * kLines * 20 / 8);  // as packed input
    st.SetItemsProcessed(st.iterations());
    av_packet_free(&pkt);
    // The planes belong to p; the frame lets go of them before it is freed.
    f->data[0] = f->data[1] = f->data[2] = nullptr;
    av_frame_free(&f);
    avcodec_free_context(&ec);
}
BENCHMARK(BM_FfmpegV210Encode);

void BM_FfmpegV210Decode(benchmark::State& st)
{
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_V210);
    AVCodecContext* dc = avcodec_alloc_context3(dec);
    dc->width = kWidth;
    dc->height = kLines;
    avcodec_open2(dc, dec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, 5120 * kLines);
    std::mt19937 rng(6);
    // Random bytes also set the two unused bits of each word; V210Slot masks them off, so the
    // comparison does not depend on them.
    for (int i = 0; i < pkt->size; ++i)
        pkt->data[i] = uint8_t(rng());
    AVFrame* f = av_frame_alloc();
    avcodec_send_packet(dc, pkt);
    bool ok = avcodec_receive_frame(dc, f) == 0;
    for (int l = 0; ok && l < kLines; ++l)
        for (int k = 0; ok && k < kN; ++k) {
            const int plane = k % 2 ? 0 : k % 4 == 0 ? 1 : 2;
            // The decoder chooses the line size, in bytes and possibly wider than the picture, so
            // the row is found in bytes before the cast to 16-bit samples.
            const auto* row = reinterpret_cast<const uint16_t*>(f->data[plane] + size_t(f->linesize[plane]) * size_t(l));
            ok = row[plane == 0 ? k / 2 : k / 4] == V210Slot(pkt->data + 5120 * l, k);
        }
    av_frame_unref(f);
    if (kvtest::BenchCheck(st, ok, "decoder output differs from the V210 words"))
        for (auto _ : st) {
            avcodec_send_packet(dc, pkt);
            avcodec_receive_frame(dc, f);
            av_frame_unref(f);
        }
    // Counts the V210 words read, 5120 bytes a line, so a frame is 5,529,600 bytes here against
    // 5,184,000 in the encoder's run.
    st.SetBytesProcessed(st.iterations() * int64_t(5120) * kLines);
    st.SetItemsProcessed(st.iterations());
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
}
BENCHMARK(BM_FfmpegV210Decode);

void BM_LibyuvI210ToAR30(benchmark::State& st)
{
    Planar p;
    std::vector<uint32_t> out(size_t(kWidth) * kLines);
    for (auto _ : st) {
        // libyuv takes the strides of 16-bit planes in samples but that of the AR30 output in
        // bytes, hence kWidth beside kWidth * 4.
        libyuv::I210ToAR30Matrix(p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(), kWidth / 2,
                                 reinterpret_cast<uint8_t*>(out.data()), kWidth * 4, &libyuv::kYuv2020Constants,
                                 kWidth, kLines);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * int64_t(kWidth) * kLines * 20 / 8);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LibyuvI210ToAR30);

void BM_SwscaleToGbrp10(benchmark::State& st)
{
    Planar p;
    SwsContext* sws = sws_getContext(kWidth, kLines, AV_PIX_FMT_YUV422P10LE, kWidth, kLines, AV_PIX_FMT_GBRP10LE,
                                     SWS_POINT | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int* bt2020 = sws_getCoefficients(SWS_CS_BT2020);
    // Source range 0 is limited and destination range 1 is full; brightness is 0, and contrast and
    // saturation are 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws, bt2020, 0, bt2020, 1, 0, 1 << 16, 1 << 16);
    std::vector<uint16_t> gbr[3];
    uint8_t* planes[3];
    int strides[3];
    for (int i = 0; i < 3; ++i) {
        gbr[i].resize(size_t(kWidth) * kLines);
        planes[i] = reinterpret_cast<uint8_t*>(gbr[i].data());
        strides[i] = kWidth * 2;
    }
    const uint8_t* in[3] = {reinterpret_cast<uint8_t*>(p.y.data()), reinterpret_cast<uint8_t*>(p.u.data()),
                            reinterpret_cast<uint8_t*>(p.v.data())};
    const int inStrides[3] = {kWidth * 2, kWidth, kWidth};
    for (auto _ : st) {
        sws_scale(sws, in, inStrides, 0, kLines, planes, strides);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * int64_t(kWidth) * kLines * 20 / 8);
    st.SetItemsProcessed(st.iterations());
    sws_freeContext(sws);
}
BENCHMARK(BM_SwscaleToGbrp10);

void BM_LibyuvConvert16To8(benchmark::State& st)
{
    std::vector<uint16_t> in(size_t(kN) * kLines);
    std::mt19937 rng(8);
    for (auto& s : in)
        s = uint16_t(rng() & 0x3FF);
    std::vector<uint8_t> out(in.size());
    // The scale works as a multiply and a shift by 16, so 16384 divides by four: 1023 becomes 255,
    // the same as the >> 2 checked below.
    libyuv::Convert16To8Plane(in.data(), kN, out.data(), kN, 16384, kN, kLines);
    bool ok = true;
    for (size_t i = 0; ok && i < in.size(); ++i)
        ok = out[i] == in[i] >> 2;
    if (!kvtest::BenchCheck(st, ok, "not the top eight of ten bits"))
        return;
    for (auto _ : st) {
        libyuv::Convert16To8Plane(in.data(), kN, out.data(), kN, 16384, kN, kLines);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * int64_t(kN) * kLines * 10 / 8);  // as packed input
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LibyuvConvert16To8);

#endif

// The initialiser runs before main, so the kernels are registered by the time the benchmark
// library applies its filters; the comma expression only supplies a value for the constant.
const int g_registered = (RegisterKernels(), 0);

} // namespace

BENCHMARK_MAIN();
