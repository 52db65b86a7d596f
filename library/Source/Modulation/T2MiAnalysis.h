// Inspection of recorded T2-MI transport streams: the PIDs that carry good T2-MI packets,
// the bandwidth their time stamps announce, and the TS rate measured by the modulation
// library.
#pragma once

#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

/// Data needed before a rate is measured.
constexpr int kT2MiRateMinBytes = 5 * 1024 * 1024;

/// The library's rate measurement on 188-byte T2-MI packets, in bit/s.
KVAPI_RESULT T2MiEstimateTsRate(const unsigned char* data, int size, int bandwidth, int* tsRate);
/// PIDs with good T2-MI packets (ascending), the bandwidth code of the highest PID whose
/// time stamps give one (-1 for none), and, from 5 MiB on, the TS rate.
KVAPI_RESULT T2MiAnalyse(const unsigned char* data, int size, std::vector<int>& pids, int* bandwidth,
                         int* tsRate);

} // namespace Kvapi
