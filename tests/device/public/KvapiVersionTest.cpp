/*
 * Checks the library version, the queries for installed driver versions and the rules that decide
 * whether a driver is new enough. The SimCardsTest cases control the driver through simulated
 * cards: with no card there is no driver to report, and a card supplies both a PCIe and a network
 * driver version. The last test calls the checks of the driver families directly and needs no
 * card.
 */
#include "Bb2/KvBb2Device.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "KvapiVersion.h"
#include "SimCards.h"

using namespace Kvapi;

using KvapiVersionTest = SimCardsTest;

TEST_F(KvapiVersionTest, LibraryVersion)
{
    int v[4] = {};
    EXPECT_EQ(KvapiGetVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{6, 8, 0, 236}));
}

TEST_F(KvapiVersionTest, DriverQueriesWithoutDrivers)
{
    // The range reaches from -1 to 7 to take in numbers that are no valid kind. The 42 shows that
    // a failed query leaves the caller's record alone.
    for (int kind = -1; kind <= 7; kind++) {
        SCOPED_TRACE(kind);
        KvDriverVersionInfo info;
        info.m_Major = 42;
        EXPECT_NE(KvapiGetDriverVersionInfo(kind, &info), KVAPI_OK);
        EXPECT_EQ(info.m_Major, 42) << "record untouched";
    }
    KvDriverVersionInfo info;
    EXPECT_EQ(KvapiGetDriverVersionInfo(7, &info), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(KvapiGetDriverVersionInfo(-1, &info), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(KvapiGetDriverVersionInfo(KV_DRIVER_KVANWAP, &info), KVAPI_E_NOT_SUPPORTED);

    // The list starts with one entry, so finding it empty proves that the call cleared it although
    // it failed.
    std::vector<KvDriverVersionInfo> list(1);
    EXPECT_EQ(KvapiListDriverVersions(-1, &list), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(KvapiCheckDriverCompat(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(KvapiCheckDriverCompat(2), KVAPI_E_INVALID_ARG);
    // A missing driver is not an incompatible one, so the check over all drivers passes on a
    // system without any.
    EXPECT_EQ(KvapiCheckAllDrivers(), KVAPI_OK);

    int v[4];
    EXPECT_EQ(KvapiGetDriverVersion(3, &v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_SUPPORTED)
        << "kind 3 exists only in the new numbering";
}

TEST_F(KvapiVersionTest, PcieDriverVersionsAreLabelled)
{
    KvSim::SimPcieCardConfig c = Card(20);
    // The two drivers of the card get different builds, 369 and 100, so that a mix-up between them
    // would show.
    c.m_driverVersion = {3, 3, 4, 369};
    c.m_nwDriverVersion = {2, 1, 0, 100};
    AddCards({c});

    KvDriverVersionInfo info;
    ASSERT_EQ(KvapiGetDriverVersionInfo(KV_DRIVER_KVPCIE, &info), KVAPI_OK);
    EXPECT_EQ(info.m_Category, 0);
    EXPECT_EQ(info.m_Kind, 1);
    EXPECT_EQ(info.m_Name, L"KvPcie");
    EXPECT_EQ(info.m_Major, 3);
    EXPECT_EQ(info.m_Build, 369);
    ASSERT_EQ(KvapiGetDriverVersionInfo(KV_DRIVER_KVPCIENW, &info), KVAPI_OK);
    EXPECT_EQ(info.m_Category, 2);
    EXPECT_EQ(info.m_Name, L"KvPcieNw");
    EXPECT_EQ(info.m_Build, 100);

    std::vector<KvDriverVersionInfo> list;
    // Here -1 asks for all drivers, whereas the query for a single driver refuses it.
    ASSERT_EQ(KvapiListDriverVersions(-1, &list), KVAPI_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].m_Kind, KV_DRIVER_KVPCIE);
    EXPECT_EQ(list[1].m_Kind, KV_DRIVER_KVPCIENW);
    // The list still holds two entries from the call before, and the failing call has to drop
    // them.
    EXPECT_EQ(KvapiListDriverVersions(3, &list), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(list.empty());
}

TEST_F(KvapiVersionTest, CompatibilityFollowsTheInstalledPcieDriver)
{
    AddCards({Card(20)});
    const struct { std::array<int32_t, 4> version; KVAPI_RESULT r; } cases[] = {
        {{1, 3, 0, 99}, KVAPI_E_DRIVER_INCOMP}, {{1, 3, 1, 0}, KVAPI_OK},
        {{1, 3, 1, -1}, KVAPI_E_DRIVER_INCOMP}, {{1, 4, 0, -1}, KVAPI_OK},
        {{0, 9, 9, 9}, KVAPI_E_DRIVER_INCOMP},
    };
    for (const auto& c : cases) {
        // The version changes on a card that is already installed, so a result remembered from the
        // previous case would fail here.
        m_cards[0]->SetDriverVersion(c.version);
        EXPECT_EQ(KvapiCheckDriverCompat(0), c.r) << c.version[0] << "." << c.version[1] << "."
                                                  << c.version[2] << "." << c.version[3];
        EXPECT_EQ(KvapiCheckAllDrivers(), c.r);
    }
}

TEST(DriverVersionChecks, MinimumVersionOfEachFamily)
{
    // The minimum is 4.20.1 for KvaDevice and 4.8.0 for KvuDevice. 4.20.0 lies between the two and
    // passes just the second, 5.0.0 passes both on its major number, and 4.8.-1 sits directly
    // below the lower limit.
    const struct { int major, minor, bugfix; KVAPI_RESULT kva, kvu; } cases[] = {
        {4, 20, 0, KVAPI_E_DRIVER_INCOMP, KVAPI_OK},
        {4, 20, 1, KVAPI_OK, KVAPI_OK},
        {4, 19, 9, KVAPI_E_DRIVER_INCOMP, KVAPI_OK},
        {5, 0, 0, KVAPI_OK, KVAPI_OK},
        {4, 8, 0, KVAPI_E_DRIVER_INCOMP, KVAPI_OK},
        {4, 8, -1, KVAPI_E_DRIVER_INCOMP, KVAPI_E_DRIVER_INCOMP},
        {4, 7, 99, KVAPI_E_DRIVER_INCOMP, KVAPI_E_DRIVER_INCOMP},
        {3, 99, 99, KVAPI_E_DRIVER_INCOMP, KVAPI_E_DRIVER_INCOMP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                     std::to_string(c.bugfix));
        EXPECT_EQ(KvaDevice::CheckDriverVersion(c.major, c.minor, c.bugfix), c.kva);
        EXPECT_EQ(KvuDevice::CheckDriverVersion(c.major, c.minor, c.bugfix), c.kvu);
    }
    // The minimum here is 0.0.0.0. A -1 in the last place falls directly below it, and a leading
    // -1 is not made up for by the 5s after it.
    EXPECT_EQ(CheckBb2DriverVersion({0, 0, 0, 0}), KVAPI_OK);
    EXPECT_EQ(CheckBb2DriverVersion({0, 0, 0, -1}), KVAPI_E_DRIVER_INCOMP);
    EXPECT_EQ(CheckBb2DriverVersion({-1, 5, 5, 5}), KVAPI_E_DRIVER_INCOMP);
}
