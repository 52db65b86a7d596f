// The simulated card's transmit FIFO through the card HAL: filled by transmit writes,
// drained at the test's rate on the card clock only while sending, underflows flagged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/KvaCardFixture.h"

namespace {

using Kvapi::KvaHal;
using namespace KvaTest;

class KvaTxFifoTest : public KvaCardTest
{
protected:
    void SetUp() override
    {
        m_card.SetInfo32(16, 5394);
        ASSERT_EQ(m_hal.AttachDevice(0, 0, 0), KVAPI_OK);
        m_card.SetTxSink(0, [this](uint64_t offset, uint8_t* bytes, size_t count) {
            EXPECT_EQ(offset, m_sent.size());
            m_sent.insert(m_sent.end(), bytes, bytes + count);
        });
    }

    /// Writes n bytes that carry their own position in the stream.
    void Write(int n)
    {
        alignas(128) uint8_t block[256];
        ASSERT_EQ(n % 128, 0);
        for (int at = 0; at < n; at += int(sizeof block)) {
            const int len = std::min<int>(int(sizeof block), n - at);
            for (int k = 0; k < len; ++k)
                block[k] = uint8_t(m_written++ * 7);
            ASSERT_EQ(m_hal.TxWrite(block, len, nullptr), KVAPI_OK);
        }
    }

    KvaHal m_hal;
    std::vector<uint8_t> m_sent;
    uint64_t m_written = 0;
};

} // namespace

TEST_F(KvaTxFifoTest, DrainsExactlyWhileSendingAndFlagsUnderflows)
{
    // 3 bytes every 7 ticks.
    m_card.SetTxDrainRate(0, 3, 7);
    struct Step
    {
        const char* what;
        int write;      // bytes written first
        int control;    // transmit control set next (0: unchanged)
        uint64_t ticks; // clock advanced last
        int load;       // then: the load the HAL reads
        size_t sent;    // bytes the sink holds
        int flags, latched;
    };
    const Step steps[] = {
        {"writes fill", 1024, 0, 0, 1024, 0, 0, 0},
        {"idle keeps them", 0, 1, 700, 1024, 0, 0, 0},
        {"hold keeps them", 0, 2, 700, 1024, 0, 0, 0},
        {"send: 10 ticks owe 30/7", 0, 3, 10, 1020, 4, 0, 0},
        {"the remainder carries", 0, 0, 4, 1018, 6, 0, 0},
        {"whole periods", 0, 0, 700, 718, 306, 0, 0},
        {"more owed than held", 0, 0, 7000, 0, 1024, 2, 2},
        {"refilled and enough again", 256, 0, 7, 253, 1027, 0, 2},
        {"empty in hold is no underflow", 0, 2, 7000, 253, 1027, 0, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.write != 0)
            Write(s.write);
        if (s.control != 0) {
            ASSERT_EQ(m_hal.SetTxControl(s.control), KVAPI_OK);
        }
        m_card.AdvanceClock(s.ticks);
        int load = -1, flags = -1, latched = -1;
        ASSERT_EQ(m_hal.GetTxFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(load, s.load);
        EXPECT_EQ(m_card.TxFifoLoad(0), size_t(s.load));
        EXPECT_EQ(m_sent.size(), s.sent);
        ASSERT_EQ(m_hal.GetTxFlags(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(flags, s.flags);
        EXPECT_EQ(latched, s.latched);
    }
    // The bytes left in the order written.
    for (size_t k = 0; k < m_sent.size(); ++k)
        ASSERT_EQ(m_sent[k], uint8_t(k * 7)) << k;
    // The clear names the underflow; other bits leave it latched.
    ASSERT_EQ(m_hal.TxClearFlags(4), KVAPI_OK);
    int flags = -1, latched = -1;
    ASSERT_EQ(m_hal.GetTxFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 2);
    ASSERT_EQ(m_hal.TxClearFlags(2), KVAPI_OK);
    ASSERT_EQ(m_hal.GetTxFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);
    // The card clock the counter reads is the one the drain runs on.
    uint32_t count = 0;
    ASSERT_EQ(m_hal.GetRefClkCnt(&count), KVAPI_OK);
    EXPECT_EQ(count, 700u + 700 + 10 + 4 + 700 + 7000 + 7 + 7000);
}

TEST_F(KvaTxFifoTest, APortWithoutDrainRateHandsWritesToItsSinkAtOnce)
{
    Write(512);
    int load = -1;
    ASSERT_EQ(m_hal.GetTxFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    EXPECT_EQ(m_sent.size(), 512u);
}
