// ATSC 3.0 modulator throughput as a multiple of real time (counter "realtime"), and
// the stages that share its time: coding of one FEC block (scrambling, BCH, LDPC, bit
// interleaving, mapping), mapping alone, convolutional interleaving of one block, and
// one 32K inverse transform.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_mod_params.h"
#include "dsp/fft.h"
#include "support/BenchCheck.h"

namespace {

// Times whole frames and then single stages of the transmitter; each benchmark first makes an
// untimed run, checks its output and returns early if it is wrong. Setup fills a record of nested
// structs and callbacks, from which BM_Atsc3Modulate opens the modulator, with ReadPackets as the
// source and Count as the sink. That record points into itself, so it must stay where Setup filled
// it. The coding, mapping and interleaving benchmarks build an Atsc3Stages instead, whose ok flag
// must be looked at before its coding context is used.
struct Atsc3BenchRecord {
    atsc3_mod_params p{};
    atsc3_subframe_params sf[2]{};
    atsc3_plp_params plps[2][2]{};
    double samples = 0.0, energy = 0.0;
};

// Setup overrides fields of this base per configuration, while Atsc3Stages takes it unchanged. Its
// mod 3 and coderate 8 therefore have to agree with the constants 3 and 8 passed to
// atsc3_map_cells and atsc3_cti_init below.
atsc3_plp_params BenchPlp(int id)
{
    atsc3_plp_params q{};
    q.plp_id = static_cast<uint8_t>(id);
    q.mod = 3;  // 256QAM 10/15, 64800 bits
    q.coderate = 8;
    q.inner_code_length = 1;
    q.num_subslices = 1;
    q.subslice_interval = 1;
    q.hti_num_ti_blocks = 1;
    q.hti_num_fec_blocks_max = 1;
    q.hti_num_fec_blocks = 1;
    q.plp_size = -1;
    q.plp_start = -1;
    return q;
}

// Each call starts the same packet anew, so the source never runs dry. Byte 0 is 0x47, byte 1 is
// 0x4E, and the sum wraps at 256; a capacity below 188 cuts the packet short.
int ReadPackets(void*, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
{
    const int n = capacity < 188 ? capacity : 188;
    for (int i = 0; i < n; ++i)
        buffer[i] = static_cast<uint8_t>(i * 7 + 0x47);
    return n;
}

void Count(void* opaque, const void* data, int length, const void*)
{
    auto* r = static_cast<Atsc3BenchRecord*>(opaque);
    const auto* f = static_cast<const float*>(data);
    // A complex float sample takes 8 bytes, so a call with 80 bytes adds 10 samples and the
    // squares of 20 floats. This relies on the CF32 output that Setup selects.
    r->samples += length / 8;
    for (int i = 0; i < length / 4; ++i)
        r->energy += static_cast<double>(f[i]) * f[i];
}

// 0: 6 MHz, 32K, one subframe, one 256QAM 10/15 64800-bit PLP with CTI.
// 1: 6 MHz, 8K, two subframes: HTI with an LDM enhanced PLP, HTI across subframes.
void Setup(Atsc3BenchRecord* r, int which)
{
    atsc3_mod_params& p = r->p;
    // The assignments below are changes to these defaults, so the call has to come first.
    sigmd_mod_default_params(&atsc3_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = r;
    p.h.write_cb = Count;
    p.read_input = ReadPackets;
    p.preamble_guard_interval = 1;
    p.preamble_dx = 5;
    for (auto& s : r->sf) {
        s.guard_interval = 1;
        s.pilot_pattern = 10;
        s.frequency_interleaver = 1;
        s.num_ofdm_symbols = 20;
        s.num_plps = 1;
    }
    // The ids differ across both subframes. The second entry of the first subframe counts only
    // once num_plps is raised to 2, as the two-subframe configuration does.
    r->plps[0][0] = BenchPlp(0);
    r->plps[0][1] = BenchPlp(1);
    r->plps[1][0] = BenchPlp(2);
    if (which == 0) {
        p.preamble_fft_size = 2, p.preamble_guard_interval = 5, p.preamble_dx = 4;
        r->sf[0].fft_size = 2, r->sf[0].guard_interval = 5, r->sf[0].pilot_pattern = 8;
        r->sf[0].num_ofdm_symbols = 60;
        r->plps[0][0].ti_mode = 1, r->plps[0][0].ci_depth = 3;
        p.num_subframes = 1;
    } else {
        p.l1_detail_fec_type = 3;
        r->sf[0].num_ofdm_symbols = 100, r->sf[1].num_ofdm_symbols = 100;
        r->sf[1].pilot_pattern = 14;
        atsc3_plp_params& c = r->plps[0][0];
        c.ti_mode = 2, c.hti_num_ti_blocks = 2, c.hti_num_fec_blocks_max = 8, c.hti_num_fec_blocks = 6;
        c.mod = 1, c.coderate = 4;
        // The enhanced layer finds its core by id, so core_layer_plp_id must match the 0 given to
        // plps[0][0].
        atsc3_plp_params& e = r->plps[0][1];
        e.plp_layer = 1, e.core_layer_plp_id = 0, e.ldm_injection_level = 4, e.mod = 3, e.coderate = 10;
        r->sf[0].num_plps = 2;
        atsc3_plp_params& h = r->plps[1][0];
        h.ti_mode = 2, h.hti_inter_subframe = 1, h.hti_num_ti_blocks = 3, h.hti_num_fec_blocks_max = 5;
        h.hti_num_fec_blocks = 4;
        p.num_subframes = 2;
    }
    for (int s = 0; s < 2; ++s)
        r->sf[s].plps = r->plps[s];
    // From here the parameters point into r, and a copy of the record would still refer to the
    // arrays of the first one. If the layout is refused, one symbol is added, 60 becoming 61 for
    // instance; the result is not tested here, so the caller checks it again.
    p.subframes = r->sf;
    // A 32K subframe needs an even symbol count with the preamble's.
    if (check_plp_allocation(nullptr, nullptr, &p) != 0)
        ++r->sf[0].num_ofdm_symbols;
}

void BM_Atsc3Modulate(benchmark::State& st)
{
    Atsc3BenchRecord r;
    Setup(&r, static_cast<int>(st.range(0)));
    atsc3_alloc_info info{};
    atsc3_subframe_alloc sa[2]{};
    atsc3_plp_alloc pa[2][2]{};
    // The layout is written through these pointers, so they are linked before the check; the
    // arrays have the same two by two shape as those of the record.
    sa[0].plps = pa[0];
    sa[1].plps = pa[1];
    info.subframes = sa;
    if (!kvtest::BenchCheck(st, check_plp_allocation(&info, nullptr, &r.p) == 0, "the record is refused"))
        return;
    void* m = atsc3_modulator.open(&r.p);
    if (!kvtest::BenchCheck(st, m != nullptr, "the modulator does not open"))
        return;
    // Checked before timing: two frames of the layout's length at the configured level.
    atsc3_modulator.write(m, 0, nullptr, 0);
    // No bytes are passed because the input is pulled through read_input. One write has to make
    // one frame, hence the factor 2.0 in the check.
    atsc3_modulator.write(m, 0, nullptr, 0);
    // Energy holds both components but samples counts pairs, so this is the RMS magnitude: samples
    // of (0.6, 0.8) give 1.0. Without output it is not a number, but the sample count is compared
    // first and already fails.
    const double rms = std::sqrt(r.energy / r.samples);
    if (!kvtest::BenchCheck(st, r.samples == 2.0 * info.frame_samples && std::fabs(rms - r.p.h.level) < 0.05 * r.p.h.level,
                            "the frames do not follow the layout or the level")) {
        atsc3_modulator.close(m);
        return;
    }
    atsc3_modulator.close(m);
    // The timed instance gets an empty callback, which keeps the energy sum out of the measured
    // time.
    r.p.h.write_cb = [](void*, const void*, int, const void*) {};
    m = atsc3_modulator.open(&r.p);
    double samples = 0;
    for (auto _ : st) {
        atsc3_modulator.write(m, 0, nullptr, 0);
        samples += info.frame_samples;
    }
    atsc3_modulator.close(m);
    // The value is seconds of signal, which kIsRate divides by the measured time: 50 frames of 0.2
    // s made in 2 s read 5.
    st.counters["realtime"] = benchmark::Counter(samples / static_cast<double>(atsc3_sample_rate(r.p.bandwidth)),
                                                 benchmark::Counter::kIsRate);
    st.counters["frame_ms"] = 1000.0 * info.frame_samples / static_cast<double>(atsc3_sample_rate(r.p.bandwidth));
}
BENCHMARK(BM_Atsc3Modulate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Stages of the 32K configuration, one FEC block (or one symbol) each.
struct Atsc3Stages {
    atsc3_fec_ctx fec{};
    atsc3_plp_params plp = BenchPlp(0);
    std::vector<uint8_t> bbp;
    // 64800 coded bits at 8 bits a 256QAM point make 8100 cells.
    std::vector<sigmd_cf32> cells = std::vector<sigmd_cf32>(8100);
    bool ok = false;
    Atsc3Stages()
    {
        // A constructor has no return value, so the outcome is kept for the benchmarks to test.
        ok = atsc3_fec_ctx_init(&fec) == 0;
        bbp.assign(static_cast<size_t>(atsc3_bbp_bytes(&plp)), 0x5A);
    }
    // Runs on the early returns too, so the benchmarks need no cleanup for the context. A copied
    // object would end the same context twice.
    ~Atsc3Stages() { atsc3_fec_ctx_end(&fec); }
};

void BM_Atsc3CodeBlock(benchmark::State& st)
{
    Atsc3Stages s;
    if (!kvtest::BenchCheck(st, s.ok, "no coding context"))
        return;
    atsc3_plp_encode_block(&s.fec, &s.plp, 0, s.bbp.data(), s.cells.data());
    double e = 0;
    // The mean of the squared magnitudes must lie between 0.9 and 1.1.
    for (const auto& c : s.cells)
        e += c.re * c.re + c.im * c.im;
    if (!kvtest::BenchCheck(st, std::fabs(e / 8100 - 1.0) < 0.1, "the cells are not of unit power"))
        return;
    for (auto _ : st) {
        atsc3_plp_encode_block(&s.fec, &s.plp, 0, s.bbp.data(), s.cells.data());
        benchmark::DoNotOptimize(s.cells.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Atsc3CodeBlock);

void BM_Atsc3MapBlock(benchmark::State& st)
{
    Atsc3Stages s;
    if (!kvtest::BenchCheck(st, s.ok, "no coding context"))
        return;
    std::vector<uint8_t> bits(64800 / 8);
    // As 37 is odd, any 256 neighbouring bytes hold every value once, which spreads the bit
    // patterns evenly for the power check.
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<uint8_t>(i * 37 + 11);
    atsc3_map_cells(&s.fec.ct, s.cells.data(), bits.data(), 8100, 3, 8);
    double e = 0;
    for (const auto& c : s.cells)
        e += c.re * c.re + c.im * c.im;
    if (!kvtest::BenchCheck(st, std::fabs(e / 8100 - 1.0) < 0.1, "the cells are not of unit power"))
        return;
    for (auto _ : st) {
        atsc3_map_cells(&s.fec.ct, s.cells.data(), bits.data(), 8100, 3, 8);
        benchmark::DoNotOptimize(s.cells.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Atsc3MapBlock);

void BM_Atsc3CtiBlock(benchmark::State& st)
{
    Atsc3Stages s;
    atsc3_cti cti{};
    // The && keeps the interleaver from being set up on a context that failed. Once set up, it has
    // to be ended on each way out, while s still exists.
    if (!kvtest::BenchCheck(st, s.ok && atsc3_cti_init(&cti, &s.fec, atsc3_cti_rows[0][3], 1, 3, 8) == 0,
                            "no interleaver"))
        return;
    // Branch 0 passes its cell through at once.
    std::vector<sigmd_cf32> blk(8100, sigmd_cf32{0.25f, -0.5f});
    atsc3_cti_run(&cti, blk.data(), 8100);
    if (!kvtest::BenchCheck(st, blk[0].re == 0.25f && blk[0].im == -0.5f, "branch 0 delays")) {
        atsc3_cti_end(&cti);
        return;
    }
    for (auto _ : st) {
        // The block is both input and output, so each pass interleaves what the previous one left.
        atsc3_cti_run(&cti, blk.data(), 8100);
        benchmark::DoNotOptimize(blk.data());
    }
    atsc3_cti_end(&cti);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Atsc3CtiBlock);

void BM_Atsc3Ifft32k(benchmark::State& st)
{
    constexpr int n = 32768;
    fft_context* f = fft_init(n, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE);
    std::vector<sigmd_cf32> in(n, sigmd_cf32{0, 0}), out(n);
    if (!kvtest::BenchCheck(st, f != nullptr, "no transform"))
        return;
    // With only bin 1 set, output k is exp(2*pi*i*k/n). At k = n/4 = 8192 the angle is 90 degrees
    // and the imaginary part 1; a forward transform would give -1, and one scaled by 1/n nearly 0.
    in[1] = {1.0f, 0.0f};
    fft_calc(f, out.data(), in.data(), nullptr);
    // One carrier: a unit-magnitude complex exponential.
    if (!kvtest::BenchCheck(st, std::fabs(out[n / 4].im - 1.0f) < 1e-3f, "the transform is wrong")) {
        fft_end(f);
        return;
    }
    for (auto _ : st) {
        fft_calc(f, out.data(), in.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    fft_end(f);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Atsc3Ifft32k);

}  // namespace
BENCHMARK_MAIN();
