// The input stage of one memoryless input row: it reads the row's receive channel as the
// lines arrive, has them converted into a frame from the row's cache, gives the lines back
// as soon as every piece is done with them and hands the frame to the process; as the
// master input it also reports the reference clock.
#pragma once

#include <cstdint>
#include <vector>

#include "KvSecNsTime.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxPreProcPxCnv.h"
#include "Matrix/MxPreProcess.h"
#include "Matrix/MxThread2.h"
#include "Matrix/MxThreadPool.h"

namespace Kvapi {

class IMxFrame;

class MxPreProcessMemless : public MxPreProcess
{
public:
    using PxCnvTask = MxPreProcPxCnvTask;
    using PxCnvScheduler = MxPreProcPxCnvScheduler;

    /// One channel event as a stage message.
    class PreProcMsgEx : public PreProcMsg
    {
    public:
        static constexpr int32_t kTagEx = 3;
        static constexpr int32_t kTypeEx = 3;
        PreProcMsgEx() : PreProcMsg(kTypeEx, kTagEx) {}

        bool m_Lost = false;
        int32_t m_Counter16 = -1;
        int32_t m_Kind = -1;
        bool m_Valid = false;
        int64_t m_Counter = -1;
    };

    /// Waits for the channel's frame events and posts each to the stage.
    class FmtEvThread : public MxThread2
    {
    public:
        explicit FmtEvThread(MxPreProcessMemless* owner);
        void RunOnce() override;

    private:
        MxPreProcessMemless* m_Owner;
    };

    static constexpr int kFrameStatusWaitMs = 100;
    static constexpr int kMinRingFrames = 5;
    /// Frames the reference this stage knows may lag behind the process's when a
    /// non-master input's numbering is checked against it.
    static constexpr int kMaxLagFrames = 2;

    explicit MxPreProcessMemless(MxProcess* owner);
    ~MxPreProcessMemless() override;

    KVAPI_RESULT Attach(MxProcess* process, int row, const MxPortData& ports) override;
    KVAPI_RESULT Detach() override;
    KVAPI_RESULT Prepare() override;
    KVAPI_RESULT Configure(int a, int b) override;
    KVAPI_RESULT StartThreads(const KvMxThreadSettings& settings) override;
    KVAPI_RESULT Unprepare() override;
    KVAPI_RESULT StopThreads() override;
    KVAPI_RESULT SetupChannel() override;
    void OnStageMessage(ThreadMessage& message) override;
    KVAPI_RESULT OnStopped() override;
    void OnThreadEnter() override;
    void OnThreadExit() override;

    virtual KVAPI_RESULT PostFmtEvent(bool lost, int32_t counter16, int32_t kind, bool valid, int64_t counter);

    MxChannelMemlessRx& GetChannel() { return m_Channel; }
    const PxCnvScheduler& GetScheduler() const { return m_Scheduler; }
    /// The ring depth in frames the channel was configured with.
    int GetRingFrames() const { return m_RingFrames; }
    /// Frames handed to the process with the status (0..9) since construction; read it
    /// while the stage is stopped.
    int64_t GetNumFramesHandedOver(int status) const
    {
        return status >= 0 && status < kNumStatus ? m_HandedOver[status] : 0;
    }

protected:
    void OnFmtEvent(const PreProcMsgEx& event);
    void NewFrame();
    void FinishFrame();
    int32_t CheckSignal(int32_t status);
    /// For a non-master input: the shift that moves frame number e (of a frame starting
    /// now) to just after the reference's due frame, the counter base moved with it; 0
    /// while e lies between the oldest number a callback still takes and a re-prime's jump
    /// (plus kMaxLagFrames) ahead of the due frame.
    int64_t AlignToReference(int64_t e);
    int64_t PeriodNs() const;

    MxChannelMemlessRx m_Channel;
    bool m_Synced = true;
    int32_t m_NextLine = 1;
    bool m_HeaderChecked = false;
    int64_t m_CounterBase = INT64_MIN;
    int64_t m_FrameNumber = 0;
    SecNsTime m_NextFrameTime;
    IMxFrame* m_Frame = nullptr;
    PxCnvScheduler m_Scheduler;
    MxThreadPool m_Pool;
    std::vector<MxSdiLineBuf> m_LineBufs;
    int32_t m_ReleasedLines = 0;
    int32_t m_HeldLines = 0;
    FmtEvThread m_FmtEvThread;
    int32_t m_RingFrames = 0;
    static constexpr int kNumStatus = 10;
    int64_t m_HandedOver[kNumStatus] = {};
};

} // namespace Kvapi
