// The engine frame's data objects: the common data (audio channels, ANC tables and
// memory), the decode data (what the row's input delivers) and the encode data (what its
// outputs send), each with the action lists its builder made.
#pragma once

#include <vector>

#include "Matrix/MxFrameImpl.h"

namespace Kvapi::Hlm1_0 {

class MxActionDma;

/// Whether the first line of the output transfer's target lies in the source's lines
/// (4K: the link line mapped into the picture).
bool IsSourceLineInRange(IMxFrame& frame, const MxActionDma& action, const MxDataBufVideo& source);

class MxFrameImpl::CommonData : public MxCommonData
{
public:
    explicit CommonData(MxFrameImpl* frame) : MxCommonData(frame) {}

    KVAPI_RESULT Build();
    KVAPI_RESULT BuildAudio();
    KVAPI_RESULT AllocAncMemory();
    void Reset() override;
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }

protected:
    ~CommonData() override = default;
};

class MxFrameImpl::DecData : public MxDecData
{
public:
    explicit DecData(MxFrameImpl* frame) : MxDecData(frame) {}

    KVAPI_RESULT Build(MxRowConfig& config, IMxInputSide& input, MxFrameImpl& frame);
    void Reset() override { ResetLists(); }
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }

    /// List i is run by decode thread i.
    std::vector<std::vector<MxAction*>> m_ActionLists;

protected:
    ~DecData() override;
    void ResetLists();
};

class MxFrameImpl::EncData : public MxEncData
{
public:
    explicit EncData(MxFrameImpl* frame) : MxEncData(frame) {}

    /// The encode buffers and the lists, one per encode thread.
    KVAPI_RESULT BuildActions(MxRowConfig& config, MxFrameImpl& frame, IMxOutputEncode& encode,
                              std::vector<MxDmaData*> outputDma, int32_t kind);
    KVAPI_RESULT BuildVideo(MxRowConfig& config, MxFrameImpl& frame, int32_t kind);
    KVAPI_RESULT BuildRaw(MxRowConfig& config, MxFrameImpl& frame);
    KVAPI_RESULT BuildAux(MxRowConfig& config, MxFrameImpl& frame);
    void Reset() override;
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }

    std::vector<std::vector<MxAction*>> m_ActionLists;

protected:
    ~EncData() override;
};

} // namespace Kvapi::Hlm1_0
