// A demodulator port of a simulated classic card, through the card family's HAL, the
// demodulation service and the port's receive DMA: the attach's blocks, the software path's
// tuning words, and a DVB-T signal read back as the modulator's transport stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "DemodServiceStandIn.h"
#include "Device/Hal/RfCalTable.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "SdrPortFixture.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

namespace {

using namespace Kvapi;
using KvSim::SimKvaCard;

constexpr int64_t kClassicSerial = 2172000123;
constexpr uint32_t kBlocks = SimKvaCard::DemodBlockOffset(0);
// Block offsets as the card model places them.
constexpr uint32_t kAdc = kBlocks, kIqd = kBlocks + 0x100, kSrc = kBlocks + 0x1C0;

// The SRC ratio word of a sample rate: half of rate * 2^32 / 20 MHz, rounded.
uint32_t SrcWord(int64_t rate)
{
    const uint64_t q = uint64_t(rate) * (uint64_t(1) << 32) / 20000000;
    return uint32_t((q + 1) / 2);
}

class ClassicDemodPortTest : public ::testing::Test
{
protected:
    ClassicDemodPortTest() : m_card(SimKvaCard::AddTo(m_host, 0))
    {
        m_card.SetInfo32(16, 2172);
        std::memcpy(m_card.Config().m_info.data() + 40, &kClassicSerial, 8);
        m_card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
        m_card.SetProperty("PORT_COUNT", -1, 1);
        m_card.AddDemodPort(0);
        RfCalTable cal;
        cal.m_FreqStart = 400;
        cal.m_FreqStep = 100;
        cal.SetRowCount(1);
        cal.SetPointCount(3);
        cal.SetRowKey(0, 0);
        for (int i = 0; i < 3; i++)
            cal.SetValue(0, i, uint8_t(i + 1));
        m_card.m_vpd["P1_RFCAL_V1"] = cal.Serialize();
    }
    void SetUp() override
    {
        char dir[] = "/tmp/kvclassicdemodXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
        ASSERT_TRUE(m_service.Start());
        // The tuner's I/Q comes at this mixer frequency.
        m_service.Update([](auto& rx) { rx.tunerInUse[2] = 4570000; });
    }
    void TearDown() override
    {
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string m_dir;
    KvSim::DemodServiceStandIn m_service;
    KvSim::SimHost m_host;
    SimKvaCard& m_card;
};

TEST_F(ClassicDemodPortTest, AttachAndDvbtTuningSetTheBlocksOfTheCard)
{
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(kClassicSerial), KVAPI_OK);
    {
        KvInpChannel shared;
        EXPECT_EQ(shared.Attach(&kv, 1, false), KVAPI_E_EXCL_MANDATORY);
    }
    KvInpChannel ch;
    ASSERT_EQ(ch.Attach(&kv, 1, true), KVAPI_OK);
    // Attach: ADC on, IQD off, SRC at the default rate.
    EXPECT_EQ(m_card.Reg(kAdc) & 1, 1u);
    EXPECT_EQ(m_card.Reg(kIqd) & 1, 0u);
    EXPECT_EQ(m_card.Reg(kSrc + 16), SrcWord(20647059));
    EXPECT_EQ(m_card.Reg(kSrc) & 1, 1u);

    // DVB-T 8 MHz in software: SRC at 64/7 MHz, the 8 MHz filter's last coefficient loaded.
    KvDemodPars dvbt = SdrTest::SdrDvbtPars();
    ASSERT_EQ(ch.SetDemodControl(&dvbt), KVAPI_OK);
    ASSERT_EQ(ch.SetTunerFrequency(474000000, -1), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kSrc + 16), SrcWord(9142857));
    EXPECT_EQ(m_card.Reg(kIqd + 4), uint32_t((4570000ll * (1 << 18) / 20000000 + 1) / 2));
    EXPECT_EQ(m_card.Reg(kIqd + 20), 40u);
    // Outside 47..862 MHz.
    EXPECT_EQ(ch.SetTunerFrequency(46000000, -1), KVAPI_E_INVALID_FREQ);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);
    // Detach turns the converter and the ADC off.
    EXPECT_EQ(m_card.Reg(kSrc) & 1, 0u);
    EXPECT_EQ(m_card.Reg(kAdc) & 1, 0u);
}

TEST_F(ClassicDemodPortTest, DvbtSignalComesOutOfTheInputChannelAsTheModulatorsStream)
{
#ifdef KV_SDR_SIGNAL_SLOW
    GTEST_SKIP() << "a whole DVB-T signal is too slow under the sanitizers";
#endif
    constexpr uint32_t kPackets = 3000;
    const std::vector<uint8_t> samples = SdrTest::SdrDvbtSignal(kPackets);
    ASSERT_FALSE(samples.empty());
    // The converter delivers the modulator's I/Q words, then silence.
    m_card.SetRxSource(0, [&samples](uint64_t offset, uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            bytes[i] = offset + i < samples.size() ? samples[offset + i] : 0;
    });

    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(kClassicSerial), KVAPI_OK);
    KvInpChannel ch;
    ASSERT_EQ(ch.Attach(&kv, 1, true), KVAPI_OK);
    KvDemodPars dvbt = SdrTest::SdrDvbtPars();
    ASSERT_EQ(ch.SetDemodControl(&dvbt), KVAPI_OK);
    ASSERT_EQ(ch.SetTunerFrequency(474000000, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);

    std::vector<uint8_t> ts;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<uint8_t> buf(188 * 64);
    size_t idle = 0;
    while (ts.size() < size_t(kPackets) * 188 && std::chrono::steady_clock::now() < end && idle < 100) {
        int load = 0;
        ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
        if (load < int(buf.size())) {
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
    EXPECT_EQ(ch.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    // The FIFO never overflows: from lock on, every packet is the modulator's, in order.
    EXPECT_GE(ts.size() / 188, 2000u);
    EXPECT_EQ(SdrTest::SdrLongestRun(ts), ts.size() / 188);
    EXPECT_GT(bitRate, 0);
}

} // namespace
