// Viterbi decoding of the DVB code: soft values per second through add-compare-select
// and traceback, beside libfec's viterbi27 on the same rate-1/2 input.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/owned.h"
#include "fec/conv_enc.h"
#include "fec/viterbi.h"

#if defined(KV_HAVE_LIBFEC)
extern "C" {
#include <fec.h>
}
#endif

namespace {

// Information bits per block. The tail byte adds 8, so the decoders run over 8200 trellis steps.
constexpr int kBits = 8192;

using Viterbi = sigmd::COwned<viterbi_dec, &viterbi_end>;
using Encoder = sigmd::COwned<conv_enc, &conv_enc_end>;

struct Block {
    std::vector<uint8_t> data;  // kBits bits and a zero tail byte
    std::vector<int8_t> soft;   // the punctured code, -6..+6 with noise
};

// The generator has a fixed seed, so a given rate yields the same data and noise on every run, and
// both decoders get the same rate-1/2 block.
Block MakeBlock(int rate)
{
    std::mt19937 rng(42);
    Block b;
    // The extra byte keeps the zero that resize gives it, as the loop below stops before it. Its
    // eight zero bits flush the six-bit encoder memory, so the trellis ends in state 0, where both
    // tracebacks begin.
    b.data.resize(kBits / 8 + 1);
    for (size_t i = 0; i + 1 < b.data.size(); ++i)
        b.data[i] = static_cast<uint8_t>(rng());
    Encoder enc(conv_enc_init(rate));
    // Two coded bits per data bit is the rate-1/2 output; puncturing only makes it shorter.
    std::vector<uint8_t> coded(2 * b.data.size());
    const int bytes = conv_encode(enc.get(), coded.data(), b.data.data(), 8 * static_cast<int>(b.data.size()));
    std::normal_distribution<float> noise(0.0f, rate == 0 ? 1.5f : 0.7f);  // clean decoding at either rate
    for (int i = 0; i < 8 * bytes; ++i) {
        // Bits are taken from the most significant end: a 1 becomes +3 and a 0 becomes -3 before
        // noise. A 1 with noise of -1.2 gives 1.8, stored as 2; with +4.1 it gives 7.1, limited to
        // 6.
        const float v = ((coded[i / 8] >> (7 - i % 8)) & 1 ? 3.0f : -3.0f) + noise(rng);
        b.soft.push_back(static_cast<int8_t>(std::max(-6.0f, std::min(6.0f, std::nearbyint(v)))));
    }
    // Zero favours neither bit value, so the padding stands in for the withheld code bits as
    // erasures and keeps the decoder from reading past the end.
    b.soft.resize(b.soft.size() + 16, 0);  // the encoder keeps the last partial period
    return b;
}

// The start state is set on each call, so one decoder and one decisions buffer serve any number of
// blocks.
std::vector<uint8_t> Decode(viterbi_dec* v, std::vector<uint64_t>& decisions, const Block& b)
{
    viterbi_set_start(v, 0, 0, 64);
    viterbi_run(v, decisions.data(), b.soft.data(), kBits + 8, 0);
    std::vector<uint8_t> out(kBits / 8 + 1);
    viterbi_traceback(decisions.data(), kBits + 8, kBits + 8, 0, out.data());
    // The traceback also writes the tail byte; without it the result has the 1024 bytes of data
    // that were sent.
    out.pop_back();
    return out;
}

void BM_SigmdViterbi(benchmark::State& st)
{
    const int rate = static_cast<int>(st.range(0));
    const Block b = MakeBlock(rate);
    Viterbi v(viterbi_init(rate));
    // One 64-bit word per trellis step, a bit for each of the 64 states. It is allocated once,
    // outside the timing.
    std::vector<uint64_t> decisions(kBits + 8);
    const int values = viterbi_punct_len(v.get(), kBits + 8, 0);
    if (Decode(v.get(), decisions, b) != std::vector<uint8_t>(b.data.begin(), b.data.end() - 1)) {
        st.SkipWithError("decoded block differs from the sent one");
        return;
    }
    for (auto _ : st) {
        auto out = Decode(v.get(), decisions, b);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["soft_values"] = benchmark::Counter(static_cast<double>(values) * st.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SigmdViterbi)->Arg(0)->Arg(4)->ArgName("rate");

#if defined(KV_HAVE_LIBFEC)
// libfec's symbols: 0 a sure 0, 255 a sure 1. Its x86-64 build has only the portable
// kernel of this code.
void BM_LibfecViterbi27(benchmark::State& st)
{
    const Block b = MakeBlock(0);
    std::vector<uint8_t> symbols(b.soft.size());
    // Maps -6..+6 into a byte around the neutral 128: -6 gives 2, 0 gives 128 and +6 gives 254, so
    // nothing wraps.
    for (size_t i = 0; i < symbols.size(); ++i)
        symbols[i] = static_cast<uint8_t>(128 + 21 * b.soft[i]);
    int polys[2] = {DVB_CONV_TAPS_X, DVB_CONV_TAPS_Y};
    // Without this call libfec would decode with its own default polynomials instead of the DVB
    // taps.
    set_viterbi27_polynomial(polys);
    void* vp = create_viterbi27(kBits + 8);
    std::vector<uint8_t> out(kBits / 8 + 1);
    auto decode = [&] {
        // Resets the path metrics to start in state 0, which each block needs because the decoder
        // object is reused.
        init_viterbi27(vp, 0);
        update_viterbi27_blk(vp, symbols.data(), kBits + 8);
        // Only the kBits data bits are traced back, so the last byte of out is not part of the
        // result and the comparison leaves it off.
        chainback_viterbi27(vp, out.data(), kBits, 0);
    };
    decode();
    if (std::vector<uint8_t>(out.begin(), out.end() - 1) != std::vector<uint8_t>(b.data.begin(), b.data.end() - 1)) {
        st.SkipWithError("libfec decoded another block");
        delete_viterbi27(vp);
        return;
    }
    for (auto _ : st) {
        decode();
        benchmark::DoNotOptimize(out.data());
    }
    delete_viterbi27(vp);
    st.counters["soft_values"] =
        benchmark::Counter(2.0 * (kBits + 8) * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibfecViterbi27);
#endif

}  // namespace
