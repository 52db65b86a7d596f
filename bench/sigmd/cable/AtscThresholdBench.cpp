// 8-VSB near its threshold, over the library's own loop-back (Gaussian noise at C/N in
// the occupied band, no other impairment): BM_AtscGaussianThreshold is the lowest C/N
// at which no RS block fails from the lock to the end of 1.5 s of signal, bisected to
// 0.05 dB ("cn_db"). The smoke pass of CI checks a short run 3 dB above the top of the
// search and skips the rest.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/owned.h"
#include "support/BenchCheck.h"
#include "support/ThresholdSearch.h"
#include "vsb/atsc_dec.h"
#include "vsb/vsb_mod.h"

namespace {

using AtscThresholdMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using AtscThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

void AtscForward(void* opaque, const void* data, int length, const void*)
{
    sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), data, length);
}

// Locked, no failed block, and at least half of the blocks sent decoded.
bool AtscErrorFree(float cn_db, double seconds)
{
    atsc_mod_params mp{};
    sigmd_mod_default_params(&atsc_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4_ATSC;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    frac64 rate{}, per_byte{};
    if (sigmd_mod_get_sample_rate(&atsc_modulator, &rate, &mp) != 0 ||
        sigmd_mod_get_stream_rate(&atsc_modulator, &per_byte, 0, &mp) != 0)
        return false;
    const double fs = double(rate.num) / double(rate.den);
    atsc_demod_params dp{};
    sigmd_demod_default_params(atsc_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs);
    dp.h.write_cb = [](void*, int, const uint8_t*, int, int, const time_stamp*) {};
    dp.start_delay_ms = 2;
    AtscThresholdDemod demod(sigmd_demod_open(atsc_demodulator, &dp));
    if (!demod)
        return false;
    mp.h.opaque = demod.get();
    mp.h.write_cb = AtscForward;
    AtscThresholdMod mod(sigmd_mod_open(&atsc_modulator, &mp));
    if (!mod)
        return false;
    sigmd_mod_set_noise(mod.get(), 0, 1, cn_db, 1);
    const auto packets = static_cast<int64_t>(seconds * fs * double(per_byte.den) / double(per_byte.num) / 188.0);
    std::vector<uint8_t> ts(188 * 64);
    for (int64_t first = 0; first < packets; first += 64) {
        for (int i = 0; i < 64; ++i) {
            uint8_t* p = ts.data() + 188 * i;
            p[0] = 0x47;
            for (int k = 1; k < 188; ++k)
                p[k] = static_cast<uint8_t>((first + i) * 31 + k);
        }
        if (sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())) != static_cast<int>(ts.size()))
            return false;
    }
    atsc_demod_info info{};
    atsc_demod_get_info(demod.get(), &info);
    return info.locked && info.rs_uncorrectable == 0 && 2 * info.rs_blocks >= packets;
}

void BM_AtscGaussianThreshold(benchmark::State& st)
{
    const bool smoke = kvtest::BenchSmokePass();
    const double seconds = smoke ? 0.5 : 1.5;
    const double found = kvtest::SearchThreshold(
        st, 14.5, smoke ? 20.5 : 17.5, smoke ? 0 : 6,
        [&](double cn) { return AtscErrorFree(static_cast<float>(cn), seconds); }, "blocks fail at the top of the search");
    if (found >= 0)
        st.counters["cn_db"] = found;
}
BENCHMARK(BM_AtscGaussianThreshold)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
