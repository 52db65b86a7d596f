// The public input channel: the class a port gets, the attach checks, the usage guard around
// calls in flight, exclusive access, the reading waits and the forwarding of every operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "Channel/Base/StreamSelConvert.h"
#include "PublicChannelFixture.h"
#include "Xp/Base/XpFunctions.h"

using namespace Kvapi;

namespace {

using C = InpChannelClass;

// Rows carry overlapping capabilities so that the order of the rules decides the answer.
// CAP_MATRIX with CAP_ASI gives FrmBuf, CAP_ASI with CAP_SPI gives AsiSdi, and CAP_SPI with CAP_IP
// gives Spi. Moving a rule in ChooseInpChannelClass up or down should break one of these pairs.
TEST(ChannelClassChoice, InputClassIsTheFirstMatchingRow)
{
    // The core flag does more than select a _Bb2 class. CAP_VORLEXST counts only with it: together
    // with CAP_SPI it gives StProbe_Bb2 when core is true and plain Spi when it is false, and
    // alone without core it gives None. The category matters too: CAP_IP on KV_CAT_LOCAL_NW gives
    // Nic although core is true, while on KV_CAT_PCI it gives Ip or Ip_Bb2.
    const struct { std::initializer_list<int> caps; bool core; int category; C want; } cases[] = {
        {{CAP_MATRIX, CAP_ASI}, false, KV_CAT_PCI, C::FrmBuf},
        {{CAP_ASI, CAP_SPI}, false, KV_CAT_PCI, C::AsiSdi},
        {{CAP_ASI}, true, KV_CAT_PCI, C::AsiSdi_Bb2},
        {{CAP_VORLEXST, CAP_SPI}, true, KV_CAT_PCI, C::StProbe_Bb2},
        {{CAP_VORLEXST, CAP_SPI}, false, KV_CAT_PCI, C::Spi},
        {{CAP_VORLEXST}, false, KV_CAT_PCI, C::None},
        {{CAP_SPI, CAP_IP}, false, KV_CAT_PCI, C::Spi},
        {{CAP_IP, CAP_DEMOD}, true, KV_CAT_LOCAL_NW, C::Nic},
        {{CAP_IP}, false, KV_CAT_PCI, C::Ip},
        {{CAP_IP}, true, KV_CAT_PCI, C::Ip_Bb2},
        {{CAP_DEMOD, CAP_IFADC}, false, KV_CAT_USB, C::Demod},
        {{CAP_DEMOD}, true, KV_CAT_PCI, C::Demod_Bb2},
        {{CAP_IFADC, CAP_AVENC}, true, KV_CAT_PCI, C::Demod},
        {{CAP_AVENC}, false, KV_CAT_USB, C::Memless},
        {{CAP_INPUT, CAP_SDI}, false, KV_CAT_PCI, C::None},
    };
    for (const auto& c : cases) {
        // Starts from an empty set and ORs in one capability at a time, so the order of the list
        // within a row has no influence on the result.
        KvCaps caps;
        for (int cap : c.caps)
            caps = KvCaps::Or(caps, KvCaps::FromIndex(cap));
        SCOPED_TRACE(int(c.want));
        EXPECT_EQ(ChooseInpChannelClass(caps, c.core, c.category), c.want);
    }
}

// Adds nothing to the shared fixture but a suite of its own, in which a test configures the card
// and attaches its channels itself. AttachedInpTest builds on it for tests that start from an
// attached channel.
class KvInpChannelTest : public PublicChannelTest
{
};

// Each row fails at one stage or passes them all: port number, mandatory exclusive access, port
// direction, probe, class choice, then the implementation's own answer. Kinds lists the
// implementation classes created, so an empty list shows that Attach gave up or finished before
// creating one.
TEST_F(KvInpChannelTest, AttachChecksInOrderAndCreatesTheChosenClass)
{
    // Port 1 is the valid one; 0 and 2 test both sides of the range. Having CAP_INPUT is not
    // enough, as the port with both directions is refused while it is configured as output. A
    // CAP_IP port refuses a shared attach.
    const struct
    {
        std::initializer_list<int> caps;
        int dir;
        int port;
        bool exclusive, probe;
        // Only the last rows get as far as this answer. KVAPI_OK_FAILSAFE comes back unchanged and
        // leaves the channel attached, whereas KVAPI_E_IN_USE makes Attach delete the
        // implementation it has just created, hence the single "deleted" in that row.
        KVAPI_RESULT attach;  // what the implementation answers
        KVAPI_RESULT want;
        std::vector<int> kinds;
        std::vector<std::string> calls;
        // True when the probe has to ask the board about exclusive access. That holds for the
        // shared probe of the SPI input; the exclusive probe of the CAP_IP port succeeds without
        // asking.
        bool halProbe;
    } cases[] = {
        {{CAP_INPUT, CAP_SPI}, IOCONFIG_INPUT, 0, true, false, KVAPI_OK, KVAPI_E_NO_SUCH_PORT, {}, {}, false},
        {{CAP_INPUT, CAP_SPI}, IOCONFIG_INPUT, 2, true, false, KVAPI_OK, KVAPI_E_NO_SUCH_PORT, {}, {}, false},
        {{CAP_IP}, IOCONFIG_INPUT, 1, false, false, KVAPI_OK, KVAPI_E_EXCL_MANDATORY, {}, {}, false},
        {{CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT, 1, true, false, KVAPI_OK, KVAPI_E_NO_KV_INPUT, {}, {}, false},
        {{CAP_INPUT, CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT, 1, true, true, KVAPI_OK, KVAPI_E_NO_KV_INPUT, {}, {}, false},
        {{CAP_INPUT, CAP_OUTPUT, CAP_SPI}, IOCONFIG_INPUT, 1, false, true, KVAPI_OK, KVAPI_OK, {}, {}, true},
        {{CAP_IP}, IOCONFIG_INPUT, 1, true, true, KVAPI_OK, KVAPI_OK, {}, {}, false},
        {{CAP_INPUT, CAP_SDI}, IOCONFIG_INPUT, 1, true, false, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, {}, {}, false},
        {{CAP_INPUT, CAP_SPI}, IOCONFIG_INPUT, 1, false, false, KVAPI_OK, KVAPI_OK, {int(C::Spi)}, {"Attach 0"}, false},
        {{CAP_INPUT, CAP_ASI, CAP_MATRIX}, IOCONFIG_INPUT, 1, true, false, KVAPI_OK_FAILSAFE, KVAPI_OK_FAILSAFE, {int(C::FrmBuf)}, {"Attach 1"}, false},
        {{CAP_INPUT, CAP_SPI}, IOCONFIG_INPUT, 1, true, false, KVAPI_E_IN_USE, KVAPI_E_IN_USE, {int(C::Spi)}, {"deleted"}, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        // The cases share one board and one recorder, so properties, IO configuration, kinds and
        // calls of the previous case are wiped before this one is set up. Otherwise a capability
        // left behind could change the chosen class.
        m_Board->m_Props.clear();
        m_Board->m_IoConfig.clear();
        Card(c.caps, c.dir);
        m_Rec.m_Kinds.clear();
        m_Rec.m_Calls.clear();
        m_Rec.m_Attach = c.attach;
        {
            // The channel lives in the inner block so that it is destroyed before the next case
            // clears the recorder. The "deleted" that an attached channel records on destruction
            // then cannot turn up among the next case's expected calls.
            KvInpChannel ch;
            EXPECT_EQ(ch.Attach(&m_KvDevice, c.port, c.exclusive, c.probe), c.want);
            EXPECT_EQ(m_Rec.m_Kinds, c.kinds);
            EXPECT_EQ(m_Rec.Take(), c.calls);
            // A successful probe returns KVAPI_OK but leaves the channel unattached, so both
            // conditions are needed. GetDescriptor is the outside view of that state: it answers
            // KVAPI_E_NOT_ATTACHED after a probe as well as after a failure.
            const bool attached = !KvapiFailed(c.want) && !c.probe;
            HwFunctionDescriptor d{};
            EXPECT_EQ(ch.GetDescriptor(d), attached ? KVAPI_OK : KVAPI_E_NOT_ATTACHED);
            if (attached) {
                EXPECT_EQ(d.m_Port, 1);
                // An attached channel refuses a second Attach, even for the same port and with
                // valid arguments; it has to be detached first.
                EXPECT_EQ(ch.Attach(&m_KvDevice, 1, true, false), KVAPI_E_ATTACHED);
            }
            // Counts the exclusive access requests on the board whose first member is 3. The
            // expected number is one for the shared SPI probe and zero for every other row,
            // including the real attaches.
            int n = 0;
            for (const auto& e : m_Board->m_Exclusive)
                n += e.first == 3;
            EXPECT_EQ(n, c.halProbe ? 1 : 0);
            m_Board->m_Exclusive.clear();
        }
    }
    KvInpChannel ch;
    // A null device and a device object that was not attached to anything get the same answer,
    // KVAPI_E_DEVICE, although port 1 would be valid on the configured card.
    EXPECT_EQ(ch.Attach(nullptr, 1, true), KVAPI_E_DEVICE);
    HoldingKvDevice detached;
    EXPECT_EQ(ch.Attach(&detached, 1, true), KVAPI_E_DEVICE);
}

// Starts each test with a channel attached exclusively to port 1 and an empty recorder, so a test
// sees only the calls it causes itself. The capabilities of the port matter to the tests:
// IOCONFIG_ASI is accepted as its IO standard and IOCONFIG_DEMOD is not.
class AttachedInpTest : public KvInpChannelTest
{
protected:
    void SetUp() override
    {
        Card({CAP_INPUT, CAP_SPI, CAP_ASI, CAP_TS, CAP_ANTPWR});
        ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1, true), KVAPI_OK);
        m_Rec.Take();
        // Lets the recorder find out whether the channel's lock is held while an implementation
        // call runs. Unlock succeeds only when it is, and Lock then takes it again so that the
        // caller's state is restored. A call made under the lock is recorded with "[L]" at its
        // end.
        m_Rec.m_LockHeld = [this] {
            if (m_Ch.Unlock() != KVAPI_OK)
                return false;
            m_Ch.Lock();
            return true;
        };
    }
    // The function captures the fixture and uses m_Ch. It is removed before the fixture is
    // destroyed, because destroying an attached channel still makes recorded calls and the
    // recorder would then lock and unlock a channel that is being torn down.
    void TearDown() override { m_Rec.m_LockHeld = nullptr; }

    // Declared in the derived fixture, so it is destroyed before the members of the base fixtures,
    // which its destruction still needs.
    KvInpChannel m_Ch;
};

// Runs each operation first with exclusive access and a failing implementation, then without
// exclusive access. The first run checks the forwarded arguments and the returned result, the
// second checks which access rule the operation follows.
TEST_F(AttachedInpTest, EveryOperationForwardsUnderItsGuardRules)
{
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    int64_t l0 = 0, l1 = 0;
    uint8_t buf[8] = {};
    // Records the receivers fill in are only handed on: the double checks it got this one.
    alignas(8) unsigned char rec[64] = {};
    m_Rec.m_Record = rec;
    // These are typed pointers to the same 64 bytes. The test does not read through them, it only
    // needs an address of the right type to hand to the channel and compare in the double.
    auto* pars = reinterpret_cast<KvPar*>(rec);
    auto* demod = reinterpret_cast<KvDemodPars*>(rec);
    auto* stats = reinterpret_cast<KvStatistic*>(rec);
    // Shows up as the 5 in records such as "GetSupportedPars 5 1" and "BlindScan 4 5 1 ...", which
    // proves that the caller's own count is handed on. Rows run more than once, so it has to keep
    // this value between them.
    int n = 5;
    IpPars ip;
    IpParsFixed fixed{};
    // The "SetIpPars fixed" row still expects 5 and 77 although "GetIpPars fixed" has run on the
    // same record before it. That read ends with KVAPI_E_BUSY in the first run and is refused in
    // the second, and a failed read does not write to the fixed record.
    fixed.m_Port = 5;
    fixed.m_SrcFltPort = 77;
    IpRxStatistics ipStat;
    auto* transmitters = reinterpret_cast<KvTransmitter*>(rec);
    // exclusive: refused without exclusive access; status: re-reads the IO configuration
    // first on a channel without it.
    const struct
    {
        const char* name;
        // Some operations reorder their arguments on the way down. BlindScan takes the step before
        // the range but forwards it last, so 1000000, 470000000, 860000000 is recorded as
        // 470000000 860000000 1000000, while FrequencyScan keeps its order.
        // GetConstellationPoints(16, rec, 2) is recorded as "2 1 16".
        std::function<KVAPI_RESULT(KvInpChannel&)> call;
        bool exclusive, status;
        // The complete list of implementation calls in order. A missing "[L]" is checked as
        // strictly as a present one: SetRxMode must run under the lock and GetRxMode without it.
        // Numbers are recorded in decimal, so mode 0x11 reads 17 and I2C address 0x50 reads 80. In
        // "SetIoConfig 1 1 1 34 -1 2 3" the 34 is IOCONFIG_ASI, followed by the sub-value and the
        // two parameters.
        std::vector<std::string> calls;
    } rows[] = {
        {"ClearFifo", [](KvInpChannel& ch) { return ch.ClearFifo(); }, true, false, {"ClearFifo [L]"}},
        {"ClearFlags", [](KvInpChannel& ch) { return ch.ClearFlags(6); }, true, false, {"ClearFlags 6"}},
        {"DetectIoStd", [&](KvInpChannel& ch) { return ch.DetectIoStd(a, b); }, true, false, {"DetectIoStd"}},
        {"GetFifoLoad", [&](KvInpChannel& ch) { return ch.GetFifoLoad(a); }, true, false, {"GetFifoLoad"}},
        {"GetFlags", [&](KvInpChannel& ch) { return ch.GetFlags(a, b); }, true, false, {"GetFlags"}},
        {"GetReceiveByteCount", [&](KvInpChannel& ch) { return ch.GetReceiveByteCount(l0); }, true, false, {"GetReceiveByteCount"}},
        {"GetRxControl", [&](KvInpChannel& ch) { return ch.GetRxControl(a); }, false, true, {"GetRxControl"}},
        {"GetRxMode", [&](KvInpChannel& ch) { return ch.GetRxMode(a); }, true, false, {"GetRxMode"}},
        {"GetStatus", [&](KvInpChannel& ch) { return ch.GetStatus(a, b, c, d, e, f); }, false, true, {"GetStatus"}},
        {"GetTsRateBps", [&](KvInpChannel& ch) { return ch.GetTsRateBps(a); }, false, true, {"GetTsRateBps"}},
        {"GetIoConfig", [&](KvInpChannel& ch) { return ch.GetIoConfig(IOCONFIG_IOSTD, a, b, l0, l1); }, true, false, {"GetIoConfig 1 1 1"}},
        {"SetIoConfig", [](KvInpChannel& ch) { return ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, 2, 3); }, true, false, {"SetIoConfig 1 1 1 34 -1 2 3 [L]"}},
        {"LedControl", [](KvInpChannel& ch) { return ch.LedControl(5); }, true, false, {"LedControl 5"}},
        {"PolarityControl", [](KvInpChannel& ch) { return ch.PolarityControl(2); }, true, false, {"PolarityControl 2"}},
        {"QueryRxValue", [&](KvInpChannel& ch) { return ch.QueryRxValue(4, a); }, true, false, {"QueryRxValue 4"}},
        {"Reset", [](KvInpChannel& ch) { return ch.Reset(1); }, true, false, {"Reset 1 [L]"}},
        {"SetAdcSampleRate", [](KvInpChannel& ch) { return ch.SetAdcSampleRate(9); }, true, false, {"SetAdcSampleRate 9"}},
        {"SetAntPower", [](KvInpChannel& ch) { return ch.SetAntPower(1); }, true, false, {"SetAntPower 1"}},
        {"SetFifoSize", [](KvInpChannel& ch) { return ch.SetFifoSize(4096); }, true, false, {"SetFifoSize 4096"}},
        {"SetRxControl", [](KvInpChannel& ch) { return ch.SetRxControl(1); }, true, false, {"SetRxControl 1 [L]"}},
        {"SetRxMode", [](KvInpChannel& ch) { return ch.SetRxMode(0x11); }, true, false, {"SetRxMode 17 [L]"}},
        {"CancelScan", [](KvInpChannel& ch) { return ch.CancelScan(); }, true, false, {"CancelBlindScan"}},
        {"QueryDemodState", [&](KvInpChannel& ch) { return ch.QueryDemodState(a); }, false, false, {"QueryDemodState"}},
        {"GetTunerFrequency", [&](KvInpChannel& ch) { return ch.GetTunerFrequency(l0, a); }, false, false, {"GetTunerFrequency 0"}},
        {"SetTunerFrequency", [](KvInpChannel& ch) { return ch.SetTunerFrequency(474000000, 2); }, false, false, {"SetTunerFrequency 474000000 2 [L]"}},
        {"SetErrorStatMode", [](KvInpChannel& ch) { return ch.SetErrorStatMode(1, 3); }, false, false, {"SetErrorStatMode 1 3"}},
        {"SetSpectralInversion", [](KvInpChannel& ch) { return ch.SetSpectralInversion(true); }, false, false, {"SetSpectralInversion 1"}},
        {"SetStreamOption", [](KvInpChannel& ch) { return ch.SetStreamOption(true); }, false, false, {"SetStreamOption 1"}},
        {"I2cLock", [](KvInpChannel& ch) { return ch.I2cLock(-1); }, false, false, {"I2cLock -1"}},
        {"I2cUnlock", [](KvInpChannel& ch) { return ch.I2cUnlock(); }, false, false, {"I2cUnlock"}},
        {"I2cRead", [&](KvInpChannel& ch) { return ch.I2cRead(0x50, buf, 4); }, false, false, {"I2cRead 80 4"}},
        {"I2cWrite", [&](KvInpChannel& ch) { return ch.I2cWrite(0x50, buf, 2); }, false, false, {"I2cWrite 80 2"}},
        {"I2cWriteRead", [&](KvInpChannel& ch) { return ch.I2cWriteRead(0x50, buf, 1, 0x51, buf, 3); }, false, false, {"I2cWriteRead 80 1 81 3"}},
        {"StartBlindScan", [&](KvInpChannel& ch) { return ch.StartBlindScan([](void*) {}, rec, rec, 950000000, 2150000000, 1000000); }, true, false, {"StartBlindScan 1 1 1 950000000 2150000000 1000000"}},
        {"GetConstellationPoints", [&](KvInpChannel& ch) { return ch.GetConstellationPoints(16, reinterpret_cast<KvConstelPoint*>(rec), 2); }, false, false, {"GetConstellationPoints 2 1 16"}},
        {"GetDemodControl values", [&](KvInpChannel& ch) { return ch.GetDemodControl(a, b, c, d); }, false, false, {"GetDemodControl"}},
        {"SetDemodControl values", [](KvInpChannel& ch) { return ch.SetDemodControl(3, 4, 5, 6900000); }, false, false, {"SetDemodControl 3 4 5 6900000 [L]"}},
        {"Tune values", [](KvInpChannel& ch) { return ch.Tune(474000000, 9, 1, 2, 3); }, false, false, {"Tune 474000000 9 1 2 3 [L]"}},
        {"GetDemodControl", [&](KvInpChannel& ch) { return ch.GetDemodControl(demod); }, false, false, {"GetDemodPars 1"}},
        {"SetDemodControl", [&](KvInpChannel& ch) { return ch.SetDemodControl(demod); }, false, false, {"SetDemodPars 1 [L]"}},
        {"Tune", [&](KvInpChannel& ch) { return ch.Tune(474000000, demod); }, false, false, {"Tune 474000000 1 [L]"}},
        {"GetPars", [&](KvInpChannel& ch) { return ch.GetPars(3, pars); }, false, false, {"GetPars 3 1"}},
        {"SetPars", [&](KvInpChannel& ch) { return ch.SetPars(2, pars); }, false, false, {"SetPars 2 1"}},
        {"GetSupportedPars", [&](KvInpChannel& ch) { return ch.GetSupportedPars(&n, pars); }, false, false, {"GetSupportedPars 5 1"}},
        {"GetStatistics", [&](KvInpChannel& ch) { return ch.GetStatistics(4, stats); }, false, false, {"GetStatistics 4 1"}},
        {"GetSupportedStatistics", [&](KvInpChannel& ch) { return ch.GetSupportedStatistics(&n, stats); }, false, false, {"GetSupportedStatistics 5 1"}},
        {"RegisterCallback", [&](KvInpChannel& ch) { return ch.RegisterCallback(rec, rec, 3); }, false, false, {"RegisterEventCallback 1 1"}},
        {"LnbEnable", [](KvInpChannel& ch) { return ch.LnbEnable(true, 2); }, false, false, {"LnbEnable 1"}},
        {"LnbEnableTone", [](KvInpChannel& ch) { return ch.LnbEnableTone(true); }, false, false, {"LnbEnableTone 1"}},
        {"LnbGetStatus", [&](KvInpChannel& ch) { return ch.LnbGetStatus(reinterpret_cast<LnbStatus*>(rec)); }, false, false, {"LnbGetStatus 1"}},
        {"LnbSendBurst", [](KvInpChannel& ch) { return ch.LnbSendBurst(1); }, false, false, {"LnbSendBurst 1"}},
        {"LnbSendDiseqcMsg", [&](KvInpChannel& ch) { return ch.LnbSendDiseqcMsg(rec, 3); }, false, false, {"LnbSendDiseqcMsg 1 3"}},
        {"LnbSendDiseqcMsg reply", [&](KvInpChannel& ch) { return ch.LnbSendDiseqcMsg(rec, 3, buf, &n); }, false, false, {"LnbSendDiseqcMsg 1 3 1 5"}},
        {"LnbSetVoltage", [](KvInpChannel& ch) { return ch.LnbSetVoltage(3); }, false, false, {"LnbSetVoltage 3"}},
        {"GetIpPars", [&](KvInpChannel& ch) { return ch.GetIpPars(&ip); }, true, false, {"GetIpPars"}},
        {"GetIpPars fixed", [&](KvInpChannel& ch) { return ch.GetIpPars(&fixed); }, true, false, {"GetIpPars"}},
        {"SetIpPars", [&](KvInpChannel& ch) { return ch.SetIpPars(&ip); }, true, false, {"SetIpPars 1234 99"}},
        {"SetIpPars fixed", [&](KvInpChannel& ch) { return ch.SetIpPars(&fixed); }, true, false, {"SetIpPars 5 77"}},
        {"GetIpStat", [&](KvInpChannel& ch) { return ch.GetIpStat(&ipStat); }, true, false, {"GetIpStat"}},
        {"GetStreamSelection 1", [&](KvInpChannel& ch) { KvAtsc3StreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 1"}},
        {"GetStreamSelection 4", [&](KvInpChannel& ch) { KvDabStreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 4"}},
        {"GetStreamSelection 5", [&](KvInpChannel& ch) { KvDabEnsembleStreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 5"}},
        {"GetStreamSelection 7", [&](KvInpChannel& ch) { KvDvbC2StreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 7"}},
        {"GetStreamSelection 12", [&](KvInpChannel& ch) { KvDvbS2StreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetS2StreamSelection 12"}},
        {"GetStreamSelection 15", [&](KvInpChannel& ch) { KvDvbTStreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 15"}},
        {"GetStreamSelection 16", [&](KvInpChannel& ch) { KvDvbT2StreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 16"}},
        {"GetStreamSelection 21", [&](KvInpChannel& ch) { KvIsdbtStreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 21"}},
        {"GetStreamSelection 25", [&](KvInpChannel& ch) { KvT2MiStreamSel s; return ch.GetStreamSelection(s); }, false, false, {"GetStreamSelection 25"}},
        {"SetStreamSelection 1", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvAtsc3StreamSel{5}); }, false, false, {"SetStreamSelection 1 5"}},
        {"SetStreamSelection 4", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvDabStreamSel{1, 2, 3, 4, 5, 6}); }, false, false, {"SetStreamSelection 4 1 2 3 4 5 6"}},
        {"SetStreamSelection 5", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvDabEnsembleStreamSel{}); }, false, false, {"SetStreamSelection 5"}},
        {"SetStreamSelection 7", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvDvbC2StreamSel{1, 2, -1}); }, false, false, {"SetStreamSelection 7 1 2 -1"}},
        {"SetStreamSelection 12", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvDvbS2StreamSel{7}); }, false, false, {"SetS2StreamSelection 12 7"}},
        {"SetStreamSelection 15", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvDvbTStreamSel{}); }, false, false, {"SetStreamSelection 15"}},
        {"SetStreamSelection 16", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvDvbT2StreamSel{3, -1}); }, false, false, {"SetStreamSelection 16 3 -1"}},
        {"SetStreamSelection 21", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvIsdbtStreamSel{}); }, false, false, {"SetStreamSelection 21"}},
        {"SetStreamSelection 25", [&](KvInpChannel& ch) { return ch.SetStreamSelection(KvT2MiStreamSel{4096, 1}); }, false, false, {"SetStreamSelection 25 4096 1"}},
        {"BlindScan", [&](KvInpChannel& ch) { return ch.BlindScan(4, &n, transmitters, 1000000, 470000000, 860000000); }, true, false, {"BlindScan 4 5 1 470000000 860000000 1000000"}},
        {"FrequencyScan", [&](KvInpChannel& ch) { return ch.FrequencyScan(4, &n, transmitters, 8000000, 474000000, 858000000); }, false, false, {"FrequencyScan 4 5 1 8000000 474000000 858000000"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With exclusive access even the status queries go straight to the implementation, without
        // a RefreshIoConfig before them.
        m_Rec.m_Exclusive = true;
        m_Rec.m_Result = KVAPI_E_BUSY;  // passed back unchanged
        EXPECT_EQ(row.call(m_Ch), KVAPI_E_BUSY);
        EXPECT_EQ(m_Rec.Take(), row.calls);

        m_Rec.m_Exclusive = false;
        // The implementation would now answer KVAPI_OK, so a refusal in the next call can only
        // come from the channel's own access check.
        m_Rec.m_Result = KVAPI_OK;
        if (row.exclusive) {
            EXPECT_EQ(row.call(m_Ch), KVAPI_E_EXCL_ACCESS_REQD);
            // The refusal comes before the implementation is reached. A row that recorded its call
            // here would have touched hardware that another user may own.
            EXPECT_TRUE(m_Rec.Take().empty());
        } else if (!row.status) {
            EXPECT_EQ(row.call(m_Ch), KVAPI_OK);
            EXPECT_EQ(m_Rec.Take(), row.calls);
        } else {
            // Without exclusive access another user may have changed the port's configuration, so
            // it is read again before the query. The refresh comes first and the query follows
            // only when it succeeds.
            std::vector<std::string> calls{"RefreshIoConfig"};
            calls.insert(calls.end(), row.calls.begin(), row.calls.end());
            EXPECT_EQ(row.call(m_Ch), KVAPI_OK);
            EXPECT_EQ(m_Rec.Take(), calls);
            // A refresh that fails ends the query and leaves the guard as it was.
            m_Rec.m_Result = KVAPI_E_INTERNAL;
            EXPECT_EQ(row.call(m_Ch), KVAPI_E_INTERNAL);
            EXPECT_EQ(m_Rec.Take(), std::vector<std::string>{"RefreshIoConfig"});
        }
    }
    // The loop ends with exclusive access switched off, and CancelScan and GetIpPars below are
    // refused without it.
    m_Rec.m_Exclusive = true;
    m_Rec.m_Result = KVAPI_OK;
    // A receiver without a blind scan cancels its spectrum scan.
    m_Rec.m_CancelBlind = KVAPI_E_NOT_SUPPORTED;
    // Only KVAPI_E_NOT_SUPPORTED from CancelBlindScan leads on to CancelSpectrumScan. In the table
    // the same call was answered with KVAPI_E_BUSY and ended there, with a single recorded call.
    EXPECT_EQ(m_Ch.CancelScan(), KVAPI_OK);
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"CancelBlindScan", "CancelSpectrumScan"}));
    m_Rec.m_CancelBlind = KVAPI_OK;
    EXPECT_EQ(ipStat.m_Counters[0], 42);  // the caller's record was filled
    KvDvbC2StreamSel c2;
    // The typed record is filled from the implementation's answer, 42 being the value the double
    // supplies. The table checked only that the right kind number was asked for.
    EXPECT_EQ(m_Ch.GetStreamSelection(c2), KVAPI_OK);
    EXPECT_EQ(c2.m_CommonPlpId, 42);
    // The fixed IP record is read through the full one and gets its first source filter;
    // a failed read leaves it untouched.
    IpParsFixed got{};
    // A marker that differs from the 1234 the double reports, so an output written despite the
    // failure would be noticed.
    got.m_Port = 3;
    m_Rec.m_Result = KVAPI_E_BUSY;
    EXPECT_EQ(m_Ch.GetIpPars(&got), KVAPI_E_BUSY);
    EXPECT_EQ(got.m_Port, 3);
    m_Rec.m_Result = KVAPI_OK;
    EXPECT_EQ(m_Ch.GetIpPars(&got), KVAPI_OK);
    EXPECT_EQ(got.m_Port, 1234);
    EXPECT_EQ(got.m_SrcFltPort, 99);
    EXPECT_EQ(got.m_SrcFltIp[0], 10);
    // The four values are all different, so two outputs swapped on the way back would show.
    EXPECT_EQ(m_Ch.GetDemodControl(a, b, c, d), KVAPI_OK);
    EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({3, 4, 5, 6900000}));
    m_Rec.Take();
    // rec is a local array, so the recorder must not keep its address beyond this test.
    m_Rec.m_Record = nullptr;
    // Detaching succeeds only once no call counts as in flight. It therefore also proves that
    // every row above gave its usage guard back, including those that were refused or failed.
    EXPECT_EQ(m_Ch.Detach(0), KVAPI_OK);
}

// An empty call list together with an error shows that the argument was refused before the
// implementation was reached. Three rows do reach it: the IODIR read, whose answer is what gets
// refused, the empty I2cWriteRead and the BlindScan that asks only for the count.
TEST_F(AttachedInpTest, ArgumentChecksComeBeforeTheGuard)
{
    // The -1 in found is visible in the record "BlindScan 0 -1 0 2 3 1". Capacity 0 permits a null
    // array, so a caller can ask for the number of transmitters without offering room; with
    // capacity 1 the same null array is KVAPI_E_INVALID_BUF.
    int a = 0, b = 0, found = -1;
    KvTransmitter scanned;
    int64_t l0 = 0, l1 = 0;
    uint8_t bytes[4] = {};
    // The double reports this as the configured direction. For an input channel that is no
    // acceptable answer to an IOCONFIG_IODIR query, so GetIoConfig makes its call and then returns
    // KVAPI_E_NOT_SUPPORTED.
    m_Rec.m_Value = IOCONFIG_OUTPUT;
    const struct
    {
        const char* name;
        // The rows also fix the order of checks within a call. I2cRead with a null buffer and size
        // 0 is KVAPI_E_INVALID_BUF, so the null check comes before the shortcut that answers
        // KVAPI_OK for size 0 without a call. I2cWriteRead accepts null buffers when their lengths
        // are 0 and still forwards the request.
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
        std::vector<std::string> calls;
    } rows[] = {
        {"Led 4", [&] { return m_Ch.LedControl(4); }, KVAPI_E_INVALID_MODE, {}},
        {"Polarity 1", [&] { return m_Ch.PolarityControl(1); }, KVAPI_E_INVALID_MODE, {}},
        {"AntPower 2", [&] { return m_Ch.SetAntPower(2); }, KVAPI_E_INVALID_ARG, {}},
        {"RxOption 2", [&] { return m_Ch.SetRxOption(2); }, KVAPI_E_INVALID_MODE, {}},
        {"RxOption firmware 3", [&] { return m_Ch.SetRxOption(1); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"IODIR output", [&] { return m_Ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, -1, -1, -1); }, KVAPI_E_INVALID_ARG, {}},
        {"IOSTD not the port's", [&] { return m_Ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_DEMOD, -1, -1, -1); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"IODIR read as output", [&] { return m_Ch.GetIoConfig(IOCONFIG_IODIR, a, b, l0, l1); }, KVAPI_E_NOT_SUPPORTED, {"GetIoConfig 1 1 0"}},
        {"QueryPortState other type", [&] { return m_Ch.QueryPortState(a, b); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"TunerMode other type", [&] { return m_Ch.SetTunerMode(1); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"I2cLock -2", [&] { return m_Ch.I2cLock(-2); }, KVAPI_E_INVALID_ARG, {}},
        {"I2cRead null", [&] { return m_Ch.I2cRead(0x50, nullptr, 0); }, KVAPI_E_INVALID_BUF, {}},
        {"I2cRead 0", [&] { return m_Ch.I2cRead(0x50, bytes, 0); }, KVAPI_OK, {}},
        {"I2cWrite 0", [&] { return m_Ch.I2cWrite(0x50, bytes, 0); }, KVAPI_OK, {}},
        {"I2cWriteRead null", [&] { return m_Ch.I2cWriteRead(0x50, bytes, 1, 0x50, nullptr, 1); }, KVAPI_E_INVALID_BUF, {}},
        {"I2cWriteRead nothing", [&] { return m_Ch.I2cWriteRead(0x50, nullptr, 0, 0x50, nullptr, 0); }, KVAPI_OK, {"I2cWriteRead 80 0 80 0"}},
        {"Constellation null", [&] { return m_Ch.GetConstellationPoints(4, nullptr, 0); }, KVAPI_E_INVALID_BUF, {}},
        {"GetDemodControl null", [&] { return m_Ch.GetDemodControl(nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"SetDemodControl null", [&] { return m_Ch.SetDemodControl(nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"Tune null", [&] { return m_Ch.Tune(474000000, nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"GetStatistics null", [&] { return m_Ch.GetStatistics(1, nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"GetSupportedStatistics null", [&] { return m_Ch.GetSupportedStatistics(&a, nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"LnbSendBurst 2", [&] { return m_Ch.LnbSendBurst(2); }, KVAPI_E_INVALID_ARG, {}},
        {"LnbSetVoltage 4", [&] { return m_Ch.LnbSetVoltage(4); }, KVAPI_E_INVALID_ARG, {}},
        {"Diseqc null", [&] { return m_Ch.LnbSendDiseqcMsg(nullptr, 3); }, KVAPI_E_INVALID_BUF, {}},
        {"Diseqc reply null", [&] { return m_Ch.LnbSendDiseqcMsg(bytes, 3, nullptr, &a); }, KVAPI_E_INVALID_BUF, {}},
        {"GetIpPars null", [&] { return m_Ch.GetIpPars(static_cast<IpPars*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
        {"GetIpPars fixed null", [&] { return m_Ch.GetIpPars(static_cast<IpParsFixed*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
        {"GetIpStat null", [&] { return m_Ch.GetIpStat(nullptr); }, KVAPI_E_INVALID_ARG, {}},
        {"BlindScan capacity -1", [&] { return m_Ch.BlindScan(-1, &a, &scanned, 1, 2, 3); }, KVAPI_E_INVALID_ARG, {}},
        {"BlindScan found null", [&] { return m_Ch.BlindScan(1, nullptr, &scanned, 1, 2, 3); }, KVAPI_E_INVALID_ARG, {}},
        {"BlindScan no room", [&] { return m_Ch.BlindScan(1, &a, nullptr, 1, 2, 3); }, KVAPI_E_INVALID_BUF, {}},
        {"BlindScan count only", [&] { return m_Ch.BlindScan(0, &found, nullptr, 1, 2, 3); }, KVAPI_OK, {"BlindScan 0 -1 0 2 3 1"}},
        {"FrequencyScan found null", [&] { return m_Ch.FrequencyScan(1, nullptr, &scanned, 1, 2, 3); }, KVAPI_E_INVALID_ARG, {}},
        {"FrequencyScan no room", [&] { return m_Ch.FrequencyScan(2, &a, nullptr, 1, 2, 3); }, KVAPI_E_INVALID_BUF, {}},
        {"SetIpPars null", [&] { return m_Ch.SetIpPars(static_cast<const IpPars*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
        {"SetIpPars fixed null", [&] { return m_Ch.SetIpPars(static_cast<const IpParsFixed*>(nullptr)); }, KVAPI_E_INVALID_ARG, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.want);
        EXPECT_EQ(m_Rec.Take(), row.calls);
    }
    // Several refused rows used this variable as an output; afterwards it holds -1 and no longer
    // the 0 it started with.
    EXPECT_EQ(a, -1);
    // QueryPortState depends on the device's type number. The same call that the table saw refused
    // with KVAPI_E_NOT_SUPPORTED succeeds once the device reports 943.
    m_Rec.m_TypeNumber = 943;
    EXPECT_EQ(m_Ch.QueryPortState(a, b), KVAPI_OK);
    EXPECT_EQ(a, 2);
    // A rejected argument is refused even on a detached channel: it never reaches the guard.
    ASSERT_EQ(m_Ch.Detach(0), KVAPI_OK);
    EXPECT_EQ(m_Ch.LedControl(4), KVAPI_E_INVALID_MODE);
    // Mode 5 is valid, so this call passes the argument check and is stopped by the guard instead.
    // The two results together show the order of the checks.
    EXPECT_EQ(m_Ch.LedControl(5), KVAPI_E_NOT_ATTACHED);
}

// The device has port 1 only. Partners 0 and 2 lie just outside the range and are refused without
// a call. Partner 1, the port itself, is accepted and forwarded as "SetIoConfig 1 1 0 21 26 1 -1",
// where 26 is IOCONFIG_SHAREDANT and the 1 after it is the partner.
TEST_F(KvInpChannelTest, SharedAntennaPartnerMustBeAPortOfTheDevice)
{
    Card({CAP_INPUT, CAP_DEMOD, CAP_SHAREDANT});
    KvInpChannel ch;
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1, true), KVAPI_OK);
    m_Rec.Take();
    EXPECT_EQ(ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_SHAREDANT, 0, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_SHAREDANT, 2, -1), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_Rec.Take().empty());
    EXPECT_EQ(ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_SHAREDANT, 1, -1), KVAPI_OK);
    EXPECT_EQ(m_Rec.Take(), std::vector<std::string>{"SetIoConfig 1 1 0 21 26 1 -1"});
}

TEST_F(AttachedInpTest, GetStatisticChecksTheValueTypeAndAnswersTheStatisticsOwnResult)
{
    // 517 a flag, 267 a double, 3 an integer, 4 has no row, 770 a structured record.
    enum Form { B, D, I };
    const struct
    {
        // Selects the GetStatistic overload: bool, double or int. The overload must fit the
        // statistic's value type, with one exception: an integer statistic may also be read as a
        // double.
        Form form;
        int id;
        // Two results can fail independently. The request is the answer of the GetStatistics call
        // as a whole, own is the result stored for the single statistic. The value is copied out
        // only when both are KVAPI_OK.
        KVAPI_RESULT request, own, want;
        double value;  // the output afterwards; 99 = untouched
        // The record gives the number of statistics, the id and the value type, which is 1 for a
        // flag, 2 for a double and 3 for an integer. Id 3 read as a double is still requested with
        // type 3 and converted afterwards, giving 7 from the integer 7. A type mismatch makes no
        // request at all.
        std::vector<std::string> calls;
    } cases[] = {
        {B, 517, KVAPI_OK, KVAPI_OK, KVAPI_OK, 1, {"GetStatistics 1 517 1"}},
        {D, 267, KVAPI_OK, KVAPI_OK, KVAPI_OK, 2.5, {"GetStatistics 1 267 2"}},
        {D, 3, KVAPI_OK, KVAPI_OK, KVAPI_OK, 7, {"GetStatistics 1 3 3"}},  // asked as double, answered as int
        {I, 3, KVAPI_OK, KVAPI_OK, KVAPI_OK, 7, {"GetStatistics 1 3 3"}},
        {B, 3, KVAPI_OK, KVAPI_OK, KVAPI_E_INVALID_ARG, 99, {}},
        {D, 517, KVAPI_OK, KVAPI_OK, KVAPI_E_INVALID_ARG, 99, {}},
        {I, 267, KVAPI_OK, KVAPI_OK, KVAPI_E_INVALID_ARG, 99, {}},
        {I, 4, KVAPI_OK, KVAPI_OK, KVAPI_E_INVALID_ARG, 99, {}},
        {D, 770, KVAPI_OK, KVAPI_OK, KVAPI_E_INVALID_ARG, 99, {}},
        {I, 0, KVAPI_OK, KVAPI_OK, KVAPI_E_INVALID_ARG, 99, {}},
        // The statistic's own failure is the answer and nothing is copied out.
        {I, 3, KVAPI_OK, KVAPI_E_NOT_LOCKED, KVAPI_E_NOT_LOCKED, 99, {"GetStatistics 1 3 3"}},
        {B, 517, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED, 99, {"GetStatistics 1 517 1"}},
        // So is a failed request.
        {D, 267, KVAPI_E_BUSY, KVAPI_OK, KVAPI_E_BUSY, 99, {"GetStatistics 1 267 2"}},
    };
    // The integer the double answers for statistic 3; the flag and the 2.5 do not come from it.
    m_Rec.m_Value = 7;
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        m_Rec.m_Result = c.request;
        m_Rec.m_StatResult = c.own;
        double got = 99;
        KVAPI_RESULT r;
        if (c.form == B) {
            // A bool cannot hold the marker 99, so its value is taken over only after success and
            // got keeps 99 otherwise. The other two forms start with 99 in the output itself, so a
            // write in spite of an error would be seen.
            bool v = false;
            r = m_Ch.GetStatistic(c.id, v);
            if (r == KVAPI_OK)
                got = v;
        } else if (c.form == D) {
            r = m_Ch.GetStatistic(c.id, got);
        } else {
            int v = 99;
            r = m_Ch.GetStatistic(c.id, v);
            got = v;
        }
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(m_Rec.Take(), c.calls);
    }
    // The last case left the double answering KVAPI_E_BUSY, so both results are set back to
    // success.
    m_Rec.m_Result = KVAPI_OK;
    m_Rec.m_StatResult = KVAPI_OK;
}

// New-generation receivers exchange the general selection record.
TEST(StreamSelConvert, KindsMapToTheirTypeAndPayload)
{
    // The fields go into the parameter slots in declaration order and the slots up to the sixth
    // that the kind does not use are zero: {1, 2, -1} becomes 1, 2, -1, 0, 0, 0 with stream type
    // 7. The negative value has to survive the way there and back.
    const KvDvbC2StreamSel c2{1, 2, -1};
    KvStreamSelPars general = ToStreamSelection(c2, StreamSelType<KvDvbC2StreamSel>::kType);
    EXPECT_EQ(general.m_StreamId, 0);
    EXPECT_EQ(general.m_StreamType, 7);
    EXPECT_EQ(std::vector<int32_t>(general.m_Pars, general.m_Pars + 6),
              std::vector<int32_t>({1, 2, -1, 0, 0, 0}));
    KvDvbC2StreamSel back;
    EXPECT_EQ(FromStreamSelection(general, back), KVAPI_OK);
    EXPECT_EQ(back.m_PlpId, 2);
    EXPECT_EQ(back.m_CommonPlpId, -1);

    // This kind fills all six slots, so the last two are checked to show that the payload is not
    // cut short.
    const KvDabStreamSel dab{96, 3, 1, 0, 120, 1};
    general = ToStreamSelection(dab, StreamSelType<KvDabStreamSel>::kType);
    EXPECT_EQ(general.m_StreamType, 4);
    EXPECT_EQ(general.m_Pars[4], 120);
    EXPECT_EQ(general.m_Pars[5], 1);

    // Another kind is refused and the record stays as it was.
    KvDvbT2StreamSel t2{9, 8};
    EXPECT_EQ(FromStreamSelection(general, t2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(t2.m_PlpId, 9);
    EXPECT_EQ(t2.m_CommonPlpId, 8);
    KvDabEnsembleStreamSel ensemble;
    EXPECT_EQ(FromStreamSelection(general, ensemble), KVAPI_E_INVALID_MODE);
    // Only the type number changes and the payload stays that of the other kind, yet the
    // conversion is now accepted. The type alone decides whether a record fits.
    general.m_StreamType = 5;
    EXPECT_EQ(FromStreamSelection(general, ensemble), KVAPI_OK);

    // DVB-S2: types 12 and 13 are one kind; L3 receive modes ask for frames.
    KvDvbS2StreamSel s2;
    for (int type : {12, 13, 14}) {
        general.m_StreamType = type;
        general.m_Pars[0] = 33;
        EXPECT_EQ(FromStreamSelection(general, s2), type == 14 ? KVAPI_E_INVALID_MODE : KVAPI_OK) << type;
    }
    // The loop's last round, type 14, was refused, so this is the value taken over by the rounds
    // before it.
    EXPECT_EQ(s2.m_Isi, 33);
    // Flag bits around the mode number must not influence the choice: 0x1000000 | 21 gives 13 like
    // plain 21, and 0x20 | 17, which is 49, gives 12 like 17.
    const struct { int mode, type; } modes[] = {{17, 12}, {21, 13}, {22, 13}, {0x1000000 | 21, 13}, {26, 12}, {0x20 | 17, 12}};
    for (const auto& m : modes)
        EXPECT_EQ(DvbS2StreamType(m.mode), m.type) << m.mode;
}

TEST_F(AttachedInpTest, ReceiveModeRules)
{
    // CAP_TS is the port's; HUFFMAN, TIMESTAMP64, L3MODE, TRPMODE, MATRIX and SDI10BNBO are not.
    const struct { int mode; KVAPI_RESULT want; int forwarded; } cases[] = {
        {0x1000, KVAPI_OK, 0x1100},
        {0x1010, KVAPI_E_INVALID_MODE, -1},
        {0x1200, KVAPI_E_INVALID_MODE, -1},
        {0x3200, KVAPI_E_INVALID_MODE, -1},  // compressed without the Huffman capability
        {0x1300, KVAPI_OK, 0x1300},
        {0x07000011, KVAPI_E_INVALID_MODE, -1},
        {0x01000014, KVAPI_E_INVALID_MODE, -1},
        {0x01000011, KVAPI_OK, 0x01000011},
        {0x02000011, KVAPI_E_INVALID_MODE, -1},
        {21, KVAPI_E_INVALID_MODE, -1},
        {25, KVAPI_E_INVALID_MODE, -1},
        {0x8000 | 19, KVAPI_E_INVALID_MODE, -1},
        {0x10000 | 19, KVAPI_E_INVALID_MODE, -1},
        {19, KVAPI_OK, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(m_Ch.SetRxMode(c.mode), c.want);
        const auto calls = m_Rec.Take();
        if (c.forwarded < 0)
            EXPECT_TRUE(calls.empty());
        else
            EXPECT_EQ(calls, std::vector<std::string>{"SetRxMode " + std::to_string(c.forwarded) + " [L]"});
    }
}

TEST_F(AttachedInpTest, ReadWaitsForTheFifoAndChecksFirst)
{
    std::vector<uint8_t> buf(1024);
    // Time-outs below -1 are invalid, -1 itself means waiting without limit. The refused call
    // records nothing, otherwise the exact list expected after the next read would not match.
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, -2), KVAPI_E_INVALID_TIMEOUT);
    // Time-out 0: no size or load check.
    m_Rec.m_MaxFifo = 4;
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, 0), KVAPI_OK);
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"CheckReadSize 8 [L]", "Read 8 [L]"}));
    // With a time-out the read would wait for 8 bytes in a FIFO that holds at most 4, which could
    // not succeed. It is therefore refused at once and the load is not polled.
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, 50), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_Rec.Take(), std::vector<std::string>{"CheckReadSize 8 [L]"});
    m_Rec.m_MaxFifo = 1 << 20;
    // Half of the 8 bytes asked for. A partly filled FIFO is not read; the call waits for the full
    // size and gives up after 30 ms.
    m_Rec.m_FifoLoad = 4;
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, 30), KVAPI_E_TIMEOUT);
    // The size check, then at least one poll of the load (how many depends on the
    // scheduler), and no read.
    auto calls = m_Rec.Take();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "CheckReadSize 8 [L]");
    EXPECT_TRUE(std::all_of(calls.begin() + 1, calls.end(), [](const std::string& c) { return c == "GetFifoLoad [L]"; }));
    // The load now equals the size, which is enough: one poll and then the read. This also shows
    // that an unlimited wait returns as soon as the data is there.
    m_Rec.m_FifoLoad = 8;
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, -1), KVAPI_OK);
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"CheckReadSize 8 [L]", "GetFifoLoad [L]", "Read 8 [L]"}));
    m_Rec.m_Exclusive = false;
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, -1), KVAPI_E_EXCL_ACCESS_REQD);
    ASSERT_EQ(m_Ch.Detach(0), KVAPI_OK);
    // Size 0 succeeds before anything else is looked at, even with an invalid time-out on a
    // detached channel. The next call asks for 8 bytes and gets the guard's answer.
    EXPECT_EQ(m_Ch.Read(buf.data(), 0, -2), KVAPI_OK);
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, 0), KVAPI_E_NOT_ATTACHED);
}

TEST_F(AttachedInpTest, ReadFrameChecksAndReadsWholeFrames)
{
    // The buffer has 64 words, that is 256 bytes. Sizes passed to ReadFrame are in bytes, while
    // the frame lengths set below are in words.
    alignas(4) uint32_t words[64];
    int size = 0;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, 100), KVAPI_E_BUF_TOO_SMALL);
    // The buffer is large enough here, so the time-out of 0 is what gets refused; unlike Read,
    // ReadFrame has no form that does not wait.
    size = 256;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, 0), KVAPI_E_INVALID_TIMEOUT);
    size = 254;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, 100), KVAPI_E_INVALID_SIZE);
    // A multiple of 4 that still fits behind the shifted pointer: 2 + 252 = 254 of 256 bytes. The
    // address is the only thing wrong, as it is not aligned to a word.
    size = 252;
    EXPECT_EQ(m_Ch.ReadFrame(reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(words) + 2), &size, 100),
              KVAPI_E_INVALID_BUF);
    EXPECT_TRUE(m_Rec.Take().empty());

    m_Rec.m_RxMode = 0x11;
    size = 256;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, 100), KVAPI_E_NOT_SDI_MODE);
    // Size is both input and output: the room on entry, the bytes delivered on return. Once the
    // mode has been looked at, a failure reports 0 so that the caller does not take the old
    // capacity for data.
    EXPECT_EQ(size, 0);
    m_Rec.Take();

    // Uncompressed: the frame's word count read to the start of the buffer.
    m_LastInp->m_Frame.assign(10, 0);
    m_Rec.m_RxMode = 0x1100;
    m_Rec.m_FifoLoad = 1 << 20;
    size = 256;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, -1), KVAPI_OK);
    // Ten words of 4 bytes, the real frame length and not the 256 bytes offered.
    EXPECT_EQ(size, 40);
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"GetRxMode [L]", "GetSdiFrameSize [L]",
                                                      "CheckReadSize 40 [L]", "GetFifoLoad [L]",
                                                      "Read 40 [L]", "CheckSdiFrame 0 10"}));
    // Compressed: chunks fill the room behind the words read; a frame longer than the
    // buffer ends with KVAPI_E_BUF_TOO_SMALL and size 0.
    m_Rec.m_RxMode = 0x3100;
    // 100 words are 400 bytes and cannot fit in 256. ReadFrame fills the whole buffer, checks all
    // 64 words for a complete frame and only then gives up, which the recorded "CheckSdiFrame 0
    // 64" shows.
    m_LastInp->m_Frame.assign(100, 0);
    size = 256;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(size, 0);
    const auto calls = m_Rec.Take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CheckSdiFrame 0 64"), calls.end());
    // A paused stream: the FIFO holds a frame and the next one's first words, far less
    // than the room left; the frame is delivered, not a time-out.
    m_LastInp->m_Frame.assign(10, 0);
    // 48 bytes: the 10 words of the frame plus 2 of the next. Waiting until the remaining 256
    // bytes could be filled would end in a time-out here, so the read has to take what the FIFO
    // holds. The returned size is 40, without the two extra words.
    m_Rec.m_FifoLoad = 12 * 4;
    size = 256;
    EXPECT_EQ(m_Ch.ReadFrame(words, &size, 100), KVAPI_OK);
    EXPECT_EQ(size, 40);
}

TEST_F(AttachedInpTest, DetachWaitsForCallsInFlightAndResetsAnExclusiveReceiver)
{
    // The lock probe releases and retakes the channel's lock from within a call. With a second
    // thread using the channel that would disturb the very locking under test, so it is switched
    // off, and the records below carry no "[L]".
    m_Rec.m_LockHeld = nullptr;
    m_Rec.m_BlockOn = "GetFlags";
    int flags = 0, latched = 0;
    // Starts with an error so that the KVAPI_OK checked later must come from the finished call.
    KVAPI_RESULT inFlight = KVAPI_E_INTERNAL;
    std::thread caller([&] { inFlight = m_Ch.GetFlags(flags, latched); });
    // Makes sure that the call is inside the implementation before Detach runs. Without this
    // Detach could come first and the caller would find a detached channel.
    m_Rec.WaitBlocked();
    // A timed-out Detach leaves the implementation in place, so the blocked call can still finish
    // with KVAPI_OK, and a later Detach can do the work.
    EXPECT_EQ(m_Ch.Detach(1), KVAPI_E_TIMEOUT);
    m_Rec.Release();
    caller.join();
    EXPECT_EQ(inFlight, KVAPI_OK);
    m_Rec.Take();
    EXPECT_EQ(m_Ch.Detach(1), KVAPI_OK);
    // With exclusive access the receiver is brought to rest before it is deleted: reset, LED back
    // to 5, receive control to 0. The order is part of the check.
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{"Reset 0", "LedControl 5", "SetRxControl 0", "deleted"}));
    EXPECT_EQ(m_Ch.Detach(1), KVAPI_E_NOT_ATTACHED);
    // Reusable after detaching.
    EXPECT_EQ(m_Ch.Attach(&m_KvDevice, 1, false), KVAPI_OK);
    // Without exclusive access the hardware is left alone, since another user may be receiving
    // through it. Detaching then only deletes the implementation.
    m_Rec.m_Exclusive = false;
    m_Rec.Take();
    EXPECT_EQ(m_Ch.Detach(1), KVAPI_OK);
    EXPECT_EQ(m_Rec.Take(), std::vector<std::string>{"deleted"});
}

TEST_F(AttachedInpTest, AWaitingReadEndsCancelledWhenTheChannelDetaches)
{
    m_Rec.m_LockHeld = nullptr;
    std::vector<uint8_t> buf(64);
    KVAPI_RESULT read = KVAPI_E_INTERNAL;
    // Asks for more than the FIFO holds and waits without limit, so only Detach can end this read.
    std::thread reader([&] { read = m_Ch.Read(buf.data(), 64, -1); });
    // Waits until the reader has polled the load at least once. Detach then meets a read that is
    // really waiting and not one that has yet to pass the guard.
    while (m_Rec.m_LoadReads == 0)
        XpSleep(1);
    KVAPI_RESULT detached = m_Ch.Detach(0);
    reader.join();
    // The reader has been joined by now, so nothing is in flight and the second attempt does not
    // depend on timing.
    if (detached == KVAPI_E_TIMEOUT)  // a machine too busy to end the read in 100 ms
        detached = m_Ch.Detach(0);
    EXPECT_EQ(read, KVAPI_E_CANCELLED);
    EXPECT_EQ(detached, KVAPI_OK);
}

TEST_F(AttachedInpTest, RemovedDeviceFailsEveryCallWithoutHoldingTheGuard)
{
    // The double now reports the device as gone. The channel passes this result on from its own
    // check, so neither a plain query, a locked call nor a read gets as far as the implementation.
    m_Rec.m_Removed = KVAPI_E_EVENT_REMOVAL;
    int v = 0;
    EXPECT_EQ(m_Ch.GetFifoLoad(v), KVAPI_E_EVENT_REMOVAL);
    EXPECT_EQ(m_Ch.SetRxControl(1), KVAPI_E_EVENT_REMOVAL);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(m_Ch.Read(buf.data(), 8, 10), KVAPI_E_EVENT_REMOVAL);
    EXPECT_TRUE(m_Rec.Take().empty());
    // Succeeds only if the three failed calls gave the guard back, and shows that a channel can be
    // detached after its device has been removed.
    EXPECT_EQ(m_Ch.Detach(0), KVAPI_OK);
}

TEST_F(KvInpChannelTest, DestructorAfterATimedOutDetachWaitsForTheCallInFlight)
{
    Card({CAP_INPUT, CAP_SPI});
    // On the heap so that a second thread can destroy it while the first is still inside a call.
    auto* ch = new KvInpChannel;
    ASSERT_EQ(ch->Attach(&m_KvDevice, 1, true), KVAPI_OK);
    m_Rec.m_BlockOn = "GetRxControl";
    int state = 0;
    std::thread caller([&] { ch->GetRxControl(state); });
    m_Rec.WaitBlocked();
    EXPECT_EQ(ch->Detach(0), KVAPI_E_TIMEOUT);
    std::thread destroyer([&] { delete ch; });
    // Gives the destroying thread time to get into the destructor while the call is still blocked.
    // The destructor has to wait there without a time-out, even though Detach has already given up
    // once.
    XpSleep(30);
    m_Rec.Release();  // the call returns into a channel that must still be there
    caller.join();
    destroyer.join();
    // The 7 was delivered through the channel after the release, so the call completed normally
    // while the destructor was waiting. "deleted" as the last record shows that the implementation
    // went only after that.
    EXPECT_EQ(state, 7);
    EXPECT_EQ(m_Rec.m_Calls.back(), "deleted");
}

} // namespace
