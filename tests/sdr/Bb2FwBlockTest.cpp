// Firmware blocks opened by name on a simulated description: fields and values resolved to
// the description's indices and numbers, requests on what the firmware lacks dropped, and
// the blocks Open refuses.
#include <gtest/gtest.h>

#include "Demod/Bb2FwBlock.h"
#include "bb2/Bb2DeviceFixture.h"

using namespace Kvapi;

namespace {

using SdrSettings = std::vector<std::pair<std::string, uint32_t>>;

// In this list and the next the numbers equal the positions, so they alone could not reveal a
// position being written in place of a number. The lists given directly in the constructor can.
const SdrSettings kSdrBlockEnable = {{"DISABLED", 0}, {"ENABLED", 1}};
const SdrSettings kSdrOperationalMode = {{"IDLE", 0}, {"STANDBY", 1}, {"RUN", 2}};

// Builds two ports whose blocks each lack something different, and keeps the indices the
// description hands out. The tests compare requests with these indices, so nothing depends on
// their actual values.
class Bb2FwBlockTest : public Bb2DeviceTest
{
protected:
    Bb2FwBlockTest()
    {
        m_port = m_desc.AddBlock("Port1", "UsbRx");
        m_other = m_desc.AddBlock("Port2", "UsbRx2");

        m_fifo = m_desc.AddPortBlock(m_port, "IqBurstFifo");
        for (const char* name : {"BlockId.IdChar", "BlockId.Version", "OverUnderflowCnt"})
            m_desc.AddTypeField(m_fifo, name);
        m_fifoMode = m_desc.AddTypeField(m_fifo, "Control.OperationalMode", kSdrOperationalMode);
        m_desc.AddTypeField(m_fifo, "Control.BlockEnable", kSdrBlockEnable);
        // Numbers that are not the positions; no "VIRTUAL_PUSH" in this firmware.
        m_desc.AddTypeField(m_fifo, "Config.RxTxCapability", {{"RX_ONLY", 7}, {"TX_ONLY", 3}});
        m_flow = m_desc.AddTypeField(m_fifo, "Control.RxInputFlowControl", {{"PUSHPULL", 9}});

        // A switch whose firmware lacks "Control.SwitchPos".
        m_switch = m_desc.AddPortBlock(m_port, "TestModeSelect");
        m_switchMode = m_desc.AddTypeField(m_switch, "Control.OperationalMode", kSdrOperationalMode);
        m_desc.AddTypeField(m_switch, "Control.BlockEnable", kSdrBlockEnable);

        // An enumerated field that lost its enumeration.
        const int broken = m_desc.AddPortBlock(m_port, "IqInvert");
        m_desc.AddTypeField(broken, "Control.OperationalMode");

        m_desc.AddPortBlock(m_other, "IqPacker");
        // Comes last, so the device is handed out with the description already complete.
        m_device = Attach();
    }

    int m_port = -1, m_other = -1, m_fifo = -1, m_switch = -1;
    int m_fifoMode = -1, m_flow = -1, m_switchMode = -1;
    std::unique_ptr<KvBb2Device> m_device;
};

} // namespace

// A block must be found, belong to the given port and have enumerations for its enumerated fields.
// IqInvert has the field but no settings for it, and Open reports that as not found.
TEST_F(Bb2FwBlockTest, OpenRefusesMissingForeignAndBrokenBlocks)
{
    Bb2FwBlock<FwBlockIqPacker> foreign;
    EXPECT_EQ(foreign.Open(m_device.get(), "IqPacker", m_port), KVAPI_E_CONFIG)
        << "found in the port's scope but listed under the other port";
    EXPECT_FALSE(foreign.IsOpen());
    Bb2FwBlock<FwBlockIqInvert> broken;
    EXPECT_EQ(broken.Open(m_device.get(), "IqInvert", m_port), KVAPI_E_NOT_FOUND);
    Bb2FwBlock<FwBlockBurstFifo> fifo;
    EXPECT_EQ(fifo.Open(m_device.get(), "Nothing", m_port), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(fifo.Open(nullptr, "IqBurstFifo", m_port), KVAPI_E_INVALID_ARG);

    // Two entries are there beforehand, so the size staying at 2 shows that a closed block neither
    // adds to nor clears the batch. AddRead says -1 where it would otherwise return a position.
    std::vector<KvBb2BrpOp> batch(2);
    EXPECT_EQ(fifo.AddRead(batch, FwBlockBurstFifo::OverUnderflowCnt), -1);
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::OperationalMode, FwRun);
    fifo.AddWriteValue(batch, FwBlockBurstFifo::OverUnderflowCnt, 0);
    EXPECT_EQ(batch.size(), 2u) << "a closed block appends nothing";

    ASSERT_EQ(fifo.Open(m_device.get(), "IqBurstFifo", m_port), KVAPI_OK);
    // Opening again under an unknown name fails without closing the block, so its former index
    // remains usable.
    EXPECT_EQ(fifo.Open(m_device.get(), "Nothing", m_port), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(fifo.IsOpen()) << "a failed Open leaves the block as it was";
    EXPECT_EQ(fifo.BlockIndex(), m_fifo);
}

// Callers name fields and settings by position in the block's own lists; the requests must hold
// what the description assigned to them.
TEST_F(Bb2FwBlockTest, RequestsCarryTheDescriptionsIndicesAndNumbers)
{
    Bb2FwBlock<FwBlockBurstFifo> fifo;
    ASSERT_EQ(fifo.Open(m_device.get(), "IqBurstFifo", m_port), KVAPI_OK);
    std::vector<KvBb2BrpOp> batch(3);
    // The return value is the position of the request in the batch, here 3 after the three entries
    // already present. A caller needs it to find the answer later.
    EXPECT_EQ(fifo.AddRead(batch, FwBlockBurstFifo::OverUnderflowCnt), 3);
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::OperationalMode, FwRun);
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::RxInputFlowControl, FwBlockBurstFifo::PushPull);
    fifo.AddWriteValue(batch, FwBlockBurstFifo::OperationalMode, 77);
    ASSERT_EQ(batch.size(), 7u);

    const int ovf = fifo.FieldIndex(FwBlockBurstFifo::OverUnderflowCnt);
    EXPECT_NE(ovf, -1);
    EXPECT_EQ(batch[3].m_Kind, BRP_MASKED_READ);
    // In these requests the address holds the block index and the mask holds the field index.
    EXPECT_EQ(batch[3].m_Address, m_fifo);
    EXPECT_EQ(batch[3].m_Mask, ovf);
    const struct
    {
        int field;
        int value;
    } writes[] = {{m_fifoMode, 2}, {m_flow, 9}, {m_fifoMode, 77}};
    for (size_t k = 0; k < std::size(writes); ++k) {
        // Skips the three initial entries and the read, so the writes are at 4, 5 and 6.
        const KvBb2BrpOp& op = batch[4 + k];
        SCOPED_TRACE(k);
        EXPECT_EQ(op.m_Kind, BRP_MASKED_WRITE);
        EXPECT_EQ(op.m_Address, m_fifo);
        EXPECT_EQ(op.m_Mask, writes[k].field);
        EXPECT_EQ(op.m_Value, writes[k].value);
    }
    // RX_ONLY is listed first and TX_ONLY second, yet the values are 7 and 3, which tells numbers
    // from positions.
    EXPECT_EQ(fifo.Value(FwBlockBurstFifo::RxOnly).m_Value, 7u);
    EXPECT_EQ(fifo.Value(FwBlockBurstFifo::TxOnly).m_Value, 3u);
    EXPECT_FALSE(fifo.Value(FwBlockBurstFifo::RxAndTx).m_Found);
}

// Ten requests are made and only the first and the last get through. The others are dropped
// silently, or with -1 from AddRead, and do not disturb those around them.
TEST_F(Bb2FwBlockTest, WhatTheFirmwareLacksDropsOnlyItsRequests)
{
    Bb2FwBlock<FwBlockSwitch> sw;
    // Open succeeds although SwitchPos is missing. An absent field only costs its own requests,
    // unlike a field present without its enumeration, which makes Open fail.
    ASSERT_EQ(sw.Open(m_device.get(), "TestModeSelect", m_port), KVAPI_OK);
    Bb2FwBlock<FwBlockBurstFifo> fifo;
    ASSERT_EQ(fifo.Open(m_device.get(), "IqBurstFifo", m_port), KVAPI_OK);

    std::vector<KvBb2BrpOp> batch;
    sw.AddWriteEnum(batch, FwBlockSwitch::OperationalMode, FwIdle);
    sw.AddWriteValue(batch, FwBlockSwitch::SwitchPos, 1);
    EXPECT_EQ(sw.AddRead(batch, FwBlockSwitch::SwitchPos), -1);
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::RxInputFlowControl, FwBlockBurstFifo::VirtualPush);
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::RxOrTx, FwBlockBurstFifo::Rx);  // no such field
    // Positions outside the lists.
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::OperationalMode, 13);
    fifo.AddWriteEnum(batch, FwBlockBurstFifo::OperationalMode, -1);
    fifo.AddWriteValue(batch, 18, 1);
    EXPECT_EQ(fifo.AddRead(batch, -1), -1);
    sw.AddWriteEnum(batch, FwBlockSwitch::BlockEnable, FwEnabled);

    // The survivors keep their order: OperationalMode with IDLE, 0, and then BlockEnable with
    // ENABLED, 1.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].m_Address, m_switch);
    EXPECT_EQ(batch[0].m_Mask, m_switchMode);
    EXPECT_EQ(batch[0].m_Value, 0);
    EXPECT_EQ(batch[1].m_Address, m_switch);
    EXPECT_EQ(batch[1].m_Value, 1);
}
