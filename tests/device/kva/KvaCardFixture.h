// A simulated classic card with one located block set on port 0, and helpers to read what
// the driver got.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Device/Kva/KvaHal.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

namespace KvaTest {

constexpr int kTx = 0x100;
constexpr int kRx = 0x200;
constexpr int kDma = 0x300;
constexpr int kSpi = 0x400;
constexpr int kMod = 0x500;
constexpr int kRf = 0x600;

/// Little-endian bytes of 32-bit words.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k)
            bytes.push_back(uint8_t(w >> (8 * k)));
    return bytes;
}

/// A HAL whose word primitives a test can intercept: reactions memory cannot give.
class ReactiveKvaHal : public Kvapi::KvaHal
{
public:
    std::function<bool(int offset, uint32_t* value)> m_rxRead;  ///< true: handled
    std::function<bool(int offset, uint32_t* value)> m_spiRead;

    KVAPI_RESULT ReadRxRegister(int offset, uint32_t* value) override
    {
        if (m_rxRead && m_rxRead(offset, value))
            return KVAPI_OK;
        return KvaHal::ReadRxRegister(offset, value);
    }

protected:
    KVAPI_RESULT ReadSpiRegister(int offset, uint32_t* value) override
    {
        if (m_spiRead && m_spiRead(offset, value))
            return KVAPI_OK;
        return KvaHal::ReadSpiRegister(offset, value);
    }
};

class KvaCardTest : public ::testing::Test
{
protected:
    KvaCardTest()
        : m_card(KvSim::SimKvaCard::AddTo(m_host, 0))
    {
        const std::pair<const char*, int> blocks[] = {
            {"REGISTERS_TX", kTx},   {"REGISTERS_RX", kRx},   {"REGISTERS_DMA", kDma},
            {"REGISTERS_SPI", kSpi}, {"REGISTERS_MOD", kMod}, {"REGISTERS_RF", kRf}};
        for (const auto& [name, offset] : blocks)
            m_card.SetProperty(name, 0, offset);
        m_card.SetProperty("DMA_MEM_ALIGNMENT", 0, 128);
    }

    /// Requests of one code since the last ClearRequests.
    std::vector<KvSim::SimRequest> Sent(uint32_t code) const
    {
        std::vector<KvSim::SimRequest> out;
        for (auto& r : m_host.Requests())
            if (uint32_t(r.m_code) == code)
                out.push_back(r);
        return out;
    }

    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
};

} // namespace KvaTest
