// The transmit path of one memoryless output row: the port's "AF_ASISDITX" blocks (framer,
// protocol, PHY, the optional quad-link master switch and a quad-link port's demultiplexer),
// its "AF_DMA" transmit ring and burst FIFO, and the transmitters of its slave ports. Frames
// go into the ring as a header padded to the DMA unit followed by the coded lines, which the
// conversion workers write in place.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/SecNsTime.h"
#include "Matrix/MxChannelMemless.h"

namespace Kvapi {

class AsiSdiTxSlavePorts_Bb2;
class KvAf;
class KvPalBURSTFIFO_Tx;
class KvPalCDMAC_Tx;
class KvProxySDIDMX12G;
class KvProxySDITXF;
class KvProxySDITXP;
class KvProxySDITXPHY;
class KvProxySWITCH;

/// How a standard's frames lie in the transmit ring.
struct MxTxLayout
{
    int32_t m_HdrBytes = 0;  ///< the frame header padded to the unit
    int32_t m_Unit = 0;      ///< DMA unit in bytes
    int32_t m_Lines = 0;     ///< lines of the coded frame
    MxSdiLineLayout m_Line;
};
static_assert(sizeof(MxTxLayout) == 17 * 4);

/// One status answer of the formatter.
struct MxTxFrameStatus
{
    uint16_t m_Counter = 0;
    uint32_t m_Word = 0;
    bool m_Flag = false;
    int64_t m_FrameNo = 0;
    SecNsTime m_Time;
    bool m_Flag2 = false;
};

class MxChannelMemlessTx : public MxChannelMemless
{
public:
    /// The one line that wraps around the ring's end is prepared here.
    static constexpr int kScratchBytes = 16384;
    static constexpr int kAfAsiSdiTx = 3;
    static constexpr int kAfDma = 7;
    static constexpr int kInitRingBytes = 8 << 20;

    MxChannelMemlessTx();
    ~MxChannelMemlessTx() override;

    KVAPI_RESULT Attach(const MxPortData& port) override;
    KVAPI_RESULT Detach() override;
    const MxSdiLineLayout* GetLineLayout() const override { return &m_Layout.m_Line; }
    /// Lines at the write offset, bounded by the free space.
    KVAPI_RESULT GetLines(int maxLines, MxSdiLineBuf* lines, int& count) override;
    /// Lines at the write offset, bounded by the whole FIFO.
    KVAPI_RESULT GetFrameLines(int maxLines, MxSdiLineBuf* lines) override;
    bool IsAttached() const override { return m_Af != nullptr; }
    int GetNumLines() const override { return m_Layout.m_Lines; }
    KVAPI_RESULT SetIoConfig(IoConfigRecord& record) override;
    KVAPI_RESULT SetVidStd(const MxVidStdPropsSdi& props, int frames) override;

    KVAPI_RESULT GetLinesAtOffset(int offset, int maxLines, MxSdiLineBuf* lines, int& count, bool wholeFifo);
    /// The lines of the frame d frames after the one whose header is at offset.
    KVAPI_RESULT GetFrameLinesAt(int offset, int d, int maxLines, MxSdiLineBuf* lines);
    /// Queues count described lines; a scratch line is copied to the ring in two pieces.
    KVAPI_RESULT CommitLines(int count, const MxSdiLineBuf* lines, bool checkSpace);
    KVAPI_RESULT WriteFrameHeader(int64_t frame);
    KVAPI_RESULT StartFrame(int64_t frame, int& offset);
    int GetNumLinesFree();
    int GetFifoLines(int& queued);
    /// value bounds the formatter's wait (the output stage passes 40).
    KVAPI_RESULT GetFrameStatus(MxTxFrameStatus& status, int value);
    int GetPhyStatusFlag();

    const MxTxLayout& GetTxLayout() const { return m_Layout; }
    const uint8_t* GetFrameHeader() const { return m_FrameHeader.get(); }
    const uint8_t* GetScratch() const { return m_Scratch.get(); }
    bool HasQuadLinkDemux() const { return m_QuadLinkDemux != nullptr; }
    bool HasQlMasterSwitch() const { return m_QlMasterSwitch != nullptr; }
    /// The ring start and size; KVAPI_E_NOT_INITIALIZED without ring.
    KVAPI_RESULT GetRing(uint8_t** start, int* size) const;

    /// 0 SD, 1 HD, 2 3G and others, 3 6G, 4 12G; a quad-link 2160-line standard 3 or 4.
    static int GetTxRateCode(const MxVidStdPropsSdi& props);
    /// KVAPI_E_INVALID_VIDSTD for invalid properties.
    static KVAPI_RESULT BuildTxLineLayout(const MxVidStdPropsSdi& props, int busWidth, MxTxLayout& layout);

protected:
    KVAPI_RESULT HwIdleToStandby() override;
    KVAPI_RESULT HwStandbyToIdle() override;
    KVAPI_RESULT HwStandbyToRun() override;
    KVAPI_RESULT HwRunToStandby() override;
    KVAPI_RESULT Init() override;
    KVAPI_RESULT OpenSlavePorts() override;
    KVAPI_RESULT OpenFunctionBlocks() override;

private:
    struct QuadLinkDemux
    {
        KvProxySWITCH* m_In = nullptr;
        KvProxySDIDMX12G* m_Demux = nullptr;
        KvProxySWITCH* m_Out = nullptr;
        int32_t m_Active = 0;
    };
    struct AlignedFreeDeleter
    {
        void operator()(uint8_t* p) const noexcept;
    };

    /// Every block up to the PHY in the standby or run position.
    KVAPI_RESULT BlocksUp();
    KVAPI_RESULT DemuxUp(bool reversed);
    KVAPI_RESULT DemuxDown();
    KVAPI_RESULT SlaveMode(int mode);
    KVAPI_RESULT PreFillWait();
    void Describe(MxSdiLineBuf& line, uint8_t* at, bool inRing, int run) const;

    std::unique_ptr<KvAf> m_Af;
    std::unique_ptr<KvAf> m_DmaAf;
    // Owned by the application functions' collections.
    KvPalCDMAC_Tx* m_TxDma = nullptr;
    KvPalBURSTFIFO_Tx* m_BurstFifo = nullptr;
    KvProxySDITXF* m_TxFmt = nullptr;
    KvProxySWITCH* m_QlMasterSwitch = nullptr;
    KvProxySDITXP* m_TxProt = nullptr;
    KvProxySDITXPHY* m_TxPhy = nullptr;
    std::unique_ptr<QuadLinkDemux> m_QuadLinkDemux;
    std::unique_ptr<AsiSdiTxSlavePorts_Bb2> m_SlavePorts;
    MxTxLayout m_Layout;
    std::unique_ptr<uint8_t, AlignedFreeDeleter> m_FrameHeader;
    std::unique_ptr<uint8_t, AlignedFreeDeleter> m_Scratch;
};

} // namespace Kvapi
