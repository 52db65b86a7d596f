// The frame engine's process object: the back end of the matrix for cards with frame
// memory. It owns the rows, up to sixteen input and sixteen output DMA sides, the output
// rows' encode stages, the control queue and the frame-collection pools.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Matrix/IMxProcess.h"
#include "Matrix/MxControlCore.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxEngineCallbacks.h"
#include "Matrix/MxInpDma.h"
#include "Matrix/MxProfile.h"
#include "Matrix/MxProfilingReport.h"

namespace Kvapi {

class Device;

namespace Hlm1_0 {

class MxCacheThread;
class MxControlThread;

class MxProcessImpl : public IMxProcess, public IMxRowSides, public IMxCollectionOwner, public IMxEngine
{
public:
    static constexpr int kMaxRows = 16;
    static constexpr int kMaxPorts = 16;
    static constexpr int kMaxCallbacks = 32;
    static constexpr int kMaxPhases = 8;
    static constexpr int kPoolKinds = 3;
    static constexpr int kPoolSlots = 5;

    MxProcessImpl();
    ~MxProcessImpl() override;

    KVAPI_RESULT AddCallback(KvMxCallback callback, void* opaque) override;
    KVAPI_RESULT Reset() override;
    KVAPI_RESULT AttachRowToInput(int row, MxPortData& port) override;
    KVAPI_RESULT AttachRowToOutput(int row, MxPortData& port, int delay) override;
    KVAPI_RESULT Reserved6() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Reserved7() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetNumPhases(int phases) override;
    KVAPI_RESULT SetRowConfig(int row, const KvMxRowConfig& config) override;
    KVAPI_RESULT SetRowVidStd(int row, const KvVideoStandard& standard) override;
    KVAPI_RESULT Reserved11() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetMinDelay(int& delay, double& processingTime) override;
    /// GetMinDelay + 1: the delay a start chooses when none is set.
    KVAPI_RESULT GetMinDelayWithMargin(int& delay, double& processingTime) override;
    KVAPI_RESULT SetDelay(int delay) override;
    /// Checks the configuration, fixes the frame-time plan and starts every side, the
    /// callback threads and the control thread; a failure undoes what it started.
    KVAPI_RESULT Start() override;
    KVAPI_RESULT Stop() override;
    KVAPI_RESULT SetProcessOptions(const KvMxProcessOptions& options) override;
    KVAPI_RESULT PrintProfilingInfo() override;

    // The rows' sides, for the frames.
    IMxInputSide* GetRowInputSide(int32_t row) override;
    IMxOutputEncode* GetRowOutputEncode(int32_t row) override;
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t row) override;

    /// Keeps the collection in a free slot of its row's pool of its kind when it belongs to
    /// the current run, else deletes it.
    void ReturnFrameCollection(MxFrameCollection* collection) override;
    /// A free collection of the row's pool, prepared for the frame. Waits in bounded steps
    /// while the pool is empty, and gives up (null) once the process stops.
    MxFrameCollection* TakeFrameCollection(int row, int64_t frameNumber, int kind);
    /// Ends every wait of TakeFrameCollection; a stop and a reset call it.
    void AbortCollectionWaits();

    void PostControlMessage(const MxControlMsg& message) override;
    const KvMxProcessOptions& GetProcessOptions() const override { return m_Options; }
    /// The queued control messages, eldest first; the queue is emptied.
    std::vector<MxControlMsg> TakeControlMessages();
    /// The device clock through the reference output, else the reference input; 0.
    uint64_t GetRefClock() const;

    static bool HasMatrixCap(const Device& device, int port);
    static KVAPI_RESULT CheckPortVidStd(const MxPortData& port, bool isInput);

    /// What the profiling report reads.
    MxProfilingView GetProfilingView() const;

    int GetNumInputs() const { return m_NumInputs; }
    int GetNumOutputs() const { return m_NumOutputs; }
    int GetNumOutputRows() const { return m_NumOutputRows; }
    int GetRowInputIndex(int row) const { return IsRow(row) ? m_Rows[size_t(row)].m_Input : -1; }
    int GetRowOutputRowIndex(int row) const { return IsRow(row) ? m_Rows[size_t(row)].m_OutputRow : -1; }
    std::vector<int> GetRowOutputIndices(int row) const;
    const MxRowConfig* GetRowConfig(int row) const { return IsRow(row) ? m_Rows[size_t(row)].m_pConfig : nullptr; }
    int GetOutputDelay(int output) const;
    int GetNumPhases() const { return m_NumPhases; }
    int GetDelay() const { return m_Delay; }
    size_t GetNumCallbacks() const { return m_UserProcess.GetNumCallbacks(); }
    MxUserProcess& GetUserProcess() { return m_UserProcess; }
    /// What the last Start fixed.
    const MxControlPlan& GetPlan() const { return m_Plan; }
    /// The control state of the current (or last) run; null before the first Start.
    MxControlCore* GetControlCore() { return m_pCore.get(); }
    bool GetInputCopyFlag(int input) const { return m_Plan.m_Inputs.size() > size_t(input) && input >= 0 ? m_Plan.m_Inputs[size_t(input)].m_CollectionKind == 1 : false; }
    bool IsControlThreadRunning() const;

    // For the control and cache threads.
    IMxControlSides& GetControlSides() { return *m_pSides; }
    /// The queued messages after a wait of at most ms for one.
    std::vector<MxControlMsg> WaitControlMessages(int ms);
    /// True once the cache thread made its first pass; waits at most ms.
    bool WaitCacheFilled(int ms);
    /// One cache pass: every empty group of a needed kind gets a prepared collection.
    void FillCache();
    void WaitCacheRequest(int ms);
    /// Stops every side, encoder and the callback stage (the control thread's shutdown).
    void StopStages();
    /// An output plays from the input's frame memory: as many ports each, link by link on
    /// the pair of ports of one device that share a frame memory.
    static bool SharesFrameMemory(const MxPortData& output, const MxPortData& input);
    MxPreProcess& GetInputSide(int i) { return m_Inputs[size_t(i)]; }
    MxOutpDma& GetOutputSide(int i) { return m_Outputs[size_t(i)]; }
    MxOutpEncode& GetEncoder(int i) { return m_Encoders[size_t(i)]; }
    /// The run generation collections of the row must carry to be kept.
    int GetRunGeneration(int row) const { return IsRow(row) ? m_Rows[size_t(row)].m_Generation : -1; }
    void SetRunGeneration(int row, int generation);
    int GetNumPooled(int row, int kind) const;
    /// 1 + the highest row with a configuration, an input or an output.
    int ComputeRowsInUse() const;

private:
    struct Row
    {
        MxRowConfig* m_pConfig = nullptr;  ///< one reference
        int m_Input = -1;
        int m_OutputRow = -1;
        std::vector<int> m_Outputs;
        int m_Generation = 0;
        std::array<std::array<std::unique_ptr<MxFrameCollection>, kPoolSlots>, kPoolKinds> m_Pools;
    };
    struct InputState
    {
        MxProfile m_Dma;
        MxProfile m_Decode;
    };
    struct OutputState
    {
        int m_Delay = 0;
        MxProfile m_Dma;
    };
    struct OutputRowState
    {
        std::vector<int> m_Outputs;
        MxProfile m_Encode;
    };

    static bool IsRow(int row) { return row >= 0 && row < kMaxRows; }
    /// The checks both attaches make of the port's entries.
    static KVAPI_RESULT CheckPorts(const MxPortData& port, bool isInput);
    void ClearPools(Row& row);

    KvMxProcessOptions m_Options;
    int m_NumPhases = 1;
    int m_Delay = -1;
    int m_RowsInUse = 0;
    std::array<Row, kMaxRows> m_Rows;
    int m_NumInputs = 0;
    std::array<MxPreProcess, kMaxPorts> m_Inputs;
    std::array<InputState, kMaxPorts> m_InputStates;
    int m_NumOutputRows = 0;
    std::array<MxOutpEncode, kMaxPorts> m_Encoders;
    std::array<OutputRowState, kMaxPorts> m_OutputRowStates;
    int m_NumOutputs = 0;
    std::array<MxOutpDma, kMaxPorts> m_Outputs;
    std::array<OutputState, kMaxPorts> m_OutputStates;
    std::array<MxProfile, kMaxPhases> m_PhaseProfiles;
    int m_RefOutput = -1;
    int m_RefInput = -1;
    MxUserProcess m_UserProcess;
    MxControlPlan m_Plan;
    std::unique_ptr<IMxControlSides> m_pSides;
    std::unique_ptr<MxControlCore> m_pCore;
    std::unique_ptr<MxCacheThread> m_pCacheThread;
    std::unique_ptr<MxControlThread> m_pControlThread;
    std::array<int, kMaxPorts> m_InputFirstRow{};
    int m_CacheGeneration = 0;
    bool m_CacheFilled = false;
    std::condition_variable m_CacheFilledEvent;

    KVAPI_RESULT StartChecks(int& rows);
    KVAPI_RESULT StartPlan(int rows);
    KVAPI_RESULT StartThreads(int rows);
    void UndoStart();
    MxFrameDesc InputDesc(int input) const;

    std::mutex m_ControlLock;
    std::vector<MxControlMsg> m_ControlQueue;
    std::condition_variable m_ControlEvent;

    mutable std::mutex m_PoolLock;
    std::condition_variable m_PoolReturned;
    std::condition_variable m_PoolRequested;
    bool m_AbortWaits = false;
    friend class MxProcessSides;
};

} // namespace Hlm1_0
} // namespace Kvapi
