/*
 * Carries the messages and the settings checks of an output row stage. The Post methods wrap their
 * arguments in a PostProcMsg and queue it, and OnMessage unpacks it and calls OutputFrame or
 * SetHlmClock. A frame reference travels inside the message until OutputFrame takes it over.
 * SetVidStd fills m_Props, which CheckAuxDetails reads, so the standard has to be set first.
 */
#include "Matrix/MxPostProcess.h"

#include <memory>

#include "Matrix/MxFrame.h"

namespace Kvapi {

namespace {

bool StageAuxModeBad(int mode)
{
    // The unsigned cast rejects negative modes as well, since -1 becomes a huge number; 0, 1 and 2
    // pass.
    return uint32_t(mode) > 2;
}

} // namespace

MxPostProcess::PostProcMsg::~PostProcMsg()
{
    // Covers a message destroyed before OnMessage took its frame, which would otherwise leak the
    // reference.
    if (m_pFrame != nullptr)
        m_pFrame->Release();
}

MxPostProcess::MxPostProcess(MxProcess* owner) : MxRowStage("MX PostProc", owner, false) {}

KVAPI_RESULT MxPostProcess::PostOutputFrame(IMxFrame* frame)
{
    auto message = std::make_unique<PostProcMsg>(PostProcMsg::kOutputFrame);
    message->m_pFrame = frame;
    PostMessage(message.release());
    return KVAPI_OK;
}

KVAPI_RESULT MxPostProcess::PostHlmClock(int64_t refFrame, const SecNsTime& time)
{
    auto message = std::make_unique<PostProcMsg>(PostProcMsg::kHlmClock);
    message->m_RefFrame = refFrame;
    message->m_RefTime = time;
    PostMessage(message.release());
    return KVAPI_OK;
}

void MxPostProcess::OnMessage(ThreadMessage& message)
{
    if (message.m_Type == 0)
        return;
    // The cast below is valid only for this tag, so the type number alone must not select it.
    if (message.m_Tag == PostProcMsg::kTag) {
        auto& m = static_cast<PostProcMsg&>(message);
        if (m.m_Type == PostProcMsg::kOutputFrame) {
            IMxFrame* frame = m.m_pFrame;
            // Cleared before the call, or the message's destructor would release the reference
            // that OutputFrame now owns.
            m.m_pFrame = nullptr;
            OutputFrame(frame);
            return;
        }
        if (m.m_Type == PostProcMsg::kHlmClock) {
            SetHlmClock(m.m_RefFrame, &m.m_RefTime);
            return;
        }
    }
    OnStageMessage(message);
}

KVAPI_RESULT MxPostProcess::SetVidStd(const KvVideoStandard& vidStd, int linkStd)
{
    m_Ports.m_VidStd = vidStd;
    m_Ports.m_LinkStd = linkStd;
    if (KvapiFailed(m_Ports.CheckVidStd(false))) {
        // Fresh references to the channels, then once more.
        const MxPortData copy(m_Ports);
        m_Ports.Assign(copy);
        const KVAPI_RESULT r = m_Ports.CheckVidStd(false);
        if (KvapiFailed(r))
            return r;
    }
    if (!m_Props.Init(vidStd, linkStd))
        return KVAPI_E_INVALID_VIDSTD;
    // Needs the frame rate, so it must follow a successful m_Props.Init.
    m_Profile.Init(m_Props.GetFrameRate());
    return KVAPI_OK;
}

KVAPI_RESULT MxPostProcess::CheckAuxDetails(const KvMxAuxConfig& aux)
{
    if (StageAuxModeBad(aux.m_Anc.m_Mode))
        return KVAPI_E_CONFIG_AUX_ANC;
    const bool sd = m_Props.GetFrameProps().IsSd();
    // Outside SD only mode 2 passes: mode 0 is accepted for an SD standard and refused for an HD
    // one.
    auto bad = [sd](int mode) { return StageAuxModeBad(mode) || (mode != 2 && !sd); };
    if (bad(aux.m_Line21.m_Mode))
        return KVAPI_E_CONFIG_AUX_LINE21;
    if (bad(aux.m_RawVbi.m_Mode))
        return KVAPI_E_CONFIG_AUX_RAWVBI;
    if (StageAuxModeBad(aux.m_Teletext.m_Mode)
        || (aux.m_Teletext.m_Mode != 2 && !m_Props.IsVidStd(KVAPI_VIDSTD_625I50)))
        return KVAPI_E_CONFIG_AUX_TELETEXT;
    if (bad(aux.m_VidIndex.m_Mode))
        return KVAPI_E_CONFIG_AUX_VIDINDEX;
    if (bad(aux.m_Vitc.m_Mode))
        return KVAPI_E_CONFIG_AUX_VITC;
    if (bad(aux.m_Wss.m_Mode))
        return KVAPI_E_CONFIG_AUX_WSS;
    if (aux.m_RawVbi.m_Mode == 0 && !AreLinesInFrame(aux.m_RawVbi.m_Lines))
        return KVAPI_E_CONFIG_AUX_RAWVBI;
    // An empty list is accepted; otherwise there must be one entry for each sub-image.
    if (!aux.m_Vpid.empty() && int(aux.m_Vpid.size()) != m_Props.GetNumSubImages())
        return KVAPI_E_CONFIG_AUX_VPID;
    return CheckLineItems(aux, aux.m_VidIndex.m_Mode == 0, aux.m_Vitc.m_Mode == 0);
}

} // namespace Kvapi
