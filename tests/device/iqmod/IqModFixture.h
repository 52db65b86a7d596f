// A 5807 card with the transmit path of port 1 (port index 0) and a device attached to it;
// DAC waits are counted, not slept, and every block command is logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Device/Dac/IqModChannel.h"
#include "KvDevice.h"
#include "Xp/Base/XpFunctions.h"
#include "sim/SimAd9163.h"
#include "sim/SimHost.h"
#include "sim/SimIqMod5807.h"
#include "sim/SimPcieCard.h"
#include "sim/SimStateBlock.h"

namespace IqModTest {

inline void NoSleep(unsigned) {}

inline KvSim::SimPcieCardConfig Card5807()
{
    KvSim::SimPcieCardConfig c;
    c.m_typeNumber = 5807;
    c.m_subType = 0;
    c.m_firmwareVariant = 0;
    c.m_serial = 5807000001ull;
    c.m_deviceId = 0x5807;
    c.m_portCount = 1;
    return c;
}

class IqModFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previousSleep = Kvapi::XpSetSleepHook(&NoSleep);
        m_port = KvSim::SimAddIqMod5807(m_card, 0, m_chip, m_log);
        m_card.SetIoConfig(0, "IODIR", {"OUTPUT", "", -1, -1});
        m_card.SetProperty("CAP_MOD", 0, 1);
        ASSERT_EQ(m_kv.AttachToSerial(int64_t(Card5807().m_serial)), KVAPI_OK);
    }
    void TearDown() override { Kvapi::XpSetSleepHook(m_previousSleep); }

    Kvapi::Device* Dev() const { return m_kv.GetDevice(); }

    /// A control for port 1 after a successful Init, the log emptied.
    std::unique_ptr<Kvapi::IqModChannel> Ready()
    {
        auto c = std::make_unique<Kvapi::IqModChannel>(Dev(), 1);
        EXPECT_EQ(c->Init(), KVAPI_OK);
        m_log.clear();
        return c;
    }

    /// The logged commands as text, leaving out the blocks named.
    std::vector<std::string> Log(const std::vector<std::string>& without = {"SPIM", "CDMAC"}) const
    {
        std::vector<std::string> out;
        for (const auto& call : m_log) {
            bool skip = false;
            for (const auto& w : without)
                skip = skip || call.m_block == w;
            if (!skip)
                out.push_back(call.Text());
        }
        return out;
    }

    /// The first argument word of the last command of that number the block got; -1 none.
    int LastArg(const std::string& block, int command) const
    {
        for (auto it = m_log.rbegin(); it != m_log.rend(); ++it)
            if (it->m_block == block && it->m_command == command)
                return it->m_args.empty() ? 0 : it->m_args[0];
        return -1;
    }

    /// Whether any open file holds the block's exclusive access.
    bool Held(const std::string& block) const
    {
        return m_card.Holder(m_port.Block(block).FbId(), 0) != nullptr;
    }

    KvSim::SimAd9163 m_chip;
    std::vector<KvSim::SimIqModCall> m_log;
    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0, Card5807());
    KvSim::SimIqMod5807Port m_port;
    Kvapi::KvDevice m_kv;
    Kvapi::XpSleepHook m_previousSleep = nullptr;
};

} // namespace IqModTest
