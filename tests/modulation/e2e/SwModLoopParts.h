// What the modulation loop-backs collect: the library's modulator and receiver as owners,
// the receiver's packets and the modulator's samples.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "mod/sigmd_mod.h"
#include "support/TsPackets.h"

using SwModLoopMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using SwModLoopDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

struct SwModLoopPackets
{
    std::vector<std::vector<uint8_t>> packets;
    int flagged = 0;
    static void OnPacket(void* opaque, int, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* l = static_cast<SwModLoopPackets*>(opaque);
        l->packets.emplace_back(data, data + length);
        l->flagged += flag != 0;
    }
};

/// The receiver's packets are one unflagged gap-free run of `ts` (packets carrying their
/// index in bytes 1-4), at least minCount long; gives the first packet's index.
inline void SwModExpectRunOf(const SwModLoopPackets& got, const std::vector<uint8_t>& ts, size_t minCount,
                             uint32_t* firstIndex = nullptr)
{
    ASSERT_GE(got.packets.size(), minCount);
    EXPECT_EQ(got.flagged, 0);
    const uint32_t first = kvtest::IndexedPacketIndex(got.packets[0].data());
    if (firstIndex)
        *firstIndex = first;
    for (size_t k = 0; k < got.packets.size(); ++k)
        ASSERT_TRUE(std::equal(got.packets[k].begin(), got.packets[k].end(), &ts[188 * (first + k)]))
            << "packet " << k;
}

/// 16-bit I/Q samples.
struct SwModLoopSamples
{
    std::vector<int16_t> iq;
    static void OnSamples(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<SwModLoopSamples*>(opaque);
        const auto* p = static_cast<const int16_t*>(data);
        s->iq.insert(s->iq.end(), p, p + length / 2);
    }
};

/// The output's bytes as they come.
struct SwModLoopBytes
{
    std::vector<uint8_t> bytes;
    static void OnSamples(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<SwModLoopBytes*>(opaque);
        const auto* p = static_cast<const uint8_t*>(data);
        s->bytes.insert(s->bytes.end(), p, p + length);
    }
};
