// The control state driven with scripted messages and fake sides: no threads, no real
// time; the reference clock is a number the test sets.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "Matrix/MxControlCore.h"
#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi::Test {
namespace {

using Hlm1_0::MxControlCore;
using Hlm1_0::MxControlMsg;
using Hlm1_0::MxControlPlan;
using Hlm1_0::MxFrameCollection;
using Hlm1_0::MxFrameImpl;
using Hlm1_0::MxInputEntry;

constexpr int64_t kCtlPeriod = 1080000;

class CtlSides : public Hlm1_0::IMxControlSides, public Hlm1_0::IMxCollectionOwner
{
public:
    explicit CtlSides(const MxControlPlan& plan)
        : m_Plan(plan), m_Config(KvMxRowConfig(), MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1))
    {
    }
    ~CtlSides() override = default;

    int64_t GetRefClock() override { return m_Now; }
    int64_t ReadInputClock(int) override
    {
        ++m_InputClockReads;
        return m_Now - m_Offset;
    }
    void InputSetNextFrame(int input, int buf) override { m_NextCapture[input].push_back(buf); }
    int64_t InputFrameCounter(int) override { return m_Counter; }
    void InputStartTransfer(int input, int buf, MxFrameImpl& f) override
    {
        m_InTransfers.push_back({input, buf, f.m_FrameNumber});
        m_ReadsWhileCapturing += buf == m_Capturing ? 1 : 0;
    }
    void InputStartDecode(int input, MxFrameImpl& f) override { m_Decodes.push_back({input, -1, f.m_FrameNumber}); }
    void StartEncode(int k, MxFrameImpl& f) override { m_Encodes.push_back({k, -1, f.m_FrameNumber}); }
    void OutputStartTransfer(int j, int buf, MxFrameImpl& f) override
    {
        m_OutTransfers.push_back({j, buf, f.m_FrameNumber});
    }
    void OutputSetNextFrame(int j, int buf) override { m_OnAir.push_back({j, buf, -1}); }
    int64_t OutputFrameCounter(int) override { return m_OutCounter; }
    void StartPhase(KvMxData& d) override
    {
        m_Phases.push_back({d.m_Phase, int(d.m_NumSkipped), d.m_FrameNumber});
        std::vector<int> statuses;
        for (const KvMxRowData& r : d.m_Rows)
            statuses.push_back(r.m_pFrame->m_Status);
        m_PhaseStatuses.push_back(statuses);
    }
    std::vector<MxFrameImpl*> TakeFrames(int input, int row, int64_t frame, int kind, int status) override
    {
        const int key = input >= 0 ? input : 100 + row;
        auto& free = m_Free[key];
        MxFrameCollection* c = nullptr;
        if (!free.empty()) {
            c = free.back();
            free.pop_back();
        } else {
            Hlm1_0::MxFrameDesc desc;
            for (size_t r = 0; r < m_Plan.m_Rows.size(); ++r)
                if ((input >= 0 && m_Plan.m_Rows[r].m_Input == input) || (input < 0 && int(r) == row))
                    desc.m_Rows.push_back({m_Config.m_P, int(r)});
            desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_625I50, 0};
            m_All.push_back(std::make_unique<MxFrameCollection>(nullptr, kind, desc, this));
            c = m_All.back().get();
            m_Key[c] = key;
        }
        c->Prepare(frame, status);
        ++m_Outstanding;
        ++m_Taken;
        return c->m_Frames;
    }
    void ReturnFrameCollection(MxFrameCollection* c) override
    {
        // As the process's pools do: a returned collection pins no skipped frame.
        for (MxFrameImpl* f : c->m_Frames)
            if (IMxFrame* held = f->m_pHeldFrame; held != nullptr) {
                f->m_pHeldFrame = nullptr;
                held->Release();
            }
        --m_Outstanding;
        m_Free[m_Key[c]].push_back(c);
    }

    struct Call
    {
        int m_Index;
        int m_Buf;
        int64_t m_Frame;
    };
    MxControlPlan m_Plan;
    HeldRowConfig m_Config;
    int64_t m_Now = 0;
    int64_t m_Offset = 0;
    int m_InputClockReads = 0;
    /// The device's frame counter (-1 unknown) and the buffer it captures into.
    int64_t m_Counter = -1;
    int m_Capturing = -1;
    int m_ReadsWhileCapturing = 0;
    /// The output port's frame counter (-1 unknown).
    int64_t m_OutCounter = -1;
    std::map<int, std::vector<int>> m_NextCapture;
    std::vector<Call> m_InTransfers, m_Decodes, m_Encodes, m_OutTransfers, m_OnAir, m_Phases;
    std::vector<std::vector<int>> m_PhaseStatuses;
    int m_Outstanding = 0;
    int m_Taken = 0;
    std::vector<std::unique_ptr<MxFrameCollection>> m_All;
    std::map<int, std::vector<MxFrameCollection*>> m_Free;
    std::map<MxFrameCollection*, int> m_Key;
};

MxControlMsg CtlMsg(int type, int index = 0, int64_t time = 0)
{
    MxControlMsg m;
    m.m_Type = type;
    m.m_Index = index;
    m.m_Time = time;
    m.m_Advanced = 1;
    return m;
}

MxControlMsg Clock(int64_t time, int field = 2)
{
    MxControlMsg m = CtlMsg(MxControlMsg::kOutputFrame, 0, time);
    m.m_Field = field;
    return m;
}

/// One input row (16 buffers, optionally sharing with the one output port), one output row.
MxControlPlan LoopPlan(bool withOutput, bool shared, int delay = 8)
{
    MxControlPlan p;
    p.m_Delay = delay;
    p.m_NumPhases = 1;
    p.m_LateMargin = withOutput ? 3 : 1;
    p.m_FramePeriod = kCtlPeriod;
    p.m_TwentyLines = kCtlPeriod * 20 / 625;
    p.m_InputClockDelay = 540000;
    MxControlPlan::Input in;
    in.m_NumBufs = 16;
    in.m_NoOutput = !withOutput;
    in.m_SharedOutput = withOutput && shared ? 0 : -1;
    in.m_CollectionKind = withOutput && !shared ? 1 : 0;
    p.m_Inputs.push_back(in);
    MxControlPlan::Row row;
    row.m_Input = 0;
    if (withOutput) {
        row.m_OutputRow = 0;
        p.m_OutputRows.push_back({{0}});
        MxControlPlan::OutputPort port;
        port.m_NumBufs = 16;
        port.m_SharedInput = shared ? 0 : -1;
        p.m_OutputPorts.push_back(port);
        p.m_RefOutput = 0;
    } else {
        p.m_RefInput = 0;
    }
    p.m_Rows.push_back(row);
    return p;
}

TEST(MxControlCoreTest, ClockTicksAcceptedIgnoredAndMissed)
{
    struct Case
    {
        double m_Periods;
        bool m_Accepted;
        int64_t m_Missed;
        int64_t m_LastAfter;  ///< relative to the previous tick
    };
    const Case cases[] = {
        {0.4, false, 0, 0},
        {0.6, true, 0, kCtlPeriod * 95 / 100},
        {1.0, true, 0, kCtlPeriod},
        {1.5, true, 0, kCtlPeriod * 3 / 2},
        {2.0, true, 1, 2 * kCtlPeriod},
        {2.6, true, 2, kCtlPeriod * 26 / 10},
        {3.0, true, 2, 3 * kCtlPeriod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Periods);
        const MxControlPlan plan = LoopPlan(true, true, 3);
        CtlSides sides(plan);
        MxControlCore core(sides);
        core.Configure(plan);
        core.Begin();
        EXPECT_EQ(core.m_RefFrame, -3);
        core.StartWithoutClock(10 * kCtlPeriod);
        const int64_t before = core.m_LastHlmClock;
        const int64_t t = before + int64_t(c.m_Periods * double(kCtlPeriod));
        core.OnProcHlmClock(Clock(t));
        EXPECT_EQ(core.m_RefFrame, c.m_Accepted ? -2 : -3);
        EXPECT_EQ(core.m_NumMissedClocks, c.m_Missed);
        EXPECT_EQ(core.m_LastHlmClock - before, c.m_LastAfter);
    }
}

TEST(MxControlCoreTest, LevelBClockParityAndOffsetsEveryHundredFrames)
{
    struct Case
    {
        int64_t m_RefFrame;
        int m_Field;
        bool m_Accepted;
    };
    for (const Case& c : {Case{-8, 1, false}, Case{-8, 2, true}, Case{-7, 2, false}, Case{-7, 1, true}}) {
        SCOPED_TRACE(c.m_RefFrame * 10 + c.m_Field);
        MxControlPlan plan = LoopPlan(true, true, 8);
        plan.m_LevelBOutput = true;
        CtlSides sides(plan);
        MxControlCore core(sides);
        core.Configure(plan);
        core.Begin();
        core.m_RefFrame = c.m_RefFrame;
        core.StartWithoutClock(0);
        core.OnProcHlmClock(Clock(kCtlPeriod, c.m_Field));
        EXPECT_EQ(core.m_RefFrame, c.m_RefFrame + (c.m_Accepted ? 1 : 0));
    }

    // Offsets measured at start and whenever the counter reaches a multiple of 100.
    const MxControlPlan plan = LoopPlan(false, false, 3);
    CtlSides sides(plan);
    MxControlCore core(sides);
    core.Configure(plan);
    sides.m_Offset = 77;
    core.Begin();
    EXPECT_EQ(sides.m_InputClockReads, 1);
    EXPECT_EQ(core.m_InputsState[0].m_ClockOffset, 77);
    core.StartWithoutClock(0);
    std::vector<int64_t> measuredAt;
    for (int i = 1; i <= 205; ++i) {
        const int before = sides.m_InputClockReads;
        sides.m_Now = i * kCtlPeriod;
        core.OnProcHlmClock(Clock(i * kCtlPeriod));
        if (sides.m_InputClockReads != before)
            measuredAt.push_back(core.m_RefFrame);
    }
    EXPECT_EQ(measuredAt, (std::vector<int64_t>{0, 100, 200}));
}

TEST(MxControlCoreTest, BeforeTheFirstClock)
{
    const MxControlPlan plan = LoopPlan(false, false, 3);
    // A stop before any clock; completions are dropped; statuses noted.
    {
        CtlSides sides(plan);
        MxControlCore core(sides);
        core.Configure(plan);
        core.Begin();
        std::deque<MxControlMsg> q{CtlMsg(MxControlMsg::kInpDmaDone), CtlMsg(MxControlMsg::kInputNoSignal),
                                   CtlMsg(MxControlMsg::kCallbackDone), CtlMsg(MxControlMsg::kStop),
                                   CtlMsg(MxControlMsg::kOutputFrame)};
        bool stop = false;
        EXPECT_TRUE(core.TakeFirstClock(q, stop));
        EXPECT_TRUE(stop);
        EXPECT_EQ(q.size(), 1u);
        EXPECT_EQ(core.m_InputsState[0].m_SubstStatus, KV_FRMSTATUS_NO_SIGNAL);
        EXPECT_TRUE(sides.m_InTransfers.empty());
    }
    // The reference input's interrupt is the first clock, moved by the row's offset.
    {
        CtlSides sides(plan);
        sides.m_Offset = 500;
        MxControlCore core(sides);
        core.Configure(plan);
        core.Begin();
        std::deque<MxControlMsg> q{CtlMsg(MxControlMsg::kInputWrongVidStd), CtlMsg(MxControlMsg::kInputFrame, 0, 1000),
                                   CtlMsg(MxControlMsg::kDecodeDone)};
        bool stop = false;
        EXPECT_TRUE(core.TakeFirstClock(q, stop));
        EXPECT_FALSE(stop);
        EXPECT_EQ(core.m_LastHlmClock, 1500);
        EXPECT_TRUE(core.m_InputClockPending);
        EXPECT_EQ(core.m_InputsState[0].m_SubstStatus, KV_FRMSTATUS_LATE);
        EXPECT_EQ(q.size(), 1u);
    }
}

TEST(MxControlCoreTest, FakeClockWhileTheReferenceInputIsSilent)
{
    const MxControlPlan plan = LoopPlan(false, false, 3);
    CtlSides sides(plan);
    MxControlCore core(sides);
    core.Configure(plan);
    core.Begin();
    core.StartWithoutClock(0);
    sides.m_Now = 2 * kCtlPeriod - 1;
    EXPECT_FALSE(core.InsertFakeHlmClock());
    sides.m_Now = 2 * kCtlPeriod;
    EXPECT_TRUE(core.InsertFakeHlmClock());
    EXPECT_EQ(core.m_LastHlmClock, kCtlPeriod);
    EXPECT_EQ(core.m_RefFrame, -2);
    // An unknown message type is dropped and the loop goes on.
    EXPECT_TRUE(core.Handle(CtlMsg(42)));
    EXPECT_EQ(core.m_NumUnknownMessages, 1);
    EXPECT_FALSE(core.Handle(CtlMsg(MxControlMsg::kStop)));
}

/// Runs a loop-back of the fake sides: every start is answered at once.
struct CtlLoop;
void CtlFakeTicks(CtlLoop& loop, int n);

TEST(MxControlCoreTest, CaptureBufferChoice)
{
    struct Case
    {
        int m_NumBufs;
        bool m_Shared;
        std::vector<int> m_Busy;
        int m_Expected;
    };
    std::vector<Case> cases = {
        {16, true, {}, 4},
        {16, true, {4, 5, 6, 7, 8, 9, 10, 11, 12}, 1},
        {16, true, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3},
        {16, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0},
        {7, true, {}, 1},
        {7, true, {1, 2}, 3},
        {8, false, {}, 1},
        {8, false, {1, 2, 3, 4, 5, 6, 7}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_NumBufs * 100 + c.m_Expected);
        MxControlPlan plan = LoopPlan(true, c.m_Shared);
        plan.m_Inputs[0].m_NumBufs = c.m_NumBufs;
        CtlSides sides(plan);
        MxControlCore core(sides);
        core.Configure(plan);
        for (const int b : c.m_Busy)
            core.m_InputsState[0].m_BufIdxUsed[size_t(b)] = 4;
        core.AllocInputBufIdx(0);
        EXPECT_EQ(core.m_InputsState[0].m_NextCaptureIdx, c.m_Expected);
        if (c.m_Expected != 0) {
            EXPECT_EQ(core.m_InputsState[0].m_BufIdxUsed[size_t(c.m_Expected)], 1);
        }
    }
}

TEST(MxControlCoreTest, FrameSynchroniserCases)
{
    struct Case
    {
        int64_t m_U;  ///< relative to m
        double m_Q;
        bool m_First;
        bool m_LevelB;
        int64_t m_Frame;  ///< relative to m
        int64_t m_Next;   ///< relative to m
        bool m_Skip;
        int m_Entries;    ///< entries made: fillers + the captured frame
        int64_t m_M = 0;  ///< the engine frame an arrival now belongs to
    };
    const Case cases[] = {
        {0, -0.5, false, false, 0, 1, false, 1},
        {0, -0.999, true, false, -1, 0, true, 1},
        {0, -0.999, false, false, 0, 1, false, 1},
        {1, -0.2, false, false, 1, 2, false, 1},
        {1, -0.3, false, false, -1, 1, true, 1},
        {1, -1.1, false, true, 1, 2, false, 1, 1},  // level B, m + 1 even: kept at -2.1
        {1, -1.1, false, true, 1, 1, true, 1},     // odd number, phase < -1: a skip
        {0, -0.5, false, true, 1, 2, false, 2, 1},  // odd number: a substitute first
        {2, -1.2, false, true, 2, 3, false, 1},
        {-1, -1.5, true, false, -1, -1, true, 1},
        {-1, -1.0 + 10.0 / 625.0, false, false, -1, 0, false, 1},
        {-3, -0.5, false, false, 0, -1, false, 2},  // a filler for m - 3 first
        {5, -0.5, false, false, -1, 5, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_U << " " << c.m_Q);
        MxControlPlan plan = LoopPlan(false, false, 4);
        plan.m_Inputs[0].m_LevelB = c.m_LevelB;
        CtlSides sides(plan);
        MxControlCore core(sides);
        core.Configure(plan);
        core.Begin();
        core.m_RefFrame = c.m_M - plan.m_Delay;
        core.StartWithoutClock(100 * kCtlPeriod);
        const int64_t m = core.m_RefFrame + plan.m_Delay;
        auto& s = core.m_InputsState[0];
        s.m_NextFrame = m + c.m_U;
        s.m_FirstFrame = c.m_First;
        s.m_CaptureIdx = 5;
        s.m_BufIdxUsed[5] = 1;
        MxControlMsg irq = CtlMsg(MxControlMsg::kInputFrame, 0,
                                  core.m_LastHlmClock + kCtlPeriod + int64_t(c.m_Q * double(kCtlPeriod)));
        irq.m_BufIndex = 5;
        // Level B: only the first half of a frame is reported as a frame.
        irq.m_Field = 1;
        core.OnProcInputInterrupt(irq);
        ASSERT_FALSE(sides.m_InTransfers.empty());
        EXPECT_EQ(s.m_NextFrame - m, c.m_Next);
        // Fillers (substitutes) go to decode; the captured frame is the one transferred.
        EXPECT_EQ(sides.m_InTransfers.back().m_Frame - m, c.m_Frame);
        EXPECT_EQ(int(sides.m_Decodes.size()), c.m_Entries - 1);
        EXPECT_EQ(s.m_LastSkipped, c.m_Skip);
    }
}

struct CtlLoop
{
    explicit CtlLoop(const MxControlPlan& plan) : m_Sides(plan), m_Core(m_Sides)
    {
        m_Core.Configure(plan);
        m_Core.Begin();
        m_Core.StartWithoutClock(0);
    }
    /// Answers every started stage (transfer, decode, callback, encode, output).
    void Answer()
    {
        for (bool more = true; more;) {
            more = false;
            auto answer = [&](std::vector<CtlSides::Call>& calls, size_t& seen, int type) {
                while (seen < calls.size()) {
                    more = true;
                    MxControlMsg m = CtlMsg(type, calls[seen].m_Index);
                    ++seen;
                    m_Core.Handle(m);
                }
            };
            answer(m_Sides.m_InTransfers, m_SeenIn, MxControlMsg::kInpDmaDone);
            answer(m_Sides.m_Decodes, m_SeenDec, MxControlMsg::kDecodeDone);
            answer(m_Sides.m_Phases, m_SeenCb, MxControlMsg::kCallbackDone);
            answer(m_Sides.m_Encodes, m_SeenEnc, MxControlMsg::kEncodeDone);
            answer(m_Sides.m_OutTransfers, m_SeenOut, MxControlMsg::kOutpDmaDone);
        }
    }
    /// One frame time: the clock, the input's interrupt into its capture buffer, the
    /// tick's input handling, then all answers.
    void Tick(bool withInput = true)
    {
        ++m_Tick;
        m_Sides.m_Now = m_Tick * kCtlPeriod;
        m_Core.Handle(Clock(m_Sides.m_Now));
        if (withInput) {
            MxControlMsg irq = CtlMsg(MxControlMsg::kInputFrame, 0, m_Sides.m_Now + kCtlPeriod / 10);
            irq.m_BufIndex = m_Core.m_InputsState[0].m_CaptureIdx;
            m_Core.Handle(irq);
        }
        m_Sides.m_Now += kCtlPeriod / 2;
        m_Core.OnIdle();
        Answer();
    }
    CtlSides m_Sides;
    MxControlCore m_Core;
    int64_t m_Tick = 0;
    size_t m_SeenIn = 0, m_SeenDec = 0, m_SeenCb = 0, m_SeenEnc = 0, m_SeenOut = 0;
};

void CtlFakeTicks(CtlLoop& loop, int n)
{
    for (int i = 0; i < n; ++i) {
        loop.m_Sides.m_Now += kCtlPeriod;
        loop.m_Core.InsertFakeHlmClock();
        loop.m_Sides.m_Now += kCtlPeriod / 2;
        loop.m_Core.OnIdle();
        loop.Answer();
        loop.m_Sides.m_Now += kCtlPeriod / 2;
    }
}

TEST(MxControlCoreTest, SilentInputRunsOnFakeTicksWithItsStatus)
{
    CtlLoop loop(LoopPlan(false, false, 4));
    loop.m_Core.m_InputsState[0].m_SubstStatus = KV_FRMSTATUS_NO_SIGNAL;
    CtlFakeTicks(loop, 12);
    const auto& p = loop.m_Sides.m_Phases;
    ASSERT_GT(p.size(), 5u);
    for (size_t i = 1; i < p.size(); ++i)
        EXPECT_EQ(p[i].m_Frame, p[i - 1].m_Frame + 1);
    EXPECT_EQ(loop.m_Sides.m_PhaseStatuses.back(), std::vector<int>{KV_FRMSTATUS_NO_SIGNAL});
    loop.m_Core.Shutdown({});
    EXPECT_EQ(loop.m_Sides.m_Outstanding, 0);
}

TEST(MxControlCoreTest, LoopBackThroughEveryStage)
{
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared);
        CtlLoop loop(LoopPlan(true, shared));
        for (int i = 0; i < 30; ++i)
            loop.Tick();
        const CtlSides& s = loop.m_Sides;
        EXPECT_EQ(loop.m_Core.m_NumFastRecoveries, 0);
        ASSERT_GT(s.m_Phases.size(), 15u);
        // Consecutive callback frames, none skipped, all captured.
        for (size_t i = 1; i < s.m_Phases.size(); ++i) {
            EXPECT_EQ(s.m_Phases[i].m_Frame, s.m_Phases[i - 1].m_Frame + 1);
            EXPECT_EQ(s.m_Phases[i].m_Buf, 0);  // skipped count
        }
        EXPECT_EQ(s.m_PhaseStatuses.back(), std::vector<int>{KV_FRMSTATUS_OK});
        // Every encoded frame goes out and on air; a shared port plays the captured buffer.
        ASSERT_GT(s.m_OutTransfers.size(), 10u);
        // A shared port plays captured buffers (4..12) where it can, made-up frames from
        // 13 or 14; an own array never uses its last buffer.
        int fromCapture = 0;
        for (const auto& t : s.m_OutTransfers) {
            const bool inRange = shared ? t.m_Buf >= 4 && t.m_Buf <= 14 : t.m_Buf >= 0 && t.m_Buf <= 14;
            EXPECT_TRUE(inRange) << t.m_Buf;
            fromCapture += t.m_Buf <= 12 ? 1 : 0;
        }
        if (shared) {
            EXPECT_GT(fromCapture, 10);
        }
        EXPECT_GT(s.m_OnAir.size(), 10u);
        loop.m_Core.Shutdown({});
        EXPECT_EQ(s.m_Outstanding, 0);
        for (const int32_t st : loop.m_Core.m_InputsState[0].m_BufIdxUsed)
            EXPECT_TRUE(st == 0 || st == 1 || st == 4 || st == 6) << st;
        EXPECT_TRUE(loop.m_Core.m_BadStateReports.empty());
    }
}

TEST(MxControlCoreTest, FastRecoveryInAndOutAligned)
{
    // Two input rows; fast recovery can end once both queues hold the largest front.
    MxControlPlan plan = LoopPlan(false, false, 8);
    plan.m_Inputs.push_back(plan.m_Inputs[0]);
    MxControlPlan::Row second;
    second.m_Input = 1;
    plan.m_Rows.push_back(second);
    CtlSides sides(plan);
    MxControlCore core(sides);
    core.Configure(plan);
    core.Begin();
    core.m_RefFrame = 0;
    core.EnterFastRecovery();
    EXPECT_TRUE(core.m_FastRecovery);
    core.QueueForCallback(sides.TakeFrames(0, -1, 10, 2, 0));
    EXPECT_TRUE(core.m_FastRecovery);  // row 1 empty: stays
    core.QueueForCallback(sides.TakeFrames(1, -1, 12, 2, 0));
    EXPECT_TRUE(core.m_FastRecovery);  // row 0 held only 10: dropped, runs empty
    EXPECT_TRUE(core.m_CbQueue[0].empty());
    core.QueueForCallback(sides.TakeFrames(0, -1, 12, 2, 0));
    EXPECT_FALSE(core.m_FastRecovery);
    EXPECT_EQ(core.m_MaxFrame, 12);

    // A stalled callback: the engine drops frames, recovers and skips them in the count.
    CtlLoop loop(LoopPlan(true, true));
    for (int i = 0; i < 20; ++i)
        loop.Tick();
    const size_t phasesBefore = loop.m_Sides.m_Phases.size();
    // A callback that does not return for longer than the delay covers.
    const size_t seenCb = loop.m_SeenCb;
    loop.m_SeenCb = loop.m_Sides.m_Phases.size() + 1000;
    for (int i = 0; i < 10; ++i)
        loop.Tick();
    loop.m_SeenCb = seenCb;
    for (int i = 0; i < 20; ++i)
        loop.Tick();
    EXPECT_GE(loop.m_Core.m_NumFastRecoveries, 1);
    EXPECT_FALSE(loop.m_Core.m_FastRecovery);
    const auto& p = loop.m_Sides.m_Phases;
    ASSERT_GT(p.size(), phasesBefore + 5);
    int64_t skipped = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        EXPECT_GT(p[i].m_Frame, p[i - 1].m_Frame);  // no frame twice
        EXPECT_EQ(p[i].m_Frame - p[i - 1].m_Frame - 1, p[i].m_Buf);
        skipped += p[i].m_Buf;
    }
    EXPECT_GT(skipped, 0);
    loop.m_Core.Shutdown({});
    EXPECT_EQ(loop.m_Sides.m_Outstanding, 0);
}

TEST(MxControlCoreTest, MissedInterruptsStartRecoveryWithSubstitutes)
{
    CtlLoop loop(LoopPlan(false, false, 8));
    for (int i = 0; i < 12; ++i)
        loop.Tick();
    ++loop.m_Tick;
    loop.m_Sides.m_Now = loop.m_Tick * kCtlPeriod;
    loop.m_Core.Handle(Clock(loop.m_Sides.m_Now));
    MxControlMsg irq = CtlMsg(MxControlMsg::kInputFrame, 0, loop.m_Sides.m_Now + kCtlPeriod / 10);
    irq.m_BufIndex = loop.m_Core.m_InputsState[0].m_CaptureIdx;
    irq.m_Advanced = 3;
    loop.m_Core.Handle(irq);
    EXPECT_TRUE(loop.m_Core.m_InputsState[0].m_PreProcRecovery);
    loop.Answer();
    for (int i = 0; i < 15; ++i)
        loop.Tick();
    EXPECT_FALSE(loop.m_Core.m_InputsState[0].m_PreProcRecovery);
    const auto& p = loop.m_Sides.m_Phases;
    bool sawLate = false;
    for (size_t i = 1; i < p.size(); ++i) {
        EXPECT_EQ(p[i].m_Frame, p[i - 1].m_Frame + 1);  // every frame time reaches the user
        sawLate = sawLate || loop.m_Sides.m_PhaseStatuses[i][0] == KV_FRMSTATUS_LATE;
    }
    EXPECT_TRUE(sawLate);
    loop.m_Core.Shutdown({});
    EXPECT_EQ(loop.m_Sides.m_Outstanding, 0);
}

TEST(MxControlCoreTest, BufferNamedAfterTheNextFrameBeganIsNotReadWhileCapturedAgain)
{
    // A device that captures each frame into the buffer named last before the frame began.
    // Late: one interrupt is handled only after the next frame began, so the device went on
    // capturing into the same buffer, reports it done again and writes it for one more frame.
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late);
        CtlLoop loop(LoopPlan(false, false, 8));
        CtlSides& s = loop.m_Sides;
        s.m_Capturing = s.m_NextCapture[0].back();
        s.m_Counter = 0;
        std::vector<std::pair<int64_t, int>> reports;  // frame, buffer done
        const auto deviceFrame = [&] {
            ++s.m_Counter;
            reports.push_back({s.m_Counter, s.m_Capturing});
            s.m_Capturing = s.m_NextCapture[0].back();
        };
        for (int i = 0; i < 40; ++i) {
            ++loop.m_Tick;
            s.m_Now = loop.m_Tick * kCtlPeriod;
            loop.m_Core.Handle(Clock(s.m_Now));
            if (s.m_Counter < loop.m_Tick)
                deviceFrame();
            if (late && i == 20)
                deviceFrame();
            while (!reports.empty() && reports.front().first <= loop.m_Tick) {
                MxControlMsg irq = CtlMsg(MxControlMsg::kInputFrame, 0, reports.front().first * kCtlPeriod + kCtlPeriod / 10);
                irq.m_Frame = reports.front().first;
                irq.m_BufIndex = reports.front().second;
                reports.erase(reports.begin());
                loop.m_Core.Handle(irq);
            }
            s.m_Now += kCtlPeriod / 2;
            loop.m_Core.OnIdle();
            loop.Answer();
        }
        EXPECT_EQ(s.m_ReadsWhileCapturing, 0);
        // Every frame time still reaches the user; the frames lost are substitutes.
        const auto& p = s.m_Phases;
        ASSERT_GT(p.size(), 25u);
        int lost = 0;
        for (size_t i = 1; i < p.size(); ++i) {
            EXPECT_EQ(p[i].m_Frame, p[i - 1].m_Frame + 1);
            lost += i >= 10 && s.m_PhaseStatuses[i][0] != KV_FRMSTATUS_OK ? 1 : 0;
        }
        EXPECT_EQ(lost > 0, late);
        loop.m_Core.Shutdown({});
        EXPECT_EQ(s.m_Outstanding, 0);
        EXPECT_TRUE(loop.m_Core.m_BadStateReports.empty());
    }
}

TEST(MxControlCoreTest, OutputBufferNamedAfterItsTickIsNotFreedWhileOnAir)
{
    // A device that shows, from each tick on, the output buffer named last before it.
    // Late: the control thread handles a tick only after the next one began, so the buffer
    // it names then goes on air a tick late, and the one on air stays there for that tick.
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late);
        CtlLoop loop(LoopPlan(true, false));
        CtlSides& s = loop.m_Sides;
        s.m_OutCounter = 0;
        int onAir = -1, held = 0, busyOnAir = 0;
        std::deque<int64_t> unhandled;  // times of the device's ticks the core has not seen
        const auto watch = [&] {
            // What the device shows is never free for a transfer nor being written.
            const int32_t st = onAir >= 0 ? loop.m_Core.PortBufs(0)[size_t(onAir)] : 6;
            busyOnAir += st == 0 || st == 5 ? 1 : 0;
        };
        for (int i = 0; i < 40; ++i) {
            ++s.m_OutCounter;
            const int named = s.m_OnAir.empty() ? -1 : s.m_OnAir.back().m_Buf;
            held += named >= 0 && named == onAir ? 1 : 0;
            onAir = named;
            unhandled.push_back(s.m_OutCounter * kCtlPeriod);
            if (late && (i == 20 || i == 30))
                continue;
            while (!unhandled.empty()) {
                ++loop.m_Tick;
                s.m_Now = unhandled.front();
                unhandled.pop_front();
                loop.m_Core.Handle(Clock(s.m_Now));
                watch();
                MxControlMsg irq = CtlMsg(MxControlMsg::kInputFrame, 0, s.m_Now + kCtlPeriod / 10);
                irq.m_BufIndex = loop.m_Core.m_InputsState[0].m_CaptureIdx;
                loop.m_Core.Handle(irq);
                s.m_Now += kCtlPeriod / 2;
                loop.m_Core.OnIdle();
                loop.Answer();
                watch();
            }
        }
        EXPECT_EQ(busyOnAir, 0);
        // Each late tick keeps one picture on air twice; after it the port plays on.
        EXPECT_EQ(held, late ? 2 : 0);
        EXPECT_EQ(loop.m_Core.m_NumFastRecoveries, 0);
        EXPECT_GT(s.m_OnAir.size(), 25u);
        loop.m_Core.Shutdown({});
        EXPECT_EQ(s.m_Outstanding, 0);
    }
}

TEST(MxControlCoreTest, RandomInterruptAnomaliesLeaveEveryFrameAccountedFor)
{
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        CtlLoop loop(LoopPlan(true, true));
        for (int i = 0; i < 300; ++i) {
            ++loop.m_Tick;
            loop.m_Sides.m_Now = loop.m_Tick * kCtlPeriod;
            loop.m_Core.Handle(Clock(loop.m_Sides.m_Now));
            const int kind = int(rng() % 10);
            const int copies = kind == 1 ? 2 : 1;  // two interrupts in one tick
            for (int c = 0; c < copies; ++c) {
                MxControlMsg irq = CtlMsg(MxControlMsg::kInputFrame, 0, loop.m_Sides.m_Now + kCtlPeriod / 10);
                irq.m_BufIndex = loop.m_Core.m_InputsState[0].m_CaptureIdx;
                if (kind == 2)
                    irq.m_BufIndex = int(rng() % 16);  // index jumps
                if (kind == 3)
                    irq.m_Advanced = 1 + int(rng() % 4);  // counts above one
                if (kind == 4)
                    irq.m_Time -= int64_t(rng() % 3) * kCtlPeriod;  // out of order
                if (kind == 5)
                    irq.m_Advanced = -1;  // jumps back
                if (kind != 6)  // a lost interrupt
                    loop.m_Core.Handle(irq);
            }
            loop.m_Sides.m_Now += kCtlPeriod / 2;
            loop.m_Core.OnIdle();
            loop.Answer();
        }
        EXPECT_TRUE(loop.m_Core.IsRunning());
        const auto& p = loop.m_Sides.m_Phases;
        ASSERT_GT(p.size(), 100u);
        for (size_t i = 1; i < p.size(); ++i) {
            ASSERT_GT(p[i].m_Frame, p[i - 1].m_Frame);
            ASSERT_EQ(p[i].m_Frame - p[i - 1].m_Frame - 1, p[i].m_Buf);
        }
        loop.m_Core.Shutdown({});
        EXPECT_EQ(loop.m_Sides.m_Outstanding, 0);
        EXPECT_TRUE(loop.m_Core.m_BadStateReports.empty());
    }
}

/// A core of the loop plan after the first clock, with the counter at 10.
struct CtlAt10
{
    explicit CtlAt10(MxControlPlan plan) : m_Sides(plan), m_Core(m_Sides)
    {
        m_Core.Configure(plan);
        m_Core.Begin();
        m_Core.StartWithoutClock(0);
        m_Core.m_RefFrame = 10;
    }
    void Tick() { m_Core.OnProcHlmClock(Clock(m_Core.m_LastHlmClock + kCtlPeriod)); }
    CtlSides m_Sides;
    MxControlCore m_Core;
};

TEST(MxControlCoreTest, ATransferEndingLateWithADuplicateBehindItFreesItsBuffer)
{
    // Buffer 5 is transferred for frame 12 with a duplicate of that frame queued behind it,
    // so its release waits for the duplicate. A transfer that ends too late starts the
    // recovery, which drops the duplicate: nothing is left to release the buffer.
    struct Case
    {
        int64_t m_RefFrame;
        bool m_InRecovery;  ///< already before the transfer ended
        int32_t m_State;    ///< of buffer 5 afterwards
    };
    for (const Case& k : {Case{6, false, 2}, Case{11, false, 0}, Case{11, true, 0}}) {
        SCOPED_TRACE(k.m_RefFrame * 10 + k.m_InRecovery);
        CtlAt10 c(LoopPlan(false, false, 3));
        auto& s = c.m_Core.m_InputsState[0];
        s.m_FirstFrame = false;
        s.m_BufIdxUsed[5] = 1;
        MxInputEntry captured;
        captured.m_BufIdx = 5;
        captured.m_Time = 0;
        captured.m_Frame = 12;
        s.m_Entries.push_back(captured);
        c.m_Core.ProcessInputQueue(0);
        ASSERT_TRUE(s.m_TransferBusy);
        MxInputEntry dup = captured;
        dup.m_Time = -1;
        dup.m_Frame = 13;
        dup.m_Status = KV_FRMSTATUS_DUPLICATE;
        s.m_Entries.push_back(dup);
        c.m_Core.m_RefFrame = k.m_RefFrame;
        if (k.m_InRecovery)
            c.m_Core.StartPreProcRecovery(0);
        c.m_Core.Handle(CtlMsg(MxControlMsg::kInpDmaDone, 0));
        // In time, the duplicate's transfer reads the buffer next.
        EXPECT_EQ(s.m_BufIdxUsed[5], k.m_State);
        EXPECT_EQ(s.m_PreProcRecovery, k.m_RefFrame == 11);
        c.m_Core.Handle(CtlMsg(MxControlMsg::kInpDmaDone, 0));  // the duplicate's
        c.m_Core.Shutdown({});
        EXPECT_TRUE(c.m_Core.m_BadStateReports.empty());
        EXPECT_EQ(c.m_Sides.m_Outstanding, 0);
    }
}

TEST(MxControlCoreTest, OutputTransfersScheduleAndPlayOut)
{
    // A transfer done for RefFrame + 1 is pending at once; for RefFrame + 3 it waits in the
    // schedule and is named at the tick that makes RefFrame + 2.
    for (const int64_t ahead : {1, 3}) {
        SCOPED_TRACE(ahead);
        CtlAt10 c(LoopPlan(true, false));
        c.m_Core.m_MaxFrame = 1000;  // no underrun here
        auto& port = c.m_Core.m_OutputPorts[0];
        port.m_TransferQueue.push_back(c.m_Sides.TakeFrames(0, -1, 10 + ahead, 1, 0)[0]);
        c.m_Core.StartOutputDma(0);
        ASSERT_EQ(c.m_Sides.m_OutTransfers.size(), 1u);
        const int buf = c.m_Sides.m_OutTransfers[0].m_Buf;
        EXPECT_EQ(port.m_OwnBufs[size_t(buf)], 5);
        c.m_Core.Handle(CtlMsg(MxControlMsg::kOutpDmaDone, 0));
        EXPECT_EQ(port.m_OwnBufs[size_t(buf)], 6);
        if (ahead == 3) {
            EXPECT_EQ(port.m_PendingIdx, -1);
            c.Tick();  // 11
            EXPECT_TRUE(c.m_Sides.m_OnAir.empty());
            c.Tick();  // 12: frame 13 is next
        }
        EXPECT_EQ(port.m_PendingIdx, buf);
        ASSERT_EQ(c.m_Sides.m_OnAir.size(), 1u);
        EXPECT_EQ(c.m_Sides.m_OnAir[0].m_Buf, buf);
        c.Tick();  // on air from this tick
        EXPECT_EQ(port.m_CurrentIdx, buf);
        EXPECT_EQ(port.m_PendingIdx, -1);
        c.m_Core.Shutdown({});
        EXPECT_EQ(c.m_Sides.m_Outstanding, 0);
    }

    // An own array never uses its last buffer, and waits while 0..n-2 are busy.
    {
        CtlAt10 c(LoopPlan(true, false));
        auto& port = c.m_Core.m_OutputPorts[0];
        for (int b = 0; b < 15; ++b)
            port.m_OwnBufs[size_t(b)] = 6;
        port.m_TransferQueue.push_back(c.m_Sides.TakeFrames(0, -1, 15, 1, 0)[0]);
        c.m_Core.StartOutputDma(0);
        EXPECT_TRUE(c.m_Sides.m_OutTransfers.empty());
        port.m_OwnBufs[14] = 0;
        c.m_Core.StartOutputDma(0);
        ASSERT_EQ(c.m_Sides.m_OutTransfers.size(), 1u);
        EXPECT_EQ(c.m_Sides.m_OutTransfers[0].m_Buf, 14);
        c.m_Core.Shutdown({});
    }

    // Underrun: nothing new on air at a tick. Not while the transfer works on a later
    // frame; with no transfer at all, fast recovery.
    for (const bool working : {true, false}) {
        SCOPED_TRACE(working);
        CtlAt10 c(LoopPlan(true, false));
        if (working) {
            c.m_Core.m_OutputPorts[0].m_TransferQueue.push_back(c.m_Sides.TakeFrames(0, -1, 12, 1, 0)[0]);
            c.m_Core.StartOutputDma(0);
        }
        c.Tick();
        EXPECT_EQ(c.m_Core.m_FastRecovery, !working);
        c.m_Core.Shutdown({});
        EXPECT_EQ(c.m_Sides.m_Outstanding, 0);
    }
}

TEST(MxControlCoreTest, CallbackPhasesSkippedFramesAndMissedTicks)
{
    MxControlPlan plan = LoopPlan(false, false);
    plan.m_NumPhases = 3;
    CtlAt10 c(plan);
    auto queue = [&](int64_t frame, bool skip) {
        std::vector<MxFrameImpl*> f = c.m_Sides.TakeFrames(0, -1, frame, 2, 0);
        f[0]->m_Skip = skip;
        c.m_Core.QueueForCallback(f);
    };
    // A skipped front frame with nothing behind it holds the callback back ...
    queue(20, true);
    c.m_Core.StartUserCallback();
    EXPECT_TRUE(c.m_Sides.m_Phases.empty());
    // ... and is dropped once a later frame is queued.
    queue(21, false);
    c.m_Core.StartUserCallback();
    ASSERT_EQ(c.m_Sides.m_Phases.size(), 1u);
    EXPECT_EQ(c.m_Sides.m_Phases[0].m_Frame, 21);
    // Phases in turn; a busy phase stops further callbacks until its message.
    for (int64_t f = 22; f <= 25; ++f)
        queue(f, false);
    c.m_Core.StartUserCallback();
    c.m_Core.StartUserCallback();
    // Phase 0 is next and still busy: its callers start nothing.
    EXPECT_EQ(c.m_Core.m_CurPhase, 0);
    EXPECT_TRUE(c.m_Core.m_PhaseBusy[0]);
    c.m_Core.OnProcHlmClockInputs();
    ASSERT_EQ(c.m_Sides.m_Phases.size(), 3u);
    EXPECT_EQ(c.m_Sides.m_Phases[1].m_Index, 1);
    EXPECT_EQ(c.m_Sides.m_Phases[2].m_Index, 2);
    c.m_Core.Handle(CtlMsg(MxControlMsg::kCallbackDone, 0));  // starts the next on phase 0
    ASSERT_EQ(c.m_Sides.m_Phases.size(), 4u);
    EXPECT_EQ(c.m_Sides.m_Phases[3].m_Index, 0);
    EXPECT_EQ(c.m_Sides.m_Phases[3].m_Frame, 24);
    // Two missed ticks add 2 to the numbers the user sees.
    c.m_Core.OnProcHlmClock(Clock(c.m_Core.m_LastHlmClock + 3 * kCtlPeriod));
    EXPECT_EQ(c.m_Core.m_NumMissedClocks, 2);
    c.m_Core.Handle(CtlMsg(MxControlMsg::kCallbackDone, 1));
    ASSERT_EQ(c.m_Sides.m_Phases.size(), 5u);
    EXPECT_EQ(c.m_Sides.m_Phases[4].m_Frame, 25 + 2);
    for (int p = 0; p < 3; ++p)
        c.m_Core.Handle(CtlMsg(MxControlMsg::kCallbackDone, p));
    c.m_Core.Shutdown({});
    EXPECT_EQ(c.m_Sides.m_Outstanding, 0);
}

TEST(MxControlCoreTest, OneRowToTwoPortsAndOutputOnlyRows)
{
    // An output-only row: each tick hands a fresh frame (OK) numbered 0, 1, 2, ... to the
    // callback; it goes out on both ports of its row.
    MxControlPlan plan;
    plan.m_Delay = 8;
    plan.m_LateMargin = 3;
    plan.m_FramePeriod = kCtlPeriod;
    plan.m_RefOutput = 0;
    plan.m_OutputRows.push_back({{0, 1}});
    MxControlPlan::OutputPort port;
    port.m_NumBufs = 8;
    plan.m_OutputPorts = {port, port};
    MxControlPlan::Row row;
    row.m_OutputRow = 0;
    plan.m_Rows.push_back(row);
    CtlLoop loop(plan);
    for (int i = 0; i < 20; ++i)
        loop.Tick(false);
    const auto& p = loop.m_Sides.m_Phases;
    ASSERT_GT(p.size(), 10u);
    for (size_t i = 0; i < p.size(); ++i)
        EXPECT_EQ(p[i].m_Frame, int64_t(i));
    EXPECT_EQ(loop.m_Sides.m_PhaseStatuses.back(), std::vector<int>{KV_FRMSTATUS_OK});
    int perPort[2] = {0, 0};
    for (const auto& t : loop.m_Sides.m_OutTransfers)
        ++perPort[t.m_Index];
    EXPECT_GT(perPort[0], 5);
    EXPECT_EQ(perPort[0], perPort[1]);
    EXPECT_EQ(loop.m_Core.m_NumFastRecoveries, 0);
    loop.m_Core.Shutdown({});
    EXPECT_EQ(loop.m_Sides.m_Outstanding, 0);
}

TEST(MxControlCoreTest, ShutdownReportsBuffersLeftInUse)
{
    const MxControlPlan plan = LoopPlan(false, false, 3);
    CtlSides sides(plan);
    MxControlCore core(sides);
    core.Configure(plan);
    core.Begin();
    core.m_InputsState[0].m_BufIdxUsed[7] = 2;
    core.Shutdown({});
    EXPECT_EQ(core.m_BadStateReports.size(), 16u);
}

} // namespace
} // namespace Kvapi::Test
