// Receiver operations of the network HAL: tuner and demodulator control, the statistics the
// HAL derives from the device's C/N, and the numbering of type 8152.
#include <gtest/gtest.h>

#include <memory>

#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "KveHalFixture.h"

using Kvapi::IKvHal;
using Kvapi::KveHal;
using Kvapi::KvStatistic;
using KvSim::NetDevScript;
using KvSim::NetDevStat;
using KvSim::NetDevState;

namespace KvSim::Test {

class KveHalDemodTest : public KveHalTest
{
protected:
    /// A channel HAL on the ASI input of a device of this type and firmware.
    KveHal* Receiver(int type, int firmware)
    {
        // Type and firmware must be in place before Connect, which reads them from the device's
        // descriptor; a later change would not reach the HAL until it connects again.
        m_dev.WithState([&](NetDevState& st) {
            st.typeNumber = type;
            st.firmwareVersion = firmware;
        });
        Connect();
        std::unique_ptr<IKvHal> hal;
        // EXPECT rather than ASSERT, because ASSERT_* needs a function returning void. If creation
        // leaves the pointer empty, Receiver returns null and the caller's ASSERT_NE ends the
        // test.
        EXPECT_EQ(m_hal->CreateChannelHal(&hal, kKveAsiIn, 0), KVAPI_OK);
        // Ownership moves to m_rx and the caller gets a plain pointer that is valid until
        // TearDown. The cast is unchecked and relies on CreateChannelHal having made a KveHal.
        m_rx.reset(static_cast<KveHal*>(hal.release()));
        return m_rx.get();
    }
    void TearDown() override
    {
        // The channel HAL has to go first: the base class then destroys m_hal, which created it,
        // and stops the device.
        m_rx.reset();
        KveHalTest::TearDown();
    }
    void DeviceStat(int code, NetDevStat s)
    {
        m_dev.WithState([&](NetDevState& st) { st.stats[code] = s; });
    }
    void Demod(int modType, int x0, int x1, int x2)
    {
        m_dev.WithState([&](NetDevState& st) {
            st.demod[0] = modType;
            st.demod[1] = x0;
            st.demod[2] = x1;
            st.demod[3] = x2;
        });
    }
    static NetDevStat Double(double d)
    {
        NetDevStat s;
        // The value type must match the field that is filled: 2 goes with d. An integer statistic
        // keeps the default type and fills i.
        s.valueType = 2;
        s.d = d;
        return s;
    }

    std::unique_ptr<KveHal> m_rx;
};

TEST_F(KveHalDemodTest, OlderInterfaceDerivesItsStatisticsFromCn)
{
    KveHal* rx = Receiver(8120, 3);
    ASSERT_NE(rx, nullptr);
    // The same number means different things on the two sides: device code 258 holds the C/N here,
    // while library id 258 is expected to return the error rate stored under device code 257.
    DeviceStat(258, Double(12.34));
    DeviceStat(257, Double(2.5e-7));
    Demod(32, 4, 0, 0);  // QPSK, code-rate code 4: 5.18 dB required
    KvStatistic stats[] = {KvStatistic(261), KvStatistic(262), KvStatistic(263), KvStatistic(271),
                           KvStatistic(273), KvStatistic(258), KvStatistic(512), KvStatistic(514),
                           KvStatistic(6),   KvStatistic(999)};
    stats[9].m_StatisticId = 999;  // no row: the record keeps its failure
    // Drops the requests made by connecting and creating the channel, so the count below covers
    // GetStatistics alone.
    Ops();
    // The call as a whole succeeds although the last record is not supported; each record carries
    // its own result, so callers must check both.
    ASSERT_EQ(rx->GetStatistics(10, stats), KVAPI_OK);
    int v = 0;
    for (int i : {0, 1, 2}) {
        ASSERT_EQ(stats[i].GetValue(v), KVAPI_OK) << i;
        // All three ids come from the one C/N, in tenths and cut, not rounded: 12.34 * 10 = 123.4
        // gives 123.
        EXPECT_EQ(v, 123) << i;
    }
    ASSERT_EQ(stats[3].GetValue(v), KVAPI_OK);
    // 12.34 - 5.18 leaves 7.16 dB, or 71.6 tenths, which is cut to 71.
    EXPECT_EQ(v, int((12.34 - 5.18) * 10));  // 71
    ASSERT_EQ(stats[4].GetValue(v), KVAPI_OK);
    // QPSK carries two bits per symbol, so the C/N is halved: 6.17, then 61.7 tenths, cut to 61.
    EXPECT_EQ(v, int(12.34 / 2 * 10));  // 61
    double ber = 0;
    ASSERT_EQ(stats[5].GetValue(ber), KVAPI_OK);
    EXPECT_DOUBLE_EQ(ber, 2.5e-7);
    bool lock = false;
    ASSERT_EQ(stats[6].GetValue(lock), KVAPI_OK);
    EXPECT_TRUE(lock);
    ASSERT_EQ(stats[7].GetValue(lock), KVAPI_OK);
    EXPECT_TRUE(lock);
    ASSERT_EQ(stats[8].GetValue(v), KVAPI_OK);
    EXPECT_EQ(v, -398);
    EXPECT_EQ(stats[9].m_Result, KVAPI_E_NOT_SUPPORTED);
    // One demodulator status serves both lock records.
    EXPECT_EQ(Count(Ops(), "KvInp:GetDemodStatus"), 1);

    // The tables: C/N 10.0 on QPSK rate 4 is 48; Es/N0 9.0 on 8PSK is 30.
    DeviceStat(258, Double(10.0));
    KvStatistic margin(271);
    ASSERT_EQ(rx->GetStatistics(1, &margin), KVAPI_OK);
    ASSERT_EQ(margin.GetValue(v), KVAPI_OK);
    // 10.0 - 5.18 = 4.82, so 48.2 tenths are cut to 48.
    EXPECT_EQ(v, 48);
    Demod(33, 1, 0, 0);
    DeviceStat(258, Double(9.0));
    KvStatistic ebn0(273);
    ASSERT_EQ(rx->GetStatistics(1, &ebn0), KVAPI_OK);
    ASSERT_EQ(ebn0.GetValue(v), KVAPI_OK);
    // With modulation 33 the divisor is 3 instead of 2: 9.0 / 3 = 3.0, or 30 tenths.
    EXPECT_EQ(v, 30);
}

TEST_F(KveHalDemodTest, LinkMarginAndEbN0OutsideTheirTables)
{
    KveHal* rx = Receiver(8120, 3);
    ASSERT_NE(rx, nullptr);
    // The margin depends on modulation and rate together: type 0 has a row for rate 6 but not for
    // rate 3. Eb/N0 succeeds for both rates, and so it does for type 35. Types 36 and 37 fail in
    // both methods, but Eb/N0 tells them apart by its error code.
    const struct { int modType, rate; KVAPI_RESULT margin, ebn0; } cases[] = {
        {0, 6, KVAPI_OK, KVAPI_OK},  {0, 3, KVAPI_E_NOT_LOCKED, KVAPI_OK},
        {35, 12, KVAPI_OK, KVAPI_OK}, {35, 1, KVAPI_E_NOT_LOCKED, KVAPI_OK},
        {37, 0, KVAPI_E_NOT_LOCKED, KVAPI_E_INVALID_MODTYPE}, {36, 0, KVAPI_E_NOT_LOCKED, KVAPI_E_NOT_LOCKED},
    };
    for (const auto& c : cases) {
        // Joins both inputs in one number for the failure message: type 35 with rate 12 shows as
        // 3512.
        SCOPED_TRACE(c.modType * 100 + c.rate);
        Demod(c.modType, c.rate, 0, 0);
        double out = 0;
        EXPECT_EQ(rx->GetLinkMargin(10.0, &out), c.margin);
        EXPECT_EQ(rx->GetEbN0(10.0, &out), c.ebn0);
    }
    double out = 0;
    Demod(35, 12, 0, 0);
    ASSERT_EQ(rx->GetLinkMargin(20.0, &out), KVAPI_OK);
    // Called directly, the method returns the unscaled double, 3.95 here; the tenths appear only
    // in the statistics records.
    EXPECT_DOUBLE_EQ(out, 20.0 - 16.05);
    ASSERT_EQ(rx->GetEbN0(20.0, &out), KVAPI_OK);
    // Type 35 divides by 5: 20.0 / 5 = 4.0.
    EXPECT_DOUBLE_EQ(out, 4.0);
}

TEST_F(KveHalDemodTest, Type8152OldFirmwareTranslatesBitsAndLevels)
{
    KveHal* rx = Receiver(8152, 11);
    ASSERT_NE(rx, nullptr);
    // The pairs fit this rule: device bit 0x01 stays 0x01, 0x02 becomes 0x08, and 0x04 is inverted
    // into 0x10. So 0x06 gives 0x08, because 0x04 is set and suppresses 0x10, while 0x00 gives
    // 0x10.
    const struct { int device, library; } bits[] = {{0x06, 0x08}, {0x01, 0x11}, {0x04, 0x00}, {0x00, 0x10}};
    for (const auto& b : bits) {
        SCOPED_TRACE(b.device);
        Demod(32, 0, b.device, 0);
        // x1 starts at -1 so that an output left unwritten cannot pass for the expected 0x00.
        int m = 0, x0 = 0, x1 = -1, x2 = 0;
        ASSERT_EQ(rx->GetDemodControl(&m, &x0, &x1, &x2), KVAPI_OK);
        EXPECT_EQ(x1, b.library);
    }
    m_dev.WithState([](NetDevState& st) { st.rfLevel[0] = 300; });
    KvStatistic level(5);
    ASSERT_EQ(rx->GetStatistics(1, &level), KVAPI_OK);
    int v = 0;
    ASSERT_EQ(level.GetValue(v), KVAPI_OK);
    EXPECT_EQ(v, 788);

    // One less than the 15 entries the HAL reports, to hit the capacity check. The count is
    // capacity on the way in and number of entries on the way out, hence the fresh value before
    // the second call.
    int count = 14;
    KvStatistic supported[15];
    EXPECT_EQ(rx->GetSupportedStatistics(&count, supported), KVAPI_E_BUF_TOO_SMALL);
    count = 15;
    ASSERT_EQ(rx->GetSupportedStatistics(&count, supported), KVAPI_OK);
    EXPECT_EQ(count, 15);
    EXPECT_EQ(supported[0].m_StatisticId, 512);
    EXPECT_EQ(supported[14].m_StatisticId, 273);
    int found = 0;
    // Clears the log so that the empty check below proves both calls are refused without a request
    // to the device.
    Ops();
    EXPECT_EQ(rx->BlindScan(0, &found, nullptr, 1000000, 950000000, 2150000000), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(rx->SetErrorStatMode(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(Ops().empty());
}

TEST_F(KveHalDemodTest, Type8152NewFirmwareNumbersItsStatistics)
{
    KveHal* rx = Receiver(8152, 12);
    ASSERT_NE(rx, nullptr);
    NetDevStat mer;
    // Only i is set, so the value type stays at its default. The 321 must come back unchanged,
    // with no C/N arithmetic applied.
    mer.i = 321;
    DeviceStat(259, mer);  // the device's number of "MER"
    KvStatistic stats[] = {KvStatistic(262), KvStatistic(1)};
    ASSERT_EQ(rx->GetStatistics(2, stats), KVAPI_OK);
    // The ids are translated on the way out, 262 to 259 and 1 to 3, and translated back in the
    // caller's records afterwards.
    const std::string xml = LastXml("KvInp:GetStatistics");
    EXPECT_NE(xml.find("<m-StatisticId>259</m-StatisticId>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<m-StatisticId>3</m-StatisticId>"), std::string::npos) << xml;
    EXPECT_EQ(stats[0].m_StatisticId, 262);
    EXPECT_EQ(stats[1].m_StatisticId, 1);
    int v = 0;
    ASSERT_EQ(stats[0].GetValue(v), KVAPI_OK);
    EXPECT_EQ(v, 321);

    // A failed request still gives the records back in the library's numbering.
    m_dev.SetScript("KvInp:GetStatistics", NetDevScript{1, false, 0, "", "", "", 0, true});
    KvStatistic again[] = {KvStatistic(262), KvStatistic(2)};
    EXPECT_EQ(rx->GetStatistics(2, again), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(again[0].m_StatisticId, 262);
    EXPECT_EQ(again[1].m_StatisticId, 2);

    // Bits of the newer numbering.
    Demod(33, 0, 0x15, 0);
    int x1 = -1;
    // Null is accepted for outputs the caller does not want.
    ASSERT_EQ(rx->GetDemodControl(nullptr, nullptr, &x1, nullptr), KVAPI_OK);
    // The newer firmware's bits are translated too, by another rule: 0x15 contains 0x04 and not
    // 0x08, and the result has it the other way round.
    EXPECT_EQ(x1, 0x19);
    int found = -1;
    m_dev.WithState([](NetDevState& st) { st.transmitters = {{1200000000, 32, 27500000}}; });
    // With no room for results the scan still reports how many it found, so a caller can size its
    // buffer from the count. The one transmitter lies between the two frequency limits.
    EXPECT_EQ(rx->BlindScan(0, &found, nullptr, 1000000, 950000000, 2150000000), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(found, 1);
}

TEST_F(KveHalDemodTest, TunerLnbAndDemodulatorControl)
{
    KveHal* rx = Receiver(8120, 3);
    ASSERT_NE(rx, nullptr);
    m_dev.SetScript("KvInp:SetDemodControl", NetDevScript::Result(KVAPI_OK_FAILSAFE));
    Ops();
    // The frequency is sent before the demodulator settings, and the fail-safe success of the
    // second step is reported as plain KVAPI_OK.
    ASSERT_EQ(rx->Tune(474000000, 32, 4, 0, 0), KVAPI_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvInp:SetTunerFrequency", "KvInp:SetDemodControl"}));
    int64_t hz = 0;
    ASSERT_EQ(rx->GetTunerFrequency(&hz), KVAPI_OK);
    EXPECT_EQ(hz, 474000000);
    m_dev.ClearScripts();

    // The four values as a parameter record, and back.
    Kvapi::KvDemodPars pars;
    ASSERT_EQ(rx->SetDemodControl(32, 4, 0, 0), KVAPI_OK);
    ASSERT_EQ(rx->GetDemodPars(&pars), KVAPI_OK);
    int m = 0, x0 = 0, x1 = 0, x2 = 0;
    ASSERT_EQ(pars.GetModControl(&m, &x0, &x1, &x2), KVAPI_OK);
    EXPECT_EQ(m, 32);
    ASSERT_EQ(rx->SetDemodPars(pars), KVAPI_OK);
    // The frequency exceeds 32 bits, so this also shows that it reaches the device without being
    // cut.
    ASSERT_EQ(rx->TuneWithPars(11000000000LL, pars), KVAPI_OK);
    m_dev.WithState([](NetDevState& st) {
        EXPECT_EQ(st.tunerFreqHz, 11000000000LL);
        EXPECT_EQ(st.demod[0], 32);
    });

    ASSERT_EQ(rx->LnbEnable(1), KVAPI_OK);
    ASSERT_EQ(rx->LnbEnableTone(1), KVAPI_OK);
    ASSERT_EQ(rx->LnbSetVoltage(18), KVAPI_OK);
    ASSERT_EQ(rx->LnbSendBurst(1), KVAPI_OK);
    ASSERT_EQ(rx->SetAntPower(1), KVAPI_OK);
    m_dev.WithState([](NetDevState& st) {
        EXPECT_TRUE(st.lnbOn);
        EXPECT_TRUE(st.lnbTone);
        EXPECT_EQ(st.lnbLevel, 18u);
        EXPECT_EQ(st.bursts, std::vector<uint32_t>{1});
        EXPECT_EQ(st.antPower, 1);
    });
    Kvapi::LnbStatus lnb;
    ASSERT_EQ(rx->GetLnbStatus(&lnb), KVAPI_OK);
    EXPECT_EQ(lnb.m_MaxPower, 1);
    EXPECT_EQ(rx->ConnectDemodService(1, 0, 0), KVAPI_OK);
}

} // namespace KvSim::Test
