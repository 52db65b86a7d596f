/*
 * Runs an I/Q modulator: settings go to register blocks that share one HAL, and sample bytes go
 * through a ring in memory that the USB driver reads. Init claims the device, SelectMode then sets
 * the mode and brings up the DAC clock, and the sample rate comes after, since its factor depends
 * on the mode. SetTxControl creates the ring when it leaves idle and frees it on the way back, so
 * Write works only in between. m_TxControl, m_Mode and m_FifoSize tie the methods together: they
 * decide which changes are refused and how rates and ring positions are computed.
 */
#include "Device/Kvu/Kvu742ModControl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "Device/Hal/IKvHal.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr uint32_t kAttenuatorBase = 1024;
constexpr uint32_t kBoardBase = 0;
constexpr uint32_t kFilterBase = 816;
constexpr uint32_t kIqScalerBase = 864;
constexpr uint32_t kUnpackerBase = 768;
constexpr uint32_t kFifoBase = 512;
constexpr uint32_t kNoiseBase = 832;
constexpr uint32_t kPllBase = 1040;
constexpr uint32_t kDacBase = 1056;
constexpr uint32_t kPatternBase = 800;
constexpr uint32_t kVsrcBase = 848;

constexpr int kTypeNumber = 742;
constexpr int kWaitMs = 100;
constexpr int kDacWaitMs = 20;
// With a sleep of kDacWaitMs before each poll, the PLL gets about 200 ms to lock before ReinitDac
// gives up.
constexpr int kLockPolls = 10;
constexpr uint64_t kClockLowHz = 4200000000;
constexpr uint64_t kClockHighHz = 4600000000;
constexpr uint32_t kRingExtra = 28;  // header and the gap that keeps a full ring from looking empty

// Slots of 32-bit words in the header shared with the driver, so the order is a fixed layout; the
// six words fill HeaderBytes exactly.
enum HeaderIndex { ReadPos = 0, WritePos = 1, DataOffset = 2, RingSize = 3, BlockCount = 4, BlockSize = 5 };

const KvFraction kMode2Limit(45000000, 1);
// Equals kClockHighHz / 24 / 4, about 47.92 MHz: the rate at which SetSampleRate arrives at a
// ratio of exactly 1 in mode 2.
const KvFraction kMode2StayLimit(143750000, 3);

// True when the words are those kept as last written; otherwise they are kept instead.
bool SameAsLast(std::optional<std::vector<int32_t>>& last, const int32_t* words, size_t count)
{
    // Sizes are compared first so that std::equal can't run past the kept words. An empty optional
    // matches nothing, so a first call with zero items still reaches the block.
    if (last && last->size() == count && std::equal(words, words + count, last->begin()))
        return true;
    last.emplace(words, words + count);
    return false;
}

// Flattens the items to index, value, index, value: {5, 100}, {6, -3} becomes 5, 100, 6, -3. The
// same items in another order therefore count as a change in SameAsLast. The count must not be
// negative; callers check that first.
std::vector<int32_t> Kvu742ItemWords(const IndexedValue* items, int count)
{
    std::vector<int32_t> words;
    words.reserve(2 * size_t(count));
    for (int i = 0; i < count; ++i) {
        words.push_back(items[i].m_Index);
        words.push_back(items[i].m_Value);
    }
    return words;
}

} // namespace

// The ring comes from AlignedAlloc, so it has to go back through AlignedFree and not through
// delete.
void Kvu742ModControl::RingFree::operator()(uint8_t* p) const
{
    AlignedFree(p);
}

// The blocks differ only in their register base. The HAL must outlive this object, because the
// destructor still talks to it through Detach.
Kvu742ModControl::Kvu742ModControl(IKvHal* hal)
    : m_Attenuator(std::make_unique<Dat31R5Atten>(kAttenuatorBase, hal))
    , m_Board(std::make_unique<Usb3BoardControl>(kBoardBase, hal))
    , m_Filter(std::make_unique<ChannelFilter>(kFilterBase, hal))
    , m_IqScaler(std::make_unique<IqScaler>(kIqScalerBase, hal))
    , m_Unpacker(std::make_unique<IqUnpacker>(kUnpackerBase, hal))
    , m_Fifo(std::make_unique<MemLessFifo>(kFifoBase, hal))
    , m_Noise(std::make_unique<NoiseGenerator>(kNoiseBase, hal))
    , m_Pll(std::make_unique<Hmc839RfPllControl>(kPllBase, hal))
    , m_Dac(std::make_unique<Max5868Control>(kDacBase, hal))
    , m_Pattern(std::make_unique<TestPatternControl>(kPatternBase, hal))
    , m_Vsrc(std::make_unique<VsrcControl>(kVsrcBase, hal))
    , m_Bridge(std::make_unique<Kvu7xxFx3>(hal))
    , m_Hal(hal)
{
}

Kvu742ModControl::~Kvu742ModControl()
{
    (void)Detach();
}

KVAPI_RESULT Kvu742ModControl::Init(int variant)
{
    bool inUse = false;
    if (auto r = m_Bridge->IsInUse(&inUse); r != KVAPI_OK)
        return r;
    // A set flag may be left over from an earlier user, so it is cleared once and read again after
    // 100 ms. If it is set again by then, someone else holds the device and Init gives up before
    // changing any state here.
    if (inUse) {
        if (auto r = m_Bridge->ClearInUse(); r != KVAPI_OK)
            return r;
        XpSleep(kWaitMs);
        if (auto r = m_Bridge->IsInUse(&inUse); r != KVAPI_OK)
            return r;
        if (inUse)
            return KVAPI_E_ATTACHED;
    }
    m_Variant = variant;
    if (auto r = m_Hal->SetUsbDriverPair(1, 0); KvapiFailed(r))
        return r;
    XpSleep(kWaitMs);
    m_TxControl = KVAPI_TXCTRL_IDLE;
    m_FifoSize = MaxFifoBytes;
    m_LatchedFlags = 0;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::Detach()
{
    // Transmission stops and the ring is released before the driver pair that Init set to (1, 0)
    // goes back to (0, 0). A failed stop does not keep the second step from running.
    DropCoefCopies();
    (void)SetTxControl(1, 0);
    if (m_Hal == nullptr)
        return KVAPI_OK;
    return RegResult(m_Hal->SetUsbDriverPair(0, 0));
}

// Forgetting the copies makes the next SetFirCoefs and SetUnpackTable write to the hardware even
// if their items are unchanged.
void Kvu742ModControl::DropCoefCopies()
{
    m_FilterCopy.reset();
    m_UnpackerCopy.reset();
}

// The DAC stays in reset while its clock changes and is released only once the PLL reports lock,
// so it never starts on an unsettled clock. Any failure ends the sequence at that step; without
// lock the DAC is left in reset. Scaler gain and offset are set last, after the board reset.
KVAPI_RESULT Kvu742ModControl::ReinitDac(int variant)
{
    DropCoefCopies();
    if (auto r = m_Dac->SetReset(true); r != KVAPI_OK)
        return r;
    XpSleep(kDacWaitMs);
    if (auto r = m_Pll->SetFrequency(variant == VariantLow ? kClockLowHz : kClockHighHz); r != KVAPI_OK)
        return r;
    bool locked = false;
    for (int i = 0; i < kLockPolls && !locked; ++i) {
        XpSleep(kDacWaitMs);
        if (auto r = m_Pll->GetLockStatus(&locked); r != KVAPI_OK)
            return r;
    }
    if (!locked)
        return KVAPI_E_INIT_ERROR;
    if (auto r = m_Dac->SetReset(false); r != KVAPI_OK)
        return r;
    XpSleep(kDacWaitMs);
    if (auto r = m_Dac->Init(); r != KVAPI_OK)
        return r;
    if (auto r = m_Board->Reset(); r != KVAPI_OK)
        return r;
    if (auto r = m_IqScaler->SetGain(-3.0); r != KVAPI_OK)
        return r;
    return m_IqScaler->SetOffset(0);
}

KVAPI_RESULT Kvu742ModControl::GetMode(int* mode) const
{
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    *mode = m_Mode;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::SetMode(int mode)
{
    // m_Mode follows only when the driver has accepted the value, because the rate arithmetic
    // relies on it.
    if (auto r = m_Hal->SetUsbDriverValue(mode); KvapiFailed(r))
        return r;
    m_Mode = mode;
    return KVAPI_OK;
}

// Two limits give hysteresis, so a rate near the border doesn't flip the mode back and forth. At
// 46 MHz a device in mode 2 stays there, while one in mode 3 stays in mode 3; below 45 MHz mode 2
// is needed in either case.
bool Kvu742ModControl::NeedsMode2(const KvFraction& rate) const
{
    return rate < kMode2Limit || (m_Mode == 2 && rate < kMode2StayLimit);
}

// The low variant takes the caller's mode, cut to its low byte; the high variant ignores it and
// decides by sample rate. Before Init the variant is -1 and the call fails with
// KVAPI_E_INVALID_MODE.
KVAPI_RESULT Kvu742ModControl::SelectMode(int mode, const KvFraction& sampleRate)
{
    int chosen;
    if (m_Variant == VariantLow)
        chosen = mode & 0xFF;
    else if (m_Variant == VariantHigh)
        chosen = NeedsMode2(sampleRate) ? 2 : 3;
    else
        return KVAPI_E_INVALID_MODE;
    int boardMode = 0;
    int type = 0;
    if (auto r = m_Board->GetFirmwareVariant(&boardMode); r != KVAPI_OK)
        return r;
    if (auto r = m_Board->GetTypeNumber(&type); r != KVAPI_OK)
        return r;
    // The costly DAC restart is skipped only if the mode kept here, the board's own report and the
    // type number all agree. m_Mode starts at -1, which is never chosen, so the first call always
    // goes through the full setup.
    if (chosen == m_Mode && chosen == boardMode && type == kTypeNumber)
        return KVAPI_OK;
    if (auto r = SetMode(chosen); r != KVAPI_OK)
        return r;
    return ReinitDac(m_Variant);
}

// ---- Blocks ---------------------------------------------------------------------------

KVAPI_RESULT Kvu742ModControl::ClearFlags(int flags)
{
    // The latch is emptied even if clearing the hardware flags then fails.
    m_LatchedFlags = 0;
    return m_Fifo->ClearFlags(flags);
}

KVAPI_RESULT Kvu742ModControl::GetTransferSize(int& bytes)
{
    bytes = m_Ring != nullptr ? int(HeaderWord(BlockSize)) : 0;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::GetFirCoefs(IndexedValue* items, int count)
{
    if (items == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    // One spare element keeps data() a valid pointer when count is 0.
    std::vector<KvCoefItem> coefs(size_t(count) + 1);
    if (auto r = m_Filter->ReadCoefficients(0, coefs.data(), count); r != KVAPI_OK)
        return r;
    for (int i = 0; i < count; ++i)
        items[i] = {coefs[size_t(i)].m_Index, coefs[size_t(i)].m_Value};
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::SetFirCoefs(const IndexedValue* items, int count)
{
    if (count < 0 || (count > 0 && items == nullptr))
        return KVAPI_E_INVALID_ARG;
    const std::vector<int32_t> words = Kvu742ItemWords(items, count);
    if (SameAsLast(m_FilterCopy, words.data(), words.size()))
        return KVAPI_OK;
    std::vector<KvCoefItem> coefs(size_t(count) + 1);
    for (int i = 0; i < count; ++i)
        coefs[size_t(i)] = {items[i].m_Index, items[i].m_Value};
    return m_Filter->WriteCoefficients(0, coefs.data(), count);
}

KVAPI_RESULT Kvu742ModControl::GetIqPacking(int& code)
{
    return m_Unpacker->GetPackMode(&code);
}

KVAPI_RESULT Kvu742ModControl::SetIqPacking(int code)
{
    return m_Unpacker->SetPackMode(code);
}

KVAPI_RESULT Kvu742ModControl::GetUnpackTable(int* values, int count)
{
    return m_Unpacker->ReadTable(values, count);
}

KVAPI_RESULT Kvu742ModControl::SetUnpackTable(const IndexedValue* items, int count)
{
    if (count < 0 || (count > 0 && items == nullptr))
        return KVAPI_E_INVALID_ARG;
    const std::vector<int32_t> words = Kvu742ItemWords(items, count);
    if (SameAsLast(m_UnpackerCopy, words.data(), words.size()))
        return KVAPI_OK;
    // The count is in pairs, so the block gets twice as many words as it says.
    return m_Unpacker->WriteTable(words.data(), count);
}

KVAPI_RESULT Kvu742ModControl::GetIqMute(bool& first, bool& second)
{
    return m_IqScaler->GetIqFlags(&first, &second);
}

KVAPI_RESULT Kvu742ModControl::SetIqMute(bool first, bool second)
{
    return m_IqScaler->SetIqFlags(first, second);
}

KVAPI_RESULT Kvu742ModControl::GetOutputFlag(bool& flag)
{
    return m_IqScaler->GetOutputFlag(&flag);
}

KVAPI_RESULT Kvu742ModControl::SetOutputFlag(bool flag)
{
    return m_IqScaler->SetOutputFlag(flag);
}

KVAPI_RESULT Kvu742ModControl::GetNoise(int& on, double& level)
{
    return m_Noise->GetNoise(&on, &level);
}

KVAPI_RESULT Kvu742ModControl::SetNoise(int mode, double level, double offset)
{
    return m_Noise->SetNoise(mode, level, offset + 6.0);
}

KVAPI_RESULT Kvu742ModControl::SetOutputLevel(double maxLevel, double level, double offset,
                                              double /*freqMhz*/)
{
    // The min keeps the attenuation from going negative: with maxLevel 10, level 3 and offset 2 it
    // is 5, and with level 12 it is 0.
    return m_Attenuator->SetAttenuation(maxLevel - std::min(level + offset, maxLevel));
}

KVAPI_RESULT Kvu742ModControl::DacClock(uint64_t* hz)
{
    // Read from the PLL on each call and not cached, so frequency and rate results follow a clock
    // changed by ReinitDac.
    return m_Pll->GetFrequency(hz);
}

KVAPI_RESULT Kvu742ModControl::GetRfFrequency(double& hz)
{
    uint64_t clock = 0;
    if (auto r = DacClock(&clock); r != KVAPI_OK)
        return r;
    return m_Dac->GetNcoFrequency(double(clock), &hz);
}

KVAPI_RESULT Kvu742ModControl::SetRfFrequency(double hz)
{
    uint64_t clock = 0;
    if (auto r = DacClock(&clock); r != KVAPI_OK)
        return r;
    return m_Dac->SetNcoFrequency(double(clock), hz);
}

KVAPI_RESULT Kvu742ModControl::GetSampleRate(KvFraction& rate)
{
    KvFraction ratio;
    if (auto r = m_Vsrc->GetSampleRate(&ratio); r != KVAPI_OK)
        return r;
    uint64_t clock = 0;
    if (auto r = DacClock(&clock); r != KVAPI_OK)
        return r;
    // Inverse of SetSampleRate. With a 4.6 GHz clock, mode 2 and a ratio of 23/12, perSample is
    // 100 MHz and the rate 25 MHz. The same ratio reads as 50 MHz in mode 3, so a mode change
    // calls for setting the rate again.
    const KvFraction perSample = KvFraction(int64_t(clock), 24) / ratio;
    rate = (perSample / KvFraction(m_Mode == 3 ? 2 : 4)).Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::SetSampleRate(const KvFraction* ratePtr)
{
    if (ratePtr == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KvFraction rate = *ratePtr;
    uint64_t clock = 0;
    if (auto r = DacClock(&clock); r != KVAPI_OK)
        return r;
    const int k = m_Mode == 3 ? 2 : 4;
    // On the high variant a rate that calls for the other mode can't be taken while transmitting,
    // since changing mode restarts the DAC. In mode 3, for example, 40 MHz is refused until the
    // modulator is idle.
    if (m_TxControl != KVAPI_TXCTRL_IDLE && m_Variant == VariantHigh && NeedsMode2(rate) != (m_Mode == 2))
        return KVAPI_E_NOT_IDLE;
    // Exact fractions avoid rounding: a 4.6 GHz clock and 25 MHz in mode 2 give 4600 / (24 * 100)
    // = 23/12.
    const KvFraction ratio = KvFraction(int64_t(clock), 24) / (rate * KvFraction(k));
    return m_Vsrc->SetSampleRate(ratio.Normalized());
}

KVAPI_RESULT Kvu742ModControl::SetTestMode(int group, int mode)
{
    if (group == 256)
        return SetOutputFlag(mode != 0);
    if (group != 0)
        return KVAPI_E_NOT_SUPPORTED;
    // Indexed by mode. Modes 0 and 1 use the same pattern and differ only in the two I/Q flags,
    // which are written on every change so that leaving mode 1 clears them.
    static constexpr struct
    {
        int m_Pattern;
        bool m_Tone;
    } kTypes[] = {{0, false}, {0, true}, {3, false}, {4, false}, {5, false}};
    if (mode < 0 || mode >= int(std::size(kTypes)))
        return KVAPI_E_NOT_SUPPORTED;
    if (auto r = m_Pattern->SetPattern(kTypes[mode].m_Pattern); r != KVAPI_OK)
        return r;
    return SetIqMute(kTypes[mode].m_Tone, kTypes[mode].m_Tone);
}

// Fills a table that the caller owns and must free with delete[]. A table passed in must come from
// new[] with its true capacity, since it may be replaced by a larger one here.
KVAPI_RESULT Kvu742ModControl::GetTable(int port, int key, const char* name,
                                        KvTableEntry*& table, int& capacity, int& count)
{
    if (table == nullptr) {
        capacity = 1;
        table = new (std::nothrow) KvTableEntry[1];
        if (table == nullptr)
            return KVAPI_E_OUT_OF_MEM;
    }
    const KvHalPropKey propKey{port, -1, -1, 0, 0, key};
    KVAPI_RESULT r = m_Hal->GetTableProperty(propKey, name, capacity, table, &count);
    // The first call doubles as a size query: count tells how many entries are needed. The retry
    // happens once, so a table that grows in between is reported as too small again.
    if (r == KVAPI_E_BUF_TOO_SMALL && count > capacity) {
        delete[] table;
        capacity = count;
        table = new (std::nothrow) KvTableEntry[size_t(count)];
        if (table == nullptr) {
            capacity = 0;
            return KVAPI_E_OUT_OF_MEM;
        }
        r = m_Hal->GetTableProperty(propKey, name, capacity, table, &count);
    }
    return r;
}

KVAPI_RESULT Kvu742ModControl::GetTxControl(int& state)
{
    state = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::GetFifoLoad(int& bytes)
{
    if (m_Ring == nullptr) {
        bytes = 0;
        return KVAPI_OK;
    }
    const uint32_t n = HeaderWord(RingSize);
    const uint32_t r = HeaderWord(ReadPos) % n;
    const uint32_t w = HeaderWord(WritePos) % n;
    // Adding n before subtracting keeps the unsigned difference from wrapping below zero. With n =
    // 2097156, r = 2097000 and w = 100 the load is 256 bytes.
    bytes = int((w + n - r) % n);
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::GetFifoSize(int& bytes)
{
    bytes = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::GetMaxFifoSize(int& bytes)
{
    bytes = MaxFifoBytes;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::GetFlags(int& status, int& latched)
{
    int now = 0;
    if (auto r = m_Fifo->GetFlags(&now); r != KVAPI_OK)
        return r;
    status = now;
    // Bits gather here over successive calls until ClearFlags or Init empties them; a failed read
    // leaves both outputs and the latch as they were.
    m_LatchedFlags |= now;
    latched = m_LatchedFlags;
    return KVAPI_OK;
}

KVAPI_RESULT Kvu742ModControl::SetFifoSize(int bytes)
{
    // The size is fixed while a ring exists because Write derives the wrap point from m_FifoSize
    // and not from the ring header.
    if (m_TxControl != KVAPI_TXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    if (bytes == -1)
        bytes = MaxFifoBytes;
    if (bytes < MinFifoBytes || bytes > MaxFifoBytes)
        return KVAPI_E_INVALID_SIZE;
    m_FifoSize = bytes;
    return KVAPI_OK;
}

// ---- Transmit ring --------------------------------------------------------------------

// The driver moves the read position from another thread: header words are whole
// aligned 32-bit accesses.
uint32_t Kvu742ModControl::HeaderWord(int index) const
{
    // Atomic access needs 4-byte alignment, which the page-aligned ring provides. The ring must
    // exist; callers check m_Ring first.
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(m_Ring + 4 * index))
        .load(std::memory_order_acquire);
}

void Kvu742ModControl::SetHeaderWord(int index, uint32_t value)
{
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(m_Ring + 4 * index))
        .store(value, std::memory_order_release);
}

void Kvu742ModControl::FreeRing()
{
    m_RingOwner.reset();
    m_Ring = nullptr;
}

// Moves between 1 (no ring), 2 (ring present, not sending) and 3 (sending). The ring is built on
// leaving idle, so going from 2 to 3 keeps the queued bytes and ignores rate. If the driver
// refuses a start or stop, m_TxControl keeps its old value.
KVAPI_RESULT Kvu742ModControl::SetTxControl(int control, int rate)
{
    if (control == m_TxControl)
        return KVAPI_OK;
    if (control < 1 || control > 3)
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    const bool leavingIdle = m_TxControl == KVAPI_TXCTRL_IDLE;
    if (leavingIdle) {
        if (m_FifoSize < MinFifoBytes)
            return KVAPI_E_INTERNAL;
        const size_t bytes = size_t(m_FifoSize) + kRingExtra;
        m_RingOwner.reset(static_cast<uint8_t*>(AlignedAlloc(XpGetPageSize(), bytes)));
        if (!m_RingOwner)
            return KVAPI_E_OUT_OF_MEM;
        m_Ring = m_RingOwner.get();
        // Only the header is cleared, so the driver finds no stray values there when the buffer is
        // registered; the data area needs no clearing because only written bytes lie between the
        // positions.
        std::memset(m_Ring, 0, HeaderBytes);
        result = m_Hal->DmaBufferCreate(0, 0, 0, int(bytes), m_Ring);
        if (KvapiFailed(result)) {
            FreeRing();
            return result;
        }
        // Block count and size for a rate of zero or less, and for rates so high that c is at most
        // 1.
        uint32_t d = 8;
        uint32_t e = 0x40000;
        if (rate > 0) {
            // Slower rates get fewer blocks. At rate 5000000, q is 419 and c 2.095, giving d = 3
            // and e = 325 * 1024 = 332800. At 1000000, c is 10.485 and both become 0; that branch
            // also keeps d from reaching 0 as a divisor below.
            const uint32_t q = 0x7D000000u / uint32_t(rate);
            const double c = q / 200.0;
            if (c > 8) {
                d = 0;
                e = 0;
            } else if (c > 1) {
                d = uint32_t(std::floor(8 / c));
                e = uint32_t(std::floor(2048 / (c * d))) * 1024;
            }
        }
        SetHeaderWord(ReadPos, 0);
        SetHeaderWord(WritePos, 0);
        SetHeaderWord(DataOffset, HeaderBytes);
        // Four bytes more than the usable size, so that a full ring still has its two positions
        // apart.
        SetHeaderWord(RingSize, uint32_t(m_FifoSize) + 4);
        SetHeaderWord(BlockCount, d);
        SetHeaderWord(BlockSize, e);
    }
    if (control == 3) {
        if (auto r = m_Hal->SetTxControl(KVAPI_TXCTRL_SEND); KvapiFailed(r)) {
            // The ring set up for this start is not left registered with the driver.
            if (leavingIdle) {
                (void)m_Hal->DmaBufferRelease(0, 0);
                FreeRing();
            }
            return r;
        }
    } else {
        if (m_TxControl == KVAPI_TXCTRL_SEND)
            if (auto r = m_Hal->SetTxControl(KVAPI_TXCTRL_IDLE); KvapiFailed(r))
                return r;
        // The driver gives up the buffer before its memory is freed.
        if (control == 1) {
            result = m_Hal->DmaBufferRelease(0, 0);
            FreeRing();
        }
    }
    m_TxControl = control;
    return KvapiFailed(result) ? result : KVAPI_OK;
}

// Takes all of the bytes or none and doesn't wait: without enough room it returns
// KVAPI_E_BUF_TOO_LARGE and reports 0 written. It also works in state 2, so data can be queued
// before sending starts.
KVAPI_RESULT Kvu742ModControl::Write(const uint8_t* data, int length, int* written)
{
    if (written != nullptr)
        *written = 0;
    if (m_Ring == nullptr)
        return KVAPI_E_INTERNAL;
    if (length < 0 || (length > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    const uint32_t n = uint32_t(m_FifoSize) + 4;
    const uint32_t r = HeaderWord(ReadPos) % n;
    uint32_t w = HeaderWord(WritePos) % n;
    const uint32_t fill = (w + n - r) % n;
    // The fill can reach n - 1, three bytes above m_FifoSize; the min stops the subtraction from
    // wrapping to a huge free count.
    const uint32_t free = uint32_t(m_FifoSize) - std::min(fill, uint32_t(m_FifoSize));
    const auto len = uint32_t(length);
    if (len > free)
        return KVAPI_E_BUF_TOO_LARGE;
    uint8_t* area = m_Ring + HeaderBytes;
    if (w + len < n) {
        std::memcpy(area + w, data, len);
        w += len;
    } else {
        // The block reaches or passes the end and is split. With n = 2097156, w = 2097100 and 100
        // bytes, 56 go to the end, 44 to the start, and w becomes 44. An exact fit copies nothing
        // at the start and gives w = 0, so w stays below n.
        const uint32_t first = n - w;
        std::memcpy(area + w, data, first);
        std::memcpy(area, data + first, len - first);
        w = len - first;
    }
    SetHeaderWord(WritePos, w);  // published after the bytes it covers
    if (written != nullptr)
        *written = length;
    return KVAPI_OK;
}

// A failed board reset or stop ends the call; the driver reset and flag clearing after them are
// best effort, and their results are dropped.
KVAPI_RESULT Kvu742ModControl::Reset(int mode)
{
    if (auto r = m_Board->Reset(); r != KVAPI_OK)
        return r;
    if (auto r = SetTxControl(1, -1); r != KVAPI_OK)
        return r;
    (void)m_Hal->TxReset(mode);
    (void)ClearFlags(-1);
    return KVAPI_OK;
}

} // namespace Kvapi
