// A card HAL over a simulated card whose RF block carries a DAC serial interface: each
// write of the serial word sets its ready bit again (unless a test holds it clear) and is
// logged, and the DAC error flag reads set until a chosen reprogramming attempt. Fixed
// waits are counted, not slept.
#pragma once

#include <utility>
#include <vector>

#include "support/KvaCardFixture.h"
#include "Xp/Base/XpFunctions.h"

namespace DacTest {

constexpr int kSerial = 52;      // DAC serial word of the RF block
constexpr int kDacCtrl = 48;     // DAC control and error word
constexpr int kDacClock = 64;    // DAC clock and band word
constexpr int kBurstCmd = 80;    // DAC burst command word
constexpr int kBurstData = 84;   // DAC burst data word
constexpr uint32_t kReady = 1u << 18;
constexpr uint32_t kError = 1u << 5;

inline std::vector<unsigned>& Sleeps()
{
    static std::vector<unsigned> sleeps;
    return sleeps;
}

inline void RecordSleep(unsigned ms)
{
    Sleeps().push_back(ms);
}

class DacKvaHal : public Kvapi::KvaHal
{
public:
    explicit DacKvaHal(KvSim::SimKvaCard& card)
        : m_card(card)
    {
    }

    KvSim::SimKvaCard& m_card;
    std::vector<std::pair<int, int>> m_DacWrites;  ///< (address, value); (-1, 0) a reset
    std::vector<std::pair<int, std::vector<int>>> m_Bursts;  ///< first address, bytes
    bool m_HoldReady = false;
    int m_Resets = 0;
    int m_ClearAtAttempt = 1;  ///< the reset count from which the error flag reads clear
    int m_FailRfWriteAt = 0;   ///< 1-based RF word write that fails; 0 none
    int m_RfWrites = 0;

    uint32_t& Rf(int offset) { return m_card.Reg(uint32_t(KvaTest::kRf + offset)); }

    KVAPI_RESULT WriteRfRegister(int offset, uint32_t value) override
    {
        if (++m_RfWrites == m_FailRfWriteAt)
            return KVAPI_E_DEV_DRIVER;
        const KVAPI_RESULT r = KvaHal::WriteRfRegister(offset, value);
        if (offset == kSerial) {
            if (value & 0x20000u) {
                m_DacWrites.emplace_back(-1, 0);
                ++m_Resets;
            } else if (value & 0x10000u) {
                m_DacWrites.emplace_back(int(value >> 8 & 0x7F), int(value & 0xFF));
            }
            Rf(kSerial) = m_HoldReady ? Rf(kSerial) & ~kReady : Rf(kSerial) | kReady;
        }
        if (offset == kBurstCmd && (value & 2u) != 0) {
            const int count = int(value >> 2 & 3) + 1;
            const int last = int(value >> 16);
            std::vector<int> bytes;
            for (int i = 0; i < count; ++i)
                bytes.push_back(int(Rf(kBurstData) >> (8 * i) & 0xFF));
            m_Bursts.emplace_back(last - count + 1, bytes);
            Rf(kBurstCmd) = m_HoldReady ? 0 : 1;
        }
        return r;
    }

    KVAPI_RESULT ReadRfRegister(int offset, uint32_t* value) override
    {
        if (offset == kDacCtrl) {
            const bool error = m_Resets < m_ClearAtAttempt;
            Rf(kDacCtrl) = error ? Rf(kDacCtrl) | kError : Rf(kDacCtrl) & ~kError;
        }
        return KvaHal::ReadRfRegister(offset, value);
    }
};

class DacCardTest : public KvaTest::KvaCardTest
{
protected:
    DacCardTest()
        : m_hal(m_card)
    {
        m_previousSleep = Kvapi::XpSetSleepHook(&RecordSleep);
        Sleeps().clear();
        EXPECT_EQ(m_hal.AttachDevice(0, 0, 0), KVAPI_OK);
        m_hal.Rf(kSerial) = kReady;
        m_hal.Rf(kBurstCmd) = 1;
    }
    ~DacCardTest() override { Kvapi::XpSetSleepHook(m_previousSleep); }

    DacKvaHal m_hal;
    Kvapi::XpSleepHook m_previousSleep = nullptr;
};

} // namespace DacTest
