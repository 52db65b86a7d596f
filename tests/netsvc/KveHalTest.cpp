// The network HAL's device level against the stand-in device and local service: connect,
// result mapping, I2C, properties, IO configuration, VPD, registers and manufacturing.
#include <gtest/gtest.h>

#include <cstring>

#include "KveHalFixture.h"

using Kvapi::KveHal;
using KvSim::NetDevScript;
using KvSim::NetDevState;

namespace KvSim::Test {

// Checks the HAL's answers together with the traffic behind them. After the table test, which
// needs no device, the tests use the fixture: they connect, seed the device through WithState,
// call the HAL, and compare its return value with the device's state and with the operations it
// received. Ops() empties the log on each call, so an empty list means that the HAL refused the
// call or answered it without the device. The VPD tests also look into the local service, which
// holds the cache shared by reads and writes.
TEST(KveHalMapResult, KeepsTheTableAndItsQuirks)
{
    // Known codes pass through and the rest become KVAPI_E_INTERNAL. The known codes have gaps, so
    // a range check is not enough: 4105 and 4107 pass while 4106 between them does not, and the
    // same holds for 4180 between 4179 and 4181.
    const struct { uint32_t in, out; } cases[] = {
        {0, 0}, {1, 1}, {2, KVAPI_E_INTERNAL}, {5, KVAPI_E_INTERNAL}, {4095, KVAPI_E_INTERNAL},
        {4096, 4096}, {4105, 4105}, {4106, KVAPI_E_INTERNAL}, {4107, 4107}, {4127, 4127},
        {4128, KVAPI_E_INVALID_ROLLOFF}, {4129, 4129}, {4179, 4179}, {4180, KVAPI_E_INTERNAL},
        {4181, 4181}, {4184, 4184}, {4185, KVAPI_E_INTERNAL}, {4190, KVAPI_E_INTERNAL},
        {4191, 4191}, {4192, KVAPI_E_INTERNAL}, {4213, 4213}, {4219, 4219}, {4224, 4224},
        {4238, 4238}, {4277, 4277}, {4258, KVAPI_E_INTERNAL}, {0xFFFFFFFF, KVAPI_E_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(uint32_t(KveHal::MapResult(c.in)), c.out);
    }
}

TEST_F(KveHalTest, ConnectReadsTheIdentityAndAStoredAddress)
{
    Connect();
    EXPECT_TRUE(m_hal->IsAttached());
    m_dev.WithState([&](NetDevState& st) {
        EXPECT_EQ(m_hal->Serial(), st.serial);
        EXPECT_EQ(m_hal->FirmwareVersion(), st.firmwareVersion);
        EXPECT_EQ(m_hal->DeviceId(), st.deviceId);
    });
    // Connecting costs exactly these two requests, in this order: the descriptor is read only once
    // the device is attached.
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:Attach", "KvDev:GetDescriptor"}));

    // A second connect detaches first, then attaches again.
    ASSERT_EQ(m_hal->Connect(m_dev.Ip()), KVAPI_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:Detach", "KvDev:Attach", "KvDev:GetDescriptor"}));
    m_hal.reset();
    // Destroying the HAL detaches, so an attachment does not outlive its object.
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:Detach"}));
}

TEST_F(KveHalTest, ConnectNeedsTheServiceAndAReachableDevice)
{
    // The fixture has already started the service, so it must be stopped to reach this path. The
    // HAL contacts the service before the device, which is why the device's log stays empty.
    m_service.Stop();
    KveHal hal;
    EXPECT_EQ(hal.Connect(m_dev.Ip()), KVAPI_E_CONNECT_TO_SERVICE);
    EXPECT_TRUE(Ops().empty()) << "nothing may reach the device without the service";
    EXPECT_FALSE(hal.IsAttached());

    StartService();
    uint8_t ip[4];
    UnservedLoopbackIp(ip);
    // Shortens the wait, since no answer will come from this address. It has to be set before
    // Connect to have effect there.
    hal.SetRpcTimeoutMs(300);
    EXPECT_EQ(hal.Connect(ip), KVAPI_E_COMMUNICATION);
    EXPECT_FALSE(hal.IsAttached());
    // The address is kept after a failed connect, although the HAL is not attached.
    EXPECT_EQ(std::memcmp(hal.DeviceIp(), ip, 4), 0);
}

TEST_F(KveHalTest, AFailedDescriptorDetachesAgain)
{
    m_dev.SetScript("KvDev:GetDescriptor", NetDevScript::Result(4128));
    KveHal hal;
    // The attach had succeeded, so the failing descriptor read must be followed by a detach. The
    // caller gets the descriptor's mapped error, not the outcome of that detach.
    EXPECT_EQ(hal.Connect(m_dev.Ip()), KVAPI_E_INVALID_ROLLOFF);
    EXPECT_FALSE(hal.IsAttached());
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:Attach", "KvDev:GetDescriptor", "KvDev:Detach"}));
}

TEST_F(KveHalTest, I2cIsBoundedAndDeviceOnly)
{
    Connect();
    m_dev.WithState([](NetDevState& st) { st.i2c[0x50] = std::string(512, 'i'); });
    // One byte above the limit of 512, so that even the oversized calls are given a buffer as
    // large as they claim.
    std::vector<uint8_t> buf(513);
    Ops();
    EXPECT_EQ(m_hal->I2cRead(-1, 0x50, buf.data(), 513), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal->I2cWrite(-1, 0x50, buf.data(), 513), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal->I2cReadDev(0x50, buf.data(), 4, 0), KVAPI_E_INVALID_ARG);
    // The three calls above fail on their arguments alone, before a request is made.
    EXPECT_TRUE(Ops().empty());
    ASSERT_EQ(m_hal->I2cRead(-1, 0x50, buf.data(), 512), KVAPI_OK);
    // The last byte of the largest allowed read; it shows that the full 512 bytes arrived.
    EXPECT_EQ(buf[511], 'i');
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:I2CRead"}));
}

TEST_F(KveHalTest, PropertiesComeFromTheService)
{
    Connect();
    Kvapi::KvHalPropKey key;
    key.m_Port = kKveDemodIn;
    // Starts at neither expected value, so a call that succeeds without writing is noticed.
    int64_t v = -1;
    ASSERT_EQ(m_hal->GetPropertyValue("CAP_DEMOD", key, 0, &v), KVAPI_OK);
    EXPECT_EQ(v, 1);
    key.m_Port = kKveAsiIn;
    ASSERT_EQ(m_hal->GetPropertyValue("CAP_DEMOD", key, 0, &v), KVAPI_OK);
    // The fixture gives CAP_DEMOD the value 1 for the demodulator port alone and 0 in general, so
    // this port gets the general value.
    EXPECT_EQ(v, 0);
    // The service's failure comes back as it is; the value stays.
    v = 77;
    EXPECT_EQ(m_hal->GetPropertyValue("NO_SUCH", key, 0, &v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(v, 77);
    // The key left this field at its default until now; naming a sub-device, even number 0, makes
    // the call fail.
    key.m_SubDevice = 0;
    EXPECT_EQ(m_hal->GetPropertyValue("CAP_DEMOD", key, 0, &v), KVAPI_E_NOT_IMPLEMENTED);
}

TEST_F(KveHalTest, IoDirectionAndStandard)
{
    Connect();
    m_dev.WithState([](NetDevState& st) {
        st.ioConfig[kKveAsiOut + 1] = {3, 2};  // double buffered with port 2
        st.ioConfig[5] = {4, 0};
    });
    // Ports in these records count from 1, hence the + 1 on the zero-based port constants. The
    // last four fields are outputs for GetIoConfig and start at 0 so that a written -1 shows.
    Kvapi::IoConfigRecord recs[] = {
        {kKveAsiOut + 1, Kvapi::IOCONFIG_IODIR, -1, 0, 0, 0},
        {kKveAsiIn + 1, Kvapi::IOCONFIG_IOSTD, -1, 0, 0, 0},
        {kKveDemodIn + 1, Kvapi::IOCONFIG_IOSTD, -1, 0, 0, 0},
        {kKveAsiIn + 1, Kvapi::IOCONFIG_TSRATESEL, -1, 0, 0, 0},
    };
    ASSERT_EQ(m_hal->GetIoConfig(recs, 4), KVAPI_OK);
    // The device's pair {3, 2} unfolds into three fields: output as the value, double buffering as
    // the sub-value, and the partner port 2 as the first extra. The extra that is not used is set
    // to -1.
    EXPECT_EQ(recs[0].m_Value, Kvapi::IOCONFIG_OUTPUT);
    EXPECT_EQ(recs[0].m_SubValue, Kvapi::IOCONFIG_DBLBUF);
    EXPECT_EQ(recs[0].m_ParXtra0, 2);
    EXPECT_EQ(recs[0].m_ParXtra1, -1);
    // The standard follows the port's capability: the port with CAP_ASI reports ASI and the one
    // with CAP_DEMOD reports the demodulator. The disabled port has neither, so the same question
    // fails further down.
    EXPECT_EQ(recs[1].m_Value, Kvapi::IOCONFIG_ASI);
    EXPECT_EQ(recs[2].m_Value, Kvapi::IOCONFIG_DEMOD);
    EXPECT_EQ(recs[3].m_Value, Kvapi::IOCONFIG_INTTSRATE);

    // Port 5 was given direction code 4 above, which the HAL cannot translate, so the read fails
    // instead of returning a guess.
    Kvapi::IoConfigRecord bad{5, Kvapi::IOCONFIG_IODIR, -1, -1, -1, -1};
    EXPECT_EQ(m_hal->GetIoConfig(&bad, 1), KVAPI_E_DEV_DRIVER);
    Kvapi::IoConfigRecord noStd{kKveDisabled + 1, Kvapi::IOCONFIG_IOSTD, -1, -1, -1, -1};
    EXPECT_EQ(m_hal->GetIoConfig(&noStd, 1), KVAPI_E_NOT_SUPPORTED);

    // Setting the current direction only reads it; another one is sent.
    Ops();
    const Kvapi::IoConfigRecord same{kKveAsiIn + 1, Kvapi::IOCONFIG_IODIR, Kvapi::IOCONFIG_INPUT,
                                     Kvapi::IOCONFIG_INPUT, -1, -1};
    ASSERT_EQ(m_hal->SetIoConfig(&same, 1), KVAPI_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:GetIoConfig"}));
    const Kvapi::IoConfigRecord other{kKveAsiIn + 1, Kvapi::IOCONFIG_IODIR, Kvapi::IOCONFIG_OUTPUT,
                                      Kvapi::IOCONFIG_DBLBUF, 2, -1};
    ASSERT_EQ(m_hal->SetIoConfig(&other, 1), KVAPI_OK);
    // The current setting is read first so that the HAL can tell whether anything changes; only
    // then is the new one sent.
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:GetIoConfig", "KvDev:SetIoConfig"}));
    m_dev.WithState([](NetDevState& st) {
        // The reverse of the read above: output, double buffered, partner 2 is stored as the pair
        // {3, 2}.
        EXPECT_EQ(st.ioConfig[kKveAsiIn + 1], std::make_pair(3, 2));
    });
    const Kvapi::IoConfigRecord asiOnDemod{kKveDemodIn + 1, Kvapi::IOCONFIG_IOSTD, Kvapi::IOCONFIG_ASI,
                                           Kvapi::IOCONFIG_ASI, -1, -1};
    EXPECT_EQ(m_hal->SetIoConfig(&asiOnDemod, 1), KVAPI_E_NOT_SUPPORTED);
    const Kvapi::IoConfigRecord unknownSub{kKveAsiIn + 1, Kvapi::IOCONFIG_IODIR, -1, -1, -1, -1};
    EXPECT_EQ(m_hal->SetIoConfig(&unknownSub, 1), KVAPI_E_DEV_DRIVER);
    // Both refused settings, a standard the port does not offer and a direction that cannot be
    // translated, fail before even the current configuration is read.
    EXPECT_TRUE(Ops().empty());
}

TEST_F(KveHalTest, VpdReadsThroughTheCache)
{
    Connect();
    int64_t serial = 0;
    m_dev.WithState([&](NetDevState& st) {
        st.vpd["VPDID"] = "Stand-in device";
        st.vpd["SN"] = std::string(20, 's');
        serial = st.serial;
    });
    uint8_t buf[256] = {};
    // The length is the buffer's capacity on the way in and the item's length on the way out, so
    // it must be set again before each read.
    int len = sizeof buf;
    Ops();
    ASSERT_EQ(m_hal->VpdRead(1, nullptr, buf, &len, -1), KVAPI_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), "Stand-in device");
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:VpdRead"}));
    KvSim::NetDevServiceStandIn::VpdItem cached;
    // The read with selector 1 and no keyword is cached under section 2 and keyword "VPDID". That
    // is why the next read, which asks by those names, is answered without the device.
    ASSERT_TRUE(m_service.FindVpd(serial, 2, "VPDID", &cached));
    // The second read is the cache's.
    len = sizeof buf;
    ASSERT_EQ(m_hal->VpdRead(2, "VPDID", buf, &len, -1), KVAPI_OK);
    EXPECT_TRUE(Ops().empty());

    // The cache learns absence as well.
    len = sizeof buf;
    EXPECT_EQ(m_hal->VpdRead(4, "XX", buf, &len, -1), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(Count(Ops(), "KvDev:VpdRead"), 1);
    // Finding an entry whose present flag is 0 differs from finding none: it records that the
    // device was asked and had no such item.
    ASSERT_TRUE(m_service.FindVpd(serial, 4, "XX", &cached));
    EXPECT_EQ(cached.present, 0);

    len = 10;
    // The item has 20 characters and the buffer claims room for 10. The read fails and leaves the
    // length alone instead of returning a shortened item.
    EXPECT_EQ(m_hal->VpdRead(2, "SN", buf, &len, -1), KVAPI_E_EEPROM_READ);
    EXPECT_EQ(len, 10);
    // A capacity of 0 has no room: nothing is copied.
    std::memset(buf, 0, sizeof buf);
    len = 0;
    EXPECT_EQ(m_hal->VpdRead(2, "SN", buf, &len, -1), KVAPI_E_EEPROM_READ);
    // The buffer was cleared just before, so an 's' here would reveal a write in spite of the zero
    // capacity.
    EXPECT_EQ(buf[0], 0);

    len = sizeof buf;
    EXPECT_EQ(m_hal->VpdRead(2, "SN", buf, &len, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal->VpdRead(0, "SN", buf, &len, -1), KVAPI_E_INVALID_ARG);
}

TEST_F(KveHalTest, VpdWritesChooseTheServiceAndInvalidateTheCache)
{
    Connect();
    int64_t serial = 0;
    m_dev.WithState([&](NetDevState& st) {
        st.vpd["RW"] = "old";
        serial = st.serial;
    });
    uint8_t buf[256];
    int len = sizeof buf;
    // Fills the cache, so that the missing entry after the write proves the invalidation and not
    // merely an empty cache.
    ASSERT_EQ(m_hal->VpdRead(4, "RW", buf, &len, -1), KVAPI_OK);
    KvSim::NetDevServiceStandIn::VpdItem cached;
    ASSERT_TRUE(m_service.FindVpd(serial, 4, "RW", &cached));

    const uint8_t item[] = {'n', 'e', 'w'};
    Ops();
    ASSERT_EQ(m_hal->VpdWrite(4, "RW", item, 3, 0, -1), KVAPI_OK);
    EXPECT_EQ(Ops(), (std::vector<std::string>{"KvDev:VpdWrite"}));
    // The write drops the cached entry instead of updating it; the next read fetches the new value
    // from the device.
    EXPECT_FALSE(m_service.FindVpd(serial, 4, "RW", &cached));
    len = sizeof buf;
    ASSERT_EQ(m_hal->VpdRead(4, "RW", buf, &len, -1), KVAPI_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), "new");

    // Read-only items go to the manufacturing service; a failed write still invalidates.
    for (int sections : {2, 6}) {
        SCOPED_TRACE(sections);
        // Each pass needs a filled cache again, because the previous pass emptied it. The
        // assignment in the argument restores the capacity that the last read overwrote.
        ASSERT_EQ(m_hal->VpdRead(4, "RW", buf, &(len = sizeof buf), -1), KVAPI_OK);
        m_dev.SetScript("KvManuf:VpdWrite", NetDevScript::Result(KVAPI_E_NOT_FOUND));
        Ops();
        EXPECT_EQ(m_hal->VpdWrite(sections, "PN", item, 3, 0, -1), KVAPI_E_NOT_FOUND);
        // Kept in a variable because Ops() clears the log; a second call would make the next count
        // 0 regardless.
        const auto ops = Ops();
        EXPECT_EQ(Count(ops, "KvManuf:VpdWrite"), 1);
        EXPECT_EQ(Count(ops, "KvDev:VpdWrite"), 0);
        // The failed write named "PN", yet the cached "RW" is gone: invalidation is not limited to
        // the item being written.
        EXPECT_FALSE(m_service.FindVpd(serial, 4, "RW", &cached));
    }
    // Delete, then the read reaches the device again.
    ASSERT_EQ(m_hal->VpdDelete(4, "RW", -1), KVAPI_OK);
    Ops();
    EXPECT_EQ(m_hal->VpdRead(4, "RW", buf, &(len = sizeof buf), -1), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(Count(Ops(), "KvDev:VpdRead"), 1);
    EXPECT_EQ(m_hal->GetVpdMaxItemSize(), 63);
    EXPECT_EQ(m_hal->GetVpdMaxLongItemSize(), 0);
}

TEST_F(KveHalTest, RegistersFieldsAndMaskedWrites)
{
    Connect();
    m_dev.WithState([](NetDevState& st) { st.registers[0x10] = 0xAB; });
    uint32_t v = 0;
    ASSERT_EQ(m_hal->ReadRegisterField(0x10, 0xF0, 4, &v), KVAPI_OK);
    // 0xAB & 0xF0 = 0xA0, shifted right by 4 gives 0xA.
    EXPECT_EQ(v, 0xAu);
    // value, written register: the shifted value is cut to the mask.
    const struct { uint32_t value, want; } cases[] = {{3, 0x3B}, {0x13, 0x3B}, {0, 0x0B}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Restores the register on each pass, since the write of the previous one has changed it.
        m_dev.WithState([](NetDevState& st) { st.registers[0x10] = 0xAB; });
        ASSERT_EQ(m_hal->WriteRegisterMasked(0x10, 0xF0, 4, c.value), KVAPI_OK);
        m_dev.WithState([&](NetDevState& st) { EXPECT_EQ(st.registers[0x10], c.want); });
    }
    // Two little-endian 32-bit words, 0x10 and 0x14. Each is answered with four bytes, so the
    // command needs 8 bytes of room and 4 are refused.
    uint8_t cmd[8] = {0x10, 0, 0, 0, 0x14, 0, 0, 0};
    uint8_t answer[4];
    int size = sizeof answer;
    EXPECT_EQ(m_hal->RegisterCmd(cmd, 8, answer, &size), KVAPI_E_BUF_TOO_SMALL);
    uint8_t answer8[8];
    size = sizeof answer8;
    ASSERT_EQ(m_hal->RegisterCmd(cmd, 8, answer8, &size), KVAPI_OK);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(answer8[0], 0x0B);  // the last masked write left 0x0B
}

TEST_F(KveHalTest, RegisterChecksReadOppositeSigns)
{
    Connect();
    // The stand-in answers each command word with the register it names.
    constexpr uint32_t kFirstWordA = 0x00840212, kFirstWordB = 0x00840712;
    // The checks judge one bit pattern in opposite ways: the top bit set locks A and passes B,
    // while a value without it passes A and locks B.
    const struct { uint32_t reg; KVAPI_RESULT a, b; } cases[] = {
        {0x80000000u, KVAPI_E_LOCKED, KVAPI_OK},
        {0x00000001u, KVAPI_OK, KVAPI_E_LOCKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        // Both registers get the same value, so a difference between the results comes from the
        // checks and not from the data.
        m_dev.WithState([&](NetDevState& st) { st.registers[kFirstWordA] = st.registers[kFirstWordB] = c.reg; });
        EXPECT_EQ(m_hal->RegisterCheckA(), c.a);
        EXPECT_EQ(m_hal->RegisterCheckB(), c.b);
    }
    // LastXml searches from the newest request, so this is check B's command, sent after A's in
    // the last pass.
    const std::string xml = LastXml("KvDbg:RegisterCmd");
    EXPECT_NE(xml.find("EgeEAAAADQAAAAMAAAAFAAAADwAAAAAAAAAHAAAADAAAAAEBiAAAAA=="), std::string::npos) << xml;

    m_dev.WithState([](NetDevState& st) { st.typeNumber = 8200; });
    // The HAL takes the device type from the descriptor, so the new type counts only after
    // connecting again. For this type both checks return success without asking the device.
    ASSERT_EQ(m_hal->Connect(m_dev.Ip()), KVAPI_OK);
    Ops();
    EXPECT_EQ(m_hal->RegisterCheckA(), KVAPI_OK);
    EXPECT_EQ(m_hal->RegisterCheckB(), KVAPI_OK);
    EXPECT_TRUE(Ops().empty());
    EXPECT_EQ(m_hal->SetInputSwitch(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_hal->SetOutputSwitch(0), KVAPI_OK);
}

TEST_F(KveHalTest, ManufacturingAttachesOnDemand)
{
    Connect();
    int app = -1;
    Ops();
    ASSERT_EQ(m_hal->ManufGetApplication(&app), KVAPI_OK);
    EXPECT_EQ(app, 2);
    int code = -1;
    ASSERT_EQ(m_hal->ManufExecuteTest(7, 1, 0, &code), KVAPI_OK);
    auto ops = Ops();
    // The test never attaches to the manufacturing service itself: the first call that needs it
    // does so, and the second uses the same attachment.
    EXPECT_EQ(Count(ops, "KvManuf:Attach"), 1);
    EXPECT_EQ(Count(ops, "KvManuf:ExecuteTest"), 1);
    m_dev.WithState([](NetDevState& st) { EXPECT_EQ(st.lastTestCmd, 7u); });
    m_hal->Close();
    // Close gives back the manufacturing attachment as well, if one was made.
    EXPECT_EQ(Count(Ops(), "KvManuf:Detach"), 1);
}

} // namespace KvSim::Test
