// The demodulator channels' converters and ring beside memcpy of the same output bytes in
// one binary: link-layer packets out of PID 0x2D packets, packet-stream records to
// transport packets, and the byte ring between worker and reader. Output bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "Channel/Base/RingBuffer.h"
#include "Channel/Demod/TsToAlp.h"
#include "Channel/L3/PsFmtConverter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects converter output in a buffer allocated once. Write appends without checking, so room
// must cover the whole output of a run. Setting m_used to 0 makes the buffer ready for the next
// run without allocating.
class BenchSink : public Kvapi::IConverterOutput
{
public:
    explicit BenchSink(size_t room) : m_buffer(room) {}
    int GetFreeSpace() override { return int(m_buffer.size() - m_used); }
    void Write(const Kvapi::SecNsTime&, int, const char* data, int numBytes) override
    {
        std::memcpy(m_buffer.data() + m_used, data, size_t(numBytes));
        m_used += size_t(numBytes);
    }
    Bytes m_buffer;
    size_t m_used = 0;
};

// Units of 1000-byte link-layer packets, carried in PID 0x2D packets; the packets come back.
struct AlpBenchInput {
    std::vector<Bytes> packets;
    Bytes alp;  // what must come out
};

// Builds 64 units of four packets, each a 2-byte header and 1000 bytes, so 4008 bytes a unit, and
// cuts them into 188-byte transport packets. A unit begins in a packet with the start flag, whose
// pointer byte says how many bytes of the previous unit come first.
AlpBenchInput MakeAlpInput()
{
    AlpBenchInput in;
    std::mt19937 rng(1);
    std::vector<Bytes> units(64);
    for (Bytes& unit : units)
        for (int k = 0; k < 4; k++) {
            Bytes p{0x03, 0xE8};  // type 0, 1000 bytes
            for (int i = 0; i < 1000; i++)
                p.push_back(uint8_t(rng()));
            unit.insert(unit.end(), p.begin(), p.end());
        }
    Bytes pending;
    // The header is 3 bytes long, which leaves 185 for payload, or 184 after the pointer byte of a
    // start packet.
    auto header = [](bool start) { return Bytes{0x47, uint8_t(start ? 0x40 : 0), 0x2D}; };
    // Runs one round more than there are units, so that the rest of the last unit is sent too.
    for (size_t u = 0; u <= units.size(); u++) {
        // Sends full packets until the rest fits behind a pointer byte. After the first unit 3824
        // bytes are pending: 20 packets take 3700, and the remaining 124 go into the next start
        // packet with 60 bytes of the new unit.
        while (pending.size() > 184) {
            Bytes p = header(false);
            p.insert(p.end(), pending.begin(), pending.begin() + 185);
            pending.erase(pending.begin(), pending.begin() + 185);
            in.packets.push_back(p);
        }
        Bytes p = header(true);
        p.push_back(uint8_t(pending.size()));
        p.insert(p.end(), pending.begin(), pending.end());
        // In the extra round 0xFF filler completes the packet. It is not added to alp, so the
        // converter must not output it.
        const Bytes next = u < units.size() ? units[u] : Bytes(184, 0xFF);
        const size_t take = 184 - pending.size();
        p.insert(p.end(), next.begin(), next.begin() + std::ptrdiff_t(take));
        pending.assign(next.begin() + std::ptrdiff_t(take), next.end());
        in.packets.push_back(p);
        if (u < units.size())
            in.alp.insert(in.alp.end(), units[u].begin(), units[u].end());
    }
    return in;
}

void BM_TsToAlp(benchmark::State& st)
{
    const AlpBenchInput in = MakeAlpInput();
    // Sized to exactly the expected output, 64 * 4 * 1002 = 256512 bytes.
    BenchSink sink(in.alp.size());
    Kvapi::SecNsTime t;
    auto run = [&] {
        sink.m_used = 0;
        // A new converter for each run, so that no partial packet carries over from the end of the
        // previous one.
        Kvapi::TsToAlp alp(&sink);
        for (const Bytes& p : in.packets)
            alp.AddPacket(p.data(), &t, 0);
    };
    run();
    if (sink.m_used != in.alp.size() || std::memcmp(sink.m_buffer.data(), in.alp.data(), in.alp.size()) != 0) {
        st.SkipWithError("link-layer packets differ from the input");
        return;
    }
    for (auto _ : st) {
        run();
        benchmark::DoNotOptimize(sink.m_buffer.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.alp.size()));
}
BENCHMARK(BM_TsToAlp);

// Builds records of a 12-byte header and a 188-byte packet. The last header byte is one less than
// the payload length: 187 for 188 bytes here, 255 for 256 bytes in the closing records, hence
// their size of 268.
Bytes MakePsStream(size_t records, Bytes* packets)
{
    Bytes s;
    std::mt19937 rng(2);
    // Makes two records more than are listed in packets, so the caller can only expect the listed
    // ones as the beginning of the output.
    for (size_t k = 0; k < records + 2; k++) {
        Bytes r{0x48, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 187, 0x47};
        for (int i = 1; i < 188; i++)
            r.push_back(uint8_t(rng()));
        if (k < records)
            packets->insert(packets->end(), r.begin() + 12, r.end());
        s.insert(s.end(), r.begin(), r.end());
    }
    // Two counted records at the end let the last packets through.
    for (int i = 0; i < 2; i++) {
        Bytes r{0x48, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255};
        r.resize(268, 0);
        s.insert(s.end(), r.begin(), r.end());
    }
    return s;
}

void BM_PsFmtConverter(benchmark::State& st)
{
    Bytes want;
    const Bytes stream = MakePsStream(4096, &want);
    BenchSink sink(stream.size());
    auto run = [&] {
        sink.m_used = 0;
        Kvapi::PsFmtConverter conv(&sink);
        conv.SetRxMode(17);
        int consumed = 0;
        conv.ProcessBuffer(stream.data(), int(stream.size()), &consumed);
    };
    run();
    // The output may be longer than want because of the two unlisted records, so only its
    // beginning is compared. The rate below uses the length actually written.
    if (sink.m_used < want.size() || std::memcmp(sink.m_buffer.data(), want.data(), want.size()) != 0) {
        st.SkipWithError("packets differ from the records' payloads");
        return;
    }
    const size_t out = sink.m_used;
    for (auto _ : st) {
        run();
        benchmark::DoNotOptimize(sink.m_buffer.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out));
}
BENCHMARK(BM_PsFmtConverter);

// The ring path: 1 MiB pieces in and out of a 64 MiB ring, across its wrap.
void BM_RingBuffer(benchmark::State& st)
{
    // The 64 pieces of the first lap reach the end of the ring, so rounds 65 to 70 reuse its
    // start. Each Put is followed by a Take of the same size, so at most 1 MiB is stored at a
    // time.
    Kvapi::RingBuffer ring(64u << 20);
    Bytes in(1u << 20), out(1u << 20);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i * 7);
    for (int k = 0; k < 70; k++) {  // past the wrap
        ring.Put(in.data(), in.size());
        ring.Take(out.data(), out.size());
    }
    if (out != in) {
        st.SkipWithError("ring changed the bytes");
        return;
    }
    for (auto _ : st) {
        ring.Put(in.data(), in.size());
        ring.Take(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_RingBuffer);

// The reference: one memcpy of the same number of bytes, sizes of each case above.
void BM_Memcpy(benchmark::State& st)
{
    const size_t n = size_t(st.range(0));
    Bytes a(n, 1), b(n);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
// The sizes are the link-layer bytes of BM_TsToAlp, the 4096 listed packets of BM_PsFmtConverter
// and one piece of BM_RingBuffer. They must be changed along with those cases.
BENCHMARK(BM_Memcpy)->Arg(64 * 4 * 1002)->Arg(4096 * 188)->Arg(1 << 20);

} // namespace
BENCHMARK_MAIN();
