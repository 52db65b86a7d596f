// The advanced demodulator of an SDR receiver port on the simulated port and service: the
// exclusive-access and trait rules, deferred configuration, IO-configuration checks,
// callback registration, device events, and a DVB-T signal through the data callbacks.
#include "Demod/Bb2AdvSdrRx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Demod/SoftDemodulation.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "SdrPortFixture.h"

using namespace Kvapi;

namespace {

using namespace SdrTest;
using SdrAdvDemodTest = SdrPortTest;

// Do-nothing callbacks: they occupy or request the data-callback slot, and no test here depends on
// a delivery through them.
void NoData(void*, const KvStreamSelPars&, const uint8_t*, int) {}
void NoTimedData(void*, const KvStreamSelPars&, const uint8_t*, int, uint64_t) {}

// Collects what the receiver delivers through its callbacks. Deliveries arrive while the test
// thread polls Size(), so the vectors are touched under m, and the final checks take m as well.
struct AdvSdrSink
{
    std::mutex m;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> stamps;
    std::vector<int> types;
    std::vector<int> rates;
    // Must point at the receiver before Timed is registered, because the first delivery calls
    // through it without a null check.
    Bb2AdvSdrRx* adv = nullptr;
    bool reRegistered = false;

    size_t Size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
    static void Rate(void* user, const KvStreamSelPars&, int bitRate)
    {
        auto* s = static_cast<AdvSdrSink*>(user);
        std::lock_guard<std::mutex> l(s->m);
        s->rates.push_back(bitRate);
    }
    // Stores one delivery and, on the first one, registers Rate. The flag is tested and set under
    // the lock, so two deliveries cannot both count as first.
    static void Timed(void* user, const KvStreamSelPars& stream, const uint8_t* data, int length, uint64_t t)
    {
        auto* s = static_cast<AdvSdrSink*>(user);
        bool first = false;
        {
            // The inner scope releases m before the registration below. Rate takes the same
            // non-recursive mutex, so a call of Rate from inside RegisterTsRateCallback would
            // block for good if m were still held.
            std::lock_guard<std::mutex> l(s->m);
            s->bytes.insert(s->bytes.end(), data, data + length);
            s->stamps.push_back(t);
            s->types.push_back(stream.m_StreamType);
            first = !s->reRegistered;
            s->reRegistered = true;
        }
        // Registering from inside a delivery must not deadlock.
        if (first)
            s->adv->RegisterTsRateCallback(&AdvSdrSink::Rate, s);
    }
};

} // namespace

TEST_F(SdrAdvDemodTest, AttachRulesAndDeferredConfiguration)
{
    Bb2AdvSdrRx adv;
    ASSERT_EQ(adv.Attach(m_device.get(), 1, true), KVAPI_OK);
    EXPECT_EQ(adv.Attach(m_device.get(), 1, true), KVAPI_E_INIT_ERROR);
    EXPECT_TRUE(adv.IsExclusive());
    EXPECT_EQ(m_service.State().tunerHz, 500000000);

    // A plan the traits refuse is kept and answered at the start of reception.
    KvDemodPars wide = SdrIqPars(kSdrIqRate, 5000000);
    EXPECT_EQ(adv.SetDemodPars(wide), KVAPI_OK);
    EXPECT_EQ(adv.SetRxControl(1), KVAPI_E_INVALID_BANDWIDTH);

    // A frequency outside the RF trait never reaches the service.
    const int before = Requests(kConfigureTuner);
    EXPECT_EQ(adv.SetTunerFrequency(1500000000, -1), KVAPI_E_INVALID_FREQ);
    // The unchanged request count shows that the refusal came before the service was called, which
    // the return code alone would not tell.
    EXPECT_EQ(Requests(kConfigureTuner), before);

    // Tune with frequency 0 or -1 configures the parameters at the stored frequency only.
    const KvDemodPars dvbt = SdrDvbtPars();
    for (const int64_t hz : {int64_t(0), int64_t(-1)}) {
        // The count is taken anew in each pass, so n + 1 means exactly one configuration request
        // per Tune call.
        const int n = Requests(kConfigureTuner);
        EXPECT_EQ(adv.Tune(hz, dvbt), KVAPI_OK);
        EXPECT_EQ(Requests(kConfigureTuner), n + 1);
        EXPECT_EQ(m_service.State().tunerHz, 500000000);
    }
    EXPECT_EQ(adv.ConfigStatus(), KVAPI_OK);
    EXPECT_EQ(adv.Tune(600000000, dvbt), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, 600000000);
    EXPECT_EQ(adv.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(adv.SetDemodPars(dvbt), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(adv.SetRxControl(0), KVAPI_OK);

    // IO records: checked over all of them before anything is written.
    struct IoCase
    {
        std::vector<IoConfigRecord> records;
        KVAPI_RESULT want;
    };
    // In the first case the record with the wrong port comes second, behind one for port 1, so the
    // answer shows that checking goes past the first record.
    const IoCase io[] = {
        {{IoConfigRecord{1, IOCONFIG_IOSTD, IOCONFIG_DEMOD, -1, -1, -1}, IoConfigRecord{2, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1}},
         KVAPI_E_INVALID_PORT},
        {{IoConfigRecord{1, IOCONFIG_IODIR, 22, -1, -1, -1}}, KVAPI_E_NOT_SUPPORTED},
        {{IoConfigRecord{1, IOCONFIG_IOSTD, 1, -1, -1, -1}}, KVAPI_E_NOT_SUPPORTED},
    };
    for (const IoCase& c : io)
        EXPECT_EQ(adv.SetIoConfig(c.records), c.want);

    // One data callback at a time; a cleared registration frees the slot.
    EXPECT_EQ(adv.RegisterTimedDataCallback(&NoTimedData, this), KVAPI_OK);
    EXPECT_EQ(adv.RegisterDataCallback(&NoData, this), KVAPI_E_IN_USE);
    EXPECT_EQ(adv.RegisterTimedDataCallback(nullptr, nullptr), KVAPI_OK);
    EXPECT_EQ(adv.RegisterDataCallback(&NoData, this), KVAPI_OK);

    std::vector<KvStatistic> stats;
    ASSERT_EQ(adv.GetSupportedStatistics(stats), KVAPI_OK);
    // size() is unsigned: with fewer than two entries the index size() - 2 below would wrap
    // around.
    ASSERT_GE(stats.size(), 2u);
    EXPECT_EQ(stats[stats.size() - 2].m_StatisticId, 5);
    EXPECT_EQ(stats.back().m_StatisticId, 7);
}

TEST_F(SdrAdvDemodTest, WithoutExclusiveAccessNothingNeedsTheDemodulator)
{
    Bb2AdvSdrRx adv;
    ASSERT_EQ(adv.Attach(m_device.get(), 1, false), KVAPI_OK);
    EXPECT_EQ(adv.SoftDemod(), nullptr);
    int a = 0, b = 0;
    const KvDemodPars pars = SdrIqPars();
    const std::function<KVAPI_RESULT()> ops[] = {
        [&] { return adv.SetTunerFrequency(600000000, -1); },
        [&] { return adv.SetDemodPars(pars); },
        [&] { return adv.Tune(600000000, pars); },
        [&] { return adv.SetRxControl(1); },
        [&] { return adv.GetFlags(a, b); },
        [&] { return adv.RegisterDataCallback(&NoData, nullptr); },
        [&] { return adv.OpenStream(KvStreamSelPars{}); },
        [&] { return adv.LedControl(1); },
    };
    for (const auto& op : ops)
        EXPECT_EQ(op(), KVAPI_E_EXCL_ACCESS_REQD);
    int64_t hz = 0;
    EXPECT_EQ(adv.GetTunerFrequency(hz, -1), KVAPI_OK);
}

TEST_F(SdrAdvDemodTest, RemovalAndPowerEventsOfTheDeviceAreAnswered)
{
    Bb2AdvSdrRx adv;
    ASSERT_EQ(adv.Attach(m_device.get(), 1, true), KVAPI_OK);
    const int64_t serial = m_node.Config().m_serial;
    KvEventWatcher* device = KvEventWatcherRegistry::Instance().FindWatcher(serial, KV_EVENTS_DEVICE);
    ASSERT_NE(device, nullptr);
    // Dispatches straight into a watcher, so the effect can be checked on the next line. The
    // serial passed as from is what lets the receiver tell its own device from another.
    auto send = [](KvEventWatcher& w, uint32_t event, int64_t from, int value) {
        KvEventArgs args;
        args.m_Serial = from;
        args.m_Value1 = value;
        w.Dispatch(event, args);
    };
    send(*device, 4, serial + 1, 2);  // another device's
    EXPECT_EQ(adv.CheckNotRemoved(), KVAPI_OK);
    send(*device, 4, serial, 2);
    EXPECT_EQ(adv.CheckNotRemoved(), KVAPI_E_EVENT_POWER);
    // Value 3 leaves the power error standing; it takes value 1 to clear it.
    send(*device, 4, serial, 3);
    EXPECT_EQ(adv.CheckNotRemoved(), KVAPI_E_EVENT_POWER);
    send(*device, 4, serial, 1);
    EXPECT_EQ(adv.CheckNotRemoved(), KVAPI_OK);
    send(KvEventWatcherRegistry::Instance().GlobalWatcher(), 2, serial, 0);
    EXPECT_EQ(adv.CheckNotRemoved(), KVAPI_E_EVENT_REMOVAL);
}

TEST_F(SdrAdvDemodTest, DvbtSignalReachesTheTimedDataCallback)
{
#ifdef KV_SDR_SIGNAL_SLOW
    GTEST_SKIP() << "a whole DVB-T signal is too slow under the sanitizers";
#endif
    constexpr uint32_t kPackets = 3000;
    const std::vector<uint8_t> samples = SdrDvbtSignal(kPackets);
    ASSERT_FALSE(samples.empty());
    m_fw->SetSource(SdrPlay(samples));

    Bb2AdvSdrRx adv;
    ASSERT_EQ(adv.Attach(m_device.get(), 1, true), KVAPI_OK);
    AdvSdrSink sink;
    sink.adv = &adv;
    ASSERT_EQ(adv.RegisterTimedDataCallback(&AdvSdrSink::Timed, &sink), KVAPI_OK);
    ASSERT_EQ(adv.Tune(474000000, SdrDvbtPars()), KVAPI_OK);
    // The stream is opened before reception starts, and type 15 is what the deliveries must carry
    // in m_StreamType at the end.
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 15;
    ASSERT_EQ(adv.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(adv.SetRxControl(1), KVAPI_OK);
    m_fw->RunThread();

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    size_t seen = 0;
    int quiet = 0;
    // Ends at 3000 * 188 = 564000 bytes, at the deadline, or after 100 polls of 20 ms without
    // growth, about two seconds. quiet stays 0 until the first byte arrives, so the time to lock
    // on does not count as quiet.
    while (sink.Size() < size_t(kPackets) * 188 && std::chrono::steady_clock::now() < end && quiet < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = sink.Size();
        quiet = now == seen && now > 0 ? quiet + 1 : 0;
        seen = now;
    }
    int bitRate = 0;
    // Asked while reception is still on, for comparison with the last rate the callback reported.
    EXPECT_EQ(adv.GetTsRateBps(1, bitRate), KVAPI_OK);
    EXPECT_EQ(adv.SetRxControl(0), KVAPI_OK);
    m_fw->StopThread();

    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_GE(SdrLongestRun(sink.bytes), 1500u);
    ASSERT_FALSE(sink.types.empty());
    EXPECT_TRUE(std::all_of(sink.types.begin(), sink.types.end(), [](int t) { return t == 15; }));
    ASSERT_GE(sink.stamps.size(), 2u);
    // is_sorted accepts equal neighbours, so two deliveries may share a stamp; a step backwards
    // fails.
    EXPECT_TRUE(std::is_sorted(sink.stamps.begin(), sink.stamps.end()));
    // An entry here proves that the registration made from inside the first delivery took effect.
    ASSERT_FALSE(sink.rates.empty());
    EXPECT_EQ(sink.rates.back(), bitRate);
}
