// MD5 digest throughput next to OpenSSL's on the same buffers.
#define OPENSSL_SUPPRESS_DEPRECATED  // the one-shot MD5() is the leanest reference path

#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/Md5.h"

namespace {

// Compares the library's MD5 hex digest with OpenSSL's one-shot MD5 on buffers of 1 KiB, 64 KiB
// and 16 MiB. Buffer takes the top byte of a linear congruential generator with a fixed seed, so
// both benchmarks hash identical data on every run. Before timing, the library's text is compared
// with OpenSslHex, and a mismatch skips the run.
std::vector<uint8_t> Buffer(size_t size)
{
    std::vector<uint8_t> data(size);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1664525 + 1013904223;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

std::string OpenSslHex(const std::vector<uint8_t>& data)
{
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5(data.data(), data.size(), md);
    std::string text;
    char hex[3];
    for (unsigned char c : md) {
        // The check compares text, so the digits must be upper case like the library's; hex holds
        // two digits and the terminating zero.
        std::snprintf(hex, sizeof hex, "%02X", c);
        text += hex;
    }
    return text;
}

void BM_Md5HexDigest(benchmark::State& st)
{
    const auto data = Buffer(st.range(0));
    if (Kvapi::Md5HexDigest(data) != OpenSslHex(data)) {
        st.SkipWithError("digest differs from OpenSSL's");
        return;
    }
    for (auto _ : st) {
        // The time includes building the hex string, which BM_OpenSslMd5 leaves out by stopping at
        // the raw digest.
        std::string digest = Kvapi::Md5HexDigest(data);
        benchmark::DoNotOptimize(digest);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_OpenSslMd5(benchmark::State& st)
{
    const auto data = Buffer(st.range(0));
    unsigned char md[MD5_DIGEST_LENGTH];
    for (auto _ : st) {
        MD5(data.data(), data.size(), md);
        benchmark::DoNotOptimize(md);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

} // namespace

BENCHMARK(BM_Md5HexDigest)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_OpenSslMd5)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

BENCHMARK_MAIN();
