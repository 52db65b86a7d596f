// The HD channel of cards whose frame memory lies on the card: every operation is a
// frame-buffer request of the card's HAL, which moves data by DMA between that memory and
// the caller's buffer.
#pragma once

#include "Channel/Sdi/HdChannel.h"

namespace Kvapi {

// Declared only, which pointers, references and even the by-value returns of the static functions
// below allow. Code that calls those functions needs the full definition of DmaTransferDesc.
class IKvaHal;
struct DmaTransferDesc;

// The declarations share one shape: a static function describes the move, CheckTransfer looks at
// attachment and direction, and QuerySize or Transfer takes the finished descriptor.
class HdChannelPcie : public HdChannel
{
public:
    /// Largest transfer of one call.
    static constexpr int kMaxTransferBytes = 16 * 1024 * 1024;
    /// The frame-interrupt and current-frame waits of the driver.
    static constexpr int kFrameWaitMs = 100;

    explicit HdChannelPcie(bool output);
    ~HdChannelPcie() override;

    // The request each kind of transfer hands to the HAL.
    static DmaTransferDesc AncRequest(const KvFrameBufTrParsAnc2& pars, int callerWord);
    // Static, like its neighbours, so it sees nothing of the channel: whatever goes into the
    // descriptor has to come from pars, callerWord or constants.
    static DmaTransferDesc VideoRequest(const KvFrameBufTrParsVideo& pars, int callerWord);
    static DmaTransferDesc LinesRequest(const KvFrameBufTrParsRaw& pars, int callerWord);
    static DmaTransferDesc ByModeRequest(const KvFrameBufTrParsSect& pars, int callerWord);

    // Here and in the other transfers pars is a non-const reference, so a caller must be ready to
    // find its fields changed after the call.
    KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) override;
    KVAPI_RESULT WriteAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) override;
    KVAPI_RESULT Attach(Device* device, int port, int bufferIndex, int outputDelay,
                        uint8_t noExclusive) override;
    KVAPI_RESULT ClearFlags(int mask) override;
    KVAPI_RESULT Prepare(Device* device, int port, int bufferIndex, int outputDelay,
                         uint8_t noExclusive) override;
    KVAPI_RESULT DetectVidStd(KvVideoStandard* standard) override;
    int GetNumFrames() override;
    KVAPI_RESULT GetCurFrame(int64_t* frame) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetFrameInfo(int64_t frame, int* notReady, int* rxMode, int64_t* time1,
                              int64_t* time2) override;
    KVAPI_RESULT GetPortStatus(HdPortStatus* status) override;
    KVAPI_RESULT GetVideoSize(KvFrameBufTrParsVideo& pars, int* size) override;
    KVAPI_RESULT GetAncAreaSize(KvFrameBufTrParsAnc2& pars, int* size) override;
    KVAPI_RESULT GetLinesSize(KvFrameBufTrParsRaw& pars, int* size) override;
    KVAPI_RESULT ReadLines(KvFrameBufTrParsRaw& pars, int callerWord) override;
    KVAPI_RESULT ReadByMode(KvFrameBufTrParsSect& pars, int callerWord) override;
    KVAPI_RESULT ReadVideo(KvFrameBufTrParsVideo& pars, int callerWord) override;
    KVAPI_RESULT Resync() override;
    KVAPI_RESULT SetPortMapping() override;
    KVAPI_RESULT SetIoConfig(IoConfigRecord& record) override;
    KVAPI_RESULT SetRxMode(int mode, int64_t* switchFrame) override;
    KVAPI_RESULT Start(int64_t frame, uint8_t flagA, uint8_t flagB, int valueA, int valueB,
                       int valueC, uint8_t flagC) override;
    KVAPI_RESULT SetNextFrame(int64_t frame) override;
    KVAPI_RESULT Stop() override;
    KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last) override;
    KVAPI_RESULT WaitFrame(int64_t* frame, int64_t* time1, int64_t* time2, int64_t* lastSeen,
                           int* value) override;
    KVAPI_RESULT WriteByMode(KvFrameBufTrParsSect& pars, int callerWord) override;
    KVAPI_RESULT WriteLines(KvFrameBufTrParsRaw& pars, int callerWord) override;
    KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo& pars, int callerWord) override;

    int GetBufferIndex() const { return m_BufferIndex; }
    int GetOutputDelay() const { return m_OutputDelay; }
    int GetRxMode() const { return m_RxMode; }

private:
    // Handed to Transfer to choose how the caller's buffer size is treated; ANC writes have a rule
    // of their own.
    enum class SizeRule { Anc, AncWrite, ByMode, Plain };
    IKvaHal* Kva() const;
    /// Attachment and direction checks shared by every transfer.
    KVAPI_RESULT CheckTransfer(bool write) const;
    KVAPI_RESULT QuerySize(const DmaTransferDesc& request, int* size) const;
    // One method for both directions, told apart by write, so a change here reaches reads and
    // writes alike. bufSize is a reference, which lets a size go back to the caller.
    KVAPI_RESULT Transfer(bool write, const DmaTransferDesc& request, uint8_t* buffer,
                          int32_t& bufSize, SizeRule rule);

    // Stays -1, and GetBufferIndex returns -1, until some method stores an index.
    int m_BufferIndex = -1;
    int m_OutputDelay = -1;
    // HdChannelUsb reads this same mode number as 0x10000 plus kind 3, which there means ANC data
    // with 10-bit video.
    int m_RxMode = 0x10003;
};

} // namespace Kvapi
