// Video: the transmitter's settings and packet geometry, the receiver's learning from
// hand-made packets, and frames sent by a transmit FIFO and rebuilt by a receive FIFO on
// the simulated card, in every receive data format.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AvFifo.h"
#include "AvFifo/Repack10.h"
#include "AvFifo/St2110Video.h"
#include "KvDevice.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimNwRecord.h"
#include "sim/SimPcieCard.h"
#include "support/NetNsSupport.h"
#include "Xp/Wire/NwPipeRecord.h"

using namespace Kvapi;
using namespace Kvapi::AvFifo;
using namespace Kvapi::AvFifo::St2110;

namespace {

// Runs op and returns the text of the std::exception it throws, so that a test can compare the
// exact wording. When op returns normally the result is "(no error)", which differs from each
// expected text and shows in the failure that nothing was thrown.
std::string VidMessage(const std::function<void()>& op)
{
    try {
        op();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(AvFifoVideoTx, RefusesBadConfigurations)
{
    // A valid base: a row of 1440 bytes is 360 pixel groups of 4 bytes. Each case below changes
    // one field of its own copy, so the text it gets can only come from that field.
    VideoTxPars good;
    good.PGroup = {4, 2};
    good.RowSize = 1440;
    good.NumRows = 4;
    good.Rate = {50, 1};
    struct Case { std::function<void(VideoTxPars&)> change; const char* text; };
    const Case cases[] = {
        {[](VideoTxPars& p) { p.PGroup.NumBytes = 0; }, "Invalid value: PGroup.NumBytes must be greater than 0"},
        {[](VideoTxPars& p) { p.PGroup.NumPixels = 0; }, "Invalid value: PGroup.NumPixels must be greater than 0"},
        {[](VideoTxPars& p) { p.RowSize = 1442; }, "Invalid RowSize. Must be a multiple of PGroup.NumBytes"},
        {[](VideoTxPars& p) { p.Rate.Den = 0; }, "Invalid rate"},
        {[](VideoTxPars& p) { p.RowSize = 0; }, "Invalid RowSize. Must be greater than 0"},
        {[](VideoTxPars& p) { p.PayloadSize = 0; }, "Invalid PayloadSize. Must be -1 or greater than 0"},
        {[](VideoTxPars& p) { p.PayloadSize = -2; }, "Invalid PayloadSize. Must be -1 or greater than 0"},
    };
    // These settings are refused by the constructor itself, before any call to Start().
    for (const Case& c : cases) {
        VideoTxPars p = good;
        c.change(p);
        EXPECT_EQ(VidMessage([&] { VideoTx tx(p, 1, 0); }), c.text);
    }
    struct Start { int payload; int packing; const char* text; };
    // Payload sizes that the constructor accepts and Start() refuses. 1442 is no multiple of the
    // 4-byte group; 1424 is one (356 groups) but over the limit; 1000 is one as well (250 groups),
    // but with packing mode 1 it must also be a multiple of 180.
    for (const Start s : {Start{1442, 0, "Invalid PayloadSize. Must be multiple of PGroupSizeInBytes"},
                          Start{1424, 0, "Invalid PayloadSize. Payloadsize too large"},
                          Start{1000, 1, "Invalid PayloadSize. Not multiple of 180 bytes."}}) {
        VideoTxPars p = good;
        p.PayloadSize = s.payload;
        p.PackingMode = s.packing;
        // Built outside VidMessage, so an exception from the constructor would fail the test here
        // instead of passing for the one expected from Start().
        VideoTx tx(p, 1, 0);
        EXPECT_EQ(VidMessage([&] { tx.Start(); }), s.text);
    }

    VideoTxFmtPars f;
    f.Width = 720;
    f.NumRows = 576;
    f.Rate = {25, 1};
    // The format-based settings are checked in the constructor too; each lambda spoils a copy and
    // leaves f valid for the next check.
    EXPECT_EQ(VidMessage([&] { VideoTxFmtPars b = f; b.Rate.Num = 0; VideoTx tx(b, 1, 0); }),
              "Configure(): Invalid rate specified");
    EXPECT_EQ(VidMessage([&] { VideoTxFmtPars b = f; b.FrameFormat = 2; VideoTx tx(b, 1, 0); }),
              "Invalid frame format");
    EXPECT_EQ(VidMessage([&] { VideoTxFmtPars b = f; b.Width = 719; VideoTx tx(b, 1, 0); }),
              "Invalid Width. Must be even and greater than 0");
}

TEST(AvFifoVideoTx, PacketGeometryAndPacing)
{
    // 1080p59.94 10-bit: offset 43 x T / 1125, 1420-byte payloads, 1260 with block packing.
    VideoTxFmtPars f;
    f.FrameFormat = 1;
    f.Width = 1920;
    f.NumRows = 1080;
    f.Rate = {60000, 1001};
    VideoTx hd(f, 1, 0);
    hd.Start();
    // In nanoseconds: 43 x 1001 / (60000 x 1125) s = 637674.07 ns, cut to a whole number.
    EXPECT_EQ(hd.TrOffset(), 637674);
    EXPECT_EQ(hd.PayloadSize(), 1420);
    // A row is 1920 x 5 / 2 = 4800 bytes, the frame 5184000. Divided by 1420 and rounded up that
    // is 3651 packets, the last one partly filled.
    EXPECT_EQ(hd.PacketsPerFrame(), (1080 * 4800 + 1419) / 1420);
    // The packet interval in picoseconds, the frame time spread over its packets: 1001 x 10^12 /
    // (60000 x 3651) = 4569524 ps, about 4.57 us.
    EXPECT_EQ(hd.TrsPs(), 1001ll * 1000000000000ll / (60000ll * hd.PacketsPerFrame()));
    f.PackingMode = 1;
    VideoTx block(f, 1, 0);
    block.Start();
    // Whole blocks of 180 bytes only: 7 x 180 = 1260 fits within the 1420 bytes used above, 8 x
    // 180 = 1440 does not.
    EXPECT_EQ(block.PayloadSize(), 1260);
    // 80 ms of frames: more than two frames at this rate.
    EXPECT_EQ(hd.GetDefaultSharedBufferSize(), int((int64_t(0.08 * 1080 * 4800 * 60000 / 1001.0) + 4095) / 4096 * 4096 + 4096));

    // 576i50: fields at 50 Hz become frames at 25 Hz; gapped pacing over 576 of 625 lines.
    VideoTxFmtPars sd;
    sd.Width = 720;
    sd.NumRows = 576;
    sd.Rate = {50, 1};
    sd.ScanType = 1;
    sd.SenderType = 1;
    VideoTx field(sd, 1, 0);
    field.Start();
    // The offset is counted in lines of the whole 625-line frame, although Rate gives fields: 26 x
    // 2 x 10^9 / (50 x 625) = 1664000 ns, which is 26 lines of 64 us.
    EXPECT_EQ(field.TrOffset(), int32_t(26ll * 2 * 1000000000ll / (50ll * 625)));
    EXPECT_EQ(field.TrsPs(), 1ll * 1000000000000ll * 576 / (25ll * 625 * field.PacketsPerFrame()));

    VideoTxPars p;
    p.PGroup = {4, 2};
    p.NumRows = 10;
    p.Rate = {25, 1};
    p.RowSize = 400;
    p.PayloadSize = 1200;
    VideoTx three(p, 1, 0);
    three.Start();
    // 1200 bytes hold three rows of 400, so ten rows go out as 3 + 3 + 3 + 1.
    EXPECT_EQ(three.PacketsPerFrame(), 4);  // three rows a packet
    p.RowSize = 4800;
    VideoTx quarter(p, 1, 0);
    quarter.Start();
    // Now a row is longer than a packet: 4800 / 1200 = 4 packets a row, times ten rows.
    EXPECT_EQ(quarter.PacketsPerFrame(), 40);
}

TEST(AvFifoVideoRepack, NetworkPackingIsBigEndianAndRoundTrips)
{
    // s0..s3 = 0x3FF, 0x001, 0x2AA, 0x155 in host packing.
    const uint64_t host = 0x3FFull | 0x001ull << 10 | 0x2AAull << 20 | 0x155ull << 30;
    // The shift loop below stores the low byte first, which gives FF 07 A0 6A 55, whatever the
    // byte order of the machine running the test.
    uint8_t in[5], net[5], back[5], eight[4];
    for (int i = 0; i < 5; i++)
        in[i] = uint8_t(host >> (8 * i));
    Repack10HostToNetwork(in, net, 1);
    // On the wire the first sample takes the highest bits and the highest byte goes first: FF C0
    // 1A A9 55.
    const uint64_t wire = uint64_t(0x3FF) << 30 | uint64_t(0x001) << 20 | uint64_t(0x2AA) << 10 | 0x155;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(net[i], uint8_t(wire >> (8 * (4 - i)))) << i;
    Repack10NetworkToHost(net, back, 1);
    EXPECT_EQ(std::memcmp(back, in, 5), 0);
    Repack10NetworkTo8(net, eight, 1);
    // The 8-bit form drops the two low bits of each sample: 0x3FF becomes 0xFF, 0x001 becomes 0,
    // 0x2AA becomes 0xAA and 0x155 becomes 0x55.
    EXPECT_EQ(eight[0], 0xFF);
    EXPECT_EQ(eight[1], 0x00);
    EXPECT_EQ(eight[2], 0xAA);
    EXPECT_EQ(eight[3], 0x55);
}

TEST(AvFifoVideoRepack, VectorKernelsMatchScalarOnRandomData)
{
    using Kernel = size_t (*)(const uint8_t*, uint8_t*, size_t);
    using Scalar = void (*)(const uint8_t*, uint8_t*, size_t);
    struct Case
    {
        const char* name;
        // A vector kernel returns how many groups of five bytes it converted and may stop before
        // n; the caller completes the rest with the scalar routine, which converts all n.
        Kernel kernel;
        Scalar scalar;
        bool needsAvx2;
    };
    const Case cases[] = {
        {"host to network, SSE2", Repack10Detail::HostToNetworkSse2, Repack10Detail::HostToNetworkScalar, false},
        {"network to host, SSE2", Repack10Detail::NetworkToHostSse2, Repack10Detail::NetworkToHostScalar, false},
        {"host to network, AVX2", Repack10Detail::HostToNetworkAvx2, Repack10Detail::HostToNetworkScalar, true},
        {"network to host, AVX2", Repack10Detail::NetworkToHostAvx2, Repack10Detail::NetworkToHostScalar, true},
    };
    const bool avx2 = Repack10Detail::HasAvx2();
    std::mt19937 rng(81);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; n++)
        lengths.push_back(n);
    for (size_t n : {767u, 768u, 1001u, 4800u})
        lengths.push_back(n);
    constexpr size_t kGuard = 32;
    for (const Case& c : cases) {
        // Running AVX2 instructions on a processor without them would kill the test program, so
        // those cases are left out there.
        if (c.needsAvx2 && !avx2)
            continue;
        for (size_t n : lengths) {
            // A shift of 3 gives the kernels pointers that are not aligned to a vector.
            for (size_t shift : {0u, 3u}) {
                // Input of the exact size (a sanitizer sees reads past it), output with a guard.
                std::vector<uint8_t> in(5 * n + shift);
                for (uint8_t& b : in)
                    b = uint8_t(rng());
                std::vector<uint8_t> want(5 * n + kGuard, 0xA5), got(5 * n + shift + kGuard, 0xA5);
                c.scalar(in.data() + shift, want.data(), n);
                const size_t done = c.kernel(in.data() + shift, got.data() + shift, n);
                ASSERT_LE(done, n) << c.name;
                c.scalar(in.data() + shift + 5 * done, got.data() + shift + 5 * done, n - done);
                // The comparison covers the 5 x n result bytes and the 32 guard bytes after them.
                // Both buffers began as 0xA5, so a kernel that stores past its output makes them
                // differ.
                EXPECT_EQ(std::memcmp(got.data() + shift, want.data(), want.size()), 0)
                    << c.name << ", " << n << " groups, offset " << shift;
                // Without this check a kernel that always returned 0 would pass, as the scalar
                // tail would do all the work.
                if (n >= 16) {
                    EXPECT_GT(done, 0u) << c.name << ", " << n << " groups";
                }
            }
        }
    }
    // The chosen kernels with their tails, both ways.
    std::vector<uint8_t> host(5 * 333), net(host.size()), ref(host.size()), back(host.size());
    for (uint8_t& b : host)
        b = uint8_t(rng());
    Repack10HostToNetwork(host.data(), net.data(), 333);
    Repack10Detail::HostToNetworkScalar(host.data(), ref.data(), 333);
    EXPECT_EQ(net, ref);
    Repack10NetworkToHost(net.data(), back.data(), 333);
    EXPECT_EQ(back, host);
}

// ---- receive from hand-made packets ------------------------------------------------------

struct VidSrd
{
    // Bytes of data this header describes; VidPacket writes it as 16 bits, high byte first.
    int length;
    int row;
    int offset;
    // Sent as the top bit of the 16-bit row word, so row itself must stay below 0x8000.
    bool field;
};

// Builds a receive record around an RTP packet: 12 bytes of RTP header, the two high bytes of the
// 32-bit sequence number, six bytes for each entry of srds, then the data of all entries in the
// same order. The data bytes are all fill, so a test can tell by value which frame it received.
std::vector<uint8_t> VidPacket(uint32_t seq, bool marker, const std::vector<VidSrd>& srds, uint8_t fill)
{
    // The low 16 bits of seq go into the RTP header and the high 16 bits behind it. The marker
    // shares its byte with payload type 96; timestamp and SSRC are the same in each packet.
    std::vector<uint8_t> rtp = {0x80, uint8_t(marker ? 0x80 | 96 : 96), uint8_t(seq >> 8), uint8_t(seq), 0, 0, 1, 0,
                                0, 0, 0, 1, uint8_t(seq >> 24), uint8_t(seq >> 16)};
    for (size_t i = 0; i < srds.size(); i++) {
        const VidSrd& s = srds[i];
        // The continuation bit is set on all headers but the last; it is how a reader finds where
        // the data begins.
        const bool more = i + 1 < srds.size();
        const uint8_t h[6] = {uint8_t(s.length >> 8), uint8_t(s.length), uint8_t((s.field ? 0x80 : 0) | s.row >> 8),
                              uint8_t(s.row), uint8_t((more ? 0x80 : 0) | s.offset >> 8), uint8_t(s.offset)};
        rtp.insert(rtp.end(), h, h + 6);
    }
    for (const VidSrd& s : srds)
        rtp.insert(rtp.end(), size_t(s.length), fill);
    KvSim::SimDatagram d;
    d.m_payload = rtp;
    return KvSim::SimNwRxRecord(d);
}

class AvFifoVideoRx : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Keeps a copy of each delivered frame object for the checks, taken before the original
        // goes back to the pool.
        m_Rx.Start(IpPars{}, [this](FrameImpl* f) {
            m_Frames.push_back(*f);
            m_Rx.Pool().Return(f);
            return true;
        });
    }
    /// One frame of rows x 100 bytes, two rows a packet.
    void SendFrame(int rows, bool field = false, uint8_t fill = 7)
    {
        // The marker goes on the packet that reaches the last row. With five rows the packets
        // carry rows 0-1, 2-3 and 4, the last with a single header.
        for (int r = 0; r < rows; r += 2) {
            std::vector<VidSrd> srds{{100, r, 0, field}};
            if (r + 1 < rows)
                srds.push_back({100, r + 1, 0, field});
            Feed(VidPacket(m_Seq++, r + 2 >= rows, srds, fill));
        }
    }
    void Feed(const std::vector<uint8_t>& record) { m_Rx.OnPacket(record.data(), int(record.size())); }

    VideoRx m_Rx{VideoRxPars{0}, 1, 0};
    std::vector<FrameImpl> m_Frames;
    // The first six-row frame uses 0x1FFFE, 0x1FFFF and 0x20000, so the 16 bits in the RTP header
    // wrap to 0 in the middle of it while the high half steps from 1 to 2.
    uint32_t m_Seq = 0x1FFFE;  // the extended sequence number carries over
};

TEST_F(AvFifoVideoRx, LearnsTheFirstFrameThenDelivers)
{
    SendFrame(6);
    // The first frame only teaches the receiver the frame size and is not delivered.
    EXPECT_TRUE(m_Frames.empty());
    SendFrame(6, false, 9);
    ASSERT_EQ(m_Frames.size(), 1u);
    EXPECT_EQ(m_Frames[0].m_ValidBytes, 600);
    EXPECT_EQ(m_Frames[0].GetNumRows(), 6);
    // The last of 6 x 100 bytes has the fill of the second frame, so it is that one which was
    // delivered.
    EXPECT_EQ(m_Frames[0].m_Data[599], 9);
    EXPECT_EQ(m_Rx.Statistics().NumFramesDelivered, 1);
}

TEST_F(AvFifoVideoRx, CountsGapsLossesAndBadHeaders)
{
    SendFrame(6);
    SendFrame(6);
    // A lost packet inside a frame: the frame is lost, the stream resynchronises.
    m_Seq++;
    // The skipped number stands for the packet with rows 0 and 1; this one continues at row 2.
    Feed(VidPacket(m_Seq++, false, {{100, 2, 0, false}, {100, 3, 0, false}}, 1));
    EXPECT_EQ(m_Rx.Statistics().NumFramesIncomplete, 1);
    SendFrame(6);  // relearned
    SendFrame(6);
    EXPECT_EQ(m_Rx.Statistics().NumFramesDelivered, 2);
    // A gap between frames: counted, the frame that starts cleanly is kept.
    m_Seq += 5;
    SendFrame(6);
    // Still 1: the packet lost inside a frame above went into NumFramesIncomplete and not into
    // this count.
    EXPECT_EQ(m_Rx.Statistics().NumSeqGaps, 1);
    EXPECT_EQ(m_Rx.Statistics().NumFramesDelivered, 3);

    // Headers that claim more data than the packet holds, a continuation bit on the
    // third header, a packet too short for its headers: counted, nothing read beyond.
    std::vector<uint8_t> longer = VidPacket(m_Seq++, false, {{100, 0, 0, false}}, 1);
    // Skips the Ethernet, IPv4 and UDP headers, then 12 bytes of RTP and 2 of extended sequence
    // number, to the high byte of the first length: 100 (0x0064) becomes 16484.
    longer[KvWire::NwRecordHeaderBytes + 14 + 20 + 8 + 14] = 0x40;  // length 0x4064
    Feed(longer);
    // With four entries the third header has its continuation bit set.
    std::vector<uint8_t> four = VidPacket(m_Seq++, false, {{10, 0, 0, false}, {10, 1, 0, false}, {10, 2, 0, false}, {10, 3, 0, false}}, 1);
    Feed(four);
    KvSim::SimDatagram tiny;
    // 13 bytes are one short of the RTP header and extended sequence number, 12 + 2.
    tiny.m_payload.assign(13, 0);
    Feed(KvSim::SimNwRxRecord(tiny));
    EXPECT_EQ(m_Rx.Statistics().NumBadPackets, 3);
}

TEST_F(AvFifoVideoRx, ASecondFieldInAProgressiveStreamRelearns)
{
    SendFrame(6);
    SendFrame(6);
    ASSERT_EQ(m_Frames.size(), 1u);
    SendFrame(6, true);
    // The first packet with the field bit set contradicts the learned progressive format.
    EXPECT_EQ(m_Rx.Statistics().NumFramesFormatError, 1);
    // The rest of that field relearns the stream as interlaced: fields are delivered
    // with their own row counts.
    SendFrame(6, false);
    SendFrame(6, true);
    SendFrame(5, false);
    // One progressive frame from before the change and the three fields sent after the relearning;
    // the field that caused it is not delivered.
    ASSERT_EQ(m_Frames.size(), 4u);
    EXPECT_EQ(m_Frames[1].m_FieldFlag, 0);
    EXPECT_EQ(m_Frames[2].m_FieldFlag, 1);
    EXPECT_EQ(m_Frames[2].GetNumRows(), 6);
    EXPECT_EQ(m_Frames[3].m_FieldFlag, 0);
    EXPECT_EQ(m_Frames[3].GetNumRows(), 5);
    EXPECT_EQ(m_Frames[3].m_ValidBytes, 500);
}

TEST_F(AvFifoVideoRx, AFrameLargerThanLearnedIsAFormatError)
{
    SendFrame(4);
    SendFrame(4);
    // The learned size is 4 x 100 bytes; rows 4 and 5 in the third packet lie beyond it, so the
    // frame is dropped and the count of delivered frames stays at 1.
    SendFrame(6);  // more rows than the learned frame holds
    EXPECT_EQ(m_Rx.Statistics().NumFramesFormatError, 1);
    EXPECT_EQ(m_Frames.size(), 1u);
}

} // namespace
