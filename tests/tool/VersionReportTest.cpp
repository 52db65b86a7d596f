/*
 * Checks the version report in two steps: first the printing of ready-made records, then the
 * gathering that fills them. The second case gives LanthorApp callbacks in place of the real
 * queries, so it can choose which ones fail. GatherDeviceInfo has to run before PrintVersionInfo,
 * which prints what was gathered.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "LanthorApp.h"
#include "VersionReport.h"

using namespace Lanthor;

TEST(VersionReportTest, VersionsAlignAfterTheirLabels)
{
    const VersionRecord service{true, 5, 2, 0, 51};
    // The position in the array picks the label. An empty record and one whose first member is
    // false both print as not present, even when the latter carries numbers such as 2.1.0.100.
    const VersionRecord drivers[5] = {
        {true, 4, 20, 1, 7}, {}, {true, 3, 3, 4, 369}, {false, 2, 1, 0, 100}, {},
    };
    std::ostringstream out;
    PrintVersionInfo(out, service, drivers);
    EXPECT_EQ(out.str(),
              "Version Info:\n"
              "  KVAPI Service : v5.2.0.51\n"
              "  Kva           : v4.20.1.7\n"
              "  KvaNw         : not present\n"
              "  KvPcie        : v3.3.4.369\n"
              "  KvPcieNw      : not present\n"
              "  Kvu           : not present\n"
              "\n");
    // Formatting passes negative numbers through; it does not judge whether the record is present.
    EXPECT_EQ(FormatVersion({true, -1, 0, 0, -2}), "v-1.0.0.-2");
}

TEST(VersionReportTest, GathersEachDriverKindInReportOrder)
{
    // Kind k answers k.k.k.k; kind 5 has no driver and kind 2 a major of -1.
    std::vector<int> asked;
    const VersionSource versions{
        [](int* major, int* minor, int* bugfix, int* build) {
            *major = -1;  // the query works, but the service knows no version
            *minor = *bugfix = *build = 0;
            return KVAPI_OK;
        },
        [&asked](int kind, Kvapi::KvDriverVersionInfo* info) {
            asked.push_back(kind);
            if (kind == 5)
                return KVAPI_E_NO_DEVICE;
            info->m_Major = kind == 2 ? -1 : kind;
            info->m_Minor = info->m_Bugfix = info->m_Build = kind;
            return KVAPI_OK;
        },
    };
    std::ostringstream out;
    // The device callbacks report 0 devices, so only the version queries matter here.
    LanthorApp app(out, versions, DeviceSource{[](int, int* count, Kvapi::DeviceDescriptor*) {
                                                   *count = 0;
                                                   return KVAPI_OK;
                                               },
                                               [](DeviceInfo*) {}});
    app.GatherDeviceInfo();
    app.PrintVersionInfo();
    // The drivers are queried in the order of the report lines, not by rising kind: the fourth
    // line, KvPcieNw, comes from kind 5 and the fifth, Kvu, from kind 2.
    EXPECT_EQ(asked, (std::vector<int>{0, 3, 1, 5, 2}));
    // A failed query and a major of -1 both end as not present, but a major of 0 is a real
    // version, as the Kva line shows.
    EXPECT_EQ(out.str(),
              "Version Info:\n"
              "  KVAPI Service : not present\n"
              "  Kva           : v0.0.0.0\n"
              "  KvaNw         : v3.3.3.3\n"
              "  KvPcie        : v1.1.1.1\n"
              "  KvPcieNw      : not present\n"
              "  Kvu           : not present\n"
              "\n");
}
