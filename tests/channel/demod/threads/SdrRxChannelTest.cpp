// The SDR receive channel on a simulated new-generation receiver port, with the in-process
// demodulation service programming the tuner: attach state, the deferred configuration,
// the switch between the raw I/Q and the demodulating path, reads that wait and end, and
// a DVB-T signal from the library's modulator coming out of the public input channel.
#include "Demod/Bb2SdrRxChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "SdrPortFixture.h"
#include "Demod/BasicSwDemod.h"
#include "Demod/SdrRxPaths.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "KvDevice.h"
#include "KvChannelInt.h"
#include "KvInpChannel.h"
#include "bb2/Bb2DeviceFixture.h"
#include "dvbt/dvbt_mod.h"
#include "mod/sigmd_mod.h"
#include "sim/SimSdrRxFirmware.h"
#include "support/DvbtTestUtil.h"

using namespace Kvapi;

namespace {

using namespace SdrTest;
using SdrRxChannelTest = SdrPortTest;

} // namespace

// The order of the steps matters: an injected service result stays in force until it is set back
// to 0, and the frequency kept in one step is what a later configuration tunes to.
TEST_F(SdrRxChannelTest, AttachesOnceAndDefersTheConfiguration)
{
    Bb2SdrRxChannel ch;
    ASSERT_EQ(ch.Attach(m_device.get(), 1, true), KVAPI_OK);
    EXPECT_EQ(ch.Attach(m_device.get(), 1, true), KVAPI_E_INIT_ERROR);
    EXPECT_EQ(ch.ProbePort(m_device.get(), 1), KVAPI_E_INIT_ERROR);
    // A path is there before any parameters are set, and it is the direct one; the demodulating
    // path comes with the parameters of a demodulated standard.
    ASSERT_NE(ch.RxPath(), nullptr);
    EXPECT_TRUE(ch.RxPath()->IsDirect());
    EXPECT_EQ(m_service.State().tunerHz, 500000000);

    // Nothing configured yet: reception cannot start, stopping needs no path.
    EXPECT_EQ(ch.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(ch.SetRxControl(1), KVAPI_E_NOT_INITIALIZED);
    uint8_t buf[16];
    EXPECT_EQ(ch.Read(buf, 16), KVAPI_E_IDLE);
    // Starts at -1, so a 0 afterwards was written by the call.
    int load = -1;
    EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);

    // A frequency outside the RF trait never reaches the service.
    const int before = Requests(kConfigureTuner);
    EXPECT_EQ(ch.SetTunerFrequency(1500000000), KVAPI_E_INVALID_FREQ);
    EXPECT_EQ(Requests(kConfigureTuner), before);

    // A plan the traits refuse is answered at once; a failed tuner configuration is kept
    // and answered at the start of reception.
    KvDemodPars wide = SdrIqPars(kSdrIqRate, 5000000);
    EXPECT_EQ(ch.SetDemodControl(&wide), KVAPI_E_INVALID_BANDWIDTH);
    m_service.SetResult(kConfigureTuner, int32_t(KVAPI_E_DEV_DRIVER));
    KvDemodPars iq = SdrIqPars();
    EXPECT_EQ(ch.SetDemodControl(&iq), KVAPI_OK);
    // The kept failure is answered by the start and by GetStatus, although SetDemodControl itself
    // answered OK.
    EXPECT_EQ(ch.SetRxControl(1), KVAPI_E_DEV_DRIVER);
    int s[6];
    EXPECT_EQ(ch.GetStatus(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]), KVAPI_E_DEV_DRIVER);
    // While idle a failed retune keeps the frequency and the failure.
    EXPECT_EQ(ch.SetTunerFrequency(700000000), KVAPI_OK);
    EXPECT_EQ(ch.ConfigStatus(), KVAPI_E_DEV_DRIVER);
    m_service.SetResult(kConfigureTuner, 0);
    KvDemodPars good = SdrIqPars();
    // The first configuration to succeed since the injected failure. It uses 700 MHz, the
    // frequency stored by the failed retune above.
    EXPECT_EQ(ch.SetDemodControl(&good), KVAPI_OK);
    EXPECT_EQ(ch.ConfigStatus(), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, 700000000);
    // With a valid configuration in place an idle retune goes to the service at once; no further
    // SetDemodControl is needed for 600 MHz to arrive.
    EXPECT_EQ(ch.SetTunerFrequency(600000000), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, 600000000);
    EXPECT_EQ(ch.SetRxControl(1), KVAPI_OK);
    ASSERT_EQ(ch.GetStatus(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(s, s + 6), (std::vector<int>{2, -1, 1, -1, 1, -1}));
    EXPECT_EQ(ch.SetDemodControl(&good), KVAPI_E_NOT_IDLE);
    // While receiving a failed retune is answered and the frequency stays.
    m_service.SetResult(kConfigureTuner, int32_t(KVAPI_E_DEV_DRIVER));
    EXPECT_EQ(ch.SetTunerFrequency(800000000), KVAPI_E_DEV_DRIVER);
    m_service.SetResult(kConfigureTuner, 0);
    EXPECT_EQ(ch.SetRxControl(0), KVAPI_OK);
    // The next configuration tunes to the frequency kept.
    EXPECT_EQ(ch.SetDemodControl(&good), KVAPI_OK);
    // 800 MHz was refused during reception, so 600 MHz is still the frequency kept.
    EXPECT_EQ(m_service.State().tunerHz, 600000000);

    // IO records of another port are refused before anything is written.
    EXPECT_EQ(ch.SetIoConfig({IoConfigRecord{2, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1}}),
              KVAPI_E_INVALID_PORT);
    EXPECT_EQ(ch.SetIoConfig({IoConfigRecord{1, IOCONFIG_IODIR, 22, -1, -1, -1}}), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(SdrRxChannelTest, WithoutExclusiveAccessOnlyTheServiceAnswers)
{
    Bb2SdrRxChannel ch;
    ASSERT_EQ(ch.Attach(m_device.get(), 1, false), KVAPI_OK);
    EXPECT_EQ(ch.RxPath(), nullptr);
    int v = 0;
    int64_t hz = 0;
    uint8_t buf[4];
    KvDemodPars pars = SdrIqPars();
    const std::function<KVAPI_RESULT()> excl[] = {
        [&] { return ch.SetRxControl(1); }, [&] { return ch.GetFifoLoad(&v); },
        [&] { return ch.Read(buf, 4); },    [&] { return ch.SetDemodControl(&pars); },
        [&] { return ch.ClearFifo(); },     [&] { return ch.SetTunerFrequency(600000000); },
        [&] { return ch.LedControl(1); },   [&] { return ch.SetRxMode(17); },
    };
    for (const auto& op : excl)
        EXPECT_EQ(op(), KVAPI_E_EXCL_ACCESS_REQD);
    EXPECT_EQ(ch.GetTunerFrequency(&hz), KVAPI_OK);
    EXPECT_EQ(hz, m_service.State().tunerHz);

    KvStatistic stats[3];
    // count goes in as the capacity of the array and comes back as the number filled in: 3 in, 2
    // out.
    int count = 3;
    ASSERT_EQ(ch.GetSupportedStatistics(&count, stats), KVAPI_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(stats[0].m_StatisticId, 5);
    EXPECT_EQ(stats[1].m_StatisticId, 7);
    count = 1;
    // A capacity of 1 is refused and count keeps its value; the size needed is not reported
    // through it.
    EXPECT_EQ(ch.GetSupportedStatistics(&count, stats), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 1);
}

TEST_F(SdrRxChannelTest, PathFollowsTheParametersAndGetsTheStoredSettings)
{
    Bb2SdrRxChannel ch;
    ASSERT_EQ(ch.Attach(m_device.get(), 1, true), KVAPI_OK);
    // Both settings are made while the direct path is in place, so the channel has to keep them
    // for the demodulating path that comes later.
    ASSERT_EQ(ch.SetSpectralInversion(1), KVAPI_OK);
    ASSERT_EQ(ch.SetRxMode(19), KVAPI_OK);

    KvDemodPars dvbt = SdrDvbtPars();
    ASSERT_EQ(ch.SetDemodControl(&dvbt), KVAPI_OK);
    // The cast yields null for a path of another kind, so a non-null result proves the switch away
    // from the direct one.
    auto* sdr = dynamic_cast<SdrRx*>(ch.RxPath());
    ASSERT_NE(sdr, nullptr);
    EXPECT_EQ(ch.ConfigStatus(), KVAPI_OK);
    // The new path got the channel's inversion and rx mode.
    bool inverted = false;
    ASSERT_EQ(sdr->SwDemod().SoftDemod().GetSpectralInversion(inverted), KVAPI_OK);
    EXPECT_TRUE(inverted);
    EXPECT_EQ(sdr->SwDemod().GetRxMode(), 19);
    KvDemodPars back;
    ASSERT_EQ(ch.GetDemodControl(&back), KVAPI_OK);
    EXPECT_EQ(back.GetModType(), 9);

    KvDemodPars dvbt2;
    ASSERT_EQ(dvbt2.SetModType(11), KVAPI_OK);
    dvbt2.GetDvbT2Pars()->m_Bandwidth = 4;
    ASSERT_EQ(ch.SetDemodControl(&dvbt2), KVAPI_OK);
    // Going from DVB-T to DVB-T2 keeps the same path object: the new parameters are applied to the
    // path already there.
    EXPECT_EQ(ch.RxPath(), sdr);

    KvDemodPars iq = SdrIqPars();
    ASSERT_EQ(ch.SetDemodControl(&iq), KVAPI_OK);
    // The path is fetched again, since sdr names the path from before the switch and is not to be
    // used from here on.
    ASSERT_NE(ch.RxPath(), nullptr);
    EXPECT_TRUE(ch.RxPath()->IsDirect());
    EXPECT_EQ(ch.ConfigStatus(), KVAPI_OK);
    // The direct path got the inversion too.
    EXPECT_EQ(m_fw->Field("IqInvert", "Control.Invert"), 1u);
}

TEST_F(SdrRxChannelTest, RawSamplesComeBackByteExactInChunks)
{
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    KvInpChannel ch;
    ASSERT_EQ(ch.Attach(&kv, 1, true), KVAPI_OK);
    KvDemodPars iq = SdrIqPars();
    ASSERT_EQ(ch.SetDemodControl(&iq), KVAPI_OK);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    // A fresh SdrPairs yields the same sequence again; the replay below relies on that to know
    // what was sent.
    m_fw->SetSource(SdrPairs{});
    m_fw->RunThread();
    // More than is buffered: read in whole chunks as they arrive.
    const int bytes = 2 * Bb2SdrRxChannel::kReadChunk + 100000;
    std::vector<uint8_t> got(static_cast<size_t>(bytes));
    const KVAPI_RESULT r = ch.Read(got.data(), bytes);
    // The firmware thread is stopped before the result is asserted, so a failing read does not
    // leave it running when ASSERT returns early.
    m_fw->StopThread();
    ASSERT_EQ(r, KVAPI_OK);
    EXPECT_EQ(ch.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    SdrPairs replay;
    for (int at = 0; at < bytes; at += 4) {
        const auto [i, q] = replay();
        int16_t pair[2];
        std::memcpy(pair, &got[size_t(at)], 4);
        ASSERT_EQ(pair[0], i) << "pair " << at / 4;
        ASSERT_EQ(pair[1], q) << "pair " << at / 4;
    }
}

// The internal extension reaches the receiver, which has no registers or loop-back: its
// answer, not that of a detached channel.
TEST_F(SdrRxChannelTest, TheInternalExtensionAnswersWithTheReceiversRefusals)
{
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    KvInpChannelInt ch;
    uint32_t value = 0;
    EXPECT_EQ(ch.ReadRegister(0x40, value), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(ch.Attach(&kv, 1, true), KVAPI_OK);
    ASSERT_TRUE(ch.IsNewGeneration());
    const uint8_t data[4] = {};
    EXPECT_EQ(ch.ReadRegister(0x40, value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.ReadRegisterField(0x40, 0xF0, 4, value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.WriteRegister(0x40, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.WriteRegisterField(0x40, 0xF0, 4, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetLoopBackMode(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.WriteLoopBackData(data, 4), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);
    // After the detach the answer is that of the first call again, so the refusals in between came
    // from the attached receiver.
    EXPECT_EQ(ch.ReadRegister(0x40, value), KVAPI_E_NOT_ATTACHED);
}

TEST_F(SdrRxChannelTest, AWaitingReadEndsOnRemovalAndOnDetach)
{
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    // Removal comes first: the second pass attaches a new channel to the same kv and receives with
    // it, which shows that the removal error stays with the channel that saw it.
    for (const bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "removal" : "detach");
        KvInpChannel ch;
        ASSERT_EQ(ch.Attach(&kv, 1, true), KVAPI_OK);
        KvDemodPars iq = SdrIqPars();
        ASSERT_EQ(ch.SetDemodControl(&iq), KVAPI_OK);
        ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
        // buf and ch are declared before reader, and the destructor of a future from std::async
        // waits for its task, so the read cannot outlive what it uses.
        std::vector<uint8_t> buf(4096);
        // No firmware thread: the read waits for samples that never come.
        auto reader = std::async(std::launch::async, [&] { return ch.Read(buf.data(), int(buf.size())); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (removal) {
            KvEventArgs args;
            args.m_Serial = m_node.Config().m_serial;
            KvEventWatcherRegistry::Instance().GlobalWatcher().Dispatch(2, args);
            // The bounded wait makes a read that does not wake up fail here, where reader.get()
            // would block.
            ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(reader.get(), KVAPI_E_EVENT_REMOVAL);
            int load = 0;
            EXPECT_EQ(ch.GetFifoLoad(load), KVAPI_E_EVENT_REMOVAL);
            EXPECT_EQ(ch.Detach(0), KVAPI_OK);
        } else {
            // Detach is called while the read is still waiting in the other thread, and the read
            // ends with a different code than after a removal.
            EXPECT_EQ(ch.Detach(0), KVAPI_OK);
            ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(reader.get(), KVAPI_E_CANCELLED);
        }
    }
}

TEST_F(SdrRxChannelTest, DvbtSignalComesOutOfTheInputChannelAsTheModulatorsStream)
{
#ifdef KV_SDR_SIGNAL_SLOW
    GTEST_SKIP() << "a whole DVB-T signal is too slow under the sanitizers";
#endif
    constexpr uint32_t kPackets = 3000;
    const std::vector<uint8_t> samples = SdrDvbtSignal(kPackets);
    ASSERT_FALSE(samples.empty());
    m_fw->SetSource(SdrPlay(samples));

    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    KvInpChannel ch;
    ASSERT_EQ(ch.Attach(&kv, 1, true), KVAPI_OK);
    KvDemodPars dvbt = SdrDvbtPars();
    ASSERT_EQ(ch.SetDemodControl(&dvbt), KVAPI_OK);
    ASSERT_EQ(ch.SetTunerFrequency(474000000, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    m_fw->RunThread();

    std::vector<uint8_t> ts;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // 64 whole packets, 12032 bytes. 3000 packets make 46 such reads with 56 packets left over, so
    // even a complete signal ends the loop through the idle count and not through the size test.
    std::vector<uint8_t> buf(188 * 64);
    size_t idle = 0;
    while (ts.size() < size_t(kPackets) * 188 && std::chrono::steady_clock::now() < end && idle < 100) {
        int load = 0;
        ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
        // Read is called once a full buffer is there, so it has no need to wait and the deadline
        // of the loop stays in force.
        if (load < int(buf.size())) {
            // Before the first data idle stays 0, so the receiver has until the deadline to lock
            // on; afterwards 100 polls of 20 ms, about two seconds, end the loop.
            idle = ts.empty() ? 0 : idle + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        idle = 0;
        ASSERT_EQ(ch.Read(buf.data(), int(buf.size())), KVAPI_OK);
        ts.insert(ts.end(), buf.begin(), buf.end());
    }
    int bitRate = 0;
    EXPECT_EQ(ch.GetTsRateBps(bitRate), KVAPI_OK);
    m_fw->StopThread();
    EXPECT_EQ(ch.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    EXPECT_GE(SdrLongestRun(ts), 1500u);
    EXPECT_GT(bitRate, 0);
}
