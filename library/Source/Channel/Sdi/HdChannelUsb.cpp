/*
 * Receives SDI frames over USB into eight frame slots in host memory. Start shares a ring with the
 * driver and launches a thread, whose loop takes filled ring entries in order and gives each to
 * the data callback or, without one, to the stream parser. The parser turns words into headers,
 * line sections and video in the current slot; FrameDone then publishes the slot, advances the
 * frame counter and wakes waiting callers. Attach has to precede Start. m_Lock orders Start, Stop
 * and mode requests, while each slot's own lock keeps readers off a slot being written.
 */
#include "Channel/Sdi/HdChannelUsb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "Channel/Sdi/IAncCache.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvuHal.h"
#include "VidStd/MxFramePropsSdi.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Wire/UsbHdRing.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

constexpr uint8_t kUsbHdChannelHalFlag = 0;
constexpr int kUsbHdThreadPriority = 4;
constexpr size_t kUsbHdPageBytes = 4096;
// Line count of a full 1080-line HD raster, blanking included. Per-line tables get one entry more,
// because lines are numbered from 1.
constexpr int kUsbHdMaxLines = 1125;

// Frames of these kinds arrive line by line with ANC sections: kind 1 without video, kinds 3 to 6
// with it. The other known kinds are one raw block.
bool UsbHdIsAncKind(int kind)
{
    return kind == 1 || (kind >= 3 && kind <= 6);
}

bool UsbHdIsKnownKind(int kind)
{
    return (kind >= 1 && kind <= 10) || kind == 15;
}

// Copies the bytes, so p may have any alignment; the result takes the host's byte order.
uint32_t UsbHdLe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// Defaulted here because deleting m_Cache needs its complete type, which this source file has.
UsbFrameSlot::UsbFrameSlot() = default;
UsbFrameSlot::~UsbFrameSlot() = default;

// The ring comes from AlignedAlloc, so it has to go back through AlignedFree and not through
// delete.
void HdChannelUsb::RingFree::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

HdChannelUsb::HdChannelUsb(const MxFramePropsSdi& props) : HdChannelUsb(props, false) {}

// The matrix form differs throughout: it has no ANC cache and no ring mode, keeps ANC words as
// received and smooths its end times. The base gets false because this channel only receives.
HdChannelUsb::HdChannelUsb(const MxFramePropsSdi& props, bool matrix)
    : HdChannel(false), m_Matrix(matrix), m_Props(props)
{
    m_FrameEvent = Xp::Instance().CreateEvent();
    m_ModeEvent = Xp::Instance().CreateEvent();
    if (m_FrameEvent)
        m_FrameEvent->Create(true);
    if (m_ModeEvent)
        m_ModeEvent->Create(false);
}

// Stop comes before the events are closed, since the receive thread still sets both of them.
HdChannelUsb::~HdChannelUsb()
{
    if (m_Started)
        Stop();
    if (m_FrameEvent)
        m_FrameEvent->Close();
    if (m_ModeEvent)
        m_ModeEvent->Close();
}

// Null before Attach, or when the channel HAL is not a USB one; the methods that test it report
// both cases as not attached.
IKvuHal* HdChannelUsb::Usb() const
{
    return dynamic_cast<IKvuHal*>(m_ChannelHal.get());
}

// The buffer index and output delay are ignored: frames go to host slots, not to buffers on a
// card. Ports count from 1 here and from 0 in the HAL, hence port - 1 in the calls.
KVAPI_RESULT HdChannelUsb::Attach(Device* device, int port, int, int, uint8_t noExclusive)
{
    if (m_ChannelHal)
        return KVAPI_E_ATTACHED;
    if (device == nullptr || device->Category() != kCategoryUsb)
        return KVAPI_E_DEVICE;
    if (const KVAPI_RESULT r = device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    if (port < 1 || port > device->PortCount())
        return KVAPI_E_NO_SUCH_PORT;
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    IKvHal* hal = device->GetHal();
    std::unique_ptr<IKvHal> channelHal;
    const KVAPI_RESULT made = hal != nullptr
                                  ? hal->CreateChannelHal(&channelHal, port - 1, kUsbHdChannelHalFlag)
                                  : KVAPI_E_NOT_SUPPORTED;
    if (made != KVAPI_OK || !channelHal)
        return made != KVAPI_OK ? made : KVAPI_E_INTERNAL;
    // Members change only after the channel HAL exists, so a failure in the checks above leaves
    // the channel unattached.
    m_Port = port;
    m_Device = device;
    m_Device->AddRef();
    m_ChannelHal = std::move(channelHal);
    if (const KVAPI_RESULT r = ClaimPortAndKeepIdentity(device, port, noExclusive); r != KVAPI_OK)
        return r;
    m_ResyncRequest = false;
    return KVAPI_OK;
}

// Succeeds without doing anything; the slots and the ring are built by Start.
KVAPI_RESULT HdChannelUsb::Prepare(Device*, int, int, int, uint8_t)
{
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::ClearFlags(int mask)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    // Bit 0x100 stands for ring overflow and 0x200 for a stream error. Both the current and the
    // latched state go; FrameDone clears just the current one, so a latched bit outlives later
    // good frames until this call.
    if (mask & 0x100) {
        m_Overflow = false;
        m_OverflowLatched = false;
    }
    if (mask & 0x200) {
        m_SyncError = false;
        m_SyncErrorLatched = false;
    }
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::GetFlags(int* flags, int* latched)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (flags != nullptr)
        *flags = (m_Overflow ? 0x100 : 0) | (m_SyncError ? 0x200 : 0);
    if (latched != nullptr)
        *latched = (m_OverflowLatched ? 0x100 : 0) | (m_SyncErrorLatched ? 0x200 : 0);
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::DetectVidStd(KvVideoStandard* standard)
{
    IKvuHal* usb = Usb();
    if (usb == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return usb->GetPortVidStd(m_Port - 1, standard);
}

// The number of the frame now being received: the last finished one is one lower. Counting starts
// at the frame given to Start.
KVAPI_RESULT HdChannelUsb::GetCurFrame(int64_t* frame)
{
    if (frame == nullptr)
        return KVAPI_E_INVALID_ARG;
    *frame = m_FrameCounter;
    return KVAPI_OK;
}

// A slot without a finished frame is no error: notReady becomes 1, the mode -1 and both times 0.
// In that case the port status is queried as well, so that a failing device shows up as an error.
KVAPI_RESULT HdChannelUsb::GetFrameInfo(int64_t frame, int* notReady, int* rxMode,
                                        int64_t* time1, int64_t* time2)
{
    if (frame < 0)
        return KVAPI_E_INVALID_FRAME;
    int nr = 1, mode = -1;
    int64_t start = 0, end = 0;
    // Frame numbers wrap over the eight slots, so frame 21 is looked up in slot 5. A number more
    // than a lap old therefore finds a newer frame.
    UsbFrameSlot* slot = m_Started ? m_Slots[size_t(frame & 7)].get() : nullptr;
    if (slot != nullptr) {
        std::lock_guard hold(slot->m_Lock);
        if (slot->m_Valid) {
            nr = 0;
            // Turns the kind back into the mode number SetRxMode takes: kind 4 gives 0x10004.
            mode = UsbHdIsKnownKind(slot->m_Kind) ? 0x10000 + slot->m_Kind : -1;
            start = slot->m_StartTime;
            end = slot->m_EndTime;
        }
    }
    if (nr != 0) {
        IKvuHal* usb = Usb();
        if (usb == nullptr)
            return KVAPI_E_NOT_ATTACHED;
        int status = 0;
        if (const KVAPI_RESULT r = usb->GetPortStatus(m_Port - 1, &status); r != KVAPI_OK)
            return r;
    }
    if (notReady != nullptr)
        *notReady = nr;
    if (rxMode != nullptr)
        *rxMode = mode;
    if (time1 != nullptr)
        *time1 = start;
    if (time2 != nullptr)
        *time2 = end;
    return KVAPI_OK;
}

// Only leaves a request. FrameDone takes it at the next frame end and drops that frame; the matrix
// form does not look at it.
KVAPI_RESULT HdChannelUsb::Resync()
{
    m_ResyncRequest = true;
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::SetIoConfig(IoConfigRecord& record)
{
    return ApplyIoConfig(record);
}

// Names the slot for the frame after the current one, and is read by FrameDone outside ring mode.
// Until it is called again, frames keep landing in the same slot. Values wrap, so 10 means slot 2.
KVAPI_RESULT HdChannelUsb::SetNextFrame(int64_t slot)
{
    m_NextSlot = int(slot & 7);
    return KVAPI_OK;
}

// The context is stored before the callback, because the receive thread tests the callback first
// and then passes the context along.
KVAPI_RESULT HdChannelUsb::SetDataCallback(DataCallback callback, void* context)
{
    m_CallbackContext = context;
    m_Callback = callback;
    return KVAPI_OK;
}

// Not offered by a receive-only ring channel.
KVAPI_RESULT HdChannelUsb::WriteAncArea(KvFrameBufTrParsAnc2&, int) { return KVAPI_E_NOT_IMPLEMENTED; }
KVAPI_RESULT HdChannelUsb::GetPortStatus(HdPortStatus*) { return KVAPI_E_NOT_IMPLEMENTED; }
KVAPI_RESULT HdChannelUsb::ReadByMode(KvFrameBufTrParsSect&, int) { return KVAPI_E_NOT_IMPLEMENTED; }
KVAPI_RESULT HdChannelUsb::SetPortMapping() { return KVAPI_E_NOT_IMPLEMENTED; }
KVAPI_RESULT HdChannelUsb::WriteByMode(KvFrameBufTrParsSect&, int) { return KVAPI_E_NOT_IMPLEMENTED; }
KVAPI_RESULT HdChannelUsb::WriteLines(KvFrameBufTrParsRaw&, int) { return KVAPI_E_NOT_IMPLEMENTED; }
KVAPI_RESULT HdChannelUsb::WriteVideo(KvFrameBufTrParsVideo&, int) { return KVAPI_E_NOT_IMPLEMENTED; }

// The slot keeps ownership, so the pointer dies with Stop. It is null for the matrix form, which
// has no cache. Testing slot 0 is enough, as PrepareSlots fills the whole table and Stop empties
// it.
AncCacheUsb* HdChannelUsb::GetAncCache(int64_t frame)
{
    if (frame < 0 || !m_Slots[0])
        return nullptr;
    return m_Slots[size_t(frame & 7)]->m_Cache.get();
}

bool HdChannelUsb::HasAncData(int64_t frame) const
{
    if (frame < 0 || !m_Slots[0])
        return false;
    const UsbFrameSlot& slot = *m_Slots[size_t(frame & 7)];
    std::lock_guard hold(slot.m_Lock);
    return slot.m_Valid && UsbHdIsAncKind(slot.m_Kind);
}

// Totals over the channel's life: neither Start nor ClearFlags sets them back.
KVAPI_RESULT HdChannelUsb::GetStatistic(int id, int64_t* value) const
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (id == KVAPI_STAT_OVERFLOW_ERR_CNT)
        *value = m_OverflowCount;
    else if (id == KVAPI_STAT_SYNTAX_ERR_CNT)
        *value = m_SyncErrorCount;
    else
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

uint8_t* HdChannelUsb::Ring(size_t offset) const
{
    return m_Ring.get() + offset;
}

// The driver changes these words while the thread reads them, so each access is atomic. The offset
// must be a multiple of 4, as atomic_ref requires alignment.
std::atomic_ref<uint32_t> HdChannelUsb::RingWord(size_t offset) const
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Ring(offset)));
}

// A table entry is two words: a filled flag, then the chunk length at +4. The length is zeroed
// first and the flag released last, so whoever sees an empty entry does not have its new length
// wiped afterwards.
void HdChannelUsb::ClearSlotTable()
{
    for (uint32_t i = 0; i < m_NumRingSlots; ++i) {
        RingWord(KvWire::kUsbRingSlotTable + KvWire::kUsbRingEntryBytes * i + 4).store(0);
        RingWord(KvWire::kUsbRingSlotTable + KvWire::kUsbRingEntryBytes * i)
            .store(0, std::memory_order_release);
    }
}

// Brings counters, slots and parser to a fresh state. It must run before the receive thread
// starts, since that thread works on all of them without m_Lock.
KVAPI_RESULT HdChannelUsb::PrepareSlots(int64_t frame)
{
    m_FrameCounter = frame;
    m_CurrentSlot = int(frame & 7);
    m_NextSlot = m_CurrentSlot;
    m_CompletedSlot = m_CurrentSlot;
    m_LastSequence = -1;
    m_FrameAtLastHeader = frame;
    m_Overflow = false;
    m_SyncError = false;
    const int lines = m_Props.GetNumLines();
    m_VbiIndex.assign(size_t(lines) + 2, 0);
    for (int l = 1, n = 0; l <= lines; ++l) {
        m_VbiIndex[size_t(l)] = n;
        if (m_Props.IsVbiLine(l))
            ++n;
    }
    for (auto& slot : m_Slots) {
        // Slots left by a Start that failed later on are used again, with their old content marked
        // invalid.
        if (slot) {
            slot->m_Valid = false;
            continue;
        }
        slot = std::make_unique<UsbFrameSlot>();
        if (!m_Matrix)
            slot->m_Cache = std::make_unique<AncCacheUsb>(m_Props, this);
        slot->m_LineCounts.assign(kUsbHdMaxLines + 1, {0, 0, 0, 0});
        slot->m_RawPos.assign(kUsbHdMaxLines + 1, {0, 0, 0, 0});
    }
    m_LastEndTime = 0;
    m_Discontinuity = false;
    // Length of a frame in ticks of 54 MHz. Reducing the fraction first keeps the product small:
    // 30000/1001 gives 54000000 * 1001 / 30000 = 1801800 ticks, and 25/1 gives 2160000.
    const int64_t num = m_Props.GetFrameRateNum(), den = m_Props.GetFrameRateDen();
    const int64_t g = num > 0 && den > 0 ? std::gcd(num, den) : 1;
    m_FramePeriod = num > 0 ? int64_t(54000000) * (den / g) / (num / g) : 0;
    ResetParser();
    return KVAPI_OK;
}

// In ring mode frame n goes to slot n & 7; otherwise SetNextFrame picks the slots. The device and
// port are checked before anything is allocated, and the ring is complete before the driver gets
// it and the thread runs.
KVAPI_RESULT HdChannelUsb::Start(int64_t frame, uint8_t ringMode, uint8_t flag, int, int, int,
                                 uint8_t)
{
    IKvuHal* usb = Usb();
    if (usb == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (flag != 0 || (m_Matrix && ringMode != 0))
        return KVAPI_E_NOT_SUPPORTED;
    std::lock_guard lock(m_Lock);
    if (m_Started)
        return KVAPI_E_STARTED;
    // Port -1 asks for the status of the device as a whole.
    int devStatus = 0, portStatus = 0;
    if (const KVAPI_RESULT r = usb->GetPortStatus(-1, &devStatus); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = usb->GetPortStatus(m_Port - 1, &portStatus); r != KVAPI_OK)
        return r;
    if (uint32_t(devStatus) & KvWire::kUsbDevNotUsb3)
        return KVAPI_E_NOT_USB3;
    if (uint32_t(portStatus) & KvWire::kUsbPortInsufBw)
        return KVAPI_E_INSUF_BW;

    PrepareSlots(frame);
    m_RingMode = !m_Matrix && ringMode != 0;
    // Starts with no change pending; a mode chosen by SetRxMode before Start is already in
    // m_AppliedMode.
    m_RequestedMode = m_AppliedMode.load();
    if (m_ModeEvent)
        m_ModeEvent->Reset();

    int slotSize = 0;
    if (const KVAPI_RESULT r = usb->GetChannelWord(&slotSize); r != KVAPI_OK)
        return r;
    // The driver dictates the slot size. It is bounded before it enters any arithmetic: positive,
    // and at most an eighth of the largest ring.
    if (slotSize <= 0 || slotSize > kRingMiB * 1024 * 1024 / 8)
        return KVAPI_E_DEV_DRIVER;
    m_RingSlotSize = uint32_t(slotSize);
    const uint64_t ringMax = uint64_t(kRingMiB) * 1024 * 1024;
    // Each slot costs its data plus 8 bytes of table entry, and the count is rounded down to a
    // multiple of 8: room for 1029 slots gives 1024. A slot size right at the limit leaves room
    // for fewer than eight, which becomes 0 and is refused below.
    m_NumRingSlots = uint32_t((ringMax - KvWire::kUsbRingSlotTable) / (m_RingSlotSize + 8)) / 8 * 8;
    if (m_NumRingSlots == 0)
        return KVAPI_E_DEV_DRIVER;
    m_RingBytes = size_t(m_RingSlotSize + 8) * m_NumRingSlots + KvWire::kUsbRingSlotTable;
    // Page-aligned, because the driver gets this memory as a DMA buffer.
    m_Ring.reset(static_cast<uint8_t*>(AlignedAlloc(kUsbHdPageBytes, m_RingBytes)));
    if (!m_Ring)
        return KVAPI_E_OUT_OF_MEM;
    std::memset(m_Ring.get(), 0, m_RingBytes);
    RingWord(KvWire::kUsbRingTotalSize).store(uint32_t(m_RingBytes));
    RingWord(KvWire::kUsbRingWord8).store(KvWire::kUsbRingWord8Value);
    RingWord(KvWire::kUsbRingNumSlots).store(m_NumRingSlots);
    // All ones means that no first slot has been named yet; ReceiveLoop waits for another value.
    // The header words are in place before DmaBufferCreate shows the ring to the driver.
    RingWord(KvWire::kUsbRingFirstSlot).store(0xFFFFFFFFu);
    const KVAPI_RESULT shared = m_ChannelHal->DmaBufferCreate(0, 0, 0, int(m_RingBytes), m_Ring.get());

    m_Thread = Xp::Instance().CreateThread();
    m_StopEvent = Xp::Instance().CreateEvent();
    // Three results are judged together. The DMA buffer is given back only if sharing it worked,
    // and a driver error takes precedence over the out-of-memory code.
    if (shared != KVAPI_OK || !m_Thread || !m_StopEvent) {
        m_Thread.reset();
        m_StopEvent.reset();
        m_Ring.reset();
        if (shared == KVAPI_OK)
            m_ChannelHal->DmaBufferRelease(0, 0);
        return shared != KVAPI_OK ? shared : KVAPI_E_OUT_OF_MEM;
    }
    KVAPI_RESULT r = m_StopEvent->Create(true);
    if (r == KVAPI_OK)
        r = m_Thread->Start(&HdChannelUsb::ReceiveThread, this);
    // Undone in reverse: the thread goes first, then the driver's hold on the ring, and only then
    // the ring memory itself.
    if (r != KVAPI_OK) {
        m_StopEvent->Set();
        m_Thread->Release();
        m_Thread.reset();
        m_StopEvent->Close();
        m_StopEvent.reset();
        m_ChannelHal->DmaBufferRelease(0, 0);
        m_Ring.reset();
        return r;
    }
    // A system that refuses the priority leaves the thread at its default.
    (void)m_Thread->SetPriority(kUsbHdThreadPriority);
    m_Started = true;
    return KVAPI_OK;
}

// The event is set first to end the thread's waits. Ring, slots and stop event go after the thread
// is released, because it uses all three, and the driver gives up the ring before its memory is
// freed.
KVAPI_RESULT HdChannelUsb::Stop()
{
    std::lock_guard lock(m_Lock);
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    m_StopEvent->Set();
    m_Thread->Release();
    m_Thread.reset();
    if (m_ChannelHal)
        m_ChannelHal->DmaBufferRelease(0, 0);
    m_StopEvent->Close();
    m_StopEvent.reset();
    m_Ring.reset();
    m_NumRingSlots = 0;
    for (auto& slot : m_Slots)
        slot.reset();
    // Wakes a SetRxMode call that is still waiting, which it does without holding m_Lock.
    if (m_ModeEvent)
        m_ModeEvent->Set();
    m_Started = false;
    return KVAPI_OK;
}

// While stopped, the mode takes effect at once and the switch frame is -1. While running, the
// receive thread carries the change out and this call waits for it, up to kModeWaitMs. Asking for
// the mode already requested returns at once and leaves switchFrame unwritten.
KVAPI_RESULT HdChannelUsb::SetRxMode(int mode, int64_t* switchFrame)
{
    {
        std::lock_guard lock(m_Lock);
        if (!m_Started) {
            m_AppliedMode = mode;
            if (switchFrame != nullptr)
                *switchFrame = -1;
            return KVAPI_OK;
        }
        if (mode == m_RequestedMode)
            return KVAPI_OK;
        // Reset comes before the new mode is stored. The other way round, the thread could apply
        // the mode and set the event in between, and the reset would wipe out that signal.
        m_ModeEvent->Reset();
        m_RequestedMode = mode;
    }
    // Bounded steps outside the lock, so that Stop can end the thread meanwhile.
    for (int waited = 0; waited < kModeWaitMs; waited += 10) {
        if (m_ModeEvent->WaitTimeout(10) == KVAPI_OK) {
            if (switchFrame != nullptr)
                *switchFrame = m_SwitchFrame;
            return KVAPI_OK;
        }
        if (!m_Started)
            return KVAPI_E_NOT_STARTED;
    }
    return KVAPI_E_TIMEOUT;
}

// Waits for the next frame end and then gives the range still held, so a call can block for up to
// kFrameWaitMs.
KVAPI_RESULT HdChannelUsb::GetFrameRange(int64_t* first, int64_t* last)
{
    IKvuHal* usb = Usb();
    if (usb == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    int status = 0;
    if (const KVAPI_RESULT r = usb->GetPortStatus(m_Port - 1, &status); r != KVAPI_OK)
        return r;
    if (uint32_t(status) & KvWire::kUsbPortFrameHalt)
        return KVAPI_E_MATRIX_HALTED;
    m_FrameEvent->Reset();
    if (const KVAPI_RESULT r = m_FrameEvent->WaitTimeout(kFrameWaitMs); r != KVAPI_OK)
        return r;
    // The counter names the frame being filled, so the last finished one is one lower. With a
    // counter of 21 and eight frames, last is 20 and first is 20 - 8 + 2 = 14: seven frames, as
    // the eighth slot is being overwritten.
    const int64_t l = m_FrameCounter - 1;
    if (last != nullptr)
        *last = l;
    if (first != nullptr)
        *first = std::max<int64_t>(0, l - GetNumFrames() + 2);
    return KVAPI_OK;
}

// Returns once the frame counter has passed lastSeen, then stores the new counter there for the
// next call. A lastSeen of -1 does not wait at all.
KVAPI_RESULT HdChannelUsb::WaitFrame(int64_t* slot, int64_t* time1, int64_t* time2,
                                     int64_t* lastSeen, int* value)
{
    if (lastSeen == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Resetting before the counter is tested closes a gap: a frame that ends after the test sets
    // the event again and the wait returns at once. The loop also covers wake-ups without a new
    // frame, such as a resync.
    m_FrameEvent->Reset();
    while (*lastSeen != -1 && m_FrameCounter <= *lastSeen) {
        if (m_FrameEvent->WaitTimeout(kFrameWaitMs) != KVAPI_OK)
            return KVAPI_E_TIMEOUT;
        m_FrameEvent->Reset();
    }
    const int s = m_CompletedSlot;
    if (slot != nullptr)
        *slot = s;
    UsbFrameSlot* fs = m_Started ? m_Slots[size_t(s)].get() : nullptr;
    int64_t start = 0, end = 0;
    if (fs != nullptr) {
        std::lock_guard hold(fs->m_Lock);
        start = fs->m_StartTime;
        end = fs->m_EndTime;
    }
    if (time1 != nullptr)
        *time1 = start;
    if (time2 != nullptr)
        *time2 = end;
    *lastSeen = m_FrameCounter;
    if (value != nullptr)
        *value = 2;
    return KVAPI_OK;
}

// ---- receive thread ----

void HdChannelUsb::ReceiveThread(void* channel)
{
    auto* self = static_cast<HdChannelUsb*>(channel);
    IKvuHal* usb = self->Usb();
    // The matrix channel's waits grow from 10 ms by 10 ms up to 500 ms.
    int waits = self->m_Matrix ? 1 : 50;
    // Waits until the port status reads 0, then receives. ReceiveLoop comes back after an overflow
    // or stream error as well as on stop, so this loop is also the way back into the stream after
    // a fault.
    while (!self->WaitStop(0)) {
        int status = 0;
        if (usb->GetPortStatus(self->m_Port - 1, &status) != KVAPI_OK || status != 0) {
            for (int i = 0; i < waits; ++i) {
                if (self->WaitStop(10))
                    return;
                // Keeps SetRxMode from timing out while the port is not ready. The device is not
                // told yet, since ReceiveLoop sends the applied mode when it starts.
                self->ApplyMode(false);
            }
            if (self->m_Matrix && waits < 50)
                ++waits;
            continue;
        }
        if (self->m_Matrix)
            waits = 1;
        self->ReceiveLoop();
    }
}

// With 0 ms this is a plain poll of the stop event.
bool HdChannelUsb::WaitStop(int ms)
{
    return m_StopEvent->WaitTimeout(uint32_t(ms)) == KVAPI_OK;
}

// 0x10004 gives 4. A mode outside the known kinds, such as 0x1000B, keeps the code used last.
int HdChannelUsb::DeviceCode(int mode) const
{
    const int kind = mode - 0x10000;
    return UsbHdIsKnownKind(kind) ? kind : m_DeviceCode;
}

// A requested mode becomes the applied one; the switch frame follows the device's reply.
void HdChannelUsb::ApplyMode(bool tellDevice)
{
    if (m_RequestedMode == m_AppliedMode)
        return;
    m_AppliedMode = m_RequestedMode.load();
    int64_t sw = m_FrameCounter;
    if (tellDevice) {
        m_DeviceCode = DeviceCode(m_AppliedMode);
        int seq = 0;
        if (Usb()->GetPortValue(m_Port - 1, m_DeviceCode, &seq) == KVAPI_OK)
            m_DeviceSequence = seq & 0xFF;
        // The device answers with the 8-bit sequence number at which it switches, turned here into
        // a frame number. With last header 254 seen at frame 100 and a reply of 1, the masked
        // difference is 3, so the switch comes at frame 103.
        if (m_LastSequence != -1)
            sw = m_FrameAtLastHeader + ((m_DeviceSequence - m_LastSequence) & 0xFF);
    }
    // Stored before the event is set, because SetRxMode reads it as soon as it wakes.
    m_SwitchFrame = sw;
    m_ModeEvent->Set();
}

// Runs one stretch of reception, from an emptied ring to a stop, overflow or stream error. The old
// overflow mark and entries are cleared before the first-slot word goes back to all ones.
void HdChannelUsb::ReceiveLoop()
{
    using namespace KvWire;
    IKvuHal* usb = Usb();
    RingWord(kUsbRingOverflow).store(0);
    ClearSlotTable();
    RingWord(kUsbRingFirstSlot).store(0xFFFFFFFFu, std::memory_order_release);
    m_LastSequence = m_Matrix ? -1 : 0;
    ApplyMode(false);
    if (m_Matrix) {
        char text[128];
        std::snprintf(text, sizeof text, "RxMode=0x%X\n", m_AppliedMode.load());
    }
    m_DeviceCode = DeviceCode(m_AppliedMode);
    int seq = 0;
    if (usb->GetPortValue(m_Port - 1, m_DeviceCode, &seq) == KVAPI_OK)
        m_DeviceSequence = seq & 0xFF;
    ResetParser();

    uint32_t index = 0;
    bool running = true;
    for (;;) {
        // The driver need not begin at slot 0, so the loop polls every millisecond for the index
        // it names.
        const uint32_t first = RingWord(kUsbRingFirstSlot).load(std::memory_order_acquire);
        if (first != 0xFFFFFFFFu) {
            index = first;
            break;
        }
        if (WaitStop(1)) {
            running = false;
            break;
        }
    }
    const size_t data = UsbRingDataOffset(m_NumRingSlots);
    while (running && !WaitStop(0)) {
        // Data has been lost, so the stretch ends here and the parser starts afresh in the next
        // one. A callback learns of the gap through a null pointer with length 0.
        if (RingWord(kUsbRingOverflow).load(std::memory_order_acquire) != 0) {
            ++m_OverflowCount;
            m_Overflow = true;
            m_OverflowLatched = true;
            if (const DataCallback cb = m_Callback)
                cb(nullptr, 0, m_CallbackContext);
            ClearSlotTable();
            break;
        }
        if (m_RequestedMode != m_AppliedMode)
            ApplyMode(true);
        // The driver's first-slot index and lengths are checked against the ring.
        if (index >= m_NumRingSlots) {
            ++m_SyncErrorCount;
            m_SyncError = true;
            m_SyncErrorLatched = true;
            break;
        }
        const size_t entry = kUsbRingSlotTable + kUsbRingEntryBytes * index;
        // An empty flag means the driver has not reached this entry; the index stays and is looked
        // at again after 1 ms.
        if (RingWord(entry).load(std::memory_order_acquire) == 0) {
            if (WaitStop(1))
                break;
            continue;
        }
        const uint32_t length = RingWord(entry + 4).load(std::memory_order_acquire);
        bool ok = length <= m_RingSlotSize;
        if (ok && length > 0) {
            const uint8_t* chunk = Ring(data + size_t(index) * m_RingSlotSize);
            // A callback takes the place of the parser: while one is set no slot is filled, the
            // frame counter stands still and WaitFrame finds nothing new.
            if (const DataCallback cb = m_Callback)
                cb(chunk, int(length), m_CallbackContext);
            else
                ok = ParseChunk(chunk, length);
        }
        // Only now may the driver refill the slot. Clearing the flag earlier would let it
        // overwrite the chunk while it is being parsed.
        RingWord(entry).store(0, std::memory_order_release);
        if (!ok) {
            ++m_SyncErrorCount;
            m_SyncError = true;
            m_SyncErrorLatched = true;
            break;
        }
        index = index + 1 == m_NumRingSlots ? 0 : index + 1;
    }
    (void)usb->GetPortValue(m_Port - 1, 0, &seq);
}

// ---- stream parser ----

void HdChannelUsb::ResetParser()
{
    // The next word is again searched for a start marker. Line and section positions are not
    // touched here, as BeginFrame sets them for each frame.
    m_State = ParseState::Search;
    m_Skipped = 0;
    m_CarryBytes = 0;
    m_Reservoir = 0;
    m_ReservoirBits = 0;
    m_SymbolCount = 0;
}

// The current slot stays locked for the whole chunk. The lock is a member because a frame may end
// in mid-chunk, and FrameDone then moves it to the next slot.
bool HdChannelUsb::ParseChunk(const uint8_t* data, uint32_t length)
{
    if (!m_Slots[0])
        return false;
    m_SlotHold = std::unique_lock(Current().m_Lock);
    bool ok = true;
    uint32_t at = 0;
    // A word split between two chunks is completed first.
    while (ok && m_CarryBytes > 0 && at < length) {
        // A chunk of 10 bytes leaves 2 bytes in the carry; the first 2 bytes of the next chunk
        // complete that word.
        m_Carry[m_CarryBytes++] = data[at++];
        if (m_CarryBytes == 4) {
            m_CarryBytes = 0;
            ok = ParseWord(UsbHdLe32(m_Carry));
        }
    }
    while (ok && length - at >= 4) {
        // Raw payloads and line video go by whole runs.
        if (m_State == ParseState::Raw && m_BytesReceived < m_BytesExpected) {
            const uint32_t n = std::min((length - at) / 4 * 4, m_BytesExpected - m_BytesReceived);
            std::memcpy(Current().m_Payload.data() + m_BytesReceived, data + at, n);
            m_BytesReceived += n;
            at += n;
            if (m_BytesReceived == m_BytesExpected)
                m_State = ParseState::RawEnd;
            continue;
        }
        // Only while a whole word of the line remains. A shorter rest is left to ParseWord, which
        // drops the padding of the last word.
        if (m_State == ParseState::Lines && m_Section == 6 && m_VideoEnd - m_VideoOffset >= 4) {
            const uint32_t n = std::min((length - at) / 4 * 4, (m_VideoEnd - m_VideoOffset) / 4 * 4);
            std::memcpy(Current().m_Payload.data() + m_VideoOffset, data + at, n);
            m_VideoOffset += n;
            at += n;
            if (m_VideoOffset == m_VideoEnd)
                EndLine();
            continue;
        }
        ok = ParseWord(UsbHdLe32(data + at));
        at += 4;
    }
    // At most three bytes are left at this point, so the four-byte carry cannot overflow.
    while (ok && at < length)
        m_Carry[m_CarryBytes++] = data[at++];
    m_SlotHold.unlock();
    m_SlotHold = {};
    if (!ok)
        ResetParser();
    return ok;
}

// The start is hunted for only once: marker, second start word, header. From then on each frame
// must be followed directly by the next marker, and any other word returns false, which ends the
// stretch as a stream error.
bool HdChannelUsb::ParseWord(uint32_t word)
{
    using namespace KvWire;
    switch (m_State) {
    case ParseState::Search:
        if (word == kUsbStreamMarker)
            m_State = ParseState::Confirm;
        else
            m_Skipped += 4;
        return true;
    case ParseState::Confirm:
        if (word == kUsbStreamStart2) {
            char text[128];
            std::snprintf(text, sizeof text, "First header found with offset 0x%X\n", m_Skipped);
            m_State = ParseState::Header;
        } else if (word != kUsbStreamMarker) {
            // Counts two words, the supposed marker and this one. A repeated marker keeps the
            // state, since the second of the two may be the real start.
            m_Skipped += 8;
            m_State = ParseState::Search;
        }
        return true;
    case ParseState::Expect:
        if (word != kUsbStreamStart2)
            return false;
        m_State = ParseState::Header;
        return true;
    case ParseState::Header:
        return BeginFrame(word);
    case ParseState::Raw: {
        // A raw payload that is not a whole number of words ends inside this one.
        const uint32_t n = std::min<uint32_t>(4, m_BytesExpected - m_BytesReceived);
        std::memcpy(Current().m_Payload.data() + m_BytesReceived, &word, n);
        m_BytesReceived += n;
        if (m_BytesReceived == m_BytesExpected)
            m_State = ParseState::RawEnd;
        return true;
    }
    case ParseState::RawEnd:
    case ParseState::LinesEnd:
        if (word != kUsbStreamMarker) {
            char text[128];
            std::snprintf(text, sizeof text, "Frame done, but next header incorrect: 0x%0X\n",
                          word);
            return false;
        }
        FrameDone();
        m_State = ParseState::Expect;
        return true;
    case ParseState::Lines:
        if (m_Section == 6) {
            // The last word of a line may be partly padding: a line of 10 bytes takes three words,
            // and the third gives only two.
            const uint32_t n = std::min<uint32_t>(4, m_VideoEnd - m_VideoOffset);
            std::memcpy(Current().m_Payload.data() + m_VideoOffset, &word, n);
            m_VideoOffset += n;
            if (m_VideoOffset == m_VideoEnd)
                EndLine();
            return true;
        }
        // Words enter above the bits still waiting and symbols leave at the bottom. The first word
        // gives three symbols and leaves 2 bits, the second makes 34 and leaves 4. At most 9 + 32
        // bits are held, so 64 suffice.
        m_Reservoir |= uint64_t(word) << m_ReservoirBits;
        m_ReservoirBits += 32;
        // The state and section are tested again for each symbol, because LineSymbol may end the
        // line or start its video. Both empty the reservoir, so what follows begins on a fresh
        // word.
        while (m_State == ParseState::Lines && m_Section < 6 && m_ReservoirBits >= 10) {
            const auto symbol = uint16_t(m_Reservoir & 0x3FF);
            m_Reservoir >>= 10;
            m_ReservoirBits -= 10;
            if (!LineSymbol(symbol))
                return false;
        }
        return true;
    }
    return false;
}

// Kind 5 keeps every second video line of a field and kind 6 every fourth.
int HdChannelUsb::VideoStep() const
{
    const int k = Current().m_Kind;
    return k == 5 ? 2 : k == 6 ? 4 : 1;
}

// With 3840 symbols a line, kind 3 packs 10 bits each into 4800 bytes, kind 4 takes 3840, kind 5
// takes 1920 and kind 6 takes 960.
int HdChannelUsb::VideoLineBytes() const
{
    const int k = Current().m_Kind;
    const int syms = m_Props.GetNumSymsVideo();
    if (k == 3)
        return syms * 10 / 8;
    if (k == 4)
        return syms;
    if (k == 5)
        return syms / 2;
    if (k == 6)
        return syms / 4;
    return 0;
}

// The last line of each group of VideoStep lines is the one sent. For kind 5 with 540 lines in
// field 1, the line at offset 3 is row 1 in field 1 and row (3 + 540) / 2 = 271 in field 2, so the
// rows of field 2 follow those of field 1.
bool HdChannelUsb::LineCarriesVideo(int line, int* row) const
{
    if (Current().m_Kind == 1 || !m_Props.IsVideoLine(line))
        return false;
    const int field = m_Props.GetFieldOfLine(line);
    const int r = line - m_Props.GetFirstVideoLine(field);
    const int s = VideoStep();
    if (r % s != s - 1)
        return false;
    const int global = r + (field == 2 ? m_Props.GetNumVideoLines(1) : 0);
    *row = global / s;
    return true;
}

// Reads kind and sequence number, sizes the slot's buffers for that kind and picks the state for
// the data that follows. An unknown kind is refused before the slot is touched.
bool HdChannelUsb::BeginFrame(uint32_t header)
{
    using namespace KvWire;
    const int kind = int((header >> kUsbHeaderKindShift) & kUsbHeaderKindMask);
    if (!UsbHdIsKnownKind(kind)) {
        char text[128];
        std::snprintf(text, sizeof text, "Header 3: 0x%08X. Curframe: %lld\n", header,
                      static_cast<long long>(m_FrameCounter.load()));
        return false;
    }
    UsbFrameSlot& slot = Current();
    slot.m_Sequence = uint8_t(header & kUsbHeaderSeqMask);
    slot.m_Kind = kind;
    // The sequence number has 8 bits, so 0 after 255 is in order. FrameDone uses the result for
    // the matrix form's end time.
    m_Discontinuity = m_LastSequence == -1 || slot.m_Sequence != ((m_LastSequence + 1) & 0xFF);
    m_LastSequence = slot.m_Sequence;
    m_FrameAtLastHeader = m_FrameCounter;

    const int64_t frameSyms = m_Props.GetNumSymsPerFrame();
    const int64_t vsyms = m_Props.GetNumSymsVideo();
    const int64_t vlines = m_Props.GetNumVideoLines(m_Props.IsInterlaced() ? 3 : 1);
    int64_t bytes = 0;
    switch (kind) {
    case 2: bytes = frameSyms * 10 / 8; break;
    case 3: case 7: bytes = vsyms * vlines * 10 / 8; break;
    case 4: case 8: bytes = vsyms * vlines; break;
    case 5: case 9: bytes = (vsyms / 2) * (vlines / 2); break;
    case 6: case 10: bytes = (vsyms / 4) * (vlines / 4); break;
    case 15: bytes = frameSyms; break;
    default: break;
    }
    // Rounded up to a multiple of 32 bytes, so 100 becomes 128. This also covers the rounding of
    // the raw length to whole words below.
    slot.m_Payload.resize(size_t((bytes + 31) / 32 * 32));
    if (UsbHdIsAncKind(kind) && m_Matrix) {
        const size_t hancCap = size_t(m_Props.GetNumSymsHanc(false)) * size_t(m_Props.GetNumLines()) + 4;
        const size_t vancCap = size_t(m_Props.GetNumVbiLines(3)) * size_t(vsyms) + 4;
        for (int k = 0; k < 4; ++k)
            slot.m_RawAnc[size_t(k)].resize(k < 2 ? hancCap : vancCap);
        std::fill(slot.m_RawPos.begin(), slot.m_RawPos.end(), std::array<uint32_t, 4>{});
        const size_t need = size_t(std::max<int64_t>(m_Props.GetNumSymsHanc(false), vsyms)) + 3;
        if (m_Symbols.size() < need)
            m_Symbols.resize(need);
        m_Line = 1;
        m_Section = 0;
        m_MxState = m_Props.IsHd() ? 0 : 3;
        m_Reservoir = 0;
        m_ReservoirBits = 0;
        m_State = ParseState::Lines;
    } else if (UsbHdIsAncKind(kind)) {
        const int lines = m_Props.GetNumLines();
        slot.m_Hanc.assign(size_t(m_Props.GetNumSymsHanc(false)) * size_t(lines), 0);
        slot.m_Vanc.assign(size_t(m_Props.GetNumVbiLines(3)) * size_t(vsyms), 0);
        std::fill(slot.m_LineCounts.begin(), slot.m_LineCounts.end(), std::array<uint32_t, 4>{});
        // Attached only after both assign calls, which may move the arrays and would leave the
        // cache with old pointers.
        slot.m_Cache->AttachArrays(slot.m_Hanc.data(), int(slot.m_Hanc.size()),
                                   slot.m_Vanc.data(), int(slot.m_Vanc.size()));
        const size_t need = size_t(std::max<int64_t>(m_Props.GetNumSymsHanc(false), vsyms)) + 3;
        if (m_Symbols.size() < need)
            m_Symbols.resize(need);
        m_Line = 1;
        // HD lines have two terminated sections before the line header and SD lines one, so SD
        // begins a section later.
        m_Section = m_Props.IsHd() ? 0 : 1;
        m_SymbolCount = 0;
        m_Reservoir = 0;
        m_ReservoirBits = 0;
        m_State = ParseState::Lines;
    } else {
        slot.m_Hanc.clear();
        slot.m_Vanc.clear();
        // Detached so that the cache no longer refers to arrays that were just emptied.
        if (slot.m_Cache)
            slot.m_Cache->AttachArrays(nullptr, 0, nullptr, 0);
        m_BytesExpected = uint32_t((bytes + 3) / 4 * 4);
        m_BytesReceived = 0;
        // With nothing to receive, the next word must already be the marker, so the payload state
        // is skipped.
        m_State = m_BytesExpected > 0 ? ParseState::Raw : ParseState::RawEnd;
    }
    return true;
}

// Collects symbols until an end mark closes the section. Section 2 is the line header; HD VBI
// lines go on with sections 3 and 4, SD ones with 4 alone, and reaching 5 ends the line.
bool HdChannelUsb::LineSymbol(uint16_t symbol)
{
    if (m_Matrix)
        return MxLineSymbol(symbol);
    if (m_Section == 2)
        return EndLineHeader(symbol);
    // Refuses a section longer than the buffer, which means that an end mark was missed.
    if (m_SymbolCount + 1 >= int(m_Symbols.size()))
        return false;
    m_Symbols[size_t(m_SymbolCount++)] = symbol;
    if (symbol != KvWire::kUsbSectionEnd)
        return true;
    ++m_Section;
    if (m_Section == 5) {
        const bool ok = m_Props.IsHd() || StoreSdAnc(true);
        EndLine();
        return ok;
    }
    return true;
}

// The field and VBI bits must agree with the line the parser believes it is on, so a lost or
// repeated line shows up here. The header also decides what follows: VBI sections, video, or the
// next line.
bool HdChannelUsb::EndLineHeader(uint16_t header)
{
    const bool field2 = (header & KvWire::kUsbLineField2) != 0;
    const bool vbi = (header & KvWire::kUsbLineVbi) != 0;
    if (field2 != (m_Props.GetFieldOfLine(m_Line) == 2) || vbi != m_Props.IsVbiLine(m_Line))
        return false;
    // The blanking section collected so far is stored only after the header has confirmed the line
    // number.
    if (!m_Matrix && !m_Props.IsHd() && !StoreSdAnc(false))
        return false;
    m_Reservoir = 0;
    m_ReservoirBits = 0;
    m_SymbolCount = 0;
    int row = 0;
    if (vbi) {
        m_Section = m_Props.IsHd() ? 3 : 4;
        m_MxState = m_Props.IsHd() ? 4 : 7;
        // Any section below 6 keeps words flowing to the symbol path; for the matrix form
        // m_MxState tracks the real position.
        if (m_Matrix)
            m_Section = 0;
    } else if (LineCarriesVideo(m_Line, &row)) {
        const uint32_t lineBytes = uint32_t(VideoLineBytes());
        // Row 2 with 4800 bytes a line fills bytes 9600 to 14399. The end is checked against the
        // payload before ParseWord or ParseChunk copies anything.
        m_VideoOffset = uint32_t(row) * lineBytes;
        m_VideoEnd = m_VideoOffset + lineBytes;
        if (m_VideoEnd > Current().m_Payload.size())
            return false;
        m_Section = 6;
        if (lineBytes == 0)
            EndLine();
    } else {
        EndLine();
    }
    return true;
}

void HdChannelUsb::EndLine()
{
    if (m_Matrix) {
        auto& pos = Current().m_RawPos;
        // The next line starts storing where this one ended. The last line the table can hold has
        // no successor.
        if (m_Line + 1 < int(pos.size()))
            pos[size_t(m_Line) + 1] = pos[size_t(m_Line)];
        m_MxState = m_Props.IsHd() ? 0 : 3;
    }
    m_Reservoir = 0;
    m_ReservoirBits = 0;
    m_SymbolCount = 0;
    m_Section = m_Props.IsHd() ? 0 : 1;
    // After the last line only a marker is accepted, which then completes the frame.
    if (++m_Line > m_Props.GetNumLines())
        m_State = ParseState::LinesEnd;
}

// Packets of a collected SD section into the slot, each within the line's ANC space.
bool HdChannelUsb::StoreSdAnc(bool vanc)
{
    UsbFrameSlot& slot = Current();
    const int space = vanc ? m_Props.GetNumSymsVideo() : m_Props.GetNumSymsHanc(false);
    std::vector<uint16_t>& array = vanc ? slot.m_Vanc : slot.m_Hanc;
    const size_t lineBase = size_t(vanc ? m_VbiIndex[size_t(m_Line)] : m_Line - 1) * size_t(space);
    uint32_t& count = slot.m_LineCounts[size_t(m_Line)][vanc ? 2 : 0];
    const uint16_t* s = m_Symbols.data();
    const int n = m_SymbolCount;
    for (int i = 0; i < n && s[i] != KvWire::kUsbSectionEnd;) {
        // A packet opens with 0, 0x3FF, 0x3FF and needs six words to show its length. Anything
        // else ends the walk without an error.
        if (s[i] != 0 || n - i < 6 || s[i + 1] != 0x3FF || s[i + 2] != 0x3FF)
            break;
        const int dc = s[i + 5] & 0xFF;
        // Three flag words, DID, SDID, the count itself and a checksum surround the data, so a
        // count of 16 makes a packet of 23 words.
        const int len = dc + 7;
        if (n - i < len)
            break;
        // Too much data for the line counts as a stream error; otherwise the packet would run into
        // the next line's space.
        if (int(count) + len > space)
            return false;
        const size_t at = lineBase + count;
        std::memcpy(array.data() + at, s + i, size_t(len) * 2);
        AncTocEntry e;
        e.m_Buffer = array.data();
        e.m_BufSize = int32_t(array.size());
        e.m_Offset = int32_t(at);
        e.m_Did = s[i + 3] & 0xFF;
        e.m_Sdid = s[i + 4] & 0xFF;
        e.m_Length = len;
        e.m_Line = m_Line;
        e.m_Stream = -1;
        e.m_Type = vanc ? 4 : 2;
        if (slot.m_Cache->GetToc().AddEntry(e) != KVAPI_OK)
            break;
        count += uint32_t(len);
        i += len;
    }
    return true;
}

// The matrix channel keeps every ANC word as received, per stream. Positions of line L
// run from the end of line L - 1.
bool HdChannelUsb::MxStore(int array, uint16_t symbol)
{
    UsbFrameSlot& slot = Current();
    auto& pos = slot.m_RawPos;
    const bool hd = m_Props.IsHd();
    const int space = array < 2 ? m_Props.GetNumSymsHanc(false) : m_Props.GetNumSymsVideo();
    // An HD line splits its symbols evenly between Y and C, so each stream may hold half; SD puts
    // all of them in one array.
    const uint32_t limit = uint32_t(hd ? space / 2 : space);
    uint32_t& end = pos[size_t(m_Line)][size_t(array)];
    // The difference is what this line has stored so far: with the previous line ending at 300 and
    // end at 340, it is 40. The second test guards the array itself.
    if (end - pos[size_t(m_Line) - 1][size_t(array)] >= limit || end >= slot.m_RawAnc[size_t(array)].size())
        return false;
    slot.m_RawAnc[size_t(array)][end++] = symbol;
    return true;
}

// HD sections alternate C and Y, starting with C. When one stream's end mark comes, the rest
// belongs to the other until its own mark: C, Y, C, end, C, end stores one Y and three C. State 8
// then expects the line header, and state 9 means the line is over.
bool HdChannelUsb::MxLineSymbol(uint16_t symbol)
{
    constexpr uint16_t kEnd = KvWire::kUsbSectionEnd;
    // Arrays: 0 HANC Y, 1 HANC C, 2 VANC Y, 3 VANC C; VANC states are HANC's + 4.
    const int vanc = m_MxState >= 4 && m_MxState <= 7 ? 2 : 0;
    switch (m_MxState) {
    case 0:
    case 4:  // C of a pair
        if (symbol == kEnd) {
            m_MxState = vanc ? 7 : 3;
            return true;
        }
        if (!MxStore(vanc + 1, symbol))
            return false;
        m_MxState = vanc ? 5 : 1;
        return true;
    case 1:
    case 5:  // Y of a pair
        if (symbol == kEnd) {
            m_MxState = vanc ? 6 : 2;
            return true;
        }
        if (!MxStore(vanc, symbol))
            return false;
        m_MxState = vanc ? 4 : 0;
        return true;
    case 2:
    case 6:  // the rest of C
        if (symbol == kEnd) {
            m_MxState = vanc ? 9 : 8;
            break;
        }
        return MxStore(vanc + 1, symbol);
    case 3:
    case 7:  // the rest of Y (SD: the whole section)
        if (symbol == kEnd) {
            m_MxState = vanc ? 9 : 8;
            break;
        }
        return MxStore(vanc, symbol);
    case 8:
        return EndLineHeader(symbol);
    default:
        return false;
    }
    // State 9 lasts only until here, since EndLine sets the state for the next line.
    if (m_MxState == 9)
        EndLine();
    return true;
}

// Called with the finished slot locked, when the marker of the next frame has arrived. It stamps
// and publishes the slot, picks the next one and leaves that one locked for the parser.
void HdChannelUsb::FrameDone()
{
    m_Overflow = false;
    m_SyncError = false;
    int64_t t = 0;
    if (m_ChannelHal)
        m_ChannelHal->GetTimestamp(&t);
    UsbFrameSlot& done = Current();
    // At 25 frames a second the period is 2160000 ticks, so the end lies at most 2160043 ticks
    // after the start. The 270000 ticks taken off after a jump are 5 ms at 54 MHz.
    if (m_Matrix) {
        // Smoothed: never later than a frame period (+20 ppm) after the start, 5 ms early
        // after a sequence jump.
        if (m_Discontinuity)
            t -= 270000;
        else
            t = std::min(t, done.m_StartTime + m_FramePeriod * 1000020 / 1000000);
        m_LastEndTime = t;
    }
    done.m_EndTime = t;
    // The frame is dropped: the counter stays, and the same slot takes the next frame with this
    // moment as its start. exchange makes one request drop one frame.
    if (!m_Matrix && m_ResyncRequest.exchange(false)) {
        done.m_StartTime = t;
        done.m_Valid = false;
        m_FrameEvent->Set();
        return;
    }
    done.m_Valid = true;
    // Raised after the slot is marked valid and before the event is set, so a woken WaitFrame
    // already sees the new count.
    ++m_FrameCounter;
    // Ring mode derives the slot from the frame number, so 22 goes to slot 6. Otherwise the
    // finished slot is noted for WaitFrame, and the one chosen through SetNextFrame comes next.
    if (m_RingMode) {
        m_CurrentSlot = int(m_FrameCounter & 7);
    } else {
        m_CompletedSlot = m_CurrentSlot;
        m_CurrentSlot = m_NextSlot;
    }
    // Unlocking has to come first: without a new SetNextFrame the next slot may be this same one,
    // and locking its mutex again while holding it would hang the thread.
    m_SlotHold.unlock();
    m_SlotHold = std::unique_lock(Current().m_Lock);
    // A frame starts where the one before it ended, so the times of successive frames leave no
    // gap.
    Current().m_StartTime = t;
    Current().m_Valid = false;
    m_FrameEvent->Set();
}

} // namespace Kvapi
