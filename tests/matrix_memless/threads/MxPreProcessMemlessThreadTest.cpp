// The memoryless input stage against its events and the process's reference, over real
// threads: faults of the source, and an input beside a scripted master output.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Matrix/MxFrame.h"
#include "RxSourceFixture.h"
#include "ScriptedStages.h"

namespace Kvapi::Test {
namespace {

// 625 lines: a sanitized build converts each frame within its period, which these cases
// need. A stage behind its events reads the lines of later frames at an earlier frame's
// event, and a fault then lands on whichever frame is in progress, or on none when the
// frames it ran ahead with have taken every frame of the cache.
class MxPreProcessMemlessSdTest : public MxPreProcessMemlessTest
{
protected:
    void SetUp() override { Use(89); }
};

// Each fault hands one frame over with its status and no parts; the stage then finds the
// frames again and they arrive converted.
TEST_F(MxPreProcessMemlessSdTest, FaultsOfTheSourceGiveTheirStatusAndTheStageRecovers)
{
    using Tweak = std::function<bool(uint64_t, KvSim::SimRxFrame&)>;
    const struct
    {
        const char* what;
        Tweak tweak;
        int32_t status;
    } cases[] = {
        {"a bad marker", [](uint64_t i, KvSim::SimRxFrame& f) {
             if (i == 3)
                 f.m_header[0] ^= 0xFF;
             return true;
         }, KV_FRMSTATUS_LATE},
        {"a header out of sequence", [](uint64_t i, KvSim::SimRxFrame& f) {
             if (i == 3) {
                 f.m_counter = 103;
                 f.m_header[6] ^= 0x40;
             }
             return true;
         }, KV_FRMSTATUS_LATE},
        {"silence for 160 ms", [](uint64_t i, KvSim::SimRxFrame&) { return i < 3 || i > 6; }, KV_FRMSTATUS_LATE},
        {"no signal", [](uint64_t i, KvSim::SimRxFrame& f) {
             if (i == 3)
                 f.m_events = {{0, false}};
             return true;
         }, KV_FRMSTATUS_NO_SIGNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(m_Log.m_Mutex);
            m_Log.m_Frames.clear();
        }
        StartSource(100, c.tweak);
        StartProcess();
        ASSERT_TRUE(m_Log.WaitFor(14, std::chrono::seconds(30)));
        // Converted frames again at the end (a loaded machine may hand a few more over late).
        const bool recovered = m_Log.WaitForConvertedAmongLast(4, std::chrono::seconds(30));
        m_Process->Stop();
        m_Rx->StopFrames();
        std::lock_guard lock(m_Log.m_Mutex);
        // The stage hands the faulty frame over with its status; whether the process still
        // calls back with it depends on how late it is, so the stage's count tells.
        EXPECT_EQ(Stage() != nullptr ? Stage()->GetNumFramesHandedOver(c.status) > 0 : false, true);
        if (c.status == KV_FRMSTATUS_OK) {
            // Re-based: the numbers of the converted frames go on rising through the restart.
            int64_t lastOk = INT64_MIN;
            for (const RxSeenFrame& f : m_Log.m_Frames) {
                if (f.m_VideoOk) {
                    EXPECT_GE(f.m_Number, lastOk);
                    lastOk = f.m_Number;
                }
            }
        } else {
            for (const RxSeenFrame& f : m_Log.m_Frames)
                EXPECT_TRUE(f.m_Status == KV_FRMSTATUS_OK || f.m_Status == c.status || f.m_Status == KV_FRMSTATUS_LATE)
                    << f.m_Status;  // the resynchronisation hands the frame in progress over late
        }
        EXPECT_TRUE(recovered);  // converted frames again at the end
        EXPECT_EQ(m_Rx->Violations(), 0u);
        m_Process.reset();
    }
}


// An output that keeps nothing of what its callbacks give it: the test reports its frames.
class DiscardingPostProcess : public ScriptedPostProcess
{
public:
    using ScriptedPostProcess::ScriptedPostProcess;
    void OutputFrame(IMxFrame* frame) override { frame->Release(); }
};

// The memoryless process with the real input stage and a scripted master output, whose
// reference clock and sent frames the test plays.
class ScriptedOutputProcess : public MxProcessMemless
{
public:
    ~ScriptedOutputProcess() override
    {
        StopThreads();
        Unprepare();
    }
    std::unique_ptr<MxPostProcess> CreatePostProcess() override
    {
        auto stage = std::make_unique<DiscardingPostProcess>(this);
        m_Output = stage.get();
        return stage;
    }
    DiscardingPostProcess* m_Output = nullptr;
};

struct RowOneLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    struct Seen
    {
        int64_t m_Set;    // the frame set's number
        int64_t m_Frame;  // the input row's frame
        int32_t m_Status;
    };
    std::vector<Seen> m_Seen;
};

void RowOneCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<RowOneLog*>(opaque);
    if (data->m_Rows.size() < 2 || data->m_Rows[1].m_pFrame == nullptr)
        return;
    const auto* in = static_cast<const IMxFrame*>(data->m_Rows[1].m_pFrame);
    std::lock_guard lock(log->m_Mutex);
    log->m_Seen.push_back({data->m_FrameNumber, in->m_FrameNumber, in->m_Status});
    log->m_Cv.notify_all();
}

// An input beside a master output numbers its frames after the reference: one whose source
// starts after the output, or that sees the reference jump (a re-primed output restarts
// delay + 1 frames on), must not stay behind with every frame too old for its callback.
TEST_F(MxPreProcessMemlessSdTest, AnInputBesideAnOutputFollowsTheReference)
{
    const struct
    {
        const char* what;
        int sourceFrom;  // the frame time of the source's first frame
        int jumpAt;      // the frame time from which the reference runs `jump` frames on
        int jump;
    } cases[] = {
        {"a source that starts after the output", 8, -1, 0},
        {"a reference that jumps on", 0, 12, 5},
    };
    constexpr int kFrameTimes = 32;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RowOneLog log;
        m_Rx->AwaitFrames();  // as a cabled receiver: no made-up status while nothing comes
        auto process = std::make_unique<ScriptedOutputProcess>();
        MxPortData out = Port(), in = Port();
        ASSERT_EQ(process->AttachRowToOutput(0, out, 0), KVAPI_OK);
        ASSERT_EQ(process->AttachRowToInput(1, in), KVAPI_OK);
        ASSERT_EQ(process->SetRowConfig(0, MemlessRow(UYVY422_8B)), KVAPI_OK);
        ASSERT_EQ(process->SetRowConfig(1, MemlessRow(UYVY422_8B)), KVAPI_OK);
        ASSERT_EQ(process->AddCallback(RowOneCallback, &log), KVAPI_OK);
        ASSERT_EQ(process->Start(), KVAPI_OK);
        const int delay = process->m_Delay;
        ASSERT_EQ(delay, 4);
        for (int i = 0; i < 200 && m_Rx->Mode() != kE2eRxRun; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(m_Rx->Mode(), kE2eRxRun);
        // The output's prime: reference -delay - 1, frames -delay .. -1 committed.
        process->PostHlmClock(-delay - 1, SecNsTime());
        for (int64_t n = -delay; n < 0; ++n)
            process->m_Output->SendFresh(*process, n);
        int64_t firstDue = INT64_MAX;  // the first frame set after the disturbance
        for (int t = 0; t < kFrameTimes; ++t) {
            const int64_t ref = t - delay + (c.jumpAt >= 0 && t >= c.jumpAt ? c.jump : 0);
            if (t == std::max(c.sourceFrom, c.jumpAt))
                firstDue = ref + delay;
            process->PostHlmClock(ref, SecNsTime());
            process->m_Output->SendFresh(*process, ref + delay);
            if (t >= c.sourceFrom) {
                const auto h = KvWire::MakeMxRxFrameHeader(false, uint16_t(300 + t), uint64_t(t) * m_PeriodNs);
                m_Rx->ReceiveCabledFrame(reinterpret_cast<const uint8_t*>(&h), sizeof h, m_SharedLines->data(),
                                         m_SharedLines->size());
            }
            std::this_thread::sleep_for(std::chrono::nanoseconds(m_PeriodNs));
        }
        auto okAfter = [&] {
            return std::count_if(log.m_Seen.begin(), log.m_Seen.end(), [&](const RowOneLog::Seen& s) {
                return s.m_Set >= firstDue && s.m_Status == KV_FRMSTATUS_OK;
            });
        };
        {
            std::unique_lock lock(log.m_Mutex);
            log.m_Cv.wait_for(lock, std::chrono::seconds(5), [&] { return okAfter() >= 8; });
        }
        process->Stop();
        m_Rx->StopFrames();
        std::lock_guard lock(log.m_Mutex);
        // Of the 20 or so frame sets after it, a loaded machine may make a few late.
        EXPECT_GE(okAfter(), 8) << log.m_Seen.size() << " frame sets, the first due " << firstDue;
        int64_t previous = INT64_MIN;
        for (const RowOneLog::Seen& s : log.m_Seen) {
            if (s.m_Status != KV_FRMSTATUS_OK)
                continue;
            EXPECT_GT(s.m_Frame, previous) << "frame set " << s.m_Set;
            previous = s.m_Frame;
        }
    }
}


} // namespace
} // namespace Kvapi::Test
