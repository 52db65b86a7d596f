// Scheduling of one group of matrix threads.
#pragma once

#include <cstdint>
#include <vector>

namespace Kvapi {

struct KvMxThreadSettings
{
    /// CPUs the threads may run on; empty leaves the affinity alone.
    std::vector<int32_t> m_Cpus;
    /// 0 normal time-sharing, 1 real-time first-in-first-out, 2 real-time round robin.
    int32_t m_Policy = 0;
    /// The real-time priority for policies 1 and 2, the nice value for policy 0.
    int32_t m_Priority = 0;
};

} // namespace Kvapi
