// Converting memoryless records (188-byte packets; 204 bytes with time stamps) against a
// memcpy of the same output bytes from the same records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Channel/Ts/MemlessTsInpChannel.h"

namespace {

using namespace Kvapi;

// Converts 4096 synthetic records per iteration through ConvertRecord and times it, then times a
// memcpy of the same number of bytes taken from the same records. Records builds the input for
// both benchmarks and OutSize gives both their byte count per record, so the two throughputs can
// be compared directly. The benchmark argument is the receive mode, 17 or 25 with bit 24 set.
constexpr int kRecords = 4096;
constexpr int kRec = MemlessTsInpChannel::kRecordBytes;

std::vector<uint8_t> Records()
{
    std::vector<uint8_t> recs(size_t(kRecords) * kRec);
    for (int i = 0; i < kRecords; ++i) {
        uint8_t* r = recs.data() + size_t(i) * kRec;
        for (int b = 0; b < 208; ++b)
            r[b] = uint8_t(i + b);
        r[208] = 0x58;
        r[209] = 188;
    }
    return recs;
}

int OutSize(int mode)
{
    // Only the low five bits choose the size: 0x1000019 & 0x1F is 25 and gives 212 bytes, while 17
    // gives 188.
    return (mode & 0x1F) == 25 ? 208 + 4 : 188;
}

void BM_MemlessConvert(benchmark::State& st)
{
    const int mode = int(st.range(0));
    const std::vector<uint8_t> recs = Records();
    std::vector<uint8_t> out(size_t(kRecords) * kRec);
    for (auto _ : st) {
        uint8_t* o = out.data();
        for (int i = 0; i < kRecords; ++i) {
            int n = 0;
            bool lost = false;
            MemlessTsInpChannel::ConvertRecord(recs.data() + size_t(i) * kRec, mode, o, &n, &lost);
            o += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kRecords * OutSize(mode));
}

void BM_MemcpySameBytes(benchmark::State& st)
{
    const int mode = int(st.range(0));
    const int n = OutSize(mode);
    const std::vector<uint8_t> recs = Records();
    std::vector<uint8_t> out(size_t(kRecords) * kRec);
    for (auto _ : st) {
        uint8_t* o = out.data();
        for (int i = 0; i < kRecords; ++i) {
            // Reading starts 4 bytes into the record, so a record must hold at least 4 + 212 = 216
            // bytes for the last copy to stay inside recs.
            std::memcpy(o, recs.data() + size_t(i) * kRec + 4, size_t(n));
            o += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kRecords * n);
}

} // namespace

BENCHMARK(BM_MemlessConvert)->Arg(17)->Arg(25 | (1 << 24));
BENCHMARK(BM_MemcpySameBytes)->Arg(17)->Arg(25 | (1 << 24));
