#include <gtest/gtest.h>

#include <thread>

#include "EngineFixture.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxAction4k.h"
#include "Matrix/MxActionTf.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImplData.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

/// An output side that sends, per link, 10-bit video of each field and the HANC.
class LinkOutput : public IMxOutputSide
{
public:
    // Appends the DMA actions link by link: one video buffer for a progressive standard or two for
    // an interlaced one, followed by one ANC buffer. Buffers are configured with the geometry of a
    // link, not of the user's frame, and a failed configuration shows up as a test failure.
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl& frame, MxRowConfig&, std::vector<MxAction*>& actions, bool,
                                     std::vector<MxAction*>) override
    {
        const int links = frame.m_Props.GetNumLinks();
        const MxFramePropsSdi& geo = frame.m_Props.GetFrameProps();
        const KvMxVideoProps linkProps(geo.GetVidStd(), UYVY422_10B);
        for (int j = 0; j < links; ++j) {
            for (int field = 1; field <= (linkProps.IsInterlaced() ? 2 : 1); ++field) {
                // Fields count from 1 in the buffer constructor but from 0 in m_Fields, hence the
                // minus one. Both line counts get the height of this field, because the buffer
                // covers a single field.
                KvMxVideoConfig v;
                v.m_Enable = true;
                v.m_PixelFormat = UYVY422_10B;
                v.m_NumLines1 = v.m_NumLines2 = linkProps.m_Fields[size_t(field - 1)].m_NumLines;
                // With a single link the buffer is given -1 in place of a link index; real indexes
                // from 0 are passed when there are several. The ANC buffer below follows the same
                // rule.
                auto* buf = new MxDataBufVideo(field, nullptr, links > 1 ? j : -1);
                EXPECT_EQ(buf->ConfigureFromRowConfig(v, linkProps), KVAPI_OK);
                actions.push_back(Dma(buf, j));
            }
            auto* anc = new MxDataBufAnc;
            KvFrameBufTrParsAnc2 pars(2, 0, geo.IsSd() ? 0 : 1);
            pars.Init(0, nullptr, 0, 128, 1, geo.CountLines());
            EXPECT_EQ(anc->ConfigureFromTransferPars(pars, geo, links > 1 ? j : -1), KVAPI_OK);
            actions.push_back(Dma(anc, j));
        }
        return KVAPI_OK;
    }
    // Gives the buffer to a new DMA action, then drops the reference held since creation.
    // SetBuffer must come first: from then on the action keeps the buffer alive, and the tests
    // still reach it through m_pBuf.
    static MxAction* Dma(MxDataBuf* buf, int link)
    {
        auto* a = new MxActionDma;
        a->SetBuffer(buf);
        buf->Release();
        a->m_Link = link;
        return a;
    }
};

// The thread count given here decides how many action lists the frame's encoder data gets, which
// the first test asserts. The four build states match the largest thread count used in these
// tests.
class LinkEncode : public IMxOutputEncode
{
public:
    explicit LinkEncode(int threads) : m_Threads(threads) {}
    int32_t GetNumThreads() const override { return m_Threads; }
    std::vector<MxAncBuildState>* GetAncBuildStates() override { return &m_States; }
    int m_Threads;
    std::vector<MxAncBuildState> m_States = std::vector<MxAncBuildState>(4);
};

class SendOnly : public IMxRowSides
{
public:
    explicit SendOnly(int threads) : m_Encode(threads) {}
    IMxInputSide* GetRowInputSide(int32_t) override { return nullptr; }
    IMxOutputEncode* GetRowOutputEncode(int32_t) override { return &m_Encode; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t) override { return {&m_Out}; }
    LinkEncode m_Encode;
    LinkOutput m_Out;
};

TEST(MxEncodeGraph, EveryTransferGetsItsProducersAndTheGraphRuns)
{
    // wantSplits is the expected number of 4K split actions and wantBand the lines each one
    // handles. With several threads the splits number one less than the threads: 4 threads give 3
    // bands of 2160 / 3 = 720 lines, while 2 threads give one band of 2160. A single thread still
    // gets one split. A lines value of -1 leaves the full height in use.
    const struct { int code; int linkStd; int threads; int wantSplits; int wantBand; int lines = -1; } cases[] = {
        {KVAPI_VIDSTD_625I50, -1, 1, 0, 0},   {KVAPI_VIDSTD_525I59_94, -1, 2, 0, 0}, {KVAPI_VIDSTD_1080I50, -1, 4, 0, 0},
        {KVAPI_VIDSTD_1080P50, -1, 2, 0, 0},  {KVAPI_VIDSTD_2160P50, 1, 1, 1, 2160}, {KVAPI_VIDSTD_2160P50, 1, 4, 3, 720},
        {KVAPI_VIDSTD_2160P50, 0, 2, 1, 2160}, {KVAPI_VIDSTD_2160P50, 0, 4, 3, 720},
        {KVAPI_VIDSTD_2160P50, 0, 4, 1, 2, 2},  // fewer lines than threads: one band of them all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code * 100 + c.linkStd * 10 + c.threads);
        const KvVideoStandard std{c.code, 0};
        const MxVidStdPropsSdi props(std, c.linkStd);
        KvMxRowConfig row;
        row.m_Enable = true;
        row.m_Video.m_Enable = true;
        // The user's video is V210 while the links carry UYVY422_10B, so the graph needs a
        // converting action between source and transfer.
        row.m_Video.m_PixelFormat = V210;
        row.m_Video.m_NumLines1 = c.lines;
        row.m_Audio.m_Enable = true;
        row.m_Aux.m_Enable = true;
        row.m_Aux.m_Anc.m_Mode = 0;
        HeldRowConfig config(row, props);
        SendOnly sides(c.threads);
        MxFrameDesc desc;
        desc.m_Rows = {{config.m_P, 0}};
        desc.m_VidStd = std;
        desc.m_LinkStd = c.linkStd;
        MxFrameCollection coll(&sides, 2, desc, nullptr);
        MxFrameImpl& f = *coll.m_Frames[0];
        auto* enc = static_cast<MxFrameImpl::EncData*>(f.m_pEncData);
        ASSERT_NE(enc, nullptr);
        ASSERT_EQ(enc->m_ActionLists.size(), size_t(c.threads));
        ASSERT_EQ(f.m_OutputDma.size(), 1u);

        // Every transfer waits for something; the ANC ones for a transform of an encoder.
        int splits = 0;
        // Since splits is raised before the comparison, the first split is expected in list 1, the
        // second in list 2 and so on, leaving list 0 without any. With one thread there is just
        // list 0, so the split has to be there.
        for (size_t l = 0; l < enc->m_ActionLists.size(); ++l)
            for (MxAction* a : enc->m_ActionLists[l])
                if (a->m_Kind == MxAction::kSplit4k) {
                    ++splits;
                    EXPECT_EQ(static_cast<MxActionSplit4k*>(a)->m_NumLines, c.wantBand);
                    EXPECT_EQ(l, c.threads > 1 ? size_t(splits) : 0u);
                }
        EXPECT_EQ(splits, c.wantSplits);
        for (MxAction* a : f.m_OutputDma[0]->m_Actions) {
            ASSERT_FALSE(a->m_Prereqs.empty());
            if (a->m_pBuf->m_Kind == MxDataBuf::kAnc) {
                // The order of prerequisites matters here: the ANC encoder comes first and the
                // transform second.
                ASSERT_EQ(a->m_Prereqs.size(), 2u);
                EXPECT_EQ(a->m_Prereqs[0]->m_Kind, MxAction::kAncEnc);
                EXPECT_EQ(a->m_Prereqs[1]->m_Kind, MxAction::kTf);
            } else if (c.wantSplits == 0) {
                // Without splits, each video transfer depends on exactly one transform, and that
                // transform reads from a video buffer.
                ASSERT_EQ(a->m_Prereqs.size(), 1u);
                EXPECT_EQ(a->m_Prereqs[0]->m_Kind, MxAction::kTf);
                EXPECT_EQ(static_cast<MxActionTf*>(a->m_Prereqs[0])->m_pSrc->m_Kind, MxDataBuf::kVideo);
            } else {
                // The number of splits feeding a transfer is left open, but nothing other than a
                // split may feed it.
                for (MxAction* p : a->m_Prereqs)
                    EXPECT_EQ(p->m_Kind, MxAction::kSplit4k);
            }
        }
        // A frame time: every list on its own thread, then every event set and no error.
        coll.Prepare(0, 0);
        std::vector<std::thread> threads;
        for (auto& list : enc->m_ActionLists)
            threads.emplace_back([&list, &f] { RunActionList(list, f); });
        // All threads must be joined before the checks, because the zero timeout below does not
        // wait: it succeeds only if the action's event is already set.
        for (auto& t : threads)
            t.join();
        for (const auto& list : enc->m_ActionLists) {
            for (MxAction* a : list) {
                EXPECT_EQ(a->m_pDone->WaitTimeout(0), KVAPI_OK);
                EXPECT_EQ(a->m_Result, KVAPI_OK) << a->m_Kind;
            }
        }
    }
}

// Checks the shape of the graph for a row whose video, audio and auxiliary parts are left at their
// defaults; the actions are not run.
TEST(MxEncodeGraph, TransfersWithoutSourcesAreFilledOnce)
{
    // No user video and neither audio nor auxiliary data: every transfer gets a one-shot
    // fill (ANC through a 16-bit buffer and a transform).
    const KvVideoStandard std{KVAPI_VIDSTD_1080I50, 0};
    KvMxRowConfig row;
    row.m_Enable = true;
    HeldRowConfig config(row, MxVidStdPropsSdi(std, -1));
    SendOnly sides(1);
    MxFrameDesc desc;
    desc.m_Rows = {{config.m_P, 0}};
    desc.m_VidStd = std;
    MxFrameCollection coll(&sides, 2, desc, nullptr);
    MxFrameImpl& f = *coll.m_Frames[0];
    for (MxAction* a : f.m_OutputDma[0]->m_Actions) {
        // An ANC transfer has two prerequisites: the fill of an intermediate ANC buffer, whose
        // format is checked through the cast, and the transform. A video transfer is filled
        // directly, so its single prerequisite is the fill.
        if (a->m_pBuf->m_Kind == MxDataBuf::kAnc) {
            ASSERT_EQ(a->m_Prereqs.size(), 2u);
            EXPECT_EQ(a->m_Prereqs[0]->m_Kind, MxAction::kInit);
            EXPECT_EQ(static_cast<MxDataBufAnc*>(a->m_Prereqs[0]->m_pBuf)->m_PixelFormat, 2);
            EXPECT_EQ(a->m_Prereqs[1]->m_Kind, MxAction::kTf);
        } else {
            ASSERT_EQ(a->m_Prereqs.size(), 1u);
            EXPECT_EQ(a->m_Prereqs[0]->m_Kind, MxAction::kInit);
        }
    }
}

} // namespace
} // namespace Kvapi::Test
