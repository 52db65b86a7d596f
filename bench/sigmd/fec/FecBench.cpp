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
    // Both vectors share an index: received[i] is sent[i] with the errors added.
    std::vector<std::vector<uint8_t>> received, sent;
};

RsBlocks MakeRsBlocks(int errors)
{
    // RS(255,239) over GF(256), shortened by 51 symbols to (204,188). The 16 parity symbols
    // correct up to 8 errors, the largest count benchmarked.
    const RsPtr rs{rs_init(8, 239, 0x11D, 0, 1)};
    // Seeded by the error count, so each codec decodes identical blocks for a given argument.
    std::mt19937 rng(static_cast<unsigned>(errors) + 1);
    RsBlocks b;
    for (int i = 0; i < kPool; ++i) {
        std::vector<uint8_t> block(204);
        for (int j = 0; j < 188; ++j)
            block[j] = static_cast<uint8_t>(rng());
        rs_encode(rs.get(), block.data() + 188, block.data(), 188);
        b.sent.push_back(block);
        // A set drops repeated draws, so exactly `errors` different symbols are hit; the decoders'
        // return values are compared with that number.
        std::set<int> pos;
        while (static_cast<int>(pos.size()) < errors)
            pos.insert(static_cast<int>(rng() % 204));
        // The mask lies in 1..255. A zero mask would leave the symbol intact and the block one
        // error short.
        for (int p : pos)
            block[p] ^= static_cast<uint8_t>(1 + rng() % 255);
        b.received.push_back(block);
    }
    return b;
}

// Decode() corrects the block in place and returns the number of symbols corrected; BM_Rs204Decode
// relies on both, for either codec.
struct SigmdRs {
    int Decode(uint8_t* block) { return rs_decode(rs.get(), nullptr, block, 204, 0, nullptr); }
    RsPtr rs{rs_init(8, 239, 0x11D, 0, 1)};
};

#ifdef KV_HAVE_LIBFEC
struct LibfecRs {
    // The same code in libfec's terms: 16 roots and a padding of 51 symbols, 255 - 51 = 204.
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
        // Decoding repairs the block in place, so each iteration needs the damaged one again;
        // otherwise later rounds would time error-free input. The copy is timed for both codecs
        // alike.
        std::memcpy(work, blocks.received[i].data(), 204);
        benchmark::DoNotOptimize(codec.Decode(work));
        benchmark::ClobberMemory();
        i = (i + 1) % kPool;
    }
    st.SetItemsProcessed(st.iterations());
    // Counts the 188 data bytes of a block, not the 204 received.
    st.SetBytesProcessed(st.iterations() * 188);
}
BENCHMARK_TEMPLATE(BM_Rs204Decode, SigmdRs)->Arg(0)->Arg(1)->Arg(4)->Arg(8);
#ifdef KV_HAVE_LIBFEC
BENCHMARK_TEMPLATE(BM_Rs204Decode, LibfecRs)->Arg(0)->Arg(1)->Arg(4)->Arg(8);
#endif

struct SigmdRsEncoder {
    void Encode(uint8_t* data, uint8_t* parity) { rs_encode(rs.get(), parity, data, 188); }
    RsPtr rs{rs_init(8, 239, 0x11D, 0, 1)};
};

#ifdef KV_HAVE_LIBFEC
struct LibfecRsEncoder {
    LibfecRsEncoder() : rs(init_rs_char(8, 0x11D, 0, 1, 16, 51)) {}
    ~LibfecRsEncoder() { free_rs_char(rs); }
    void Encode(uint8_t* data, uint8_t* parity) { encode_rs_char(rs, data, parity); }
    void* rs;
};
#endif

// Checked before timing: the encoder gives the parity of every block of the pool, and
// the blocks are code words, each decoder correcting a symbol error in them.
template <class Encoder>
bool RsEncoderAgrees(Encoder& enc, RsBlocks& blocks)
{
    // The decoders are separate from the encoder under test and work on blocks with one error
    // each, hence the expected result of 1.
    SigmdRs ours;
#ifdef KV_HAVE_LIBFEC
    LibfecRs libfec;
#endif
    for (int i = 0; i < kPool; ++i) {
        uint8_t parity[16];
        enc.Encode(blocks.sent[i].data(), parity);
        auto a = blocks.received[i];
        bool ok = std::memcmp(parity, blocks.sent[i].data() + 188, 16) == 0 && ours.Decode(a.data()) == 1 &&
                  a == blocks.sent[i];
#ifdef KV_HAVE_LIBFEC
        auto b = blocks.received[i];
        ok = ok && libfec.Decode(b.data()) == 1 && b == blocks.sent[i];
#endif
        if (!ok)
            return false;
    }
    return true;
}

template <class Encoder>
void BM_Rs204Encode(benchmark::State& st)
{
    // The single error serves only the check; the timed loop encodes the data part of the blocks
    // as sent.
    RsBlocks blocks = MakeRsBlocks(1);
    Encoder enc;
    if (!RsEncoderAgrees(enc, blocks)) {
        st.SkipWithError("the parity is not the code's");
        return;
    }
    uint8_t parity[16];
    int i = 0;
    for (auto _ : st) {
        enc.Encode(blocks.sent[i].data(), parity);
        benchmark::DoNotOptimize(parity);
        benchmark::ClobberMemory();
        i = (i + 1) % kPool;
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * 188);
}
BENCHMARK_TEMPLATE(BM_Rs204Encode, SigmdRsEncoder);
#ifdef KV_HAVE_LIBFEC
BENCHMARK_TEMPLATE(BM_Rs204Encode, LibfecRsEncoder);
#endif

// BCH of the 64800-bit S2 frames: (m, t) = (16, 12), (16, 10), (16, 8), with
// `errors` bit errors per frame.
void BM_Bch64800Decode(benchmark::State& st)
{
    const int t = static_cast<int>(st.range(0));
    const int errors = static_cast<int>(st.range(1));
    const sigmd::COwned<bch_dec, &bch_dec_end> dec{bch_dec_init(16, 0, t)};
    // For t = 12 the parity is 16 * 12 = 192 bits, leaving k = 64608 bits or 8076 bytes. The byte
    // offsets below need k to be a multiple of 8.
    const int n = 64800, p = bch_dec_get_parity_bits(dec.get()), k = n - p;
    std::mt19937 rng(static_cast<unsigned>(t * 100 + errors));
    std::vector<std::vector<uint8_t>> received, sent;
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> word(n / 8);
        for (int j = 0; j < k / 8; ++j)
            word[j] = static_cast<uint8_t>(rng());
        bch_dec_encode(dec.get(), word.data() + k / 8, word.data(), k);
        sent.push_back(word);
        // Distinct positions again: a bit drawn twice would flip back and make the count wrong.
        std::set<int> pos;
        while (static_cast<int>(pos.size()) < errors)
            pos.insert(static_cast<int>(rng() % n));
        // Bits are numbered from the most significant bit of each byte, so q = 10 flips 0x20 in
        // byte 1.
        for (int q : pos)
            word[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
        // The trial runs on a copy, so the word stored for timing keeps its errors.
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
// For t = 12: no error, a single one and the full correcting power; the other two codes run at
// their limit only.
BENCHMARK(BM_Bch64800Decode)->Args({12, 0})->Args({12, 1})->Args({12, 12})->Args({10, 10})->Args({8, 8});

// The calls the S2 decoder's early stop makes on a frame that does not converge: a
// word far from every code word (500 bit errors), checked only (correct 0, every
// iteration but the last) or also given to the correction (correct 1, the last).
void BM_Bch64800Fail(benchmark::State& st)
{
    const int t = static_cast<int>(st.range(0));
    const int correct = static_cast<int>(st.range(1));
    const sigmd::COwned<bch_dec, &bch_dec_end> dec{bch_dec_init(16, 0, t)};
    const int n = 64800;
    // The seed leaves out `correct`, so the check-only and correcting runs for t = 12 see the same
    // words.
    std::mt19937 rng(static_cast<unsigned>(t));
    std::vector<std::vector<uint8_t>> received;
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> word(n / 8);
        for (auto& b : word)
            b = static_cast<uint8_t>(rng());
        const int p = bch_dec_get_parity_bits(dec.get());
        bch_dec_encode(dec.get(), word.data() + (n - p) / 8, word.data(), n - p);
        // Positions may repeat here, and a second hit undoes the first. The exact number doesn't
        // matter as long as it stays far above t.
        for (int e = 0; e < 500; ++e) {
            const int q = static_cast<int>(rng() % n);
            word[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
        }
        auto check = word;
        // The decoder has to report -1 and leave the word as it was. The timed loop depends on the
        // latter, since it passes the stored words directly, without a fresh copy.
        if (bch_decode(dec.get(), check.data(), n, correct) != -1 || check != word) {
            st.SkipWithError("a word beyond the code's reach was taken");
            return;
        }
        received.push_back(word);
    }
    int i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(bch_decode(dec.get(), received[i].data(), n, correct));
        i = (i + 1) % 16;
    }
    st.SetItemsProcessed(st.iterations());
    // Counts the whole 8100-byte frame, unlike BM_Bch64800Decode, which counts data bytes only;
    // the two byte rates don't compare directly.
    st.SetBytesProcessed(st.iterations() * (n / 8));
}
BENCHMARK(BM_Bch64800Fail)->Args({12, 0})->Args({12, 1})->Args({10, 1})->Args({8, 1});

} // namespace

BENCHMARK_MAIN();
