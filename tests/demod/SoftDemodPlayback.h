// Source (a) of the software demodulator tests: a library modulator's complex 16-bit
// samples, played to the demodulator through its application sample callback.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "demod/sigmd_dec.h"
#include "dvbc/dvbc_mod.h"
#include "dvbs/dvbs_mod.h"
#include "mod/sigmd_mod.h"
#include "support/DvbtTestUtil.h"

struct Playback {
    std::vector<uint8_t> samples;
    double sampleRate = 0;
    int symbolRate = 0;
};

inline void PlaybackAppend(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    v->insert(v->end(), b, b + length);
}

/// 64-QAM DVB-C of `packets` indexed packets, at the level the loopback modulators use.
inline Playback DvbcPlayback(uint32_t packets)
{
    Playback out;
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    mp.h.output_format = 1;
    mp.h.level = 9590.0f;
    mp.h.multi_output = 1;
    mp.qam_mode = 2;
    mp.h.opaque = &out.samples;
    mp.h.write_cb = PlaybackAppend;
    frac64 rate{};
    if (sigmd_mod_get_sample_rate(&dvbc_modulator, &rate, &mp) != 0)
        return out;
    out.sampleRate = double(rate.num) / double(rate.den);
    out.symbolRate = mp.symbol_rate;
    sigmd_mod_handle* mod = sigmd_mod_open(&dvbc_modulator, &mp);
    if (mod == nullptr)
        return out;
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        sigmd_mod_write(mod, 0, ts.data(), int(ts.size()));
    }
    sigmd_mod_close(mod);
    return out;
}

/// DVB-S at 1 Msymbol/s, 2 samples a symbol, the given code rate (0..4).
inline Playback DvbsPlayback(uint32_t packets, int codeRate)
{
    Playback out;
    dvbs_mod_params mp{};
    sigmd_mod_default_params(&dvbs_modulator, &mp);
    mp.h.output_format = 1;
    mp.h.level = 9590.0f;
    mp.h.multi_output = 1;
    mp.h.sample_rate = {2000000, 1};
    mp.symbol_rate = 1000000;
    mp.code_rate = codeRate;
    mp.h.opaque = &out.samples;
    mp.h.write_cb = PlaybackAppend;
    out.sampleRate = 2000000;
    out.symbolRate = 1000000;
    sigmd_mod_handle* mod = sigmd_mod_open(&dvbs_modulator, &mp);
    if (mod == nullptr)
        return out;
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        sigmd_mod_write(mod, 0, ts.data(), int(ts.size()));
    }
    sigmd_mod_close(mod);
    return out;
}

/// Hands out the samples in pieces no larger than offered.
struct PlaybackSource {
    const std::vector<uint8_t>* samples;
    std::atomic<size_t> pos{0};
    std::atomic<bool> go{true};  // nothing is delivered while false
    static void Cb(void* opaque, uint8_t* buffer, int max, int* count)
    {
        auto* s = static_cast<PlaybackSource*>(opaque);
        const size_t at = s->pos.load();
        const size_t n = s->go.load() ? std::min(size_t(max), s->samples->size() - at) : 0;
        if (n == 0) {
            // Nothing left: the callback waits itself, as the reader expects.
            *count = 0;
            struct timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
            return;
        }
        std::memcpy(buffer, s->samples->data() + at, n);
        s->pos = at + n;
        *count = int(n);
    }
    bool Done() const { return pos.load() == samples->size(); }
};
