// What the modulation loop-backs collect: the library's modulator and receiver as owners,
// the receiver's packets and the modulator's samples.
#pragma once

#include <cstdint>
#include <vector>

#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "mod/sigmd_mod.h"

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
