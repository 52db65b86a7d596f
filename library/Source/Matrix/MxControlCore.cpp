/*
 * Moves video frames from input capture to output in step with one reference clock, as a state
 * machine driven by messages. Configure sizes the state, Begin sets the starting numbers, and
 * TakeFirstClock or StartWithoutClock supplies the first tick; Handle and OnIdle then do the work
 * until Shutdown. A captured buffer becomes an entry, is transferred and decoded, waits for a user
 * callback phase, is encoded and is transferred out for PlayOut. The stages share buffer state
 * tables and hold counted references to frames. A late input recovers on its own, while late
 * output puts the whole core into fast recovery.
 */
#include "Matrix/MxControlCore.h"

#include <algorithm>

#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxUtility.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int64_t kMxCtlTicksPerSec = 54000000;

// Used for log text. 54,000 ticks make 1 ms, so 1,350,000 ticks give 25 ms.
double MxCtlMs(int64_t ticks)
{
    return double(ticks) / double(kMxCtlTicksPerSec) * 1000.0;
}

#define MX_CTL_LOG(level, ...) MxUtility::GetLogger().Log(kMxLogLevel, level, "MxControl", __LINE__, __VA_ARGS__)

} // namespace

MxControlCore::~MxControlCore()
{
    // Shutdown clears m_Running on its first run, so this call does nothing when the owner has
    // already shut the core down.
    Shutdown({});
}

// Builds the run state from the plan. The assign calls discard old rows together with their raw
// frame pointers and release nothing, so a core that has run must pass through Shutdown before it
// is configured again.
void MxControlCore::Configure(const MxControlPlan& plan)
{
    m_Plan = plan;
    m_InputsState.assign(plan.m_Inputs.size(), MxInputRowState());
    for (size_t i = 0; i < plan.m_Inputs.size(); ++i) {
        const MxControlPlan::Input& in = plan.m_Inputs[i];
        MxInputRowState& s = m_InputsState[i];
        s.m_NumBufs = in.m_NumBufs;
        // A negative count is taken as zero; converted to size_t as it stands, it would ask for a
        // huge table.
        s.m_BufIdxUsed.assign(size_t(std::max(in.m_NumBufs, 0)), 0);
        s.m_SharedOutput = in.m_SharedOutput;
        s.m_NoOutput = in.m_NoOutput;
        s.m_LevelB = in.m_LevelB;
        // Level B rows number their fields 1, 2, 1, 2 from here on, and OnProcDecodeDone advances
        // the value. Other rows stay at 0.
        s.m_NextField = in.m_LevelB ? 1 : 0;
        s.m_CollectionKind = in.m_CollectionKind;
    }
    m_OutputRows.assign(plan.m_OutputRows.size(), MxOutputRowState());
    for (size_t k = 0; k < plan.m_OutputRows.size(); ++k)
        m_OutputRows[k].m_Ports = plan.m_OutputRows[k].m_Ports;
    m_OutputPorts.assign(plan.m_OutputPorts.size(), MxOutputPortState());
    for (size_t j = 0; j < plan.m_OutputPorts.size(); ++j) {
        MxOutputPortState& p = m_OutputPorts[j];
        p.m_NumBufs = plan.m_OutputPorts[j].m_NumBufs;
        p.m_SharedInput = plan.m_OutputPorts[j].m_SharedInput;
        // An input index outside the plan leaves the port with buffers of its own. The input rows
        // have to be set up before this loop, since their count and buffer numbers are read here.
        p.m_SharesInputBufs = p.m_SharedInput >= 0 && size_t(p.m_SharedInput) < m_InputsState.size();
        if (p.m_SharesInputBufs)
            p.m_NumBufs = m_InputsState[size_t(p.m_SharedInput)].m_NumBufs;
        else
            p.m_OwnBufs.assign(size_t(std::max(p.m_NumBufs, 0)), 0);
    }
    m_CbQueue.assign(plan.m_Rows.size(), {});
    m_History.assign(plan.m_Rows.size(), {});
    m_CurPhase = 0;
    m_PhaseBusy.fill(false);
    // With -1 as the last frame, a first callback for frame 0 reports 0 - (-1) - 1 = 0 skipped
    // frames.
    m_LastCbFrame = -1;
    m_FastRecovery = false;
    m_NumMissedClocks = 0;
    m_InputClockPending = false;
    m_Running = true;
}

// Gives the state table the port works on. A port that shares an input's buffers writes into that
// input's own table, which is how AllocInputBufIdx sees that a buffer is still in use for output.
std::vector<int32_t>& MxControlCore::PortBufs(int j)
{
    MxOutputPortState& p = m_OutputPorts[size_t(j)];
    return p.m_SharesInputBufs ? m_InputsState[size_t(p.m_SharedInput)].m_BufIdxUsed : p.m_OwnBufs;
}

// States as the code uses them: 0 free, 1 handed to capture, 2 input transfer running, 3
// transferred but not yet settled, 4 kept for a frame, 5 output transfer running, 6 waiting for
// output or shown. An index outside the table, such as -1, is ignored, so callers may pass the
// index of an entry without a buffer.
void MxControlCore::SetBufState(std::vector<int32_t>& bufs, int idx, int32_t state)
{
    if (idx < 0 || size_t(idx) >= bufs.size())
        return;
    MX_CTL_LOG(3, "Set buf-idx-used (%d) state (%d=>%d)", idx, bufs[size_t(idx)], state);
    bufs[size_t(idx)] = state;
}

int MxControlCore::RowOfFrame(const MxFrameImpl& f) const
{
    return f.m_RowIndex >= 0 && size_t(f.m_RowIndex) < m_Plan.m_Rows.size() ? f.m_RowIndex : -1;
}

// Gives the frame's input buffer back and clears the index, so a second call for the same frame
// frees nothing. The index is cleared even when the row has no input. The reference on the frame
// stays with the caller.
void MxControlCore::FreeFrameBuf(MxFrameImpl& frame)
{
    const int row = RowOfFrame(frame);
    if (frame.m_BufIdx >= 0 && row >= 0) {
        const int input = m_Plan.m_Rows[size_t(row)].m_Input;
        if (input >= 0)
            SetBufState(m_InputsState[size_t(input)].m_BufIdxUsed, frame.m_BufIdx, 0);
    }
    frame.m_BufIdx = -1;
}

void MxControlCore::ReleaseFrame(MxFrameImpl* f)
{
    if (f != nullptr)
        f->Release();
}

// Sets the numbering for a new run. The offsets are measured here because TakeFirstClock already
// adds them to input times.
void MxControlCore::Begin()
{
    m_MaxFrame = 0;
    // Captures are numbered around m_RefFrame + m_Delay. With a delay of 4 the reference starts at
    // -4, so the first expected number is 0, the same as m_NextFrame below.
    m_RefFrame = -m_Plan.m_Delay;
    MeasureInputClockOffsets();
    for (size_t i = 0; i < m_InputsState.size(); ++i) {
        MxInputRowState& s = m_InputsState[i];
        s.m_NextFrame = 0;
        s.m_FirstFrame = true;
        AllocInputBufIdx(int(i));
        MX_CTL_LOG(4, "[%d] Initial in-frame (%lld:%d)", int(i), 0LL, s.m_NextCaptureIdx);
        m_Sides.InputSetNextFrame(int(i), s.m_NextCaptureIdx);
    }
    for (MxOutputRowState& o : m_OutputRows)
        o.m_GenFrame = m_MaxFrame;
}

// Drains messages up to the first one that can serve as a clock: a frame from the reference input
// or an output frame. Returns false when the queue runs empty without one. True is also returned
// for a stop message, so the caller has to look at stop as well.
bool MxControlCore::TakeFirstClock(std::deque<MxControlMsg>& messages, bool& stop)
{
    while (!messages.empty()) {
        const MxControlMsg m = messages.front();
        messages.pop_front();
        const bool input = m.m_Index >= 0 && size_t(m.m_Index) < m_InputsState.size();
        switch (m.m_Type) {
        case MxControlMsg::kInputFrame:
            if (!input)
                break;
            // A frame has arrived, so an earlier no-signal or wrong-standard status no longer
            // describes this input.
            m_InputsState[size_t(m.m_Index)].m_SubstStatus = KV_FRMSTATUS_LATE;
            if (m.m_Index == m_Plan.m_RefInput) {
                m_LastHlmClock = m.m_Time + m_InputsState[size_t(m.m_Index)].m_ClockOffset;
                m_InputClockPending = true;
                return true;
            }
            break;
        case MxControlMsg::kInputNoSignal:
            if (input)
                m_InputsState[size_t(m.m_Index)].m_SubstStatus = KV_FRMSTATUS_NO_SIGNAL;
            break;
        case MxControlMsg::kInputWrongVidStd:
            if (input)
                m_InputsState[size_t(m.m_Index)].m_SubstStatus = KV_FRMSTATUS_WRONG_VIDSTD;
            break;
        case MxControlMsg::kOutputFrame:
            m_LastHlmClock = m.m_Time;
            m_InputClockPending = true;
            return true;
        case MxControlMsg::kStop:
            stop = true;
            return true;
        default:
            break;  // completions before the first clock stand for no work
        }
    }
    return false;
}

void MxControlCore::StartWithoutClock(int64_t now)
{
    m_LastHlmClock = now;
    // Lets OnIdle run the input side of this assumed tick once m_InputClockDelay has passed.
    m_InputClockPending = true;
}

// Dispatches one message and returns false for kStop, which ends the loop. The message is taken by
// value because the input time is rewritten below.
bool MxControlCore::Handle(MxControlMsg msg)
{
    const bool input = msg.m_Index >= 0 && size_t(msg.m_Index) < m_InputsState.size();
    switch (msg.m_Type) {
    case MxControlMsg::kInputFrame:
        if (!input)
            return true;
        // Moves the device's time stamp onto the reference clock, which the comparisons with
        // m_LastHlmClock need.
        msg.m_Time += m_InputsState[size_t(msg.m_Index)].m_ClockOffset;
        // The tick comes before the capture: AssignCapturedFrame numbers the frame from m_RefFrame
        // and m_LastHlmClock, which the tick moves on.
        if (msg.m_Index == m_Plan.m_RefInput)
            OnProcHlmClock(msg);
        OnProcInputInterrupt(msg);
        return true;
    case MxControlMsg::kInputNoSignal:
        if (input)
            m_InputsState[size_t(msg.m_Index)].m_SubstStatus = KV_FRMSTATUS_NO_SIGNAL;
        return true;
    case MxControlMsg::kInputWrongVidStd:
        if (input)
            m_InputsState[size_t(msg.m_Index)].m_SubstStatus = KV_FRMSTATUS_WRONG_VIDSTD;
        return true;
    case MxControlMsg::kInpDmaDone:
        if (input)
            OnProcInputDmaDone(msg.m_Index);
        return true;
    case MxControlMsg::kDecodeDone:
        if (input)
            OnProcDecodeDone(msg.m_Index);
        return true;
    case MxControlMsg::kCallbackDone:
        OnProcUserCallbackDone(msg.m_Index);
        return true;
    case MxControlMsg::kEncodeDone:
        OnProcEncodeDone(msg.m_Index);
        return true;
    case MxControlMsg::kOutpDmaDone:
        OnProcOutputDmaDone(msg.m_Index, msg.m_Extra);
        return true;
    case MxControlMsg::kOutputFrame:
        OnProcHlmClock(msg);
        return true;
    case MxControlMsg::kStop:
        return false;
    default:
        // No producer posts such a type: it is dropped and the loop goes on.
        MX_CTL_LOG(1, "Unknown message type: %d", msg.m_Type);
        ++m_NumUnknownMessages;
        return true;
    }
}

void MxControlCore::OnIdle()
{
    // The input side of a tick waits m_InputClockDelay, so a capture that arrives shortly after
    // the tick can still take its number before a filler does.
    if (m_InputClockPending && m_Sides.GetRefClock() - m_LastHlmClock >= m_Plan.m_InputClockDelay)
        OnProcHlmClockInputs();
}

// Handles one tick: it rejects ticks that do not fit, advances m_RefFrame by one, looks for late
// input work, switches the outputs and leaves the input side pending for OnIdle.
void MxControlCore::OnProcHlmClock(const MxControlMsg& msg)
{
    if (m_Plan.m_LevelBOutput) {
        const bool even = m_RefFrame % 2 == 0;
        // The accepted fields alternate with the parity of m_RefFrame. At frame 6 field 1 is
        // ignored and field 2 is taken; that makes it frame 7, where field 1 is the one taken.
        if (even == (msg.m_Field == 1)) {
            MX_CTL_LOG(1, "Ignoring clock: RefFrame=%lld. %s", static_cast<long long>(m_RefFrame), even ? "top" : "bottom");
            ++m_NumIgnoredClocks;
            return;
        }
    }
    const int64_t period = m_Plan.m_FramePeriod;
    const int64_t dt = msg.m_Time - m_LastHlmClock;
    // A tick less than half a period after the last is dropped. With a period of 900,000 ticks,
    // one that comes 400,000 after the last does not count.
    if (dt < period / 2) {
        MX_CTL_LOG(1, "Ignoring HLM clock. Too soon after previous one. Time=%.lf ms", MxCtlMs(dt));
        ++m_NumIgnoredClocks;
        return;
    }
    // The last tick's input side has not run yet. It has to run before m_RefFrame moves, or its
    // fillers would be worked out against the wrong frame.
    if (m_InputClockPending)
        OnProcHlmClockInputs();
    // Counts the ticks lost in a gap, rounded to the nearest period: a gap of 2.4 periods adds 1,
    // one of 2.6 adds 2. m_RefFrame still advances by one; StartUserCallback adds the lost ticks
    // to the frame number it reports.
    if (dt > 3 * period / 2)
        m_NumMissedClocks += (dt - period / 2) / period;
    m_RefFrame += 1;
    MX_CTL_LOG(4, "HLM clock event (frame=%lld, time=%.1lf ms)", static_cast<long long>(m_RefFrame), MxCtlMs(dt));
    // The stored clock moves on by at least 95% of a period. A tick accepted after 0.6 of a period
    // is stored as 0.95, so one early tick does not pull the time base back by the whole error.
    m_LastHlmClock = std::max(m_LastHlmClock + period * 95 / 100, msg.m_Time);
    // The offsets are measured again every hundred frames, so that drift between an input's clock
    // and the reference does not build up.
    if (m_RefFrame % 100 == 0)
        MeasureInputClockOffsets();
    if (m_Plan.m_RefOutput >= 0 && size_t(m_Plan.m_RefOutput) < m_OutputPorts.size())
        m_OutputPorts[size_t(m_Plan.m_RefOutput)].m_InStep = msg.m_InSync;
    for (size_t i = 0; i < m_InputsState.size(); ++i) {
        MxInputRowState& s = m_InputsState[i];
        if (s.m_PreProcRecovery || s.m_FirstFrame)
            continue;
        // Work whose frame number is within m_LateMargin of the reference is given up. With a
        // margin of 2 at frame 10, a transfer still busy with frame 12 or lower starts recovery.
        if (s.m_TransferBusy && !s.m_TransferFrames.empty() &&
            m_RefFrame + m_Plan.m_LateMargin >= s.m_TransferFrames.front()->m_FrameNumber)
            StartPreProcRecovery(int(i));
        // Tests the recovery flag again because the transfer check above may just have set it; a
        // second start would deliver substitutes for the same frames twice.
        if (s.m_DecodeBusy && !s.m_PreProcRecovery && !s.m_DecodeFrames.empty() &&
            m_RefFrame + m_Plan.m_LateMargin >= s.m_DecodeFrames.front()->m_FrameNumber)
            StartPreProcRecovery(int(i));
    }
    for (size_t j = 0; j < m_OutputPorts.size(); ++j)
        PlayOut(int(j));
    m_InputClockPending = true;
    // PlayOut may have freed buffers, so ports that had found none get another try. It may also
    // have entered fast recovery, in which case nothing is started.
    if (!m_FastRecovery)
        for (size_t j = 0; j < m_OutputPorts.size(); ++j)
            if (!m_OutputPorts[j].m_HasFrame)
                StartOutputDma(int(j));
}

// Stands in for a tick that did not come, once two full periods have passed since the last one.
// Returns whether a tick was inserted, so a caller can repeat it to catch up.
bool MxControlCore::InsertFakeHlmClock()
{
    const int64_t now = m_Sides.GetRefClock();
    if (now < m_LastHlmClock + 2 * m_Plan.m_FramePeriod)
        return false;
    // Dated one period after the last tick instead of now, so OnProcHlmClock sees a gap of exactly
    // one period and counts no missed clock. With the last tick at 0 and now at 3.5 periods, the
    // first inserted tick is dated 1.
    const int64_t t = m_LastHlmClock + m_Plan.m_FramePeriod;
    MX_CTL_LOG(2, "Insert fake HLM clock. RefClk=%lld", static_cast<long long>(t));
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kOutputFrame;
    msg.m_Time = t;
    msg.m_Advanced = 1;
    msg.m_Field = 2;
    OnProcHlmClock(msg);
    return true;
}

void MxControlCore::MeasureInputClockOffsets()
{
    for (size_t i = 0; i < m_InputsState.size(); ++i) {
        // The reference is read anew for each input, right before that input's clock, to keep the
        // two readings close together. A reference of 1000 and an input clock of 400 give 600, so
        // an input time of 450 becomes 1050.
        const int64_t ref = m_Sides.GetRefClock();
        m_InputsState[i].m_ClockOffset = ref - m_Sides.ReadInputClock(int(i));
    }
}

// ---- input rows ----

void MxControlCore::AllocInputBufIdx(int r)
{
    // Picks the buffer the device fills after the current one. Index 0 is the fallback when none
    // is free: it is not marked as used, and OnProcInputInterrupt discards what was captured into
    // it.
    MxInputRowState& s = m_InputsState[size_t(r)];
    const int n = s.m_NumBufs;
    int found = -1;
    if (s.m_SharedOutput == -1) {
        for (int b = 1; b < n && found < 0; ++b)
            if (s.m_BufIdxUsed[size_t(b)] == 0)
                found = b;
    } else {
        // On a row shared with an output, indexes from 4 up are tried first, because
        // ProcessInputQueue keeps no buffer below 4 for output. The top three are left out, and
        // StartOutputDma takes two of them for frames without a buffer. With 10 buffers the order
        // is 4 to 6, then 1 to 3; with 7 or fewer just 1 to 3.
        if (n - 3 > 4)
            for (int b = 4; b <= n - 4 && found < 0; ++b)
                if (s.m_BufIdxUsed[size_t(b)] == 0)
                    found = b;
        for (int b = 1; b <= 3 && b < n && found < 0; ++b)
            if (s.m_BufIdxUsed[size_t(b)] == 0)
                found = b;
    }
    if (found >= 0) {
        SetBufState(s.m_BufIdxUsed, found, 1);
        s.m_NextCaptureIdx = found;
    } else {
        MX_CTL_LOG(1, "ERROR: No free input buffer, use buf idx 0");
        s.m_NextCaptureIdx = 0;
    }
}

void MxControlCore::DeliverSubstitute(int r, int64_t frame)
{
    // Goes straight to the callback queue, past transfer and decode, so a dropped frame number
    // still reaches the callback stage.
    QueueForCallback(m_Sides.TakeFrames(r, -1, frame, 2, KV_FRMSTATUS_LATE));
}

// Runs once per capture interrupt. Two buffers are in play at the device: the one being filled and
// the one named to follow it. Each interrupt retires the first, moves the second up and names a
// new one, and then decides whether the retired buffer becomes a frame.
void MxControlCore::OnProcInputInterrupt(const MxControlMsg& msg)
{
    const int r = msg.m_Index;
    MxInputRowState& s = m_InputsState[size_t(r)];
    MX_CTL_LOG(4, "[%d] Input interrupt, frame-index=%d (=%d). NextFrame=%lld", r, msg.m_BufIndex, s.m_CaptureIdx,
               static_cast<long long>(s.m_NextFrame));
    if (s.m_LastIntTime != -1)
        MX_CTL_LOG(4, "Input frame time=%.1lf ms", MxCtlMs(msg.m_Time - s.m_LastIntTime));
    s.m_LastIntTime = msg.m_Time;
    const int done = s.m_CaptureIdx;
    // Compares with the mark left by an earlier interrupt, so it has to be read before
    // m_RecapturedIdx is set again below.
    const bool recaptured = done != 0 && done == s.m_RecapturedIdx;
    s.m_CaptureIdx = s.m_NextCaptureIdx;
    AllocInputBufIdx(r);
    m_Sides.InputSetNextFrame(r, s.m_NextCaptureIdx);
    // Named after the device's next frame began: the device kept capturing into the buffer
    // it had, so the buffer it reports next is written again while it would be read.
    const int64_t now = m_Sides.InputFrameCounter(r);
    s.m_RecapturedIdx = msg.m_Frame >= 0 && now > msg.m_Frame ? s.m_CaptureIdx : -1;
    // An advance of 3 means 2 interrupts were missed. The buffer can no longer be matched to a
    // time, so it is freed and the input goes into recovery.
    if (msg.m_Advanced != 1) {
        MX_CTL_LOG(1, "[%d] Missed %d interrupts", r, int(msg.m_Advanced - 1));
        if (done != 0)
            SetBufState(s.m_BufIdxUsed, done, 0);
        FinishInputTransfer(r);
        if (!s.m_PreProcRecovery)
            StartPreProcRecovery(r);
        return;
    }
    // Index 0 is the fallback buffer and carries no frame. A finished transfer still gets settled.
    if (done == 0) {
        FinishInputTransfer(r);
        return;
    }
    const bool recovery = s.m_PreProcRecovery;
    bool clear = false;
    if (recovery) {
        // Recovery ends when neither a transfer nor a decode is running. Until then each capture
        // is dropped, because the old work still holds its buffers and frames.
        if (s.m_TransferBusy || s.m_DecodeBusy)
            clear = true;
        else {
            MX_CTL_LOG(2, "[%d] Stop PreProcRecovery", r);
            s.m_PreProcRecovery = false;
        }
    }
    if (recaptured)
        MX_CTL_LOG(1, "[%d] Buf idx %d captured again", r, done);
    // The capture is used if the device reports the index expected here and the buffer was not
    // written again. On a level B row the interrupt for field 2 does not make a frame.
    if (!clear && !recaptured && done == msg.m_BufIndex && !(s.m_LevelB && msg.m_Field == 2)) {
        AssignCapturedFrame(r, msg, done, recovery);
        return;
    }
    MX_CTL_LOG(1, "[%d] Clear buf idx %d", r, done);
    SetBufState(s.m_BufIdxUsed, done, 0);
    FinishInputTransfer(r);
}

// Gives a captured buffer its frame number and queues it. An input does not run exactly with the
// reference, so the number follows from the expected frame m, the next unused number u and the
// position q within the period; fillers close a gap, and a skipped frame absorbs a surplus.
void MxControlCore::AssignCapturedFrame(int r, const MxControlMsg& msg, int done, bool recovery)
{
    MxInputRowState& s = m_InputsState[size_t(r)];
    const int64_t m = m_RefFrame + m_Plan.m_Delay;
    const int64_t u = s.m_NextFrame;
    // Position in periods relative to the next expected tick: -1 is the last tick, 0 the next.
    // With a period of 900,000 and the last tick at 9,000,000, a capture at 9,225,000 gives -0.75.
    double q = double(msg.m_Time - (m_LastHlmClock + m_Plan.m_FramePeriod)) / double(m_Plan.m_FramePeriod);
    MX_CTL_LOG(4, "%lld / %lld.  Phase=%lf. Hlm clock=%lld. refclk=%lld", static_cast<long long>(m),
               static_cast<long long>(u), q, static_cast<long long>(m_LastHlmClock), static_cast<long long>(msg.m_Time));
    const bool f = s.m_LevelB;
    // After a recovery, a skip or a restart the input has no settled position, so a capture on the
    // edge of the period may be given to the frame before and skipped.
    const bool g = recovery || s.m_LastSkipped || s.m_FirstFrame;
    int64_t number = 0;
    bool skip = false;
    // The capture lies at or before the last tick, so it counts for the earlier frame. m_NextFrame
    // stays as it is and the next capture takes m.
    if (u == m && g && q <= -0.998) {
        number = m - 1;
        skip = true;
    } else if (u == m) {
        number = m;
        s.m_NextFrame = m + 1;
    } else if (u == m + 1 && (q >= -0.25 || (f && q >= -1.25))) {
        // The input is one frame ahead, and a capture late in the period is accepted as the next
        // frame. With m 10, u 11 and q -0.1 it becomes frame 11 with phase -1.1, and 12 comes
        // next.
        number = m + 1;
        s.m_NextFrame = m + 2;
        q -= 1;
    } else if (f && u == m + 2 && q >= -1.25) {
        number = m + 2;
        s.m_NextFrame = m + 3;
        q -= 2;
    } else if (u == m - 1 && g && q < -1) {
        number = m - 1;
        skip = true;
    } else if (u == m - 1 && msg.m_Time < m_LastHlmClock + m_Plan.m_TwentyLines) {
        // The tick has just passed and the capture is a little late for it, so it still takes the
        // older number. Its phase is then counted from that frame, one period higher.
        number = m - 1;
        s.m_NextFrame = m;
        q += 1;
    } else if (u > m) {
        // The input is too far ahead to use up another number. The frame is marked as skipped and
        // m_NextFrame does not move.
        number = m - 1;
        skip = true;
    } else {
        // u < m: the input is behind; a filler for u first.
        number = m;
        // With m 10 and u 9, the filler takes 9, this capture takes 10 and the next one 11.
        s.m_NextFrame = u + 2;
        // Repeating the last good picture is preferred. Without one, a substitute entry keeps its
        // place in the queue; straight after a recovery, which emptied the queue, the substitute
        // is delivered directly.
        if (!s.m_Entries.empty() && s.m_Entries.back().m_Status == KV_FRMSTATUS_OK) {
            MX_CTL_LOG(2, "Insert duplicate: Frame=%lld", static_cast<long long>(u));
            MxInputEntry dup;
            dup.m_BufIdx = s.m_Entries.back().m_BufIdx;
            dup.m_Frame = u;
            dup.m_Status = KV_FRMSTATUS_DUPLICATE;
            s.m_Entries.push_back(dup);
            s.m_LastSkipped = true;
        } else if (!recovery) {
            MxInputEntry sub;
            sub.m_Frame = u;
            sub.m_Status = s.m_SubstStatus;
            s.m_Entries.push_back(sub);
            s.m_LastSkipped = false;
        } else {
            DeliverSubstitute(r, u);
        }
    }
    s.m_FirstFrame = false;
    s.m_SubstStatus = KV_FRMSTATUS_LATE;
    // Level B frames pair field 1 with even numbers. If number 11 comes with field 1, a substitute
    // takes 11 and the capture becomes 12, with its phase one period lower. A capture from before
    // the last tick is skipped instead and gives its number back.
    if (f && !skip && ((number % 2 == 0) != (msg.m_Field == 1))) {
        MX_CTL_LOG(1, "Frame=%lld. %s. Phase=%lf", static_cast<long long>(number), msg.m_Field == 1 ? "top" : "bottom", q);
        if (q < -1) {
            s.m_NextFrame -= 1;
            skip = true;
        } else {
            MxInputEntry sub;
            sub.m_Frame = number;
            sub.m_Status = KV_FRMSTATUS_LATE;
            sub.m_HasPhase = true;
            sub.m_Phase = q;
            s.m_Entries.push_back(sub);
            number += 1;
            s.m_NextFrame += 1;
            q -= 1;
        }
    }
    MX_CTL_LOG(4, "Frame=%lld. Phase=%lf. Skip=%d", static_cast<long long>(number), q, int(skip));
    MxInputEntry e;
    e.m_BufIdx = done;
    e.m_Time = msg.m_Time;
    e.m_Frame = number;
    e.m_Status = KV_FRMSTATUS_OK;
    e.m_HasPhase = true;
    e.m_Phase = q;
    e.m_Skip = skip;
    s.m_Entries.push_back(e);
    s.m_LastSkipped = skip;
    // Called after the new entries are queued, because it looks at the second entry to see whether
    // the finished buffer is still needed for a duplicate.
    FinishInputTransfer(r);
    if (!s.m_PreProcRecovery)
        ProcessInputQueue(r);
}

// Starts the next transfer and the next decode of an input, each of which runs one at a time. An
// entry whose transfer has started can stay at the front, so that a later tick may still duplicate
// it.
void MxControlCore::ProcessInputQueue(int r)
{
    MxInputRowState& s = m_InputsState[size_t(r)];
    bool transfers = true;
    // The front has been transferred and something is queued behind it. If that is a duplicate,
    // the buffer is still in state 3 and is transferred again for it.
    if (s.m_Entries.size() >= 2 && s.m_Entries.front().m_Started) {
        if (s.m_TransferBusy)
            transfers = false;
        else
            s.m_Entries.pop_front();
    }
    if (s.m_TransferBusy || s.m_Entries.empty())
        transfers = false;
    while (transfers && !s.m_Entries.empty() && !s.m_Entries.front().m_Started && !s.m_TransferBusy) {
        MxInputEntry& e = s.m_Entries.front();
        e.m_Started = true;
        int kind = 2;
        if (e.m_Status == KV_FRMSTATUS_OK) {
            kind = s.m_CollectionKind;
            // Decides whether the buffer can later go out as it is. The flag stays set for the
            // row: the completion handlers read it, and a duplicate uses the value of the frame it
            // repeats.
            s.m_NoKeep = s.m_NoOutput || e.m_BufIdx < 4 || s.m_CollectionKind == 1;
            if (!s.m_NoOutput && s.m_NoKeep)
                kind = 1;
        } else if (e.m_Status == KV_FRMSTATUS_DUPLICATE) {
            kind = s.m_NoOutput ? s.m_CollectionKind : 1;
        }
        s.m_TransferFrames = m_Sides.TakeFrames(r, -1, e.m_Frame, kind, e.m_Status);
        const bool substitute = e.m_Status != KV_FRMSTATUS_OK && e.m_Status != KV_FRMSTATUS_DUPLICATE;
        for (MxFrameImpl* fr : s.m_TransferFrames) {
            fr->m_HasPhase = e.m_HasPhase;
            fr->m_Phase = e.m_Phase;
            fr->m_Skip = e.m_Skip;
            fr->m_HasTime = e.m_Time != -1;
            fr->m_Time = e.m_Time != -1 ? e.m_Time : -1;
            // A duplicate gets no index although it is read from the same buffer, so just one
            // frame is responsible for giving the buffer back.
            fr->m_BufIdx = (s.m_NoKeep || e.m_Status != KV_FRMSTATUS_OK) ? -1 : e.m_BufIdx;
            if (substitute) {
                fr->m_BufIdx = -1;
                fr->m_TransferDone = true;
            }
        }
        if (!substitute) {
            s.m_DupInTransfer = e.m_Status == KV_FRMSTATUS_DUPLICATE;
            SetBufState(s.m_BufIdxUsed, e.m_BufIdx, 2);
            MX_CTL_LOG(4, "Start Input DMA (buf idx %d)", e.m_BufIdx);
            s.m_TransferIdx = e.m_BufIdx;
            // Read before the pop below, which destroys the entry that e refers to.
            const bool dup = e.m_Status == KV_FRMSTATUS_DUPLICATE;
            // A lone good entry stays queued after its start, so OnProcHlmClockInputs can still
            // find it and repeat it if the next capture fails to come.
            if (s.m_Entries.size() >= 2 || dup)
                s.m_Entries.pop_front();
            if (s.m_TransferFrames.empty()) {
                // No collection to be had (the process stops): nothing to transfer into.
                SetBufState(s.m_BufIdxUsed, s.m_TransferIdx, 3);
                break;
            }
            s.m_TransferBusy = true;
            m_Sides.InputStartTransfer(r, s.m_TransferIdx, *s.m_TransferFrames.front());
            break;
        }
        // A substitute needs no transfer and goes directly to decode. The loop then carries on, so
        // several substitutes can pass in one call until a real transfer starts.
        s.m_Entries.pop_front();
        if (!s.m_TransferFrames.empty())
            s.m_DecodeQueue.push_back(s.m_TransferFrames);
        s.m_TransferFrames.clear();
    }
    if (s.m_DecodeBusy || s.m_DecodeQueue.empty())
        return;
    // Decodes start in queue order, one at a time. The frames stay in m_DecodeFrames until
    // OnProcDecodeDone passes them on or releases them.
    s.m_DecodeFrames = s.m_DecodeQueue.front();
    s.m_DecodeQueue.pop_front();
    for (MxFrameImpl* fr : s.m_DecodeFrames)
        fr->m_Field = s.m_LevelB ? s.m_NextField : 0;
    s.m_DecodeBusy = true;
    m_Sides.InputStartDecode(r, *s.m_DecodeFrames.front());
}

// Settles the buffer of a finished transfer and passes its frames to decode. The buffer becomes
// free, is kept for the frame, or stays in state 3 while it is still open whether a duplicate will
// need it.
void MxControlCore::OnProcInputDmaDone(int r)
{
    MxInputRowState& s = m_InputsState[size_t(r)];
    if (!s.m_TransferBusy)
        return;  // a report with no transfer running
    MX_CTL_LOG(4, "[%d] Input DMA done (frame=%lld)", r,
               static_cast<long long>(s.m_TransferFrames.empty() ? -1 : s.m_TransferFrames.front()->m_FrameNumber));
    SetBufState(s.m_BufIdxUsed, s.m_TransferIdx, 3);
    const bool rec = s.m_PreProcRecovery;
    int32_t state = 3;
    // Either test means that a different picture follows, so no duplicate can still ask for this
    // buffer. The first covers an entry already popped at its start, the second one still at the
    // front.
    const bool frontFree = !s.m_Entries.empty() && !s.m_Entries.front().m_Started &&
                           s.m_Entries.front().m_Status != KV_FRMSTATUS_DUPLICATE;
    const bool secondFree = !s.m_Entries.empty() && s.m_Entries.front().m_Started && s.m_Entries.size() >= 2 &&
                            s.m_Entries[1].m_Status != KV_FRMSTATUS_DUPLICATE;
    if (frontFree || secondFree)
        state = (s.m_NoKeep || rec) ? 0 : 4;
    else if (rec)
        state = 0;
    else if (s.m_DupInTransfer)
        state = s.m_NoKeep ? 0 : 4;
    if (state != 3)
        SetBufState(s.m_BufIdxUsed, s.m_TransferIdx, state);
    // The entry goes when another waits behind it or its buffer was freed. A lone entry in state 3
    // stays as the source for a possible duplicate.
    if (!s.m_Entries.empty() && s.m_Entries.front().m_Started &&
        (s.m_Entries.size() >= 2 || s.m_BufIdxUsed[size_t(s.m_TransferIdx)] == 0))
        s.m_Entries.pop_front();
    for (MxFrameImpl* fr : s.m_TransferFrames)
        fr->m_TransferDone = true;
    s.m_TransferBusy = false;
    if (!s.m_TransferFrames.empty() && m_RefFrame + m_Plan.m_LateMargin >= s.m_TransferFrames.front()->m_FrameNumber &&
        !rec)
        StartPreProcRecovery(r);
    // In recovery the frames are not decoded. The index is cleared before the release, since the
    // buffer's state is decided here and not by the frame.
    if (s.m_PreProcRecovery) {
        for (MxFrameImpl* fr : s.m_TransferFrames) {
            fr->m_BufIdx = -1;
            ReleaseFrame(fr);
        }
        s.m_TransferFrames.clear();
        // Kept for a duplicate queued behind the frame: the recovery dropped it, and no
        // entry is left to decide on the buffer.
        if (!rec && s.m_BufIdxUsed[size_t(s.m_TransferIdx)] == 3)
            SetBufState(s.m_BufIdxUsed, s.m_TransferIdx, 0);
        return;
    }
    if (!s.m_TransferFrames.empty())
        s.m_DecodeQueue.push_back(s.m_TransferFrames);
    s.m_TransferFrames.clear();
    ProcessInputQueue(r);
}

// Settles a buffer left in state 3 by OnProcInputDmaDone, now that the next capture is known. It
// does nothing while the transfer still runs or a duplicate is queued behind it; otherwise the
// buffer is freed or kept for its frame.
void MxControlCore::FinishInputTransfer(int r)
{
    MxInputRowState& s = m_InputsState[size_t(r)];
    if (s.m_Entries.empty() || !s.m_Entries.front().m_Started)
        return;
    if (s.m_Entries.size() >= 2 && s.m_Entries[1].m_Status == KV_FRMSTATUS_DUPLICATE)
        return;
    const int idx = s.m_Entries.front().m_BufIdx;
    if (idx < 0 || size_t(idx) >= s.m_BufIdxUsed.size() || s.m_BufIdxUsed[size_t(idx)] != 3)
        return;
    SetBufState(s.m_BufIdxUsed, idx, s.m_NoKeep && !s.m_DupInTransfer ? 0 : 4);
    s.m_Entries.pop_front();
}

void MxControlCore::OnProcDecodeDone(int r)
{
    MxInputRowState& s = m_InputsState[size_t(r)];
    if (!s.m_DecodeBusy)
        return;
    MX_CTL_LOG(4, "[%d] Decode done", r);
    // The field after 2 is 1, and after 1 it is 2, taken from the frame just decoded.
    if (s.m_LevelB)
        s.m_NextField = !s.m_DecodeFrames.empty() && s.m_DecodeFrames.front()->m_Field == 2 ? 1 : 2;
    else
        s.m_NextField = 0;
    // Has to run while m_DecodeBusy is still set: StartPreProcRecovery delivers a substitute for
    // the decoding frame on the strength of that flag.
    if (!s.m_DecodeFrames.empty() && m_RefFrame + m_Plan.m_LateMargin >= s.m_DecodeFrames.front()->m_FrameNumber &&
        !s.m_PreProcRecovery)
        StartPreProcRecovery(r);
    if (s.m_PreProcRecovery) {
        for (MxFrameImpl* fr : s.m_DecodeFrames) {
            // Frees the buffer if it was kept for this frame. In state 2 or 3 it still belongs to
            // the transfer side, which settles it.
            if (fr->m_BufIdx >= 0 && s.m_BufIdxUsed[size_t(fr->m_BufIdx)] == 4)
                SetBufState(s.m_BufIdxUsed, fr->m_BufIdx, 0);
            fr->m_BufIdx = -1;
            ReleaseFrame(fr);
        }
        s.m_DecodeFrames.clear();
        s.m_DecodeBusy = false;
        return;
    }
    // The list is moved out and the busy flag cleared before anything else is called, since
    // ProcessInputQueue fills m_DecodeFrames again for the next decode.
    const std::vector<MxFrameImpl*> frames = std::move(s.m_DecodeFrames);
    s.m_DecodeFrames.clear();
    s.m_DecodeBusy = false;
    QueueForCallback(frames);
    ProcessInputQueue(r);
    if (!m_FastRecovery && !m_PhaseBusy[size_t(m_CurPhase)])
        StartUserCallback();
}

// Gives up the work an input has in hand and delivers late substitutes. It goes from the oldest
// stage to the newest, decode, decode queue, transfer, entries, so the substitutes reach the
// callback queue in number order.
void MxControlCore::StartPreProcRecovery(int r)
{
    MxInputRowState& s = m_InputsState[size_t(r)];
    MX_CTL_LOG(2, "[%d] StartPreProcRecovery", r);
    s.m_PreProcRecovery = true;
    // The frames themselves are not released here, as the decode still works on them;
    // OnProcDecodeDone does that when it ends. The running transfer below is treated the same way.
    if (s.m_DecodeBusy && !s.m_DecodeFrames.empty()) {
        MX_CTL_LOG(4, "Empty dropped frame from decode: %lld", static_cast<long long>(s.m_DecodeFrames.front()->m_FrameNumber));
        DeliverSubstitute(r, s.m_DecodeFrames.front()->m_FrameNumber);
    }
    for (std::vector<MxFrameImpl*>& list : s.m_DecodeQueue) {
        if (list.empty())
            continue;
        MX_CTL_LOG(4, "Empty dropped frame from decode queue: %lld", static_cast<long long>(list.front()->m_FrameNumber));
        DeliverSubstitute(r, list.front()->m_FrameNumber);
        for (MxFrameImpl* fr : list) {
            if (fr->m_BufIdx >= 0)
                SetBufState(s.m_BufIdxUsed, fr->m_BufIdx, 0);
            fr->m_BufIdx = -1;
            ReleaseFrame(fr);
        }
    }
    s.m_DecodeQueue.clear();
    if (s.m_TransferBusy && !s.m_TransferFrames.empty()) {
        MX_CTL_LOG(4, "Empty dropped frame from DMA: %lld", static_cast<long long>(s.m_TransferFrames.front()->m_FrameNumber));
        DeliverSubstitute(r, s.m_TransferFrames.front()->m_FrameNumber);
    }
    // The started entry of a running transfer is left in place, because its buffer is still being
    // read. Everything behind it is dropped.
    size_t first = (!s.m_Entries.empty() && s.m_Entries.front().m_Started && s.m_TransferBusy) ? 1 : 0;
    while (s.m_Entries.size() > first) {
        const MxInputEntry e = s.m_Entries[first];
        s.m_Entries.erase(s.m_Entries.begin() + std::ptrdiff_t(first));
        // A duplicate borrows the buffer of the entry it repeats, so it has none to free.
        if (e.m_Status == KV_FRMSTATUS_DUPLICATE)
            continue;
        if (e.m_BufIdx != -1)
            SetBufState(s.m_BufIdxUsed, e.m_BufIdx, 0);
        // A started entry has already drawn its frames, so just the ones still waiting need a
        // substitute.
        if (!e.m_Started) {
            MX_CTL_LOG(4, "Empty dropped frame from DMA queue: %lld", static_cast<long long>(e.m_Frame));
            DeliverSubstitute(r, e.m_Frame);
        }
    }
}

// Does the input side of a tick: an input that has not reached the expected frame gets a filler,
// rows without an input get a generated frame, and a callback is started if its phase is free.
void MxControlCore::OnProcHlmClockInputs()
{
    MX_CTL_LOG(4, "Handle HLM clock for inputs (Ref=%lld)", static_cast<long long>(m_RefFrame));
    for (size_t i = 0; i < m_InputsState.size(); ++i) {
        MxInputRowState& s = m_InputsState[i];
        const int64_t m = m_RefFrame + m_Plan.m_Delay;
        const int64_t u = s.m_NextFrame;
        if (!s.m_PreProcRecovery) {
            // With a delay of 4 at frame 10 the expected number is 14. An input whose next number
            // is 14 or more needs nothing.
            if (u >= m)
                continue;
            if (!s.m_Entries.empty() && s.m_Entries.back().m_Status == KV_FRMSTATUS_OK) {
                MxInputEntry dup;
                dup.m_BufIdx = s.m_Entries.back().m_BufIdx;
                dup.m_Frame = u;
                dup.m_Status = KV_FRMSTATUS_DUPLICATE;
                s.m_Entries.push_back(dup);
                s.m_NextFrame += 1;
                s.m_LastSkipped = true;
                ProcessInputQueue(int(i));
                if (!s.m_FirstFrame)
                    continue;
            } else {
                // No good picture is at hand, so the input counts as starting afresh:
                // OnProcHlmClock skips its lateness checks, and the next capture is placed by the
                // looser rules.
                s.m_FirstFrame = true;
            }
            MxInputEntry sub;
            sub.m_Frame = s.m_NextFrame;
            sub.m_Status = s.m_SubstStatus;
            s.m_Entries.push_back(sub);
            s.m_NextFrame += 1;
            s.m_LastSkipped = true;
            ProcessInputQueue(int(i));
        } else if (u < m) {
            MX_CTL_LOG(4, "[%d] Generate empty frame for inp, Recovery in OnProcHlmClockInputs, frame=%lld", int(i),
                       static_cast<long long>(u));
            // In recovery the entry queue is not processed, so the substitute goes directly to the
            // callback queue.
            DeliverSubstitute(int(i), u);
            s.m_NextFrame = u + 1;
        }
    }
    for (size_t row = 0; row < m_Plan.m_Rows.size(); ++row) {
        const MxControlPlan::Row& pr = m_Plan.m_Rows[row];
        // Rows that have an output but no input produce one frame per tick, numbered by a counter
        // of their own that starts at 0.
        if (pr.m_Input >= 0 || pr.m_OutputRow < 0)
            continue;
        MxOutputRowState& o = m_OutputRows[size_t(pr.m_OutputRow)];
        QueueForCallback(m_Sides.TakeFrames(-1, int(row), o.m_GenFrame, 2, KV_FRMSTATUS_OK));
        o.m_GenFrame += 1;
    }
    m_InputClockPending = false;
    if (!m_FastRecovery && !m_PhaseBusy[size_t(m_CurPhase)])
        StartUserCallback();
}

// ---- callbacks, encodes, output ----

void MxControlCore::QueueForCallback(const std::vector<MxFrameImpl*>& frames)
{
    // Takes over the references of the frames and sorts them into the queues of their rows. A
    // frame without a valid row is released at once.
    bool late = false;
    for (MxFrameImpl* f : frames) {
        const int row = RowOfFrame(*f);
        if (row < 0) {
            ReleaseFrame(f);
            continue;
        }
        m_CbQueue[size_t(row)].push_back(f);
        // Tests the oldest frame of the row, not the new one. At reference 12 a front frame
        // numbered 12 is already late.
        if (m_RefFrame >= m_CbQueue[size_t(row)].front()->m_FrameNumber) {
            MX_CTL_LOG(1, "[%d] callback too late", row);
            late = true;
        }
    }
    // Acted on after the loop, because both calls may empty the queues being filled. During fast
    // recovery each arrival is a chance to leave it.
    if (m_FastRecovery)
        ExitFastRecovery();
    else if (late)
        EnterFastRecovery();
}

// Starts the next phase once every row has a frame. Callers first check that fast recovery is off
// and that the current phase is idle; otherwise the data of a running callback would be
// overwritten.
void MxControlCore::StartUserCallback()
{
    const size_t rows = m_CbQueue.size();
    for (size_t r = 0; r < rows; ++r) {
        std::deque<MxFrameImpl*>& q = m_CbQueue[r];
        // A skipped frame gets no callback of its own. It waits for its successor and is attached
        // to it: with 9 skipped and 10 behind it, frame 10 holds 9. Its buffer is freed, and its
        // reference moves into m_pHeldFrame.
        while (!q.empty() && q.front()->m_Skip) {
            if (q.size() < 2)
                return;
            MxFrameImpl* skipped = q.front();
            FreeFrameBuf(*skipped);
            q.pop_front();
            if (q.front()->m_pHeldFrame != nullptr)
                q.front()->m_pHeldFrame->Release();
            q.front()->m_pHeldFrame = skipped;
        }
    }
    for (size_t r = 0; r < rows; ++r)
        if (m_CbQueue[r].empty())
            return;
    const int64_t n = rows > 0 ? m_CbQueue[0].front()->m_FrameNumber : -1;
    const int p = m_CurPhase;
    // Phases are used in turn. With three of them the order is 0, 1, 2, 0, so a callback waits for
    // its own phase even if another one is idle.
    m_CurPhase = (p + 1) % std::max(m_Plan.m_NumPhases, 1);
    KvMxData& d = m_CbData[size_t(p)];
    d.m_Phase = p;
    d.m_FrameNumber = n + m_NumMissedClocks;
    // If the last callback had frame 7 and this one has 10, two frames were skipped.
    d.m_NumSkipped = int32_t(n - m_LastCbFrame - 1);
    m_LastCbFrame = n;
    d.m_Rows.Resize(rows);
    for (size_t r = 0; r < rows; ++r) {
        MxFrameImpl* f = m_CbQueue[r].front();
        m_CbQueue[r].pop_front();
        d.m_Rows[r].m_pFrame = f;
        // Stays true if every port of the row's output is in step, and also for a row without an
        // output.
        f->m_OutputsInStep = true;
        const int k = m_Plan.m_Rows[r].m_OutputRow;
        if (k >= 0)
            for (const int j : m_OutputRows[size_t(k)].m_Ports)
                if (!m_OutputPorts[size_t(j)].m_InStep)
                    f->m_OutputsInStep = false;
        // The callback data takes over the queue's reference, so the history needs one of its own.
        // It runs from newest to oldest and always keeps the current frame.
        f->AddRef();
        m_History[r].push_front(f);
        while (m_History[r].size() > size_t(std::max(m_Plan.m_Rows[r].m_NumFrames, 1))) {
            m_History[r].back()->Release();
            m_History[r].pop_back();
        }
        d.m_Rows[r].m_PrevFrames.clear();
        // Entry 0 is the current frame, so the earlier ones start at 1. A row with m_NumFrames of
        // 3 passes up to two. Each gets a reference of its own, which keeps it alive even if the
        // history drops it during the callback.
        for (size_t h = 1; h < m_History[r].size(); ++h) {
            m_History[r][h]->AddRef();
            d.m_Rows[r].m_PrevFrames.push_back(m_History[r][h]);
        }
    }
    MX_CTL_LOG(4, "Start user callback phase %d. frame %lld", p, static_cast<long long>(d.m_FrameNumber));
    // Marked before the start because OnProcUserCallbackDone ignores a phase that is not busy.
    m_PhaseBusy[size_t(p)] = true;
    m_Sides.StartPhase(d);
}

// Lets go of everything a phase holds without passing frames on to encode, for use at shutdown.
// Clearing the rows makes a second call harmless.
void MxControlCore::ReleaseCbData(int phase)
{
    KvMxData& d = m_CbData[size_t(phase)];
    for (KvMxRowData& rd : d.m_Rows) {
        for (KvMxFrame* prev : rd.m_PrevFrames)
            static_cast<MxFrameImpl*>(prev)->Release();
        rd.m_PrevFrames.clear();
        if (auto* f = static_cast<MxFrameImpl*>(rd.m_pFrame); f != nullptr) {
            FreeFrameBuf(*f);
            f->Release();
        }
        rd.m_pFrame = nullptr;
    }
    d.m_Rows.Clear();
}

// Ends a phase: the references to earlier frames are dropped, and each current frame moves to the
// encode queue of its output row or, without one, is released with its buffer. Then the next
// callback, encode and output transfers are started as far as they can be.
void MxControlCore::OnProcUserCallbackDone(int phase)
{
    if (phase < 0 || phase >= kMaxPhases || !m_PhaseBusy[size_t(phase)])
        return;
    m_PhaseBusy[size_t(phase)] = false;
    KvMxData& d = m_CbData[size_t(phase)];
    MX_CTL_LOG(4, "[%d] User callback done, frame=%lld", phase, static_cast<long long>(d.m_FrameNumber));
    for (size_t r = 0; r < d.m_Rows.size(); ++r) {
        KvMxRowData& rd = d.m_Rows[r];
        for (KvMxFrame* prev : rd.m_PrevFrames)
            static_cast<MxFrameImpl*>(prev)->Release();
        rd.m_PrevFrames.clear();
        auto* f = static_cast<MxFrameImpl*>(rd.m_pFrame);
        rd.m_pFrame = nullptr;
        if (f == nullptr)
            continue;
        const int k = r < m_Plan.m_Rows.size() ? m_Plan.m_Rows[r].m_OutputRow : -1;
        if (k < 0) {
            FreeFrameBuf(*f);
            f->Release();
        } else {
            // The callback's reference passes to the encode queue, and the buffer index stays on
            // the frame so that StartOutputDma can send the captured buffer out.
            m_OutputRows[size_t(k)].m_EncodeQueue.push_back(f);
        }
    }
    d.m_Rows.Clear();
    if (!m_FastRecovery && !m_PhaseBusy[size_t(m_CurPhase)])
        StartUserCallback();
    StartOutputEncodes();
    for (size_t j = 0; j < m_OutputPorts.size(); ++j)
        if (!m_FastRecovery && !m_OutputPorts[j].m_HasFrame)
            StartOutputDma(int(j));
}

// Starts one encode on every output row together, so that the rows stay on the same frame. It
// waits until all of them are idle and have a frame queued.
void MxControlCore::StartOutputEncodes()
{
    if (m_FastRecovery || m_OutputRows.empty())
        return;
    for (const MxOutputRowState& o : m_OutputRows)
        if (o.m_EncodeBusy || o.m_EncodeQueue.empty())
            return;
    // A frame whose number the reference has reached can no longer be shown in time. The same test
    // is made for each further row just before its turn.
    if (m_RefFrame >= m_OutputRows[0].m_EncodeQueue.front()->m_FrameNumber) {
        MX_CTL_LOG(1, "[%d] DMA start too late", 0);
        EnterFastRecovery();
        return;
    }
    for (size_t k = 0; k < m_OutputRows.size(); ++k) {
        MxOutputRowState& o = m_OutputRows[k];
        MxFrameImpl* f = o.m_EncodeQueue.front();
        o.m_EncodeQueue.pop_front();
        f->m_Field = o.m_EncField;
        o.m_EncField = o.m_EncField == 2 ? 1 : 2;
        o.m_EncodeFrame = f;
        MX_CTL_LOG(4, "Start encode frame %lld", static_cast<long long>(f->m_FrameNumber));
        o.m_EncodeBusy = true;
        m_Sides.StartEncode(int(k), *f);
        for (const int j : o.m_Ports) {
            // The encode keeps the queue's reference and each port gets one of its own, so the
            // frame outlives OnProcEncodeDone until the last port has sent it.
            f->AddRef();
            m_OutputPorts[size_t(j)].m_TransferQueue.push_back(f);
        }
        if (k + 1 == m_OutputRows.size())
            return;
        if (m_RefFrame >= m_OutputRows[k + 1].m_EncodeQueue.front()->m_FrameNumber) {
            MX_CTL_LOG(1, "[%d] DMA start too late", int(k + 1));
            EnterFastRecovery();
            return;
        }
    }
}

void MxControlCore::OnProcEncodeDone(int k)
{
    if (k < 0 || size_t(k) >= m_OutputRows.size() || !m_OutputRows[size_t(k)].m_EncodeBusy)
        return;
    MxOutputRowState& o = m_OutputRows[size_t(k)];
    MX_CTL_LOG(4, "[%d] Encode done, frame=%lld", k,
               static_cast<long long>(o.m_EncodeFrame != nullptr ? o.m_EncodeFrame->m_FrameNumber : -1));
    ReleaseFrame(o.m_EncodeFrame);
    o.m_EncodeFrame = nullptr;
    o.m_EncodeBusy = false;
    StartOutputEncodes();
    for (size_t j = 0; j < m_OutputPorts.size(); ++j)
        if (!m_FastRecovery && !m_OutputPorts[j].m_HasFrame)
            StartOutputDma(int(j));
}

// Starts the next output transfer of a port if one is queued, none is running and a buffer can be
// had. Otherwise it returns with the queue untouched, and a later event tries again.
void MxControlCore::StartOutputDma(int j)
{
    MxOutputPortState& p = m_OutputPorts[size_t(j)];
    if (p.m_TransferQueue.empty() || p.m_HasFrame)
        return;
    MxFrameImpl* f = p.m_TransferQueue.front();
    std::vector<int32_t>& bufs = PortBufs(j);
    const int n = p.m_NumBufs;
    int buf = -1;
    if (!p.m_SharesInputBufs) {
        // The highest index is left out: with 4 buffers the search covers 0 to 2.
        for (int b = 0; b <= n - 2 && buf < 0; ++b)
            if (bufs[size_t(b)] == 0)
                buf = b;
        if (buf < 0)
            return;
    } else if (f->m_BufIdx >= 0) {
        const int b = f->m_BufIdx;
        // The input side still reads this buffer or may need it for a duplicate, so the frame
        // waits at the head of the queue.
        if (bufs[size_t(b)] == 2 || bufs[size_t(b)] == 3)
            return;
        // The buffer now belongs to the port. With the index cleared, releasing the frame's buffer
        // elsewhere cannot free it while it is being sent.
        f->m_BufIdx = -1;
        buf = b;
    } else if (n >= 3 && bufs[size_t(n - 2)] == 0) {
        buf = n - 2;
    } else if (n >= 3 && bufs[size_t(n - 3)] == 0) {
        buf = n - 3;
    } else {
        return;
    }
    SetBufState(bufs, buf, 5);
    p.m_DmaIdx = buf;
    p.m_HasFrame = true;
    p.m_DmaFrame = f;
    MX_CTL_LOG(4, "Start output DMA frame %lld:%d", static_cast<long long>(f->m_FrameNumber), buf);
    p.m_TransferQueue.pop_front();
    m_Sides.OutputStartTransfer(j, buf, *f);
}

// Decides what happens to a buffer that is ready for output. At reference 20, frame 22 is put on
// the schedule, 21 is named to the device at once, and 20 is too late and starts fast recovery.
void MxControlCore::OnProcOutputDmaDone(int j, int64_t extra)
{
    (void)extra;
    if (j < 0 || size_t(j) >= m_OutputPorts.size() || !m_OutputPorts[size_t(j)].m_HasFrame)
        return;
    MxOutputPortState& p = m_OutputPorts[size_t(j)];
    std::vector<int32_t>& bufs = PortBufs(j);
    const int64_t f = p.m_DmaFrame != nullptr ? p.m_DmaFrame->m_FrameNumber : -1;
    const int b = p.m_DmaIdx;
    MX_CTL_LOG(4, "[%d] Output DMA done (frame=%lld:%d, ref=%lld)", j, static_cast<long long>(f), b,
               static_cast<long long>(m_RefFrame));
    // In fast recovery the result is not shown; the buffer goes straight back.
    if (m_FastRecovery) {
        SetBufState(bufs, b, 0);
    } else if (f > m_RefFrame + 1) {
        SetBufState(bufs, b, 6);
        p.m_Schedule.push_back({b, f});
    } else if (f == m_RefFrame + 1) {
        p.m_PendingIdx = b;
        MX_CTL_LOG(4, "[%d] SetNextOutputFrame(%lld:%d)", j, static_cast<long long>(f), b);
        NameOutputBuffer(j, b);
        SetBufState(bufs, b, 6);
    } else {
        SetBufState(bufs, b, 0);
        MX_CTL_LOG(1, "[%d] DMA done too late (Frame %lld)", j, static_cast<long long>(f));
        EnterFastRecovery();
    }
    p.m_HasFrame = false;
    ReleaseFrame(p.m_DmaFrame);
    p.m_DmaFrame = nullptr;
    p.m_DmaIdx = -1;
    if (!m_FastRecovery)
        StartOutputDma(j);
}

void MxControlCore::NameOutputBuffer(int j, int buf)
{
    // The counter is read after the naming. If the device moves on in between, the later value
    // makes PlayOut hold the replaced buffer longer, not shorter.
    m_Sides.OutputSetNextFrame(j, buf);
    m_OutputPorts[size_t(j)].m_PendingNamedAt = m_Sides.OutputFrameCounter(j);
}

// Frees buffers that were replaced on air once the device's counter reaches m_Until. With an
// m_Until of 31, a buffer stays at 30 and is freed at 31. The counter is read just when some entry
// depends on it.
void MxControlCore::FreeLeftBuffers(int j)
{
    MxOutputPortState& p = m_OutputPorts[size_t(j)];
    if (p.m_Leaving.empty())
        return;
    const bool counted = std::any_of(p.m_Leaving.begin(), p.m_Leaving.end(),
                                     [](const MxOutputPortState::Leaving& l) { return l.m_Until >= 0; });
    const int64_t now = counted ? m_Sides.OutputFrameCounter(j) : -1;
    std::vector<int32_t>& bufs = PortBufs(j);
    for (auto it = p.m_Leaving.begin(); it != p.m_Leaving.end();) {
        // An unknown counter frees the buffer: nothing tells how long the device shows it.
        if (it->m_Until < 0 || now < 0 || now >= it->m_Until) {
            SetBufState(bufs, it->m_Buf, 0);
            it = p.m_Leaving.erase(it);
        } else {
            MX_CTL_LOG(1, "[%d] Buf idx %d stays on air (named late)", j, it->m_Buf);
            ++it;
        }
    }
}

// Switches a port at a tick, after m_RefFrame has advanced. The pending buffer becomes the current
// one before the next is named, since naming from the schedule overwrites m_PendingIdx.
void MxControlCore::PlayOut(int j)
{
    MxOutputPortState& p = m_OutputPorts[size_t(j)];
    const bool fresh = p.m_PendingIdx != -1;
    if (fresh) {
        // The device shows the pending buffer from the tick after its naming: the one it
        // replaces is free from then on.
        if (p.m_CurrentIdx != -1)
            p.m_Leaving.push_back({p.m_CurrentIdx, p.m_PendingNamedAt < 0 ? -1 : p.m_PendingNamedAt + 1});
        p.m_CurrentIdx = p.m_PendingIdx;
        p.m_PendingIdx = -1;
    }
    FreeLeftBuffers(j);
    if (!p.m_Schedule.empty() && p.m_Schedule.front().m_Frame == m_RefFrame + 1) {
        p.m_PendingIdx = p.m_Schedule.front().m_Buf;
        MX_CTL_LOG(4, "[%d] SetNextOutputFrame from HLM clk(%lld:%d)", j,
                   static_cast<long long>(p.m_Schedule.front().m_Frame), p.m_PendingIdx);
        NameOutputBuffer(j, p.m_PendingIdx);
        p.m_Schedule.pop_front();
    }
    // Nothing new went on air at this tick, and no running transfer can still be in time.
    // m_MaxFrame holds the check back at the start and after a recovery, until the first frame is
    // due.
    if (!fresh && m_RefFrame >= m_MaxFrame && !m_FastRecovery &&
        (!p.m_HasFrame || (p.m_DmaFrame != nullptr && m_RefFrame >= p.m_DmaFrame->m_FrameNumber))) {
        MX_CTL_LOG(1, "[%d] Output DMA too slow (Ref=%lld, cur=%lld)", j, static_cast<long long>(m_RefFrame),
                   static_cast<long long>(p.m_HasFrame && p.m_DmaFrame != nullptr ? p.m_DmaFrame->m_FrameNumber : -1));
        EnterFastRecovery();
    }
}

// Drops all frames still queued for callback, encode or output transfer. Work already started is
// left to finish, and its completion handlers release what it holds; ExitFastRecovery waits for
// that.
void MxControlCore::EnterFastRecovery()
{
    MX_CTL_LOG(1, "EnterFastRecovery. Frame %lld", static_cast<long long>(m_RefFrame));
    m_FastRecovery = true;
    ++m_NumFastRecoveries;
    FlushCallbackQueues(false, -1);
    for (MxOutputRowState& o : m_OutputRows) {
        for (MxFrameImpl* f : o.m_EncodeQueue) {
            FreeFrameBuf(*f);
            f->Release();
        }
        o.m_EncodeQueue.clear();
    }
    for (size_t j = 0; j < m_OutputPorts.size(); ++j) {
        MxOutputPortState& p = m_OutputPorts[j];
        for (MxFrameImpl* f : p.m_TransferQueue) {
            if (f->m_BufIdx >= 0)
                SetBufState(PortBufs(int(j)), f->m_BufIdx, 0);
            // Clearing the index keeps another port that has the same frame queued from freeing
            // the buffer a second time.
            f->m_BufIdx = -1;
            f->Release();
        }
        p.m_TransferQueue.clear();
    }
}

// Tries to end fast recovery, and leaves it on unless all phases, encodes and output transfers are
// idle and every row can start from the same frame.
void MxControlCore::ExitFastRecovery()
{
    bool busy = false;
    for (int p = 0; p < kMaxPhases; ++p)
        busy = busy || m_PhaseBusy[size_t(p)];
    for (const MxOutputRowState& o : m_OutputRows)
        busy = busy || o.m_EncodeBusy;
    for (const MxOutputPortState& p : m_OutputPorts)
        busy = busy || p.m_HasFrame;
    if (busy) {
        FlushCallbackQueues(false, -1);
        return;
    }
    int64_t c = -1;
    if (!m_CbQueue.empty()) {
        for (const auto& q : m_CbQueue)
            if (q.empty()) {
                // One row has nothing yet, so the others keep their front frame if it is recent
                // enough. At reference 50 with a margin of 2, a front numbered 48 or higher stays.
                FlushCallbackQueues(true, m_RefFrame - m_Plan.m_LateMargin);
                return;
            }
        for (const auto& q : m_CbQueue)
            c = std::max(c, q.front()->m_FrameNumber);
        // Brings the rows to the newest front number. With fronts 52 and 54, the first row drops
        // what lies below 54. If that empties a row, recovery goes on until more frames come.
        for (auto& q : m_CbQueue) {
            while (!q.empty() && q.front()->m_FrameNumber < c) {
                FreeFrameBuf(*q.front());
                q.front()->Release();
                q.pop_front();
            }
            if (q.empty())
                return;
        }
    }
    // PlayOut does not complain about missing output before this frame is due.
    m_MaxFrame = c;
    MX_CTL_LOG(2, "ExitFastRecovery. RefFrame %lld, MaxFrame=%lld", static_cast<long long>(m_RefFrame),
               static_cast<long long>(c));
    m_FastRecovery = false;
}

// Empties the callback queues and gives buffers and references back. With keepFront set, a front
// frame numbered minimum or higher survives.
void MxControlCore::FlushCallbackQueues(bool keepFront, int64_t minimum)
{
    for (auto& q : m_CbQueue) {
        MxFrameImpl* kept = nullptr;
        if (keepFront && !q.empty() && q.front()->m_FrameNumber >= minimum) {
            kept = q.front();
            q.pop_front();
        }
        for (MxFrameImpl* f : q) {
            FreeFrameBuf(*f);
            f->Release();
        }
        q.clear();
        if (kept != nullptr)
            q.push_back(kept);
    }
}

// Releases everything the core holds, once; the exchange makes later calls return. The messages in
// left were posted but not handled, and their completions are booked here without starting new
// work.
void MxControlCore::Shutdown(const std::vector<MxControlMsg>& left)
{
    if (!m_Running.exchange(false))
        return;
    for (const MxControlMsg& m : left) {
        const bool input = m.m_Index >= 0 && size_t(m.m_Index) < m_InputsState.size();
        if (m.m_Type == MxControlMsg::kInpDmaDone && input) {
            MxInputRowState& s = m_InputsState[size_t(m.m_Index)];
            if (!s.m_TransferBusy)
                continue;
            // FinishInputTransfer settles a buffer just from state 3, so the state is set before
            // the call.
            SetBufState(s.m_BufIdxUsed, s.m_TransferIdx, 3);
            s.m_TransferBusy = false;
            for (MxFrameImpl* f : s.m_TransferFrames)
                ReleaseFrame(f);
            s.m_TransferFrames.clear();
            FinishInputTransfer(m.m_Index);
        } else if (m.m_Type == MxControlMsg::kDecodeDone && input) {
            MxInputRowState& s = m_InputsState[size_t(m.m_Index)];
            for (MxFrameImpl* f : s.m_DecodeFrames) {
                if (f->m_BufIdx >= 0)
                    SetBufState(s.m_BufIdxUsed, f->m_BufIdx, 0);
                f->m_BufIdx = -1;
                ReleaseFrame(f);
            }
            s.m_DecodeFrames.clear();
            s.m_DecodeBusy = false;
        } else if (m.m_Type == MxControlMsg::kCallbackDone && m.m_Index >= 0 && m.m_Index < kMaxPhases) {
            m_PhaseBusy[size_t(m.m_Index)] = false;
            ReleaseCbData(m.m_Index);
        } else if (m.m_Type == MxControlMsg::kEncodeDone && m.m_Index >= 0 && size_t(m.m_Index) < m_OutputRows.size()) {
            MxOutputRowState& o = m_OutputRows[size_t(m.m_Index)];
            if (o.m_EncodeFrame != nullptr) {
                FreeFrameBuf(*o.m_EncodeFrame);
                o.m_EncodeFrame->Release();
            }
            o.m_EncodeFrame = nullptr;
            o.m_EncodeBusy = false;
        } else if (m.m_Type == MxControlMsg::kOutpDmaDone && m.m_Index >= 0 && size_t(m.m_Index) < m_OutputPorts.size()) {
            MxOutputPortState& p = m_OutputPorts[size_t(m.m_Index)];
            if (!p.m_HasFrame)
                continue;
            // If the frame still carries an index, that buffer is freed; otherwise the port had
            // taken the buffer over and its own index is the one to free.
            if (p.m_DmaFrame != nullptr && p.m_DmaFrame->m_BufIdx >= 0)
                FreeFrameBuf(*p.m_DmaFrame);
            else
                SetBufState(PortBufs(m.m_Index), p.m_DmaIdx, 0);
            ReleaseFrame(p.m_DmaFrame);
            p.m_DmaFrame = nullptr;
            p.m_HasFrame = false;
        }
    }
    // Whatever no message came back for (a stage stopped without reporting) is let go too.
    for (int p = 0; p < kMaxPhases; ++p)
        if (m_PhaseBusy[size_t(p)]) {
            m_PhaseBusy[size_t(p)] = false;
            ReleaseCbData(p);
        }
    for (size_t i = 0; i < m_InputsState.size(); ++i) {
        MxInputRowState& s = m_InputsState[i];
        for (MxFrameImpl* f : s.m_TransferFrames)
            ReleaseFrame(f);
        s.m_TransferFrames.clear();
        s.m_TransferBusy = false;
        for (MxFrameImpl* f : s.m_DecodeFrames)
            ReleaseFrame(f);
        s.m_DecodeFrames.clear();
        s.m_DecodeBusy = false;
        for (auto& list : s.m_DecodeQueue)
            for (MxFrameImpl* f : list)
                ReleaseFrame(f);
        s.m_DecodeQueue.clear();
    }
    for (size_t r = 0; r < m_CbQueue.size(); ++r) {
        for (MxFrameImpl* f : m_CbQueue[r]) {
            FreeFrameBuf(*f);
            f->Release();
        }
        m_CbQueue[r].clear();
        // The history has its own references, apart from those of the queues and the callback
        // data.
        for (MxFrameImpl* f : m_History[r])
            f->Release();
        m_History[r].clear();
    }
    for (MxOutputRowState& o : m_OutputRows) {
        for (MxFrameImpl* f : o.m_EncodeQueue) {
            FreeFrameBuf(*f);
            f->Release();
        }
        o.m_EncodeQueue.clear();
        if (o.m_EncodeFrame != nullptr)
            o.m_EncodeFrame->Release();
        o.m_EncodeFrame = nullptr;
        o.m_EncodeBusy = false;
    }
    for (size_t j = 0; j < m_OutputPorts.size(); ++j) {
        MxOutputPortState& p = m_OutputPorts[j];
        for (MxFrameImpl* f : p.m_TransferQueue) {
            FreeFrameBuf(*f);
            f->Release();
        }
        p.m_TransferQueue.clear();
        if (p.m_DmaFrame != nullptr)
            p.m_DmaFrame->Release();
        p.m_DmaFrame = nullptr;
        p.m_HasFrame = false;
        for (const auto& s : p.m_Schedule)
            SetBufState(PortBufs(int(j)), s.m_Buf, 0);
        p.m_Schedule.clear();
    }
    m_BadStateReports.clear();
    // Comes after the output ports, because a shared port frees its buffers in these same tables.
    for (size_t i = 0; i < m_InputsState.size(); ++i) {
        MxInputRowState& s = m_InputsState[i];
        if (!s.m_Entries.empty()) {
            const int idx = s.m_Entries.front().m_BufIdx;
            if (idx >= 0 && size_t(idx) < s.m_BufIdxUsed.size() && s.m_BufIdxUsed[size_t(idx)] == 3)
                SetBufState(s.m_BufIdxUsed, idx, 0);
        }
        s.m_Entries.clear();
        bool bad = false;
        // At the end a buffer may be free, handed to capture, kept for a frame or in output. State
        // 2, 3 or 5 means that a transfer was not settled, and the row is reported.
        for (const int32_t v : s.m_BufIdxUsed)
            bad = bad || !(v == 0 || v == 1 || v == 4 || v == 6);
        if (bad)
            for (size_t b = 0; b < s.m_BufIdxUsed.size(); ++b) {
                MX_CTL_LOG(1, "m_pBufIdxUsed[%d] => %d", int(b), s.m_BufIdxUsed[b]);
                m_BadStateReports.push_back(int(i));
            }
    }
}

} // namespace Kvapi::Hlm1_0
#undef MX_CTL_LOG
