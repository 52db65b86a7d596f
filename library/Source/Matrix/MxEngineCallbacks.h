// The frame engine's user-callback stage: one thread per phase and callback. The
// control thread hands a phase its data record; the last thread of the phase to finish
// posts the phase-done message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KvMxProcess.h"
#include "KvapiResult.h"
#include "Matrix/MxThread2.h"

namespace Kvapi {

class IXpEvent;
class KvMxData;

namespace Hlm1_0 {

class IMxEngine;
class MxUserProcess;

class MxCbThread : public MxThread2
{
public:
    /// The id carries the phase in its upper 16 bits and the callback index in the lower.
    MxCbThread(const std::string& name, uint32_t id, MxUserProcess& stage, KvMxCallback callback, void* opaque);
    ~MxCbThread() override;

    KVAPI_RESULT OnStarting() override;
    KVAPI_RESULT OnStopped() override;
    void RunOnce() override;
    /// Data handed over but not taken still completes its phase, without the call.
    void OnThreadExit() override;

    /// Stores the record and wakes the thread.
    void Hand(KvMxData* data);
    uint32_t GetId() const { return m_Id; }

private:
    const uint32_t m_Id;
    MxUserProcess& m_Stage;
    KvMxCallback m_Callback;
    void* m_Opaque;
    std::unique_ptr<IXpEvent> m_pWork;
    std::atomic<KvMxData*> m_pData{nullptr};
};

class MxUserProcess
{
public:
    static constexpr size_t kMaxCallbacks = 32;

    MxUserProcess() = default;
    virtual ~MxUserProcess();
    MxUserProcess(const MxUserProcess&) = delete;
    MxUserProcess& operator=(const MxUserProcess&) = delete;

    void SetOwner(IMxEngine* owner) { m_pOwner = owner; }
    KVAPI_RESULT AddCallback(KvMxCallback callback, void* opaque);
    /// P x C threads, named "MX CbThread <phase>.<callback>", made callback by callback.
    KVAPI_RESULT Start(int numPhases, const KvMxThreadSettings& settings);
    /// Hands the record to every thread of its phase.
    void StartPhase(KvMxData& data);
    /// The thread that brings the phase's busy count to 0 posts the phase-done message.
    void PhaseThreadDone(int phase);
    void Stop();
    void Reset();

    bool IsStarted() const { return m_Started; }
    size_t GetNumCallbacks() const { return m_Callbacks.size(); }
    /// Thread names in order of creation.
    std::vector<std::string> GetThreadNames() const { return m_Names; }

private:
    struct Phase
    {
        std::vector<std::unique_ptr<MxCbThread>> m_Threads;
        std::atomic<int32_t> m_Busy{0};
    };

    bool m_Started = false;
    std::vector<std::unique_ptr<Phase>> m_Phases;
    std::vector<std::pair<KvMxCallback, void*>> m_Callbacks;
    IMxEngine* m_pOwner = nullptr;
    std::vector<std::string> m_Names;
};

} // namespace Hlm1_0
} // namespace Kvapi
