// A simulated card with DMA paths and an open CORE, and a bounded wait for the card's
// own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <poll.h>

#include "support/CoreFixture.h"
#include "Proxy/Af/KvAf.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"

class DmaFixture : public CoreFixture
{
protected:
    static constexpr int kAfDma = 7;

    /// A DMA path on the port and its application function.
    Kvapi::KvAf& AddDma(int port, const KvSim::SimCdmacConfig& config = {})
    {
        m_channels[port] = m_card.AddDmaChannel(port, config);
        Kvapi::KvAf& af = m_afs[port];
        EXPECT_EQ(af.InitUnnamed(kAfDma, &m_core, port), KVAPI_OK);
        return af;
    }
    KvSim::SimCdmac& Card(int port) { return *m_channels.at(port).m_cdmac; }

    /// Polls the condition in 1 ms steps; false after the time-out.
    static bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            ::poll(nullptr, 0, 1);
        }
        return true;
    }

    std::map<int, KvSim::SimDmaChannel> m_channels;
    std::map<int, Kvapi::KvAf> m_afs;  // destroyed before the card: they give their rings back
};
