// The frame engine's DMA sides: the channels of one matrix port (one per physical port
// or link), the port description, the transfer records of every frame and the DMA
// threads that run them. The output side feeds a port's frame memory; the input side
// (MxInpDma.h) fetches from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "KvMxRowConfig.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"
#include "Matrix/MxFrameImpl.h"
#include "Matrix/MxPortData.h"
#include "Matrix/MxProfile.h"

namespace Kvapi {

class Device;
class HdChannel;
class KvFrameBufTrPars;
class MxRowConfig;
class MxVidStdPropsSdi;

namespace Hlm1_0 {

class MxActionDma;
class MxThreadDma;
class MxThreadOutpEncode;
class MxThreadOutpInt;

/// A record of the control thread's queue; each sender fills the fields its type names.
struct MxControlMsg
{
    enum Type : int32_t {
        kInputFrame = 0, kInputNoSignal = 1, kInputWrongVidStd = 2, kInpDmaDone = 3,
        kDecodeDone = 4, kCallbackDone = 5, kEncodeDone = 6, kOutpDmaDone = 7,
        kOutputFrame = 8, kStop = 9,
    };
    int32_t m_Type = -1;
    int32_t m_Index = -1;
    int64_t m_Frame = -1;
    int64_t m_Time = 0;
    int64_t m_Advanced = 0;
    int32_t m_BufIndex = -1;
    /// Which half of a level-B frame the interrupt marks: 1 the first, else the second.
    int32_t m_Field = 0;
    bool m_InSync = true;
    int64_t m_Extra = 0;
};

/// What the sides and their threads need of the process.
class IMxEngine
{
public:
    virtual ~IMxEngine() = default;
    virtual void PostControlMessage(const MxControlMsg& message) = 0;
    virtual const KvMxProcessOptions& GetProcessOptions() const = 0;
};

bool IsVidStd4Link(int code);

class MxDmaProcess
{
public:
    explicit MxDmaProcess(bool input);
    virtual ~MxDmaProcess();
    MxDmaProcess(const MxDmaProcess&) = delete;
    MxDmaProcess& operator=(const MxDmaProcess&) = delete;

    /// Called by each DMA thread when its part of a frame is done.
    virtual void OnTransferDone(uint64_t time) = 0;

    void SetProcess(IMxEngine* process, int index);
    /// One channel per physical port; all of them removed again on a failure.
    KVAPI_RESULT AttachPorts(const MxPortData& port, int matrixPortIndex);
    KVAPI_RESULT SetVidStd(const KvVideoStandard& standard);
    /// Reads the standard from the first port when none is set, else sets every port's IO
    /// standard for it.
    virtual KVAPI_RESULT PrepareVidStd();
    KvVideoStandard GetVidStd() const { return m_PortData.m_VidStd; }
    int GetLinkStd() const { return m_PortData.m_LinkStd; }
    /// -1 without port entries.
    int GetMaxPortValue() const;
    int GetNumFrameBufs() const;
    KVAPI_RESULT ReadRefClock(uint64_t& count) const;
    void GetRefClkFreq(int64_t& frequency) const;
    /// Points this side's transfers of the frame at the device buffer and wakes the DMA
    /// threads.
    KVAPI_RESULT StartTransfer(int bufIndex, MxFrameImpl& frame);
    KVAPI_RESULT SetNextFrame(int bufIndex);
    KVAPI_RESULT StopThreads();
    KVAPI_RESULT Reset();
    /// The 0-based position of the port among the device's MATRIX2 ports, -1 when the port
    /// has none.
    static int GetMatrixPortIndex(const Device& device, int port);

    int GetIndex() const { return m_Index; }
    size_t GetNumChannels() const { return m_Channels.size(); }
    HdChannel* GetChannel(size_t i) const { return i < m_Channels.size() ? m_Channels[i].get() : nullptr; }
    const MxPortData& GetPortData() const { return m_PortData; }
    size_t GetNumDmaThreads() const { return m_DmaThreadList.size(); }
    const std::vector<MxProfile>& GetDmaProfiles() const { return m_DmaProfiles; }

protected:
    KVAPI_RESULT AttachPort(Device& device, int port, int matrixPortIndex);
    /// The side's DMA data of the frame.
    virtual MxDmaData* SelectDmaData(MxFrameImpl& frame) = 0;
    /// True for the thread whose report completes the frame.
    bool CompleteTransfer();
    /// Makes one DMA thread per channel, each recording into its profile.
    void CreateDmaThreads();
    KVAPI_RESULT StartDmaThreads(const KvMxThreadSettings& settings);

    /// Sizes the record through the first channel, makes and prepares the buffer for it,
    /// and wraps both into a DMA action for the link; null on a failure.
    MxActionDma* MakeVideoDma(const MxVidStdPropsSdi& props, int field, int link, int firstLine,
                              int numLines, int dataFormat, int scaling, int stride, int mode) const;
    MxActionDma* MakeAncDma(const MxFramePropsSdi& props, int area, int link, int firstLine,
                            int numLines, int dataFormat, int ancMode, bool usb) const;
    MxActionDma* MakeRawDma(const MxVidStdPropsSdi& props, int link, int rawMode, int stride,
                            int dataFormat, int firstLine, int numLines) const;
    /// The VANC line runs before and after the active video of each field, then the HANC
    /// of every line, for one link.
    KVAPI_RESULT AddAncTransfers(const MxFramePropsSdi& props, int link, bool usb, std::vector<MxAction*>& actions) const;

    const bool m_IsInput;
    IMxEngine* m_pProcess = nullptr;
    int m_Index = -1;
    std::vector<std::unique_ptr<HdChannel>> m_Channels;
    MxPortData m_PortData;
    std::atomic<int32_t> m_NumPendingTransfers{0};
    std::vector<std::unique_ptr<MxThreadDma>> m_DmaThreadList;
    std::vector<MxProfile> m_DmaProfiles;

private:
    virtual std::unique_ptr<HdChannel> MakeChannel(Device& device) = 0;
    virtual void OnAttaching() {}
    virtual KVAPI_RESULT OnPortsPrepared() { return KVAPI_OK; }
    virtual void StopOwnThreads() {}
};

/// One output port of a row.
class MxOutpDma : public MxDmaProcess, public IMxOutputSide
{
public:
    MxOutpDma();
    ~MxOutpDma() override;

    void SetOutputIndex(int index) { m_OutputIndex = index; }
    int GetOutputIndex() const { return m_OutputIndex; }
    void SetReference(bool reference) { m_IsReference = reference; }
    bool IsReference() const { return m_IsReference; }

    KVAPI_RESULT CheckRowConfig(const KvMxRowConfig& config) const;
    /// Leaves black video and empty ANC in a device buffer of every channel.
    KVAPI_RESULT InitEmptyFrameBuffer(int bufIndex);
    /// Starts the channels on the buffer and the threads; a payload-identifier list of
    /// another length than the channels' is replaced by the computed one.
    KVAPI_RESULT Start(int bufIndex, std::vector<std::pair<uint32_t, uint32_t>>& payloadIds, bool flag);
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl& frame, MxRowConfig& config, std::vector<MxAction*>& actions,
                                     bool wholeFrame, std::vector<MxAction*> inputActions) override;
    void OnTransferDone(uint64_t time) override;
    MxThreadOutpInt* GetIntThread() const { return m_pIntThread.get(); }

private:
    std::unique_ptr<HdChannel> MakeChannel(Device& device) override;
    MxDmaData* SelectDmaData(MxFrameImpl& frame) override;
    void StopOwnThreads() override;
    KVAPI_RESULT InitEmptyChannel(HdChannel& channel, int bufIndex, const MxFramePropsSdi& props);

    KVAPI_RESULT AddVideoTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool whole,
                                   const std::vector<MxAction*>& inputs, std::vector<MxAction*>& actions) const;
    KVAPI_RESULT AddVbiTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config,
                                 std::vector<MxAction*>& actions) const;
    KVAPI_RESULT AddRawTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool whole,
                                 std::vector<MxAction*>& actions) const;
    KVAPI_RESULT Add4LinkTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool whole,
                                   const std::vector<MxAction*>& inputs, std::vector<MxAction*>& actions) const;
    /// A piece outside the configured range: as the matching input transfer has it, else
    /// 8-bit.
    KVAPI_RESULT AddFillPiece(const MxVidStdPropsSdi& props, int field, int link, int first, int last,
                              const std::vector<MxAction*>& inputs, std::vector<MxAction*>& actions) const;

    int m_OutputIndex = 0;
    bool m_IsReference = false;
    std::unique_ptr<MxThreadOutpInt> m_pIntThread;
};

/// An output row's encode stage: its workers prepare a frame before the output DMA.
class MxOutpEncode : public IMxOutputEncode
{
public:
    MxOutpEncode();
    ~MxOutpEncode() override;
    MxOutpEncode(const MxOutpEncode&) = delete;
    MxOutpEncode& operator=(const MxOutpEncode&) = delete;

    void Init();
    void SetProcess(IMxEngine* process, int index);
    /// Makes and starts n workers with the process's worker settings; workers already
    /// made stay for StopThreads when one fails.
    KVAPI_RESULT StartThreads(int numThreads);
    /// Hands the frame to every worker.
    void StartEncode(MxFrameImpl& frame);
    /// Called by each worker when done; the last one posts the stage's message.
    void OnEncodeDone();
    KVAPI_RESULT StopThreads();
    /// Does nothing.
    KVAPI_RESULT Reset() { return KVAPI_E_NOT_IMPLEMENTED; }
    int32_t GetNumThreads() const override { return m_NumThreads; }
    /// One per link; they outlive single frames.
    std::vector<MxAncBuildState>* GetAncBuildStates() override { return m_pBuildStates.get(); }
    /// One state per sub-image of the standard, each configured for its link (by the
    /// worker whose list carries the ANC encoders, before it runs them).
    void RebuildAncBuildStates(const MxVidStdPropsSdi& props, const MxRowConfig* config);
    int GetIndex() const { return m_Index; }
    size_t GetNumRunning() const { return m_EncodeThreadList.size(); }

private:
    IMxEngine* m_pProcess = nullptr;
    int m_Index = -1;
    int32_t m_NumThreads = 0;
    std::atomic<int32_t> m_NumPendingEncodes{0};
    std::vector<std::unique_ptr<MxThreadOutpEncode>> m_EncodeThreadList;
    std::unique_ptr<std::vector<MxAncBuildState>> m_pBuildStates;
};

/// Workers for a row's standard: four-link standards use the CPUs of the worker settings
/// (at most 8; 3 when none are listed), 1080p50/59.94/60 at most 2 (2 when none), others 1.
int MxChooseNumWorkers(const KvMxThreadSettings& settings, int vidStd);

/// The audio channel settings of a row against n channels: indices once each within
/// 0..n-1, modes and formats, and groups of four all in mode 1 or none.
bool MxAudioChannelsValid(const KvMxAudioConfig& audio, int numChannels);
/// -1 or a power of two within 1..max.
bool MxIsAlignment(int value, int max);

} // namespace Hlm1_0
} // namespace Kvapi
