/*
 * Turns the frames a matrix row receives into a byte stream that the application reads at its own
 * pace. OnFrame, called by the matrix, appends frames to a ring and Read takes them out in pieces;
 * the two meet through atomic positions, while m_fifoLock keeps Read apart from the code that
 * makes and frees the ring. An exclusive Attach comes first, then SetIoConfig, which records the
 * standard and attaches the row, and then SetRxControl to start. Start derives the frame and ring
 * sizes from standard and mode, so both can change only while reception is idle.
 */
#include "Matrix/Channels/SdiRxImpl_Bb2.h"

#include <algorithm>
#include <cstring>

#include "KvCaps.h"
#include "KvChannelCodes.h"
#include "KvDevice.h"
#include "KvapiVidStd.h"
#include "Channel/Base/KvSdiUtility.h"
#include "Channel/Sdi/SdiConvert.h"
#include "Device/Core/Device.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Sdi/KvPalSDIRX.h"
#include "Proxy/Sdi/KvRxVidStdInfo.h"
#include "Proxy/Sdi/KvSdiRxStatus.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kSdiRxAfChannel = 2;  // AF_ASISDIRX
constexpr int kSdiRxFull = 0x1100;
// Selects the bits compared with kSdiRxFull: the default mode 0x5100 gives 0x1100 under it and
// passes, its 0x4000 then choosing 10-bit symbols.
constexpr int kSdiRxModeMask = 0x1F00;
constexpr int kSdiRx10Bit = 0x4000;
constexpr int kSdiRx16Bit = 0x8000;
constexpr int kSdiRxNbo = 0x10000;
constexpr int kSdiRxCompressed = 0x2000;

} // namespace

void SdiRxImpl_Bb2::AlignedDelete::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

SdiRxImpl_Bb2::SdiRxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core)
    : AsiSdiRxImpl_Bb2(device, port, core)
{
}

SdiRxImpl_Bb2::~SdiRxImpl_Bb2()
{
    // The matrix, the FIFO's only writer, stops before the FIFO goes.
    if (m_rxControl != 0 && m_matrix.Stop() == KVAPI_OK)
        m_rxControl = 0;
    m_matrix.Reset();
    CloseAf();
    FreeFifo();
}

// The PAL pointer belongs to m_af, so it is cleared first and never outlives its owner. A null
// m_af also lets Attach be called again.
void SdiRxImpl_Bb2::CloseAf()
{
    m_sdiRxPal = nullptr;
    m_af.reset();
}

void SdiRxImpl_Bb2::FreeFifo()
{
    std::lock_guard lock(m_fifoLock);
    m_fifoBlock.reset();
    m_fifo = nullptr;
    m_fifoSize = 0;
    m_readPos = m_writePos = 0;
}

// Bytes waiting in the ring. With a ring of 2400 bytes, a read position of 1600 and a write
// position of 800, the difference of -800 becomes 1600. Equal positions count as empty, so the
// writer must never fill the ring completely.
int SdiRxImpl_Bb2::FifoLoad() const
{
    const int load = m_writePos.load(std::memory_order_acquire) - m_readPos.load(std::memory_order_acquire);
    return load < 0 ? load + m_fifoSize : load;
}

KVAPI_RESULT SdiRxImpl_Bb2::Attach(bool exclusive)
{
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // An open m_af marks the object as attached, with or without exclusive access; m_attached
    // stands for exclusive access alone.
    if (m_af)
        return KVAPI_E_ATTACHED;
    m_rxControl = 0;
    m_rxMode = kDefaultMode;
    m_fifoCapacity = kFifoBytes;
    m_bytesLeftInFrame = 0;
    m_frameSize = 0;
    m_formatWord = KV_SDI_10B;
    m_rawFormat = 1;
    m_symbolBits = 10;
    // A core proxy given to the constructor takes precedence over the device's own.
    KvPcieProxyCORE* core = m_core != nullptr ? m_core : m_device->GetCoreProxy();
    m_af = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_af->InitUnnamed(kSdiRxAfChannel, core, m_port);
    if (r == KVAPI_OK)
        r = m_af->GetPal("", &m_sdiRxPal);
    if (r != KVAPI_OK) {
        CloseAf();
        return r;
    }
    m_attached = exclusive;
    // Shared access ends here: the PAL is open for the status and detection calls, and the methods
    // that test m_attached refuse.
    if (!exclusive)
        return KVAPI_OK;
    ClearFlags(~0);
    m_downscale = false;
    if (m_device->GetPortCaps(m_port).Has(CAP_SCALE_12GTO3G)) {
        // The value stays -1 if the query fails, which leaves downscaling off; the error itself is
        // carried on to the roll-back below.
        int value = -1;
        r = m_device->GetIoConfigValue(m_port, IOCONFIG_IODOWNSCALE, &value);
        m_downscale = value == IOCONFIG_SCALE_12GTO3G;
    }
    if (r == KVAPI_OK)
        r = SetRxMode(m_rxMode);
    // Undoes the whole attachment, so that a failed call leaves the object as unattached as before
    // and can be repeated.
    if (r != KVAPI_OK) {
        m_attached = false;
        CloseAf();
    }
    return r;
}

KVAPI_RESULT SdiRxImpl_Bb2::SetIoConfig(const IoConfigRecord& rec)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (m_rxControl != 0)
        return KVAPI_E_NOT_IDLE;
    // The row is let go before the port changes under it. AttachRow then builds it again from the
    // record, whichever item was written.
    m_matrix.Reset();
    if (auto r = m_device->SetIoConfig(&rec, 1); r != KVAPI_OK)
        return r;
    // The record is kept because AttachRow, Start and ReadFrameEnd all take the video standard
    // from it.
    if (rec.m_Group == IOCONFIG_IOSTD)
        m_ioStdRecord = rec;
    else if (rec.m_Group == IOCONFIG_IODOWNSCALE)
        m_downscale = rec.m_Value == IOCONFIG_SCALE_12GTO3G;
    return AttachRow();
}

// Binds the input row to the port through a short-lived KvDevice, opened by serial number and
// detached again before the matrix takes the port. The callback is registered on every attach,
// since Stop and SetIoConfig reset the process first.
KVAPI_RESULT SdiRxImpl_Bb2::AttachRow()
{
    KvMxPort port(KvVideoStandard{m_ioStdRecord.m_SubValue, 0}, -1);
    {
        KvDevice device;
        if (auto r = device.AttachToSerial(m_device->Serial()); KvapiFailed(r))
            return r;
        // m_port counts from zero, and the call is given one more: port 0 goes in as 1.
        const KVAPI_RESULT r = port.AddPhysicalPort(&device, m_port + 1, 0, 0);
        device.Detach();
        if (r != KVAPI_OK)
            return r;
    }
    if (auto r = m_matrix.AttachRowToInput(m_row, port, false); r != KVAPI_OK)
        return r;
    return m_matrix.AddCallback(&SdiRxImpl_Bb2::FrameCallback, this);
}

// Sets the three values that follow from the symbol size: the format for the frame check, the
// matrix's raw format and the bits per symbol in the FIFO. If both size bits are set, 10-bit wins;
// if neither is, symbols are 8-bit. A refused mode leaves the former one in force.
KVAPI_RESULT SdiRxImpl_Bb2::SetRxMode(int mode)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if ((mode & kSdiRxModeMask) != kSdiRxFull || (mode & 0x3000000) != 0)
        return KVAPI_E_INVALID_MODE;
    if (m_rxControl != 0)
        return KVAPI_E_NOT_IDLE;
    if (mode & kSdiRx10Bit) {
        // Network order changes only how the frame check reads the packed symbols: the
        // matrix carries the bytes as they are.
        m_formatWord = (mode & kSdiRxNbo) ? KV_SDI_10B_NBO : KV_SDI_10B;
        m_rawFormat = 1;
        m_symbolBits = 10;
    } else if (mode & kSdiRx16Bit) {
        m_formatWord = KV_SDI_16B;
        m_rawFormat = 2;
        m_symbolBits = 16;
    } else {
        // The matrix carries 10-bit symbols at the least: 8-bit frames are their top bits.
        m_formatWord = KV_SDI_8B;
        m_rawFormat = 1;
        m_symbolBits = 8;
    }
    m_rxMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::SetRxControl(int state)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (state == m_rxControl)
        return KVAPI_OK;
    const KVAPI_RESULT r = state == 0 ? Stop() : Start();
    // The state changes only after success. Read therefore reports idle until Start has finished,
    // and a Stop that fails leaves the state as it was.
    if (r == KVAPI_OK)
        m_rxControl = state;
    return r;
}

KVAPI_RESULT SdiRxImpl_Bb2::Start()
{
    MxVideoPropsAll props;
    if (auto r = MxVidStdPropsSdi::VideoStandardToMxVideoProps(KvVideoStandard{m_ioStdRecord.m_SubValue, 0},
                                                               LinkIndexOfIoStd(m_ioStdRecord.m_Value), &props);
        r != KVAPI_OK)
        return r;
    // A frame is rounded up to 64-bit words: 4,950,000 symbols of 10 bits are 49,500,000 bits or
    // 6,187,500 bytes, which become 773,438 words or 6,187,504 bytes. The 4 extra bytes are the
    // padding OnFrame clears.
    const int64_t bits = props.m_NumWordsPerFrame * m_symbolBits;
    const int64_t frameSize = (bits + 63) / 64 * 8;
    if (frameSize <= 0 || frameSize > m_fifoCapacity)
        return KVAPI_E_INVALID_VIDSTD;
    m_frameSize = int(frameSize);
    m_frameBytes = int((bits + 7) / 8);
    m_numSymbols = int(props.m_NumWordsPerFrame);
    // What the matrix must deliver, which differs from m_frameBytes for 8-bit symbols: these still
    // arrive as 10-bit ones and are narrowed on the way into the FIFO.
    m_rawBytes = int((props.m_NumWordsPerFrame * (m_rawFormat == 2 ? 16 : 10) + 7) / 8);
    // Rounding up to whole frames lets OnFrame write each one in a single piece. With frames of
    // 6,187,504 bytes, 50,331,648 bytes become 9 frames or 55,687,536 bytes.
    const int64_t size = (int64_t(m_fifoCapacity) + frameSize - 1) / frameSize * frameSize;
    {
        std::lock_guard lock(m_fifoLock);
        // The old ring goes before the new one is allocated, so the two never take memory
        // together, and a failed allocation leaves a null pointer with size 0.
        m_fifoBlock.reset();
        m_fifo = nullptr;
        m_fifoSize = 0;
        m_fifoBlock.reset(static_cast<uint8_t*>(AlignedAlloc(4096, size_t(size) + 4099)));
        if (!m_fifoBlock)
            return KVAPI_E_OUT_OF_MEM;
        m_fifo = m_fifoBlock.get();
        m_fifoSize = int(size);
        m_readPos = m_writePos = 0;
        m_bytesLeftInFrame = m_frameSize;
    }
    KvMxRowConfig config;
    config.m_Enable = true;
    config.m_Raw.m_Enable = true;
    config.m_Raw.m_Sdi.m_PixelFormat = m_rawFormat;
    KVAPI_RESULT r = m_matrix.SetRowConfig(m_row, config);
    if (r == KVAPI_OK) {
        // Zeroed before the matrix starts, because callbacks may count frames as soon as it runs.
        m_frameCount = 0;
        r = m_matrix.Start();
    }
    if (r != KVAPI_OK)
        FreeFifo();
    return r;
}

// The order matters: OnFrame writes without m_fifoLock, so the FIFO is freed only once the matrix
// has stopped. If stopping fails, the FIFO stays.
KVAPI_RESULT SdiRxImpl_Bb2::Stop()
{
    if (auto r = m_matrix.Stop(); r != KVAPI_OK)
        return r;
    FreeFifo();
    // A stopped process keeps the port's receive ring and cannot start on it again: the
    // row is attached anew for the next start.
    m_matrix.Reset();
    return AttachRow();
}

void SdiRxImpl_Bb2::FrameCallback(KvMxData* data, void* opaque)
{
    if (data != nullptr && opaque != nullptr)
        static_cast<SdiRxImpl_Bb2*>(opaque)->OnFrame(*data);
}

void SdiRxImpl_Bb2::OnFrame(const KvMxData& data)
{
    // Counted before the checks, so frames that are dropped below are included.
    m_frameCount.fetch_add(1);
    const KvMxFrame* frame = size_t(m_row) < data.m_Rows.size() ? data.m_Rows[size_t(m_row)].m_pFrame : nullptr;
    // A frame without its raw data, or with less of it than a frame, is not copied.
    if (frame == nullptr || !frame->m_HasRaw || frame->m_Status != KV_FRMSTATUS_OK)
        return;
    const KvMxRawBuf& raw = frame->m_RawBuf;
    if (raw.m_pBuf == nullptr || raw.m_BufSize < m_rawBytes || m_fifo == nullptr)
        return;
    // Acquire pairs with the release store in Read: the space counted as free has been copied out
    // before it is overwritten.
    const int read = m_readPos.load(std::memory_order_acquire);
    int write = m_writePos.load(std::memory_order_relaxed);
    // Four bytes are held back so that a full ring never looks empty. In a ring of three 800-byte
    // frames with read at 0 and write at 1600, free is 0 - 1600 - 4 + 2400 = 796, so a third frame
    // is dropped whole.
    const int free = read - write - 4 + (read <= write ? m_fifoSize : 0);
    if (free < m_frameSize) {
        m_overflow = true;
        m_overflowLatched = true;
        return;
    }
    // The live flag follows the latest frame that reached this check, while the latched one stays
    // until ClearFlags.
    m_overflow = false;
    // The FIFO holds whole frames: one never wraps.
    if (m_symbolBits == 8)
        SdiConvert10To8(m_fifo + write, raw.m_pBuf, m_numSymbols, 0);
    else
        std::memcpy(m_fifo + write, raw.m_pBuf, size_t(m_frameBytes));
    // The ring is reused, so without this the padding would show bytes of an earlier frame.
    std::memset(m_fifo + write + m_frameBytes, 0, size_t(m_frameSize - m_frameBytes));
    write += m_frameSize;
    if (write >= m_fifoSize)
        write = 0;
    // Published last, with release order, so that Read never sees the new position before the
    // data.
    m_writePos.store(write, std::memory_order_release);
}

// Delivers the bytes in pieces that end at frame boundaries. With 200 bytes left of an 800-byte
// frame, a request for 1000 is met by 200 and then 800. An error return may follow pieces already
// copied and removed from the FIFO. A request for zero bytes succeeds at once, even when idle.
KVAPI_RESULT SdiRxImpl_Bb2::Read(uint8_t* buffer, int numBytes)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (numBytes < 0)
        return KVAPI_E_INVALID_SIZE;
    for (int done = 0; done < numBytes;) {
        {
            std::lock_guard lock(m_fifoLock);
            // Both are tested because Stop frees the FIFO before SetRxControl changes the state.
            if (m_rxControl == 0 || m_fifo == nullptr)
                return KVAPI_E_IDLE;
            const int m = std::min(numBytes - done, m_bytesLeftInFrame);
            if (FifoLoad() >= m) {
                int read = m_readPos.load(std::memory_order_relaxed);
                const int first = std::min(m, m_fifoSize - read);
                std::memcpy(buffer + done, m_fifo + read, size_t(first));
                std::memcpy(buffer + done + first, m_fifo, size_t(m - first));
                read += m;
                if (read >= m_fifoSize)
                    read -= m_fifoSize;
                m_readPos.store(read, std::memory_order_release);
                done += m;
                m_bytesLeftInFrame -= m;
                if (m_bytesLeftInFrame == 0)
                    m_bytesLeftInFrame = m_frameSize;
                continue;
            }
        }
        // Looked at only when data are lacking, so pieces already in the FIFO are still delivered.
        // The lock is released by now, which lets Stop free the FIFO during the wait.
        if (Cancelled())
            return KVAPI_E_CANCELLED;
        XpSleep(1);
    }
    return KVAPI_OK;
}

// Takes the room in the buffer through numWords and returns the frame's size there, for example
// 6,187,504 / 4 = 1,546,876 words. Before the first start the frame size is 0 and the call is
// refused.
KVAPI_RESULT SdiRxImpl_Bb2::ReadFrameBegin(uint32_t*, int& numWords, bool& done)
{
    if (int64_t(numWords) * 4 < m_frameSize || m_frameSize == 0)
        return KVAPI_E_BUF_TOO_SMALL;
    done = false;
    numWords = m_frameSize / 4;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::ReadFrameEnd(uint32_t* buffer, int, int& numWords, bool& done)
{
    if (ValidateSdiFrameForStandard(reinterpret_cast<const uint8_t*>(buffer), int64_t(numWords) * 4,
                                    KvVideoStandard{m_ioStdRecord.m_SubValue, 0}, m_formatWord) == KVAPI_OK) {
        done = true;
        return KVAPI_OK;
    }
    // Out of step with the frames: start over with the next frame received.
    Reset(0);
    // Start makes an empty ring and a full m_bytesLeftInFrame, so the next Read begins at a frame
    // boundary.
    SetRxControl(KVAPI_RXCTRL_RCV);
    done = false;
    numWords = 0;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::Reset(int mode)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (mode < 0 || mode > 1)
        return KVAPI_E_INVALID_MODE;
    if (auto r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    ClearFlags(~0);
    m_readPos = m_writePos = 0;
    return KVAPI_OK;
}

// Leaves the live flag alone: only a frame that fits turns that off.
KVAPI_RESULT SdiRxImpl_Bb2::ClearFlags(int flags)
{
    if (flags & 0x2)
        m_overflowLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::GetFlags(int& flags, int& latched)
{
    flags = m_overflow ? 0x2 : 0;
    latched = m_overflowLatched ? 0x2 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::GetFifoLoad(int& bytes)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    // Keeps the ring from being freed between the test and the subtraction.
    std::lock_guard lock(m_fifoLock);
    bytes = m_rxControl != 0 && m_fifo != nullptr ? FifoLoad() : 0;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::GetMaxFifoSize(int& bytes)
{
    // The nominal size; the ring itself is this rounded up to whole frames.
    bytes = kFifoBytes;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::GetRxControl(int& state)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    state = m_rxControl;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::GetRxMode(int& mode)
{
    if (!m_attached)
        return KVAPI_E_EXCL_ACCESS_REQD;
    mode = m_rxMode;
    return KVAPI_OK;
}

KVAPI_RESULT SdiRxImpl_Bb2::DetectIoStd(int& value, int& subValue)
{
    if (m_sdiRxPal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    KvRxVidStdInfo info;
    if (auto r = m_sdiRxPal->GetVidStdInfo(&info, m_downscale); r != KVAPI_OK)
        return r;
    return KvapiVidStdToIoStd(KvVideoStandard{info.m_vidStd, info.m_linkStd}, info.m_linkIndex, &value, &subValue);
}

KVAPI_RESULT SdiRxImpl_Bb2::GetStatus(int& vidStd, int& out2, int& lock, int& out4, int& out5, int& out6)
{
    // Set before the first check, so these four are -1 on failure too, while vidStd and lock are
    // written only on success.
    out2 = out4 = out5 = out6 = -1;
    if (m_sdiRxPal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    KvSdiRxStatus status;
    if (auto r = m_sdiRxPal->GetStatus(&status); r != KVAPI_OK)
        return r;
    KvRxVidStdInfo info;
    if (auto r = m_sdiRxPal->GetVidStdInfo(&info, m_downscale); r != KVAPI_OK)
        return r;
    lock = status.m_detected[0] ? 1 : 0;
    vidStd = info.m_vidStd;
    return KVAPI_OK;
}

// An undetected standard is no error: the call succeeds with known false and format -1.
KVAPI_RESULT SdiRxImpl_Bb2::QuerySdiFormat(bool& known, int& format)
{
    if (m_rxMode & kSdiRxCompressed)
        return KVAPI_E_INTERNAL;
    int value = -1, subValue = -1;
    known = DetectIoStd(value, subValue) == KVAPI_OK;
    format = known ? kSdiRxFull : -1;
    return KVAPI_OK;
}

} // namespace Kvapi
