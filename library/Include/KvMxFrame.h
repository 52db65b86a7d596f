// What the application sees of one row's frame for one frame period, and the data of one
// callback: the frame number and, per row, the frame and the row's earlier frames.
#pragma once

#include <cstdint>
#include <vector>

#include "KvFixedVector.h"
#include "KvMxAncPacket.h"
#include "KvMxAudio.h"
#include "KvMxAuxData.h"
#include "KvSecNsTime.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class IMxFrame;
class KvMxRowConfig;
struct MxAncLineInfo;

/// Frame statuses.
enum KvMxFrameStatus : int32_t {
    KV_FRMSTATUS_OK = 0,
    KV_FRMSTATUS_SKIPPED = 1,
    KV_FRMSTATUS_DISABLED = 2,
    KV_FRMSTATUS_DUPLICATE = 3,
    KV_FRMSTATUS_LATE = 4,
    KV_FRMSTATUS_NO_SIGNAL = 5,
    KV_FRMSTATUS_WRONG_VIDSTD = 6,
    KV_FRMSTATUS_DEV_DISCONNECTED = 7,
    KV_FRMSTATUS_ERROR_INTERNAL = 8,
    KV_FRMSTATUS_INVALID = 9,
};

/// One line of one plane: for a plane without line pitch, the container that holds the
/// line's first pixel and that pixel's place in it.
struct MxVideoLineSegment
{
    uint8_t* m_pStart = nullptr;
    int32_t m_Width = 0;
    int32_t m_Offset = 0;
    int32_t m_PlaneId = -1;
};

struct KvMxPlaneBuf
{
    uint8_t* m_pBuf = nullptr;
    int32_t m_BufSize = -1;
    int32_t m_PlaneId = -1;
    int32_t m_Width = 0;
    int32_t m_SymbolsPerPixel = 0;
    /// -1: lines not evenly spaced.
    int32_t m_Pitch = -1;
    int32_t m_StartLine = 0;
    int32_t m_NumLines = 0;
};

struct KvMxVideoBuf
{
    KvMxPlaneBuf m_Planes[3];
    int32_t m_NumPlanes = 0;
    int32_t m_PixelFormat = -1;
    /// 1 full size, 2 half, 3 quarter.
    int32_t m_Scaling = 1;
    int32_t m_Width = 0;
    int32_t m_NumLines = 0;
    /// Per line its segments, one per plane.
    std::vector<MxVideoLineSegment*> m_LinePtrs;
};

/// Colours of FillVideoBuffer and KvMxRawBuf::Generate.
enum KvMxColour : int32_t {
    KV_MXCOLOUR_BLACK = 0,
    KV_MXCOLOUR_RED = 1,
    KV_MXCOLOUR_GREEN = 2,
    KV_MXCOLOUR_BLUE = 3,
    KV_MXCOLOUR_WHITE = 4,
};

struct KvMxRawBuf
{
    /// A whole SDI frame of the standard (timing references, line numbers, blanking and
    /// picture) in the record's memory; only black (0) is made. link: -1, or 0 to 3.
    KVAPI_RESULT Generate(int32_t colour, const KvVideoStandard& standard, int32_t link);

    uint8_t* m_pBuf = nullptr;
    int32_t m_BufSize = 0;
    int32_t m_Pitch = -1;
    int32_t m_StartLine = 0;
    int32_t m_NumLines = 0;
    /// Raw formats use codes 0 to 6.
    int32_t m_PixelFormat = -1;
    /// Symbols per line of all sub-images together, halved.
    int32_t m_Width = 0;
    int32_t m_Height = 0;
};

/// Paints every line of the record's planes with the colour.
KVAPI_RESULT FillVideoBuffer(KvMxVideoBuf& buffer, int32_t colour);

class KvMxFrame
{
public:
    KvMxFrame() = default;
    KvMxFrame(const KvMxFrame&) = delete;
    KvMxFrame& operator=(const KvMxFrame&) = delete;

    virtual KVAPI_RESULT AddAncPacket(KvMxAncPacket& packet, int ancType, int stream, int link) = 0;
    virtual KVAPI_RESULT DeleteAncPackets(int did, int sdid, int firstLine, int numLines,
                                          int ancType, int stream, int mode, int link) = 0;
    virtual KVAPI_RESULT GetAncPackets(int did, int sdid, KvMxAncPacket* packets, int32_t& count,
                                       int ancTypeMask, int streamMask, int link, int firstLine,
                                       int numLines) = 0;
    /// Flags the listed raw vertical-blanking lines to be written.
    virtual KVAPI_RESULT MarkRawVbiLines(const std::vector<int>& lines) = 0;
    /// The lines of the row configuration's list that carry data, appended to out.
    virtual KVAPI_RESULT GetRawVbiLines(std::vector<MxAncLineInfo*>& out) = 0;
    virtual KVAPI_RESULT GetRawVbiLines(const std::vector<int>& lines,
                                        std::vector<MxAncLineInfo*>& out) = 0;
    /// 0, or 1 and 2 alternating for 3-Gb/s level-B rows.
    virtual int32_t GetField() const = 0;
    virtual ~KvMxFrame() = default;

    const KvMxRowConfig* m_pRowConfig = nullptr;
    int32_t m_Status = KV_FRMSTATUS_OK;
    KvVideoStandard m_VidStd;
    /// A skipped frame kept alive until this frame is reset.
    IMxFrame* m_pHeldFrame = nullptr;
    bool m_HasPhase = false;
    /// Arrival phase in frame periods.
    double m_Phase = 0;
    bool m_OutputsInStep = false;
    bool m_HasTime = false;
    /// Input interrupt time in 54 MHz ticks; -1 for a frame made up without capture.
    int64_t m_Time = 0;
    SecNsTime m_ExtTime1;
    bool m_HasExtTime = false;
    SecNsTime m_ExtTime2;
    bool m_HasRaw = false;
    int32_t m_RawType = 0;
    KvMxRawBuf m_RawBuf;
    bool m_HasVideo = false;
    KvMxVideoBuf m_VideoBuf1;
    KvMxVideoBuf m_VideoBuf2;
    bool m_Weave = false;
    KvMxVideoBuf m_VideoBufFrame;
    bool m_HasAudio = false;
    KvMxAudioData m_Audio;
    bool m_HasAux = false;
    KvMxVidIndex m_VidIndex1, m_VidIndex2;
    KvMxVitc m_Vitc1, m_Vitc2;
    KvMxWss m_Wss1, m_Wss2;
    KvMxLine21 m_Line21_1, m_Line21_2;
    std::vector<void*> m_UserData;
    bool m_UserFlag = false;
    int64_t m_QueueTime1 = 0, m_QueueTime2 = 0, m_QueueTime3 = 0;
    bool m_HasQueueTimes = false;
};

struct KvMxRowData
{
    KvMxFrame* m_pFrame = nullptr;
    /// Newest first, at most the row's m_NumFrames - 1.
    std::vector<KvMxFrame*> m_PrevFrames;
};

class KvMxData
{
public:
    KvMxData() = default;
    /// Releases no frame.
    virtual ~KvMxData() = default;

    int64_t m_FrameNumber = 0;
    int32_t m_Phase = 0;
    int32_t m_NumSkipped = 0;
    KvFixedVector<KvMxRowData> m_Rows;
};

} // namespace Kvapi
