// The ASI symbol encoder against the 27 Msym/s line it feeds, in byte, burst and
// time-stamped pacing: symbols per second on one core (xLineRate = multiples of the line).
#include "Channel/Asi/AsiSymbolEncoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/SimAsiDecoder.h"

namespace {

using Kvapi::AsiSymbolEncoder;

// Proves once that the encoder's output decodes back to the input packets, then times whole
// transmissions with that proof switched off. The transmit mode must be set before the input is
// built, because the encoder then tells whether each packet needs a time stamp in front. Both
// kinds of run share one encoder and one output buffer, and the symbol count of the checked run
// turns the number of passes into a rate.
constexpr double kAsiLineSymbolRate = 27000000.0;
constexpr int kAsiBenchPackets = 2000;

std::vector<uint8_t> AsiBenchInput(bool stamped)
{
    std::vector<uint8_t> in;
    uint32_t stamp = 1000;
    for (int k = 0; k < kAsiBenchPackets; ++k) {
        if (stamped) {
            // Low byte first: the first stamp, 1000 (0x3E8), goes in as E8 03 00 00, and the next
            // packet carries 1400.
            for (int i = 0; i < 4; ++i)
                in.push_back(static_cast<uint8_t>(stamp >> (8 * i)));
            stamp += 2 * 200;  // a little stuffing after each packet
        }
        in.push_back(0x47);
        for (int i = 1; i < 188; ++i)
            in.push_back(static_cast<uint8_t>(k * 31 + i * 7));
    }
    return in;
}

// One whole transmission; the number of symbols, or -1 when the output is not a valid
// symbol stream carrying every input packet.
int64_t AsiBenchEncode(AsiSymbolEncoder& enc, const std::vector<uint8_t>& in, std::vector<uint16_t>& out,
                       bool check)
{
    if (enc.Restart() != KVAPI_OK)
        return -1;
    int consumed = 0, produced = 0;
    // Encode counts room and output in bytes while a symbol fills 16 bits, hence the doubling here
    // and the halving below.
    enc.Encode(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size() * 2),
               consumed, produced);
    const int64_t symbols = produced / 2;
    if (!check)
        return symbols;
    if (consumed != static_cast<int>(in.size()))
        return -1;
    KvSim::SimAsiDecoder dec;
    int64_t data = 0;
    for (int64_t i = 0; i < symbols; ++i) {
        uint8_t byte = 0;
        const auto kind = dec.Decode(out[static_cast<size_t>(i)], byte);
        if (kind == KvSim::SimAsiDecoder::Kind::Invalid)
            return -1;
        // Valid symbols of another kind add zero, so stuffing between the data is accepted.
        data += kind == KvSim::SimAsiDecoder::Kind::Data;
    }
    // 2000 packets make 376000 data symbols with or without stamps: the four stamp bytes of a
    // packet must not come out as data.
    return data == int64_t(kAsiBenchPackets) * 188 ? symbols : -1;
}

void BM_AsiSymbolEncoder(benchmark::State& st)
{
    const int mode = static_cast<int>(st.range(0));
    AsiSymbolEncoder enc;
    if (enc.SetTxMode(mode) != KVAPI_OK || enc.SetTsRate(Kvapi::KvFraction(150000000)) != KVAPI_OK) {
        st.SkipWithError("configuration refused");
        return;
    }
    const auto in = AsiBenchInput(enc.IsTimeStamped());
    // 300 symbols a packet leave 112 for stuffing beside the 188 data bytes.
    std::vector<uint16_t> out(static_cast<size_t>(kAsiBenchPackets) * 300);
    const int64_t symbols = AsiBenchEncode(enc, in, out, true);
    if (symbols <= 0) {
        st.SkipWithError("encoder output does not decode to the input");
        return;
    }
    for (auto _ : st) {
        benchmark::DoNotOptimize(AsiBenchEncode(enc, in, out, false));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * symbols);
    st.counters["xLineRate"] = benchmark::Counter(double(st.iterations()) * double(symbols) / kAsiLineSymbolRate,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsiSymbolEncoder)->ArgName("mode")->Arg(17)->Arg(17 | 0x20)->Arg(17 | 0x40);

} // namespace
