// Loop-back of the ISDB-T tests: layered transport streams whose packets carry their
// layer and index, through the modulator, the output stage and the demodulator.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/owned.h"
#include "demod/sigmd_plot.h"
#include "isdbt/isdbt_dec.h"
#include "isdbt/isdbt_mod.h"

namespace isdbt_test {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

/// Packet k of layer l: sync, a PID of its own per layer, the index, then bytes
/// derived from both.
inline std::vector<uint8_t> LayerPacket(int l, uint32_t k)
{
    std::vector<uint8_t> p(188);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(l + 1);
    p[2] = static_cast<uint8_t>(k >> 8);
    p[3] = static_cast<uint8_t>(k);
    for (int i = 4; i < 188; ++i)
        p[i] = static_cast<uint8_t>(k * 37 + i * 11 + l * 101 + (k >> 8));
    return p;
}

struct Received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> flags;
    std::vector<double> rates;
    std::map<int, std::vector<float>> plots;  // by channel id: the records' values
};

inline void CollectPacket(void* opaque, int, const uint8_t* data, int length, int flag, const time_stamp*)
{
    auto* r = static_cast<Received*>(opaque);
    r->packets.emplace_back(data, data + length);
    r->flags.push_back(flag);
}

inline void CollectRate(void* opaque, int, double rate)
{
    static_cast<Received*>(opaque)->rates.push_back(rate);
}

inline void CollectPlot(void* opaque, int id, const plot_record* r)
{
    std::vector<float>& v = static_cast<Received*>(opaque)->plots[id];
    v.insert(v.end(), r->data, r->data + 2 * r->count);
}

struct Channel {
    float snr_db = 0;  // 0: no noise
    std::vector<sigmd_path> paths;
    float carrier_offset = 0;  // carriers
    float clock_ppm = 0;
};

inline sigmd_path Path(int delay, float db)
{
    return {OUTPUT_PATH_STATIC, delay, std::pow(10.0f, db / 20.0f), 0.7f * delay, 0, 0};
}

inline isdbt_layer_config Config(int mode, int guard, int partial, std::vector<isdbt_layer_params> layers,
                                 int system = 0)
{
    isdbt_layer_config c{};
    c.system_type = system;
    c.mode = mode;
    c.guard_interval = guard;
    c.partial_reception = partial;
    for (size_t i = 0; i < layers.size(); ++i)
        c.layer[i] = layers[i];
    return c;
}

inline int SegmentsOf(const isdbt_layer_config& c)
{
    return c.layer[0].segments + c.layer[1].segments + c.layer[2].segments;
}

/// A modulator of layered 188-byte input feeding a demodulator.
struct Link {
    Received received;
    Demod demod;
    ModHandle mod;
    isdbt_mod_params mp{};
    isdbt_demod_params dp{};
    uint32_t next[3] = {};
    int offset[3] = {};
    int64_t samples = 0;
    /// When set, every write to the demodulator is kept here as well, to play it again.
    std::vector<std::vector<uint8_t>>* sent = nullptr;

    static void ToDemod(void* opaque, const void* data, int length, const void*)
    {
        auto* l = static_cast<Link*>(opaque);
        l->samples += length / 8;
        if (l->sent) {
            const auto* b = static_cast<const uint8_t*>(data);
            l->sent->emplace_back(b, b + length);
        }
        sigmd_demod_write(l->demod.get(), data, length);
    }

    /// receiver_segments 0: as many as sent.
    bool Open(const isdbt_layer_config& c, const Channel& ch, int threads = 1, int ts_204 = 0,
              int receiver_segments = 0)
    {
        sigmd_mod_default_params(&isdbt_modulator, &mp);
        // the symbol output and input this code reads (the defaults give complex samples)
        mp.h.input_format = SIGMD_FMT_TS204;
        mp.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
        mp.h.input_format = SIGMD_FMT_TS188;
        mp.h.output_format = SIGMD_FMT_CF32;
        mp.h.level = 1.0f;
        mp.h.multi_output = 1;
        const int segments = SegmentsOf(c);
        mp.fft_size_index = segments == 13 ? 0 : segments == 3 ? 2 : 3;
        mp.layer_config = c;
        frac64 rate{};
        if (sigmd_mod_get_sample_rate(&isdbt_modulator, &rate, &mp) != 0)
            return false;
        sigmd_demod_default_params(isdbt_demodulator, &dp);
        dp.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
        dp.h.threads = threads;
        dp.h.opaque = &received;
        dp.h.write_cb = CollectPacket;
        dp.h.rate_cb = CollectRate;
        dp.h.plot_cb = CollectPlot;
        dp.segments = receiver_segments ? receiver_segments : segments;
        dp.ts_204 = ts_204;
        demod.reset(sigmd_demod_open(isdbt_demodulator, &dp));
        if (!demod || !sigmd_demod_plp_open(demod.get(), 7, 0, 0))
            return false;
        mp.h.opaque = this;
        mp.h.write_cb = ToDemod;
        mod.reset(sigmd_mod_open(&isdbt_modulator, &mp));
        if (!mod)
            return false;
        if (ch.snr_db > 0)
            sigmd_mod_set_noise(mod.get(), 0, 1, ch.snr_db, 1);
        if (!ch.paths.empty() &&
            sigmd_mod_set_paths(mod.get(), 0, ch.paths.data(), static_cast<int>(ch.paths.size())) != 0)
            return false;
        const double n = mod->ofdm.fft_size;
        if (ch.carrier_offset != 0 && sigmd_mod_set_freq_offset(mod.get(), 0, static_cast<float>(ch.carrier_offset / n)) != 0)
            return false;
        if (ch.clock_ppm != 0 && sigmd_mod_set_rate_offset(mod.get(), 0, 1, ch.clock_ppm * 1e-6f) != 0)
            return false;
        return true;
    }

    /// Feeds every layer its indexed packets until `frames` OFDM frames went out.
    void Run(double frames)
    {
        const double target = frames * 204 * (mod->ofdm.fft_size + mod->ofdm.guard_len);
        while (samples < target) {
            for (int l = 0; l < 3; ++l) {
                if (!mp.layer_config.layer[l].segments)
                    continue;
                const auto p = LayerPacket(l, next[l]);
                const int n = sigmd_mod_write(mod.get(), l, p.data() + offset[l], 188 - offset[l]);
                ASSERT_GE(n, 0);
                offset[l] += n;
                if (offset[l] == 188) {
                    offset[l] = 0;
                    ++next[l];
                }
            }
        }
    }

    /// Another link's kept writes into this demodulator, as that link wrote them.
    void Play(const std::vector<std::vector<uint8_t>>& writes)
    {
        for (const std::vector<uint8_t>& w : writes) {
            samples += static_cast<int64_t>(w.size() / 8);
            sigmd_demod_write(demod.get(), w.data(), static_cast<int>(w.size()));
        }
    }

    isdbt_demod_info Info()
    {
        isdbt_demod_info info;
        std::memset(&info, 0x5A, sizeof info);
        isdbt_demod_get_info(demod.get(), &info);
        return info;
    }
};

/// Each layer's packets come in order without a gap, byte-exact and unflagged; returns
/// the count per layer. Other packets are nulls (and IIPs with 204-byte packets).
inline std::map<int, int> ExpectLayersWhole(const Received& r)
{
    std::map<int, uint32_t> expected;
    std::map<int, int> count;
    for (size_t k = 0; k < r.packets.size(); ++k) {
        const std::vector<uint8_t>& p = r.packets[k];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0x1FFF || pid == 0x1FF0)
            continue;
        const int l = p[1] - 1;
        EXPECT_TRUE(l >= 0 && l < 3) << "packet " << k;
        if (l < 0 || l > 2)
            break;
        const uint32_t index = static_cast<uint32_t>(p[2] << 8 | p[3]);
        if (!expected.count(l))
            expected[l] = index;
        const auto want = LayerPacket(l, expected[l]++);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), p.begin())) << "packet " << k << " layer " << l;
        EXPECT_EQ(r.flags[k], 0) << "packet " << k;
        ++count[l];
        if (::testing::Test::HasFailure())
            break;
    }
    return count;
}

}  // namespace isdbt_test
