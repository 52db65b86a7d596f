// A USB device on a simulated host and a device-level HAL attached to it.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Device/Kvu/KvuHal.h"
#include "sim/SimHost.h"
#include "sim/SimUsbDevice.h"

namespace KvSim {

/// Little-endian 32-bit words as bytes.
inline std::vector<uint8_t> Words(std::initializer_list<int64_t> words)
{
    std::vector<uint8_t> bytes;
    for (int64_t w : words) {
        // Keeps the low 32 bits, so -1 and 0xFFFFFFFF give the same four bytes.
        const auto v = static_cast<uint32_t>(w);
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
    return bytes;
}

// The index counts words, not bytes, and the buffer must hold at least 4 * (index + 1) bytes.
inline int32_t WordAt(const std::vector<uint8_t>& bytes, size_t index)
{
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + 4 * index, 4);
    return v;
}

class UsbFixture : public ::testing::Test
{
protected:
    explicit UsbFixture(int typeNumber = 685)
        : m_dev(SimUsbDevice::AddTo(m_host, 0, Config(typeNumber)))
    {
    }

    static SimUsbConfig Config(int typeNumber)
    {
        SimUsbConfig c;
        c.m_typeNumber = typeNumber;
        // Type 742 gives 0x200 + 230 = 0x2E6, and the default 685 gives 0x2AD.
        c.m_usbDeviceId = uint16_t(0x0200 + typeNumber % 256);
        return c;
    }

    void SetUp() override
    {
        ASSERT_EQ(m_hal.AttachDevice(0, -1, 0), KVAPI_OK);
        // Drops the requests made by attaching, so a test counts only its own.
        m_host.ClearRequests();
    }

    /// A channel HAL for the port, on a second handle of the node.
    std::unique_ptr<Kvapi::KvuHal> Channel(int port)
    {
        std::unique_ptr<Kvapi::IKvHal> hal;
        EXPECT_EQ(m_hal.CreateChannelHal(&hal, port, 0), KVAPI_OK);
        m_host.ClearRequests();
        // Ownership moves to the caller only when the cast fits; otherwise hal still owns the
        // object and frees it on return.
        if (dynamic_cast<Kvapi::KvuHal*>(hal.get()) == nullptr)
            return nullptr;
        return std::unique_ptr<Kvapi::KvuHal>(static_cast<Kvapi::KvuHal*>(hal.release()));
    }

    SimRequest Last() const
    {
        const auto all = m_host.Requests();
        return all.empty() ? SimRequest{} : all.back();
    }

    // The order matters: m_dev is created inside m_host, and m_hal, declared last, is destroyed
    // first, while the host it is attached to still exists.
    SimHost m_host;
    SimUsbDevice& m_dev;
    Kvapi::KvuHal m_hal;
};

} // namespace KvSim
