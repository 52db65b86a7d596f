// The public output channel: the class a port gets, the attach and detach rules, the guard
// and lock around each forwarded operation, the argument checks and the write rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>

#include "PublicChannelFixture.h"
#include "Xp/Base/XpFunctions.h"

using namespace Kvapi;

namespace {

using O = OutpChannelClass;

// The expected class comes from the first table row whose conditions hold, so the cases pair
// capabilities to show which one wins. MATRIX beats ASI, ASI beats SPI, SPI beats IP, and MOD
// beats PHASENOISE.
TEST(ChannelClassChoice, OutputClassIsTheFirstMatchingRow)
{
    // The core flag separates AsiSdi from AsiSdi_Bb2 and Ip from Ip_Bb2. The category matters for
    // IP: on KV_CAT_LOCAL_NW the result is Nic even though the core flag is set. The last row
    // shows that output and SDI capabilities alone select no class.
    const struct { std::initializer_list<int> caps; bool core; int category; O want; } cases[] = {
        {{CAP_MATRIX, CAP_ASI}, false, KV_CAT_PCI, O::FrmBuf},
        {{CAP_ASI, CAP_SPI}, false, KV_CAT_PCI, O::AsiSdi},
        {{CAP_ASI}, true, KV_CAT_PCI, O::AsiSdi_Bb2},
        {{CAP_SPI, CAP_IP}, true, KV_CAT_PCI, O::Spi},
        {{CAP_IP, CAP_MOD}, true, KV_CAT_LOCAL_NW, O::Nic},
        {{CAP_IP}, true, KV_CAT_PCI, O::Ip_Bb2},
        {{CAP_IP}, false, KV_CAT_USB, O::Ip},
        {{CAP_MOD, CAP_PHASENOISE}, false, KV_CAT_USB, O::Mod},
        {{CAP_PHASENOISE}, true, KV_CAT_PCI, O::PhaseNoise},
        {{CAP_OUTPUT, CAP_SDI, CAP_VORLEXST}, true, KV_CAT_PCI, O::None},
    };
    for (const auto& c : cases) {
        KvCaps caps;
        // Builds the set one capability at a time by merging single-capability sets, so the order
        // inside a row's list has no influence on the outcome.
        for (int cap : c.caps)
            caps = KvCaps::Or(caps, KvCaps::FromIndex(cap));
        SCOPED_TRACE(int(c.want));
        EXPECT_EQ(ChooseOutpChannelClass(caps, c.core, c.category), c.want);
    }
}

class KvOutpChannelTest : public PublicChannelTest
{
protected:
    // Done in the constructor because gtest runs it before SetUp, and the derived fixture already
    // attaches a channel in its SetUp. Recording has to be in place by then.
    KvOutpChannelTest() { RecordOutputs(); }
};

// Each row describes a card, an attach request and what must follow from it. The early rows stop
// before any implementation is created, the later ones get as far as creating one and calling its
// Attach.
TEST_F(KvOutpChannelTest, AttachChecksInOrderAndCreatesTheChosenClass)
{
    const struct
    {
        std::initializer_list<int> caps;
        // Ports count from 1 and the card here has a single port, so 0 and 2 both end in
        // KVAPI_E_NO_SUCH_PORT. The direction must be output for the SPI rows, while the
        // PHASENOISE and IP rows succeed on a port configured as input.
        int dir, port;
        // A probe checks whether an attach would be accepted. It creates no implementation, so its
        // rows expect empty kinds and calls even when the result is KVAPI_OK.
        bool probe;
        // The first value is what the recorded implementation answers to Attach, the second what
        // the public call must return. They differ where the public channel refuses before asking
        // the implementation.
        KVAPI_RESULT attach, want;
        std::vector<int> kinds;
        // In the last row the implementation's own Attach fails with KVAPI_E_IN_USE. The object
        // was already created, so its kind is listed, and it must be deleted again instead of
        // staying behind in the channel.
        std::vector<std::string> calls;
        // True where the probe also has to reach the board. The probe of the SPI output does so,
        // whereas the IP probe succeeds without it.
        bool halProbe;
    } cases[] = {
        {{CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT, 0, false, KVAPI_OK, KVAPI_E_NO_SUCH_PORT, {}, {}, false},
        {{CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT, 2, false, KVAPI_OK, KVAPI_E_NO_SUCH_PORT, {}, {}, false},
        {{CAP_INPUT, CAP_SPI}, IOCONFIG_INPUT, 1, false, KVAPI_OK, KVAPI_E_NO_KV_OUTPUT, {}, {}, false},
        {{CAP_PHASENOISE}, IOCONFIG_INPUT, 1, false, KVAPI_OK, KVAPI_OK, {int(O::PhaseNoise)}, {"Attach"}, false},
        {{CAP_INPUT, CAP_OUTPUT, CAP_SPI}, IOCONFIG_INPUT, 1, true, KVAPI_OK, KVAPI_E_NO_KV_OUTPUT, {}, {}, false},
        {{CAP_INPUT, CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT, 1, true, KVAPI_OK, KVAPI_OK, {}, {}, true},
        {{CAP_IP}, IOCONFIG_INPUT, 1, true, KVAPI_OK, KVAPI_OK, {}, {}, false},
        {{CAP_OUTPUT, CAP_SDI}, IOCONFIG_OUTPUT, 1, false, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, {}, {}, false},
        {{CAP_OUTPUT, CAP_SPI, CAP_MOD}, IOCONFIG_OUTPUT, 1, false, KVAPI_OK, KVAPI_OK, {int(O::Spi)}, {"Attach"}, false},
        {{CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT, 1, false, KVAPI_E_IN_USE, KVAPI_E_IN_USE, {int(O::Spi)}, {"deleted"}, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        // The board and the recorder live for the whole test, so properties, I/O configuration,
        // kinds and calls of the previous row have to be removed before the next card is set up.
        m_Board->m_Props.clear();
        m_Board->m_IoConfig.clear();
        Card(c.caps, c.dir);
        m_Rec.m_Kinds.clear();
        m_Rec.m_Calls.clear();
        m_Rec.m_Attach = c.attach;
        {
            // The inner scope destroys the channel before the next row begins. Whatever its
            // destructor records is then wiped by the clears at the top of the loop.
            KvOutpChannel ch;
            EXPECT_EQ(ch.Attach(&m_KvDevice, c.port, c.probe), c.want);
            EXPECT_EQ(m_Rec.m_Kinds, c.kinds);
            EXPECT_EQ(m_Rec.Take(), c.calls);
            // A successful probe must not leave the channel attached, so success alone is not
            // enough here. GetDescriptor is used as the witness, since it answers
            // KVAPI_E_NOT_ATTACHED on an unattached channel.
            const bool attached = !KvapiFailed(c.want) && !c.probe;
            HwFunctionDescriptor d{};
            EXPECT_EQ(ch.GetDescriptor(d), attached ? KVAPI_OK : KVAPI_E_NOT_ATTACHED);
            if (attached) {
                // A second attach on the same object is refused even though the port number is
                // valid; the channel has to be detached first.
                EXPECT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_E_ATTACHED);
            }
            // Counts the board's entries whose first member is 3. The list is emptied afterwards
            // so that each row counts only its own entries.
            int n = 0;
            for (const auto& e : m_Board->m_Exclusive)
                n += e.first == 3;
            EXPECT_EQ(n, c.halProbe ? 1 : 0);
            m_Board->m_Exclusive.clear();
        }
    }
    KvOutpChannel ch;
    EXPECT_EQ(ch.Attach(nullptr, 1), KVAPI_E_DEVICE);
}

class AttachedOutpTest : public KvOutpChannelTest
{
protected:
    // Attaches one channel with a wide set of capabilities, so that the tests below reach the
    // argument checks and the implementation instead of stopping at a capability the card does not
    // have.
    void SetUp() override
    {
        Card({CAP_INPUT, CAP_OUTPUT, CAP_SPI, CAP_ASI, CAP_FAILSAFE, CAP_EXTRATIO, CAP_LOOPTHR},
             IOCONFIG_OUTPUT);
        // The fatal form matters: when SetUp fails this way, gtest skips the test body, which
        // would otherwise use an unattached channel.
        ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
        // Take returns the log and empties it. Dropping the recorded Attach lets each test compare
        // against exactly the calls it caused.
        m_Rec.Take();
    }
    KvOutpChannel m_Ch;
};

// Every row is called twice: once with the implementation answering, once with the device reported
// as removed. In the expected text, [L] marks a call that arrived with the channel's lock held,
// and its absence is checked just as strictly because the strings are compared whole.
TEST_F(AttachedOutpTest, EveryOperationForwardsUnderGuardAndLock)
{
    int a = 0, b = 0;
    bool on = false;
    int64_t l0 = 0, l1 = 0;
    KvFraction rate;
    alignas(4) uint8_t data[16] = {};
    // The modulation records are only handed on: the implementation must get the caller's.
    alignas(8) unsigned char rec[64] = {};
    // The recorder compares the record address it receives with this one. The trailing 1 in texts
    // such as "SetModControlDvbT 1" therefore means that the caller's own record arrived, not a
    // copy.
    m_Rec.m_Record = rec;
    // The argument is a null pointer used only to deduce the record type, and it is not
    // dereferenced at run time. The result is a reference to the one storage block seen as that
    // type, so each overload can be selected without building a real record.
    auto rec_ = [&](auto* type) -> decltype(*type) { return *reinterpret_cast<decltype(type)>(rec); };
    const void* held = nullptr;
    double hz = 0;
    int64_t hz64 = 0;
    // Two coefficients, the first starting with 4, are expected to appear as "SetCustomRollOff 1 2
    // 4": the enable flag, the count and the first coefficient's leading member.
    const std::vector<KvRollOffCoef> taps = {{4, 0.5}, {5, 0.25}};
    IpPars ip;
    IpParsFixed fixed{};
    // These values differ from the 1234 and 99 that the recorder reports. If a failed read wrote
    // into the record, the later SetIpPars row would show those numbers instead of 6 and 77.
    fixed.m_Port = 6;
    fixed.m_SrcFltPort = 77;
    // Some expected arguments are normalised on the way. SetTsRateBps(3, -6) is reduced by 3 and
    // the sign moves to the numerator, giving -1 2. In the same way GetSfnInfo with 10 and -4
    // arrives as -5 2, while 6875000 over 3 has no common factor and stays as it is.
    const struct
    {
        const char* name;
        // The calls capture the locals by reference, so each invocation works on their current
        // values. Results of one row can therefore be the input of a later one.
        std::function<KVAPI_RESULT()> call;
        // ClearFifo is expected as "Reset 0 [L]" because it has no operation of its own in the
        // implementation. Both write forms show only GetTxControl, since its failing result ends
        // the call and becomes the return value.
        std::vector<std::string> calls;
    } rows[] = {
        {"ClearFifo", [&] { return m_Ch.ClearFifo(); }, {"Reset 0 [L]"}},
        {"ClearFlags", [&] { return m_Ch.ClearFlags(2); }, {"ClearFlags 2"}},
        {"GetExtTsRateBps", [&] { return m_Ch.GetExtTsRateBps(a); }, {"GetExtTsRateBps"}},
        {"GetFailsafeAlive", [&] { return m_Ch.GetFailsafeAlive(on); }, {"GetFailsafeAlive"}},
        {"GetFailsafeConfig", [&] { return m_Ch.GetFailsafeConfig(on, a); }, {"GetFailsafeConfig"}},
        {"GetFifoLoad", [&] { return m_Ch.GetFifoLoad(a); }, {"GetFifoLoad 0"}},
        {"GetFifoSize", [&] { return m_Ch.GetFifoSize(a); }, {"GetFifoSize"}},
        {"GetMaxFifoSize", [&] { return m_Ch.GetMaxFifoSize(a); }, {"GetMaxFifoSize"}},
        {"GetDefaultFifoSize", [&] { return m_Ch.GetDefaultFifoSize(a); }, {"GetDefaultFifoSize"}},
        {"GetFlags", [&] { return m_Ch.GetFlags(a, b); }, {"GetFlags"}},
        {"GetIoConfig", [&] { return m_Ch.GetIoConfig(IOCONFIG_IOSTD, a, b, l0, l1); }, {"GetIoConfig 1"}},
        {"GetSpiClock", [&] { return m_Ch.GetSpiClock(a); }, {"GetSpiClock"}},
        {"QueryPortState", [&] { return m_Ch.QueryPortState(a, b); }, {"QueryPortState"}},
        {"GetTsRateBps", [&] { return m_Ch.GetTsRateBps(a); }, {"GetTsRateBps"}},
        {"GetTsRateBps fraction", [&] { return m_Ch.GetTsRateBps(rate); }, {"GetTsRateBps fraction"}},
        {"GetTxControl", [&] { return m_Ch.GetTxControl(a); }, {"GetTxControl"}},
        {"GetTxMode", [&] { return m_Ch.GetTxMode(a, b); }, {"GetTxMode"}},
        {"LedControl", [&] { return m_Ch.LedControl(3); }, {"LedControl 3"}},
        {"Reset", [&] { return m_Ch.Reset(1); }, {"Reset 1 [L]"}},
        {"SetFailsafeAlive", [&] { return m_Ch.SetFailsafeAlive(); }, {"SetFailsafeAlive"}},
        {"SetFailsafeConfig", [&] { return m_Ch.SetFailsafeConfig(true, 40); }, {"SetFailsafeConfig 1 40"}},
        {"SetDefaultFifoSize", [&] { return m_Ch.SetDefaultFifoSize(); }, {"SetDefaultFifoSize [L]"}},
        {"SetIoConfig", [&] { return m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, 2, 3); }, {"SetIoConfig 1 34 -1 2 3 [L]"}},
        {"SetSpiClock", [&] { return m_Ch.SetSpiClock(27000000); }, {"SetSpiClock 27000000 [L]"}},
        {"SetTsRateBps", [&] { return m_Ch.SetTsRateBps(1000); }, {"SetTsRateBps 1000 [L]"}},
        {"SetTsRateBps fraction", [&] { return m_Ch.SetTsRateBps(3, -6); }, {"SetTsRateBps fraction -1 2 [L]"}},
        {"SetTsRateRatio", [&] { return m_Ch.SetTsRateRatio(2, 3); }, {"SetTsRateRatio 2 3 [L]"}},
        {"SetTxControl", [&] { return m_Ch.SetTxControl(3); }, {"SetTxControl 3 [L]"}},
        {"SetTxMode", [&] { return m_Ch.SetTxMode(17, 1); }, {"SetTxMode 17 1 [L]"}},
        {"SetTxPolarity", [&] { return m_Ch.SetTxPolarity(1); }, {"SetTxPolarity 1 [L]"}},
        // The transmit state cannot be read: nothing is written.
        {"Write", [&] { return m_Ch.Write(data, 16); }, {"GetTxControl [L]"}},
        {"WriteEx", [&] { return m_Ch.WriteEx(data, 5, 9); }, {"GetTxControl [L]"}},
        // IP and modulator operations: guard only, arguments and records handed on.
        {"GetIpPars", [&] { return m_Ch.GetIpPars(&ip); }, {"GetIpPars"}},
        {"GetIpPars fixed", [&] { return m_Ch.GetIpPars(&fixed); }, {"GetIpPars"}},
        {"SetIpPars", [&] { return m_Ch.SetIpPars(&ip); }, {"SetIpPars 1234 99"}},
        {"SetIpPars fixed", [&] { return m_Ch.SetIpPars(&fixed); }, {"SetIpPars 6 77"}},
        {"ClearSfnFlags", [&] { return m_Ch.ClearSfnFlags(); }, {"ClearSfnFlags"}},
        {"GetModLimit", [&] { return m_Ch.GetModLimit(4, a); }, {"GetModLimit 4"}},
        {"GetModLimitForPars", [&] { return m_Ch.GetModLimitForPars(1, rec_((ModParsData*)0), a); }, {"GetModLimitForPars 1 1"}},
        {"GetModControl", [&] { return m_Ch.GetModControl(a, b, a, b, held); }, {"GetModControl"}},
        {"GetOutputLevel", [&] { return m_Ch.GetOutputLevel(a); }, {"GetOutputLevel"}},
        {"GetRfControl int64", [&] { return m_Ch.GetRfControl(hz64, a); }, {"GetRfControl"}},
        {"GetRfControl int", [&] { return m_Ch.GetRfControl(b, a); }, {"GetRfControl"}},
        {"GetRfControl double", [&] { return m_Ch.GetRfControl(hz, a); }, {"GetRfControl"}},
        {"GetSfnControl", [&] { return m_Ch.GetSfnControl(a, b); }, {"GetSfnControl"}},
        {"GetSfnTimeDiff", [&] { return m_Ch.GetSfnTimeDiff(a); }, {"GetSfnTimeDiff"}},
        {"GetSfnInfo", [&] { return m_Ch.GetSfnInfo(10, -4, a); }, {"GetSfnInfo -5 2"}},
        {"GetSfnDelay", [&] { return m_Ch.GetSfnDelay(a); }, {"GetSfnDelay"}},
        {"GetSfnStatus", [&] { return m_Ch.GetSfnStatus(a, b); }, {"GetSfnStatus"}},
        {"SetChannelModelling", [&] { return m_Ch.SetChannelModelling(true, rec_((KvCmPars*)0)); }, {"SetChannelModelling 1 1"}},
        {"SetCustomRollOff", [&] { return m_Ch.SetCustomRollOff(true, taps); }, {"SetCustomRollOff 1 2 4"}},
        {"SetModControl STLTP", [&] { return m_Ch.SetModControl(rec_((KvAtsc3StltpPars*)0)); }, {"SetModControlType72 1"}},
        {"SetModControl CMMB", [&] { return m_Ch.SetModControl(rec_((KvCmmbPars*)0)); }, {"SetModControlCmmb 1"}},
        {"SetModControl DRM", [&] { return m_Ch.SetModControl(rec_((KvDrmPars*)0)); }, {"SetModControlDrm 1"}},
        {"SetModControl DVB-C2", [&] { return m_Ch.SetModControl(rec_((KvDvbC2Pars*)0)); }, {"SetModControlDvbC2 1"}},
        {"SetModControl carrier id", [&] { return m_Ch.SetModControl(rec_((KvCidPars*)0)); }, {"SetCidPars 1"}},
        {"SetModControl DVB-S2 MIS", [&] { return m_Ch.SetModControl(rec_((KvDvbS2MisPars*)0)); }, {"SetModControlDvbS2Mis 1"}},
        {"SetModControl DVB-S2", [&] { return m_Ch.SetModControl(rec_((KvDvbS2ModPars*)0)); }, {"SetModControlDvbS2 1"}},
        {"SetModControl DVB-T", [&] { return m_Ch.SetModControl(rec_((KvDvbTPars*)0)); }, {"SetModControlDvbT 1"}},
        {"SetModControl DVB-T2", [&] { return m_Ch.SetModControl(rec_((KvDvbT2Pars*)0)); }, {"SetModControlDvbT2 1"}},
        {"SetModControl I/Q", [&] { return m_Ch.SetModControl(rec_((KvIqDirectPars*)0)); }, {"SetModControlIq 1"}},
        {"SetModControl ISDB-S", [&] { return m_Ch.SetModControl(rec_((KvIsdbsPars*)0)); }, {"SetModControlIsdbs 1"}},
        {"SetModControl ISDB-S3", [&] { return m_Ch.SetModControl(rec_((KvIsdbs3Pars*)0)); }, {"SetModControlIsdbs3 1"}},
        {"SetModControl ISDB-T", [&] { return m_Ch.SetModControl(rec_((KvIsdbtPars*)0)); }, {"SetModControlIsdbt 1"}},
        {"SetModControl four values", [&] { return m_Ch.SetModControl(9, 1, 2, 3); }, {"SetModControl 9 1 2 3"}},
        {"SetModTag", [&] { return m_Ch.SetModTag(rec); }, {"SetModTag 1"}},
        {"SetMultiModConfig", [&] { return m_Ch.SetMultiModConfig(2, 8000000); }, {"SetMultiModConfig 2 8000000"}},
        {"SetOutputLevel", [&] { return m_Ch.SetOutputLevel(-150); }, {"SetOutputLevel -150"}},
        {"SetSampleRate", [&] { return m_Ch.SetSampleRate(KvFraction(6875000, 3)); }, {"SetSampleRate 6875000 3"}},
        {"SetRfControl int64", [&] { return m_Ch.SetRfControl(int64_t(5000000000)); }, {"SetRfControl 5000000000"}},
        {"SetRfControl double", [&] { return m_Ch.SetRfControl(474e6); }, {"SetRfControl 474000000"}},
        {"SetRfControl int", [&] { return m_Ch.SetRfControl(-3); }, {"SetRfControl -3"}},
        {"SetRfMode", [&] { return m_Ch.SetRfMode(0x101); }, {"SetRfMode 257"}},
        {"SetRfModeItem", [&] { return m_Ch.SetRfModeItem(256, 1); }, {"SetRfModeItem 256 1"}},
        {"SetSfnAllowedTimeDiff", [&] { return m_Ch.SetSfnAllowedTimeDiff(100); }, {"SetSfnAllowedTimeDiff 100"}},
        {"SetSfnControl", [&] { return m_Ch.SetSfnControl(1, 500); }, {"SetSfnControl 1 500"}},
        {"SetSnr", [&] { return m_Ch.SetSnr(1, 250); }, {"SetSnr 1 250"}},
        {"GetSwModBufferStatus", [&] { return m_Ch.GetSwModBufferStatus(on, a, b, a); }, {"GetSwModBufferStatus"}},
        {"GetSwModBufferStatusNow", [&] { return m_Ch.GetSwModBufferStatusNow(on, a, b, a, b); }, {"GetSwModBufferStatusNow"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An error code is used because success could not be told apart from a channel that
        // ignores the implementation's answer.
        m_Rec.m_Result = KVAPI_E_BUSY;  // passed back unchanged
        EXPECT_EQ(row.call(), KVAPI_E_BUSY);
        EXPECT_EQ(m_Rec.Take(), row.calls);
        // A removed device fails the call before anything is forwarded.
        m_Rec.m_Removed = KVAPI_E_EVENT_REMOVAL;
        EXPECT_EQ(row.call(), KVAPI_E_EVENT_REMOVAL);
        // An empty log proves that the removal check comes before forwarding. A check made
        // afterwards would return the same code but leave a call behind.
        EXPECT_TRUE(m_Rec.Take().empty());
        // The device has to be present again, otherwise the next row's first call would be stopped
        // by the guard.
        m_Rec.m_Removed = KVAPI_OK;
    }
    // A failed read leaves the caller's fixed record as it was.
    EXPECT_EQ(fixed.m_Port, 6);
    // With a succeeding implementation the same read now does fill the fixed record, which
    // completes the pair of checks on when the caller's memory is written.
    m_Rec.m_Result = KVAPI_OK;
    EXPECT_EQ(m_Ch.GetIpPars(&fixed), KVAPI_OK);
    EXPECT_EQ(fixed.m_Port, 1234);
    EXPECT_EQ(fixed.m_SrcFltPort, 99);
    // The table row passed a and b twice, which hides the order of the outputs. Four separate
    // variables show that 9, 1, 2 and 3 land in their own positions.
    int c = 0, d = 0;
    EXPECT_EQ(m_Ch.GetModControl(a, b, c, d, held), KVAPI_OK);
    EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({9, 1, 2, 3}));
    EXPECT_EQ(held, rec);
    // The recorder is a fixture member and outlives this function, so its pointer to the local
    // storage is dropped before that storage goes away.
    m_Rec.m_Record = nullptr;
    EXPECT_EQ(m_Ch.Detach(0), KVAPI_OK);
}

// The modulator keeps the frequency as a double, and the integer forms have to convert it.
// Converting an out-of-range double or a NaN directly is undefined in C++, so the limits have to
// be handled before the cast.
TEST_F(AttachedOutpTest, RfFrequencyFormsTruncateTheModulatorsValue)
{
    // Truncation goes towards zero, which is why -1.5 gives -1 and not -2. The value 3.0e9 fits
    // the 64-bit form but exceeds 2147483647, so only the int form saturates. At 1.0e30 both
    // saturate, and NaN gives 0.
    const struct { double hz; int64_t want64; int want; } cases[] = {
        {474000000.75, 474000000, 474000000},
        {-1.5, -1, -1},
        {3.0e9, 3000000000, INT32_MAX},  // above the int form's range: saturated
        {-3.0e9, -3000000000, INT32_MIN},
        {1.0e30, INT64_MAX, INT32_MAX},
        {std::nan(""), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        m_LastOutp->m_RfHz = c.hz;
        // No row expects 7, so an output left unwritten would be noticed.
        int64_t hz64 = 7;
        int hz = 7, lock = 0;
        EXPECT_EQ(m_Ch.GetRfControl(hz64, lock), KVAPI_OK);
        EXPECT_EQ(hz64, c.want64);
        EXPECT_EQ(m_Ch.GetRfControl(hz, lock), KVAPI_OK);
        EXPECT_EQ(hz, c.want);
        EXPECT_EQ(lock, 1);
    }
}

TEST_F(KvOutpChannelTest, SpiOptionOnlyForItsDeviceTypeAndZeroOrOne)
{
    // The device type is checked before the option: type 2172 with option 2 gives
    // KVAPI_E_NOT_SUPPORTED, not KVAPI_E_INVALID_MODE. In the refused rows nothing reaches the
    // implementation.
    const struct { int type, option; KVAPI_RESULT want; std::vector<std::string> calls; } cases[] = {
        {918, 1, KVAPI_OK, {"SetSpiOption 1"}},
        {918, 0, KVAPI_OK, {"SetSpiOption 0"}},
        {918, 2, KVAPI_E_INVALID_MODE, {}},
        {918, -1, KVAPI_E_INVALID_MODE, {}},
        {2172, 1, KVAPI_E_NOT_SUPPORTED, {}},
        {2172, 2, KVAPI_E_NOT_SUPPORTED, {}},
    };
    for (const auto& c : cases) {
        // Combines both values into one number that differs in each row, for example 9181 for type
        // 918 with option 1 and 9179 for option -1.
        SCOPED_TRACE(c.type * 10 + c.option);
        m_Device->m_Identity.m_TypeNumber = c.type;
        Card({CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT);
        KvOutpChannel ch;
        ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
        // Removes the Attach entry and also the deletion left by the previous row's channel, which
        // ended with its loop iteration.
        m_Rec.Take();
        EXPECT_EQ(ch.SetSpiOption(c.option), c.want);
        EXPECT_EQ(m_Rec.Take(), c.calls);
    }
}

TEST_F(AttachedOutpTest, ArgumentAndModeChecks)
{
    int a = 0, b = 0;
    int64_t l0 = 0, l1 = 0;
    // With a maximum of 4096, the size 4112 is exactly 16 too large. It is a multiple of 16, so it
    // passes the check that stops 8 and 24 and fails only on the maximum.
    m_Rec.m_MaxFifo = 4096;
    // The recorder reports this as the configured direction, which lets the IODIR read row see an
    // input on an output channel.
    m_Rec.m_Value = IOCONFIG_INPUT;
    alignas(4) uint8_t data[16] = {};
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
        // The list shows how far a call got. Sizes 8 and 24 fail before the maximum is queried.
        // SetFifoSizeMax queries it twice, once to obtain the size and once when that size goes
        // through the ordinary SetFifoSize check.
        std::vector<std::string> calls;
    } rows[] = {
        {"FIFO 24", [&] { return m_Ch.SetFifoSize(24); }, KVAPI_E_INVALID_SIZE, {}},
        {"FIFO 8", [&] { return m_Ch.SetFifoSize(8); }, KVAPI_E_INVALID_SIZE, {}},
        {"FIFO above max", [&] { return m_Ch.SetFifoSize(4112); }, KVAPI_E_INVALID_SIZE, {"GetMaxFifoSize"}},
        {"FIFO max", [&] { return m_Ch.SetFifoSizeMax(); }, KVAPI_OK, {"GetMaxFifoSize", "GetMaxFifoSize", "SetFifoSize 4096 [L]"}},
        {"rate den 0", [&] { return m_Ch.SetTsRateBps(3, 0); }, KVAPI_E_INVALID_ARG, {}},
        {"IODIR read as input", [&] { return m_Ch.GetIoConfig(IOCONFIG_IODIR, a, b, l0, l1); }, KVAPI_E_NOT_SUPPORTED, {"GetIoConfig 0"}},
        {"IODIR input", [&] { return m_Ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1); }, KVAPI_E_INVALID_ARG, {}},
        {"loop-through to 0", [&] { return m_Ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPTHR, 0, -1); }, KVAPI_E_INVALID_ARG, {}},
        {"loop-through to 2", [&] { return m_Ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPTHR, 2, -1); }, KVAPI_E_INVALID_ARG, {}},
        {"loop-through to 1", [&] { return m_Ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_LOOPTHR, 1, -1); }, KVAPI_OK, {"SetIoConfig 0 25 30 1 -1 [L]"}},
        {"12G SDI without a core", [&] { return m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_DEMOD, -1, -1, -1); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"Led 4", [&] { return m_Ch.LedControl(4); }, KVAPI_E_INVALID_MODE, {}},
        {"Write -1", [&] { return m_Ch.Write(data, -1); }, KVAPI_E_INVALID_SIZE, {}},
        {"WriteEx -1", [&] { return m_Ch.WriteEx(data, -1, 0); }, KVAPI_E_INVALID_SIZE, {}},
        {"Detach 3", [&] { return m_Ch.Detach(3); }, KVAPI_E_INVALID_FLAGS, {}},
        // Served only by the multi-PLP output channel.
        {"ATSC 3.0 record", [&] { return m_Ch.SetModControl(*reinterpret_cast<const KvAtsc3Pars*>(data)); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"ISDB-Tmm record", [&] { return m_Ch.SetModControl(*reinterpret_cast<const KvIsdbTmmPars*>(data)); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"SetModTag null", [&] { return m_Ch.SetModTag(nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"GetIpPars null", [&] { return m_Ch.GetIpPars(static_cast<IpPars*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
        {"GetIpPars fixed null", [&] { return m_Ch.GetIpPars(static_cast<IpParsFixed*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
        {"SetIpPars null", [&] { return m_Ch.SetIpPars(static_cast<const IpPars*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
        {"SetIpPars fixed null", [&] { return m_Ch.SetIpPars(static_cast<const IpParsFixed*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.want);
        EXPECT_EQ(m_Rec.Take(), row.calls);
    }
    // The refused IODIR read overwrites its first output with -1 instead of handing out the input
    // value. This has to be checked before the next call, which writes to the same variable.
    EXPECT_EQ(a, -1);
    // Detach (3) left the channel attached.
    EXPECT_EQ(m_Ch.GetTxControl(a), KVAPI_OK);
}

TEST_F(AttachedOutpTest, TransmitModeRules)
{
    // Modes 0x1000 and 0x1400 are forwarded with 0x100 added, as 0x1100 and 0x1500, whereas 0x1200
    // passes unchanged. The value 18 is refused with and without 0x20, but 0x20 combined with 17
    // is accepted and arrives as 49. A forwarded value of -1 means that no call is expected.
    const struct { int mode; KVAPI_RESULT want; int forwarded; } cases[] = {
        {0x1010, KVAPI_E_INVALID_MODE, -1},
        {0x12, KVAPI_E_INVALID_MODE, -1},
        {0x32, KVAPI_E_INVALID_MODE, -1},
        {0x20 | 17, KVAPI_OK, 0x20 | 17},
        {0x1000, KVAPI_OK, 0x1100},
        {0x1400, KVAPI_OK, 0x1500},
        {0x1200, KVAPI_OK, 0x1200},
        {0x3100, KVAPI_E_INVALID_MODE, -1},
        {0x11100, KVAPI_E_INVALID_MODE, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(m_Ch.SetTxMode(c.mode, 0), c.want);
        // Taken before the branch so that the log is emptied in both cases and cannot leak into
        // the next mode.
        auto calls = m_Rec.Take();
        if (c.forwarded < 0)
            EXPECT_TRUE(calls.empty());
        else
            EXPECT_EQ(calls, std::vector<std::string>{"SetTxMode " + std::to_string(c.forwarded) + " 0 [L]"});
    }
}

TEST_F(AttachedOutpTest, WriteRefusesWhileIdleAndChecksAlignment)
{
    // The explicit alignment makes data + 1 reliably misaligned, and 20 bytes leave room for 18
    // bytes from that position.
    alignas(4) uint8_t data[20] = {};
    // With this transmit state both write forms are refused with KVAPI_E_IDLE. Setting it to 3
    // further down lets data through.
    m_Rec.m_TxControl = 1;
    EXPECT_EQ(m_Ch.Write(data, 16), KVAPI_E_IDLE);
    EXPECT_EQ(m_Ch.WriteEx(data, 16, 0), KVAPI_E_IDLE);
    m_LastOutp->SetAligned(true);
    // The state is still idle here, yet the result is KVAPI_E_INVALID_BUF. The alignment check
    // therefore comes before the transmit state is looked at.
    EXPECT_EQ(m_Ch.Write(data + 1, 16), KVAPI_E_INVALID_BUF);
    m_Rec.m_TxControl = 3;
    // Now the address is aligned but 18 is not a multiple of 4, so the length alone is enough for
    // a refusal. WriteEx accepts both the odd address and the odd length, because the alignment
    // rule applies to Write only.
    EXPECT_EQ(m_Ch.Write(data, 18), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(m_Ch.WriteEx(data + 1, 18, 0), KVAPI_OK);
    m_Rec.Take();
    m_LastOutp->SetAligned(false);
    EXPECT_EQ(m_Ch.Write(data + 1, 18, 0), KVAPI_OK);
    EXPECT_EQ(m_Ch.WriteEx(data, 5, 9), KVAPI_OK);
    // Each accepted write reads the transmit state first and then forwards the data, both with the
    // lock held, so the state cannot be changed through another locked operation in between.
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"GetTxControl [L]", "Write 18 0 [L]",
                                                      "GetTxControl [L]", "WriteEx 5 9 [L]"}));
}

// Flag 2 waits until the FIFO is empty, flag 1 discards its content with a reset; the combination
// 3 is refused elsewhere in these tests. Both paths then set the transmit control to 1, set the
// LED and delete the implementation last, because the earlier steps still need it.
TEST_F(AttachedOutpTest, DetachFlagsDrainOrDiscardThenIdleTheTransmitter)
{
    EXPECT_EQ(m_Ch.Detach(2), KVAPI_OK);
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"WaitFifoEmpty", "SetTxControl 1", "LedControl 5", "deleted"}));
    EXPECT_EQ(m_Ch.Detach(2), KVAPI_E_NOT_ATTACHED);
    // A detached channel can be attached again, and the second detach works on a newly created
    // implementation. Its log entry is dropped before the discard path is compared.
    ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Rec.Take();
    EXPECT_EQ(m_Ch.Detach(1), KVAPI_OK);
    // The reset appears without [L] here, unlike the one issued by ClearFifo, so detaching calls
    // the implementation outside the channel's lock.
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"Reset 0", "SetTxControl 1", "LedControl 5", "deleted"}));
}

TEST_F(KvOutpChannelTest, FifoSizeOfTheReservingFirmwareIsReduced)
{
    // Type number and firmware version are set before the card is built and attached, so the
    // channel meets this device from the start.
    m_Device->m_Identity.m_TypeNumber = 5295;
    m_Device->m_Identity.m_FirmwareVersion = 1;
    Card({CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT);
    KvOutpChannel ch;
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Rec.m_Value = 8192;
    int size = 0;
    EXPECT_EQ(ch.GetFifoSize(size), KVAPI_OK);
    // The implementation reports 8192 bytes and the public call subtracts the 4112 reserved ones,
    // leaving 4080 for the caller.
    EXPECT_EQ(size, 8192 - 4112);
}

// A call is held inside the implementation while the channel is first detached and then destroyed
// from other threads. The implementation must not be deleted until that call has returned.
TEST_F(KvOutpChannelTest, TimedOutDetachThenDestructorWaitsForTheCallInFlight)
{
    Card({CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT);
    // Allocated on the heap so that a separate thread can run the destructor with delete while the
    // call is still in progress.
    auto* ch = new KvOutpChannel;
    ASSERT_EQ(ch->Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Rec.m_BlockOn = "GetFlags";
    int flags = 0, latched = 0;
    std::thread caller([&] { ch->GetFlags(flags, latched); });
    // Without this wait, Detach could run before the other thread has entered the implementation,
    // and it would then succeed instead of timing out.
    m_Rec.WaitBlocked();
    EXPECT_EQ(ch->Detach(0), KVAPI_E_TIMEOUT);
    std::thread destroyer([&] { delete ch; });
    // Gives the destroying thread time to reach its wait before the call is released. The pause
    // only makes the intended overlap likely; the expected results do not depend on it.
    XpSleep(30);
    m_Rec.Release();
    // Both threads must have ended before the results are read, since they write the flags and the
    // log. The caller is also the one using the local variables by reference.
    caller.join();
    destroyer.join();
    EXPECT_EQ(flags, 7);
    // With the deletion as the last entry, nothing was recorded on the implementation after it was
    // destroyed.
    EXPECT_EQ(m_Rec.m_Calls.back(), "deleted");
}

} // namespace
