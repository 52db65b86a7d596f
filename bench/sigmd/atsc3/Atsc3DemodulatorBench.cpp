// ATSC 3.0 receiver: 6 MHz, 32K, one 256QAM 10/15 64800-bit PLP with convolutional
// time interleaving (1024 rows) at 30 dB, complex float in at the internal rate, raw
// baseband packets out. The counter "x_realtime" gives seconds of signal per wall-clock
// second with 1, 2 and 4 threads; the symbol engine alone (no PLP opened), the decoding
// of one FEC block and its soft demapping alone show where the time goes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_demap.h"
#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_mod_params.h"
#include "core/utils.h"
#include "support/AwgnSignal.h"
#include "support/BenchCheck.h"

namespace {

// Generates a noisy ATSC 3.0 signal once, then measures the complete receiver and two of its inner
// stages. RxSetup describes the transmission, RxSignal modulates it and adds noise, and RxRun
// feeds it to a new demodulator while a callback counts packets. RxBench accepts a configuration
// only after an untimed run has locked and decoded without failures. The block and demapper
// benchmarks bypass the signal path: they make their own cells and call the receiver's internal
// functions directly, checking the result before timing.
constexpr double kRxRate = 6912000.0;
// The frames hold about 50 blocks each; the de-interleaver holds back about 130.
constexpr int kRxFrames = 6;
// Six frames of about 50 blocks minus the 130 held back leave about 170, so the bound of 120
// tolerates some loss while the receiver acquires the signal.
constexpr int kRxMinBlocks = 120;

// After RxSetup, p points to sf and sf points to plp within the same record. A copy would still
// refer to the original, so the record must stay where it is while the modulator uses it.
struct RxRecord {
    atsc3_mod_params p{};
    atsc3_subframe_params sf{};
    atsc3_plp_params plp{};
};

// Fills the record in place and directs the modulator's output to out, which has to outlive the
// modulator handle.
void RxSetup(RxRecord* r, std::vector<sigmd_cf32>* out)
{
    atsc3_mod_params& p = r->p;
    sigmd_mod_default_params(&atsc3_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = out;
    p.h.write_cb = [](void* o, const void* data, int length, const void*) {
        auto* v = static_cast<std::vector<sigmd_cf32>*>(o);
        const auto* c = static_cast<const sigmd_cf32*>(data);
        // length is in bytes and a complex float sample takes 8, so a call with 4096 bytes appends
        // 512 samples.
        v->insert(v->end(), c, c + length / 8);
    };
    p.read_input = [](void*, int, uint8_t* buffer, int capacity, const atsc3_input_time*) {
        // At most 188 bytes are delivered per call, or fewer if the buffer is smaller, and the
        // pattern restarts at 0x47 each time. The input never runs dry, so the frame count alone
        // decides the signal length.
        const int n = capacity < 188 ? capacity : 188;
        for (int i = 0; i < n; ++i)
            buffer[i] = static_cast<uint8_t>(i * 7 + 0x47);
        return n;
    };
    p.preamble_fft_size = 2, p.preamble_guard_interval = 5, p.preamble_dx = 4;
    r->sf.fft_size = 2, r->sf.guard_interval = 5, r->sf.pilot_pattern = 8;
    r->sf.frequency_interleaver = 1;
    r->sf.num_ofdm_symbols = 15;  // even with the preamble's
    r->plp.mod = 3;               // 256QAM 10/15, 64800 bits
    r->plp.coderate = 8;
    r->plp.ti_mode = 1;
    r->plp.ci_depth = 3;
    r->plp.inner_code_length = 1;
    r->plp.num_subslices = 1;
    r->plp.subslice_interval = 1;
    r->plp.hti_num_ti_blocks = 1;
    r->plp.hti_num_fec_blocks_max = 1;
    r->plp.hti_num_fec_blocks = 1;
    r->plp.plp_size = -1;
    r->plp.plp_start = -1;
    r->sf.num_plps = 1;
    r->sf.plps = &r->plp;
    p.num_subframes = 1;
    p.subframes = &r->sf;
}

// Six frames at 30 dB.
const std::vector<sigmd_cf32>& RxSignal()
{
    // The signal is generated on first use and then shared. If the modulator does not open, the
    // vector stays empty and the lock check in RxBench fails.
    static const std::vector<sigmd_cf32> signal = [] {
        std::vector<sigmd_cf32> x;
        RxRecord r;
        RxSetup(&r, &x);
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        if (!h)
            return x;
        for (int i = 0; i < kRxFrames; ++i)
            sigmd_mod_write(h, 0, nullptr, 0);
        // Closing comes before the noise, so the mean power and the noise cover everything the
        // modulator has written.
        sigmd_mod_close(h);
        // 30 dB below the signal is a factor of 1e-3 in power, split equally between the real and
        // imaginary parts. For mean power 1 the deviation per part is sqrt(0.0005), about 0.0224.
        kvtest::AddGaussianNoise(x, std::sqrt(kvtest::MeanPower(x) * 1e-3 / 2), 30);
        return x;
    }();
    return signal;
}

struct RxCount {
    int64_t packets = 0;
    int64_t failed = 0;
    int32_t lock = 0;
};

// One pass of the signal; without open the default output is closed and no PLP is
// decoded.
RxCount RxRun(int threads, bool open)
{
    RxCount c;
    atsc3_demod_params p;
    sigmd_demod_default_params(atsc3_demodulator, &p);
    p.h.threads = threads;
    p.h.sample_rate = static_cast<float>(kRxRate);
    // The callback writes into this local counter, so the demodulator must be closed before the
    // function returns it.
    p.h.opaque = &c;
    p.h.write_cb = [](void* o, int, const uint8_t*, int, int flag, const time_stamp*) {
        auto* k = static_cast<RxCount*>(o);
        ++k->packets;
        k->failed += flag ? 1 : 0;
    };
    sigmd_demod_instance* s = sigmd_demod_open(atsc3_demodulator, &p);
    if (!s)
        return c;
    if (open)
        sigmd_demod_plp_open(s, 1, 0, 2);
    else
        sigmd_demod_plp_close(s, sigmd_demod_default_output(s));
    const std::vector<sigmd_cf32>& x = RxSignal();
    const auto* bytes = reinterpret_cast<const uint8_t*>(x.data());
    const size_t total = x.size() * sizeof(sigmd_cf32);
    // Input goes in as pieces of 1 MiB, or 131072 samples, which is about 19 ms of signal; the
    // last piece may be shorter.
    for (size_t at = 0; at < total; at += 1 << 20)
        sigmd_demod_write(s, bytes + at, static_cast<int>(std::min<size_t>(1 << 20, total - at)));
    atsc3_demod_info i{};
    // The lock state has to be read while the instance is still open. The call allocates the PLP
    // list, which is released here although just the lock state is wanted.
    atsc3_demod_get_info(s, &i);
    sigmd_free(i.plps);
    c.lock = i.lock_state;
    sigmd_demod_close(s);
    return c;
}

void RxBench(benchmark::State& state, bool open)
{
    const int threads = static_cast<int>(state.range(0));
    // This run also builds the shared signal, keeping modulation out of the timed loop.
    const RxCount check = RxRun(threads, open);
    // With the PLP open, more than 120 packets must arrive; with it closed, exactly none may.
    // Either way the receiver has to be locked and no packet flagged as failed.
    const bool ok = check.lock == 2 && check.failed == 0 && (open ? check.packets > kRxMinBlocks : check.packets == 0);
    if (open)
        state.counters["blocks"] = static_cast<double>(check.packets);
    if (!kvtest::BenchCheck(state, ok, "the signal is not received without failed blocks"))
        return;
    const bool smoke = kvtest::BenchSmokePass();
    int64_t samples = 0;
    for (auto _ : state) {
        // In a smoke pass the loop reuses the checked result instead of receiving again, so its
        // x_realtime value does not describe the receiver's speed.
        benchmark::DoNotOptimize(smoke ? check : RxRun(threads, open));
        samples += static_cast<int64_t>(RxSignal().size());
    }
    // Samples over the sample rate are seconds of signal: 13824000 samples are 2 s, and receiving
    // them in 0.5 s gives 4.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / kRxRate, benchmark::Counter::kIsRate);
}

void BM_Atsc3Demodulate(benchmark::State& state)
{
    RxBench(state, true);
}
void BM_Atsc3DemodulateSymbolsOnly(benchmark::State& state)
{
    RxBench(state, false);
}
// Wall-clock time is used because CPU time of the calling thread would leave out work done by
// other threads.
BENCHMARK(BM_Atsc3Demodulate)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Atsc3DemodulateSymbolsOnly)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One FEC block of the PLP at 30 dB: soft demapping, bit de-interleaving, LDPC and BCH.
void BM_Atsc3PlpBlock(benchmark::State& state)
{
    atsc3_demod_params prm{};
    sigmd_demod_default_params(atsc3_demodulator, &prm);
    prm.h.mer_enable = 0;
    sigmd_demod_instance* inst = sigmd_demod_open(atsc3_demodulator, &prm);
    if (!kvtest::BenchCheck(state, inst != nullptr, "the receiver does not open"))
        return;
    // The internal block functions take the context type, so the public handle is viewed as one;
    // no signal is written to this instance.
    const auto* s = reinterpret_cast<const atsc3_demod_ctx*>(inst);
    RxRecord r;
    std::vector<sigmd_cf32> unused;
    RxSetup(&r, &unused);
    atsc3_fec_ctx enc{};
    atsc3_fec_ctx_init(&enc);
    const int bytes = atsc3_bbp_bytes(&r.plp);
    std::vector<uint8_t> bbp(static_cast<size_t>(bytes));
    std::mt19937 rng(3);
    for (uint8_t& b : bbp)
        b = static_cast<uint8_t>(rng());
    // 256QAM carries 8 bits per cell, so a 64800-bit block fills 8100 cells.
    std::vector<sigmd_cf32> cells(64800 / 8);
    atsc3_plp_encode_block(&enc, &r.plp, 0, bbp.data(), cells.data());
    atsc3_fec_ctx_end(&enc);
    atsc3_l1_plp q{};
    // These values repeat mod, coderate and inner_code_length from RxSetup. Both descriptions must
    // change together, or the decoder expects another code than the encoder used.
    q.mod = 3;
    q.cod = 8;
    q.fec_type = 1;
    atsc3_rx_plp* p = atsc3_plp_new(s, q);
    std::vector<atsc3_soft_cell> received(cells.size());
    std::normal_distribution<double> g(0.0, std::sqrt(1e-3 / 2));
    // The deviation assumes cells of mean power 1. The third value, 1000, is the inverse of the
    // noise power 1e-3.
    for (size_t k = 0; k < cells.size(); ++k)
        received[k] = {static_cast<float>(cells[k].re + g(rng)), static_cast<float>(cells[k].im + g(rng)), 1000.0f};
    // The cell count is compared before the copy, because a smaller block buffer would be overrun.
    bool ok = p != nullptr && p->block_cells == static_cast<int>(cells.size());
    if (ok) {
        std::copy(received.begin(), received.end(), p->block.get());
        // Success needs both a zero return and the original random payload, so a decoder that
        // stops on a wrong codeword is caught.
        ok = atsc3_plp_decode_block(s, p) == 0 && std::equal(bbp.begin(), bbp.end(), p->info.get());
    }
    if (kvtest::BenchCheck(state, ok, "the block does not decode")) {
        for (auto _ : state) {
            // The received cells are restored before each decode, so that every pass starts from
            // the same input; the copy is included in the time.
            std::copy(received.begin(), received.end(), p->block.get());
            benchmark::DoNotOptimize(atsc3_plp_decode_block(s, p));
        }
        state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    // The PLP was created from this instance, so it is freed first, also when the check has
    // failed.
    if (p)
        atsc3_plp_free(p);
    sigmd_demod_close(inst);
}
BENCHMARK(BM_Atsc3PlpBlock)->Unit(benchmark::kMicrosecond);

// Soft demapping of the block's cells alone: 0 over every point, 1 the portable quadrant
// search, 2 the kernel the machine runs (AVX2 where present).
void BM_Atsc3PlpDemap(benchmark::State& state)
{
    const int form = static_cast<int>(state.range(0));
    atsc3_const_tables t{};
    auto* d = static_cast<atsc3_demap*>(sigmd_malloc(sizeof(atsc3_demap)));
    if (!kvtest::BenchCheck(state, d != nullptr && atsc3_const_init(&t) == 0, "no tables"))
        return;
    std::vector<sigmd_cf32> points(256);
    // Mapping each byte value separately gives the full constellation, with the point for bit
    // pattern v at index v.
    for (int v = 0; v < 256; ++v) {
        const uint8_t bits[1] = {static_cast<uint8_t>(v)};
        atsc3_map_cells(&t, &points[static_cast<size_t>(v)], bits, 1, 3, 8);
    }
    // The last argument is 1 just for form 2, which permits the vector kernel; the other forms
    // stay portable.
    atsc3_demap_init(d, points.data(), 8, form == 2 ? 1 : 0);
    // The kind chosen by the initialisation has to be saved before form 0 replaces it, since the
    // check requires the structured search to have been recognised for this constellation.
    const bool structured = d->kind == 2;
    if (form == 0)
        d->kind = 0;
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::uniform_int_distribution<int> pick(0, 255);
    std::vector<atsc3_soft_cell> cells(64800 / 8);
    // Each cell is a random point with noise of deviation 0.02 per axis, close to the 0.0224 that
    // 30 dB gives at unit power.
    for (atsc3_soft_cell& c : cells) {
        const sigmd_cf32 p = points[static_cast<size_t>(pick(rng))];
        c = {p.re + g(rng), p.im + g(rng), 1000.0f};
    }
    // One soft value per bit: 8100 cells of 8 bits give 64800.
    std::vector<int8_t> out(64800), ref(64800);
    atsc3_demap_cells(d, cells.data(), static_cast<int>(cells.size()), 2.0f, 31, out.data());
    // The copy shares the prepared tables but is switched to the plain search over all points,
    // giving the reference. The faster forms must match it in each soft value, not just
    // approximately.
    atsc3_demap best_all = *d;
    best_all.kind = 0;
    best_all.vector = 0;
    atsc3_demap_cells(&best_all, cells.data(), static_cast<int>(cells.size()), 2.0f, 31, ref.data());
    if (kvtest::BenchCheck(state, structured && out == ref, "the demapper differs from the search over every point"))
        for (auto _ : state) {
            atsc3_demap_cells(d, cells.data(), static_cast<int>(cells.size()), 2.0f, 31, out.data());
            benchmark::DoNotOptimize(out.data());
        }
    // Reached after a failed comparison too, so the demapper and the tables are released on both
    // paths.
    sigmd_free(d);
    atsc3_const_end(&t);
}
BENCHMARK(BM_Atsc3PlpDemap)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
