// The output stage of one memoryless output row: it takes the frames the user callbacks
// finished, converts each into the SDI lines of the row's transmit ring as the transmitter
// makes room (never more than the delay's frames ahead), fills gaps with black frames and
// starts the output again after an underflow.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "KvSecNsTime.h"
#include "Matrix/MxChannelMemlessTx.h"
#include "Matrix/MxPostProcPxCnv.h"
#include "Matrix/MxPostProcess.h"
#include "Matrix/MxProcess.h"
#include "Matrix/MxThread2.h"
#include "Matrix/MxThreadPool.h"

namespace Kvapi {

class IMxFrame;

/// One format event of the transmitter, real or made up after a wait timed out.
struct MxFmtEvent
{
    bool m_Synthetic = false;
    uint32_t m_HwCount = 0;
    int32_t m_Count = 0;
    bool m_Underflow = false;
    int64_t m_FrameNo = 0;
    SecNsTime m_Time;
    bool m_TimeValid = false;
};

class MxPostProcessMemless : public MxPostProcess
{
public:
    using PxCnvTask = MxPostProcPxCnvTask;
    using PxCnvScheduler = MxPostProcPxCnvScheduler;

    class PostProcMsgEx : public PostProcMsg
    {
    public:
        static constexpr int32_t kTagEx = 5;
        static constexpr int32_t kTypeEx = 4;
        PostProcMsgEx() : PostProcMsg(kTypeEx, kTagEx) {}

        MxFmtEvent m_Event;
    };

    /// Waits for the transmitter's frame events and posts each to the stage; makes one up
    /// after every wait that times out.
    class FmtEvThread : public MxThread2
    {
    public:
        explicit FmtEvThread(MxPostProcessMemless* owner);
        void RunOnce() override;
        void Reset();

    private:
        MxPostProcessMemless* m_Owner;
        uint16_t m_HwCount = 0;
        int32_t m_Count = 0;  // also the timeouts in a row
        bool m_Underflow = false;
        int64_t m_FrameNo = 0;
        SecNsTime m_Time;
        bool m_TimeValid = false;
        int32_t m_Events = 0;  // real events since the last status poll
    };

    static constexpr int kFmtEventWaitMs = 40;
    static constexpr int kMinRingFrames = 5;

    explicit MxPostProcessMemless(MxProcess* owner);
    ~MxPostProcessMemless() override;

    KVAPI_RESULT Attach(MxProcess* process, int row, const MxPortData& ports) override;
    KVAPI_RESULT Detach() override;
    KVAPI_RESULT Prepare() override;
    KVAPI_RESULT PrepareOutputOnlyFrame(IMxFrame* frame) override;
    KVAPI_RESULT Configure(int a, int delay) override;
    KVAPI_RESULT StartThreads(const KvMxThreadSettings& settings) override;
    KVAPI_RESULT Unprepare() override;
    KVAPI_RESULT StopThreads() override;
    KVAPI_RESULT SetupChannel() override;
    void OnStageMessage(ThreadMessage& message) override;
    void OutputFrame(IMxFrame* frame) override;
    void OnThreadEnter() override;
    void OnThreadExit() override;

    virtual void OnFmtEvent(const MxFmtEvent& event);
    virtual KVAPI_RESULT PostFmtEvent(const MxFmtEvent& event);

    MxChannelMemlessTx& GetChannel() { return m_Tx; }
    const PxCnvScheduler& GetScheduler() const { return m_Scheduler; }
    int GetRingFrames() const { return m_RingFrames; }
    /// Read while the stage is stopped.
    int64_t GetLastCommitted() const { return m_LastCommitted; }
    int64_t GetNumBlackFrames() const { return m_BlackFrames; }
    int64_t GetNumUnderflows() const { return m_Underflows; }
    bool IsUnderflowPending() const { return m_Underflow; }

protected:
    bool NextFrame();
    void StartFrame(IMxFrame* frame);
    void CommitFrame();
    void Prime();
    void Reprime(const MxFmtEvent& event);
    void ReleaseQueue();
    int LinesPerFrame() const { return m_Tx.GetNumLines(); }

    MxChannelMemlessTx m_Tx;
    bool m_Underflow = false;
    int64_t m_LastCommitted = INT64_MIN;
    int64_t m_TxStartFrame = INT64_MIN;
    int32_t m_NextLine = 1;
    int32_t m_NumLinesWritten = 0;
    int32_t m_NumLinesPending = 0;
    int32_t m_LevelBPhase = 2;
    bool m_FrameStarted = false;
    std::mutex m_TxLock;  // m_TxFrame, m_TxFramePos
    int64_t m_TxFrame = INT64_MIN;
    int32_t m_TxFramePos = 0;
    PxCnvScheduler m_Scheduler;
    MxThreadPool m_Pool;
    std::vector<MxSdiLineBuf> m_LineBufs;
    std::vector<MxSdiLineBuf> m_MapLineBufs;
    IMxFrame* m_CurFrame = nullptr;
    std::deque<IMxFrame*> m_OutQueue;
    FmtEvThread m_FmtEvThread;
    MxFrameStamp m_Stamp;
    int32_t m_RingFrames = 0;
    int64_t m_BlackFrames = 0;
    int64_t m_Underflows = 0;
};

} // namespace Kvapi
