/*
 * Builds a process from rows, each tied to an input stage, an output stage or both, and runs it.
 * Rows are attached first, then configured; Start then settles the delay, the master port and the
 * frame caches in Prepare and starts the threads. While running, stages report through the Post
 * methods, and the process's own thread takes the messages one at a time in OnMessage and passes
 * each to its handler. Stop ends the threads and releases the frames held in phases and queues,
 * while Reset also forgets rows, stages and options.
 */
#include "Matrix/MxProcess.h"

#include <memory>

#include "Matrix/MxPortData.h"
#include "Matrix/MxPostProcess.h"
#include "Matrix/MxPreProcess.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

MxProcess::ProcMsg::~ProcMsg()
{
    // The message owns one reference, so a message destroyed unhandled still gives its frame back.
    // OnMessage nulls the pointer where a handler takes the reference over.
    if (m_pFrame != nullptr)
        m_pFrame->Release();
}

MxProcess::MxProcess()
    : MxThreadWithMsgLoop("MX Proc", [this](ThreadMessage& m) { OnMessage(m); }, kMaxQueue)
    , m_UserProcess(this)
{
}

MxProcess::~MxProcess()
{
    // Reset does not stop threads itself, so this has to happen before it deletes the stages.
    StopThreads();
    Unprepare();
    Reset();
}

// ---------------------------------------------------------------- configuration

KVAPI_RESULT MxProcess::AddCallback(KvMxCallback callback, void* opaque)
{
    return m_UserProcess.AddCallback(callback, opaque);
}

KVAPI_RESULT MxProcess::CheckPort(const MxPortData& port, bool isInput)
{
    if (port.m_Ports.empty())
        return KVAPI_E_NOT_ATTACHED;
    // Several ports together need a standard given by the caller, -1 meaning none; a single port
    // may come without one.
    if (port.m_Ports.size() > 1 && port.m_VidStd.m_VidStd == -1)
        return KVAPI_E_NO_VIDSTD;
    return port.CheckVidStd(isInput);
}

KVAPI_RESULT MxProcess::AttachRowToInput(int row, MxPortData& port)
{
    if (row < 0 || row >= kMaxRows)
        return KVAPI_E_INVALID_ROW;
    RowInfo& info = m_Rows[row];
    if (info.m_InputIndex != -1)
        return KVAPI_E_ATTACHED;
    // Configuring a row closes it for attaching, so both its input and its output have to be
    // attached before SetRowConfig.
    if (info.m_pConfig != nullptr)
        return KVAPI_E_CONFIG;
    const MxPortData copy(port);
    KVAPI_RESULT r = CheckPort(copy, true);
    if (KvapiFailed(r))
        return r;
    // The count grows only after a successful Attach, so a stage created for a failed attempt
    // stays in its slot and is used by the next one.
    std::unique_ptr<MxPreProcess>& stage = m_InputStages[m_NumInputs];
    if (stage == nullptr)
        stage = CreatePreProcess();
    if (stage == nullptr)
        return KVAPI_E_NOT_IMPLEMENTED;
    r = stage->Attach(this, row, copy);
    if (KvapiFailed(r))
        return r;
    info.m_InputIndex = m_NumInputs++;
    info.m_Cache.Clear();
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::AttachRowToOutput(int row, MxPortData& port, int)
{
    if (row < 0 || row >= kMaxRows)
        return KVAPI_E_INVALID_ROW;
    RowInfo& info = m_Rows[row];
    if (info.m_OutputIndex != -1)
        return KVAPI_E_ATTACHED;
    if (info.m_pConfig != nullptr)
        return KVAPI_E_CONFIG;
    const MxPortData copy(port);
    KVAPI_RESULT r = CheckPort(copy, false);
    if (KvapiFailed(r))
        return r;
    std::unique_ptr<MxPostProcess>& stage = m_OutputStages[m_NumOutputs];
    if (stage == nullptr)
        stage = CreatePostProcess();
    if (stage == nullptr)
        return KVAPI_E_NOT_IMPLEMENTED;
    r = stage->Attach(this, row, copy);
    if (KvapiFailed(r))
        return r;
    info.m_OutputIndex = m_NumOutputs++;
    return KVAPI_OK;
}

int MxProcess::GetNumPortsForVidStd(const KvVideoStandard& standard)
{
    // Prepare also takes this number as the default worker count.
    const int c = standard.m_VidStd;
    return (c >= 50 && c <= 55) || (c >= 62 && c <= 66) ? 4 : 1;
}

KVAPI_RESULT MxProcess::SetNumPhases(int phases)
{
    m_NumPhases = phases;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::SetRowConfig(int row, const KvMxRowConfig& config)
{
    if (row < 0 || row >= kMaxRows)
        return KVAPI_E_INVALID_ROW;
    RowInfo& info = m_Rows[row];
    if (info.m_InputIndex == -1 && info.m_OutputIndex == -1)
        return KVAPI_E_NOT_ATTACHED;
    if (info.m_pConfig != nullptr)
        info.m_pConfig->Release();
    info.m_pConfig = new MxRowConfig(config);
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::SetRowVidStd(int row, const KvVideoStandard& standard)
{
    if (row < 0 || row >= kMaxRows)
        return KVAPI_E_INVALID_ROW;
    const RowInfo& info = m_Rows[row];
    if (info.m_InputIndex == -1 && info.m_OutputIndex == -1)
        return KVAPI_E_NOT_ATTACHED;
    // A row with only an input accepts the call, but nothing changes.
    if (info.m_OutputIndex == -1)
        return KVAPI_OK;
    return m_OutputStages[info.m_OutputIndex]->SetVidStd(standard, -1);
}

KVAPI_RESULT MxProcess::GetMinDelay(int& delay, double& processingTime)
{
    processingTime = m_NumPhases;
    // One frame for each phase, plus one if there are inputs and one if there are outputs: one
    // phase with both gives 3, and GetMinDelayWithMargin makes it 4.
    delay = m_NumPhases + (m_NumInputs > 0 ? 1 : 0) + (m_NumOutputs > 0 ? 1 : 0);
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::GetMinDelayWithMargin(int& delay, double& processingTime)
{
    GetMinDelay(delay, processingTime);
    delay++;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::SetDelay(int delay)
{
    // Only the fixed limits are tested here. Whether the delay suffices for the phases, inputs and
    // outputs is tested in Prepare, as these may still change.
    if (delay < 2 || delay > 8)
        return KVAPI_E_INVALID_DELAY;
    m_Delay = delay;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::SetProcessOptions(const KvMxProcessOptions& options)
{
    m_Options = options;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::Reset()
{
    m_NumRows = m_NumOutputs = m_NumInputs = 0;
    // Goes over all slots instead of the counted ones, because a failed attach can leave a stage
    // just beyond the count.
    for (int i = 0; i < kMaxRows; i++) {
        if (m_InputStages[i] != nullptr) {
            m_InputStages[i]->Detach();
            m_InputStages[i].reset();
        }
        if (m_OutputStages[i] != nullptr) {
            m_OutputStages[i]->Detach();
            m_OutputStages[i].reset();
        }
        if (m_Rows[i].m_pConfig != nullptr) {
            m_Rows[i].m_pConfig->Release();
            m_Rows[i].m_pConfig = nullptr;
        }
        m_Rows[i].m_InputIndex = m_Rows[i].m_OutputIndex = -1;
    }
    m_UserProcess.Reset();
    for (int p = 0; p < kMaxPhases; p++) {
        m_PhaseBusy[p] = false;
        m_PhaseFrame[p] = 0;
        ReleasePhaseFrames(p);
        m_PhaseProfiles[p].Reset();
        m_PhaseTimes[p] = 0;
    }
    ReleaseQueues();
    m_RefFrame = 0;
    m_NumPhases = 1;
    m_Delay = -1;
    m_MasterInput = m_MasterOutput = -1;
    m_Options = KvMxProcessOptions();
    return KVAPI_OK;
}

// ---------------------------------------------------------------- start and stop

KVAPI_RESULT MxProcess::Start()
{
    if (m_Started)
        return KVAPI_E_STARTED;
    KVAPI_RESULT r = Prepare();
    if (!KvapiFailed(r))
        r = StartThreads();
    // A start that failed halfway is undone by the same Stop as a complete one, so stages whose
    // threads never ran have to accept StopThreads.
    if (KvapiFailed(r)) {
        Stop();
        return r;
    }
    m_Started = true;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::Stop()
{
    StopThreads();
    Unprepare();
    m_Started = false;
    return KVAPI_OK;
}

MxRowStage* MxProcess::StageOfRow(int row) const
{
    const RowInfo& info = m_Rows[row];
    // A row with both kinds is represented by its input stage, whose video standard is then the
    // one its cache gets in Prepare.
    if (info.m_InputIndex != -1)
        return m_InputStages[info.m_InputIndex].get();
    if (info.m_OutputIndex != -1)
        return m_OutputStages[info.m_OutputIndex].get();
    return nullptr;
}

KVAPI_RESULT MxProcess::Prepare()
{
    // Counts up to the last row that is both configured and attached. Rows 0 and 2 alone give 3,
    // and the check below then fails on row 1.
    m_NumRows = 0;
    for (int i = 0; i < kMaxRows; i++)
        if (m_Rows[i].m_pConfig != nullptr && (m_Rows[i].m_InputIndex != -1 || m_Rows[i].m_OutputIndex != -1))
            m_NumRows = i + 1;
    if (m_NumRows == 0)
        return KVAPI_E_NOT_ATTACHED;
    // Rows are used from 0 without gaps.
    for (int i = 0; i < m_NumRows; i++)
        if (m_Rows[i].m_pConfig == nullptr || StageOfRow(i) == nullptr)
            return KVAPI_E_CONFIG;

    for (int i = 0; i < m_NumRows; i++) {
        const RowInfo& info = m_Rows[i];
        KVAPI_RESULT r = KVAPI_OK;
        if (info.m_OutputIndex != -1 && KvapiFailed(r = m_OutputStages[info.m_OutputIndex]->CheckConfig(*info.m_pConfig)))
            return r;
        if (info.m_InputIndex != -1 && KvapiFailed(r = m_InputStages[info.m_InputIndex]->CheckConfig(*info.m_pConfig)))
            return r;
    }

    int minDelay = 0;
    int defDelay = 0;
    double budget = 0;
    GetMinDelay(minDelay, budget);
    GetMinDelayWithMargin(defDelay, budget);
    // Has to be settled before the caches and stages below use it. With one phase, an input and an
    // output, -1 becomes 4, while a given 2 is refused because the minimum is 3. The chosen value
    // stays until SetDelay or Reset.
    if (m_Delay == -1)
        m_Delay = defDelay;
    else if (m_Delay < minDelay)
        return KVAPI_E_INVALID_DELAY;

    // A memoryless input that is not the master checks its frame numbers against the reference
    // plus this margin. One phase with outputs gives 2, so at reference 10 the numbers up to 12
    // count as too old.
    m_CallbackMargin = m_NumPhases + (m_NumOutputs > 0 ? 1 : 0);
    m_FastRecovery = kFrOff;
    m_ExitFrame = INT64_MAX;

    KVAPI_RESULT r = SelectMasterPorts();
    if (KvapiFailed(r))
        return r;

    MxVidStdPropsSdi processStd(KvVideoStandard(), -1);
    for (int i = 0; i < m_NumRows; i++) {
        RowInfo& info = m_Rows[i];
        info.m_Cache.Reset();
        info.m_Cache.AddRow(info.m_pConfig, i);
        const MxVidStdPropsSdi& props = StageOfRow(i)->GetVidStdProps();
        info.m_Cache.SetVidStdProps(props);
        // The first valid standard in row order stands for the whole process when the worker count
        // and the phase profiles are set.
        if (!processStd.IsValid() && props.IsValid())
            processStd = props;
        // With a delay of 4 and a history of 2 the cache is asked for 2 * 4 + 2 + 3 = 13 frames,
        // and for a reserve of 4 + 2 = 6 if the row has an output.
        const int history = info.m_pConfig->m_NumFrames;
        const int reserve = info.m_OutputIndex != -1 ? m_Delay + 2 : 0;
        try {
            r = info.m_Cache.Init(2 * m_Delay + history + 3, reserve);
        } catch (const std::exception&) {
            r = KVAPI_E_OUT_OF_MEM;
        }
        if (KvapiFailed(r))
            return r;
    }
    // Must be resolved before the input threads start, as the memoryless stage sizes its worker
    // pool from it.
    if (m_Options.m_NumWorkers == -1)
        m_Options.m_NumWorkers = GetNumPortsForVidStd(processStd.IsValid() ? processStd.GetVidStd() : KvVideoStandard());

    // Input stages come after the caches, because the memoryless stage takes a sample frame from
    // its row's cache in Prepare.
    for (int k = 0; k < m_NumInputs; k++) {
        if (KvapiFailed(r = m_InputStages[k]->Prepare()))
            return r;
        if (KvapiFailed(r = m_InputStages[k]->Configure(m_NumRows, 1)))
            return r;
    }
    for (int p = 0; p < kMaxPhases; p++) {
        m_PhaseBusy[p] = false;
        m_PhaseFrame[p] = 0;
        ReleasePhaseFrames(p);
        m_PhaseProfiles[p].Reset();
        m_PhaseTimes[p] = 0;
    }
    ReleaseQueues();
    if (processStd.IsValid())
        for (int p = 0; p < m_NumPhases && p < kMaxPhases; p++)
            m_PhaseProfiles[p].Init(processStd.GetFrameRate());
    if (KvapiFailed(r = m_UserProcess.CreateThreads(m_NumPhases)))
        return r;
    for (int k = 0; k < m_NumOutputs; k++) {
        if (KvapiFailed(r = m_OutputStages[k]->Prepare()))
            return r;
        if (KvapiFailed(r = m_OutputStages[k]->Configure(1, m_Delay)))
            return r;
    }
    m_State = kPrepared;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::SelectMasterPorts()
{
    m_MasterInput = m_MasterOutput = -1;
    // Outputs come first: if there is one, no input is master. The highest GetMaxPortValue wins,
    // and the strict comparison keeps the first of equals, so values 2, 5, 5 select stage 1.
    if (m_NumOutputs > 0) {
        m_MasterOutput = 0;
        for (int k = 1; k < m_NumOutputs; k++)
            if (m_OutputStages[k]->GetMaxPortValue() > m_OutputStages[m_MasterOutput]->GetMaxPortValue())
                m_MasterOutput = k;
    } else if (m_NumInputs > 0) {
        m_MasterInput = 0;
        for (int k = 1; k < m_NumInputs; k++)
            if (m_InputStages[k]->GetMaxPortValue() > m_InputStages[m_MasterInput]->GetMaxPortValue())
                m_MasterInput = k;
    } else {
        return KVAPI_E_NOT_ATTACHED;
    }
    for (int k = 0; k < m_NumOutputs; k++)
        m_OutputStages[k]->SetMaster(k == m_MasterOutput);
    for (int k = 0; k < m_NumInputs; k++)
        m_InputStages[k]->SetMaster(k == m_MasterInput);
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::StartThreads()
{
    if (m_State != kPrepared)
        return KVAPI_E_STATE;
    // The message thread starts before the stages, since a memoryless master input posts its clock
    // as soon as its own thread is entered.
    KVAPI_RESULT r = MxThread2::Start(m_Options.m_ProcThreads);
    if (KvapiFailed(r))
        return r;
    for (int k = 0; k < m_NumInputs; k++)
        if (KvapiFailed(r = m_InputStages[k]->StartThreads(m_Options.m_ProcThreads)))
            return r;
    if (KvapiFailed(r = m_UserProcess.StartThreads(m_Options.m_CbThreads)))
        return r;
    for (int k = 0; k < m_NumOutputs; k++)
        if (KvapiFailed(r = m_OutputStages[k]->StartThreads(m_Options.m_ProcThreads)))
            return r;
    m_State = kRunning;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::StopThreads()
{
    // The other states go on, kPrepared included, since StartThreads may have failed after
    // starting some of the threads.
    if (m_State == kIdle)
        return KVAPI_OK;
    // The reverse of the start order. The message thread ends last, so posts made by the stages
    // while they stop still find it running.
    for (int k = 0; k < m_NumOutputs; k++)
        m_OutputStages[k]->StopThreads();
    m_UserProcess.StopThreads();
    for (int k = 0; k < m_NumInputs; k++)
        m_InputStages[k]->StopThreads();
    MxThreadWithMsgLoop::Stop();
    m_State = kThreadsStopped;
    return KVAPI_OK;
}

KVAPI_RESULT MxProcess::Unprepare()
{
    for (int k = 0; k < m_NumOutputs; k++)
        m_OutputStages[k]->Unprepare();
    m_UserProcess.DeleteThreads();
    for (int k = 0; k < m_NumInputs; k++)
        m_InputStages[k]->Unprepare();
    for (int p = 0; p < kMaxPhases; p++) {
        m_PhaseBusy[p] = false;
        m_PhaseFrame[p] = 0;
        ReleasePhaseFrames(p);
    }
    ReleaseQueues();
    // Messages left in the queue can still hold frames, which their destructor releases. The
    // threads have to be stopped by now, or new posts could follow.
    ClearQueue();
    m_State = kIdle;
    return KVAPI_OK;
}

void MxProcess::ReleasePhaseFrames(int phase)
{
    // Gives back the phase's references to the current and the previous frames of its rows.
    // Afterwards the row list is empty, so a second call has nothing to release twice.
    KvMxData& data = m_PhaseData[phase];
    for (KvMxRowData& row : data.m_Rows) {
        if (row.m_pFrame != nullptr)
            static_cast<IMxFrame*>(row.m_pFrame)->Release();
        row.m_pFrame = nullptr;
        for (KvMxFrame*& prev : row.m_PrevFrames) {
            if (prev != nullptr)
                static_cast<IMxFrame*>(prev)->Release();
            prev = nullptr;
        }
        row.m_PrevFrames.clear();
    }
    data.m_Rows.Clear();
}

void MxProcess::ReleaseQueues()
{
    for (int i = 0; i < kMaxRows; i++) {
        for (IMxFrame* f : m_CallbackQueues[i])
            f->Release();
        m_CallbackQueues[i].clear();
        for (IMxFrame* f : m_Histories[i])
            f->Release();
        m_Histories[i].clear();
    }
    m_NextPhase = 0;
    m_LastDispatched = -1;
}

// ---------------------------------------------------------------- messages

void MxProcess::PostCallbackDone(int phase)
{
    auto m = std::make_unique<ProcMsg>(ProcMsg::kCallbackDone);
    m->m_Phase = phase;
    PostMessage(m.release());
}

void MxProcess::PostHlmClock(int64_t refFrame, const SecNsTime& time)
{
    auto m = std::make_unique<ProcMsg>(ProcMsg::kHlmClock);
    m->m_RefFrame = refFrame;
    m->m_RefTime = time;
    PostMessage(m.release());
}

void MxProcess::PostFrameSent(int row, IMxFrame* frame, const MxFrameStamp& stamp)
{
    auto m = std::make_unique<ProcMsg>(ProcMsg::kFrameSent);
    m->m_Row = row;
    // The message takes a reference of its own, so the caller keeps its reference and still has to
    // release it.
    if (frame != nullptr)
        frame->AddRef();
    m->m_pFrame = frame;
    m->m_Stamp = stamp;
    PostMessage(m.release());
}

void MxProcess::PostRowResync(int row, int64_t frame)
{
    auto m = std::make_unique<ProcMsg>(ProcMsg::kRowResync);
    m->m_Row = row;
    m->m_Value = frame;
    PostMessage(m.release());
}

void MxProcess::PostInputFrame(int row, IMxFrame* frame)
{
    auto m = std::make_unique<ProcMsg>(ProcMsg::kInputFrame);
    m->m_Row = row;
    if (frame != nullptr)
        frame->AddRef();
    m->m_pFrame = frame;
    PostMessage(m.release());
}

void MxProcess::OnMessage(ThreadMessage& message)
{
    // The tag tells that the object is a ProcMsg, so this test has to come before the cast.
    if (message.m_Tag != ProcMsg::kTag)
        return;
    auto& m = static_cast<ProcMsg&>(message);
    switch (m.m_Type) {
    case ProcMsg::kCallbackDone:
        OnCallbackDone(m.m_Phase);
        break;
    case ProcMsg::kFrameSent: {
        IMxFrame* frame = m.m_pFrame;
        // The reference moves to OnFrameSent; with the pointer null, the message's destructor does
        // not release the frame as well.
        m.m_pFrame = nullptr;
        OnFrameSent(m.m_Row, frame, &m.m_Stamp);
        break;
    }
    case ProcMsg::kRowResync:
        OnRowResync(m.m_Row, m.m_Value);
        break;
    case ProcMsg::kInputFrame:
        // Here the message keeps its reference and releases it when destroyed, so OnInputFrame
        // needs one of its own for a frame it stores.
        OnInputFrame(m.m_Row, m.m_pFrame);
        break;
    case ProcMsg::kHlmClock:
        OnHlmClock(m.m_RefFrame, &m.m_RefTime);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- accessors

IMxFrame* MxProcess::GetFrameFromCache(int row, int64_t frameNumber, bool reserve)
{
    // Prepare sets m_NumRows, so rows it has not counted get no frame. The caller has to release a
    // frame it gets, as the input stage does with its sample.
    if (row < 0 || row >= m_NumRows)
        return nullptr;
    MxFrameCollection* c =
        m_Rows[row].m_Cache.Get(frameNumber, 0, reserve ? MxFrame::kReservePool : MxFrame::kNormalPool);
    return c != nullptr ? c->GetFrame(0) : nullptr;
}

MxPostProcess* MxProcess::GetOutputStageOfRow(int row) const
{
    if (row < 0 || row >= kMaxRows || m_Rows[row].m_OutputIndex == -1)
        return nullptr;
    return m_OutputStages[m_Rows[row].m_OutputIndex].get();
}

MxPreProcess* MxProcess::GetInputStageOfRow(int row) const
{
    if (row < 0 || row >= kMaxRows || m_Rows[row].m_InputIndex == -1)
        return nullptr;
    return m_InputStages[m_Rows[row].m_InputIndex].get();
}

MxProcess::RowInfo* MxProcess::GetRowInfo(int row)
{
    // Limited to the rows counted by Prepare, unlike the two lookups above, which go by kMaxRows;
    // callers have to expect null.
    return row >= 0 && row < m_NumRows ? &m_Rows[row] : nullptr;
}

} // namespace Kvapi
