// CMMB modulator throughput as a multiple of real time (counter "realtime") for 8 MHz,
// 16QAM, rate 3/4, and the shares of LDPC coding and of one slot's OFDM symbols. The
// tables are synthetic (the cost does not depend on their values).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "support/BenchCheck.h"
#include "cmmb/cmmb_internal.h"
#include "cmmb/cmmb_mod.h"

namespace {

struct BenchTables {
    uint8_t txid8[256 * 24] = {};
    uint8_t txid2[256 * 5] = {};
    uint16_t cont8[82], cont2[28], info8[64], info2[16];
    cmmb_tables view;
    BenchTables()
    {
        for (int i = 0; i < 82; ++i)
            cont8[i] = static_cast<uint16_t>(36 * i);
        for (int i = 0; i < 28; ++i)
            cont2[i] = static_cast<uint16_t>(22 * i);
        for (int i = 0; i < 64; ++i)
            info8[i] = cont8[i + 1];
        for (int i = 0; i < 16; ++i)
            info2[i] = cont2[i + 1];
        view = {txid8, txid2, cont8, cont2, info8, info2, 0};
    }
};

void Discard(void*, const void*, int, const void*) {}

std::vector<uint8_t> Packet(int type, int a = 0, int b = 0)
{
    std::vector<uint8_t> p(188, 0x3C);
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[13] = static_cast<uint8_t>(type >> 8);
    p[14] = static_cast<uint8_t>(type);
    if (type == 0x5555) {
        p[17] = static_cast<uint8_t>(a >> 8);
        p[18] = static_cast<uint8_t>(a);
    }
    (void)b;
    return p;
}

// One CMMB frame of ten multiplex frames of 16QAM, rate 3/4, h 1, no RS, four slots each:
// 40 slots, one second of signal per iteration.
void BM_CmmbModulate(benchmark::State& st)
{
    static const BenchTables tables;
    cmmb_params p;
    sigmd_mod_default_params(&cmmb_modulator, &p);
    p.h.write_cb = Discard;
    void* inst = cmmb_open_with_tables(&p, &tables.view);
    const int chunks = 864 * 15 * 4 * 4 / 144;
    std::vector<uint8_t> ts;
    const auto start = Packet(0x1111);
    ts.insert(ts.end(), start.begin(), start.end());
    for (int f = 0; f < 10; ++f) {
        auto header = Packet(0x3333);
        header[17] = static_cast<uint8_t>(f);
        header[29] = static_cast<uint8_t>(chunks >> 8);
        header[30] = static_cast<uint8_t>(chunks);
        header[31] = 2 | 1 << 2 | 1 << 4;
        header[32] = 0;
        header[33] = 4;
        for (int i = 0; i < 4; ++i)
            header[34 + i] = static_cast<uint8_t>(4 * f + i);
        ts.insert(ts.end(), header.begin(), header.end());
        for (int n = 1; n <= chunks; ++n) {
            const auto d = Packet(0x5555, n);
            ts.insert(ts.end(), d.begin(), d.end());
        }
    }
    {
        // Checked before timing: the stream is one second of signal at the class's rate.
        cmmb_params counted = p;
        double bytes = 0;
        counted.h.opaque = &bytes;
        counted.h.write_cb = [](void* o, const void*, int length, const void*) { *static_cast<double*>(o) += length; };
        void* probe = cmmb_open_with_tables(&counted, &tables.view);
        if (!kvtest::BenchCheck(st, inst != nullptr && probe != nullptr, "the modulator does not open")) {
            if (inst != nullptr)
                cmmb_modulator.close(inst);
            if (probe != nullptr)
                cmmb_modulator.close(probe);
            return;
        }
        // A multiplex frame goes out when the next one begins: the second write gives one
        // second exactly.
        cmmb_modulator.write(probe, 0, ts.data(), static_cast<int>(ts.size()));
        const double first = bytes;
        cmmb_modulator.write(probe, 0, ts.data(), static_cast<int>(ts.size()));
        cmmb_modulator.close(probe);
        frac64 rate{};
        cmmb_modulator.sample_rate(&rate, &p);
        const double got = (bytes - first) / (p.h.output_format == SIGMD_FMT_CS16 ? 4 : 8);
        const double want = static_cast<double>(rate.num) / rate.den;
        if (!kvtest::BenchCheck(st, got == want, "the stream does not give one second of signal")) {
            cmmb_modulator.close(inst);
            return;
        }
    }
    double seconds = 0;
    for (auto _ : st) {
        cmmb_modulator.write(inst, 0, ts.data(), static_cast<int>(ts.size()));
        seconds += 1;
    }
    cmmb_modulator.close(inst);
    st.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CmmbModulate)->Unit(benchmark::kMillisecond);

void BM_CmmbLdpcCodeword(benchmark::State& st)
{
    std::vector<uint8_t> info(6912), cw(9216), scratch(9216);
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<uint8_t>(i * 7 >> 3 & 1);
    for (auto _ : st) {
        cmmb_ldpc_encode(cw.data(), info.data(), 1, scratch.data());
        benchmark::DoNotOptimize(cw.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CmmbLdpcCodeword);

// One 8 MHz slot of 16QAM from ready bit planes: mapping, scrambling, pilots, transforms.
void BM_CmmbEmitSlot(benchmark::State& st)
{
    static const BenchTables tables;
    cmmb_params p;
    sigmd_mod_default_params(&cmmb_modulator, &p);
    p.h.write_cb = Discard;
    auto* s = static_cast<cmmb_context*>(cmmb_open_with_tables(&p, &tables.view));
    cmmb_mf_config c{};
    c.modulation = 2;
    for (auto _ : st)
        cmmb_emit_slot(s, &c, 1, s->planes.get(), 0x0600);
    cmmb_modulator.close(s);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CmmbEmitSlot)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
