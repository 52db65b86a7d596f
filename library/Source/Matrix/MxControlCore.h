// The frame engine's control state: the HLM clock, the input rows' frame synchroniser and
// device-buffer states, the callback phases, encodes, output transfers and play-out, and
// the fast recovery. One thread drives it with the engine's messages; every call out goes
// through IMxControlSides, so a test can drive it with scripted messages and fake sides.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "KvMxFrame.h"
#include "Matrix/MxDmaProcess.h"

namespace Kvapi::Hlm1_0 {

class MxFrameImpl;

/// What the control state calls out to.
class IMxControlSides
{
public:
    virtual ~IMxControlSides() = default;
    virtual int64_t GetRefClock() = 0;
    virtual int64_t ReadInputClock(int input) = 0;
    virtual void InputSetNextFrame(int input, int bufIndex) = 0;
    /// The input's frame counter as the device has it now; -1 when not known.
    virtual int64_t InputFrameCounter(int input)
    {
        (void)input;
        return -1;
    }
    virtual void InputStartTransfer(int input, int bufIndex, MxFrameImpl& first) = 0;
    virtual void InputStartDecode(int input, MxFrameImpl& first) = 0;
    virtual void StartEncode(int outputRow, MxFrameImpl& frame) = 0;
    virtual void OutputStartTransfer(int port, int bufIndex, MxFrameImpl& frame) = 0;
    virtual void OutputSetNextFrame(int port, int bufIndex) = 0;
    /// The output port's frame counter as the device has it now; -1 when not known.
    virtual int64_t OutputFrameCounter(int port)
    {
        (void)port;
        return -1;
    }
    virtual void StartPhase(KvMxData& data) = 0;
    /// The frames of a prepared collection: the rows of an input (input >= 0) or one
    /// output-only row. Empty when none can be had.
    virtual std::vector<MxFrameImpl*> TakeFrames(int input, int row, int64_t frame, int kind, int status) = 0;
};

/// What a start fixes for the control state.
struct MxControlPlan
{
    struct Input
    {
        int m_NumBufs = 0;
        int m_SharedOutput = -1;
        bool m_NoOutput = true;
        bool m_LevelB = false;
        int m_CollectionKind = 0;
    };
    struct OutputRow
    {
        std::vector<int> m_Ports;
    };
    struct OutputPort
    {
        int m_NumBufs = 0;
        int m_SharedInput = -1;  ///< input whose buffer states the port shares
    };
    struct Row
    {
        int m_Input = -1;
        int m_OutputRow = -1;
        int m_NumFrames = 1;  ///< frames of history the user sees, the current one included
    };
    int m_Delay = 0;
    int m_LateMargin = 0;
    int m_NumPhases = 1;
    bool m_LevelBOutput = false;
    int m_RefOutput = -1;
    int m_RefInput = -1;
    int64_t m_FramePeriod = 1080000;
    int64_t m_TwentyLines = 0;
    int64_t m_InputClockDelay = 0;
    std::vector<Input> m_Inputs;
    std::vector<OutputRow> m_OutputRows;
    std::vector<OutputPort> m_OutputPorts;
    std::vector<Row> m_Rows;
};

struct MxInputEntry
{
    int32_t m_BufIdx = -1;
    int64_t m_Time = -1;
    int64_t m_Frame = 0;
    int32_t m_Status = 0;
    bool m_Started = false;
    bool m_HasPhase = false;
    double m_Phase = 0;
    bool m_Skip = false;
};

struct MxInputRowState
{
    int32_t m_SharedOutput = -1;
    int32_t m_NumBufs = 0;
    std::vector<int32_t> m_BufIdxUsed;
    bool m_NoOutput = true;
    bool m_LevelB = false;
    int32_t m_NextField = 0;
    int64_t m_LastIntTime = -1;
    int32_t m_CaptureIdx = 0;
    int32_t m_NextCaptureIdx = 0;
    /// The capture buffer that was current when the next one was named only after the
    /// device's following frame: the device captured another frame into it; -1 none.
    int32_t m_RecapturedIdx = -1;
    bool m_DupInTransfer = false;
    bool m_NoKeep = false;
    bool m_TransferBusy = false;
    int32_t m_TransferIdx = -1;
    std::deque<MxInputEntry> m_Entries;
    std::vector<MxFrameImpl*> m_TransferFrames;
    bool m_DecodeBusy = false;
    std::vector<MxFrameImpl*> m_DecodeFrames;
    std::deque<std::vector<MxFrameImpl*>> m_DecodeQueue;
    int64_t m_NextFrame = 0;
    bool m_PreProcRecovery = false;
    bool m_FirstFrame = true;
    int32_t m_SubstStatus = KV_FRMSTATUS_LATE;
    bool m_LastSkipped = false;
    int64_t m_ClockOffset = 0;
    int32_t m_CollectionKind = 0;
};

struct MxOutputRowState
{
    bool m_EncodeBusy = false;
    std::deque<MxFrameImpl*> m_EncodeQueue;
    MxFrameImpl* m_EncodeFrame = nullptr;
    std::vector<int> m_Ports;
    int64_t m_GenFrame = 0;
    int32_t m_EncField = 2;
};

struct MxOutputPortState
{
    bool m_SharesInputBufs = false;
    int32_t m_SharedInput = -1;
    int32_t m_NumBufs = 0;
    std::vector<int32_t> m_OwnBufs;
    bool m_InStep = true;
    struct Scheduled
    {
        int32_t m_Buf;
        int64_t m_Frame;
    };
    std::deque<Scheduled> m_Schedule;
    int32_t m_CurrentIdx = -1;
    int32_t m_PendingIdx = -1;
    /// The port's frame counter right after the pending buffer was named; -1 unknown.
    int64_t m_PendingNamedAt = -1;
    /// Buffers replaced on air that the device may still show: a buffer named after a
    /// tick goes on air only at the one after. Each is freed once the counter reaches
    /// m_Until (-1: at once).
    struct Leaving
    {
        int32_t m_Buf;
        int64_t m_Until;
    };
    std::deque<Leaving> m_Leaving;
    bool m_HasFrame = false;
    int32_t m_DmaIdx = -1;
    std::deque<MxFrameImpl*> m_TransferQueue;
    MxFrameImpl* m_DmaFrame = nullptr;
};

class MxControlCore
{
public:
    static constexpr int kMaxPhases = 8;

    explicit MxControlCore(IMxControlSides& sides) : m_Sides(sides) {}
    ~MxControlCore();
    MxControlCore(const MxControlCore&) = delete;
    MxControlCore& operator=(const MxControlCore&) = delete;

    void Configure(const MxControlPlan& plan);
    /// Counters, clock offsets and the first capture buffer of every input.
    void Begin();
    /// Messages before the first clock: true when a clock (or a stop) was taken; the
    /// messages after it stay in the list.
    bool TakeFirstClock(std::deque<MxControlMsg>& messages, bool& stop);
    /// No clock for 100 ms: the reading becomes the first tick.
    void StartWithoutClock(int64_t now);
    /// One message of the main loop; false for a stop.
    bool Handle(MxControlMsg msg);
    /// What the loop does when its list is empty: the pending input handling of a tick.
    void OnIdle();
    /// Makes up a clock tick when the reference input stays silent.
    bool InsertFakeHlmClock();
    /// Releases what the messages left after the stop stand for, and every queue.
    void Shutdown(const std::vector<MxControlMsg>& left);

    // The engine's operations, public for the scripted tests.
    void OnProcHlmClock(const MxControlMsg& msg);
    void MeasureInputClockOffsets();
    void OnProcInputInterrupt(const MxControlMsg& msg);
    void OnProcInputDmaDone(int r);
    void OnProcDecodeDone(int r);
    void OnProcHlmClockInputs();
    void AllocInputBufIdx(int r);
    void ProcessInputQueue(int r);
    void FinishInputTransfer(int r);
    void StartPreProcRecovery(int r);
    void QueueForCallback(const std::vector<MxFrameImpl*>& frames);
    void StartUserCallback();
    void OnProcUserCallbackDone(int phase);
    void StartOutputEncodes();
    void OnProcEncodeDone(int k);
    void StartOutputDma(int j);
    void OnProcOutputDmaDone(int j, int64_t extra);
    void EnterFastRecovery();
    void ExitFastRecovery();
    void FlushCallbackQueues(bool keepFront, int64_t minimum);

    /// The buffer-state array of an output port (its own, or its input's).
    std::vector<int32_t>& PortBufs(int j);
    void SetBufState(std::vector<int32_t>& bufs, int idx, int32_t state);
    /// Frees a frame's device buffer in its row's input array (state 0, index -1).
    void FreeFrameBuf(MxFrameImpl& frame);
    /// Buffers left in states other than 0, 1, 4 and 6 at shutdown, one line per index.
    std::vector<int> m_BadStateReports;

    const MxControlPlan& Plan() const { return m_Plan; }
    /// False once the shutdown ran (read by other threads).
    bool IsRunning() const { return m_Running.load(); }

    int64_t m_RefFrame = 0;
    int64_t m_MaxFrame = 0;
    int64_t m_LastHlmClock = 0;
    bool m_InputClockPending = false;
    int64_t m_NumMissedClocks = 0;
    bool m_FastRecovery = false;
    int64_t m_NumFastRecoveries = 0;
    int64_t m_NumUnknownMessages = 0;
    int64_t m_NumIgnoredClocks = 0;
    std::vector<MxInputRowState> m_InputsState;
    std::vector<MxOutputRowState> m_OutputRows;
    std::vector<MxOutputPortState> m_OutputPorts;
    std::vector<std::deque<MxFrameImpl*>> m_CbQueue;
    std::vector<std::deque<MxFrameImpl*>> m_History;
    int32_t m_CurPhase = 0;
    std::array<bool, kMaxPhases> m_PhaseBusy{};
    int64_t m_LastCbFrame = -1;
    std::array<KvMxData, kMaxPhases> m_CbData;

private:
    void DeliverSubstitute(int r, int64_t frame);
    void AssignCapturedFrame(int r, const MxControlMsg& msg, int done, bool recovery);
    void PlayOut(int j);
    void NameOutputBuffer(int j, int buf);
    void FreeLeftBuffers(int j);
    int RowOfFrame(const MxFrameImpl& f) const;
    void ReleaseFrame(MxFrameImpl* f);
    void ReleaseCbData(int phase);
    bool AnyOutputRow() const { return !m_OutputRows.empty(); }

    IMxControlSides& m_Sides;
    MxControlPlan m_Plan;
    std::atomic<bool> m_Running{false};
};

} // namespace Kvapi::Hlm1_0
