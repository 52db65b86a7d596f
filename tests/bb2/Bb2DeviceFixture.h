// A simulated new-generation device on node 0 with a small description the test can
// change before it opens the device object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

class Bb2DeviceTest : public ::testing::Test
{
protected:
    Bb2DeviceTest()
    {
        m_desc.SetProperty("Device.NumPorts", 2);
        m_desc.SetTextProperty("Device.Bus", "PCIe");
        m_desc.m_FirmwareWords = {0, 0, 4, 6, 8, 0};
        m_desc.m_History = {{4, "2024-01-15 09:30", {}}};
    }

    /// A device object on the node with the description as it is now; not initialised.
    std::unique_ptr<Kvapi::KvBb2Device> Open(int node = 0)
    {
        m_node.SetDescription(m_desc);
        auto dal = std::make_unique<Kvapi::KvBb2Dal>();
        EXPECT_EQ(dal->OpenByIndex(node, true), KVAPI_OK);
        return std::make_unique<Kvapi::KvBb2Device>(std::move(dal));
    }

    /// Opened and initialised, with the request record cleared.
    std::unique_ptr<Kvapi::KvBb2Device> Attach()
    {
        auto device = Open();
        EXPECT_EQ(device->Init(), KVAPI_OK);
        m_host.ClearRequests();
        return device;
    }

    /// The requests of one area since the record was last cleared.
    std::vector<KvSim::SimRequest> RequestsOf(uint32_t code) const
    {
        std::vector<KvSim::SimRequest> of;
        for (const KvSim::SimRequest& r : m_host.Requests())
            if (r.m_code == code)
                of.push_back(r);
        return of;
    }

    KvSim::SimHost m_host;
    KvSim::SimBb2Device& m_node = KvSim::SimBb2Device::AddTo(m_host, 0);
    KvSim::SimBb2Desc m_desc;
};
