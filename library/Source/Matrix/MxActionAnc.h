// The actions between a frame's ANC buffers and its packet tables and audio: the decoder
// parses one buffer into the frame, the post-processing turns de-embedded audio into
// services, the encoder builds one buffer from the frame.
#pragma once

#include <memory>

#include "Matrix/MxAction.h"

namespace Kvapi {

class MxAncBuilder;
class MxAncParser;

namespace Hlm1_0 {

class MxActionAncDec : public MxAction
{
public:
    /// Null when no parser could be made for the frame's standard.
    static MxActionAncDec* Create(IMxFrame& frame);
    /// Parse errors stay in m_Result and clear the frame's audio and ANC flags; the frame
    /// itself goes on (answers 0).
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    IMxFrame* m_pFrame;
    std::unique_ptr<MxAncParser> m_pParser;

protected:
    explicit MxActionAncDec(IMxFrame& frame);
    ~MxActionAncDec() override;
};

class MxActionAncEnc : public MxAction
{
public:
    explicit MxActionAncEnc(IMxFrame& frame);
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    IMxFrame* m_pFrame;
    std::unique_ptr<MxAncBuilder> m_pBuilder;

protected:
    ~MxActionAncEnc() override;
};

class MxActionAudioPostProc : public MxAction
{
public:
    MxActionAudioPostProc() : MxAction(kAudioPostProc) {}
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

protected:
    ~MxActionAudioPostProc() override = default;
};

} // namespace Hlm1_0
} // namespace Kvapi
