#include <gtest/gtest.h>

#include <vector>

#include "DeviceGathering.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Lanthor;
using Kvapi::DeviceDescriptor;

namespace {

// A scan whose device count changes from call to call; every device it describes has a
// serial number from 101 up.
struct ScriptedScan
{
    std::vector<int> counts;  // the devices present at each call
    std::vector<int> rooms;   // the room each call was given
    size_t call = 0;

    KVAPI_RESULT operator()(int room, int* count, DeviceDescriptor* d)
    {
        rooms.push_back(room);
        const int present = counts[std::min(call++, counts.size() - 1)];
        for (int i = 0; i < present && i < room; i++) {
            d[i] = DeviceDescriptor{};
            d[i].m_Serial = 101 + i;
        }
        *count = present;
        return present > room ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
    }
};

std::vector<int64_t> Gather(ScriptedScan& scan)
{
    DeviceSource source{std::ref(scan), [](DeviceInfo* info) { info->firmwareStatus = 3; }};
    std::vector<int64_t> serials;
    for (const DeviceInfo& d : GatherDevices(source)) {
        EXPECT_EQ(d.firmwareStatus, 3);
        serials.push_back(d.descriptor.m_Serial);
    }
    return serials;
}

} // namespace

TEST(DeviceGatheringTest, EveryRecordComesFromADescriptorTheScanWrote)
{
    const struct
    {
        std::vector<int> counts;
        std::vector<int64_t> serials;
        std::vector<int> rooms;
    } cases[] = {
        {{0}, {}, {0}},
        {{2, 2}, {101, 102}, {0, 2}},
        {{3, 2}, {101, 102}, {0, 3}},             // one vanished in between
        {{2, 3, 3}, {101, 102, 103}, {0, 2, 3}},  // one arrived: described in another pass
        {{1, 2, 3, 4, 5, 6}, {101, 102, 103, 104}, {0, 1, 2, 3, 4}},  // never settles
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counts.size());
        ScriptedScan scan;
        scan.counts = c.counts;
        EXPECT_EQ(Gather(scan), c.serials);
        EXPECT_EQ(scan.rooms, c.rooms);
    }
}

TEST(DeviceGatheringTest, AFailingScanDescribesNothing)
{
    int calls = 0;
    DeviceSource source{
        [&](int room, int* count, DeviceDescriptor*) {
            if (calls++ == 0) {
                *count = 2;
                return KVAPI_E_BUF_TOO_SMALL;
            }
            EXPECT_EQ(room, 2);
            return KVAPI_E_INVALID_BUF;  // and no count
        },
        [](DeviceInfo*) { ADD_FAILURE() << "no device to read"; },
    };
    EXPECT_TRUE(GatherDevices(source).empty());
}

TEST(DeviceGatheringTest, AnUnattachableDevicePassesThroughTheFirmwareQueries)
{
    // A card whose driver is too old is listed by the scan but cannot be attached.
    KvSim::SimHost host;
    KvSim::SimPcieCardConfig card;
    card.m_serial = 5086200077;
    card.m_driverVersion = {1, 3, 1, -1};
    KvSim::SimPcieCard::AddTo(host, 0, card);
    DeviceInfo info;
    info.descriptor.m_Serial = 5086200077;
    info.firmwareStatus = 3;
    ReadFirmwareFacts(&info);
    EXPECT_FALSE(info.firmwareInfoValid);
    EXPECT_EQ(info.firmwareStatus, -1);
    EXPECT_EQ(info.firmwareRelease.m_Version, Kvapi::KvFirmwareReleaseInfo{}.m_Version);
}
