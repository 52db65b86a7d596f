// A simulated card with an open CORE on it.
#pragma once

#include <gtest/gtest.h>

#include "Proxy/Core/KvPcieProxyCORE.h"
#include "support/Wire.h"
#include "sim/SimPcieCard.h"

class CoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_core.Open(0, true), KVAPI_OK);
        m_host.ClearRequests();
    }

    /// The request part (after the 8-byte size header) of the last request of the code.
    std::vector<uint8_t> LastRequest(uint32_t code) const
    {
        const std::vector<KvSim::SimRequest> all = m_host.Requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->m_code == code && it->m_in.size() >= 8)
                return std::vector<uint8_t>(it->m_in.begin() + 8, it->m_in.end());
        return {};
    }

    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0);
    Kvapi::KvPcieProxyCORE m_core;
};
