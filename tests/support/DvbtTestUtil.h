// Helpers of the DVB-T tests: transport streams that carry their packet index, and a
// loop-back from the modulator through the output stage into the demodulator.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/owned.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt/dvbt_mod.h"

namespace dvbt_test {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

/// Packet i: sync byte, the index in bytes 1..3, then bytes derived from it.
inline std::vector<uint8_t> IndexedPacket(uint32_t i)
{
    std::vector<uint8_t> p(188);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((i >> 16) & 0x1F);
    p[2] = static_cast<uint8_t>(i >> 8);
    p[3] = static_cast<uint8_t>(i);
    for (int k = 4; k < 188; ++k)
        p[k] = static_cast<uint8_t>(i * 131 + k * 7 + (i >> 8));
    return p;
}

inline uint32_t IndexOf(const uint8_t* p)
{
    return static_cast<uint32_t>(p[1] & 0x1F) << 16 | p[2] << 8 | p[3];
}

inline std::vector<uint8_t> IndexedStream(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> s;
    s.reserve(188 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        const auto p = IndexedPacket(first + i);
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

/// What the demodulator delivered.
struct Received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> flags;
    std::vector<int> ids;
    std::vector<double> rates;
};

inline void CollectPacket(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
{
    auto* r = static_cast<Received*>(opaque);
    r->packets.emplace_back(data, data + length);
    r->flags.push_back(flag);
    r->ids.push_back(id);
}

inline void CollectRate(void* opaque, int, double rate)
{
    static_cast<Received*>(opaque)->rates.push_back(rate);
}

/// The packets are one gap-free run of indexed packets, byte-exact and unflagged;
/// returns the index of the first.
inline uint32_t ExpectRun(const Received& r, size_t min_count)
{
    EXPECT_GE(r.packets.size(), min_count);
    if (r.packets.empty())
        return 0;
    const uint32_t first = IndexOf(r.packets[0].data());
    for (size_t k = 0; k < r.packets.size(); ++k) {
        EXPECT_EQ(r.packets[k], IndexedPacket(first + static_cast<uint32_t>(k))) << "packet " << k;
        EXPECT_EQ(r.flags[k], 0) << "packet " << k;
        if (::testing::Test::HasFailure())
            break;
    }
    return first;
}

/// Default demodulator parameters writing to r.
inline dvbt_demod_params DemodParams(Received* r, float sample_rate = 64e6f / 7, int threads = 1)
{
    dvbt_demod_params p{};
    sigmd_demod_default_params(dvbt_demodulator, &p);
    p.h.sample_rate = sample_rate;
    p.h.threads = threads;
    p.h.opaque = r;
    p.h.write_cb = CollectPacket;
    p.h.rate_cb = CollectRate;
    return p;
}

using cf = std::complex<float>;

/// Feeds each symbol of a native-rate modulator straight into a demodulator, through
/// an optional rewrite of the symbol.
struct DirectLink {
    Received received;
    Demod demod;
    ModHandle mod;
    int64_t symbols = 0;
    std::function<void(std::vector<cf>&, int64_t)> rewrite;

    static void OnSymbol(void* opaque, const void* data, int length, const void*)
    {
        auto* l = static_cast<DirectLink*>(opaque);
        std::vector<cf> x(static_cast<size_t>(length) / 8);
        std::memcpy(x.data(), data, static_cast<size_t>(length));
        if (l->rewrite)
            l->rewrite(x, l->symbols);
        ++l->symbols;
        sigmd_demod_write(l->demod.get(), x.data(), length);
    }

    bool Open(dvbt_mod_params mp, bool open_output = true)
    {
        auto dp = DemodParams(&received);
        demod.reset(sigmd_demod_open(dvbt_demodulator, &dp));
        if (demod && !open_output)
            sigmd_demod_plp_close(demod.get(), sigmd_demod_default_output(demod.get()));
        if (!demod || (open_output && !sigmd_demod_plp_open(demod.get(), 0, 0, 0)))
            return false;
        mp.h.output_format = SIGMD_FMT_CF32;
        mp.h.opaque = this;
        mp.h.write_cb = OnSymbol;
        mod.reset(sigmd_mod_open(&dvbt_modulator, &mp));
        return mod != nullptr;
    }

    uint32_t next = 0;

    // Writes the next indexed packets until `frames` frames went out in all.
    void Run(int frames)
    {
        while (symbols < 68 * frames) {
            const auto ts = IndexedStream(next, 16);
            ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
            next += 16;
        }
    }

    dvbt_demod_info Info()
    {
        dvbt_demod_info info;
        std::memset(&info, 0x5A, sizeof info);
        dvbt_demod_get_info(demod.get(), &info);
        return info;
    }
};

/// 2K, 16-QAM, rate 1/2, guard 1/32 at unit level.
inline dvbt_mod_params ModParams2k()
{
    dvbt_mod_params p{};
    sigmd_mod_default_params(&dvbt_modulator, &p);
    p.h.level = 1.0f;
    p.tx_mode = 0;
    p.constellation = 1;
    p.code_rate_hp = 0;
    p.guard_interval = 0;
    return p;
}

}  // namespace dvbt_test
