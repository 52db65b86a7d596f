// The new-generation IP input on a simulated card with a function-block core: the port's
// network block delivers the test's datagrams as pipe records into the pipe buffer, wrapping
// at its end; the channel's threads unpack them, through the FEC engine when FEC is on. The
// port's MAC address belongs to a veth device of a network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Ip/IpInpChannel_Bb2.h"
#include "IpRxStatistics.h"
#include "Device/Pcie/PcieDevice.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimNwRecord.h"
#include "sim/SimPcieCard.h"
#include "support/NwPortCardTest.h"
#include "support/RtpFecStream.h"
#include "support/TsPackets.h"
#include "support/NetNsSupport.h"

using namespace Kvapi;

namespace {

constexpr uint64_t kSerial = 5086200015ull;
constexpr uint16_t kPort = 5000;

IpPars Pars(int fecMode = 0)
{
    IpPars p;
    const uint8_t group[4] = {239, 1, 2, 3};
    std::memcpy(p.m_Ip, group, 4);
    p.m_Port = kPort;
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_AUTO;
    p.m_Pars[KVAPI_IPPAR_FECMODE] = fecMode;
    return p;
}

class IpInpChannel_Bb2Test : public Kvapi::Test::NwPortCardTest
{
protected:
    void SetUp() override
    {
        AddNwPort(0x01);
        CreateDevice(kSerial);
    }
    void TearDown() override
    {
        m_Channel.reset();
        NwPortCardTest::TearDown();
    }

    void Attach()
    {
        m_Channel = std::make_unique<IpInpChannel_Bb2>(0);
        ASSERT_EQ(m_Channel->Attach(m_Device, true), KVAPI_OK);
    }

    int32_t PipeId() const
    {
        const std::vector<int32_t> ids = m_Nw->PipeIds();
        return ids.empty() ? 0 : ids.back();
    }

    /// Hands the datagram to the card, waiting (bounded) while its ring is full.
    void Receive(const std::vector<uint8_t>& payload, uint16_t port, uint32_t index)
    {
        KvSim::SimDatagram d;
        d.m_payload = payload;
        d.m_dstPort = port;
        d.m_seconds = 100;
        d.m_nanoseconds = index * 100000;
        const std::vector<uint8_t> record = KvSim::SimNwRxRecord(d);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_Nw->ReceiveRecord(PipeId(), record)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the channel stopped taking records";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    /// Starts reception in mode 19: seven packets the card receives are read back.
    void ExpectItReceives()
    {
        ASSERT_EQ(m_Channel->SetRxControl(1), KVAPI_OK);
        ASSERT_EQ(m_Channel->SetRxMode(19), KVAPI_OK);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
        ASSERT_NO_FATAL_FAILURE(Receive(ts, kPort, 0));
        EXPECT_EQ(ReadAtLeast(ts.size()), ts);
    }
    /// Reads until the ring has held at least bytes, waiting at most 10 s.
    std::vector<uint8_t> ReadAtLeast(size_t bytes)
    {
        std::vector<uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.size() < bytes && std::chrono::steady_clock::now() < end) {
            int load = 0;
            EXPECT_EQ(m_Channel->GetFifoLoad(&load), KVAPI_OK);
            if (load == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::vector<uint8_t> part(static_cast<size_t>(load));
            EXPECT_EQ(m_Channel->Read(part.data(), load), KVAPI_OK);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    std::unique_ptr<IpInpChannel_Bb2> m_Channel;
};

TEST_F(IpInpChannel_Bb2Test, RefusesWhatItCannotReceive)
{
    ASSERT_NO_FATAL_FAILURE(Attach());
    EXPECT_EQ(m_Channel->SetRxControl(1), KVAPI_E_NO_IPPARS);
    IpInpChannel_Bb2 shared(0);
    EXPECT_EQ(shared.Attach(m_Device, false), KVAPI_E_EXCL_MANDATORY);

    // A dual stream whose second stream is multicast would never be joined.
    IpPars dual = Pars();
    dual.m_Pars[KVAPI_IPPAR_MODE] = KVAPI_IP_MODE_DUAL;
    dual.m_Port2 = 5010;
    const uint8_t second[4] = {239, 1, 2, 9};
    std::memcpy(dual.m_Ip2, second, 4);
    EXPECT_EQ(m_Channel->SetIpPars(&dual), KVAPI_E_INVALID_MODE);
    IpPars standard = Pars();
    standard.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = 62;
    EXPECT_EQ(m_Channel->SetIpPars(&standard), KVAPI_E_INVALID_VIDSTD);
    m_Nw->SetLinkState(6);
    const IpPars good = Pars();
    EXPECT_EQ(m_Channel->SetIpPars(&good), KVAPI_E_NO_LINK);
}

TEST_F(IpInpChannel_Bb2Test, RefusedParametersLeaveNoHalfConfiguredChannel)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    const IpPars good = Pars();
    ASSERT_EQ(m_Channel->SetIpPars(&good), KVAPI_OK);

    // Refused before anything changed: the running configuration still receives.
    IpPars standard = Pars();
    standard.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = 62;
    EXPECT_EQ(m_Channel->SetIpPars(&standard), KVAPI_E_INVALID_VIDSTD);
    ASSERT_NO_FATAL_FAILURE(ExpectItReceives());

    // Refused after the old configuration was torn down: reception must not start.
    ASSERT_EQ(m_Channel->SetRxControl(0), KVAPI_OK);
    m_Nw->SetLinkState(6);
    EXPECT_EQ(m_Channel->SetIpPars(&good), KVAPI_E_NO_LINK);
    EXPECT_EQ(m_Channel->SetRxControl(1), KVAPI_E_NO_IPPARS);
}

// A receive engine that cannot start would hold every FEC stream back unseen: the call that
// starts it fails with its error and leaves the channel unconfigured, whether it sets the
// parameters or restarts a configured channel.
TEST_F(IpInpChannel_Bb2Test, AnEngineThatCannotStartLeavesTheChannelUnconfigured)
{
    if (!Namespace())
        return;
    struct NoEngine : IpInpChannel_Bb2
    {
        using IpInpChannel_Bb2::IpInpChannel_Bb2;
        KVAPI_RESULT StartEngine() override
        {
            return m_Broken ? KVAPI_E_OUT_OF_MEM : IpInpChannel_Bb2::StartEngine();
        }
        bool m_Broken = true;
    };
    auto* channel = new NoEngine(0);
    m_Channel.reset(channel);
    ASSERT_EQ(m_Channel->Attach(m_Device, true), KVAPI_OK);
    auto joined = [] {
        const std::vector<std::string> groups = Groups("kva");
        return std::find(groups.begin(), groups.end(), "030201EF") != groups.end();
    };
    // Unconfigured: the group is left and no parameters are reported.
    auto expectUnconfigured = [&] {
        EXPECT_EQ(m_Channel->SetRxControl(1), KVAPI_E_NO_IPPARS);
        EXPECT_FALSE(joined());
        IpPars seen;
        EXPECT_EQ(m_Channel->GetIpPars(&seen), KVAPI_OK);
        EXPECT_EQ(seen.m_Port, 0);
    };
    const IpPars fec = Pars(1);
    EXPECT_EQ(m_Channel->SetIpPars(&fec), KVAPI_E_OUT_OF_MEM);
    expectUnconfigured();
    // Nothing runs to be restarted.
    EXPECT_EQ(m_Channel->SetFifoSize(96 * 1024), KVAPI_OK);
    EXPECT_EQ(m_Channel->Reset(0), KVAPI_OK);

    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT()> restart;
    } restarts[] = {
        {"new FIFO size", [&] { return m_Channel->SetFifoSize(64 * 1024); }},
        {"reset", [&] { return m_Channel->Reset(0); }},
    };
    for (const auto& c : restarts) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_Channel->SetRxControl(0), KVAPI_OK);
        channel->m_Broken = false;
        ASSERT_EQ(m_Channel->SetIpPars(&fec), KVAPI_OK);
        EXPECT_TRUE(joined());
        channel->m_Broken = true;
        EXPECT_EQ(c.restart(), KVAPI_E_OUT_OF_MEM);
        expectUnconfigured();
    }
    // Without FEC no engine is needed.
    const IpPars plain = Pars();
    ASSERT_EQ(m_Channel->SetIpPars(&plain), KVAPI_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectItReceives());
}

TEST_F(IpInpChannel_Bb2Test, TransportStreamOverUdpThroughThePipeWrap)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    ASSERT_EQ(m_Channel->SetFifoSize(64 * 1024), KVAPI_OK);
    const IpPars pars = Pars();
    ASSERT_EQ(m_Channel->SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(m_Channel->SetRxControl(1), KVAPI_OK);
    ASSERT_EQ(m_Channel->SetRxMode(19), KVAPI_OK);

    // The pipe buffer is 64 KiB: datagrams of 7 and of 10 packets (records of 1384 and 1944
    // bytes) wrap it several times, records straddling its end.
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(17 * 60);
    std::vector<uint8_t> got;
    size_t at = 0;
    for (uint32_t i = 0; i < 120; i++) {
        const size_t bytes = (i % 2 == 0 ? 7 : 10) * 188;
        ASSERT_NO_FATAL_FAILURE(Receive(std::vector<uint8_t>(ts.begin() + long(at), ts.begin() + long(at + bytes)), kPort, i));
        at += bytes;
        // The host ring holds fewer datagrams than are sent: read along.
        const std::vector<uint8_t> part = ReadAtLeast(at - got.size());
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), ts.size());
    EXPECT_EQ(got, ts);
    int size = 0, invalid = 0, clock = 0, lock = 0, rateOk = 0, inversion = 0;
    ASSERT_EQ(m_Channel->GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion), KVAPI_OK);
    EXPECT_EQ(size, 188);
    EXPECT_EQ(lock, -1);
}

TEST_F(IpInpChannel_Bb2Test, FecStreamWithLossesAndReorderingIsDeliveredWhole)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    const IpPars pars = Pars(1);
    ASSERT_EQ(m_Channel->SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(m_Channel->SetRxControl(1), KVAPI_OK);

    constexpr int L = 5, D = 4;
    kvtest::RtpFecStream stream(0, L, D, 65500, 1316, kPort);
    std::vector<uint8_t> sent;
    std::set<uint16_t> lost;
    uint32_t index = 0;
    for (int b = 0; b < 12; b++) {
        std::vector<kvtest::RtpPacket> block = stream.Block();
        const uint16_t base = kvtest::RtpFecStream::Seq(block[0].m_rtp);
        for (const auto& p : block)
            if (p.m_kind == kvtest::RtpPacket::Media)
                sent.insert(sent.end(), p.m_rtp.begin() + 12, p.m_rtp.end());
        if (b == 1)
            lost.insert({base, uint16_t(base + 1), uint16_t(base + L)});
        if (b == 3) {
            lost.insert(uint16_t(base + 12));
            std::swap(block[2], block[6]);
        }
        for (const auto& p : block) {
            if (p.m_kind != kvtest::RtpPacket::Media || lost.count(kvtest::RtpFecStream::Seq(p.m_rtp)) == 0) {
                ASSERT_NO_FATAL_FAILURE(Receive(p.m_rtp, p.m_port, index++));
            }
        }
    }
    // What the engine releases (all but the last three windows) arrives in order, rebuilt.
    const size_t released = size_t(12 * L * D - 3 * (12 + L * D)) * 1316;
    const std::vector<uint8_t> got = ReadAtLeast(released);
    ASSERT_GE(got.size(), released);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));

    IpRxStatistics stat;
    ASSERT_EQ(m_Channel->GetIpStat(&stat), KVAPI_OK);
    EXPECT_EQ(stat.m_Counters[0], int32_t(got.size() / 1316));
    EXPECT_EQ(stat.m_Counters[1], int32_t(lost.size()));
    EXPECT_EQ(stat.m_Counters[2], 0);
    IpPars seen;
    ASSERT_EQ(m_Channel->GetIpPars(&seen), KVAPI_OK);
    EXPECT_EQ(seen.m_Pars[KVAPI_IPPAR_FECNUMCOLS], L);
    EXPECT_EQ(seen.m_Pars[KVAPI_IPPAR_FECNUMROWS], D);
}

} // namespace
