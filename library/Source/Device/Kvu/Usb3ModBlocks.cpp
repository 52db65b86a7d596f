/*
 * Converts between engineering units and the register fields of a modulator's transmit path: DAC,
 * clock, attenuator, scaler, unpacker, FIFO, noise, pattern, rate, filter and board. The field
 * constants at the top give each value's place in its block, and the methods scale, map or
 * sign-extend around a field read or write. Most classes keep no copy of what they set, so a
 * getter reflects the register; the DAC's NCO word is the exception. The DAC start-up and the
 * channel filter depend on a strict order of writes and waits.
 */
#include "Device/Kvu/Usb3ModBlocks.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "Device/Hal/IKvHal.h"
#include "Device/Hal/RegValueMap.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr RegField Field(uint32_t offset, uint32_t shift, uint32_t width, uint32_t whole = 0,
                         uint32_t access = RegField::ReadWrite)
{
    return RegField{offset, shift, width, whole, access};
}

// Flips the sign bit and subtracts it again, which spreads it upward. With 18 bits, 0x3FFFF
// becomes 0x1FFFF, and minus 0x20000 that is -1. Bits above the field must already be zero, or
// they would end up in the result.
int32_t SignExtendField(uint32_t v, int bits)
{
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((v ^ sign) - sign);
}

KVAPI_RESULT Write(const RegBlock& block, const RegField& field, uint32_t value)
{
    return RegResult(block.WriteField(field, value));
}

// A field whose register values stand for other values, both ways.
KVAPI_RESULT GetMappedField(const RegBlock& block, const RegField& field,
                            RegValueMap map, int32_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The raw value goes to a local, so the caller's variable never holds an untranslated register
    // value.
    uint32_t v = 0;
    if (auto r = block.ReadField(field, &v); r != KVAPI_OK)
        return r;
    return ValueOfReg(map, v, value);
}

KVAPI_RESULT SetMappedField(const RegBlock& block, const RegField& field,
                            RegValueMap map, int32_t value)
{
    // The value is translated before the register is touched, so a failed lookup writes nothing.
    uint32_t reg = 0;
    if (auto r = RegOfValue(map, value, &reg); r != KVAPI_OK)
        return r;
    return Write(block, field, reg);
}

// Max5868Control
constexpr RegField kDacReset = Field(4, 0, 1, 1);
constexpr int kDacResetWaitMs = 20;

// Hmc839RfPllControl
constexpr RegField kPllFrequency = Field(4, 0, 8, 1);
constexpr RegField kPllLock = Field(8, 0, 1, 1, RegField::ReadOnly);
constexpr uint64_t kPllStepHz = 100000000;

// Dat31R5Atten
constexpr RegField kAttenSteps = Field(4, 0, 6, 1);
constexpr double kMaxAttenuationDb = 31.5;

// IqScaler
constexpr RegField kOutputFlag = Field(4, 0, 1);
constexpr RegField kIqFlags = Field(4, 1, 2);
constexpr RegField kOffset = Field(8, 0, 18, 1);
constexpr RegField kGain = Field(12, 0, 16, 1);
// A raw gain of 32768 is a factor of 1, or 0 dB; the 16-bit field therefore reaches just under a
// factor of 2, about +6.02 dB.
constexpr double kUnityGain = 32768.0;

// IqUnpacker
constexpr RegField kPackMode = Field(4, 0, 4);
constexpr RegField kTableIndex = Field(8, 0, 10, 1);
constexpr RegField kTableRead = Field(16, 0, 32, 1, RegField::ReadOnly);
// Register lists take plain offsets instead of fields, so this must stay equal to the offset in
// kTableIndex.
constexpr int32_t kTableIndexOffset = 8;
constexpr int32_t kTableDataOffset = 12;
// Pairs of register value and mode: mode 12 is stored as 3, and -1 as 0. The modes are not
// contiguous, so they cannot be computed from the register.
constexpr RegValue kPackModes[] = {{0, -1}, {1, 10}, {2, 11}, {3, 12}, {4, 15}, {5, 16}, {6, 17}};

// MemLessFifo
constexpr RegField kFifoReset = Field(4, 0, 1, 0, RegField::WriteOnly);
constexpr RegField kFifoMode = Field(4, 1, 2);
constexpr RegField kFifoFlag = Field(8, 0, 1, 0, RegField::WriteOneToClear);
constexpr RegField kFifoStatus3 = Field(12, 0, 32, 1, RegField::ReadOnly);
constexpr RegField kFifoStatus4 = Field(16, 0, 32, 1, RegField::ReadOnly);
// Mode 1 is stored as 0, mode 2 as 1 and mode 3 as 3; register value 2 has no entry.
constexpr RegValue kFifoModes[] = {{0, 1}, {1, 2}, {3, 3}};

// NoiseGenerator
constexpr RegField kNoiseFine = Field(4, 0, 8);
constexpr RegField kNoiseCoarse = Field(4, 8, 3);

// TestPatternControl
constexpr RegField kPattern = Field(4, 0, 4, 1);
constexpr int32_t kMaxPattern = 5;

// VsrcControl
constexpr RegField kVsrcStep = Field(4, 0, 32);
constexpr uint64_t kTwo32 = uint64_t(1) << 32;

// ChannelFilter
constexpr RegField kFilterReady = Field(4, 0, 1, 0, RegField::ReadOnly);
constexpr RegField kFilterExecute = Field(4, 1, 1, 0, RegField::WriteOnly);
constexpr RegField kFilterStart = Field(4, 2, 1, 0, RegField::WriteOnly);
constexpr RegField kFilterReadBack = Field(4, 3, 1);
constexpr RegField kFilterData = Field(8, 0, 16, 1);
// Must stay equal to the offset in kFilterData, since the coefficients are written by list and
// read by field.
constexpr int32_t kFilterDataOffset = 8;

// Usb3BoardControl
constexpr RegField kBoardType = Field(4, 0, 16, 1, RegField::ReadOnly);
constexpr RegField kInfoByte0 = Field(8, 0, 8, 0, RegField::ReadOnly);
constexpr RegField kFirmwareVariant = Field(8, 8, 8, 0, RegField::ReadOnly);
constexpr RegField kInfoByte2 = Field(8, 16, 8, 0, RegField::ReadOnly);
constexpr RegField kBoardReset = Field(12, 0, 1, 1, RegField::WriteOnly);

} // namespace

// ---- Max5868Control -------------------------------------------------------------------

KVAPI_RESULT Max5868Control::Chip(uint32_t reg, uint32_t value)
{
    if (m_Hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    return RegResult(m_Hal->WriteRegister(int(m_ChipBase + reg), value));
}

// Plays three tables into the chip with a 20 ms pause after the first. Registers 0x00 and 0x01
// occur several times with different values, so the entries are a sequence: they must not be
// sorted or merged. The first failed write ends it and leaves the chip partly set up.
KVAPI_RESULT Max5868Control::Init()
{
    static constexpr std::pair<uint32_t, uint32_t> kReset[] = {{0x00, 0x0C}, {0x00, 0x04}};
    static constexpr std::pair<uint32_t, uint32_t> kStart[] = {
        {0x01, 0xFC}, {0x01, 0xF4}, {0x01, 0xF0},
        {0x02, 0x62}, {0x03, 0x1D}, {0x04, 0xC2}, {0x05, 0x34},
    };
    static constexpr std::pair<uint32_t, uint32_t> kRun[] = {
        {0x01, 0xF1}, {0x06, 0x01}, {0x07, 0x00}, {0x50, 0x00}, {0x51, 0x01}, {0x00, 0x00},
        {0x01, 0xFD}, {0x01, 0xF1}, {0x01, 0xF1}, {0x56, 0x00},
    };
    for (const auto& [reg, value] : kReset)
        if (auto r = Chip(reg, value); r != KVAPI_OK)
            return r;
    XpSleep(kDacResetWaitMs);
    for (const auto& [reg, value] : kStart)
        if (auto r = Chip(reg, value); r != KVAPI_OK)
            return r;
    // kStart has just put 0x62, 0x1D, 0xC2 and 0x34 into registers 0x02 to 0x05, low byte first,
    // which is this word. The copy is kept for GetNcoFrequency.
    m_NcoWord = InitialNcoWord;
    for (const auto& [reg, value] : kRun)
        if (auto r = Chip(reg, value); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Max5868Control::SetReset(bool on)
{
    if (auto r = Write(m_Block, kDacReset, on ? 1 : 0); r != KVAPI_OK)
        return r;
    // The pause follows both setting and releasing the reset, so a chip access after this call
    // comes at least that much later.
    XpSleep(kDacResetWaitMs);
    return KVAPI_OK;
}

KVAPI_RESULT Max5868Control::SetNcoFrequency(double sampleHz, double hz)
{
    if (!(sampleHz > 0) || !std::isfinite(hz))
        return KVAPI_E_INVALID_ARG;
    // The word is hz / sampleHz times 2^33: a quarter of the sample rate gives 2^31, or
    // 0x80000000.
    const double w = std::floor(hz * 8589934592.0 / sampleHz);
    // Converting a double outside the int64_t range is undefined, so this test has to precede the
    // cast. Written as a negation, it refuses NaN as well.
    if (!(w >= double(std::numeric_limits<int64_t>::min()) && w < double(std::numeric_limits<int64_t>::max())))
        return KVAPI_E_INVALID_ARG;
    // Going through int64_t lets a negative frequency become a two's complement word; the low 32
    // bits are kept.
    const auto word = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(w)));
    for (uint32_t i = 0; i < 4; ++i)
        if (auto r = Chip(0x02 + i, word >> (8 * i) & 0xFF); r != KVAPI_OK)
            return r;
    // Updated only once all four bytes are out. After a failure in the loop the chip may hold a
    // mix of old and new bytes while this still has the old word.
    m_NcoWord = word;
    if (auto r = Chip(0x01, 0xF1); r != KVAPI_OK)
        return r;
    return Chip(0x01, 0xF1);
}

KVAPI_RESULT Max5868Control::GetNcoFrequency(double sampleHz, double* hz) const
{
    if (hz == nullptr)
        return KVAPI_E_INVALID_ARG;
    *hz = double(m_NcoWord) * sampleHz / 8589934592.0;
    return KVAPI_OK;
}

// ---- Hmc839RfPllControl ---------------------------------------------------------------

KVAPI_RESULT Hmc839RfPllControl::GetFrequency(uint64_t* hz)
{
    return m_Block.ReadAs(kPllFrequency, hz, [](uint32_t v) { return uint64_t(v) * kPllStepHz; });
}

KVAPI_RESULT Hmc839RfPllControl::GetLockStatus(bool* locked)
{
    return m_Block.ReadAs(kPllLock, locked, [](uint32_t v) { return v == 1; });
}

KVAPI_RESULT Hmc839RfPllControl::SetFrequency(uint64_t hz)
{
    // Integer division rounds down to whole 100 MHz steps: 2450000000 is stored as 24 and reads
    // back as 2400000000.
    return Write(m_Block, kPllFrequency, uint32_t(hz / kPllStepHz));
}

// ---- Dat31R5Atten ---------------------------------------------------------------------

KVAPI_RESULT Dat31R5Atten::GetAttenuation(double* db)
{
    return m_Block.ReadAs(kAttenSteps, db, [](uint32_t steps) { return steps * 0.5; });
}

KVAPI_RESULT Dat31R5Atten::SetAttenuation(double db)
{
    // Above the attenuator's range the 6-bit field would wrap to a small attenuation.
    if (!(db >= 0 && db <= kMaxAttenuationDb))
        return KVAPI_E_INVALID_ARG;
    // Rounds to the nearest half decibel: 10.3 gives floor(21.1) = 21, which is 10.5 dB. The upper
    // limit 31.5 gives 63, the largest 6-bit value.
    return Write(m_Block, kAttenSteps, uint32_t(std::floor(2 * db + 0.5)));
}

// ---- IqScaler -------------------------------------------------------------------------

KVAPI_RESULT IqScaler::GetIqFlags(bool* first, bool* second)
{
    if (first == nullptr || second == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = m_Block.ReadField(kIqFlags, &v); r != KVAPI_OK)
        return r;
    *first = (v & 1) != 0;
    *second = (v >> 1 & 1) != 0;
    return KVAPI_OK;
}

KVAPI_RESULT IqScaler::GetGain(double* db)
{
    // Raw 16384 gives about -6.02 dB, and raw 0 gives minus infinity.
    return m_Block.ReadAs(kGain, db, [](uint32_t raw) { return 20 * std::log10(raw / kUnityGain); });
}

KVAPI_RESULT IqScaler::GetOffset(int32_t* offset)
{
    return m_Block.ReadAs(kOffset, offset, [](uint32_t v) { return SignExtendField(v, 18); });
}

KVAPI_RESULT IqScaler::GetOutputFlag(bool* on)
{
    return m_Block.ReadAs(kOutputFlag, on, [](uint32_t v) { return v != 0; });
}

KVAPI_RESULT IqScaler::SetIqFlags(bool first, bool second)
{
    return Write(m_Block, kIqFlags, (first ? 1u : 0u) | (second ? 2u : 0u));
}

KVAPI_RESULT IqScaler::SetGain(double db)
{
    // Truncation makes the stored gain slightly low: -6 dB is 0.50119 * 32768 = 16422.9, stored as
    // 16422.
    const double raw = std::trunc(std::pow(10.0, db / 20) * kUnityGain);
    // Beyond the 16-bit field the gain would wrap to a small one.
    if (!(raw >= 0 && raw <= 65535))
        return KVAPI_E_INVALID_ARG;
    return Write(m_Block, kGain, uint32_t(raw));
}

KVAPI_RESULT IqScaler::SetOffset(int32_t offset)
{
    // Keeps the low 18 bits in two's complement: -1 is stored as 0x3FFFF, and GetOffset turns it
    // back into -1. Offsets from -131072 to 131071 survive the round trip.
    return Write(m_Block, kOffset, uint32_t(offset) & 0x3FFFF);
}

KVAPI_RESULT IqScaler::SetOutputFlag(bool on)
{
    return Write(m_Block, kOutputFlag, on ? 1 : 0);
}

// ---- IqUnpacker -----------------------------------------------------------------------

KVAPI_RESULT IqUnpacker::ReadTable(int32_t* values, int32_t count)
{
    // An empty or negative count succeeds without looking at the pointer, whereas WriteTable
    // refuses a negative one.
    if (count <= 0)
        return KVAPI_OK;
    if (values == nullptr || count > MaxPairs)
        return KVAPI_E_INVALID_ARG;
    for (int32_t p = 0; p < count; ++p) {
        // The index holds the pair number from bit 1 up, with bit 0 set for reading and clear in
        // WriteTable. It has to be written before each data read; pair 511 gives 1023, the largest
        // 10-bit index.
        if (auto r = Write(m_Block, kTableIndex, uint32_t(2 * p + 1)); r != KVAPI_OK)
            return r;
        uint32_t d = 0;
        if (auto r = m_Block.ReadField(kTableRead, &d); r != KVAPI_OK)
            return r;
        // The low half of the word is the pair's first value and the high half its second, so
        // 0x0003FFFE yields -2 and 3.
        values[2 * p] = SignExtendField(d & 0xFFFF, 16);
        values[2 * p + 1] = SignExtendField(d >> 16, 16);
    }
    return KVAPI_OK;
}

KVAPI_RESULT IqUnpacker::GetPackMode(int32_t* mode)
{
    return GetMappedField(m_Block, kPackMode, kPackModes, mode);
}

KVAPI_RESULT IqUnpacker::WriteTable(const int32_t* values, int32_t count)
{
    // The pair number has 9 bits: more pairs would overwrite the first ones.
    if (count < 0 || count > MaxPairs || (count > 0 && values == nullptr))
        return KVAPI_E_INVALID_ARG;
    // The nothrow form turns a failed allocation into a result code instead of an exception; the
    // extra element keeps the length above zero when count is 0.
    std::unique_ptr<std::pair<int32_t, uint32_t>[]> list(
        new (std::nothrow) std::pair<int32_t, uint32_t>[size_t(2 * count) + 1]);
    if (!list)
        return KVAPI_E_OUT_OF_MEM;
    for (int32_t p = 0; p < count; ++p) {
        // The first value is masked so that its sign bits do not run into the second: -2 and 3
        // pack to 0x0003FFFE.
        const uint32_t word = (uint32_t(values[2 * p]) & 0xFFFF) | uint32_t(values[2 * p + 1]) << 16;
        // Each pair takes two writes, the data first and then its index; ReadTable goes the other
        // way round, index before data.
        list[2 * p] = {kTableDataOffset, word};
        list[2 * p + 1] = {kTableIndexOffset, uint32_t(2 * p)};
    }
    return m_Block.WriteRegisterList(list.get(), 2 * count);
}

KVAPI_RESULT IqUnpacker::SetPackMode(int32_t mode)
{
    return SetMappedField(m_Block, kPackMode, kPackModes, mode);
}

// ---- MemLessFifo ----------------------------------------------------------------------

KVAPI_RESULT MemLessFifo::Reset()
{
    return Write(m_Block, kFifoReset, 1);
}

KVAPI_RESULT MemLessFifo::ClearFlags(int32_t flags)
{
    // Only the flag with value 2 exists here; other bits are ignored and still give KVAPI_OK.
    if ((flags & 2) == 0)
        return KVAPI_OK;
    return RegResult(m_Block.ClearField(kFifoFlag));
}

KVAPI_RESULT MemLessFifo::GetStatusWord3(uint32_t* value)
{
    return value != nullptr ? m_Block.ReadField(kFifoStatus3, value) : KVAPI_E_INVALID_ARG;
}

KVAPI_RESULT MemLessFifo::GetStatusWord4(uint32_t* value)
{
    return value != nullptr ? m_Block.ReadField(kFifoStatus4, value) : KVAPI_E_INVALID_ARG;
}

KVAPI_RESULT MemLessFifo::GetFlags(int32_t* flags)
{
    // The single register bit is reported as 2, the same value that ClearFlags accepts.
    return m_Block.ReadAs(kFifoFlag, flags, [](uint32_t v) { return v == 1 ? 2 : 0; });
}

KVAPI_RESULT MemLessFifo::GetMode(int32_t* mode)
{
    return GetMappedField(m_Block, kFifoMode, kFifoModes, mode);
}

KVAPI_RESULT MemLessFifo::SetMode(int32_t mode)
{
    return SetMappedField(m_Block, kFifoMode, kFifoModes, mode);
}

// ---- NoiseGenerator -------------------------------------------------------------------

KVAPI_RESULT NoiseGenerator::GetNoise(int32_t* mode, double* level)
{
    if (mode == nullptr || level == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t c = 0, f = 0;
    if (auto r = m_Block.ReadField(kNoiseCoarse, &c); r != KVAPI_OK)
        return r;
    if (auto r = m_Block.ReadField(kNoiseFine, &f); r != KVAPI_OK)
        return r;
    // Coarse 0 means the noise is off, so the fine value is not evaluated.
    if (c == 0) {
        *mode = 0;
        *level = 0;
        return KVAPI_OK;
    }
    *mode = 1;
    *level = f == 0 ? 0 : 69.5 - 6.0 * c - 8.6 * std::log(double(f));
    return KVAPI_OK;
}

// Splits the level into a coarse step of 6 and a logarithmic fine part. Level 19.4 with reference
// 0 gives x = 20 and g = 1.32, so c = 1, and fine = trunc(exp(43.5 / 8.6)) = 157. GetNoise then
// returns about 20.02: it recovers x, not the level passed in, as the reference is not stored.
KVAPI_RESULT NoiseGenerator::SetNoise(int32_t mode, double level, double reference)
{
    uint32_t c = 0;
    uint32_t f = 255;
    if (mode == 1) {
        const double x = level - reference + 0.6;
        const double g = (27.9 - x) / 6;
        // Coarse is held between 1 and 6, because 0 would switch the noise off. NaN lands on 6
        // here and on a fine value of 1 below.
        if (std::isnan(g) || g >= 6)
            c = 6;
        else if (g > 1)
            c = uint32_t(std::trunc(g));
        else
            c = 1;
        const double fine = std::trunc(std::exp((69.5 - 6.0 * c - x) / 8.6));
        // The bounds are tested on the double, so an infinite or NaN result is never cast to an
        // integer.
        f = !(fine >= 1) ? 1 : fine > 255 ? 255 : uint32_t(fine);
    } else if (mode != 0) {
        return KVAPI_E_INVALID_MODE;
    }
    if (auto r = Write(m_Block, kNoiseCoarse, c); r != KVAPI_OK)
        return r;
    return Write(m_Block, kNoiseFine, f);
}

// ---- TestPatternControl ---------------------------------------------------------------

KVAPI_RESULT TestPatternControl::GetPattern(int32_t* pattern)
{
    if (pattern == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = m_Block.ReadField(kPattern, &v); r != KVAPI_OK)
        return r;
    // The 4-bit field can hold up to 15, but only 0 to 5 are accepted; for the rest the caller's
    // variable stays unchanged.
    if (v > uint32_t(kMaxPattern))
        return KVAPI_E_INTERNAL;
    *pattern = int32_t(v);
    return KVAPI_OK;
}

KVAPI_RESULT TestPatternControl::SetPattern(int32_t pattern)
{
    if (pattern < 0 || pattern > kMaxPattern)
        return KVAPI_E_INTERNAL;
    return Write(m_Block, kPattern, uint32_t(pattern));
}

// ---- VsrcControl ----------------------------------------------------------------------

KVAPI_RESULT VsrcControl::GetSampleRate(KvFraction* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t r = 0;
    if (auto res = m_Block.ReadField(kVsrcStep, &r); res != KVAPI_OK)
        return res;
    // A zero step has no finite ratio and is reported as the fraction 1/0, which also keeps zero
    // out of the divisions below.
    if (r == 0) {
        *rate = KvFraction(1, 0);
        return KVAPI_OK;
    }
    // Euclid's algorithm leaves the greatest common divisor in a. For r = 0xC0000000 it is 2^30,
    // so the rate is 4/3. 2^32 itself needs 64 bits.
    uint64_t a = kTwo32, b = r;
    while (b != 0)
        a = std::exchange(b, a % b);
    *rate = KvFraction(int64_t(kTwo32 / a), int64_t(r / a)).Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT VsrcControl::SetSampleRate(const KvFraction& rate)
{
    const double q = rate.ToDouble();
    // Inverse of GetSampleRate: a rate of 4 gives the step 2^30. Truncation means that a rate
    // whose step is not whole reads back slightly higher.
    const double r = std::trunc(double(kTwo32) / q);
    // The bound is 2^64, which keeps the cast to uint64_t defined; NaN and an infinite quotient
    // are refused too.
    if (!(r >= 0 && r < 18446744073709551616.0))
        return KVAPI_E_INVALID_ARG;
    return Write(m_Block, kVsrcStep, uint32_t(uint64_t(r)));
}

// ---- ChannelFilter --------------------------------------------------------------------

KVAPI_RESULT ChannelFilter::WaitReady()
{
    // The limit is a number of register reads with no sleep between them, so the real waiting time
    // depends on how long one read takes.
    for (int i = 0; i < ReadyReads; ++i) {
        uint32_t v = 0;
        if (auto r = m_Block.ReadField(kFilterReady, &v); r != KVAPI_OK)
            return r;
        if (v == 1)
            return KVAPI_OK;
    }
    return KVAPI_E_TIMEOUT;
}

KVAPI_RESULT ChannelFilter::Start()
{
    if (auto r = WaitReady(); r != KVAPI_OK)
        return r;
    if (auto r = Write(m_Block, kFilterStart, 1); r != KVAPI_OK)
        return r;
    return WaitReady();
}

KVAPI_RESULT ChannelFilter::Execute(uint32_t readBack)
{
    // The direction has to be in place before the execute bit is written, since that bit starts
    // the run.
    if (auto r = Write(m_Block, kFilterReadBack, readBack); r != KVAPI_OK)
        return r;
    return Write(m_Block, kFilterExecute, 1);
}

KVAPI_RESULT ChannelFilter::ReadCoefficients(int32_t filter, KvCoefItem* items, int32_t count)
{
    if (items == nullptr || count < 0 || filter != 0)
        return KVAPI_E_INVALID_ARG;
    if (auto r = Start(); r != KVAPI_OK)
        return r;
    if (auto r = Execute(1); r != KVAPI_OK)
        return r;
    // The data register is read only after the run started by Execute(1) has reported ready.
    if (auto r = WaitReady(); r != KVAPI_OK)
        return r;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        // The same register is read for each item; the position in the sequence alone decides
        // which coefficient it is. If a read fails, the earlier items are already filled in.
        if (auto r = m_Block.ReadField(kFilterData, &v); r != KVAPI_OK)
            return r;
        items[i] = {i, SignExtendField(v, 16)};
    }
    return KVAPI_OK;
}

KVAPI_RESULT ChannelFilter::WriteCoefficients(int32_t filter, const KvCoefItem* items, int32_t count)
{
    if (items == nullptr || count < 0 || filter != 0)
        return KVAPI_E_INVALID_ARG;
    if (auto r = Start(); r != KVAPI_OK)
        return r;
    std::unique_ptr<std::pair<int32_t, uint32_t>[]> list(
        new (std::nothrow) std::pair<int32_t, uint32_t>[size_t(count) + 1]);
    if (!list)
        return KVAPI_E_OUT_OF_MEM;
    // Values go to one register in array order and m_Index is not consulted, so the caller must
    // pass them sorted. Only the low 16 bits are sent: -1 goes out as 0xFFFF.
    for (int32_t i = 0; i < count; ++i)
        list[i] = {kFilterDataOffset, uint32_t(items[i].m_Value) & 0xFFFF};
    if (auto r = m_Block.WriteRegisterList(list.get(), count); KvapiFailed(r))
        return r;
    // Returns without waiting for the run to finish; the next access does that in Start.
    return Execute(0);
}

// ---- Usb3BoardControl -----------------------------------------------------------------

KVAPI_RESULT Usb3BoardControl::Get(const RegField& field, int32_t* value)
{
    return m_Block.ReadAs(field, value, [](uint32_t v) { return int32_t(v); });
}

KVAPI_RESULT Usb3BoardControl::Reset()
{
    // Only the set bit is written: there is no pause and no releasing write.
    return Write(m_Block, kBoardReset, 1);
}

KVAPI_RESULT Usb3BoardControl::GetTypeNumber(int32_t* value)
{
    return Get(kBoardType, value);
}

KVAPI_RESULT Usb3BoardControl::GetInfoByte0(int32_t* value)
{
    return Get(kInfoByte0, value);
}

KVAPI_RESULT Usb3BoardControl::GetFirmwareVariant(int32_t* value)
{
    return Get(kFirmwareVariant, value);
}

KVAPI_RESULT Usb3BoardControl::GetInfoByte2(int32_t* value)
{
    return Get(kInfoByte2, value);
}

} // namespace Kvapi
