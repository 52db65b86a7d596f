// T2-MI encoding and decoding on one core, beside memcpy of the same payload
// bytes; "Gbit/s" counts the payload (the baseband frames carried).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "support/InputRate.h"
#include "dvbt2/dvbt2mi_enc.h"

namespace {

constexpr int kFrames = 400;
// 48408 bits, the BCH input size of that code.
constexpr int kFrameBytes = 6051;  // 64800-bit code at rate 3/4

const std::vector<uint8_t>& Payload()
{
    static const std::vector<uint8_t> v = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kFrames) * kFrameBytes);
        // The fixed seed gives the same payload in every run.
        std::mt19937 rng(2);
        for (auto& b : p)
            b = static_cast<uint8_t>(rng());
        return p;
    }();
    return v;
}

void BM_Memcpy(benchmark::State& st)
{
    MemcpyInput(st, Payload());
}
BENCHMARK(BM_Memcpy);

// The baseband frames as T2-MI packets into a transport stream.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& in, std::vector<uint8_t>& ts)
{
    // clear() keeps the capacity, so repeated calls with the same vector don't grow it again.
    ts.clear();
    t2mi_encoder_settings s{};
    s.opaque = &ts;
    s.ts_cb = [](void* o, const uint8_t* p, int len) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), p, p + len);
    };
    s.pid = 0x1000;
    sigmd::COwned<t2mi_encoder, &t2mi_encoder_end> e{t2mi_encoder_init(&s)};
    // Frame index 0, PLP 1 and the flag for the start of an interleaving frame: the three bytes
    // ahead of the baseband frame in a packet of type 0x00.
    const uint8_t header[3] = {0, 1, 0x80};
    for (int k = 0; k < kFrames; ++k)
        t2mi_encode_raw_packet(e.get(), 0x00, 0, header, 3, in.data() + static_cast<size_t>(k) * kFrameBytes,
                               8 * kFrameBytes, 0);
    // Pushes out the last, partly filled TS packet; the decoder needs it to complete the final
    // T2-MI packet.
    t2mi_flush_ts_packet(e.get());
    return ts;
}

// 0 encoder, 1 decoder, 2 both.
void BM_T2mi(benchmark::State& st)
{
    const auto& in = Payload();
    std::vector<uint8_t> ts;
    // A tenth above the payload covers the T2-MI and TS headers, which add under 3 percent here,
    // so the output callback doesn't reallocate while timed.
    ts.reserve(in.size() * 11 / 10);
    Encode(in, ts);
    // A separate copy for the decoder-only run, as Encode() rewrites ts.
    const std::vector<uint8_t> stream = ts;
    size_t delivered = 0;
    t2mi_decoder_settings d{};
    d.ts_format = 8;
    d.pid = 0x1000;
    d.stream_id = -1;
    d.opaque = &delivered;
    d.packet_cb = [](void* o, const uint8_t*, int len) { *static_cast<size_t*>(o) += static_cast<size_t>(len); };
    const auto decode = [&](const std::vector<uint8_t>& s) {
        // A fresh decoder per call, so no continuity or partial packet carries over from the
        // previous pass.
        sigmd::COwned<t2mi_decoder, &t2mi_decoder_end> dec{t2mi_decoder_init(&d)};
        ts_writer_write(dec->writer, s.data(), static_cast<int>(s.size()));
    };
    decode(stream);
    // Each packet arrives whole: 6 bytes of T2-MI header, the 3 header bytes above, the baseband
    // frame and 4 bytes of CRC, so 400 * 6064 = 2425600 bytes in total.
    if (delivered != static_cast<size_t>(kFrames) * (kFrameBytes + 13)) {
        st.SkipWithError("the decoder lost packets");
        return;
    }
    for (auto _ : st) {
        if (st.range(0) != 1)
            Encode(in, ts);
        if (st.range(0) != 0)
            decode(st.range(0) == 1 ? stream : ts);
        benchmark::DoNotOptimize(delivered);
    }
    // The payload counts once per iteration, also when both directions run, so that rate is for
    // the encode and decode pair.
    SetInputRate(st, in.size());
}
BENCHMARK(BM_T2mi)->ArgName("encode0_decode1_both2")->Arg(0)->Arg(1)->Arg(2);

} // namespace
