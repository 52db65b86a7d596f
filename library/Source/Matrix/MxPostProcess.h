// The base of an output row stage of the memoryless pipeline ("MX PostProc").
#pragma once

#include "Matrix/MxRowStage.h"

namespace Kvapi {

class IMxFrame;

class MxPostProcess : public MxRowStage
{
public:
    class PostProcMsg : public ThreadMessage
    {
    public:
        static constexpr int32_t kTag = 4;
        enum Type : int32_t { kOutputFrame = 1, kHlmClock = 2 };
        explicit PostProcMsg(int32_t type, int32_t tag = kTag) : ThreadMessage(tag, type) {}
        ~PostProcMsg() override;

        /// Null or one reference, released with the message.
        IMxFrame* m_pFrame = nullptr;
        int64_t m_RefFrame = INT64_MIN;
        SecNsTime m_RefTime;
    };

    explicit MxPostProcess(MxProcess* owner);

    /// Takes over the caller's reference on the frame; 0.
    virtual KVAPI_RESULT PostOutputFrame(IMxFrame* frame);
    virtual KVAPI_RESULT PostHlmClock(int64_t refFrame, const SecNsTime& time);
    /// Readies a zero-copy frame of a row without input; this base has none to ready.
    virtual KVAPI_RESULT PrepareOutputOnlyFrame(IMxFrame*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Type 0 ignored, 1 OutputFrame, 2 SetHlmClock, the others OnStageMessage.
    void OnMessage(ThreadMessage& message) override;
    /// Receives the message's reference on the frame.
    virtual void OutputFrame(IMxFrame* frame) = 0;
    KVAPI_RESULT SetVidStd(const KvVideoStandard& vidStd, int linkStd) override;
    KVAPI_RESULT CheckAuxDetails(const KvMxAuxConfig& aux) override;

    /// The process's output delay, stored by Configure.
    int32_t m_Delay = 1;
};

} // namespace Kvapi
