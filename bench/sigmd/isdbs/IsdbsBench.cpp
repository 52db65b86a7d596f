// ISDB-S and ISDB-S3 modulators on one core. "realtime" is the signal time produced
// per second of run time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "isdbs/isdbs_enc.h"
#include "isdbs3/isdbs3_enc.h"
#include "isdbs3/isdbs3_ldpc.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

struct Count {
    int64_t bytes = 0;
};

// Serves as the modulators' write_cb: it adds up the output bytes and drops the data, so opaque
// must point to a live Count.
void Counted(void* opaque, const void*, int length, const void*)
{
    static_cast<Count*>(opaque)->bytes += length;
}

// Mode 2, 204-byte packets: arg 0 transmission-mode code, arg 1 output format, arg 2 shaping.
void BM_IsdbsMod(benchmark::State& state)
{
    isdbs_mod_params p{};
    sigmd_mod_default_params(&isdbs_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.level = 0.0f;
    p.input_mode = 0;
    p.modulation = 0;
    p.ts_id = 0;
    p.input_mode = 2;
    p.modulation = static_cast<int>(state.range(0));
    p.h.output_format = static_cast<int>(state.range(1));
    p.h.shaping = static_cast<int>(state.range(2));
    p.h.level = 8000.0f;
    // Declared before the handle and therefore destroyed after it, so the callback's pointer stays
    // valid until the modulator is closed.
    Count out;
    p.h.opaque = &out;
    p.h.write_cb = Counted;
    ModHandle h(sigmd_mod_open(&isdbs_modulator, &p));
    if (!h) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> ts(204 * 384);
    // Each 204-byte packet starts with the sync byte 0x47; the rest is i * 29 cut to eight bits,
    // so byte 205 holds 5945 mod 256 = 57.
    for (size_t i = 0; i < ts.size(); ++i)
        ts[i] = i % 204 == 0 ? 0x47 : static_cast<uint8_t>(i * 29);
    for (auto _ : state)
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    frac64 rate{};
    isdbs_modulator.sample_rate(&rate, &p);
    // Bytes per output sample; SYM4 packs two symbols into a byte, so 1000 bytes count as 2000
    // symbols. A format added to the Args below needs its own size here, or it is counted as 0.5.
    const double unit = p.h.output_format == SIGMD_FMT_CF32 ? 8 : p.h.output_format == SIGMD_FMT_CS16 ? 4 : 0.5;
    const double seconds = double(out.bytes) / unit * double(rate.den) / double(rate.num);
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsdbsMod)
    ->Args({7, SIGMD_FMT_SYM4, 0})
    ->Args({7, SIGMD_FMT_CS16, 1})
    ->Args({4, SIGMD_FMT_SYM4, 0})
    ->Unit(benchmark::kMillisecond);

// One frame of 120 units of one modulation and rate: arg 0 bits per symbol, arg 1 rate index.
std::vector<uint8_t> Isdbs3Frame(int g, int rate)
{
    std::vector<uint8_t> s(120 * size_t(ISDBS3_UNIT_BYTES));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(i * 41 + 3);
    // This clears unit 0 too, so it must run before that unit gets its own value at 5610.
    for (int k = 0; k < 120; ++k)
        s[k * size_t(ISDBS3_UNIT_BYTES) + 5610] = 0;
    uint8_t* u0 = s.data();
    u0[5610] = 0x52;
    u0[5611] = 0xF8;
    u0[5612] = 0x66;
    uint8_t table[24];
    std::memset(table, 0xFF, sizeof(table));
    // g takes the high four bits and rate the low four, so rate must stay below 16: g 4 with rate
    // 7 gives 0x47.
    table[0] = static_cast<uint8_t>(g << 4 | rate);
    table[1] = 120;
    table[2] = 0;
    // Covers bytes 5646 to 5669 of unit 0, over the fill pattern.
    std::memcpy(u0 + 5645 + 1, table, sizeof(table));
    return s;
}

// The modulation and rate under test are not set in the parameters; they reach the modulator only
// through the table in the frame's first unit.
void BM_Isdbs3Mod(benchmark::State& state)
{
    isdbs3_mod_params p{};
    sigmd_mod_default_params(&isdbs3_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    Count out;
    p.h.opaque = &out;
    p.h.write_cb = Counted;
    ModHandle h(sigmd_mod_open(&isdbs3_modulator, &p));
    if (!h) {
        state.SkipWithError("open failed");
        return;
    }
    const auto frame = Isdbs3Frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // One iteration writes a whole frame, a unit per call, so the unit carrying the table comes
    // round every 120 writes.
    for (auto _ : state)
        for (int k = 0; k < 120; ++k)
            sigmd_mod_write(h.get(), 0, frame.data() + k * size_t(ISDBS3_UNIT_BYTES), ISDBS3_UNIT_BYTES);
    // A complex float sample takes 8 bytes; dividing by the symbol rate counts one sample per
    // symbol.
    const double seconds = double(out.bytes / 8) / p.symbol_rate;
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Isdbs3Mod)->Args({4, 7})->Args({2, 3})->Args({5, 11})->Unit(benchmark::kMillisecond);

// The LDPC encoder alone: code words per second, by rate index.
void BM_Isdbs3Ldpc(benchmark::State& state)
{
    isdbs3_ldpc* work = isdbs3_ldpc_init();
    std::vector<uint8_t> cw(ISDBS3_N / 8 + 32);
    for (size_t i = 0; i < cw.size(); ++i)
        cw[i] = static_cast<uint8_t>(i * 13 + 5);
    // The rate index starts at 1 and the table at 0, so arguments 1 to 11 select entries 0 to 10.
    const isdbs3_ldpc_code* code = &isdbs3_ldpc_codes[state.range(0) - 1];
    for (auto _ : state) {
        // Encodes in place: cw is both input and output, and is not refilled between iterations.
        isdbs3_ldpc_encode(work, cw.data(), code);
        benchmark::DoNotOptimize(cw.data());
    }
    state.SetItemsProcessed(state.iterations());
    isdbs3_ldpc_end(work);
}
BENCHMARK(BM_Isdbs3Ldpc)->DenseRange(1, 11);

} // namespace
BENCHMARK_MAIN();
