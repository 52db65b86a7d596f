// The channel of the single-carrier loop-back tests: the modulator's output stage with
// noise, echoes and offsets, writing straight into a demodulator.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/DvbtTestUtil.h"

namespace channel_test {

inline sigmd_path Path(int delay, float db, float phase = 0)
{
    return {OUTPUT_PATH_STATIC, delay, std::pow(10.0f, db / 20.0f), phase, 0.0f, 0};
}

inline void ToDemod(void* opaque, const void* data, int length, const void*)
{
    sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), data, length);
}

/// Noise at snr_db in the occupied band, the paths (none: one clean path), a carrier
/// offset in Hz at output rate fs and a clock offset in ppm, on output 0.
inline ::testing::AssertionResult ApplyChannel(sigmd_mod_handle* mod, float snr_db, const std::vector<sigmd_path>& paths,
                                               float freq_hz, float clock_ppm, double fs)
{
    sigmd_mod_set_noise(mod, 0, 1, snr_db, 1);
    const int n = static_cast<int>(paths.size());
    if (n && sigmd_mod_set_paths(mod, 0, paths.data(), n) != 0)
        return ::testing::AssertionFailure() << "paths refused";
    if (sigmd_mod_set_freq_offset(mod, 0, static_cast<float>(freq_hz / fs)) != 0)
        return ::testing::AssertionFailure() << "frequency offset refused";
    if (clock_ppm && sigmd_mod_set_rate_offset(mod, 0, 1, clock_ppm * 1e-6f) != 0)
        return ::testing::AssertionFailure() << "clock offset refused";
    return ::testing::AssertionSuccess();
}

/// Writes packets 0 .. count - 1 of the indexed stream.
inline ::testing::AssertionResult WritePackets(sigmd_mod_handle* mod, uint32_t count)
{
    for (uint32_t first = 0; first < count; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        const int n = static_cast<int>(ts.size());
        if (sigmd_mod_write(mod, 0, ts.data(), n) != n)
            return ::testing::AssertionFailure() << "write refused at packet " << first;
    }
    return ::testing::AssertionSuccess();
}

/// Runs `command` (a peer transmitter script and its options) with --input on a file
/// of `packets` indexed packets and --output on a file it fills, in a folder of its own
/// and for 600 s at the most; the output's bytes, or none when it failed.
inline std::vector<uint8_t> RunPeer(const std::string& command, uint32_t packets)
{
    char dir[] = "/tmp/sigmd_peer_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string ts = std::string(dir) + "/in.ts", out = std::string(dir) + "/out.bin";
    {
        const auto s = dvbt_test::IndexedStream(0, packets);
        std::ofstream(ts, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    const std::string cmd = "timeout 600 " + command + " --input " + ts + " --output " + out + " >/dev/null 2>&1";
    std::vector<uint8_t> bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out, std::ios::binary | std::ios::ate);
        bytes.resize(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::remove(ts.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return bytes;
}

}  // namespace channel_test
