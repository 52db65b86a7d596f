// The public advanced demodulator: the implementation its attach chooses over the device
// kind and the port's capabilities, the attach and argument rules, the guard's detach with
// a call in flight, the array copies and the typed statistic, on simulated PCIe cards and
// on the simulated SDR port.
#include "KvAdvDemod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemodCardFixture.h"
#include "KvDevice.h"
#include "SdrPortFixture.h"
#include "sim/SimIqDemodRx.h"

using namespace Kvapi;

namespace {

using KvAdvDemodSdrTest = SdrTest::SdrPortTest;

class KvAdvDemodCardTest : public DemodTest::DemodCardTest
{
protected:
    /// An I/Q port gets the I/Q receive path, every other port a receive DMA.
    void Make(const std::vector<std::string>& caps, const std::vector<int>& types)
    {
        m_service.Update([](auto& rx) { rx.attributes = {{4, 2150}, {5, 950}, {6, 2150}, {7, 950}}; });
        const bool iq = std::find(caps.begin(), caps.end(), "RX_IQ") != caps.end();
        if (iq) {
            KvSim::SimCdmacConfig config;
            config.m_keepsUp = true;
            m_dma = m_card.AddDmaChannel(0, config);
            KvSim::SimAddIqDemodRx(m_card, 0);
        }
        MakeCard(caps, types, !iq);
        ASSERT_EQ(m_kv.AttachToSerial(int64_t(DemodTest::kDemodSerial)), KVAPI_OK);
    }
    /// The attach's answer and whether it made the advanced implementation.
    void ExpectChoice(KVAPI_RESULT want, bool advanced)
    {
        KvAdvDemod adv;
        EXPECT_EQ(adv.Attach(m_kv, 1, true), want);
        EXPECT_EQ(adv.HasAdvImplementation(), advanced);
        HwFunctionDescriptor d{};
        EXPECT_EQ(adv.GetDescriptor(d), want == KVAPI_OK ? KVAPI_OK : KVAPI_E_NOT_ATTACHED);
        if (want == KVAPI_OK && !advanced) {
            // The channel path has no TS-rate answers of its own.
            int bps = 0;
            EXPECT_EQ(adv.GetTsRateBps(1, bps), KVAPI_E_NOT_SUPPORTED);
            EXPECT_EQ(adv.RegisterTsRateCallback(nullptr, nullptr), KVAPI_E_NOT_SUPPORTED);
        }
        if (want == KVAPI_OK) {
            EXPECT_EQ(adv.Detach(0), KVAPI_OK);
        }
    }
    KvDevice m_kv;
};

} // namespace

TEST_F(KvAdvDemodCardTest, AnIqPortGetsTheAdvancedImplementation)
{
    Make({"DEMOD", "INPUT", "RX_IQ", "RX_DVBT", "RX_ADV"}, {1});
    ExpectChoice(KVAPI_OK, true);
}

TEST_F(KvAdvDemodCardTest, AnAtsc3PortWithoutIqGetsTheDemodulatorChannel)
{
    Make({"DEMOD", "INPUT", "RX_ATSC3", "L3MODE"}, {2});
    ExpectChoice(KVAPI_OK, false);
}

TEST_F(KvAdvDemodCardTest, AnAtsc3PortNoChannelServesIsNotSupported)
{
    Make({"DEMOD", "INPUT", "RX_ATSC3"}, {5});
    ExpectChoice(KVAPI_E_NOT_SUPPORTED, false);
}

TEST_F(KvAdvDemodCardTest, AnyOtherPortOfTheCardIsNotSupported)
{
    Make({"DEMOD", "INPUT", "RX_DVBS2", "L3MODE"}, {2});
    ExpectChoice(KVAPI_E_NOT_SUPPORTED, false);
}

TEST_F(KvAdvDemodCardTest, AttachRulesAndArgumentChecks)
{
    Make({"DEMOD", "INPUT", "RX_IQ", "RX_DVBT", "RX_ADV"}, {1});
    KvAdvDemod adv;
    EXPECT_EQ(adv.Attach(m_kv, 0, true), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(adv.Attach(m_kv, 1, false, true), KVAPI_E_EXCL_MANDATORY);
    EXPECT_EQ(adv.Attach(m_kv, 1, true, true), KVAPI_OK);
    EXPECT_FALSE(adv.HasAdvImplementation());
    ASSERT_EQ(adv.Attach(m_kv, 1, true), KVAPI_OK);
    EXPECT_EQ(adv.Attach(m_kv, 1, true), KVAPI_E_ATTACHED);
    EXPECT_EQ(adv.LedControl(4), KVAPI_E_INVALID_MODE);
    // Mode 5 passes the check and reaches the card, which has no LED control.
    EXPECT_EQ(adv.LedControl(5), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(adv.SetAntPower(1), KVAPI_E_NOT_SUPPORTED);  // no ANTPWR
    bool locked = false;
    EXPECT_EQ(adv.GetStatistic(5, locked), KVAPI_E_INVALID_ARG);  // an integer statistic
    EXPECT_EQ(adv.GetStatistic(100000, locked), KVAPI_E_INVALID_ARG);

    // A call in flight: the detach gives up after about 100 ms and the object stays usable.
    ASSERT_EQ(adv.EnterUse(), KVAPI_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(adv.Detach(0), KVAPI_E_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_EQ(adv.LeaveUse(), KVAPI_OK);
    int control = -1;
    EXPECT_EQ(adv.GetRxControl(control), KVAPI_OK);
    EXPECT_EQ(adv.Detach(0), KVAPI_OK);
    EXPECT_EQ(adv.GetRxControl(control), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvAdvDemodCardTest, AntennaPowerNeedsItsCapabilityAndAFlag)
{
    Make({"DEMOD", "INPUT", "RX_IQ", "RX_DVBT", "RX_ADV", "ANTPWR"}, {1});
    KvAdvDemod adv;
    ASSERT_EQ(adv.Attach(m_kv, 1, true), KVAPI_OK);
    EXPECT_EQ(adv.SetAntPower(2), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(adv.SetAntPower(1), KVAPI_OK);
    EXPECT_EQ(m_service.State().antPower, 1);
}

TEST_F(KvAdvDemodSdrTest, SdrPortArraysAndStatisticsThroughThePublicObject)
{
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    KvAdvDemod adv;
    ASSERT_EQ(adv.Attach(kv, 1, true), KVAPI_OK);
    EXPECT_TRUE(adv.HasAdvImplementation());
    EXPECT_TRUE(adv.IsExclusive());
    m_service.Update([](auto& rx) {
        KvStatistic level(5);
        EXPECT_EQ(level.SetValue(-42), KVAPI_OK);
        std::wstring text;
        EXPECT_EQ(level.ToXml(text), KVAPI_OK);
        rx.statistics[5] = text;
    });
    ASSERT_EQ(adv.Tune(0, SdrTest::SdrDvbtPars()), KVAPI_OK);

    // A caller's array too small: nothing copied, the count kept.
    KvStatistic few[2];
    int count = 2;
    EXPECT_EQ(adv.GetSupportedStatistics(count, few), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 2);
    std::vector<KvStatistic> all(64);
    count = int(all.size());
    ASSERT_EQ(adv.GetSupportedStatistics(count, all.data()), KVAPI_OK);
    ASSERT_GE(count, 3);
    EXPECT_EQ(all[size_t(count) - 1].m_StatisticId, 7);
    std::vector<KvPar> pars(8);
    count = 8;
    ASSERT_EQ(adv.GetSupportedPars(count, pars.data()), KVAPI_OK);
    EXPECT_EQ(count, 8);
    ASSERT_EQ(adv.GetPars(count, pars.data()), KVAPI_OK);
    int threads = 0;
    EXPECT_EQ(pars[0].GetValue(threads), KVAPI_OK);
    EXPECT_EQ(threads, 4);

    // The RF level comes from the service; its integer reads as a double too.
    int level = 0;
    EXPECT_EQ(adv.GetStatistic(5, level), KVAPI_OK);
    EXPECT_EQ(level, -42);
    double levelD = 0;
    EXPECT_EQ(adv.GetStatistic(5, levelD), KVAPI_OK);
    EXPECT_EQ(levelD, -42.0);

    // An input cannot be made an output.
    EXPECT_EQ(adv.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, -1, -1, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(adv.Detach(1), KVAPI_OK);
}

namespace {

struct AdvAppSource
{
    const std::vector<uint8_t>* samples = nullptr;
    std::atomic<size_t> at{0};
    static void Cb(void* user, uint8_t* buffer, int maxBytes, int* count)
    {
        auto* s = static_cast<AdvAppSource*>(user);
        const size_t from = s->at.load();
        const size_t n = std::min(size_t(maxBytes), s->samples->size() - from);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::memcpy(buffer, s->samples->data() + from, n);
        s->at = from + n;
        *count = int(n);
    }
};

struct AdvAppSink
{
    std::mutex m;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> stamps;
    std::vector<int> lengths;
    std::vector<int> rates;
    size_t Size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
    static void Timed(void* user, const KvStreamSelPars&, const uint8_t* data, int length, uint64_t t)
    {
        auto* s = static_cast<AdvAppSink*>(user);
        std::lock_guard<std::mutex> l(s->m);
        s->bytes.insert(s->bytes.end(), data, data + length);
        s->stamps.push_back(t);
        s->lengths.push_back(length);
    }
    static void Rate(void* user, const KvStreamSelPars&, int bitRate)
    {
        auto* s = static_cast<AdvAppSink*>(user);
        std::lock_guard<std::mutex> l(s->m);
        s->rates.push_back(bitRate);
    }
};

} // namespace

// Samples of the application, demodulated with the capabilities of a real device's
// functions: the modulator's stream through the timed data callback, stamped in 54 MHz
// units by the stream's own rate: each block starts where the one before it ended.
TEST_F(KvAdvDemodSdrTest, ApplicationSamplesOfADvbtSignalComeBackWithTheirStamps)
{
#ifdef KV_SDR_SIGNAL_SLOW
    GTEST_SKIP() << "a whole DVB-T signal is too slow under the sanitizers";
#endif
    // No silence after the signal: the rate measured over it would fall.
    const std::vector<uint8_t> samples = SdrTest::SdrDvbtSignal(3000);
    ASSERT_FALSE(samples.empty());
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    AdvAppSource src;
    src.samples = &samples;
    KvAdvDemod adv;
    ASSERT_EQ(adv.AttachSampleSource(kv, &AdvAppSource::Cb, &src), KVAPI_OK);
    AdvAppSink sink;
    ASSERT_EQ(adv.RegisterTimedDataCallback(&AdvAppSink::Timed, &sink), KVAPI_OK);
    ASSERT_EQ(adv.RegisterTsRateCallback(&AdvAppSink::Rate, &sink), KVAPI_OK);
    ASSERT_EQ(adv.SetDemodPars(SdrTest::SdrDvbtPars()), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 15;
    ASSERT_EQ(adv.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(adv.SetRxControl(1), KVAPI_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (src.at.load() < samples.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Until nearly every packet is out, or nothing more came for 3 s (a loaded machine may
    // hold the demodulator's thread back for a while).
    size_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    while (sink.Size() < size_t(2900) * 188 && std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - last < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sink.Size() != seen) {
            seen = sink.Size();
            last = std::chrono::steady_clock::now();
        }
    }
    int bitRate = 0;
    EXPECT_EQ(adv.GetTsRateBps(1, bitRate), KVAPI_OK);
    EXPECT_EQ(adv.Detach(0), KVAPI_OK);

    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_GE(SdrTest::SdrLongestRun(sink.bytes), 1500u);
    ASSERT_FALSE(sink.rates.empty());
    EXPECT_EQ(sink.rates.back(), bitRate);
    ASSERT_GE(sink.stamps.size(), 20u);
    const size_t k = sink.stamps.size() - 10;
    const double ticksPerByte = 8 * 54e6 / double(bitRate);
    EXPECT_NEAR(double(sink.stamps[k + 1] - sink.stamps[k]), sink.lengths[k] * ticksPerByte, 54.0);
}
