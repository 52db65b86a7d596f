/*
 * Sends the caller's byte stream through a port that runs either SDI or ASI. On SDI, Write
 * searches the stream for a frame start and stores whole frames in a host ring, from which a
 * worker thread copies them into the port's frame memory ahead of playout. On ASI, Write packs
 * packets into an aligned staging block that goes to the card's FIFO by DMA, without a worker.
 * State 1 is idle, 2 is hold and 3 is send; configuration needs idle, and SDI sending needs a
 * frame loaded during hold. m_Lock guards the ring positions, load counters and staging data
 * shared between threads.
 */
#include "Channel/Sdi/FrmBufOutpChannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvaHal.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr int kFbOutWorkerPriority = 3;
constexpr int kFbOutGroupFracMode = 14;
// Bounds how much caller data one search copies into m_Carry.
constexpr int kFbOutSearchChunk = 256 * 1024;
constexpr uint16_t kFbHdPattern[12] = {0x3FF, 0x3FF, 0, 0, 0, 0, 0x2D8, 0x2D8, 0x204, 0x204, 0x200, 0x200};
constexpr uint16_t kFbSdPatternA[4] = {0x3FF, 0, 0, 0x368};
constexpr uint16_t kFbSdPatternB[4] = {0x3FF, 0, 0, 0x2D8};
constexpr int kFbAsiSendUnit = 64;
constexpr int kFbAsiStagingAlign = 4096;
constexpr int kFbAsiGap = 16;  // bytes between 188-byte packets of the 204-byte modes
constexpr uint8_t kFbAsiSync = 0x47;

// In these modes the card's rate counts 204 bytes for every 188 of the caller's. Mode 21 is not
// among them: its 16 extra bytes are dropped before staging, so 188-byte packets go out.
bool FbAsi204Rate(int mode)
{
    const int low = mode & 0x1F;
    return low == 19 || low == 20;
}

// Symbol i of the data from a byte offset, in the transfer format.
uint16_t FbOutSymbol(const uint8_t* data, int offset, int i, int format)
{
    // Each format yields a 10-bit value: 32 holds one byte per symbol, shifted up by two, 128
    // holds 16-bit little-endian words, and 64 packs 10 bits from the lowest bit up.
    switch (format) {
    case 32:
        return uint16_t(data[offset + i] << 2);
    case 128:
        return uint16_t((data[offset + 2 * i] | (data[offset + 2 * i + 1] << 8)) & 0x3FF);
    case 64: {
        const int64_t bit = int64_t(offset) * 8 + 10 * i;
        const uint8_t* p = data + bit / 8;
        const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        return uint16_t((v >> (bit % 8)) & 0x3FF);
    }
    // Packed from the highest bit down. Symbol 1 at offset 0 starts at bit 10, so the bytes from 1
    // on are read and shifted right by 14 - 2 = 12, which leaves the ten bits after the first two.
    default: {
        const int64_t bit = int64_t(offset) * 8 + 10 * i;
        const uint8_t* p = data + bit / 8;
        const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
        return uint16_t((v >> (14 - bit % 8)) & 0x3FF);
    }
    }
}

// The two lowest bits are masked out of the comparison, so format 32, which does not carry them,
// can match the same patterns. The caller must have PatternBytes bytes available from the offset.
bool FbOutMatches(const uint8_t* data, int offset, int format, const uint16_t* pattern, int k)
{
    for (int i = 0; i < k; i++)
        if ((FbOutSymbol(data, offset, i, format) & 0x3FC) != (pattern[i] & 0x3FC))
            return false;
    return true;
}

} // namespace

// The least data a position needs before it may be compared. The two extra bytes keep the
// three-byte reads of the packed formats inside the buffer: the 12-symbol pattern takes 15 + 2 =
// 17 bytes, the 4-symbol one 5 + 2 = 7.
int FrmBufOutpChannel::PatternBytes(int format, bool hd)
{
    const int k = hd ? 12 : 4;
    // Packed symbols are read three bytes at a time.
    return format == 32 ? k : format == 128 ? 2 * k : (10 * k + 7) / 8 + 2;
}

// Returns the first frame start at a multiple of 4 bytes from data, or -1. HD needs one pattern
// match. SD keeps its progress in sdState across calls: in state 0 the first position may match
// pattern B at once, as when frames follow each other directly; if it does not, pattern A must be
// seen (state 1) before B counts (state 2).
int FrmBufOutpChannel::FindFrameStart(const uint8_t* data, int n, int format, bool hd,
                                      int& sdState)
{
    const int need = PatternBytes(format, hd);
    for (int at = 0; at + need <= n; at += 4) {
        if (hd) {
            if (FbOutMatches(data, at, format, kFbHdPattern, 12))
                return at;
            continue;
        }
        const bool match =
            FbOutMatches(data, at, format, sdState == 1 ? kFbSdPatternA : kFbSdPatternB, 4);
        if (sdState == 1) {
            if (match)
                sdState = 2;
        } else if (match) {
            sdState = 0;
            return at;
        } else if (sdState == 0) {
            sdState = 1;
        }
    }
    return -1;
}

FrmBufOutpChannel::FrmBufOutpChannel(int port) : NonIpOutpChannel(port) {}

FrmBufOutpChannel::~FrmBufOutpChannel()
{
    // Set before going idle, so that a Write waiting for room ends with KVAPI_E_CANCELLED. Going
    // idle also joins the worker, which must be over before the frame buffer is detached.
    m_Closing = true;
    SetTxControl(KVAPI_TXCTRL_IDLE);
    m_FrameBuf.Detach();
}

KVAPI_RESULT FrmBufOutpChannel::Attach(Device* device)
{
    // Flags, search state and staging counters outlive a single Write, so a new attachment must
    // start without those of the last one.
    m_Underflow = m_UnderflowLatched = m_Late = m_LateLatched = false;
    m_Carry.clear();
    m_SdState = 0;
    m_InFrame = false;
    m_StagingCount = m_PacketLeft = m_PadLeft = 0;
    m_State = 1;
    if (const KVAPI_RESULT r = NonIpOutpChannel::Attach(device); KvapiFailed(r))
        return r;
    // The property's low 16 bits are a size in bits: 1024 gives units of 128 bytes, while 256
    // gives 32 and the unit stays 64.
    int bits = 0;
    // Whole 64-byte units, or units of the port's DMA alignment when that is larger.
    m_SendUnit = KvapiSucceeded(device->GetPropertyInt("DMA_MEM_ALIGNMENT", Port(), &bits))
                     ? std::max(kFbAsiSendUnit, (bits & 0xFFFF) / 8)
                     : kFbAsiSendUnit;
    if (IsAsi())
        return KVAPI_OK;
    return AttachSdi();
}

// Also used when the port changes from ASI to SDI. The state must be idle, or SetTxMode refuses
// the default mode.
KVAPI_RESULT FrmBufOutpChannel::AttachSdi()
{
    if (const KVAPI_RESULT r = m_FrameBuf.AttachOutput(m_Link.m_Device, Port() + 1, 0, 1);
        KvapiFailed(r))
        return r;
    return SetTxMode(kDefaultSdiMode, 0);
}

KVAPI_RESULT FrmBufOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                            int64_t par1)
{
    if (m_State != 1)
        return KVAPI_E_NOT_IDLE;
    // Read before anything changes, since it selects one of three paths: crossing between ASI and
    // SDI, staying on ASI, or staying on SDI.
    const bool wasAsi = IsAsi();
    // True just when the standard crosses between ASI and SDI; a change from one SDI standard to
    // another goes to the frame buffer below.
    if (group == IOCONFIG_IOSTD && (value == IOCONFIG_ASI) != wasAsi) {
        if (const KVAPI_RESULT r = NonIpOutpChannel::SetIoConfig(group, value, subValue, par0, par1);
            KvapiFailed(r))
            return r;
        m_IoStd = value;
        if (value == IOCONFIG_ASI) {
            m_FrameBuf.Detach();
            m_Carry.clear();
            if (const KVAPI_RESULT r = SetTxMode(17, 0); KvapiFailed(r))
                return r;
        } else {
            m_IoStdSub = subValue;
            if (const KVAPI_RESULT r = AttachSdi(); KvapiFailed(r))
                return r;
        }
        // The two sides have different size limits, so the size set for the old side is not
        // carried over.
        return SetDefaultFifoSize();
    }
    if (wasAsi)
        return NonIpOutpChannel::SetIoConfig(group, value, subValue, par0, par1);
    // The frame buffer counts ports from one, the channel from zero. Members are updated after it
    // has accepted the record, so a refusal leaves them as they were.
    IoConfigRecord record{Port() + 1, group, value, subValue, par0, par1};
    if (const KVAPI_RESULT r = m_FrameBuf.SetIoConfig(&record); KvapiFailed(r))
        return r;
    if (group == IOCONFIG_IODIR) {
        m_IoDir = value;
    } else if (group == IOCONFIG_IOSTD) {
        m_IoStd = value;
        if (value == IOCONFIG_3GSDI || value == IOCONFIG_HDSDI || value == IOCONFIG_SDI
            || value == IOCONFIG_SPISDI)
            m_IoStdSub = subValue;
    }
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::ClearFlags(int mask)
{
    if (IsAsi())
        return NonIpOutpChannel::ClearFlags(mask);
    // Bit 2 is underflow and bit 0x200 is late. Just the latched copies are cleared; the current
    // ones follow the worker and StorePiece.
    if (mask & 2)
        m_UnderflowLatched = false;
    if (mask & 0x200)
        m_LateLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::GetFlags(int* flags, int* latched)
{
    if (IsAsi())
        return NonIpOutpChannel::GetFlags(flags, latched);
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    *flags = (m_Underflow ? 2 : 0) | (m_Late ? 0x200 : 0);
    *latched = (m_UnderflowLatched ? 2 : 0) | (m_LateLatched ? 0x200 : 0);
    return KVAPI_OK;
}

// Converts ring bytes, which include the spare tail of each finished slot, to frame bytes. With
// frames of 320 bytes in slots of 512, 1124 used bytes are two slots and 100 bytes, so the load is
// 1124 - 2 * 192 = 740.
int FrmBufOutpChannel::RingLoad() const
{
    const int used = m_Ring.Used(), stride = m_Geometry.m_Stride;
    // No geometry has been set yet, and the division below needs a stride.
    if (stride <= 0)
        return 0;
    return used + (used / stride) * (m_Geometry.m_FrameSize - stride);
}

// Null when the hardware layer does not offer this interface; callers turn that into
// KVAPI_E_NOT_SUPPORTED.
IKvaHal* FrmBufOutpChannel::Kva() const
{
    return dynamic_cast<IKvaHal*>(Hal());
}

KVAPI_RESULT FrmBufOutpChannel::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::lock_guard lock(m_Lock);
    if (IsAsi()) {
        if (m_State == 1) {
            *load = 0;
            return KVAPI_OK;
        }
        IKvaHal* kva = Kva();
        if (kva == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int fifo = 0;
        if (const KVAPI_RESULT r = kva->GetFrmBufFifoLoad(&fifo); KvapiFailed(r))
            return r;
        // In the caller's bytes: modes 20 and 21 add or drop 16 bytes a packet.
        int64_t v = int64_t(fifo) + m_StagingCount;
        // 20400 bytes queued in mode 20 are reported as 18800, and 18800 queued in mode 21 as
        // 20400.
        const int low = m_TxMode & 0x1F;
        if (low == 20)
            v = v * 188 / 204;
        else if (low == 21)
            v = v * 204 / 188;
        *load = int(std::clamp<int64_t>(v, 0, INT32_MAX));
        return KVAPI_OK;
    }
    if (m_State == 1) {
        *load = 0;
    } else if (m_State == 2) {
        *load = m_Ring.Used();
    } else {
        // While sending, part of the data is already in frame memory, so the load is estimated
        // from the reference clock. Without a usable clock the ring alone is counted.
        uint64_t now = 0;
        const int freq = m_Link.m_Device != nullptr ? m_Link.m_Device->RefClkFreq() : 0;
        if (freq <= 0 || KvapiFailed(m_Link.m_Device->GetRefClkCnt64(&now))) {
            *load = RingLoad();
            return KVAPI_OK;
        }
        // Elapsed seconds times frame rate times frame size. At 25 frames per second, 40 ms play
        // one frame: three frames at the snapshot and one written since leave a load of three. The
        // clamp below covers a clock that has run past the data.
        const double played = double(now - m_ClockAtSnapshot) / freq * m_FrameRate
                              * m_Geometry.m_FrameSize;
        const int64_t v = m_BytesAtSnapshot + m_BytesSinceSnapshot
                          - int64_t(std::floor(played + 0.5));
        *load = int(std::clamp<int64_t>(v, 0, INT32_MAX));
    }
    return KVAPI_OK;
}

// Restarts the load estimate from a known point: ring contents plus the frames written to the card
// but not yet played. All of its values change under one lock, because GetFifoLoad combines them
// and StorePiece adds to the count.
void FrmBufOutpChannel::Snapshot(int64_t queuedFrames)
{
    std::lock_guard lock(m_Lock);
    uint64_t now = 0;
    if (m_Link.m_Device != nullptr && KvapiSucceeded(m_Link.m_Device->GetRefClkCnt64(&now)))
        m_ClockAtSnapshot = now;
    m_BytesAtSnapshot = RingLoad() + queuedFrames * m_Geometry.m_FrameSize;
    m_BytesSinceSnapshot = 0;
}

KVAPI_RESULT FrmBufOutpChannel::GetMaxFifoSize(int* bytes)
{
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bytes = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::GetDefaultFifoSize(int* bytes)
{
    if (IsAsi())
        return NonIpOutpChannel::GetDefaultFifoSize(bytes);
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bytes = kFifoTyp;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::GetFifoSize(int* bytes)
{
    return GetMaxFifoSize(bytes);
}

KVAPI_RESULT FrmBufOutpChannel::GetTsRateBps(int* bps)
{
    if (!IsAsi())
        return KVAPI_E_INVALID_MODE;
    if (const KVAPI_RESULT r = NonIpOutpChannel::GetTsRateBps(bps); KvapiFailed(r))
        return r;
    // The card sends 204-byte packets; the caller's rate counts 188 bytes of each.
    if (FbAsi204Rate(m_TxMode))
        *bps = int(int64_t(*bps) * 188 / 204);
    return KVAPI_OK;
}

// The inverse of GetTsRateBps: 18800000 becomes 20400000 in a 204-byte mode. The 64-bit product
// avoids overflow and the result is capped. Both directions truncate, so 100 is stored as 108 and
// reads back as 99.
KVAPI_RESULT FrmBufOutpChannel::SetTsRateBps(int bps)
{
    if (!IsAsi())
        return KVAPI_E_INVALID_MODE;
    if (FbAsi204Rate(m_TxMode))
        bps = int(std::min<int64_t>(int64_t(bps) * 204 / 188, INT32_MAX));
    return NonIpOutpChannel::SetTsRateBps(bps);
}

KVAPI_RESULT FrmBufOutpChannel::GetTxControl(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    *state = m_State;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::GetTxMode(int* mode, int* second)
{
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    *mode = m_TxMode;
    if (second != nullptr)
        *second = 0;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::Reset(int)
{
    // Idle comes first because a running worker could set the flags again and move the read
    // position after they are cleared.
    if (const KVAPI_RESULT r = SetTxControl(KVAPI_TXCTRL_IDLE); KvapiFailed(r))
        return r;
    if (IsAsi()) {
        if (const KVAPI_RESULT r = NonIpOutpChannel::ClearFlags(-1); KvapiFailed(r))
            return r;
        std::lock_guard lock(m_Lock);
        m_StagingCount = m_PacketLeft = m_PadLeft = 0;
        return KVAPI_OK;
    }
    if (const KVAPI_RESULT r = ClearFlags(-1); KvapiFailed(r))
        return r;
    std::lock_guard lock(m_Lock);
    m_Ring.Clear();
    m_Carry.clear();
    m_SdState = 0;
    m_InFrame = false;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::SetFifoSize(int bytes)
{
    if (m_State != 1)
        return KVAPI_E_NOT_IDLE;
    if (IsAsi()) {
        IKvaHal* kva = Kva();
        if (kva == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int max = 0;
        if (const KVAPI_RESULT r = kva->GetFrmBufMaxFifoSize(&max); KvapiFailed(r))
            return r;
        if (bytes <= 0 || bytes > max)
            return KVAPI_E_INVALID_SIZE;
        // The card's FIFO holds twice the size, in whole 32-byte words.
        if (const KVAPI_RESULT r = kva->SetFrmBufFifoSize(int(int64_t(bytes) * 2 / 32 * 32));
            KvapiFailed(r))
            return r;
        // The caller's own size is kept, since WriteAsi compares it with a load in caller bytes. A
        // size of 1000 is 2000 on the card, rounded down to 1984.
        m_FifoSize = bytes;
        return KVAPI_OK;
    }
    if (bytes <= 0 || bytes > kFifoMax)
        return KVAPI_E_INVALID_SIZE;
    // Takes effect at the next change from idle to hold, when the ring is made.
    m_FifoSize = bytes;
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::SetTxMode(int mode, int second)
{
    if (m_State != 1)
        return KVAPI_E_NOT_IDLE;
    if (IsAsi()) {
        const int low = mode & 0x1F;
        if (low != 17 && low != 19 && low != 20 && low != 21 && low != 23)
            return KVAPI_E_INVALID_MODE;
        // A base class that does not support the mode is tolerated, because the packet handling of
        // these modes is done in FrameAsi.
        if (const KVAPI_RESULT r = NonIpOutpChannel::SetTxMode(mode, second);
            KvapiFailed(r) && r != KVAPI_E_NOT_SUPPORTED)
            return r;
        if (FbAsi204Rate(mode) == FbAsi204Rate(m_TxMode)) {
            m_TxMode = mode;
            return KVAPI_OK;
        }
        // The rate the caller set stays: it is written again under the new packet rule.
        int bps = 0;
        // The rate must be read before m_TxMode changes, as the conversion depends on the mode.
        // Going from mode 17 to 20 at 18800000, the caller's figure stays and the card's becomes
        // 20400000.
        const bool haveRate = KvapiSucceeded(GetTsRateBps(&bps));
        m_TxMode = mode;
        return haveRate ? SetTsRateBps(bps) : KVAPI_OK;
    }
    if ((mode & 0x1F00) != 0x1100)
        return KVAPI_E_INVALID_MODE;
    // The format fixes the frame size and stride that are computed at the next hold.
    m_DataFormat = FrmBufDataFormat(mode);
    m_TxMode = mode;
    return KVAPI_OK;
}

// On ASI the card takes the state directly and the staging block follows it. On SDI the changes
// are single steps between idle, hold and send: hold owns the ring, send adds the worker, and the
// way back undoes them in reverse order.
KVAPI_RESULT FrmBufOutpChannel::SetTxControl(int state)
{
    if (IsAsi()) {
        if (state < 1 || state > 3)
            return KVAPI_E_INVALID_ARG;
        IKvaHal* kva = Kva();
        if (kva == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        if (const KVAPI_RESULT r = kva->SetFrmBufTxControl(state); KvapiFailed(r))
            return r;
        std::lock_guard lock(m_Lock);
        // Swapping with an empty vector releases the memory. Staged bytes short of a send unit are
        // dropped, and FrameAsi reports idle while m_Staging is null.
        if (state == 1) {
            std::vector<uint8_t>().swap(m_StagingBlock);
            m_Staging = nullptr;
        } else if (m_Staging == nullptr) {
            try {
                m_StagingBlock.assign(size_t(kStagingBytes + 32 + kFbAsiStagingAlign), 0);
            } catch (const std::bad_alloc&) {
                return KVAPI_E_OUT_OF_MEM;
            }
            // Moves up to the next 4096-byte boundary: a remainder of 4080 adds 16, and the outer
            // modulo makes a remainder of 0 add nothing. The block has one alignment to spare, so
            // kStagingBytes still fit.
            const uintptr_t raw = reinterpret_cast<uintptr_t>(m_StagingBlock.data());
            m_Staging = m_StagingBlock.data()
                        + (kFbAsiStagingAlign - raw % kFbAsiStagingAlign) % kFbAsiStagingAlign;
            m_StagingCount = m_PacketLeft = m_PadLeft = 0;
        }
        m_State = state;
        return KVAPI_OK;
    }
    const int from = m_State;
    // The send step still demands a loaded frame; if it fails, the channel stays in hold.
    if (from == 1 && state == 3) {
        if (const KVAPI_RESULT r = SetTxControl(KVAPI_TXCTRL_HOLD); KvapiFailed(r))
            return r;
        return SetTxControl(KVAPI_TXCTRL_SEND);
    }
    // Passing through hold joins the worker before the ring it reads from is freed.
    if (from == 3 && state == 1) {
        if (const KVAPI_RESULT r = SetTxControl(KVAPI_TXCTRL_HOLD); KvapiFailed(r))
            return r;
        return SetTxControl(KVAPI_TXCTRL_IDLE);
    }
    if (from == 1 && state == 2) {
        const MxFramePropsSdi& props = m_FrameBuf.GetProps();
        // Where the port has this setting, it must agree with the frame rate of the standard. A
        // mismatch is refused before the ring is made.
        if (m_Link.m_Caps.Has(CAP_FRACMODE) && m_Link.m_Device != nullptr) {
            int value = -1;
            if (const KVAPI_RESULT r =
                    m_Link.m_Device->GetIoConfigValue(Port(), kFbOutGroupFracMode, &value);
                KvapiFailed(r))
                return r;
            if (value != (props.IsFractionalRate() ? IOCONFIG_TRUE : IOCONFIG_FALSE))
                return KVAPI_E_CONFIG;
        }
        std::lock_guard lock(m_Lock);
        m_Geometry = FrmBufGeometry(props, m_DataFormat);
        if (m_Geometry.m_FrameSize <= 0)
            return KVAPI_E_INVALID_VIDSTD;
        if (props.GetFrameRateDen() > 0)
            m_FrameRate = double(props.GetFrameRateNum()) / props.GetFrameRateDen();
        // Rounded up to whole frames: a FIFO of 1000 bytes with frames of 320 gives four slots.
        const int frames = (m_FifoSize + m_Geometry.m_FrameSize - 1) / m_Geometry.m_FrameSize;
        if (const KVAPI_RESULT r = m_Ring.Make(m_Geometry.m_Stride, frames); KvapiFailed(r))
            return r;
        m_FrameLeft = m_Geometry.m_FrameSize;
        m_Carry.clear();
        m_SdState = 0;
        m_InFrame = false;
        m_State = 2;
        return KVAPI_OK;
    }
    if (from == 2 && state == 3) {
        int load = 0;
        if (KvapiFailed(GetFifoLoad(&load)))
            return KVAPI_E_INTERNAL;
        // The worker needs data to begin with, so at least one frame's worth must be loaded in
        // hold.
        if (load < m_Geometry.m_FrameSize)
            return KVAPI_E_INSUF_LOAD;
        m_Thread = Xp::Instance().CreateThread();
        if (!m_Thread)
            return KVAPI_E_OUT_OF_MEM;
        // Both are reset before the thread starts; a stale m_Stop would end the worker at once,
        // and a stale m_Started would end the wait below too early.
        m_Stop = false;
        m_Started = false;
        if (KvapiFailed(m_Thread->Start(&FrmBufOutpChannel::WorkerEntry, this))) {
            m_Thread.reset();
            return KVAPI_E_INTERNAL;
        }
        (void)m_Thread->SetPriority(kFbOutWorkerPriority);
        for (int waited = 0; !m_Started && waited < kStartWaitMs; waited++)
            XpSleep(1);
        if (!m_Started) {
            // A worker that never ran: nothing is sent, and the caller is told so.
            StopWorker();
            return KVAPI_E_TIMEOUT;
        }
        m_State = 3;
        return KVAPI_OK;
    }
    if (from == 2 && state == 1) {
        std::lock_guard lock(m_Lock);
        m_Ring.Free();
        m_State = 1;
        return KVAPI_OK;
    }
    // The worker is gone after this, but unread ring data and the latched flags remain, so sending
    // can resume from hold.
    if (from == 3 && state == 2) {
        StopWorker();
        m_Underflow = false;
        m_State = 2;
        return KVAPI_OK;
    }
    return KVAPI_OK;
}

// Must be called without m_Lock: the worker takes that lock, and joining it while holding the lock
// would deadlock. Without a thread there is nothing to join.
KVAPI_RESULT FrmBufOutpChannel::StopWorker()
{
    m_Stop = true;
    if (m_Thread) {
        m_Thread->Join();
        m_Thread.reset();
    }
    return KVAPI_OK;
}

// Checked in every wait for room, so a blocked Write ends when the channel goes idle or closes.
// Closing is tested first because the destructor also sets the idle state.
KVAPI_RESULT FrmBufOutpChannel::WaitEnded() const
{
    if (m_Closing)
        return KVAPI_E_CANCELLED;
    if (m_State == 1)
        return KVAPI_E_IDLE;
    return KVAPI_OK;
}

// Waits for room, then copies part of a frame into the ring. The wait runs without m_Lock so that
// the worker can take frames out meanwhile.
KVAPI_RESULT FrmBufOutpChannel::StorePiece(const uint8_t* data, int bytes)
{
    for (;;) {
        if (const KVAPI_RESULT r = WaitEnded(); KvapiFailed(r))
            return r;
        int load = 0;
        GetFifoLoad(&load);
        // Two limits apply: the FIFO size counts frames already on the card too, while Free4 is
        // the actual room in the ring, less four bytes that keep a full ring distinct from an
        // empty one.
        if (m_FifoSize - load >= bytes && m_Ring.Free4() >= bytes)
            break;
        XpSleep(1);
    }
    std::lock_guard lock(m_Lock);
    const int at = m_Ring.m_Write.load(), size = m_Ring.Size();
    // Split at the end of the ring: at position 1900 of 2048, 320 bytes go in as 148 and 172, and
    // the write position becomes 172.
    const int first = std::min(bytes, size - at);
    std::memcpy(m_Ring.At(at), data, size_t(first));
    if (first < bytes)
        std::memcpy(m_Ring.At(0), data + first, size_t(bytes - first));
    const int to = at + bytes;
    // Moved after the copy, so the worker does not count bytes that are not there yet.
    m_Ring.m_Write.store(to >= size ? to - size : to);
    m_BytesSinceSnapshot += bytes;
    m_Underflow = false;
    return KVAPI_OK;
}

// Moves the write position past the slot's unused tail to the next slot. Until then fewer than a
// stride of bytes are in use, so the worker does not take the last frame. The tail is not added to
// the load count, which holds frame bytes.
KVAPI_RESULT FrmBufOutpChannel::SkipSpare()
{
    const int spare = m_Geometry.m_Stride - m_Geometry.m_FrameSize;
    while (m_Ring.Free4() < spare) {
        if (const KVAPI_RESULT r = WaitEnded(); KvapiFailed(r))
            return r;
        XpSleep(1);
    }
    std::lock_guard lock(m_Lock);
    const int to = m_Ring.m_Write.load() + spare;
    m_Ring.m_Write.store(to >= m_Ring.Size() ? to - m_Ring.Size() : to);
    return KVAPI_OK;
}

// Blocks until all input is consumed. On SDI it alternates between searching for a frame start and
// feeding the frame; m_InFrame, m_FrameLeft and m_Carry keep the position, so a frame or a start
// pattern may span several calls.
KVAPI_RESULT FrmBufOutpChannel::Write(const uint8_t* buffer, int bytes)
{
    if (m_State == 1)
        return KVAPI_E_IDLE;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (bytes < 0)
        return KVAPI_E_INVALID_SIZE;
    if (IsAsi())
        return WriteAsi(buffer, bytes);
    const bool hd = m_FrameBuf.GetProps().IsHd();
    // Frame bytes from a source, up to the end of the current frame.
    const auto feed = [this](const uint8_t* p, int n, int& used) -> KVAPI_RESULT {
        used = 0;
        while (used < n && m_InFrame) {
            const int piece = std::min(n - used, m_FrameLeft);
            if (const KVAPI_RESULT r = StorePiece(p + used, piece); KvapiFailed(r))
                return r;
            used += piece;
            m_FrameLeft -= piece;
            if (m_FrameLeft == 0) {
                m_FrameLeft = m_Geometry.m_FrameSize;
                m_InFrame = false;
                if (const KVAPI_RESULT r = SkipSpare(); KvapiFailed(r))
                    return r;
            }
        }
        return KVAPI_OK;
    };
    int pos = 0;
    bool carryToSearch = false;
    // The second condition allows another search after the caller's data is used up, since bytes
    // left behind a finished frame may hold the next start. Clearing the flag ends the loop when
    // that search finds nothing.
    while (pos < bytes || (carryToSearch && !m_InFrame)) {
        carryToSearch = false;
        if (m_InFrame) {
            int used = 0;
            if (const KVAPI_RESULT r = feed(buffer + pos, bytes - pos, used); KvapiFailed(r))
                return r;
            pos += used;
            continue;
        }
        const int take = std::min(bytes - pos, kFbOutSearchChunk);
        m_Carry.insert(m_Carry.end(), buffer + pos, buffer + pos + take);
        pos += take;
        const int n = int(m_Carry.size());
        const int at = FindFrameStart(m_Carry.data(), n, m_DataFormat, hd, m_SdState);
        if (at < 0) {
            // Keep what the next call must still look at, from an examined position on.
            const int need = PatternBytes(m_DataFormat, hd);
            // Drops the positions already tested. With n = 100 and need = 17, offsets 0 to 80 were
            // tested, so 84 bytes go and 16 stay. Below the needed size nothing was tested and
            // everything stays.
            const int keep = n >= need ? ((n - need) / 4 + 1) * 4 : 0;
            m_Carry.erase(m_Carry.begin(), m_Carry.begin() + std::min(keep, n));
            continue;
        }
        // Bytes before the start are discarded. The rest moves to its own buffer, because m_Carry
        // is refilled with what lies beyond the frame's end.
        std::vector<uint8_t> frame(m_Carry.begin() + at, m_Carry.end());
        m_Carry.clear();
        m_InFrame = true;
        m_FrameLeft = m_Geometry.m_FrameSize;
        int used = 0;
        if (const KVAPI_RESULT r = feed(frame.data(), int(frame.size()), used); KvapiFailed(r))
            return r;
        if (used < int(frame.size())) {
            m_Carry.assign(frame.begin() + used, frame.end());
            carryToSearch = true;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT FrmBufOutpChannel::WriteAsi(const uint8_t* buffer, int bytes)
{
    int pos = 0;
    while (pos < bytes) {
        if (const KVAPI_RESULT r = WaitEnded(); KvapiFailed(r))
            return r;
        int load = 0;
        if (const KVAPI_RESULT r = GetFifoLoad(&load); KvapiFailed(r))
            return r;
        const int room = m_FifoSize - load, left = bytes - pos;
        // Takes the rest if it fits, else a quarter of the FIFO, else waits. With a FIFO of 8000
        // and 5000 bytes left, room for 3000 sends 2000, and room for 1500 sends nothing yet.
        const int chunk = room >= left ? left : room >= m_FifoSize / 4 ? m_FifoSize / 4 : 0;
        if (chunk <= 0) {
            XpSleep(1);
            continue;
        }
        if (const KVAPI_RESULT r = FrameAsi(buffer + pos, chunk); KvapiFailed(r))
            return r;
        pos += chunk;
    }
    return KVAPI_OK;
}

// Turns caller packets into what the card sends. A positive m_PacketLeft counts bytes still to
// copy, a negative one bytes to skip, and zero means look for a sync byte; m_PadLeft counts zeros
// to add. These persist, so a packet may span calls.
KVAPI_RESULT FrmBufOutpChannel::FrameAsi(const uint8_t* data, int bytes)
{
    std::lock_guard lock(m_Lock);
    if (m_Staging == nullptr)
        return KVAPI_E_IDLE;
    const int low = m_TxMode & 0x1F;
    const int packet = low == 19 ? 204 : 188;
    int pos = 0;
    // Padding runs on after the input ends, so a finished packet gets its gap in the same call.
    while (pos < bytes || m_PadLeft > 0) {
        if (m_StagingCount == kStagingBytes)
            if (const KVAPI_RESULT r = SendStaged(); KvapiFailed(r))
                return r;
        const int free = kStagingBytes - m_StagingCount;
        if (m_PadLeft > 0) {
            const int n = std::min(m_PadLeft, free);
            std::memset(m_Staging + m_StagingCount, 0, size_t(n));
            m_StagingCount += n;
            m_PadLeft -= n;
            continue;
        }
        // Mode 23 passes the bytes on unchanged, without looking for packets.
        if (low == 23) {
            const int n = std::min(bytes - pos, free);
            std::memcpy(m_Staging + m_StagingCount, data + pos, size_t(n));
            m_StagingCount += n;
            pos += n;
            continue;
        }
        if (m_PacketLeft < 0) {
            const int n = std::min(bytes - pos, -m_PacketLeft);
            pos += n;
            m_PacketLeft += n;
            continue;
        }
        if (m_PacketLeft == 0) {
            // A packet starts at a sync byte; anything before the next one is dropped.
            const void* sync = std::memchr(data + pos, kFbAsiSync, size_t(bytes - pos));
            if (sync == nullptr) {
                pos = bytes;
                continue;
            }
            pos = int(static_cast<const uint8_t*>(sync) - data);
            m_PacketLeft = packet;
        }
        const int n = std::min({bytes - pos, m_PacketLeft, free});
        std::memcpy(m_Staging + m_StagingCount, data + pos, size_t(n));
        m_StagingCount += n;
        pos += n;
        m_PacketLeft -= n;
        // Mode 21 copies 188 bytes and then skips 16 of the input; mode 20 copies 188 and then
        // adds 16 zeros.
        if (m_PacketLeft == 0) {
            if (low == 21)
                m_PacketLeft = -kFbAsiGap;
            else if (low == 20)
                m_PadLeft = kFbAsiGap;
        }
    }
    return SendStaged();
}

// Sends whole units only: of 1000 staged bytes with a unit of 64, 960 go out and 40 move to the
// front, so the next DMA starts at the aligned address again. On failure the bytes stay staged.
// The caller holds m_Lock.
KVAPI_RESULT FrmBufOutpChannel::SendStaged()
{
    const int send = m_StagingCount / m_SendUnit * m_SendUnit;
    if (send == 0)
        return KVAPI_OK;
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int size = send;
    if (const KVAPI_RESULT r = kva->FifoDmaWrite(m_Staging, &size); KvapiFailed(r))
        return r;
    std::memmove(m_Staging, m_Staging + send, size_t(m_StagingCount - send));
    m_StagingCount -= send;
    return KVAPI_OK;
}

void FrmBufOutpChannel::WorkerEntry(void* channel)
{
    static_cast<FrmBufOutpChannel*>(channel)->Worker();
}

// Fills the first frames, starts playout, then keeps up to preload frames written ahead of the one
// playing. It is the ring's sole reader while it runs.
void FrmBufOutpChannel::Worker()
{
    KvFrameBufInfo info;
    m_FrameBuf.GetBufferInfo(info);
    int64_t preload = std::min(info.m_NumFrames, kMaxPreload);
    if (m_Link.m_Caps.Has(CAP_MATRIX2))
        preload = std::min<int64_t>(preload, 2);
    const int stride = m_Geometry.m_Stride;
    // Reported before the preload, which may wait for frames that the caller writes only after
    // SetTxControl has returned.
    m_Started = true;
    if (m_Ring.Used() < stride)
        m_Underflow = m_UnderflowLatched = true;
    // The transfer runs without m_Lock so that Write is not held up; the slot stays in use until
    // the read position moves, so it cannot be overwritten meanwhile.
    const auto playFrame = [this, stride](int64_t frame) {
        int size = stride, lines = -1;
        m_FrameBuf.WriteRaw(frame, m_Ring.At(m_Ring.m_Read.load()), &size, m_DataFormat, 1,
                            &lines);
        std::lock_guard lock(m_Lock);
        const int to = m_Ring.m_Read.load() + stride;
        m_Ring.m_Read.store(to >= m_Ring.Size() ? 0 : to);
    };
    for (int64_t i = 0; i < preload; i++) {
        while (m_Ring.Used() < stride) {
            if (m_Stop)
                return;
            XpSleep(1);
        }
        playFrame(i);
    }
    m_FrameBuf.Start(true, -1, 0, 0, 1);
    Snapshot(preload);
    int64_t first = 0, last = 0;
    m_FrameBuf.GetFrameRange(&first, &last);
    // The number of the next frame to write, kept within the range the frame buffer now accepts.
    int64_t next = std::min(std::max(preload, first), last);
    bool latePass = false;
    while (!m_Stop) {
        // The range is read again just when the known window is full or after an underflow. With
        // first = 10 and preload = 2, frames 10 and 11 go out without asking, and 12 needs a newer
        // range.
        if (latePass || next >= first + preload) {
            if (KvapiFailed(m_FrameBuf.GetFrameRange(&first, &last))) {
                XpSleep(1);
                continue;
            }
            if (next >= first) {
                Snapshot(next - first);
                if (!latePass)
                    m_Late = false;
            } else {
                // Frames went out without data: the stream is late.
                m_Late = m_LateLatched = true;
                Snapshot(0);
                // Skips frame numbers that have passed: with next = 12 and first = 15, writing
                // resumes at 15. Data in the ring is kept and plays later.
                next = first;
            }
            if (next >= first + preload) {
                XpSleep(1);
                continue;
            }
        }
        {
            std::unique_lock lock(m_Lock);
            if (m_Ring.Used() < stride) {
                int64_t current = -1;
                // An empty ring is an underflow only once playout has reached the frame still
                // missing. latePass then forces a new range before the next write, as that frame
                // may be gone.
                if (KvapiSucceeded(m_FrameBuf.GetCurFrame(&current)) && current >= next) {
                    m_Underflow = m_UnderflowLatched = true;
                    latePass = true;
                }
                // Released before sleeping, because StorePiece needs the lock to deliver the
                // missing data.
                lock.unlock();
                XpSleep(1);
                continue;
            }
            m_Underflow = false;
        }
        playFrame(next);
        latePass = false;
        next++;
    }
    m_FrameBuf.Start(false, -1, 0, 0, 0);
}

} // namespace Kvapi
