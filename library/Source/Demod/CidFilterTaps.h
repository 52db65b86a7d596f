// Filter tables of the carrier-ID receiver, all symmetric.
#pragma once

#include <array>
#include <cstddef>

namespace Kvapi {

constexpr size_t kCidDecimationTaps = 200;
constexpr size_t kCidResamplingTaps = 19;
constexpr size_t kCidChipTaps = 41;

/// Low-pass for decimation by 5 from 25,000,000 samples per second.
const std::array<float, kCidDecimationTaps>& CidDecimationPrototype();
/// Pre-filter of the 5,000,000 to 1,792,000 resampler.
const std::array<float, kCidResamplingTaps>& CidResamplingFilter();
/// The chip filter of acquisition and demodulator input.
const std::array<float, kCidChipTaps>& CidChipFilter();

} // namespace Kvapi
