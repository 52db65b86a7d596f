// A new-generation device written as one line of a host description, as the preloaded
// simulator reads it, seen through the library's device object.
#include <gtest/gtest.h>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Dal_Brp.h"
#include "Bb2/KvBb2Device.h"
#include "Bb2/KvBb2FieldLists.h"
#include "Bb2/KvBb2RxStream.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"

using namespace Kvapi;
using namespace KvSim;

// Parses one option line into a simulated host, opens its node through the library and checks what
// the options became there: identity, port capabilities, buffer limits, VPD layout, block fields
// and streams. The host has to be built before the device is opened, since opening looks for the
// node. A second test feeds lines that must fail to parse and compares the whole error text.
TEST(Bb2HostDescriptionTest, EveryOptionReachesTheDeviceObject)
{
    // Declared before the device object, so it is destroyed after it.
    SimHost host;
    std::string error;
    ASSERT_TRUE(BuildSimHost(host,
                             "bb2 1 serial=7 type=2180 fw=5 variant=1 ports=2 bus=USB usbbuffers=64+32 "
                             "requires=6.8.0 history=5@2024-03-04T05:06 "
                             "traits1=RX_IQ,RX_RFFREQ=50000000..860000000/950000000..1800000000 "
                             "traits2=TX_ASI,RX_BANDWIDTH=6000000 vpd=0+64,64+128,256 "
                             "region.Boot=192+16 vendor=0x1DA0 product=0x2178 arch=FX3 "
                             "block.Fifo=IqBurstFifo stream.Fifo=RxIq:1,TxIq:2 "
                             "field.Fifo=Control.OperationalMode:IDLE=0/STANDBY=1/RUN=2,Load\n",
                             &error))
        << error;
    auto dal = std::make_unique<KvBb2Dal>();
    ASSERT_EQ(dal->OpenByIndex(1, true), KVAPI_OK);
    KvBb2Device device(std::move(dal));
    ASSERT_EQ(device.Init(), KVAPI_OK);

    EXPECT_EQ(device.GetSerial(), 7);
    EXPECT_EQ(device.GetTypeNumber(), 2180);
    EXPECT_EQ(device.FirmwareVariant(), 1);
    EXPECT_EQ(device.Descriptor().m_Extra[0], 2024);
    EXPECT_EQ(device.Descriptor().m_Extra[4], 6);
    // The traits options count ports from 1 and GetPortCaps from 0: RX_IQ in traits1 shows at
    // index 0, TX_ASI in traits2 at index 1.
    EXPECT_TRUE(device.GetPortCaps(0).Has(CAP_DEMOD));
    EXPECT_TRUE(device.GetPortCaps(1).Has(CAP_OUTPUT));
    int mhz = 0;
    EXPECT_EQ(device.GetAttribute(1, 4, &mhz), KVAPI_OK);
    // The upper end of the second RX_RFFREQ range in traits1, 1800000000, given in MHz.
    EXPECT_EQ(mhz, 1800);
    const auto& brp = dynamic_cast<const KvBb2Dal_Brp&>(*device.GetDal()->GetBrp());
    EXPECT_EQ(brp.ReplyLimit(), 64);
    EXPECT_EQ(brp.RequestLimit(), 32);

    KvBb2VpdLayout layout;
    ASSERT_EQ(device.GetVpdLayout(&layout), KVAPI_OK);
    EXPECT_EQ(layout, (KvBb2VpdLayout{0, 64, 64, 128, 256, 128}));
    ASSERT_EQ(device.VpdReset(-1), KVAPI_OK);
    auto node = std::dynamic_pointer_cast<SimBb2Device>(host.FindNode(SimBb2Device::NodePath(1)));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->VpdRaw().size(), 256u);
    // Region Boot starts at 192 and the product id lies 4 bytes in; 0x78 is the low byte of
    // 0x2178.
    EXPECT_EQ(node->VpdRaw()[196], 0x78) << "the boot record's product id";

    KvBb2BlockBinding binding;
    ASSERT_EQ(BindBlock(binding, device, "IqBurstFifo", 0, BurstFifoFields, BurstFifoEnums), KVAPI_OK);
    // Values are indexed by the driver's own list of settings, not by the description: RUN is
    // fifth there, although this block describes only three settings.
    EXPECT_EQ(binding.m_Values[4], (KvBb2FieldValue{2, true}));
    EXPECT_NE(binding.m_FieldPositions[14], -1);
    KvBb2RxStream stream;
    EXPECT_EQ(stream.Init(device, "RxIq", 0), KVAPI_OK);
    // TxIq exists on the same block, but its kind is 2 where RxIq has 1, so the receive stream
    // refuses it.
    EXPECT_EQ(stream.Init(device, "TxIq", 0), KVAPI_E_CONFIG);
}

TEST(Bb2HostDescriptionTest, BadOptionsNameTheirLine)
{
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"bb2 0 traits1=RX_RFFREQ=5..x\n", "line 1: bad value \"RX_RFFREQ=5..x\" for traits1"},
        {"bb2 0 ports=2 traits3=RX_IQ\n", "line 1: traits3: the device has 2 ports, counted from 1"},
        {"bb2 0 traits0=RX_IQ\n", "line 1: traits<port> counts ports from 1: no port \"0\""},
        {"bb2 0 vpd=0+64,64+128\n", "line 1: bad value \"0+64,64+128\" for vpd"},
        {"bb2 0 history=4@2024-03-04\n", "line 1: bad value \"4@2024-03-04\" for history"},
        {"bb2 0 requires=6.8\n", "line 1: bad value \"6.8\" for requires"},
        {"bb2 0 field.Fifo=Load\n", "line 1: no block for field.Fifo"},
        {"bb2 0 block.F=IqPacker stream.F=Rx:4\n", "line 1: bad value \"Rx:4\" for stream.F"},
        {"bb2 0 colour=red\n", "line 1: unknown option \"colour\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh host and error string for each case, so an earlier failure cannot supply the
        // expected text.
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, c.text, &error));
        EXPECT_EQ(error, c.error);
    }
}
