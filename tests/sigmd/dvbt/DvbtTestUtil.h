// Helpers of the DVB-T tests: transport streams that carry their packet index, and a
// loop-back from the modulator through the output stage into the demodulator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace dvbt_test
