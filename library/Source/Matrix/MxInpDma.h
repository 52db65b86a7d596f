// The input DMA side of the frame engine: the channels of the port a row receives from,
// the receive mode its rows need, and the transfers that fetch a frame time.
#pragma once

#include <vector>

#include "Matrix/MxAncParser.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxEngineThreads.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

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
    /// The decode graph of a row over the frame's input transfers: raw, video and VBI-line
    /// transforms and decoders, ANC transforms and decoders, audio post-processing.
    KVAPI_RESULT BuildDecodeActions(MxFrameImpl& frame, MxRowConfig& config,
                                    std::vector<std::vector<MxAction*>>& lists) override;
    /// One per link; they outlive single frames.
    std::vector<MxAncParseState>* GetAncParseStates() override { return &m_AncParseStates; }
    /// Fresh, unconfigured states, one per sub-image (by the worker whose list carries the
    /// ANC decoders, before it runs them); each is configured by its first frame.
    void ResetAncParseStates(int numSubImages);
    void OnTransferDone(uint64_t time) override;
    /// Starts the channels and the interrupt, DMA and decode threads; exactly one row may
    /// take the input.
    KVAPI_RESULT Start(int numRows, int numDecodeThreads);
    /// Hands the frame to every decode worker.
    void StartDecode(MxFrameImpl& frame);
    /// Called by each decode worker; the last one posts the decode-done message.
    void OnDecodeDone();
    size_t GetNumDecodeWorkers() const { return m_DecodeThreadList.size(); }
    MxThreadInpInt* GetIntThread() const { return m_pIntThread.get(); }
    bool IsUsb() const;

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
    void StopOwnThreads() override;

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
    std::vector<MxAncParseState> m_AncParseStates = std::vector<MxAncParseState>(4);
    int32_t m_NumDecodeThreads = 1;
    std::atomic<int32_t> m_NumPendingDecodes{0};
    std::unique_ptr<MxThreadInpInt> m_pIntThread;
    std::vector<std::unique_ptr<MxThreadInpDecode>> m_DecodeThreadList;
};

} // namespace Hlm1_0
} // namespace Kvapi
