// The engine's per-frame jobs: each works on one target buffer of a frame, waits for its
// prerequisites' done events and sets its own on every way out, so a failure spreads down
// the graph without blocking it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"
#include "Matrix/MxRefCountObject.h"
#include "Xp/Threads/IXpEvent.h"

namespace Kvapi {

class HdChannel;
class IMxFrame;
class KvFrameBufTrPars;
class MxDataBuf;
class MxFramePropsSdi;

namespace Hlm1_0 {

class MxAction : public MxRefCountObject
{
public:
    enum Kind : int32_t {
        kAncDec = 0, kAudioPostProc = 1, kAncEnc = 2, kDma = 3, kTf = 4, kInit = 5,
        kSplit4k = 6, kCombine4k = 7, kSplit4kRaw = 8, kCombine4kRaw = 9, kWssDec = 10,
        kWssEnc = 11, kLine21Dec = 12, kLine21Enc = 13,
    };

    explicit MxAction(int32_t kind);

    /// Re-arms the action for the next frame.
    virtual void Reset();
    virtual KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) = 0;

    /// Holds a reference on the new target; null allowed.
    void SetBuffer(MxDataBuf* buffer);
    /// Registers a whole-buffer use first.
    void SetBufferRegistered(MxDataBuf* buffer);
    /// Memory for a target that has none yet; also fails when the done event could not
    /// be made, so a graph never holds an action it cannot wait on.
    KVAPI_RESULT AllocBuffer(IMxFrame& frame);
    /// Waits for every prerequisite; true when all ran without error.
    bool WaitPrereqs() const;
    /// Sets the done event (when there is one) and answers the result.
    KVAPI_RESULT Finish(KVAPI_RESULT result);
    bool HasEvent() const { return m_pDone != nullptr; }

    MxDataBuf* m_pBuf = nullptr;
    /// Not held: the frame data's action lists keep every action alive.
    std::vector<MxAction*> m_Prereqs;
    std::unique_ptr<IXpEvent> m_pDone;
    KVAPI_RESULT m_Result = KVAPI_OK;
    const int32_t m_Kind;

protected:
    ~MxAction() override;
    /// The code of an action that did not run because a prerequisite failed.
    KVAPI_RESULT NotRunCode() const;
};

/// One DMA transfer of its target through an SDI channel; only DMA threads run it.
class MxActionDma : public MxAction
{
public:
    MxActionDma();

    KVAPI_RESULT Execute(IMxFrame&, bool) override { return KVAPI_E_NOT_IMPLEMENTED; }
    /// Takes ownership of the record.
    void SetTransferPars(KvFrameBufTrPars* pars);
    KVAPI_RESULT SetFrameNumber(int64_t frame);
    KVAPI_RESULT SetFrameNumberUnchecked(int64_t frame);
    KVAPI_RESULT Transfer(HdChannel& channel, int unused, bool prereqsOk);

    int32_t m_Link = -1;
    std::unique_ptr<KvFrameBufTrPars> m_pTrPars;

protected:
    ~MxActionDma() override;
};

/// Fills its target once: black video, an ANC image without packets or blank SDI lines.
class MxActionInit : public MxAction
{
public:
    MxActionInit() : MxAction(kInit) {}

    void Reset() override {}
    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;

    bool m_Done = false;

protected:
    ~MxActionInit() override = default;
};

/// Writes blank HD SDI lines (timing references with line numbers, blanking, black
/// picture) into a raw descriptor's memory; never past its buffer size when that is set.
KVAPI_RESULT WriteBlankRawLines(uint8_t* data, int32_t bufSize, int32_t stride, int32_t firstLine,
                                int32_t numLines, int32_t rawFormat, int32_t hancSyms,
                                int32_t videoSyms, const MxFramePropsSdi& props);

/// Runs a processing thread's list in order: waits for each action's prerequisites and
/// executes every action but the DMA transfers.
void RunActionList(const std::vector<MxAction*>& list, IMxFrame& frame);
/// Runs the DMA transfers of a list whose link is the given one.
KVAPI_RESULT RunDmaActions(const std::vector<MxAction*>& list, HdChannel& channel, int32_t link);
/// Re-arms every action of the lists.
void ResetActionLists(const std::vector<std::vector<MxAction*>>& lists);
/// Releases every action of the lists and empties them.
void ReleaseActionLists(std::vector<std::vector<MxAction*>>& lists);

} // namespace Hlm1_0
} // namespace Kvapi
