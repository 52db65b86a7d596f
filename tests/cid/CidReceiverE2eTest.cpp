// The carrier-ID receiver end to end in external mode: generated transmitters through the
// application callback, found by one acquisition pass at each input rate, and frames decoded
// by demodulators at 1,792,000 samples per second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "CidAir.h"
#include "KvCidReceiver.h"
#include "KvDevice.h"
#include "channel/demod/SdrPortFixture.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

namespace Kvapi {
namespace {

using namespace std::chrono_literals;
using cidtest::Air;
using cidtest::Transmitter;

constexpr double kGenShiftHz = 220.0;  // the generator's own offset of the carrier-ID signal
constexpr int64_t kSerial = 2178000104;

// A device whose one port vouches for the carrier-ID capability.
class CidDevice
{
public:
    CidDevice()
    {
        KvSim::SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.AddFlagTrait(1, "RX_DVBCID");
        KvSim::SimBb2DeviceConfig config;
        config.m_serial = kSerial;
        KvSim::SimBb2Device::AddTo(m_Host, 1, config).SetDescription(desc);
    }
    KVAPI_RESULT Attach() { return m_Device.AttachToSerial(kSerial); }
    KvDevice& Device() { return m_Device; }

private:
    KvSim::SimHost m_Host;
    KvDevice m_Device;
};

// Plays the air through the callback, at most budget pairs ahead (then it delivers 0).
class Source
{
public:
    Source(int rate, std::vector<Transmitter> txs, double noise) : m_Air(rate, std::move(txs), noise) {}
    KvCidSampleCallback Callback()
    {
        return [this](uint8_t* buffer, int size, int& delivered) {
            std::lock_guard<std::mutex> guard(m_Lock);
            const int pairs = std::min<int64_t>(size / 4, m_Budget - m_Delivered);
            delivered = 0;
            if (pairs <= 0)
                return;
            // Pieces split at the mute window's edges, so it covers exactly its pairs.
            auto* out = reinterpret_cast<int16_t*>(buffer);
            const int64_t last = m_Delivered + pairs;
            while (m_Delivered < last) {
                int64_t end = last;
                for (const int64_t edge : {m_MuteFrom, m_MuteTo})
                    if (m_Delivered < edge && edge < end)
                        end = edge;
                m_Air.Mute(m_MuteTx, m_Delivered >= m_MuteFrom && m_Delivered < m_MuteTo);
                m_Air.Fill(out, int(end - m_Delivered));
                out += 2 * (end - m_Delivered);
                m_Delivered = end;
            }
            delivered = 4 * pairs;
        };
    }
    void AddBudget(int64_t pairs)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Budget += pairs;
    }
    int64_t Delivered()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Delivered;
    }
    /// Silences one transmitter for the pairs from..to-1 of the signal, wherever the
    /// receiver's processing stands when they are delivered.
    void MuteWindow(size_t tx, int64_t from, int64_t to)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_MuteTx = tx;
        m_MuteFrom = from;
        m_MuteTo = to;
    }
    bool Ok() const { return m_Air.Ok(); }
    bool AddDvbs2Carrier(float rms)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Air.AddDvbs2Carrier(rms);
    }

private:
    std::mutex m_Lock;
    Air m_Air;
    int64_t m_Budget = 0;
    int64_t m_Delivered = 0;
    size_t m_MuteTx = 0;
    int64_t m_MuteFrom = 0;
    int64_t m_MuteTo = 0;
};

std::vector<std::shared_ptr<KvCidEvent>> Drain(KvCidEventQueue& q)
{
    std::vector<std::shared_ptr<KvCidEvent>> out;
    while (!q.Empty()) {
        out.push_back(q.Front());
        q.Pop();
    }
    return out;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int64_t PairsFor(int rate, double seconds)
{
    return int64_t(rate * seconds);
}

class CidPassAtRate : public ::testing::TestWithParam<int>
{
};

TEST_P(CidPassAtRate, FindsEachTransmitterOnce)
{
    const std::vector<Transmitter> txs = {
        {-61000.0, 1.3f, 3000, 0x11111111u},
        {15000.0, 2.0f, 11000, 0x22222222u},
        {83000.0, 1.6f, 23000, 0x33333333u},
    };
    const int rate = GetParam();
    CidDevice dev;
    ASSERT_EQ(dev.Attach(), KVAPI_OK);
    Source src(rate, txs, 0.01);
    ASSERT_TRUE(src.Ok());
    src.AddBudget(PairsFor(rate, 1.0));  // the pass needs 0.92 s of signal
    KvCidReceiver rx;
    ASSERT_EQ(rx.Attach(&dev.Device(), src.Callback(), rate), KVAPI_OK);
    ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);
    int percent = 0;
    std::vector<std::shared_ptr<KvCidEvent>> events;
    ASSERT_TRUE(WaitFor([&] {
        rx.GetAcquisitionProgress(percent);
        for (const auto& e : Drain(*rx.Events()))
            events.push_back(e);
        return std::any_of(events.begin(), events.end(), [](const auto& e) {
            return e->m_Type == KvCidEvent::AcqStateUpdate &&
                   static_cast<const KvCidAcqStateUpdate&>(*e).m_State == 2;
        });
    }, 240s));
    EXPECT_EQ(percent, 100);

    std::map<int, double> found;  // id -> frequency of its first report
    for (const auto& e : events)
        if (e->m_Type == KvCidEvent::AcqNewSignal) {
            const auto& n = static_cast<const KvCidAcqNewSignal&>(*e);
            found.emplace(n.m_SignalId, n.m_Frequency);
            EXPECT_EQ(n.m_Reserved, 0u);
        }
    std::vector<int> ids;
    ASSERT_EQ(rx.GetSignals(ids), KVAPI_OK);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(found.size(), txs.size());
    for (const Transmitter& t : txs) {
        const double want = t.m_OffsetHz + kGenShiftHz;
        const auto hit = std::count_if(found.begin(), found.end(),
                                       [&](const auto& f) { return std::fabs(f.second - want) < 55.0; });
        EXPECT_EQ(hit, 1) << "transmitter at " << want << " Hz";
    }
    EXPECT_EQ(rx.StopAcquisition(), KVAPI_OK);
    EXPECT_EQ(rx.Detach(), KVAPI_OK);
}

INSTANTIATE_TEST_SUITE_P(CidReceiverE2e, CidPassAtRate, ::testing::Values(1792000, 5000000, 25000000));

// Runs one pass over txs at 1,792,000 samples per second and leaves the receiver with
// its signals found and the acquisition stopped... after the demodulators have started.
struct FoundSignals
{
    CidDevice dev;
    Source src;
    KvCidReceiver rx;
    std::vector<std::shared_ptr<KvCidEvent>> events;

    FoundSignals(std::vector<Transmitter> txs, double noise) : src(1792000, std::move(txs), noise) {}

    void Pass()
    {
        ASSERT_EQ(dev.Attach(), KVAPI_OK);
        ASSERT_TRUE(src.Ok());
        src.AddBudget(PairsFor(1792000, 1.0));
        ASSERT_EQ(rx.Attach(&dev.Device(), src.Callback(), 1792000), KVAPI_OK);
        ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& e : Drain(*rx.Events()))
                events.push_back(e);
            return std::any_of(events.begin(), events.end(), [](const auto& e) {
                return e->m_Type == KvCidEvent::AcqStateUpdate &&
                       static_cast<const KvCidAcqStateUpdate&>(*e).m_State == 2;
            });
        }, 240s));
    }
    std::vector<std::shared_ptr<KvCidDemodNewFrame>> Frames(int id)
    {
        for (const auto& e : Drain(*rx.Events()))
            events.push_back(e);
        std::vector<std::shared_ptr<KvCidDemodNewFrame>> out;
        for (const auto& e : events)
            if (e->m_Type == KvCidEvent::DemodNewFrame &&
                static_cast<const KvCidDemodNewFrame&>(*e).m_SignalId == id)
                out.push_back(std::static_pointer_cast<KvCidDemodNewFrame>(e));
        return out;
    }
};

void ExpectMessage(const KvCidDemodNewFrame& f, uint32_t id0)
{
    const dvbs2_cid_params p = cidtest::CidParamsFor(id0);
    EXPECT_TRUE(f.m_Combined.m_Ok);
    const CidFrameFields& x = f.m_Combined.m_Fields;
    EXPECT_EQ(x.m_Field0A, p.id_word0);
    EXPECT_EQ(x.m_Field0B, p.id_word1);
    EXPECT_EQ(+x.m_Field1A, p.entries[0].type);
    EXPECT_EQ(uint32_t(x.m_Field2A), p.entries[0].value);
    EXPECT_EQ(uint32_t(x.m_Field1B), p.entries[1].type);
    EXPECT_EQ(uint32_t(x.m_Field2B), p.entries[1].value);
}

TEST(CidReceiverE2e, DemodulatorsDeliverTheGeneratedFrames)
{
    FoundSignals s({{-40000.0, 2.0f, 9000, 0x0BADCAFEu}}, 0.01);
    s.Pass();
    std::vector<int> ids;
    ASSERT_EQ(s.rx.GetSignals(ids), KVAPI_OK);
    ASSERT_EQ(ids, std::vector<int>{1});
    ASSERT_EQ(s.rx.StartDemod(1), KVAPI_OK);
    EXPECT_EQ(s.rx.StopAcquisition(), KVAPI_OK);
    s.src.AddBudget(PairsFor(1792000, 30.0));
    ASSERT_TRUE(WaitFor([&] { return s.Frames(1).size() >= 2; }, 300s));
    const auto frames = s.Frames(1);
    for (const auto& f : frames) {
        SCOPED_TRACE(f->m_HistoryLength);
        ExpectMessage(*f, 0x0BADCAFEu);
    }
    KvCidDemodStatus st;
    ASSERT_EQ(s.rx.GetDemodStatus(1, st), KVAPI_OK);
    EXPECT_EQ(st.m_State, 2);
    EXPECT_EQ(st.m_ChipRate, 224000);
    EXPECT_NEAR(st.m_Frequency, -40000.0 + kGenShiftHz, 5.0);
    bool available = false;
    KvCidSpectrum spectrum;
    ASSERT_EQ(s.rx.GetSpectrum(1, available, spectrum), KVAPI_OK);
    EXPECT_TRUE(available);
    EXPECT_EQ(spectrum.m_Values.size(), 512u);
    EXPECT_EQ(spectrum.m_Step, 3500.0f);
    EXPECT_EQ(s.rx.StopDemod(1), KVAPI_OK);
    EXPECT_EQ(s.rx.Detach(), KVAPI_OK);
}

// Under a DVB-S2 carrier filling the band, the carrier ID at levels below it and the air at
// several input scales: the transmitter is found once and nothing else is reported (the
// carrier's noise gave false signals at every level, and an eighth of the scale lost the
// transmitter, while lines were judged by their absolute size). At the generator's own
// level, 27.5 dB below, the line is about twice the floor of its spectrum, under the
// strongest of the 4096 noise bins in most spectra: one pass need not find it, but it
// reports nothing false either. Frames are decoded at 20 dB (all good, at both scales) and
// at 24 dB, where single frames fail and every frame marked good must carry the message.
// The demodulator holds lock and reads the same level at every scale, about 4 dB less for
// 4 dB less signal (with absolute correlation magnitudes an eighth of the scale lost lock
// and 2.5 times the scale read 8 dB too high).
TEST(CidReceiverE2e, UnderADvbs2CarrierAtEachLevelAndScale)
{
    struct Row
    {
        const char* name;
        double belowDb;  // carrier ID below the carrier
        float scale;     // of the whole air; 1 is a carrier of RMS 0.25 of full scale
        bool mustFind;
        bool frames;
        bool allGood;  // every frame checks; else only those marked good must be right
    };
    const Row rows[] = {
        {"20 dB below", 20.0, 1.0f, true, true, true},
        {"20 dB below, an eighth of the scale", 20.0, 0.125f, true, true, true},
        {"24 dB below, 2.5 times the scale", 24.0, 2.5f, true, true, false},
        {"27.5 dB below, the generator's own level", 27.5, 1.0f, false, false, false},
    };
    const double want = -25000.0 + kGenShiftHz;
    double nominalLevel = 0.0;  // of the first row
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const float carrier = 0.25f * row.scale;
        // The generator at amplitude 1 lies 27.5 dB below a carrier of RMS 1.
        const float amplitude = carrier * float(std::pow(10.0, (27.5 - row.belowDb) / 20.0));
        FoundSignals s({{-25000.0, amplitude, 6000, 0x0C0FFEE0u}}, 0.002 * row.scale);
        ASSERT_TRUE(s.src.AddDvbs2Carrier(carrier));
        s.Pass();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        int id = 0;
        int others = 0;
        for (const auto& e : s.events)
            if (e->m_Type == KvCidEvent::AcqNewSignal) {
                const auto& n = static_cast<const KvCidAcqNewSignal&>(*e);
                if (std::fabs(n.m_Frequency - want) >= 55.0) {
                    ++others;
                    ADD_FAILURE() << "false signal " << n.m_SignalId << " at " << n.m_Frequency << " Hz";
                } else {
                    EXPECT_TRUE(id == 0 || id == n.m_SignalId) << "found twice";
                    id = n.m_SignalId;
                }
            }
        std::vector<int> ids;
        ASSERT_EQ(s.rx.GetSignals(ids), KVAPI_OK);
        EXPECT_EQ(ids.size(), size_t(id != 0 ? 1 : 0) + size_t(others));
        if (row.mustFind) {
            EXPECT_NE(id, 0) << "transmitter not found";
        }
        if (row.frames && id != 0) {
            ASSERT_EQ(s.rx.StartDemod(id), KVAPI_OK);
            EXPECT_EQ(s.rx.StopAcquisition(), KVAPI_OK);
            s.src.AddBudget(PairsFor(1792000, 30.0));
            // Where single frames fail, enough of them for the vote to mend some.
            const size_t count = row.allGood ? 2 : 5;
            ASSERT_TRUE(WaitFor([&] { return s.Frames(id).size() >= count; }, 300s));
            int good = 0;
            for (const auto& f : s.Frames(id)) {
                SCOPED_TRACE(f->m_HistoryLength);
                if (row.allGood || f->m_Combined.m_Ok) {
                    ++good;
                    ExpectMessage(*f, 0x0C0FFEE0u);
                }
            }
            EXPECT_GT(good, 0);
            KvCidDemodStatus st;
            ASSERT_EQ(s.rx.GetDemodStatus(id, st), KVAPI_OK);
            EXPECT_NEAR(st.m_Frequency, want, 5.0);
            if (row.allGood) {
                EXPECT_EQ(st.m_State, 2);
            }
            // Two frames take far more than the 56 periods of a level.
            EXPECT_LT(st.m_Level, 0.0);
            if (nominalLevel == 0.0)
                nominalLevel = st.m_Level;
            EXPECT_NEAR(st.m_Level, nominalLevel - (row.belowDb - 20.0), row.belowDb == 20.0 ? 1.0 : 1.5);
            EXPECT_EQ(s.rx.StopDemod(id), KVAPI_OK);
        } else {
            EXPECT_EQ(s.rx.StopAcquisition(), KVAPI_OK);
        }
        EXPECT_EQ(s.rx.Detach(), KVAPI_OK);
    }
}

// Bit errors the BCH can count in every sending (three in the first codeword's parity), and
// in the third and fourth sendings eight more in the second codeword's data, beyond the
// BCH: those frames fail alone and the vote over the sendings so far gives the message.
TEST(CidReceiverE2e, BitErrorsAreCountedByTheBchAndOutvoted)
{
    Transmitter tx{30000.0, 2.0f, 12000, 0x5EEDF00Du};
    const std::vector<int> parity = {95, 110, 127};
    auto with = [&](std::vector<int> more) {
        more.insert(more.end(), parity.begin(), parity.end());
        return more;
    };
    tx.m_Flips = {parity, parity, with({140, 141, 142, 143, 144, 145, 146, 147}),
                  with({150, 151, 152, 153, 154, 155, 156, 157})};
    FoundSignals s({tx}, 0.01);
    s.Pass();
    ASSERT_EQ(s.rx.StartDemod(1), KVAPI_OK);
    EXPECT_EQ(s.rx.StopAcquisition(), KVAPI_OK);
    s.src.AddBudget(PairsFor(1792000, 45.0));
    auto voted = [](const auto& f) { return !f->m_Received.m_Ok && f->m_HistoryLength >= 3; };
    ASSERT_TRUE(WaitFor([&] {
        const auto frames = s.Frames(1);
        return std::any_of(frames.begin(), frames.end(), voted);
    }, 300s));
    int clean = 0;
    for (const auto& f : s.Frames(1)) {
        SCOPED_TRACE(f->m_HistoryLength);
        if (f->m_Received.m_Ok) {
            // The parity errors do not touch the fields; the BCH counts them.
            ++clean;
            EXPECT_EQ(f->m_Received.m_BchStatus, 3);
            EXPECT_EQ(f->m_Received.m_CrcRemainderA, 0);
            ExpectMessage(*f, 0x5EEDF00Du);
        } else if (voted(f)) {
            EXPECT_NE(f->m_Received.m_CrcRemainderB, 0);
            EXPECT_EQ(f->m_Combined.m_BchStatus, 3);
            ExpectMessage(*f, 0x5EEDF00Du);
        }
    }
    EXPECT_GT(clean, 0);
    EXPECT_EQ(s.rx.StopDemod(1), KVAPI_OK);
    EXPECT_EQ(s.rx.Detach(), KVAPI_OK);
}

// Two transmitters, a demodulator on each; one pauses long enough to lose lock, and its
// demodulator finds it again when it comes back.
TEST(CidReceiverE2e, SeveralDemodulatorsAndALockLostAndRegained)
{
    FoundSignals s({{-70000.0, 2.0f, 4000, 0x01020304u}, {52000.0, 1.8f, 20000, 0x0A0B0C0Du}}, 0.01);
    s.Pass();
    std::vector<int> ids;
    ASSERT_EQ(s.rx.GetSignals(ids), KVAPI_OK);
    ASSERT_EQ(ids, (std::vector<int>{1, 2}));
    for (int id : ids)
        ASSERT_EQ(s.rx.StartDemod(id), KVAPI_OK);
    ASSERT_EQ(s.rx.StartDemod(1), KVAPI_OK);  // a second start keeps one demodulator
    std::vector<int> running;
    ASSERT_EQ(s.rx.GetDemodulators(running), KVAPI_OK);
    EXPECT_EQ(running, ids);
    EXPECT_EQ(s.rx.StopAcquisition(), KVAPI_OK);
    s.src.AddBudget(PairsFor(1792000, 60.0));
    ASSERT_TRUE(WaitFor([&] { return !s.Frames(1).empty() && !s.Frames(2).empty(); }, 300s));
    int paused = 0;  // the signal of the first transmitter
    for (int id : ids) {
        const auto f = s.Frames(id).front();
        KvCidDemodStatus st;
        s.rx.GetDemodStatus(id, st);
        const bool first = std::fabs(st.m_Frequency - (-70000.0 + kGenShiftHz)) < 10.0;
        ExpectMessage(*f, first ? 0x01020304u : 0x0A0B0C0Du);
        if (first)
            paused = id;
    }
    ASSERT_NE(paused, 0);

    // The first transmitter pauses for a stretch of its signal (0.44 s) long enough to lose
    // lock and short enough not to make its demodulator give up. The pause is placed in the
    // signal, not in time: the source may run ahead of the demodulators by a whole buffer.
    const int64_t pauseFrom = s.src.Delivered();
    s.src.MuteWindow(0, pauseFrom, pauseFrom + 24 * 32768);
    KvCidDemodStatus st;
    ASSERT_TRUE(WaitFor([&] {
        s.rx.GetDemodStatus(paused, st);
        return st.m_State != 2;
    }, 120s));
    const size_t before = s.Frames(paused).size();
    ASSERT_TRUE(WaitFor([&] { return s.Frames(paused).size() > before + 1; }, 300s));
    s.rx.GetDemodStatus(paused, st);
    EXPECT_EQ(st.m_State, 2);
    const auto again = s.Frames(paused).back();
    EXPECT_TRUE(again->m_Combined.m_Ok);
    EXPECT_EQ(s.rx.Detach(), KVAPI_OK);  // with both demodulators running
}

} // namespace

namespace {

// A type-757 device whose SDR receiver port plays the air through its receive firmware,
// with the demodulation service for the tuner.
class CidOnSdrPort : public SdrTest::SdrPortTest
{
protected:
    void SetUp() override
    {
        KvSim::SimBb2DeviceConfig config = m_node.Config();
        config.m_typeNumber = 757;
        m_node.SetConfig(config);
        m_desc.AddFlagTrait(1, "RX_DVBCID");
        SdrPortTest::SetUp();
    }

    // One pair at a time from the source's blocks; silence once its budget is spent.
    static KvSim::SimSdrRxFirmware::Source PairsOf(Source& src)
    {
        struct State
        {
            std::vector<int16_t> block = std::vector<int16_t>(2 * 8192);
            int at = 0;
            int count = 0;
        };
        auto state = std::make_shared<State>();
        auto callback = src.Callback();
        return [state, callback]() {
            if (state->at == state->count) {
                int delivered = 0;
                callback(reinterpret_cast<uint8_t*>(state->block.data()), int(state->block.size() * 2), delivered);
                state->count = delivered / 4;
                state->at = 0;
                if (state->count == 0)
                    return std::pair<int16_t, int16_t>(0, 0);
            }
            const int k = state->at++;
            return std::pair<int16_t, int16_t>(state->block[size_t(2 * k)], state->block[size_t(2 * k + 1)]);
        };
    }
};

} // namespace

// Device mode: the receiver reads the port's SDR receive channel, direct I/Q at 1,792,000
// samples per second, finds the transmitter the firmware plays and decodes its frames.
TEST_F(CidOnSdrPort, DeviceModeFindsAndDecodesTheTransmitterOnTheSdrPort)
{
    const Transmitter tx{15000.0, 2.0f, 11000, 0x22222222u};
    Source src(1792000, {tx}, 0.01);
    ASSERT_TRUE(src.Ok());
    // The firmware plays in real time whether or not the receiver reads: the air runs on
    // without a gap through the pass and the demodulator's frames.
    src.AddBudget(PairsFor(1792000, 40.0));
    m_fw->SetSource(PairsOf(src));
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    KvCidReceiver rx;
    ASSERT_EQ(rx.Attach(&kv, 1, true), KVAPI_OK);
    m_fw->RunThread();
    // Stops the firmware and detaches however the case ends.
    struct Finish
    {
        KvSim::SimSdrRxFirmware& fw;
        KvCidReceiver& rx;
        ~Finish()
        {
            (void)rx.Detach();
            fw.StopThread();
        }
    } finish{*m_fw, rx};
    // Device mode tunes: 0 Hz lies outside the port's RF range.
    EXPECT_EQ(rx.StartAcquisition(), KVAPI_E_INVALID_FREQ);
    ASSERT_EQ(rx.StartAcquisition(474000000), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, 474000000);
    std::vector<std::shared_ptr<KvCidEvent>> events;
    auto drain = [&] {
        for (const auto& e : Drain(*rx.Events()))
            events.push_back(e);
    };
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return std::any_of(events.begin(), events.end(), [](const auto& e) {
            return e->m_Type == KvCidEvent::AcqStateUpdate &&
                   static_cast<const KvCidAcqStateUpdate&>(*e).m_State == 2;
        });
    }, 240s));
    int id = 0;
    int found = 0;
    for (const auto& e : events)
        if (e->m_Type == KvCidEvent::AcqNewSignal) {
            const auto& n = static_cast<const KvCidAcqNewSignal&>(*e);
            EXPECT_NEAR(n.m_Frequency, tx.m_OffsetHz + kGenShiftHz, 55.0);
            id = n.m_SignalId;
            ++found;
        }
    ASSERT_EQ(found, 1);

    // A demodulator on the found signal, the acquisition stopped: the device keeps playing.
    ASSERT_EQ(rx.StartDemod(id), KVAPI_OK);
    EXPECT_EQ(rx.StopAcquisition(), KVAPI_OK);
    auto frames = [&] {
        drain();
        std::vector<std::shared_ptr<KvCidDemodNewFrame>> out;
        for (const auto& e : events)
            if (e->m_Type == KvCidEvent::DemodNewFrame &&
                static_cast<const KvCidDemodNewFrame&>(*e).m_SignalId == id)
                out.push_back(std::static_pointer_cast<KvCidDemodNewFrame>(e));
        return out;
    };
    ASSERT_TRUE(WaitFor([&] { return frames().size() >= 2; }, 300s));
    for (const auto& f : frames()) {
        SCOPED_TRACE(f->m_HistoryLength);
        EXPECT_TRUE(f->m_Received.m_Ok);
        ExpectMessage(*f, tx.m_Id0);
    }
    KvCidDemodStatus st;
    ASSERT_EQ(rx.GetDemodStatus(id, st), KVAPI_OK);
    EXPECT_EQ(st.m_State, 2);
    EXPECT_EQ(st.m_ChipRate, 224000);
    EXPECT_NEAR(st.m_Frequency, tx.m_OffsetHz + kGenShiftHz, 5.0);
    EXPECT_EQ(rx.StopDemod(id), KVAPI_OK);
    EXPECT_EQ(rx.Detach(), KVAPI_OK);
}

} // namespace Kvapi

