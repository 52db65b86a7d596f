// The 5807 port's DAC over its SPI master and board IO block, against a model of the chip:
// the bring-up script, its failures, NCO words worked out from reduced fractions, the
// full-scale code, the delay measurement and the latency.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DacCardFixture.h"
#include "Device/Dac/Ad9163Ctrl.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Rf/KvProxyIO_5807.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "Xp/Wire/DriverStatus.h"
#include "sim/SimAd9163.h"
#include "sim/SimPcieCard.h"

using Kvapi::Ad9163Ctrl;
using KvSim::SimAd9163;
using Access = KvSim::SimAd9163::Access;
using Log = std::vector<Access>;
using namespace DacTest;

namespace {

// The sample clock F in Hz. It does not fit 32 bits, so arithmetic with it has to stay 64-bit.
constexpr uint64_t kF = 6000000000ULL;

Access W(int a, int v) { return {Access::Write, a, uint8_t(v)}; }
Access R(int a, int v) { return {Access::Read, a, uint8_t(v)}; }
Access Io(int c, int v) { return {Access::Io, c, uint8_t(v)}; }

// The access kind indexes the name table, so the order of the names has to follow the values of
// Write, Read and Io.
std::string Show(const Access& x)
{
    static const char* const kKinds[] = {"W", "R", "IO"};
    char text[32];
    std::snprintf(text, sizeof text, "%s %04X %02X", kKinds[x.m_kind], x.m_address, x.m_value);
    return text;
}

// One access per line, so a failed comparison of two logs can be read as a line-by-line
// difference.
std::string Show(const Log& log)
{
    std::string s;
    for (const Access& x : log)
        s += Show(x) + "\n";
    return s;
}

// Euclid's method. It also works when a is the smaller, as the first step then swaps the two, and
// Gcd(a, 0) is a.
uint64_t Gcd(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/// The NCO words of f: f / F reduced to n / d, FTW = floor(n 2^48 / d) by two 24-bit
/// long-division steps, the remainder r / d reduced into A / B (0 / 1 for none).
struct NcoWords
{
    uint64_t m_Ftw, m_A, m_B;
};
NcoWords WordsOf(uint64_t f)
{
    // n can need 33 bits, so n x 2^48 would overflow 64. Each step shifts by only 24, and r1 is
    // below d, so both shifts fit. For 3 GHz, n / d is 1 / 2: q1 is 2^23, r1 is 0 and the word is
    // 2^47.
    const uint64_t g = Gcd(f, kF);
    const uint64_t n = f / g;
    const uint64_t d = kF / g;
    const uint64_t q1 = (n << 24) / d;
    const uint64_t r1 = (n << 24) % d;
    const uint64_t ftw = (q1 << 24) + (r1 << 24) / d;
    const uint64_t r = (r1 << 24) % d;
    // With no remainder the divisor is d itself, which turns 0 / d into 0 / 1.
    const uint64_t h = r == 0 ? d : Gcd(r, d);
    return {ftw, r / h, d / h};
}

/// The six bytes of a 48-bit word written from the lowest address up.
void AddWord(Log& log, int low, uint64_t word)
{
    for (int i = 0; i < 6; ++i)
        log.push_back(W(low + i, int(word >> (8 * i) & 0xFF)));
}

class Ad9163Test : public ::testing::Test
{
protected:
    static constexpr uint32_t kSpiFb = 0x580;
    static constexpr uint32_t kIoFb = 0x581;
    static constexpr int kPort = 1;

    void SetUp() override
    {
        // The chip is attached to the card before the core opens it, and the two proxies follow
        // because they need the core's driver. They use the same block numbers and port as the
        // chip.
        KvSim::SimAddAd9163(m_card, kPort, m_chip, kSpiFb, kIoFb);
        ASSERT_EQ(m_core.Open(0, true), KVAPI_OK);
        m_spi = std::make_unique<Kvapi::KvProxySPIM>(m_core.GetDriver(), "DAC_CTRL", kPort, kSpiFb);
        m_io = std::make_unique<Kvapi::KvProxyIO_5807>(m_core.GetDriver(), "", kPort, kIoFb);
        // The previous hook is kept for TearDown, since the hook would otherwise stay set for
        // tests that run later.
        m_previousSleep = Kvapi::XpSetSleepHook(&RecordSleep);
        Sleeps().clear();
    }
    void TearDown() override { Kvapi::XpSetSleepHook(m_previousSleep); }

    /// Init as the modulator control calls it.
    KVAPI_RESULT Init() { return m_dac.Init(m_io.get(), m_spi.get(), 28, 8); }

    /// A control bound to the blocks without the bring-up: one that answers KVAPI_E_DEVICE
    /// from its ID check gets there quickly, and the chip is reset for the test after it.
    void Bind()
    {
        // The wrong ID ends Init after it has taken the two blocks, so m_dac can still reach the
        // chip once the right ID is back.
        m_chip.SetChipId(0x1234);
        ASSERT_EQ(Init(), KVAPI_E_DEVICE);
        m_chip.SetChipId(0x9163);
        m_chip.Reset();
        m_chip.ClearLog();
        Sleeps().clear();
    }

    // Members are destroyed in reverse order, so the control and the proxies go before the core,
    // and the core before the host and the chip they reach.
    SimAd9163 m_chip;
    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0);
    Kvapi::KvPcieProxyCORE m_core;
    std::unique_ptr<Kvapi::KvProxySPIM> m_spi;
    std::unique_ptr<Kvapi::KvProxyIO_5807> m_io;
    Kvapi::XpSleepHook m_previousSleep = nullptr;
    Ad9163Ctrl m_dac;
};

/// The bring-up on a chip that answers every check at once, in access order.
Log BringUp()
{
    Log log = {Io(0, 0), W(0x0000, 0x00)};
    // The same writes are expected twice, before the ID check and again after 0x81 is written to
    // register 0, so they are kept in one place.
    const auto tables = [&log] {
        for (auto [a, v] : {std::pair{0x00D2, 0x52}, {0x00D2, 0xD2}, {0x0606, 0x02},
                            {0x0607, 0x00}, {0x0604, 0x01}})
            log.push_back(W(a, v));
        // The bring-up wrote 1 here and reads 3: bit 1 comes from the chip and shows that the
        // start took effect.
        log.push_back(R(0x0604, 0x03));
        for (auto [a, v] : {std::pair{0x0058, 0x03}, {0x0090, 0x1E}, {0x0080, 0x00},
                            {0x0040, 0x00}, {0x009E, 0x85}, {0x0091, 0xE9}})
            log.push_back(W(a, v));
    };
    tables();
    // The ID is read high byte first, 0x91 and then 0x63.
    log.insert(log.end(), {R(0x0005, 0x91), R(0x0004, 0x63), W(0x0000, 0x81)});
    tables();
    log.insert(log.end(), {R(0x0092, 0x01), W(0x0152, 0x00), W(0x0300, 0x00)});
    for (int a = 0x0480; a <= 0x0487; ++a)
        log.push_back(W(a, 0x38));
    // Most of these pairs read a register and write it back with some bits changed, so a read
    // shows what an earlier step left: 0x0475 gets 0x08 and later reads 0x08 before it is cleared.
    // The 28 and 8 in 0x0304 and 0x0306 are the arguments given to Init.
    log.insert(log.end(),
               {W(0x0110, 0x18), R(0x0230, 0), W(0x0230, 0x20), R(0x0289, 0), W(0x0289, 0),
                W(0x0289, 0), R(0x0084, 0), W(0x0084, 0), W(0x0200, 0x00), R(0x0475, 0),
                W(0x0475, 0x08), R(0x0458, 0), W(0x0458, 0x20), R(0x0459, 0), W(0x0459, 0x20),
                R(0x0453, 0), W(0x0453, 0), R(0x0475, 0x08), W(0x0475, 0x00), W(0x0201, 0xFE),
                R(0x02A7, 0), W(0x02A7, 1), R(0x02AE, 0), W(0x02AE, 1), W(0x029E, 0x1F),
                R(0x0206, 0), W(0x0206, 0), R(0x0206, 0), W(0x0206, 1), W(0x0312, 0x22),
                R(0x0304, 0), W(0x0304, 28), R(0x0306, 0), W(0x0306, 8), R(0x0280, 0),
                W(0x0280, 3), R(0x0281, 0x01),
                // delay measurement set-up, mode 2
                R(0x0039, 0), W(0x0039, 0), R(0x003A, 0), W(0x003A, 1),
                R(0x0300, 0), W(0x0300, 1), R(0x003F, 0), W(0x003F, 2), R(0x0111, 0),
                W(0x0111, 0x10), R(0x0111, 0x10), W(0x0111, 0x11), R(0x0111, 0x11),
                W(0x0111, 0x11), R(0x007F, 0), W(0x007F, 23),
                // 474 MHz
                R(0x0111, 0x11), W(0x0111, 0x55), R(0x0113, 0), W(0x0113, 0)});
    // 474 MHz is 79/1000 of F. The remainder of 79 x 2^48 over 1000 is 824, so the fraction is
    // 824/1000, reduced to A = 103 and B = 125. A is written before B although its registers lie
    // higher.
    const NcoWords w = WordsOf(474000000);
    AddWord(log, 0x0114, w.m_Ftw);
    AddWord(log, 0x012A, w.m_A);
    AddWord(log, 0x0124, w.m_B);
    // Writing 1 to 0x0113 applies the words, and bit 1 in the value read back is the
    // acknowledgement. The ready flag in 0x003F is checked before the last step raises the board's
    // DAC flag.
    log.insert(log.end(), {W(0x0113, 1), R(0x0113, 3),
                           // full scale 40: code 1023
                           R(0x0041, 0), R(0x0042, 0), W(0x0041, 3), W(0x0042, 0xFF),
                           R(0x003F, 2), Io(8, 1)});
    return log;
}

} // namespace

TEST_F(Ad9163Test, BringUpScriptWaitsAndResult)
{
    ASSERT_EQ(Init(), KVAPI_OK);
    EXPECT_EQ(Show(m_chip.Log()), Show(BringUp()));
    EXPECT_EQ(Sleeps(), (std::vector<unsigned>{100, 1, 1, 1}));
    EXPECT_EQ(m_chip.DacFlag(), 1);
    uint64_t hz = 0;
    ASSERT_EQ(m_dac.GetNcoFrequency(hz), KVAPI_OK);
    EXPECT_EQ(hz, 474000000u);

    // The polls wait 1 ms after each clear read, and the link settings keep bits 5-7.
    m_chip.SetReadyAfter(0x0092, 0x01, 3);
    m_chip.SetReadyAfter(0x0281, 0x01, 5);
    m_chip.ClearLog();
    Sleeps().clear();
    Ad9163Ctrl dac;
    ASSERT_EQ(dac.Init(m_io.get(), m_spi.get(), 0xFF, 0x21), KVAPI_OK);
    EXPECT_EQ(Sleeps(), (std::vector<unsigned>{100, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Five bits of each argument reach the register: 0xFF becomes 0x1F and 0x21 becomes 0x01, so
    // the upper three bits are not overwritten.
    EXPECT_EQ(m_chip.Reg(0x0304), 0x1F);
    EXPECT_EQ(m_chip.Reg(0x0306), 0x01);
}

TEST_F(Ad9163Test, BringUpFailuresStopWhereTheyHappen)
{
    const Log full = BringUp();
    const auto upTo = [&full](size_t n) { return Log(full.begin(), full.begin() + long(n)); };
    // Finds match number nth, counted from 0; nth goes down only on a match because the comparison
    // is tested first. If nothing matches, the test fails and the full size is returned, which
    // keeps upTo within the log.
    const auto indexOf = [&full](const Access& x, int nth) {
        for (size_t i = 0; i < full.size(); ++i)
            if (full[i] == x && nth-- == 0)
                return i;
        ADD_FAILURE() << Show(x);
        return full.size();
    };
    // Each case: how the chip is set up, the answer, and the log it leaves (empty: the log
    // is checked by the extra check).
    struct Case
    {
        const char* m_Name;
        std::function<void(SimAd9163&)> m_Setup;
        KVAPI_RESULT m_Result;
        Log m_Log;
        std::function<void(const Log&)> m_Extra;
    };
    // The log for a wrong ID is the normal one up to the low ID byte, which then reads 0x64
    // instead of 0x63. The other logs are built the same way, by replacing the read that goes
    // wrong.
    const size_t idLow = indexOf(R(0x0004, 0x63), 0);
    const Log wrongId = [&] {
        Log l = upTo(idLow);
        l.push_back(R(0x0004, 0x64));
        return l;
    }();
    const Log noStart = [&] {
        Log l = upTo(indexOf(R(0x0604, 0x03), 0));
        l.push_back(R(0x0604, 0x01));
        return l;
    }();
    // Drops the last two accesses, the good flag read and the DAC flag, and ends on a flag read of
    // 0.
    const Log noFlag = [&] {
        Log l = upTo(full.size() - 2);
        l.push_back(R(0x003F, 0x00));
        return l;
    }();
    const Log noAck = [&] {
        Log l = upTo(indexOf(R(0x0113, 3), 0));
        l.push_back(R(0x0113, 1));
        return l;
    }();
    const size_t lock = indexOf(R(0x0092, 0x01), 0);
    const size_t link = indexOf(R(0x0281, 0x01), 0);
    // The address and the count are captured by value because the inner function runs long after
    // this call has returned. It expects the bring-up to stop right after the last of the clear
    // reads.
    const auto polled = [](int address, int reads) {
        return [address, reads](const Log& log) {
            EXPECT_EQ(log.back(), R(address, 0));
            int n = 0;
            for (const Access& x : log)
                n += x == R(address, 0) ? 1 : 0;
            EXPECT_EQ(n, reads);
        };
    };
    // A read that answers no byte leaves no entry, so those logs end just before it, while a
    // refused IO call is logged. The tenth transfer fails after ten entries: the first is an IO
    // access, followed by nine good transfers.
    const std::vector<Case> cases = {
        {"wrong chip ID", [](SimAd9163& c) { c.SetChipId(0x9164); }, KVAPI_E_DEVICE, wrongId, {}},
        {"start bit stays clear", [](SimAd9163& c) { c.HoldClear(0x0604, 0x02); },
         KVAPI_E_NOT_INITIALIZED, noStart, {}},
        {"no lock", [](SimAd9163& c) { c.SetReadyAfter(0x0092, 0x01, -1); }, KVAPI_E_DEVICE, {},
         polled(0x0092, 100)},
        {"lock read answers no byte", [](SimAd9163& c) { c.SetSilent(0x0092); }, KVAPI_E_DEVICE,
         upTo(lock), {}},
        {"no link", [](SimAd9163& c) { c.SetReadyAfter(0x0281, 0x01, -1); }, KVAPI_E_TIMEOUT, {},
         polled(0x0281, 100)},
        {"link read answers no byte", [](SimAd9163& c) { c.SetSilent(0x0281); }, KVAPI_E_DEVICE,
         upTo(link), {}},
        {"tuning not acknowledged", [](SimAd9163& c) { c.HoldClear(0x0113, 0x02); },
         KVAPI_E_INTERNAL, noAck, {}},
        {"ready flag clear", [](SimAd9163& c) { c.HoldClear(0x003F, 0x02); }, KVAPI_E_INTERNAL,
         noFlag, {}},
        {"reset refused", [](SimAd9163& c) { c.FailIo(0, KvWire::DRV_E_IN_USE); }, KVAPI_E_IN_USE,
         {Io(0, 0)}, {}},
        {"flag refused", [](SimAd9163& c) { c.FailIo(8, KvWire::DRV_E_BUSY); }, KVAPI_E_BUSY, full,
         {}},
        {"tenth transfer fails", [](SimAd9163& c) { c.FailTransfer(10, KvWire::DRV_E_TIMEOUT); },
         KVAPI_E_TIMEOUT, upTo(10), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Name);
        SimAd9163& chip = m_chip;
        // The set-up comes before the log is cleared, so nothing it does can appear in the
        // compared log.
        c.m_Setup(chip);
        chip.ClearLog();
        Ad9163Ctrl dac;
        EXPECT_EQ(dac.Init(m_io.get(), m_spi.get(), 28, 8), c.m_Result);
        if (c.m_Extra)
            c.m_Extra(chip.Log());
        else
            EXPECT_EQ(Show(chip.Log()), Show(c.m_Log));
        // The DAC flag is raised by the last step, so no failed bring-up may leave it set.
        EXPECT_NE(chip.DacFlag(), 1);
        // Assigning in place clears registers, failures and log while the chip stays the same
        // object that was attached to the card.
        chip = SimAd9163();  // nothing held over into the next case
    }

    Ad9163Ctrl dac;
    EXPECT_EQ(dac.Init(nullptr, m_spi.get(), 28, 8), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(dac.Init(m_io.get(), nullptr, 28, 8), KVAPI_E_INVALID_ARG);
    uint8_t v = 0;
    // The refused Init calls must not leave a half-bound control: a register read still answers
    // that it is not initialized.
    EXPECT_EQ(dac.ReadReg(0x0004, v), KVAPI_E_NOT_INITIALIZED);
    EXPECT_TRUE(m_chip.Log().empty());
}

TEST_F(Ad9163Test, NcoWordsFromReducedFractionsReadBackAsSet)
{
    Bind();
    struct Case
    {
        uint64_t m_Hz;
        bool m_Exact;  ///< F / 2^k: a plain word, modulus off and its registers untouched
    };
    // The plain form needs a numerator of 1. 3 x F / 1024 leaves no remainder either, yet it is
    // set with the modulus on. 1 and F - 1 are the ends of the accepted range.
    const Case cases[] = {
        {3000000000, true},  {kF / 1024, true},   {1, false},         {474000000, false},
        {824540571, false},  {3 * kF / 1024, false}, {kF - 1, false}, {1000000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Hz);
        // These twelve registers hold B and A. The 0xAA fill shows whether a plain word leaves
        // them alone.
        for (int a = 0x0124; a <= 0x012F; ++a)
            m_chip.Reg(a) = 0xAA;
        // Bit 2, the modulus, starts opposite to what the case needs, so the call has to change
        // it. 0x95 becomes 0xD1 and 0x91 becomes 0xD5; bit 6 is added in both, and bits 0, 4 and 7
        // stay.
        m_chip.Reg(0x0111) = c.m_Exact ? 0x95 : 0x91;  // bits 0, 4, 7 as set up; 2 on or off
        m_chip.ClearLog();
        ASSERT_EQ(m_dac.SetNcoFrequency(c.m_Hz), KVAPI_OK);
        const NcoWords w = WordsOf(c.m_Hz);
        uint64_t ftw = 0, a = 0, b = 0;
        // B comes before A in the argument list, the reverse of the order in which they are read
        // from the chip.
        ASSERT_EQ(m_dac.ReadNcoWords(ftw, &b, &a), KVAPI_OK);
        EXPECT_EQ(ftw, w.m_Ftw);
        if (c.m_Exact) {
            EXPECT_EQ(w.m_A, 0u);
            EXPECT_EQ(m_chip.Reg(0x0111), 0xD1);
            EXPECT_EQ(a, 0xAAAAAAAAAAAAu);
            EXPECT_EQ(b, 0xAAAAAAAAAAAAu);
        } else {
            EXPECT_EQ(m_chip.Reg(0x0111), 0xD5);
            EXPECT_EQ(a, w.m_A);
            EXPECT_EQ(b, w.m_B);
        }
        uint64_t hz = 0;
        ASSERT_EQ(m_dac.GetNcoFrequency(hz), KVAPI_OK);
        EXPECT_EQ(hz, c.m_Hz);
    }
    // Known words: 3 GHz is 2^47; 824,540,571 Hz leaves 8 / 1,953,125; F x 3/1024 leaves no
    // remainder, written as 0 / 1.
    EXPECT_EQ(WordsOf(3000000000).m_Ftw, uint64_t(1) << 47);
    EXPECT_EQ(WordsOf(824540571).m_A, 8u);
    EXPECT_EQ(WordsOf(824540571).m_B, 1953125u);
    EXPECT_EQ(WordsOf(3 * kF / 1024).m_B, 1u);

    // The words read from their top byte down: FTW, then A, then B.
    m_chip.ClearLog();
    uint64_t ftw = 0, a = 0, b = 0;
    ASSERT_EQ(m_dac.ReadNcoWords(ftw, &b, &a), KVAPI_OK);
    std::vector<int> order;
    for (const Access& x : m_chip.Log())
        order.push_back(x.m_address);
    EXPECT_EQ(order, (std::vector<int>{0x119, 0x118, 0x117, 0x116, 0x115, 0x114, 0x12F, 0x12E,
                                       0x12D, 0x12C, 0x12B, 0x12A, 0x129, 0x128, 0x127, 0x126,
                                       0x125, 0x124}));

    // With the modulus bit set but A or B zero the fraction does not count.
    m_chip.Reg(0x0111) = 0x04;
    for (int i = 0; i < 12; ++i)
        m_chip.Reg(0x0124 + i) = 0;
    m_chip.Reg(0x0124) = 7;  // B = 7, A = 0
    for (int i = 0; i < 6; ++i)
        m_chip.Reg(0x0114 + i) = 0;
    // The top byte is at the highest address, so 0x80 there is bit 47, half of 2^48, and the
    // answer is half of F.
    m_chip.Reg(0x0119) = 0x80;  // FTW = 2^47
    uint64_t hz = 0;
    ASSERT_EQ(m_dac.GetNcoFrequency(hz), KVAPI_OK);
    EXPECT_EQ(hz, 3000000000u);

    // 0 Hz, the sample clock and above: refused before any access.
    m_chip.ClearLog();
    // Zero has a different result code from values that are too large. The largest 64-bit value
    // would expose a check that wraps around.
    for (uint64_t bad : {uint64_t(0), kF, kF + 1, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(m_dac.SetNcoFrequency(bad), bad == 0 ? KVAPI_E_INVALID_ARG : KVAPI_E_INTERNAL);
    }
    EXPECT_TRUE(m_chip.Log().empty());
}

TEST_F(Ad9163Test, FullScaleCodeKeepsTheOtherBits)
{
    Bind();
    // The accepted rows fit (value - 8) x 1023 / 32 with the fraction dropped: 28 gives 639.4 and
    // code 639, and 9 gives 31.97 and code 31. Values outside 8 to 40 are refused before any
    // access.
    const struct
    {
        int m_Value;
        KVAPI_RESULT m_Result;
        int m_Code;
    } cases[] = {{8, KVAPI_OK, 0},          {28, KVAPI_OK, 639},      {40, KVAPI_OK, 1023},
                 {9, KVAPI_OK, 31},         {7, KVAPI_E_INVALID_ARG, 0}, {41, KVAPI_E_INVALID_ARG, 0},
                 {0, KVAPI_E_INVALID_ARG, 0}, {255, KVAPI_E_INVALID_ARG, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Value);
        m_chip.Reg(0x0041) = 0xA6;
        m_chip.Reg(0x0042) = 0x5A;
        m_chip.ClearLog();
        EXPECT_EQ(m_dac.SetFullScaleCurrent(uint8_t(c.m_Value)), c.m_Result);
        if (c.m_Result != KVAPI_OK) {
            EXPECT_TRUE(m_chip.Log().empty());
            continue;
        }
        // The low two bits of the code replace those of 0x0041 and the upper eight fill 0x0042.
        // Code 639 turns 0xA6 into 0xA7 and writes 159.
        EXPECT_EQ(m_chip.Reg(0x0041), 0xA4 | (c.m_Code & 3));
        EXPECT_EQ(m_chip.Reg(0x0042), c.m_Code >> 2);
    }
}

TEST_F(Ad9163Test, DelayMeasurementAndLatency)
{
    Bind();
    // Mode and value replace what an earlier set-up left; bits outside the fields stay.
    m_chip.Reg(0x0039) = 0xE0;
    m_chip.Reg(0x003A) = 0xF0;
    // The value 40 is limited to 28, not cut to its low five bits, which would give 8. Modes 1, 2
    // and 3 are stored as 2, 1 and 0 in the low bits of 0x003A.
    ASSERT_EQ(m_dac.SetDelayMeasure(1, 40), KVAPI_OK);
    EXPECT_EQ(m_chip.Reg(0x0039), 0xE0 | 28);
    EXPECT_EQ(m_chip.Reg(0x003A), 0xF2);
    ASSERT_EQ(m_dac.SetDelayMeasure(2, 4), KVAPI_OK);
    EXPECT_EQ(m_chip.Reg(0x0039), 0xE4);
    EXPECT_EQ(m_chip.Reg(0x003A), 0xF1);
    ASSERT_EQ(m_dac.SetDelayMeasure(3, 0), KVAPI_OK);
    EXPECT_EQ(m_chip.Reg(0x0039), 0xE0);
    EXPECT_EQ(m_chip.Reg(0x003A), 0xF0);
    // A bad mode fails after the value is written, leaving the mode field.
    for (int mode : {0, 4, -1}) {
        m_chip.ClearLog();
        EXPECT_EQ(m_dac.SetDelayMeasure(mode, 3), KVAPI_E_DEVICE);
        EXPECT_EQ(Show(m_chip.Log()), Show({R(0x0039, 0xE0), W(0x0039, 0xE3)}));
        // The refused call has already changed the value, so it is put back for the next mode's
        // expected read.
        m_chip.Reg(0x0039) = 0xE0;
    }

    // One measurement: set up for mode 3, latch, read, back to mode 2.
    m_chip.SetMeasurement(0x5C, 0x0ABC, 0x0123);
    m_chip.ClearLog();
    uint8_t status = 0;
    uint16_t p = 0, q = 0;
    // The zeros written to 0x0036 and 0x0034 latch the result. p and q are then read high byte
    // first, 0x0A and 0xBC making 0x0ABC, and the set-up returns to mode 2 with value 0.
    ASSERT_EQ(m_dac.ReadDelayMeasure(status, p, q), KVAPI_OK);
    EXPECT_EQ(+status, 0x5C);
    EXPECT_EQ(p, 0x0ABC);
    EXPECT_EQ(q, 0x0123);
    EXPECT_EQ(Show(m_chip.Log()),
              Show({R(0x0039, 0xE0), W(0x0039, 0xE4), R(0x003A, 0xF0), W(0x003A, 0xF0),
                    W(0x0036, 0), W(0x0034, 0), R(0x0036, 0x5C), R(0x0035, 0x01),
                    R(0x0034, 0x23), R(0x0038, 0x0A), R(0x0037, 0xBC), R(0x0039, 0xE4),
                    W(0x0039, 0xE0), R(0x003A, 0xF0), W(0x003A, 0xF1)}));

    // Latency: set bits of p times 10^12 / F ps, halves away from zero.
    const struct
    {
        uint16_t m_P;
        int m_Ps;
    } latencies[] = {{0x0000, 0}, {0x0001, 167}, {0x0003, 333}, {0x0007, 500},
                     {0x00FF, 1333}, {0x0FFF, 2000}, {0x0801, 333}};
    for (const auto& l : latencies) {
        SCOPED_TRACE(l.m_P);
        m_chip.SetMeasurement(0xFF, l.m_P, 0x0FFF);
        int ps = -1;
        ASSERT_EQ(m_dac.GetLatencyPs(ps), KVAPI_OK);
        EXPECT_EQ(ps, l.m_Ps);
    }
    // Without the low byte of p there is no latency, and the output must keep its -1.
    m_chip.SetSilent(0x0037);
    int ps = -1;
    EXPECT_EQ(m_dac.GetLatencyPs(ps), KVAPI_E_DEVICE);
    EXPECT_EQ(ps, -1);
}

TEST_F(Ad9163Test, RegisterFramesAndRefusals)
{
    Bind();
    // 0x7FFF is the highest address accepted; 0x8000 and -1 are refused below.
    ASSERT_EQ(m_dac.WriteReg(0x7FFF, 0x5A), KVAPI_OK);
    uint8_t v = 0;
    ASSERT_EQ(m_dac.ReadReg(0x7FFF, v), KVAPI_OK);
    EXPECT_EQ(+v, 0x5A);
    EXPECT_EQ(Show(m_chip.Log()), Show({W(0x7FFF, 0x5A), R(0x7FFF, 0x5A)}));

    m_chip.ClearLog();
    v = 0x11;
    for (int bad : {-1, 0x8000}) {
        EXPECT_EQ(m_dac.WriteReg(bad, 1), KVAPI_E_INVALID_ARG);
        EXPECT_EQ(m_dac.ReadReg(bad, v), KVAPI_E_INVALID_ARG);
    }
    m_chip.SetSilent(0x0010);
    // A silent register is an error and leaves v at 0x11, so a caller cannot take the old value
    // for a reading.
    EXPECT_EQ(m_dac.ReadReg(0x0010, v), KVAPI_E_DEVICE);
    EXPECT_EQ(+v, 0x11);
    // A failed transfer passes on the driver's own error, unlike a silent one, which becomes
    // KVAPI_E_DEVICE.
    m_chip.FailTransfer(1, KvWire::DRV_E_NOT_FOUND);
    EXPECT_EQ(m_dac.ReadReg(0x0011, v), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(m_chip.Log().empty());
}

TEST_F(Ad9163Test, BlocksFoundThroughTheirApplicationFunctions)
{
    // As the modulator control finds them: the SPI master of "DAC_CTRL", the IO block of
    // the port's AF_IO; another port has neither.
    Kvapi::KvAf spiAf;
    Kvapi::KvAf ioAf;
    ASSERT_EQ(spiAf.Init(26, "DAC_CTRL", &m_core, kPort), KVAPI_OK);
    ASSERT_EQ(ioAf.Init(33, "", &m_core, kPort), KVAPI_OK);
    // Nothing here deletes these two pointers. The application functions they come from are
    // declared before the control, so they outlive it.
    Kvapi::KvProxySPIM* spi = nullptr;
    Kvapi::KvProxyIO_5807* io = nullptr;
    ASSERT_EQ(spiAf.GetPal("", &spi), KVAPI_OK);
    ASSERT_EQ(ioAf.GetPal("", &io), KVAPI_OK);
    Ad9163Ctrl dac;
    ASSERT_EQ(dac.Init(io, spi, 28, 8), KVAPI_OK);
    // The full script has to match, which shows that these blocks reach the same chip as the
    // proxies built directly in SetUp.
    EXPECT_EQ(Show(m_chip.Log()), Show(BringUp()));

    Kvapi::KvAf otherPort;
    // The port and the name must both match: the right name fails on port 0, and another name
    // fails on the right port.
    EXPECT_EQ(otherPort.Init(26, "DAC_CTRL", &m_core, 0), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(otherPort.Init(26, "RF_DAC", &m_core, kPort), KVAPI_E_NOT_FOUND);
}
