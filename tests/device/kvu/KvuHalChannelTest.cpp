/*
 * Tests the channel level of KvuHal, which reads and writes the receive and transmit register
 * blocks, moves stream data and passes resets and DMA buffers to the driver. The fixture gives
 * channel 0 its two register blocks before opening it; tests then change registers behind the HAL
 * and check its answers against the writes and requests recorded. The HAL keeps state between
 * calls, namely latched flags and cached controls and sizes, which a reset clears. Types 742 and
 * 647 have their own fixtures because their transmit control and clock selection work differently.
 */
#include <vector>

#include "UsbFixture.h"
#include "sim/SimCdmac.h"

namespace KvSim {
namespace {

using namespace Kvapi;

// Block bases handed to the device as properties. In both blocks the control register is at + 4
// and the status register at + 8.
constexpr uint32_t kRx = 0x900;
constexpr uint32_t kTx = 0x800;

class KvuHalChannelTest : public UsbFixture
{
protected:
    // Derived fixtures pass another type number and keep the same register layout.
    explicit KvuHalChannelTest(int typeNumber = 685) : UsbFixture(typeNumber) {}

    void SetUp() override
    {
        m_dev.SetProperty("REGISTERS_RX", 0, kRx);
        m_dev.SetProperty("REGISTERS_TX", 0, kTx);
        UsbFixture::SetUp();
        m_ch = Channel(0);
        ASSERT_NE(m_ch, nullptr);
    }

    std::unique_ptr<KvuHal> m_ch;
};

TEST_F(KvuHalChannelTest, ReceiveFlagsAreClearedAndLatched)
{
    // Makes the simulated register behave as the flag bits 9, 10 and 13 do: writing a one clears
    // them.
    m_dev.SetWriteOneToClear(kRx + 8, 0x2600);
    // Status bits 9, 10 and 13 become flags 2, 4 and 8, so 0x2200 gives 10. The latch gathers
    // them: 10 and then 4 make 14, and bit 14 of the word adds nothing.
    const struct
    {
        uint32_t word;
        int flags;
        int latched;
    } cases[] = {{0x2200, 10, 10}, {0, 0, 10}, {0x0400, 4, 14}, {0x4000, 0, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        m_dev.SetRegister(kRx + 8, c.word);
        m_dev.m_writes.clear();
        int flags = -1, latched = -1;
        ASSERT_EQ(m_ch->GetRxFlags(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(latched, c.latched);
        // The word is written back whatever it held; the flag bits are cleared by it.
        ASSERT_EQ(m_dev.m_writes.size(), 1u);
        EXPECT_EQ(m_dev.m_writes[0], std::make_pair(kRx + 8, c.word));
        EXPECT_EQ(m_dev.Register(kRx + 8), c.word & ~0x2600u);
    }
    ASSERT_EQ(m_ch->RxClearFlags(2), KVAPI_OK);
    int flags, latched;
    ASSERT_EQ(m_ch->GetRxFlags(&flags, &latched), KVAPI_OK);
    // Clearing flag 2 takes just that bit out of the latch: 14 becomes 12.
    EXPECT_EQ(latched, 12);
}

TEST_F(KvuHalChannelTest, TransmitFlagsWriteBackOnlyWhenSet)
{
    // The transmit side knows bits 9 and 10, as flags 2 and 4; bit 13, a flag on the receive side,
    // is ignored here.
    const struct
    {
        uint32_t word;
        int flags;
    } cases[] = {{0x600, 6}, {0x400, 4}, {0x200, 2}, {0x2000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Empties the latch, as -1 has every bit set, so that the latched value comes from this
        // case alone.
        ASSERT_EQ(m_ch->TxClearFlags(-1), KVAPI_OK);
        m_dev.SetRegister(kTx + 8, c.word);
        m_dev.m_writes.clear();
        int flags = -1, latched = -1;
        ASSERT_EQ(m_ch->GetTxFlags(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(latched, c.flags);
        EXPECT_EQ(m_dev.m_writes.size(), c.flags != 0 ? 1u : 0u);
    }
    int flags, latched;
    m_dev.SetRegister(kTx + 8, 0x600);
    ASSERT_EQ(m_ch->GetTxFlags(&flags, &latched), KVAPI_OK);
    ASSERT_EQ(m_ch->TxClearFlags(2), KVAPI_OK);
    // This register is not set up to clear on write, so it is emptied by hand; otherwise flag 2
    // would be latched again.
    m_dev.SetRegister(kTx + 8, 0);
    ASSERT_EQ(m_ch->GetTxFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 4);
}

TEST_F(KvuHalChannelTest, ReceiveStatusCodes)
{
    // Bit 24 of the control register changes the meaning of codes 1 and 3: with it, 1 is valid and
    // 3 gives -1, without it the reverse. Codes 0 and 2 read the same either way.
    const struct
    {
        bool bit24;
        uint32_t code;
        int packetSize;
    } cases[] = {{true, 0, 0}, {true, 1, 1}, {true, 2, 2}, {true, 3, -1},
                 {false, 0, 0}, {false, 1, -1}, {false, 2, 2}, {false, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bit24 << " " << c.code);
        m_dev.SetRegister(kRx + 4, c.bit24 ? 1u << 24 : 0);
        // Bit 14 is set together with code 2, the one case that expects a clock.
        m_dev.SetRegister(kRx + 8, c.code | (c.code == 2 ? 1u << 14 : 0));
        int packetSize = 9, invalid = 9, clock = 9;
        ASSERT_EQ(m_ch->GetRxStatusEx(&packetSize, &invalid, &clock), KVAPI_OK);
        EXPECT_EQ(packetSize, c.packetSize);
        EXPECT_EQ(invalid, -1);
        EXPECT_EQ(clock, c.code == 2 ? 1 : 0);
    }
    m_dev.SetRegister(kRx + 76, 38000000);
    m_dev.SetRegister(kRx + 52, 17);
    int v = 0;
    ASSERT_EQ(m_ch->GetRxTsRateBps(&v), KVAPI_OK);
    EXPECT_EQ(v, 38000000);
    ASSERT_EQ(m_ch->GetRxViolCount(&v), KVAPI_OK);
    EXPECT_EQ(v, 17);
}

TEST_F(KvuHalChannelTest, ControlsAndFifoSizeAreCachedUntilReset)
{
    int v = -1;
    // The control value sits in bits 5 and 6, so 1 << 5 reads as 1.
    m_dev.SetRegister(kRx + 4, 1u << 5);
    ASSERT_EQ(m_ch->GetRxControl(&v), KVAPI_OK);
    EXPECT_EQ(v, 1);
    m_dev.SetRegister(kRx + 4, 0);  // changed behind the cache
    m_host.ClearRequests();
    ASSERT_EQ(m_ch->GetRxControl(&v), KVAPI_OK);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(m_host.Requests().empty());
    ASSERT_EQ(m_ch->RxReset(0), KVAPI_OK);
    ASSERT_EQ(m_ch->GetRxControl(&v), KVAPI_OK);
    EXPECT_EQ(v, 0);

    m_dev.SetRegister(kTx + 20, 0x10000);
    ASSERT_EQ(m_ch->GetTxMaxFifoSize(&v), KVAPI_OK);
    // The new size also replaces the cached maximum, so the 0x4000 put into the register
    // afterwards stays unseen until the reset.
    ASSERT_EQ(m_ch->SetTxFifoSize(0x8000), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(kTx + 20), 0x8000u);
    m_dev.SetRegister(kTx + 20, 0x4000);
    ASSERT_EQ(m_ch->GetTxMaxFifoSize(&v), KVAPI_OK);
    EXPECT_EQ(v, 0x8000);
    ASSERT_EQ(m_ch->SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(kTx + 4) >> 5 & 3, 3u);
    ASSERT_EQ(m_ch->TxReset(1), KVAPI_OK);
    ASSERT_EQ(m_ch->GetTxMaxFifoSize(&v), KVAPI_OK);
    EXPECT_EQ(v, 0x4000);

    // A failing set leaves nothing cached: the next read asks the device.
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_ch->SetTxControl(2), KVAPI_E_COMMUNICATION);
    m_host.ClearRequests();
    ASSERT_EQ(m_ch->GetTxControl(&v), KVAPI_OK);
    // The failed call did not reach the register, which still holds the 3 written before the
    // reset.
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(m_host.Requests().empty());
}

TEST_F(KvuHalChannelTest, ResetsCheckTheModeAndClearStateEvenOnFailure)
{
    int flags, latched;
    m_dev.SetRegister(kRx + 8, 0x200);
    ASSERT_EQ(m_ch->GetRxFlags(&flags, &latched), KVAPI_OK);
    m_host.ClearRequests();
    // A refused mode sends nothing and keeps the latched flag 2, unlike the failing reset below,
    // which clears it.
    EXPECT_EQ(m_ch->RxReset(2), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_ch->TxReset(-1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_host.Requests().empty());
    m_dev.SetRegister(kRx + 8, 0);
    ASSERT_EQ(m_ch->GetRxFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 2);

    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_ch->RxReset(1), KVAPI_E_COMMUNICATION);
    ASSERT_EQ(m_ch->GetRxFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);
    ASSERT_EQ(m_ch->TxReset(0), KVAPI_OK);
    ASSERT_EQ(m_ch->RxReset(1), KVAPI_OK);
    // The failed reset did not reach the device, so two are recorded. Each entry ends with the
    // channel and the reset mode.
    ASSERT_EQ(m_dev.m_resets.size(), 2u);
    EXPECT_EQ(m_dev.m_resets[0], (std::array<int32_t, 3>{0x60, 0, 0}));
    EXPECT_EQ(m_dev.m_resets[1], (std::array<int32_t, 3>{0x5F, 0, 1}));
}

TEST_F(KvuHalChannelTest, DataMovesByteExactThroughTheCallersBuffer)
{
    std::vector<uint8_t> got(1000);
    int count = 0;
    ASSERT_EQ(m_ch->RxRead(got.data(), 600, &count), KVAPI_OK);
    EXPECT_EQ(count, 600);
    // The second read carries on where the first stopped, and the count may be left out.
    ASSERT_EQ(m_ch->RxRead(got.data() + 600, 400, nullptr), KVAPI_OK);
    std::vector<uint8_t> want(1000);
    SimStreamPattern(0, want.data(), want.size());
    EXPECT_EQ(got, want);

    ASSERT_EQ(m_ch->TxWrite(want.data(), 1000, &count), KVAPI_OK);
    EXPECT_EQ(m_dev.m_transmitted[0], want);
    m_host.ClearRequests();
    EXPECT_EQ(m_ch->RxRead(got.data(), -1, &count), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_ch->TxWrite(nullptr, 4, &count), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());
    int overhead = 0;
    ASSERT_EQ(m_ch->GetTxPacketOverhead(&overhead), KVAPI_OK);
    EXPECT_EQ(overhead, 2048);

    std::vector<uint8_t> ring(4096);
    // The buffer is registered under channel 0 with its own address, whatever the three leading
    // arguments say.
    ASSERT_EQ(m_ch->DmaBufferCreate(7, 7, 7, 4096, ring.data()), KVAPI_OK);
    EXPECT_EQ(m_dev.m_dmaBuffers[0], std::make_pair(uint64_t(uintptr_t(ring.data())), 4096u));
    ASSERT_EQ(m_ch->DmaBufferRelease(7, 7), KVAPI_OK);
    EXPECT_TRUE(m_dev.m_dmaBuffers.empty());
}

TEST_F(KvuHalChannelTest, ClockSelectDoesNothingOffType647)
{
    EXPECT_EQ(m_ch->SetClockSelect(1), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());
}

class KvuHal742Test : public KvuHalChannelTest
{
protected:
    KvuHal742Test() : KvuHalChannelTest(742) {}
};

TEST_F(KvuHal742Test, TransmitControlGoesToTheDriver)
{
    int v = 0;
    // A fresh channel of this type answers 1 from its own state, without asking the device.
    ASSERT_EQ(m_ch->GetTxControl(&v), KVAPI_OK);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(m_host.Requests().empty());
    ASSERT_EQ(m_ch->SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(m_ch->SetTxControl(2), KVAPI_OK);
    // Control 2 reaches the driver as 0, but the HAL remembers the 2 and returns it on the next
    // read.
    EXPECT_EQ(m_dev.m_txControls, (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {0, 0}}));
    ASSERT_EQ(m_ch->GetTxControl(&v), KVAPI_OK);
    EXPECT_EQ(v, 2);
    // The driver's refusal does not reach the caller.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_BUSY);
    EXPECT_EQ(m_ch->SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(m_ch->TxReset(0), KVAPI_OK);
    m_host.ClearRequests();
    ASSERT_EQ(m_ch->GetTxControl(&v), KVAPI_OK);
    // The reset brings the remembered control back to 1, again with no request needed for reading
    // it.
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(m_host.Requests().empty());
}

class KvuHal647Test : public KvuHalChannelTest
{
protected:
    KvuHal647Test() : KvuHalChannelTest(647) {}
};

TEST_F(KvuHal647Test, ClockSwitchOverSequence)
{
    // Gives the I2C address written during the switch-over a memory to answer with.
    m_dev.m_i2c[0xCA] = std::vector<uint8_t>(256);
    EXPECT_EQ(m_ch->SetClockSelect(0), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());

    m_dev.SetRegister(48, 0x10);
    ASSERT_EQ(m_ch->SetClockSelect(1), KVAPI_OK);
    // Bit 5 is added and the bit already set is kept: 0x10 becomes 0x30.
    EXPECT_EQ(m_dev.Register(48), 0x30u);
    EXPECT_EQ(m_dev.m_i2cWrites, (std::vector<std::vector<uint8_t>>{{0xCA, 0x20, 0xA4}}));
    EXPECT_EQ(m_dev.m_clockSwitches, 1);
    const auto requests = m_host.Requests();
    // The whole switch-over takes four requests, and the code checked next is that of the last
    // one.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(uint32_t(requests[3].m_code), 0x0000AE61u);

    m_host.ClearRequests();
    ASSERT_EQ(m_ch->SetClockSelect(1), KVAPI_OK);
    EXPECT_EQ(m_host.Requests().size(), 1u);  // already switched: one read
}

} // namespace
} // namespace KvSim
