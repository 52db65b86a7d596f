// A DVB-T signal from the library modulator, supplied as application samples, through the
// advanced demodulator: its callbacks get the modulator's transport stream back, stamped
// with the signal time in 54 MHz units.
#include "Demod/AdvDemod.h"
#include "KvAdvDemod.h"
#include "KvDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "SoftDemodPlayback.h"
#include "support/DvbtTestUtil.h"

using namespace Kvapi;

namespace {

// Collects what the callbacks deliver. Timed appends one entry each to stamps, lengths and types
// under a single lock, so equal indexes belong to the same call. The mutex lets the test thread
// poll Size while data arrives.
struct AdvSink
{
    std::mutex m;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> stamps;
    std::vector<int> lengths;
    std::vector<int> types;
    std::vector<int> rates;
    size_t Size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
    static void Timed(void* user, const KvStreamSelPars& stream, const uint8_t* data, int length,
                      uint64_t time54MHz)
    {
        // The callbacks are static, so the sink travels as the user pointer given at registration
        // and must outlive its use there.
        auto* s = static_cast<AdvSink*>(user);
        std::lock_guard<std::mutex> l(s->m);
        s->bytes.insert(s->bytes.end(), data, data + length);
        s->stamps.push_back(time54MHz);
        s->lengths.push_back(length);
        s->types.push_back(stream.m_StreamType);
    }
    static void Rate(void* user, const KvStreamSelPars& stream, int bitRate)
    {
        auto* s = static_cast<AdvSink*>(user);
        std::lock_guard<std::mutex> l(s->m);
        // Rates of other stream types are ignored; 15 is the type the test opens.
        if (stream.m_StreamType == 15)
            s->rates.push_back(bitRate);
    }
};

// Returns the length of the longest unbroken series of correct packets. Each packet is compared
// with one rebuilt from the index it carries, and the index must follow the previous one. Packets
// 5, 6, 7, a damaged one and then 9 give runs 1, 2, 3, 0, 1, so the result is 3. A trailing
// partial packet is ignored.
uint32_t AdvLongestRun(const std::vector<uint8_t>& bytes)
{
    uint32_t best = 0, run = 0, last = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const uint8_t* p = &bytes[at];
        const uint32_t i = dvbt_test::IndexOf(p);
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        run = exact && run > 0 && i == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = i;
        best = std::max(best, run);
    }
    return best;
}

// The device that stands for no hardware.
class AdvNoDevice : public KvDevice
{
public:
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* d) override
    {
        *d = DeviceDescriptor{};
        // The serial is the one field filled in; the others stay value-initialised.
        d->m_Serial = int64_t(0xFFFFFFFF13579BDFull);
        return KVAPI_OK;
    }
};

} // namespace

TEST(AdvDemodLoopbackTest, DvbtSamplesComeBackAsTheModulatorsStreamWithTimeStamps)
{
    Playback play;
    {
        dvbt_mod_params mp = dvbt_test::ModParams2k();
        mp.h.output_format = 1;
        mp.h.level = 3000.0f;
        mp.h.multi_output = 1;
        // The modulator hands its output to PlaybackAppend with this pointer, which collects the
        // whole signal in memory before the demodulator starts.
        mp.h.opaque = &play.samples;
        mp.h.write_cb = PlaybackAppend;
        frac64 rate{};
        ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbt_modulator, &rate, &mp), 0);
        play.sampleRate = double(rate.num) / double(rate.den);
        sigmd_mod_handle* mod = sigmd_mod_open(&dvbt_modulator, &mp);
        ASSERT_NE(mod, nullptr);
        // 47 rounds of 64 packets, so indexes 0 to 3007 are sent.
        for (uint32_t first = 0; first < 3000; first += 64) {
            const auto ts = dvbt_test::IndexedStream(first, 64);
            sigmd_mod_write(mod, 0, ts.data(), int(ts.size()));
        }
        sigmd_mod_close(mod);
    }
    // The 8 MHz rate the demodulator is set to is the modulator's.
    ASSERT_NEAR(play.sampleRate, 64e6 / 7, 1e-3);

    AdvSink sink;
    PlaybackSource src{&play.samples};
    // go stays false until callbacks, parameters and stream are set up and receiving is switched
    // on.
    src.go = false;
    AdvDemod adv(AdvDemod::SampleSourceTag{});
    KvCaps caps = KvCaps::FromIndex(CAP_RX_DVBT);
    caps.OrAssign(KvCaps::FromIndex(CAP_RX_ADV));
    ASSERT_EQ(adv.AttachSampleSource(&PlaybackSource::Cb, caps, &src), KVAPI_OK);
    ASSERT_EQ(adv.RegisterTimedDataCallback(&AdvSink::Timed, &sink), KVAPI_OK);
    ASSERT_EQ(adv.RegisterTsRateCallback(&AdvSink::Rate, &sink), KVAPI_OK);
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(9), KVAPI_OK);
    *pars.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    ASSERT_EQ(adv.SetDemodPars(&pars), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    // Must match the type that AdvSink::Rate filters on and that the checks below expect.
    sel.m_StreamType = 15;
    ASSERT_EQ(adv.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(adv.SetRxControl(1), KVAPI_OK);
    src.go = true;

    // Counts whole chunks; a partial one at the end is left out, or the wait below might never be
    // met. Samples take four bytes each, hence the division by 4 there.
    const uint64_t chunks = play.samples.size() / SoftDemodulation::kChunk;
    // One deadline covers both waiting loops, so a stalled demodulator ends in failed checks and
    // not in a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (adv.SoftDemod()->NumSamples() < chunks * (SoftDemodulation::kChunk / 4) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t seen = 0;
    // Taking in the samples does not mean that the output is complete, so this waits until half a
    // second passes without new bytes.
    do {
        seen = sink.Size();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (sink.Size() != seen && std::chrono::steady_clock::now() < end);
    int bitRate = 0;
    // Queried while receiving is still on, to be compared with the last rate the callback
    // reported.
    EXPECT_EQ(adv.GetTsRateBps(1, &bitRate), KVAPI_OK);
    ASSERT_EQ(adv.SetRxControl(0), KVAPI_OK);

    std::lock_guard<std::mutex> l(sink.m);
    // About half of the 3008 packets must come back in one piece, which leaves room for losses
    // while the receiver locks on.
    EXPECT_GE(AdvLongestRun(sink.bytes), 1500u);
    ASSERT_FALSE(sink.types.empty());
    EXPECT_TRUE(std::all_of(sink.types.begin(), sink.types.end(), [](int t) { return t == 15; }));
    ASSERT_FALSE(sink.rates.empty());
    EXPECT_EQ(sink.rates.back(), bitRate);
    // Once the stream runs, the stamps advance by the time the stream's bytes take.
    ASSERT_GE(sink.stamps.size(), 20u);
    // With at least 20 stamps k is 10 or more, so start-up is past and k + 1 stays in range.
    const size_t k = sink.stamps.size() - 10;
    const double bytesPerTick = double(bitRate) / 8 / 54e6;
    const double step = double(sink.stamps[k + 1] - sink.stamps[k]);
    // The step is compared with the length of the later block. At 24 Mbit/s, for example, 188
    // bytes take 3384 ticks. The tolerance of 54 ticks is one microsecond.
    EXPECT_NEAR(step, sink.lengths[k + 1] / bytesPerTick, 54.0);
}

TEST(AdvDemodLoopbackTest, PublicObjectOnThePlaceholderDeviceHasNoHardware)
{
    std::vector<uint8_t> none;
    PlaybackSource src{&none};
    AdvNoDevice placeholder;
    KvAdvDemod adv;
    KvDevice detached;
    // A plain KvDevice that was never attached is refused, while the placeholder is accepted on
    // the strength of its GetDescriptor override. The failed attempt must not count as attached,
    // or the next call would fail.
    EXPECT_EQ(adv.AttachSampleSource(detached, &PlaybackSource::Cb, &src), KVAPI_E_DEVICE);
    ASSERT_EQ(adv.AttachSampleSource(placeholder, &PlaybackSource::Cb, &src), KVAPI_OK);
    EXPECT_EQ(adv.AttachSampleSource(placeholder, &PlaybackSource::Cb, &src), KVAPI_E_ATTACHED);
    HwFunctionDescriptor d{};
    ASSERT_EQ(adv.GetDescriptor(d), KVAPI_OK);
    // The placeholder's descriptor leaves its fields empty, so port and capabilities have to come
    // from the demodulator object.
    EXPECT_EQ(d.m_Port, 1);
    EXPECT_TRUE(d.m_Caps.Has(CAP_RX_ADV));
    EXPECT_TRUE(d.m_Caps.Has(CAP_RX_DVBT2));
    // No tuner, LED or IO configuration without hardware; and the fixed set has no DVB-T.
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(9), KVAPI_OK);
    *pars.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    EXPECT_EQ(adv.Tune(474000000, pars), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(adv.LedControl(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(adv.SetAntPower(1), KVAPI_E_NOT_SUPPORTED);
    int v = 0;
    EXPECT_EQ(adv.GetIoConfig(IOCONFIG_IODIR, v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(adv.SetDemodPars(pars), KVAPI_E_NOT_SUPPORTED);
    // Neither the guard nor exclusive access applies.
    int control = -1;
    EXPECT_EQ(adv.GetRxControl(control), KVAPI_OK);
    EXPECT_EQ(adv.Detach(0), KVAPI_OK);
    // The same call succeeded just before Detach, so the new result shows that the detach took
    // effect.
    EXPECT_EQ(adv.GetRxControl(control), KVAPI_E_NOT_ATTACHED);
}
