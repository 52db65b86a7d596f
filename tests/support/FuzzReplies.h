// Fuzz targets over driver replies: every request a call makes is answered with the
// input's bytes over the start of the reply room the simulated driver filled.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"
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

/// A finished event wait of a HAL: the record is whatever the driver left in the output.
template <class Hal>
void DecodeEventReply(Hal& hal, const std::vector<uint8_t>& reply)
{
    std::unique_ptr<Kvapi::IXpAsyncIoCtl> request(Kvapi::Xp::Instance().CreateAsyncIoCtl());
    hal.InitEventRequest(request.get());
    request->ResizeOutput(uint32_t(reply.size()));
    if (!reply.empty())
        std::memcpy(request->GetOutputBuffer(nullptr), reply.data(), reply.size());
    int type = 0, value = 0, extra = 0;
    hal.DecodeEventRequest(request.get(), &type, &value, &extra);
}

} // namespace kvtest
