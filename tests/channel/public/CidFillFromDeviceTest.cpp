// Carrier-ID identity words of a modulator port, from a simulated PCIe card.
#include <gtest/gtest.h>

#include "KvDevice.h"
#include "KvModRecords.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;

namespace {

constexpr uint64_t kCidCardSerial = 5807000042ull;

KvSim::SimPcieCardConfig CidCardConfig()
{
    KvSim::SimPcieCardConfig c;
    c.m_portCount = 2;
    c.m_typeNumber = 5807;
    c.m_serial = kCidCardSerial;
    return c;
}

} // namespace

TEST(CidFillFromDeviceTest, WordsOfThePortThatHasCarrierId)
{
    KvCidPars cid;
    cid.Init();
    EXPECT_EQ(cid.FillFromDevice(nullptr, 1), KVAPI_E_NOT_ATTACHED);
    KvDevice detached;
    EXPECT_EQ(cid.FillFromDevice(&detached, 1), KVAPI_E_NOT_ATTACHED);

    KvSim::SimHost host;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, CidCardConfig());
    card.SetProperty("CAP_DVBCID", 0, 1);
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(int64_t(kCidCardSerial)), KVAPI_OK);
    cid.m_CidWord0 = cid.m_CidWord1 = 7;
    // The second port has no carrier ID: the device's answer, nothing stored.
    EXPECT_EQ(cid.FillFromDevice(&device, 2), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(cid.m_CidWord0, 7);
    ASSERT_EQ(cid.FillFromDevice(&device, 1), KVAPI_OK);
    // The device answers the identity word (type 5807's model and the serial's low 14
    // bits) first; the record keeps it second.
    EXPECT_EQ(static_cast<uint32_t>(cid.m_CidWord1), 0xFE000000u | 0x78000u | (kCidCardSerial & 0x3FFFu));
    EXPECT_EQ(static_cast<uint32_t>(cid.m_CidWord0) & 0xFFu, 0xFFu);
}
