// The demodulator tests' channel, built optimised: they pass whole frames of samples
// through it (see CMakeLists.txt).
#pragma once

#include <span>
#include <vector>

#include "dsp/fft.h"

namespace dvbc2_test {

/// An echo of echo_db (0: none) delayed by echo_delay samples, noise for an in-band SNR
/// of snr_db (0: none) and a frequency offset in carriers.
std::vector<sigmd_cf32> Channel(std::span<const sigmd_cf32> in, float snr_db, double carriers, float echo_db = 0,
                                int echo_delay = 0);

/// The signal moved up by carriers spacings of a fft_size-point FFT, low-pass filtered to
/// the middle half of its band and taken at half the rate.
std::vector<sigmd_cf32> MixAndHalve(const std::vector<sigmd_cf32>& in, int carriers, int fft_size);

}  // namespace dvbc2_test
