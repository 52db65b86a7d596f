/*
 * Receives one input port and hands it to a reader as bytes, in one of two ways. In SDI mode a
 * worker thread copies whole, validated frames from the frame buffer into a ring, and Read
 * delivers them as one stream without the padding between frames. In ASI mode there is no worker:
 * Read pulls from the card's FIFO by DMA and keeps any surplus in a tail buffer. The ring's shape
 * follows from the receive mode and the video standard, so in SDI mode these change only while
 * reception is idle. Atomic ring offsets link worker and reader; m_Lock guards control and the
 * reader's side.
 */
#include "Channel/Sdi/FrmBufInpChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Channel/Base/KvSdiUtility.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kFbInWorkerPriority = 3;
constexpr int kFbRingPage = 4096;
constexpr int kFbAsiDmaUnit = 64;

} // namespace

// The frame size is the packed frame rounded up to 8 bytes, the stride the same rounded up to 32,
// so the stride is never the smaller. A frame of 4,950,000 symbols at 10 bits has 49,500,000 bits:
// 6,187,504 bytes in a stride of 6,187,520, with 16 bytes of padding.
FrmBufFrameGeometry FrmBufGeometry(const MxFramePropsSdi& props, int dataFormat)
{
    FrmBufFrameGeometry g;
    if (!props.IsValid())
        return g;
    const int64_t symbols = props.GetNumSymsPerFrame();
    const int bitsPerSymbol = dataFormat == 32 ? 8 : dataFormat == 128 ? 16 : 10;
    const int64_t bits = symbols * bitsPerSymbol;
    g.m_FrameSize = int((bits + 63) / 64 * 8);
    g.m_Stride = int((bits + 255) / 256 * 32);
    return g;
}

int FrmBufDataFormat(int mode)
{
    if (mode & KVAPI_RXMODE_SDI_10B)
        return 64;
    if (mode & KVAPI_RXMODE_SDI_NBO)
        return 256;
    if (mode & KVAPI_RXMODE_SDI_16B)
        return 128;
    return 32;
}

KVAPI_RESULT FrmBufRing::Make(int stride, int frames)
{
    Free();
    // Ring offsets are plain int, so the total plus the reserve for alignment has to stay within
    // INT32_MAX. The product is taken in 64 bits because it could overflow in the test itself.
    if (stride <= 0 || frames <= 0 || int64_t(stride) * frames > INT32_MAX - 2 * kFbRingPage)
        return KVAPI_E_OUT_OF_MEM;
    const size_t bytes = size_t(stride) * size_t(frames);
    try {
        m_Block.assign(bytes + kFbRingPage + 3, 0);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    const uintptr_t raw = reinterpret_cast<uintptr_t>(m_Block.data());
    // An address 100 bytes past a page moves on by 3996. For an address already on a page the
    // outer remainder turns the shift of 4096 into 0. The largest shift, 4095, still leaves 4 of
    // the 4099 extra bytes behind the ring.
    m_Base = m_Block.data() + ((kFbRingPage - raw % kFbRingPage) % kFbRingPage);
    m_Size = int(bytes);
    Clear();
    return KVAPI_OK;
}

void FrmBufRing::Free()
{
    std::vector<uint8_t>().swap(m_Block);
    m_Base = nullptr;
    m_Size = 0;
    Clear();
}

// Equal offsets mean empty, so the writer must never fill the ring to its last byte. In a ring of
// 100 bytes, write 20 and read 90 differ by -70, which makes 30 used.
int FrmBufRing::Used() const
{
    if (m_Size == 0)
        return 0;
    const int d = m_Write.load() - m_Read.load();
    return d >= 0 ? d : d + m_Size;
}

FrmBufInpChannel::FrmBufInpChannel(int port) : NonIpInpChannel(port) {}

// The worker uses m_FrameBuf, so it has to be stopped before the buffer is detached.
FrmBufInpChannel::~FrmBufInpChannel()
{
    SetRxControl(KVAPI_RXCTRL_IDLE);
    m_FrameBuf.Detach();
}

// The order counts: the base attach supplies the device that AttachSdi passes on, the DMA
// alignment sets the size of the tail, and SetRxMode comes last because it builds the ring from
// the attached buffer's standard.
KVAPI_RESULT FrmBufInpChannel::Attach(Device* device, bool exclusive)
{
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = NonIpInpChannel::Attach(device, true); KvapiFailed(r))
        return r;
    {
        std::lock_guard lock(m_Lock);
        m_Overflow = false;
        m_OverflowLatched = false;
        m_RxControl = KVAPI_RXCTRL_IDLE;
    }
    if (IsAsi()) {
        m_RxMode = kAsiMode;
        m_TailBytes = 0;
    } else {
        m_RxMode = kDefaultSdiMode;
        if (const KVAPI_RESULT r = AttachSdi(); KvapiFailed(r))
            return r;
    }
    int bits = 0;
    // The property counts bits: 256 gives 32 bytes. A failed query or a value below 8 falls back
    // to 32 bytes.
    m_DmaAlignment = KvapiSucceeded(device->GetPropertyInt("DMA_MEM_ALIGNMENT", Port(), &bits))
                             && bits >= 8
                         ? (bits & 0xFFFF) / 8
                         : 32;
    SizeTail();
    return SetRxMode(m_RxMode);
}

KVAPI_RESULT FrmBufInpChannel::AttachSdi()
{
    if (const KVAPI_RESULT r = m_FrameBuf.AttachInput(GetDevice(), Port() + 1, 1); KvapiFailed(r))
        return r;
    return m_FrameBuf.SetRxMode(kFrameBufRxMode, nullptr);
}

// A switch between ASI and SDI goes through the base class, then attaches or detaches the frame
// buffer and takes the new side's default mode, as neither side accepts the other's modes in
// general. Other settings go to whichever engine serves the port now. A record is kept after its
// setting succeeded, and the ring is rebuilt at the end because the frame size may differ.
KVAPI_RESULT FrmBufInpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                           int64_t par1)
{
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    IoConfigRecord record{Port() + 1, group, value, subValue, par0, par1};
    const bool wasAsi = IsAsi();
    if (group == IOCONFIG_IOSTD && (value == IOCONFIG_ASI) != wasAsi) {
        if (const KVAPI_RESULT r = NonIpInpChannel::SetIoConfig(group, value, subValue, par0, par1);
            KvapiFailed(r))
            return r;
        m_IoStdConfig = record;
        if (value == IOCONFIG_ASI) {
            m_FrameBuf.Detach();
            m_RxMode = kAsiMode;
            m_TailBytes = 0;
        } else {
            m_RxMode = kDefaultSdiMode;
            if (const KVAPI_RESULT r = AttachSdi(); KvapiFailed(r))
                return r;
        }
    } else {
        const KVAPI_RESULT r = wasAsi
                                   ? NonIpInpChannel::SetIoConfig(group, value, subValue, par0, par1)
                                   : m_FrameBuf.SetIoConfig(&record);
        if (KvapiFailed(r))
            return r;
        if (group == IOCONFIG_IODIR)
            m_IoDirConfig = record;
        else if (group == IOCONFIG_IOSTD)
            m_IoStdConfig = record;
    }
    return SetRxMode(m_RxMode);
}

KVAPI_RESULT FrmBufInpChannel::DetectIoStd(int* value, int* subValue)
{
    if (IsAsi())
        return NonIpInpChannel::DetectIoStd(value, subValue);
    return m_FrameBuf.DetectIoStd(value, subValue);
}

KVAPI_RESULT FrmBufInpChannel::ClearFlags(int mask)
{
    if (IsAsi())
        return NonIpInpChannel::ClearFlags(mask);
    if (const KVAPI_RESULT r = m_FrameBuf.ClearFlags(mask); KvapiFailed(r))
        return r;
    // Value 2 is the overflow flag, which the channel keeps itself for its ring. Just the latched
    // copy is cleared; m_Overflow shows the present state and is renewed by the worker.
    if (mask & 2)
        m_OverflowLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufInpChannel::GetFlags(int* flags, int* latched)
{
    if (IsAsi())
        return NonIpInpChannel::GetFlags(flags, latched);
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = m_FrameBuf.GetFlags(flags, latched); KvapiFailed(r))
        return r;
    if (m_Overflow)
        *flags |= 2;
    if (m_OverflowLatched)
        *latched |= 2;
    return KVAPI_OK;
}

// Turns ring bytes into bytes the reader will get by taking out the padding. With a stride of 96,
// a frame of 88 and 40 bytes of the first frame read, two frames leave 152 used: 8 go for the
// whole stride and 8 for the part, giving 136, which is 48 + 88.
int FrmBufInpChannel::LoadOf(int used) const
{
    const int stride = m_Geometry.m_Stride, spare = stride - m_Geometry.m_FrameSize;
    if (stride <= 0)
        return 0;
    return used - (used / stride) * spare - std::min(used % stride, spare);
}

IKvaHal* FrmBufInpChannel::Kva() const
{
    return dynamic_cast<IKvaHal*>(Hal());
}

int FrmBufInpChannel::DmaUnit() const
{
    return std::max(m_DmaAlignment, kFbAsiDmaUnit);
}

void FrmBufInpChannel::SizeTail()
{
    // Two units are needed because ReadAsi can have nearly two left after its bulk DMA: up to a
    // unit less one byte, plus the bytes skipped for alignment. One more unit is allocated so that
    // the start can be moved to an aligned address.
    const int align = DmaUnit();
    const int size = 2 * align;
    if (size == m_TailSize)
        return;
    m_TailBlock.assign(size_t(size + align), 0);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(m_TailBlock.data());
    m_Tail = m_TailBlock.data() + (align - raw % align) % align;
    m_TailSize = size;
    m_TailBytes = 0;
}

KVAPI_RESULT FrmBufInpChannel::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    // ReadAsi calls this with m_Lock already held, so the lock has to be recursive.
    std::lock_guard lock(m_Lock);
    if (m_RxControl == KVAPI_RXCTRL_IDLE) {
        *load = 0;
        return KVAPI_OK;
    }
    if (!IsAsi()) {
        *load = LoadOf(m_Ring.Used());
        return KVAPI_OK;
    }
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int fifo = 0;
    if (const KVAPI_RESULT r = kva->GetFrmBufFifoLoad(&fifo); KvapiFailed(r))
        return r;
    *load = fifo + m_TailBytes;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufInpChannel::GetMaxFifoSize(int* bytes)
{
    if (IsAsi()) {
        IKvaHal* kva = Kva();
        return kva == nullptr ? KVAPI_E_NOT_SUPPORTED : kva->GetFrmBufMaxFifoSize(bytes);
    }
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bytes = kFifoBytes;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufInpChannel::GetRxControl(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::lock_guard lock(m_Lock);
    *state = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufInpChannel::GetRxMode(int* mode)
{
    if (IsAsi())
        return NonIpInpChannel::GetRxMode(mode);
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    *mode = m_RxMode;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufInpChannel::GetTsRateBps(int* bps)
{
    if (!IsAsi())
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = NonIpInpChannel::GetTsRateBps(bps); KvapiFailed(r))
        return r;
    // In this mode the rate stays as counted. Otherwise 20,400,000 bps of 204-byte packets becomes
    // 18,800,000; the product on the way exceeds 32 bits, hence the 64-bit step.
    if ((m_RxMode & 0x1F) == KVAPI_RXMODE_STRAW)
        return KVAPI_OK;
    int packetSize = 0, second = 0, clock = 0;
    // The rate counts 204-byte packets; the stream delivered carries 188 of them.
    if (KvapiSucceeded(Hal()->GetRxStatusEx(&packetSize, &second, &clock)) && packetSize == 3)
        *bps = int(int64_t(*bps) * 188 / 204);
    return KVAPI_OK;
}

// A result of -1 means not available; invalid and rateOk are always so here. In SDI mode
// *packetSize carries the detected sub-value instead, and a card without clock detection reports a
// clock of 1 once a standard is detected.
KVAPI_RESULT FrmBufInpChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                         int* rateOk, int* inversion)
{
    if (packetSize == nullptr || invalid == nullptr || clock == nullptr || lock == nullptr
        || rateOk == nullptr || inversion == nullptr)
        return KVAPI_E_INVALID_ARG;
    *invalid = *rateOk = -1;
    // Only the PCI-family cards, except the first firmware of type 5043, detect a clock.
    const bool noClock = m_Link.m_Category != 0
                         || (m_Link.m_TypeNumber == 5043 && m_Link.m_FirmwareVersion == 0);
    if (noClock) {
        *clock = -1;
    } else {
        if (Hal() == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int size = 0, second = 0;
        if (const KVAPI_RESULT r = Hal()->GetRxStatusEx(&size, &second, clock); KvapiFailed(r))
            return r;
    }
    if (!IsAsi()) {
        *lock = *inversion = -1;
        int value = -1, subValue = -1;
        const bool detected = KvapiSucceeded(m_FrameBuf.DetectIoStd(&value, &subValue))
                              && value != -1;
        *packetSize = detected ? subValue : -1;
        if (noClock && detected)
            *clock = 1;
        return KVAPI_OK;
    }
    // This query's clock goes to a spare variable, so that *clock keeps the -1 set above for cards
    // without clock detection.
    int second = 0, clockAgain = 0;
    if (const KVAPI_RESULT r = Hal()->GetRxStatusEx(packetSize, &second, &clockAgain);
        KvapiFailed(r))
        return r;
    int unusedRate = 0;
    return Hal()->GetRxStatus(lock, &unusedRate, inversion);
}

KVAPI_RESULT FrmBufInpChannel::PolarityControl(int value)
{
    const int type = m_Link.m_TypeNumber;
    if ((type >= 600 && type <= 799) || (type == 5043 && m_Link.m_FirmwareVersion == 0))
        return KVAPI_E_NOT_SUPPORTED;
    IKvaHal* kva = Kva();
    return kva == nullptr ? KVAPI_E_NOT_SUPPORTED : kva->SetFrmBufRxPolarity(value);
}

KVAPI_RESULT FrmBufInpChannel::GetStatistics(int count, KvStatistic* statistics)
{
    return IsAsi() ? KVAPI_E_NOT_SUPPORTED : m_FrameBuf.GetStatistics(count, statistics);
}

KVAPI_RESULT FrmBufInpChannel::SetRxMode(int mode)
{
    if (IsAsi()) {
        const int low = mode & 0x1F;
        if (!((low >= 17 && low <= 20) || low == 25))
            return KVAPI_E_INVALID_MODE;
        if (const KVAPI_RESULT r = NonIpInpChannel::SetRxMode(mode); KvapiFailed(r))
            return r;
        m_RxMode = mode;
        return KVAPI_OK;
    }
    // Bits 0x1000 and 0x100 must be set and the other three bits of the 0x1F00 group clear. Bit
    // 0x1000 is the one the SDI frame calls test later.
    if ((mode & 0x1F00) != 0x1100 || (mode & 0x3000000) != 0)
        return KVAPI_E_INVALID_MODE;
    std::lock_guard lock(m_Lock);
    // MakeRing frees the memory the worker writes into, so no worker may be running.
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    m_DataFormat = FrmBufDataFormat(mode);
    m_RxMode = mode;
    return MakeRing();
}

KVAPI_RESULT FrmBufInpChannel::MakeRing()
{
    m_Geometry = FrmBufGeometry(m_FrameBuf.GetProps(), m_DataFormat);
    if (m_Geometry.m_FrameSize <= 0) {
        m_Ring.Free();
        return KVAPI_E_INVALID_VIDSTD;
    }
    // Rounded up, so that the ring spans at least m_FifoSize bytes of frame data: 50,000,000 with
    // frames of 6,187,504 gives 9 frames.
    const int frames = (m_FifoSize + m_Geometry.m_FrameSize - 1) / m_Geometry.m_FrameSize;
    m_FrameLeft = m_Geometry.m_FrameSize;
    return m_Ring.Make(m_Geometry.m_Stride, frames);
}

// Reception stops first, since clearing the offsets under a running worker would corrupt the ring.
// m_FrameLeft returns to a full frame to match the empty ring. The channel stays idle until
// SetRxControl starts it again.
KVAPI_RESULT FrmBufInpChannel::Reset(int)
{
    std::lock_guard lock(m_Lock);
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = ClearFlags(-1); KvapiFailed(r))
        return r;
    m_Ring.Clear();
    m_FrameLeft = m_Geometry.m_FrameSize;
    m_TailBytes = 0;
    return KVAPI_OK;
}

// In ASI mode the state goes to the card; in SDI mode it starts or ends the worker. Starting twice
// or stopping when idle succeeds without effect. StopWorker joins the thread while m_Lock is held
// here, so the worker must never take m_Lock or both would wait forever.
KVAPI_RESULT FrmBufInpChannel::SetRxControl(int state)
{
    std::lock_guard lock(m_Lock);
    if (IsAsi()) {
        IKvaHal* kva = Kva();
        if (kva == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        if (const KVAPI_RESULT r = kva->SetFrmBufRxControl(state); KvapiFailed(r))
            return r;
        m_RxControl = state;
        return KVAPI_OK;
    }
    if (m_RxControl != KVAPI_RXCTRL_IDLE) {
        if (state == 0)
            return StopWorker();
        return KVAPI_OK;
    }
    if (state != 1)
        return KVAPI_OK;
    if (m_Ring.Empty())
        return KVAPI_E_INVALID_VIDSTD;
    m_Thread = Xp::Instance().CreateThread();
    if (!m_Thread)
        return KVAPI_E_OUT_OF_MEM;
    // Both are set before the thread runs: a stop flag left from the last run would end the new
    // worker at once. A failed start puts the state back to idle.
    m_Stop = false;
    m_RxControl = KVAPI_RXCTRL_RCV;
    if (KvapiFailed(m_Thread->Start(&FrmBufInpChannel::WorkerEntry, this))) {
        m_Thread.reset();
        m_RxControl = KVAPI_RXCTRL_IDLE;
        return KVAPI_E_INTERNAL;
    }
    // A system that refuses the priority leaves the worker at its default.
    (void)m_Thread->SetPriority(kFbInWorkerPriority);
    return KVAPI_OK;
}

// The state turns idle after the join, when no more frames can arrive. The wakeup follows, so that
// a waiting Read sees the idle state and returns KVAPI_E_IDLE.
KVAPI_RESULT FrmBufInpChannel::StopWorker()
{
    m_Stop = true;
    if (m_Thread) {
        m_Thread->Join();
        m_Thread.reset();
    }
    m_RxControl = KVAPI_RXCTRL_IDLE;
    WakeReader();
    return KVAPI_OK;
}

void FrmBufInpChannel::WakeReader()
{
    {
        // The empty locked block has a purpose: a reader that has tested its condition but is not
        // yet asleep holds this mutex, so the notification cannot fall into that gap and be lost.
        std::lock_guard lock(m_DataMutex);
    }
    m_DataReady.notify_all();
}

void FrmBufInpChannel::WorkerEntry(void* channel)
{
    static_cast<FrmBufInpChannel*>(channel)->Worker();
}

void FrmBufInpChannel::Worker()
{
    m_FrameBuf.Start(true, -1, 0, 0, 0);
    const KvVideoStandard standard = m_FrameBuf.GetVideoStandard();
    const int stride = m_Geometry.m_Stride;
    // A PCIe input waits for the card's frame interrupt; others look again after 1 ms.
    auto* pcie = dynamic_cast<HdChannelPcie*>(m_FrameBuf.GetInput());
    int64_t next = -1;
    bool haveNext = false;
    while (!m_Stop) {
        int64_t first = 0, last = 0;
        if (KvapiFailed(m_FrameBuf.GetFrameRange(&first, &last))) {
            XpSleep(1);
            continue;
        }
        if (last - first > kMaxFramesPerPass)
            first = last - kMaxFramesPerPass;
        // The first pass starts at the frame now being received, so frames captured earlier are
        // not delivered.
        if (!haveNext) {
            if (last >= first) {
                m_Overflow = false;
            } else {
                m_Overflow = true;
                m_OverflowLatched = true;
            }
            next = last;
            haveNext = true;
            continue;
        }
        // If the frame count has moved back, reading follows it instead of waiting for the old
        // number to return.
        next = std::min(next, last);
        // The next frame has left the range, either at the source or through the cap on frames per
        // pass. The gap counts as an overflow and reading goes on at the newest frame.
        if (next < first) {
            m_Overflow = true;
            m_OverflowLatched = true;
            next = last;
            continue;
        }
        m_Overflow = false;
        if (next == last) {
            // Frame `last` is still being received; the wait is bounded by the channel's
            // frame wait, so a stop is seen.
            int64_t seen = last;
            if (pcie == nullptr
                || KvapiFailed(pcie->WaitFrame(nullptr, nullptr, nullptr, &seen, nullptr)))
                XpSleep(1);
            continue;
        }
        for (; next < last && !m_Stop; next++) {
            const int free = m_Ring.Free4();
            if (free < stride) {
                m_Overflow = true;
                m_OverflowLatched = true;
                break;
            }
            const int at = m_Ring.m_Write.load();
            // The ring is a whole number of strides and the write offset moves by whole strides,
            // so the room up to the end is always at least one stride and a frame never wraps.
            int size = std::min(free, m_Ring.Size() - at);
            int lines = -1;
            const KVAPI_RESULT r =
                m_FrameBuf.ReadRaw(next, m_Ring.At(at), &size, m_DataFormat, 1, &lines);
            // A frame that could not be read, or not whole, is skipped: nothing of it is
            // handed out.
            if (KvapiFailed(r) || size <= 0 || size > stride)
                continue;
            if (KvapiFailed(ValidateSdiFrameForStandard(m_Ring.At(at), size, standard,
                                                        uint32_t(m_DataFormat))))
                continue;
            // The offset moves after the frame is in place and checked, so the reader never sees a
            // partial one. A skipped frame leaves the offset alone, and the next frame overwrites
            // its slot.
            const int to = at + stride;
            m_Ring.m_Write.store(to >= m_Ring.Size() ? 0 : to);
            WakeReader();
        }
    }
    m_FrameBuf.Start(false, -1, 0, 0, 0);
}

// In SDI mode this blocks until all bytes are delivered, the channel goes idle or a detach begins.
// Each piece ends at a frame's end at the latest, so one memcpy never runs into padding or over
// the ring's end.
KVAPI_RESULT FrmBufInpChannel::Read(uint8_t* buffer, int bytes)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (bytes <= 0)
        return bytes == 0 ? KVAPI_OK : KVAPI_E_INVALID_SIZE;
    if (IsAsi())
        return ReadAsi(buffer, bytes);
    int done = 0;
    while (done < bytes) {
        const int piece = std::min(bytes - done, m_FrameLeft);
        // The wait holds no lock of the channel, so that a stop or a detach can end it;
        // it looks again at least every millisecond.
        while (m_Ring.Used() < piece) {
            if (m_Detaching != nullptr && m_Detaching->load())
                return KVAPI_E_CANCELLED;
            if (m_RxControl == KVAPI_RXCTRL_IDLE)
                return KVAPI_E_IDLE;
            std::unique_lock wait(m_DataMutex);
            m_DataReady.wait_for(wait, std::chrono::milliseconds(1), [&] {
                return m_Ring.Used() >= piece || m_RxControl == KVAPI_RXCTRL_IDLE;
            });
        }
        std::lock_guard lock(m_Lock);
        const int at = m_Ring.m_Read.load();
        std::memcpy(buffer + done, m_Ring.At(at), size_t(piece));
        done += piece;
        m_FrameLeft -= piece;
        int to = at + piece;
        // At the end of a frame the padding is stepped over: with a frame of 88 in a stride of 96,
        // reading the last byte moves the offset from 88 on to 96.
        if (m_FrameLeft == 0) {
            m_FrameLeft = m_Geometry.m_FrameSize;
            to += m_Geometry.m_Stride - m_Geometry.m_FrameSize;
        }
        m_Ring.m_Read.store(to >= m_Ring.Size() ? to - m_Ring.Size() : to);
    }
    return KVAPI_OK;
}

// Unlike the SDI path this does not wait: if FIFO and tail together hold less than was asked, it
// fails before taking anything. Order matters, as tail bytes are older than those in the FIFO.
KVAPI_RESULT FrmBufInpChannel::ReadAsi(uint8_t* buffer, int bytes)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::lock_guard lock(m_Lock);
    int load = 0;
    if (const KVAPI_RESULT r = GetFifoLoad(&load); KvapiFailed(r))
        return r;
    if (load < bytes)
        return KVAPI_E_INVALID_SIZE;
    // What the last short DMA left comes first.
    const int fromTail = std::min(bytes, m_TailBytes);
    std::memcpy(buffer, m_Tail, size_t(fromTail));
    std::memmove(m_Tail, m_Tail + fromTail, size_t(m_TailBytes - fromTail));
    m_TailBytes -= fromTail;
    uint8_t* at = buffer + fromTail;
    int rest = bytes - fromTail;
    if (rest == 0)
        return KVAPI_OK;
    // The bulk goes straight into the caller's buffer from its first aligned address on,
    // then moves back to where it belongs.
    const int misaligned = int(reinterpret_cast<uintptr_t>(at) % uintptr_t(m_DmaAlignment));
    const int skip = misaligned == 0 ? 0 : std::min(m_DmaAlignment - misaligned, rest);
    const int unit = DmaUnit();
    // With 339 bytes to go, an alignment of 32, a skip of 20 and a unit of 64, the bulk is 256
    // bytes. The 83 left need a short DMA of 128, and 45 bytes wait in the tail.
    const int bulk = (rest - skip) / unit * unit;
    if (bulk > 0) {
        int size = bulk;
        if (const KVAPI_RESULT r = kva->FifoDmaRead(at + skip, &size); KvapiFailed(r))
            return r;
        if (size != bulk)
            return KVAPI_E_DEV_DRIVER;
        if (skip != 0)
            std::memmove(at, at + skip, size_t(bulk));
        at += bulk;
        rest -= bulk;
    }
    if (rest == 0)
        return KVAPI_OK;
    // The remainder: one short DMA into the tail buffer, whose surplus waits for the next
    // read.
    const int shortDma = (rest + unit - 1) / unit * unit;
    if (shortDma > m_TailSize)
        return KVAPI_E_INTERNAL;
    int size = shortDma;
    if (const KVAPI_RESULT r = kva->FifoDmaRead(m_Tail, &size); KvapiFailed(r))
        return r;
    if (size != shortDma)
        return KVAPI_E_DEV_DRIVER;
    std::memcpy(at, m_Tail, size_t(rest));
    std::memmove(m_Tail, m_Tail + rest, size_t(shortDma - rest));
    m_TailBytes = shortDma - rest;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufInpChannel::GetSdiFrameSize(uint32_t*, int* words, bool* flag)
{
    if ((m_RxMode & 0x1000) == 0)
        return KVAPI_E_NOT_SDI_MODE;
    if (words == nullptr || flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    // On entry *words is the caller's room in 32-bit words, on return the frame's size in them.
    // The division is exact because the frame size is a multiple of 8.
    if (int64_t(*words) * 4 < m_Geometry.m_FrameSize)
        return KVAPI_E_BUF_TOO_SMALL;
    *flag = false;
    *words = m_Geometry.m_FrameSize / 4;
    return KVAPI_OK;
}

// A bad frame is no error of the call: it returns KVAPI_OK with *valid false and *words 0. The
// restart discards everything buffered, so the next Read begins with a new frame.
KVAPI_RESULT FrmBufInpChannel::CheckSdiFrame(uint32_t* buffer, int, int* words, bool* valid)
{
    if ((m_RxMode & 0x1000) == 0)
        return KVAPI_E_NOT_SDI_MODE;
    if (words == nullptr || valid == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (KvapiSucceeded(ValidateSdiFrameForStandard(reinterpret_cast<const uint8_t*>(buffer),
                                                   int64_t(*words) * 4,
                                                   m_FrameBuf.GetVideoStandard(),
                                                   uint32_t(m_DataFormat)))) {
        *valid = true;
        return KVAPI_OK;
    }
    // Reception starts again on a frame boundary.
    Reset(0);
    SetRxControl(KVAPI_RXCTRL_RCV);
    *valid = false;
    *words = 0;
    return KVAPI_OK;
}

} // namespace Kvapi
