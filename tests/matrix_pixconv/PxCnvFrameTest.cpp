// Generated scripts over whole 1080- and 2160-line frames, for every format pair that has
// a chain, against the chain's elementary steps run line by line in REF kernels; and the
// round trips of the inverse conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "KvMxFramePieceProps.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "Matrix/PixelConversions/PxCnvBits.h"
#include "PxCnvTestSupport.h"
#include "support/FastRandom.h"

namespace {

using namespace PxCnvTest;

struct Frame
{
    KvMxFramePieceProps props;
    std::vector<std::vector<std::vector<uint8_t>>> planes;  // plane, line, bytes

    Frame(int format, int width, int lines)
    {
        props.Init(format, width, lines, -1);
        for (const MxPlaneProps& p : props.m_Planes)
            planes.emplace_back(size_t(p.m_NumLines), std::vector<uint8_t>(size_t(p.GetLineSize(1)), 0));
    }
    int Bits() const { return props.m_PxFmt.IsV210() ? kV210 : props.m_PxFmt.m_BitsPerSym; }
    int Factor(size_t p) const { return props.m_Planes[p].m_VerRatio.first / props.m_Planes[p].m_VerRatio.second; }
    uint8_t* Line(size_t p, int pictureLine) { return planes[p][size_t(pictureLine / Factor(p))].data(); }
    // A source line: kernels only read their sources, but the record's lines are not const.
    uint8_t* Line(size_t p, int pictureLine) const
    {
        return const_cast<uint8_t*>(planes[p][size_t(pictureLine / Factor(p))].data());
    }
};

// Random symbols; the 16-bit containers keep their upper bits clear, as the formats hold them.
// A frame is tens of megabytes: two words of rng seed a generator of eight bytes a step.
void FillFrame(Frame& f, std::mt19937& rng)
{
    kvtest::SplitMix64 g{uint64_t(rng()) << 32 | uint32_t(rng())};
    const uint64_t keep = f.Bits() == 16 ? 0x03FF03FF03FF03FFull : ~0ull;
    for (auto& plane : f.planes)
        for (auto& line : plane)
            kvtest::FillRandom(line.data(), line.size(), g, keep);
}

// Every line group of a frame through one kernel.
Frame RunStep(const Frame& in, const PxCnvConversion& c, PxCnvKernel kernel)
{
    const uint64_t mask = c.GetStepMask();
    const int scale = (mask & PXCNV_STEP_SCALE2) ? 2 : (mask & PXCNV_STEP_SCALE4) ? 4 : 1;
    Frame out(c.GetOutputFormat(in.props.GetPixelFormat()), in.props.m_Width / scale, in.props.m_NumLines / scale);
    for (int g = 0; g < in.props.m_NumLines / c.m_SrcLines; ++g) {
        PxCnvKernelArgs a;
        a.m_NumSrc = int32_t(in.planes.size());
        a.m_NumDst = int32_t(out.planes.size());
        for (size_t p = 0; p < in.planes.size(); ++p) {
            a.m_Src[p].m_NumSymbols = in.props.m_Planes[p].m_NumSyms;
            a.m_Src[p].m_NumLines = c.m_SrcLines;
            for (int k = 0; k < c.m_SrcLines; ++k)
                a.m_Src[p].m_Lines[k] = in.Line(p, g * c.m_SrcLines + k);
        }
        for (size_t p = 0; p < out.planes.size(); ++p) {
            a.m_Dst[p].m_NumSymbols = out.props.m_Planes[p].m_NumSyms;
            a.m_Dst[p].m_NumLines = c.m_DstLines;
            for (int k = 0; k < c.m_DstLines; ++k)
                a.m_Dst[p].m_Lines[k] = out.Line(p, g * c.m_DstLines + k);
        }
        kernel(&a);
    }
    return out;
}

// The REF conversion of one step, as the registry lists it.
const PxCnvConversion* RefStep(uint64_t step, int format)
{
    for (const PxCnvConversion* c : PxCnvRegistry::GetList())
        if (c->GetStepMask() == step && c->GetKernel(PXCNV_REF) != nullptr && c->GetOutputFormat(format) != -1)
            return c;
    return nullptr;
}

// The chain's steps in REF kernels: a fused conversion as its two steps, in the order in
// which each accepts the format at hand.
Frame RunRef(const Frame& src, const PxCnvScriptGen::Chain& chain)
{
    std::optional<Frame> done;  // the last step's output
    for (const auto& [kind, c] : chain) {
        std::vector<uint64_t> steps = c->m_Steps;
        while (!steps.empty()) {
            const PxCnvConversion* step = nullptr;
            const Frame& in = done ? *done : src;
            for (size_t i = 0; i < steps.size() && step == nullptr; ++i)
                if ((step = RefStep(steps[i], in.props.GetPixelFormat())) != nullptr)
                    steps.erase(steps.begin() + ptrdiff_t(i));
            if (step == nullptr) {
                ADD_FAILURE() << "no REF step for a step of the chain";
                return in;
            }
            Frame out = RunStep(in, *step, step->GetKernel(PXCNV_REF));
            done = std::move(out);
        }
    }
    return done ? std::move(*done) : src;
}

// The whole frame through the script, as many lines per run as it asks for.
bool RunScript(PxCnvScript& script, Frame& src, Frame& dst)
{
    int srcLine = 0, dstLine = 0;
    while (srcLine < src.props.m_NumLines) {
        PxCnvKernelArgs a;
        a.m_NumSrc = int32_t(src.planes.size());
        a.m_NumDst = int32_t(dst.planes.size());
        for (int side = 0; side < 2; ++side) {
            Frame& f = side == 0 ? src : dst;
            const int first = side == 0 ? srcLine : dstLine;
            PxCnvLines* planes = side == 0 ? a.m_Src : a.m_Dst;
            for (size_t p = 0; p < f.planes.size(); ++p) {
                const int factor = f.Factor(p);
                const int available = std::min((f.props.m_NumLines - first) / factor, 8);
                planes[p].m_NumLines = available;
                planes[p].m_NumSymbols = f.props.m_Planes[p].m_NumSyms;
                for (int k = 0; k < available; ++k)
                    planes[p].m_Lines[k] = f.planes[p][size_t(first / factor + k)].data();
            }
        }
        const PxCnvScript::RunReport r = script.Run(a);
        if (r.m_NumSrcLines == 0)
            return false;
        srcLine += r.m_NumSrcLines;
        dstLine += r.m_NumDstLines;
    }
    return srcLine == src.props.m_NumLines && dstLine == dst.props.m_NumLines;
}

// Symbols equal, or within the documented spread of the colour formulas.
std::string Compare(Frame& got, Frame& want, int below, int above)
{
    for (size_t p = 0; p < got.planes.size(); ++p)
        for (size_t l = 0; l < got.planes[p].size(); ++l) {
            if (below == 0 && above == 0 && got.planes[p][l] == want.planes[p][l])
                continue;
            const uint8_t* g = got.planes[p][l].data();
            const uint8_t* w = want.planes[p][l].data();
            const int bits = got.Bits();
            for (int64_t k = 0; k < got.props.m_Planes[p].m_NumSyms; ++k) {
                int a, b;
                if (bits == 10) {
                    a = int(Kvapi::PixelConversions::Bits::Get10(g, k));
                    b = int(Kvapi::PixelConversions::Bits::Get10(w, k));
                } else {
                    a = int(GetSym(g, bits, k));
                    b = int(GetSym(w, bits, k));
                }
                if (a < b - below || a > b + above)
                    return "plane " + std::to_string(p) + " line " + std::to_string(l) + " symbol " +
                           std::to_string(k) + ": " + std::to_string(a) + ", REF " + std::to_string(b);
            }
        }
    return {};
}

const int kOthers[] = {UYVY422_8B, UYVY422_16B, YUYV422_8B, YUYV422_10B, YUYV422_16B, Y_8B, Y_10B, Y_16B,
                       YUV422P_8B, YUV422P_10B, YUV422P_16B, YUV422P2_8B, YUV422P2_10B, YUV422P2_16B,
                       YUV420P2_8B, YUV420P2_10B, YUV420P2_16B, BGR_8B, BGR_10B, BGR_16B, V210};

struct FrameCase
{
    int srcFormat, srcWidth, srcLines, dstFormat, dstWidth, dstLines;
    uint64_t srcRequest = 0, dstRequest = 0;
};

std::vector<FrameCase> FrameCases()
{
    std::vector<FrameCase> cases;
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        cases.push_back({UYVY422_10B, w, h, UYVY422_10B, w, h});
        for (int f : kOthers) {
            cases.push_back({UYVY422_10B, w, h, f, w, h});
            cases.push_back({f, w, h, UYVY422_10B, w, h});
        }
    }
    for (int f : kOthers) {
        cases.push_back({UYVY422_10B, 3840, 2160, f, 1920, 1080});
        cases.push_back({UYVY422_10B, 3840, 2160, f, 960, 540});
    }
    cases.push_back({V210, 1920, 1080, UYVY422_10B, 1920, 1080, 1ull << 23, 0});
    cases.push_back({UYVY422_10B, 1920, 1080, V210, 1920, 1080, 0, 1ull << 22});
    cases.push_back({UYVY422_10B, 3840, 2160, UYVY422_10B, 3840, 2160, 1ull << 5, 0});
    cases.push_back({UYVY422_10B, 3840, 2160, UYVY422_10B, 3840, 2160, 0, 1ull << 4});
#ifdef KV_PXCNV_HALF_FRAMES
    // Under the sanitizers the reference kernels' per-symbol calls stay out of line and a
    // whole UHD frame takes minutes: the same cases at half the size in both directions keep
    // every format pair, ratio and line-kernel width class.
    for (FrameCase& c : cases) {
        c.srcWidth /= 2, c.srcLines /= 2;
        c.dstWidth /= 2, c.dstLines /= 2;
    }
#endif
    return cases;
}

TEST(PxCnvFrameTest, ScriptsEqualTheirStepsInRefKernelsOverWholeFrames)
{
    std::mt19937 rng(46);
    int ran = 0;
    for (const FrameCase& c : FrameCases()) {
        SCOPED_TRACE(std::string(MxPixelFormatProps::GetName(c.srcFormat)) + " " + std::to_string(c.srcWidth) + "x" +
                     std::to_string(c.srcLines) + " to " + MxPixelFormatProps::GetName(c.dstFormat) + " " +
                     std::to_string(c.dstWidth) + "x" + std::to_string(c.dstLines));
        Frame src(c.srcFormat, c.srcWidth, c.srcLines);
        Frame dst(c.dstFormat, c.dstWidth, c.dstLines);
        FillFrame(src, rng);
        PxCnvScriptGen gen;
        PxCnvScript script;
        ASSERT_EQ(gen.Generate({src.props, dst.props, c.srcRequest, c.dstRequest}, script), KVAPI_OK);
        ASSERT_TRUE(RunScript(script, src, dst));
        bool ordered = false;
        const PxCnvScriptGen::Chain chain = gen.PlanChain(gen.RequiredSteps(), ordered);
        Frame want = RunRef(src, chain);
        ASSERT_EQ(want.props.GetPixelFormat(), c.dstFormat);
        ASSERT_EQ(want.props.m_NumLines, c.dstLines);
        // The colour kinds differ from REF's floating point by their documented spread.
        int below = 0, above = 0;
        for (const auto& step : chain) {
            if (step.second->GetStepMask() & PXCNV_STEP_UYVY_TO_RGB)
                below = 2, above = 1;
            if (step.second->GetStepMask() & PXCNV_STEP_RGB_TO_UYVY)
                below = 1, above = 1;
        }
        if (below != 0 && dst.Bits() == 8)
            below = above = 1;  // and the depth step narrows it
        const std::string err = Compare(dst, want, below, above);
        EXPECT_TRUE(err.empty()) << err;
        ++ran;
    }
    EXPECT_EQ(ran, int(FrameCases().size()));
}

// Inverse pairs undo each other on the symbols they convert, through the kernels this CPU
// runs.
TEST(PxCnvFrameTest, InversePairsRoundTrip)
{
    const struct
    {
        const char* what;
        int format, width, lines;  // of the UYVY side
        int other, otherWidth, otherLines;
    } cases[] = {
        {"V210", UYVY422_10B, 1920, 2, V210, 1920, 2},
        {"YUYV", UYVY422_10B, 1920, 2, YUYV422_10B, 1920, 2},
        {"planar", UYVY422_10B, 1920, 2, YUV422P_10B, 1920, 2},
        {"two-plane", UYVY422_10B, 1920, 2, YUV422P2_10B, 1920, 2},
        {"16-bit", UYVY422_10B, 1920, 2, UYVY422_16B, 1920, 2},
        {"planar 16-bit", UYVY422_10B, 1920, 2, YUV422P_16B, 1920, 2},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame a(c.format, c.width, c.lines), b(c.other, c.otherWidth, c.otherLines), back(c.format, c.width, c.lines);
        FillFrame(a, rng);
        PxCnvScript there, home;
        ASSERT_EQ(PxCnvScriptGen().Generate(a.props, b.props, there), KVAPI_OK);
        ASSERT_EQ(PxCnvScriptGen().Generate(b.props, a.props, home), KVAPI_OK);
        ASSERT_TRUE(RunScript(there, a, b));
        ASSERT_TRUE(RunScript(home, b, back));
        EXPECT_EQ(Compare(back, a, 0, 0), "");
    }

    // The multiplexers invert the demultiplexers, packed and 16-bit alike.
    const struct { PxCnvId demux, mux; int links; int muxBits; } quad[] = {
        {PXCNV_DEMUX4K_UYVY10, PXCNV_MUX4K_UYVY10, 4, 10},
        {PXCNV_DEMUX4K2SI_UYVY10, PXCNV_MUX4K2SI_UYVY10, 2, 10},
        {PXCNV_DEMUX4K_UYVY16_UYVY10, PXCNV_MUX4K_UYVY10_UYVY16, 4, 16},
        {PXCNV_DEMUX4K2SI_UYVY16_UYVY10, PXCNV_MUX4K2SI_UYVY10_UYVY16, 2, 16},
    };
    const int n = 15360;
    for (const auto& q : quad) {
        SCOPED_TRACE(ConvName(q.demux));
        std::vector<uint8_t> mux(size_t(LineBytes(q.muxBits, n))), back(mux.size(), 0);
        for (int64_t k = 0; k < n; ++k)
            SetSym(mux.data(), q.muxBits, k, uint32_t(rng()) & 0x3FF);
        std::vector<std::vector<uint8_t>> links(size_t(q.links), std::vector<uint8_t>(size_t(LineBytes(10, n / q.links))));
        PxCnvKernelArgs a;
        a.m_NumSrc = a.m_NumDst = 1;
        a.m_Src[0].m_Lines[0] = mux.data();
        a.m_Src[0].m_NumSymbols = n;
        for (int l = 0; l < q.links; ++l)
            a.m_Dst[0].m_Lines[l] = links[size_t(l)].data();
        ASSERT_NE(PxCnvSelected().Get(q.demux), nullptr);
        PxCnvSelected().Get(q.demux)(&a);
        PxCnvKernelArgs m;
        m.m_NumSrc = m.m_NumDst = 1;
        for (int l = 0; l < q.links; ++l)
            m.m_Src[0].m_Lines[l] = links[size_t(l)].data();
        m.m_Dst[0].m_Lines[0] = back.data();
        m.m_Dst[0].m_NumSymbols = n;
        PxCnvSelected().Get(q.mux)(&m);
        EXPECT_EQ(back, mux);
    }
}

} // namespace
