// The transfer-rate gauge: its FIFO model, its sampling and a measurement on a simulated card.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Device/Core/TransferRateData.h"
#include "Device/Core/TransferRateGaugerImpl.h"
#include "KvDevice.h"
#include "KvDmaRateTestChannel.h"
#include "KvTransferRateGauger.h"
#include "SimCards.h"
#include "sim/SimAccuFifo.h"

using namespace Kvapi;

namespace {

// Expands runs of (value, count) into one flat list with a sample per period, so {{150, 10}, {0,
// 4}, {150, 10}} becomes 24 samples. The runs stay in the order given, which matters because the
// FIFO model depends on when a gap comes.
std::vector<int32_t> Repeat(std::initializer_list<std::pair<int32_t, int>> runs)
{
    std::vector<int32_t> v;
    for (auto [value, count] : runs)
        v.insert(v.end(), size_t(count), value);
    return v;
}

// Walks one object through its states: not initialized, configured but without an estimate, and
// refusing a second Configure. The two rejected periods lie just outside the range 1000 to 1000000
// and leave the object unconfigured, or the valid call after them would get KVAPI_E_IN_USE.
TEST(TransferRateDataTest, ConfigureAndFirstEstimate)
{
    TransferRateData data;
    int64_t rate = 7;
    EXPECT_EQ(data.GetRate(rate), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(data.Configure(999, 4096), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(data.Configure(1000001, 4096), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(data.Configure(1000, 4096), KVAPI_OK);
    EXPECT_EQ(data.Configure(1000, 4096), KVAPI_E_IN_USE);
    EXPECT_EQ(data.GetRate(rate), KVAPI_E_INITIALIZING);
    // The 7 set at the start is overwritten, so a caller sees -1 and not a stale rate while the
    // gauge is still initializing.
    EXPECT_EQ(rate, -1);
    data.Update({});
    EXPECT_EQ(data.GetRate(rate), KVAPI_E_INITIALIZING) << "an empty first window sets no rate";
}

// Feeds whole windows to the FIFO model and checks both the estimate and the fill level after the
// last one. In the long-gap case 400 Mbit/s takes 50 bytes a period: 20 empty periods drain 1000
// bytes, and the ten after them give back 10 * (125 - 50) = 750, the level expected.
TEST(TransferRateDataTest, UpdateOverWindows)
{
    // Period 1 us: 125 bytes per sample is 1 Gbit/s.
    const struct
    {
        const char* what;
        int32_t capacity;
        std::vector<std::vector<int32_t>> windows;
        int64_t rate;
        int32_t level;
    } cases[] = {
        {"constant samples keep the average", 1000, {Repeat({{125, 50}}), Repeat({{125, 50}})}, 1000000000, 1000},
        // Average 1 Gbit/s: the gap takes 500 bytes, the rest gives back 250.
        {"a short gap the FIFO covers", 1000, {Repeat({{150, 10}, {0, 4}, {150, 10}})}, 1000000000, 750},
        // Average 500 Mbit/s; 20 empty periods drain 1250 bytes of a 1000-byte FIFO. The
        // search tries 250 (sustained), then 400 Mbit/s (sustained, the FIFO just empty).
        {"a gap longer than the FIFO lowers it", 1000, {Repeat({{125, 10}, {0, 20}, {125, 10}})}, 400000000, 750},
        {"the estimate never rises", 1000,
         {Repeat({{125, 10}, {0, 20}, {125, 10}}), Repeat({{250, 40}})}, 400000000, 1000},
        // Counts near the 32-bit limit at the longest period: 17.18 Tbit/s, no overflow.
        {"large counts", INT32_MAX, {Repeat({{INT32_MAX, 8192}})}, 17179850000000, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferRateData data;
        // The INT32_MAX capacity doubles as the mark of the large-count case, which runs at
        // 1000000 ns; the others use 1000 ns. There INT32_MAX bytes per millisecond are about
        // 17179869 Mbit/s, which cut to a 50 Mbit/s step gives 17179850.
        ASSERT_EQ(data.Configure(c.capacity == INT32_MAX ? 1000000 : 1000, c.capacity), KVAPI_OK);
        for (const auto& w : c.windows)
            data.Update(w);
        int64_t rate = 0;
        ASSERT_EQ(data.GetRate(rate), KVAPI_OK);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(rate % TransferRateData::RateStep, 0);
        EXPECT_EQ(data.Level(), c.level);
    }
}

class GaugeTest : public SimCardsTest
{
protected:
    // The DMA paths take indexes from 0 while the tests name public ports from 1, so path 1 is
    // port 2 in the sampling table. Paths and accumulator are added before the device attaches to
    // the card.
    void SetUp() override
    {
        AddCards({Card(88, 6)});
        KvSim::SimPcieCard& card = *m_cards[0];
        card.AddDmaTestPath(0, true, "3GSDI");
        card.AddDmaTestPath(1, true, "12GSDI", 1 << 20);
        card.AddDmaTestPath(2, false, "3GSDI", 4096);
        card.AddDmaTestPath(3, true, "SDI", 100 << 20);
        card.AddDmaTestPath(4, true, "12GSDI", 256 << 20);
        card.AddDmaTestPath(5, true, "");
        m_accu = card.AddDmaAccumulator(true).m_fifo;
        ASSERT_EQ(m_device.AttachToSerial(88), KVAPI_OK);
    }

    std::string IoValue(int port, const std::string& group) const
    {
        KvSim::SimIoConfigEntry e;
        return m_cards[0]->GetIoConfig(port, group, &e) ? e.m_value : "";
    }

    KvSim::SimAccuFifo* m_accu = nullptr;
    // Destroyed before the host and its cards, which are members of the base class.
    KvDevice m_device;
};

// Checks the period and the sample count derived from FIFO size and line rate. For port 2, 1 MiB
// is 8388608 bits, which 12 Gbit/s moves in about 699051 ns; 21845 ns is 1/32 of that, and 458
// such samples span just over 10 ms. 256 MiB is 2^31 bits, one more than a signed 32-bit integer
// holds.
TEST_F(GaugeTest, SamplingFollowsFifoAndLineRate)
{
    const struct
    {
        int port;
        KVAPI_RESULT result;
        int32_t period, count;
    } cases[] = {
        {2, KVAPI_OK, 21845, 458},       // 1 MiB at 12G: 21.8 us, the window capped
        {3, KVAPI_OK, 1000, 8192},       // 4 KiB at 3G: the floor
        {4, KVAPI_OK, 1000000, 11},      // 100 MiB at SD: the ceiling
        {5, KVAPI_OK, 1000000, 11},      // 256 MiB: its bit count needs 64 bits
        {6, KVAPI_E_INVALID_RATE, 0, 0}, // no SDI line rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port);
        TransferRateGaugerImpl gauge(m_device.GetDevice(), c.port - 1);
        ASSERT_EQ(gauge.Init(true), KVAPI_OK);
        int32_t period = 0, count = 0;
        ASSERT_EQ(gauge.ComputeSampling(period, count), c.result);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(period, c.period);
            EXPECT_EQ(count, c.count);
        } else {
            // Start passes on the reason the sampling could not be computed.
            EXPECT_EQ(gauge.Start(), c.result);
        }
    }
}

TEST_F(GaugeTest, AttachRefusals)
{
    // Index 5 is public port 6. The mode is taken away before a fresh device attaches, and the
    // table uses that device, not the fixture's m_device.
    m_cards[0]->SetProperty("CAP_DMATESTMODE", 5, 0);
    KvDevice device, detached;
    ASSERT_EQ(device.AttachToSerial(88), KVAPI_OK);
    const struct
    {
        KvDevice* device;
        int port;
        KVAPI_RESULT want;
    } cases[] = {
        {nullptr, 1, KVAPI_E_DEVICE},        {&detached, 1, KVAPI_E_DEVICE},
        {&device, 0, KVAPI_E_NO_SUCH_PORT},  {&device, 7, KVAPI_E_NO_SUCH_PORT},
        {&device, 6, KVAPI_E_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        KvTransferRateGauger gauge;
        EXPECT_EQ(gauge.Attach(c.device, c.port), c.want) << "port " << c.port;
        int64_t rate = 0;
        // A refused Attach must leave the gauge unattached, so later calls report that state.
        EXPECT_EQ(gauge.GetRate(rate), KVAPI_E_NOT_ATTACHED);
    }
}

TEST_F(GaugeTest, MeasuresWhatThePortMoves)
{
    // Empty windows until released, then 1.4 Gbit/s at whatever period the gauge chose.
    std::atomic<bool> flowing{false};
    m_accu->SetSource([&flowing](int32_t count, int32_t period) {
        if (!flowing)
            return std::vector<int32_t>{};
        // The product is formed in 64 bits, since 1400000000 times a period exceeds 32. The
        // division cuts to whole bytes: a period of 21845 ns would give 3822 bytes instead of
        // 3822.875, or 1.3997 Gbit/s, which lands one step below 1.4.
        return std::vector<int32_t>(size_t(count), int32_t(int64_t(1400000000) * period / 8000000000));
    });
    {
        KvTransferRateGauger gauge;
        ASSERT_EQ(gauge.Attach(&m_device, 1), KVAPI_OK);
        EXPECT_EQ(IoValue(0, "DMATESTMODE"), "TRUE");
        int64_t rate = 0;
        EXPECT_EQ(gauge.GetRate(rate), KVAPI_E_NOT_STARTED);
        ASSERT_EQ(gauge.Start(), KVAPI_OK);
        EXPECT_EQ(gauge.GetRate(rate), KVAPI_E_INITIALIZING);
        EXPECT_EQ(rate, -1);
        flowing = true;
        KVAPI_RESULT r = KVAPI_E_INITIALIZING;
        // Polls for at most about 5 seconds and stops early on success or on an error other than
        // KVAPI_E_INITIALIZING.
        for (int i = 0; i < 500 && r == KVAPI_E_INITIALIZING; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r = gauge.GetRate(rate);
        }
        ASSERT_EQ(r, KVAPI_OK);
        // The byte counts are whole: just under 1.4 Gbit/s, shown in 50 Mbit/s steps.
        EXPECT_EQ(rate, 1350000000);
        // More than one arming shows that the gauge went on to further windows after the first.
        EXPECT_GT(m_accu->Arms(), 1);
        EXPECT_EQ(m_cards[0]->WatchedDmaPath(), 0);

        EXPECT_EQ(gauge.Stop(), KVAPI_OK);
        EXPECT_EQ(gauge.Stop(), KVAPI_OK);
        EXPECT_EQ(gauge.GetRate(rate), KVAPI_E_NOT_STARTED);
        EXPECT_EQ(gauge.Start(), KVAPI_E_IN_USE) << "the rate data stays configured";
    }
    // Checked after the inner scope has destroyed the gauge, so its destructor must have switched
    // the test mode off and ended the DMA load.
    EXPECT_EQ(IoValue(0, "DMATESTMODE"), "FALSE");
    EXPECT_TRUE(m_cards[0]->RunningDmaLoads().empty());
    KvTransferRateGauger again;
    EXPECT_EQ(again.Attach(&m_device, 1), KVAPI_OK) << "nothing is held";
}

} // namespace
