// Reed-Solomon RS(204,188) decoding against libfec, and BCH decoding of 64800-bit
// frames, in frames per second on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/owned.h"
#include "fec/bch.h"
#include "fec/rs.h"

#ifdef KV_HAVE_LIBFEC
extern "C" {
#include <fec.h>
}
#endif

namespace {

using RsPtr = sigmd::COwned<rs_codec, &rs_end>;

constexpr int kPool = 64;  // distinct blocks, so nothing is learnt from repetition

// kPool received RS(204,188) blocks with `errors` corrupted symbols each, and
// the blocks as sent.
struct RsBlocks {
    std::vector<std::vector<uint8_t>> received, sent;
};

RsBlocks MakeRsBlocks(int errors)
{
    const RsPtr rs{rs_init(8, 239, 0x11D, 0, 1)};
    std::mt19937 rng(static_cast<unsigned>(errors) + 1);
    RsBlocks b;
    for (int i = 0; i < kPool; ++i) {
        std::vector<uint8_t> block(204);
        for (int j = 0; j < 188; ++j)
            block[j] = static_cast<uint8_t>(rng());
        rs_encode(rs.get(), block.data() + 188, block.data(), 188);
        b.sent.push_back(block);
        std::set<int> pos;
        while (static_cast<int>(pos.size()) < errors)
            pos.insert(static_cast<int>(rng() % 204));
        for (int p : pos)
            block[p] ^= static_cast<uint8_t>(1 + rng() % 255);
        b.received.push_back(block);
    }
    return b;
}

struct SigmdRs {
    int Decode(uint8_t* block) { return rs_decode(rs.get(), nullptr, block, 204, 0, nullptr); }
    RsPtr rs{rs_init(8, 239, 0x11D, 0, 1)};
};

#ifdef KV_HAVE_LIBFEC
struct LibfecRs {
    LibfecRs() : rs(init_rs_char(8, 0x11D, 0, 1, 16, 51)) {}
    ~LibfecRs() { free_rs_char(rs); }
    int Decode(uint8_t* block) { return decode_rs_char(rs, block, nullptr, 0); }
    void* rs;
};
#endif

template <class Codec>
void BM_Rs204Decode(benchmark::State& st)
{
    const int errors = static_cast<int>(st.range(0));
    const RsBlocks blocks = MakeRsBlocks(errors);
    Codec codec;
    for (int i = 0; i < kPool; ++i) {  // both sides must give the same answer
        auto b = blocks.received[i];
        if (codec.Decode(b.data()) != errors || b != blocks.sent[i]) {
            st.SkipWithError("wrong decoding");
            return;
        }
    }
    uint8_t work[204];
    int i = 0;
    for (auto _ : st) {
        std::memcpy(work, blocks.received[i].data(), 204);
        benchmark::DoNotOptimize(codec.Decode(work));
        benchmark::ClobberMemory();
        i = (i + 1) % kPool;
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * 188);
}
BENCHMARK_TEMPLATE(BM_Rs204Decode, SigmdRs)->Arg(0)->Arg(1)->Arg(4)->Arg(8);
#ifdef KV_HAVE_LIBFEC
BENCHMARK_TEMPLATE(BM_Rs204Decode, LibfecRs)->Arg(0)->Arg(1)->Arg(4)->Arg(8);
#endif

void BM_Rs204Encode(benchmark::State& st)
{
    const RsPtr rs{rs_init(8, 239, 0x11D, 0, 1)};
    std::vector<uint8_t> data(188, 0x5A);
    uint8_t parity[16];
    for (auto _ : st) {
        rs_encode(rs.get(), parity, data.data(), 188);
        benchmark::DoNotOptimize(parity);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * 188);
}
BENCHMARK(BM_Rs204Encode);

#ifdef KV_HAVE_LIBFEC
void BM_Rs204EncodeLibfec(benchmark::State& st)
{
    void* rs = init_rs_char(8, 0x11D, 0, 1, 16, 51);
    std::vector<uint8_t> data(188, 0x5A);
    uint8_t parity[16];
    for (auto _ : st) {
        encode_rs_char(rs, data.data(), parity);
        benchmark::DoNotOptimize(parity);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * 188);
    free_rs_char(rs);
}
BENCHMARK(BM_Rs204EncodeLibfec);
#endif

// BCH of the 64800-bit S2 frames: (m, t) = (16, 12), (16, 10), (16, 8), with
// `errors` bit errors per frame.
void BM_Bch64800Decode(benchmark::State& st)
{
    const int t = static_cast<int>(st.range(0));
    const int errors = static_cast<int>(st.range(1));
    const sigmd::COwned<bch_dec, &bch_dec_end> dec{bch_dec_init(16, 0, t)};
    const int n = 64800, p = bch_dec_get_parity_bits(dec.get()), k = n - p;
    std::mt19937 rng(static_cast<unsigned>(t * 100 + errors));
    std::vector<std::vector<uint8_t>> received, sent;
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> word(n / 8);
        for (int j = 0; j < k / 8; ++j)
            word[j] = static_cast<uint8_t>(rng());
        bch_dec_encode(dec.get(), word.data() + k / 8, word.data(), k);
        sent.push_back(word);
        std::set<int> pos;
        while (static_cast<int>(pos.size()) < errors)
            pos.insert(static_cast<int>(rng() % n));
        for (int q : pos)
            word[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
        auto check = word;
        if (bch_decode(dec.get(), check.data(), n, 1) != errors || check != sent.back()) {
            st.SkipWithError("wrong decoding");
            return;
        }
        received.push_back(word);
    }
    std::vector<uint8_t> work(n / 8);
    int i = 0;
    for (auto _ : st) {
        std::memcpy(work.data(), received[i].data(), n / 8);
        benchmark::DoNotOptimize(bch_decode(dec.get(), work.data(), n, 1));
        benchmark::ClobberMemory();
        i = (i + 1) % 16;
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * (k / 8));
}
BENCHMARK(BM_Bch64800Decode)->Args({12, 0})->Args({12, 1})->Args({12, 12})->Args({10, 10})->Args({8, 8});

} // namespace

BENCHMARK_MAIN();
