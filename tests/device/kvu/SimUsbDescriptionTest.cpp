/*
 * Builds a simulated host from a text description and checks it through the calls a program would
 * make: the HAL for the newer kind of USB node, plain open and ioctl for the older kind. It also
 * checks that bad lines make the build fail.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "Device/Kvu/KvuHal.h"
#include "Xp/Wire/UsbRequests.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"

namespace KvSim {
namespace {

using namespace Kvapi;

TEST(SimUsbDescriptionTest, DescriptionLinesBuildBothNodes)
{
    SimHost host;
    std::string error;
    ASSERT_TRUE(BuildSimHost(host, "usb 1 type=742 id=0x2E6 driver=4.3.2.1\nusbold 0 driver=3.1.0.7\n", &error))
        << error;
    KvuHal hal;
    ASSERT_EQ(hal.AttachDevice(1, -1, 0), KVAPI_OK);
    int v[4];
    ASSERT_EQ(hal.GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(hal.TypeNumber(), 742);

    // The older node answers its version query on the bare descriptor.
    const int fd = XpSys::Open("/dev/usb/Vorlex/Kvu6xx-0", O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t version[4] = {};
    EXPECT_EQ(XpSys::Ioctl(fd, KvWire::UsbOldDriverVersion, version), 0);
    EXPECT_EQ(std::vector<int32_t>(version, version + 4), (std::vector<int32_t>{3, 1, 0, 7}));
    // The two kinds of node answer different version requests, so the newer one must fail here.
    EXPECT_EQ(XpSys::Ioctl(fd, KvWire::UsbDriverVersion, version), -1);
    XpSys::Close(fd);

    SimHost other;
    // An unknown type number and an unknown key each fail the whole build.
    EXPECT_FALSE(BuildSimHost(other, "usb 0 type=900\n", &error));
    EXPECT_FALSE(BuildSimHost(other, "usb 0 colour=red\n", &error));
}

} // namespace
} // namespace KvSim
