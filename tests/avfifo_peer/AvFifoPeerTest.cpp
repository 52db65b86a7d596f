// What the transmit FIFOs send, read by outside programs: tshark and scapy over pcap files of
// the frames the simulated card sent, GStreamer's depayloaders and FEC decoder fed the
// packets over loopback UDP, FFmpeg's bitpacked decoder over the 10-bit network packing.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AvFifo/St2022.h"
#include "AvFifo/St2110Video.h"
#include "avfifo/AvFifoCardFixture.h"
#include "support/IpCapture.h"

using namespace Kvapi;
using namespace Kvapi::AvFifo;
using namespace Kvapi::AvFifoTest;

namespace {

using IpCapture::Frame;

// Asks gst-inspect-1.0 for each element in turn and stops at the first it does not know, so a test
// can skip itself where a plugin is not installed.
bool HaveGst(const std::vector<std::string>& elements)
{
    for (const std::string& e : elements)
        if (!IpCapture::HaveTool(("gst-inspect-1.0 " + e).c_str()))
            return false;
    return true;
}

// Offset of the UDP header in an Ethernet frame. The IP header starts at 14, or at 18 behind a
// VLAN tag (type 0x8100); its first four bits tell version 6, with 40 bytes, from version 4, taken
// as 20 bytes. IPv4 options and IPv6 extension headers are not stepped over.
size_t UdpAt(const Frame& e)
{
    const size_t ip = AvGet16(e, 12) == 0x8100 ? 18 : 14;
    return ip + ((e[ip] >> 4) == 6 ? 40 : 20);
}

// Widened before the product, since a few seconds in nanoseconds already exceed 32 bits.
uint64_t SentNs(const KvSim::SimNwTxFrame& f) { return uint64_t(f.m_seconds) * 1000000000ull + f.m_nanoseconds; }

/// A time tshark printed (seconds, point, nine digits) in nanoseconds.
uint64_t EpochNs(const std::string& t)
{
    const size_t dot = t.find('.');
    // Requires exactly nine digits after the point, as the fraction is read as a count of
    // nanoseconds: "1.5" would otherwise give 5 ns. Other forms yield 0, which equals none of the
    // expected times.
    if (dot == std::string::npos || t.size() != dot + 10)
        return 0;
    // Both halves are read as integers, so no nanosecond is lost to floating-point rounding.
    return std::stoull(t.substr(0, dot)) * 1000000000ull + std::stoull(t.substr(dot + 1));
}

/// The UDP port is bound in this namespace.
bool PortBound(int port)
{
    char want[8];
    // The kernel's table lists ports as four upper-case hex digits after the address: 5000 is
    // looked for as ":1388".
    std::snprintf(want, sizeof want, ":%04X", port);
    // thread-self, because a network namespace belongs to a thread: the table of the process as a
    // whole would be that of its main thread, which may be in another namespace.
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local;
        words >> slot >> local;
        // The second word of a line is the local address and port, such as 00000000:1388. The
        // table's heading line has no such ending and falls through.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

/// A gst-launch pipeline run in the background, bounded by a timeout; it ends at the
/// end of stream its sources send after their number of buffers.
class GstRun
{
public:
    GstRun(const std::string& pipeline, const std::vector<int>& ports)
    {
        // mkstemp creates the file and fills in its name; the descriptor is closed at once because
        // the shell opens the file again by name for the output.
        char name[] = "/tmp/kv-avf-gst-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_Log = name;
        // All output is redirected into the log, so nothing has to be read from the pipe; it
        // serves to wait for the end and to get the exit status.
        m_Pipe = popen(("timeout 60 gst-launch-1.0 -q -e " + pipeline + " >" + m_Log + " 2>&1").c_str(), "r");
        // Ready only once each port is bound. A datagram sent earlier would be lost, the source
        // would never reach its number of buffers, and the pipeline would hang until the timeout
        // ends it.
        m_Ready = m_Pipe != nullptr && AvWaitFor([&] {
            for (const int p : ports)
                if (!PortBound(p))
                    return false;
            return true;
        }, 20000);
    }
    ~GstRun()
    {
        // Waits for the pipeline first, as it writes to the log until it ends.
        Finish();
        std::remove(m_Log.c_str());
    }
    // A copy would close the same pipe and remove the same log a second time.
    GstRun(const GstRun&) = delete;
    GstRun& operator=(const GstRun&) = delete;

    bool Ready() const { return m_Ready; }
    /// Waits for the end; the exit status (0 when the pipeline ended at its end of stream).
    int Finish()
    {
        // pclose may be called only once for a pipe, so the status is kept: the tests call this
        // explicitly and the destructor calls it again. A run stopped by the timeout gives a
        // status other than 0.
        if (m_Pipe != nullptr) {
            m_Status = pclose(m_Pipe);
            m_Pipe = nullptr;
        }
        return m_Status;
    }
    std::string Log() const
    {
        std::ifstream in(m_Log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    FILE* m_Pipe = nullptr;
    std::string m_Log;
    bool m_Ready = false;
    // Stays -1 when no process could be started, so that such a run does not count as a success.
    int m_Status = -1;
};

/// A temporary file for a pipeline's output.
struct TempFile
{
    TempFile()
    {
        // The empty file reserves the name; the pipeline's filesink then writes to it.
        char name[] = "/tmp/kv-avf-out-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_Path = name;
    }
    ~TempFile() { std::remove(m_Path.c_str()); }
    // Reads the whole file as it is now. Call it after GstRun::Finish(), when the pipeline has
    // written and closed it.
    std::vector<uint8_t> Bytes() const
    {
        std::ifstream in(m_Path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::string m_Path;
};

/// Sends the UDP payloads of the frames to their ports on the loopback, a few at a time so
/// that the reader keeps up.
void SendOverLoopback(const std::vector<const Frame*>& frames)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_GE(s, 0);
    for (size_t n = 0; n < frames.size(); n++) {
        const Frame& e = *frames[n];
        const size_t udp = UdpAt(e);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The destination port is kept, as it tells media from the FEC streams; the address is
        // replaced by the loopback's.
        to.sin_port = htons(AvGet16(e, udp + 2));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The UDP length field counts its own 8-byte header: a field of 1020 means 1012 bytes to
        // send. Taking the size from the field also leaves out any padding at the end of the
        // Ethernet frame.
        const size_t bytes = size_t(AvGet16(e, udp + 4)) - 8;
        EXPECT_EQ(sendto(s, e.data() + udp + 8, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(bytes));
        // A pause after each 16 packets. UDP has no flow control, so a burst larger than the
        // reader's socket buffer would lose packets and leave the pipeline waiting for them.
        if (n % 16 == 15)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    close(s);
}

// The pointers lead into sent, which must outlive the result and must not grow or shrink
// meanwhile.
std::vector<const Frame*> FramesOf(const std::vector<KvSim::SimNwTxFrame>& sent)
{
    std::vector<const Frame*> out;
    for (const KvSim::SimNwTxFrame& f : sent)
        out.push_back(&f.m_frame);
    return out;
}

/// Host 10-bit packing: four samples in five bytes, the first in the low bits.
std::vector<uint8_t> PackHost10(const std::vector<uint16_t>& samples)
{
    // The number of samples must be a multiple of four; otherwise the division cuts off the byte
    // that the last bits belong to.
    std::vector<uint8_t> out(samples.size() * 10 / 8, 0);
    for (size_t i = 0; i < samples.size(); i++)
        for (int b = 0; b < 10; b++) {
            // Sample 1 starts at bit 10, which is bit 2 of byte 1.
            const size_t bit = i * 10 + size_t(b);
            out[bit / 8] |= uint8_t(((samples[i] >> b) & 1) << (bit % 8));
        }
    return out;
}

/// A frame rebuilt from its RTP packets by their sample-row headers: the extended sequence
/// number, then headers of length, field and row, continuation and offset, then the data.
std::vector<uint8_t> RowsOfPackets(const std::vector<const Frame*>& packets, size_t rowBytes, size_t rows,
                                   size_t pgBytes, size_t pgPixels)
{
    std::vector<uint8_t> out(rowBytes * rows, 0);
    for (const Frame* e : packets) {
        // The end comes from the UDP length, so padding behind the datagram is not taken for data.
        const size_t end = UdpAt(*e) + AvGet16(*e, UdpAt(*e) + 4);
        size_t at = UdpAt(*e) + 8 + 12 + 2;
        struct Srd { size_t length, row, offset; };
        std::vector<Srd> srds;
        // Reads headers until one has its continuation bit clear. The step of six is also made
        // after the last header, which leaves at on the first data byte for the copy loop below.
        for (bool more = true; more && at + 6 <= end; at += 6) {
            // The top bit of the row word is the field flag and that of the offset word the
            // continuation; both are masked off.
            srds.push_back({AvGet16(*e, at), size_t(AvGet16(*e, at + 2) & 0x7FFF), size_t(AvGet16(*e, at + 4) & 0x7FFF)});
            more = ((*e)[at + 4] & 0x80) != 0;
        }
        for (const Srd& s : srds) {
            // The offset counts pixels and is turned into bytes through whole pixel groups: with 5
            // bytes for 2 pixels and rows of 1800 bytes, row 3 at pixel 568 lands at 3 x 1800 +
            // 568 / 2 x 5 = 6820.
            const size_t to = s.row * rowBytes + s.offset / pgPixels * pgBytes;
            // A packet that points outside its own data or outside the frame gives an empty
            // result, which fails the caller's size check. Rows that no packet carries stay 0.
            if (at + s.length > end || to + s.length > out.size())
                return {};
            std::memcpy(out.data() + to, e->data() + at, s.length);
            at += s.length;
        }
    }
    return out;
}

class AvFifoPeerTest : public AvFifoCardTest
{
protected:
    /// Video frames through a transmit FIFO; the frames the card sent.
    std::vector<KvSim::SimNwTxFrame> SendVideo(const VideoTxFmtPars& f, const std::vector<std::vector<uint8_t>>& frames)
    {
        // The FIFO is attached, configured and given its addresses before Start(); frames are
        // taken from its pool after that.
        TxFifo tx;
        tx.Attach(&m_Device, 1);
        tx.Configure(f);
        tx.SetIpPars(Group());
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(tx.Start());
        for (size_t i = 0; i < frames.size(); i++) {
            FrameImpl* fr = tx.GetFrameFromMemPool(int(frames[i].size()));
            std::memcpy(fr->GetBuffer(), frames[i].data(), frames[i].size());
            fr->m_ValidBytes = int(frames[i].size());
            fr->m_RtpTimestamp = 3000u * uint32_t(i + 1);
            // Frames are 20 ms apart, the period of the 50 Hz rate that the callers configure. The
            // nanoseconds must stay below one second, which holds for up to 49 frames.
            fr->m_Time.Set(40, 20000000u * uint32_t(i + 1));
            tx.Write(fr);
        }
        return SendAll(tx, int(frames.size()), kAvTxVideoKind);
    }
};

// ---- wire -----------------------------------------------------------------------------

TEST_F(AvFifoPeerTest, TsharkReadsTheHeadersChecksumsAndTimes)
{
    if (!Namespace())
        return;
    if (!IpCapture::HaveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh)";
    // The link-local address is removed and fd00::1 added, so that the IPv6 source address checked
    // at the end is known. nodad makes it usable at once, without waiting for duplicate address
    // detection.
    ASSERT_TRUE(Ip("-6 addr flush dev kva scope link"));
    ASSERT_TRUE(Ip("-6 addr add fd00::1/64 dev kva nodad"));
    struct Case
    {
        const char* name;
        bool ipv6;
        int vlan, priority, tos, ttl;
        const char* mac;
    };
    // The MAC addresses follow from the multicast groups: for IPv4, 01:00:5e and the low 23 bits
    // of the group; for IPv6, 33:33 and the low 32 bits, so ff05::1:3 gives 00:01:00:03. The TOS
    // byte has the traffic class in its upper six bits: 0x2E << 2 is 0xB8.
    const Case cases[] = {
        {"IPv4", false, 0, 0, 136, 5, "01:00:5e:01:02:03"},
        {"IPv4, other class and TTL", false, 0, 0, 0x2E << 2, 64, "01:00:5e:01:02:03"},
        {"IPv6", true, 0, 0, 0xB8, 7, "33:33:00:01:00:03"},
        {"IPv4 in VLAN 42, priority 5", false, 42, 5, 136, 9, "01:00:5e:01:02:03"},
    };
    // The tagged stream takes the address of the VLAN's adapter.
    const bool vlans = Ip("link add link kva name kva.42 type vlan id 42");
    if (vlans) {
        ASSERT_TRUE(Ip("addr add 10.78.0.1/24 dev kva.42"));
        ASSERT_TRUE(Ip("link set kva.42 up"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.vlan != 0 && !vlans) {
            std::printf("VLAN devices (8021q) are not available here: \"%s\" is not run\n", c.name);
            continue;
        }
        IpPars p = Group(5010);
        if (c.ipv6) {
            p.IpVersion = 1;
            const uint8_t group[16] = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
            std::memcpy(p.DstIp, group, 16);
        }
        p.VlanId = c.vlan;
        p.VlanPriority = c.priority;
        p.Tos = c.tos;
        p.Ttl = c.ttl;
        TxFifo tx;
        tx.Attach(&m_Device, 1);
        tx.Configure(RawPars{0, 2000000});
        tx.SetIpPars(p);
        ASSERT_TRUE(tx.Start());
        // Two odd sizes are included because the UDP checksum works on 16-bit words and has to
        // treat a last single byte as if a zero followed.
        const int sizes[3] = {1, 333, 1440};
        for (int i = 0; i < 3; i++) {
            FrameImpl* f = tx.GetFrameFromMemPool(sizes[i]);
            for (int k = 0; k < sizes[i]; k++)
                f->GetBuffer()[k] = uint8_t(k * 11 + i);
            f->m_ValidBytes = sizes[i];
            // The three timestamps are 0xFFFFFFFE, 0xFFFFFFFF and 0.
            f->m_RtpTimestamp = 0xFFFFFFFEu + uint32_t(i);  // across the wrap
            // Just below a full second: 999999999, 999999992 and 999999985 ns, each in a second of
            // its own.
            f->m_Time.Set(1000 + uint32_t(i), 999999999u - 7u * uint32_t(i));
            tx.Write(f);
        }
        const std::vector<KvSim::SimNwTxFrame> sent = Sent(3);
        ASSERT_EQ(sent.size(), 3u);
        std::vector<Frame> frames;
        std::vector<uint64_t> times;
        for (const KvSim::SimNwTxFrame& f : sent) {
            frames.push_back(f.m_frame);
            times.push_back(SentNs(f));
        }
        // The capture file takes the card's send times as packet times, so frame.time_epoch below
        // is the time at which the card sent the packet.
        const IpCapture::PcapFile pcap(frames, times);
        const std::string ipFields = c.ipv6 ? "ipv6.tclass" : "ip.dsfield";
        const std::string ttlField = c.ipv6 ? "ipv6.hlim" : "ip.ttl";
        // The port says nothing about the protocol, so tshark is told to read it as RTP. The order
        // of the fields fixes the indexes used on r below.
        const auto rows = IpCapture::Tshark(pcap.Path(), "-d udp.port==5010,rtp",
                                            {"eth.dst", ipFields, ttlField, c.ipv6 ? "ipv6.dst" : "ip.checksum.status",
                                             "udp.checksum.status", "udp.dstport", "udp.length", "rtp.seq",
                                             "rtp.timestamp", "rtp.ssrc", "rtp.p_type", "frame.time_epoch", "vlan.id",
                                             "vlan.priority", c.ipv6 ? "ipv6.src" : "ip.src"});
        ASSERT_EQ(rows.size(), 3u);
        char ssrc[16];
        // The SSRC is the number of the pipe, written the way tshark prints it: 0x and eight hex
        // digits.
        std::snprintf(ssrc, sizeof ssrc, "0x%08x", uint32_t(PipeOfKind(kAvTxRawKind)));
        for (size_t i = 0; i < 3; i++) {
            const auto& r = rows[i];
            EXPECT_EQ(r[0], c.mac);
            // Base 0 lets stoi accept the hex form with 0x as well as decimal.
            EXPECT_EQ(std::stoi(r[1], nullptr, 0), c.tos);
            EXPECT_EQ(r[2], std::to_string(c.ttl));
            EXPECT_EQ(r[3], c.ipv6 ? "ff05::1:3" : "1");  // 1: the checksum is good
            EXPECT_EQ(r[4], "1");
            EXPECT_EQ(r[5], "5010");
            // The UDP header, the RTP header and the payload; the smallest packet is 8 + 12 + 1 =
            // 21.
            EXPECT_EQ(r[6], std::to_string(8 + 12 + sizes[i]));
            // Each case has a new FIFO, whose sequence numbers start at 0.
            EXPECT_EQ(r[7], std::to_string(i));
            EXPECT_EQ(r[8], std::to_string(uint32_t(0xFFFFFFFEu + uint32_t(i))));
            EXPECT_EQ(r[9], ssrc);
            EXPECT_EQ(r[10], "98");
            // The frame's time less the lead.
            EXPECT_EQ(EpochNs(r[11]), (1000 + i) * 1000000000ull + 999999999u - 7u * i - 14800);
            // tshark leaves the column empty when a packet has no such field, so an untagged
            // packet must give an empty string.
            EXPECT_EQ(r[12], c.vlan != 0 ? std::to_string(c.vlan) : "");
            EXPECT_EQ(r[13], c.vlan != 0 ? std::to_string(c.priority) : "");
            EXPECT_EQ(r[14], c.ipv6 ? "fd00::1" : c.vlan != 0 ? "10.78.0.1" : "10.77.0.1");
        }
    }
}

TEST_F(AvFifoPeerTest, St2022StreamsReadByTsharkAndScapy)
{
    if (!Namespace())
        return;
    if (!IpCapture::HaveTshark() || !IpCapture::HaveScapy())
        GTEST_SKIP() << "tshark or python3-scapy is not installed (scripts/install-deps.sh)";
    // 625i50, L = 8, D = 4 and L = 5, D = 6.
    struct Case { int l, d; };
    // L is the number of columns and D the number of rows in a FEC block: a row packet covers L
    // neighbouring media packets, a column packet D of them, L apart.
    for (const Case c : {Case{8, 4}, Case{5, 6}}) {
        SCOPED_TRACE(testing::Message() << "L" << c.l << " D" << c.d);
        TxFifo tx;
        tx.Attach(&m_Device, 1);
        // The settings take D before L, the reverse of Case.
        tx.Configure(St2022TxPars{89, 100000, 2, c.d, c.l, 0, 0});
        tx.SetIpPars(Group());
        ASSERT_TRUE(tx.Start());
        // Only the concrete transmitter knows the frame size, the packets per frame and the
        // interval that the checks below need.
        auto* sdi = dynamic_cast<St2022::St2022Tx*>(tx.GetImpl().Interface());
        ASSERT_NE(sdi, nullptr);
        for (int i = 0; i < 2; i++) {
            FrameImpl* f = tx.GetFrameFromMemPool(sdi->FrameBytes());
            // k * 29 alone repeats every 256 bytes; the k / 1000 term shifts the pattern along the
            // frame, so that a packet with data from the wrong place can be noticed.
            for (int k = 0; k < sdi->FrameBytes(); k++)
                f->GetBuffer()[k] = uint8_t(k * 29 + i * 7 + k / 1000);
            f->m_ValidBytes = sdi->FrameBytes();
            f->m_RtpTimestamp = 1000u;
            f->m_Time.Set(70 + uint32_t(i), 0);
            tx.Write(f);
        }
        const std::vector<KvSim::SimNwTxFrame> sent = SendAll(tx, 2, kAvTxVideoKind);
        std::vector<Frame> frames;
        std::vector<uint64_t> times;
        for (const KvSim::SimNwTxFrame& f : sent) {
            frames.push_back(f.m_frame);
            times.push_back(SentNs(f));
        }
        const IpCapture::PcapFile pcap(frames, times);
        const auto rows = IpCapture::Tshark(
            pcap.Path(), "-d udp.port==5000,rtp -d udp.port==5002,rtp -d udp.port==5004,rtp",
            {"udp.dstport", "ip.checksum.status", "udp.checksum.status", "rtp.seq", "rtp.p_type", "rtp.marker",
             "frame.time_epoch", "rtp.ssrc"});
        ASSERT_EQ(rows.size(), sent.size());
        // Counters by port; a port seen for the first time starts at 0, which is also the first
        // sequence number expected from it.
        std::map<std::string, int> next;
        std::map<std::string, size_t> count;
        int media = 0;
        for (size_t n = 0; n < rows.size(); n++) {
            const auto& r = rows[n];
            EXPECT_EQ(r[1], "1") << n;
            EXPECT_EQ(r[2], "1") << n;
            EXPECT_EQ(r[4], r[0] == "5000" ? "98" : "99") << n;
            EXPECT_EQ(r[7], rows[0][7]) << n;  // one SSRC, the pipe's, on all three ports
            // Each port numbers its packets on its own.
            EXPECT_EQ(std::stoi(r[3]), next[r[0]]++) << n;
            count[r[0]]++;
            if (r[0] == "5000") {
                // Paced from the frame time: delay + k x interval, less the lead.
                const int k = media % sdi->MediaPackets(), frame = media / sdi->MediaPackets();
                // The interval is in picoseconds. It is multiplied by k before the division by
                // 1000, so the fractions of a nanosecond do not add up to an error along the
                // frame.
                const uint64_t ns = (70ull + uint64_t(frame)) * 1000000000ull + 100000 +
                                    uint64_t(k) * uint64_t(sdi->TrsPs()) / 1000 - 14800;
                EXPECT_EQ(EpochNs(r[6]), ns) << n;
                // The marker is set on the last media packet of each frame and on no other.
                EXPECT_EQ(r[5], k + 1 == sdi->MediaPackets() ? "1" : "0") << n;
                media++;
            }
        }
        EXPECT_EQ(count.size(), 3u);
        EXPECT_EQ(count["5000"], 2 * size_t(sdi->MediaPackets()));
        // About one column packet per D and one row packet per L media packets.
        EXPECT_NEAR(double(count["5002"]), 2.0 * sdi->MediaPackets() / c.d, 2.0 * c.l);
        EXPECT_NEAR(double(count["5004"]), 2.0 * sdi->MediaPackets() / c.l, 2.0);

        // The 2022-6 and FEC headers, which tshark does not read: each FEC packet the XOR of
        // the media packets it names.
        const std::string script = R"(
import sys
from scapy.all import rdpcap, UDP
L, D = )" + std::to_string(c.l) + ", " + std::to_string(c.d) + R"(
media, fec, bad = {}, [], []
for pkt in rdpcap(sys.argv[1]):
    u = pkt[UDP]
    b = bytes(u.payload)
    seq = int.from_bytes(b[2:4], 'big')
    if u.dport == 5000:
        h = b[12:20]
        if h[0] != 0x08: bad.append('Ext/F/VSID %x' % h[0])
        if (h[2] >> 1) & 3 != 2: bad.append('FEC bits %x' % h[2])
        if h[4] >> 4 != 0: bad.append('MAP')
        frame = (h[4] & 15) << 4 | h[5] >> 4
        frate = (h[5] & 15) << 4 | h[6] >> 4
        if (frame, frate, h[6] & 15) != (0x11, 0x12, 1): bad.append('format %x %x %x' % (frame, frate, h[6] & 15))
        if len(b) != 12 + 8 + 1376: bad.append('length %d' % len(b))
        media.setdefault(h[1], {})[seq] = b
    else:
        fec.append((u.dport, b[12:]))
frames = sorted(media)
if frames != [0, 1]: bad.append('FRCount %s' % frames)
allmedia = {}
for f in frames: allmedia.update(media[f])
rows = cols = 0
for port, f in fec:
    # The ST 2022-5 layout of SDI streams.
    base = int.from_bytes(f[2:4], 'big')
    offset = int.from_bytes(f[12:14], 'big') >> 6
    na = int.from_bytes(f[14:16], 'big') >> 6
    want = (L, D) if port == 5002 else (1, L)
    if (offset, na) != want: bad.append('port %d offset/NA %d %d' % (port, offset, na))
    covered = [allmedia.get((base + i * offset) & 0xFFFF) for i in range(na)]
    if any(m is None for m in covered): continue
    if port == 5002: cols += 1
    else: rows += 1
    lengths = ts = b0 = b1 = payload = 0
    for m in covered:
        lengths ^= len(m) - 12
        ts ^= int.from_bytes(m[4:8], 'big')
        b0 ^= m[0] & 0x3F
        b1 ^= m[1]
        payload ^= int.from_bytes(m[12:], 'big')
    if int.from_bytes(f[8:10], 'big') != lengths: bad.append('length recovery')
    if (f[0], f[1]) != (b0, b1): bad.append('byte 0/1 recovery')
    if int.from_bytes(f[4:8], 'big') != ts: bad.append('TS recovery')
    if len(f) != 16 + 1384 or payload.to_bytes(1384, 'big') != f[16:]: bad.append('XOR at SNBase %d' % base)
if rows < 100 or cols < 100: bad.append('%d rows, %d columns checked' % (rows, cols))
print('OK' if not bad else ' '.join(bad[:5]))
)";
        // For L = 8 and D = 4 a column packet with base 100 covers 100, 108, 116 and 124, and a
        // row packet 100 to 107. The script passes over FEC packets that name media packets absent
        // from the capture, so it demands at least 100 checked rows and columns before it prints
        // OK. The XOR runs over the 1384 bytes behind the RTP header, the 8-byte media header
        // included.
        EXPECT_EQ(IpCapture::Scapy(pcap.Path(), script), "OK\n");
    }
}

// ---- GStreamer ------------------------------------------------------------------------

TEST_F(AvFifoPeerTest, GstreamerRebuildsVideoAndAudioFrames)
{
    if (!Namespace())
        return;
    if (!HaveGst({"rtpvrawdepay", "rtpL16depay", "rtpL24depay", "udpsrc", "filesink"}))
        GTEST_SKIP() << "gst-launch-1.0 or the depayloaders are missing (gstreamer1.0-tools, "
                        "gstreamer1.0-plugins-good: scripts/install-deps.sh)";
    struct Case
    {
        const char* name;
        int frameFormat, width, rows;
    };
    const Case video[] = {{"576p 8-bit", 0, 720, 576}, {"720p 10-bit", 1, 1280, 720}};
    for (const Case& c : video) {
        SCOPED_TRACE(c.name);
        VideoTxFmtPars f;
        f.FrameFormat = c.frameFormat;
        f.Width = c.width;
        f.NumRows = c.rows;
        f.Rate = {50, 1};
        // Two pixels are four samples: five bytes at 10 bits, four at 8 bits. 1280 pixels take
        // 3200 bytes and 720 pixels 1440.
        const size_t rowBytes = size_t(c.frameFormat == 1 ? c.width * 5 / 2 : c.width * 2);
        std::vector<std::vector<uint8_t>> sources(2);
        for (size_t i = 0; i < sources.size(); i++) {
            sources[i].resize(rowBytes * size_t(c.rows));
            for (size_t k = 0; k < sources[i].size(); k++)
                sources[i][k] = uint8_t(k * 13 + i * 5 + k / 251);
        }
        const std::vector<KvSim::SimNwTxFrame> sent = SendVideo(f, sources);
        ASSERT_FALSE(sent.empty());
        // Declared before gst and therefore destroyed after it: the pipeline has ended by the time
        // its output file is removed.
        const TempFile out;
        // The source ends the stream after exactly the number of packets sent, so one lost packet
        // shows as a timeout. Raw RTP does not describe its format, hence the caps with size,
        // sampling and depth.
        GstRun gst("udpsrc port=5000 buffer-size=4194304 num-buffers=" + std::to_string(sent.size()) +
                       " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,"
                       "sampling=(string)YCbCr-4:2:2,depth=(string)" + (c.frameFormat == 1 ? "10" : "8") +
                       ",width=(string)" + std::to_string(c.width) + ",height=(string)" + std::to_string(c.rows) +
                       ",colorimetry=(string)BT709-2,payload=98\" ! rtpvrawdepay ! filesink location=" + out.m_Path,
                   {5000});
        ASSERT_TRUE(gst.Ready()) << gst.Log();
        ASSERT_NO_FATAL_FAILURE(SendOverLoopback(FramesOf(sent)));
        // Finish() must come before the output is read, as the file is complete only when the
        // pipeline has ended.
        ASSERT_EQ(gst.Finish(), 0) << gst.Log();
        // 10-bit frames come out as the network packing (the first sample in the high bits).
        std::vector<uint8_t> want;
        for (const std::vector<uint8_t>& s : sources) {
            const std::vector<uint8_t> w = c.frameFormat == 1 ? IpCapture::RepackReference(s) : s;
            want.insert(want.end(), w.begin(), w.end());
        }
        const std::vector<uint8_t> got = out.Bytes();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }

    struct Audio { int format, channels, samples; };
    // Format 0 has samples of two bytes and format 1 of three. At 48 kHz a packet of 48 samples
    // lasts 1 ms and one of 6 samples 125 us.
    for (const Audio a : {Audio{0, 2, 48}, Audio{1, 2, 6}, Audio{1, 8, 6}}) {
        SCOPED_TRACE(testing::Message() << "audio " << a.format << "/" << a.channels << "/" << a.samples);
        TxFifo tx;
        tx.Attach(&m_Device, 1);
        tx.Configure(AudioPars{a.format, a.channels, a.samples, 48000});
        tx.SetIpPars(Group());
        ASSERT_TRUE(tx.Start());
        const int sampleBytes = (a.format == 0 ? 2 : 3) * a.channels;
        std::vector<uint8_t> stream;
        for (int i = 0; i < 4; i++) {
            // 100 samples is a multiple of neither 48 nor 6, so some packets take their data from
            // two frames, and the joins are tested too.
            const int bytes = 100 * sampleBytes;
            FrameImpl* f = tx.GetFrameFromMemPool(bytes);
            for (int k = 0; k < bytes; k++)
                f->GetBuffer()[k] = uint8_t(stream.size() + size_t(k) * 7 + size_t(k) / 5);
            f->m_ValidBytes = bytes;
            f->m_RtpTimestamp = 777u;
            f->m_Time.Set(10, 0);
            // The reference copy is taken before Write() hands the frame to the FIFO.
            stream.insert(stream.end(), f->GetBuffer(), f->GetBuffer() + bytes);
            tx.Write(f);
        }
        ASSERT_TRUE(AvWaitFor([&] { return tx.GetNumFramesSent() == 4; }));
        const size_t payload = size_t(sampleBytes * a.samples);
        // Only full packets are expected. For 16-bit stereo the 1600 bytes give 8 packets of 192
        // and 64 bytes are left over; the 24-bit cases give 66 packets each.
        const size_t packets = stream.size() / payload;
        const std::vector<KvSim::SimNwTxFrame> sent = Sent(packets);
        ASSERT_EQ(sent.size(), packets);
        const TempFile out;
        const std::string name = a.format == 0 ? "L16" : "L24";
        GstRun gst("udpsrc port=5000 num-buffers=" + std::to_string(packets) +
                       " caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=" + name +
                       ",channels=" + std::to_string(a.channels) + ",payload=98\" ! rtp" + name +
                       "depay ! filesink location=" + out.m_Path,
                   {5000});
        ASSERT_TRUE(gst.Ready()) << gst.Log();
        ASSERT_NO_FATAL_FAILURE(SendOverLoopback(FramesOf(sent)));
        ASSERT_EQ(gst.Finish(), 0) << gst.Log();
        // Eight channels carry no positions: the depayloader takes them as 7.1 in its own
        // order, the fifth and sixth channels after the seventh and eighth.
        const int order8[8] = {0, 1, 2, 3, 6, 7, 4, 5};
        const size_t bytes = size_t(sampleBytes / a.channels);
        // As long as the full packets only, so the samples left over at the end of stream are not
        // compared.
        std::vector<uint8_t> want(packets * payload);
        for (size_t at = 0; at < want.size(); at += size_t(sampleBytes))
            for (int ch = 0; ch < a.channels; ch++)
                std::memcpy(&want[at + size_t(ch) * bytes],
                            &stream[at + size_t(a.channels == 8 ? order8[ch] : ch) * bytes], bytes);
        const std::vector<uint8_t> got = out.Bytes();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST_F(AvFifoPeerTest, GstreamerFecDecoderRebuildsADroppedPacket)
{
    if (!Namespace())
        return;
    if (!HaveGst({"rtpst2022-1-fecdec", "rtpstreampay", "udpsrc", "filesink"}))
        GTEST_SKIP() << "gst-launch-1.0 or rtpst2022-1-fecdec is missing (gstreamer1.0-tools, "
                        "gstreamer1.0-plugins-good: scripts/install-deps.sh)";
    TxFifo tx;
    tx.Attach(&m_Device, 1);
    tx.Configure(St2022TxPars{89, -1, 2, 4, 8, 0, 0});
    tx.SetIpPars(Group());
    ASSERT_TRUE(tx.Start());
    auto* sdi = dynamic_cast<St2022::St2022Tx*>(tx.GetImpl().Interface());
    ASSERT_NE(sdi, nullptr);
    FrameImpl* f = tx.GetFrameFromMemPool(sdi->FrameBytes());
    for (int k = 0; k < sdi->FrameBytes(); k++)
        f->GetBuffer()[k] = uint8_t(k * 31 + k / 777);
    f->m_ValidBytes = sdi->FrameBytes();
    f->m_Time.Set(70, 0);
    tx.Write(f);
    std::vector<KvSim::SimNwTxFrame> sent = SendAll(tx, 1, kAvTxVideoKind);
    // The decoder reads the ST 2022-1 FEC header; SDI streams carry the ST 2022-5 one, with
    // the same recovery fields elsewhere: moved, the XOR data is the card's as sent.
    for (KvSim::SimNwTxFrame& s : sent) {
        Frame& e = s.m_frame;
        const size_t at = UdpAt(e) + 8 + 12;
        // Media packets keep their form; only the two FEC streams have their headers rewritten.
        if (AvGet16(e, UdpAt(e) + 2) == 5000)
            continue;
        const uint8_t* h = e.data() + at;
        // The offset between covered packets is 1 for a row and L, here 8, for a column.
        const bool row = (AvGet16(e, at + 12) >> 6) == 1;
        // Moves the fields from the ST 2022-5 places: base sequence number, length recovery,
        // payload type recovery without the marker bit, timestamp recovery, then direction, offset
        // and count. Built in an array of its own because source and target are the same bytes.
        // Both headers are 16 bytes long, so the XOR data stays where it is.
        const uint8_t h1[16] = {h[2], h[3], h[8], h[9], uint8_t(h[1] & 0x7F), 0, 0, 0, h[4], h[5], h[6], h[7],
                                uint8_t(row ? 0x40 : 0), uint8_t(AvGet16(e, at + 12) >> 6),
                                uint8_t(AvGet16(e, at + 14) >> 6), 0};
        std::memcpy(e.data() + at, h1, sizeof h1);
    }
    // One media packet is left out: by its row and by its column FEC it comes back.
    std::vector<const Frame*> order;
    std::map<int, size_t> perPort;
    const Frame* dropped = nullptr;
    for (const KvSim::SimNwTxFrame& s : sent) {
        const int port = AvGet16(s.m_frame, UdpAt(s.m_frame) + 2);
        // Leaves out the media packet with index 100, yet counts it below: perPort[5000] is the
        // number the card sent, one more than the number that goes to the decoder.
        if (port == 5000 && perPort[port] == 100)
            dropped = &s.m_frame;
        else
            order.push_back(&s.m_frame);
        perPort[port]++;
    }
    ASSERT_NE(dropped, nullptr);
    const uint16_t lostSeq = AvGet16(*dropped, UdpAt(*dropped) + 8 + 2);
    const TempFile out;
    const std::string fecCaps = "caps=\"application/x-rtp,media=video,clock-rate=27000000,encoding-name=X,payload=99\"";
    // Both the media and the FEC sources need exact counts to end the stream, hence the 1
    // subtracted for port 5000. The column packets of port 5002 go to fec_0 and the row packets of
    // port 5004 to fec_1. rtpstreampay puts a length before each packet, without which the file
    // could not be split up again.
    GstRun gst("rtpst2022-1-fecdec name=d ! rtpstreampay ! filesink location=" + out.m_Path +
                   " udpsrc port=5000 buffer-size=4194304 num-buffers=" + std::to_string(perPort[5000] - 1) +
                   " caps=\"application/x-rtp,media=video,clock-rate=27000000,encoding-name=X,payload=98\" ! d.sink"
                   " udpsrc port=5002 num-buffers=" + std::to_string(perPort[5002]) + " " + fecCaps + " ! d.fec_0"
                   " udpsrc port=5004 num-buffers=" + std::to_string(perPort[5004]) + " " + fecCaps + " ! d.fec_1",
               {5000, 5002, 5004});
    ASSERT_TRUE(gst.Ready()) << gst.Log();
    ASSERT_NO_FATAL_FAILURE(SendOverLoopback(order));
    ASSERT_EQ(gst.Finish(), 0) << gst.Log();
    // Packets as the decoder passed them on, each after its 16-bit length.
    const std::vector<uint8_t> got = out.Bytes();
    std::set<uint16_t> seqs;
    bool rebuilt = false;
    for (size_t at = 0; at + 2 <= got.size();) {
        const size_t n = size_t(got[at] << 8 | got[at + 1]);
        // A length that runs past the end of the file stops the test before anything beyond it is
        // read.
        ASSERT_LE(at + 2 + n, got.size());
        const uint8_t* p = got.data() + at + 2;
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        seqs.insert(seq);
        if (seq == lostSeq) {
            const size_t udp = UdpAt(*dropped);
            // The expected packet is the payload of the dropped UDP datagram, RTP header included.
            std::vector<uint8_t> want(dropped->begin() + long(udp) + 8, dropped->end());
            // ST 2022-1 FEC has no field for the SSRC: the decoder leaves it 0.
            std::fill(want.begin() + 8, want.begin() + 12, 0);
            EXPECT_TRUE(std::vector<uint8_t>(p, p + n) == want);
            rebuilt = true;
        }
        at += 2 + n;
    }
    EXPECT_TRUE(rebuilt);
    // Counts distinct sequence numbers: all media packets came out, the rebuilt one among them,
    // and a repeated packet could not make up for a missing one.
    EXPECT_EQ(seqs.size(), perPort[5000]);
}

// ---- FFmpeg ---------------------------------------------------------------------------

TEST_F(AvFifoPeerTest, BitpackedDecodesTheNetworkPackingToTheSourceSamples)
{
    if (!Namespace())
        return;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_BITPACKED);
    // libavcodec can be built without this decoder; the test is then skipped and does not fail.
    if (codec == nullptr)
        GTEST_SKIP() << "this libavcodec has no bitpacked decoder";
    struct Case { int width, rows; };
    for (const Case c : {Case{720, 576}, Case{1280, 720}}) {
        SCOPED_TRACE(c.width);
        // Cb Y Cr Y ... of every row, across the whole 10-bit range.
        std::vector<uint16_t> samples(size_t(c.width) * 2 * size_t(c.rows));
        // 37 is odd, so k * 37 runs through all 1024 values in each run of 1024 samples, and the
        // second term shifts each run by 5 against the one before.
        for (size_t k = 0; k < samples.size(); k++)
            samples[k] = uint16_t((k * 37 + k / 1024 * 5) & 0x3FF);
        VideoTxFmtPars f;
        f.FrameFormat = 1;
        f.Width = c.width;
        f.NumRows = c.rows;
        f.Rate = {50, 1};
        const std::vector<KvSim::SimNwTxFrame> sent = SendVideo(f, {PackHost10(samples)});
        ASSERT_FALSE(sent.empty());
        const size_t rowBytes = size_t(c.width) * 5 / 2;
        // Pixel groups of 5 bytes for 2 pixels. The result is still in network packing, taken from
        // the card's packets without further conversion.
        const std::vector<uint8_t> packed = RowsOfPackets(FramesOf(sent), rowBytes, size_t(c.rows), 5, 2);
        ASSERT_EQ(packed.size(), rowBytes * size_t(c.rows));

        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ASSERT_NE(ctx, nullptr);
        // The bitpacked data has no header of its own, so size, tag and depth must be set before
        // avcodec_open2. The 20 bits are for one pixel: one luma and one chroma sample of 10 bits.
        ctx->width = c.width;
        ctx->height = c.rows;
        ctx->codec_tag = MKTAG('U', 'Y', 'V', 'Y');
        ctx->bits_per_coded_sample = 20;
        ctx->pix_fmt = AV_PIX_FMT_YUV422P10;
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        ASSERT_EQ(av_new_packet(pkt, int(packed.size())), 0);
        std::memcpy(pkt->data, packed.data(), packed.size());
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        // One packet is one complete picture, so the frame is expected at once, without flushing
        // the decoder.
        ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
        size_t wrong = 0;
        for (int y = 0; y < c.rows; y++)
            for (int x = 0; x < c.width; x++) {
                const size_t at = (size_t(y) * size_t(c.width) + size_t(x)) * 2;  // this pixel's pair
                // linesize is in bytes and can be more than the row needs, so it is added to the
                // byte pointer before the cast to 16-bit samples.
                const auto* luma = reinterpret_cast<const uint16_t*>(frame->data[0] + y * frame->linesize[0]);
                // Mismatches are only counted, so that a wrong frame gives one failure and not one
                // for each sample.
                wrong += luma[x] != samples[at + 1];
                // Chroma is shared by two pixels and checked at the even one. For pixel 2 of row
                // 0, at is 4: Cb is sample 4, luma 5 and Cr 6, and the chroma planes are read at
                // index 1.
                if (x % 2 == 0) {
                    const auto* cb = reinterpret_cast<const uint16_t*>(frame->data[1] + y * frame->linesize[1]);
                    const auto* cr = reinterpret_cast<const uint16_t*>(frame->data[2] + y * frame->linesize[2]);
                    wrong += cb[x / 2] != samples[at];
                    wrong += cr[x / 2] != samples[at + 2];
                }
            }
        EXPECT_EQ(wrong, 0u);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
}

} // namespace
