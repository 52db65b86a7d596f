// The input DMA side of the frame engine: the channels of the port a row receives from,
// the receive mode its rows need, and the transfers that fetch a frame time.
#pragma once

#include <vector>

#include "Matrix/MxDmaProcess.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

class MxAncParseState;

namespace Hlm1_0 {

class MxPreProcess : public MxDmaProcess, public IMxInputSide
{
public:
    MxPreProcess();
    ~MxPreProcess() override;

    /// The geometry of one link of the row's standard.
    MxFramePropsSdi* GetFrameProps() { return &m_FrameProps; }
    bool HasPorts(const MxPortData& port) const { return m_PortData.Equals(port); }
    /// Checks the row and sets the first channel's receive mode for it.
    KVAPI_RESULT CheckRowConfig(const KvMxRowConfig& config);
    KVAPI_RESULT PrepareVidStd() override;
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl& frame, const std::vector<MxRowConfig*>& configs,
                                     std::vector<MxAction*>& actions, bool wholeFrame) override;
    int32_t GetNumDecodeThreads() const override { return m_NumDecodeThreads; }
    /// The decode graph is not built yet: KVAPI_E_NOT_IMPLEMENTED, nothing added.
    KVAPI_RESULT BuildDecodeActions(MxFrameImpl& frame, MxRowConfig& config,
                                    std::vector<std::vector<MxAction*>>& lists) override;
    std::vector<MxAncParseState>* GetAncParseStates() override { return nullptr; }
    void OnTransferDone(uint64_t time) override;

    static constexpr int kRxRaw = 0x10002;
    static constexpr int kRxVideoAnc = 0x10003;
    static constexpr int kRxVideo8Anc = 0x10004;
    static constexpr int kRxVideo = 0x10007;
    static constexpr int kRxVideo8 = 0x10008;

private:
    std::unique_ptr<HdChannel> MakeChannel(Device& device) override;
    MxDmaData* SelectDmaData(MxFrameImpl& frame) override { return frame.m_pInputDma; }
    void OnAttaching() override;
    KVAPI_RESULT OnPortsPrepared() override;
    void SetRxMode(int mode);
    bool IsUsb() const;

    struct Needs
    {
        bool m_Any = false, m_Hanc = false, m_Vanc = false, m_Line21 = false, m_Video = false, m_Raw = false;
        KvMxVideoConfig m_VideoConfig;
        KvMxRawSdiConfig m_RawConfig;
    };
    Needs MergeRows(const MxVidStdPropsSdi& props, const std::vector<MxRowConfig*>& configs) const;
    KVAPI_RESULT AddRawTransfers(const MxVidStdPropsSdi& props, const KvMxRawSdiConfig& raw,
                                 std::vector<MxAction*>& actions) const;
    KVAPI_RESULT AddVideoTransfers(const MxVidStdPropsSdi& props, const Needs& needs, bool whole,
                                   std::vector<MxAction*>& actions) const;
    KVAPI_RESULT Add4LinkTransfers(const MxVidStdPropsSdi& props, const Needs& needs, bool whole,
                                   std::vector<MxAction*>& actions) const;

    MxFramePropsSdi m_FrameProps;
    int32_t m_NumDecodeThreads = 1;
    std::atomic<int32_t> m_NumPendingDecodes{0};
};

} // namespace Hlm1_0
} // namespace Kvapi
