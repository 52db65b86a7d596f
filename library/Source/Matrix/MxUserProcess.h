// The user callbacks of the memoryless pipeline: one thread per phase and callback, woken
// with the phase's frame set; the last callback of a phase to return tells the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "KvMxFrame.h"
#include "KvMxProcess.h"
#include "KvMxThreadSettings.h"
#include "KvapiResult.h"
#include "Matrix/MxThread2.h"

namespace Kvapi {

class IXpEvent;
class MxProcess;

class MxUserProcess
{
public:
    static constexpr int kMaxCallbacks = 32;
    static constexpr int kMaxPhases = 8;

    class MxCbThread : public MxThread2
    {
    public:
        MxCbThread(const std::string& name, int32_t id, MxUserProcess* owner, KvMxCallback function,
                   void* opaque);
        ~MxCbThread() override;

        /// Waits up to 100 ms for a frame set, calls back, reports the callback done.
        void RunOnce() override;
        /// A frame set signalled but not called back is still reported done.
        void OnThreadExit() override;
        KVAPI_RESULT CreateEvent();
        void Signal(KvMxData* data);

        const int32_t m_Id;
        MxUserProcess* const m_pOwner;
        const KvMxCallback m_Function;
        void* const m_pOpaque;
        KvMxData* m_pData = nullptr;
        std::unique_ptr<IXpEvent> m_Event;
    };

    struct PhaseThreads
    {
        std::vector<std::unique_ptr<MxCbThread>> m_Threads;
        std::atomic<int32_t> m_Pending{0};
    };

    explicit MxUserProcess(MxProcess* owner) : m_pOwner(owner) {}
    virtual ~MxUserProcess();
    MxUserProcess(const MxUserProcess&) = delete;
    MxUserProcess& operator=(const MxUserProcess&) = delete;

    virtual KVAPI_RESULT AddCallback(KvMxCallback function, void* opaque);
    /// On the process thread: wakes every thread of the data's phase.
    virtual KVAPI_RESULT StartPhase(KvMxData* data);
    /// On a callback thread; the one that brings the phase to 0 posts it to the process.
    virtual void CallbackDone(int32_t id, int32_t phase);
    /// Shutdown; on success the callbacks are forgotten.
    virtual KVAPI_RESULT Reset();
    virtual KVAPI_RESULT Start(const KvMxThreadSettings& settings, int numPhases);
    virtual KVAPI_RESULT CreateThreads(int numPhases);
    virtual KVAPI_RESULT StartThreads(const KvMxThreadSettings& settings);
    virtual KVAPI_RESULT Shutdown();
    virtual KVAPI_RESULT DeleteThreads();
    virtual KVAPI_RESULT StopThreads();

    int32_t GetState() const { return m_State; }
    size_t GetNumCallbacks() const { return m_Callbacks.size(); }
    const std::vector<std::unique_ptr<PhaseThreads>>& GetPhases() const { return m_Phases; }

private:
    MxProcess* m_pOwner;
    int32_t m_State = 0;  ///< 0 no threads, 1 created, 2 running, 3 stopped
    std::vector<std::unique_ptr<PhaseThreads>> m_Phases;
    std::vector<std::pair<KvMxCallback, void*>> m_Callbacks;
};

} // namespace Kvapi
