// The engine behind a frame buffer: the HD channels of one input port and any number of
// output ports of a classic device, the geometry of the buffer's video standard, the
// checks of every transfer, the frame engines and the ANC caches of single frames.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Channel/Sdi/MatrixRow.h"
#include "IoConfigRecord.h"
#include "KvFrameBuffer.h"
#include "KvFrameBufferInt.h"
#include "KvapiVidStd.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

class AncBuilder;
class AncParser;
class Device;
class HdChannel;
class HdChannelPcie;
class IAncCache;
class SdiMatrixImpl;

// One object answers two callers: applications through KvFrameBuffer and an SDI matrix through
// IMatrixRow. Several row methods just forward to the public or virtual operation, so a change
// there is felt by both. Declaring one overload of a name hides the base's others, hence the using
// lines for ReadRaw and WriteRaw.
class FrameBufImpl : public KvFrameBuffer, public IMatrixRow
{
public:
    /// Line regions of the line checks.
    enum Region { kAllLines = 1, kHancLines = 2, kVancLines = 3, kVideoLines = 4 };
    /// Device type whose input is a USB HD channel.
    static constexpr int kUsbTypeNumber = 786;
    static constexpr int kNoDelay = 999;

    explicit FrameBufImpl(SdiMatrixImpl* matrix = nullptr);
    // Defined out of line because the unique_ptr members point to types that are merely declared
    // above; deleting them needs the complete types.
    ~FrameBufImpl() override;

    using KvFrameBuffer::ReadRaw;
    using KvFrameBuffer::WriteRaw;

    // The public operations (the ANC and audio ones in FrameBufAnc.cpp).
    KVAPI_RESULT WriteAudio(int64_t frame, uint8_t* buffer, int* size, int format,
                            int channelMask, int group) override;
    KVAPI_RESULT SetAudioChannelStatus(int64_t frame, uint8_t* status, int channelMask,
                                       int group) override;
    KVAPI_RESULT AddAncPacket(int64_t frame, AncPacket* packet, int ancArea, int stream) override;
    KVAPI_RESULT DeleteAncArea(int64_t frame, int ancArea, int stream) override;
    KVAPI_RESULT FlushAnc(int64_t frame) override;
    KVAPI_RESULT DeleteAudio(int64_t frame, int group, int deleteMode) override;
    KVAPI_RESULT DeleteAnc(int64_t frame, int did, int sdid, int startLine, int numLines,
                           int ancAreaMask, int stream, int deleteMode) override;
    KVAPI_RESULT ReadAudio(int64_t frame, uint8_t* buffer, int* size, int format,
                           int* channelMask, int group) override;
    KVAPI_RESULT GetAncPackets(int64_t frame, int did, int sdid, AncPacket* packets, int* count,
                               int ancAreaMask, int stream) override;
    KVAPI_RESULT ReadAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat, int startLine,
                         int numLines, int ancArea, bool modeFlag) override;
    KVAPI_RESULT ReadAnc(KvFrameBufTrParsAnc& pars) override;
    KVAPI_RESULT WriteAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                          int startLine, int numLines, int ancArea, bool modeFlag) override;
    KVAPI_RESULT WriteAnc(KvFrameBufTrParsAnc& pars) override;
    KVAPI_RESULT AttachToInput(KvDevice* device, int port) override;
    KVAPI_RESULT AttachToOutput(KvDevice* device, int port, int delay) override;
    KVAPI_RESULT ClearFlags(int mask) override;
    // The input channel's destructor calls this whatever the state, also when it runs in ASI mode
    // with no frame buffer input, so it has to accept an unattached buffer.
    KVAPI_RESULT Detach() override;
    // FrmBufInpChannel::GetStatus takes a successful call with a value of -1 as nothing detected,
    // so success alone does not mean a signal.
    KVAPI_RESULT DetectIoStd(int* value, int* subValue) override;
    KVAPI_RESULT GetBufferInfo(KvFrameBufInfo& info) override;
    KVAPI_RESULT GetCurFrame(int64_t* frame) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetFrameInfo(int64_t frame, KvFrameBufFrameInfo& info) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT ReadRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                         int startLine, int* numLines) override;
    KVAPI_RESULT ReadRaw(KvFrameBufTrParsRaw& pars) override;
    KVAPI_RESULT ReadVideo(int64_t frame, uint8_t* buffer, int* size, int field, int scaling,
                           int dataFormat, int startLine, int* numLines) override;
    KVAPI_RESULT ReadVideo(KvFrameBufTrParsVideo& pars) override;
    // A null switchFrame has to be accepted: the input channel passes null when it sets the mode
    // right after attaching.
    KVAPI_RESULT SetRxMode(int mode, int64_t* switchFrame) override;
    /// The short forms on the implementation itself reach its own start and IO setting.
    KVAPI_RESULT Start(bool start) override { return Start(start, -1, 0, 0, 0); }
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par1,
                             int64_t par2) override;
    // The input channel's worker treats last as the frame still being received and the frames from
    // first to last - 1 as complete: with 10 and 14 it may read 10 to 13. On a failure it asks
    // again after 1 ms.
    KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last) override;
    KVAPI_RESULT WriteRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                          int startLine, int* numLines) override;
    KVAPI_RESULT WriteRaw(KvFrameBufTrParsRaw& pars) override;
    KVAPI_RESULT WriteVideo(int64_t frame, uint8_t* buffer, int* size, int field, int dataFormat,
                            int startLine, int* numLines) override;
    KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo& pars) override;

    // The implementation's own operations. Ports count from 1.
    virtual KVAPI_RESULT AttachInput(Device* device, int port, uint8_t noExclusive);
    virtual KVAPI_RESULT AttachOutput(Device* device, int port, int delay, uint8_t noExclusive);
    /// startFrame -1: every engine at frame 0. Also the start of a matrix row.
    KVAPI_RESULT Start(bool start, int64_t startFrame, int wordA, int wordB,
                       int flagC) override;
    virtual KVAPI_RESULT SetDataCallback(KvFrameBufDataCallback callback, void* context);
    virtual KVAPI_RESULT SetIoConfig(IoConfigRecord* record);
    virtual KVAPI_RESULT SetVideoStandard(const KvVideoStandard* standard, uint8_t force);
    // Returned by value, so a caller holds a snapshot that does not follow a later change. The
    // input channel's worker takes it once after the start and checks its frames against it.
    virtual KvVideoStandard GetVideoStandard() const { return m_VidStd; }
    virtual KVAPI_RESULT ResyncInput();
    virtual KVAPI_RESULT GetMinDelay(int* delay);
    virtual KVAPI_RESULT ResyncOutput(int port);
    virtual KVAPI_RESULT ReadSect(KvFrameBufTrParsSect* pars);
    virtual KVAPI_RESULT WriteSect(KvFrameBufTrParsSect* pars);
    virtual KVAPI_RESULT AcquireDevice(Device* device);
    virtual KVAPI_RESULT LoadAnc(int64_t frame);
    virtual KVAPI_RESULT AllocAncCaches(int count);
    /// The former number of caches.
    virtual int ClearAncCaches();
    virtual KVAPI_RESULT CheckPortVideoStandard(Device* device, int port);
    virtual int GetMatrixPortIndex(Device* device, int port);
    virtual KVAPI_RESULT ResolveStartLine(int* line, int numbering, int region, int fieldMask);
    virtual KVAPI_RESULT ResolveNumLines(int startLine, int* count, int region, int fieldMask);
    virtual KVAPI_RESULT CheckHancLines(int* start, int* count, int numbering, int fieldMask);
    virtual KVAPI_RESULT CheckVancLines(int* start, int* count, int numbering, int fieldMask);
    virtual KVAPI_RESULT CheckVideoLines(int* start, int* count, int numbering, int fieldMask);
    virtual KVAPI_RESULT CheckAllLines(int* start, int* count, int numbering, int fieldMask);

    // A row of an SDI matrix.
    bool HasInput() const override { return InputAttached(); }
    bool HasChannel() const override { return InputAttached() || OutputAttached(); }
    KVAPI_RESULT GetCurrentFrame(int64_t* frame) override { return GetCurFrame(frame); }
    KVAPI_RESULT GetFirstLastFrame(int64_t* first, int64_t* last) override
    {
        return GetFrameRange(first, last);
    }
    KVAPI_RESULT Configure(const IoConfigRecord& record) override;
    KVAPI_RESULT SetVideoStandard(const KvVideoStandard& standard, bool force) override
    {
        // Taking the address selects the pointer overload, which does the work; passing the
        // reference on would call this same method without end.
        return SetVideoStandard(&standard, uint8_t(force ? 1 : 0));
    }
    KVAPI_RESULT Resync() override { return ResyncInput(); }
    KVAPI_RESULT GetMinOutputDelay(int32_t* frames) override;

    bool IsStarted() const { return m_Started; }
    int GetPairIndex() const { return m_PairIndex; }
    // Ownership stays with the buffer, and the pointer is null without an input. The input
    // channel's worker casts it to HdChannelPcie to learn whether it can wait for a frame
    // interrupt.
    HdChannel* GetInput() const { return m_Input.get(); }
    HdChannelPcie* GetFirstOutput() const { return m_FirstOutput; }
    // A reference into the buffer, so it follows later changes of m_Props. The input channel
    // computes its ring from it whenever an SDI receive mode is set, and refuses properties that
    // are not valid.
    const MxFramePropsSdi& GetProps() const { return m_Props; }
    int NumAncCaches() const { return int(m_Caches.size()); }
    int64_t GetLastLoadedFrame() const { return m_LastLoaded; }
    const AncParser* GetParser() const { return m_Parser.get(); }
    const AncBuilder* GetHancBuilder() const { return m_HancBuilder.get(); }
    const AncBuilder* GetVancBuilder() const { return m_VancBuilder.get(); }
    /// The cache the frame's ANC operations use; null when there is none.
    IAncCache* CacheOfFrame(int64_t frame);

private:
    bool InputAttached() const;
    bool OutputAttached() const;
    bool InputIsUsb() const;
    /// Buffer, format and 10-bit network-order capability of a transfer.
    KVAPI_RESULT CheckBufferAndFormat(const uint8_t* buffer, int format, const HdChannel& channel,
                                      bool formatFirst) const;
    KVAPI_RESULT MakeBuilders();
    /// With an input the frame's ANC is loaded, else a cache of another frame is emptied.
    KVAPI_RESULT PrepareOutputCache(IAncCache& cache, int64_t frame);
    KVAPI_RESULT CheckStream(int stream) const;
    KVAPI_RESULT NeedsStartedOutput() const;
    KVAPI_RESULT NeedsStartedInputAndOutput() const;
    void DropOutputs();

    // Not owned, and null by default, so a use has to allow for a buffer without a matrix. It has
    // no initializer here and depends on the constructor to set it.
    SdiMatrixImpl* m_Matrix;
    bool m_Started = false;
    int m_PairIndex = -1;
    // A plain pointer, so the reference is not given back by itself: code that clears or replaces
    // it has to release it.
    Device* m_ChannelDevice = nullptr;  ///< one reference held while set
    // Held by its base type because the input can be something other than a PCIe channel. Members
    // are destroyed in reverse order of declaration, so caches, builders and parser go before the
    // channels, and the outputs before the input.
    std::unique_ptr<HdChannel> m_Input;
    // Owns nothing: output channels belong to the map below, so this must not outlive the entry it
    // points at.
    HdChannelPcie* m_FirstOutput = nullptr;
    std::map<int, std::unique_ptr<HdChannelPcie>> m_Outputs;
    MxFramePropsSdi m_Props;
    KvVideoStandard m_VidStd;
    std::unique_ptr<AncParser> m_Parser;
    std::unique_ptr<AncBuilder> m_HancBuilder;
    std::unique_ptr<AncBuilder> m_VancBuilder;
    int m_PayloadIdMode = 0;
    std::vector<std::unique_ptr<IAncCache>> m_Caches;
    // Starts at -1 because 0 is a real frame number and could not stand for nothing loaded.
    int64_t m_LastLoaded = -1;
};

} // namespace Kvapi
