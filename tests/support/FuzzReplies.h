// Fuzz targets over driver replies: every request a call makes is answered with the
// input's bytes over the start of the reply room the simulated driver filled.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/SimHost.h"

namespace kvtest {

/// Until host.ClearFaults(); reply must outlive the calls it answers.
inline void AnswerEveryRequestWith(KvSim::SimHost& host, const std::vector<uint8_t>& reply)
{
    host.AddFault(KvSim::SimFault{.m_mutateReply =
                                      [&reply](uint8_t* room, size_t roomSize) {
                                          if (!reply.empty())
                                              std::memcpy(room, reply.data(), std::min(roomSize, reply.size()));
                                      },
                                  .m_times = -1});
}

} // namespace kvtest
