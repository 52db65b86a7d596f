// The IP output of a card with a function-block core, on a simulated card whose port
// network block plays the card: it takes the entries the channel queues in its transmit
// pipe and sends each as a frame with the checksums filled and the time its descriptor
// asks for. The port's MAC address belongs to a veth device of a network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Ip/IpInpChannel_Bb2.h"
#include "Channel/Ip/IpOutpChannel_Bb2.h"
#include "KvapiIpPars.h"
#include "Device/Pcie/PcieDevice.h"
#include "support/IpCapture.h"
#include "IpFecRecover.h"
#include "IpTestEvents.h"
#include "IpTestWait.h"
#include "IpWireTable.h"
#include "KvapiVidStd.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimNwRecord.h"
#include "sim/SimPcieCard.h"
#include "support/NwPortCardTest.h"
#include "support/NetNsSupport.h"

using namespace Kvapi;

namespace {

constexpr uint64_t kSerial = 5086200015ull;  // the simulated card's
constexpr int kBb2Rate = 10000000;
constexpr uint32_t kT0 = 1700000000;
constexpr uint64_t kNs = 1000000000;

struct Stream
{
    bool ipv6 = false, vlan = false, rtp = true;
    int tps = 7;
};

IpPars Pars(const Stream& s, int videoStandard = 0)
{
    IpPars p;
    if (s.ipv6) {
        const uint8_t group[16] = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
        std::memcpy(p.m_Ip, group, 16);
    } else {
        const uint8_t group[4] = {239, 1, 2, 3};
        std::memcpy(p.m_Ip, group, 4);
    }
    p.m_Port = 5000;
    p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = s.tps;
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = s.rtp ? KVAPI_IP_PROTO_RTP : KVAPI_IP_PROTO_UDP;
    p.m_Pars[KVAPI_IPPAR_TIMETOLIVE] = 7;
    p.m_Pars[KVAPI_IPPAR_DIFFSERV] = 0xB8;
    if (s.vlan) {
        p.m_StreamPars[KVAPI_IPSTREAM_VLANID] = 100;
        p.m_StreamPars[KVAPI_IPSTREAM_VLANPRIORITY] = 5;
    }
    p.Flags() = KVAPI_IP_FLAG_SRCPORT | (s.ipv6 ? KVAPI_IP_FLAG_IPV6 : 0);
    SrcFltEntry source{};
    source.m_Port = 40000;
    p.m_SrcFlt.assign(1, source);
    p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = videoStandard;
    return p;
}

std::vector<uint8_t> Ts(int packets, int size = 188, int seed = 0)
{
    std::vector<uint8_t> ts(size_t(packets) * size_t(size));
    for (size_t i = 0; i < ts.size(); ++i)
        ts[i] = i % size_t(size) == 0 ? 0x47 : uint8_t(i * 13 + i / 188 + size_t(seed) * 31);
    return ts;
}

/// A video frame of bytes whose samples follow a pattern, starting with the sync byte.
std::vector<uint8_t> SdiFrame(uint32_t bytes, int seed)
{
    std::vector<uint8_t> f(bytes);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = uint8_t((i * 29 + (i >> 11) + size_t(seed) * 7) & 0xFF);
    f[0] = 0xFF;
    f[1] = 0x03;
    f[2] = 0x00;
    return f;
}

uint64_t Time(const KvSim::SimNwTxFrame& f) { return uint64_t(f.m_seconds) * kNs + f.m_nanoseconds; }

/// A time of day in an RTP clock of hz, low 32 bits.
uint32_t RtpClock(uint64_t ns, uint64_t hz) { return uint32_t((unsigned __int128)ns * hz / kNs); }

uint32_t RtpTimestamp(const std::vector<uint8_t>& frame, size_t rtp)
{
    return uint32_t(frame[rtp + 4]) << 24 | uint32_t(frame[rtp + 5]) << 16 | uint32_t(frame[rtp + 6]) << 8 |
           frame[rtp + 7];
}

/// Where the UDP payload of a frame of the stream starts.
size_t PayloadAt(const Stream& s, bool sdi)
{
    return 14 + (s.vlan ? 4 : 0) + (s.ipv6 ? 40 : 20) + 8 + (s.rtp ? 12 : 0) + (sdi ? 8 : 0);
}

class IpOutpChannel_Bb2Test : public Kvapi::Test::NwPortCardTest
{
protected:
    void SetUp() override
    {
        AddNwPort(0x02, m_ReserveBits);
        m_Card.SetTimeOfDay(kT0, 0, 0);
        CreateDevice(kSerial);
    }
    void TearDown() override
    {
        m_Channel.reset();
        NwPortCardTest::TearDown();
    }

    /// The namespace with the port's adapter, a VLAN 100 on it where the kernel has them,
    /// and addresses of both families; false when the test was skipped.
    bool Namespace()
    {
        if (!NwPortCardTest::Namespace())
            return false;
        EXPECT_TRUE(Ip("-6 addr add fd00::12:34/64 dev kva nodad"));
        // Kernels without 802.1Q devices leave the tagged streams untested.
        m_HaveVlan = Ip("link add link kva name kva.100 type vlan id 100");
        if (m_HaveVlan) {
            EXPECT_TRUE(Ip("addr add 10.78.0.1/24 dev kva.100"));
            EXPECT_TRUE(Ip("-6 addr add fd00:100::1/64 dev kva.100 nodad"));
            EXPECT_TRUE(Ip("link set kva.100 up"));
        }
        return true;
    }

    void Attach()
    {
        m_Channel = std::make_unique<IpOutpChannel_Bb2>(0, &m_Detaching);
        ASSERT_EQ(m_Channel->Attach(m_Device), KVAPI_OK);
        m_Pipe = m_Nw->PipeIds().back();
    }

    /// The stream's parameters and rate, then the transmit control.
    void Start(const IpPars& pars, int control)
    {
        ASSERT_EQ(m_Channel->SetIpPars(&pars), KVAPI_OK);
        ASSERT_EQ(m_Channel->SetTsRateBps(kBb2Rate), KVAPI_OK);
        ASSERT_EQ(m_Channel->SetTxControl(control), KVAPI_OK);
    }

    KvSim::SimNwPipe Pipe() const
    {
        KvSim::SimNwPipe p;
        EXPECT_TRUE(m_Nw->GetPipe(m_Pipe, &p));
        return p;
    }
    std::vector<KvSim::SimNwTxFrame> Sent() { return m_Nw->ConsumeFrames(m_Pipe, 1u << 30); }

    /// Writes the bytes while the card sends what is queued; sent receives every frame.
    KVAPI_RESULT WriteWhileTheCardSends(const std::vector<uint8_t>& bytes,
                                        std::vector<KvSim::SimNwTxFrame>* sent)
    {
        std::atomic<bool> done{false};
        std::thread card([&] {
            while (!done) {
                auto part = Sent();
                sent->insert(sent->end(), part.begin(), part.end());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        const KVAPI_RESULT r = m_Channel->Write(bytes.data(), int(bytes.size()));
        done = true;
        card.join();
        auto rest = Sent();
        sent->insert(sent->end(), rest.begin(), rest.end());
        return r;
    }

    std::atomic<bool> m_Detaching{false};
    std::unique_ptr<IpOutpChannel_Bb2> m_Channel;
    int32_t m_Pipe = 0;
    bool m_HaveVlan = false;
    int32_t m_ReserveBits = 32;  // the pipe's alignment x 8
};

TEST_F(IpOutpChannel_Bb2Test, RefusesWhatItCannotSend)
{
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    EXPECT_EQ(ch.Attach(m_Device), KVAPI_E_ATTACHED);
    EXPECT_EQ(Pipe().m_flags, KvPalPipe_Nw::PipeTx);
    const auto ts = Ts(7);
    EXPECT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_E_IDLE);
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_E_NO_IPPARS);
    EXPECT_EQ(ch.SetTxControl(7), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.WriteRawFrame(ts.data(), 64), KVAPI_E_NOT_SUPPORTED);

    IpPars uhd = Pars({}, KVAPI_VIDSTD_2160P50);
    EXPECT_EQ(ch.SetIpPars(&uhd), KVAPI_E_INVALID_VIDSTD);
    // The card sends nothing on the paired port: a group there would receive nothing.
    IpPars pair = Pars({});
    pair.m_Pars[KVAPI_IPPAR_MODE] = 1;
    const uint8_t group2[4] = {239, 1, 2, 4};
    std::memcpy(pair.m_Ip2, group2, 4);
    EXPECT_EQ(ch.SetIpPars(&pair), KVAPI_E_INVALID_MODE);

    // Raw records are a classic card's: the mode is taken, writing in it is not.
    ASSERT_EQ(ch.SetTxMode(22, 0), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);

    // Detaching closes the pipe.
    m_Channel.reset();
    EXPECT_TRUE(m_Nw->PipeIds().empty());
}

// The wire table of the frame builder, sent through the channel and the card: tshark finds
// the checksums the card filled, the lengths, RTP, VLAN, TTL, traffic class, MACs and ports;
// the payload arrives byte-exact in each transmit mode, one datagram per interval.
TEST_F(IpOutpChannel_Bb2Test, EveryTsFrameOfTheWireTableGoesOutThroughTheCard)
{
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    struct Case
    {
        IpWire::Case wire;
        int mode, inTp;
    };
    std::vector<Case> cases;
    for (const IpWire::Case& c : IpWire::Cases())
        if (!c.vlan || m_HaveVlan)
            cases.push_back({c, c.tpSize == 204 ? 20 : 17, 188});
    if (!m_HaveVlan)
        std::cout << "No 802.1Q devices here: the tagged cases are left out.\n";
    cases.push_back({{false, m_HaveVlan, true, 7, 204}, 19, 204});
    cases.push_back({{true, false, true, 7, 188}, 21, 204});

    std::vector<IpCapture::Frame> frames;
    std::vector<IpWire::Want> wants;
    int n = 0;
    for (const Case& c : cases) {
        const Stream s{c.wire.ipv6, c.wire.vlan, c.wire.rtp, c.wire.tps};
        SCOPED_TRACE(std::to_string(n++) + ": mode " + std::to_string(c.mode));
        ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
        ASSERT_EQ(ch.SetTxMode(c.mode, 0), KVAPI_OK);
        const IpPars pars = Pars(s);
        ASSERT_NO_FATAL_FAILURE(Start(pars, 3));
        const auto ts = Ts(2 * s.tps, c.inTp, n);
        ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        const double interval = 1e9 * s.tps * 1504 / kBb2Rate;
        EXPECT_NEAR(double(Time(sent[1]) - Time(sent[0])), interval, 1.0);
        for (int i = 0; i < 2; ++i) {
            const auto& frame = sent[size_t(i)].m_frame;
            ASSERT_GE(frame.size(), PayloadAt(s, false));
            const uint8_t* payload = frame.data() + PayloadAt(s, false);
            ASSERT_EQ(frame.size() - PayloadAt(s, false), size_t(s.tps * c.wire.tpSize));
            for (int p = 0; p < s.tps; ++p) {
                const uint8_t* in = ts.data() + size_t(i * s.tps + p) * size_t(c.inTp);
                const uint8_t* out = payload + p * c.wire.tpSize;
                ASSERT_TRUE(std::equal(in, in + 188, out)) << "datagram " << i << " packet " << p;
                if (c.mode == 20) {
                    EXPECT_TRUE(std::all_of(out + 188, out + 204, [](uint8_t b) { return b == 0; }));
                }
                if (c.mode == 19) {
                    EXPECT_TRUE(std::equal(in + 188, in + 204, out + 188));
                }
            }
            // The RTP clock: the datagram's time of day at 90 kHz, plus the time of day at
            // attach.
            if (s.rtp) {
                EXPECT_EQ(RtpTimestamp(frame, PayloadAt(s, false) - 12),
                          uint32_t(RtpClock(Time(sent[size_t(i)]), 90000) + RtpClock(kT0 * kNs, 90000)));
            }
            frames.push_back(frame);
            wants.push_back({c.wire, i, std::nullopt});
        }
    }
    EXPECT_EQ(Pipe().m_violations, 0u);
    IpCapture::PcapFile pcap(frames);
    const auto rows = IpCapture::Tshark(pcap.Path(), "-d udp.port==5000,rtp", IpWire::Fields());
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); ++i)
        IpWire::ExpectRow(rows[i], wants[i], frames[i].size());
}

// Entries written while held carry preliminary times; sending re-times every queued entry
// to start 40 ms after the time of day, FEC packets half an interval after their media
// packet. The load is what the pipe holds.
TEST_F(IpOutpChannel_Bb2Test, SendingRetimesWhatWasQueuedWhileHeld)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    IpPars pars = Pars({});
    pars.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
    pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = 4;
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kBb2Rate), KVAPI_OK);
    int load = -1;
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    const auto ts = Ts(7 * 9);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    EXPECT_TRUE(Sent().empty()) << "a held pipe sends nothing";
    const KvSim::SimNwPipe held = Pipe();
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, int(held.m_hostOffset - held.m_cardOffset));
    EXPECT_GT(load, 9 * 7 * 188);

    m_Card.SetTimeOfDay(kT0 + 5, 250000000, 0);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const auto sent = Sent();
    // 9 media packets, a row FEC packet after media 4 and 8 (L = 4).
    ASSERT_EQ(sent.size(), 11u);
    const uint64_t start = (kT0 + 5) * kNs + 250000000 + 40000000;
    const double interval = 1e9 * 7 * 1504 / kBb2Rate;
    int media = 0;
    for (const auto& s : sent) {
        ASSERT_GE(Time(s), start);
        const double at = double(Time(s) - start);
        const bool fec = (s.m_frame[14 + 20 + 8 + 1] & 0x7F) == 96;
        if (fec) {
            EXPECT_NEAR(at, (media - 1) * interval + interval / 2, 2.0);
        } else {
            EXPECT_NEAR(at, media * interval, 2.0) << "media " << media;
            ++media;
        }
    }
    EXPECT_EQ(Pipe().m_violations, 0u);
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

// A stream many rings long, with FEC and jitter, while the card sends concurrently: entries
// near the ring end are built apart and queued across it, and everything arrives whole, in
// order, never earlier than its time line nor later than the jitter allows.
TEST_F(IpOutpChannel_Bb2Test, LongStreamWrapsThePipeAndArrivesWhole)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    ASSERT_EQ(ch.SetFifoSize(20000), KVAPI_OK);
    IpPars pars = Pars({});
    pars.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
    pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = 5;
    pars.m_Pars[KVAPI_IPPAR_FECNUMROWS] = 2;
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(kBb2Rate), KVAPI_OK);
    ASSERT_EQ(ch.SetTxJitter(2, 1), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    const uint64_t start = kT0 * kNs + 40000000;

    constexpr int kDatagrams = 300;
    const auto ts = Ts(7 * kDatagrams);
    std::vector<KvSim::SimNwTxFrame> sent;
    ASSERT_EQ(WriteWhileTheCardSends(ts, &sent), KVAPI_OK);

    EXPECT_GT(Pipe().m_streamBytes, 10u * ch.RingDataSize());
    EXPECT_EQ(Pipe().m_violations, 0u);
    std::vector<uint8_t> media;
    const double interval = 1e9 * 7 * 1504 / kBb2Rate;
    int n = 0, rows = 0, columns = 0;
    uint64_t last = 0;
    for (const auto& f : sent) {
        ASSERT_GE(Time(f), last) << "stamps never go back while jitter is on";
        last = Time(f);
        if ((f.m_frame[14 + 20 + 8 + 1] & 0x7F) == 96) {
            const int port = f.m_frame[14 + 20 + 2] << 8 | f.m_frame[14 + 20 + 3];
            (port == 5004 ? rows : columns) += 1;
            EXPECT_TRUE(port == 5004 || port == 5002) << port;
            continue;
        }
        const double late = double(Time(f) - start) - n * interval;
        EXPECT_GE(late, -1.0) << "media " << n;
        EXPECT_LE(late, 2e6 + 1.0) << "media " << n;
        media.insert(media.end(), f.m_frame.begin() + 14 + 20 + 8 + 12, f.m_frame.end());
        ++n;
    }
    EXPECT_EQ(n, kDatagrams);
    // One row packet per 5 media packets, each after the media packet that follows its row
    // (the last row waits); the staggered columns of the last blocks are still open.
    EXPECT_EQ(rows, kDatagrams / 5 - 1);
    EXPECT_GT(columns, kDatagrams / 10 * 5 - 2 * 5);
    EXPECT_LE(columns, kDatagrams / 10 * 5);
    EXPECT_TRUE(media == ts);
}

// Media packets the drop emulation leaves out are rebuilt byte-exact from the row and column
// FEC packets the card sent.
TEST_F(IpOutpChannel_Bb2Test, DroppedMediaPacketsAreRebuiltFromTheSentFec)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    constexpr int L = 4, D = 3, kDatagrams = 4 * L * D, kDrop = 7;
    IpPars pars = Pars({});
    pars.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
    pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = L;
    pars.m_Pars[KVAPI_IPPAR_FECNUMROWS] = D;
    ASSERT_EQ(ch.SetTxPacketDrop(kDrop, 0, 0), KVAPI_OK);
    ASSERT_NO_FATAL_FAILURE(Start(pars, 3));
    const auto ts = Ts(7 * kDatagrams);
    std::vector<KvSim::SimNwTxFrame> sent;
    ASSERT_EQ(WriteWhileTheCardSends(ts, &sent), KVAPI_OK);

    constexpr size_t kRtp = 14 + 20 + 8, kPayload = 7 * 188;
    std::map<int, IpFecTest::Media> media;                  // by sequence number
    std::map<std::pair<int, int>, std::vector<uint8_t>> fec;  // (port, SN base) -> payload
    for (const auto& f : sent) {
        const auto& b = f.m_frame;
        ASSERT_GT(b.size(), kRtp + 12 + IpTx::kFecHeader);
        if ((b[kRtp + 1] & 0x7F) == 96) {
            const int port = b[14 + 20 + 2] << 8 | b[14 + 20 + 3];
            const size_t at = kRtp + 12;
            fec[{port, b[at] << 8 | b[at + 1]}].assign(b.begin() + long(at), b.end());
            continue;
        }
        ASSERT_EQ(b.size(), kRtp + 12 + kPayload);
        IpFecTest::Media m;
        m.rtp.assign(b.begin() + long(kRtp), b.begin() + long(kRtp) + 12);
        m.data.assign(b.begin() + long(kRtp) + 12, b.end());
        media[b[kRtp + 2] << 8 | b[kRtp + 3]] = m;
    }
    // Sequence number k carries the k-th datagram's packets; one whose successor is a
    // multiple of kDrop is missing.
    std::vector<int> lost;
    for (int k = 0; k < kDatagrams; ++k) {
        const auto it = media.find(k);
        if (it == media.end()) {
            lost.push_back(k);
            continue;
        }
        ASSERT_TRUE(std::equal(it->second.data.begin(), it->second.data.end(), ts.begin() + long(k * kPayload)))
            << "datagram " << k;
    }
    ASSERT_EQ(lost, (std::vector<int>{6, 13, 20, 27, 34, 41}));

    // Rows of L from a multiple of L; columns of D packets L apart, staggered in this mode
    // (column c starts c mod D rows late).
    const auto protects = [&](bool row, int base, int k) {
        return row ? base % L == 0 && k >= base && k < base + L
                   : k >= base && (k - base) % L == 0 && k < base + L * D;
    };
    int fromRows = 0, fromColumns = 0;
    for (const int k : lost) {
        SCOPED_TRACE("datagram " + std::to_string(k));
        for (const bool row : {true, false}) {
            const auto it = std::find_if(fec.begin(), fec.end(), [&](const auto& f) {
                return f.first.first == (row ? 5004 : 5002) && protects(row, f.first.second, k);
            });
            if (it == fec.end()) {
                EXPECT_FALSE(row) << "every row is complete";
                continue;  // the last columns may still be open
            }
            const int base = it->first.second;
            std::vector<const IpFecTest::Media*> others;
            for (int i = base; i < base + (row ? L : L * D); i += row ? 1 : L)
                if (i != k)
                    others.push_back(&media.at(i));
            const IpFecTest::Media back = IpFecTest::Recover(it->second, others, false);
            EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), ts.begin() + long(k * kPayload)))
                << (row ? "row" : "column") << " from " << base;
            (row ? fromRows : fromColumns) += 1;
        }
    }
    EXPECT_EQ(fromRows, int(lost.size()));
    EXPECT_GE(fromColumns, 4);
}

// An HD frame goes out as HBRMT datagrams with its standard's format bytes, the marker on
// the last, one every frame period / datagrams per frame, the samples repacked.
TEST_F(IpOutpChannel_Bb2Test, HdSdiFrameGoesOutAsHbrmtDatagrams)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    const IpPars pars = Pars({}, KVAPI_VIDSTD_1080I50);
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    uint32_t bytes = 0;
    ASSERT_EQ(SdiFrameBytes(KVAPI_VIDSTD_1080I50, &bytes), KVAPI_OK);
    auto frame = SdiFrame(bytes, 1);
    EXPECT_EQ(ch.Write(frame.data(), int(bytes) - 5), KVAPI_E_INVALID_SIZE);
    frame[0] = 0;
    EXPECT_EQ(ch.Write(frame.data(), int(bytes)), KVAPI_E_OUT_OF_SYNC);
    frame[0] = 0xFF;

    std::vector<KvSim::SimNwTxFrame> sent;
    ASSERT_EQ(WriteWhileTheCardSends(frame, &sent), KVAPI_OK);

    const size_t datagrams = (bytes + 1375) / 1376;
    ASSERT_EQ(sent.size(), datagrams);
    EXPECT_EQ(Pipe().m_violations, 0u);
    const double interval = 1e9 / (25.0 * (bytes / 1376));
    EXPECT_NEAR(double(Time(sent.back()) - Time(sent.front())), (datagrams - 1) * interval, 2.0);
    const size_t rtp = 14 + 20 + 8;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto& f = sent[i].m_frame;
        ASSERT_EQ(f.size(), rtp + 12 + 8 + 1376);
        ASSERT_EQ(f[rtp + 1] & 0x80, i + 1 == sent.size() ? 0x80 : 0) << i;
        ASSERT_EQ(f[rtp + 1] & 0x7F, 98);
        // 27 MHz from the datagram's time of day; the offset taken at attach, before SDI
        // mode, is at 90 kHz.
        ASSERT_EQ(RtpTimestamp(f, rtp), uint32_t(RtpClock(Time(sent[i]), 27000000) + RtpClock(kT0 * kNs, 90000)))
            << i;
        ASSERT_EQ(std::vector<uint8_t>(f.begin() + long(rtp) + 16, f.begin() + long(rtp) + 19),
                  (std::vector<uint8_t>{0x02, 0x01, 0x21}));
        payload.insert(payload.end(), f.begin() + long(rtp) + 20, f.end());
    }
    payload.resize(bytes);
    EXPECT_TRUE(payload == IpCapture::RepackReference(frame));

    if (IpCapture::HaveTshark()) {
        IpCapture::PcapFile pcap({sent.front().m_frame, sent.back().m_frame});
        const auto rows = IpCapture::Tshark(pcap.Path(), "", {"ip.checksum.status", "udp.checksum.status"});
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& row : rows)
            EXPECT_EQ(row, (std::vector<std::string>{"1", "1"}));
    }
}

// The pipe's error bits 7 and 8 show as flags 0x20 and 2 and stay latched until cleared; a
// reset stops the pipe and drops what it holds, and keeps the transmit control.
TEST_F(IpOutpChannel_Bb2Test, FlagsLatchUntilClearedAndResetEmptiesThePipe)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    int status = -1, latched = -1;
    m_Nw->SetPipeStatus(m_Pipe, -1, 0, 0x180);
    ASSERT_EQ(ch.GetFlags(&status, &latched), KVAPI_OK);
    EXPECT_EQ(status, 0x22);
    EXPECT_EQ(latched, 0x22);
    m_Nw->SetPipeStatus(m_Pipe, -1, 0, 0);
    ASSERT_EQ(ch.ClearFlags(2), KVAPI_OK);
    ASSERT_EQ(ch.GetFlags(&status, &latched), KVAPI_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(latched, 0x20);

    const IpPars pars = Pars({});
    ASSERT_NO_FATAL_FAILURE(Start(pars, 2));
    const auto ts = Ts(7 * 5);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_GT(load, 0);
    ASSERT_EQ(ch.Reset(0), KVAPI_OK);
    EXPECT_EQ(Pipe().m_mode, 0);
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    int control = 0;
    ASSERT_EQ(ch.GetTxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 2);
    ASSERT_EQ(ch.GetFlags(&status, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);
}

// After a network change the next frame carries the adapter's new address.
TEST_F(IpOutpChannel_Bb2Test, NetworkChangeRefreshesTheSourceAddress)
{
    if (!Namespace())
        return;
    RecordingEvents events;
    SetChannelEventSource(&events);
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    const IpPars pars = Pars({});
    ASSERT_NO_FATAL_FAILURE(Start(pars, 3));
    const auto ts = Ts(7);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    EXPECT_TRUE(Ip("addr flush dev kva"));
    EXPECT_TRUE(Ip("addr add 10.79.8.9/16 dev kva"));
    events.Post(3, IpOutpChannel_Bb2::kNetworkChangeEvent);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const auto sent = Sent();
    m_Channel.reset();
    SetChannelEventSource(nullptr);
    ASSERT_EQ(sent.size(), 2u);
    const uint8_t before[4] = {10, 77, 0, 1}, after[4] = {10, 79, 8, 9};
    EXPECT_EQ(std::memcmp(sent[0].m_frame.data() + 26, before, 4), 0);
    EXPECT_EQ(std::memcmp(sent[1].m_frame.data() + 26, after, 4), 0);
}

// A datagram the driver does not take is reported, not lost behind a success, and never
// goes out later, whether it was built in the ring or in the staging buffer; the next one
// goes out. Its sequence number stays used: the FEC still protects it, so a receiver
// rebuilds it rather than another datagram.
TEST_F(IpOutpChannel_Bb2Test, DatagramTheDriverRefusesIsReported)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    constexpr int L = 4, D = 3;
    constexpr size_t kRtp = 14 + 20 + 8, kPayload = 7 * 188;
    struct Case
    {
        const char* name;
        int fifo;
        bool fec;
        bool staging;  // the refused datagram is the first built in the staging buffer
    };
    const Case cases[] = {
        {"in the ring", 20000, false, false},
        {"in the ring, with FEC", 20000, true, false},
        {"in staging", 20000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
        ASSERT_EQ(ch.SetFifoSize(c.fifo), KVAPI_OK);
        IpPars pars = Pars({});
        pars.m_Pars[KVAPI_IPPAR_FECMODE] = c.fec ? 1 : 0;
        pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = c.fec ? L : 0;
        pars.m_Pars[KVAPI_IPPAR_FECNUMROWS] = c.fec ? D : 0;
        ASSERT_NO_FATAL_FAILURE(Start(pars, 3));
        Sent();
        // The card takes what is queued after each write: the ring never fills.
        std::vector<std::vector<uint8_t>> written;
        std::vector<KvSim::SimNwTxFrame> sent;
        const auto write = [&] {
            written.push_back(Ts(7, 188, int(written.size()) + 1));
            const KVAPI_RESULT r = ch.Write(written.back().data(), int(written.back().size()));
            auto part = Sent();
            sent.insert(sent.end(), part.begin(), part.end());
            return r;
        };
        const uint32_t ring = ch.RingDataSize();
        if (c.staging) {
            // Up to where less than 1600 bytes are left before the ring's end: the next
            // entry is built in staging.
            while (ring - Pipe().m_hostOffset >= 1600 && written.size() < 1000)
                ASSERT_EQ(write(), KVAPI_OK);
            ASSERT_LT(ring - Pipe().m_hostOffset, 1600u);
        } else {
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(write(), KVAPI_OK);
        }
        const size_t refused = written.size(), before = sent.size();
        m_Nw->FailHostOffsets(m_Pipe, 1);
        EXPECT_EQ(write(), KVAPI_E_DEV_DRIVER);
        EXPECT_EQ(sent.size(), before) << "nothing goes out";
        ASSERT_EQ(write(), KVAPI_OK);
        std::vector<const std::vector<uint8_t>*> media;
        for (size_t i = before; i < sent.size(); ++i)
            if ((sent[i].m_frame[kRtp + 1] & 0x7F) != 96)
                media.push_back(&sent[i].m_frame);
        ASSERT_EQ(media.size(), 1u) << "the next datagram alone";
        ASSERT_EQ(media[0]->size(), PayloadAt({}, false) + kPayload);
        EXPECT_TRUE(std::equal(written.back().begin(), written.back().end(),
                               media[0]->begin() + long(PayloadAt({}, false))));
        if (!c.fec)
            continue;

        while (written.size() < size_t(L * D))
            ASSERT_EQ(write(), KVAPI_OK);
        std::map<int, IpFecTest::Media> bySequence;
        std::map<int, std::vector<uint8_t>> rows;  // by SN base
        for (const auto& f : sent) {
            const auto& b = f.m_frame;
            ASSERT_GT(b.size(), kRtp + 12 + IpTx::kFecHeader);
            const size_t at = kRtp + 12;
            if ((b[kRtp + 1] & 0x7F) == 96) {
                if ((b[14 + 20 + 2] << 8 | b[14 + 20 + 3]) == 5004)
                    rows[b[at] << 8 | b[at + 1]].assign(b.begin() + long(at), b.end());
                continue;
            }
            IpFecTest::Media m;
            m.rtp.assign(b.begin() + long(kRtp), b.begin() + long(at));
            m.data.assign(b.begin() + long(at), b.end());
            bySequence[b[kRtp + 2] << 8 | b[kRtp + 3]] = m;
        }
        ASSERT_EQ(bySequence.size(), written.size() - 1);
        EXPECT_EQ(bySequence.count(int(refused)), 0u);
        for (const auto& [base, payload] : rows)
            EXPECT_EQ(base % L, 0) << "row from " << base;
        const int base = int(refused) / L * L;
        ASSERT_EQ(rows.count(base), 1u);
        std::vector<const IpFecTest::Media*> others;
        for (int i = base; i < base + L; ++i)
            if (i != int(refused))
                others.push_back(&bySequence.at(i));
        const IpFecTest::Media back = IpFecTest::Recover(rows.at(base), others, false);
        EXPECT_TRUE(back.data == written[refused]) << "the row rebuilds the refused datagram";
    }
}

// A writer waiting for room in a pipe the card does not drain ends when the public channel
// detaches.
TEST_F(IpOutpChannel_Bb2Test, DetachingEndsAWriteThatWaitsForRoom)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    ASSERT_EQ(ch.SetFifoSize(100000), KVAPI_OK);
    const IpPars pars = Pars({});
    ASSERT_NO_FATAL_FAILURE(Start(pars, 3));
    const auto ts = Ts(7 * 400);
    std::atomic<KVAPI_RESULT> result{KVAPI_OK};
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        result = ch.Write(ts.data(), int(ts.size()));
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished) << "the pipe holds less than the write";
    m_Detaching = true;
    writer.join();
    EXPECT_EQ(result, KVAPI_E_CANCELLED);
}

// A held write no larger than the FIFO fits, although the pipe also holds descriptors,
// headers, fill and FEC entries and keeps room free: it returns by itself, whatever the
// datagram size and however the packets are sent.
TEST_F(IpOutpChannel_Bb2Test, HeldWriteOfTheFifoSizeReturns)
{
    if (!Namespace())
        return;
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;
    struct Case
    {
        int fifo, txMode, tps, fecMode, packets;
    };
    const Case cases[] = {
        {20000, 17, 7, 0, 7 * 15},
        {20000, 17, 7, 1, 7 * 15},
        {18800, 17, 1, 0, 100},  // small datagrams: the room kept free outweighs the spare entries
        {18800, 20, 1, 0, 100},  // 188-byte packets sent as 204: more datagrams than 204-byte ones
        {5264, 17, 7, 1, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("FIFO " + std::to_string(c.fifo) + ", mode " + std::to_string(c.txMode) + ", " +
                     std::to_string(c.tps) + " TPs, FEC mode " + std::to_string(c.fecMode));
        ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
        ASSERT_EQ(ch.SetTxMode(c.txMode, 0), KVAPI_OK);
        ASSERT_EQ(ch.SetFifoSize(c.fifo), KVAPI_OK);
        Stream stream;
        stream.tps = c.tps;
        IpPars pars = Pars(stream);
        pars.m_Pars[KVAPI_IPPAR_FECMODE] = c.fecMode;
        pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = c.fecMode != 0 ? 5 : 0;
        pars.m_Pars[KVAPI_IPPAR_FECNUMROWS] = c.fecMode != 0 ? 2 : 0;
        ASSERT_NO_FATAL_FAILURE(Start(pars, 2));
        const auto ts = Ts(c.packets);
        ASSERT_LE(int(ts.size()), c.fifo);
        KVAPI_RESULT result = KVAPI_E_BUSY;
        const bool byItself =
            ReturnsByItself([&] { return ch.Write(ts.data(), int(ts.size())); }, m_Detaching, &result);
        EXPECT_TRUE(byItself) << "the held write still waited";
        EXPECT_EQ(result, KVAPI_OK);
        EXPECT_TRUE(Sent().empty());
    }
}

// Entering send re-times only the entries the channel placed, whatever read offset the card
// reports: an offset off the 8-byte units or past what is queued ends in bounded time, and
// bytes inside an entry that look like a descriptor are left alone.
TEST_F(IpOutpChannel_Bb2Test, SendingRetimesOnlyWholeEntriesWhateverTheReadOffset)
{
    if (!Namespace())
        return;
    constexpr uint32_t kEntry = 1392;  // 18 + 42 + 12 + 1316, filled to 8 bytes
    constexpr uint32_t kFake = 80;     // 8 bytes into the first TS packet of entry 0
    struct Case
    {
        const char* what;
        int64_t read;  // negative: from the ring end
        bool firstStarted;
    };
    const Case cases[] = {
        {"inside entry 0, on a 4-byte word", 4, true},
        {"before the ring end, past what is queued", -4, false},
        {"inside entry 0, on an 8-byte unit before a look-alike descriptor", 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_Channel.reset();
        ASSERT_NO_FATAL_FAILURE(Attach());
        IpOutpChannel_Bb2& ch = *m_Channel;
        const IpPars pars = Pars({});
        ASSERT_NO_FATAL_FAILURE(Start(pars, 2));
        auto ts = Ts(7 * 4);
        // A descriptor of 4 units for a 10-byte frame, inside the payload.
        const uint8_t fake[8] = {0xEE, 0xEE, 4, 10, 0, 0, 0, 0};
        std::memcpy(ts.data() + (kFake - 72), fake, sizeof(fake));
        ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
        const KvSim::SimNwPipe held = Pipe();
        ASSERT_EQ(held.m_hostOffset, 4 * kEntry);
        const std::vector<uint8_t> before(held.m_ring, held.m_ring + held.m_ringSize);
        m_Nw->SetCardOffset(m_Pipe, uint32_t(c.read >= 0 ? c.read : held.m_ringSize + c.read));

        m_Card.SetTimeOfDay(kT0 + 5, 0, 0);
        std::atomic<KVAPI_RESULT> result{KVAPI_E_BUSY};
        std::atomic<bool> finished{false};
        std::thread control([&] {
            result = ch.SetTxControl(3);
            finished = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!finished && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!finished) {
            ADD_FAILURE() << "entering send did not return";
            std::abort();  // the call holds the channel: nothing can end it
        }
        control.join();
        EXPECT_EQ(result, KVAPI_OK);

        const uint8_t* ring = Pipe().m_ring;
        const uint64_t start = (kT0 + 5) * kNs + 40000000;
        uint64_t expect = start;
        for (uint32_t e = 0; e < 4; ++e) {
            const uint8_t* d = ring + e * kEntry;
            uint32_t ns = 0, seconds = 0;
            std::memcpy(&ns, d + 8, 4);
            std::memcpy(&seconds, d + 12, 4);
            const uint64_t t = uint64_t(seconds) * kNs + ns;
            if (e == 0 && c.firstStarted) {
                EXPECT_LT(t, start) << "the entry the card started on keeps its time";
                continue;
            }
            EXPECT_NEAR(double(t), double(expect), 2.0) << "entry " << e;
            expect += uint64_t(1e9 * 7 * 1504 / kBb2Rate);
            // Everything but the time of the descriptors is as it was queued.
            EXPECT_TRUE(std::equal(d + 16, d + kEntry, before.data() + e * kEntry + 16)) << "entry " << e;
        }
        EXPECT_TRUE(std::equal(ring + 16, ring + kEntry, before.data() + 16)) << "entry 0's frame";
    }
}

// 625-line frames sent by this channel and handed by the card to the receiving side of the
// same port arrive byte-exact through the new-generation IP input.
TEST_F(IpOutpChannel_Bb2Test, Sdi2022_6FramesArriveByteExactAtTheInput)
{
    if (!Namespace())
        return;
    IpInpChannel_Bb2 input(0);
    ASSERT_EQ(input.Attach(m_Device, true), KVAPI_OK);
    const int32_t rxPipe = m_Nw->PipeIds().back();
    ASSERT_NO_FATAL_FAILURE(Attach());
    IpOutpChannel_Bb2& ch = *m_Channel;

    IpPars in;
    const uint8_t group[4] = {239, 1, 2, 3};
    std::memcpy(in.m_Ip, group, 4);
    in.m_Port = 5000;
    in.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_AUTO;
    in.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = KVAPI_VIDSTD_625I50;
    ASSERT_EQ(input.SetFifoSize(8 * 1024 * 1024), KVAPI_OK);
    ASSERT_EQ(input.SetIpPars(&in), KVAPI_OK);
    ASSERT_EQ(input.SetRxMode(0x1000), KVAPI_OK);
    ASSERT_EQ(input.SetRxControl(1), KVAPI_OK);

    const IpPars out = Pars({}, KVAPI_VIDSTD_625I50);
    ASSERT_EQ(ch.SetIpPars(&out), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    uint32_t bytes = 0;
    ASSERT_EQ(SdiFrameBytes(KVAPI_VIDSTD_625I50, &bytes), KVAPI_OK);
    std::vector<uint8_t> frames = SdiFrame(bytes, 2);
    const auto second = SdiFrame(bytes, 3);
    frames.insert(frames.end(), second.begin(), second.end());
    ASSERT_EQ(ch.Write(frames.data(), int(frames.size())), KVAPI_OK);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2 * ((bytes + 1375) / 1376));

    // The card receives what it sent: each datagram becomes a record of the input's pipe.
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto readAlong = [&] {
        int load = 0;
        EXPECT_EQ(input.GetFifoLoad(&load), KVAPI_OK);
        if (load <= 0)
            return;
        std::vector<uint8_t> part(size_t(load), 0);
        EXPECT_EQ(input.Read(part.data(), load), KVAPI_OK);
        got.insert(got.end(), part.begin(), part.end());
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        KvSim::SimDatagram d;
        d.m_payload.assign(sent[i].m_frame.begin() + 14 + 20 + 8, sent[i].m_frame.end());
        d.m_dstPort = 5000;
        d.m_seconds = sent[i].m_seconds;
        d.m_nanoseconds = sent[i].m_nanoseconds;
        const auto record = KvSim::SimNwRxRecord(d);
        while (!m_Nw->ReceiveRecord(rxPipe, record)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the input stopped taking records";
            readAlong();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    while (got.size() < frames.size() && std::chrono::steady_clock::now() < end) {
        readAlong();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got.size(), frames.size());
    EXPECT_TRUE(got == frames);
}

// Whatever alignment the pipe asks for, the channel either refuses it at attach or sends
// every stream whole: never accepted first and failed at the first entry of some size.
class IpOutpChannel_Bb2AlignmentTest : public IpOutpChannel_Bb2Test, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        m_ReserveBits = GetParam();
        IpOutpChannel_Bb2Test::SetUp();
    }
};

TEST_P(IpOutpChannel_Bb2AlignmentTest, AlignmentIsRefusedAtAttachOrEveryStreamSentWhole)
{
    if (!Namespace())
        return;
    m_Channel = std::make_unique<IpOutpChannel_Bb2>(0, &m_Detaching);
    const KVAPI_RESULT attached = m_Channel->Attach(m_Device);
    const uint32_t alignment = uint32_t(GetParam() / 8);
    if (8 % alignment != 0 && alignment % 8 != 0) {
        EXPECT_EQ(attached, KVAPI_E_NOT_SUPPORTED);
        return;
    }
    ASSERT_EQ(attached, KVAPI_OK);
    m_Pipe = m_Nw->PipeIds().back();
    IpOutpChannel_Bb2& ch = *m_Channel;
    struct Case
    {
        const char* what;
        Stream stream;
        int mode;
        bool fec;
    };
    const Case cases[] = {
        {"IPv4 UDP 7 x 188", {false, false, false, 7}, 17, false},
        {"IPv6 RTP 7 x 204, the widest media entry", {true, false, true, 7}, 19, false},
        {"IPv6 RTP 7 x 188 with FEC", {true, false, true, 7}, 17, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
        ASSERT_EQ(ch.SetTxMode(c.mode, 0), KVAPI_OK);
        IpPars pars = Pars(c.stream);
        if (c.fec) {
            pars.m_Pars[KVAPI_IPPAR_FECMODE] = 1;
            pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = 5;
            pars.m_Pars[KVAPI_IPPAR_FECNUMROWS] = 2;
        }
        const int tp = c.mode == 19 ? 204 : 188;
        ASSERT_NO_FATAL_FAILURE(Start(pars, 3));
        const auto ts = Ts(7 * 10, tp);
        std::vector<KvSim::SimNwTxFrame> sent;
        ASSERT_EQ(WriteWhileTheCardSends(ts, &sent), KVAPI_OK);
        EXPECT_EQ(Pipe().m_violations, 0u);
        const size_t rtp = 14 + (c.stream.vlan ? 4 : 0) + (c.stream.ipv6 ? 40 : 20) + 8;
        int media = 0, fec = 0;
        for (const auto& f : sent)
            (c.stream.rtp && (f.m_frame[rtp + 1] & 0x7F) == 96 ? fec : media) += 1;
        EXPECT_EQ(media, 10);
        EXPECT_EQ(fec > 0, c.fec);
    }
}

INSTANTIATE_TEST_SUITE_P(Alignments, IpOutpChannel_Bb2AlignmentTest, ::testing::Values(32, 64, 96, 4096),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "Bytes" + std::to_string(i.param / 8);
                         });

} // namespace
