// Simulated devices for the matrix port tests: a classic card whose ports take
// capabilities and IO items, a card driven through function blocks and a new-generation
// device, each behind an attached public device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "KvDevice.h"
#include "sim/SimBb2Desc.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimPcieCard.h"

namespace Kvapi::Test {

/// A public device over a device object the test made.
class MatrixHeldDevice : public KvDevice
{
public:
    void Hold(Device* device)
    {
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

class MatrixDevicesTest : public ::testing::Test
{
protected:
    static constexpr int64_t kClassicSerial = 2145000101;
    static constexpr int64_t kFbSerial = 5086200015;
    static constexpr int64_t kBb2Serial = 2178000011;

    MatrixDevicesTest() : m_Card(KvSim::SimKvaCard::AddTo(m_Host, 0))
    {
        m_Card.SetInfo32(16, 2145);
        std::memcpy(m_Card.Config().m_info.data() + 40, &kClassicSerial, 8);
        m_Card.SetProperty("PORT_COUNT", -1, 8);
        m_Card.SetProperty("REF_CLK_FREQ", -1, 54000000);
        m_Card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_Card.SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
        for (int p = 0; p < 8; p++)
            m_Card.SetIoConfig(p, "IODIR", "INPUT", "INPUT");
    }

    /// Capabilities of a 0-based port of the classic card, by name without "CAP_".
    void Caps(int port, std::initializer_list<const char*> caps)
    {
        for (const char* c : caps)
            m_Card.SetProperty(std::string("CAP_") + c, port, 1);
    }

    /// Opens the classic card (again) once its ports are described.
    void AttachClassic()
    {
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        ASSERT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter,
                                    -1, false),
                  KVAPI_OK);
        m_Classic.Hold(device);
    }

    void AttachFunctionBlockCard(std::initializer_list<const char*> port0Caps)
    {
        auto& card = KvSim::SimPcieCard::AddTo(m_Host, 0);
        card.SetProperty("PORT_COUNT", -1, 1);
        for (const char* c : port0Caps)
            card.SetProperty(std::string("CAP_") + c, 0, 1);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &device, -1, -1, -1, 0, &typeCounter,
                                     kFbSerial, false),
                  KVAPI_OK);
        m_Fb.Hold(device);
    }

    void AttachBb2()
    {
        KvSim::SimBb2DeviceConfig config;
        config.m_serial = kBb2Serial;
        config.m_typeNumber = 2178;
        KvSim::SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.SetVpdLayout(0, 256, 256, 256, 512);
        KvSim::SimBb2Device::AddTo(m_Host, 0, config).SetDescription(desc);
        ASSERT_EQ(m_Bb2.AttachToSerial(kBb2Serial), KVAPI_OK);
        ASSERT_TRUE(m_Bb2.IsBb2Device());
    }

    KvSim::SimHost m_Host;
    KvSim::SimKvaCard& m_Card;
    MatrixHeldDevice m_Classic;
    MatrixHeldDevice m_Fb;
    KvDevice m_Bb2;
};

} // namespace Kvapi::Test
