// A simulated new-generation card whose port 0 is an IP port with a network block, the
// device over it, and the network namespace with the port's adapter: the fixture of the
// new-generation IP channel tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "Device/Pcie/PcieDevice.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimPcieCard.h"
#include "xp_net/NetNsSupport.h"

namespace Kvapi::Test {

class NwPortCardTest : public NetNsTest
{
protected:
    /// The port's capabilities and network block; its MAC is 02:14:f4:5a:<id>:02, the
    /// pipe's alignment reserveBits / 8 bytes.
    void AddNwPort(uint8_t id, int32_t reserveBits = 32)
    {
        m_Id = id;
        m_Card.SetProperty("CAP_IP", 0, 1);
        m_Card.SetProperty("CAP_IPPAIR", 0, 1);
        KvSim::SimNwConfig config;
        config.m_mac = {0x02, 0x14, 0xF4, 0x5A, id, 0x02};
        config.m_reserveBits = reserveBits;
        m_Nw = static_cast<KvSim::SimNwBlock*>(
            &m_Card.AddBlock(std::make_unique<KvSim::SimNwBlock>(0x300, 0, config)));
        m_Card.AddAfInstance("AF_NW", 0, "", {{"DF_NW_1", "", 46, 0x300}});
    }
    void CreateDevice(uint64_t serial)
    {
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(serial), false),
                  KVAPI_OK);
    }
    /// Fixtures free their channel first.
    void TearDown() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
        NetNsTest::TearDown();
    }

    /// The namespace with the port's adapter kva (10.77.0.1/24) paired with kvb; false
    /// when the test was skipped.
    bool Namespace()
    {
        NetNsTest::SetUp();
        if (IsSkipped())
            return false;
        char a[18], b[18];
        std::snprintf(a, sizeof a, "02:14:f4:5a:%02x:02", m_Id);
        std::snprintf(b, sizeof b, "02:14:f4:5a:%02x:03", m_Id);
        MakeVethPair("kva", "kvb", a, b);
        if (IsSkipped())
            return false;
        EXPECT_TRUE(Ip("addr add 10.77.0.1/24 dev kva"));
        return true;
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0);
    KvSim::SimNwBlock* m_Nw = nullptr;
    Device* m_Device = nullptr;

private:
    uint8_t m_Id = 0;
};

} // namespace Kvapi::Test
