/*
 * Brings up an AD9163 DAC over SPI and controls its NCO frequency, full-scale current and delay
 * measurement. Init has to come first, as it stores the two proxies; it then resets the chip,
 * checks its ID, sets up the link and waits for it before tuning the NCO. Register traffic passes
 * through ReadReg and WriteReg, with ModifyReg and the 48-bit helpers layered on them. Frequencies
 * are converted to a 48-bit tuning word plus an optional fraction, and GetNcoFrequency reverses
 * that from the registers. Multi-step sequences stop at the first error, leaving the earlier
 * writes in place.
 */
#include "Device/Dac/Ad9163Ctrl.h"

#include <algorithm>
#include <bitset>

#include "Common/UInt128.h"
#include "KvFraction.h"
#include "Proxy/Rf/KvProxyIO_5807.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr uint8_t kAd9163IdHigh = 0x91;
constexpr uint8_t kAd9163IdLow = 0x63;
constexpr int kAd9163RegNcoControl = 0x0111;
constexpr int kAd9163RegNcoUpdate = 0x0113;
constexpr int kAd9163RegFtw = 0x0114;
constexpr int kAd9163RegModulus = 0x0124;
constexpr int kAd9163RegNumerator = 0x012A;
constexpr uint8_t kAd9163NcoModulusOn = 0x04;
constexpr uint8_t kAd9163NcoTuned = 0x40;
constexpr int kAd9163FtwShift = 48;
/// The 2^48 the NCO's tuning words count in, as a 128-bit value.
constexpr UInt128 kAd9163TwoTo48 = UInt128(1) << 48;

struct Ad9163RegValue
{
    int m_Address;
    uint8_t m_Value;
};

// Euclid's algorithm; with b = 0 it returns a.
uint64_t Ad9163Gcd(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

} // namespace

KVAPI_RESULT Ad9163Ctrl::ReadReg(int address, uint8_t& value)
{
    if (m_Spi == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (address < 0 || address > kMaxAddress)
        return KVAPI_E_INVALID_ARG;
    // Bit 7 of the first byte marks a read, and the address follows high byte first: 0x0604 is
    // sent as 0x86, 0x04. WriteReg sends the same address as 0x06, 0x04 and then the value.
    const uint8_t frame[2] = {uint8_t(0x80 | address >> 8), uint8_t(address)};
    uint8_t byte = 0;
    int received = 0;
    if (const KVAPI_RESULT r = m_Spi->WriteRead(frame, 2, &byte, 1, &received); r > 0xFFF)
        return r;
    // The caller's value is touched only after exactly one byte has arrived.
    if (received != 1)
        return KVAPI_E_DEVICE;
    value = byte;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9163Ctrl::WriteReg(int address, uint8_t value)
{
    if (m_Spi == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (address < 0 || address > kMaxAddress)
        return KVAPI_E_INVALID_ARG;
    const uint8_t frame[3] = {uint8_t(address >> 8), uint8_t(address), value};
    return m_Spi->Write(frame, 3);
}

KVAPI_RESULT Ad9163Ctrl::ModifyReg(int address, uint8_t clear, uint8_t set)
{
    uint8_t v = 0;
    if (const KVAPI_RESULT r = ReadReg(address, v); r != KVAPI_OK)
        return r;
    // Clearing comes before setting, so a bit in both masks ends up set, and a multi-bit field is
    // replaced by passing its full mask in clear. With 0x06 and 0x20, bits 1 and 2 go to 0 and bit
    // 5 to 1. Read and write are separate SPI transfers, so nothing else may change the register
    // in between.
    return WriteReg(address, uint8_t((v & ~clear) | set));
}

KVAPI_RESULT Ad9163Ctrl::PollBit0(int address, KVAPI_RESULT timeout, bool readFailureIsTimeout)
{
    for (int i = 0; i < kPolls; ++i) {
        uint8_t v = 0;
        // With readFailureIsTimeout a failed read is reported under the same code as a bit that
        // never rose; otherwise the read's own error is passed on. Either way polling ends at the
        // first failed read.
        if (const KVAPI_RESULT r = ReadReg(address, v); r != KVAPI_OK)
            return readFailureIsTimeout ? timeout : r;
        if ((v & 0x01) != 0)
            return KVAPI_OK;
        XpSleep(1);
    }
    return timeout;
}

KVAPI_RESULT Ad9163Ctrl::RunStartUpTables()
{
    static constexpr Ad9163RegValue kFirst[] = {
        {0x00D2, 0x52}, {0x00D2, 0xD2}, {0x0606, 0x02}, {0x0607, 0x00}, {0x0604, 0x01}};
    static constexpr Ad9163RegValue kSecond[] = {{0x0058, 0x03}, {0x0090, 0x1E},
                                                 {0x0080, 0x00}, {0x0040, 0x00},
                                                 {0x009E, 0x85}, {0x0091, 0xE9}};
    for (const Ad9163RegValue& w : kFirst)
        if (const KVAPI_RESULT r = WriteReg(w.m_Address, w.m_Value); r != KVAPI_OK)
            return r;
    XpSleep(1);
    uint8_t v = 0;
    if (const KVAPI_RESULT r = ReadReg(0x0604, v); r != KVAPI_OK)
        return r;
    // Bit 1 of 0x0604 has to be up after the first table and the pause; the second table is not
    // written without it.
    if ((v & 0x02) == 0)
        return KVAPI_E_NOT_INITIALIZED;
    for (const Ad9163RegValue& w : kSecond)
        if (const KVAPI_RESULT r = WriteReg(w.m_Address, w.m_Value); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9163Ctrl::SetUpLink(uint8_t lanes)
{
    // Register 0x0300 stays at zero while the link is configured. Init sets its bit 0 later, once
    // the poll of 0x0281 has succeeded.
    if (const KVAPI_RESULT r = WriteReg(0x0300, 0x00); r != KVAPI_OK)
        return r;
    for (int address = 0x0480; address <= 0x0487; ++address)
        if (const KVAPI_RESULT r = WriteReg(address, 0x38); r != KVAPI_OK)
            return r;
    // The lane count fills the upper four bits: 1 lane gives 0x18.
    if (const KVAPI_RESULT r = WriteReg(0x0110, uint8_t(lanes << 4 | 0x08)); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ModifyReg(0x0230, 0x06, 0x20); r != KVAPI_OK)
        return r;
    // 0x0289 is read once and written twice from that one value.
    uint8_t v = 0;
    if (const KVAPI_RESULT r = ReadReg(0x0289, v); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteReg(0x0289, uint8_t(v & ~0x03)); r != KVAPI_OK)
        return r;
    // Derived from the first reading, this write clears bit 2 in addition to bits 0 and 1, so the
    // bits fall in two stages.
    if (const KVAPI_RESULT r = WriteReg(0x0289, uint8_t(v & ~0x07)); r != KVAPI_OK)
        return r;
    return ModifyReg(0x0084, 0x30, 0x00);
}

KVAPI_RESULT Ad9163Ctrl::Init(KvProxyIO_5807* io, KvProxySPIM* spi, uint8_t a, uint8_t b)
{
    if (io == nullptr || spi == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Both pointers are kept even if a later step fails. SPI access needs m_Spi, so they are
    // stored before the first register write.
    m_Io = io;
    m_Spi = spi;
    if (const KVAPI_RESULT r = m_Io->ResetDac(); r != KVAPI_OK)
        return r;
    XpSleep(100);
    if (const KVAPI_RESULT r = WriteReg(0x0000, 0x00); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = RunStartUpTables(); r != KVAPI_OK)
        return r;
    uint8_t high = 0;
    uint8_t low = 0;
    if (const KVAPI_RESULT r = ReadReg(0x0005, high); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ReadReg(0x0004, low); r != KVAPI_OK)
        return r;
    // Compared before the 0x81 write and the link setup, so a chip with another ID, or none that
    // answers correctly, ends here with KVAPI_E_DEVICE.
    if (high != kAd9163IdHigh || low != kAd9163IdLow)
        return KVAPI_E_DEVICE;
    if (const KVAPI_RESULT r = WriteReg(0x0000, 0x81); r != KVAPI_OK)
        return r;
    XpSleep(1);
    // The start-up tables run again after the 0x81 write to 0x0000, and their check of 0x0604 is
    // repeated with them.
    if (const KVAPI_RESULT r = RunStartUpTables(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = PollBit0(0x0092, KVAPI_E_DEVICE, true); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteReg(0x0152, 0x00); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = SetUpLink(1); r != KVAPI_OK)
        return r;

    // Each step: a register and the bits it clears and sets; 0x0200, 0x0201, 0x029E and
    // 0x0312 are plain writes (no bits kept).
    struct Step
    {
        int m_Address;
        bool m_Plain;
        uint8_t m_Clear;
        uint8_t m_Set;
    };
    // The order matters where an address returns: bit 3 of 0x0475 is held at 1 while 0x0458,
    // 0x0459 and 0x0453 are changed and is then released, and bit 0 of 0x0206 is taken low and
    // high again.
    static constexpr Step kLinkSteps[] = {
        {0x0200, true, 0x00, 0x00}, {0x0475, false, 0x00, 0x08}, {0x0458, false, 0xE0, 0x20},
        {0x0459, false, 0xE0, 0x20}, {0x0453, false, 0x80, 0x00}, {0x0475, false, 0x08, 0x00},
        {0x0201, true, 0x00, 0xFE}, {0x02A7, false, 0x00, 0x01}, {0x02AE, false, 0x00, 0x01},
        {0x029E, true, 0x00, 0x1F}, {0x0206, false, 0x01, 0x00}, {0x0206, false, 0x00, 0x01},
        {0x0312, true, 0x00, 0x22},
    };
    for (const Step& s : kLinkSteps) {
        const KVAPI_RESULT r = s.m_Plain ? WriteReg(s.m_Address, s.m_Set)
                                         : ModifyReg(s.m_Address, s.m_Clear, s.m_Set);
        if (r != KVAPI_OK)
            return r;
    }
    // Just the low five bits of a, and below of b, reach the chip; the upper three bits of each
    // register are preserved.
    if (const KVAPI_RESULT r = ModifyReg(0x0304, 0x1F, uint8_t(a & 0x1F)); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ModifyReg(0x0306, 0x1F, uint8_t(b & 0x1F)); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ModifyReg(0x0280, 0x00, 0x03); r != KVAPI_OK)
        return r;
    // Nothing after this point runs until bit 0 of 0x0281 is up. A failed read keeps its own error
    // here, unlike the poll of 0x0092.
    if (const KVAPI_RESULT r = PollBit0(0x0281, KVAPI_E_TIMEOUT, false); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = SetDelayMeasure(2, 0); r != KVAPI_OK)
        return r;

    // These entries all go through ModifyReg, so m_Plain plays no part. The three changes to the
    // NCO control register are separate writes, made in this order.
    static constexpr Step kNcoSteps[] = {
        {0x0300, false, 0x00, 0x01}, {0x003F, false, 0x0F, 0x02},
        {kAd9163RegNcoControl, false, 0x00, 0x10}, {kAd9163RegNcoControl, false, 0x00, 0x01},
        {kAd9163RegNcoControl, false, 0x80, 0x00}, {0x007F, false, 0x3F, 23},
    };
    for (const Step& s : kNcoSteps)
        if (const KVAPI_RESULT r = ModifyReg(s.m_Address, s.m_Clear, s.m_Set); r != KVAPI_OK)
            return r;
    if (const KVAPI_RESULT r = SetNcoFrequency(474000000); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = SetFullScaleCurrent(40); r != KVAPI_OK)
        return r;
    uint8_t status = 0;
    if (const KVAPI_RESULT r = ReadReg(0x003F, status); r != KVAPI_OK)
        return r;
    // Bit 1 was set in 0x003F by the NCO steps above; Init reports success only if it still reads
    // as 1 after tuning.
    if ((status & 0x02) == 0)
        return KVAPI_E_INTERNAL;
    return m_Io->SetDacFlag(1);
}

KVAPI_RESULT Ad9163Ctrl::WriteWord48(int lowAddress, uint64_t word)
{
    // The lowest address takes the least significant byte: a tuning word at 0x0114 has its top
    // byte at 0x0119. Bits above 48 are dropped.
    for (int i = 0; i < 6; ++i)
        if (const KVAPI_RESULT r = WriteReg(lowAddress + i, uint8_t(word >> (8 * i))); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9163Ctrl::ReadWord48(int lowAddress, uint64_t& word)
{
    uint64_t w = 0;
    // Reads from the top byte down so that each shift makes room for the next one. The result is
    // handed over only when all six reads have succeeded.
    for (int i = 5; i >= 0; --i) {
        uint8_t v = 0;
        if (const KVAPI_RESULT r = ReadReg(lowAddress + i, v); r != KVAPI_OK)
            return r;
        w = w << 8 | v;
    }
    word = w;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9163Ctrl::SetNcoWords(uint64_t ftw, uint64_t a, uint64_t b)
{
    uint8_t v = 0;
    if (const KVAPI_RESULT r = ReadReg(kAd9163RegNcoUpdate, v); r != KVAPI_OK)
        return r;
    // Bit 0 is taken low before the words are written and raised after them, so its rising edge
    // comes when all bytes are in place. Raising it earlier would expose a half-written word.
    const uint8_t idle = uint8_t(v & ~0x01);
    if (const KVAPI_RESULT r = WriteReg(kAd9163RegNcoUpdate, idle); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteWord48(kAd9163RegFtw, ftw); r != KVAPI_OK)
        return r;
    // A b of zero means no fraction: the numerator and modulus registers keep their old contents,
    // which is harmless only because SetNcoFrequency has switched the modulus bit off in that
    // case.
    if (b != 0) {
        if (const KVAPI_RESULT r = WriteWord48(kAd9163RegNumerator, a); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = WriteWord48(kAd9163RegModulus, b); r != KVAPI_OK)
            return r;
    }
    if (const KVAPI_RESULT r = WriteReg(kAd9163RegNcoUpdate, uint8_t(idle | 0x01)); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ReadReg(kAd9163RegNcoUpdate, v); r != KVAPI_OK)
        return r;
    // Bit 1 of the update register is the chip's confirmation; a missing one is reported as
    // KVAPI_E_INTERNAL.
    return (v & 0x02) != 0 ? KVAPI_OK : KVAPI_E_INTERNAL;
}

// The pointers come in the order b, a, the reverse of SetNcoWords. A null pointer skips that word.
KVAPI_RESULT Ad9163Ctrl::ReadNcoWords(uint64_t& ftw, uint64_t* b, uint64_t* a)
{
    if (const KVAPI_RESULT r = ReadWord48(kAd9163RegFtw, ftw); r != KVAPI_OK)
        return r;
    if (a != nullptr)
        if (const KVAPI_RESULT r = ReadWord48(kAd9163RegNumerator, *a); r != KVAPI_OK)
            return r;
    if (b != nullptr)
        if (const KVAPI_RESULT r = ReadWord48(kAd9163RegModulus, *b); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT Ad9163Ctrl::SetNcoFrequency(uint64_t hz)
{
    // 0 Hz has no tuning word (and the search below would not end); the sample clock's
    // word is 2^48, one bit too wide.
    if (hz == 0)
        return KVAPI_E_INVALID_ARG;
    if (hz >= kSampleClockHz)
        return KVAPI_E_INTERNAL;
    // Doubling reaches the sample clock F exactly only if hz is F divided by a power of two. For
    // half the clock, F / hz is 2 and the tuning word is 2^47, with no remainder to carry.
    uint64_t doubled = hz;
    while (doubled < kSampleClockHz)
        doubled <<= 1;
    if (doubled == kSampleClockHz) {
        // hz = F / 2^k: a plain integer word.
        const uint64_t ftw = (uint64_t(1) << kAd9163FtwShift) / (kSampleClockHz / hz);
        uint8_t v = 0;
        if (const KVAPI_RESULT r = ReadReg(kAd9163RegNcoControl, v); r != KVAPI_OK)
            return r;
        const uint8_t control = uint8_t((v & ~kAd9163NcoModulusOn) | kAd9163NcoTuned);
        if (const KVAPI_RESULT r = WriteReg(kAd9163RegNcoControl, control); r != KVAPI_OK)
            return r;
        return SetNcoWords(ftw, 0, 0);
    }
    // The product needs 128 bits: 474000000 takes 29 bits, and the factor 2^48 raises that to 77.
    // Quotient and remainder give the word as ftw + rest / F. If F is divisible by three, hz = F /
    // 3 yields ftw = 0x555555555555 and rest = F / 3, which reduces to a = 1 and b = 3.
    const UInt128 product = UInt128(hz) * kAd9163TwoTo48;
    const uint64_t ftw = uint64_t(product / UInt128(kSampleClockHz));
    const uint64_t rest = uint64_t(product % UInt128(kSampleClockHz));
    // A zero remainder becomes the fraction 0/1, for example at three quarters of the clock. Here
    // b must not be zero, or SetNcoWords would leave an old fraction in the registers while the
    // modulus bit is on.
    const uint64_t g = rest == 0 ? kSampleClockHz : Ad9163Gcd(rest, kSampleClockHz);
    if (const KVAPI_RESULT r =
            ModifyReg(kAd9163RegNcoControl, 0x00, kAd9163NcoModulusOn | kAd9163NcoTuned);
        r != KVAPI_OK)
        return r;
    return SetNcoWords(ftw, rest / g, kSampleClockHz / g);
}

KVAPI_RESULT Ad9163Ctrl::GetNcoFrequency(uint64_t& hz)
{
    uint8_t control = 0;
    if (const KVAPI_RESULT r = ReadReg(kAd9163RegNcoControl, control); r != KVAPI_OK)
        return r;
    uint64_t ftw = 0;
    uint64_t a = 0;
    uint64_t b = 0;
    const bool modulus = (control & kAd9163NcoModulusOn) != 0;
    if (const KVAPI_RESULT r = modulus ? ReadNcoWords(ftw, &b, &a) : ReadNcoWords(ftw, nullptr, nullptr);
        r != KVAPI_OK)
        return r;
    UInt128 scaled = UInt128(ftw) * UInt128(kSampleClockHz);
    // The fraction is added before the shift, because the shift rounds down: for F / 3 the integer
    // word alone would come out 1 Hz low, while adding 1 * F / 3 restores the exact value. The
    // test of b also prevents a division by zero.
    if (modulus && a != 0 && b != 0)
        scaled = scaled + UInt128(a) * UInt128(kSampleClockHz) / UInt128(b);
    hz = uint64_t(scaled >> kAd9163FtwShift);
    return KVAPI_OK;
}

KVAPI_RESULT Ad9163Ctrl::SetFullScaleCurrent(uint8_t value)
{
    // Valid values are 8 to 40. Anything below 8 wraps around in eight bits, 7 becoming 255, so
    // the single compare rejects both ends.
    const uint8_t steps = uint8_t(value - 8);
    if (steps > 32)
        return KVAPI_E_INVALID_ARG;
    // Scales 0..32 steps to a 10-bit code, rounding down: 24 gives 16 * 1023 / 32 = 511. Its low
    // two bits go to 0x0041, whose other bits are kept, and the remaining eight, 0x7F, to 0x0042.
    const int code = steps * 1023 / 32;
    uint8_t low = 0;
    uint8_t high = 0;
    if (const KVAPI_RESULT r = ReadReg(0x0041, low); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ReadReg(0x0042, high); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteReg(0x0041, uint8_t((low & 0xFC) | (code & 0x03))); r != KVAPI_OK)
        return r;
    return WriteReg(0x0042, uint8_t(code >> 2));
}

KVAPI_RESULT Ad9163Ctrl::SetDelayMeasure(int mode, uint8_t value)
{
    // Both fields are cleared before they are set, so a later mode or value replaces an
    // earlier one.
    if (const KVAPI_RESULT r = ModifyReg(0x0039, 0x1F, std::min<uint8_t>(value, 28)); r != KVAPI_OK)
        return r;
    if (mode < 1 || mode > 3)
        return KVAPI_E_DEVICE;
    // Modes 1, 2 and 3 are stored as 2, 1 and 0. The value, capped at 28, has been written by then
    // even if the mode is refused.
    return ModifyReg(0x003A, 0x03, uint8_t(3 - mode));
}

KVAPI_RESULT Ad9163Ctrl::ReadDelayMeasure(uint8_t& status, uint16_t& p, uint16_t& q)
{
    if (const KVAPI_RESULT r = SetDelayMeasure(3, 4); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteReg(0x0036, 0x00); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteReg(0x0034, 0x00); r != KVAPI_OK)
        return r;
    // 0x0036, then q from 0x0035/0x0034, then p from 0x0038/0x0037.
    static constexpr int kOrder[] = {0x0036, 0x0035, 0x0034, 0x0038, 0x0037};
    uint8_t v[5] = {};
    for (size_t i = 0; i < 5; ++i)
        if (const KVAPI_RESULT r = ReadReg(kOrder[i], v[i]); r != KVAPI_OK)
            return r;
    status = v[0];
    // Each result has 12 bits, the upper four taken from the low half of the first byte: 0xF3 and
    // 0x21 give 0x321.
    q = uint16_t((v[1] << 8 & 0x0F00) | v[2]);
    p = uint16_t((v[3] << 8 & 0x0F00) | v[4]);
    // Returns to the setting that Init left. The outputs are already filled, even if this last
    // step fails.
    return SetDelayMeasure(2, 0);
}

KVAPI_RESULT Ad9163Ctrl::GetLatencyPs(int& ps)
{
    uint8_t status = 0;
    uint16_t p = 0;
    uint16_t q = 0;
    if (const KVAPI_RESULT r = ReadDelayMeasure(status, p, q); r != KVAPI_OK)
        return r;
    // Counts the ones in the 12-bit p, 0 to 12, each worth one sample clock period: 0x00F stands
    // for four periods. The product stays a fraction, so rounding to whole picoseconds happens
    // once, at the end.
    const auto bits = int64_t(std::bitset<12>(p).count());
    const KvFraction latency =
        KvFraction(bits) * KvFraction(1000000000000LL, int64_t(kSampleClockHz));
    ps = int(latency.Round());
    return KVAPI_OK;
}

} // namespace Kvapi
