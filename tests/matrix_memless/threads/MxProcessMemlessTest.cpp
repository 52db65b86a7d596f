// The memoryless process over scripted stages: attaching, configuring, delays, start and
// stop, the master choice, and the timing of frames through its real threads.
#include <gtest/gtest.h>

#include <atomic>

#include "Matrix/MxProcessMemless.h"
#include "Matrix/MxRowConfig.h"
#include "MemlessFixture.h"
#include "ScriptedStages.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Drives a memoryless process by hand and checks what it does with each event. The tests attach
// scripted stages to rows, start the process, then play its reference clock and report frames as
// sent; a sent frame n asks for frame n + delay, which goes through the user callback to the
// output, or straight to it in fast recovery. This log is shared between the callback and the test
// thread, so its lists are read under the waiter's mutex. Tests settle the process before reading
// its state, and wait for the output or the log where a callback has to finish first.
struct CallbackLog
{
    ScriptWaiter waiter;
    std::vector<int64_t> frames;
    std::vector<int32_t> skipped;
    std::vector<size_t> earlier;  // earlier frames of row 0
    // While set, a callback that has entered stays parked, which keeps its phase busy for as long
    // as a test needs.
    std::atomic<bool> hold{false};
    // Counted before the hold, whereas the lists grow after it, so a test can tell that a callback
    // is running though it has recorded nothing yet.
    int entered = 0;
};

// Runs on the process's side, in three steps: count the entry, wait until no hold is set, then
// record the frame set. The wait sits between two separate updates so that the entry is visible to
// the test during the hold.
void RecordCallback(KvMxData* data, void* opaque)
{
    auto& log = *static_cast<CallbackLog*>(opaque);
    log.waiter.Update([&] { log.entered++; });
    log.waiter.WaitFor([&] { return !log.hold.load(); });
    log.waiter.Update([&] {
        log.frames.push_back(data->m_FrameNumber);
        log.skipped.push_back(data->m_NumSkipped);
        log.earlier.push_back(data->m_Rows.empty() ? 0 : data->m_Rows[0].m_PrevFrames.size());
    });
}

void NoopCallback(KvMxData*, void*) {}

// The history argument becomes the row's frame count, which sizes its cache and decides how many
// earlier frames a callback sees; 0 and values above the stage's bound are accepted here and
// refused by Start.
KvMxRowConfig VideoRow(int history = 1)
{
    KvMxRowConfig c;
    c.m_Enable = true;
    c.m_NumFrames = history;
    c.m_Video.m_Enable = true;
    c.m_Video.m_PixelFormat = 1;
    return c;
}

} // namespace

// Settings need an attached row, and a row takes both its directions before its configuration: row
// 3 gets input, output and then the configuration, while row 4 is configured after its input and
// can no longer get an output.
TEST_F(MemlessProcessTest, AttachConfigureAndDelays)
{
    ScriptedProcess p;
    EXPECT_EQ(p.SetRowConfig(3, VideoRow()), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(p.SetRowVidStd(3, KvVideoStandard{kVs1080i50, 0}), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(p.AttachRowToInput(3, Port()), KVAPI_OK);
    EXPECT_EQ(p.AttachRowToInput(3, Port()), KVAPI_E_ATTACHED);
    EXPECT_EQ(p.SetRowVidStd(3, KvVideoStandard{kVs1080i50, 0}), KVAPI_OK);  // input only: nothing to do
    ASSERT_EQ(p.AttachRowToOutput(3, Port(), 0), KVAPI_OK);
    EXPECT_EQ(p.SetRowConfig(3, VideoRow()), KVAPI_OK);
    EXPECT_EQ(p.AttachRowToInput(4, Port()), KVAPI_OK);
    EXPECT_EQ(p.SetRowConfig(4, VideoRow()), KVAPI_OK);
    EXPECT_EQ(p.AttachRowToOutput(4, Port(), 0), KVAPI_E_CONFIG);  // configured before attached
    EXPECT_EQ(p.GetNumInputs(), 2);
    EXPECT_EQ(p.GetNumOutputs(), 1);
    EXPECT_EQ(p.GetInputStageOfRow(4), p.m_Inputs[1]);
    EXPECT_EQ(p.GetOutputStageOfRow(4), nullptr);

    // Port data without a port counts as not attached, which is a different refusal from ports
    // that exist but have no video standard.
    MxPortData empty;
    EXPECT_EQ(p.AttachRowToInput(5, empty), KVAPI_E_NOT_ATTACHED);
    // The second port is a copy of the first, so both lack a standard and neither can supply one
    // for the row.
    MxPortData& twoUnset = Port(0, -1);
    twoUnset.m_Ports.push_back(twoUnset.m_Ports.front());
    EXPECT_EQ(p.AttachRowToOutput(5, twoUnset, 0), KVAPI_E_NO_VIDSTD);

    EXPECT_EQ(p.SetNumPhases(2), KVAPI_OK);
    int frames = 0;
    double budget = 0;
    // Two phases, an input and an output take one frame each, which makes 4; the variant with
    // margin adds one more.
    EXPECT_EQ(p.GetMinDelay(frames, budget), KVAPI_OK);
    EXPECT_EQ(frames, 4);
    EXPECT_EQ(budget, 2.0);
    EXPECT_EQ(p.GetMinDelayWithMargin(frames, budget), KVAPI_OK);
    EXPECT_EQ(frames, 5);
    // SetDelay refuses only what lies outside its own range. A delay of 3 with this set-up is
    // below the minimum of 4, yet it is Start that turns it down, as the start refusals below
    // show.
    EXPECT_EQ(p.SetDelay(1), KVAPI_E_INVALID_DELAY);
    EXPECT_EQ(p.SetDelay(9), KVAPI_E_INVALID_DELAY);
    EXPECT_EQ(p.Reserved6(), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(p.Reserved11(), KVAPI_E_NOT_IMPLEMENTED);

    for (int code : {50, 51, 55, 62, 66})
        EXPECT_EQ(p.GetNumPortsForVidStd(KvVideoStandard{code, 0}), 4) << code;
    for (int code : {56, 61, 67, 89})
        EXPECT_EQ(p.GetNumPortsForVidStd(KvVideoStandard{code, 0}), 1) << code;

    // The refused null callback takes no slot: 32 more fit after it, and the 33rd is turned away.
    EXPECT_EQ(p.AddCallback(nullptr, nullptr), KVAPI_E_INVALID_ARG);
    for (int k = 0; k < 32; k++)
        ASSERT_EQ(p.AddCallback(NoopCallback, nullptr), KVAPI_OK);
    EXPECT_EQ(p.AddCallback(NoopCallback, nullptr), KVAPI_E_OUT_OF_RESOURCES);

    // Reset drops attachments and callbacks and returns to one phase and a delay of -1, which
    // stands for a delay still to be chosen at the start. The freed callback slots can be used
    // again.
    EXPECT_EQ(p.Reset(), KVAPI_OK);
    EXPECT_EQ(p.GetNumInputs(), 0);
    EXPECT_EQ(p.m_NumPhases, 1);
    EXPECT_EQ(p.m_Delay, -1);
    EXPECT_EQ(p.GetUserProcess().GetNumCallbacks(), 0u);
    EXPECT_EQ(p.AddCallback(NoopCallback, nullptr), KVAPI_OK);
}

// Each case breaks one precondition of Start and expects its own code. The cases also fix the
// order of the checks: those on rows, history and delay have no callback either, but must report
// their own error first.
TEST_F(MemlessProcessTest, StartRefusalsLeaveTheProcessIdle)
{
    struct Case
    {
        const char* what;
        std::function<void(ScriptedProcess&)> arrange;
        KVAPI_RESULT expected;
    };
    const Case cases[] = {
        {"nothing attached", [](ScriptedProcess&) {}, KVAPI_E_NOT_ATTACHED},
        {"row not enabled",
         [this](ScriptedProcess& p) {
             p.AttachRowToInput(0, Port());
             p.SetRowConfig(0, KvMxRowConfig());
         },
         KVAPI_E_NOT_SUPPORTED},
        {"history depth 0",
         [this](ScriptedProcess& p) {
             p.AttachRowToInput(0, Port());
             p.SetRowConfig(0, VideoRow(0));
         },
         KVAPI_E_CONFIG},
        {"history depth above the bound",
         [this](ScriptedProcess& p) {
             p.AttachRowToInput(0, Port());
             p.SetRowConfig(0, VideoRow(MxRowStage::kMaxHistoryDepth + 1));
         },
         KVAPI_E_CONFIG},
        {"gap row",
         [this](ScriptedProcess& p) {
             // Row 0 is attached without a configuration below a configured row 1, and that is the
             // gap. An unconfigured row above the configured ones is tolerated, as row 3 is in the
             // next test.
             p.AttachRowToInput(0, Port());
             p.AttachRowToInput(1, Port());
             p.SetRowConfig(1, VideoRow());
         },
         KVAPI_E_CONFIG},
        {"delay below the minimum",
         [this](ScriptedProcess& p) {
             p.AttachRowToInput(0, Port());
             p.AttachRowToOutput(0, Port(), 0);
             p.SetRowConfig(0, VideoRow());
             p.SetNumPhases(2);
             // The result is not looked at here. Were the 3 not stored, Start would choose a delay
             // itself and then complain about the missing callback.
             p.SetDelay(3);
         },
         KVAPI_E_INVALID_DELAY},
        {"no callback",
         [this](ScriptedProcess& p) {
             p.AttachRowToInput(0, Port());
             p.SetRowConfig(0, VideoRow());
         },
         KVAPI_E_NOT_INITIALIZED},
        {"stage set-up fails",
         [this](ScriptedProcess& p) {
             p.AttachRowToInput(0, Port());
             p.SetRowConfig(0, VideoRow());
             // Stage set-up comes after the callback check, so this case needs a callback to get
             // as far as the scripted failure.
             p.AddCallback(NoopCallback, nullptr);
             p.m_Inputs[0]->m_SetupResult = KVAPI_E_DEVICE;
         },
         KVAPI_E_DEVICE},
    };
    for (const Case& c : cases) {
        // A fresh process for each case, so that no setting of an earlier one can hide or cause a
        // refusal.
        ScriptedProcess p;
        c.arrange(p);
        EXPECT_EQ(p.Start(), c.expected) << c.what;
        EXPECT_FALSE(p.IsStarted()) << c.what;
        EXPECT_EQ(p.m_State, MxProcess::kIdle) << c.what;
        EXPECT_FALSE(p.IsRunning()) << c.what;
    }
}

// A start that fails halfway has to undo the stages it already started, or the second attempt on
// the same process would not succeed. The rest checks what a successful start derives from the
// attachments.
TEST_F(MemlessProcessTest, StartAfterAFailedStartAndMasterChoice)
{
    ScriptedProcess p;
    // The input has the largest port value of all, 7 against 3, so the master check fails if
    // inputs compete with outputs.
    ASSERT_EQ(p.AttachRowToInput(0, Port(7)), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToOutput(0, Port(0), 0), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToOutput(1, Port(3), 0), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToOutput(2, Port(3), 0), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToInput(3, Port(1)), KVAPI_OK);  // attached, never configured
    for (int r = 0; r < 3; r++)
        ASSERT_EQ(p.SetRowConfig(r, VideoRow(r == 0 ? 4 : 1)), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(NoopCallback, nullptr), KVAPI_OK);
    ASSERT_EQ(p.SetNumPhases(2), KVAPI_OK);

    // Output 1 refuses only when it is started, later than the set-up failure of the previous
    // test.
    p.m_Outputs[1]->m_StartResult = KVAPI_E_DEVICE;
    EXPECT_EQ(p.Start(), KVAPI_E_DEVICE);
    EXPECT_EQ(p.m_State, MxProcess::kIdle);
    EXPECT_FALSE(p.IsStarted());
    p.m_Outputs[1]->m_StartResult = KVAPI_OK;
    ASSERT_EQ(p.Start(), KVAPI_OK);
    EXPECT_TRUE(p.IsStarted());
    EXPECT_TRUE(p.IsRunning());
    EXPECT_EQ(p.Start(), KVAPI_E_STARTED);

    // Row 3 is attached but has no configuration, so the count ends at 3 and the row gets neither
    // row info nor a cache below.
    EXPECT_EQ(p.m_NumRows, 3);
    EXPECT_EQ(p.m_Delay, 5);  // 2 phases + input + output, plus one
    // The margin counts the two phases and the output, without the input and the extra frame that
    // the delay includes.
    EXPECT_EQ(p.m_CallbackMargin, 3);
    // Outputs decide; the first of the largest value wins.
    EXPECT_EQ(p.m_MasterOutput, 1);
    EXPECT_EQ(p.m_MasterInput, -1);
    EXPECT_TRUE(p.m_Outputs[1]->IsMaster());
    EXPECT_FALSE(p.m_Outputs[2]->IsMaster());
    EXPECT_FALSE(p.m_Inputs[0]->IsMaster());
    EXPECT_EQ(p.m_Outputs[0]->m_Delay, 5);
    EXPECT_EQ(p.m_Inputs[0]->m_Configured, std::make_pair(3, 1));
    EXPECT_EQ(p.m_Options.m_NumWorkers, 1);
    // Pools: 2 x delay + history + 3 normal, delay + 2 reserve for a row with an output.
    EXPECT_EQ(p.m_Rows[0].m_Cache.GetNumTotal(), 2 * 5 + 4 + 3 + 5 + 2);
    // The total includes the reserve: 14 normal and 7 reserve frames make 21 here, and 24 for row
    // 0 with its history of 4.
    EXPECT_EQ(p.m_Rows[1].m_Cache.GetNumTotal(), 2 * 5 + 1 + 3 + 5 + 2);
    EXPECT_EQ(p.GetRowInfo(3), nullptr);
    EXPECT_EQ(p.GetFrameFromCache(3, 0, false), nullptr);
    EXPECT_EQ(p.m_UserProcess.GetPhases().size(), 2u);

    EXPECT_EQ(p.Stop(), KVAPI_OK);
    EXPECT_FALSE(p.IsStarted());
    EXPECT_EQ(p.m_State, MxProcess::kIdle);
    EXPECT_EQ(p.m_Outputs[0]->m_State, 0);
    EXPECT_FALSE(p.m_Outputs[0]->IsRunning());
    ASSERT_EQ(p.Start(), KVAPI_OK);  // settings and attachments survive
    EXPECT_EQ(p.Stop(), KVAPI_OK);

    // Inputs only: the input with the largest value is the master.
    ScriptedProcess q;
    ASSERT_EQ(q.AttachRowToInput(0, Port(2)), KVAPI_OK);
    ASSERT_EQ(q.AttachRowToInput(1, Port(5)), KVAPI_OK);
    ASSERT_EQ(q.SetRowConfig(0, VideoRow()), KVAPI_OK);
    ASSERT_EQ(q.SetRowConfig(1, VideoRow()), KVAPI_OK);
    // Called directly, without a start, since the choice needs only attached and configured rows.
    ASSERT_EQ(q.SelectMasterPorts(), KVAPI_OK);
    EXPECT_EQ(q.m_MasterInput, 1);
    EXPECT_EQ(q.m_Inputs[0]->GetMaxPortValue(), 2);
}

namespace {

/// A started process of one output-only row (and optionally an input-only row 1).
struct TimedProcess
{
    // Uses EXPECT throughout because the fatal ASSERT macros return from the function and cannot
    // be used in a constructor. A delay of zero or less is not set, which leaves the choice to
    // Start: one phase and one output give 3, and an input row makes it 4.
    TimedProcess(MemlessProcessTest& t, MxPortData& outPort, int phases, int delay, int history,
                 MxPortData* inPort = nullptr)
    {
        EXPECT_EQ(p.AttachRowToOutput(0, outPort, 0), KVAPI_OK);
        EXPECT_EQ(p.SetRowConfig(0, VideoRow(history)), KVAPI_OK);
        if (inPort != nullptr) {
            EXPECT_EQ(p.AttachRowToInput(1, *inPort), KVAPI_OK);
            EXPECT_EQ(p.SetRowConfig(1, VideoRow(history)), KVAPI_OK);
        }
        EXPECT_EQ(p.AddCallback(RecordCallback, &log), KVAPI_OK);
        EXPECT_EQ(p.SetNumPhases(phases), KVAPI_OK);
        if (delay > 0) {
            EXPECT_EQ(p.SetDelay(delay), KVAPI_OK);
        }
        EXPECT_EQ(p.Start(), KVAPI_OK);
        (void)t;
    }
    ScriptedPostProcess& Out() { return *p.m_Outputs[0]; }
    // Moves the reference and lets the process settle, so that the next line sees the effect. A
    // callback for frame n becomes due once the reference plus the delay reaches n.
    void Clock(int64_t r)
    {
        p.PostHlmClock(r, SecNsTime());
        p.Settle();
    }
    // Returns a copy, because callbacks may append to the list as soon as the lock is gone.
    std::vector<int64_t> CalledBack()
    {
        std::lock_guard<std::mutex> lock(log.waiter.m_Mutex);
        return log.frames;
    }

    // Declared before the process so that it is destroyed after it: callbacks write to the log for
    // as long as the process lives.
    CallbackLog log;
    ScriptedProcess p;
};

} // namespace

// Plays five frame times with a delay of 3: a sent frame n queues n + 3, and the reference
// reaching n makes its callback due. Sent 101 thus gives 104, which still waits at reference 100
// because 100 + 3 is 103.
TEST_F(MemlessProcessTest, NormalFrameTime)
{
    TimedProcess t(*this, Port(), 1, -1, 4);
    ASSERT_EQ(t.p.m_Delay, 3);
    ASSERT_EQ(t.p.m_CallbackMargin, 2);
    const uint64_t period = t.Out().GetVidStdProps().GetFrameProps().GetFramePeriod();
    t.Clock(100);
    // The stamp ties frame 102 to 5 s, so frame 104, two frames on, is due for presentation at 5 s
    // plus two periods.
    MxFrameStamp stamp;
    stamp.m_Valid = true;
    stamp.m_Frame = 102;
    stamp.m_Time.FromNs(5000000000);
    t.Out().SendFresh(t.p, 101, stamp);  // frame 104 waits for its callback
    t.p.Settle();
    EXPECT_TRUE(t.CalledBack().empty());
    EXPECT_EQ(t.p.m_CallbackQueues[0].size(), 1u);
    t.Clock(101);  // now due
    ASSERT_TRUE(t.Out().WaitReceived(1));

    stamp.m_Frame = 93;  // 12 frames before 105: too far to count on
    t.Out().SendFresh(t.p, 102, stamp);
    t.Clock(102);
    ASSERT_TRUE(t.Out().WaitReceived(2));
    for (int64_t n = 103; n <= 105; n++) {
        // The first frame the output received was 104, so 103 still has to be a fresh one; from
        // 104 on it can return its own.
        if (n == 103)
            t.Out().SendFresh(t.p, n);
        else
            t.Out().Send(t.p, n);  // the frames it was given

        t.Clock(n);
        // One frame set per frame time: reference 103 completes the third, 105 the fifth.
        ASSERT_TRUE(t.Out().WaitReceived(size_t(n - 100)));
    }
    const std::vector<ScriptedOutFrame> out = t.Out().Received();
    ASSERT_EQ(out.size(), 5u);
    for (size_t k = 0; k < out.size(); k++) {
        EXPECT_EQ(out[k].m_Number, int64_t(104 + k));
        EXPECT_EQ(out[k].m_PoolKind, MxFrame::kNormalPool);
        EXPECT_TRUE(out[k].m_CalledBack);
    }
    EXPECT_TRUE(out[0].m_HasPresentationTime);
    EXPECT_EQ(out[0].m_PresentationNs, 5000000000u + 2 * period);
    EXPECT_FALSE(out[1].m_HasPresentationTime);

    std::lock_guard<std::mutex> lock(t.log.waiter.m_Mutex);
    EXPECT_EQ(t.log.frames, (std::vector<int64_t>{104, 105, 106, 107, 108}));
    // The first frame set counts every frame number before it as skipped.
    EXPECT_EQ(t.log.skipped, (std::vector<int32_t>{104, 0, 0, 0, 0}));
    // History depth 4: at most two earlier frames, newest first.
    EXPECT_EQ(t.log.earlier, (std::vector<size_t>{0, 1, 2, 2, 2}));
}

// The history keeps depth - 1 frames, but the callback gets at most depth - 2 of them. Depth 2
// therefore holds one frame and still shows none.
TEST_F(MemlessProcessTest, HistoryDepthsOneAndTwoGiveNoEarlierFrames)
{
    for (int depth : {1, 2}) {
        TimedProcess t(*this, Port(), 1, -1, depth);
        t.Clock(100);
        for (int64_t n = 101; n <= 103; n++) {
            t.Out().SendFresh(t.p, n);
            t.Clock(n);
        }
        ASSERT_TRUE(t.Out().WaitReceived(3));
        std::lock_guard<std::mutex> lock(t.log.waiter.m_Mutex);
        EXPECT_EQ(t.log.earlier, (std::vector<size_t>{0, 0, 0})) << depth;
        EXPECT_EQ(t.p.m_Histories[0].size(), size_t(depth - 1));
    }
}

// Three causes lead to fast recovery: a sent frame too close to the reference, an inserted frame
// whatever its number, and a callback still running. At reference 100 with margin 3, a fresh 101
// is late and 102 is not; NormalFrameTime, with margin 2, accepts 101 at the same reference.
TEST_F(MemlessProcessTest, LateSentFramesStartFastRecovery)
{
    // 2 phases and an output: the margin is 3.
    struct Case
    {
        int64_t sent;
        // An inserted frame is reported through Send while the output has received nothing it
        // could send, so it comes from the reserve.
        bool inserted, busyPhase;
        int32_t expected;
    };
    const Case cases[] = {
        {101, false, false, MxProcess::kFrEntered},
        {102, false, false, MxProcess::kFrOff},
        {102, true, false, MxProcess::kFrEntered},
        {105, false, true, MxProcess::kFrEntered},
    };
    for (const Case& c : cases) {
        TimedProcess t(*this, Port(), 2, -1, 1);
        ASSERT_EQ(t.p.m_CallbackMargin, 3);
        if (c.busyPhase) {
            // A callback still runs for frame 101 when frame 105 is reported sent.
            t.log.hold = true;
            // Frame 96 at reference 94 keeps the same distance as 102 at 100, so it is not late
            // itself and reaches its callback, which then parks.
            t.Clock(94);
            t.Out().SendFresh(t.p, 96);
            t.Clock(96);
            // Wait for the callback to be inside before moving on; otherwise the phase might not
            // be busy yet when 105 is reported.
            ASSERT_TRUE(t.log.waiter.WaitFor([&] { return t.log.entered == 1; }));
        }
        t.Clock(100);
        if (c.inserted)
            t.Out().Send(t.p, c.sent);
        else
            t.Out().SendFresh(t.p, c.sent);
        t.p.Settle();
        EXPECT_EQ(t.p.m_FastRecovery, c.expected) << c.sent;
        // The hold ends through the waiter, which lets the parked callback return before the
        // process is torn down at the end of the loop body.
        t.log.waiter.Update([&] { t.log.hold = false; });
    }
}

// Follows one recovery with a delay of 3. Late frame 50 sends 51 to 53 straight to the output, and
// the stay lasts until 53 has been sent. Sent 51 and 52 still yield 54 and 55 directly; sent 53
// schedules the exit at 56, and recovery is off once 56 itself has been sent.
TEST_F(MemlessProcessTest, FastRecoveryEntryStayExitAndLeaving)
{
    TimedProcess t(*this, Port(), 1, 3, 1);
    t.Clock(53);
    t.Out().Send(t.p, 50);  // from the reserve, inserted: late
    ASSERT_TRUE(t.Out().WaitReceived(3));
    t.p.Settle();
    EXPECT_EQ(t.p.m_FastRecovery, MxProcess::kFrEntered);
    EXPECT_EQ(t.p.m_MinStayUntil, 53);
    t.Out().Send(t.p, 51);
    t.Out().Send(t.p, 52);
    ASSERT_TRUE(t.Out().WaitReceived(5));
    t.p.Settle();
    EXPECT_EQ(t.p.m_FastRecovery, MxProcess::kFrEntered);
    t.Out().Send(t.p, 53);  // stay over, no phase busy: exit at 56, frame 56 to its callback
    // Frame 56 is due at once, since the reference 53 plus 3 reaches it, and so it is the first to
    // pass through the callback.
    ASSERT_TRUE(t.Out().WaitReceived(6));
    t.p.Settle();
    EXPECT_EQ(t.p.m_FastRecovery, MxProcess::kFrExitScheduled);
    EXPECT_EQ(t.p.m_ExitFrame, 56);
    t.Out().Send(t.p, 54);
    t.Out().Send(t.p, 55);
    t.p.Settle();
    EXPECT_EQ(t.p.m_FastRecovery, MxProcess::kFrExitScheduled);
    t.Out().Send(t.p, 56);
    t.p.Settle();
    EXPECT_EQ(t.p.m_FastRecovery, MxProcess::kFrOff);
    EXPECT_EQ(t.p.m_ExitFrame, INT64_MAX);
    // Frame 57 was queued when 54 was sent, but its callback has to wait for reference 54.
    t.Clock(54);
    ASSERT_TRUE(t.Out().WaitReceived(7));

    const std::vector<ScriptedOutFrame> out = t.Out().Received();
    ASSERT_EQ(out.size(), 7u);
    const int64_t numbers[] = {51, 52, 53, 54, 55, 56, 57};
    for (size_t k = 0; k < out.size(); k++) {
        EXPECT_EQ(out[k].m_Number, numbers[k]) << k;
        const bool straight = k < 5;  // the reserve, bypassing the callbacks
        // The pool tells the two routes apart: frames 51 to 55 come from the reserve, 56 and 57
        // from the normal pool.
        EXPECT_EQ(out[k].m_PoolKind, straight ? MxFrame::kReservePool : MxFrame::kNormalPool) << k;
        EXPECT_EQ(out[k].m_CalledBack, !straight) << k;
    }
    std::lock_guard<std::mutex> lock(t.log.waiter.m_Mutex);
    EXPECT_EQ(t.log.frames, (std::vector<int64_t>{56, 57}));
    EXPECT_EQ(t.log.skipped, (std::vector<int32_t>{56, 0}));
}

// An input row's frame of a number is the one its input stage fills: taken from the cache
// when fast recovery ends, before it arrived, it would reach the callback as a whole frame
// holding an earlier frame's data.
TEST_F(MemlessProcessTest, FastRecoveryLeavesTheInputRowsFramesToTheirInput)
{
    // The input row adds a frame to the delay, making d = 4. Sent 50 is late at reference 54, sent
    // 54 schedules the exit, and u = 58 is the first frame meant for a callback.
    TimedProcess t(*this, Port(), 1, -1, 1, &Port());
    const int64_t d = t.p.m_Delay;
    t.Clock(50 + d);
    t.Out().Send(t.p, 50);  // inserted: late
    ASSERT_TRUE(t.Out().WaitReceived(size_t(d)));
    t.p.Settle();
    ASSERT_EQ(t.p.m_FastRecovery, MxProcess::kFrEntered);
    for (int64_t n = 51; n <= 50 + d; n++)
        t.Out().Send(t.p, n);
    t.p.Settle();
    ASSERT_EQ(t.p.m_FastRecovery, MxProcess::kFrExitScheduled);
    const int64_t u = 50 + 2 * d;
    // Row 0 has its frame 58 queued while row 1 has none, so the set is incomplete and no callback
    // may run.
    ASSERT_EQ(t.p.m_CallbackQueues[0].size(), 1u);
    EXPECT_EQ(t.p.m_CallbackQueues[0].front()->m_FrameNumber, u);
    EXPECT_TRUE(t.p.m_CallbackQueues[1].empty());
    EXPECT_TRUE(t.CalledBack().empty());

    IMxFrame* in = t.p.GetFrameFromCache(1, u, false);
    ASSERT_NE(in, nullptr);
    t.p.PostInputFrame(1, in);
    // The test gives up its own reference; the posted frame is kept alive by the process until the
    // callback is through with it.
    in->Release();
    t.Out().Send(t.p, 51 + d);  // the next step dispatches the pair
    ASSERT_TRUE(t.log.waiter.WaitFor([&] { return t.log.frames.size() == 1; }));
    EXPECT_EQ(t.CalledBack(), (std::vector<int64_t>{u}));
}

// A frame set needs a frame from every row, so the silent input row holds back 105 and 106
// although both are due at reference 104. Old heads are dropped rather than kept waiting, which
// lets the rows meet again at a later number.
TEST_F(MemlessProcessTest, AnInputThatDeliversNothingBlocksAndOldFramesArePruned)
{
    TimedProcess t(*this, Port(), 1, -1, 1, &Port());
    ASSERT_EQ(t.p.m_Delay, 4);
    t.Clock(100);
    t.Out().SendFresh(t.p, 101);  // 105
    t.Out().SendFresh(t.p, 102);  // 106
    t.Clock(104);
    t.p.Settle();
    EXPECT_EQ(t.p.m_CallbackQueues[0].size(), 2u);  // row 1 has nothing: no frame set
    t.Out().SendFresh(t.p, 105);  // 109 queued; the head 105 is below 104 + 2
    t.p.Settle();
    ASSERT_EQ(t.p.m_CallbackQueues[0].size(), 2u);
    EXPECT_EQ(t.p.m_CallbackQueues[0].front()->m_FrameNumber, 106);

    // Completes the set for 106, the oldest number left in row 0. Frame 109 stays queued, as the
    // reference only reaches 108.
    IMxFrame* in = t.p.GetFrameFromCache(1, 106, false);
    ASSERT_NE(in, nullptr);
    t.p.PostInputFrame(1, in);
    in->Release();
    ASSERT_TRUE(t.Out().WaitReceived(1));
    EXPECT_EQ(t.Out().Received()[0].m_Number, 106);
    t.p.Settle();
    // The input row's frame went back to its cache: that row has no output.
    EXPECT_EQ(t.p.m_Rows[1].m_Cache.GetNumCached(), t.p.m_Rows[1].m_Cache.GetNumTotal());

    // A resync drops what is queued.
    t.p.PostRowResync(0, 0);
    t.p.Settle();
    EXPECT_TRUE(t.p.m_CallbackQueues[0].empty());
}

// Posts events that match no running work: a finished callback with no phase busy, phases and rows
// that do not exist, a sent event without a frame. None may trigger fast recovery or stop the
// loop.
TEST_F(MemlessProcessTest, StrayEventsDoNotStallTheLoop)
{
    TimedProcess t(*this, Port(), 1, -1, 1);
    t.Clock(100);
    t.p.PostCallbackDone(0);  // no phase is busy
    t.p.PostCallbackDone(7);
    t.p.PostRowResync(12, 0);
    t.p.PostFrameSent(9, nullptr, MxFrameStamp());
    IMxFrame* stray = t.p.GetFrameFromCache(0, 50, false);
    ASSERT_NE(stray, nullptr);
    t.p.PostFrameSent(9, stray, MxFrameStamp());  // a row the process does not have
    stray->Release();
    // More events than the queue holds: the eldest go, the loop goes on.
    for (int k = 0; k < 500; k++)
        t.p.PostHlmClock(100, SecNsTime());
    t.p.Settle();
    EXPECT_EQ(t.p.m_FastRecovery, MxProcess::kFrOff);
    // An ordinary frame time afterwards shows that the loop still works: sent 101 comes out as
    // 104.
    t.Out().SendFresh(t.p, 101);
    t.Clock(101);
    ASSERT_TRUE(t.Out().WaitReceived(1));
    EXPECT_EQ(t.Out().Received()[0].m_Number, 104);
}
