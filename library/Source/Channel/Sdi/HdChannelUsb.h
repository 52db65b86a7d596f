// The HD channel of a USB device: the driver streams what the port receives into a ring
// shared with the host, and a receive thread cuts that stream into frames kept in eight
// host frame slots, from which every read is answered. Input only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Channel/Sdi/HdChannel.h"
#include "KvStatistic.h"

namespace Kvapi {

class AncCacheUsb;
class IKvuHal;
class IXpEvent;
class IXpThread;
class MxFramePropsSdi;

/// One received frame in the form the device sent it.
struct UsbFrameSlot
{
    UsbFrameSlot();
    ~UsbFrameSlot();

    std::vector<uint8_t> m_Payload;  ///< video or whole-frame payload
    std::vector<uint16_t> m_Hanc;    ///< ANC symbols of every line (HD: Y half, C half)
    std::vector<uint16_t> m_Vanc;    ///< symbols of the vertical-interval lines
    std::atomic<bool> m_Valid{false};
    uint8_t m_Sequence = 0;
    int m_Kind = 0;
    int64_t m_StartTime = 0;
    int64_t m_EndTime = 0;
    std::unique_ptr<AncCacheUsb> m_Cache;
    /// Lines 1..1125: symbols received {HANC Y or SD HANC, HANC C, VANC Y or SD VANC, VANC C}.
    std::vector<std::array<uint32_t, 4>> m_LineCounts;
    /// The matrix channel's raw ANC words {HANC Y, HANC C, VANC Y, VANC C} (SD: the Y
    /// arrays), and for lines 0..1125 the end of each line's words in each array.
    std::array<std::vector<uint16_t>, 4> m_RawAnc;
    std::vector<std::array<uint32_t, 4>> m_RawPos;
    /// Held by the receive thread while it fills the slot and by readers while they copy,
    /// so a reader sees a whole frame or none.
    mutable std::mutex m_Lock;
};

class HdChannelUsb : public HdChannel
{
public:
    static constexpr int kNumSlots = 8;
    static constexpr int kCategoryUsb = 1;
    /// Ring size setting in MiB.
    static constexpr int kRingMiB = 24;
    static constexpr int kFrameWaitMs = 100;
    static constexpr int kModeWaitMs = 1000;

    using DataCallback = void (*)(const uint8_t* chunk, int length, void* context);

    explicit HdChannelUsb(const MxFramePropsSdi& props);
    ~HdChannelUsb() override;

    KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) override;
    KVAPI_RESULT WriteAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) override;
    KVAPI_RESULT Attach(Device* device, int port, int bufferIndex, int outputDelay,
                        uint8_t noExclusive) override;
    KVAPI_RESULT ClearFlags(int mask) override;
    KVAPI_RESULT Prepare(Device* device, int port, int bufferIndex, int outputDelay,
                         uint8_t noExclusive) override;
    KVAPI_RESULT DetectVidStd(KvVideoStandard* standard) override;
    int GetNumFrames() override { return kNumSlots; }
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
    KVAPI_RESULT Start(int64_t frame, uint8_t ringMode, uint8_t flag, int valueA, int valueB,
                       int valueC, uint8_t flagC) override;
    KVAPI_RESULT SetNextFrame(int64_t slot) override;
    KVAPI_RESULT Stop() override;
    KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last) override;
    KVAPI_RESULT WaitFrame(int64_t* slot, int64_t* time1, int64_t* time2, int64_t* lastSeen,
                           int* value) override;
    KVAPI_RESULT WriteByMode(KvFrameBufTrParsSect& pars, int callerWord) override;
    KVAPI_RESULT WriteLines(KvFrameBufTrParsRaw& pars, int callerWord) override;
    KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo& pars, int callerWord) override;
    virtual KVAPI_RESULT SetDataCallback(DataCallback callback, void* context);

    /// The ANC cache of the frame's slot; null for a negative frame or while stopped.
    AncCacheUsb* GetAncCache(int64_t frame);
    /// True when the frame's slot holds a received frame of a kind that carries ANC.
    bool HasAncData(int64_t frame) const;
    /// The stream sync errors as KVAPI_STAT_SYNTAX_ERR_CNT, the ring overflows as
    /// KVAPI_STAT_OVERFLOW_ERR_CNT.
    KVAPI_RESULT GetStatistic(int id, int64_t* value) const;
    const MxFramePropsSdi& GetProps() const { return m_Props; }
    bool IsStarted() const { return m_Started; }

    /// Receive thread body.
    static void ReceiveThread(void* channel);
    /// 54 MHz ticks per frame of the properties' rate (the matrix channel's smoothing).
    int64_t GetFramePeriod() const { return m_FramePeriod; }

    /// Consumes one chunk of the stream; false on a parse error. The receive thread's
    /// path, open to the fuzz target, which drives a stopped channel after PrepareSlots.
    bool ParseChunk(const uint8_t* data, uint32_t length);
    KVAPI_RESULT PrepareSlots(int64_t frame);
    /// Slot 0..7 while started (or prepared); null otherwise.
    const UsbFrameSlot* GetSlot(int index) const
    {
        return index >= 0 && index < kNumSlots ? m_Slots[size_t(index)].get() : nullptr;
    }

protected:
    /// The matrix variant: smoothed time stamps, raw ANC words, slots always directed.
    HdChannelUsb(const MxFramePropsSdi& props, bool matrix);
    /// A read of the slot kind the variant does not offer; called under the slot's lock.
    virtual KVAPI_RESULT CheckReadKind(bool lines, int kind, int format) const;
    KVAPI_RESULT LockValidSlot(int64_t frame, std::unique_lock<std::mutex>& hold, UsbFrameSlot** slot);

    const bool m_Matrix;
    std::vector<int> m_VbiIndex;  ///< by line: vertical-interval lines before it

private:
    enum class ParseState { Search, Confirm, Expect, Header, Raw, RawEnd, Lines, LinesEnd };

    IKvuHal* Usb() const;
    void ReceiveLoop();
    bool WaitStop(int ms);
    void ApplyMode(bool tellDevice);
    int DeviceCode(int mode) const;
    void ClearSlotTable();
    uint8_t* Ring(size_t offset) const;
    std::atomic_ref<uint32_t> RingWord(size_t offset) const;

    // Parser.
    void ResetParser();
    bool ParseWord(uint32_t word);
    bool BeginFrame(uint32_t header);
    bool LineSymbol(uint16_t symbol);
    bool EndLineHeader(uint16_t header);
    void EndLine();
    bool StoreSdAnc(bool vanc);
    void FrameDone();
    int VideoStep() const;
    int VideoLineBytes() const;
    bool LineCarriesVideo(int line, int* row) const;
    UsbFrameSlot& Current() { return *m_Slots[size_t(m_CurrentSlot)]; }
    const UsbFrameSlot& Current() const { return *m_Slots[size_t(m_CurrentSlot)]; }

    std::atomic<DataCallback> m_Callback{nullptr};
    std::atomic<void*> m_CallbackContext{nullptr};
    const MxFramePropsSdi& m_Props;
    std::mutex m_Lock;  ///< Start, Stop and SetRxMode
    std::atomic<bool> m_Started{false};

    struct RingFree
    {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, RingFree> m_Ring;
    uint32_t m_NumRingSlots = 0;
    uint32_t m_RingSlotSize = 0;
    size_t m_RingBytes = 0;

    std::atomic<int> m_AppliedMode{0x10003};
    std::atomic<int> m_RequestedMode{0x10003};
    std::atomic<int64_t> m_SwitchFrame{-1};
    std::unique_ptr<IXpEvent> m_ModeEvent;
    std::atomic<uint32_t> m_OverflowCount{0};
    std::atomic<uint32_t> m_SyncErrorCount{0};
    std::atomic<bool> m_Overflow{false}, m_OverflowLatched{false};
    std::atomic<bool> m_SyncError{false}, m_SyncErrorLatched{false};
    std::unique_ptr<IXpThread> m_Thread;
    std::unique_ptr<IXpEvent> m_StopEvent;
    std::unique_ptr<IXpEvent> m_FrameEvent;
    std::atomic<int64_t> m_FrameCounter{0};
    std::atomic<bool> m_ResyncRequest{false};
    int m_CurrentSlot = 0;
    bool m_RingMode = false;
    std::atomic<int> m_NextSlot{0};
    std::atomic<int> m_CompletedSlot{0};
    int m_LastSequence = -1;
    int64_t m_FrameAtLastHeader = 0;
    int m_DeviceCode = 3;
    int m_DeviceSequence = 0;
    std::array<std::unique_ptr<UsbFrameSlot>, kNumSlots> m_Slots;

    // Stream parser state.
    ParseState m_State = ParseState::Search;
    uint32_t m_Skipped = 0;
    uint8_t m_Carry[4] = {};
    uint32_t m_CarryBytes = 0;
    int m_Section = 0;
    int m_Line = 1;
    uint64_t m_Reservoir = 0;
    int m_ReservoirBits = 0;
    std::vector<uint16_t> m_Symbols;
    int m_SymbolCount = 0;
    uint32_t m_BytesExpected = 0;
    uint32_t m_BytesReceived = 0;
    uint32_t m_VideoOffset = 0;  ///< payload byte of the line being copied
    uint32_t m_VideoEnd = 0;
    std::unique_lock<std::mutex> m_SlotHold;
    // Matrix variant.
    bool MxLineSymbol(uint16_t symbol);
    bool MxStore(int array, uint16_t symbol);
    void MxEndLine();
    int m_MxState = 0;
    bool m_Discontinuity = false;
    int64_t m_LastEndTime = 0;
    int64_t m_FramePeriod = 0;  ///< the current slot, while parsing
};

} // namespace Kvapi
