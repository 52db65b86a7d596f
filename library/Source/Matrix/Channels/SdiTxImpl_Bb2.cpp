/*
 * Sends a byte stream from the application as whole SDI frames. Write looks for the start of each
 * frame and passes the data to CopyIn, which fills a ring; each matrix callback runs OnFrame,
 * which moves one frame from the ring into the matrix's raw buffer. Init must come first, as it
 * creates the lock that guards the ring, and SetIoConfig then records the standard and attaches
 * the row. SetTxControl leads from idle through hold, where the ring exists and is filled, to
 * send, which needs a whole frame loaded. Mode, port settings and FIFO size can change only in
 * idle.
 */
#include "Matrix/Channels/SdiTxImpl_Bb2.h"

#include <algorithm>
#include <cstring>

#include "KvDevice.h"
#include "KvSecNsTime.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Sdi/SdiConvert.h"
#include "Device/Core/Device.h"
#include "Proxy/Core/CritSecAutoLock.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kSdiTxFull = 0x1100;
constexpr int kSdiTxModeMask = 0x1F00;
constexpr int kSdiTx10Bit = 0x4000;
constexpr int kSdiTx16Bit = 0x8000;
constexpr int kSdiTxNbo = 0x10000;
// Extra ring bytes beyond the whole frames. Two 800-byte frames get a ring of 1608 bytes, so both
// fit and 4 bytes remain after the 4 that FifoFree holds back. Frames therefore do wrap in this
// ring.
constexpr int kSdiTxRingSlack = 8;

// Frame-start patterns: the EAV of line 1 (SD), with its line number (HD).
constexpr uint16_t kSdStart[4] = {0x3FF, 0x000, 0x000, 0x2D8};
constexpr uint16_t kSdField2Video[4] = {0x3FF, 0x000, 0x000, 0x368};
constexpr uint16_t kHdStart[12] = {0x3FF, 0x3FF, 0x000, 0x000, 0x000, 0x000,
                                   0x2D8, 0x2D8, 0x204, 0x204, 0x200, 0x200};

void MarkEmpty(KvMxFrame& frame)
{
    frame.m_HasRaw = frame.m_HasVideo = frame.m_HasAudio = frame.m_HasAux = false;
}

} // namespace

void SdiTxImpl_Bb2::AlignedDelete::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

SdiTxImpl_Bb2::SdiTxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core)
    : AsiSdiTxImpl_Bb2(device, port, core)
{
}

SdiTxImpl_Bb2::~SdiTxImpl_Bb2()
{
    // The matrix, the FIFO's only reader, stops before the FIFO goes.
    if (m_txControl == kSend)
        m_matrix.Stop();
    m_matrix.Reset();
    m_txControl = kIdle;
    FreeFifo();
    // Closed last, because FreeFifo takes it.
    if (m_lock)
        m_lock->Close();
}

// Creates the lock before anything that takes it, then sets the defaults. The state must be idle
// before SetTxMode is called, which refuses any other.
KVAPI_RESULT SdiTxImpl_Bb2::Init()
{
    m_lock = Xp::Instance().CreateCritSec();
    if (!m_lock)
        return KVAPI_E_OUT_OF_MEM;
    if (m_lock->Create() != KVAPI_OK) {
        m_lock.reset();
        return KVAPI_E_INTERNAL;
    }
    m_underflow = m_underflowLatched = m_frameStatus = m_frameStatusLatched = false;
    m_bytesLeftInFrame = m_frameSize = 0;
    m_lastFrameNs = 0;
    m_carryLength = m_trsState = 0;
    m_fifoSize = kFifoSizeTyp;
    m_txControl = kIdle;
    return SetTxMode(kDefaultMode, 0);
}

KVAPI_RESULT SdiTxImpl_Bb2::SetIoConfig(const IoConfigRecord& rec)
{
    if (m_txControl != kIdle)
        return KVAPI_E_NOT_IDLE;
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // The row is let go before the port is written and attached again afterwards, whichever item
    // changed.
    m_matrix.Reset();
    if (auto r = m_device->SetIoConfig(&rec, 1); r != KVAPI_OK)
        return r;
    // AttachRow, Prepare and the frame-start search all depend on this record.
    if (rec.m_Group == IOCONFIG_IOSTD)
        m_ioStdRecord = rec;
    return AttachRow();
}

// Opens the device by its serial number just long enough to describe the port, passing port 0 as
// 1, and then ties the output row and the callback to it. It runs again after each stop, since the
// process is reset there.
KVAPI_RESULT SdiTxImpl_Bb2::AttachRow()
{
    KvMxPort port(KvVideoStandard{m_ioStdRecord.m_SubValue, 0}, -1);
    {
        KvDevice device;
        if (auto r = device.AttachToSerial(m_device->Serial()); KvapiFailed(r))
            return r;
        const KVAPI_RESULT r = port.AddPhysicalPort(&device, m_port + 1, 0, 0);
        device.Detach();
        if (r != KVAPI_OK)
            return r;
    }
    if (auto r = m_matrix.AttachRowToOutput(m_row, port, 0); r != KVAPI_OK)
        return r;
    return m_matrix.AddCallback(&SdiTxImpl_Bb2::FrameCallback, this);
}

// Chooses the symbol size, from which Prepare later computes the frame and ring sizes; that is why
// it must be idle. The 10-bit flag wins over the 16-bit one, and 8-bit is what remains when
// neither is set. The second argument is ignored, and GetTxMode reports it as 0.
KVAPI_RESULT SdiTxImpl_Bb2::SetTxMode(int mode, int)
{
    if (m_txControl != kIdle)
        return KVAPI_E_NOT_IDLE;
    if ((mode & kSdiTxModeMask) != kSdiTxFull)
        return KVAPI_E_INVALID_MODE;
    if (mode & kSdiTx10Bit) {
        m_sampleFormat = 64;
        m_rawFormat = 1;
        m_symbolBits = 10;
    } else if (mode & kSdiTx16Bit) {
        m_sampleFormat = 128;
        m_rawFormat = 2;
        m_symbolBits = 16;
    } else {
        // The matrix carries 10-bit symbols at the least: 8-bit symbols become their top bits.
        m_sampleFormat = 32;
        m_rawFormat = 1;
        m_symbolBits = 8;
    }
    m_txMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetTxMode(int& mode, int& stuffing) const
{
    mode = m_txMode;
    stuffing = 0;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetTxControl(int& state) const
{
    state = m_txControl;
    return KVAPI_OK;
}

// Takes effect in the next Prepare, which rounds it up to whole frames. Zero and negative sizes
// are refused.
KVAPI_RESULT SdiTxImpl_Bb2::SetFifoSize(int bytes)
{
    if (m_txControl != kIdle)
        return KVAPI_E_NOT_IDLE;
    if (bytes < 1 || bytes > kFifoSizeMax)
        return KVAPI_E_INVALID_ARG;
    m_fifoSize = bytes;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::PrepareIoChange(bool)
{
    return m_txControl == kIdle ? KVAPI_OK : KVAPI_E_NOT_IDLE;
}

// Moves between idle, hold and send. Going from send to hold keeps the FIFO and the frames still
// in it, so a later start goes on with them; going to idle drops them.
KVAPI_RESULT SdiTxImpl_Bb2::SetTxControl(int state)
{
    if (state < kIdle || state > kSend)
        return KVAPI_E_INVALID_ARG;
    const int from = m_txControl;
    if (state == from)
        return KVAPI_OK;
    KVAPI_RESULT r = KVAPI_OK;
    if (from == kIdle) {
        // The new FIFO is empty, so asking for send straight from idle ends in hold with
        // KVAPI_E_INSUF_LOAD. Callers go to hold, write at least one frame and then ask for send.
        r = Prepare();
        if (r == KVAPI_OK && state == kSend)
            r = Start();
    } else if (from == kHold) {
        if (state == kSend) {
            r = Start();
        } else {
            // Idle is set before the FIFO is freed, so a writer waiting in CopyIn leaves its loop.
            m_txControl = kIdle;
            FreeFifo();
        }
    } else {
        r = m_matrix.Stop();
        {
            CritSecAutoLock lock(m_lock.get());
            // Only the live flag goes; the latched one still tells of an underflow after the stop.
            m_underflow = false;
        }
        m_txControl = state;
        if (state == kIdle)
            FreeFifo();
        // A stopped process keeps the port's transmit ring and cannot start on it again:
        // the row is attached anew (and configured, for the next start from hold).
        if (r == KVAPI_OK) {
            m_matrix.Reset();
            r = AttachRow();
            if (r == KVAPI_OK && state == kHold)
                r = ConfigureRow();
        }
    }
    // Results other than KVAPI_OK that do not count as failures are reported as plain success.
    return KvapiFailed(r) ? r : KVAPI_OK;
}

// Leads from idle to hold: works out the sizes, allocates the ring and configures the row. The
// state changes last, so any failure leaves it idle and without a FIFO.
KVAPI_RESULT SdiTxImpl_Bb2::Prepare()
{
    MxVideoPropsAll props;
    if (auto r = MxVidStdPropsSdi::VideoStandardToMxVideoProps(KvVideoStandard{m_ioStdRecord.m_SubValue, 0},
                                                               LinkIndexOfIoStd(m_ioStdRecord.m_Value), &props);
        r != KVAPI_OK)
        return r;
    // Rounds a frame up to 64-bit words: 900,900 symbols of 10 bits are 9,009,000 bits or
    // 1,126,125 bytes, which become 140,766 words or 1,126,128 bytes.
    const int64_t bits = props.m_NumWordsPerFrame * m_symbolBits;
    const int64_t frameSize = (bits + 63) / 64 * 8;
    if (frameSize <= 0 || frameSize > kFifoSizeMax)
        return KVAPI_E_INVALID_VIDSTD;
    // With frames of 1,126,128 bytes, a requested size of 4,000,000 becomes 4 frames or 4,504,512
    // bytes, and the slack makes it 4,504,520.
    const int64_t length = (int64_t(m_fifoSize) + frameSize - 1) / frameSize * frameSize + kSdiTxRingSlack;
    {
        CritSecAutoLock lock(m_lock.get());
        m_frameRate = props.m_FrameRate;
        m_frameSize = int(frameSize);
        m_frameBytes = int((bits + 7) / 8);
        m_numSymbols = int(props.m_NumWordsPerFrame);
        m_rawBytes = int((props.m_NumWordsPerFrame * (m_rawFormat == 2 ? 16 : 10) + 7) / 8);
        m_fifoBlock.reset(static_cast<uint8_t*>(AlignedAlloc(4096, size_t(length) + 4099)));
        m_fifo = m_fifoBlock.get();
        m_fifoLength = m_fifo != nullptr ? int(length) : 0;
        m_readPos = m_writePos = 0;
        // A full count means that Write stands between frames and must search for a start first.
        m_bytesLeftInFrame = m_frameSize;
        m_carryLength = m_trsState = 0;
    }
    if (m_fifo == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = ConfigureRow(); KvapiFailed(r)) {
        FreeFifo();
        return r;
    }
    m_txControl = kHold;
    return KVAPI_OK;
}

// The delay is asked for after the row configuration is set, then applied to the process.
// SetTxControl calls this again for hold, because the row has been attached anew.
KVAPI_RESULT SdiTxImpl_Bb2::ConfigureRow()
{
    KvMxRowConfig config;
    config.m_Enable = true;
    config.m_Raw.m_Enable = true;
    config.m_Raw.m_Sdi.m_PixelFormat = m_rawFormat;
    int delay = 0;
    double processing = 0;
    KVAPI_RESULT r = m_matrix.SetRowConfig(m_row, config);
    if (r == KVAPI_OK)
        r = m_matrix.GetMinDelayWithMargin(delay, processing);
    if (r == KVAPI_OK)
        r = m_matrix.SetDelay(delay);
    return r;
}

KVAPI_RESULT SdiTxImpl_Bb2::Start()
{
    int load = 0;
    if (GetFifoLoad(load) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    // Without a whole frame the first callback would already underflow.
    if (load < m_frameSize)
        return KVAPI_E_INSUF_LOAD;
    {
        CritSecAutoLock lock(m_lock.get());
        // Keeps GetFifoLoad from counting a frame of an earlier run as still leaving.
        m_lastFrameNs = 0;
    }
    if (auto r = m_matrix.Start(); KvapiFailed(r))
        return r;
    m_txControl = kSend;
    return KVAPI_OK;
}

// The lock keeps CopyIn and OnFrame out while the ring goes; both test m_fifo again once they hold
// it.
void SdiTxImpl_Bb2::FreeFifo()
{
    CritSecAutoLock lock(m_lock.get());
    m_fifoBlock.reset();
    m_fifo = nullptr;
    m_fifoLength = 0;
    m_readPos = m_writePos = 0;
}

int SdiTxImpl_Bb2::FifoBytes() const
{
    const int n = m_writePos.load(std::memory_order_acquire) - m_readPos.load(std::memory_order_acquire);
    return n < 0 ? n + m_fifoLength.load() : n;
}

int SdiTxImpl_Bb2::Capacity() const
{
    // The size asked for, rounded up to whole frames.
    const int length = m_fifoLength;
    return length > 0 ? length - kSdiTxRingSlack : m_fifoSize;
}

// The 4 bytes held back stop the write position from catching up with the read position, which
// would make a full ring look empty. Without a ring nothing is free.
int SdiTxImpl_Bb2::FifoFree() const
{
    const int length = m_fifoLength;
    return length > 0 ? length - 4 - FifoBytes() : 0;
}

// Gives the card's clock in nanoseconds. OnFrame stamps each frame with it and GetFifoLoad
// measures from that stamp.
KVAPI_RESULT SdiTxImpl_Bb2::TimeOfDayNs(uint64_t& ns) const
{
    KvPcieProxyCORE* core = m_core != nullptr ? m_core : (m_device != nullptr ? m_device->GetCoreProxy() : nullptr);
    KvProxyCORE_TOD* tod = core != nullptr ? core->GetTod() : nullptr;
    if (tod == nullptr)
        return KVAPI_E_NOT_FOUND;
    SecNsTime t;
    int third = 0;
    if (auto r = tod->GetTimeOfDay(&t, &third); r != KVAPI_OK)
        return r;
    ns = t.ToNs();
    return KVAPI_OK;
}

// In hold this is just what the ring contains. While sending, the unsent rest of the last frame is
// added, so the load falls evenly instead of dropping by a frame at each callback.
KVAPI_RESULT SdiTxImpl_Bb2::GetFifoLoad(int& bytes)
{
    bytes = 0;
    const int state = m_txControl;
    if (state == kIdle)
        return KVAPI_OK;
    int64_t load = 0;
    if (state == kHold) {
        load = FifoBytes();
    } else {
        uint64_t now = 0;
        const KVAPI_RESULT r = TimeOfDayNs(now);
        CritSecAutoLock lock(m_lock.get());
        load = FifoBytes();
        if (r == KVAPI_OK && m_lastFrameNs != 0) {
            // The frame handed over last is still leaving the card.
            const double seconds = double(now - m_lastFrameNs) * 1e-9;
            // At 25 frames a second and 1,000,000 bytes a frame, 10 ms after the callback 250,000
            // bytes have gone and 750,000 are added. After a full frame period nothing is.
            const double sent = seconds * m_frameRate * m_frameSize + 0.5;
            if (sent < m_frameSize)
                load += m_frameSize - int64_t(sent);
        }
    }
    bytes = int(std::min<int64_t>(load, Capacity()));
    return KVAPI_OK;
}

// Waits until all n bytes fit, then copies them in one go. Callers pass at most one frame and the
// capacity is at least one, so the wait can end. The lock is not held while sleeping, which lets
// OnFrame drain the ring.
KVAPI_RESULT SdiTxImpl_Bb2::CopyIn(const uint8_t* data, int n)
{
    for (;;) {
        if (m_txControl == kIdle)
            return KVAPI_E_IDLE;
        int load = 0;
        GetFifoLoad(load);
        // The first test counts the frame still leaving the card, the second the real room in the
        // ring; both must hold.
        if (Capacity() - load >= n && FifoFree() >= n)
            break;
        if (m_cancelFlag != nullptr && m_cancelFlag->load())
            return KVAPI_E_CANCELLED;
        XpSleep(1);
    }
    CritSecAutoLock lock(m_lock.get());
    // The FIFO may have been freed between the wait and taking the lock.
    if (m_fifo == nullptr)
        return KVAPI_E_IDLE;
    int write = m_writePos.load(std::memory_order_relaxed);
    // The copy splits at the end of the ring: with a length of 1608 and a write position of 1600,
    // 800 bytes go in as 8 and 792, and the new position is 792.
    const int first = std::min(n, m_fifoLength - write);
    std::memcpy(m_fifo + write, data, size_t(first));
    std::memcpy(m_fifo, data + first, size_t(n - first));
    write += n;
    if (write >= m_fifoLength)
        write -= m_fifoLength;
    m_writePos.store(write, std::memory_order_release);
    m_underflow = false;
    return KVAPI_OK;
}

int SdiTxImpl_Bb2::PatternBytes() const
{
    const int symbols = m_ioStdRecord.m_Value == IOCONFIG_SDI ? 4 : 12;
    // For 8, 10 and 16 bits this gives 4, 5 and 8 bytes in SD and 12, 15 and 24 otherwise.
    return symbols * m_symbolBits / 8;
}

bool SdiTxImpl_Bb2::Matches(const uint8_t* at)
{
    const bool sd = m_ioStdRecord.m_Value == IOCONFIG_SDI;
    const uint16_t* pattern = sd ? (m_trsState == 1 ? kSdField2Video : kSdStart) : kHdStart;
    const int symbols = sd ? 4 : 12;
    const KvSdiSymbolPtr p(const_cast<uint8_t*>(at), 0, symbols, m_symbolBits, 0,
                           (m_txMode & kSdiTxNbo) ? KvSdiSymbolPtr::kNetworkOrder : 0);
    for (int i = 0; i < symbols; ++i) {
        const uint16_t v = p.ReadSymbol(i);
        // The two lowest bits are left out, so a sync word of 0x3FC matches 0x3FF. An 8-bit symbol
        // is compared with the pattern's top 8 bits: 0x2D8 becomes 0xB6.
        const bool same = m_symbolBits == 8 ? v == (pattern[i] >> 2) : (v & 0x3FC) == (pattern[i] & 0x3FC);
        if (!same)
            return false;
    }
    return true;
}

// State 0 tries the current position, 1 looks for the field-2 picture EAV and 2 for the frame
// start after it. Success returns to 0, so a frame that follows directly is recognised at its
// first position.
void SdiTxImpl_Bb2::NextSdState(bool matched)
{
    // A frame starts at the first field-1 blanking EAV after a field-2 picture EAV, or at
    // once when the data begin with one.
    if (m_trsState == 0 && !matched)
        m_trsState = 1;
    else if (m_trsState == 1 && matched)
        m_trsState = 2;
    else if (m_trsState == 2 && matched)
        m_trsState = 0;
}

// Drops input until a frame start. Found in the input, data is left pointing at it; found in the
// carry, the pattern is already in the FIFO and counted off m_bytesLeftInFrame. Positions are
// tried 4 bytes apart.
KVAPI_RESULT SdiTxImpl_Bb2::FindFrameStart(const uint8_t*& data, int& left, bool& found)
{
    found = false;
    const bool sd = m_ioStdRecord.m_Value == IOCONFIG_SDI;
    const int b = PatternBytes();
    // Is this a frame start? Moves the SD detector on.
    auto start = [&](const uint8_t* at) {
        const bool matched = Matches(at);
        if (!sd)
            return matched;
        // Uses the state from before the step, since in state 1 a match means the field-2 EAV and
        // not a frame start.
        const bool frameStart = matched && m_trsState != 1;
        NextSdState(matched);
        return frameStart;
    };
    while (m_carryLength > 0) {
        const int appended = std::min(b - m_carryLength, left);
        std::memcpy(m_carry + m_carryLength, data, size_t(appended));
        m_carryLength += appended;
        data += appended;
        left -= appended;
        if (m_carryLength < b)
            return KVAPI_OK;
        if (start(m_carry)) {
            m_carryLength = 0;
            if (auto r = CopyIn(m_carry, b); r != KVAPI_OK)
                return r;
            m_bytesLeftInFrame -= b;
            found = true;
            return KVAPI_OK;
        }
        // Example with a 5-byte pattern, 3 bytes carried and 2 appended: dropping 4 leaves 1,
        // which came from the input, so data steps back by 1 and the carry is empty.
        m_carryLength -= 4;
        std::memmove(m_carry, m_carry + 4, size_t(m_carryLength));
        // Once only input bytes remain in the carry, the search goes on in the input.
        const int kept = std::min(m_carryLength, appended);
        if (kept == m_carryLength) {
            data -= kept;
            left += kept;
            m_carryLength = 0;
        }
    }
    while (left >= b) {
        if (start(data)) {
            found = true;
            return KVAPI_OK;
        }
        data += 4;
        left -= 4;
    }
    // Keeps a tail shorter than the pattern, so that a start split between two Write calls is
    // still found.
    if (left > 0) {
        std::memcpy(m_carry, data, size_t(left));
        m_carryLength = left;
        data += left;
        left = 0;
    }
    return KVAPI_OK;
}

// Accepts data in pieces of any length, since the place within a frame is kept between calls. Each
// frame counts as m_frameSize bytes, its padding included, and a search is made only between
// frames, which drops whatever lies there.
KVAPI_RESULT SdiTxImpl_Bb2::Write(const uint8_t* data, int length)
{
    if (m_txControl == kIdle)
        return KVAPI_E_IDLE;
    if (length < 0)
        return KVAPI_E_INVALID_SIZE;
    if (data == nullptr && length > 0)
        return KVAPI_E_INVALID_BUF;
    int left = length;
    while (left > 0) {
        if (m_bytesLeftInFrame == m_frameSize) {
            bool found = false;
            if (auto r = FindFrameStart(data, left, found); r != KVAPI_OK)
                return r;
            if (!found)
                return KVAPI_OK;  // all taken in the search
            // The pattern was completed in the carry with the last of the input.
            if (left == 0)
                return KVAPI_OK;
        }
        const int m = std::min(left, m_bytesLeftInFrame);
        if (auto r = CopyIn(data, m); r != KVAPI_OK)
            return r;
        data += m;
        left -= m;
        m_bytesLeftInFrame -= m;
        if (m_bytesLeftInFrame == 0)
            m_bytesLeftInFrame = m_frameSize;
    }
    return KVAPI_OK;
}

void SdiTxImpl_Bb2::FrameCallback(KvMxData* data, void* opaque)
{
    if (data != nullptr && opaque != nullptr)
        static_cast<SdiTxImpl_Bb2*>(opaque)->OnFrame(*data);
}

// Fills one outgoing frame per callback. With less than a whole frame in the FIFO it sends an
// empty one and removes nothing, so a partly written frame stays until it is complete.
void SdiTxImpl_Bb2::OnFrame(KvMxData& data)
{
    KvMxFrame* frame = size_t(m_row) < data.m_Rows.size() ? data.m_Rows[size_t(m_row)].m_pFrame : nullptr;
    if (frame == nullptr)
        return;
    uint64_t now = 0;
    const bool timed = TimeOfDayNs(now) == KVAPI_OK;
    CritSecAutoLock lock(m_lock.get());
    if (m_fifo == nullptr || FifoBytes() < m_frameSize) {
        m_underflow = m_underflowLatched = true;
        MarkEmpty(*frame);
        return;
    }
    m_underflow = false;
    // The matrix reports a frame it could not handle as it should by its status.
    m_frameStatus = frame->m_Status != KV_FRMSTATUS_OK;
    m_frameStatusLatched = m_frameStatusLatched || m_frameStatus;
    KvMxRawBuf& raw = frame->m_RawBuf;
    int read = m_readPos.load(std::memory_order_relaxed);
    if (raw.m_pBuf != nullptr && raw.m_BufSize >= m_rawBytes) {
        // The ring wraps at a multiple of 8 bytes from any frame start.
        const int first = std::min(m_frameBytes, m_fifoLength - read);
        if (m_symbolBits == 8) {
            SdiConvert8To10(raw.m_pBuf, m_fifo + read, first);
            // Four bytes widen to five, so if 8 bytes lie before the wrap they fill 10 and the
            // rest goes in from there.
            SdiConvert8To10(raw.m_pBuf + first / 4 * 5, m_fifo, m_numSymbols - first);
        } else {
            std::memcpy(raw.m_pBuf, m_fifo + read, size_t(first));
            std::memcpy(raw.m_pBuf + first, m_fifo, size_t(m_frameBytes - first));
        }
    } else {
        MarkEmpty(*frame);  // a frame without room for the data is sent empty
    }
    // Moves past the padding too, which was not copied, and also past a frame that found no room.
    read += m_frameSize;
    if (read >= m_fifoLength)
        read -= m_fifoLength;
    m_readPos.store(read, std::memory_order_release);
    // Without a clock reading this is 0, and GetFifoLoad then adds nothing for the frame.
    m_lastFrameNs = timed ? now : 0;
}

// Both modes do the same: go to idle, which frees the FIFO, then forget the carried bytes and
// clear the live and latched flags.
KVAPI_RESULT SdiTxImpl_Bb2::Reset(int mode)
{
    if (mode < 0 || mode > 1)
        return KVAPI_E_INVALID_MODE;
    if (auto r = SetTxControl(kIdle); r != KVAPI_OK)
        return r;
    CritSecAutoLock lock(m_lock.get());
    m_readPos = m_writePos = 0;
    m_carryLength = 0;
    m_underflow = m_underflowLatched = m_frameStatus = m_frameStatusLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::ClearFlags(int flags)
{
    CritSecAutoLock lock(m_lock.get());
    if (flags & 0x02)
        m_underflow = m_underflowLatched = false;
    if (flags & 0x200)
        m_frameStatus = m_frameStatusLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetFlags(int& flags, int& latched)
{
    // Held so that the live and latched values belong to the same moment.
    CritSecAutoLock lock(m_lock.get());
    flags = (m_underflow ? 0x02 : 0) | (m_frameStatus ? 0x200 : 0);
    latched = (m_underflowLatched ? 0x02 : 0) | (m_frameStatusLatched ? 0x200 : 0);
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetMinFifoLoad(int& bytes) const
{
    bytes = 32;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetMaxFifoSize(int& bytes) const
{
    // The size asked for, not the rounded one that Capacity gives; GetFifoSizeMax returns the
    // limit SetFifoSize accepts.
    bytes = m_fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetFifoSizeMax(int& bytes) const
{
    bytes = kFifoSizeMax;
    return KVAPI_OK;
}

KVAPI_RESULT SdiTxImpl_Bb2::GetFifoSizeTyp(int& bytes) const
{
    bytes = kFifoSizeTyp;
    return KVAPI_OK;
}

} // namespace Kvapi
