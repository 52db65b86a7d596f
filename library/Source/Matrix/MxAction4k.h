// Quad-link 4K pictures: split actions cut the frame's picture (or a band of its lines)
// into the link buffers, combine actions assemble the link buffers into the picture; by
// square division or two-sample interleave as the link standard says.
#pragma once

#include <vector>

#include "Matrix/MxAction.h"

namespace Kvapi {

class MxDataBufRawSdi;
class MxDataBufVideo;

namespace Hlm1_0 {

class MxActionTf;

class MxActionSplit4k : public MxAction
{
public:
    MxActionSplit4k(MxDataBufVideo* source, int32_t firstLine, int32_t numLines);
    void AddDestination(MxDataBufVideo* link);
    KVAPI_RESULT Prepare(IMxFrame& frame);
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    MxDataBufVideo* m_pSrc;
    MxActionTf* m_pTf = nullptr;
    MxDataBufVideo* m_pInterm = nullptr;
    std::vector<MxDataBufVideo*> m_Dests;
    int32_t m_FirstLine;
    int32_t m_NumLines;

protected:
    ~MxActionSplit4k() override;
};

class MxActionCombine4k : public MxAction
{
public:
    explicit MxActionCombine4k(MxDataBufVideo* output);
    void AddSource(MxDataBufVideo* link);
    KVAPI_RESULT Prepare(IMxFrame& frame);
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    MxDataBufVideo* m_pInterm = nullptr;
    MxActionTf* m_pTf = nullptr;
    MxDataBufVideo* m_pOut;
    std::vector<MxDataBufVideo*> m_Srcs;

protected:
    ~MxActionCombine4k() override;
};

class MxActionSplit4kRaw : public MxAction
{
public:
    explicit MxActionSplit4kRaw(MxDataBufRawSdi* source);
    void AddDestination(MxDataBufRawSdi* link);
    KVAPI_RESULT Prepare(IMxFrame& frame);
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    MxDataBufRawSdi* m_pInterm = nullptr;
    MxActionTf* m_pTf = nullptr;
    MxDataBufRawSdi* m_pSrc;
    std::vector<MxDataBufRawSdi*> m_Dests;

protected:
    ~MxActionSplit4kRaw() override;
};

class MxActionCombine4kRaw : public MxAction
{
public:
    explicit MxActionCombine4kRaw(MxDataBufRawSdi* output);
    void AddSource(MxDataBufRawSdi* link);
    KVAPI_RESULT Prepare(IMxFrame& frame);
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    MxDataBufRawSdi* m_pInterm = nullptr;
    MxActionTf* m_pTf = nullptr;
    MxDataBufRawSdi* m_pOut;
    std::vector<MxDataBufRawSdi*> m_Srcs;

protected:
    ~MxActionCombine4kRaw() override;
};

} // namespace Hlm1_0
} // namespace Kvapi
