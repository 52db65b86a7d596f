// The library's public channel objects on a stand-in network device: an exclusive ASI
// input reads the peer's stream, an output's writes reach the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "KveHalFixture.h"
#include "VdtpPeer.h"

using KvSim::NetDevChannel;
using KvSim::NetDevState;

namespace KvSim::Test {

class KveChannelEndToEndTest : public KveHalTest
{
protected:
    void SetUp() override
    {
        KveHalTest::SetUp();
        m_service.SetDevices({NetDevListEntry(m_dev)});
        // A failure here skips the test body, but TearDown still runs and detaches.
        ASSERT_EQ(m_device.AttachToIpAddr(m_dev.Ip()), KVAPI_OK);
    }
    void TearDown() override
    {
        m_device.Detach();
        KveHalTest::TearDown();
    }
    NetDevChannel DeviceChannel(bool input, int port)
    {
        NetDevChannel found;
        // Port -1 in the result means the device holds no such channel; the tests use this to
        // check a detach.
        found.port = -1;
        // The record is copied inside the callback, so the result is a snapshot and a later state
        // needs a new call.
        m_dev.WithState([&](NetDevState& st) {
            for (const auto& [id, ch] : st.channels)
                if (ch.input == input && ch.port == port)
                    found = ch;
        });
        return found;
    }

    Kvapi::KvDevice m_device;
};

TEST_F(KveChannelEndToEndTest, AnExclusiveAsiInputReadsThePeersStream)
{
    // The port constants count from 0, while the peers, the public channels and the device's
    // records count from 1.
    KvNetDev::VdtpInputPeer peer(m_dev.Ip(), kKveAsiIn + 1);
    ASSERT_TRUE(peer.Ok());
    Kvapi::KvInpChannel in;
    ASSERT_EQ(in.Attach(&m_device, kKveAsiIn + 1, true), KVAPI_OK);
    const NetDevChannel dc = DeviceChannel(true, kKveAsiIn + 1);
    ASSERT_TRUE(dc.hasIpPars) << "the device was not told the host's socket";
    // The peer can learn the host's socket only after the attach has told it to the device, and it
    // needs it before it streams.
    peer.SetHost(dc.ip, dc.udpPort);
    ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
    // The packet number is part of each payload byte, so neighbouring packets differ: the byte
    // after 0x47 is 7 in the first packet and 44 in the second. A lost or repeated packet shows in
    // the comparison.
    std::vector<uint8_t> ts(188 * 500);
    for (size_t i = 0; i < ts.size(); i++)
        ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 7 + i / 188);
    peer.Stream(ts, 5000);
    std::vector<uint8_t> out(ts.size());
    ASSERT_EQ(in.Read(out.data(), int(out.size()), 10000), KVAPI_OK);
    EXPECT_TRUE(out == ts);
    EXPECT_EQ(in.Detach(0), KVAPI_OK);
    EXPECT_EQ(DeviceChannel(true, kKveAsiIn + 1).port, -1) << "the device still holds the channel";
}

TEST_F(KveChannelEndToEndTest, OutputWritesReachThePeer)
{
    KvNetDev::VdtpOutputPeer peer(m_dev.Ip(), kKveAsiOut + 1);
    ASSERT_TRUE(peer.Ok());
    Kvapi::KvOutpChannel out;
    ASSERT_EQ(out.Attach(&m_device, kKveAsiOut + 1), KVAPI_OK);
    const NetDevChannel dc = DeviceChannel(false, kKveAsiOut + 1);
    ASSERT_TRUE(dc.hasIpPars);
    peer.SetHost(dc.ip, dc.udpPort);
    ASSERT_EQ(out.SetTsRateBps(2000000), KVAPI_OK);
    int bps = 0;
    ASSERT_EQ(out.GetTsRateBps(bps), KVAPI_OK);
    EXPECT_EQ(bps, 2000000);
    // The rate is checked at the device too, since the library's own answer alone would not show
    // that it got there.
    EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).tsRate, 2000000);
    ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);
    std::vector<uint8_t> ts(188 * 300);
    for (size_t i = 0; i < ts.size(); i++)
        ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 3 + i / 188);
    ASSERT_EQ(out.Write(ts.data(), int(ts.size())), KVAPI_OK);
    // Up to 1023 bytes at the end may not have arrived, so of 56400 bytes the wait ends at 55377.
    // Adding on the left avoids an unsigned subtraction.
    for (int i = 0; i < 2000 && peer.StreamSize() + 1023 < ts.size(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto got = peer.Stream();
    ASSERT_GE(got.size() + 1023, ts.size());
    // Compares just the bytes that arrived, because the tail may be missing.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ts.begin()));
    EXPECT_EQ(out.Detach(0), KVAPI_OK);
}

TEST_F(KveChannelEndToEndTest, TheServicesRemovalEventReachesTheChannel)
{
    Kvapi::KvInpChannel in;
    ASSERT_EQ(in.Attach(&m_device, kKveAsiIn + 1, false), KVAPI_OK);
    int64_t serial = 0;
    m_dev.WithState([&](NetDevState& st) { serial = st.serial; });
    // An event sent before the channel listens would be lost, so the connection is awaited first.
    ASSERT_TRUE(m_service.WaitEventConnection(3000)) << "the channel does not listen to the service";
    int load = 0;
    ASSERT_TRUE(m_service.SendEvent(serial + 1, 2));  // another device
    ASSERT_TRUE(m_service.SendEvent(serial, 2));
    KVAPI_RESULT r = KVAPI_OK;
    // The removal arrives independently of this thread, so an ordinary call is repeated for about
    // two seconds until it reports it. r keeps the last result for the check below.
    for (int i = 0; i < 400 && (r = in.GetFifoLoad(load)) != KVAPI_E_EVENT_REMOVAL; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r, KVAPI_E_EVENT_REMOVAL);
    in.Detach(0);
}

} // namespace KvSim::Test
