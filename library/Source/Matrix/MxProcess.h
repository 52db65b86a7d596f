// The memoryless back end's process: rows with their frame caches and stages, the user
// callbacks, and the "MX Proc" message loop on which every timing decision is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "KvMxFrame.h"
#include "KvSecNsTime.h"
#include "Matrix/IMxProcess.h"
#include "Matrix/MxFrameCollCache.h"
#include "Matrix/MxProfile.h"
#include "Matrix/MxThread2.h"
#include "Matrix/MxUserProcess.h"

namespace Kvapi {

class MxPortData;
class MxPostProcess;
class MxPreProcess;
class MxRowConfig;
class MxRowStage;

/// The time of one known frame.
struct MxFrameStamp
{
    bool m_Valid = false;
    int64_t m_Frame = INT64_MIN;
    SecNsTime m_Time;
};

class MxProcess : public IMxProcess, public MxThreadWithMsgLoop
{
public:
    static constexpr int kMaxRows = 16;
    static constexpr int kMaxPhases = 8;
    static constexpr uint32_t kMaxQueue = 200;

    enum State : int32_t { kIdle = 0, kPrepared = 1, kRunning = 2, kThreadsStopped = 3 };
    enum FastRecoveryState : int32_t { kFrOff = 0, kFrEntered = 1, kFrMinStayDone = 2, kFrExitScheduled = 3 };

    class ProcMsg : public ThreadMessage
    {
    public:
        static constexpr int32_t kTag = 1;
        enum Type : int32_t { kCallbackDone = 1, kFrameSent = 2, kRowResync = 3, kInputFrame = 4, kHlmClock = 5 };
        explicit ProcMsg(int32_t type) : ThreadMessage(kTag, type) {}
        ~ProcMsg() override;

        int32_t m_Row = 0;
        IMxFrame* m_pFrame = nullptr;  ///< null or one reference, released with the message
        MxFrameStamp m_Stamp;
        int64_t m_Value = -1;
        int32_t m_Phase = 0;
        int64_t m_RefFrame = INT64_MIN;
        SecNsTime m_RefTime;
    };

    struct RowInfo
    {
        MxRowConfig* m_pConfig = nullptr;  ///< one reference
        int32_t m_InputIndex = -1;
        int32_t m_OutputIndex = -1;
        MxFrameCollCache m_Cache;
    };

    MxProcess();
    ~MxProcess() override;

    // IMxProcess
    KVAPI_RESULT AddCallback(KvMxCallback callback, void* opaque) override;
    KVAPI_RESULT Reset() override;
    KVAPI_RESULT AttachRowToInput(int row, MxPortData& port) override;
    KVAPI_RESULT AttachRowToOutput(int row, MxPortData& port, int delay) override;
    /// 4 for the 2160-line codes, else 1.
    int GetNumPortsForVidStd(const KvVideoStandard& standard) override;
    KVAPI_RESULT Reserved6() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Reserved7() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT SetNumPhases(int phases) override;
    KVAPI_RESULT SetRowConfig(int row, const KvMxRowConfig& config) override;
    KVAPI_RESULT SetRowVidStd(int row, const KvVideoStandard& standard) override;
    KVAPI_RESULT Reserved11() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetMinDelay(int& delay, double& processingTime) override;
    KVAPI_RESULT GetMinDelayWithMargin(int& delay, double& processingTime) override;
    KVAPI_RESULT SetDelay(int delay) override;
    /// Prepare and StartThreads; any failure stops again and leaves the process idle.
    KVAPI_RESULT Start() override;
    /// Also the stop of the "MX Proc" thread base.
    KVAPI_RESULT Stop() override;
    KVAPI_RESULT SetProcessOptions(const KvMxProcessOptions& options) override;

    bool IsRunning() const { return m_State == kRunning; }

    // Posting, from any thread.
    virtual void PostCallbackDone(int phase);
    virtual void PostHlmClock(int64_t refFrame, const SecNsTime& time);
    /// The message takes a reference of its own.
    virtual void PostFrameSent(int row, IMxFrame* frame, const MxFrameStamp& stamp);
    virtual void PostRowResync(int row, int64_t frame);
    /// The message takes a reference of its own.
    virtual void PostInputFrame(int row, IMxFrame* frame);

    /// The first frame of a collection of the row's pool numbered frameNumber; null when
    /// the row is not in use or the pool is empty.
    virtual IMxFrame* GetFrameFromCache(int row, int64_t frameNumber, bool reserve);
    int GetNumOutputs() const { return m_NumOutputs; }
    int GetNumInputs() const { return m_NumInputs; }
    MxPostProcess* GetOutputStageOfRow(int row) const;
    MxPreProcess* GetInputStageOfRow(int row) const;
    RowInfo* GetRowInfo(int row);
    MxUserProcess& GetUserProcess() { return m_UserProcess; }

    // On the "MX Proc" thread.
    virtual void QueueForCallback(IMxFrame* frame);
    virtual void PruneCallbackQueues(int64_t limit);
    virtual void EnterFastRecovery(int64_t frame);
    virtual void FastRecoveryStep(int64_t frame);
    virtual KVAPI_RESULT Prepare();
    virtual KVAPI_RESULT StartThreads();
    virtual KVAPI_RESULT StopThreads();
    virtual KVAPI_RESULT Unprepare();
    virtual std::unique_ptr<MxPostProcess> CreatePostProcess() = 0;
    virtual std::unique_ptr<MxPreProcess> CreatePreProcess() = 0;
    virtual void OnCallbackDone(int phase);
    virtual void OnHlmClock(int64_t refFrame, const SecNsTime* time);
    /// Receives one reference on the frame.
    virtual void OnFrameSent(int row, IMxFrame* frame, const MxFrameStamp* stamp);
    virtual void OnRowResync(int row, int64_t frame);
    /// Borrows the message's reference.
    virtual void OnInputFrame(int row, IMxFrame* frame);
    virtual KVAPI_RESULT SelectMasterPorts();
    virtual KVAPI_RESULT CheckPort(const MxPortData& port, bool isInput);
    void Dispatch(bool force);
    virtual void OnMessage(ThreadMessage& message);

    // Read by the report and the tests; written on the "MX Proc" thread while running.
    int32_t m_State = kIdle;
    int32_t m_NumRows = 0;
    RowInfo m_Rows[kMaxRows];
    int32_t m_NumInputs = 0;
    std::unique_ptr<MxPreProcess> m_InputStages[kMaxRows];
    MxUserProcess m_UserProcess;
    int32_t m_NextPhase = 0;
    int64_t m_LastDispatched = -1;
    bool m_PhaseBusy[kMaxPhases] = {};
    int64_t m_PhaseFrame[kMaxPhases] = {};
    KvMxData m_PhaseData[kMaxPhases];
    std::deque<IMxFrame*> m_CallbackQueues[kMaxRows];
    std::deque<IMxFrame*> m_Histories[kMaxRows];
    MxProfile m_PhaseProfiles[kMaxPhases];
    int64_t m_PhaseTimes[kMaxPhases] = {};
    int32_t m_NumOutputs = 0;
    std::unique_ptr<MxPostProcess> m_OutputStages[kMaxRows];
    int32_t m_FastRecovery = kFrOff;
    int64_t m_MinStayUntil = 0;
    int64_t m_ExitFrame = INT64_MAX;
    int64_t m_RefFrame = 0;
    int32_t m_NumPhases = 1;
    int32_t m_Delay = -1;
    int32_t m_CallbackMargin = 2;
    KvMxProcessOptions m_Options;
    int32_t m_MasterInput = -1;
    int32_t m_MasterOutput = -1;

private:
    // The thread start of the message loop; the process starts it in StartThreads.
    using MxThreadWithMsgLoop::Start;
    MxRowStage* StageOfRow(int row) const;
    void ReleasePhaseFrames(int phase);
    void ReleaseQueues();
    void SendToOutput(int row, IMxFrame* frame);
};

} // namespace Kvapi
