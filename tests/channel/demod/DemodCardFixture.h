// A simulated one-port demodulator card with its receive DMA path, the device over it, and
// the in-process demodulation service in a private pipe directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DemodServiceStandIn.h"
#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

namespace DemodTest {

using namespace Kvapi;
using Bytes = std::vector<uint8_t>;

// MakeCard creates the device with this number and the public-API tests look the card up by it, so
// both must use the same value.
constexpr uint64_t kDemodSerial = 5086200015ull;  // the simulated card's

// Base of the demodulator tests. SetUp brings up only the service; a test calls MakeCard or
// MakeL3Card itself, after which m_device is valid until TearDown.
class DemodCardTest : public ::testing::Test
{
protected:
    /// A card of the device type given.
    explicit DemodCardTest(int32_t typeNumber = 5086) : m_config(DemodCardConfig(typeNumber)) {}
    static KvSim::SimPcieCardConfig DemodCardConfig(int32_t typeNumber)
    {
        KvSim::SimPcieCardConfig config;
        config.m_typeNumber = typeNumber;
        return config;
    }

    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/kvdemodbb2XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Set before the service starts and cleared only after it has stopped.
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
        ASSERT_TRUE(m_service.Start());
    }
    void TearDown() override
    {
        // The device goes before the service it may still talk to. It is null when a test made no
        // card.
        if (m_device != nullptr)
            m_device->Release();
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        // With an error code remove_all does not throw, so a leftover file cannot fail the test
        // here.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    /// A demodulator input port 0 with the capabilities and data types given, its DMA path
    /// playing m_stream; then the device.
    void MakeCard(const std::vector<std::string>& caps, const std::vector<int>& dataTypes, bool dma = true)
    {
        for (const std::string& c : caps)
            m_card.SetProperty("CAP_" + c, 0, 1);
        m_card.SetIoConfig(0, "IODIR", {"INPUT", "INPUT", -1});
        for (size_t i = 0; i < dataTypes.size(); i++)
            m_card.SetProperty("PORT_DATATYPE#" + std::to_string(i), 0, dataTypes[i]);
        if (dma) {
            m_dma = m_card.AddDmaChannel(0);
            // The source reads m_stream at the time of each transfer, so Play may come after the
            // card is made. Past the end it delivers zeros.
            m_dma.m_cdmac->SetRxSource([this](uint64_t offset, uint8_t* b, size_t n) {
                for (size_t i = 0; i < n; ++i)
                    b[i] = offset + i < m_stream.size() ? m_stream[offset + i] : 0;
            });
        }
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kDemodSerial), false),
                  KVAPI_OK);
    }
    void MakeL3Card(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> caps{"DEMOD", "INPUT", "L3MODE", "RX_DVBS2", "RX_DVBS"};
        caps.insert(caps.end(), extra.begin(), extra.end());
        MakeCard(caps, {2});
    }
    /// The stream the DMA path plays (padded to whole words).
    void Play(Bytes stream)
    {
        // Rounds up to a multiple of four: 5 bytes become 8, 8 stay 8 and an empty stream stays
        // empty.
        stream.resize((stream.size() + 3) & ~size_t{3}, 0);
        m_stream = std::move(stream);
        if (m_dma.m_cdmac != nullptr)
            m_dma.m_cdmac->SetStreamLimit(m_stream.size());
    }

    std::vector<int32_t> CommandsSince(size_t from) const
    {
        const auto all = m_service.Commands();
        // A start beyond the list is clamped to its end and gives an empty result.
        return std::vector<int32_t>(all.begin() + std::min(from, all.size()), all.end());
    }

    std::string m_dir;
    KvSim::DemodServiceStandIn m_service;
    // Must stay declared before m_card, whose initialiser uses both m_config and m_host; members
    // are initialised in declaration order.
    KvSim::SimPcieCardConfig m_config;
    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0, m_config);
    KvSim::SimDmaChannel m_dma{};
    Bytes m_stream;
    Device* m_device = nullptr;
};

} // namespace DemodTest
