/*
 * Exercises the access objects of the burst, data and DDR FIFOs against simulated blocks. The
 * tests set levels, event counts or status words on a block, read them back through the access
 * object, and in places send a setting the other way. One test joins a burst FIFO to a running DMA
 * ring to see data back up behind it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DmaFixture.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Tx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvPalDATAFIFO_Tx.h"
#include "Proxy/Dma/KvPalDDRFIFO_Tx.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

class KvPalFifoTest : public DmaFixture
{
protected:
    /// A transmit path of its own: burst FIFO, data FIFO and DDR FIFO on port 3.
    KvAf& AddTransmitFifos()
    {
        // The card takes ownership of the block; the pointer kept here is borrowed so that a test
        // can drive the block directly.
        m_burst = static_cast<SimBurstFifo*>(&m_card.AddBlock(std::make_unique<SimBurstFifo>(0x601, 3)));
        m_data = static_cast<SimDataFifo*>(&m_card.AddBlock(std::make_unique<SimDataFifo>(0x602, 3)));
        m_ddr = static_cast<SimDdrFifo*>(&m_card.AddBlock(std::make_unique<SimDdrFifo>(0x603, 3)));
        // The last number of each row repeats the identifier its block was built with, which ties
        // the names to the three blocks above.
        m_card.AddAfInstance("AF_IQMODCHAN", 3, "",
                             {{"BC_BURSTFIFO_3", "", 32, 0x601}, {"DF_DATAFIFO_3", "", 54, 0x602},
                              {"BC_DDRFIFO_3", "", 52, 0x603}});
        EXPECT_EQ(m_af.InitUnnamed(15, &m_core, 3), KVAPI_OK);
        return m_af;
    }

    /// Runs GetFlags and answers {current, latched}.
    template <class T>
    std::pair<int, int> Flags(T* pal)
    {
        int current = -1, latched = -1;
        EXPECT_EQ(pal->GetFlags(&current, &latched), KVAPI_OK);
        return {current, latched};
    }

    SimBurstFifo* m_burst = nullptr;
    SimDataFifo* m_data = nullptr;
    SimDdrFifo* m_ddr = nullptr;
    // Declared in the derived fixture, so it is destroyed before the card and core held by the
    // base classes.
    KvAf m_af;
};

} // namespace

// The first number compares the event count with the previous reading, the second remembers a
// change until it is cleared. Three events give (2, 2); a reading without new events gives (0, 2),
// because the latch stays.
TEST_F(KvPalFifoTest, EventCountsLatchIntoFlags)
{
    KvAf& af = AddTransmitFifos();
    KvPalBURSTFIFO_Tx* burst = nullptr;
    KvPalDATAFIFO_Tx* data = nullptr;
    ASSERT_EQ(af.GetPal("", &burst), KVAPI_OK);
    ASSERT_EQ(af.GetPal("", &data), KVAPI_OK);
    using F = std::pair<int, int>;

    // Both latch the same way from their own event counts.
    auto check = [&](auto* pal, SimFifoBlock& block) {
        EXPECT_EQ(Flags(pal), F(0, 0));
        block.AddEvents(3);
        EXPECT_EQ(Flags(pal), F(2, 2));
        block.AddEvents(2);
        EXPECT_EQ(Flags(pal), F(2, 2));
        EXPECT_EQ(Flags(pal), F(0, 2));  // reading is itself a reading of the count

        // Mask 1 does not include the latched bit 2, so nothing is asked of the driver and the
        // latch survives.
        m_host.ClearRequests();
        EXPECT_EQ(pal->ClearFlags(1), KVAPI_OK);
        EXPECT_TRUE(m_host.Requests().empty());
        EXPECT_EQ(Flags(pal), F(0, 2));

        // One event arrives unread before the clear. Clearing bit 2 takes the present count as the
        // new reference, so that event does not turn up in the next reading.
        block.AddEvents(1);
        EXPECT_EQ(pal->ClearFlags(2 | 1), KVAPI_OK);  // the new count is the reference
        EXPECT_EQ(Flags(pal), F(0, 0));
    };
    check(burst, *m_burst);
    check(data, *m_data);
}

TEST_F(KvPalFifoTest, BurstFifoReportsTheControllersLevel)
{
    SimCdmacConfig config;
    config.m_fifoSize = 8192;
    KvAf& af = AddDma(0, config);
    KvPalBURSTFIFO_Rx* burst = nullptr;
    KvPalCDMAC_Rx* rx = nullptr;
    ASSERT_EQ(af.GetPal("", &burst), KVAPI_OK);
    ASSERT_EQ(af.GetPal("", &rx), KVAPI_OK);
    int size = 0, load = -1;
    EXPECT_EQ(burst->GetFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 8192);
    EXPECT_EQ(burst->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);

    // Nobody reads the ring: it fills, then the card's FIFO behind it.
    ASSERT_EQ(rx->AllocateBuffer(4096), KVAPI_OK);
    ASSERT_EQ(rx->SetRxControl(1), KVAPI_OK);
    // The ring has to fill first; the backlog then raises the card's FIFO to its full 8192 bytes.
    ASSERT_TRUE(WaitUntil([&] { return burst->GetFifoLoad(&load) == KVAPI_OK && load == 8192; })) << load;
    int ringLoad = 0;
    EXPECT_EQ(rx->GetFifoLoad(&ringLoad), KVAPI_OK);
    // 3584 bytes: the default reserve of 4096 bits is 512 bytes, which the card leaves unwritten.
    EXPECT_EQ(ringLoad, 4096 - 512);  // the card stays the reserve behind the reader
}

TEST_F(KvPalFifoTest, DataAndDdrFifoWords)
{
    KvAf& af = AddTransmitFifos();
    // Distinct values show that the property words are numbered from one: word 1 is 11 and word 3
    // is 33.
    m_data->SetPropertyWords({11, 22, 33, 44});
    m_data->SetLevel(500);
    m_ddr->SetLevel(1 << 20);
    // The first value needs more than 32 bits and the second is negative, so a lost upper half or
    // a lost sign would show.
    m_ddr->SetStatus(0x123456789ull, -5, 6);

    KvPalDATAFIFO_Tx* data = nullptr;
    KvPalDDRFIFO_Tx* ddr = nullptr;
    ASSERT_EQ(af.GetPal("", &data), KVAPI_OK);
    ASSERT_EQ(af.GetPal("", &ddr), KVAPI_OK);
    int v = 0;
    EXPECT_EQ(data->GetPropertyWord1(&v), KVAPI_OK);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(data->GetPropertyWord3(&v), KVAPI_OK);
    EXPECT_EQ(v, 33);
    EXPECT_EQ(data->GetFifoStatusWord1(&v), KVAPI_OK);
    EXPECT_EQ(v, 500);

    EXPECT_EQ(ddr->GetFifoLoad(&v), KVAPI_OK);
    EXPECT_EQ(v, 1 << 20);
    uint64_t value = 0;
    EXPECT_EQ(ddr->GetStatusWord(&v), KVAPI_OK);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(ddr->GetStatusValue(&value), KVAPI_OK);
    EXPECT_EQ(value, 0x123456789ull);

    // The access objects are proxies of their blocks.
    EXPECT_EQ(ddr->SetOperationalMode(2), KVAPI_OK);
    EXPECT_EQ(m_ddr->Mode(), 2);
    EXPECT_EQ(data->SetFifoConfig(1, 1), KVAPI_OK);
    EXPECT_EQ(m_data->Config(), (std::array<uint8_t, 2>{1, 1}));
}
