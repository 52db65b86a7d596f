// The new-generation card's transmit path below the channel: entries written into a
// network pipe's ring, published through the pipe and sent by the simulated card, which
// fills the checksums the host leaves to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "Channel/Base/IpTxFormat.h"
#include "Channel/Ip/IpTxRingAccess.h"
#include "support/IpCapture.h"
#include "IpTestStream.h"
#include "KvapiVidStd.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Wire/NwTxDesc.h"
#include "sim/SimNwBlock.h"

using namespace Kvapi;

namespace {

constexpr int kAfNw = 20;
constexpr int32_t kTxPipePort = 1;
constexpr uint32_t kFbId = 0x230;
constexpr int kTxKind = 1;  // a transmit pipe on the simulated block
constexpr uint32_t kRing = 16384;

IpTxStream Stream(bool ipv6, bool vlan, int videoStandard)
{
    IpTxStream s = MakeStream(ipv6, vlan, true);
    s.m_Sdi = videoStandard != 0;
    s.m_VideoStandard = videoStandard;
    s.m_CardChecksums = true;
    return s;
}

class IpTxPipeTest : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        m_nw = &static_cast<KvSim::SimNwBlock&>(
            m_card.AddBlock(std::make_unique<KvSim::SimNwBlock>(kFbId, kTxPipePort)));
        m_card.AddAfInstance("AF_NW", kTxPipePort, "", {{"DF_NW_1", "", 46, kFbId}});
        ASSERT_EQ(m_af.InitUnnamed(kAfNw, &m_core, kTxPipePort), KVAPI_OK);
        ASSERT_EQ(m_af.GetPal("", &m_pipe), KVAPI_OK);
        ASSERT_EQ(m_pipe->OpenPipe(kTxKind, 0), KVAPI_OK);
        ASSERT_EQ(m_ring.Create(m_pipe, kRing), KVAPI_OK);
        ASSERT_EQ(m_pipe->SetOperationalMode(KvOpModeRun), KVAPI_OK);
    }
    void TearDown() override { m_ring.Release(); }

    /// One entry at the ring's write offset, published; the payload's bytes follow a seed.
    void Put(IpTxFormat& f, int payloadBytes, uint32_t seconds, uint32_t ns, int seed)
    {
        const uint32_t at = m_ring.WriteOffset();
        const int headers = f.HeaderBytes(IpTxKind::Media);
        uint8_t* entry = m_ring.Data() + at;
        uint8_t* payload = entry + KvWire::kNwTxDescSize + headers;
        ASSERT_LE(at + KvWire::kNwTxDescSize + uint32_t(headers + payloadBytes) + 16, m_ring.Size());
        for (int i = 0; i < payloadBytes; ++i)
            payload[i] = uint8_t(i * 7 + seed * 13);
        f.WriteHeaders(payload, payloadBytes, IpTxKind::Media, uint32_t(seed));
        const IpTxStream& s = f.Stream();
        const uint32_t bytes = WriteNwTxDescriptor(
            entry, {uint32_t(headers + payloadBytes), s.m_Ipv6, s.m_VlanId != 0}, 16, seconds, ns);
        ASSERT_NE(bytes, 0u);
        m_ring.Publish(at + bytes);
    }

    KvSim::SimNwBlock* m_nw = nullptr;
    KvAf m_af;
    KvPalPipe_Nw* m_pipe = nullptr;
    IpTxPipeRing m_ring;
};

// Every kind of frame the card completes: tshark finds the checksums it filled good (the
// host left them zero), the lengths and the RTP fields; SDI frames carry the HBRMT format
// bytes of their standard; the times are those of the descriptors.
TEST_F(IpTxPipeTest, CardFillsTheChecksumsOfEveryFrameKind)
{
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    struct Case
    {
        bool m_Ipv6, m_Vlan;
        int m_Std;
        uint8_t m_Hbrmt[3];
    } cases[] = {
        {false, false, 0, {}},
        {true, false, 0, {}},
        {false, true, 0, {}},
        {true, true, 0, {}},
        {false, false, KVAPI_VIDSTD_1080I50, {0x02, 0x01, 0x21}},
        {true, true, KVAPI_VIDSTD_720P59_94, {0x03, 0x01, 0x11}},
        {false, true, KVAPI_VIDSTD_1080P50B, {0x12, 0x11, 0x21}},
    };
    std::vector<int> payloads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        IpTxFormat f;
        f.Configure(Stream(cases[i].m_Ipv6, cases[i].m_Vlan, cases[i].m_Std));
        payloads.push_back(cases[i].m_Std != 0 ? IpTx::kSdiPayload : 7 * 188);
        Put(f, payloads.back(), 1700000000u + uint32_t(i), 999999000u - uint32_t(i), int(i));
    }
    const auto sent = m_nw->ConsumeFrames(m_nw->PipeIds().back(), kRing);
    ASSERT_EQ(sent.size(), std::size(cases));
    KvSim::SimNwPipe card;
    ASSERT_TRUE(m_nw->GetPipe(m_nw->PipeIds().back(), &card));
    EXPECT_EQ(card.m_violations, 0u);

    std::vector<IpCapture::Frame> frames;
    for (const auto& f : sent)
        frames.emplace_back(f.m_frame.data(), f.m_frame.data() + f.m_frame.size());
    IpCapture::PcapFile pcap(frames);
    const auto rows = IpCapture::Tshark(pcap.Path(), "-d udp.port==5000,rtp",
                                        {"ip.checksum.status", "udp.checksum.status", "udp.length",
                                         "rtp.version", "rtp.seq", "vlan.id"});
    ASSERT_EQ(rows.size(), sent.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].m_seconds, 1700000000u + i);
        EXPECT_EQ(sent[i].m_nanoseconds, 999999000u - i);
        if (!c.m_Ipv6) {
            EXPECT_EQ(rows[i][0], "1") << "IPv4 header checksum";
        }
        EXPECT_EQ(rows[i][1], "1") << "UDP checksum";
        const int udp = 8 + IpTx::kRtp + (c.m_Std != 0 ? IpTx::kHbrmt : 0) + payloads[i];
        EXPECT_EQ(rows[i][2], std::to_string(udp));
        EXPECT_EQ(rows[i][3], "2");
        EXPECT_EQ(rows[i][5], c.m_Vlan ? "100" : "");
        if (c.m_Std != 0) {
            const size_t hbrmt = 14 + (c.m_Vlan ? 4 : 0) + (c.m_Ipv6 ? 40 : 20) + 8 + IpTx::kRtp;
            ASSERT_GT(sent[i].m_frame.size(), hbrmt + 7);
            EXPECT_EQ(std::vector<uint8_t>(sent[i].m_frame.begin() + long(hbrmt) + 4,
                                           sent[i].m_frame.begin() + long(hbrmt) + 7),
                      std::vector<uint8_t>(c.m_Hbrmt, c.m_Hbrmt + 3));
        }
    }
}

// Near the ring end an entry is built apart and queued through the pipe, which wraps it:
// the card still sends it whole, with its checksums.
TEST_F(IpTxPipeTest, EntryQueuedAcrossTheRingEndArrivesWhole)
{
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    const int32_t id = m_nw->PipeIds().back();
    IpTxFormat f;
    f.Configure(Stream(false, true, 0));
    constexpr int kPayload = 7 * 188;
    int sentBefore = 0;
    while (m_ring.Size() - m_ring.WriteOffset() >= 1600) {
        Put(f, kPayload, 1, 0, sentBefore++);
        ASSERT_EQ(m_nw->ConsumeFrames(id, kRing).size(), 1u);
    }
    const uint32_t before = m_ring.Size() - m_ring.WriteOffset();

    std::vector<uint32_t> staging(2048 / 4);
    auto* entry = reinterpret_cast<uint8_t*>(staging.data());
    const int headers = f.HeaderBytes(IpTxKind::Media);
    uint8_t* payload = entry + KvWire::kNwTxDescSize + headers;
    for (int i = 0; i < kPayload; ++i)
        payload[i] = uint8_t(i * 5 + 1);
    f.WriteHeaders(payload, kPayload, IpTxKind::Media, 77);
    const uint32_t bytes = WriteNwTxDescriptor(entry, {uint32_t(headers + kPayload), false, true}, 16, 9, 8);
    ASSERT_GT(bytes, before) << "the entry must cross the ring end";
    ASSERT_EQ(m_pipe->Write(entry, int(bytes)), KVAPI_OK);
    EXPECT_LT(m_ring.WriteOffset(), bytes);

    const auto sent = m_nw->ConsumeFrames(id, kRing);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_seconds, 9u);
    EXPECT_EQ(sent[0].m_nanoseconds, 8u);
    ASSERT_EQ(sent[0].m_frame.size(), size_t(headers + kPayload));
    EXPECT_TRUE(std::equal(payload, payload + kPayload, sent[0].m_frame.end() - kPayload));
    IpCapture::PcapFile pcap({IpCapture::Frame(sent[0].m_frame.data(), sent[0].m_frame.data() + sent[0].m_frame.size())});
    const auto rows = IpCapture::Tshark(pcap.Path(), "", {"ip.checksum.status", "udp.checksum.status"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "1");
}

// Descriptors the card could not read are refused rather than cut short.
TEST(IpTxPipeDescriptorTest, RefusesWhatItsFieldsCannotHold)
{
    uint8_t entry[KvWire::kNwTxDescSize];
    EXPECT_EQ(WriteNwTxDescriptor(entry, {KvWire::kNwTxMaxFrame + 1, false, false}, 8, 0, 0), 0u);
    EXPECT_EQ(WriteNwTxDescriptor(entry, {100, false, false}, 0, 0, 0), 0u);
    // 18 + 110 = 128 bytes, 132 in units of 12: no whole number of 8-byte units.
    EXPECT_EQ(WriteNwTxDescriptor(entry, {110, false, false}, 12, 0, 0), 0u);
    // 18 + 1500 = 1518 bytes: 190 units of 8, then 1536 with an alignment of 256 (192 units).
    EXPECT_EQ(WriteNwTxDescriptor(entry, {1500, false, true}, 8, 0, 0), 1520u);
    EXPECT_EQ(entry[KvWire::kNwTxDescUnits], 190);
    EXPECT_EQ(WriteNwTxDescriptor(entry, {1500, false, true}, 256, 0, 0), 1536u);
    EXPECT_EQ(entry[KvWire::kNwTxDescUnits], 192);
    EXPECT_EQ(entry[KvWire::kNwTxDescLengthLow] | (entry[KvWire::kNwTxDescLengthHigh] & 7) << 8, 1500);
    // IPv4 source at 18 + 18 + 12 = 48 (word 12), UDP at 18 + 18 + 20 = 56 (word 14).
    EXPECT_EQ(entry[KvWire::kNwTxDescLengthHigh] >> 3, 12);
    EXPECT_EQ(entry[KvWire::kNwTxDescUdpOffset], 14);
}

} // namespace
