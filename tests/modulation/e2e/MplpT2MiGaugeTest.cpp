// The T2-MI output of the multi-PLP channel on an IP port whose clock runs off by a few
// ppm: the software modulator's packets go through the staging ring to the port, the port
// drains on a simulated clock, and the channel's rate gauge, reading that clock, moves the
// programmed rate against the port's error and never beyond 10 ppm of the nominal rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "KvMplpOutpChannel.h"
#include "Modulation/MplpModulationProvider.h"
#include "Modulation/SwModRateGauge.h"
#include "channel/public/PublicChannelFixture.h"
#include "channel/public/SimFifoPort.h"
#include "dvbt2/dvbt2_dec.h"
#include "demod/sigmd_dec.h"
#include "support/TsPackets.h"
#include "support/LoopRecords.h"

using namespace Kvapi;

namespace {

// The port's clock; read under the port's lock, so a drain and the time it happened at are
// seen together.
struct T2MiPortClock
{
    SimFifoState* m_Port = nullptr;
    int64_t m_Ms = 1000000;

    static SwModWallTime Read(void* context)
    {
        auto* c = static_cast<T2MiPortClock*>(context);
        std::lock_guard<std::mutex> hold(c->m_Port->m_Mutex);
        SwModWallTime t;
        t.m_Seconds = c->m_Ms / 1000;
        t.m_Microseconds = c->m_Ms % 1000 * 1000;
        return t;
    }
};

class ClockedGauge : public IMplpRateGauge
{
public:
    ClockedGauge(T2MiPortClock* clock, SwModRateGauge** seen) : m_Gauge(&T2MiPortClock::Read, clock)
    {
        *seen = &m_Gauge;
    }
    void Init(int nominalRate) override { m_Gauge.Init(nominalRate); }
    void SetEnabled(bool enabled) override { m_Gauge.SetEnabled(enabled); }
    bool Enabled() const override { return m_Gauge.Enabled(); }
    void AddBytes(int bytes) override { m_Gauge.AddBytes(bytes); }
    int64_t NowMs() override { return m_Gauge.NowMs(); }
    bool Update(int load, int64_t timeMs, int* rate) override { return m_Gauge.Update(load, timeMs, rate); }

private:
    SwModRateGauge m_Gauge;
};

// The software provider, with the gauge on the port's clock.
class ClockedProvider : public IMplpModulation
{
public:
    explicit ClockedProvider(T2MiPortClock* clock) : m_Clock(clock) {}
    std::unique_ptr<IMplpModPars> CreateModPars() override { return SwMplpModulation()->CreateModPars(); }
    std::unique_ptr<IMplpSwMod> CreateMplpSwMod() override { return SwMplpModulation()->CreateMplpSwMod(); }
    std::unique_ptr<IMplpRateGauge> CreateRateGauge() override
    {
        return std::make_unique<ClockedGauge>(m_Clock, &m_Gauge);
    }
    KVAPI_RESULT ComputeAtsc3FrameLength(const void* record, int* samples) override
    {
        return SwMplpModulation()->ComputeAtsc3FrameLength(record, samples);
    }
    KVAPI_RESULT ReadRecord(int type, const void* record, MplpRecordFigures* figures) override
    {
        return SwMplpModulation()->ReadRecord(type, record, figures);
    }

    SwModRateGauge* m_Gauge = nullptr;

private:
    T2MiPortClock* m_Clock;
};

class MplpT2MiGaugeTest : public PublicChannelTest
{
protected:
    MplpT2MiGaugeTest()
    {
        m_Clock.m_Port = &m_Port;
        m_Previous = SetMplpModulation(&m_Provider);
        SetOutpChannelFactory([this](OutpChannelClass, Device*, int port, const std::atomic<bool>*) {
            return std::unique_ptr<OutpChannel>(new SimFifoPort(port, m_Port));
        });
    }
    ~MplpT2MiGaugeTest() override
    {
        m_Ch.Detach(0);
        SetMplpModulation(m_Previous);
    }

    SimFifoState m_Port;
    T2MiPortClock m_Clock;
    ClockedProvider m_Provider{&m_Clock};
    IMplpModulation* m_Previous = nullptr;
    KvMplpOutpChannel m_Ch;
};

KvDvbT2Pars SmallT2MiRecord(int rate)
{
    KvDvbT2Pars rec = kvtest::LoopTwoPlpT2Record();
    rec.m_T2MiOutput.m_Enabled = true;
    rec.m_T2MiOutput.m_TsRate = rate;
    rec.m_RateAdaptation = true;
    return rec;
}

TEST_F(MplpT2MiGaugeTest, RateFollowsAPortClockFivePpmOff)
{
    constexpr int kRate = 20000000;
    constexpr int kMs = 2000;  // of the port's clock, in send
    const struct
    {
        int ppm;  // how fast the port's clock runs
    } cases[] = {{5}, {-5}};
    Card({CAP_OUTPUT, CAP_IP, CAP_TX_T2MI}, IOCONFIG_OUTPUT);
    ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppm);
        {
            std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
            m_Port.m_Drains = false;
            m_Port.m_Load = 0;
            m_Port.m_FifoSize = 1 << 20;
            m_Port.m_Bytes.clear();
            m_Port.m_Log.clear();
        }
        const KvDvbT2Pars rec = SmallT2MiRecord(kRate);
        ASSERT_EQ(m_Ch.SetModControl(11, &rec), KVAPI_OK);
        ASSERT_NE(m_Provider.m_Gauge, nullptr);

        // Inputs kept topped up from the test's thread: the modulator never runs dry.
        const std::vector<uint8_t> in[2] = {kvtest::IndexedPackets(400), kvtest::IndexedPackets(500000, 400)};
        auto topUp = [&] {
            for (int f = 0; f < 2; f++) {
                int free = 0;
                ASSERT_EQ(m_Ch.GetFifoFree(f, free), KVAPI_OK);
                for (; free >= int(in[f].size()); free -= int(in[f].size()))
                    ASSERT_EQ(m_Ch.WriteData(f, in[f].data(), int(in[f].size())), KVAPI_OK);
            }
        };
        // Up to 10 s for the port to hold this much, the inputs topped up meanwhile.
        auto waitForLoad = [&](int64_t bytes) {
            for (int i = 0; i < 10000; i++) {
                {
                    std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
                    if (m_Port.m_Load >= bytes)
                        return true;
                }
                topUp();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;
        };
        ASSERT_EQ(m_Ch.SetTxControl(2), KVAPI_OK);  // hold: the port fills
        ASSERT_TRUE(waitForLoad(1 << 19));
        m_Port.TakeLog();
        ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);

        // The port drains rate x (1 + ppm) bits a second of its clock, in 1 ms steps; a step
        // waits for the bytes it owes, so the port never runs short.
        int rate = kRate;
        int64_t nanobits = 0, drained = 0;
        std::vector<int> rates;
        for (int ms = 0; ms < kMs; ms++) {
            for (const std::string& e : m_Port.TakeLog())
                if (e.rfind("SetTsRateBps ", 0) == 0) {
                    rate = std::stoi(e.substr(13));
                    rates.push_back(rate);
                }
            nanobits += int64_t(rate) * (1000000 + c.ppm);
            const int64_t owed = nanobits / 8000000000 - drained;
            topUp();
            ASSERT_TRUE(waitForLoad(owed)) << "ms " << ms;
            std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
            m_Port.m_Load -= int(owed);
            drained += owed;
            m_Clock.m_Ms++;
        }
        const double estimate = m_Provider.m_Gauge->RateEstimate();
        ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);

        // The gauge's first reading gave the port the nominal rate, then only rates within 10 ppm of it, and the
        // gauge moved against the port's error: a fast port is given less.
        ASSERT_FALSE(rates.empty());
        EXPECT_EQ(rates.front(), kRate);
        for (int r : rates) {
            EXPECT_GE(r, kRate - kRate / 100000);
            EXPECT_LE(r, kRate + kRate / 100000);
        }
        if (c.ppm > 0) {
            EXPECT_LT(estimate, double(kRate));
            EXPECT_LT(rates.back(), kRate);
        } else {
            EXPECT_GT(estimate, double(kRate));
            EXPECT_GE(rates.back(), kRate);
        }
        // What reached the port is the modulator's T2-MI stream: whole packets, in sync.
        const std::vector<uint8_t> ts = m_Port.Bytes();
        ASSERT_GE(ts.size(), size_t(drained));
        for (size_t k = 0; k + 188 <= ts.size(); k += 188)
            ASSERT_EQ(ts[k], 0x47) << "packet " << k / 188;
    }
}

} // namespace
