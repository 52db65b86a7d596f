// Channel HALs of the network HAL: attach, claim and the receive and transmit operations,
// with the stream carried by Vdtp peers on the stand-in device's address.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "KveHalFixture.h"
#include "Network/KveOutpHandler.h"
#include "VdtpPeer.h"

using Kvapi::IKvHal;
using Kvapi::KveHal;
using KvSim::NetDevChannel;
using KvSim::NetDevScript;
using KvSim::NetDevState;

namespace KvSim::Test {

namespace {

// Makes packets of 188 bytes that start with 0x47. The packet number goes into each payload byte,
// so the byte after 0x47 is 13 in the first packet and 154 in the second, and a lost or swapped
// packet breaks a byte comparison.
std::vector<uint8_t> KveTestTs(int packets)
{
    std::vector<uint8_t> ts(size_t(packets) * 188);
    for (size_t i = 0; i < ts.size(); i++)
        ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 13 + i / 188);
    return ts;
}

// Asks every 5 ms and once more at the end, so a condition met during the last sleep still counts
// and a time under 5 ms gives one check. The condition may be called again after it was true, so
// it must not change anything.
bool KveWaitFor(const std::function<bool()>& done, int ms)
{
    for (int i = 0; i < ms / 5 && !done(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

} // namespace

class KveHalChannelTest : public KveHalTest
{
protected:
    void SetUp() override
    {
        KveHalTest::SetUp();
        Connect();
    }
    // Takes a port counted from 0, unlike DeviceChannel. The fixture owns the channel, and the
    // returned pointer is valid until the next call or until m_channel is reset. It is null when
    // creation failed, so callers check it first.
    KveHal* Channel(int port)
    {
        std::unique_ptr<IKvHal> hal;
        EXPECT_EQ(m_hal->CreateChannelHal(&hal, port, 0), KVAPI_OK);
        m_channel.reset(static_cast<KveHal*>(hal.release()));
        return m_channel.get();
    }
    /// The stand-in's record of the channel on that 1-based port.
    NetDevChannel DeviceChannel(bool input, int port)
    {
        NetDevChannel found;
        found.port = -1;
        // Looks the channel up by direction and port, because the tests do not know the id the
        // device gave it.
        m_dev.WithState([&](NetDevState& st) {
            for (const auto& [id, ch] : st.channels)
                if (ch.input == input && ch.port == port)
                    found = ch;
        });
        return found;
    }
    void TearDown() override
    {
        // The channel goes before the base fixture takes down what it talks to.
        m_channel.reset();
        KveHalTest::TearDown();
    }

    // Held here and not in the test body, so a test that ends early at an ASSERT still has it
    // released in TearDown.
    std::unique_ptr<KveHal> m_channel;
};

TEST_F(KveHalChannelTest, ChannelHalsNeedAnUsablePort)
{
    std::unique_ptr<IKvHal> hal;
    Ops();
    // Refused before any request goes out, as the empty list after it shows.
    EXPECT_EQ(m_hal->CreateChannelHal(&hal, kKveAsiIn, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(Ops().empty());
    EXPECT_EQ(m_hal->CreateChannelHal(&hal, kKveDisabled, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal, nullptr);

    // The demodulator port is attached by the local service, not the input service.
    KveHal* ch = Channel(kKveDemodIn);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->IsDemodPort());
    EXPECT_EQ(Count(Ops(), "KvInp:Attach"), 0);

    // A probe-only output attach is detached at once.
    KveHal probe;
    // This HAL is connected on its own, since AttachChannel is called on it directly instead of
    // through CreateChannelHal.
    ASSERT_EQ(probe.Connect(m_dev.Ip()), KVAPI_OK);
    Ops();
    ASSERT_EQ(probe.AttachChannel(kKveAsiOut, 1, Kvapi::IOCONFIG_OUTPUT), KVAPI_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvOutp:Attach", "KvOutp:Detach"}));
    EXPECT_FALSE(probe.OutputAttached());
}

TEST_F(KveHalChannelTest, AFailedCapabilityLookupFailsTheAttach)
{
    KveHal ch;
    ASSERT_EQ(ch.Connect(m_dev.Ip()), KVAPI_OK);
    // Set after Connect, so that connecting still works and the lookup during the attach is what
    // fails.
    m_service.SetResult(1 /*GetPropertyValue*/, KVAPI_E_NOT_SUPPORTED);
    Ops();
    // The service's error comes back unchanged. Nothing was asked of the device yet, so there is
    // nothing to detach.
    EXPECT_EQ(ch.AttachChannel(kKveAsiIn, 0, Kvapi::IOCONFIG_INPUT), KVAPI_E_NOT_SUPPORTED);
    EXPECT_FALSE(ch.InputAttached());
    EXPECT_TRUE(Ops().empty());
}

TEST_F(KveHalChannelTest, InputClaimStreamsThePeersTsByteExact)
{
    KveHal* ch = Channel(kKveAsiIn);
    ASSERT_NE(ch, nullptr);
    uint8_t buf[188];
    // An attached channel cannot read until its port is claimed.
    EXPECT_EQ(ch->RxRead(buf, 188, nullptr), KVAPI_E_EXCL_MANDATORY);
    Ops();
    // ASI: exclusive access is the library's alone; only the capability is asked.
    EXPECT_EQ(ch->ExclusiveAccess(1, -1), KVAPI_OK);
    EXPECT_TRUE(Ops().empty());

    KvNetDev::VdtpInputPeer peer(m_dev.Ip(), kKveAsiIn + 1);
    ASSERT_TRUE(peer.Ok());
    // The claim sets up the whole data path. The request list is compared in full, so an extra
    // request or another order fails the test.
    ASSERT_EQ(ch->ClaimPort(kKveAsiIn, 1), KVAPI_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:GetIoConfig", "KvInp:SetConnectionParams",
                                               "KvInp:SetIpPars", "KvInp:SetRxControl"}));
    const NetDevChannel dc = DeviceChannel(true, kKveAsiIn + 1);
    ASSERT_TRUE(dc.hasIpPars);
    EXPECT_EQ(dc.connParams[0], 100);
    EXPECT_EQ(dc.connParams[1], 200);
    EXPECT_EQ(dc.connParams[2], 16);
    EXPECT_NE(dc.udpPort, 0);
    // The claim gave the device the host's address and port; the peer needs them before it can
    // stream.
    peer.SetHost(dc.ip, dc.udpPort);

    ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
    // The second call changes nothing, so it must not cost another request.
    ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(Count(Ops(), "KvInp:SetRxControl"), 1);
    const auto ts = KveTestTs(700);
    peer.Stream(ts, 5000);
    std::vector<uint8_t> out(ts.size());
    int read = 0;
    // One call asks for all 131600 bytes and must report that it delivered them.
    ASSERT_EQ(ch->RxRead(out.data(), int(out.size()), &read), KVAPI_OK);
    EXPECT_EQ(read, int(out.size()));
    EXPECT_TRUE(out == ts);
    int numInv = 0;
    // Null may be passed for the values the caller does not want.
    ASSERT_EQ(ch->GetRxStatusEx(nullptr, &numInv, nullptr), KVAPI_OK);
    EXPECT_EQ(numInv, -1);

    // Close on a receiving channel sends one more control request and one detach, and the data
    // path is gone afterwards.
    ch->Close();
    EXPECT_FALSE(ch->InputDataPathOpen());
    const auto ops = Ops();
    EXPECT_EQ(Count(ops, "KvInp:SetRxControl"), 1);
    EXPECT_EQ(Count(ops, "KvInp:Detach"), 1);
}

TEST_F(KveHalChannelTest, ReceiveModesResetsAndPolarity)
{
    KveHal* ch = Channel(kKveAsiIn);
    ASSERT_NE(ch, nullptr);
    // Without the data path the mode is the device's: code 13 is 23 with the extra-bytes bit.
    m_dev.WithState([](NetDevState& st) {
        for (auto& [id, c] : st.channels)
            c.mode = 13;
    });
    int mode = 0;
    ASSERT_EQ(ch->GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 23 | (1 << 24));
    m_dev.WithState([](NetDevState& st) {
        for (auto& [id, c] : st.channels)
            c.mode = 4;
    });
    // Code 4 stands for no receive mode, so the call fails instead of passing an unknown code on.
    EXPECT_EQ(ch->GetRxMode(&mode), KVAPI_E_DEV_DRIVER);

    KvNetDev::VdtpInputPeer peer(m_dev.Ip(), kKveAsiIn + 1);
    ASSERT_EQ(ch->ClaimPort(kKveAsiIn, 1), KVAPI_OK);
    // The host's mode 17 with the extra bit becomes code 8 on the device, and reading it back must
    // return the same host value.
    ASSERT_EQ(ch->SetRxMode(17 | (1 << 24)), KVAPI_OK);
    EXPECT_EQ(DeviceChannel(true, kKveAsiIn + 1).mode, 8);
    ASSERT_EQ(ch->GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 17 | (1 << 24));
    // Mode 21 is refused for receiving, although the transmit side knows it as code 6.
    EXPECT_EQ(ch->SetRxMode(21), KVAPI_E_DEV_DRIVER);

    // Receiving takes the polarity values 0, 2 and 3 and refuses 1; the transmit side takes 1 and
    // refuses 2.
    const struct { int polarity; KVAPI_RESULT want; } pol[] = {
        {0, KVAPI_OK}, {2, KVAPI_OK}, {3, KVAPI_OK}, {1, KVAPI_E_DEV_DRIVER}};
    for (const auto& p : pol) {
        SCOPED_TRACE(p.polarity);
        EXPECT_EQ(ch->RxPolarityControl(p.polarity), p.want);
    }

    // A reset of mode 1 clears every latched flag, mode 0 only the overflow.
    for (int resetMode : {0, 1}) {
        SCOPED_TRACE(resetMode);
        ASSERT_EQ(ch->RxReset(resetMode), KVAPI_OK);
        EXPECT_EQ(DeviceChannel(true, kKveAsiIn + 1).lastResetMode, resetMode);
    }
    EXPECT_EQ(ch->RxReset(2), KVAPI_E_DEV_DRIVER);
    int bps = -1;
    EXPECT_EQ(ch->GetRxTsRateBps(&bps), KVAPI_OK);
}

// When a request in the middle of a claim fails, the claim undoes the attach too, on the device as
// well as in the HAL. Input and output are run through the same checks.
TEST_F(KveHalChannelTest, AFailedClaimLeavesNoChannel)
{
    const struct { int port; bool input; const char* failing; const char* detach; } cases[] = {
        {kKveAsiIn, true, "KvInp:SetIpPars", "KvInp:Detach"},
        {kKveAsiOut, false, "KvOutp:SetIpPars", "KvOutp:Detach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        KveHal* ch = Channel(c.port);
        ASSERT_NE(ch, nullptr);
        // Scripted after the channel was made, so the attach succeeds and the failure falls within
        // the claim.
        m_dev.SetScript(c.failing, NetDevScript::Result(4128));
        Ops();
        // The device's result 4128 reaches the caller as its own error and is not replaced by a
        // general one.
        EXPECT_EQ(ch->ClaimPort(c.port, 1), KVAPI_E_INVALID_ROLLOFF);
        EXPECT_FALSE(ch->InputAttached() || ch->OutputAttached());
        EXPECT_FALSE(ch->InputDataPathOpen() || ch->OutputDataPathOpen());
        // Exactly one detach: none would leave the device holding the channel, and a second would
        // address one that is gone.
        EXPECT_EQ(Count(Ops(), c.detach), 1);
        EXPECT_EQ(DeviceChannel(c.input, c.port + 1).port, -1) << "the device still holds the channel";
        // Cleared before the channel is released, so the script affects neither that nor the next
        // case.
        m_dev.ClearScripts();
        m_channel.reset();
    }
}

TEST_F(KveHalChannelTest, OutputWritesReachThePeerByteExact)
{
    KveHal* ch = Channel(kKveAsiOut);
    ASSERT_NE(ch, nullptr);
    KvNetDev::VdtpOutputPeer peer(m_dev.Ip(), kKveAsiOut + 1);
    ASSERT_TRUE(peer.Ok());
    ASSERT_EQ(ch->ClaimPort(kKveAsiOut, 1), KVAPI_OK);
    const NetDevChannel dc = DeviceChannel(false, kKveAsiOut + 1);
    ASSERT_TRUE(dc.hasIpPars);
    EXPECT_EQ(dc.connParams[1], 250);
    // The peer takes the host's address from the device's record, so this has to follow the claim.
    peer.SetHost(dc.ip, dc.udpPort);
    int size = 0;
    ASSERT_EQ(ch->GetTxPacketOverhead(&size), KVAPI_OK);
    EXPECT_EQ(size, 204);
    ASSERT_EQ(ch->GetTxMaxFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 8388608);

    ASSERT_EQ(ch->SetTxTsRate(4000000), KVAPI_OK);
    // Discards the request that set the rate, so the empty list below speaks for the read alone.
    Ops();
    int rate = 0;
    ASSERT_EQ(ch->GetTxTsRate(&rate), KVAPI_OK);
    EXPECT_EQ(rate, 4000000);
    EXPECT_TRUE(Ops().empty()) << "the rate is the stored one";

    // Send: the device first, then the host; twice is one request.
    ASSERT_EQ(ch->SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(ch->SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(Count(Ops(), "KvOutp:SetTxControl"), 1);
    EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).control, 3);
    const auto ts = KveTestTs(440);
    int written = 0;
    ASSERT_EQ(ch->TxWrite(ts.data(), int(ts.size()), &written), KVAPI_OK);
    EXPECT_EQ(written, int(ts.size()));
    // As many as 1023 bytes at the end may still be missing: of 82720 bytes the wait asks for
    // 81697, and the comparison covers what has arrived.
    ASSERT_TRUE(KveWaitFor([&] { return peer.StreamSize() >= ts.size() - 1023; }, 10000));
    const auto got = peer.Stream();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ts.begin())) << "the peer's stream differs";

    // Host and device number the states differently: 2 becomes 1 on the device, while 3 stays 3.
    ASSERT_EQ(ch->SetTxControl(2), KVAPI_OK);
    EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).control, 1);
    EXPECT_EQ(ch->SetTxControl(5), KVAPI_E_DEV_DRIVER);
}

TEST_F(KveHalChannelTest, TransmitModeCodesBothWays)
{
    KveHal* ch = Channel(kKveAsiOut);
    ASSERT_NE(ch, nullptr);
    // A device code is a base code plus a flag. 0x404 is flag 0x400 with code 4, read as 0x40 with
    // mode 18, which is 0x52. 0x10 is its flag with code 0, read as 0x20 with mode 17. Code 5 has
    // no mode, and a stuffing value of 2 is refused even with the valid code 0.
    const struct { int code, stuff, mode; KVAPI_RESULT want; } reads[] = {
        {0x404, 1, 0x52, KVAPI_OK}, {0x10, 0, 0x20 | 17, KVAPI_OK}, {3, 0, 23, KVAPI_OK},
        {6, 0, 21, KVAPI_OK}, {5, 0, 0, KVAPI_E_DEV_DRIVER}, {0, 2, 0, KVAPI_E_DEV_DRIVER},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.code);
        m_dev.WithState([&](NetDevState& st) {
            for (auto& [id, d] : st.channels) {
                d.mode = c.code;
                d.stuffMode = c.stuff;
            }
        });
        int mode = -1, stuff = -1;
        EXPECT_EQ(ch->GetTxMode(&mode, &stuff), c.want);
        // After an error the two outputs are not looked at, so no value is promised for them.
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(mode, c.mode);
            EXPECT_EQ(stuff, c.stuff);
        }
    }
    KvNetDev::VdtpOutputPeer peer(m_dev.Ip(), kKveAsiOut + 1);
    // Reading the mode worked without a claim; the writes are made on a claimed port.
    ASSERT_EQ(ch->ClaimPort(kKveAsiOut, 1), KVAPI_OK);
    // The same mapping the other way: 0x32 is flag 0x20 with mode 18 and becomes 0x10 with code 4,
    // so 0x14. 0x40 with mode 19 becomes 0x401.
    const struct { int mode, stuff, code; KVAPI_RESULT want; } writes[] = {
        {0x32, 0, 0x14, KVAPI_OK}, {0x40 | 19, 1, 0x401, KVAPI_OK}, {22, 0, 0, KVAPI_E_DEV_DRIVER},
        {17, 2, 0, KVAPI_E_DEV_DRIVER},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(ch->SetTxMode(c.mode, c.stuff), c.want);
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).mode, c.code);
            EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).stuffMode, c.stuff);
        }
    }
    // Resets: mode 1 every latched flag, mode 0 the underflow only.
    ASSERT_EQ(ch->TxReset(1), KVAPI_OK);
    EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).lastResetMode, 1);
    EXPECT_EQ(ch->TxReset(3), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(ch->SetTxPolarity(2), KVAPI_E_DEV_DRIVER);
    ASSERT_EQ(ch->SetTxPolarity(1), KVAPI_OK);
    EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).polarity, 1);

    // Older firmware of type 8100 has no second flag.
    m_channel.reset();
    m_dev.WithState([](NetDevState& st) {
        st.typeNumber = 8100;
        st.firmwareVersion = 12;
    });
    KveHal* old = Channel(kKveAsiOut);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->ClaimPort(kKveAsiOut, 1), KVAPI_OK);
    // The missing flag gives its own error, different from that for an invalid mode, and the first
    // flag still works on this device.
    EXPECT_EQ(old->SetTxMode(0x40 | 17, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(old->SetTxMode(0x20 | 17, 0), KVAPI_OK);
}

// Covers the two ways out of an underflow: switching to send again, and writing while the channel
// is already sending.
TEST_F(KveHalChannelTest, AnUnderflowRestartsTheFifosBeforeTheNextWrite)
{
    KveHal* ch = Channel(kKveAsiOut);
    ASSERT_NE(ch, nullptr);
    KvNetDev::VdtpOutputPeer peer(m_dev.Ip(), kKveAsiOut + 1);
    ASSERT_EQ(ch->ClaimPort(kKveAsiOut, 1), KVAPI_OK);
    const NetDevChannel dc = DeviceChannel(false, kKveAsiOut + 1);
    // Set before the peer learns the host, so that no periodic status can disturb the pending
    // flag.
    peer.SetStatusInterval(1000000);  // only the statuses the test sends
    peer.SetHost(dc.ip, dc.udpPort);
    ASSERT_EQ(ch->SetTxControl(3), KVAPI_OK);
    // The device reports its FIFO ran dry.
    peer.SendStatus(1, 1000, 0x0200);
    // The status comes over the network, so the flag appears some time after SendStatus returns.
    ASSERT_TRUE(KveWaitFor([&] { return ch->OutputHandler().IsUnderflowPending(); }, 5000));
    int load = -1;
    // With the FIFO run dry the load must read as 0.
    ASSERT_EQ(ch->GetTxFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    // Idle leaves it pending.
    ASSERT_EQ(ch->SetTxControl(1), KVAPI_OK);
    EXPECT_TRUE(ch->OutputHandler().IsUnderflowPending());
    // Going back to send clears the flag, with no write needed.
    ASSERT_EQ(ch->SetTxControl(3), KVAPI_OK);
    EXPECT_FALSE(ch->OutputHandler().IsUnderflowPending());

    peer.SendStatus(2, 1000, 0x0200);
    ASSERT_TRUE(KveWaitFor([&] { return ch->OutputHandler().IsUnderflowPending(); }, 5000));
    // Emptied here so that the list below holds just the requests the write itself caused.
    Ops();
    const auto ts = KveTestTs(10);
    // The caller does not ask for the written count, so it passes null. The write first restarts
    // the device, and the flag must be gone when it returns.
    ASSERT_EQ(ch->TxWrite(ts.data(), int(ts.size()), nullptr), KVAPI_OK);
    EXPECT_FALSE(ch->OutputHandler().IsUnderflowPending());
    // Idle, clear, hold, then send again.
    std::vector<std::string> want = {"KvOutp:SetTxControl", "KvOutp:ClearFifo", "KvOutp:SetTxControl",
                                      "KvOutp:SetTxControl"};
    EXPECT_EQ(Ops(), want);
    // The restart leaves the device sending, as it was before the write.
    EXPECT_EQ(DeviceChannel(false, kKveAsiOut + 1).control, 3);
}

} // namespace KvSim::Test
