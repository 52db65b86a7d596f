// The frame engine's per-port threads: the DMA thread of one channel and the output
// interrupt thread of the reference output. Every pass waits at most 100 ms, so a stop is
// seen within about that time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Matrix/MxThread2.h"
#include "Xp/IXpEvent.h"

namespace Kvapi {

class HdChannel;
class MxProfile;

namespace Hlm1_0 {

class IMxEngine;
class MxDmaData;
class MxDmaProcess;

class MxThreadDma : public MxThread2
{
public:
    /// The DMA index is the link whose transfers the thread runs.
    MxThreadDma(IMxEngine* process, MxDmaProcess* side, HdChannel* channel, int dmaIndex,
                MxProfile* profile);
    ~MxThreadDma() override;

    /// Hands a frame's DMA data over and wakes the thread.
    void SetWork(MxDmaData* data);
    void RunOnce() override;
    /// Work handed over but not done still runs, so the side's count completes.
    void OnThreadExit() override;

    int GetDmaIndex() const { return m_DmaIndex; }

private:
    /// The thread's transfers of the current data; the elapsed microseconds.
    uint64_t RunTransfers(bool& failed);

    IMxEngine* m_pProcess;
    MxDmaProcess* m_pSide;
    HdChannel* m_pChannel;
    const int m_DmaIndex;
    std::unique_ptr<IXpEvent> m_pWork;
    MxDmaData* m_pData = nullptr;
    MxProfile* m_pProfile;
};

/// Reports each output frame of the reference output's first link, the links' time
/// stamps compared.
class MxThreadOutpInt : public MxThread2
{
public:
    /// Links whose stamps differ by more than this are out of step.
    static constexpr int64_t kLinkTolerance = 20;

    explicit MxThreadOutpInt(IMxEngine* process);

    void SetChannels(std::vector<HdChannel*> channels) { m_Channels = std::move(channels); }
    void RunOnce() override;

private:
    IMxEngine* m_pProcess;
    std::vector<HdChannel*> m_Channels;
    int64_t m_LastFrame = -1;
};

} // namespace Hlm1_0
} // namespace Kvapi
