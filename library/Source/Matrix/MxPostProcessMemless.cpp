/*
 * Feeds one row's transmit ring from a queue of finished frames. A helper thread turns transmitter
 * events and wait timeouts into messages, and the stage answers each by converting as many lines
 * as the ring and the delay allow, then committing the lines that are ready. The number of the
 * last frame handed over decides whether a queued frame is next, late or early. The calls go
 * Attach, Configure, StartThreads, StopThreads, Unprepare, with m_State refusing some that come
 * out of turn. An underflow drops the queue and primes the ring again further on.
 */
#include "Matrix/MxPostProcessMemless.h"

#include <algorithm>

#include "KvMxFrame.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameMemless.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxCodedFramePropsSdi.h"

namespace Kvapi {

namespace {

constexpr const char* kMxPostSource = "MxPostProcessMemless";
// Counted from 0, the fourth timeout moves the made-up frame number, about 160 ms after the first
// 40 ms wait began.
constexpr int kMxPostTimeoutsPerFrame = 3;
constexpr int kMxPostEventsPerPoll = 50;

} // namespace

// ---- format-event thread ----

MxPostProcessMemless::FmtEvThread::FmtEvThread(MxPostProcessMemless* owner)
    : MxThread2("MX PostProc FmtEvt")
    , m_Owner(owner)
{
}

// Prime and Reprime call this while the thread is stopped, because RunOnce uses the same fields
// without a lock.
void MxPostProcessMemless::FmtEvThread::Reset()
{
    m_HwCount = 0;
    m_Count = 0;
    m_Underflow = false;
    m_FrameNo = 0;
    m_Time = SecNsTime();
    m_TimeValid = false;
    m_Events = 0;
}

// Posts exactly one event per pass, real or made up, so the stage gets to write lines even while
// the transmitter reports nothing.
void MxPostProcessMemless::FmtEvThread::RunOnce()
{
    MxChannelMemlessTx& tx = m_Owner->m_Tx;
    MxTxFrameStatus status;
    MxFmtEvent e;
    if (tx.GetFrameStatus(status, kFmtEventWaitMs) != KVAPI_OK) {
        // A timeout brings no status to take the underflow from, so the flag is polled directly.
        m_Underflow = tx.GetPhyStatusFlag() != 0;
        if (m_Count < kMxPostTimeoutsPerFrame) {
            ++m_Count;
        } else {
            // Without events the frame number still moves on, one every fourth timeout.
            m_HwCount = uint16_t(m_HwCount + 1);
            ++m_FrameNo;
            m_Count = 0;
            if (m_Owner->m_Master && m_Owner->m_pOwner != nullptr)
                m_Owner->m_pOwner->PostHlmClock(m_FrameNo, SecNsTime());
        }
        e.m_Synthetic = true;
        e.m_HwCount = m_HwCount;
        e.m_Count = m_Count;
        e.m_Underflow = m_Underflow;
        e.m_FrameNo = m_FrameNo;
        m_Owner->PostFmtEvent(e);
        return;
    }
    // Several events can carry the same frame number; the clock is posted just when the number
    // changes.
    if (m_Owner->m_Master && m_Owner->m_pOwner != nullptr && status.m_FrameNo != m_FrameNo)
        m_Owner->m_pOwner->PostHlmClock(status.m_FrameNo, SecNsTime());
    e.m_Synthetic = false;
    e.m_HwCount = status.m_Counter;
    e.m_Count = int32_t(status.m_Word);
    e.m_Underflow = status.m_Flag;
    // The test follows the increment, so the poll happens on the 51st event after the counter was
    // cleared. It can add an underflow to the event but not remove one.
    if (++m_Events > kMxPostEventsPerPoll) {
        e.m_Underflow = e.m_Underflow || tx.GetPhyStatusFlag() != 0;
        m_Events = 0;
    }
    e.m_FrameNo = status.m_FrameNo;
    e.m_Time = status.m_Time;
    e.m_TimeValid = status.m_Flag2;
    m_Owner->PostFmtEvent(e);
    // A later timeout continues from these values. m_Count also becomes the start of the timeout
    // count: with 2 taken over, the second timeout already moves the frame number.
    m_HwCount = status.m_Counter;
    m_Count = e.m_Count;
    m_Underflow = e.m_Underflow;
    m_FrameNo = e.m_FrameNo;
    m_Time = e.m_Time;
    m_TimeValid = e.m_TimeValid;
}

// ---- stage ----

MxPostProcessMemless::MxPostProcessMemless(MxProcess* owner)
    : MxPostProcess(owner)
    , m_FmtEvThread(this)
{
}

// Whatever still uses the members is stopped before the frames are released.
MxPostProcessMemless::~MxPostProcessMemless()
{
    Stop();
    m_FmtEvThread.Stop();
    m_Scheduler.Abort();
    m_Pool.Stop();
    ReleaseQueue();
}

KVAPI_RESULT MxPostProcessMemless::Attach(MxProcess* process, int row, const MxPortData& ports)
{
    if (ports.m_Ports.empty())
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = m_Tx.Attach(ports); r != KVAPI_OK)
        return r;
    m_pOwner = process;
    m_Ports.Assign(ports);
    m_Row = row;
    if (!m_Props.IsValid()) {
        // Passing a copy keeps the argument from aliasing m_Ports while SetPorts runs.
        const MxPortData copy(m_Ports);
        if (auto r = SetPorts(copy); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxPostProcessMemless::Detach()
{
    m_Tx.Detach();
    m_Ports.Clear();
    m_Props.Init(KvVideoStandard(), -1);
    return KVAPI_OK;
}

KVAPI_RESULT MxPostProcessMemless::SetupChannel()
{
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    int depth = kMinRingFrames;
    const MxProcess::RowInfo* info = m_pOwner != nullptr ? m_pOwner->GetRowInfo(m_Row) : nullptr;
    const MxRowConfig* config = info != nullptr ? info->m_pConfig : nullptr;
    // With zero copy, frames are mapped into the ring ahead of their turn, so it has to hold the
    // whole delay and one frame more: a delay of 8 gives 9 frames, a delay of 3 stays at the
    // minimum of 5.
    if (config != nullptr && config->m_Video.m_Enable && config->m_Video.m_ZeroCopy && m_pOwner->m_Delay >= 0)
        depth = std::max(kMinRingFrames, m_pOwner->m_Delay + 1);
    m_RingFrames = depth;
    return m_Tx.SetVidStd(m_Props, depth);
}

KVAPI_RESULT MxPostProcessMemless::Prepare()
{
    if (auto r = MxPostProcess::Prepare(); r != KVAPI_OK)
        return r;
    const MxProcess::RowInfo* info = m_pOwner != nullptr ? m_pOwner->GetRowInfo(m_Row) : nullptr;
    if (info == nullptr || info->m_pConfig == nullptr)
        return KVAPI_E_INTERNAL;
    IMxFrame* sample = m_pOwner->GetFrameFromCache(m_Row, -1, false);
    if (sample == nullptr)
        return KVAPI_E_INTERNAL;
    const KVAPI_RESULT r = m_Scheduler.Build(&m_Pool, m_Props, *info->m_pConfig, sample);
    // Released before the result is looked at, so a failed Build does not leak the sample.
    sample->Release();
    if (r != KVAPI_OK)
        return r;
    // Coded line n sits at index n - 1 in both tables. They are separate because the stage fills
    // m_LineBufs while PrepareOutputOnlyFrame fills m_MapLineBufs for its caller.
    const size_t lines = size_t(std::max(0, MxCodedFramePropsSdi(m_Props).CountLines()));
    m_LineBufs.resize(lines);
    m_MapLineBufs.resize(lines);
    return KVAPI_OK;
}

// m_State goes from 0 to 1 here, to 2 when running, to 3 when stopped, and back to 0 in Unprepare.
// The delay is accepted in state 0 alone, since Prime and the line budget are computed from it.
KVAPI_RESULT MxPostProcessMemless::Configure(int, int delay)
{
    if (m_State != 0)
        return KVAPI_E_STATE;
    if (!m_Tx.IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (delay <= 0)
        return KVAPI_E_INVALID_ARG;
    m_Delay = delay;
    m_State = 1;
    return KVAPI_OK;
}

KVAPI_RESULT MxPostProcessMemless::StartThreads(const KvMxThreadSettings& settings)
{
    if (m_State != 1)
        return KVAPI_E_STATE;
    if (auto r = MxThread2::Start(settings); r != KVAPI_OK)
        return r;
    m_State = 2;
    return KVAPI_OK;
}

// Refused while running, because the stage's thread still uses the scheduler and the message
// queue; StopThreads has to come first.
KVAPI_RESULT MxPostProcessMemless::Unprepare()
{
    if (m_State == 2)
        return KVAPI_E_STATE;
    m_Scheduler.Abort();
    ClearQueue();
    m_State = 0;
    return KVAPI_OK;
}

// Stopping from state 1 also ends in state 3, so Configure works again only after Unprepare. A
// repeated call does nothing.
KVAPI_RESULT MxPostProcessMemless::StopThreads()
{
    if (m_State == 0)
        return KVAPI_OK;
    if (m_State != 3)
        MxThreadWithMsgLoop::Stop();
    m_State = 3;
    return KVAPI_OK;
}

void MxPostProcessMemless::OnStageMessage(ThreadMessage& message)
{
    if (message.m_Type == PostProcMsgEx::kTypeEx)
        if (auto* ex = dynamic_cast<PostProcMsgEx*>(&message))
            OnFmtEvent(ex->m_Event);
}

// Hands the event from the helper thread to the stage's message loop, so that the line counters
// and the frame queue need no lock against the helper.
KVAPI_RESULT MxPostProcessMemless::PostFmtEvent(const MxFmtEvent& event)
{
    auto* message = new PostProcMsgEx();
    message->m_Event = event;
    return PostMessage(message);
}

void MxPostProcessMemless::ReleaseQueue()
{
    for (IMxFrame* f : m_OutQueue)
        f->Release();
    m_OutQueue.clear();
    if (m_CurFrame != nullptr)
        m_CurFrame->Release();
    m_CurFrame = nullptr;
}

void MxPostProcessMemless::OnThreadEnter()
{
    const KvMxProcessOptions options = m_pOwner != nullptr ? m_pOwner->m_Options : KvMxProcessOptions();
    int workers = options.m_NumWorkers;
    // A worker count below 1 means 4 workers for 4K and 1 otherwise.
    if (workers < 1)
        workers = m_Props.Is4k() ? 4 : 1;
    // The pool has to run before Prime starts the event thread, since the first event can already
    // lead to conversions.
    m_Pool.Start(workers, "MxPostProc Worker", options.m_ProcThreads);
    Prime();
}

// First the source of events stops, then conversion and transmission, then the workers; the frames
// go last because the earlier stages work on them.
void MxPostProcessMemless::OnThreadExit()
{
    m_FmtEvThread.Stop();
    m_Scheduler.Abort();
    m_Tx.Stop();
    m_Pool.Stop();
    ReleaseQueue();
}

// Queues cache frames for the time before frame 0. With a delay of 4 the reference frame is -5,
// frames -4 to -1 are queued and transmission is planned from -4. INT64_MIN in m_LastCommitted
// means nothing is committed yet, which lets NextFrame accept whichever number comes first.
void MxPostProcessMemless::Prime()
{
    m_Underflow = false;
    m_LastCommitted = m_TxStartFrame = INT64_MIN;
    m_NextLine = 1;
    m_NumLinesPending = m_NumLinesWritten = 0;
    m_FrameStarted = false;
    m_RefFrame = -int64_t(m_Delay) - 1;
    m_Stamp = MxFrameStamp();
    if (m_Master && m_pOwner != nullptr)
        m_pOwner->PostHlmClock(m_RefFrame, SecNsTime());
    for (int64_t n = -m_Delay; n <= -1; ++n)
        if (IMxFrame* f = m_pOwner != nullptr ? m_pOwner->GetFrameFromCache(m_Row, n, true) : nullptr)
            m_OutQueue.push_back(f);
    m_TxStartFrame = -m_Delay;
    m_LevelBPhase = 2;
    m_Tx.StartStandby(-m_Delay);
    m_FmtEvThread.Reset();
    const KvMxProcessOptions options = m_pOwner != nullptr ? m_pOwner->m_Options : KvMxProcessOptions();
    m_FmtEvThread.Start(options.m_DmaThreads);
}

void MxPostProcessMemless::OutputFrame(IMxFrame* frame)
{
    // The message's reference is this call's: queued, or released.
    if (frame == nullptr)
        return;
    MxLogger& log = MxUtility::GetLogger();
    const int64_t n = frame->m_FrameNumber;
    // Keeps the queue strictly ascending, which NextFrame relies on when it looks at the front
    // alone. With 12 at the back, another 12 or an 11 is released.
    if (!m_OutQueue.empty() && m_OutQueue.back()->m_FrameNumber >= n) {
        log.Log(kMxLogLevel, 3, kMxPostSource, __LINE__, "Ignoring historic frame #%lld", (long long)n);
        frame->Release();
        return;
    }
    if (n > m_RefFrame && n > m_LastCommitted) {
        // A frame with some content but no video gets black pictures, so that old buffer content
        // is not sent. A frame with no content at all is replaced by the cache's frame of the same
        // number.
        if (frame->m_HasRaw || frame->m_HasVideo || frame->m_HasAudio || frame->m_HasAux) {
            const KvMxRowConfig* config = frame->m_pRowConfig;
            if (config != nullptr && config->m_Video.m_Enable && !frame->m_HasVideo) {
                FillVideoBuffer(frame->m_VideoBuf1, KV_MXCOLOUR_BLACK);
                if (m_Props.GetFrameProps().IsInterlaced())
                    FillVideoBuffer(frame->m_VideoBuf2, KV_MXCOLOUR_BLACK);
                frame->m_HasVideo = true;
            }
            m_OutQueue.push_back(frame);
            return;
        }
        frame->Release();
        if (IMxFrame* black = m_pOwner != nullptr ? m_pOwner->GetFrameFromCache(m_Row, n, true) : nullptr)
            m_OutQueue.push_back(black);
        return;
    }
    log.Log(kMxLogLevel, 1, kMxPostSource, __LINE__, "Frame #%lld is too late (Ref=%lld, LastCommitted=%lld)",
            (long long)n, (long long)m_RefFrame, (long long)m_LastCommitted);
    frame->Release();
}

// Makes the next usable frame current and drops late ones on the way. A gap leaves the queue as it
// is: after frame 10, a 12 at the front returns false, and OnFmtEvent inserts 11 first.
bool MxPostProcessMemless::NextFrame()
{
    MxLogger& log = MxUtility::GetLogger();
    while (!m_OutQueue.empty()) {
        IMxFrame* f = m_OutQueue.front();
        if (m_LastCommitted != INT64_MIN && f->m_FrameNumber > m_LastCommitted + 1) {
            log.Log(kMxLogLevel, 3, kMxPostSource, __LINE__, "Frame #%lld is early", (long long)f->m_FrameNumber);
            return false;
        }
        m_OutQueue.pop_front();
        if (f->m_FrameNumber > m_LastCommitted) {
            StartFrame(f);
            m_Profile.BeginFrame();
            return true;
        }
        log.Log(kMxLogLevel, 1, kMxPostSource, __LINE__, "Dropping late frame #%lld", (long long)f->m_FrameNumber);
        f->Release();
    }
    return false;
}

void MxPostProcessMemless::StartFrame(IMxFrame* frame)
{
    if (m_Props.GetFrameProps().Is3gLevelB()) {
        // The phase alternates 2, 1, 2, 1 over the frames started, inserted black ones included,
        // as they pass through here too.
        frame->m_LevelBPhase = m_LevelBPhase;
        m_LevelBPhase = m_LevelBPhase == 2 ? 1 : 2;
    } else {
        frame->m_LevelBPhase = 0;
    }
    m_CurFrame = frame;
    m_Scheduler.BeginFrame(frame);
}

void MxPostProcessMemless::CommitFrame()
{
    if (m_CurFrame == nullptr)
        return;
    if (m_pOwner != nullptr)
        m_pOwner->PostFrameSent(m_Row, m_CurFrame, m_Stamp);
    m_CurFrame->Release();  // the message holds a reference of its own
    m_CurFrame = nullptr;
    m_Profile.EndFrame();
}

// Restarts the output one delay further on. With m_LastCommitted at 100 and a delay of 4, start is
// 104: frames 101 to 104 are skipped, 105 to 108 are queued and transmission is planned from 105.
void MxPostProcessMemless::Reprime(const MxFmtEvent& event)
{
    MxUtility::GetLogger().Log(kMxLogLevel, 1, kMxPostSource, __LINE__, "Underflow on frame #%lld",
                               (long long)event.m_FrameNo);
    ++m_Underflows;
    m_FmtEvThread.Stop();
    m_Tx.Stop();
    m_Scheduler.Abort();
    ReleaseQueue();
    // Posted before m_LastCommitted moves, so the owner learns where the old run broke off.
    if (m_pOwner != nullptr)
        m_pOwner->PostRowResync(m_Row, m_LastCommitted);
    const int64_t start = m_LastCommitted + m_Delay;
    for (int i = 0; i < m_Delay; ++i) {
        IMxFrame* f = m_pOwner != nullptr ? m_pOwner->GetFrameFromCache(m_Row, start + 1 + i, true) : nullptr;
        if (f == nullptr)
            break;
        m_OutQueue.push_back(f);
    }
    // A partly filled queue is given up. As m_LastCommitted moves on all the same, the next
    // attempt begins another delay later.
    if (int(m_OutQueue.size()) < m_Delay) {
        ReleaseQueue();
        m_Underflow = true;  // the next event tries again
    } else {
        m_Underflow = false;
    }
    m_NextLine = 1;
    m_FrameStarted = false;
    m_NumLinesPending = m_NumLinesWritten = 0;
    m_LevelBPhase = 2;
    m_TxStartFrame = start + 1;
    // The frame before the new start has to count as committed, or NextFrame would call the first
    // queued frame early.
    m_LastCommitted = start;
    m_Stamp = MxFrameStamp();
    m_Tx.StartStandby(start + 1);
    m_FmtEvThread.Reset();
    const KvMxProcessOptions options = m_pOwner != nullptr ? m_pOwner->m_Options : KvMxProcessOptions();
    m_FmtEvThread.Start(options.m_DmaThreads);
}

void MxPostProcessMemless::OnFmtEvent(const MxFmtEvent& event)
{
    if (!event.m_Synthetic && event.m_Count == 0 && event.m_TimeValid)
        m_Stamp = MxFrameStamp{true, event.m_FrameNo, event.m_Time};
    if (event.m_Underflow || m_Underflow) {
        Reprime(event);
        return;
    }
    const int lines = LinesPerFrame();
    if (lines <= 0)
        return;
    if (m_CurFrame == nullptr && !NextFrame()) {
        int queued = 0;
        m_Tx.GetFifoLines(queued);
        // While at least one whole frame of lines is still queued, there is time for the real
        // frame to arrive, so no black one is inserted.
        if (queued >= lines)
            return;
        IMxFrame* f = m_pOwner != nullptr ? m_pOwner->GetFrameFromCache(m_Row, m_LastCommitted + 1, true) : nullptr;
        MxUtility::GetLogger().Log(kMxLogLevel, 1, kMxPostSource, __LINE__, "Inserting frame #%lld as black frame (#lines=%d)",
                                   (long long)(m_LastCommitted + 1), queued);
        if (f == nullptr)
            return;
        if (auto* mf = dynamic_cast<MxFrame*>(f))
            mf->m_Inserted = true;
        ++m_BlackFrames;
        StartFrame(f);
        m_Profile.BeginFrame();
    }
    m_Profile.EndIdle();
    int queued = 0;
    const int free = m_Tx.GetFifoLines(queued);
    // The budget is the ring's free space or the rest of the delay's worth of lines, whichever is
    // less, minus lines still converting. With 1125 lines, a delay of 4, 3000 queued, 2000 free
    // and 100 pending, it is min(2000, 1500) - 100 = 1400.
    int budget = std::min(free, m_Delay * lines - queued) - m_NumLinesPending;
    // Splits a frame so that finished lines are committed on the way: given enough budget, 1125
    // lines go in steps of 282, 282, 282 and 279.
    const int step = lines / 4 + 1;
    while (budget > 0 && m_CurFrame != nullptr) {
        if (m_NextLine == 1 && !m_FrameStarted) {
            int pos = 0;
            if (m_Tx.StartFrame(m_CurFrame->m_FrameNumber, pos) != KVAPI_OK)
                break;
            {
                // PrepareOutputOnlyFrame reads both values under this lock, so the number and the
                // position it sees belong to the same frame.
                std::lock_guard lock(m_TxLock);
                m_TxFrame = m_CurFrame->m_FrameNumber;
                m_TxFramePos = pos;
            }
            m_FrameStarted = true;
            m_NumLinesPending = m_NumLinesWritten = 0;
            m_Tx.GetFrameLines(int(m_LineBufs.size()), m_LineBufs.data());
            // Starting a frame costs one line of budget. If none is left, m_FrameStarted keeps the
            // next event from starting the frame twice.
            if (--budget <= 0)
                break;
        }
        const int n = std::min({budget, step, lines - m_NextLine + 1});
        bool complete = false;
        int ready = 0;
        for (int i = 0; i < n; ++i) {
            ready = m_Scheduler.AddLine(m_NextLine, &m_LineBufs[size_t(m_NextLine - 1)]).m_NumDstLines;
            ++m_NumLinesPending;
            if (m_NextLine == lines) {
                m_NextLine = 1;
                m_FrameStarted = false;
                complete = true;
            } else {
                ++m_NextLine;
            }
        }
        // ready counts from the start of the frame: with 300 ready and 200 written, 100 lines are
        // committed from index 200.
        const int commit = ready - m_NumLinesWritten;
        if (commit > 0) {
            m_Tx.CommitLines(commit, &m_LineBufs[size_t(m_NumLinesWritten)], true);
            m_NumLinesWritten += commit;
            m_NumLinesPending -= commit;
        }
        budget -= n;
        if (complete) {
            const int64_t number = m_CurFrame->m_FrameNumber;
            // Transmission leaves standby only after a whole frame at or past the planned start
            // has been added, which gives the transmitter a reserve to begin with.
            if (m_Tx.GetOpState() == MxChannelMemless::kOpStandby && m_TxStartFrame <= number)
                m_Tx.Start(m_TxStartFrame);
            // Set before NextFrame, which judges the queue against it.
            m_LastCommitted = number;
            CommitFrame();
            NextFrame();
        }
    }
    m_Profile.BeginIdle();
}

// Points the frame's picture lines at the place in the ring it will be sent from. That place is
// counted from the frame started last: with 50 started, frame 53 lies k = 3 frames past
// m_TxFramePos. Frames before the started one are refused, and so is a call before the first
// start.
KVAPI_RESULT MxPostProcessMemless::PrepareOutputOnlyFrame(IMxFrame* frame)
{
    if (m_State != 2)
        return KVAPI_E_NOT_STARTED;
    if (frame == nullptr || frame->m_pEncData == nullptr)
        return KVAPI_E_INVALID_FRAME;
    int64_t txFrame = 0;
    int txPos = 0;
    {
        std::lock_guard lock(m_TxLock);
        txFrame = m_TxFrame;
        txPos = m_TxFramePos;
    }
    if (txFrame == INT64_MIN)
        return KVAPI_E_NOT_STARTED;
    const int64_t k = frame->m_FrameNumber - txFrame;
    if (k < 0 || k > m_RingFrames)
        return KVAPI_E_INVALID_FRAME;
    if (auto r = m_Tx.GetFrameLinesAt(txPos, int(k), int(m_MapLineBufs.size()), m_MapLineBufs.data()); r != KVAPI_OK)
        return r;
    const auto& plan = m_Scheduler.GetLinePlan();
    for (size_t j = 0; j < plan.size() && j < m_MapLineBufs.size(); ++j) {
        const MxLinePlanEntry& e = plan[j];
        if (!e.m_Video || e.m_VideoFieldIndex < 0)
            continue;
        MxDataBufVideo* field = frame->m_pEncData->m_pVideo[e.m_InField2];
        if (field == nullptr || size_t(e.m_VideoFieldIndex) >= field->m_LineTable.size() ||
            field->m_LineTable[size_t(e.m_VideoFieldIndex)].empty())
            continue;
        // A line that wraps around the ring's end would lie in the channel's scratch line,
        // which every frame shares: it keeps the frame's own picture line, and the
        // conversion copies it into the ring.
        MxVideoLineSegment& line = field->m_LineTable[size_t(e.m_VideoFieldIndex)][0];
        if (m_MapLineBufs[j].m_InRing == 0) {
            // Its own line, not where an earlier use of the frame mapped it.
            const KvMxVideoBuf* pic = field->m_pDesc;
            if (pic != nullptr && pic->m_NumPlanes >= 1 && pic->m_Planes[0].m_pBuf != nullptr && pic->m_Planes[0].m_Pitch > 0)
                line.m_pStart = pic->m_Planes[0].m_pBuf + size_t(e.m_VideoFieldIndex) * size_t(pic->m_Planes[0].m_Pitch);
            continue;
        }
        line.m_pStart = m_MapLineBufs[j].m_Video;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
