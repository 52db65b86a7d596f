// Building IP output frames (headers, software checksums, a 10 x 10 FEC matrix) beside a
// plain copy of the same payload, and the SDI payload repacking beside a copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Channel/Base/IpTxFormat.h"
#include "support/BenchCheck.h"

using namespace Kvapi;

namespace {

// Two pairs of benchmarks set the library's work beside a plain copy of the same bytes. In the
// transport stream pair, payloads go into ring slots that keep free space in front; the headers
// are written backwards into that space, and the finished RTP packet is then fed to the FEC, which
// hands its own packets to a sink that frames them too. In the SDI pair a whole frame is cut into
// datagram payloads, copied or repacked. The library variants check one result before timing, so a
// wrong output is reported instead of measured.
constexpr int kPayload = 7 * 188;
// Free bytes before each payload for the headers. A slot is 1316 + 128 = 1444 bytes, and Ethernet,
// IPv4, UDP and RTP headers of standard size need 54 of the 128.
constexpr int kHeadroom = 128;
constexpr int kDatagrams = 256;

// Puts 0x47, the transport stream sync byte, at every multiple of 188. A payload is 7 * 188 bytes,
// so each datagram starts on one. The SDI benchmarks use the same bytes as plain data.
std::vector<uint8_t> Source(size_t bytes)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = uint8_t(i % 188 == 0 ? 0x47 : i * 31 + (i >> 9));
    return v;
}

IpTxStream Stream()
{
    IpTxStream s;
    const uint8_t src[4] = {10, 1, 2, 3}, dst[4] = {239, 1, 2, 3};
    std::memcpy(s.m_SrcIp, src, 4);
    std::memcpy(s.m_DstIp, dst, 4);
    IpMulticastMac(false, dst, s.m_DstMac);
    s.m_SrcPort = 40000;
    s.m_DstPort = 5000;
    // Mode, columns and rows must agree with the fec.Configure call in BM_TsFrameBuilding, which
    // is given them separately.
    s.m_FecMode = 2;
    s.m_FecColumns = 10;
    s.m_FecRows = 10;
    return s;
}

// An Ethernet/IPv4/UDP/RTP media frame to 239.1.2.3:5000 with a valid IPv4 checksum and
// the payload in place.
bool IsMediaFrame(const uint8_t* frame, const uint8_t* payload)
{
    const uint8_t* ip = frame + IpTx::kEthernet;
    const uint8_t* udp = ip + IpTx::kIpv4;
    const uint8_t dst[4] = {239, 1, 2, 3};
    // The bytes tested are EtherType 0x0800, version 4 with a 20-byte header, and protocol 17 for
    // UDP. Summing an IPv4 header together with its own checksum folds to 0xFFFF when it is valid.
    // Port 5000 is 0x1388, so the bytes are 0x13 and 0x88. The last test demands that the headers
    // end exactly where the payload begins.
    return frame[12] == 0x08 && frame[13] == 0x00 && ip[0] == 0x45 && ip[9] == 17 &&
           IpChecksumFold(IpChecksumAdd(0, ip, IpTx::kIpv4)) == 0xFFFF && std::memcmp(ip + 16, dst, 4) == 0 &&
           udp[2] == 5000 >> 8 && udp[3] == (5000 & 0xFF) && (udp[IpTx::kUdp] >> 6) == 2 &&
           udp + IpTx::kUdp + IpTx::kRtp == payload;
}

// What a transmit ring does without any framing: the payload copied into place.
void BM_TsCopyOnly(benchmark::State& st)
{
    const auto in = Source(size_t(kPayload) * kDatagrams);
    std::vector<uint8_t> ring(size_t(kPayload + kHeadroom) * kDatagrams);
    for (auto _ : st) {
        for (int d = 0; d < kDatagrams; ++d)
            std::memcpy(ring.data() + size_t(d) * (kPayload + kHeadroom) + kHeadroom,
                        in.data() + size_t(d) * kPayload, kPayload);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kPayload * kDatagrams);
}
BENCHMARK(BM_TsCopyOnly);

// The copy, then the headers with software checksums and the 10 x 10 FEC of each datagram.
void BM_TsFrameBuilding(benchmark::State& st)
{
    const auto in = Source(size_t(kPayload) * kDatagrams);
    std::vector<uint8_t> ring(size_t(kPayload + kHeadroom) * kDatagrams);
    // One scratch frame serves all FEC packets, each overwriting the one before.
    std::vector<uint8_t> fecFrame(kHeadroom + IpTx::kFecHeader + kPayload);
    IpTxFormat format;
    format.Configure(Stream());
    IpTxFec fec;
    fec.Configure(2, 10, 10, false, kPayload);
    int64_t fecPackets = 0;
    // The FEC packet is first copied behind headroom, because WriteHeaders writes in front of the
    // pointer it gets.
    const IpTxFec::Sink sink = [&](IpTxKind kind, const uint8_t* p, int n) {
        uint8_t* at = fecFrame.data() + kHeadroom;
        std::memcpy(at, p, size_t(n));
        format.WriteHeaders(at, n, kind, 0);
        ++fecPackets;
    };
    uint32_t ts = 0;
    {
        uint8_t* payload = ring.data() + kHeadroom;
        std::memcpy(payload, in.data(), kPayload);
        const uint8_t* frame = format.WriteHeaders(payload, kPayload, IpTxKind::Media, 0);
        if (!kvtest::BenchCheck(st, IsMediaFrame(frame, payload) && std::memcmp(payload, in.data(), kPayload) == 0,
                                "wrong media frame"))
            return;
        // Clears what the trial frame advanced, so the timed stream starts afresh.
        format.ResetCounters();
    }
    for (auto _ : st) {
        for (int d = 0; d < kDatagrams; ++d) {
            uint8_t* payload = ring.data() + size_t(d) * (kPayload + kHeadroom) + kHeadroom;
            std::memcpy(payload, in.data() + size_t(d) * kPayload, kPayload);
            format.WriteHeaders(payload, kPayload, IpTxKind::Media, ts += 600);
            // Must follow WriteHeaders: the FEC is given the address of the RTP header, which that
            // call has just filled in.
            fec.Add(payload - IpTx::kRtp, payload, sink);
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kPayload * kDatagrams);
    // A 10 x 10 matrix with one packet per row and per column would give 20 per 100 datagrams, or
    // 0.2. Since 256 datagrams are not a whole number of matrices, short runs deviate a little.
    st.counters["fec_per_media"] =
        double(fecPackets) / double(int64_t(st.iterations()) * kDatagrams);
}
BENCHMARK(BM_TsFrameBuilding);

// In bytes: 1,080,000 samples of 10 bits, a whole number of 5-byte groups.
constexpr size_t kSdiFrame = 1350000;

void BM_SdiCopyOnly(benchmark::State& st)
{
    const auto in = Source(kSdiFrame);
    std::vector<uint8_t> out(kSdiFrame + IpTx::kSdiPayload);
    for (auto _ : st) {
        for (size_t off = 0; off < kSdiFrame; off += IpTx::kSdiPayload)
            std::memcpy(out.data() + off, in.data() + off,
                        std::min<size_t>(IpTx::kSdiPayload, kSdiFrame - off));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSdiFrame));
}
BENCHMARK(BM_SdiCopyOnly);

// The repacking as the channels cut it: one datagram payload at a time.
void BM_SdiRepacking(benchmark::State& st)
{
    const auto in = Source(kSdiFrame);
    // The last call below still asks for a full payload although less of the frame may remain; the
    // extra payload length keeps that write inside the buffer.
    std::vector<uint8_t> out(kSdiFrame + IpTx::kSdiPayload);
    // Four 10-bit samples, first in the low bits, become the same samples first in the
    // high bits: checked over the first datagram payload.
    SdiRepackRange(in.data(), kSdiFrame, 0, IpTx::kSdiPayload, out.data());
    bool repacked = true;
    // Five bytes are 40 bits, the smallest group that holds whole 10-bit samples.
    for (size_t g = 0; g + 5 <= size_t(IpTx::kSdiPayload); g += 5) {
        uint64_t le = 0, be = 0;
        for (int b = 0; b < 5; ++b)
            le |= uint64_t(in[g + size_t(b)]) << (8 * b);
        // Sample k moves from bit 10 * k to bit 30 - 10 * k. For samples 1, 0, 0, 0 the input
        // bytes are 01 00 00 00 00; be becomes 1 << 30, and the expected output is 00 40 00 00 00.
        for (int k = 0; k < 4; ++k)
            be |= ((le >> (10 * k)) & 0x3FF) << (30 - 10 * k);
        for (int b = 0; b < 5; ++b)
            repacked = repacked && out[g + size_t(b)] == uint8_t(be >> (32 - 8 * b));
    }
    if (!kvtest::BenchCheck(st, repacked, "wrong SDI repacking"))
        return;
    for (auto _ : st) {
        // The source stays the start of the frame and the offset is passed along, while the output
        // pointer moves by itself.
        for (size_t off = 0; off < kSdiFrame; off += IpTx::kSdiPayload)
            SdiRepackRange(in.data(), kSdiFrame, off, IpTx::kSdiPayload, out.data() + off);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSdiFrame));
}
BENCHMARK(BM_SdiRepacking);

} // namespace
BENCHMARK_MAIN();
