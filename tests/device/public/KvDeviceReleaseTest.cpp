// Firmware release information of a classic card read from its property store: release
// notes, histories, descriptions, package histories, build dates and package notes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Device/Kva/KvaDevice.h"
#include "FlashHals.h"
#include "KvDeviceInt.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

using namespace Kvapi;
using namespace fwkit;

namespace {

// One row of the table. The test runs setup on the board before the device is built on it, then
// hands check both the device and the same board, so a check can also count or change what the
// device reads.
struct Case
{
    const char* what;
    std::function<void(TestBoard&)> setup;
    std::function<void(HoldingDeviceInt&, TestBoard&)> check;
};

void Notes(TestBoard& b, int version, int lines)
{
    for (int i = 0; i < lines; i++)
        b.m_StrProps[{"FIRMWARE_RELEASE_N" + std::to_string(version) + "_" + std::to_string(i), -1}] =
            "v" + std::to_string(version) + " line " + std::to_string(i);
}

// Replaces the whole history table. The package index goes in the first column and the firmware
// version in the third, so {3, 7} becomes the row 3, 0, 7, 0.
void PackageHistory(TestBoard& b, const std::vector<std::pair<int, int>>& entries)
{
    auto& t = b.m_Tables[{"FIRMWARE_PACKAGE_HISTORY", -1}];
    t.clear();
    for (const auto& [package, version] : entries)
        t.push_back(KvTableEntry{{package, 0, version, 0}});
}

// The wide-character counterpart of Notes: Lines(3, 3) equals what a device should return after
// Notes(b, 3, 3).
const std::vector<std::wstring> Lines(int version, int n)
{
    std::vector<std::wstring> v;
    for (int i = 0; i < n; i++)
        v.push_back(L"v" + std::to_wstring(version) + L" line " + std::to_wstring(i));
    return v;
}

const Case Cases[] = {
    {"notes of one version",
     [](TestBoard& b) { Notes(b, 3, 3); },
     [](HoldingDeviceInt& d, TestBoard&) {
         // The stale entry shows that the call replaces the list instead of appending to it.
         std::vector<std::wstring> notes{L"old"};
         EXPECT_EQ(d.GetFirmwareReleaseNotes(3, notes, -1, -1, 0, -1), KVAPI_OK);
         EXPECT_EQ(notes, Lines(3, 3));
         EXPECT_EQ(d.GetFirmwareReleaseNotes(2, notes, -1, -1, 0, -1), KVAPI_E_NOT_FOUND);
         EXPECT_TRUE(notes.empty());
     }},
    {"a text too long for the buffer ends the notes with its error",
     [](TestBoard& b) {
         Notes(b, 1, 1);
         b.m_StrProps[{"FIRMWARE_RELEASE_N1_1", -1}] = std::string(96, 'x');
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         std::vector<std::wstring> notes;
         EXPECT_EQ(d.GetFirmwareReleaseNotes(1, notes, -1, -1, 0, -1), KVAPI_E_BUF_TOO_SMALL);
         EXPECT_EQ(notes, Lines(1, 1));
     }},
    {"no newest version: no notes",
     [](TestBoard& b) { b.SetProp("FIRMWARE_LAST_VER", -1, -1); },
     [](HoldingDeviceInt& d, TestBoard&) {
         // Filled beforehand, so the empty result proves that the map is cleared even when there
         // is nothing to read.
         std::map<int32_t, std::vector<std::wstring>> all{{1, {}}};
         EXPECT_EQ(d.GetAllFirmwareReleaseNotes(all, -1, -1, 0, -1), KVAPI_OK);
         EXPECT_TRUE(all.empty());
     }},
    {"all notes skip versions without any",
     [](TestBoard& b) {
         // The search runs from version 0 up to 3. Versions 1 and 3 have no notes and must be
         // absent, not present with an empty list.
         b.SetProp("FIRMWARE_LAST_VER", -1, 3);
         Notes(b, 0, 1);
         Notes(b, 2, 2);
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         std::map<int32_t, std::vector<std::wstring>> all;
         EXPECT_EQ(d.GetAllFirmwareReleaseNotes(all, -1, -1, 0, -1), KVAPI_OK);
         EXPECT_EQ(all, (std::map<int32_t, std::vector<std::wstring>>{{0, Lines(0, 1)}, {2, Lines(2, 2)}}));
     }},
    {"history: releases with notes only, dates of 16 characters only",
     [](TestBoard& b) {
         b.SetProp("FIRMWARE_LAST_VER", -1, 3);
         b.m_StrProps[{"FIRMWARE_DESCR", -1}] = "Dual ASI";
         Notes(b, 1, 1);
         Notes(b, 2, 1);
         Notes(b, 3, 1);
         b.m_StrProps[{"FIRMWARE_RELEASE_BUILD_DATE_0", -1}] = "2020-01-01 00:00";  // no notes
         // The only date here of exactly 16 characters that belongs to a release with notes. The
         // next two have 15 and 17, and both must leave the date at its default without dropping
         // the release.
         b.m_StrProps[{"FIRMWARE_RELEASE_BUILD_DATE_1", -1}] = "2021-02-03 04:05";
         b.m_StrProps[{"FIRMWARE_RELEASE_BUILD_DATE_2", -1}] = "2021-02-03 04:0";
         b.m_StrProps[{"FIRMWARE_RELEASE_BUILD_DATE_3", -1}] = "2021-02-03 04:055";
         b.SetProp("FIRMWARE_RELEASE_OBSOLETE_1", -1, 1);
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         FwHistory h;
         h.m_Releases[9].m_Version = 9;  // kept
         ASSERT_EQ(d.GetFirmwareHistory(h, -1, -1, 0, -1), KVAPI_OK);
         EXPECT_EQ(h.m_Variant, -1) << "the caller's variant";
         EXPECT_EQ(h.m_NewestVersion, 3);
         EXPECT_EQ(h.m_Description, L"Dual ASI");
         // Releases 1, 2 and 3 plus the 9 that was there before: this call adds to the caller's
         // releases and does not clear them.
         ASSERT_EQ(h.m_Releases.size(), 4u);
         // Uses count because operator[] would create the entry it is looking for.
         EXPECT_EQ(h.m_Releases.count(0), 0u);
         EXPECT_EQ(h.m_Releases[1].m_Date, (FwBuildDate{2021, 2, 3, 4, 5}));
         EXPECT_TRUE(h.m_Releases[1].m_Obsolete);
         EXPECT_EQ(h.m_Releases[1].m_Extra, -1);
         EXPECT_EQ(h.m_Releases[1].m_Notes, Lines(1, 1));
         EXPECT_EQ(h.m_Releases[2].m_Date, FwBuildDate{});
         EXPECT_FALSE(h.m_Releases[2].m_Obsolete);
         EXPECT_EQ(h.m_Releases[3].m_Date, FwBuildDate{});
     }},
    {"histories of every variant",
     [](TestBoard& b) {
         b.SetProp("FIRMWARE_LAST_VER", -1, 1);
         Notes(b, 1, 1);
         // The variant number sits in the third column, so these rows list variants 2 and 4. The
         // notes and the newest version are stored only under index -1, and variant 4 must still
         // get its release.
         b.m_Tables[{"DVC_FW_VARIANTS", -1}] = {KvTableEntry{{0, 0, 2, 0}}, KvTableEntry{{0, 0, 4, 0}}};
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         std::map<int32_t, FwHistory> all;
         ASSERT_EQ(d.GetFirmwareHistories(all, 2145, -1, 0, -1), KVAPI_OK);
         ASSERT_EQ(all.size(), 2u);
         EXPECT_EQ(all[4].m_Variant, 4);
         EXPECT_EQ(all[4].m_Releases.size(), 1u);
     }},
    {"descriptions without a variant list: variant -1 once",
     [](TestBoard& b) { b.m_StrProps[{"FIRMWARE_DESCR", -1}] = "Only"; },
     [](HoldingDeviceInt& d, TestBoard& b) {
         std::map<int32_t, std::wstring> descr;
         // Drops the calls recorded while the device was being built, so the count below covers
         // this request alone.
         b.m_Calls.clear();
         EXPECT_EQ(d.GetFirmwareDescriptions(descr, -1, -1), KVAPI_OK);
         EXPECT_EQ(descr, (std::map<int32_t, std::wstring>{{-1, L"Only"}}));
         EXPECT_EQ(b.Count("GetPropertyStr"), 1);
     }},
    {"package history of more than 16 entries, read twice",
     [](TestBoard& b) {
         std::vector<std::pair<int, int>> entries;
         // Package i maps to version 100 + i. The last pair, 19 to 119, lies past the sixteenth
         // entry, so it shows that a long table is not cut off.
         for (int i = 0; i < 20; i++)
             entries.push_back({i, 100 + i});
         PackageHistory(b, entries);
     },
     [](HoldingDeviceInt& d, TestBoard& b) {
         std::map<int32_t, int32_t> history;
         b.m_Calls.clear();
         ASSERT_EQ(d.GetFirmwarePackageHistory(2, history, -1, -1), KVAPI_OK);
         EXPECT_EQ(history.size(), 20u);
         EXPECT_EQ(history[19], 119);
         EXPECT_EQ(b.Count("GetTableProperty"), 2);
     }},
    {"package build dates up to the last package",
     [](TestBoard& b) {
         b.m_Tables[{"DVC_FW_VARIANTS", -1}] = {KvTableEntry{{0, 0, 1, 0}}};
         // The history names only packages 0 and 3, but the result has an entry for every index
         // from 0 to the highest, 3. Package 2 has a date of 15 characters and packages 0 and 3
         // have none, so all three get the default date.
         PackageHistory(b, {{0, 5}, {3, 7}});
         b.m_StrProps[{"FIRMWARE_PACKAGE_BUILD_DATE_1", -1}] = "2022-11-30 23:59";
         b.m_StrProps[{"FIRMWARE_PACKAGE_BUILD_DATE_2", -1}] = "2022-11-30 23:5";
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         std::map<int32_t, FwBuildDate> dates;
         ASSERT_EQ(d.GetPackageBuildDates(dates, -1, -1), KVAPI_OK);
         EXPECT_EQ(dates, (std::map<int32_t, FwBuildDate>{
                              {0, {}}, {1, {2022, 11, 30, 23, 59}}, {2, {}}, {3, {}}}));
     }},
    {"no packages: no build dates",
     [](TestBoard& b) { b.m_Tables[{"DVC_FW_VARIANTS", -1}] = {}; },
     [](HoldingDeviceInt& d, TestBoard& b) {
         std::map<int32_t, FwBuildDate> dates{{1, {}}};
         EXPECT_EQ(d.GetPackageBuildDates(dates, -1, -1), KVAPI_OK);
         EXPECT_TRUE(dates.empty());
         b.m_Tables.clear();
         // Starts at 0 so that the -1 expected below must have been written by the failing call.
         int32_t last = 0;
         EXPECT_EQ(d.GetLastPackageIndex(last, -1, -1), KVAPI_E_NOT_FOUND) << "no variant list";
         EXPECT_EQ(last, -1);
     }},
    {"package notes where a variant's version changes",
     [](TestBoard& b) {
         b.m_Tables[{"DVC_FW_VARIANTS", -1}] = {KvTableEntry{{0, 0, 1, 0}}};
         // Package 0 introduces version 5, package 1 repeats it and gets no entry, package 2 moves
         // to version 7, and package 3 has version -1 and is skipped. That leaves entries for 0
         // and 2.
         PackageHistory(b, {{0, 5}, {1, 5}, {2, 7}, {3, -1}});
         Notes(b, 5, 1);
         Notes(b, 7, 2);
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         std::map<int32_t, std::vector<FwVariantNotes>> notes;
         ASSERT_EQ(d.GetPackageReleaseNotes(notes, 2145, -1), KVAPI_OK);
         ASSERT_EQ(notes.size(), 2u);
         ASSERT_EQ(notes[0].size(), 1u);
         EXPECT_EQ(notes[0][0].m_Variant, 1);
         EXPECT_EQ(notes[0][0].m_Notes, Lines(5, 1));
         EXPECT_EQ(notes[2][0].m_Notes, Lines(7, 2));
     }},
    {"package notes pass a missing version on",
     [](TestBoard& b) {
         b.m_Tables[{"DVC_FW_VARIANTS", -1}] = {KvTableEntry{{0, 0, 1, 0}}};
         // Version 6 has no notes, so package 1 ends the call with an error while the entry for
         // package 0 remains.
         PackageHistory(b, {{0, 5}, {1, 6}});
         Notes(b, 5, 1);
     },
     [](HoldingDeviceInt& d, TestBoard&) {
         std::map<int32_t, std::vector<FwVariantNotes>> notes;
         EXPECT_EQ(d.GetPackageReleaseNotes(notes, 2145, -1), KVAPI_E_NOT_FOUND);
         EXPECT_EQ(notes.size(), 1u) << "what was gathered stays";
     }},
};

/// A card whose newest firmware version is known.
class ReleaseHal : public FlashHal
{
public:
    KVAPI_RESULT GetDeviceInfo(KvaDeviceInfo* info) override
    {
        *info = KvaDeviceInfo{};
        // Differs from every FIRMWARE_LAST_VER the cases set, so a newest version of 3 in the
        // history can only come from the property.
        info->m_LastFirmwareVersion = 4;
        return KVAPI_OK;
    }
};

} // namespace

TEST(KvDeviceReleaseTest, ReleaseInformationFromProperties)
{
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.what);
        auto* hal = new ReleaseHal;
        // Must come before the device is constructed, so that whatever the device reads from then
        // on finds the case's properties.
        c.setup(hal->Board());
        HoldingDeviceInt dev;
        dev.Hold(new KvaDevice(hal));
        c.check(dev, hal->Board());
    }
    // Nothing is ever held here, so both calls must stop with the not-attached error.
    KvDeviceInt detached;
    std::vector<std::wstring> notes;
    EXPECT_EQ(detached.GetFirmwareReleaseNotes(1, notes, -1, -1, 0, -1), KVAPI_E_NOT_ATTACHED);
    std::map<int32_t, FwBuildDate> dates;
    EXPECT_EQ(detached.GetPackageBuildDates(dates, -1, -1), KVAPI_E_NOT_ATTACHED);
}
