// Frames of the IP outputs as outside dissectors read them, FEC packets that rebuild a lost
// media packet, the SDI repacking and the address rules.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Channel/Base/IpTxFormat.h"
#include "support/IpCapture.h"
#include "IpFecRecover.h"
#include "IpTestStream.h"
#include "IpWireTable.h"
#include "KvapiVidStd.h"
#include "VidStd/MxVidStdPropsSdi.h"

using namespace Kvapi;
using namespace IpFecTest;
using IpCapture::Frame;

namespace {

constexpr uint16_t kPort = 5000;

/// Builds one frame: payload placed behind room for the headers, headers written in front.
Frame Build(IpTxFormat& f, IpTxKind kind, const uint8_t* payload, int bytes, uint32_t ts)
{
    // The 128 bytes of headroom exceed the longest header stack: Ethernet 14, VLAN tag 4, IPv6 40,
    // UDP 8 and RTP 12 make 78, and SDI media adds 8 more. WriteHeaders writes in front of the
    // payload, so a stack longer than the headroom would run out of the buffer.
    std::vector<uint8_t> buf(128 + size_t(bytes));
    uint8_t* at = buf.data() + 128;
    std::memcpy(at, payload, size_t(bytes));
    // The returned pointer is the first header byte. It moves with the VLAN tag, the IP version
    // and RTP, so the frame is cut from there and not from the start of the buffer. The format
    // object comes in by reference because its sequence numbers advance from one frame to the
    // next.
    uint8_t* start = f.WriteHeaders(at, bytes, kind, ts);
    return Frame(start, at + bytes);
}

// Each packet starts with the 0x47 sync byte, and the seed shifts the other bytes so that
// successive datagrams differ: byte 1 is 0x07 for seed 0 and 0x14 for seed 1.
std::vector<uint8_t> TsPayload(int tps, int tpSize, int seed)
{
    std::vector<uint8_t> p(size_t(tps * tpSize));
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = uint8_t(i % size_t(tpSize) == 0 ? 0x47 : (i * 7 + size_t(seed) * 13) & 0xFF);
    return p;
}

std::string Dec(long v) { return std::to_string(v); }

// Where a tshark checksum status field says the checksum was checked and found good.
constexpr const char* kGood = "1";

} // namespace

// Checks the length fields by hand-computed numbers, without an outside tool, so it runs on every
// machine.
TEST(IpTxFormatTest, HeaderGeometryOfTheReferenceStreams)
{
    // The lengths build on each other. For TS, 7 * 188 = 1316, plus RTP 12 and UDP 8 gives 1336,
    // plus IPv4 20 gives 1356, plus Ethernet 14 gives 1370. SDI media carries 8 more header bytes
    // between RTP and payload: 1376 + 8 + 12 + 8 = 1404. The row case hands in its 16-byte FEC
    // header as part of the payload, followed by 1384 protected bytes, which are those 8 plus
    // 1376.
    const struct
    {
        bool sdi;
        IpTxKind kind;
        int payload;
        int udp;
        int ipTotal;
        int frame;
    } cases[] = {
        {false, IpTxKind::Media, 7 * 188, 1336, 1356, 1370},
        {true, IpTxKind::Media, 1376, 1404, 1424, 1438},
        {true, IpTxKind::Row, 16 + 1384, 1420, 1440, 1454},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.udp);
        IpTxStream s = MakeStream(false, false, true);
        s.m_Sdi = c.sdi;
        s.m_VideoStandard = KVAPI_VIDSTD_625I50;
        IpTxFormat f;
        f.Configure(s);
        std::vector<uint8_t> payload(size_t(c.payload), 0x47);
        const Frame fr = Build(f, c.kind, payload.data(), c.payload, 0);
        EXPECT_EQ(int(fr.size()), c.frame);
        // The fixed offsets hold only for untagged IPv4: the total length sits at 14 + 2 = 16, and
        // the UDP length at 14 + 20 + 4 = 38.
        EXPECT_EQ(fr[16] << 8 | fr[17], c.ipTotal);
        EXPECT_EQ(fr[38] << 8 | fr[39], c.udp);
    }
}

// One table over IPv4/IPv6, VLAN, UDP/RTP, packets per datagram and packet size, read by
// tshark: checksums, lengths, RTP fields, VLAN tag, TTL and traffic class.
TEST(IpTxFormatTest, TsharkAcceptsEveryTsFrameOfTheTable)
{
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    std::vector<Frame> frames;
    std::vector<IpWire::Want> wants;
    for (const IpWire::Case& c : IpWire::Cases()) {
        IpTxFormat f;
        f.Configure(MakeStream(c.ipv6, c.vlan, c.rtp));
        // Two frames from one format object let the table check what must change between frames,
        // not just the first values.
        for (int i = 0; i < 2; ++i) {
            const auto payload = TsPayload(c.tps, c.tpSize, i);
            // The second timestamp passes the 32-bit limit: 0xFFFFFF00 + 600 wraps to 344, so the
            // table also covers the rollover.
            const uint32_t ts = 0xFFFFFF00u + uint32_t(i) * 600;
            frames.push_back(Build(f, IpTxKind::Media, payload.data(), int(payload.size()), ts));
            wants.push_back({c, i, ts});
        }
    }
    // A payload tuned so that its UDP checksum folds to zero: it must go out as 0xFFFF.
    {
        IpTxFormat f;
        f.Configure(MakeStream(false, false, true));
        auto payload = TsPayload(7, 188, 9);
        // The probe is a copy, so building the first frame leaves the sequence number in f
        // untouched. The tuned frame then gets the same headers as the probe, and the checksum
        // computed from the probe still applies.
        IpTxFormat probe = f;
        const Frame first = Build(probe, IpTxKind::Media, payload.data(), int(payload.size()), 5);
        const uint16_t sent = uint16_t(first[40] << 8 | first[41]);
        // Raising one payload word by the complement's shortfall makes the sum 0xFFFF.
        const uint32_t add = uint16_t(sent);  // sent = ~sum, so sum + sent = 0xFFFF
        // Bytes 2 and 3 sit at an even offset within the UDP datagram (8 + 12 + 2 = 22), so they
        // form exactly one checksum word. They also leave the sync byte at offset 0 alone.
        uint32_t w = uint32_t(payload[2] << 8 | payload[3]) + add;
        // The carry is added back in, as the ones' complement sum requires: 0xFFF0 + 0x0020 =
        // 0x10010 becomes 0x0011.
        w = (w & 0xFFFF) + (w >> 16);
        payload[2] = uint8_t(w >> 8);
        payload[3] = uint8_t(w);
        const Frame tuned = Build(f, IpTxKind::Media, payload.data(), int(payload.size()), 5);
        // In UDP a checksum field of zero means that no checksum was computed, so a computed zero
        // has to be sent as its other ones' complement form.
        EXPECT_EQ(tuned[40] << 8 | tuned[41], 0xFFFF);
        frames.push_back(tuned);
        wants.push_back({{false, false, true, 7, 188}, 0, 5u});
    }
    // A flipped payload bit must show as a bad checksum, or the table proves nothing.
    frames.push_back(frames.front());
    // Only the last payload byte changes, so lengths and header fields still match the first
    // frame's expectations and the checksum alone gives the damage away.
    frames.back().back() ^= 0x10;
    wants.push_back(wants.front());
    wants.back().corrupted = true;

    IpCapture::PcapFile pcap(frames);
    // Tshark does not take port 5000 for RTP by itself, so the decoding is forced. Rows come back
    // in frame order, which is why the count is asserted before rows, wants and frames are indexed
    // together.
    const auto rows = IpCapture::Tshark(pcap.Path(), "-d udp.port==5000,rtp", IpWire::Fields());
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("frame " + Dec(long(i)));
        IpWire::ExpectRow(rows[i], wants[i], frames[i].size());
    }
}

// Row FEC only (L = 4, D = 0): the packet over media 1-4 follows media 5, on port + 4,
// with offset 1 and NA 4; column FEC goes to port + 2 with offset L and NA D.
TEST(IpTxFormatTest, TsharkReadsTheFecHeaders)
{
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    // A row's FEC goes out only after the next media packet, so each case offers more media than
    // its rows need: 9 packets for two rows of 4, and 10 for three rows of 3 plus the three
    // columns of the first 3 x 2 matrix.
    const struct
    {
        int columns, rows;
        int media;  ///< media packets to offer
    } cases[] = {{4, 0, 9}, {3, 2, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Dec(c.columns) + "x" + Dec(c.rows));
        IpTxStream s = MakeStream(false, false, true);
        s.m_FecMode = 3;
        s.m_FecColumns = c.columns;
        s.m_FecRows = c.rows;
        IpTxFormat f;
        f.Configure(s);
        // The format writes headers and keeps the sequence numbers, while the FEC object only
        // collects media and hands back finished FEC payloads. Both must be configured with the
        // same matrix.
        IpTxFec fec;
        ASSERT_TRUE(fec.Configure(3, c.columns, c.rows, false, 7 * 188));
        std::vector<Frame> frames;
        std::vector<int> after;  // media packets sent before each frame
        int sent = 0;
        for (int i = 0; i < c.media; ++i) {
            const auto payload = TsPayload(7, 188, i);
            const Frame m = Build(f, IpTxKind::Media, payload.data(), int(payload.size()),
                                  uint32_t(1000 + i));
            frames.push_back(m);
            // A media frame stores the count before itself, and an FEC frame stores the count
            // including the media packet that released it. The first row of L = 4 therefore reads
            // 5.
            after.push_back(sent++);
            // The RTP header starts at 14 + 20 + 8 = 42 in an untagged IPv4 frame; another stream
            // layout would need another offset.
            const uint8_t* rtp = m.data() + 42;
            // The callback runs inside Add, after the media frame was appended, so the capture
            // keeps the sending order. FEC packets go through the same format object, which
            // numbers media, row and column packets separately, each from 0.
            fec.Add(rtp, rtp + 12, [&](IpTxKind kind, const uint8_t* p, int n) {
                frames.push_back(Build(f, kind, p, n, uint32_t(1000 + i)));
                after.push_back(sent);
            });
        }
        IpCapture::PcapFile pcap(frames);
        // The 2dparityfec dissector is off by default and has to be enabled. The three ports are
        // those of media, column FEC and row FEC.
        const auto rows = IpCapture::Tshark(
            pcap.Path(),
            "-o 2dparityfec.enable:TRUE -d udp.port==5000,rtp -d udp.port==5002,rtp "
            "-d udp.port==5004,rtp",
            {"udp.dstport", "udp.checksum.status", "udp.length", "rtp.p_type", "rtp.seq",
             "rtp.ssrc", "2dparityfec.snbase_low", "2dparityfec.e", "2dparityfec.d",
             "2dparityfec.offset", "2dparityfec.na", "2dparityfec.lr", "2dparityfec.ptr"});
        ASSERT_EQ(rows.size(), frames.size());
        int rowFec = 0, columnFec = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            SCOPED_TRACE("frame " + Dec(long(i)));
            EXPECT_EQ(r[1], kGood);
            if (r[0] == "5000") {
                EXPECT_EQ(r[2], "1336");
                continue;
            }
            // This is the media length of 1336 plus the 16-byte FEC header, as the protected part
            // is as long as one media payload.
            EXPECT_EQ(r[2], "1352");
            EXPECT_EQ(r[3], "96");
            EXPECT_EQ(r[5], "0x00000000");
            EXPECT_EQ(r[7], "1");
            if (r[0] == "5004") {
                // Row k covers media k*L .. k*L+L-1 and follows media (k+1)*L.
                EXPECT_EQ(r[4], Dec(rowFec));
                EXPECT_EQ(r[6], Dec(rowFec * c.columns));
                EXPECT_EQ(after[i], (rowFec + 1) * c.columns + 1);
                EXPECT_EQ(r[8], "1");
                EXPECT_EQ(r[9], "1");
                EXPECT_EQ(r[10], Dec(c.columns));
                // An even number of equal lengths and payload types folds to zero.
                EXPECT_EQ(r[11], c.columns % 2 == 0 ? "0x0000" : "0x0524");
                ++rowFec;
            } else {
                ASSERT_EQ(r[0], "5002");
                EXPECT_EQ(r[4], Dec(columnFec));
                // All columns seen here belong to the first matrix, so the sequence base of a
                // column is simply its own number.
                EXPECT_EQ(r[6], Dec(columnFec));
                EXPECT_EQ(r[8], "0");
                EXPECT_EQ(r[9], Dec(c.columns));
                EXPECT_EQ(r[10], Dec(c.rows));
                ++columnFec;
            }
        }
        // The last media packet completes no row that is already out: (9 - 1) / 4 = 2 and (10 - 1)
        // / 3 = 3. The second 3 x 2 matrix would need 12 media packets, so its columns do not
        // appear.
        EXPECT_EQ(rowFec, (c.media - 1) / c.columns);
        EXPECT_EQ(columnFec, c.rows == 0 ? 0 : c.columns);
    }
}

// SDI frames (ST 2022-6 behind RTP, ST 2022-5 style FEC) read by scapy, which has no
// dissector for them either, so the script checks the bytes itself.
TEST(IpTxFormatTest, ScapyReadsSdiMediaAndFecPackets)
{
    if (!IpCapture::HaveScapy())
        GTEST_SKIP() << "python3-scapy is not installed (scripts/install-deps.sh installs it)";
    IpTxStream s = MakeStream(false, true, true);
    s.m_Sdi = true;
    s.m_VideoStandard = KVAPI_VIDSTD_625I50;
    s.m_FecMode = 3;
    s.m_FecColumns = 4;
    s.m_FecRows = 2;
    IpTxFormat f;
    f.Configure(s);
    IpTxFec fec;
    ASSERT_TRUE(fec.Configure(3, 4, 2, true, IpTx::kSdiProtected));
    // Ten datagrams of 1376 bytes stand in for a video frame; the size also divides into whole
    // 5-byte groups, so no datagram needs padding.
    std::vector<uint8_t> frame(10 * 1376);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 29 + 3);
    std::vector<Frame> frames;
    constexpr int kMedia = 10;
    for (int i = 0; i < kMedia; ++i) {
        std::vector<uint8_t> payload(1376);
        // Since 1376 leaves a remainder of 1 when divided by 5, most datagrams start inside a
        // group, and the repacking has to work from any offset.
        SdiRepackRange(frame.data(), frame.size(), size_t(i) * 1376, 1376, payload.data());
        // The flag has to be set before the headers are written, because it decides the RTP marker
        // bit, which the script expects on media packet 9 alone.
        f.SetEndOfFrame(i == kMedia - 1);
        const Frame m = Build(f, IpTxKind::Media, payload.data(), 1376, uint32_t(i * 7));
        frames.push_back(m);
        // The VLAN tag moves the RTP header to byte 46. What follows its 12 bytes is the 8-byte
        // payload header and 1376 bytes of video, and FEC protects both.
        const uint8_t* rtp = m.data() + 14 + 4 + 20 + 8;
        fec.Add(rtp, rtp + 12, [&](IpTxKind kind, const uint8_t* p, int n) {
            frames.push_back(Build(f, kind, p, n, uint32_t(i * 7)));
        });
    }
    f.NextFrame();
    // The script deletes each checksum and lets scapy compute it anew for comparison. The expected
    // SSRC is the last two source address bytes, 10 and 20, then channel 0x0203 with its low byte
    // first. The matrix words hold values shifted left by six: a row has offset 1 (0x0040) and
    // count 4 (0x0100), a column has offset 4 (0x0100) and count 2 (0x0080).
    const std::string script = R"(
import sys
from scapy.all import rdpcap, Ether, IP, UDP, Dot1Q
ssrc = None
media = 0; row = 0; col = 0
def fail(msg):
    print(msg); sys.exit(1)
for n, p in enumerate(rdpcap(sys.argv[1])):
    if Dot1Q not in p or p[Dot1Q].vlan != 100 or p[Dot1Q].prio != 5: fail("vlan %d" % n)
    ip = p[IP]
    again = IP(bytes(ip)); del again.chksum
    if IP(bytes(again)).chksum != ip.chksum: fail("ip checksum %d" % n)
    u = p[UDP]
    again = IP(bytes(ip)); del again[UDP].chksum
    if IP(bytes(again))[UDP].chksum != u.chksum: fail("udp checksum %d" % n)
    b = bytes(u.payload)
    if b[0] != 0x80: fail("rtp byte 0 %d" % n)
    pt = b[1] & 0x7F; marker = b[1] >> 7
    if u.dport == 5000:
        if u.len != 1404 or ip.len != 1424 or pt != 98: fail("media lengths %d" % n)
        h = b[12:20]
        if h != bytes([0x08, 0, 0x04, 0, 0x01, 0x11, 0x21, 0]): fail("hbrmt %d %s" % (n, h.hex()))
        if marker != (1 if media == 9 else 0): fail("marker %d" % n)
        if int.from_bytes(b[2:4], 'big') != media: fail("media seq %d" % n)
        ssrc = b[8:12]
        if ssrc != bytes([10, 20, 3, 2]): fail("ssrc %s" % ssrc.hex())
        media += 1
    else:
        if u.len != 1420 or ip.len != 1440 or pt != 99 or marker: fail("fec lengths %d" % n)
        if b[8:12] != ssrc: fail("fec ssrc %d" % n)
        h = b[12:28]
        if h[0] & 0xC0: fail("fec byte 0 %d" % n)
        if u.dport == 5004:
            if h[12:16] != bytes([0x00, 0x40, 0x01, 0x00]): fail("row words %s" % h[12:16].hex())
            if int.from_bytes(b[2:4], 'big') != row: fail("row seq %d" % n)
            if int.from_bytes(h[2:4], 'big') != 4 * row: fail("row base %d" % n)
            row += 1
        elif u.dport == 5002:
            if h[12:16] != bytes([0x01, 0x00, 0x00, 0x80]): fail("column words %s" % h[12:16].hex())
            col += 1
        else:
            fail("port %d" % u.dport)
if (media, row, col) != (10, 2, 2): fail("counts %d %d %d" % (media, row, col))
print("OK")
)";
    IpCapture::PcapFile pcap(frames);
    // A failed check prints its reason instead of OK, so the mismatch reported here names the
    // check and the packet.
    EXPECT_EQ(IpCapture::Scapy(pcap.Path(), script), "OK\n");
}

// A 4 x 3 matrix; media packet 5 is lost and rebuilt from its row and from its column.
TEST(IpTxFormatTest, LostMediaPacketIsRebuiltByteExactFromRowOrColumn)
{
    for (bool sdi : {false, true}) {
        SCOPED_TRACE(sdi ? "SDI" : "TS");
        constexpr int L = 4, D = 3, kLost = 5;
        const int protectedBytes = sdi ? IpTx::kSdiProtected : 7 * 188;
        IpTxFec fec;
        ASSERT_TRUE(fec.Configure(3, L, D, sdi, protectedBytes));
        std::vector<Media> media;
        std::map<std::pair<int, int>, std::vector<uint8_t>> sent;  // (kind, SN base) -> payload
        // Two full matrices plus one packet make 25, so every row and column of the first matrix
        // has been released by the end.
        for (int i = 0; i < L * D * 2 + 1; ++i) {
            Media m;
            // The sequence number is 0x1230 + i, and the timestamp differs per packet so that its
            // recovery is really tested. In the SDI case every fifth packet has the marker set: 4
            // shares a row with the lost packet and 9 shares its column, so the marker must cancel
            // out in both.
            m.rtp = {0x80, uint8_t(sdi ? (i % 5 == 4 ? 0x80 | 98 : 98) : 33), 0x12,
                     uint8_t(0x30 + i), 0, 0, uint8_t(i >> 8), uint8_t(i * 37),
                     1, 2, 3, 4};
            m.data.resize(size_t(protectedBytes));
            for (size_t k = 0; k < m.data.size(); ++k)
                m.data[k] = uint8_t((k * 131 + size_t(i) * 71 + (k >> 8)) & 0xFF);
            media.push_back(m);
            fec.Add(m.rtp.data(), m.data.data(), [&](IpTxKind kind, const uint8_t* p, int n) {
                // The sequence base sits in bytes 2 and 3 of the SDI FEC header, but in bytes 0
                // and 1 of the TS one.
                const int sn = sdi ? (p[2] << 8 | p[3]) : (p[0] << 8 | p[1]);
                sent[{int(kind), sn}] = std::vector<uint8_t>(p, p + n);
            });
        }
        const auto snOf = [&](int index) { return 0x1200 | (0x30 + index); };
        // Packet 5 lies in row 1 and column 1. Its row starts at packet 4 and is found under
        // 0x1234; its column starts at packet 1 and is found under 0x1231.
        const int rowStart = kLost / L * L;
        const int column = kLost % L;
        const auto row = sent.find({int(IpTxKind::Row), snOf(rowStart)});
        const auto col = sent.find({int(IpTxKind::Column), snOf(column)});
        ASSERT_NE(row, sent.end());
        ASSERT_NE(col, sent.end());

        // Recovery needs every other packet of the group: 4, 6 and 7 for the row, 1 and 9 for the
        // column.
        std::vector<const Media*> rowOthers, colOthers;
        for (int i = rowStart; i < rowStart + L; ++i)
            if (i != kLost)
                rowOthers.push_back(&media[size_t(i)]);
        for (int i = column; i < column + L * D; i += L)
            if (i != kLost)
                colOthers.push_back(&media[size_t(i)]);
        for (const auto* part : {&row->second, &col->second}) {
            const Media back = Recover(*part, part == &row->second ? rowOthers : colOthers, sdi);
            EXPECT_EQ(back.data, media[kLost].data);
            EXPECT_TRUE(std::equal(back.rtp.begin() + 4, back.rtp.begin() + 8,
                                   media[kLost].rtp.begin() + 4));
            // The marker bit is compared for SDI only; for TS the mask keeps just the payload
            // type.
            EXPECT_EQ(back.rtp[1] & (sdi ? 0xFF : 0x7F), media[kLost].rtp[1] & (sdi ? 0xFF : 0x7F));
        }
        // The header's matrix words.
        if (sdi) {
            EXPECT_EQ(row->second[12] << 8 | row->second[13], 0x0040);
            EXPECT_EQ(row->second[14] << 8 | row->second[15], L << 6);
            EXPECT_EQ(col->second[12] << 8 | col->second[13], L << 6);
            EXPECT_EQ(col->second[14] << 8 | col->second[15], D << 6);
            EXPECT_EQ(row->second[0] & 0xC0, 0);
        }
    }
}

// Columns c and c + 256 of a wide matrix keep their own buffers: column 0 of a 300 x 1
// matrix protects exactly media packet 0, not packet 256.
TEST(IpTxFormatTest, ColumnsAbove256KeepTheirOwnBuffers)
{
    constexpr int L = 300;
    IpTxFec fec;
    ASSERT_TRUE(fec.Configure(3, L, 1, false, 188));
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::vector<uint8_t>> columns;
    std::vector<int> bases;
    // The loop runs one packet past the matrix because column FEC is released only by media that
    // follows it. Packet 300 releases column 0 and no further one.
    for (int i = 0; i <= L; ++i) {
        const uint8_t rtp[12] = {0x80, 33, uint8_t(i >> 8), uint8_t(i), 0, 0, 0, 0, 0, 0, 0, 0};
        std::vector<uint8_t> d(188, uint8_t(i));
        // The fill byte wraps at 256, so without the high byte here packets 0 and 256 would be
        // identical, and a shared buffer would go unnoticed.
        d[1] = uint8_t(i >> 8);
        data.push_back(d);
        fec.Add(rtp, d.data(), [&](IpTxKind kind, const uint8_t* p, int n) {
            if (kind == IpTxKind::Column) {
                columns.emplace_back(p + IpTx::kFecHeader, p + n);
                bases.push_back(p[0] << 8 | p[1]);
            }
        });
    }
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(bases[0], 0);
    // With one row, a column protects a single packet, and the XOR over one packet is that packet
    // itself.
    EXPECT_EQ(columns[0], data[0]);
    // Matrices the 16-bit packet index cannot serve are refused.
    EXPECT_FALSE(fec.Configure(3, IpTxFec::kMaxColumns + 1, 2, false, 188));
}

// The block index wraps after 65535 packets so that its residue modulo L continues.
TEST(IpTxFormatTest, BlockIndexWrapKeepsTheColumn)
{
    // The remainders to keep are 65535 % 5 = 0 and 65535 % 7 = 1. Zero columns has no remainder,
    // so there the index has to restart at 0.
    for (int columns : {0, 5, 7}) {
        SCOPED_TRACE(columns);
        IpTxFec fec;
        ASSERT_TRUE(fec.Configure(1, columns, 2, false, 188));
        // Every packet can carry the same sequence number, since only the count of Add calls is
        // looked at.
        const uint8_t rtp[12] = {0x80, 33};
        const std::vector<uint8_t> d(188, 1);
        for (int i = 0; i < 65535; ++i)
            fec.Add(rtp, d.data(), [](IpTxKind, const uint8_t*, int) {});
        const uint32_t after = fec.BlockIndex();
        EXPECT_LT(after, 65535u);
        if (columns != 0) {
            EXPECT_EQ(after % uint32_t(columns), 65535u % uint32_t(columns));
        } else {
            EXPECT_EQ(after, 0u);
        }
    }
}

// The repacking of any range (starting and ending inside groups) agrees with the bit-level
// reference; the last, incomplete group of a 525-line frame is read only up to the frame's
// end (the vector's exact size lets the sanitizer see any read beyond).
TEST(IpTxFormatTest, SdiRepackingMatchesTheBitOrderReference)
{
    // 1126128 leaves a remainder of 3 when divided by 5, so the frame ends in the middle of a
    // group.
    std::vector<uint8_t> frame(1126128);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t((i * 2654435761u) >> 13);
    frame[0] = 0xFF;
    frame[1] = 0x03;
    frame[2] = 0x00;
    // The largest range ends at 9 + 40 = 49, inside the complete groups of these 64 bytes, so the
    // reference's own cut-off end plays no part.
    const std::vector<uint8_t> head(frame.begin(), frame.begin() + 64);
    const auto headRef = IpCapture::RepackReference(head);
    for (size_t offset : {0u, 1u, 4u, 5u, 6u, 9u}) {
        for (size_t bytes : {0u, 1u, 3u, 5u, 7u, 13u, 40u}) {
            // The 0xEE fill makes any byte that the repacking leaves unwritten stand out.
            std::vector<uint8_t> out(bytes, 0xEE);
            SdiRepackRange(frame.data(), frame.size(), offset, bytes, out.data());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), headRef.begin() + long(offset)))
                << offset << "+" << bytes;
        }
    }
    // The first converted bytes of a frame: 0x3FF, 0x000, 0x3FF... in network order.
    uint8_t first[3];
    SdiRepackRange(frame.data(), frame.size(), 0, 3, first);
    EXPECT_EQ(first[0], 0xFF);
    // The first ten bits are ones, so they fill byte 0 and the top two bits of byte 1.
    EXPECT_EQ(first[1] & 0xC0, 0xC0);

    // The frame's last datagram: 1126128 = 818 x 1376 + 720; the rest is zero.
    const size_t lastStart = 818 * 1376;
    std::vector<uint8_t> last(1376, 0xEE);
    SdiRepackRange(frame.data(), frame.size(), lastStart, 1376, last.data());
    // The datagram starts at 1125568, three bytes into a group. The reference therefore starts at
    // 1125565, and its first three bytes are skipped in the comparison.
    const size_t groupStart = lastStart / 5 * 5;  // the reference starts on a group
    const std::vector<uint8_t> tail(frame.begin() + long(groupStart), frame.end());
    const auto tailRef = IpCapture::RepackReference(tail);
    // Here 560 bytes come from the frame, and the other 816 have to be written as zeros over the
    // 0xEE fill.
    const size_t inFrame = frame.size() - lastStart;
    EXPECT_TRUE(std::equal(tailRef.begin() + long(lastStart - groupStart), tailRef.end(),
                           last.begin()));
    EXPECT_TRUE(std::all_of(last.begin() + long(inFrame), last.end(),
                            [](uint8_t b) { return b == 0; }));
}

// Words per frame follow from the serial rate (270 Mbit/s SD, 1.485 Gbit/s HD, 2.97 Gbit/s
// 3G) over the frame rate; the frame bytes are those words packed 4 to 5.
TEST(IpTxFormatTest, SdiFrameSizesFollowTheSerialRate)
{
    // For 625I50, 270 Mbit/s over 10 bits gives 27000000 words a second, over 25 frames 1080000
    // words, and times 10 / 8 gives 1350000 bytes. The 525-line entry is 3 bytes longer than its
    // 900900 words need (1126125); the others match exactly.
    const struct
    {
        int m_Std;
        double m_Rate;
        int64_t m_Words;
        uint32_t m_Bytes;
    } cases[] = {
        {KVAPI_VIDSTD_525I59_94, 30000.0 / 1001, 900900, 1126128},
        {KVAPI_VIDSTD_625I50, 25, 1080000, 1350000},
        {KVAPI_VIDSTD_1080I50, 25, 5940000, 7425000},
        {KVAPI_VIDSTD_1080P59_94, 60000.0 / 1001, 4950000, 6187500},
        {KVAPI_VIDSTD_720P60, 60, 2475000, 3093750},
        {KVAPI_VIDSTD_1080P23_98, 24000.0 / 1001, 6187500, 7734375},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Std);
        KvVideoStandard std;
        std.m_VidStd = c.m_Std;
        MxVideoPropsAll props;
        ASSERT_EQ(MxVidStdPropsSdi::VideoStandardToMxVideoPropsAll(std, &props), KVAPI_OK);
        EXPECT_NEAR(props.m_FrameRate, c.m_Rate, 1e-9);
        EXPECT_EQ(props.m_NumWordsPerFrame, c.m_Words);
        uint32_t bytes = 0;
        ASSERT_EQ(SdiFrameBytes(c.m_Std, &bytes), KVAPI_OK);
        EXPECT_EQ(bytes, c.m_Bytes);
    }
    // No single-link frame: 2160 lines, no standard, an unknown code.
    for (const int code : {int(KVAPI_VIDSTD_2160P50), 0, -1, 200}) {
        SCOPED_TRACE(code);
        uint32_t bytes = 0;
        EXPECT_EQ(SdiFrameBytes(code, &bytes), KVAPI_E_INVALID_VIDSTD);
    }
}

// Covers the mapping of group addresses to MAC addresses, the default TTL, and the on-link and
// broadcast decisions.
TEST(IpTxFormatTest, AddressRules)
{
    const struct
    {
        bool ipv6;
        std::vector<uint8_t> address;
        bool multicast;
        std::vector<uint8_t> mac;
    } macs[] = {
        {false, {239, 1, 2, 3}, true, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
        {false, {239, 129, 2, 3}, true, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
        {false, {192, 168, 1, 1}, false, {}},
        {true, {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x00, 0x12, 0x34}, true,
         {0x33, 0x33, 0xFF, 0x00, 0x12, 0x34}},
        {true, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, {}},
    };
    for (const auto& c : macs) {
        uint8_t mac[6] = {};
        EXPECT_EQ(IpMulticastMac(c.ipv6, c.address.data(), mac), c.multicast);
        if (c.multicast) {
            EXPECT_TRUE(std::equal(c.mac.begin(), c.mac.end(), mac));
        }
        // A TTL of 0 asks for the default, which is 1 for multicast and 32 for unicast; any set
        // value such as 9 is kept.
        EXPECT_EQ(IpDefaultTtl(0, c.multicast), c.multicast ? 1 : 32);
        EXPECT_EQ(IpDefaultTtl(9, c.multicast), 9);
    }

    const uint8_t src[4] = {10, 1, 2, 3};
    const uint8_t mask[4] = {255, 255, 255, 0};
    const struct
    {
        uint8_t dst[4];
        bool onLink, broadcast;
    } links[] = {
        {{10, 1, 2, 99}, true, false},    {{10, 1, 3, 99}, false, false},
        {{10, 1, 2, 255}, true, true},    {{10, 1, 3, 255}, false, false},
        {{169, 254, 7, 7}, true, false},  {{169, 254, 255, 255}, true, true},
    };
    for (const auto& c : links) {
        const bool on = IpIsOnLink(false, src, mask, c.dst);
        EXPECT_EQ(on, c.onLink) << int(c.dst[2]) << "." << int(c.dst[3]);
        // The broadcast check takes the on-link answer as an input, so IpIsOnLink has to run
        // first.
        EXPECT_EQ(IpIsBroadcastV4(c.dst, mask, on), c.broadcast);
    }
}
