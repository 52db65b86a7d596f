// The input bases: attach and its undoing, event flags, the defaults, the forwards of the
// non-IP input, receive modes and the IO-standard detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Channel/Asi/AsiSdiInpChannel.h"
#include "Channel/Base/InpChannel.h"
#include "Channel/Base/NonIpInpChannel.h"
#include "ChannelFixture.h"
#include "Device/Core/Device.h"

using namespace Kvapi;

// Adds a ready-made input port to the channel fixture. The fixture's board holds properties and IO
// configuration, its HAL logs the requests made to it, and m_Events records subscriptions and
// fires events by hand.
class InpChannelTest : public ChannelTest
{
protected:
    /// An ASI input on port 0 of an attached-ready device.
    void AsiInput(std::initializer_list<int> caps = {CAP_INPUT, CAP_ASI})
    {
        // Ports are described before Init(). Tests that change a capability property later call
        // Init() again, whereas IO configuration items are changed with SetIo alone.
        Port(0, caps, IOCONFIG_INPUT, IOCONFIG_ASI);
        Init();
    }
};

TEST_F(InpChannelTest, AttachHoldsOneReferenceAndFailuresGiveItBack)
{
    AsiInput();
    // Counts are compared with this value and not with a fixed number, as the fixture itself
    // already holds the device.
    const int base = RefCount();
    {
        // The inner scope ends the channel's life before the next checks, so it is the destructor
        // that has to return the reference and cancel both subscriptions.
        InpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, false), KVAPI_OK);
        EXPECT_EQ(RefCount(), base + 1);
        EXPECT_TRUE(ch.GetCaps().Has(CAP_ASI));
        EXPECT_EQ(ch.GetPortCount(), 1);
        EXPECT_EQ(ch.GetTypeNumber(), m_Device->TypeNumber());
        EXPECT_EQ(m_Events.Live(), 2);
    }
    EXPECT_EQ(RefCount(), base);
    EXPECT_EQ(m_Events.Live(), 0);

    // Each failing step: the reference comes back and no subscription stays.
    const std::function<void()> faults[] = {
        [&] { m_Hal->m_CreateResult = KVAPI_E_OUT_OF_MEM; },
        [&] { m_Events.m_FailType = kChannelSubGlobal; },
        [&] { m_Events.m_FailType = kChannelSubDevice; },
    };
    for (size_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(i);
        // Undoes the fault of the previous round so that exactly one step fails at a time.
        m_Hal->m_CreateResult = KVAPI_OK;
        m_Events.m_FailType = 0;
        faults[i]();
        InpChannel ch(0);
        EXPECT_TRUE(KvapiFailed(ch.Attach(m_Device, false)));
        EXPECT_EQ(RefCount(), base);
        EXPECT_EQ(ch.GetDevice(), nullptr);
        // The third round is the demanding one: the global subscription is already made when the
        // device subscription fails, so it has to be cancelled again for the count to be 0.
        EXPECT_EQ(m_Events.Live(), 0);
    }
}

// Checks what is subscribed, which events are filtered out, and which flag wins when both are set.
TEST_F(InpChannelTest, EventsOfTheDeviceSetFlagsRemovalBeforePower)
{
    AsiInput();
    InpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, false), KVAPI_OK);
    // An ASSERT, since the next lines index both entries. The order is fixed as well: global
    // first, then device.
    ASSERT_EQ(m_Events.m_Subs.size(), 2u);
    EXPECT_EQ(m_Events.m_Subs[0]->m_Type, kChannelSubGlobal);
    EXPECT_EQ(m_Events.m_Subs[0]->m_Mask, 2u);
    EXPECT_EQ(m_Events.m_Subs[1]->m_Type, kChannelSubDevice);
    EXPECT_EQ(m_Events.m_Subs[1]->m_Mask, 4u);

    m_Events.Fire(kChannelEventRemoval, m_Device->Serial() + 1);  // another device
    m_Events.Fire(7, m_Device->Serial());                         // another event
    EXPECT_EQ(ch.CheckNotRemoved(), KVAPI_OK);
    m_Events.Fire(kChannelEventPower, m_Device->Serial());
    EXPECT_EQ(ch.CheckNotRemoved(), KVAPI_E_EVENT_POWER);
    // No step takes the power event back, yet the answer changes to removal: once both have
    // arrived, removal is the one reported.
    m_Events.Fire(kChannelEventRemoval, m_Device->Serial());
    EXPECT_EQ(ch.CheckNotRemoved(), KVAPI_E_EVENT_REMOVAL);
}

// With category KV_CAT_NW the attach makes one subscription instead of two, and that one alone has
// to deliver the removal.
TEST_F(InpChannelTest, NetworkDeviceHearsOnlyTheServicesRemoval)
{
    // The fixture's device is released and m_Device replaced before the port is set up, so the
    // set-up and the attach both work with the network device.
    m_Device->Release();
    m_Hal = new ChannelHal(m_Board, nullptr, -1);
    m_Device = new TestDevice(m_Hal, nullptr, KV_CAT_NW);
    AsiInput();
    InpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, false), KVAPI_OK);
    // No device events: a network device's removal is a global event of the local service.
    ASSERT_EQ(m_Events.m_Subs.size(), 1u);
    EXPECT_EQ(m_Events.m_Subs[0]->m_Type, kChannelSubGlobal);
    EXPECT_EQ(m_Events.m_Subs[0]->m_Mask, 2u);
    EXPECT_EQ(ch.CheckNotRemoved(), KVAPI_OK);
    m_Events.Fire(kChannelEventRemoval, m_Device->Serial());
    EXPECT_EQ(ch.CheckNotRemoved(), KVAPI_E_EVENT_REMOVAL);
}

// Calls the base class directly, so an operation given a real default there must leave this table.
TEST_F(InpChannelTest, DefaultsAnswerNotSupportedWithoutTouchingTheHal)
{
    AsiInput();
    InpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    // Empties the log of the attach calls; otherwise they would mix with the single call expected
    // at the end.
    TakeCalls();
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    int64_t n = 0;
    uint8_t buf[8] = {};
    uint32_t words[2] = {};
    bool flag = false;
    // Each row pairs a name for the trace with a lambda that captures the locals by reference. The
    // rows run in order against the same attached channel.
    const std::pair<const char*, std::function<KVAPI_RESULT()>> ops[] = {
        {"QueryRxValue", [&] { return ch.QueryRxValue(0, &a); }},
        {"QueryPortState", [&] { return ch.QueryPortState(&a, &b); }},
        {"GetReceiveByteCount", [&] { return ch.GetReceiveByteCount(&n); }},
        {"RefreshIoConfig", [&] { return ch.RefreshIoConfig(); }},
        {"SetAdcSampleRate", [&] { return ch.SetAdcSampleRate(1); }},
        {"SelectLpf", [&] { return ch.SelectLpf(1); }},
        {"SetAntPower", [&] { return ch.SetAntPower(1); }},
        {"CheckReadSize", [&] { return ch.CheckReadSize(buf, 4); }},
        {"ClearFlags", [&] { return ch.ClearFlags(-1); }},
        {"SetRxOption", [&] { return ch.SetRxOption(1); }},
        {"CheckSdiFrame", [&] { return ch.CheckSdiFrame(words, 0, &a, &flag); }},
        {"GetFifoLoad", [&] { return ch.GetFifoLoad(&a); }},
        {"GetFlags", [&] { return ch.GetFlags(&a, &b); }},
        {"GetSdiFrameSize", [&] { return ch.GetSdiFrameSize(words, &a, &flag); }},
        {"GetMaxFifoSize", [&] { return ch.GetMaxFifoSize(&a); }},
        {"GetRxControl", [&] { return ch.GetRxControl(&a); }},
        {"GetRxMode", [&] { return ch.GetRxMode(&a); }},
        {"GetStatus", [&] { return ch.GetStatus(&a, &b, &c, &d, &e, &f); }},
        {"GetTsRateBps", [&] { return ch.GetTsRateBps(&a); }},
        {"GetSdiFrameFormat", [&] { return ch.GetSdiFrameFormat(&flag, &a); }},
        {"LedControl", [&] { return ch.LedControl(1); }},
        {"PolarityControl", [&] { return ch.PolarityControl(1); }},
        {"Read", [&] { return ch.Read(buf, 8); }},
        {"Reset", [&] { return ch.Reset(0); }},
        {"ClearFifo", [&] { return ch.ClearFifo(); }},
        {"SetOnOffOption", [&] { return ch.SetOnOffOption(1); }},
        {"SetRxControl", [&] { return ch.SetRxControl(1); }},
        {"SetRxMode", [&] { return ch.SetRxMode(17); }},
        {"SetFifoSize", [&] { return ch.SetFifoSize(1); }},
        {"GetIpPars", [&] { return ch.GetIpPars(nullptr); }},
        {"GetIpStat", [&] { return ch.GetIpStat(nullptr); }},
        {"SetIpPars", [&] { return ch.SetIpPars(nullptr); }},
        // the receiver block has a test of its own
        {"QueryDemodState", [&] { return ch.QueryDemodState(); }},
        {"SetStreamOption", [&] { return ch.SetStreamOption(true); }},
        {"SetTunerMode", [&] { return ch.SetTunerMode(1); }},
        {"FrequencyScan", [&] { return ch.FrequencyScan(0, &a, nullptr, 1, 2, 3); }},
        {"DetectIoStd", [&] { return ch.DetectIoStd(&a, &b); }},  // GetStatus is not there
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(), KVAPI_E_NOT_SUPPORTED);
    }
    // Only DetectIoStd reads the configuration before its status read fails.
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"GetIoConfig"});
    // Reflects the true passed to Attach, not a fixed answer of the class: the shared attach in a
    // later test reports false.
    EXPECT_TRUE(ch.IsExclusive());
    EXPECT_FALSE(ch.HasCoreProxy());
}

// Fixture for the input that forwards to the channel HAL. CAP_SDI is added to the port so that
// tests can switch it between ASI and SDI standards.
class NonIpInpTest : public InpChannelTest
{
protected:
    void SetUp() override { AsiInput({CAP_INPUT, CAP_ASI, CAP_SDI}); }
    // Built unattached; the tests that use it choose the attach mode themselves.
    NonIpInpChannel m_Ch{0};
};

// Pins the complete order of HAL requests. Exclusive access and the port claim come first, then
// the two configuration reads, and only then the reset and flag clearing that change the port's
// state.
TEST_F(NonIpInpTest, ExclusiveAttachClaimsChecksAndResets)
{
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    // The two GetIoConfig calls read the direction and the IO standard. The -1 clears every flag,
    // and it is sent again after loopback is switched off.
    const std::vector<std::string> want = {"ExclusiveAccess", "ClaimPort 0 1", "GetIoConfig",
                                           "GetIoConfig", "RxReset 0", "RxClearFlags -1",
                                           "SetRxLoopback 0", "RxClearFlags -1"};
    EXPECT_EQ(TakeCalls(), want);
    EXPECT_EQ(m_Ch.IoStdConfig().m_Value, IOCONFIG_ASI);
}

// The direction check comes after exclusive access was taken, so the failing path has something to
// give back.
TEST_F(NonIpInpTest, AttachToAnOutputPortFailsAndGivesExclusiveAccessBack)
{
    SetIo(0, IOCONFIG_IODIR, IOCONFIG_OUTPUT);
    const int base = RefCount();
    {
        NonIpInpChannel ch(0);
        EXPECT_EQ(ch.Attach(m_Device, true), KVAPI_E_NO_KV_INPUT);
    }
    EXPECT_EQ(RefCount(), base);
    // Two requests are recorded: 1 takes exclusive access and 2 returns it. A missing second pair
    // would leave the port locked after the failed attach.
    const std::vector<std::pair<int, int>> want = {{1, -1}, {2, -1}};
    EXPECT_EQ(m_Board->m_Exclusive, want);

    // Shared attach: no exclusive access, no reset.
    SetIo(0, IOCONFIG_IODIR, IOCONFIG_INPUT);
    // Drops the calls of the failed attach, so that the list below belongs to the shared one.
    TakeCalls();
    NonIpInpChannel shared(0);
    ASSERT_EQ(shared.Attach(m_Device, false), KVAPI_OK);
    EXPECT_FALSE(shared.IsExclusive());
    // The second number of ClaimPort is 0 here and 1 for an exclusive attach. Both configuration
    // reads remain, as a shared channel needs the direction check and the cached standard too.
    const std::vector<std::string> calls = {"ClaimPort 0 0", "GetIoConfig", "GetIoConfig"};
    EXPECT_EQ(TakeCalls(), calls);
}

// A device may come without a HAL. Attach has to refuse it, and a later forward has to answer with
// an error rather than use a null pointer.
TEST_F(NonIpInpTest, WithoutAHalAttachFails)
{
    m_Device->Release();
    m_Device = new TestDevice(nullptr);
    // Read after the device was replaced, because the count belongs to the new device.
    const int base = RefCount();
    NonIpInpChannel ch(0);
    EXPECT_EQ(ch.Attach(m_Device, true), KVAPI_E_NOT_SUPPORTED);
    int v = 0;
    EXPECT_EQ(ch.GetFifoLoad(&v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(RefCount(), base);
}

// Every row runs twice, once with a planted HAL failure and once without, to show that the result
// passes through and that one operation makes exactly one HAL request.
TEST_F(NonIpInpTest, ForwardsToTheChannelHal)
{
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    TakeCalls();
    int a = 0, b = 0, c = 0, lock = 0, rate = 0, inv = 0;
    uint8_t buf[16];
    const struct
    {
        // The log entry expected for the operation; the part before the space is also the key for
        // planting the failure.
        const char* m_Call;
        std::function<KVAPI_RESULT()> m_Op;
    } cases[] = {
        {"RxClearFlags 6", [&] { return m_Ch.ClearFlags(6); }},
        {"SetRxOption 1", [&] { return m_Ch.SetRxOption(1); }},
        {"GetRxFifoLoad", [&] { return m_Ch.GetFifoLoad(&a); }},
        {"GetRxFlags", [&] { return m_Ch.GetFlags(&a, &b); }},
        {"GetRxMaxFifoSize", [&] { return m_Ch.GetMaxFifoSize(&a); }},
        {"GetRxControl", [&] { return m_Ch.GetRxControl(&a); }},
        {"GetRxMode", [&] { return m_Ch.GetRxMode(&a); }},
        {"GetRxTsRateBps", [&] { return m_Ch.GetTsRateBps(&a); }},
        {"RxLedControl 2", [&] { return m_Ch.LedControl(2); }},
        {"RxPolarityControl 1", [&] { return m_Ch.PolarityControl(1); }},
        {"RxRead 16", [&] { return m_Ch.Read(buf, 16); }},
        {"SetRxControl 1", [&] { return m_Ch.SetRxControl(1); }},
        {"GetRxLinkStatus", [&] { return m_Ch.GetStatus(&a, &b, &c, &lock, &rate, &inv); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Call);
        // Cuts the argument off: "RxClearFlags 6" becomes "RxClearFlags". An entry without a
        // space, such as "GetRxFlags", stays whole, because find then returns npos and substr
        // takes everything.
        const std::string name = std::string(c.m_Call).substr(0, std::string(c.m_Call).find(' '));
        State(0).m_Fail[name] = KVAPI_E_DEV_DRIVER;  // the HAL's result comes back unchanged
        EXPECT_EQ(c.m_Op(), KVAPI_E_DEV_DRIVER);
        State(0).m_Fail.clear();
        EXPECT_EQ(c.m_Op(), KVAPI_OK);
        // Two equal entries: the failing call is logged as well, and no call is repeated or added.
        EXPECT_EQ(TakeCalls(), (std::vector<std::string>{c.m_Call, c.m_Call}));
    }
    // The three status words the HAL does not fill are -1.
    EXPECT_EQ(rate, -1);
    EXPECT_EQ(inv, -1);

    // Reset: mode above 1 touches nothing; else reset then clear every flag.
    EXPECT_EQ(m_Ch.Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_Ch.Reset(1), KVAPI_OK);
    // The log still covers the refused Reset(2) before it, so these two entries also prove that
    // the refusal sent nothing.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"RxReset 1", "RxClearFlags -1"}));

    // SDI standards read the SDI receive mode; others are no stream format.
    ASSERT_EQ(m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, IOCONFIG_625I50, -1, -1), KVAPI_OK);
    TakeCalls();
    EXPECT_EQ(m_Ch.GetRxMode(&a), KVAPI_OK);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"GetSdiRxMode"});
    // The standard is cached by SetIoConfig, and GetRxMode picks its HAL request from that cache;
    // for HDSDI it has none to make.
    ASSERT_EQ(m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_HDSDI, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(m_Ch.GetRxMode(&a), KVAPI_E_INVALID_STREAMFMT);
}

TEST_F(NonIpInpTest, CheckReadSizeWantsWholeAlignedWords)
{
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    // The alignment is forced so that buf is certain to sit on a word boundary and buf + 1 is
    // certain not to.
    alignas(4) uint8_t buf[12];
    EXPECT_EQ(m_Ch.CheckReadSize(buf, 0), KVAPI_OK);
    EXPECT_EQ(m_Ch.CheckReadSize(buf, 8), KVAPI_OK);
    // 6 is no multiple of 4. The next line's -4 is one but is negative, so the sign has to be
    // checked as well as the remainder.
    EXPECT_EQ(m_Ch.CheckReadSize(buf, 6), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_Ch.CheckReadSize(buf, -4), KVAPI_E_INVALID_SIZE);
    // The size of 8 is valid here, which leaves the address as the only reason to refuse.
    EXPECT_EQ(m_Ch.CheckReadSize(buf + 1, 8), KVAPI_E_INVALID_BUF);
}

// With CAP_IFADC set, both operations have to be refused before anything reaches the HAL.
TEST_F(NonIpInpTest, LedControlIsNotForIfAdcPorts)
{
    // The property is set before Init() runs again, and both come before Attach, so the channel
    // already sees the capability when it opens.
    m_Board->SetProp("CAP_IFADC", 0, 1);
    Init();
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    TakeCalls();
    EXPECT_EQ(m_Ch.LedControl(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Ch.SetRxMode(17), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(TakeCalls().empty());
}

// The result depends on three things: the cached IO standard, the mode number with its flag bits,
// and the port's capabilities. The standard also selects the HAL request, SetRxMode or
// SetSdiRxMode.
TEST_F(NonIpInpTest, SetRxModeByModeStandardAndCapability)
{
    // Flag bits that are added to a mode. The log prints the sum in decimal: 25 with bit 24 gives
    // 16777216 + 25 = 16777241, and 0x1100 with the same bit gives 16781568.
    constexpr int kTs = 1 << 24, kTs2 = 1 << 25;
    const struct
    {
        int m_Std;
        int m_Mode;
        // Capabilities to grant for the row. Mode 24 on ASI appears twice, refused without
        // m_RawAsi and accepted with it.
        bool m_RawAsi, m_SdiTime;
        KVAPI_RESULT m_Want;
        const char* m_Call;  ///< the HAL request, or null
    } cases[] = {
        {IOCONFIG_ASI, 17, false, false, KVAPI_OK, "SetRxMode 17"},
        {IOCONFIG_ASI, 25 | kTs, false, false, KVAPI_OK, "SetRxMode 16777241"},
        {IOCONFIG_ASI, 22, false, false, KVAPI_E_INVALID_MODE, nullptr},
        {IOCONFIG_ASI, 0x1100, false, false, KVAPI_E_INVALID_STREAMFMT, nullptr},
        {IOCONFIG_ASI, 24, false, false, KVAPI_E_INVALID_MODE, nullptr},
        {IOCONFIG_ASI, 24, true, false, KVAPI_OK, "SetRxMode 24"},
        {IOCONFIG_SPI, 18, false, false, KVAPI_OK, "SetRxMode 18"},
        {IOCONFIG_DEMOD, 19, false, false, KVAPI_OK, "SetRxMode 19"},
        {IOCONFIG_SDI, 0x1200, false, false, KVAPI_OK, "SetSdiRxMode 4608"},
        {IOCONFIG_SDI, 17, false, false, KVAPI_E_INVALID_STREAMFMT, nullptr},
        {IOCONFIG_SDI, 0x1100 | kTs2, false, false, KVAPI_E_INVALID_MODE, nullptr},
        {IOCONFIG_SPISDI, 0x1100 | kTs, false, true, KVAPI_OK, "SetSdiRxMode 16781568"},
        {IOCONFIG_HDSDI, 0x1100, false, false, KVAPI_E_INVALID_STREAMFMT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Std << " " << c.m_Mode);
        // The board outlives the loop's rounds, so a capability granted to an earlier row has to
        // be removed before this row sets its own.
        m_Board->m_Props.erase({"CAP_RAWASI", 0});
        m_Board->m_Props.erase({"CAP_SDITIME", 0});
        if (c.m_RawAsi)
            m_Board->SetProp("CAP_RAWASI", 0, 1);
        if (c.m_SdiTime)
            m_Board->SetProp("CAP_SDITIME", 0, 1);
        Init();
        // Has to precede Attach, because the channel caches the standard there and SetRxMode
        // judges the mode by that cache.
        SetIo(0, IOCONFIG_IOSTD, c.m_Std);
        NonIpInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, false), KVAPI_OK);
        TakeCalls();
        EXPECT_EQ(ch.SetRxMode(c.m_Mode), c.m_Want);
        // The mode is cached after success only; on a freshly attached channel a refusal leaves
        // -1.
        EXPECT_EQ(ch.CachedRxMode(), c.m_Want == KVAPI_OK ? c.m_Mode : -1);
        const std::vector<std::string> calls = TakeCalls();
        // A row with a null m_Call expects an empty log: refused modes are stopped before the HAL
        // is asked.
        EXPECT_EQ(calls, c.m_Call == nullptr ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.m_Call});
    }
}

// Follows the carry buffer through a HAL failure, two compressed modes, a rejected mode and a
// plain mode. HasCarry() tells whether the buffer exists.
TEST_F(NonIpInpTest, CarryBufferIsKeptAcrossCompressedModesAndFreedAfter)
{
    SetIo(0, IOCONFIG_IOSTD, IOCONFIG_SDI, IOCONFIG_625I50);
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    // An SDI mode with the compression bit 0x2000 added; without that bit, 0x1100 needs no carry
    // buffer.
    constexpr int kCompressed = 0x1100 | 0x2000;
    // Makes the HAL refuse an otherwise valid mode. No buffer may remain then, as the receiver
    // never entered the compressed mode.
    State(0).m_Fail["SetSdiRxMode"] = KVAPI_E_DEV_DRIVER;
    EXPECT_EQ(m_Ch.SetRxMode(kCompressed), KVAPI_E_DEV_DRIVER);
    EXPECT_FALSE(m_Ch.HasCarry());
    State(0).m_Fail.clear();
    ASSERT_EQ(m_Ch.SetRxMode(kCompressed), KVAPI_OK);
    ASSERT_TRUE(m_Ch.HasCarry());
    // Another mode with the compression bit still set, so the buffer has to stay.
    ASSERT_EQ(m_Ch.SetRxMode(kCompressed | 0x4000), KVAPI_OK);
    EXPECT_TRUE(m_Ch.HasCarry());
    EXPECT_EQ(m_Ch.SetRxMode(0x20), KVAPI_E_INVALID_MODE);  // a rejection keeps it
    EXPECT_TRUE(m_Ch.HasCarry());
    ASSERT_EQ(m_Ch.SetRxMode(0x1100), KVAPI_OK);
    EXPECT_FALSE(m_Ch.HasCarry());
}

TEST_F(NonIpInpTest, SetIoConfigRefreshesTheCacheOnlyOnSuccess)
{
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    ASSERT_EQ(m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, IOCONFIG_525I59_94, -1, -1),
              KVAPI_OK);
    EXPECT_EQ(m_Ch.IoStdConfig().m_Value, IOCONFIG_SDI);
    EXPECT_EQ(m_Ch.IoStdConfig().m_SubValue, IOCONFIG_525I59_94);
    EXPECT_EQ(m_Board->m_IoSets.back().at(0).m_Port, 1);  // port index + 1 on the wire

    // Changes the board without going through the channel, so its cached standard is out of date
    // until RefreshIoConfig reads it again.
    SetIo(0, IOCONFIG_IOSTD, IOCONFIG_ASI);
    ASSERT_EQ(m_Ch.RefreshIoConfig(), KVAPI_OK);
    EXPECT_EQ(m_Ch.IoStdConfig().m_Value, IOCONFIG_ASI);
    EXPECT_EQ(m_Ch.CachedRxMode(), 7);
}

class DetectIoStdTest : public InpChannelTest
{
protected:
    // Turns each recorded configuration write into "value/subvalue", so that a probe sequence can
    // be compared as a list of strings. at(0) would throw on a write without a record.
    std::vector<std::string> IoSets() const
    {
        std::vector<std::string> out;
        for (const auto& set : m_Board->m_IoSets)
            out.push_back(std::to_string(set.at(0).m_Value) + "/" +
                          std::to_string(set.at(0).m_SubValue));
        return out;
    }
};

// Detection first looks at the current setting. Without a lock there it tries the standards the
// port is capable of, in a fixed order, and finally writes the original configuration back.
TEST_F(DetectIoStdTest, ProbesInOrderAndRestoresTheConfiguration)
{
    const std::string asi = std::to_string(IOCONFIG_ASI) + "/-1";
    const std::string spi = std::to_string(IOCONFIG_SPI) + "/-1";
    const std::string sdi525 = std::to_string(IOCONFIG_SDI) + "/" + std::to_string(IOCONFIG_525I59_94);
    const std::string sdi625 = std::to_string(IOCONFIG_SDI) + "/" + std::to_string(IOCONFIG_625I50);
    const std::string spi525 = std::to_string(IOCONFIG_SPISDI) + "/" + std::to_string(IOCONFIG_SPI525I59_94);
    const std::string spi625 = std::to_string(IOCONFIG_SPISDI) + "/" + std::to_string(IOCONFIG_SPI625I50);
    const struct
    {
        const char* m_Name;
        std::initializer_list<int> m_Caps;
        // The standard configured before detection starts; it is also the last write expected
        // whenever any probe was made.
        int m_CurStd, m_CurSub;
        // The signal on the simulated port. The idle row uses -1, which matches no setting, so
        // every probe fails there.
        int m_SigStd, m_SigSub;
        KVAPI_RESULT m_Want;
        // Compared on success only; the zeros in the idle row are never looked at.
        int m_WantStd, m_WantSub;
        std::vector<std::string> m_Sets;  ///< probes, then the restore
    } cases[] = {
        {"locked already", {CAP_ASI, CAP_SPI}, IOCONFIG_ASI, -1, IOCONFIG_ASI, -1, KVAPI_OK,
         IOCONFIG_ASI, -1, {}},
        {"sdi 625 already", {CAP_SDI}, IOCONFIG_SDI, IOCONFIG_625I50, IOCONFIG_SDI,
         IOCONFIG_625I50, KVAPI_OK, IOCONFIG_SDI, IOCONFIG_625I50, {}},
        {"idle port", {CAP_ASI, CAP_SDI}, IOCONFIG_ASI, -1, -1, -1, KVAPI_E_NO_VIDSTD, 0, 0,
         {asi, sdi525, sdi625, asi}},
        {"625 after 525", {CAP_ASI, CAP_SPI, CAP_SDI}, IOCONFIG_ASI, -1, IOCONFIG_SDI,
         IOCONFIG_625I50, KVAPI_OK, IOCONFIG_SDI, IOCONFIG_625I50,
         {asi, spi, sdi525, sdi625, asi}},
        {"asi stands after spi probe", {CAP_ASI, CAP_SPI, CAP_SDI}, IOCONFIG_SDI,
         IOCONFIG_525I59_94, IOCONFIG_ASI, -1, KVAPI_OK, IOCONFIG_ASI, -1,
         {asi, spi, sdi525}},
        {"spi sdi", {CAP_SPISDI}, IOCONFIG_SPI, -1, IOCONFIG_SPISDI, IOCONFIG_SPI625I50,
         KVAPI_OK, IOCONFIG_SPISDI, IOCONFIG_SPI625I50, {spi525, spi625, spi}},
    };
    // Example "625 after 525": the port stands on ASI while the signal is SDI 625. Detection
    // writes ASI, SPI and SDI 525 without a lock, then SDI 625 with one, and then ASI again: five
    // writes. In "asi stands after spi probe" SPI is still tried after ASI has locked, and the
    // answer remains ASI.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // Capabilities and writes of the previous row would otherwise add probes or entries to
        // this one.
        m_Board->m_Props.clear();
        m_Board->m_IoSets.clear();
        Port(0, {}, IOCONFIG_INPUT, c.m_CurStd, c.m_CurSub);
        for (int cap : c.m_Caps)
            m_Board->SetProp(std::string("CAP_") + GetCapabilityNameMap().Row(cap).m_Name, 0, 1);
        m_Board->SetProp("CAP_INPUT", 0, 1);
        Init();
        // A fresh state removes the previous row's signal before this row's is set.
        State(0) = ChannelPortState{};
        State(0).m_SignalStd = c.m_SigStd;
        State(0).m_SignalSub = c.m_SigSub;
        NonIpInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
        // Cleared after the attach, so that the list holds the writes of the detection alone.
        m_Board->m_IoSets.clear();
        int std = 0, sub = 0;
        EXPECT_EQ(ch.DetectIoStd(&std, &sub), c.m_Want);
        if (c.m_Want == KVAPI_OK) {
            EXPECT_EQ(std, c.m_WantStd);
            EXPECT_EQ(sub, c.m_WantSub);
        }
        EXPECT_EQ(IoSets(), c.m_Sets);
        const std::pair<int, int> key{1, IOCONFIG_IOSTD};
        // Holds for every row, the idle one included: the port has its old standard again even
        // when nothing was found. The 1 in the key is port index 0 plus one.
        EXPECT_EQ(m_Board->m_IoConfig[key].m_Value, c.m_CurStd);
    }
}

// A failed read is not the same as no lock: the HAL's error is returned at once, and since nothing
// was probed there is nothing to restore.
TEST_F(DetectIoStdTest, AFailedStatusReadEndsDetectionUnchanged)
{
    Port(0, {CAP_INPUT, CAP_ASI, CAP_SDI}, IOCONFIG_INPUT, IOCONFIG_SDI, IOCONFIG_625I50);
    Init();
    NonIpInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, true), KVAPI_OK);
    m_Board->m_IoSets.clear();
    // GetStatus makes this HAL request, so the very first look at the current setting already
    // fails.
    State(0).m_Fail["GetRxLinkStatus"] = KVAPI_E_DEV_DRIVER;
    int std = 0, sub = 0;
    EXPECT_EQ(ch.DetectIoStd(&std, &sub), KVAPI_E_DEV_DRIVER);
    EXPECT_TRUE(m_Board->m_IoSets.empty());
}

// Fixture for the ASI/SDI input, whose attach depends on two ports: its own GENREF item and the
// fail-safe state of an output port on the same device.
class AsiSdiInpTest : public InpChannelTest
{
protected:
    /// Port 0 an ASI input with its GENREF item; port 1 a fail-safe capable output.
    void Ports(int genRef, int failsafe)
    {
        Port(0, {CAP_INPUT, CAP_ASI, CAP_SDI}, IOCONFIG_INPUT, IOCONFIG_ASI);
        SetIo(0, IOCONFIG_GENREF, genRef);
        Port(1, {CAP_OUTPUT, CAP_ASI, CAP_FAILSAFE}, IOCONFIG_OUTPUT, IOCONFIG_ASI);
        // A negative value leaves the item out while port 1 keeps CAP_FAILSAFE, which makes the
        // attach's read of that item fail.
        if (failsafe >= 0)
            SetIo(1, IOCONFIG_FAILSAFE, failsafe);
        Init();
    }
    AsiSdiInpChannel m_Ch{0};
};

// The channel opens port 0 while the fail-safe value is set on port 1, so the result shows that
// attach looks at the device's other ports too. KVAPI_OK_FAILSAFE comes with a completed attach.
TEST_F(AsiSdiInpTest, AttachReadsTheGenlockReferenceAndReportsFailSafe)
{
    const struct
    {
        int m_GenRef, m_Failsafe;  // -1: no FAILSAFE item on the capable port
        KVAPI_RESULT m_Want;
    } cases[] = {
        {IOCONFIG_FALSE, IOCONFIG_FALSE, KVAPI_OK},
        {IOCONFIG_TRUE, IOCONFIG_TRUE, KVAPI_OK_FAILSAFE},
        {IOCONFIG_FALSE, -1, KVAPI_E_NOT_FOUND},  // a failed item read is answered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Failsafe);
        // Without this the FAILSAFE item of an earlier row would still be there in the row that
        // needs it missing.
        m_Board->m_IoConfig.clear();
        Ports(c.m_GenRef, c.m_Failsafe);
        AsiSdiInpChannel ch(0);
        EXPECT_EQ(ch.Attach(m_Device, false), c.m_Want);
        // Holds in the failing row as well, because GENREF is read before the fail-safe check.
        EXPECT_EQ(ch.GenRefConfig().m_Value, c.m_GenRef);
    }
    // Without a GENREF item the attach stops before the fail-safe report.
    m_Board->m_IoConfig.erase({1, IOCONFIG_GENREF});
    AsiSdiInpChannel ch(0);
    TakeCalls();
    EXPECT_EQ(ch.Attach(m_Device, false), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(TakeCalls().size(), 4u);  // claim, IODIR, IOSTD, GENREF
}

// Takes one channel through three states: reference outside an SDI mode, reference in an SDI mode,
// and no longer a reference. Each state gets its lock from the matching source.
TEST_F(AsiSdiInpTest, AGenlockReferenceTakesOnlySdiModesAndReportsItsOwnLock)
{
    Ports(IOCONFIG_TRUE, IOCONFIG_FALSE);
    ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
    TakeCalls();
    // An ordinary ASI input takes mode 17, so the refusal here is due to the GENREF setting alone.
    EXPECT_EQ(m_Ch.SetRxMode(17), KVAPI_E_INVALID_MODE);
    EXPECT_TRUE(TakeCalls().empty());

    // Not in an SDI mode: the lock is the reference's, rate OK and inversion the base's.
    State(0).m_Lock = 0;
    // The reference's lock is 1 while the other lock sources are 0, so the 1 read below can have
    // come from nowhere else.
    State(0).m_GenRefLock = 1;
    State(0).m_RxStatus[0] = 0;
    int size = 0, inv = 0, clk = 0, lock = 0, rateOk = 0, asiInv = 0;
    ASSERT_EQ(m_Ch.GetStatus(&size, &inv, &clk, &lock, &rateOk, &asiInv), KVAPI_OK);
    EXPECT_EQ(lock, 1);
    EXPECT_EQ(rateOk, -1);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"GetRxLinkStatus", "GetGenRefStatus 0"}));
    State(0).m_Fail["GetGenRefStatus"] = KVAPI_E_DEV_DRIVER;
    EXPECT_EQ(m_Ch.GetStatus(&size, &inv, &clk, &lock, &rateOk, &asiInv), KVAPI_E_DEV_DRIVER);
    State(0).m_Fail.clear();

    // In an SDI mode the receive status answers, and GetRxStatus's failure is the result.
    ASSERT_EQ(m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, IOCONFIG_625I50, -1, -1), KVAPI_OK);
    ASSERT_EQ(m_Ch.SetRxMode(0x1100), KVAPI_OK);
    TakeCalls();
    const int rx[3] = {1, 1, 0};
    std::copy(rx, rx + 3, State(0).m_RxStatus);
    // Now the other way round: the reference reports 0, so lock 1 must come from the receive
    // status.
    State(0).m_GenRefLock = 0;
    ASSERT_EQ(m_Ch.GetStatus(&size, &inv, &clk, &lock, &rateOk, &asiInv), KVAPI_OK);
    EXPECT_EQ(std::vector<int>({lock, rateOk, asiInv}), std::vector<int>(rx, rx + 3));
    // The base status is read first in either state; only the second request changes, from
    // GetGenRefStatus to GetRxStatus.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"GetRxLinkStatus", "GetRxStatus"}));
    State(0).m_Fail["GetRxStatus"] = KVAPI_E_DEV_DRIVER;
    EXPECT_EQ(m_Ch.GetStatus(&size, &inv, &clk, &lock, &rateOk, &asiInv), KVAPI_E_DEV_DRIVER);
    State(0).m_Fail.clear();

    // The reload re-reads GENREF: no longer a reference, TS modes are taken again.
    SetIo(0, IOCONFIG_GENREF, IOCONFIG_FALSE);
    // The standard has to go back to ASI together with GENREF, since mode 17 is refused on an SDI
    // standard.
    SetIo(0, IOCONFIG_IOSTD, IOCONFIG_ASI);
    ASSERT_EQ(m_Ch.RefreshIoConfig(), KVAPI_OK);
    EXPECT_EQ(m_Ch.SetRxMode(17), KVAPI_OK);

    State(0).m_Value = 1234;
    int aux = 0;
    EXPECT_EQ(m_Ch.GetRxAuxValue(&aux), KVAPI_OK);
    EXPECT_EQ(aux, 1234);
}

// The correction scales by 188/204 and drops the fraction: 10,000,000 * 188 / 204 = 9,215,686.27,
// giving 9215686. It applies to 204-byte packets on ASI on a device that is no network device, and
// is left out for an exclusive channel in raw mode.
TEST_F(AsiSdiInpTest, RateOf204BytePacketsIsCorrectedTo188)
{
    // The fake answers its value both as the rate and as the receive mode: 10,000,020
    // has mode bits 0-4 at 20 (raw), 10,000,000 at 0.
    const struct
    {
        const char* m_Name;
        // Packet size 3 marks 204-byte packets and 2 marks 188-byte ones. The rows each change one
        // condition against the first, apart from the raw pair, which differs from it in the rate
        // too.
        int m_Category, m_IoStd, m_Rate, m_PacketSize;
        bool m_Exclusive;
        int m_Want;
    } cases[] = {
        {"204-byte packets", KV_CAT_PCI, IOCONFIG_ASI, 10000000, 3, false, 9215686},
        {"188-byte packets", KV_CAT_PCI, IOCONFIG_ASI, 10000000, 2, false, 10000000},
        {"network device", 3, IOCONFIG_ASI, 10000000, 3, false, 10000000},
        {"SDI standard", KV_CAT_PCI, IOCONFIG_SDI, 10000000, 3, false, 10000000},
        {"raw, exclusive", KV_CAT_PCI, IOCONFIG_ASI, 10000020, 3, true, 10000020},
        {"raw, shared", KV_CAT_PCI, IOCONFIG_ASI, 10000020, 3, false, 9215704},
    };
    Ports(IOCONFIG_FALSE, IOCONFIG_FALSE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        m_Device->m_Category = c.m_Category;
        // Done before the attach, which caches the standard. SDI needs a line standard as its
        // sub-value, while ASI has none and takes -1.
        SetIo(0, IOCONFIG_IOSTD, c.m_IoStd, c.m_IoStd == IOCONFIG_SDI ? IOCONFIG_625I50 : -1);
        AsiSdiInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device, c.m_Exclusive), KVAPI_OK);
        // Set after the attach and before the query, as it serves as rate and mode together:
        // 10,000,020 puts the channel in raw mode as far as GetTsRateBps can tell.
        State(0).m_Value = c.m_Rate;
        State(0).m_PacketSize = c.m_PacketSize;
        int bps = 0;
        EXPECT_EQ(ch.GetTsRateBps(&bps), KVAPI_OK);
        EXPECT_EQ(bps, c.m_Want);
    }
    // Brings back the conditions under which the correction applies, so this last part does not
    // depend on which row of the table comes last.
    m_Device->m_Category = KV_CAT_PCI;
    SetIo(0, IOCONFIG_IOSTD, IOCONFIG_ASI);
    AsiSdiInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device, false), KVAPI_OK);
    // The rate itself can still be read, but without the mode it is unknown whether to correct it,
    // so the failure is returned and not an uncorrected rate.
    State(0).m_Fail["GetRxMode"] = KVAPI_E_DEV_DRIVER;
    int bps = 0;
    EXPECT_EQ(ch.GetTsRateBps(&bps), KVAPI_E_DEV_DRIVER);
}
