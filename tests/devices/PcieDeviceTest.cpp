/*
 * Puts five simulated cards of two types on one host and asks PcieDevice::Create for the device
 * with a given index among those of one type. Each answer is checked by serial number, type and
 * the counter of matching devices passed over, and a failed search must hand out no device.
 */
#include <vector>

#include "Device/PcieDevice.h"
#include "SimCards.h"

using namespace Kvapi;

using PcieDeviceTest = SimCardsTest;

TEST_F(PcieDeviceTest, FindsTheNthDeviceOfAType)
{
    const int types[] = {2179, 5086, 2179, 2179, 5086};
    std::vector<KvSim::SimPcieCardConfig> configs;
    for (size_t i = 0; i < std::size(types); i++) {
        // The serial number tells the position: 2179 with index 2 is the card at node 3, serial
        // 103.
        configs.push_back(Card(int64_t(100 + i)));
        configs.back().m_typeNumber = types[i];
    }
    AddCards(configs);

    const struct
    {
        int type;
        int index;
        KVAPI_RESULT result;
        int64_t serial;    // of the device handed out
        int typeCounter;   // devices of the type passed over, the one taken included
    } cases[] = {
        {2179, 0, KVAPI_OK, 100, 1},
        {2179, 1, KVAPI_OK, 102, 2},
        {2179, 2, KVAPI_OK, 103, 3},
        {5086, 1, KVAPI_OK, 104, 2},
        {2179, 3, KVAPI_E_NO_SUCH_DEVICE, -1, 3},
        {7777, 0, KVAPI_E_NO_SUCH_DEVICE, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " #" + std::to_string(c.index));
        // Starting at -1 shows that a counter of 0 was really written.
        int count = -1;
        int typeCounter = -1;
        Device* device = nullptr;
        EXPECT_EQ(PcieDevice::Create(3, 0, 0, &count, nullptr, &device, -1, -1, c.type, c.index,
                                     &typeCounter, -1, false),
                  c.result);
        EXPECT_EQ(typeCounter, c.typeCounter);
        if (c.result != KVAPI_OK) {
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->Serial(), c.serial);
        EXPECT_EQ(device->TypeNumber(), c.type);
        EXPECT_EQ(count, 1);
        // The caller has to release the device it was given.
        device->Release();
    }
}
