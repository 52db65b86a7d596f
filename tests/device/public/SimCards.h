// Simulated hosts of PCIe cards of the new driver for the device tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

/// A card per config, at nodes 0, 1, ...
class SimCardsTest : public ::testing::Test
{
protected:
    static KvSim::SimPcieCardConfig Card(int64_t serial, int ports = 2)
    {
        KvSim::SimPcieCardConfig c;
        c.m_serial = uint64_t(serial);
        c.m_portCount = ports;
        return c;
    }

    /// Every port of a card is an input until a test says otherwise.
    void AddCards(const std::vector<KvSim::SimPcieCardConfig>& configs)
    {
        for (const auto& c : configs) {
            m_cards.push_back(&KvSim::SimPcieCard::AddTo(m_host, int(m_cards.size()), c));
            for (int port = 0; port < c.m_portCount; port++)
                m_cards.back()->SetIoConfig(port, "IODIR", {"INPUT", "", -1, -1});
        }
    }

    KvSim::SimHost m_host;
    std::vector<KvSim::SimPcieCard*> m_cards;
};
