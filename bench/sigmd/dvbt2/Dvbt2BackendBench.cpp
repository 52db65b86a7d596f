// DVB-T2 back end: 8 MHz 32K 256-QAM 64800-bit frames, one PLP; one data symbol
// beside FFTW's 32K inverse transform alone; baseband frames to cells; the
// transmitter-signature set-up.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "dvbt2/dvbt2_mod_internal.h"
#include "support/BenchCheck.h"

namespace {

// Owns one modulator state and the input it is fed. cfg points at the plp member, so an instance
// must not be copied or moved.
struct Backend {
    dvbt2_mod_config cfg{};
    dvbt2_mod_plp_config plp{};
    dvbt2_mod_state* s = nullptr;
    std::vector<uint8_t> bb, pre, post;
    int blocks = 0;

    explicit Backend(int format)
    {
        cfg.output_format = format;
        cfg.level = 3000.0f;
        // The output is dropped, so the timings hold the modulator's work and no consumer's.
        cfg.output_cb = [](void*, const void*, int, const void*) {};
        cfg.num_rf = 1;
        cfg.fft_mode = 5;
        cfg.guard_interval = 1;  // 1/32
        cfg.pilot_pattern = 4;
        cfg.num_t2_frames = 2;
        cfg.num_data_symbols = 59;
        cfg.l1_mod = 2;
        cfg.l1_post_size = 400;
        plp.modulation = 4;
        plp.code_rate = 2;
        plp.fec_type = 1;
        plp.rotation = 1;
        plp.time_il_length = 3;
        plp.frame_interval = 1;
        plp.plp_type = 1;
        int c_p2, c_data, n_fc, c_fc;
        dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, 5, 0, 1, 0, 0, 4);
        // A block of 64800 bits at 8 bits per 256-QAM cell fills 8100 cells. The estimate sets
        // aside 3000 P2 cells and counts 58 of the 59 data symbols, and the division rounds down
        // to whole blocks.
        blocks = (c_p2 - 3000 + 58 * c_data) / 8100;
        plp.plp_num_blocks_max = blocks;
        cfg.num_plps = 1;
        cfg.plps = &plp;
        s = dvbt2_mod_init(&cfg);
        std::mt19937 rng(1);
        // 7200 bytes are reserved for each block, while frame packs the blocks k_bch / 8 bytes
        // apart; the buffer is long enough as long as k_bch does not exceed 57600 bits.
        bb.resize(static_cast<size_t>(blocks) * 7200);
        for (auto& b : bb)
            b = static_cast<uint8_t>(rng());
        pre.assign(21, 0);
        post.assign(64, 0x5A);
    }
    ~Backend() { dvbt2_mod_end(s); }

    // Runs one T2 frame in the order the back end needs: parameters first, then the cells of every
    // block, then the frame built from them. pf and fp are locals that live until
    // dvbt2_generate_frame has returned.
    void frame(int idx)
    {
        dvbt2_mod_plp_frame pf = {blocks, 0};
        dvbt2_mod_frame_params fp{};
        fp.frame_idx = idx;
        fp.plp_frames = &pf;
        fp.l1_pre = pre.data();
        fp.l1_post = post.data();
        dvbt2_mod_set_frame_params(s, &fp);
        // Bytes of one baseband frame, taken from the state so that it follows the configured code
        // rate.
        const int kbytes = s->plps[0].k_bch / 8;
        for (int b = 0; b < blocks; ++b)
            dvbt2_mod_bbframe_to_cells(s, 0, bb.data() + static_cast<size_t>(b) * kbytes);
        dvbt2_generate_frame(s);
    }
};

// Frames per second over the frames the sample rate asks for: the multiple of real time.
void BM_BackendFrame(benchmark::State& st)
{
    Backend be(1);
    int idx = 0;
    // The index alternates between 0 and 1 because the configuration has two T2 frames.
    for (auto _ : st)
        be.frame(idx++ & 1);
    // P1 plus 60 symbols, the P2 symbol and 59 data symbols. With 32768 + 1024 samples each that
    // is 60 * 33792 + 2048 = 2029568 samples, about 222 ms.
    const double samples = DVBT2_P1_LEN + (1.0 + be.cfg.num_data_symbols) * (be.s->n + be.s->n_gi);
    st.counters["realtime_x"] = benchmark::Counter(samples / (64e6 / 7), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BackendFrame)->Unit(benchmark::kMillisecond);

void BM_DataSymbol(benchmark::State& st)
{
    Backend be(1);
    // One whole frame beforehand leaves the state with its frame parameters set, which the two
    // calls timed below work from.
    be.frame(0);
    dvbt2_mod_state* s = be.s;
    // Any index from 1 to 59 would be a data symbol here, as the single P2 symbol has index 0.
    s->cur_symbol = 5;
    // Every data cell gets the same point, so the input does not vary between iterations.
    std::vector<sigmd_cf32> cells(static_cast<size_t>(s->c_data), sigmd_cf32{s->a, -s->a});
    for (auto _ : st) {
        ofdm_build_symbol_cells(s, s->carriers[0].get(), cells.data(), nullptr, 0);
        ofdm_symbol_to_time(s, s->carriers[0].get(), 0);
        benchmark::DoNotOptimize(s->out[0]);
    }
}
BENCHMARK(BM_DataSymbol)->Unit(benchmark::kMicrosecond);

// The library's 32K inverse transform as the back end runs it (out of place, natural
// order in): the part of a data symbol that is the FFT itself.
void BM_SigmdInverse32K(benchmark::State& st)
{
    const int n = 32768;
    fft_context* fft = fft_init(n, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE);
    std::vector<sigmd_cf32> in(n), out(n);
    for (int i = 0; i < n; ++i)
        in[static_cast<size_t>(i)] = {static_cast<float>(i % 7), static_cast<float>(i % 7)};
    {
        // Against the peer's unnormalised backward transform of the same input.
        auto* pin = fftwf_alloc_complex(n);
        auto* pout = fftwf_alloc_complex(n);
        // FFTW_ESTIMATE plans without trial runs, which is enough for a transform executed once as
        // a reference.
        fftwf_plan plan = fftwf_plan_dft_1d(n, pin, pout, FFTW_BACKWARD, FFTW_ESTIMATE);
        for (int i = 0; i < n; ++i)
            pin[i][0] = pin[i][1] = static_cast<float>(i % 7);
        fftwf_execute(plan);
        fft_calc(fft, out.data(), in.data(), nullptr);
        // Squared error and reference energy are summed over all points, so the test is relative
        // and does not depend on the size of the input. A different scale factor would fail it as
        // well.
        double err = 0, ref = 0;
        for (int i = 0; i < n; ++i) {
            const double dr = out[size_t(i)].re - pout[i][0], di = out[size_t(i)].im - pout[i][1];
            err += dr * dr + di * di;
            ref += double(pout[i][0]) * pout[i][0] + double(pout[i][1]) * pout[i][1];
        }
        fftwf_destroy_plan(plan);
        fftwf_free(pin);
        fftwf_free(pout);
        // 1e-8 of the energy is 1e-4 in amplitude, or -80 dB.
        if (!kvtest::BenchCheck(st, err <= 1e-8 * ref, "inverse transform differs from the peer's")) {
            // The context is a plain pointer, so this early return has to free it too.
            fft_end(fft);
            return;
        }
    }
    for (auto _ : st) {
        fft_calc(fft, out.data(), in.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    fft_end(fft);
}
BENCHMARK(BM_SigmdInverse32K)->Unit(benchmark::kMicrosecond);

void BM_FftwInverse32K(benchmark::State& st)
{
    const int n = 32768;
    auto* in = fftwf_alloc_complex(n);
    auto* out = fftwf_alloc_complex(n);
    // FFTW_MEASURE times trial transforms and overwrites both arrays while planning, so the input
    // can only be filled in afterwards.
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_MEASURE);
    for (int i = 0; i < n; ++i)
        in[i][0] = in[i][1] = static_cast<float>(i % 7);
    for (auto _ : st) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_FftwInverse32K)->Unit(benchmark::kMicrosecond);

// Times the coding and mapping of a single block. The frame parameters are set once and no frame
// is generated; each iteration converts the first baseband frame of bb again.
void BM_BbframeToCells(benchmark::State& st)
{
    Backend be(1);
    dvbt2_mod_plp_frame pf = {be.blocks, 0};
    dvbt2_mod_frame_params fp{};
    fp.plp_frames = &pf;
    fp.l1_pre = be.pre.data();
    fp.l1_post = be.post.data();
    dvbt2_mod_set_frame_params(be.s, &fp);
    for (auto _ : st)
        dvbt2_mod_bbframe_to_cells(be.s, 0, be.bb.data());
    // 64800e-6 is the size of one coded block in Mbit, so the rate counts coded bits, parity
    // included, not baseband bits.
    st.counters["coded_Mbit_s"] = benchmark::Counter(64800e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BbframeToCells)->Unit(benchmark::kMicrosecond);

void BM_SignatureSetUp(benchmark::State& st)
{
    // Allocated once, so the loop times only the building of the sequences.
    std::vector<sigmd_cf32> buf(DVBT2_TXSIG_LEN);
    for (auto _ : st)
        benchmark::DoNotOptimize(txsig_build_sequences(buf.data(), 1, 6, 1.0f));
}
BENCHMARK(BM_SignatureSetUp)->Unit(benchmark::kMillisecond);

}  // namespace
