// The timing of the memoryless process, all on its "MX Proc" thread: the reference clock,
// frames sent and received, callback queues, dispatch to phases and fast recovery.
#include <cmath>

#include "Matrix/MxPostProcess.h"
#include "Matrix/MxPreProcess.h"
#include "Matrix/MxProcess.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"

namespace Kvapi {

namespace {

// Every frame of this process comes from its row caches.
MxFrame* MemlessFrameOf(IMxFrame* frame)
{
    return static_cast<MxFrame*>(frame);
}

// Microseconds from MxNowUs, the clock MxProfile also reads, so a start time stored here can be
// subtracted from times the profile took itself.
int64_t ProcWallClockUs()
{
    return int64_t(MxNowUs());
}

void ProcLogCacheEmpty(int64_t frame)
{
    MxUtility::GetLogger().Log(kMxLogLevel, 1, "MxProcess", __LINE__,
                               "Frame cache is empty => could not get a frame for #%lld", (long long)frame);
}

} // namespace

// Takes over the caller's reference: the frame goes to the row's output stage, or is released when
// the row has none. Callers must not touch the frame afterwards.
void MxProcess::SendToOutput(int row, IMxFrame* frame)
{
    MxPostProcess* out = GetOutputStageOfRow(row);
    if (out != nullptr)
        out->PostOutputFrame(frame);
    else
        frame->Release();
}

void MxProcess::OnHlmClock(int64_t refFrame, const SecNsTime* time)
{
    MxUtility::GetLogger().Log(kMxLogLevel, 3, "MxProcess", __LINE__, "HLM_CLOCK EVENT: RefFrame %lld -> %lld",
                               (long long)m_RefFrame, (long long)refFrame);
    m_RefFrame = refFrame;
    // A missing time is passed on as a default SecNsTime, so the stages get a value in either
    // case.
    const SecNsTime t = time != nullptr ? *time : SecNsTime();
    for (int k = 0; k < m_NumInputs; k++)
        m_InputStages[k]->PostHlmClock(refFrame, t);
    for (int k = 0; k < m_NumOutputs; k++)
        m_OutputStages[k]->PostHlmClock(refFrame, t);
    // Comes last because the limit in Dispatch is m_RefFrame + m_Delay: a frame held back as too
    // early may be due under the new reference.
    Dispatch(false);
}

// Drives the process from the output side: each frame sent makes the frame m_Delay later due. On
// time, that frame is fetched and queued for the callback; when late, fast recovery takes over.
// The reference to the reported frame is given up on every path.
void MxProcess::OnFrameSent(int row, IMxFrame* frame, const MxFrameStamp* stamp)
{
    if (frame == nullptr)
        return;
    if (GetRowInfo(row) == nullptr || GetOutputStageOfRow(row) == nullptr) {
        // Only the output of a row in use reports frames sent.
        frame->Release();
        return;
    }
    // Number and flag are read before the release, which may delete the frame.
    const int64_t n = frame->m_FrameNumber;
    const MxFrame* memless = MemlessFrameOf(frame);
    const bool inserted = memless != nullptr && memless->m_Inserted;
    frame->Release();

    // Three things count as late: an inserted frame, a phase still busy with a frame at or before
    // m_RefFrame + 1, and a sent frame too close to the reference. With reference 100 and margin
    // 2, frame 100 is late (101 < 102) and frame 101 is not.
    bool late = inserted;
    for (int p = 0; p < m_NumPhases && !late; p++)
        if (m_PhaseBusy[p] && m_PhaseFrame[p] <= m_RefFrame + 1)
            late = true;
    if (n + 1 < m_RefFrame + m_CallbackMargin)
        late = true;
    // Once recovery is on, even a punctual frame goes to FastRecoveryStep, since the step has to
    // see the frames sent to find the point where it can leave.
    if (late || m_FastRecovery != kFrOff) {
        if (m_FastRecovery == kFrOff)
            EnterFastRecovery(n);
        else
            FastRecoveryStep(n);
        return;
    }
    const int64_t u = n + m_Delay;
    IMxFrame* g = GetFrameFromCache(row, u, false);
    if (g == nullptr) {
        ProcLogCacheEmpty(u);
    } else {
        MxPostProcess* out = GetOutputStageOfRow(row);
        MxFrame* mg = MemlessFrameOf(g);
        if (stamp != nullptr && stamp->m_Valid && out != nullptr && mg != nullptr) {
            // The presentation time is extrapolated from the stamp. With a delay of 3, sent frame
            // 100 and a stamp for 100, frame 103 gets the stamp's time plus three periods. A
            // distance outside 0 to 2 * (delay + 1), here 0 to 8, is not used and no time is set.
            const int64_t ahead = u - stamp->m_Frame;
            if (ahead >= 0 && ahead <= 2 * (int64_t(m_Delay) + 1)) {
                const int64_t period = int64_t(out->GetVidStdProps().GetFrameProps().GetFramePeriod());
                mg->SetPresentationTime(SecNsTime().FromNs(int64_t(stamp->m_Time.ToNs()) + ahead * period));
            }
        }
        QueueForCallback(g);
    }
    Dispatch(false);
}

void MxProcess::OnInputFrame(int, IMxFrame* frame)
{
    if (frame == nullptr)
        return;
    // The queue needs a reference of its own; the caller keeps the one it passed in.
    frame->AddRef();
    QueueForCallback(frame);
    Dispatch(false);
}

// Drops what the row has queued and remembered, and ends fast recovery for the whole process.
// Frames already given to a busy phase stay with it until OnCallbackDone.
void MxProcess::OnRowResync(int row, int64_t)
{
    if (row >= 0 && row < kMaxRows) {
        for (IMxFrame* f : m_CallbackQueues[row])
            f->Release();
        m_CallbackQueues[row].clear();
        for (IMxFrame* f : m_Histories[row])
            f->Release();
        m_Histories[row].clear();
    }
    m_FastRecovery = kFrOff;
    m_ExitFrame = INT64_MAX;
}

// Takes over the reference. The row comes from the frame itself, and frames of a row must arrive
// in rising order, as pruning looks at the front of the queue only.
void MxProcess::QueueForCallback(IMxFrame* frame)
{
    const int r = frame->m_RowIndex;
    if (r < 0 || r >= m_NumRows) {
        // Not a row of this process: nobody would ever take it.
        frame->Release();
        return;
    }
    m_CallbackQueues[r].push_back(frame);
    const MxPreProcess* in = GetInputStageOfRow(r);
    const MxPostProcess* out = GetOutputStageOfRow(r);
    frame->m_QueueTime1 = in != nullptr ? in->m_LastFrameTime.load() : 0;
    frame->m_QueueTime2 = m_PhaseTimes[m_NextPhase];
    frame->m_QueueTime3 = out != nullptr ? out->m_LastFrameTime.load() : 0;
    frame->m_HasQueueTimes = true;

    // The oldest frame decides. With reference 100 and margin 2, a head of 101 is too old, and
    // every row loses its leading frames below 102, not just this one. The frame just queued may
    // be among them, so it must not be used after this point.
    const int64_t head = m_CallbackQueues[r].front()->m_FrameNumber;
    if (head >= 0 && head < m_RefFrame + m_CallbackMargin) {
        MxUtility::GetLogger().Log(kMxLogLevel, 1, "MxProcess", __LINE__,
                                   "Frame #%lld (ref=%lld) is to old and late for a callback => pruning CB-queue",
                                   (long long)head, (long long)m_RefFrame);
        PruneCallbackQueues(m_RefFrame + m_CallbackMargin);
    }
}

// Stops in each row at the first frame that reaches the limit. EnterFastRecovery passes INT64_MAX
// to empty the queues.
void MxProcess::PruneCallbackQueues(int64_t limit)
{
    for (int i = 0; i < m_NumRows; i++) {
        std::deque<IMxFrame*>& q = m_CallbackQueues[i];
        while (!q.empty() && q.front()->m_FrameNumber < limit) {
            q.front()->Release();
            q.pop_front();
        }
    }
}

// Starts at most one phase, with one frame from every row. The force flag lifts only the fast
// recovery gate; a busy phase, an empty queue or a frame that is too early still stops it.
void MxProcess::Dispatch(bool force)
{
    if (m_FastRecovery != kFrOff && !force)
        return;
    // Phases are used strictly in turn. If the next one is busy, nothing starts even when another
    // is free, which keeps the callbacks in frame order.
    const int p = m_NextPhase;
    if (p < 0 || p >= kMaxPhases || m_PhaseBusy[p] || m_NumRows <= 0)
        return;
    // Nothing is popped until every row is known to have a frame, so an early return leaves the
    // queues whole. The number comes from the first row whose head is not -1.
    int64_t f = -1;
    for (int i = 0; i < m_NumRows; i++) {
        if (m_CallbackQueues[i].empty())
            return;
        if (f == -1 && m_CallbackQueues[i].front()->m_FrameNumber != -1)
            f = m_CallbackQueues[i].front()->m_FrameNumber;
    }
    // With reference 100 and delay 3, frame 103 may start and 104 waits for a later clock.
    if (f > m_RefFrame + m_Delay)
        return;

    KvMxData& data = m_PhaseData[p];
    data.m_Phase = p;
    data.m_FrameNumber = f;
    m_PhaseFrame[p] = f;
    m_NextPhase = (p + 1) % (m_NumPhases > 0 ? m_NumPhases : 1);
    // Frames left out since the last dispatch: 105 after 102 gives 2. Unsigned arithmetic keeps
    // the subtraction defined when it wraps.
    data.m_NumSkipped = int32_t(uint32_t(uint64_t(f) - uint64_t(m_LastDispatched) - 1u));
    m_LastDispatched = f;
    data.m_Rows.Resize(size_t(m_NumRows));
    for (int i = 0; i < m_NumRows; i++) {
        IMxFrame* frame = m_CallbackQueues[i].front();
        m_CallbackQueues[i].pop_front();
        KvMxRowData& rowData = data.m_Rows[size_t(i)];
        rowData.m_pFrame = frame;
        const RowInfo& info = m_Rows[i];
        if (info.m_InputIndex == -1 && info.m_OutputIndex != -1 && frame->m_pRowConfig != nullptr
            && frame->m_pRowConfig->m_Video.m_Enable && frame->m_pRowConfig->m_Video.m_ZeroCopy)
            m_OutputStages[info.m_OutputIndex]->PrepareOutputOnlyFrame(frame);
        if (MxFrame* mf = MemlessFrameOf(frame))
            mf->m_CallbackMark = true;
        // The history holds its own reference; the one from the queue stays with m_pFrame and goes
        // to the output in OnCallbackDone.
        frame->AddRef();
        std::deque<IMxFrame*>& history = m_Histories[i];
        history.push_front(frame);
        const int depth = info.m_pConfig != nullptr ? info.m_pConfig->m_NumFrames : 1;
        while (!history.empty() && int(history.size()) >= depth) {
            history.back()->Release();
            history.pop_back();
        }
        rowData.m_PrevFrames.clear();
        // Entry 0 is the current frame, so the earlier ones start at 1. Each gets a reference for
        // the callback, so that trimming the history meanwhile cannot delete it.
        for (size_t k = 1; k < history.size(); k++) {
            history[k]->AddRef();
            rowData.m_PrevFrames.push_back(history[k]);
        }
    }
    // Slot and profile are set up before StartPhase, so the measured time covers the whole
    // callback and no other dispatch can take this slot.
    m_PhaseBusy[p] = true;
    MxProfile& profile = m_PhaseProfiles[p];
    profile.m_InIdle = false;
    profile.m_FrameStart = uint64_t(ProcWallClockUs());
    profile.m_IdleSum = 0;
    m_UserProcess.StartPhase(&data);
}

void MxProcess::OnCallbackDone(int phase)
{
    if (phase < 0 || phase >= kMaxPhases)
        return;
    MxProfile& profile = m_PhaseProfiles[phase];
    m_PhaseTimes[phase] = int64_t(profile.GetLastBusy());
    const uint64_t now = uint64_t(ProcWallClockUs());
    // An idle interval still open is closed with the same clock value that ends the frame, so both
    // end at one instant.
    if (profile.m_InIdle) {
        profile.m_IdleSum += now - profile.m_IdleStart;
        profile.m_InIdle = false;
    }
    // Busy time only: start 1000, end 9000 and 3000 idle record 5000 us.
    profile.AddSample(now - profile.m_FrameStart - profile.m_IdleSum);

    KvMxData& data = m_PhaseData[phase];
    for (size_t i = 0; i < data.m_Rows.size(); i++) {
        KvMxRowData& rowData = data.m_Rows[i];
        auto* frame = static_cast<IMxFrame*>(rowData.m_pFrame);
        rowData.m_pFrame = nullptr;
        for (KvMxFrame*& prev : rowData.m_PrevFrames) {
            if (prev != nullptr)
                static_cast<IMxFrame*>(prev)->Release();
            prev = nullptr;
        }
        rowData.m_PrevFrames.clear();
        if (frame != nullptr)
            SendToOutput(int(i), frame);
    }
    data.m_Rows.Clear();
    // The slot is freed after its rows are cleared and before the dispatch, which may fill this
    // same slot again. The dispatch is forced because frames can be queued while a recovery exit
    // is pending.
    m_PhaseBusy[phase] = false;
    Dispatch(true);
}

// Bridges the gap with frames that skip the callback. After frame 100 with delay 3, frames 101 to
// 103 go straight to the outputs and m_MinStayUntil becomes 103; the step for frame 101 then
// carries on with 104.
void MxProcess::EnterFastRecovery(int64_t frame)
{
    if (m_FastRecovery != kFrOff)
        return;
    MxUtility::GetLogger().Log(kMxLogLevel, 2, "MxProcess", __LINE__, "Entering fast recovery on frame #%lld",
                               (long long)frame);
    PruneCallbackQueues(INT64_MAX);
    if (m_NumOutputs > 0) {
        for (int k = 1; k <= m_Delay; k++) {
            const int64_t f = frame + k;
            for (int i = 0; i < m_NumRows; i++) {
                if (GetOutputStageOfRow(i) == nullptr)
                    continue;  // see FastRecoveryStep
                IMxFrame* g = GetFrameFromCache(i, f, true);
                if (g == nullptr)
                    ProcLogCacheEmpty(f);
                else
                    SendToOutput(i, g);
            }
            m_MinStayUntil = f;
        }
    }
    m_ExitFrame = INT64_MAX;
    m_FastRecovery = kFrEntered;
}

// Moves recovery through its states, one call per frame sent: bypass the callback until the
// minimum stay is over, then until no phase is busy, then queue frames for the callback again and
// leave once the first of them was sent.
void MxProcess::FastRecoveryStep(int64_t frame)
{
    if (m_FastRecovery == kFrOff)
        return;
    const int64_t u = frame + m_Delay;
    bool bypass = false;
    if (m_FastRecovery == kFrEntered) {
        if (frame < m_MinStayUntil) {
            bypass = true;
        } else {
            MxUtility::GetLogger().Log(kMxLogLevel, 2, "MxProcess", __LINE__,
                                       "Min. stay in fast recovery done on frame #%lld", (long long)frame);
            m_FastRecovery = kFrMinStayDone;
        }
    }
    // Deliberately not chained to the test above: a stay that ends in this call can schedule the
    // exit in the same call.
    if (m_FastRecovery == kFrMinStayDone) {
        bool busy = false;
        for (int p = 0; p < m_NumPhases && p < kMaxPhases; p++)
            busy = busy || m_PhaseBusy[p];
        if (busy) {
            bypass = true;
        } else {
            // The first frame to pass through a callback again. With frame 103 and delay 3 it is
            // 106, and recovery stays on until 106 is reported sent.
            m_ExitFrame = u;
            m_FastRecovery = kFrExitScheduled;
            MxUtility::GetLogger().Log(kMxLogLevel, 2, "MxProcess", __LINE__,
                                       "Schedule fast recovery exit for frame #%lld", (long long)u);
            bypass = false;
        }
    } else if (m_FastRecovery == kFrExitScheduled) {
        if (frame >= m_ExitFrame) {
            MxUtility::GetLogger().Log(kMxLogLevel, 2, "MxProcess", __LINE__, "Left fast recovery on frame #%lld",
                                       (long long)frame);
            m_FastRecovery = kFrOff;
            m_ExitFrame = INT64_MAX;
        }
        bypass = false;
    }
    if (m_NumOutputs > 0) {
        for (int i = 0; i < m_NumRows; i++) {
            // An input row's frames come from its input stage: the cache's frame of that
            // number is not received yet (or half), and queued it would reach a callback
            // as a whole frame holding an earlier frame's data.
            if (GetOutputStageOfRow(i) == nullptr)
                continue;
            IMxFrame* g = GetFrameFromCache(i, u, bypass);
            if (g == nullptr)
                ProcLogCacheEmpty(u);
            else if (bypass)
                SendToOutput(i, g);
            else
                QueueForCallback(g);
        }
    }
    // Forced, as an exit that is only scheduled leaves recovery on while its frames already wait
    // in the queues.
    Dispatch(true);
}

} // namespace Kvapi
