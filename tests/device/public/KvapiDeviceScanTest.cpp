/*
 * Runs the device and hardware function scans against simulated cards that each test adds through
 * SimCardsTest, and checks return code, count and filled records together. A scan takes a
 * capacity, a count and a buffer. The count reports what was found, even beyond the capacity,
 * unless the buffer argument is refused, in which case it stays as it was. The last argument
 * chooses the order of the results.
 */
#include <vector>

#include "KvapiDeviceScan.h"
#include "SimCards.h"

using namespace Kvapi;

namespace {

// The elements are read without a bounds check, so n must not exceed the size of d.
std::vector<int64_t> Serials(const std::vector<DeviceDescriptor>& d, int n)
{
    std::vector<int64_t> s;
    for (int i = 0; i < n; i++)
        s.push_back(d[size_t(i)].m_Serial);
    return s;
}

} // namespace

using KvapiDeviceScanTest = SimCardsTest;

TEST_F(KvapiDeviceScanTest, NoDeviceIsACountOfZero)
{
    // Starting at 5 shows that the scan itself wrote the zero. A null buffer is accepted here
    // because the capacity is 0.
    int count = 5;
    EXPECT_EQ(KvapiDeviceScan(0, &count, nullptr, true, 0), KVAPI_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(KvapiDeviceScanTest, DescribesTheCardsOfThePcieDriver)
{
    KvSim::SimPcieCardConfig c = Card(5086200015, 3);
    c.m_typeNumber = 5086;
    c.m_subType = 2;
    c.m_pciBus = 4;
    c.m_pciSlot = 3;
    c.m_firmwareVersion = 9;
    c.m_firmwareVariant = 2;
    c.m_firmwareStatus = 1;
    c.m_word44 = 2023;
    c.m_bytes46 = {11, 20, 14, 2};
    c.m_pcieWords = {4, 8, 2, 3, 0, 0, 0};
    c.m_vendorId = 0x1DA0;
    AddCards({c});

    std::vector<DeviceDescriptor> d(1);
    int count = 0;
    ASSERT_EQ(KvapiDeviceScan(1, &count, d.data(), true, 0), KVAPI_OK);
    ASSERT_EQ(count, 1);
    const DeviceDescriptor& x = d[0];
    EXPECT_EQ(x.m_Category, KV_CAT_PCI);
    EXPECT_EQ(x.m_Serial, 5086200015);
    EXPECT_EQ(x.m_TypeNumber, 5086);
    EXPECT_EQ(x.m_SubType, 2);
    EXPECT_EQ(x.m_PciBus, 4);
    EXPECT_EQ(x.m_PciSlot, 3);
    EXPECT_EQ(x.m_FirmwareVersion, 9);
    EXPECT_EQ(x.m_FirmwareVariant, 2);
    EXPECT_EQ(x.m_FirmwareStatus, 1);
    EXPECT_EQ(x.m_NumPorts, 3);
    EXPECT_EQ(x.m_NumPorts2, 3);
    EXPECT_EQ(x.m_VendorId, 0x1DA0);
    // The card's m_word44 and the four m_bytes46 come back widened to five consecutive integers.
    const int32_t date[5] = {2023, 11, 20, 14, 2};
    EXPECT_TRUE(std::equal(date, date + 5, x.m_Extra));
    EXPECT_EQ(x.m_PcieInfo[0], 4);
    EXPECT_EQ(x.m_PcieInfo[1], 8);
    EXPECT_EQ(x.m_PcieInfo[3], 3);
}

TEST_F(KvapiDeviceScanTest, CountsWhatDoesNotFitAndSortsOnRequest)
{
    // This order is neither ascending nor descending, so a sorted result cannot be mistaken for an
    // unsorted one.
    AddCards({Card(30), Card(-5), Card(10)});
    int count = 0;
    std::vector<DeviceDescriptor> d(5);
    EXPECT_EQ(KvapiDeviceScan(1, &count, d.data(), false, 1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(d[0].m_Serial, 30) << "a short scan is not sorted";

    // With cards present, capacity 0 and a null buffer work as a size query: the code says too
    // small and the count gives the capacity needed.
    EXPECT_EQ(KvapiDeviceScan(0, &count, nullptr, false, 0), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);

    EXPECT_EQ(KvapiDeviceScan(3, &count, d.data(), false, 1), KVAPI_OK);
    EXPECT_EQ(Serials(d, 3), (std::vector<int64_t>{-5, 10, 30}));
    EXPECT_EQ(KvapiDeviceScan(3, &count, d.data(), false, 2), KVAPI_OK);
    EXPECT_EQ(Serials(d, 3), (std::vector<int64_t>{30, -5, 10})) << "family order";

    // A null buffer with a non-zero capacity is refused before the count is written, so 7 must
    // survive.
    count = 7;
    EXPECT_EQ(KvapiDeviceScan(5, &count, nullptr, false, 0), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(count, 7);
}

TEST_F(KvapiDeviceScanTest, AnOldDriverHidesItsCardsFromAScan)
{
    KvSim::SimPcieCardConfig old = Card(77);
    old.m_driverVersion = {1, 3, 0, 99};
    AddCards({old});
    int count = 5;
    EXPECT_EQ(KvapiDeviceScan(0, &count, nullptr, false, 0), KVAPI_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KvapiDeviceScanEx(0, &count, nullptr, false, false, true, 0), KVAPI_E_BUF_TOO_SMALL)
        << "unless the version check is waived";
    EXPECT_EQ(count, 1);
}

TEST_F(KvapiDeviceScanTest, HardwareFunctionsOfEveryDevice)
{
    // The cards have 2 and 3 ports, which makes 5 functions. Sorting by serial puts the three of
    // card 10 first although it was added last, and port numbers start at 1 on each card.
    AddCards({Card(20, 2), Card(10, 3)});
    std::vector<HwFunctionDescriptor> f(8);
    int count = 0;
    ASSERT_EQ(KvapiHwFuncScan(8, &count, f.data(), false, 1), KVAPI_OK);
    ASSERT_EQ(count, 5);
    const int64_t serials[5] = {10, 10, 10, 20, 20};
    const int ports[5] = {1, 2, 3, 1, 2};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(f[size_t(i)].m_Device.m_Serial, serials[i]) << i;
        EXPECT_EQ(f[size_t(i)].m_Port, ports[i]) << i;
    }

    // The count is the total number of functions, not the 4 that fit.
    EXPECT_EQ(KvapiHwFuncScan(4, &count, f.data(), false, 0), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 5);
    count = 9;
    EXPECT_EQ(KvapiHwFuncScan(2, &count, nullptr, false, 0), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(count, 9);
}
