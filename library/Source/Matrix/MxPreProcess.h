// The base of an input row stage of the memoryless pipeline ("MX PreProc").
#pragma once

#include "Matrix/MxRowStage.h"

namespace Kvapi {

class MxPreProcess : public MxRowStage
{
public:
    class PreProcMsg : public ThreadMessage
    {
    public:
        static constexpr int32_t kTag = 2;
        enum Type : int32_t { kHlmClock = 1 };
        explicit PreProcMsg(int32_t type, int32_t tag = kTag) : ThreadMessage(tag, type) {}

        int64_t m_RefFrame = INT64_MIN;
        SecNsTime m_RefTime;
    };

    explicit MxPreProcess(MxProcess* owner);

    /// Queues the event for the stage's thread; 0.
    virtual KVAPI_RESULT PostHlmClock(int64_t refFrame, const SecNsTime& time);
    /// Type 0 ignored, type 1 SetHlmClock, the others OnStageMessage.
    void OnMessage(ThreadMessage& message) override;
    KVAPI_RESULT CheckAuxDetails(const KvMxAuxConfig& aux) override;
};

} // namespace Kvapi
