// The receive-record converter in sync, in place on the record stream, beside a plain
// memcpy of the same bytes: bytes of records per second.
#include "Channel/Base/TrpFmtConverter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using Kvapi::TrpFmtConverter;

// Builds a stream of equal-sized records, each holding one 188-byte packet between a header and a
// trailer, and times a converter that passes just the packets to a sink. One checked pass comes
// before the timed ones and uses the same converter and sink. The second benchmark copies the
// whole stream, so the two byte rates can be compared directly.
constexpr int kTrpBenchRecords = 4096;

class TrpBenchSink : public Kvapi::IConverterOutput
{
public:
    explicit TrpBenchSink(size_t room) : m_buffer(room) {}
    int GetFreeSpace() override { return static_cast<int>(m_buffer.size() - m_used); }
    void Write(const Kvapi::SecNsTime&, int, const char* data, int numBytes) override
    {
        // There is no room check here: the sink is made as large as the whole stream, 884736
        // bytes, and a pass writes 770048.
        std::memcpy(m_buffer.data() + m_used, data, static_cast<size_t>(numBytes));
        m_used += static_cast<size_t>(numBytes);
    }
    std::vector<char> m_buffer;
    size_t m_used = 0;
};

std::vector<char> TrpBenchStream()
{
    std::vector<char> s(static_cast<size_t>(kTrpBenchRecords) * TrpFmtConverter::kRecordSize, 0);
    for (int k = 0; k < kTrpBenchRecords; ++k) {
        char* r = s.data() + static_cast<size_t>(k) * TrpFmtConverter::kRecordSize;
        const uint32_t ns = static_cast<uint32_t>(k) * 10000;
        std::memcpy(r + 4, &ns, 4);
        r[8] = 0x47;
        for (int i = 1; i < 188; ++i)
            r[8 + i] = static_cast<char>(k + i);
        r[212] = 0x58;
        r[213] = static_cast<char>(188);
        // The record index as 16 bits, low byte first: record 300 ends in 2C 01.
        r[214] = static_cast<char>(k);
        r[215] = static_cast<char>(k >> 8);
    }
    return s;
}

void BM_TrpFmtConvert(benchmark::State& st)
{
    const auto stream = TrpBenchStream();
    TrpBenchSink sink(stream.size());
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(17);
    int consumed = 0;
    conv.Convert(stream.data(), static_cast<int>(stream.size()), consumed);
    // The second packet is compared, at 188 in the output and 224 in the stream, so header or
    // trailer bytes left in the output would shift it and show.
    if (consumed != static_cast<int>(stream.size()) || sink.m_used != size_t(kTrpBenchRecords) * 188 ||
        std::memcmp(sink.m_buffer.data() + 188, stream.data() + 216 + 8, 188) != 0) {
        st.SkipWithError("converter output is not the packets of the records");
        return;
    }
    for (auto _ : st) {
        // Without this rewind the second pass would find 114688 bytes free, too few for its
        // output.
        sink.m_used = 0;
        conv.Convert(stream.data(), static_cast<int>(stream.size()), consumed);
        benchmark::DoNotOptimize(sink.m_buffer.data());
    }
    // Counts whole records, headers and trailers included, to match the memcpy below.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_TrpFmtConvert);

void BM_TrpMemcpyReference(benchmark::State& st)
{
    const auto stream = TrpBenchStream();
    std::vector<char> out(stream.size());
    std::memcpy(out.data(), stream.data(), stream.size());
    if (out != stream) {
        st.SkipWithError("copy differs");
        return;
    }
    for (auto _ : st) {
        std::memcpy(out.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_TrpMemcpyReference);

} // namespace

BENCHMARK_MAIN();
