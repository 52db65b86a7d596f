// The frame engine's per-port threads: the DMA thread of one channel and the output
// interrupt thread of the reference output. Every pass waits at most 100 ms, so a stop is
// seen within about that time.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "KvapiVidStd.h"

#include "Matrix/MxThread2.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Threads/IXpEvent.h"

namespace Kvapi {

class HdChannel;
class MxProfile;

namespace Hlm1_0 {
class MxAction;
}

namespace Hlm1_0 {

class IMxEngine;
class MxDmaData;
class MxDmaProcess;
class MxFrameImpl;
class MxOutpEncode;
class MxPreProcess;

/// Runs a worker's list of a frame: each action after its prerequisites; a failing one
/// marks the frame 8.
void MxRunWorkerList(const std::vector<MxAction*>& list, MxFrameImpl& frame);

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

/// Reports each frame of an input's first link; checks the frame timing, reports a lost
/// signal or another standard once per change, and drops frames whose links are out of
/// step.
class MxThreadInpInt : public MxThread2
{
public:
    /// Ticks by which a further link's stamp may differ from the first link's.
    static constexpr int64_t kLinkTolerance = 100;
    /// A further link this much earlier than the first is waited for once more.
    static constexpr int64_t kLinkRetry = 880000;

    MxThreadInpInt(IMxEngine* process, int index);
    ~MxThreadInpInt() override;

    void SetChannels(std::vector<HdChannel*> channels) { m_Channels = std::move(channels); }
    KVAPI_RESULT OnStarting() override;
    KVAPI_RESULT OnStopped() override;
    void RunOnce() override;

    /// Asks the channel for the standard it receives; {-1, 0} unless it answers.
    static std::pair<KVAPI_RESULT, KvVideoStandard> DetectVidStd(HdChannel* channel);

    int GetState() const { return m_State; }
    const KvVideoStandard& GetConfiguredVidStd() const { return m_VidStd; }
    int64_t GetNominalPeriodUs() const { return m_NominalPeriodUs; }

private:
    /// True when the pass may go on to report its frame.
    bool Detect(bool haveFrame);

    IMxEngine* m_pProcess;
    std::vector<HdChannel*> m_Channels;
    const int m_Index;
    int64_t m_LastFrame = -1;
    std::atomic<int> m_State{0};  ///< read by other threads
    KvVideoStandard m_VidStd;
    int64_t m_ClockFreq = 0;
    std::vector<int64_t> m_Intervals;
    int64_t m_IntervalSum = 0;
    int64_t m_NominalPeriodUs = 0;
    std::future<std::pair<KVAPI_RESULT, KvVideoStandard>> m_Detection;
};

/// One of an input's decode workers: runs its list of each frame it is handed.
class MxThreadInpDecode : public MxThread2
{
public:
    MxThreadInpDecode(IMxEngine* process, MxPreProcess* side, int index);
    ~MxThreadInpDecode() override;

    void SetWork(MxFrameImpl* frame);
    void RunOnce() override;
    /// A frame handed over but not worked is marked 8 and reported.
    void OnThreadExit() override;

private:
    IMxEngine* m_pProcess;
    MxPreProcess* m_pSide;
    const int m_Index;
    std::unique_ptr<IXpEvent> m_pWork;
    MxFrameImpl* m_pFrame = nullptr;
    /// The geometry the side's ANC parse states were made for (worker 0 only).
    MxVidStdPropsSdi m_Props;
};

/// One of an output row's encode workers.
class MxThreadOutpEncode : public MxThread2
{
public:
    MxThreadOutpEncode(IMxEngine* process, MxOutpEncode* encode, int index);
    ~MxThreadOutpEncode() override;

    void SetWork(MxFrameImpl* frame);
    void RunOnce() override;
    /// A frame handed over but not worked is encoded once more and reported.
    void OnThreadExit() override;

private:
    void Encode();

    IMxEngine* m_pProcess;
    MxOutpEncode* m_pEncode;
    const int m_Index;
    std::unique_ptr<IXpEvent> m_pWork;
    MxFrameImpl* m_pFrame = nullptr;
    /// The geometry the encoder's ANC build states were made for (worker 0 only).
    MxVidStdPropsSdi m_Props;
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
