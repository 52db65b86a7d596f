/*
 * Carries reference clock reports to an input row stage's thread and checks which auxiliary data
 * the row's video standard allows. PostHlmClock queues a report, OnMessage later applies it
 * through SetHlmClock, and messages it does not recognise go on to OnStageMessage.
 */
#include "Matrix/MxPreProcess.h"

#include <memory>

namespace Kvapi {

MxPreProcess::MxPreProcess(MxProcess* owner) : MxRowStage("MX PreProc", owner, true) {}

KVAPI_RESULT MxPreProcess::PostHlmClock(int64_t refFrame, const SecNsTime& time)
{
    auto message = std::make_unique<PreProcMsg>(PreProcMsg::kHlmClock);
    message->m_RefFrame = refFrame;
    message->m_RefTime = time;
    PostMessage(message.release());
    return KVAPI_OK;
}

void MxPreProcess::OnMessage(ThreadMessage& message)
{
    if (message.m_Type == 0)
        return;
    // A type number can repeat in another message class, so the tag has to match as well before
    // the cast.
    if (message.m_Type == PreProcMsg::kHlmClock && message.m_Tag == PreProcMsg::kTag) {
        const auto& m = static_cast<const PreProcMsg&>(message);
        SetHlmClock(m.m_RefFrame, &m.m_RefTime);
        return;
    }
    OnStageMessage(message);
}

KVAPI_RESULT MxPreProcess::CheckAuxDetails(const KvMxAuxConfig& aux)
{
    const bool sd = m_Props.GetFrameProps().IsSd();
    if (!sd && aux.m_Line21.m_Enable)
        return KVAPI_E_CONFIG_AUX_LINE21;
    if (!sd && aux.m_RawVbi.m_Enable)
        return KVAPI_E_CONFIG_AUX_RAWVBI;
    if (aux.m_Teletext.m_Enable && !m_Props.IsVidStd(KVAPI_VIDSTD_625I50))
        return KVAPI_E_CONFIG_AUX_TELETEXT;
    if (!sd && aux.m_VidIndex.m_Enable)
        return KVAPI_E_CONFIG_AUX_VIDINDEX;
    if (!sd && aux.m_Vitc.m_Enable)
        return KVAPI_E_CONFIG_AUX_VITC;
    if (!sd && aux.m_Wss.m_Enable)
        return KVAPI_E_CONFIG_AUX_WSS;
    // With raw VBI enabled the row is known to be SD here, since the test above returned
    // otherwise; what remains is whether its lines exist in the frame.
    if (aux.m_RawVbi.m_Enable && !AreLinesInFrame(aux.m_RawVbi.m_Lines))
        return KVAPI_E_CONFIG_AUX_RAWVBI;
    return CheckLineItems(aux, aux.m_VidIndex.m_Enable, aux.m_Vitc.m_Enable);
}

} // namespace Kvapi
