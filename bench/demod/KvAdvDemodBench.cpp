// The public advanced demodulator's cost: DVB-T 8 MHz 64-QAM samples supplied by the
// application through KvAdvDemod beside the library demodulator fed the same whole chunks
// directly; and the SDR receive channel's raw I/Q path (the simulated firmware's bursts
// unpacked and read through the public input channel) beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "DemodServiceStandIn.h"
#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Demod/SoftDemodulation.h"
#include "KvAdvDemod.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt/dvbt_mod.h"
#include "mod/sigmd_mod.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimSdrRxFirmware.h"
#include "support/BenchCheck.h"
#include "support/DvbtTestUtil.h"

namespace {

using namespace Kvapi;

// Runs two comparisons. In the first, one modulated DVB-T signal goes through the library
// demodulator directly and then through KvAdvDemod, whose sample callback is throttled by the
// output already delivered; the direct byte count tells the public run when it is complete. In the
// second, a simulated SDR port produces numbered I/Q pairs that are read through KvInpChannel,
// beside a memcpy of the same size. Rates count input samples in the first pair and raw bytes in
// the second.
constexpr int kAdvBenchChunk = SoftDemodulation::kChunk;

void AdvBenchAppend(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    v->insert(v->end(), b, b + length);
}

// Whole chunks of a 2K 64-QAM 2/3 signal at 64/7 MHz.
const std::vector<uint8_t>& AdvBenchSignal()
{
    // Built once on first use, which both benchmarks do before their timed loops, so modulation is
    // never part of the time. If the modulator cannot be opened the signal stays empty, and the
    // callers' check for positive output then fails.
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> out;
        dvbt_mod_params mp = dvbt_test::ModParams2k();
        mp.constellation = 2;
        mp.code_rate_hp = 1;
        mp.h.output_format = 1;
        mp.h.level = 3000.0f;
        mp.h.multi_output = 1;
        mp.h.opaque = &out;
        mp.h.write_cb = AdvBenchAppend;
        sigmd_mod_handle* mod = sigmd_mod_open(&dvbt_modulator, &mp);
        if (mod == nullptr)
            return out;
        const uint32_t packets = kvtest::BenchSmokePass() ? 3000 : 20000;
        // Packets go in groups of 64, so 20000 becomes 313 writes and 20032 packets.
        for (uint32_t first = 0; first < packets; first += 64) {
            const auto ts = dvbt_test::IndexedStream(first, 64);
            sigmd_mod_write(mod, 0, ts.data(), int(ts.size()));
        }
        sigmd_mod_close(mod);
        // The tail is cut to a whole number of chunks because AdvBenchDirect passes a full chunk
        // on each write and would otherwise read past the end.
        out.resize(out.size() / kAdvBenchChunk * kAdvBenchChunk);
        return out;
    }();
    return s;
}

void AdvBenchCount(void* opaque, int, const uint8_t*, int length, int, const time_stamp*)
{
    *static_cast<int64_t*>(opaque) += length;
}

int64_t AdvBenchDirect(const std::vector<uint8_t>& s)
{
    int64_t out = 0;
    dvbt_demod_params dp{};
    sigmd_demod_default_params(dvbt_demodulator, &dp);
    dp.h.threads = 4;
    dp.h.sample_rate = float(64e6 / 7);
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.mer_enable = 1;
    dp.h.opaque = &out;
    dp.h.write_cb = AdvBenchCount;
    dp.bandwidth = 8;
    sigmd_demod_instance* d = sigmd_demod_open(dvbt_demodulator, &dp);
    if (d == nullptr)
        return -1;
    // The instance is closed on this path as well; the -1 makes the callers' check for positive
    // output fail.
    if (!sigmd_demod_plp_open(d, 0, 0, 0)) {
        sigmd_demod_close(d);
        return -1;
    }
    for (size_t at = 0; at < s.size(); at += kAdvBenchChunk)
        sigmd_demod_write(d, s.data() + at, kAdvBenchChunk);
    // The total is returned only after the close, so anything delivered while closing is counted.
    sigmd_demod_close(d);
    return out;
}

// An attached device with one DVB-T function: samples of the application are taken.
class AdvBenchDevice : public KvDevice
{
public:
    bool IsAttached() const override { return true; }
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* d) override
    {
        *d = DeviceDescriptor{};
        d->m_NumPorts = 1;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetHwFuncDescs(int room, int* count, HwFunctionDescriptor* functions) override
    {
        *count = 1;
        // The count is set before the room is tested, so a caller with too small an array still
        // learns how many entries it needs.
        if (room < 1)
            return KVAPI_E_BUF_TOO_SMALL;
        functions[0] = HwFunctionDescriptor{};
        functions[0].m_Port = 1;
        functions[0].m_Caps = KvCaps::Or(KvCaps::FromIndex(CAP_RX_DVBT), KvCaps::FromIndex(CAP_RX_ADV));
        return KVAPI_OK;
    }
};

struct AdvBenchSink
{
    // Atomic because the data callback adds to it while the sample source and the waiting loop
    // read it.
    std::atomic<int64_t> bytes{0};
    static void Data(void* user, const KvStreamSelPars&, const uint8_t*, int length)
    {
        static_cast<AdvBenchSink*>(user)->bytes += length;
    }
};

// Keeps at most 12 MiB of samples ahead of what the output shows was demodulated, so the
// 16 MiB sample ring never overflows and every sample is demodulated once.
struct AdvBenchSource
{
    const std::vector<uint8_t>* samples = nullptr;
    const AdvBenchSink* sink = nullptr;
    // Turns delivered output bytes into the sample bytes they stand for: signal size divided by
    // the expected output size.
    double samplesPerOutputByte = 0;
    std::atomic<size_t> at{0};
    static void Cb(void* user, uint8_t* buffer, int maxBytes, int* count)
    {
        auto* s = static_cast<AdvBenchSource*>(user);
        const size_t from = s->at.load();
        const double done = double(s->sink->bytes.load()) * s->samplesPerOutputByte;
        // The test is made before the copy, so the lead can reach 12 MiB plus one request.
        // Requests must stay at or below 4 MiB for that to fit the 16 MiB ring.
        const bool ahead = double(from) > done + 12.0 * 1024 * 1024;
        // Zero bytes are handed over when too far ahead and also at the end of the signal, where
        // size minus from is 0. As n never exceeds what is left, from cannot pass the end.
        const size_t n = ahead ? 0 : std::min(size_t(maxBytes), s->samples->size() - from);
        // Without the pause a caller that asks again at once would spin on empty answers.
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::memcpy(buffer, s->samples->data() + from, n);
        // A plain load and store, not an atomic add: the position stays right only while one
        // thread at a time calls this.
        s->at = from + n;
        *count = int(n);
    }
};

// 12032 bytes, used both to end the wait early and as the tolerance when the two outputs are
// compared.
constexpr int64_t kAdvBenchSlack = 64 * 188;

// The samples through a KvAdvDemod until its output comes within the slack of the direct
// one (or stops growing for ten seconds: a loaded machine may hold the pipeline's threads
// back for a while); the TS bytes delivered, or -1.
int64_t AdvBenchPublic(const std::vector<uint8_t>& s, int64_t want)
{
    // The device, sink and source are declared before adv, so they are destroyed after it, on the
    // early returns too, and its callbacks never see a dead object.
    AdvBenchDevice device;
    AdvBenchSink sink;
    AdvBenchSource src;
    src.samples = &s;
    src.sink = &sink;
    // Needs a positive want, the output of a direct run that succeeded.
    src.samplesPerOutputByte = double(s.size()) / double(want);
    KvAdvDemod adv;
    if (adv.AttachSampleSource(device, &AdvBenchSource::Cb, &src) != KVAPI_OK)
        return -1;
    adv.RegisterDataCallback(&AdvBenchSink::Data, &sink);
    KvDemodPars pars;
    pars.SetModType(9);
    *pars.GetDvbTPars() = KvDemodDvbTPars{15, 4, 0xF0, 0xF00, 0xF000, 0xF0000};
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 15;
    if (adv.SetDemodPars(pars) != KVAPI_OK || adv.OpenStream(sel) != KVAPI_OK || adv.SetRxControl(1) != KVAPI_OK)
        return -1;
    auto last = std::chrono::steady_clock::now();
    int64_t seen = 0;
    while (sink.bytes.load() < want - kAdvBenchSlack) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int64_t now = sink.bytes.load();
        // New output or samples still to be handed over restart the clock, so the ten seconds run
        // only once the signal is used up and the output stands still.
        if (now != seen || src.at.load() < s.size()) {
            seen = now;
            last = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(10)) {
            break;
        }
    }
    // Receiving is switched off before the final count is taken, and the object is detached after
    // that.
    adv.SetRxControl(0);
    const int64_t out = sink.bytes.load();
    adv.Detach(0);
    return out;
}

void BM_DvbtLibraryDemodulator(benchmark::State& state)
{
    const std::vector<uint8_t>& s = AdvBenchSignal();
    if (!kvtest::BenchCheck(state, AdvBenchDirect(s) > 0, "the library demodulator delivered nothing"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(AdvBenchDirect(s));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_DvbtLibraryDemodulator)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DvbtKvAdvDemod(benchmark::State& state)
{
    const std::vector<uint8_t>& s = AdvBenchSignal();
    const int64_t direct = AdvBenchDirect(s);
    // The same whole chunks: the same stream, but for the few packets the threaded
    // demodulator's acquisition gives or takes from run to run.
    const int64_t got = AdvBenchPublic(s, direct);
    // The difference may go either way, by at most 64 packets.
    if (!kvtest::BenchCheck(state, direct > 0 && std::llabs(got - direct) <= kAdvBenchSlack,
                            "the public object delivered another stream"))
        return;
    // Each iteration creates, starts and detaches a new object, so setup counts here, as opening
    // and closing do in the direct benchmark. The wait loop's 200 microsecond sleep can add a
    // little more.
    for (auto _ : state)
        benchmark::DoNotOptimize(AdvBenchPublic(s, direct));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_DvbtKvAdvDemod)->Unit(benchmark::kMillisecond)->UseRealTime();

// A simulated SDR receiver port, the demodulation service and the channel over them.
class AdvBenchSdr
{
public:
    static constexpr int kBursts = 512;  // 16 MiB of 16-bit pairs

    // Any step that fails returns early and leaves m_ok false, so a user must test Ok() before
    // producing or reading. The destructor still runs its full teardown then.
    AdvBenchSdr()
    {
        char dir[] = "/tmp/kvsdrbenchXXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        // Set before the service starts, and for the whole process, so two of these objects must
        // not live at the same time.
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
        if (!m_service.Start())
            return;
        m_service.Update([](auto& rx) { rx.frontEndRate = 20000000; });
        m_desc.SetProperty("Device.NumPorts", 1);
        m_desc.SetTextProperty("Device.Bus", "PCIe");
        m_desc.m_FirmwareWords = {0, 0, 4, 6, 8, 0};
        m_desc.m_History = {{4, "2024-01-15 09:30", {}}};
        m_port = KvSim::SimAddSdrRxPort(m_desc, "Port1", 1);
        m_desc.AddFlagTrait(1, "RX_IQ");
        m_desc.AddRangeTrait(1, "RX_RFFREQ", {{40000000, 1000000000}});
        m_desc.AddRangeTrait(1, "RX_BANDWIDTH", {{8000000, 8000000}});
        m_desc.AddRangeTrait(1, "RX_SAMPLRATE", {{1000000, 20000000}});
        // Handed to the node only after the port and its traits are in the description, and before
        // the device is attached.
        m_node.SetDescription(m_desc);
        m_fw = std::make_unique<KvSim::SimSdrRxFirmware>(m_node, m_desc, m_port);
        // The counter is raised before use, so the pairs run (1, 7), (2, 14), (3, 21) and so on,
        // wrapping at 16 bits. BM_SdrRawIqRead relies on this to recognise the data.
        m_fw->SetSource([k = uint32_t(0)]() mutable {
            ++k;
            return std::pair<int16_t, int16_t>(int16_t(k), int16_t(k * 7));
        });
        if (m_kv.AttachToSerial(m_node.Config().m_serial) != KVAPI_OK) {
            std::fprintf(stderr, "attach device\n");
            return;
        }
        if (const KVAPI_RESULT r = m_ch.Attach(&m_kv, 1, true); r != KVAPI_OK) {
            std::fprintf(stderr, "attach channel %u\n", r);
            return;
        }
        KvDemodPars pars;
        pars.SetModType(15);
        *pars.GetIqPars() = KvDemodIqPars{8000000, 1, 16000000};
        m_ok = m_ch.SetDemodControl(&pars) == KVAPI_OK && m_ch.SetRxControl(1) == KVAPI_OK;
    }
    ~AdvBenchSdr()
    {
        // The channel is detached while the firmware and the service still exist; they go next,
        // and the directory is removed last.
        m_ch.Detach(0);
        m_fw.reset();
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
    bool Ok() const { return m_ok; }
    int Produce() { return m_fw->Produce(kBursts); }
    KvInpChannel& Channel() { return m_ch; }

private:
    std::string m_dir;
    KvSim::DemodServiceStandIn m_service;
    KvSim::SimHost m_host;
    // A reference obtained by adding to m_host, so m_host must stay declared above it.
    KvSim::SimBb2Device& m_node = KvSim::SimBb2Device::AddTo(m_host, 0);
    KvSim::SimBb2Desc m_desc;
    KvSim::SimSdrRxPort m_port;
    std::unique_ptr<KvSim::SimSdrRxFirmware> m_fw;
    KvDevice m_kv;
    KvInpChannel m_ch;
    bool m_ok = false;
};

// 512 * 8192 * 4 = 16,777,216 bytes: the pairs of one Produce call fill one read buffer exactly.
constexpr size_t kAdvBenchRawBytes = size_t(AdvBenchSdr::kBursts) * 8192 * 4;

void BM_SdrRawIqRead(benchmark::State& state)
{
    AdvBenchSdr sdr;
    std::vector<uint8_t> buf(kAdvBenchRawBytes);
    if (!kvtest::BenchCheck(state, sdr.Ok() && sdr.Produce() == AdvBenchSdr::kBursts, "the SDR port did not start"))
        return;
    const KVAPI_RESULT first = sdr.Channel().Read(buf.data(), int(buf.size()));
    int16_t pair[2];
    // Offset 4 skips the first pair, so the second is compared, which the source made as (2, 14).
    std::memcpy(pair, buf.data() + 4, 4);
    if (!kvtest::BenchCheck(state, first == KVAPI_OK && pair[0] == 2 && pair[1] == 14, "raw samples changed"))
        return;
    for (auto _ : state) {
        // Producing is left out of the time. One Produce is matched by one Read of the same size,
        // so data neither piles up nor runs short.
        state.PauseTiming();
        const int made = sdr.Produce();
        state.ResumeTiming();
        if (made != AdvBenchSdr::kBursts || sdr.Channel().Read(buf.data(), int(buf.size())) != KVAPI_OK) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("a read failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_SdrRawIqRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SdrRawIqMemcpy(benchmark::State& state)
{
    // Both vectors are written when constructed, so their memory is already mapped and first-touch
    // page faults stay out of the timed copy.
    std::vector<uint8_t> from(kAdvBenchRawBytes, 0x5A), to(kAdvBenchRawBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(to.size()));
}
BENCHMARK(BM_SdrRawIqMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
