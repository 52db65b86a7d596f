// The IP output of a classic card on the simulated card, inside a network namespace whose
// adapter carries the port's MAC address: what the card sends, read back by tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Base/ChannelEvents.h"
#include "Channel/Ip/IpOutpChannel.h"
#include "KvapiIpPars.h"
#include "Device/Kva/KvaDevice.h"
#include "support/IpCapture.h"
#include "IpTestEvents.h"
#include "IpTestWait.h"
#include "KvRef.h"
#include "KvapiVidStd.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/NetNsSupport.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/KvaRequests.h"

using namespace Kvapi;

namespace {

constexpr uint8_t kMac[6] = {0x00, 0x14, 0xF4, 0x00, 0x00, 0x01};
constexpr uint32_t kClock = 54000000;
constexpr int kRate = 10000000;

class IpOutpChannelTest : public Test::NetNsTest
{
protected:
    void SetUp() override
    {
        NetNsTest::SetUp();
        if (IsSkipped())
            return;
        MakeVethPair("kv0", "kvpeer", "00:14:f4:00:00:01", "00:14:f4:00:00:02");
        if (IsSkipped())
            return;
        ASSERT_TRUE(Ip("addr add 10.1.2.3/24 dev kv0"));
        ASSERT_TRUE(Ip("addr add 10.1.2.4/24 dev kvpeer"));
    }

    /// A card whose port 0 is an IP output; checksums by the card or by the host.
    void OpenCard(bool cardChecksums)
    {
        m_channel.reset();
        m_device = KvRef<Device>();
        m_host.reset();
        m_host = std::make_unique<KvSim::SimHost>();
        m_card = &KvSim::SimKvaCard::AddTo(*m_host, 0, {});
        const int64_t serial = 2160000123;
        m_card->SetInfo32(16, 2160);
        std::memcpy(m_card->Config().m_info.data() + 40, &serial, 8);
        m_card->SetProperty("REF_CLK_FREQ", -1, kClock);
        m_card->SetProperty("REF_CLK_SUPPORTS_CNT", -1, 1);
        m_card->SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
        m_card->SetProperty("PORT_COUNT", -1, 1);
        m_card->SetProperty("NETWORK_MAC_TYPE", -1, cardChecksums ? 1 : 0);
        m_card->SetProperty("CAP_IP", 0, 1);
        m_card->SetProperty("CAP_OUTPUT", 0, 1);
        m_card->SetReply(KvWire::KvaNwGroup, 1, std::vector<uint8_t>(kMac, kMac + 6));
        m_card->SetReply(KvWire::KvaNwGroup, 4, {1, 0, 0, 0});
        m_card->SetRefClock(1000000);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        ASSERT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter,
                                    -1, false),
                  KVAPI_OK);
        m_device = KvRef<Device>(device);
        m_channel = std::make_unique<IpOutpChannel>(0, &m_detaching);
        ASSERT_EQ(m_channel->Attach(m_device.Get()), KVAPI_OK);
    }

    static IpPars Pars(int fecMode = 0, int cols = 0, int rows = 0)
    {
        IpPars p;
        const uint8_t dst[4] = {239, 1, 2, 3};
        std::memcpy(p.m_Ip, dst, 4);
        p.m_Port = 5000;
        p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = 7;
        p.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_RTP;
        p.m_Pars[KVAPI_IPPAR_FECMODE] = fecMode;
        p.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = cols;
        p.m_Pars[KVAPI_IPPAR_FECNUMROWS] = rows;
        return p;
    }

    static std::vector<uint8_t> Ts(int packets)
    {
        std::vector<uint8_t> ts(size_t(packets) * 188);
        for (size_t i = 0; i < ts.size(); ++i)
            ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 13 + i / 188);
        return ts;
    }

    /// Runs the card's clock in steps until nothing more goes out.
    std::vector<KvSim::SimKvaCard::SentFrame> Drain(uint64_t until)
    {
        std::vector<KvSim::SimKvaCard::SentFrame> all;
        for (uint64_t t = m_card->RefClock(); t <= until; t += 20000) {
            auto sent = m_card->IpTxRun(t);
            all.insert(all.end(), sent.begin(), sent.end());
        }
        return all;
    }

    void TearDown() override
    {
        m_channel.reset();
        m_device = KvRef<Device>();
        m_host.reset();
        NetNsTest::TearDown();
    }

    std::unique_ptr<KvSim::SimHost> m_host;
    KvSim::SimKvaCard* m_card = nullptr;
    KvRef<Device> m_device;
    std::atomic<bool> m_detaching{false};
    std::unique_ptr<IpOutpChannel> m_channel;
};

} // namespace

// A held stream starts when sending starts, one datagram per interval, with valid frames
// whether the host or the card fills the checksums; FEC packets ride along.
TEST_F(IpOutpChannelTest, SendsEachDatagramAtItsTimeWithValidFrames)
{
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed";
    for (bool cardChecksums : {false, true}) {
        SCOPED_TRACE(cardChecksums ? "card checksums" : "host checksums");
        OpenCard(cardChecksums);
        IpOutpChannel& ch = *m_channel;
        ASSERT_EQ(ch.SetIpPars(nullptr), KVAPI_E_INVALID_ARG);
        const IpPars pars = Pars(1, 4, 0);
        ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
        ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
        ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
        const auto ts = Ts(7 * 9 + 3);
        ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
        int load = 0;
        ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
        EXPECT_GT(load, 7 * 9 * 188);
        EXPECT_LE(load, 8388608);
        ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
        const auto sent = Drain(m_card->RefClock() + 2 * kClock);

        IpPars back;
        ASSERT_EQ(ch.GetIpPars(&back), KVAPI_OK);
        ASSERT_EQ(back.m_SrcFlt.size(), 1u);
        EXPECT_EQ(back.m_Pars[KVAPI_IPPAR_TIMETOLIVE], 1);
        const int srcPort = back.m_SrcFlt[0].m_Port;
        EXPECT_NE(srcPort, 0);

        // 9 media packets and a row FEC packet after media 5 and 9 (L = 4).
        ASSERT_EQ(sent.size(), 11u);
        std::vector<IpCapture::Frame> frames;
        const double interval = double(kClock) * 7 * 1504 / kRate;
        int media = 0;
        for (const auto& s : sent) {
            frames.push_back(s.m_frame);
            const bool fec = (s.m_frame[43] & 0x7F) == 96;
            if (!fec) {
                EXPECT_NEAR(double(s.m_time), media * interval, 1.0) << "media " << media;
                ++media;
            } else {
                // Modes 1 and 3: half an interval after the media packet before it.
                EXPECT_NEAR(double(s.m_time), (media - 1) * interval + interval / 2, 1.0);
            }
        }
        IpCapture::PcapFile pcap(frames);
        const auto rows = IpCapture::Tshark(
            pcap.Path(), "-d udp.port==5000,rtp -d udp.port==5004,rtp",
            {"ip.checksum.status", "udp.checksum.status", "eth.dst", "eth.src", "ip.src",
             "ip.ttl", "udp.srcport", "udp.dstport", "rtp.seq"});
        ASSERT_EQ(rows.size(), frames.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i][0], "1");
            EXPECT_EQ(rows[i][1], "1");
            EXPECT_EQ(rows[i][2], "01:00:5e:01:02:03");
            EXPECT_EQ(rows[i][3], "00:14:f4:00:00:01");
            EXPECT_EQ(rows[i][4], "10.1.2.3");
            EXPECT_EQ(rows[i][5], "1");
            EXPECT_EQ(rows[i][6], std::to_string(srcPort));
        }
        EXPECT_EQ(rows[0][7], "5000");
        EXPECT_EQ(rows[5][7], "5004");
        // Three bytes of the tenth packet wait for the rest of it.
        ASSERT_EQ(ch.GetMaxPendingBytes(&load), KVAPI_OK);
        EXPECT_EQ(load, 7 * 188 - 1);
    }
}

TEST_F(IpOutpChannelTest, RefusesWhatItCannotSend)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    EXPECT_EQ(ch.Write(Ts(1).data(), 188), KVAPI_E_IDLE);
    EXPECT_EQ(ch.SetTxControl(2), KVAPI_E_NO_IPPARS);
    EXPECT_EQ(ch.SetTsRateBps(1000000000), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(ch.SetTxMode(18, 0), KVAPI_E_NOT_SUPPORTED);
    const struct
    {
        const char* what;
        void (*change)(IpPars&);
        KVAPI_RESULT want;
    } cases[] = {
        {"HD video standard", [](IpPars& p) { p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = KVAPI_VIDSTD_1080I50; },
         KVAPI_E_INVALID_VIDSTD},
        {"SDI over UDP",
         [](IpPars& p) {
             p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = KVAPI_VIDSTD_625I50;
             p.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_UDP;
         },
         KVAPI_E_INVALID_PROTOCOL},
        {"8 packets", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = 8; }, KVAPI_E_INVALID_ARG},
        {"protocol 2", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_PROTOCOL] = 2; }, KVAPI_E_INVALID_PROTOCOL},
        {"pair without the capability", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_MODE] = 1; },
         KVAPI_E_INVALID_MODE},
        {"source port without a source", [](IpPars& p) { p.Flags() = KVAPI_IP_FLAG_SRCPORT; },
         KVAPI_E_INVALID_FLAGS},
        {"unknown flag", [](IpPars& p) { p.Flags() = 4; }, KVAPI_E_INVALID_FLAGS},
        {"DiffServ 256", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_DIFFSERV] = 256; }, KVAPI_E_INVALID_DIFFSERV},
        {"FEC mode 5", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_FECMODE] = 5; }, KVAPI_E_INVALID_FECMODE},
        {"FEC over UDP",
         [](IpPars& p) {
             p.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
             p.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = 4;
             p.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_UDP;
         },
         KVAPI_E_INVALID_PROTOCOL},
        {"one column with rows",
         [](IpPars& p) {
             p.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
             p.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = 1;
             p.m_Pars[KVAPI_IPPAR_FECNUMROWS] = 4;
         },
         KVAPI_E_INVALID_FEC_MATRIX},
        {"more columns than packet indices",
         [](IpPars& p) {
             p.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
             p.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = 70000;
             p.m_Pars[KVAPI_IPPAR_FECNUMROWS] = 2;
         },
         KVAPI_E_INVALID_FEC_MATRIX},
        {"TTL 256", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_TIMETOLIVE] = 256; }, KVAPI_E_INVALID_ARG},
        {"a profile", [](IpPars& p) { p.m_ExtraPars[KVAPI_IPPROFILE_PROFILE] = 1; }, KVAPI_E_INVALID_PROFILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IpPars p = Pars();
        c.change(p);
        EXPECT_EQ(ch.SetIpPars(&p), c.want);
    }
    const IpPars good = Pars();
    ASSERT_EQ(ch.SetIpPars(&good), KVAPI_OK);
    // The refused SDI parameters still switched the rate to SDI's, as they do.
    int rate = 0;
    EXPECT_EQ(ch.GetTsRateBps(&rate), KVAPI_OK);
    EXPECT_EQ(rate, 270000000);
    ASSERT_EQ(ch.SetTsRateBps(0), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(ch.Write(Ts(1).data(), 188), KVAPI_E_NO_TSRATE);
    EXPECT_EQ(ch.SetIpPars(&good), KVAPI_E_IN_USE);
    EXPECT_EQ(ch.SetTxMode(19, 0), KVAPI_E_IN_USE);
    // The link going down is seen by the next parameters.
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    m_card->SetReply(KvWire::KvaNwGroup, 4, {0, 0, 0, 0});
    EXPECT_EQ(ch.SetIpPars(&good), KVAPI_E_NO_LINK);
}

// When the driver refuses the shared ring, whichever call rebuilt it fails and the channel
// stays unconfigured: sending cannot start and nothing is written.
TEST_F(IpOutpChannelTest, RingTheDriverRefusesLeavesTheChannelUnconfigured)
{
    const struct
    {
        const char* what;
        bool setParsFirst;
        KVAPI_RESULT (*rebuild)(IpOutpChannel&);
    } cases[] = {
        {"parameters",
         false,
         [](IpOutpChannel& ch) {
             const IpPars p = Pars();
             return ch.SetIpPars(&p);
         }},
        {"FIFO size", true, [](IpOutpChannel& ch) { return ch.SetFifoSize(1000000); }},
        {"transmit mode", true, [](IpOutpChannel& ch) { return ch.SetTxMode(19, 0); }},
        {"raw mode", false, [](IpOutpChannel& ch) { return ch.SetTxMode(22, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenCard(false);
        IpOutpChannel& ch = *m_channel;
        ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
        if (c.setParsFirst) {
            const IpPars p = Pars();
            ASSERT_EQ(ch.SetIpPars(&p), KVAPI_OK);
        }
        m_card->SetReply(KvWire::KvaSharedBuf, 1, {}, KvWire::DRV_E_OUT_OF_MEM);
        EXPECT_TRUE(KvapiFailed(c.rebuild(ch)));
        EXPECT_EQ(ch.SetTxControl(3), KVAPI_E_NO_IPPARS);
        EXPECT_EQ(ch.SetTxControl(2), KVAPI_E_NO_IPPARS);
        int control = 0;
        EXPECT_EQ(ch.GetTxControl(&control), KVAPI_OK);
        EXPECT_EQ(control, 1);
        EXPECT_EQ(ch.Write(Ts(7).data(), 7 * 188), KVAPI_E_IDLE);
    }
}

// FEC protects at most one SDI payload: 7 packets of 204 bytes are more, whether the
// parameters or a later transmit mode make them so. Such a stream is refused, never sent
// without its FEC.
TEST_F(IpOutpChannelTest, FecThatCannotProtectTheDatagramIsRefused)
{
    const struct
    {
        const char* what;
        int modeBefore, tps, fecMode, modeAfter;
        KVAPI_RESULT pars, after;
    } cases[] = {
        {"204-byte packets, then FEC", 19, 7, 1, 19, KVAPI_E_INVALID_ARG, KVAPI_OK},
        {"FEC, then 204-byte packets", 17, 7, 1, 19, KVAPI_OK, KVAPI_E_INVALID_ARG},
        {"FEC, then added 16 bytes", 17, 7, 2, 20, KVAPI_OK, KVAPI_E_INVALID_ARG},
        {"six 204-byte packets with FEC", 19, 6, 1, 19, KVAPI_OK, KVAPI_OK},
        {"seven 204-byte packets without FEC", 19, 7, 0, 19, KVAPI_OK, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenCard(false);
        IpOutpChannel& ch = *m_channel;
        ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
        ASSERT_EQ(ch.SetTxMode(c.modeBefore, 0), KVAPI_OK);
        IpPars p = Pars(c.fecMode, c.fecMode == 0 ? 0 : 4, c.fecMode == 0 ? 0 : 2);
        p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = c.tps;
        EXPECT_EQ(ch.SetIpPars(&p), c.pars);
        EXPECT_EQ(ch.SetTxMode(c.modeAfter, 0), c.after);
        const bool good = c.pars == KVAPI_OK && c.after == KVAPI_OK;
        EXPECT_EQ(ch.SetTxControl(3), good ? KVAPI_OK : KVAPI_E_NO_IPPARS);
    }
}

namespace {

std::vector<uint8_t> RawRecord(uint16_t tag, uint16_t length, uint32_t time, uint8_t fill)
{
    std::vector<uint8_t> r(8 + ((length + 3u) & ~3u), 0);
    std::memcpy(r.data(), &tag, 2);
    std::memcpy(r.data() + 2, &length, 2);
    std::memcpy(r.data() + 4, &time, 4);
    std::memset(r.data() + 8, fill, length);
    return r;
}

} // namespace

// Mode 22 takes whole Ethernet frames with their times; a record that runs past the
// caller's bytes is refused before anything of it reaches the ring.
TEST_F(IpOutpChannelTest, RawRecordsGoOutAsGivenAndMayNotRunPastTheBuffer)
{
    OpenCard(true);
    IpOutpChannel& ch = *m_channel;
    ASSERT_EQ(ch.SetTxMode(22, 0), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    auto first = RawRecord(0x4BA0, 60, 100, 0xAB);
    auto second = RawRecord(0x4BA0, 1514, 200000, 0xCD);
    std::vector<uint8_t> both(first);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_EQ(ch.Write(both.data(), int(both.size())), KVAPI_OK);

    auto cut = RawRecord(0x4BA0, 100, 300, 0xEE);
    EXPECT_EQ(ch.Write(cut.data(), 60), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(ch.Write(cut.data(), 4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(ch.Write(cut.data(), 6), KVAPI_E_INVALID_SIZE);
    auto badTag = RawRecord(0x4BA1, 60, 300, 0xEE);
    EXPECT_EQ(ch.Write(badTag.data(), int(badTag.size())), KVAPI_E_INVALID_HEADER);
    auto tooLong = RawRecord(0x4BA0, 1615, 300, 0xEE);
    EXPECT_EQ(ch.Write(tooLong.data(), int(tooLong.size())), KVAPI_E_INVALID_HEADER);
    // This card puts two filler bytes before each frame: the largest entry then holds 1612.
    for (const uint16_t length : {1613, 1614}) {
        SCOPED_TRACE(length);
        auto over = RawRecord(0x4BA0, length, 300, 0xEE);
        EXPECT_EQ(ch.Write(over.data(), int(over.size())), KVAPI_E_INVALID_SIZE);
    }
    auto largest = RawRecord(0x4BA0, 1612, 300000, 0x5A);
    ASSERT_EQ(ch.Write(largest.data(), int(largest.size())), KVAPI_OK);

    const auto sent = Drain(m_card->RefClock() + 400000);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].m_time, 100u);
    EXPECT_EQ(sent[0].m_frame, std::vector<uint8_t>(60, 0xAB));
    EXPECT_EQ(sent[1].m_time, 200000u);
    EXPECT_EQ(sent[1].m_frame.size(), 1514u);
    EXPECT_EQ(sent[2].m_time, 300000u);
    EXPECT_EQ(sent[2].m_frame, std::vector<uint8_t>(1612, 0x5A));
}

// The jitter draws from the channel's own generator: the process-wide one is untouched,
// and every delayed datagram stays within the maximum.
TEST_F(IpOutpChannelTest, JitterDelaysWithinItsMaximumFromTheChannelsOwnGenerator)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    const IpPars pars = Pars();
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
    std::srand(77);
    const int expected = std::rand();
    std::srand(77);
    ASSERT_EQ(ch.SetTxJitter(2, 1), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const auto ts = Ts(7 * 20);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    EXPECT_EQ(std::rand(), expected);
    const auto sent = Drain(m_card->RefClock() + kClock);
    ASSERT_EQ(sent.size(), 20u);
    const double interval = double(kClock) * 7 * 1504 / kRate;
    bool delayed = false;
    uint32_t last = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        const double nominal = double(i) * interval;
        EXPECT_GE(double(sent[i].m_time) + 1, nominal);
        EXPECT_LE(double(sent[i].m_time), nominal + 2 * 54000 + 2 * interval + 2);
        delayed = delayed || double(sent[i].m_time) > nominal + 2;
        if (i > 0) {
            EXPECT_GT(sent[i].m_time, last) << "entry times keep increasing";
        }
        last = sent[i].m_time;
    }
    EXPECT_TRUE(delayed);
}

// A write larger than a held FIFO could never fit and is refused at once; a write waiting
// for room in a ring the card does not drain ends when the public channel detaches.
TEST_F(IpOutpChannelTest, DetachingEndsAWriteThatWaitsForRoom)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    ASSERT_EQ(ch.SetFifoSize(7 * 188 * 4), KVAPI_OK);
    const IpPars pars = Pars();
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    std::atomic<KVAPI_RESULT> result{KVAPI_OK};
    std::atomic<bool> done{false};
    const auto big = Ts(7 * 40);
    std::thread bigWriter([&] { result = ch.Write(big.data(), int(big.size())); done = true; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_detaching = true;  // ends a write that waits for ever
    bigWriter.join();
    m_detaching = false;
    EXPECT_EQ(result.load(), KVAPI_E_INVALID_SIZE);

    // Sending, but the card's clock stands still: nothing leaves the ring.
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    done = false;
    std::thread writer([&] { result = ch.Write(big.data(), int(big.size())); done = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the ring holds less than the write";
    m_detaching = true;
    writer.join();
    EXPECT_EQ(result.load(), KVAPI_E_CANCELLED);
}

// A held write no larger than the FIFO fits beside the room the ring keeps free, whatever
// the datagram size: it returns by itself and sends nothing until sending starts.
TEST_F(IpOutpChannelTest, HeldWriteOfTheFifoSizeReturns)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    struct Case
    {
        int fifo, tps, fecMode, packets;
    };
    const Case cases[] = {
        {19740, 7, 0, 7 * 15}, {5264, 7, 0, 28}, {18800, 1, 0, 100}, {20000, 7, 1, 7 * 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("FIFO " + std::to_string(c.fifo) + ", " + std::to_string(c.tps) + " TPs, FEC mode " +
                     std::to_string(c.fecMode));
        ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
        ASSERT_EQ(ch.SetFifoSize(c.fifo), KVAPI_OK);
        IpPars pars = Pars(c.fecMode, c.fecMode != 0 ? 5 : 0, c.fecMode != 0 ? 2 : 0);
        pars.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = c.tps;
        ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
        ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
        ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
        const auto ts = Ts(c.packets);
        ASSERT_LE(int(ts.size()), c.fifo);
        KVAPI_RESULT result = KVAPI_E_BUSY;
        const bool byItself =
            ReturnsByItself([&] { return ch.Write(ts.data(), int(ts.size())); }, m_detaching, &result);
        EXPECT_TRUE(byItself) << "the held write still waited";
        EXPECT_EQ(result, KVAPI_OK);
        EXPECT_TRUE(m_card->IpTxRun(m_card->RefClock()).empty());
    }
}

// After a network change the next frame carries the adapter's new address.
TEST_F(IpOutpChannelTest, NetworkChangeRefreshesTheSourceAddress)
{
    RecordingEvents events;
    SetChannelEventSource(&events);
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    const IpPars pars = Pars();
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const auto ts = Ts(7);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    ASSERT_TRUE(Ip("addr flush dev kv0"));
    ASSERT_TRUE(Ip("addr add 10.7.8.9/16 dev kv0"));
    events.Post(3, IpOutpChannel::kNetworkChangeEvent);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const auto sent = Drain(m_card->RefClock() + kClock / 10);
    m_channel.reset();
    SetChannelEventSource(nullptr);
    ASSERT_EQ(sent.size(), 2u);
    const uint8_t before[4] = {10, 1, 2, 3}, after[4] = {10, 7, 8, 9};
    EXPECT_EQ(std::memcmp(sent[0].m_frame.data() + 26, before, 4), 0);
    EXPECT_EQ(std::memcmp(sent[1].m_frame.data() + 26, after, 4), 0);
}

// A 625-line frame leaves as ST 2022-6 datagrams: 1376 converted bytes each, the last one
// completed with zeros and marked; bad frames are refused whole.
TEST_F(IpOutpChannelTest, SdiFrameGoesOutAsHbrmtDatagrams)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    IpPars pars = Pars();
    pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = KVAPI_VIDSTD_625I50;
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    std::vector<uint8_t> frame(1350000);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 7 + (i >> 11));
    frame[0] = 0xFF, frame[1] = 0x03, frame[2] = 0x00;
    EXPECT_EQ(ch.Write(frame.data(), 1000), KVAPI_E_INVALID_SIZE);
    std::vector<uint8_t> bad(frame);
    bad[1] = 0x02;
    EXPECT_EQ(ch.Write(bad.data(), int(bad.size())), KVAPI_E_OUT_OF_SYNC);
    ASSERT_EQ(ch.Write(frame.data(), int(frame.size())), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const auto sent = Drain(m_card->RefClock() + kClock / 20);
    const size_t datagrams = (frame.size() + 1375) / 1376;
    ASSERT_EQ(sent.size(), datagrams);
    std::vector<uint8_t> payloads;
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto& f = sent[i].m_frame;
        ASSERT_EQ(f.size(), 14u + 20 + 8 + 12 + 8 + 1376);
        const uint8_t* rtp = f.data() + 42;
        EXPECT_EQ(rtp[1], i + 1 == sent.size() ? 0x80 | 98 : 98);
        const uint8_t hbrmt[8] = {0x08, 0, 0, 0, 0x01, 0x11, 0x21, 0};
        EXPECT_EQ(std::memcmp(rtp + 12, hbrmt, 8), 0);
        payloads.insert(payloads.end(), rtp + 20, rtp + 20 + 1376);
    }
    const auto reference = IpCapture::RepackReference(frame);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), payloads.begin()));
    EXPECT_TRUE(std::all_of(payloads.begin() + long(frame.size()), payloads.end(),
                            [](uint8_t b) { return b == 0; }));
}

// Drop emulation: every third media packet and every second row-FEC packet stay in the
// host; the rest go out with their sequence numbers, so a receiver sees the gaps.
TEST_F(IpOutpChannelTest, DropEmulationLeavesGapsInTheSequence)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    const IpPars pars = Pars(1, 2, 0);
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
    ASSERT_EQ(ch.SetTxPacketDrop(3, 2, 0), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const auto ts = Ts(7 * 9);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const auto sent = Drain(m_card->RefClock() + kClock);
    std::vector<int> media, row;
    for (const auto& s : sent) {
        const int seq = s.m_frame[44] << 8 | s.m_frame[45];
        ((s.m_frame[43] & 0x7F) == 96 ? row : media).push_back(seq);
    }
    EXPECT_EQ(media, (std::vector<int>{0, 1, 3, 4, 6, 7}));
    // Rows complete at media 2, 4, 6 and 8; the second and fourth stay behind.
    EXPECT_EQ(row, (std::vector<int>{0, 2}));

    // Plain UDP has no sequence numbers, but every third datagram still stays behind.
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    IpPars udp = Pars();
    udp.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_UDP;
    ASSERT_EQ(ch.SetIpPars(&udp), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const auto plain = Drain(m_card->RefClock() + kClock);
    EXPECT_EQ(plain.size(), 6u);
}

// A stream several times the ring's size goes out whole and in order while the card sends
// concurrently: entries wrap at the ring's end and the writer waits for room.
TEST_F(IpOutpChannelTest, LongStreamWrapsTheRingAndArrivesWhole)
{
    OpenCard(true);
    IpOutpChannel& ch = *m_channel;
    ASSERT_EQ(ch.SetFifoSize(7 * 188 * 8), KVAPI_OK);
    IpPars pars = Pars();
    pars.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = 1;  // fewer bytes per entry, more entries per ring
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    constexpr int kPackets = 400;
    ASSERT_GT(kPackets * (188 + 76), int(ch.RingDataSize()) * 3);
    auto ts = Ts(kPackets);
    for (int i = 0; i < kPackets; ++i)
        ts[size_t(i) * 188 + 1] = uint8_t(i);
    std::atomic<KVAPI_RESULT> result{KVAPI_E_BUSY};
    std::thread writer([&] { result = ch.Write(ts.data(), int(ts.size())); });
    std::vector<KvSim::SimKvaCard::SentFrame> sent;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t clock = m_card->RefClock();
    while (sent.size() < size_t(kPackets) && std::chrono::steady_clock::now() < give_up) {
        clock += 50000;
        auto s = m_card->IpTxRun(clock);
        sent.insert(sent.end(), s.begin(), s.end());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    m_detaching = true;  // ends the writer should it still wait
    writer.join();
    EXPECT_EQ(result.load(), KVAPI_OK);
    ASSERT_EQ(sent.size(), size_t(kPackets));
    for (int i = 0; i < kPackets; ++i) {
        const auto& f = sent[size_t(i)].m_frame;
        ASSERT_EQ(f.size(), 14u + 20 + 8 + 12 + 188);
        EXPECT_EQ(f[44] << 8 | f[45], i);
        EXPECT_EQ(f[54], 0x47);
        EXPECT_EQ(f[55], uint8_t(i));
    }
}

// A redundant pair: the paired port's stream goes to the driver with its addressing, in
// the request layout the driver reads.
TEST_F(IpOutpChannelTest, RedundantPairHandsTheSecondStreamToTheDriver)
{
    OpenCard(false);
    m_card->SetProperty("CAP_IPPAIR", 0, 1);
    m_channel = std::make_unique<IpOutpChannel>(0, &m_detaching);
    ASSERT_EQ(m_channel->Attach(m_device.Get()), KVAPI_OK);
    IpPars pars = Pars();
    pars.m_Pars[KVAPI_IPPAR_MODE] = 1;
    const uint8_t second[4] = {239, 9, 8, 7};
    std::memcpy(pars.m_Ip2, second, 4);
    pars.m_Port2 = 6000;
    pars.m_StreamPars[KVAPI_IPSTREAM_VLANID] = 0;
    pars.m_Pars[KVAPI_IPPAR_VLANID2] = 12;  // a tag on one stream only
    EXPECT_EQ(m_channel->SetIpPars(&pars), KVAPI_E_INVALID_ARG);
    pars.m_Pars[KVAPI_IPPAR_VLANID2] = 0;
    ASSERT_EQ(m_channel->SetIpPars(&pars), KVAPI_OK);
    IpPars back;
    ASSERT_EQ(m_channel->GetIpPars(&back), KVAPI_OK);
    ASSERT_EQ(back.m_SrcFlt2.size(), 1u);
    EXPECT_EQ(back.m_SrcFlt2[0].m_Port, back.m_SrcFlt[0].m_Port);

    const auto& request = m_card->m_ipTxPars.at(m_channel->ChannelIndex());
    ASSERT_EQ(request.size(), 96u);
    auto word = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, request.data() + at, 4);
        return v;
    };
    auto half = [&](size_t at) { return request[at] | request[at + 1] << 8; };
    EXPECT_EQ(word(8), m_channel->ChannelIndex());
    EXPECT_EQ(word(28), 1);
    EXPECT_EQ(half(20), 6000);
    EXPECT_EQ(half(24), 5000);
    EXPECT_EQ(std::memcmp(request.data() + 54, second, 4), 0);
    const uint8_t groupMac[6] = {0x01, 0x00, 0x5E, 0x09, 0x08, 0x07};
    EXPECT_EQ(std::memcmp(request.data() + 48, groupMac, 6), 0);
    EXPECT_EQ(std::memcmp(request.data() + 70, kMac, 6), 0);
    const uint8_t source[4] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(request.data() + 76, source, 4), 0);
}

// The destination MAC of unicast streams: the neighbour's own on the link, the routed or
// given gateway's off it, all ones for the subnet's broadcast; TTL 0 becomes 32.
TEST_F(IpOutpChannelTest, UnicastDestinationsResolveThroughTheLinkOrTheGateway)
{
    ASSERT_TRUE(Ip("neigh add 10.1.2.7 lladdr 00:14:f4:00:00:07 dev kv0 nud permanent"));
    ASSERT_TRUE(Ip("neigh add 10.1.2.4 lladdr 00:14:f4:00:00:04 dev kv0 nud permanent"));
    ASSERT_TRUE(Ip("neigh add 10.1.2.5 lladdr 00:14:f4:00:00:05 dev kv0 nud permanent"));
    ASSERT_TRUE(Ip("route add 10.9.0.0/16 via 10.1.2.4 dev kv0"));
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    const struct
    {
        const char* what;
        uint8_t dst[4];
        uint8_t gateway[4];
        const char* mac;  ///< null: resolution fails
    } cases[] = {
        {"on the link", {10, 1, 2, 7}, {}, "00:14:f4:00:00:07"},
        {"routed", {10, 9, 9, 9}, {}, "00:14:f4:00:00:04"},
        {"given gateway", {10, 9, 9, 9}, {10, 1, 2, 5}, "00:14:f4:00:00:05"},
        {"broadcast", {10, 1, 2, 255}, {}, "ff:ff:ff:ff:ff:ff"},
    };
    const auto ts = Ts(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
        IpPars p = Pars();
        std::memcpy(p.m_Ip, c.dst, 4);
        std::memcpy(p.m_Gateway, c.gateway, 4);
        ASSERT_EQ(ch.SetIpPars(&p), KVAPI_OK);
        IpPars back;
        ASSERT_EQ(ch.GetIpPars(&back), KVAPI_OK);
        EXPECT_EQ(back.m_Pars[KVAPI_IPPAR_TIMETOLIVE], 32);
        ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
        ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
        ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
        const auto sent = Drain(m_card->RefClock() + kClock / 20);
        ASSERT_EQ(sent.size(), 1u);
        char mac[18];
        const uint8_t* m = sent[0].m_frame.data();
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                      m[4], m[5]);
        EXPECT_STREQ(mac, c.mac);
        EXPECT_EQ(m[22], 32) << "TTL";
    }
}

// While sending, the load is what is still to go out by the clock, plus the bytes of an
// unfinished datagram, and never more than the FIFO.
TEST_F(IpOutpChannelTest, FifoLoadFollowsTheClockWhileSending)
{
    OpenCard(false);
    IpOutpChannel& ch = *m_channel;
    const IpPars pars = Pars();
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
    const uint64_t start = m_card->RefClock();
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const auto ts = Ts(7 * 10 + 2);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const double interval = double(kClock) * 7 * 1504 / kRate;
    const int pending = 2 * 188;
    const struct
    {
        double datagramsGone;
        int load;
    } cases[] = {
        {0, 10 * 1316 + pending},
        {4, 6 * 1316 + pending},
        {8.5, 1316 * 3 / 2 + pending},
        // The last datagram counts until its own time.
        {9.5, pending},
        {12, pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagramsGone);
        m_card->SetRefClock(start + uint64_t(c.datagramsGone * interval));
        int load = -1;
        ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
        EXPECT_NEAR(load, c.load, 2);
        int byTime = -1;
        ASSERT_EQ(ch.GetFifoLoadByTime(&byTime), KVAPI_OK);
        EXPECT_NEAR(byTime, c.load - pending, 2);
    }
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    ASSERT_EQ(ch.SetFifoSize(2000), KVAPI_OK);
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(ch.Write(ts.data(), 7 * 3 * 188), KVAPI_OK);
    int load = -1;
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 2000);
}

// The card's read offset comes from the driver: one where no entry can start (past the
// ring, or too close to its end for an entry) counts as an empty ring for the load and the
// re-timing, instead of being followed past the ring.
TEST_F(IpOutpChannelTest, ReadOffsetOutsideTheRingCountsAsEmpty)
{
    for (uint32_t bad : {0xFFFFFFF0u, 1u, 0u}) {
        SCOPED_TRACE(bad);
        OpenCard(false);
        IpOutpChannel& ch = *m_channel;
        const IpPars pars = Pars();
        ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
        ASSERT_EQ(ch.SetTsRateBps(kRate), KVAPI_OK);
        ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
        const auto ts = Ts(7 * 4);
        ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
        // 0 stands for the last bytes of the ring, where no entry can start.
        const uint32_t offset = bad == 0 ? ch.RingDataSize() - 4 : bad;
        m_card->IpTxSetReadOffset(ch.ChannelIndex(), offset);
        int load = -1;
        ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(load, 0);
        ASSERT_EQ(ch.GetFifoLoadByTime(&load), KVAPI_OK);
        EXPECT_EQ(load, 0);
        EXPECT_EQ(ch.SetTxControl(3), KVAPI_OK);
    }
}
