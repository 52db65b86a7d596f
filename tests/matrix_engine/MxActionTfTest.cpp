/*
 * Checks the action that turns one data buffer into another: which plan Prepare picks (a view, a
 * line copy, a conversion, a chain of child actions or a refusal), then whether running it gives
 * the expected bytes. The fixture builds one frame, and its helpers create buffers and prepared
 * actions that live until the test ends. Data goes from a seeded random source through Prepare and
 * then Execute or Run into a target, which is compared with a directly computed result. The last
 * two tests need no frame: they feed hand-made symbols to the HANC line rebuild and plain line
 * descriptors to the field dispatchers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "EngineFixture.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxActionTf.h"
#include "Matrix/MxDataBuf.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

// Owns all that a test creates. The destructor body drops the fixture's buffer references first;
// the members then go in reverse order of declaration, so m_Tfs releases the actions before
// m_Collection and m_Config disappear. Keep m_Tfs last and m_Std ahead of m_Config, whose
// initialiser reads it.
class TfFixture : public ::testing::Test
{
protected:
    explicit TfFixture(int code = KVAPI_VIDSTD_625I50)
        : m_Std{code, 0}, m_Config(KvMxRowConfig(), MxVidStdPropsSdi(m_Std, -1))
    {
        MxFrameDesc desc;
        desc.m_Rows = {{m_Config.m_P, 0}};
        desc.m_VidStd = m_Std;
        m_Collection = std::make_unique<MxFrameCollection>(nullptr, 0, desc, nullptr);
    }
    ~TfFixture() override
    {
        for (MxDataBuf* b : m_Bufs)
            b->Release();
    }
    IMxFrame& Frame() { return *m_Collection->m_Frames[0]; }

    /// A field-1 video buffer of the standard, with memory unless asked otherwise.
    MxDataBufVideo* Video(int format, int first = 1, int lines = 288, int scaling = 1, bool memory = true, int align = -1)
    {
        KvMxVideoConfig v;
        // The constructor and this helper use EXPECT because ASSERT needs a function returning
        // void; after a failure the test goes on with a buffer that may be unusable.
        v.m_Enable = true;
        v.m_PixelFormat = format;
        v.m_StartLine1 = first;
        v.m_NumLines1 = lines;
        v.m_Scaling = scaling;
        v.m_BufAlignment = align;
        auto* b = new MxDataBufVideo(1, nullptr, -1);
        // The fixture takes over the creation reference here, so callers must not release the
        // buffer, and its memory stays until the test ends.
        m_Bufs.push_back(b);
        EXPECT_EQ(b->ConfigureFromRowConfig(v, KvMxVideoProps(m_Std, format)), KVAPI_OK);
        if (memory) {
            EXPECT_EQ(b->AllocFromFrame(Frame()), KVAPI_OK);
        }
        return b;
    }
    // Source and target are set before Prepare, which plans from both. The expected code is a
    // parameter so that refusals at planning time can be tested; the fixture keeps the action in
    // either case.
    MxActionTf* Tf(MxDataBuf* src, MxDataBuf* dst, KVAPI_RESULT want = KVAPI_OK)
    {
        auto* tf = new MxActionTf;
        m_Tfs.emplace_back(tf);
        tf->SetSource(src);
        tf->SetBuffer(dst);
        EXPECT_EQ(tf->Prepare(Frame()), want);
        return tf;
    }
    static void Randomise(MxDataBufVideo& b, uint32_t seed)
    {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated. The whole
        // m_BufSize of each plane is filled, which needs a buffer that already has memory.
        std::mt19937 rng(seed);
        const KvMxVideoBuf& d = *b.m_pDesc;
        for (int p = 0; p < d.m_NumPlanes; ++p)
            for (int32_t i = 0; i < d.m_Planes[p].m_BufSize; ++i)
                d.m_Planes[p].m_pBuf[i] = uint8_t(rng());
    }

    // Actions are reference counted, so the unique_ptr drops a reference instead of deleting.
    struct TfRelease
    {
        void operator()(MxActionTf* t) const { t->Release(); }
    };
    KvVideoStandard m_Std;
    HeldRowConfig m_Config;
    std::unique_ptr<MxFrameCollection> m_Collection;
    std::vector<MxDataBuf*> m_Bufs;
    std::vector<std::unique_ptr<MxActionTf, TfRelease>> m_Tfs;
};

TEST_F(TfFixture, PlansViewsCopiesAndChains)
{
    // Equal layouts: a view at the same address. The source on a page boundary, so that
    // whether a view keeps a target's alignment does not depend on where the heap put it.
    MxDataBufVideo* src = Video(UYVY422_8B, 1, 288, 1, true, 4096);
    // The count of -1 is expected to give the same layout as the source's 288 lines. No memory is
    // allocated, as ShareMemory is to supply the address.
    MxDataBufVideo* same = Video(UYVY422_8B, 1, -1, 1, false);
    MxActionTf* view = Tf(src, same);
    EXPECT_TRUE(view->IsPassThrough());
    view->ShareMemory();
    EXPECT_EQ(same->m_pDesc->m_Planes[0].m_pBuf, src->m_pDesc->m_Planes[0].m_pBuf);
    EXPECT_EQ(same->m_State, MxDataBuf::kMemory);

    // A part of the lines: a view 20 lines on while that keeps the target's alignment.
    MxDataBufVideo* part = Video(UYVY422_8B, 21, 200, 1, false);
    MxActionTf* sub = Tf(src, part);
    EXPECT_EQ(sub->m_Flags, MxActionTf::kLines);
    sub->ShareMemory();
    const int64_t pitch = src->m_pDesc->m_Planes[0].m_Pitch;
    EXPECT_EQ(part->m_pDesc->m_Planes[0].m_pBuf - src->m_pDesc->m_Planes[0].m_pBuf, 20 * pitch);
    MxDataBufVideo* aligned = Video(UYVY422_8B, 22, 200, 1, false, 4096);
    EXPECT_EQ(Tf(src, aligned)->m_Flags, MxActionTf::kLines | MxActionTf::kCopy);

    // Format detours and unsupported pairs.
    MxDataBufVideo* src10 = Video(UYVY422_10B);
    // No direct step is planned for this pair: the first child writes an 8-bit UYVY buffer between
    // the two, and the second writes the caller's target, which is the buffer most recently added
    // to m_Bufs.
    MxActionTf* toY = Tf(src10, Video(Y_8B));
    ASSERT_EQ(toY->m_Children.size(), 2u);
    EXPECT_EQ(static_cast<MxDataBufVideo*>(toY->m_Children[0]->m_pBuf)->m_pDesc->m_PixelFormat, UYVY422_8B);
    EXPECT_EQ(toY->m_Children[1]->m_pBuf, m_Bufs.back());
    // Prepare still returns KVAPI_OK for a pair without a conversion, as Tf checks. The refusal
    // comes from Run, so a caller can't rely on Prepare alone to learn that a pair is unsupported.
    MxActionTf* planar = Tf(src10, Video(YUV422P_8B));
    EXPECT_TRUE(planar->m_Children.empty());
    EXPECT_EQ(planar->Run(Frame()), KVAPI_E_NOT_SUPPORTED);
    Tf(nullptr, src, KVAPI_E_INVALID_BUF);
    // ANC: 16-bit two-plane lines with their SAV into 10-bit lines without: via format 2
    // keeping the SAV, the rebuild to fixed lines, then the target.
    const MxFramePropsSdi hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    // Configures an ANC buffer and hands it to the fixture. It gets no memory, since the checks
    // below look at the plan and never run it.
    auto anc = [&](int format, int mode, int split) {
        auto* b = new MxDataBufAnc;
        m_Bufs.push_back(b);
        KvFrameBufTrParsAnc2 pars(2, mode, uint8_t(split));
        pars.Init(0, nullptr, 0, format, 1, 1125);
        EXPECT_EQ(b->ConfigureFromTransferPars(pars, hd, -1), KVAPI_OK);
        return b;
    };
    MxDataBufAnc* withSav = anc(128, 1, 1);
    MxDataBufAnc* packed = anc(64, 0, 0);
    ASSERT_EQ(withSav->m_PixelFormat, YUV422P2_16B);
    MxActionTf* rebuild = Tf(withSav, packed);
    ASSERT_EQ(rebuild->m_Children.size(), 3u);
    EXPECT_EQ(static_cast<MxDataBufAnc*>(rebuild->m_Children[0]->m_pBuf)->m_IncludeSav, 1);
    EXPECT_NE(rebuild->m_Children[1]->m_Flags & MxActionTf::kRebuild, 0u);
    EXPECT_EQ(rebuild->m_Children[2]->m_pBuf, packed);

    // A source of the wrong buffer class is refused while planning, with a code different from the
    // one for a null source.
    auto* raw = new MxDataBufRawSdi(nullptr, -1);
    m_Bufs.push_back(raw);
    Tf(raw, src, KVAPI_E_INVALID_TYPE);
}

// Runs each pair that has a direct conversion through the action, and compares the target with a
// second one filled by calling the looked-up operation on the same source. This checks the
// descriptors the action builds, not the arithmetic of the conversion, which both sides share.
TEST_F(TfFixture, ConversionsMatchTheOperationCalledDirectly)
{
    const int formats[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16};
    int pairs = 0;
    for (int sf : formats) {
        for (int df : formats) {
            MxTransform::ConvertOp op = nullptr;
            if (sf == df || MxTransform::FindConvert(sf, df, op) != KVAPI_OK)
                continue;
            // The trace joins both format numbers: source 5 and target 11 show as 511.
            SCOPED_TRACE(sf * 100 + df);
            MxDataBufVideo* s = Video(sf, 1, 16);
            MxDataBufVideo* d = Video(df, 1, 16);
            MxDataBufVideo* ref = Video(df, 1, 16);
            // Formats stay below 31, so each pair gets its own seed: 5 and 11 give 5 * 31 + 11 =
            // 166.
            Randomise(*s, uint32_t(sf * 31 + df));
            MxActionTf* tf = Tf(s, d);
            if (!tf->m_Children.empty())
                continue;  // a detour pair; the chain test covers it
            ++pairs;
            ASSERT_EQ(tf->Execute(Frame(), true), KVAPI_OK);
            // The same operation on the same descriptors.
            MxLineDesc sd[3], dd[3];
            // Addresses and pitches come from the buffers; the zero sample and line counts are
            // placeholders that the loop further down fills in.
            for (int p = 0; p < s->m_pDesc->m_NumPlanes; ++p) {
                const KvMxPlaneBuf& pl = s->m_pDesc->m_Planes[p];
                sd[p] = {pl.m_pBuf, 0, 0, pl.m_Pitch, 0, 1};
            }
            for (int p = 0; p < ref->m_pDesc->m_NumPlanes; ++p) {
                const KvMxPlaneBuf& pl = ref->m_pDesc->m_Planes[p];
                // The size class goes on the first target plane alone; the other planes get 0.
                dd[p] = {pl.m_pBuf, 0, 0, pl.m_Pitch, p == 0 ? ref->m_SizeClass : 0, 1};
            }
            const int w = s->m_pDesc->m_Width;
            // Samples in one line of a plane. With a width of 720, formats up to 6 and format 16
            // have 1440, format 14 has 2160, the later planes of 9 and 10 have 360, and the rest
            // have 720.
            auto syms = [w](int f, int p) {
                if (f <= 6 || f == 16) return w * 2;
                if (f == 14) return w * 3;
                if ((f == 9 || f == 10) && p > 0) return w / 2;
                return w;
            };
            for (int p = 0; p < 3; ++p) {
                sd[p].m_Samples = syms(sf, p);
                // The second plane of format 13 has half the lines, 8 for a picture of 16.
                sd[p].m_Lines = sf == 13 && p == 1 ? 8 : 16;
                dd[p].m_Samples = syms(df, p);
                dd[p].m_Lines = df == 13 && p == 1 ? 8 : 16;
            }
            (MxTransform::Instance().*op)(sd, dd);
            // Whole pitches are compared, not just the samples. For the second plane of format 13
            // the size is halved, to match the 8 lines given to the operation.
            for (int p = 0; p < d->m_pDesc->m_NumPlanes; ++p)
                ASSERT_EQ(std::memcmp(d->m_pDesc->m_Planes[p].m_pBuf, ref->m_pDesc->m_Planes[p].m_pBuf,
                                      size_t(d->m_pDesc->m_Planes[p].m_Pitch) * d->m_pDesc->m_Planes[p].m_NumLines / (df == 13 && p == 1 ? 2 : 1)),
                          0)
                    << p;
        }
    }
    // Pairs without a direct conversion are skipped silently, so without this floor a lookup that
    // found nothing would let the test pass with nothing compared.
    EXPECT_GT(pairs, 20);

    // A detour: 10-bit to 8-bit luma through 8-bit UYVY equals the two operations in turn.
    MxDataBufVideo* s = Video(UYVY422_10B, 1, 16);
    MxDataBufVideo* d = Video(Y_8B, 1, 16);
    Randomise(*s, 7);
    MxActionTf* tf = Tf(s, d);
    ASSERT_EQ(tf->Run(Frame()), KVAPI_OK);
    MxDataBufVideo* mid = Video(UYVY422_8B, 1, 16);
    MxDataBufVideo* ref = Video(Y_8B, 1, 16);
    // The order matters: this run fills mid, which the next one reads.
    ASSERT_EQ(Tf(s, mid)->Run(Frame()), KVAPI_OK);
    ASSERT_EQ(Tf(mid, ref)->Run(Frame()), KVAPI_OK);
    EXPECT_EQ(std::memcmp(d->m_pDesc->m_Planes[0].m_pBuf, ref->m_pDesc->m_Planes[0].m_pBuf,
                          size_t(d->m_pDesc->m_Planes[0].m_Pitch) * 16),
              0);
}

TEST_F(TfFixture, CopyStepMovesOnlyTheTargetLines)
{
    // The source on a page boundary: two lines on (2 x 1440 bytes) is never a page
    // boundary, so the target cannot view it. Left to the heap, the source could land
    // where that offset happens to be aligned.
    MxDataBufVideo* src = Video(UYVY422_8B, 1, 40, 1, true, 4096);
    MxDataBufVideo* dst = Video(UYVY422_8B, 3, 10, 1, true, 4096);
    Randomise(*src, 3);
    MxActionTf* tf = Tf(src, dst);
    ASSERT_NE(tf->m_Flags & MxActionTf::kCopy, 0u);
    // 128 lines on (45 pages) the same target alignment allows a view.
    MxDataBufVideo* longSrc = Video(UYVY422_8B, 1, 288, 1, true, 4096);
    EXPECT_EQ(Tf(longSrc, Video(UYVY422_8B, 129, 10, 1, false, 4096))->m_Flags, MxActionTf::kLines);
    ASSERT_EQ(tf->Execute(Frame(), true), KVAPI_OK);
    const int64_t pitch = src->m_pDesc->m_Planes[0].m_Pitch;
    EXPECT_EQ(std::memcmp(dst->m_pDesc->m_Planes[0].m_pBuf, src->m_pDesc->m_Planes[0].m_pBuf + 2 * pitch,
                          size_t(pitch) * 10),
              0);
    // The same action has just succeeded, so the error comes from the false flag alone.
    EXPECT_EQ(tf->Execute(Frame(), false), KVAPI_E_INTERNAL);

    // A target left without memory (its builder failed): every run refuses it.
    MxDataBufVideo* bareTarget = Video(UYVY422_10B, 1, 40, 1, false);
    // Planning accepts a target without memory, since a view would get its address later; Tf
    // expects KVAPI_OK here and the refusal comes when the step runs.
    MxActionTf* bare = Tf(src, bareTarget);
    EXPECT_EQ(bare->Execute(Frame(), true), KVAPI_E_INVALID_BUF);
    // Released by hand at the end, because m_Tfs holds MxActionTf objects only.
    auto* init = new MxActionInit;
    init->SetBuffer(Video(UYVY422_8B, 1, 40, 1, false));
    EXPECT_EQ(init->Execute(Frame(), true), KVAPI_E_INVALID_BUF);
    // A refused initialisation must not be marked as done.
    EXPECT_FALSE(init->m_Done);
    init->Release();
}

/// HD HANC lines as the receiver leaves them: EAV, HANC data, SAV, each line as long as
/// its data, 16-bit interleaved symbols.
std::vector<uint16_t> VariableHanc(const MxFramePropsSdi& p, int lines, int breakAt)
{
    std::vector<uint16_t> out;
    for (int line = 1; line <= lines; ++line) {
        const int ln = line == breakAt ? line + 5 : line;
        const uint16_t eav = uint16_t(p.GetXyzWord(line, true)), sav = uint16_t(p.GetXyzWord(line, false));
        const uint16_t ln0 = uint16_t(((ln & 0x7F) << 2) | ((ln & 0x40) == 0 ? 0x200 : 0));
        const uint16_t ln1 = uint16_t(0x200 | (((ln >> 7) & 0xF) << 2));
        // Each word appears twice, once for each of the two interleaved streams. The casts to int
        // give the braced list a single element type.
        for (uint16_t w : {0x3FF, 0x3FF, 0, 0, 0, 0, int(eav), int(eav), int(ln0), int(ln0), int(ln1), int(ln1), 0, 0, 0, 0})
            out.push_back(w);
        for (int i = 0; i < 2 * (line % 7); ++i)
            out.push_back(uint16_t(0x100 + line));
        for (uint16_t w : {0x3FF, 0x3FF, 0, 0, 0, 0, int(sav), int(sav)})
            out.push_back(w);
    }
    return out;
}

TEST(MxHancRebuild, FixedLengthLinesAndLostSequence)
{
    const MxFramePropsSdi p(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    const int E = p.GetNumSymsEav(), H = p.GetNumSymsHanc(false), A = p.GetNumSymsSav(), L = p.CountLines();
    const int line = E + H + A;
    for (int breakAt : {0, 300}) {
        SCOPED_TRACE(breakAt);
        const std::vector<uint16_t> src = VariableHanc(p, L, breakAt);
        // Eight spare words after the last line show whether the rebuild writes past the size it
        // was given.
        std::vector<uint16_t> dst(size_t(line) * L + 8, 0xEEEE);
        EXPECT_EQ(MxRebuildHancLines(src.data(), int32_t(src.size()), dst.data(), int32_t(line) * L, E, H, A, L),
                  line * L);
        EXPECT_EQ(dst[size_t(line) * L], 0xEEEE);
        const int good = breakAt == 0 ? L : breakAt - 1;
        for (int l = 1; l <= L; ++l) {
            const uint16_t* t = dst.data() + size_t(l - 1) * line;
            if (l <= good) {
                ASSERT_EQ(t[0], 0x3FF) << l;
                ASSERT_EQ(t[E + 2 * (l % 7) - 1], l % 7 ? 0x100 + l : 0) << l;
                // The SAV must stand at the same offset in each line, however short its payload
                // was.
                ASSERT_EQ(t[E + H], 0x3FF) << l;
                ASSERT_EQ(t[E + H + 6], p.GetXyzWord(l, false)) << l;
            } else {
                for (int i = 0; i < line; ++i)
                    ASSERT_EQ(t[i], 0) << l;
            }
        }
    }
    // The source ends inside a line: that line and the rest are zeros, nothing read past.
    const std::vector<uint16_t> all = VariableHanc(p, 10, 0);
    const std::vector<uint16_t> cut(all.begin(), all.begin() + 100);
    std::vector<uint16_t> dst(size_t(line) * 10, 0xEEEE);
    EXPECT_EQ(MxRebuildHancLines(cut.data(), int32_t(cut.size()), dst.data(), int32_t(dst.size()), E, H, A, 10),
              line * 10);
    EXPECT_EQ(dst[size_t(line) * 9], 0);
}

TEST(MxTfFieldDispatchers, EachKindAndFormatReachesItsOperationAndNoOther)
{
    // 64 samples a line: 64 bytes in 8 bits, 80 in packed 10 bits, 88 in V210; the
    // deinterlacer takes strides as given, so every side has one.
    constexpr int kSamples = 64, kLines = 6, kStride = 96;
    constexpr size_t kRoom = size_t(kStride) * 2 * kLines;
    std::mt19937 rng(11);
    std::vector<uint8_t> f1(kRoom), f2(kRoom);
    for (auto* v : {&f1, &f2})
        for (uint8_t& b : *v)
            b = uint8_t(rng());
    const MxLineDesc fields[2] = {{f1.data(), kSamples, kLines, kStride, 0, 1}, {f2.data(), kSamples, kLines, kStride, 0, 1}};
    using Op = void (MxTransform::*)(const MxLineDesc*, const MxLineDesc*);
    MxTransform& t = MxTransform::Instance();
    const struct
    {
        int m_Kind, m_Format;
        Op m_Op;
    } served[] = {
        {0, UYVY422_8B, &MxTransform::MergeFieldsUyvy8},   {0, UYVY422_10B, &MxTransform::MergeFieldsUyvy10},
        {1, UYVY422_8B, &MxTransform::DoubleFieldUyvy8},   {1, UYVY422_10B, &MxTransform::DoubleFieldUyvy10},
        {2, UYVY422_8B, &MxTransform::DeinterlaceUyvy8},   {2, UYVY422_10B, &MxTransform::DeinterlaceUyvy10},
    };
    for (const auto& c : served) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.m_Kind << " format " << c.m_Format);
        // Both targets start with the same filler, so comparing whole buffers also covers the
        // bytes between the end of a line and the next stride.
        std::vector<uint8_t> got(kRoom, 0xEE), want(kRoom, 0xEE);
        const MxLineDesc g{got.data(), kSamples, 2 * kLines, kStride, 0, 1}, w{want.data(), kSamples, 2 * kLines, kStride, 0, 1};
        ASSERT_EQ(MxTfFields(fields, c.m_Kind, &g, c.m_Format), KVAPI_OK);
        (t.*c.m_Op)(fields, &w);
        EXPECT_EQ(got, want);
        // Equal results could also mean that neither call wrote anything; this rules that out.
        EXPECT_NE(std::count(got.begin(), got.end(), 0xEE), ptrdiff_t(kRoom));
        std::vector<uint8_t> viaWrapper(kRoom, 0xEE);
        const MxLineDesc v{viaWrapper.data(), kSamples, 2 * kLines, kStride, 0, 1};
        // This overload takes the source format before the kind and the target format last, and
        // must give the same result when the two formats agree.
        ASSERT_EQ(MxTfFields(fields, c.m_Format, c.m_Kind, &v, c.m_Format), KVAPI_OK);
        EXPECT_EQ(viaWrapper, want);
    }
    // Splitting a merged frame gives both fields back in each split format.
    for (int format : {int(UYVY422_8B), int(UYVY422_10B), int(V210)}) {
        SCOPED_TRACE(format);
        std::vector<uint8_t> frame(kRoom, 0);
        const MxLineDesc fr{frame.data(), kSamples, 2 * kLines, kStride, 0, 1};
        t.MergeFieldsUyvy8(fields, &fr);  // a byte-wise interleave of the two fields' lines
        std::vector<uint8_t> g1(kRoom, 0xEE), g2(kRoom, 0xEE), w1(kRoom, 0xEE), w2(kRoom, 0xEE);
        const MxLineDesc got[2] = {{g1.data(), kSamples, kLines, kStride, 0, 1}, {g2.data(), kSamples, kLines, kStride, 0, 1}};
        const MxLineDesc want[2] = {{w1.data(), kSamples, kLines, kStride, 0, 1}, {w2.data(), kSamples, kLines, kStride, 0, 1}};
        ASSERT_EQ(MxTfSplitFields(&fr, format, got), KVAPI_OK);
        // The expected halves come from SplitFields called directly, so this checks what the
        // dispatcher passes on for each format.
        t.SplitFields(&fr, want, format);
        EXPECT_EQ(g1, w1);
        EXPECT_EQ(g2, w2);
        EXPECT_NE(std::count(g2.begin(), g2.end(), 0xEE), ptrdiff_t(kRoom));
    }
    // Any other kind or format, and wrappers given two formats, write nothing.
    std::vector<uint8_t> untouched(kRoom, 0xEE);
    const MxLineDesc u{untouched.data(), kSamples, 2 * kLines, kStride, 0, 1};
    // Both field descriptors point at the one filler buffer, so a write by any refused call below
    // shows up in the final count.
    MxLineDesc uf[2] = {u, u};
    uf[0].m_Lines = uf[1].m_Lines = kLines;
    // V210 is refused here although the split above accepts it: the two dispatchers serve
    // different sets of formats.
    for (const auto& [kind, format] : std::vector<std::pair<int, int>>{{3, UYVY422_8B}, {-1, UYVY422_10B}, {0, V210},
                                                                        {1, UYVY422_16B}, {2, YUYV422_8B}})
        EXPECT_EQ(MxTfFields(fields, kind, &u, format), KVAPI_E_NOT_SUPPORTED) << kind << " " << format;
    for (int format : {int(UYVY422_16B), int(YUYV422_10B), -1, 17})
        EXPECT_EQ(MxTfSplitFields(&u, format, uf), KVAPI_E_NOT_SUPPORTED) << format;
    EXPECT_EQ(MxTfFields(fields, UYVY422_8B, 0, &u, UYVY422_10B), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(MxTfFields(nullptr, UYVY422_8B, 0, &u, UYVY422_8B), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(MxTfSplitFields(&u, V210, uf, UYVY422_10B), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(MxTfSplitFields(&u, V210, nullptr, V210), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xEE), ptrdiff_t(kRoom));
}

} // namespace
} // namespace Kvapi::Test
