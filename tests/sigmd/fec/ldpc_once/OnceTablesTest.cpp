// Tables the LDPC coders build once per process, raced for by several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "support/LdpcTestUtil.h"
#include "fec/dvbs2fec_enc.h"

using namespace ldpctest;

namespace {

// Starts fn on n threads at once and waits for them.
template <class F>
void RunTogether(int n, F fn)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < n) {
            }
            fn(t);
        });
    }
    for (auto& th : threads)
        th.join();
}

}  // namespace

TEST(LdpcAccTableTest, RunningXorFromTheTopBit)
{
    RunTogether(8, [](int) { ldpc_acc_table_once(); });
    const struct { uint8_t v, want; } cases[] = {
        {0x00, 0x00}, {0x80, 0xFF}, {0x01, 0x01}, {0x40, 0x7F}, {0xFF, 0xAA}, {0xC0, 0x80}, {0x81, 0xFE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ldpc_acc_table[c.v], c.want) << int(c.v);
    // Accumulating byte by byte with the table gives the running XOR of the bit stream.
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes(64);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    int carry = 0;
    for (size_t k = 0; k < bytes.size(); ++k) {
        const uint8_t acc = static_cast<uint8_t>(ldpc_acc_table[bytes[k]] ^ (carry ? 0xFF : 0x00));
        for (int i = 7; i >= 0; --i) {
            carry ^= (bytes[k] >> i) & 1;
            ASSERT_EQ((acc >> i) & 1, carry) << "byte " << k << " bit " << i;
        }
    }
}

// The float table is built once for the process even when the first decodes
// start together on several threads: each thread gets the single-thread result.
TEST(LdpcRefTest, FloatTableIsBuiltOnceAcrossThreads)
{
    const ldpc_code& code = dvbs2_ldpc_codes[DVBS2_RATE_1_4_SHORT];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(11);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
    RngPtr noise{mt_rng_init(12)};
    const std::vector<int8_t> soft = AwgnSoft(frame, s.n, -2.0, noise.get());
    std::vector<float> llr(s.n);
    for (int i = 0; i < s.n; ++i)
        llr[i] = soft[i] * 12.0f / 31.0f;
    ldpc_ref_dec* raw = nullptr;
    ASSERT_EQ(ldpc_ref_init(&raw, &code, 0), 0);
    RefPtr ref{raw};

    constexpr int kThreads = 8;
    std::vector<std::vector<uint8_t>> bits(kThreads, std::vector<uint8_t>(s.n));
    std::vector<int> its(kThreads), result(kThreads);
    RunTogether(kThreads, [&](int t) {
        result[t] = ldpc_decode_ref_float(ref.get(), bits[t].data(), &its[t], llr.data(), 3);
    });
    std::vector<uint8_t> want(s.n);
    int want_its = 0;
    const int want_result = ldpc_decode_ref_float(ref.get(), want.data(), &want_its, llr.data(), 3);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(result[t], want_result);
        EXPECT_EQ(its[t], want_its);
        EXPECT_EQ(bits[t], want);
    }
}
