#include "Matrix/MxEngineThreads.h"

#include <chrono>

#include "Channel/Sdi/HdChannel.h"
#include "KvMxFrame.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxProfile.h"
#include "Matrix/MxUtility.h"
#include "Xp/Xp.h"
#include "Xp/XpFunctions.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr uint32_t kMxThreadWaitMs = 100;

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
    std::unique_ptr<IXpEvent> event(Xp::Instance().CreateEvent());
    if (event != nullptr && event->Create(false) == KVAPI_OK)
        m_pWork = std::move(event);
}

MxThreadDma::~MxThreadDma()
{
    Stop();
    if (m_pWork != nullptr)
        m_pWork->Close();
}

void MxThreadDma::SetWork(MxDmaData* data)
{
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
        if (a == nullptr || a->m_Kind != MxAction::kDma)
            continue;
        auto* dma = static_cast<MxActionDma*>(a);
        if (dma->m_Link != m_DmaIndex)
            continue;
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
    if (failed && m_pData != nullptr && m_pData->m_pFrame != nullptr)
        m_pData->m_pFrame->m_Status = KV_FRMSTATUS_ERROR_INTERNAL;
    if (m_pProfile != nullptr)
        m_pProfile->AddSample(elapsed);
    m_pSide->OnTransferDone(elapsed);
}

void MxThreadDma::OnThreadExit()
{
    if (m_pWork == nullptr || m_pWork->WaitTimeout(0) != KVAPI_OK)
        return;
    bool failed = false;
    m_pSide->OnTransferDone(RunTransfers(failed));
}

MxThreadOutpInt::MxThreadOutpInt(IMxEngine* process) : MxThread2("MX Output interrupt"), m_pProcess(process) {}

void MxThreadOutpInt::RunOnce()
{
    if (m_Channels.empty() || m_Channels[0] == nullptr) {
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
    msg.m_Advanced = m_LastFrame >= 0 ? frame - m_LastFrame : 1;
    msg.m_BufIndex = bufIndex;
    m_LastFrame = frame;
    for (size_t i = 1; i < m_Channels.size(); ++i) {
        int64_t f = -1, t1 = 0, t2 = 0, s = frame - 1;
        if (m_Channels[i] == nullptr || KvapiFailed(m_Channels[i]->WaitFrame(&f, &t1, &t2, &s, nullptr)))
            return;
        const int64_t diff = t1 - time1;
        if (diff > kLinkTolerance || diff < -kLinkTolerance) {
            MxUtility::GetLogger().Log(kMxLogLevel, 2, "MxThread", __LINE__, "Diff output port %d = %lld", int(i),
                                       static_cast<long long>(diff));
            msg.m_InSync = false;
        }
    }
    if (m_pProcess != nullptr)
        m_pProcess->PostControlMessage(msg);
}

} // namespace Kvapi::Hlm1_0
