/*
 * Receives one input row line by line and turns it into frames for the process. A helper thread
 * waits for channel events and posts them to the stage thread, where OnFmtEvent numbers the frame,
 * checks its header, passes new lines to the scheduler and gives finished lines back to the
 * channel. FinishFrame then posts the frame to the process and NewFrame takes the next one from
 * the row's cache. Calls come in the order Attach, Prepare, Configure, StartThreads, StopThreads,
 * Unprepare, with m_State guarding the later steps.
 */
#include "Matrix/MxPreProcessMemless.h"

#include "Matrix/MxFrameMemless.h"
#include "Matrix/MxProcess.h"
#include "Matrix/MxRowConfig.h"
#include "Proxy/Sdi/KvRxVidStdInfo.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kMxPreRetrySleepMs = 10;

} // namespace

MxPreProcessMemless::FmtEvThread::FmtEvThread(MxPreProcessMemless* owner)
    : MxThread2("MX PreProc FmtEvt")
    , m_Owner(owner)
{
}

void MxPreProcessMemless::FmtEvThread::RunOnce()
{
    MxRxFrameStatus status;
    const KVAPI_RESULT r = m_Owner->m_Channel.GetFrameStatus(status, kFrameStatusWaitMs);
    if (r < 0x1000)
        m_Owner->PostFmtEvent(false, status.m_Counter, status.m_Kind, status.m_Valid != 0, status.m_FrameNo);
    else if (r == KVAPI_E_TIMEOUT)
        m_Owner->PostFmtEvent(true, -1, -1, false, -1);
    else
        XpSleep(kMxPreRetrySleepMs);
}

MxPreProcessMemless::MxPreProcessMemless(MxProcess* owner)
    : MxPreProcess(owner)
    , m_FmtEvThread(this)
{
}

MxPreProcessMemless::~MxPreProcessMemless()
{
    // The stage thread stops before the things its handlers use, and conversions are abandoned
    // before their workers go.
    Stop();
    m_FmtEvThread.Stop();
    m_Scheduler.Abort();
    m_Pool.Stop();
}

KVAPI_RESULT MxPreProcessMemless::Attach(MxProcess* process, int row, const MxPortData& ports)
{
    if (ports.m_Ports.empty())
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = m_Channel.Attach(ports); r != KVAPI_OK)
        return r;
    m_pOwner = process;
    m_Ports.Assign(ports);
    m_Row = row;
    // A standard that is already valid is left alone. Detach clears it, so the next Attach goes
    // through SetPorts again.
    if (!m_Props.IsValid()) {
        const MxPortData copy(m_Ports);
        SetPorts(copy);
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::Detach()
{
    m_Channel.Detach();
    m_Ports.Clear();
    m_Props.Init(KvVideoStandard(), -1);
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::SetupChannel()
{
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    // With zero copy a delay of 6 gives a ring of 7 frames, while a delay of 3 stays at the
    // minimum of 5. GetRowInfo answers only for rows the process has counted in its own Prepare;
    // without that the minimum is used.
    int depth = kMinRingFrames;
    const MxProcess::RowInfo* info = m_pOwner != nullptr ? m_pOwner->GetRowInfo(m_Row) : nullptr;
    const MxRowConfig* config = info != nullptr ? info->m_pConfig : nullptr;
    if (config != nullptr && config->m_Video.m_Enable && config->m_Video.m_ZeroCopy)
        depth = std::max(kMinRingFrames, m_pOwner->m_Delay + 1);
    m_RingFrames = depth;
    return m_Channel.SetVidStd(m_Props, depth);
}

KVAPI_RESULT MxPreProcessMemless::Prepare()
{
    if (auto r = MxPreProcess::Prepare(); r != KVAPI_OK)
        return r;
    const MxProcess::RowInfo* info = m_pOwner != nullptr ? m_pOwner->GetRowInfo(m_Row) : nullptr;
    if (info == nullptr || info->m_pConfig == nullptr)
        return KVAPI_E_INTERNAL;
    // This frame only serves Build as a sample and is released before the result is looked at, so
    // a failure does not keep it. The process must have set up the row's cache by now.
    IMxFrame* sample = m_pOwner->GetFrameFromCache(m_Row, -1, false);
    if (sample == nullptr)
        return KVAPI_E_INTERNAL;
    const KVAPI_RESULT r = m_Scheduler.Build(&m_Pool, m_Props, *info->m_pConfig, sample);
    sample->Release();
    if (r != KVAPI_OK)
        return r;
    m_LineBufs.assign(size_t(MxCodedFramePropsSdi(m_Props).CountLines()), MxSdiLineBuf{});
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::Configure(int, int b)
{
    // In this class m_State is 0 when idle, 1 configured, 2 running and 3 stopped; after a stop,
    // Unprepare has to bring it back to 0 before this call is accepted.
    if (m_State != 0)
        return KVAPI_E_STATE;
    if (!m_Channel.IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (b <= 0)
        return KVAPI_E_INVALID_ARG;
    m_State = 1;
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::StartThreads(const KvMxThreadSettings& settings)
{
    if (m_State != 1)
        return KVAPI_E_STATE;
    if (auto r = MxThread2::Start(settings); r != KVAPI_OK)
        return r;
    m_State = 2;
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::Unprepare()
{
    if (m_State == 2)
        return KVAPI_E_STATE;
    m_Scheduler.Abort();
    ClearQueue();
    m_State = 0;
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::StopThreads()
{
    if (m_State == 0)
        return KVAPI_OK;
    // Also taken from state 1, where the thread was never started, as happens when the process
    // gives up halfway through a start.
    if (m_State != 3)
        MxThreadWithMsgLoop::Stop();
    m_State = 3;
    return KVAPI_OK;
}

KVAPI_RESULT MxPreProcessMemless::OnStopped()
{
    if (m_Frame != nullptr)
        m_Frame->Release();
    m_Frame = nullptr;
    return KVAPI_OK;
}

int64_t MxPreProcessMemless::PeriodNs() const
{
    const auto rate = m_Props.GetFrameRate();
    // The rate is a fraction: 30000/1001 gives 1001 * 1000000000 / 30000 = 33366666 ns, rounded
    // down. The 64-bit cast must come before the product, which does not fit an int. Without a
    // rate the result is 0.
    return rate.first > 0 ? int64_t(rate.second) * 1000000000 / rate.first : 0;
}

void MxPreProcessMemless::OnThreadEnter()
{
    m_NextLine = 1;
    m_HeaderChecked = false;
    m_FrameNumber = 0;
    m_ReleasedLines = m_HeldLines = 0;
    m_CounterBase = INT64_MIN;
    m_NextFrameTime = SecNsTime();
    m_NextFrameTime += PeriodNs();
    m_Synced = true;
    const int delay = m_pOwner != nullptr ? m_pOwner->m_Delay : 0;
    // With a delay of 3 the reference starts at -4, one before the -3 that a master reports for
    // frame 0.
    m_RefFrame = m_FrameNumber - delay - 1;
    if (m_Master && m_pOwner != nullptr)
        m_pOwner->PostHlmClock(m_RefFrame, SecNsTime());
    int workers = m_pOwner != nullptr ? m_pOwner->m_Options.m_NumWorkers : 1;
    if (workers < 1)
        workers = m_Props.Is4k() ? 4 : 1;
    const KvMxProcessOptions options = m_pOwner != nullptr ? m_pOwner->m_Options : KvMxProcessOptions();
    m_Pool.Start(workers, "MxPreProc Worker", options.m_ProcThreads);
    // The event thread starts last, because its first wait already uses the channel and its events
    // lead to work for the pool.
    m_Channel.Start(m_FrameNumber);
    m_FmtEvThread.Start(options.m_DmaThreads);
}

void MxPreProcessMemless::OnThreadExit()
{
    // The event thread waits on the channel and conversions read its lines, so both end before the
    // channel stops.
    m_FmtEvThread.Stop();
    m_Scheduler.Abort();
    m_Channel.Stop();
    m_Pool.Stop();
}

KVAPI_RESULT MxPreProcessMemless::PostFmtEvent(bool lost, int32_t counter16, int32_t kind, bool valid, int64_t counter)
{
    auto* message = new PreProcMsgEx();
    message->m_Lost = lost;
    message->m_Counter16 = counter16;
    message->m_Kind = kind;
    message->m_Valid = valid;
    message->m_Counter = counter;
    PostMessage(message);
    return KVAPI_OK;
}

void MxPreProcessMemless::OnStageMessage(ThreadMessage& message)
{
    if (message.m_Type == 2)
        return;
    if (auto* event = dynamic_cast<PreProcMsgEx*>(&message))
        OnFmtEvent(*event);
}

void MxPreProcessMemless::NewFrame()
{
    m_Profile.BeginFrame();
    // The cache may have no frame to give. m_Frame is then null, and OnFmtEvent tries again on a
    // later valid event.
    m_Frame = m_pOwner != nullptr ? m_pOwner->GetFrameFromCache(m_Row, m_FrameNumber, false) : nullptr;
    m_Scheduler.BeginFrame(m_Frame);
    m_NextLine = 1;
    m_HeaderChecked = false;
    m_ReleasedLines = 0;
    m_HeldLines = 0;
}

void MxPreProcessMemless::FinishFrame()
{
    m_Scheduler.EndFrame();
    if (m_Frame != nullptr && m_Frame->m_Status >= 0 && m_Frame->m_Status < kNumStatus)
        m_HandedOver[m_Frame->m_Status]++;
    if (m_pOwner != nullptr && m_Frame != nullptr) {
        m_pOwner->PostInputFrame(m_Row, m_Frame);
        m_Frame->Release();  // the message holds its own reference
    } else if (m_Frame != nullptr) {
        m_Frame->Release();
    }
    m_Frame = nullptr;
    m_LastFrameTime = int64_t(m_Profile.GetLastBusy());
    m_Profile.EndFrame();
}

int32_t MxPreProcessMemless::CheckSignal(int32_t status)
{
    KvRxVidStdInfo info;
    // The caller's status survives only if both the detected standard and the link match; a
    // missing signal or a wrong standard takes precedence.
    if (m_Channel.GetVidStdInfo(info) != KVAPI_OK || info.m_vidStd == -1)
        return KV_FRMSTATUS_NO_SIGNAL;
    const KvVideoStandard& want = m_Props.GetVidStd();
    if (info.m_vidStd != want.m_VidStd || info.m_linkStd != m_Props.GetLinkStd())
        return KV_FRMSTATUS_WRONG_VIDSTD;
    return status;
}

int64_t MxPreProcessMemless::AlignToReference(int64_t e)
{
    if (m_Master || m_pOwner == nullptr || m_CounterBase == INT64_MIN)
        return 0;
    // A frame starting at reference R is due for the callbacks of frame R + delay. Numbered
    // from the stage's first event alone, an input that started after the output, lost its
    // first frames or saw the reference jump (an output re-primed) stays behind for good,
    // every frame too old for a callback; far ahead, it holds back the frame sets. A
    // re-primed output restarts delay + 1 frames on, and a source that shows the jump (a
    // cable from that output) may do so before the new reference reaches this stage: so
    // much lead is let be.
    const int64_t delay = m_pOwner->m_Delay;
    // With reference 10, delay 3 and margin 2, frame 13 is due and numbers 13 to 19 stay. Number
    // 12 is too old and 20 too far ahead; both become 14, by shifts of +2 and -6.
    const int64_t due = m_RefFrame + delay;
    if (e > m_RefFrame + m_pOwner->m_CallbackMargin && e <= due + delay + 1 + kMaxLagFrames)
        return 0;
    const int64_t shift = due + 1 - e;
    m_CounterBase -= shift;
    return shift;
}

void MxPreProcessMemless::OnFmtEvent(const PreProcMsgEx& ev)
{
    m_Profile.EndIdle();
    const int period = int(PeriodNs());
    const int lines = m_Channel.GetNumLines();
    int available = m_Channel.GetNumLinesInFifo();
    // One line is left for a later event: with 10 lines in the FIFO and 4 of them held, 10 - 1 - 4
    // = 5 are taken as new below.
    if (available > 0)
        --available;
    int64_t e = 0;
    if (ev.m_Lost) {
        // The made-up event of a time-out carries no counter: the base stays as it is. Taken
        // as a restart it would be -1 - frameNumber, and a made-up event before the first
        // frame (the event wait starting well ahead of the receiver) would leave every later
        // number off by one and a real restart of the counter unnoticed.
        e = m_FrameNumber;
    } else if (m_CounterBase == INT64_MIN) {
        m_CounterBase = ev.m_Counter;
        m_FrameNumber = 0;
    } else if (ev.m_Counter < m_CounterBase) {
        // The counter went back, but numbering carries on: counter 5 at frame 100 sets the base to
        // -95, so counter 6 becomes frame 101.
        e = m_FrameNumber;
        m_CounterBase = ev.m_Counter - m_FrameNumber;
    } else {
        e = ev.m_Counter - m_CounterBase;
    }
    if (!ev.m_Lost && ev.m_Kind == 0) {
        if (const int64_t shift = AlignToReference(e); shift != 0) {
            e += shift;
            // The base moved the other way by the same amount, so m_FrameNumber + m_CounterBase,
            // which gives the sequence number expected in the header, is unchanged.
            m_FrameNumber += shift;
            if (m_Frame != nullptr && m_NextLine == 1 && !m_HeaderChecked) {
                // Nothing of it read yet: it is the frame starting now, under its new number.
                m_Frame->Release();
                m_Frame = nullptr;
                NewFrame();
            }
        }
    }
    auto* frame = static_cast<MxFrame*>(m_Frame);
    // The master reports e - delay, which makes e the frame due at that reference: e = 10 with a
    // delay of 3 reports 7. The estimated time is used unless the current frame has this number.
    if (m_Master && ev.m_Kind == 2 && m_pOwner != nullptr) {
        SecNsTime t = m_NextFrameTime;
        if (frame != nullptr && frame->m_FrameNumber == e)
            t = frame->m_InputTime.m_Time;
        m_pOwner->PostHlmClock(e - m_pOwner->m_Delay, t);
    }
    if (ev.m_Valid && !m_Synced) {
        // Sync is regained only at a frame start (kind 0); lines that arrive before it are
        // dropped.
        if (ev.m_Kind != 0) {
            m_Channel.SkipLines(available);
        } else {
            // The abandoned frame is still handed over, marked late and with the estimated time,
            // so the process does not wait for it in vain.
            if (frame != nullptr) {
                frame->SetInputTime(m_NextFrameTime);
                frame->SetStatusNoData(KV_FRMSTATUS_LATE);
                m_NextFrameTime += period;
                m_FrameNumber++;
                FinishFrame();
            } else {
                m_FrameNumber++;
            }
            NewFrame();
            int seq = ev.m_Counter16;
            uint64_t time = 0;
            // If no header is found the stage stays out of sync and searches again at the next
            // valid frame start.
            if (m_Channel.FindFrameHeader(seq, time, -1) != KVAPI_OK) {
                m_Channel.SkipLines(-1);
            } else {
                m_Synced = true;
                m_FrameNumber = e;
                if (m_Frame != nullptr && m_Frame->m_FrameNumber != e) {
                    // The frame taken before the search has the number after the abandoned
                    // one; the frame found is E, and the next frame would get the same number.
                    m_Frame->Release();
                    m_Frame = nullptr;
                    NewFrame();
                }
                m_NextLine = 1;
                m_HeaderChecked = false;
                m_ReleasedLines = m_HeldLines = 0;
                if (auto* f = static_cast<MxFrame*>(m_Frame)) {
                    SecNsTime t;
                    t.SetNs(int64_t(time));
                    f->SetInputTime(t);
                    m_NextFrameTime = t;
                    m_NextFrameTime += period;
                }
            }
        }
    } else if (ev.m_Valid && m_Frame == nullptr) {
        NewFrame();
    } else if (ev.m_Valid) {
        int remaining = available - m_HeldLines;
        while (remaining > 0 && m_Frame != nullptr) {
            if (m_NextLine == 1 && !m_HeaderChecked) {
                // The header is matched on the low 16 bits of the channel's counter: frame 65530
                // with base 7 expects 65537 & 0xFFFF = 1.
                int seq = int((m_FrameNumber + m_CounterBase) & 0xFFFF);
                uint64_t time = 0;
                if (m_Channel.ReadFrameHeader(seq, time, false) != KVAPI_OK) {
                    // The frame is not posted yet; the next frame start hands it over without
                    // data.
                    m_Synced = false;
                    m_FrameNumber = e + 1;
                    break;
                }
                SecNsTime t;
                t.SetNs(int64_t(time));
                static_cast<MxFrame*>(m_Frame)->SetInputTime(t);
                m_NextFrameTime = t;
                m_NextFrameTime += period;
                m_HeaderChecked = true;
                m_ReleasedLines = m_HeldLines = 0;
                // Counted up as soon as the header is read, so from here m_FrameNumber is already
                // the number NewFrame needs for the following frame.
                m_FrameNumber++;
                if (--remaining == 0)
                    break;
            }
            int count = 0;
            const int want = std::min(remaining, lines - m_NextLine + 1);
            // Held lines have gone to the scheduler but are still in the ring, so peeking starts
            // behind them.
            m_Channel.PeekLines(std::min(want, int(m_LineBufs.size())), m_LineBufs.data(), m_HeldLines, count);
            if (count == 0)
                break;
            PxCnvRunReport ready;
            bool complete = false;
            for (int i = 0; i < count; ++i) {
                ready = m_Scheduler.AddLine(m_NextLine, &m_LineBufs[size_t(i)]);
                m_HeldLines++;
                if (m_NextLine == lines) {
                    m_NextLine = 1;
                    m_HeaderChecked = false;
                    complete = true;
                } else {
                    m_NextLine++;
                }
            }
            remaining -= count;
            // The report counts from the start of the frame. With 40 source lines done and 25
            // given back before, 15 are returned now; the rest must stay, as conversions may still
            // read them.
            const int give = ready.m_NumSrcLines - m_ReleasedLines;
            if (give > 0) {
                m_Channel.SkipLines(give);
                m_ReleasedLines += give;
                m_HeldLines -= give;
            }
            if (complete) {
                FinishFrame();
                NewFrame();
            }
        }
    } else {
        // An invalid frame start closes the current frame without data, so the process keeps
        // getting frames while the signal is gone. A time-out has kind -1 and only drops the sync.
        if (ev.m_Kind == 0) {
            if (frame != nullptr) {
                frame->SetInputTime(m_NextFrameTime);
                frame->SetStatusNoData(CheckSignal(KV_FRMSTATUS_INVALID));
                m_NextFrameTime += period;
                FinishFrame();
            }
            NewFrame();
            m_FrameNumber = e + 1;
        }
        m_Synced = false;
        m_Channel.SkipLines(-1);
    }
    m_Profile.BeginIdle();
}

} // namespace Kvapi
