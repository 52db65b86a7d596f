/*
 * Builds device records by hand, renders them as the tool's text table and compares the result
 * with stored text files, so a change in any cell shows up as a text difference. Pcie and Other
 * fill the descriptors, the tests then alter the fields they care about, Render turns the list
 * into text and ExpectGolden checks it. The last test goes through LanthorApp instead, with a
 * scripted device scan, and covers the text around the table.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceInfoTable.h"
#include "LanthorApp.h"

using namespace Lanthor;
using Kvapi::DeviceDescriptor;

namespace {

// Version 7 and variant 1 are fixed here so that a test only spells out what it varies; it may
// overwrite any field afterwards. The four link values are stored in the order given.
DeviceInfo Pcie(int64_t serial, int type, int bus, int slot, std::array<int, 4> link,
                int status = 0)
{
    DeviceInfo info;
    DeviceDescriptor& d = info.descriptor;
    d.m_Category = Kvapi::KV_CAT_PCI;
    d.m_Serial = serial;
    d.m_TypeNumber = type;
    d.m_PciBus = bus;
    d.m_PciSlot = slot;
    d.m_FirmwareVersion = 7;
    d.m_FirmwareVariant = 1;
    d.m_FirmwareStatus = status;
    for (int i = 0; i < 4; i++)
        d.m_PcieInfo[i] = link[size_t(i)];
    return info;
}

// A USB adapter passes its address and leaves the IP at zeros; a network adapter passes 0 for the
// USB address so that it can reach the IP parameter.
DeviceInfo Other(int category, int64_t serial, int type, int usb = 0,
                 std::array<uint8_t, 4> ip = {})
{
    DeviceInfo info;
    DeviceDescriptor& d = info.descriptor;
    d.m_Category = category;
    d.m_Serial = serial;
    d.m_TypeNumber = type;
    d.m_UsbAddress = usb;
    d.m_FirmwareVersion = 3;
    d.m_FirmwareVariant = 0;
    d.m_FirmwareStatus = -1;
    std::copy(ip.begin(), ip.end(), d.m_Ip);
    return info;
}

// Writes five words, so the target needs room for at least five. Nothing is range-checked, which
// lets a test store a zero year on purpose.
void SetDate(int32_t* words, int year, int month, int day, int hour, int minute)
{
    const int32_t date[5] = {year, month, day, hour, minute};
    std::copy(date, date + 5, words);
}

// Each call uses a new table, so no row carries over between renderings. SetupRows runs before the
// first Add.
std::string Render(const std::vector<DeviceInfo>& devices)
{
    DeviceInfoTable table;
    table.SetupRows();
    for (const DeviceInfo& d : devices)
        table.Add(d);
    return table.ToString();
}

// Compares with tests/data/tool/<name>; KV_UPDATE_GOLDEN=1 rewrites the file instead, to be
// read as a diff.
void ExpectGolden(const std::string& actual, const std::string& name)
{
    const std::string path = (std::filesystem::path(KV_TEST_DATA_DIR) / "tool" / name).string();
    // Only the first character is looked at. In this mode nothing is compared and the test passes
    // whatever the text is, so run again without the variable to get a real check.
    if (const char* update = std::getenv("KV_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    // A failed ASSERT returns from this helper only, which is why the helper returns void and the
    // comparison below is skipped for a missing file.
    ASSERT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(actual, text.str()) << name;
}

} // namespace

// The seven cards carry seven different firmware status values, -1 to 4 and 6, and links whose
// pairs sometimes match and sometimes differ.
TEST(DeviceInfoTableTest, PciCardsWithFirmwareAndLinks)
{
    DeviceInfo dated = Pcie(5086200015, 5086, 4, 3, {4, 8, 2, 2});
    SetDate(dated.descriptor.m_Extra, 2023, 11, 20, 14, 2);
    dated.descriptor.m_SubType = 1;
    DeviceInfo fullLink = Pcie(5087200001, 5087, 5, 0, {4, 4, 3, 3}, 1);
    DeviceInfo oldGen = Pcie(5088200002, 5088, 5, 1, {8, 8, 1, 3}, 6);
    DeviceInfo noLink = Pcie(2145000003, 2145, 2, 12, {1, 0, 1, 0}, -1);
    SetDate(noLink.descriptor.m_Extra, 0, 3, 7, 9, 5);  // no year: no date
    DeviceInfo tainted = Pcie(2136000004, 2136, 0, 0, {0, 0, 0, 0}, 4);
    tainted.descriptor.m_FirmwareVariant = 12;
    DeviceInfo older = Pcie(2178000006, 2178, 6, 0, {4, 4, 2, 2}, 2);
    DeviceInfo newer = Pcie(2179000007, 2179, 6, 1, {4, 4, 2, 2}, 3);
    ExpectGolden(Render({dated, fullLink, oldGen, noLink, tainted, older, newer}), "pci_cards.txt");
}

TEST(DeviceInfoTableTest, UsbNetworkAndLocalAdapters)
{
    // The last serial is 2 to the power 62, so it would not survive being narrowed to 32 bits.
    ExpectGolden(Render({Other(Kvapi::KV_CAT_USB, 1745000005, 745, 5),
                         Other(Kvapi::KV_CAT_USB, 1745000026, 745, 26),
                         Other(Kvapi::KV_CAT_NW, 8100000001, 8100, 0, {192, 168, 1, 20}),
                         Other(Kvapi::KV_CAT_LOCAL_NW, 4611686018427387904, 0, 0, {10, 0, 0, 1})}),
                 "usb_network.txt");
}

TEST(DeviceInfoTableTest, ReleaseRecordOverridesTheDescriptor)
{
    // The descriptor says version 7 and status 2, the release record says 9 and 5, so the printed
    // text reveals which source was used.
    DeviceInfo release = Pcie(5086200015, 5086, 4, 3, {4, 8, 2, 3}, 2);
    release.firmwareInfoValid = true;
    release.firmwareRelease.m_Version = 9;
    release.firmwareRelease.m_BuildYear = 2024;
    release.firmwareRelease.m_BuildMonth = 3;
    release.firmwareRelease.m_BuildDay = 7;
    release.firmwareRelease.m_BuildHour = 9;
    release.firmwareRelease.m_BuildMinute = 5;
    release.firmwareStatus = 5;
    DeviceInfo lastVersion = Pcie(5086200016, 5086, 4, 4, {4, 8, 2, 3}, 0);
    // Here only the descriptor has a date, while the release record is valid but has none.
    SetDate(lastVersion.descriptor.m_Extra, 2020, 1, 1, 0, 0);
    lastVersion.firmwareInfoValid = true;  // a version without a date or a status
    lastVersion.firmwareRelease.m_Version = 8;
    ExpectGolden(Render({release, lastVersion}), "release_info.txt");
}

// The repeat comes after another device, so the stored text fixes both the place of the shared row
// and its contents: slot 9 and version 11 replace 3 and 7.
TEST(DeviceInfoTableTest, ADeviceReportedTwiceKeepsOneRowWithItsLastTexts)
{
    DeviceInfo first = Pcie(5086200015, 5086, 4, 3, {4, 8, 2, 3});
    DeviceInfo second = first;
    second.descriptor.m_PciSlot = 9;
    second.descriptor.m_FirmwareVersion = 11;
    DeviceInfo other = Pcie(5086200016, 5086, 4, 4, {4, 8, 2, 3});
    ExpectGolden(Render({first, other, second}), "duplicate_serial.txt");
}

TEST(DeviceInfoTableTest, DeviceListOrItsAbsence)
{
    std::ostringstream none;
    LanthorApp empty(none);
    empty.PrintDeviceList();
    EXPECT_EQ(none.str(), "No Vorlex adapters detected in the system\n");

    std::ostringstream out;
    // Both version queries fail, so the listing must not depend on them.
    const VersionSource noVersions{
        [](int*, int*, int*, int*) { return KVAPI_E_CONNECT_TO_SERVICE; },
        [](int, Kvapi::KvDriverVersionInfo*) { return KVAPI_E_NO_DEVICE; },
    };
    LanthorApp app(out, noVersions,
                   DeviceSource{
                       [](int room, int* count, DeviceDescriptor* d) {
                           *count = 1;
                           // The count is 1 whatever the room, but the record is written only if
                           // there is space for it, as a scan may be called with room 0 just to
                           // learn the count.
                           if (room >= 1)
                               d[0] = Pcie(5086200015, 5086, 4, 3, {4, 8, 2, 3}).descriptor;
                           return KVAPI_OK;
                       },
                       [](DeviceInfo*) {},
                   });
    app.GatherDeviceInfo();
    app.PrintDeviceList();
    // The expected table comes from Render with the same device, so this checks the heading and
    // the closing newline; the table's own layout is left to the stored files.
    EXPECT_EQ(out.str(), "List of Vorlex adapters:\n" +
                             Render({Pcie(5086200015, 5086, 4, 3, {4, 8, 2, 3})}) + "\n");
}
