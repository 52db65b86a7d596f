// The receive path of one memoryless input row: the port's "AF_ASISDIRX" function, its
// channel SDI receiver with the receive ring, and the receivers of a quad link's slave
// ports. Frames arrive in the ring as a header padded to the DMA unit and the coded lines.
#pragma once

#include <cstdint>
#include <memory>

#include "Matrix/MxChannelMemless.h"

namespace Kvapi {

class AsiSdiRxSlavePorts_Bb2;
class KvAf;
class KvPalCHSDIRX;
struct KvRxVidStdInfo;

/// How a standard's frames lie in the receive ring.
struct MxRxLayout
{
    int32_t m_Unit = 0;      ///< DMA unit in bytes
    int32_t m_HdrBytes = 0;  ///< the frame header padded to the unit
    int32_t m_Lines = 0;     ///< lines of the coded frame
    MxSdiLineLayout m_Line;
    int32_t m_Is4k = 0;
};

/// One frame event of the receiver.
struct MxRxFrameStatus
{
    uint16_t m_Counter = 0;
    int32_t m_Kind = 0;
    uint8_t m_Valid = 0;
    int64_t m_FrameNo = 0;
};

class MxChannelMemlessRx : public MxChannelMemless
{
public:
    /// The one line that wraps around the ring's end is copied here.
    static constexpr int kScratchBytes = 32768;
    static constexpr int kAfAsiSdiRx = 2;

    MxChannelMemlessRx();
    ~MxChannelMemlessRx() override;

    KVAPI_RESULT Attach(const MxPortData& port) override;
    KVAPI_RESULT Detach() override;
    const MxSdiLineLayout* GetLineLayout() const override { return &m_Layout.m_Line; }
    KVAPI_RESULT GetLines(int maxLines, MxSdiLineBuf* lines, int& count) override;
    bool IsAttached() const override { return m_Af != nullptr; }
    int GetNumLines() const override { return m_Layout.m_Lines; }
    KVAPI_RESULT SetIoConfig(IoConfigRecord& record) override;
    KVAPI_RESULT SetVidStd(const MxVidStdPropsSdi& props, int frames) override;

    KVAPI_RESULT GetVidStdInfo(KvRxVidStdInfo& info);
    /// Waits (value milliseconds, bounded by the driver) for the next frame event.
    KVAPI_RESULT GetFrameStatus(MxRxFrameStatus& status, int value);
    /// Descriptors of up to maxLines whole received lines after the first skip lines;
    /// nothing is consumed. A scratch-line descriptor stays valid until the next call.
    KVAPI_RESULT PeekLines(int maxLines, MxSdiLineBuf* lines, int skip, int& count);
    /// Whole lines received; KVAPI_E_NOT_ATTACHED (as a count) when unattached.
    int GetNumLinesInFifo();
    KVAPI_RESULT ReadFrameHeader(int& sequence, uint64_t& time, bool peek);
    /// limit -1: no byte limit.
    KVAPI_RESULT FindFrameHeader(int& sequence, uint64_t& time, int limit);
    /// -1 discards everything received.
    KVAPI_RESULT SkipLines(int lines);

    const MxRxLayout& GetRxLayout() const { return m_Layout; }
    /// Where descriptors may point: the mapped ring and the scratch line.
    KVAPI_RESULT GetRing(uint8_t** start, int* size) const;
    const uint8_t* GetScratch() const { return m_Scratch.get(); }
    bool GetDownscale12gTo3g() const { return m_Downscale12gTo3g; }
    /// The receive configuration's rate class of a standard: 0 SD, 1 HD, 2 3G, 3 6G, 4 12G.
    static int GetSdiRateClass(const MxVidStdPropsSdi& props);
    /// KVAPI_E_INVALID_VIDSTD for invalid properties.
    static KVAPI_RESULT BuildRxLineLayout(const MxVidStdPropsSdi& props, int busWidth, MxRxLayout& layout);

protected:
    KVAPI_RESULT HwIdleToStandby() override;
    KVAPI_RESULT HwStandbyToIdle() override;
    KVAPI_RESULT HwStandbyToRun() override;
    KVAPI_RESULT HwRunToStandby() override;
    KVAPI_RESULT Init() override;
    KVAPI_RESULT OpenSlavePorts() override;
    KVAPI_RESULT OpenFunctionBlocks() override;

private:
    struct ScratchFree
    {
        void operator()(uint8_t* p) const noexcept;
    };

    KVAPI_RESULT CheckFrameHeader(const uint8_t* header, int& sequence, uint64_t& time) const;
    void Describe(MxSdiLineBuf& line, uint8_t* at, bool inRing, int run) const;
    KVAPI_RESULT SlaveMode(int mode);

    std::unique_ptr<KvAf> m_Af;
    KvPalCHSDIRX* m_RxPal = nullptr;  // owned by m_Af's collection
    std::unique_ptr<AsiSdiRxSlavePorts_Bb2> m_SlavePorts;
    MxRxLayout m_Layout;
    std::unique_ptr<uint8_t, ScratchFree> m_Scratch;
    bool m_Downscale12gTo3g = false;
};

} // namespace Kvapi
