#include <gtest/gtest.h>

#include <sstream>

#include "VersionReport.h"

using namespace Lanthor;

TEST(VersionReportTest, VersionsAlignAfterTheirLabels)
{
    const VersionRecord service{true, 5, 2, 0, 51};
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
    EXPECT_EQ(FormatVersion({true, -1, 0, 0, -2}), "v-1.0.0.-2");
}
