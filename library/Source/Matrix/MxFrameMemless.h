// The frame of the memoryless pipeline: one row's frame of one frame time, made once by
// its collection with all buffers, reset before each use and counted on its collection.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "KvSecNsTime.h"
#include "Matrix/MxAncLineInfo.h"
#include "Matrix/MxFrame.h"

namespace Kvapi {

class MxRowConfig;

/// A time stamp with its count of 54 MHz ticks.
struct MxFrameTime
{
    bool m_Valid = false;
    SecNsTime m_Time;
    int64_t m_Ticks = 0;
};

class MxFrame : public IMxFrame
{
public:
    /// The pool of the frame's collection: normal, or reserve with black encode pictures.
    enum PoolKind : int32_t { kNormalPool = 0, kReservePool = 1 };

    MxFrame(IMxFrameCollection* owner, int32_t rowIndex, const MxVidStdPropsSdi& props);
    MxFrame(IMxFrameCollection* owner, int32_t rowIndex, const KvVideoStandard& standard,
            int32_t linkStd);

    KVAPI_RESULT AddAncPacket(KvMxAncPacket& packet, int ancSpace, int stream, int link) override;
    KVAPI_RESULT DeleteAncPackets(int did, int sdid, int firstLine, int numLines, int ancSpace,
                                  int stream, int mode, int link) override;
    KVAPI_RESULT GetAncPackets(int did, int sdid, KvMxAncPacket* packets, int32_t& count,
                               int ancSpaceMask, int stream, int link, int firstLine,
                               int numLines) override;
    KVAPI_RESULT MarkRawVbiLines(const std::vector<int>& lines) override;
    KVAPI_RESULT GetRawVbiLines(std::vector<MxAncLineInfo*>& out) override;
    KVAPI_RESULT GetRawVbiLines(const std::vector<int>& lines, std::vector<MxAncLineInfo*>& out) override;
    int32_t GetField() const override { return m_LevelBPhase; }
    void Reset() override;
    /// 1-based position in the standard's audio cadence; 1 without a cadence.
    int GetAudioCadencePos() override;

    /// Completes the row configurations and sets up the data objects of the frames; all
    /// are marked initialised only when every set-up succeeded.
    static KVAPI_RESULT SetupFrames(const std::vector<MxFrame*>& frames);

    void SetInputTime(const SecNsTime& t);
    void SetPresentationTime(const SecNsTime& t);
    static int64_t To54MHzTicks(const SecNsTime& t);

    const MxRowConfig* GetRowConfig() const;

    class CommonData;
    class DecData;
    class EncData;

    int32_t m_PoolKind = kNormalPool;
    MxFrameTime m_InputTime;
    MxFrameTime m_PresentationTime;
    /// Sent by an output from its reserve because no frame was ready.
    bool m_Inserted = false;
    /// Handed to a callback.
    bool m_CallbackMark = false;

private:
    KVAPI_RESULT SetupData();
    KVAPI_RESULT CheckStream(int stream) const;
    KVAPI_RESULT CheckStreamMask(int mask) const;
    int NumLines() const { return m_Props.GetFrameProps().CountLines(); }
};

class MxFrame::CommonData : public MxCommonData
{
public:
    explicit CommonData(MxFrame* frame) : MxCommonData(frame) {}
    void Reset() override;
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Setup(MxFrame& frame);
    /// The line map over these records; the old records go.
    void SetRawVbiRecords(std::map<int, MxAncLineInfo> records);
    void MergeRawVbiRecords(const std::map<int, MxAncLineInfo>& records);

private:
    std::map<int, MxAncLineInfo> m_RawVbiRecords;
    std::vector<int32_t> m_ChannelModes;
};

class MxFrame::DecData : public MxDecData
{
public:
    explicit DecData(MxFrame* frame) : MxDecData(frame) {}
    void Reset() override {}
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Setup(MxFrame& frame, const KvMxRowConfig& config);
};

class MxFrame::EncData : public MxEncData
{
public:
    explicit EncData(MxFrame* frame) : MxEncData(frame) {}
    void Reset() override {}
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Setup(MxFrame& frame, const KvMxRowConfig& config);
};

} // namespace Kvapi
