/*
 * Tests the machinery shared by the engine's actions: lists run on several threads with
 * prerequisites between them, buffer initialisation, blank raw lines and DMA transfers. The
 * actions work on one frame of a 1080i50 row without sides, and ProbeAction and RecordingHdChannel
 * stand in for real work and hardware. One rule runs through the action tests: an action's event
 * ends up set whether it ran, failed or was skipped, since otherwise its dependants would wait
 * without end. An action that is used again is reset first.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "EngineFixture.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImplData.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Test {
namespace {

using Hlm1_0::MxAction;
using Hlm1_0::MxActionDma;
using Hlm1_0::MxActionInit;
using Hlm1_0::MxFrameCollection;
using Hlm1_0::MxFrameDesc;

/// One frame of a 1080i50 row in a collection of its own, with no sides.
class ActionFixture : public ::testing::Test
{
protected:
    ActionFixture()
        : m_Config(RowConfig(), MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1))
    {
        MxFrameDesc desc;
        desc.m_Rows.push_back({m_Config.m_P, 0});
        desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_1080I50, 0};
        m_Collection = std::make_unique<MxFrameCollection>(nullptr, 0, desc, nullptr);
    }
    static KvMxRowConfig RowConfig()
    {
        KvMxRowConfig c;
        c.m_Enable = true;
        return c;
    }
    IMxFrame& Frame() { return *m_Collection->m_Frames[0]; }

    template <class T>
    static void Drop(T*& p) { MxReleaseRef(p); }

    // Declared before the collection so that it is released after it.
    HeldRowConfig m_Config;
    std::unique_ptr<MxFrameCollection> m_Collection;
};

// The zero timeout makes this a poll that does not block. The action must still have its event, so
// it cannot be asked about one whose m_pDone was reset.
bool IsSet(const MxAction& a)
{
    return a.m_pDone->WaitTimeout(0) == KVAPI_OK;
}

TEST_F(ActionFixture, FailedRootStopsEveryDependantAndSetsEveryEvent)
{
    // 300 actions in topological order over three threads; action 0 fails, a second root
    // (action 1) is healthy. Kinds cycle through the table to check each not-run code.
    constexpr int kCount = 300;
    // The fixed seed builds the same graph in each run, so a failure can be repeated.
    std::mt19937 rng(84);
    std::vector<ProbeAction*> actions;
    std::vector<bool> tainted(kCount, false);
    for (int i = 0; i < kCount; ++i) {
        // The kinds run from 0 to 13 with kDma replaced by kTf; action 14, for example, has kind
        // 0.
        const int32_t kind = i < 2 ? MxAction::kTf : (i % 14 == MxAction::kDma ? MxAction::kTf : i % 14);
        auto* a = new ProbeAction(kind, i == 0 ? KVAPI_E_INTERNAL : KVAPI_OK);
        if (i >= 2) {
            const int n = 1 + int(rng() % 3);
            for (int k = 0; k < n; ++k) {
                // A prerequisite has a lower index than its dependant, so the graph has no cycles
                // and the taint of p is already final. The same p can be drawn twice, which puts a
                // duplicate into m_Prereqs.
                const int p = int(rng() % uint32_t(i));
                a->m_Prereqs.push_back(actions[size_t(p)]);
                // Action 0 is not marked itself, because it does run and fail; only what hangs on
                // it, directly or through others, is tainted.
                tainted[size_t(i)] = tainted[size_t(i)] || tainted[size_t(p)] || p == 0;
            }
        }
        actions.push_back(a);
    }
    // Dealing the actions out in turn keeps the indices rising within each list. The lowest
    // unfinished action therefore has all its prerequisites done, and the three threads cannot
    // block each other.
    std::vector<std::vector<MxAction*>> lists(3);
    for (int i = 0; i < kCount; ++i)
        lists[size_t(i % 3)].push_back(actions[size_t(i)]);

    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        // Must be complete before the first thread starts: an event left over from the previous
        // frame would let a dependant run too early.
        Hlm1_0::ResetActionLists(lists);
        EXPECT_FALSE(IsSet(*actions[5]));
        std::vector<std::thread> threads;
        for (auto& list : lists)
            threads.emplace_back([&list, this] { Hlm1_0::RunActionList(list, Frame()); });
        // Joining comes before the checks because m_Result is a plain field written by the
        // threads.
        for (auto& t : threads)
            t.join();
        int dependants = 0;
        for (int i = 0; i < kCount; ++i) {
            const ProbeAction& a = *actions[size_t(i)];
            ASSERT_TRUE(IsSet(a)) << i;
            if (!tainted[size_t(i)]) {
                // The count is not cleared by the reset, so healthy actions stand at 1 after the
                // first frame and at 2 after the second.
                EXPECT_EQ(a.m_Ran.load(), frame + 1) << i;
                EXPECT_EQ(a.m_Result, i == 0 ? KVAPI_E_INTERNAL : KVAPI_OK) << i;
                continue;
            }
            ++dependants;
            EXPECT_EQ(a.m_Ran.load(), 0) << i;
            // Kinds 0, 1 and 10 upwards report an invalid buffer when skipped, the others an
            // internal error: action 24 has kind 10 and belongs to the first group.
            const bool bufCode = a.m_Kind <= 1 || a.m_Kind >= 10;
            EXPECT_EQ(a.m_Result, bufCode ? KVAPI_E_INVALID_BUF : KVAPI_E_INTERNAL) << i;
        }
        // Guards against a graph in which hardly anything depends on action 0, where the checks
        // above would prove little.
        EXPECT_GT(dependants, 10);
        EXPECT_EQ(actions[1]->m_Ran.load(), frame + 1);
    }
    Hlm1_0::ReleaseActionLists(lists);
}

TEST_F(ActionFixture, ActionWithoutEventFailsItsSetUpAndItsDependants)
{
    auto* lost = new ProbeAction(MxAction::kTf);
    // Removes the event to imitate a failed creation. The dependant has nothing to wait for and
    // must count this as a failed prerequisite instead of running.
    lost->m_pDone.reset();
    EXPECT_EQ(lost->AllocBuffer(Frame()), KVAPI_E_OUT_OF_RESOURCES);
    auto* next = new ProbeAction(MxAction::kTf);
    next->m_Prereqs.push_back(lost);
    EXPECT_EQ(next->AllocBuffer(Frame()), KVAPI_OK);
    std::vector<std::vector<MxAction*>> lists{{lost, next}};
    Hlm1_0::RunActionList(lists[0], Frame());
    EXPECT_EQ(next->m_Ran.load(), 0);
    EXPECT_EQ(next->m_Result, KVAPI_E_INTERNAL);
    EXPECT_TRUE(IsSet(*next));
    Hlm1_0::ReleaseActionLists(lists);
}

TEST_F(ActionFixture, InitFillsVideoOnceAndRefusesOtherKinds)
{
    KvMxVideoConfig video;
    video.m_Enable = true;
    video.m_PixelFormat = 0;  // UYVY 8-bit
    video.m_NumLines1 = 4;
    auto* buf = new MxDataBufVideo(1, nullptr, -1);
    ASSERT_EQ(buf->ConfigureFromRowConfig(video, KvMxVideoProps(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, 0)), KVAPI_OK);
    auto* init = new MxActionInit;
    init->SetBuffer(buf);
    MxReleaseRef(buf);
    ASSERT_EQ(init->AllocBuffer(Frame()), KVAPI_OK);
    // The null check lets a missing buffer fail in the assertion below and not crash here.
    uint8_t* pixels = init->m_pBuf != nullptr ? static_cast<MxDataBufVideo*>(init->m_pBuf)->m_pDesc->m_Planes[0].m_pBuf : nullptr;
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(init->Execute(Frame(), true), KVAPI_OK);
    EXPECT_TRUE(IsSet(*init));
    // Black in 8-bit UYVY: 0x80 for chroma comes first, then 0x10 for luma.
    EXPECT_EQ(pixels[0], 0x80);
    EXPECT_EQ(pixels[1], 0x10);
    // Later frames keep the first fill: the event stays set through a reset.
    pixels[1] = 0x55;
    init->Reset();
    EXPECT_TRUE(IsSet(*init));
    EXPECT_EQ(init->Execute(Frame(), true), KVAPI_OK);
    EXPECT_EQ(pixels[1], 0x55);
    // The earlier fill does not excuse a failed prerequisite: the result is still an error.
    EXPECT_EQ(init->Execute(Frame(), false), KVAPI_E_INTERNAL);
    init->Release();

    auto* audio = new MxActionInit;
    auto* abuf = new MxDataBufAudio;
    audio->SetBuffer(abuf);
    MxReleaseRef(abuf);
    EXPECT_EQ(audio->Execute(Frame(), true), KVAPI_E_INTERNAL);
    EXPECT_TRUE(IsSet(*audio));
    // A refused buffer must not count as filled, although the event is set to let dependants go
    // on.
    EXPECT_FALSE(audio->m_Done);
    audio->Release();
}

/// 10-bit words of a packed line, least or most significant bit first.
std::vector<uint32_t> UnpackWords(const uint8_t* p, int count, bool msbFirst)
{
    std::vector<uint32_t> out;
    // Each byte adds 8 bits and a word takes 10, so five bytes give four words and no more than 6
    // bits are left over after a word.
    uint64_t acc = 0;
    int bits = 0;
    while (int(out.size()) < count) {
        if (msbFirst) {
            acc = (acc << 8) | *p++;
            bits += 8;
            if (bits >= 10) {
                // Older bits stay above the new word and are masked off: 0xFF, 0xC0 gives 0xFFC0
                // >> 6 = 0x3FF with 6 bits still to use.
                bits -= 10;
                out.push_back(uint32_t(acc >> bits) & 0x3FF);
            }
        } else {
            acc |= uint64_t(*p++) << bits;
            bits += 8;
            if (bits >= 10) {
                out.push_back(uint32_t(acc & 0x3FF));
                acc >>= 10;
                bits -= 10;
            }
        }
    }
    return out;
}

TEST(MxBlankRawLines, TimingWordsLineNumbersAndPackings)
{
    const MxFramePropsSdi props(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    const int hanc = props.GetNumSymsHanc(false), video = props.GetNumSymsVideo2();
    // The 24 are 16 words ahead of the horizontal blanking (timing, line number and four zeros)
    // and 8 words of timing after it.
    const int words = 24 + hanc + video;
    // Room for two lines at two bytes a word plus a margin, filled with 0xEE so that a write
    // outside the expected range shows.
    std::vector<uint8_t> buf(size_t(words) * 2 * 2 + 64, 0xEE);

    // 8-bit: upper 8 bits of each word.
    ASSERT_EQ(Hlm1_0::WriteBlankRawLines(buf.data(), int32_t(buf.size()), -1, 1, 1, 0, hanc, video, props), KVAPI_OK);
    const uint8_t head8[] = {0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 6), std::vector<uint8_t>(head8, head8 + 6));
    EXPECT_EQ(buf[8], 0x204 >> 2);
    EXPECT_EQ(buf[16], 0x80);
    EXPECT_EQ(buf[17], 0x10);
    EXPECT_EQ(buf[size_t(words)], 0xEE);  // nothing past the line

    // 16-bit and both 10-bit packings give the same words for lines 1 and 1125.
    const struct { int format; int line; uint32_t ln0, ln1; } cases[] = {
        {2, 1, 0x204, 0x200}, {1, 1, 0x204, 0x200}, {3, 1, 0x204, 0x200},
        {2, 1125, 0x194, 0x220}, {1, 1125, 0x194, 0x220}, {3, 1125, 0x194, 0x220},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format * 10000 + c.line);
        std::fill(buf.begin(), buf.end(), 0xEE);
        ASSERT_EQ(Hlm1_0::WriteBlankRawLines(buf.data(), int32_t(buf.size()), -1, c.line, 1, c.format, hanc, video,
                                             props),
                  KVAPI_OK);
        std::vector<uint32_t> w;
        if (c.format == 2) {
            for (int i = 0; i < words; ++i)
                w.push_back(uint32_t(buf[size_t(2 * i)] | (buf[size_t(2 * i + 1)] << 8)));
        } else {
            w = UnpackWords(buf.data(), words, c.format == 3);
        }
        const uint32_t eav = uint32_t(props.GetXyzWord(c.line, true)), sav = uint32_t(props.GetXyzWord(c.line, false));
        // Timing and line number words appear twice in a row, once for each of the two interleaved
        // component streams.
        const std::vector<uint32_t> head{0x3FF, 0x3FF, 0, 0, 0, 0, eav, eav, c.ln0, c.ln0, c.ln1, c.ln1, 0, 0, 0, 0};
        EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 16), head);
        EXPECT_EQ(w[16], 0x200u);
        EXPECT_EQ(w[17], 0x040u);
        const std::vector<uint32_t> savWords{0x3FF, 0x3FF, 0, 0, 0, 0, sav, sav};
        EXPECT_EQ(std::vector<uint32_t>(w.begin() + 16 + hanc, w.begin() + 24 + hanc), savWords);
        EXPECT_EQ(w[size_t(words - 2)], 0x200u);
        EXPECT_EQ(w[size_t(words - 1)], 0x040u);
    }

    // Two lines with a stride, and a buffer that ends inside the second line.
    std::fill(buf.begin(), buf.end(), 0xEE);
    const int32_t stride = words + 8;
    // The size leaves 10 bytes for the second line. It is cut off there and the call still
    // succeeds; the 8 bytes between the lines stay untouched.
    ASSERT_EQ(Hlm1_0::WriteBlankRawLines(buf.data(), stride + 10, stride, 1, 2, 0, hanc, video, props), KVAPI_OK);
    EXPECT_EQ(buf[size_t(stride)], 0xFF);
    EXPECT_EQ(buf[size_t(stride + 10)], 0xEE);
    EXPECT_EQ(buf[size_t(words)], 0xEE);
}

TEST_F(ActionFixture, DmaTransfersByRecordKindAndDirection)
{
    KvMxVideoConfig video;
    video.m_Enable = true;
    video.m_PixelFormat = 0;
    video.m_NumLines1 = 2;
    auto* vbuf = new MxDataBufVideo(1, nullptr, -1);
    ASSERT_EQ(vbuf->ConfigureFromRowConfig(video, KvMxVideoProps(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, 0)), KVAPI_OK);

    auto* dma = new MxActionDma;
    dma->SetBuffer(vbuf);
    dma->SetTransferPars(new KvFrameBufTrParsVideo(1, 1, -1, 0));
    // The frame number is refused until the buffer has memory, so AllocBuffer has to come first.
    EXPECT_EQ(dma->SetFrameNumber(7), KVAPI_E_INVALID_BUF);  // no memory yet
    ASSERT_EQ(dma->AllocBuffer(Frame()), KVAPI_OK);
    EXPECT_EQ(dma->SetFrameNumber(7), KVAPI_OK);
    EXPECT_EQ(dma->m_pTrPars->m_Frame, 7);
    // RunDmaActions picks actions by this number: the call for link 0 leaves the channel alone,
    // the one for link 1 writes.
    dma->m_Link = 1;

    RecordingHdChannel out(true), in(false);
    std::vector<MxAction*> list{dma};
    EXPECT_EQ(Hlm1_0::RunDmaActions(list, out, 0), KVAPI_OK);  // not its link
    EXPECT_TRUE(out.m_Calls.empty());
    EXPECT_EQ(Hlm1_0::RunDmaActions(list, out, 1), KVAPI_OK);
    ASSERT_EQ(out.m_Calls.size(), 1u);
    EXPECT_EQ(out.m_Calls[0].m_Op, 10);
    EXPECT_EQ(out.m_Calls[0].m_Buffer, vbuf->m_pDesc->m_Planes[0].m_pBuf);
    EXPECT_EQ(out.m_Calls[0].m_Timeout, 200);
    in.m_Answer = KVAPI_E_TIMEOUT;
    dma->Reset();
    EXPECT_EQ(dma->Transfer(in, 0, true), KVAPI_E_TIMEOUT);
    EXPECT_EQ(in.m_Calls.back().m_Op, 0);
    EXPECT_TRUE(IsSet(*dma));
    dma->Reset();
    // With a failed prerequisite the channel is not touched, so the call count stays at 1, yet the
    // event is set.
    EXPECT_EQ(dma->Transfer(in, 0, false), KVAPI_E_INTERNAL);
    EXPECT_EQ(in.m_Calls.size(), 1u);
    EXPECT_TRUE(IsSet(*dma));
    MxReleaseRef(vbuf);
    dma->Release();

    // An audio buffer cannot be transferred.
    auto* abuf = new MxDataBufAudio;
    auto* adma = new MxActionDma;
    adma->SetBuffer(abuf);
    MxReleaseRef(abuf);
    adma->SetTransferPars(new KvFrameBufTrParsVideo(1, 1, -1, 0));
    EXPECT_EQ(adma->Transfer(out, 0, true), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(IsSet(*adma));
    adma->Release();

    // ANC reads report the symbols the channel delivered, rounded down to pairs.
    const MxFramePropsSdi hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    // The expected counts follow from the symbol size: 1500 bytes at 16 bits are 750 symbols, 1001
    // bytes at 10 bits are 800, and 7 bytes at 8 bits are 7, rounded down to 6. A failed read
    // counts as nothing delivered, whatever sizes the channel reported.
    const struct { int format; int32_t bytes0, bytes1; KVAPI_RESULT answer; int32_t wantSyms; } cases[] = {
        {128, 1000, 500, KVAPI_OK, 750},
        {64, 1001, 0, KVAPI_OK, 800},
        {32, 7, 0, KVAPI_OK, 6},
        {128, 1000, 0, KVAPI_E_TIMEOUT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + c.bytes0);
        auto* anc = new MxDataBufAnc;
        auto* pars = new KvFrameBufTrParsAnc2(4, 0, c.bytes1 > 0 ? 1 : 0);
        pars->Init(0, nullptr, 0, c.format, 9, 2);
        // Reads the transfer parameters before they are passed to the action, which takes them
        // over.
        ASSERT_EQ(anc->ConfigureFromTransferPars(*pars, hd, -1), KVAPI_OK);
        auto* ancDma = new MxActionDma;
        ancDma->SetBuffer(anc);
        ancDma->SetTransferPars(pars);
        ASSERT_EQ(ancDma->AllocBuffer(Frame()), KVAPI_OK);
        // A leftover count from an earlier frame, so the timeout case proves that a failed read
        // sets it back to 0.
        anc->SetUsedSymbols(3);
        RecordingHdChannel reader(false);
        reader.m_AncBytes[0] = c.bytes0;
        reader.m_AncBytes[1] = c.bytes1;
        reader.m_Answer = c.answer;
        EXPECT_EQ(ancDma->Transfer(reader, 0, true), c.answer);
        ASSERT_EQ(reader.m_Calls.size(), 1u);
        EXPECT_EQ(reader.m_Calls[0].m_Op, 1);
        EXPECT_EQ(anc->GetUsedSymbols(), c.wantSyms);
        MxReleaseRef(anc);
        ancDma->Release();
    }
}

} // namespace
} // namespace Kvapi::Test
