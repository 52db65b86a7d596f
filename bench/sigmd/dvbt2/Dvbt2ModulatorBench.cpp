// DVB-T2 modulator class: 8 MHz 32K 256-QAM 64800-bit frames, one PLP. Counters give
// multiples of real time (seconds of signal per CPU second): TS to int16 samples,
// TS to T2-MI, T2-MI to samples, the reserved-value search of bias_mode 2, and four
// instances as the parts of one job on 1, 2 and 4 job-queue workers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "support/BenchCheck.h"
#include "core/job.h"
#include "dvbt2/dvbt2_enc.h"
#include "mod/sigmd_mod.h"

namespace {

constexpr double kSampleRate = 64e6 / 7;

struct Instance {
    dvbt2_params p;
    dvbt2_plp_params plp{};
    sigmd_mod_handle* h = nullptr;
    std::vector<uint8_t> t2mi;  // T2-MI output, when kept
    int64_t samples = 0;
    bool keep = false;
    int frames = 0;

    Instance(int bias_mode, int output, bool t2mi_input)
    {
        sigmd_mod_default_params(&dvbt2_modulator, &p);
        p.h.opaque = this;
        p.h.write_cb = [](void* o, const void* d, int n, const void*) {
            auto* s = static_cast<Instance*>(o);
            if (s->p.t2mi_output) {
                if (s->keep)
                    s->t2mi.insert(s->t2mi.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
                return;
            }
            s->samples += n / (s->p.h.output_format == SIGMD_FMT_CS16 ? 4 : 8);
        };
        p.h.level = 3000.0f;
        auto& c = p.comp0;
        c.pilot_pattern = 4;
        c.guard_interval = 1;
        c.t2_version = 1;
        c.bias_mode = bias_mode;
        c.event_opaque = this;
        // a frame: its L1-pre bits (samples) or its L1-current packet (T2-MI)
        c.event_cb = [](void* o, int code, int, const void* d, int, int, float, int) {
            static_cast<Instance*>(o)->frames +=
                code == 12 || (code == 24 && static_cast<const uint8_t*>(d)[0] == 0x10);
        };
        plp.plp_id = 1;
        plp.plp_type = 1;
        plp.payload_type = 3;
        plp.mod = 4;
        plp.cod = 2;
        plp.fec_type = 1;
        plp.rotation = 1;
        plp.time_il_length = 3;
        plp.frame_interval = 1;
        c.num_plps = 1;
        c.plps = &plp;
        dvbt2_check_params(nullptr, &p, 1);  // the blocks that fill the frame
        if (output == SIGMD_FMT_TS188) {
            p.t2mi_output = 1;
            p.h.output_format = SIGMD_FMT_TS188;
        } else {
            p.h.output_format = output;
        }
        if (t2mi_input) {
            p.t2mi_input = 1;
            c.num_plps = 0;
            c.plps = nullptr;
        }
        h = sigmd_mod_open(&dvbt2_modulator, &p);
    }
    ~Instance() { sigmd_mod_close(h); }

    // Packets of one T2 frame's worth of TS.
    void feed_ts(int frames_wanted)
    {
        uint8_t pkt[188 * 64];
        for (int i = 0; i < 64; ++i) {
            std::memset(pkt + 188 * i, i * 13 + 1, 188);
            pkt[188 * i] = 0x47;
            pkt[188 * i + 1] = 0x01;
        }
        const int start = frames;
        while (frames - start < frames_wanted) {
            int at = 0;
            while (at < static_cast<int>(sizeof pkt)) {
                const int n = sigmd_mod_write(h, 0, pkt + at, static_cast<int>(sizeof pkt) - at);
                if (n <= 0) {
                    sigmd_mod_write(h, -1, nullptr, 0);
                    break;
                }
                at += n;
            }
        }
    }
};

double frame_seconds(const Instance& s)
{
    const auto& c = s.p.comp0;
    const int n = 32768, ts = n + n / 32;
    return ((1 + c.num_data_symbols) * ts + 2048) / kSampleRate;
}

// Checked before timing: once the first frame is out, each further frame of input gives
// exactly one T2 frame of samples (P1, the data symbols and their guards).
bool FramesOfSamples(int bias_mode)
{
    Instance s(bias_mode, SIGMD_FMT_CS16, false);
    if (s.h == nullptr)
        return false;
    s.feed_ts(1);
    const int64_t first = s.samples;
    s.feed_ts(2);
    const double per = frame_seconds(s) * kSampleRate;
    return first > 0 && static_cast<double>(s.samples - first) == 2 * per;
}

void BM_TsToSamples(benchmark::State& state)
{
    Instance s(static_cast<int>(state.range(0)), SIGMD_FMT_CS16, false);
    if (!kvtest::BenchCheck(state, FramesOfSamples(static_cast<int>(state.range(0))),
                            "the samples do not come a T2 frame at a time"))
        return;
    for (auto _ : state)
        s.feed_ts(1);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(s.frames) * frame_seconds(s), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TsToSamples)->Arg(1)->Arg(2)->ArgName("bias_mode")->Unit(benchmark::kMillisecond);

// Checked before timing: the T2-MI of two frames is whole transport packets.
bool WholePackets()
{
    Instance s(1, SIGMD_FMT_TS188, false);
    if (s.h == nullptr)
        return false;
    s.keep = true;
    s.feed_ts(2);
    if (s.t2mi.empty() || s.t2mi.size() % 188 != 0)
        return false;
    for (size_t at = 0; at < s.t2mi.size(); at += 188)
        if (s.t2mi[at] != 0x47)
            return false;
    return true;
}

void BM_TsToT2mi(benchmark::State& state)
{
    if (!kvtest::BenchCheck(state, WholePackets(), "the T2-MI output is not whole packets"))
        return;
    Instance s(1, SIGMD_FMT_TS188, false);
    s.keep = true;
    for (auto _ : state) {
        s.feed_ts(1);
        if (s.t2mi.size() > (64u << 20))
            s.t2mi.clear();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(s.frames) * frame_seconds(s), benchmark::Counter::kIsRate);
}

// T2-MI of 12 frames, made once, then modulated again and again.
const std::vector<uint8_t>& t2mi_fixture()
{
    static std::vector<uint8_t> ts = [] {
        Instance s(1, SIGMD_FMT_TS188, false);
        s.p.t2mi_l1_first = 1;
        sigmd_mod_close(s.h);
        s.h = sigmd_mod_open(&dvbt2_modulator, &s.p);
        s.keep = true;
        uint8_t pkt[188];
        std::memset(pkt, 0x33, sizeof pkt);
        pkt[0] = 0x47;
        while (s.frames < 14)
            if (sigmd_mod_write(s.h, 0, pkt, 188) <= 0)
                sigmd_mod_write(s.h, -1, nullptr, 0);
        return s.t2mi;
    }();
    return ts;
}

void BM_T2miToSamples(benchmark::State& state)
{
    const auto& ts = t2mi_fixture();
    int checked_frames = 0;
    double checked_per = 0;
    {
        // Checked before timing: the T2-MI of the fixture's frames becomes at least twelve
        // whole T2 frames of samples.
        Instance s(1, SIGMD_FMT_CS16, true);
        sigmd_mod_write(s.h, 0, ts.data(), static_cast<int>(ts.size()));
        const double per = frame_seconds(s) * kSampleRate;
        if (!kvtest::BenchCheck(state, s.frames >= 12 && static_cast<double>(s.samples) == s.frames * per,
                                "the T2-MI input does not give whole frames of samples"))
            return;
        checked_frames = s.frames;
        checked_per = frame_seconds(s);
    }
    // The checking pass times one run, which would repeat the checked one: it counts that.
    const bool smoke = kvtest::BenchSmokePass();
    int64_t frames = 0;
    double per = 0;
    for (auto _ : state) {
        if (smoke) {
            frames += checked_frames;
            per = checked_per;
            continue;
        }
        Instance s(1, SIGMD_FMT_CS16, true);
        sigmd_mod_write(s.h, 0, ts.data(), static_cast<int>(ts.size()));
        frames += s.frames;
        per = frame_seconds(s);
    }
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) * per, benchmark::Counter::kIsRate);
}

// Four instances, one job part each, for ten frames.
void BM_FourInstancesOnJobQueue(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    sigmd_job_queue* q = sigmd_job_queue_init(workers);
    std::vector<Instance*> inst;
    for (int i = 0; i < 4; ++i)
        inst.push_back(new Instance(1, SIGMD_FMT_CS16, false));
    int64_t frames = 0;
    for (auto _ : state) {
        sigmd_job* job = sigmd_job_start(
            q,
            [](void* arg, int, int part) {
                static_cast<Instance**>(arg)[part]->feed_ts(10);
                return 0;
            },
            inst.data(), 4);
        sigmd_job_wait(job);
        sigmd_job_end(job);
        frames += 40;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) * frame_seconds(*inst[0]),
                                                      benchmark::Counter::kIsRate);
    for (Instance* i : inst)
        delete i;
    sigmd_job_queue_end(q);
}

}  // namespace

BENCHMARK(BM_TsToT2mi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_T2miToSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourInstancesOnJobQueue)->Arg(1)->Arg(2)->Arg(4)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);
