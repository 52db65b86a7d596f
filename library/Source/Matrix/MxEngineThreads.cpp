/*
 * Runs the threads that carry frames between the ports and the engine. The interrupt threads wait
 * on their channels for a frame and post it to the engine as a control message. The transfer,
 * decode and encode workers sleep on an event until SetWork stores a pointer and sets that event;
 * they then run their share of the frame and report to the side object that counts them. A
 * hand-over still pending when a worker ends is taken up in OnThreadExit, so the count completes
 * there too. Workers of one frame share its status, which is why it is accessed atomically.
 */
#include "Matrix/MxEngineThreads.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Channel/Sdi/HdChannel.h"
#include "Device/Core/Device.h"
#include "VidStd/MxFramePropsSdi.h"
#include "KvMxFrame.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxFrameImplData.h"
#include "Matrix/MxInpDma.h"
#include "Matrix/MxProfile.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr uint32_t kMxThreadWaitMs = 100;

/// A frame's status as its DMA threads and workers share it: several may mark it failed at
/// once while another reads it.
void MxThreadSetStatus(IMxFrame& frame, int32_t status)
{
    // Relaxed order is enough because the status stands alone: no other data is published through
    // it. Code that runs while workers share the frame has to go through these two helpers, as a
    // plain access beside them would be a data race.
    std::atomic_ref<int32_t>(frame.m_Status).store(status, std::memory_order_relaxed);
}

int32_t MxThreadStatus(IMxFrame& frame)
{
    return std::atomic_ref<int32_t>(frame.m_Status).load(std::memory_order_relaxed);
}

uint64_t MxThreadMicrosSince(std::chrono::steady_clock::time_point start)
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count());
}

} // namespace

MxThreadDma::MxThreadDma(IMxEngine* process, MxDmaProcess* side, HdChannel* channel, int dmaIndex,
                         MxProfile* profile)
    : MxThread2("MX DMA"), m_pProcess(process), m_pSide(side), m_pChannel(channel), m_DmaIndex(dmaIndex),
      m_pProfile(profile)
{
    // The event is kept only if both steps succeed. Otherwise m_pWork stays null, and SetWork,
    // RunOnce and OnThreadExit test for that before touching it.
    std::unique_ptr<IXpEvent> event(Xp::Instance().CreateEvent());
    if (event != nullptr && event->Create(false) == KVAPI_OK)
        m_pWork = std::move(event);
}

MxThreadDma::~MxThreadDma()
{
    // The thread is stopped here and not left to the base class: once this destructor is done,
    // m_pWork and the overrides the thread calls are gone. Closing the event comes second because
    // RunOnce may be waiting on it.
    Stop();
    if (m_pWork != nullptr)
        m_pWork->Close();
}

void MxThreadDma::SetWork(MxDmaData* data)
{
    // The pointer is stored before the event is set, so the woken thread finds it. There is one
    // slot and no queue: a second hand-over before OnTransferDone would replace the first.
    m_pData = data;
    if (m_pWork != nullptr)
        m_pWork->Set();
}

uint64_t MxThreadDma::RunTransfers(bool& failed)
{
    failed = false;
    if (m_pData == nullptr || m_pChannel == nullptr)
        return 0;
    const auto start = std::chrono::steady_clock::now();
    for (MxAction* a : m_pData->m_Actions) {
        // The list mixes kinds of action, and the static_cast below is valid only after this test
        // of the kind.
        if (a == nullptr || a->m_Kind != MxAction::kDma)
            continue;
        auto* dma = static_cast<MxActionDma*>(a);
        // The same list serves the threads of all links, so a transfer for another link is left to
        // the thread with that index.
        if (dma->m_Link != m_DmaIndex)
            continue;
        // The prerequisites are waited for before Transfer starts, and their outcome is passed in.
        // A failure is noted but does not end the loop, so the remaining transfers of this link
        // still run.
        if (KvapiFailed(dma->Transfer(*m_pChannel, 0, dma->WaitPrereqs())))
            failed = true;
    }
    return MxThreadMicrosSince(start);
}

void MxThreadDma::RunOnce()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(kMxThreadWaitMs) != KVAPI_OK)
        return;
    bool failed = false;
    const uint64_t elapsed = RunTransfers(failed);
    // The status is written before OnTransferDone, since the side may pass the frame on as soon as
    // its last transfer is reported.
    if (failed && m_pData != nullptr && m_pData->m_pFrame != nullptr)
        MxThreadSetStatus(*m_pData->m_pFrame, KV_FRMSTATUS_ERROR_INTERNAL);
    if (m_pProfile != nullptr)
        m_pProfile->AddSample(elapsed);
    // Reported even when there was nothing to transfer, with 0 microseconds, because the side
    // counts one report per thread.
    m_pSide->OnTransferDone(elapsed);
}

void MxThreadDma::OnThreadExit()
{
    // A zero timeout just asks whether the event is still set, which means that SetWork came after
    // the last pass of RunOnce.
    if (m_pWork == nullptr || m_pWork->WaitTimeout(0) != KVAPI_OK)
        return;
    bool failed = false;
    m_pSide->OnTransferDone(RunTransfers(failed));
}

MxThreadOutpInt::MxThreadOutpInt(IMxEngine* process) : MxThread2("MX Output interrupt"), m_pProcess(process) {}

void MxThreadOutpInt::RunOnce()
{
    if (m_Channels.empty() || m_Channels[0] == nullptr) {
        // Without a first channel there is nothing to block on; the sleep keeps the thread from
        // spinning.
        XpSleep(kMxThreadWaitMs);
        return;
    }
    int64_t frame = -1, time1 = 0, time2 = 0, seen = m_LastFrame;
    int bufIndex = -1;
    if (KvapiFailed(m_Channels[0]->WaitFrame(&frame, &time1, &time2, &seen, &bufIndex)) || frame < 0)
        return;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kOutputFrame;
    msg.m_Frame = frame;
    msg.m_Time = time1;
    // Number of frames since the last one seen: after frame 10, frame 12 gives 2. The first frame
    // has no predecessor and counts as 1.
    msg.m_Advanced = m_LastFrame >= 0 ? frame - m_LastFrame : 1;
    msg.m_BufIndex = bufIndex;
    // Updated before the further links are checked. If one of them ends the pass below, the
    // message is dropped, yet the next advance is counted from this frame.
    m_LastFrame = frame;
    for (size_t i = 1; i < m_Channels.size(); ++i) {
        // Further links are asked with the frame before the current one as the last seen. Their
        // buffer index is not requested, so the message carries that of the first link.
        int64_t f = -1, t1 = 0, t2 = 0, s = frame - 1;
        if (m_Channels[i] == nullptr || KvapiFailed(m_Channels[i]->WaitFrame(&f, &t1, &t2, &s, nullptr)))
            return;
        const int64_t diff = t1 - time1;
        // A difference of 20 ticks passes, 21 does not. The frame is still posted, marked as out
        // of sync, whereas the input thread drops such a frame.
        if (diff > kLinkTolerance || diff < -kLinkTolerance) {
            MxUtility::GetLogger().Log(kMxLogLevel, 2, "MxThread", __LINE__, "Diff output port %d = %lld", int(i),
                                       static_cast<long long>(diff));
            msg.m_InSync = false;
        }
    }
    if (m_pProcess != nullptr)
        m_pProcess->PostControlMessage(msg);
}

void MxRunWorkerList(const std::vector<MxAction*>& list, MxFrameImpl& frame)
{
    for (MxAction* a : list) {
        // DMA actions in the list belong to MxThreadDma, which runs them on the channel.
        if (a == nullptr || a->m_Kind == MxAction::kDma)
            continue;
        // The action is executed even if a prerequisite failed; it receives the outcome and the
        // list goes on, so later actions get their turn as well.
        const bool ok = a->WaitPrereqs();
        if (KvapiFailed(a->Execute(frame, ok)))
            MxThreadSetStatus(frame, KV_FRMSTATUS_ERROR_INTERNAL);
    }
}

namespace {

/// Video standard, its variant and the link standard: what the per-link ANC states depend on.
bool MxThreadSameGeometry(const MxVidStdPropsSdi& a, const MxVidStdPropsSdi& b)
{
    return a.GetVidStd().m_VidStd == b.GetVidStd().m_VidStd && a.GetVidStd().m_Variant == b.GetVidStd().m_Variant
           && a.GetLinkStd() == b.GetLinkStd();
}

std::unique_ptr<IXpEvent> MxThreadMakeWorkEvent()
{
    // Returns null if the event can't be made; the workers then treat every pass as one without
    // work.
    std::unique_ptr<IXpEvent> event(Xp::Instance().CreateEvent());
    if (event != nullptr && event->Create(false) == KVAPI_OK)
        return event;
    return nullptr;
}

} // namespace

MxThreadInpDecode::MxThreadInpDecode(IMxEngine* process, MxPreProcess* side, int index)
    : MxThread2("MX Input Decode"), m_pProcess(process), m_pSide(side), m_Index(index),
      m_pWork(MxThreadMakeWorkEvent())
{
}

MxThreadInpDecode::~MxThreadInpDecode()
{
    Stop();
    if (m_pWork != nullptr)
        m_pWork->Close();
}

void MxThreadInpDecode::SetWork(MxFrameImpl* frame)
{
    m_pFrame = frame;
    if (m_pWork != nullptr)
        m_pWork->Set();
}

void MxThreadInpDecode::RunOnce()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(kMxThreadWaitMs) != KVAPI_OK)
        return;
    MxFrameImpl* f = m_pFrame;
    // Only a good or duplicate frame is decoded. One that already carries another status, such as
    // a failed transfer, skips the work but is still reported below.
    const int32_t status = f != nullptr ? MxThreadStatus(*f) : KV_FRMSTATUS_OK;
    if (f != nullptr && (status == KV_FRMSTATUS_OK || status == KV_FRMSTATUS_DUPLICATE)) {
        if (!f->m_DataBuilt) {
            MxThreadSetStatus(*f, KV_FRMSTATUS_DISABLED);
        } else {
            // The ANC decoders run on list 0: its worker keeps the parse states in step
            // with the frames' geometry (a new run, another standard).
            if (m_Index == 0 && (!m_Props.IsValid() || !MxThreadSameGeometry(m_Props, f->m_Props))) {
                // An invalid m_Props marks the first frame, so the states are also reset then.
                // This has to happen before the list runs, as its decoders use them.
                m_pSide->ResetAncParseStates(f->m_Props.GetNumSubImages());
                m_Props = f->m_Props;
            }
            // A frame without decode data, or with fewer lists than there are workers, leaves this
            // worker nothing to run. With two lists, worker 2 goes straight to its report.
            if (auto* dec = dynamic_cast<MxFrameImpl::DecData*>(f->m_pDecData);
                dec != nullptr && size_t(m_Index) < dec->m_ActionLists.size())
                MxRunWorkerList(dec->m_ActionLists[size_t(m_Index)], *f);
        }
    }
    // Reached on every path once the event was taken, so the side's count completes for skipped
    // frames too.
    m_pSide->OnDecodeDone();
}

void MxThreadInpDecode::OnThreadExit()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(0) != KVAPI_OK)
        return;
    // The frame is marked before it is reported, so whoever continues with it sees that its
    // decoding was not done.
    if (m_pFrame != nullptr)
        MxThreadSetStatus(*m_pFrame, KV_FRMSTATUS_ERROR_INTERNAL);
    m_pSide->OnDecodeDone();
}

MxThreadOutpEncode::MxThreadOutpEncode(IMxEngine* process, MxOutpEncode* encode, int index)
    : MxThread2("MX Output Encode"), m_pProcess(process), m_pEncode(encode), m_Index(index),
      m_pWork(MxThreadMakeWorkEvent())
{
}

MxThreadOutpEncode::~MxThreadOutpEncode()
{
    Stop();
    if (m_pWork != nullptr)
        m_pWork->Close();
}

void MxThreadOutpEncode::SetWork(MxFrameImpl* frame)
{
    m_pFrame = frame;
    if (m_pWork != nullptr)
        m_pWork->Set();
}

void MxThreadOutpEncode::Encode()
{
    MxFrameImpl* f = m_pFrame;
    if (f == nullptr)
        return;
    // The ANC encoders run on list 0: its worker remakes the build states for each new
    // geometry before running them.
    if (m_Index == 0 && (!m_Props.IsValid() || !MxThreadSameGeometry(m_Props, f->m_Props))) {
        // Done before the test of m_DataBuilt, so the build states follow the geometry even when
        // this frame has nothing to encode. The cast gives null if the frame has no row
        // configuration of that type.
        m_pEncode->RebuildAncBuildStates(f->m_Props, dynamic_cast<const MxRowConfig*>(f->m_pRowConfig));
        m_Props = f->m_Props;
    }
    if (!f->m_DataBuilt)
        return;
    if (auto* enc = dynamic_cast<MxFrameImpl::EncData*>(f->m_pEncData);
        enc != nullptr && size_t(m_Index) < enc->m_ActionLists.size())
        MxRunWorkerList(enc->m_ActionLists[size_t(m_Index)], *f);
}

void MxThreadOutpEncode::RunOnce()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(kMxThreadWaitMs) != KVAPI_OK)
        return;
    Encode();
    m_pEncode->OnEncodeDone();
}

void MxThreadOutpEncode::OnThreadExit()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(0) != KVAPI_OK)
        return;
    Encode();
    m_pEncode->OnEncodeDone();
}

MxThreadInpInt::MxThreadInpInt(IMxEngine* process, int index)
    : MxThread2("MX Input interrupt"), m_pProcess(process), m_Index(index)
{
}

MxThreadInpInt::~MxThreadInpInt()
{
    Stop();
}

std::pair<KVAPI_RESULT, KvVideoStandard> MxThreadInpInt::DetectVidStd(HdChannel* channel)
{
    // Static and limited to the channel it is given, so it can run as a separate task without
    // sharing members with the interrupt thread. The preset {-1, 0} stands unless the driver fills
    // it in.
    KvVideoStandard standard{-1, 0};
    const KVAPI_RESULT r = channel != nullptr ? channel->DetectVidStd(&standard) : KVAPI_E_NOT_ATTACHED;
    return {r, standard};
}

KVAPI_RESULT MxThreadInpInt::OnStarting()
{
    if (m_Channels.empty() || m_Channels[0] == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    HdChannel& first = *m_Channels[0];
    // A clock frequency of 0 switches off the interval check in RunOnce.
    m_ClockFreq = first.GetDevice() != nullptr ? int64_t(first.GetDevice()->RefClkFreq()) : 0;
    m_State = KV_FRMSTATUS_OK;
    KvVideoStandard standard;
    if (const KVAPI_RESULT r = first.DetectVidStd(&standard); KvapiFailed(r))
        return r;
    // The standard found at start becomes the reference; Detect later reports a different one as
    // wrong.
    m_VidStd = standard;
    m_Intervals.clear();
    m_IntervalSum = 0;
    const MxFramePropsSdi props(standard);
    // Frame period in whole microseconds, rounded down: a rate of 30000/1001 gives 1000000 * 1001
    // / 30000 = 33366.
    m_NominalPeriodUs = props.IsValid() && props.GetFrameRateNum() > 0
                            ? int64_t(1000000) * props.GetFrameRateDen() / props.GetFrameRateNum()
                            : 0;
    m_LastFrame = -1;
    return KVAPI_OK;
}

KVAPI_RESULT MxThreadInpInt::OnStopped()
{
    // A detection still running after 500 ms stays in m_Detection. Destroying a future made by
    // std::async waits for its task, so the wait may then be repeated there.
    if (m_Detection.valid() && m_Detection.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready)
        m_Detection.get();
    return KVAPI_OK;
}

bool MxThreadInpInt::Detect(bool haveFrame)
{
    // At most one detection runs at a time: the future stays valid until get() below takes its
    // result, and a later call may start the next.
    if (!m_Detection.valid())
        m_Detection = std::async(std::launch::async, &MxThreadInpInt::DetectVidStd, m_Channels[0]);
    // While the answer is pending, frames continue to be reported as long as the last known state
    // was good.
    if (m_Detection.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return haveFrame && m_State == KV_FRMSTATUS_OK;
    const auto [status, standard] = m_Detection.get();
    MxControlMsg msg;
    msg.m_Index = m_Index;
    // The driver's "none" arrives as 0, an unknown code as -1: neither is a standard.
    if (KvapiFailed(status) || standard.m_VidStd <= 0) {
        // Posted only when the state changes, so a lost signal yields one message and not one per
        // detection.
        if (m_State != KV_FRMSTATUS_NO_SIGNAL && m_pProcess != nullptr) {
            msg.m_Type = MxControlMsg::kInputNoSignal;
            m_pProcess->PostControlMessage(msg);
        }
        m_State = KV_FRMSTATUS_NO_SIGNAL;
        return false;
    }
    // Only the standard is compared, not its variant.
    if (standard.m_VidStd != m_VidStd.m_VidStd) {
        if (m_State != KV_FRMSTATUS_WRONG_VIDSTD && m_pProcess != nullptr) {
            msg.m_Type = MxControlMsg::kInputWrongVidStd;
            m_pProcess->PostControlMessage(msg);
        }
        m_State = KV_FRMSTATUS_WRONG_VIDSTD;
        return false;
    }
    return haveFrame;
}

void MxThreadInpInt::RunOnce()
{
    if (m_Channels.empty() || m_Channels[0] == nullptr) {
        XpSleep(kMxThreadWaitMs);
        return;
    }
    int64_t frame = -1, time1 = 0, time2 = 0, seen = m_LastFrame;
    int bufIndex = -1;
    const KVAPI_RESULT r = m_Channels[0]->WaitFrame(&frame, &time1, &time2, &seen, &bufIndex);
    const bool haveFrame = r == KVAPI_OK && frame >= 0;
    bool detect = false;
    if (haveFrame) {
        const int64_t interval = time2 - time1;
        // Intervals in clock ticks; those of a quarter second or more are not counted as a frame
        // period.
        if (interval > 0 && m_ClockFreq > 0 && interval < m_ClockFreq / 4) {
            m_Intervals.push_back(interval);
            m_IntervalSum += interval;
            // The window holds ten intervals. The eleventh pushes out the oldest, and no judgement
            // is made until then. The sum is corrected before the erase, while the oldest value
            // can still be read.
            if (m_Intervals.size() == 11) {
                m_IntervalSum -= m_Intervals.front();
                m_Intervals.erase(m_Intervals.begin());
                // At 27000000 ticks per second, ten intervals of 900900 ticks average 33366
                // microseconds.
                const int64_t average =
                    m_IntervalSum * 1000000 / int64_t(m_Intervals.size()) / m_ClockFreq;
                const int64_t diff = average - m_NominalPeriodUs;
                // The tolerance is a 5000th of the period plus 1: for 33366 it is 7 microseconds.
                // A source at 30 frames per second averages 33333, which is 33 off, and triggers a
                // detection.
                detect = diff > m_NominalPeriodUs / 5000 + 1 || -diff > m_NominalPeriodUs / 5000 + 1;
            }
        }
    } else if (r == KVAPI_E_TIMEOUT) {
        detect = true;
    } else if (!m_Detection.valid()) {
        // Other errors end the pass, unless a detection is running, whose result must still be
        // collected.
        return;
    }
    if (detect || m_State != KV_FRMSTATUS_OK || m_Detection.valid())
        if (!Detect(haveFrame))
            return;
    if (!haveFrame)
        return;
    m_State = KV_FRMSTATUS_OK;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kInputFrame;
    msg.m_Index = m_Index;
    msg.m_Frame = frame;
    msg.m_Time = time1;
    msg.m_Advanced = m_LastFrame >= 0 ? frame - m_LastFrame : 1;
    msg.m_BufIndex = bufIndex;
    m_LastFrame = frame;
    for (size_t i = 1; i < m_Channels.size(); ++i) {
        int64_t f = -1, t1 = 0, t2 = 0, s = frame - 1;
        if (m_Channels[i] == nullptr || KvapiFailed(m_Channels[i]->WaitFrame(&f, &t1, &t2, &s, nullptr)))
            return;
        // A link this far behind gets one more try after a short pause. The last seen frame is set
        // again because WaitFrame was given its address.
        if (t1 < time1 - kLinkRetry) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            s = frame - 1;
            if (KvapiFailed(m_Channels[i]->WaitFrame(&f, &t1, &t2, &s, nullptr)))
                return;
        }
        const int64_t offset = t1 - time1;
        // One link out of step drops the whole frame: the message is posted only after the loop
        // has accepted every further link.
        if (offset > kLinkTolerance || offset < -kLinkTolerance) {
            MxUtility::GetLogger().Log(kMxLogLevel, 4, "MxThread", __LINE__, "Ports out of sync. Port %d, offset = %lld",
                                       int(i), static_cast<long long>(offset));
            return;
        }
    }
    if (m_pProcess != nullptr)
        m_pProcess->PostControlMessage(msg);
}

} // namespace Kvapi::Hlm1_0
