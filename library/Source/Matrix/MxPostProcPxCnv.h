// The output stage's conversions of frame pieces into SDI lines of the transmit ring: HANC
// and VANC lines built by the sub-image's ANC builder and packed to 10-bit symbols, raw
// lines copied from the raw-SDI buffer, active video from the pictures (or, zero copy, left
// where the user wrote it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvMxFrame.h"
#include "KvapiResult.h"
#include "Matrix/MxLinePlan.h"
#include "Matrix/PixelConversions/PxCnvRawSegment.h"
#include "Matrix/PxCnvScriptTask.h"

namespace Kvapi {

class MxAncBuilder;
class MxAncBuildState;
struct MxAncLineInfo;
struct KvMxRowConfig;

class MxPostProcPxCnvTask : public PxCnvStageTask
{
public:
    enum Kind : int32_t { kHanc = 0, kRaw = 1, kVanc = 2, kVideo = 3 };

    MxPostProcPxCnvTask(int kind, std::unique_ptr<PixelConversions::PxCnvScript> script)
        : PxCnvStageTask(kind, std::move(script), false)
    {
    }
    /// The ANC tasks' sub-image; 0 for the others.
    virtual int GetSubImage() const { return 0; }
};

/// HANC (vanc false) or VANC (vanc true) lines of one sub-image, one line a slice: the
/// builder writes the line's 16-bit words, the script packs them into the ring's line.
class MxPostProcPxCnvTaskAnc : public MxPostProcPxCnvTask
{
public:
    MxPostProcPxCnvTaskAnc(bool vanc, std::unique_ptr<PixelConversions::PxCnvScript> script, int subImage,
                           MxAncBuilder* builder, MxAncBuildState* context)
        : MxPostProcPxCnvTask(vanc ? kVanc : kHanc, std::move(script))
        , m_SubImage(subImage)
        , m_Builder(builder)
        , m_Context(context)
    {
    }
    int GetSubImage() const override { return m_SubImage; }
    void PrepareSlice(PxCnvSlice* slice) override;
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    /// The frame's raw VBI record of the line when it holds data; null otherwise.
    MxAncLineInfo* UseRawVbi(const MxLinePlanEntry& entry) const;
    /// Symbols the builder produced for the last prepared slice.
    int GetProduced() const { return m_Produced; }

private:
    const int32_t m_SubImage;
    MxAncBuilder* const m_Builder;     // the scheduler's
    MxAncBuildState* const m_Context;  // the scheduler's
    bool m_ShortLine = false;
    int32_t m_Produced = 0;
};

/// Whole lines from the frame's raw-SDI buffer into the line's HANC and active areas; no
/// script.
class MxPostProcPxCnvTaskRaw : public MxPostProcPxCnvTask
{
public:
    MxPostProcPxCnvTaskRaw() : MxPostProcPxCnvTask(kRaw, nullptr) {}
    /// In place of InitSlices: maxLines slices of one line each.
    KVAPI_RESULT Init(const MxVidStdPropsSdi& props, const KvMxRowConfig& config, int maxLines);
    Result Run() override;
    /// 8-bit lines cannot carry 0x3FF: the first TRS words of EAV and SAV get it back.
    static void FixTrs(uint8_t* hanc, int hancSymbols, bool sd);
    int GetBitsPerSymbol() const { return m_BitsPerSymbol; }

private:
    PixelConversions::PxCnvRawSegmentFn m_Copy = nullptr;
    int32_t m_BitsPerSymbol = 10;
    bool m_Sd = false;
};

class MxPostProcPxCnvTaskVideo : public MxPostProcPxCnvTask
{
public:
    explicit MxPostProcPxCnvTaskVideo(std::unique_ptr<PixelConversions::PxCnvScript> script)
        : MxPostProcPxCnvTask(kVideo, std::move(script))
    {
    }
    KVAPI_RESULT InitDestination(const MxVidStdPropsSdi* vidStd, const MxRowConfig* config) override;
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;
    /// A slice without any picture line sends its lines black.
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    /// Whether the used slices grew.
    virtual bool AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols);

    bool InsertRawVbi(const MxLinePlanEntry& entry, uint8_t* line, int symbols);
    bool InsertWss(const MxLinePlanEntry& entry, uint8_t* line, int symbols);
    bool InsertLine21(const MxLinePlanEntry& entry, uint8_t* line, int symbols);

protected:
    std::vector<std::vector<MxVideoLineSegment>> m_SourceLines;
    bool m_NoSource = false;
};

/// Frames of the cache's reserve pool convert as the video task does; the user wrote every
/// other frame's active video straight into the ring, so nothing is converted for them.
class MxPostProcPxCnvTaskVideoZeroCopy : public MxPostProcPxCnvTaskVideo
{
public:
    using MxPostProcPxCnvTaskVideo::MxPostProcPxCnvTaskVideo;
    PxCnvRunReport RunSlice(PxCnvSlice* slice) override;
    void PrepareSlice(PxCnvSlice* slice) override;
    void FinishSlice(PxCnvSlice* slice) override;
    bool AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols) override;

private:
    bool Converts() const;
};

} // namespace Kvapi
