// The control state's work per frame time with 16 rows (each an input row feeding an
// output row on a port that shares its frame memory), driven with scripted messages and
// sides that answer every start at once: what the control thread costs per frame, beside
// a 60 Hz frame period.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "support/BenchCheck.h"
#include "Matrix/MxControlCore.h"
#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace {

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

constexpr int kCtlBenchRows = 16;
constexpr int64_t kCtlBenchPeriod = 900900;  // 60/1.001 Hz in 54 MHz ticks

class CtlBenchSides : public IMxControlSides, public IMxCollectionOwner
{
public:
    explicit CtlBenchSides(const MxControlPlan& plan) : m_Plan(plan), m_Config(new MxRowConfig(KvMxRowConfig()))
    {
        m_Config->Resolve(MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1));
    }
    ~CtlBenchSides() override
    {
        m_All.clear();
        m_Config->Release();
    }
    int64_t GetRefClock() override { return m_Now; }
    int64_t ReadInputClock(int) override { return m_Now; }
    void InputSetNextFrame(int, int) override {}
    void InputStartTransfer(int i, int, MxFrameImpl&) override { m_Answers.push_back({MxControlMsg::kInpDmaDone, i}); }
    void InputStartDecode(int i, MxFrameImpl&) override { m_Answers.push_back({MxControlMsg::kDecodeDone, i}); }
    void StartEncode(int k, MxFrameImpl&) override { m_Answers.push_back({MxControlMsg::kEncodeDone, k}); }
    void OutputStartTransfer(int j, int, MxFrameImpl&) override { m_Answers.push_back({MxControlMsg::kOutpDmaDone, j}); }
    void OutputSetNextFrame(int, int) override {}
    void StartPhase(KvMxData& d) override
    {
        m_LastFrame = d.m_FrameNumber;
        ++m_Callbacks;
        m_Answers.push_back({MxControlMsg::kCallbackDone, d.m_Phase});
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
            MxFrameDesc desc;
            for (size_t r = 0; r < m_Plan.m_Rows.size(); ++r)
                if ((input >= 0 && m_Plan.m_Rows[r].m_Input == input) || (input < 0 && int(r) == row))
                    desc.m_Rows.push_back({m_Config, int(r)});
            desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_625I50, 0};
            m_All.push_back(std::make_unique<MxFrameCollection>(nullptr, kind, desc, this));
            c = m_All.back().get();
            m_Key[c] = key;
        }
        c->Prepare(frame, status);
        return c->m_Frames;
    }
    void ReturnFrameCollection(MxFrameCollection* c) override
    {
        for (MxFrameImpl* f : c->m_Frames)
            if (IMxFrame* held = f->m_pHeldFrame; held != nullptr) {
                f->m_pHeldFrame = nullptr;
                held->Release();
            }
        m_Free[m_Key[c]].push_back(c);
    }

    MxControlPlan m_Plan;
    MxRowConfig* m_Config;
    int64_t m_Now = 0;
    int64_t m_LastFrame = -1;
    int64_t m_Callbacks = 0;
    std::vector<std::pair<int, int>> m_Answers;
    std::vector<std::unique_ptr<MxFrameCollection>> m_All;
    std::map<int, std::vector<MxFrameCollection*>> m_Free;
    std::map<MxFrameCollection*, int> m_Key;
};

MxControlPlan CtlBenchPlan()
{
    MxControlPlan p;
    p.m_Delay = 8;
    p.m_LateMargin = 3;
    p.m_FramePeriod = kCtlBenchPeriod;
    p.m_TwentyLines = kCtlBenchPeriod * 20 / 1125;
    p.m_InputClockDelay = 540000;
    p.m_RefOutput = 0;
    for (int r = 0; r < kCtlBenchRows; ++r) {
        MxControlPlan::Input in;
        in.m_NumBufs = 16;
        in.m_NoOutput = false;
        in.m_SharedOutput = r;
        p.m_Inputs.push_back(in);
        p.m_OutputRows.push_back({{r}});
        MxControlPlan::OutputPort port;
        port.m_NumBufs = 16;
        port.m_SharedInput = r;
        p.m_OutputPorts.push_back(port);
        MxControlPlan::Row row;
        row.m_Input = r;
        row.m_OutputRow = r;
        p.m_Rows.push_back(row);
    }
    return p;
}

/// One frame time: the clock, every row's interrupt, the tick's input handling and every
/// answer in turn.
void CtlBenchFrame(CtlBenchSides& sides, MxControlCore& core, int64_t tick)
{
    sides.m_Now = tick * kCtlBenchPeriod;
    MxControlMsg clock;
    clock.m_Type = MxControlMsg::kOutputFrame;
    clock.m_Time = sides.m_Now;
    clock.m_Advanced = 1;
    core.Handle(clock);
    for (int r = 0; r < kCtlBenchRows; ++r) {
        MxControlMsg irq;
        irq.m_Type = MxControlMsg::kInputFrame;
        irq.m_Index = r;
        irq.m_Time = sides.m_Now + kCtlBenchPeriod / 10;
        irq.m_Advanced = 1;
        irq.m_BufIndex = core.m_InputsState[size_t(r)].m_CaptureIdx;
        core.Handle(irq);
    }
    sides.m_Now += kCtlBenchPeriod / 2;
    core.OnIdle();
    while (!sides.m_Answers.empty()) {
        std::vector<std::pair<int, int>> answers;
        answers.swap(sides.m_Answers);
        for (const auto& [type, index] : answers) {
            MxControlMsg m;
            m.m_Type = type;
            m.m_Index = index;
            core.Handle(m);
        }
    }
}

void BM_ControlFrame16Rows(benchmark::State& state)
{
    const MxControlPlan plan = CtlBenchPlan();
    CtlBenchSides sides(plan);
    MxControlCore core(sides);
    core.Configure(plan);
    core.Begin();
    core.StartWithoutClock(0);
    int64_t tick = 0;
    // Check first: a few dozen frames reach the callback in order, with no recovery.
    for (int i = 0; i < 40; ++i)
        CtlBenchFrame(sides, core, ++tick);
    const int64_t before = sides.m_Callbacks;
    const int64_t last = sides.m_LastFrame;
    CtlBenchFrame(sides, core, ++tick);
    if (!kvtest::BenchCheck(state, sides.m_Callbacks == before + 1 && sides.m_LastFrame == last + 1 &&
                                       core.m_NumFastRecoveries == 0 && before > 20,
                            "frames did not pass every stage in order"))
        return;
    for (auto _ : state)
        CtlBenchFrame(sides, core, ++tick);
    state.counters["x_realtime_60Hz"] = benchmark::Counter(
        double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
    core.Shutdown({});
}

} // namespace

BENCHMARK(BM_ControlFrame16Rows)->Unit(benchmark::kMicrosecond)->UseRealTime();
