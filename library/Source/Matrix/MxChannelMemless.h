// The hardware path of one memoryless matrix row: the row's port bound to the device's
// function blocks, the DMA ring the lines stream through, and the operational state of
// those blocks. Lines cross to the stage as descriptors that point into the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "IoConfigRecord.h"
#include "KvapiResult.h"
#include "Matrix/MxPortData.h"
#include "VidStd/MxCodedFramePropsSdi.h"

namespace Kvapi {

class MxVidStdPropsSdi;

/// One coded line as it lies in the ring: [line header][HANC 0][HANC 1][active part]; the
/// VANC and the active-video view share the active part.
struct MxSdiLineLayout
{
    int32_t m_LineHdrBytes = 0;
    int32_t m_NumHancPlanes = 1;
    int32_t m_HancSyms0 = 0;
    int32_t m_HancBytes0 = 0;
    int32_t m_HancSyms1 = 0;
    int32_t m_HancBytes1 = 0;
    int32_t m_NumVancPlanes = 1;
    int32_t m_VancSyms0 = 0;
    int32_t m_VancBytes0 = 0;
    int32_t m_VancSyms1 = 0;
    int32_t m_VancBytes1 = 0;
    int32_t m_VideoSyms = 0;
    int32_t m_VideoBytes = 0;
    int32_t m_Stride = 0;
};
static_assert(sizeof(MxSdiLineLayout) == 56);

/// One coded line. The pointers stay valid until the line is consumed or committed.
struct MxSdiLineBuf
{
    uint8_t* m_LineHdr = nullptr;
    int32_t m_NumHancPlanes = 1;
    int32_t m_HancSyms0 = 0;
    uint8_t* m_Hanc0 = nullptr;
    int32_t m_HancSyms1 = 0;
    uint8_t* m_Hanc1 = nullptr;
    int32_t m_NumVancPlanes = 1;
    int32_t m_VancSyms0 = 0;
    uint8_t* m_Vanc0 = nullptr;
    int32_t m_VancSyms1 = 0;
    uint8_t* m_Vanc1 = nullptr;
    int32_t m_VideoSyms = 0;
    uint8_t* m_Video = nullptr;  ///< the same address as m_Vanc0
    /// 1 when the pointers address the ring, 0 for the channel's scratch line.
    uint8_t m_InRing = 0;
    /// In-ring lines from this one to the end of its contiguous run; 0 for a scratch line.
    int32_t m_RunLength = 1;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MxSdiLineBuf) == 60 && offsetof(MxSdiLineBuf, m_InRing) == 52 &&
              offsetof(MxSdiLineBuf, m_RunLength) == 56 && offsetof(MxSdiLineBuf, m_Video) == 48);
#endif

/// The 16-bit hardware frame counter carried on into a 64-bit frame number.
class MxFrameCounter
{
public:
    void Start(int64_t frame)
    {
        m_FrameNo = frame;
        m_LastHwCount = uint16_t(frame);
        m_HwCountValid = false;
    }
    /// A count that steps back without passing the wrap window gives a smaller number.
    int64_t Extend(uint16_t count);
    int64_t FrameNo() const { return m_FrameNo; }

private:
    int64_t m_FrameNo = 0;
    uint16_t m_LastHwCount = 0;
    bool m_HwCountValid = false;
};

class MxChannelMemless
{
public:
    static constexpr int kOpUnset = -1;
    static constexpr int kOpIdle = 0;
    static constexpr int kOpStandby = 1;
    static constexpr int kOpRun = 2;
    static constexpr int64_t kMinRingBytes = int64_t(8) << 20;
    static constexpr int64_t kMaxRingBytes = int64_t(256) << 20;

    MxChannelMemless() = default;
    virtual ~MxChannelMemless() = default;
    MxChannelMemless(const MxChannelMemless&) = delete;
    MxChannelMemless& operator=(const MxChannelMemless&) = delete;

    virtual KVAPI_RESULT Attach(const MxPortData& port) = 0;
    virtual KVAPI_RESULT Detach() = 0;
    virtual const MxSdiLineLayout* GetLineLayout() const = 0;
    virtual KVAPI_RESULT GetLines(int maxLines, MxSdiLineBuf* lines, int& count) = 0;
    virtual KVAPI_RESULT GetFrameLines(int maxLines, MxSdiLineBuf* lines);
    virtual bool IsAttached() const = 0;
    virtual int GetNumLines() const = 0;
    virtual KVAPI_RESULT SetIoConfig(IoConfigRecord& record);
    virtual KVAPI_RESULT SetVidStd(const MxVidStdPropsSdi& props, int frames) = 0;
    virtual KVAPI_RESULT Start(int64_t startFrame);
    virtual KVAPI_RESULT StartStandby(int64_t startFrame);
    virtual KVAPI_RESULT Stop();

    virtual KVAPI_RESULT SetOperationalMode(int mode);

    int GetOpState() const { return m_OpState; }
    const MxPortData& GetPortData() const { return m_PortData; }
    const MxCodedFramePropsSdi& GetCoded() const { return m_Coded; }
    int64_t GetFrameNo() const { return m_Counter.FrameNo(); }

    /// frames x frameBytes up to a 4 KiB multiple, then the next power of two, clamped to
    /// 8..256 MiB. The product is taken in 64 bits.
    static int64_t ComputeDmaBufferSize(int64_t frames, int64_t frameBytes);
    /// The ring line of the standard for a DMA unit of unit bytes and the given line header:
    /// the areas of the 10-bit coded line, a 2160-line line carrying the HANC (and the
    /// blanking-line active part) of two sub-images, one area each, when the standard has
    /// one plane. KVAPI_E_INVALID_VIDSTD for properties without valid pieces. Both
    /// directions lay lines out alike, so a frame crosses a cable area for area.
    static KVAPI_RESULT BuildLineLayout(const MxVidStdPropsSdi& props, int unit, int lineHdrBytes,
                                        MxSdiLineLayout& line);
    /// The base checks of an Attach in their order; the master entry's index on success.
    static KVAPI_RESULT CheckAttach(bool attached, const MxPortData& port, int& master);

protected:
    virtual KVAPI_RESULT HwIdleToStandby() = 0;
    virtual KVAPI_RESULT HwStandbyToIdle() = 0;
    virtual KVAPI_RESULT HwStandbyToRun() = 0;
    virtual KVAPI_RESULT HwRunToStandby() = 0;
    virtual KVAPI_RESULT Init() = 0;
    virtual KVAPI_RESULT OpenSlavePorts() = 0;
    virtual KVAPI_RESULT OpenFunctionBlocks() = 0;

    KVAPI_RESULT IdleToStandby();
    KVAPI_RESULT StandbyToIdle();
    KVAPI_RESULT StandbyToRun();
    KVAPI_RESULT RunToStandby();

    /// Carries the counter on and returns the frame number.
    int64_t ExtendFrameCount(uint16_t count) { return m_Counter.Extend(count); }
    /// The entry the port's operations address (Attach has checked it exists).
    const MxPhysPort& Master() const;

    /// The index of an IO-configuration name, -1 when the table lacks it.
    static int IoConfigIndex(const char* name);
    /// Writes one IO-configuration item to the listed 1-based ports in one device call.
    using SlaveIoWriter = KVAPI_RESULT (*)(Device* device, const std::vector<int>& list,
                                           const IoConfigRecord& rec);
    /// The link ports of a four-port row (every entry but the master) get the direction
    /// ioDir and then the link standard 3GSDI/1080P50 through write; slaves receives their
    /// port numbers, empty for a row of another size.
    KVAPI_RESULT PrepareQuadLinkSlaves(int ioDir, SlaveIoWriter write, std::vector<int>& slaves) const;

    MxPortData m_PortData;
    bool m_ExclusiveAccess = false;
    /// Written by the stage thread's transitions, polled by the format-event thread.
    std::atomic<int32_t> m_OpState = kOpUnset;
    MxCodedFramePropsSdi m_Coded;
    bool m_FirstStart = true;

private:
    KVAPI_RESULT StartAt(int64_t startFrame, int mode);
    KVAPI_RESULT Transition(KVAPI_RESULT (MxChannelMemless::*step)(), int to);

    MxFrameCounter m_Counter;
};

} // namespace Kvapi
