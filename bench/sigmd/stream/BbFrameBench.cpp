// Baseband framing on one core, beside memcpy of the same input bytes. Each
// benchmark reports "Gbit/s" of input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "support/BenchCheck.h"
#include "support/InputRate.h"
#include "dvbt2/dvbt2_mod.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"

namespace {

constexpr int kPackets = 20000;

// Transport stream with one null packet in twenty.
const std::vector<uint8_t>& Ts()
{
    static const std::vector<uint8_t> ts = [] {
        std::vector<uint8_t> v(static_cast<size_t>(kPackets) * 188);
        std::mt19937 rng(1);
        for (auto& b : v)
            b = static_cast<uint8_t>(rng());
        for (int k = 0; k < kPackets; ++k) {
            uint8_t* p = v.data() + static_cast<size_t>(k) * 188;
            p[0] = 0x47;
            p[1] = k % 20 == 0 ? 0x1F : p[1] & 0x0F;
            if (k % 20 == 0)
                p[2] = 0xFF;
        }
        return v;
    }();
    return ts;
}

// CRC-8 of a baseband header (x^8 + x^7 + x^6 + x^4 + x^2 + 1, zero start), bit by bit.
uint8_t HeaderCrc8(const uint8_t* h, int n)
{
    uint8_t crc = 0;
    for (int i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const bool top = ((crc >> 7) ^ (h[i] >> b)) & 1;
            crc = static_cast<uint8_t>(crc << 1);
            if (top)
                crc ^= 0xD5;
        }
    return crc;
}

// What a run of frames must show: every header's CRC (the mode folded into it) and a data
// field length within the frame; the data fields together carry the input less what the
// mode removes (the sync bytes in HEM, the deleted null packets) and what is still queued.
struct FrameCheck {
    int mode = 0;
    int frameBytes = 0;
    int64_t frames = 0, dflBits = 0;
    bool headersOk = true;

    void Take(const uint8_t* f, int len)
    {
        ++frames;
        const int dfl = f[4] << 8 | f[5];
        if (len != frameBytes || (HeaderCrc8(f, 9) ^ mode) != f[9] || dfl > (len - 10) * 8)
            headersOk = false;
        dflBits += dfl;
    }
    bool Carries(int64_t inputBits) const
    {
        return headersOk && frames > 0 && dflBits <= inputBits &&
               dflBits >= inputBits * 9 / 10 - 2 * int64_t(frameBytes) * 8;
    }
};

void BM_Memcpy(benchmark::State& st)
{
    MemcpyInput(st, Ts());
}
BENCHMARK(BM_Memcpy);

// hem, npd + issy, rate mode (2 with a budget that splits packets at odd bits).
void BM_Builder(benchmark::State& st)
{
    const auto& ts = Ts();
    bbframe_builder_settings s{};
    s.hem = static_cast<int>(st.range(0));
    s.npd = s.issyi = static_cast<int>(st.range(1));
    s.rate_mode = static_cast<int>(st.range(2));
    s.bufs = 2000000;
    s.iscr_step = {2731, 7};
    s.period_budget = {300001, 7};
    s.bbframe_bytes = dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(1, 3)) / 8;
    s.sis = s.ccm = 1;
    FrameCheck check;
    check.mode = s.hem;
    check.frameBytes = s.bbframe_bytes;
    s.opaque = &check;
    s.frame_cb = [](void* o, const uint8_t* f, int len) { static_cast<FrameCheck*>(o)->Take(f, len); };
    {
        sigmd::COwned<bbframe_builder, &bbframe_builder_end> b{bbframe_builder_init(&s)};
        if (!kvtest::BenchCheck(st, b.get() != nullptr, "the builder does not open"))
            return;
        for (int k = 0; k < kPackets; ++k)
            bbframe_builder_write_packet(b.get(), ts.data() + static_cast<size_t>(k) * 188);
    }
    if (!kvtest::BenchCheck(st, check.Carries(int64_t(ts.size()) * 8), "frames with bad headers or lost data"))
        return;
    unsigned sum = 0;
    s.opaque = &sum;
    s.frame_cb = [](void* o, const uint8_t* f, int len) { *static_cast<unsigned*>(o) += f[len / 2] + f[9]; };
    for (auto _ : st) {
        sigmd::COwned<bbframe_builder, &bbframe_builder_end> b{bbframe_builder_init(&s)};
        for (int k = 0; k < kPackets; ++k)
            bbframe_builder_write_packet(b.get(), ts.data() + static_cast<size_t>(k) * 188);
        benchmark::DoNotOptimize(sum);
    }
    SetInputRate(st, ts.size());
}
BENCHMARK(BM_Builder)->ArgNames({"hem", "npd_issy", "rate_mode"})->Args({0, 0, 0})->Args({0, 1, 0})->Args({1, 1, 0})->Args({1, 1, 2});

// Records of 1500 bytes (protocol type, label, PDU) into 64800-bit rate 3/4 frames,
// whole or less 13 bits of in-band signalling (packets then split at odd bits).
void BM_Framer(benchmark::State& st)
{
    const auto& ts = Ts();
    struct Source {
        const uint8_t* data;
        size_t size, at;
    } src{ts.data(), ts.size(), 0};
    gs_framer_settings s{};
    s.sis = s.ccm = 1;
    s.label_type = static_cast<uint8_t>(st.range(0));
    s.opaque = &src;
    s.read_cb = [](void* o, uint8_t* buf, int) {
        auto* r = static_cast<Source*>(o);
        if (r->at + 1500 > r->size)
            return 0;
        std::memcpy(buf, r->data + r->at, 1500);
        r->at += 1500;
        return 1500;
    };
    const int frame_bits = dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(1, 3)) - static_cast<int>(st.range(1));
    std::vector<uint8_t> frame((frame_bits + 7) / 8);
    for (auto _ : st) {
        src.at = 0;
        sigmd::COwned<gs_framer, &gs_framer_end> g{gs_framer_init(&s)};
        while (gs_framer_write(g.get(), frame.data(), frame_bits, 0) == 0)
            benchmark::DoNotOptimize(frame.data());
    }
    SetInputRate(st, ts.size() / 1500 * 1500);
}
BENCHMARK(BM_Framer)->ArgNames({"label_type", "reserve"})->Args({0, 0})->Args({2, 0})->Args({0, 13});

} // namespace

BENCHMARK_MAIN();
