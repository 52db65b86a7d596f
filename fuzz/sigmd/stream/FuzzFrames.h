// Splits fuzz input into baseband frames: after a configuration byte, records
// of [length high, length low, flags] followed by the frame. Unless flag bit 1
// asks for the raw header, the header CRC is made right (mode = flag bit 2), so
// that the fuzzer reaches the decoding past the header check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fec/crc.h"

struct FuzzFrame {
    std::vector<uint8_t> bytes;
    int fec_failed;
    int flags;
};

inline std::vector<FuzzFrame> SplitFrames(const uint8_t* data, size_t size)
{
    dvbs2_crc8_once();
    std::vector<FuzzFrame> frames;
    size_t at = 0;
    while (at + 3 <= size) {
        const size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        const int flags = data[at + 2];
        at += 3;
        const size_t n = len < size - at ? len : size - at;
        FuzzFrame f{std::vector<uint8_t>(data + at, data + at + n), flags & 1, flags};
        at += n;
        if (f.bytes.size() >= 10 && !(flags & 2))
            f.bytes[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, f.bytes.data(), 9, 0) ^ ((flags >> 2) & 1));
        frames.push_back(std::move(f));
    }
    return frames;
}
