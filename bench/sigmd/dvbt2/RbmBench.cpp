// The receiver buffer model over 8 MHz 32K T2 frames (guard 1/128, PP7, extended
// carriers, 59 data symbols) carrying one 64800-bit 256-QAM rate 2/3 PLP of 200
// blocks a frame. "realtime" is the air time of the frames over the time taken.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/owned.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"

namespace {

constexpr int kRbmSymbols = 59, kRbmBlocks = 200, kRbmFrames = 6;
// T2 frame length in elementary periods: 2048 for P1, then one P2 symbol and 59 data symbols of
// 32768 + 256 (guard 1/128), so 2048 + 60 * 33024 = 1983488. The PLP rate, the TTO and the air
// time all derive from it.
constexpr int64_t kFrameT = 2048 + (1 + kRbmSymbols) * (32768 + 256);

struct Stream {
    std::vector<uint8_t> data;  // kRbmBlocks frames per T2 frame
    std::vector<int64_t> tto;
    // In bytes, since the code size in bits is divided by 8 when it is filled in.
    int kbch = 0;
    frac64 rate{};
};

// Baseband frames of a TS at the PLP's rate, ISSY with a TTO 1.2 frames after input.
const Stream& Frames()
{
    static const Stream s = [] {
        Stream st;
        st.kbch = dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(1, 2)) / 8;
        // Elementary periods per TS packet. A packet takes 1520 bits of data field (188 bytes and
        // 2 of ISSY), and a frame offers 200 blocks less their 80-bit headers.
        frac64 step = {kFrameT * 1520, static_cast<int64_t>(kRbmBlocks) * (8 * st.kbch - 80)};
        frac64_reduce(&step);
        struct Ctx {
            Stream* st;
            int frames = 0;
            // Set only once the builder exists, because frame_cb needs the handle to restart it.
            bbframe_builder* b = nullptr;
        } ctx{&st};
        bbframe_builder_settings bs{};
        bs.issyi = 1;
        bs.bufs = 16 << 20;
        bs.iscr_step = step;
        bs.bbframe_bytes = st.kbch;
        bs.sis = bs.ccm = 1;
        bs.opaque = &ctx;
        bs.frame_cb = [](void* o, const uint8_t* f, int len) {
            auto* c = static_cast<Ctx*>(o);
            c->st->data.insert(c->st->data.end(), f, f + len);
            // Restarting after every 200 baseband frames puts the restart on a T2 frame boundary,
            // so each frame's data is one slice of kRbmBlocks * kbch bytes.
            if (++c->frames % kRbmBlocks == 0)
                bbframe_builder_restart(c->b);
        };
        bs.issy_cb = [](void* o, uint8_t* out, int, uint32_t iscr, int64_t, int64_t) {
            auto* c = static_cast<Ctx*>(o);
            // The vector's size before the push is the index of the T2 frame, so the TTO counts
            // from that frame's start. With iscr 0 in frame 0 it is 1983488 * 6 / 5 = 2380185.
            const int64_t tto = iscr + kFrameT * 6 / 5 - static_cast<int64_t>(c->st->tto.size()) * kFrameT;
            c->st->tto.push_back(tto);
            out[0] = 0xD0 | 10;  // exponent 20: the value comes with the frame record
            // The mantissa in units of 2^20, so 2380185 becomes 2. The rest is lost here, which is
            // why the exact value is kept in tto.
            out[1] = static_cast<uint8_t>(tto >> 20);
        };
        sigmd::COwned<bbframe_builder, &bbframe_builder_end> b{bbframe_builder_init(&bs)};
        ctx.b = b.get();
        uint8_t pkt[188] = {0x47, 0x01};
        while (ctx.frames < kRbmBlocks * kRbmFrames)
            bbframe_builder_write_packet(b.get(), pkt);
        frac64 fs;
        dvbt2_sample_rate(&fs, 4);
        // Bytes per second: 188 bytes per packet times the sample rate over the periods per
        // packet. The step is already reduced, which keeps these products small.
        st.rate = {fs.num * 188 * step.den, fs.den * step.num};
        frac64_reduce(&st.rate);
        return st;
    }();
    return s;
}

void BM_RbmFrame32K(benchmark::State& st)
{
    const Stream& s = Frames();
    // The code, constellation and block count must match those Frames() built the data with, or
    // the slices and the rate no longer fit the configuration.
    rbm_plp_config plp{};
    plp.rate = s.rate;
    plp.plp_id = 1;
    plp.plp_type = 1;
    plp.cod = 2;
    plp.mod = 4;
    plp.fec_type = 1;
    plp.time_il_length = 1;
    plp.frame_interval = 1;
    plp.num_blocks_max = kRbmBlocks;
    int64_t reports = 0;
    // Symbol count, FFT size and guard describe the same frame as kFrameT; change them together.
    rbm_config c{};
    c.bandwidth = 4;
    c.num_rf = 1;
    c.fft_mode = 5;
    c.guard_interval = 0;
    c.extended = 1;
    c.pilot_pattern = 7;
    c.num_data_symbols = kRbmSymbols;
    c.num_sub_slices = 1;
    c.l1_mod = 1;
    c.l1_post_size = 350;
    c.num_plps = 1;
    c.plps = &plp;
    c.opaque = &reports;
    c.report_cb = [](void* o, const rbm_report*) { ++*static_cast<int64_t*>(o); };
    c.issy_check = 1;
    for (auto _ : st) {
        // A new set in each iteration starts the model from its initial state, so its setup is
        // part of the measured time.
        sigmd::COwned<dvbt2_rbm_set, &dvbt2_rbm_end> set{dvbt2_rbm_init(&c)};
        if (!set) {
            st.SkipWithError("configuration refused");
            return;
        }
        for (int f = 0; f < kRbmFrames; ++f) {
            // Block count, exact TTO and the frame's slice of the data, which starts at f * 200 *
            // kbch.
            const rbm_plp_frame rec = {kRbmBlocks, 0, static_cast<int32_t>(s.tto[f]),
                                       s.data.data() + static_cast<size_t>(f) * kRbmBlocks * s.kbch};
            const rbm_frame_info info = {f, 0, 0, 0, &rec};
            dvbt2_rbm_frame(set.get(), &info);
        }
    }
    frac64 fs;
    dvbt2_sample_rate(&fs, 4);
    // Six frames are 11900928 periods, about 1.3 s at 64/7 MHz.
    const double air = static_cast<double>(kRbmFrames * kFrameT) * static_cast<double>(fs.den) / static_cast<double>(fs.num);
    st.counters["realtime"] =
        benchmark::Counter(air * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["reports"] = static_cast<double>(reports) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_RbmFrame32K)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
