// The carrier-ID receiver's sample input in device mode, on the SDR receive channel of a
// simulated type-757 port: the channel is attached and tuned for direct I/Q at the
// receiver's rate, and the firmware's samples reach the sample buffer in order.
#include "Demod/CidSampleInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Demod/CidEventQueue.h"
#include "Demod/CidSampleBuffer.h"
#include "KvDevice.h"
#include "SdrPortFixture.h"

using namespace Kvapi;

namespace {

class CidDeviceInputTest : public SdrTest::SdrPortTest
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
};

} // namespace

TEST_F(CidDeviceInputTest, FirmwareSamplesReachTheSampleBufferThroughTheSdrChannel)
{
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(m_node.Config().m_serial), KVAPI_OK);
    CidSampleBuffer buffer;
    CidEventQueue queue;
    CidSampleInput input;
    ASSERT_EQ(input.ConfigureDevice(&kv, 1, true, &buffer, &queue), KVAPI_OK);
    // Configured at 1 GHz; the start tunes to the receiver's frequency.
    EXPECT_EQ(m_service.State().tunerHz, 1000000000);
    input.SetTuningFrequency(474000000);
    buffer.SetFrozen(false);
    m_fw->SetSource(SdrTest::SdrPairs{});
    m_fw->RunThread();
    ASSERT_EQ(input.Start(), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, 474000000);

    int reader = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (buffer.AddReader(0, &reader) != KVAPI_OK && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(reader, 0);
    std::vector<float> got;
    std::vector<float> part(4096);
    while (got.size() < 100000 && std::chrono::steady_clock::now() < end) {
        int n = 0;
        ASSERT_EQ(buffer.ReadCopy(reader, buffer.Generation(), part.data(), int(part.size()), &n), KVAPI_OK);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got.insert(got.end(), part.begin(), part.begin() + n);
    }
    input.Stop();
    m_fw->StopThread();
    EXPECT_EQ(input.DetachChannel(), KVAPI_OK);

    ASSERT_GE(got.size(), 100000u);
    SdrTest::SdrPairs replay;
    for (size_t at = 0; at + 1 < 100000; at += 2) {
        const auto [i, q] = replay();
        ASSERT_EQ(got[at], float(i) / 32768.0f) << "pair " << at / 2;
        ASSERT_EQ(got[at + 1], float(q) / 32768.0f) << "pair " << at / 2;
    }
}
