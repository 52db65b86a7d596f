// The new-generation device object against a simulated device: initialisation from the
// description, the descriptor, the IO configuration its capabilities fix, LEDs,
// attributes, register and bus batches, firmware variants, clones and ranges.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Bb2/KvBb2Dal_Brp.h"
#include "Bb2DeviceFixture.h"
#include "Caps/IoConfigTable.h"
#include "support/CapsOf.h"

using namespace Kvapi;
using kvtest::CapsOf;
using namespace KvSim;

namespace {

// A null name gives -1, which the tables below use as the expected value where a port has no
// configuration, so a row can say nullptr instead of a name.
int Io(const char* name)
{
    return name == nullptr ? -1 : GetIoConfigNameMap().Find(name);
}

// A device whose ports are given as capability sets rather than by traits.
class PortModel : public KvBb2Device
{
public:
    // With a null constructor argument and no Init, the port logic is tested without any simulated
    // device behind it.
    PortModel() : KvBb2Device(nullptr) {}
    // Replaces the ports as a whole. The count, the capability list and the descriptor have to
    // change together, because the descriptor's port, input and output counts are checked against
    // the list given here.
    void SetPorts(std::vector<KvCaps> ports)
    {
        // The size is taken before the move, because the moved-from vector can no longer be relied
        // on to hold it.
        m_numPorts = int(ports.size());
        m_portCaps = std::move(ports);
        // Runs last, so that the descriptor is rebuilt from the new count and capabilities and not
        // from the old ones.
        RebuildDescriptor();
    }
};

// A device command is recognised by the first byte of its request. The caller has to pass requests
// that carry at least one input byte, since that byte is read without a length check.
bool SentDeviceCommand(const std::vector<SimRequest>& requests, KvWire::Bb2DeviceCmd command)
{
    return std::any_of(requests.begin(), requests.end(),
                       [command](const SimRequest& r) { return r.m_in[0] == uint8_t(command); });
}

} // namespace

// Every row makes one change to a good description and states the result Init must return for it.
// The check on the DeviceInfo command then proves where Init stopped: a row that fails must never
// have got that far, and a row that succeeds must have sent it.
TEST_F(Bb2DeviceTest, InitStopsAtTheFirstBadDescriptionValue)
{
    const struct
    {
        const char* what;
        // The last three firmware words hold the library version, so {0, 0, 4, 6, 8, 1} is 6.8.1.
        // Version 5.99.99 passes and 6.8.1 is refused; the rows do not fix where between them the
        // limit lies. The short build date has 15 characters where a full "YYYY-MM-DD hh:mm" has
        // 16.
        std::function<void(SimBb2Desc&)> change;
        KVAPI_RESULT want;
    } cases[] = {
        {"as given", [](SimBb2Desc&) {}, KVAPI_OK},
        {"bus absent", [](SimBb2Desc& d) { std::erase_if(d.m_Properties, [](auto& p) { return p.m_Name == "Device.Bus"; }); },
         KVAPI_E_NOT_FOUND},
        {"ports absent", [](SimBb2Desc& d) { std::erase_if(d.m_Properties, [](auto& p) { return p.m_Name == "Device.NumPorts"; }); },
         KVAPI_E_NOT_FOUND},
        {"ports as text", [](SimBb2Desc& d) { d.SetTextProperty("Device.NumPorts", "2"); }, KVAPI_E_INVALID_TYPE},
        {"ports negative", [](SimBb2Desc& d) { d.SetProperty("Device.NumPorts", -1); }, KVAPI_E_CONFIG},
        {"USB without buffer sizes", [](SimBb2Desc& d) { d.SetTextProperty("Device.Bus", "USB"); }, KVAPI_E_NOT_FOUND},
        {"library 6.8.1", [](SimBb2Desc& d) { d.m_FirmwareWords = {0, 0, 4, 6, 8, 1}; }, KVAPI_E_FIRMW_INCOMP},
        {"library 6.9.0", [](SimBb2Desc& d) { d.m_FirmwareWords = {0, 0, 4, 6, 9, 0}; }, KVAPI_E_FIRMW_INCOMP},
        {"library 7.0.0", [](SimBb2Desc& d) { d.m_FirmwareWords = {0, 0, 4, 7, 0, 0}; }, KVAPI_E_FIRMW_INCOMP},
        {"library 5.99.99", [](SimBb2Desc& d) { d.m_FirmwareWords = {0, 0, 4, 5, 99, 99}; }, KVAPI_OK},
        {"short build date", [](SimBb2Desc& d) { d.m_History = {{4, "2024-01-15 09:3", {}}}; },
         KVAPI_E_INVALID_FORMAT},
    };
    const SimBb2Desc original = m_desc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts again from the untouched description, otherwise the changes would add up
        // and a later row would fail for an earlier row's reason.
        m_desc = original;
        c.change(m_desc);
        auto device = Open();
        // Cleared between Open and Init, so that the search for the DeviceInfo command sees only
        // what Init sent.
        m_host.ClearRequests();
        EXPECT_EQ(device->Init(), c.want);
        // The device information is the last thing Init asks for.
        EXPECT_EQ(SentDeviceCommand(RequestsOf(SimBb2Device::DeviceCode), KvWire::Bb2DeviceCmd::DeviceInfo),
                  c.want == KVAPI_OK);
    }

    // Pins the order of the two reads. The bus is missing, so Init fails, yet the port count is
    // already 2; if the bus were read first, the count would not have been set.
    m_desc = original;
    std::erase_if(m_desc.m_Properties, [](auto& p) { return p.m_Name == "Device.Bus"; });
    auto device = Open();
    EXPECT_EQ(device->Init(), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(device->NumPorts(), 2) << "the port count was read before the bus";
}

// The read buffer size becomes the reply limit and the write buffer size the request limit. The
// two differ, 64 and 32, so that a mix-up of the directions shows. On another bus both limits stay
// at INT32_MAX.
TEST_F(Bb2DeviceTest, OnlyTheUsbBusLimitsTheRegisterBatches)
{
    const struct
    {
        const char* bus;
        int reply, request;
    } cases[] = {
        {"USB", 64, 32},
        {"usb", INT32_MAX, INT32_MAX},  // exact text: the buffer sizes are not even read
        {"PCIe", INT32_MAX, INT32_MAX},
    };
    m_desc.SetTextProperty("Usb.ReadBufferSize", "not read unless on USB");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bus);
        m_desc.SetTextProperty("Device.Bus", c.bus);
        // The sizes set here stay in the description for the later rows. A limit of INT32_MAX in
        // those rows therefore means that the sizes were present and not applied.
        if (std::string(c.bus) == "USB") {
            m_desc.SetProperty("Usb.ReadBufferSize", 64);
            m_desc.SetProperty("Usb.WriteBufferSize", 32);
        }
        auto device = Open();
        ASSERT_EQ(device->Init(), KVAPI_OK);
        // The cast to a reference throws std::bad_cast if the object has another type, so the
        // limits are never read through a null pointer.
        const auto& brp = dynamic_cast<const KvBb2Dal_Brp&>(*device->GetDal()->GetBrp());
        EXPECT_EQ(brp.ReplyLimit(), c.reply);
        EXPECT_EQ(brp.RequestLimit(), c.request);
    }
}

// Checks two sources that meet in one descriptor: the identity fields come from the simulated
// device's configuration, and the build date and firmware status from the release history in the
// description.
TEST_F(Bb2DeviceTest, DescriptorFromTheInformationAndTheHistory)
{
    SimBb2DeviceConfig config;
    // This serial is above INT32_MAX (2147483647), so a signed 32-bit step anywhere on its way
    // would change it. The small values that follow, 2, 5, 4, 1, 9 and 3, all differ, so two
    // swapped fields cannot pass.
    config.m_serial = 2178000042;
    config.m_typeNumber = 2179;
    config.m_subType = 2;
    config.m_revision = 5;
    config.m_firmwareVersion = 4;
    config.m_firmwareVariant = 1;
    config.m_usbAddress = 9;
    config.m_usbInfoCode = 3;
    m_node.SetConfig(config);

    // Only releases of the running version, 4, count. The date comes from the first of them, even
    // when that one is undated, while the status is 0 as soon as one of them has a date. The last
    // row shows the difference: the date is all zeros from the first release, but the status is 0
    // thanks to the second.
    const struct
    {
        const char* what;
        std::vector<SimBb2Release> history;
        std::array<int, 5> date;
        int status;
    } cases[] = {
        {"first release of the running version",
         {{3, "2023-06-01 12:00", {}}, {4, "2024-02-03 04:05", {}}, {4, "2025-01-01 00:00", {}}},
         {2024, 2, 3, 4, 5}, 0},
        {"no release of the running version", {{3, "2023-06-01 12:00", {}}}, {0, 0, 0, 0, 0}, -1},
        {"only an undated release", {{4, "0000-00-00 00:00", {}}}, {0, 0, 0, 0, 0}, -1},
        {"an undated release first", {{4, "0000-00-00 00:00", {}}, {4, "2024-02-03 04:05", {}}},
         {0, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_desc.m_History = c.history;
        auto device = Open();
        ASSERT_EQ(device->Init(), KVAPI_OK);
        DeviceDescriptor d;
        ASSERT_EQ(device->GetDescriptor(&d), KVAPI_OK);
        // The first five extra fields hold year, month, day, hour and minute, so "2024-02-03
        // 04:05" must arrive as 2024, 2, 3, 4, 5.
        EXPECT_EQ(std::vector<int>(d.m_Extra, d.m_Extra + 5), std::vector<int>(c.date.begin(), c.date.end()));
        EXPECT_EQ(d.m_FirmwareStatus, c.status);
        EXPECT_EQ(d.m_Category, KV_CAT_USB);
        EXPECT_EQ(d.m_Serial, 2178000042);
        EXPECT_EQ(d.m_TypeNumber, 2179);
        EXPECT_EQ(d.m_SubType, 2);
        EXPECT_EQ(d.m_HwRevision, 5);
        EXPECT_EQ(d.m_FirmwareVersion, 4);
        EXPECT_EQ(d.m_FirmwareVariant, 1);
        EXPECT_EQ(d.m_DeviceId, config.m_idA);
        EXPECT_EQ(d.m_VendorId, config.m_idB);
        EXPECT_EQ(d.m_UsbAddress, 9);
        EXPECT_EQ(d.m_NumPorts, 2);
        EXPECT_EQ(d.m_NumPorts2, 2);
        int code = 0;
        EXPECT_EQ(device->GetUsbInfoCode(&code), KVAPI_OK);
        EXPECT_EQ(code, 3);
    }
}

// A port with both directions counts on both sides, and an IP port without a direction counts as
// an input. The inputs are therefore ports 0, 2 and 3, the outputs ports 1 and 3, and the port
// without capabilities adds only to the total of 5.
TEST(KvBb2DevicePorts, InputsAndOutputsAreCountedByCapability)
{
    PortModel device;
    device.SetPorts({CapsOf({CAP_INPUT}), CapsOf({CAP_OUTPUT}), CapsOf({CAP_IP}),
                     CapsOf({CAP_INPUT, CAP_OUTPUT}), CapsOf({})});
    EXPECT_EQ(device.Descriptor().m_NumInputs, 3);
    EXPECT_EQ(device.Descriptor().m_NumOutputs, 2);
    EXPECT_EQ(device.Descriptor().m_NumPorts, 5);
    // GetPortCaps counts from 0, so with five ports both -1 and 5 are out of range. They give an
    // empty set and not an error.
    EXPECT_TRUE(device.GetPortCaps(-1).IsEmpty());
    EXPECT_TRUE(device.GetPortCaps(5).IsEmpty());
    EXPECT_EQ(device.GetPortCaps(3), CapsOf({CAP_INPUT, CAP_OUTPUT}));
}

// A capability that depends on another one survives only together with it. CAP_SHAREDANT stays
// beside CAP_INPUT and goes without it, and beside CAP_SDI the standard CAP_625I50 stays while
// CAP_1080I50 is dropped.
TEST(KvBb2DevicePorts, OnlyTopLevelCapabilitiesAndWhatTheyImplyAreKept)
{
    const struct
    {
        KvCaps traits;
        KvCaps want;
    } cases[] = {
        {CapsOf({CAP_INPUT, CAP_SHAREDANT, CAP_525I59_94}), CapsOf({CAP_INPUT, CAP_SHAREDANT})},
        {CapsOf({CAP_SHAREDANT, CAP_1080I50}), CapsOf({})},
        {CapsOf({CAP_SDI}), CapsOf({CAP_SDI})},  // its standards only when named too
        {CapsOf({CAP_SDI, CAP_625I50, CAP_1080I50}), CapsOf({CAP_SDI, CAP_625I50})},
        {CapsOf({CAP_RX_IQ, CAP_DEMOD, CAP_INPUT}), CapsOf({CAP_RX_IQ, CAP_DEMOD, CAP_INPUT})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.traits.ToString());
        // The sets are compared as text, so that a failure prints the capability names.
        EXPECT_EQ(KvBb2Device::FilterPortCaps(c.traits).ToString(), c.want.ToString());
    }
}

// A fixed IO configuration is worked out from the port's capabilities alone. A group that does not
// apply to the port is no error: the call returns OK and the value and sub-value become -1.
TEST(KvBb2DevicePorts, IoConfigurationFollowsTheCapabilities)
{
    // When a port has several IO standards, the rows pin this precedence: HDSDI, SDI, 12GSDI,
    // 3GSDI, 6GSDI, ASI, DEMOD, IP, MOD. It does not follow speed, since SDI wins over 12GSDI.
    // Some groups also need a base capability: IOSTD needs a direction, SPIMODE needs CAP_SPI and
    // TSRATESEL needs CAP_TS. The on/off groups FAILSAFE and GENREF report FALSE when the port has
    // the capability.
    const struct
    {
        KvCaps caps;
        const char* group;
        const char* value;
        const char* subValue;
    } cases[] = {
        {CapsOf({CAP_INPUT, CAP_OUTPUT}), "IODIR", "INPUT", "INPUT"},
        {CapsOf({CAP_OUTPUT}), "IODIR", "OUTPUT", "OUTPUT"},
        {CapsOf({CAP_ASI}), "IODIR", nullptr, nullptr},
        // IOSTD: every row, and the first one the port has wins.
        {CapsOf({CAP_INPUT, CAP_SDI, CAP_HDSDI}), "IOSTD", "HDSDI", "1080I50"},
        {CapsOf({CAP_INPUT, CAP_SDI, CAP_12GSDI}), "IOSTD", "SDI", "625I50"},
        {CapsOf({CAP_OUTPUT, CAP_12GSDI, CAP_3GSDI}), "IOSTD", "12GSDI", "2160P50"},
        {CapsOf({CAP_INPUT, CAP_3GSDI, CAP_6GSDI}), "IOSTD", "3GSDI", "1080P50"},
        {CapsOf({CAP_INPUT, CAP_6GSDI, CAP_ASI}), "IOSTD", "6GSDI", "2160P25"},
        {CapsOf({CAP_INPUT, CAP_ASI, CAP_DEMOD}), "IOSTD", "ASI", nullptr},
        {CapsOf({CAP_INPUT, CAP_AVENC}), "IOSTD", "AVENC", nullptr},
        {CapsOf({CAP_INPUT, CAP_VORLEXST}), "IOSTD", "VORLEXST", nullptr},
        {CapsOf({CAP_INPUT, CAP_DEMOD, CAP_IP}), "IOSTD", "DEMOD", nullptr},
        {CapsOf({CAP_INPUT, CAP_GPSTIME}), "IOSTD", "GPSTIME", nullptr},
        {CapsOf({CAP_INPUT, CAP_HDMI}), "IOSTD", "HDMI", nullptr},
        {CapsOf({CAP_INPUT, CAP_IFADC}), "IOSTD", "IFADC", nullptr},
        {CapsOf({CAP_INPUT, CAP_IP, CAP_MOD}), "IOSTD", "IP", nullptr},
        {CapsOf({CAP_OUTPUT, CAP_MOD}), "IOSTD", "MOD", nullptr},
        {CapsOf({CAP_OUTPUT, CAP_PHASENOISE}), "IOSTD", "PHASENOISE", nullptr},
        {CapsOf({CAP_INPUT, CAP_RS422}), "IOSTD", "RS422", nullptr},
        {CapsOf({CAP_INPUT, CAP_SDIRX}), "IOSTD", "SDIRX", nullptr},
        {CapsOf({CAP_INPUT, CAP_SPI, CAP_SPISDI}), "IOSTD", "SPI", nullptr},
        {CapsOf({CAP_OUTPUT, CAP_SPISDI}), "IOSTD", "SPISDI", "SPI625I50"},
        {CapsOf({CAP_ASI}), "IOSTD", nullptr, nullptr},  // neither input nor output
        {CapsOf({CAP_INPUT}), "IOSTD", nullptr, nullptr},
        {CapsOf({CAP_RFCLKINT, CAP_RFCLKEXT}), "RFCLKSEL", "RFCLKINT", nullptr},
        {CapsOf({CAP_RFCLKEXT}), "RFCLKSEL", "RFCLKEXT", nullptr},
        {CapsOf({CAP_SPICLKEXT}), "SPICLKSEL", "SPICLKEXT", nullptr},
        {CapsOf({CAP_SPI, CAP_SPISER8B, CAP_SPIFIXEDCLK}), "SPIMODE", "SPIFIXEDCLK", nullptr},
        {CapsOf({CAP_SPIDVBMODE}), "SPIMODE", nullptr, nullptr},  // not without SPI
        {CapsOf({CAP_SPI, CAP_SPILVTTL, CAP_SPILVDS2}), "SPISTD", "SPILVDS2", nullptr},
        {CapsOf({CAP_TS, CAP_LOCK2INP, CAP_EXTRATIO}), "TSRATESEL", "EXTRATIO", nullptr},
        {CapsOf({CAP_INTTSRATE}), "TSRATESEL", nullptr, nullptr},
        {CapsOf({CAP_FAILSAFE}), "FAILSAFE", "FALSE", nullptr},
        {CapsOf({CAP_GENREF}), "GENREF", "FALSE", nullptr},
        {CapsOf({CAP_INPUT}), "SWS2APSK", nullptr, nullptr},
        {CapsOf({CAP_BW}), "BW", nullptr, nullptr},
        {CapsOf({CAP_INPUT}), "PWRMODE", nullptr, nullptr},
    };
    PortModel device;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " of " + c.caps.ToString());
        // The port under test is the second one, behind an empty port. Records count ports from 1,
        // so port 2 must reach index 1; an index off by one would find no capabilities and give
        // -1.
        device.SetPorts({CapsOf({}), c.caps});
        // The four fields after the group are preset to 7, a value no row expects from the call,
        // so a field set to -1 can be told from one left alone.
        IoConfigRecord r{2, Io(c.group), 7, 7, 7, 7};
        ASSERT_EQ(device.GetIoConfig(r), KVAPI_OK);
        EXPECT_EQ(r.m_Value, Io(c.value));
        EXPECT_EQ(r.m_SubValue, Io(c.subValue));
        EXPECT_EQ(r.m_ParXtra0, -1);
        EXPECT_EQ(r.m_ParXtra1, 7) << "not touched";
    }
    device.SetPorts({CapsOf({CAP_INPUT})});
    // A group number past the end of the table is handled like a group the port does not have: OK
    // with -1. It must not be used as an index.
    IoConfigRecord beyond{1, IoConfigCount + 5, 7, 7, 7, 7};
    EXPECT_EQ(device.GetIoConfig(beyond), KVAPI_OK);
    EXPECT_EQ(beyond.m_Value, -1);
}

// Setting is a comparison with the current configuration. The same value and sub-value are
// accepted, any other pair is KVAPI_E_NOT_SUPPORTED, and a port that does not exist is reported as
// such.
TEST(KvBb2DevicePorts, IoConfigurationCanOnlyBeSetToWhatItIs)
{
    PortModel device;
    device.SetPorts({CapsOf({CAP_INPUT, CAP_OUTPUT}), CapsOf({CAP_ASI})});
    const int iodir = Io("IODIR"), input = Io("INPUT");

    // The bad record, port 0, stands in the middle on purpose. The list is worked through in order
    // and ends at the first error, so the record before it is filled in although the call as a
    // whole fails. A caller cannot take a failure to mean that nothing was written.
    std::vector<IoConfigRecord> list = {
        {1, iodir, 0, 0, 0, 0}, {0, iodir, 5, 5, 5, 5}, {2, iodir, 5, 5, 5, 5}};
    EXPECT_EQ(device.GetIoConfigList(list), KVAPI_E_INVALID_PORT);
    EXPECT_EQ(list[0].m_Value, input);
    EXPECT_EQ(list[1].m_Value, 5) << "the bad record is untouched";
    EXPECT_EQ(list[2].m_Value, 5) << "and so is every later one";
    std::vector<IoConfigRecord> none;
    EXPECT_EQ(device.GetIoConfigList(none), KVAPI_OK);

    // Port 1 can do both directions and reads as INPUT with sub-value INPUT, so INPUT with -1 is
    // already a different setting. Port 2 has only CAP_ASI and reads as -1 and -1, which makes
    // setting exactly that pair a success.
    const struct
    {
        IoConfigRecord record;
        KVAPI_RESULT want;
    } cases[] = {
        {{1, iodir, input, input, 9, 9}, KVAPI_OK},  // extra parameters are not compared
        {{1, iodir, input, -1, -1, -1}, KVAPI_E_NOT_SUPPORTED},
        {{1, iodir, Io("OUTPUT"), Io("OUTPUT"), -1, -1}, KVAPI_E_NOT_SUPPORTED},
        {{2, iodir, -1, -1, -1, -1}, KVAPI_OK},
        {{3, iodir, -1, -1, -1, -1}, KVAPI_E_INVALID_PORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.m_Port);
        EXPECT_EQ(device.SetIoConfig({c.record}), c.want);
    }
    EXPECT_EQ(device.SetIoConfig({}), KVAPI_OK);
}

// Even an accepted setting must cause no request, as there is nothing to change in the device. The
// check uses the whole request log, so Attach has to return with that log empty.
TEST_F(Bb2DeviceTest, SetIoConfigNeverReachesTheDriver)
{
    m_desc.AddFlagTrait(1, "RX_ASI");
    auto device = Attach();
    const IoConfigRecord same{1, Io("IODIR"), Io("INPUT"), Io("INPUT"), -1, -1};
    EXPECT_EQ(device->SetIoConfig({same}), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());
}

// Each state maps to a fixed record of five bytes. State 3 combines the bytes of states 1 and 2,
// state 5 sends an empty list, and state 7 gives the same record as state 0.
TEST_F(Bb2DeviceTest, LedStatesBecomeOneRecordOrNone)
{
    using Led = std::array<uint8_t, 5>;
    const struct
    {
        int state;
        std::vector<Led> sent;
    } cases[] = {
        {0, {{0, 0, 0, 0, 100}}},     {1, {{0, 100, 0, 0, 100}}}, {2, {{100, 0, 0, 0, 100}}},
        {3, {{100, 100, 0, 0, 100}}}, {4, {{0, 0, 100, 0, 100}}}, {5, {}},
        {7, {{0, 0, 0, 0, 100}}},
    };
    auto device = Attach();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_EQ(device->SetLed(c.state), KVAPI_OK);
        // Nothing is cleared between the rows, so this also proves that a call replaces the
        // previous records: state 5 must leave none although state 4 has just set one.
        EXPECT_EQ(m_node.Leds(), c.sent);
    }
}

// Port attributes 4 and 6 give the highest frequency of the port and 5 and 7 the lowest, in MHz,
// taken from the RX_RFFREQ trait in Hz. Port -1 stands for the device itself.
TEST_F(Bb2DeviceTest, AttributesOfTheDeviceAndItsDemodulatorPorts)
{
    m_desc.SetProperty("Device.NumPorts", 4);
    m_desc.AddFlagTrait(1, "RX_IQ");
    // With two ranges the limits span both: 1800000000 Hz from the second gives 1800 and 50000000
    // Hz from the first gives 50.
    m_desc.AddRangeTrait(1, "RX_RFFREQ", {{50000000, 860000000}, {950000000, 1800000000}});
    m_desc.AddFlagTrait(2, "RX_IQ");
    // A single value is its own minimum and maximum. 474999999 Hz must become 474 and not 475,
    // which shows that the division truncates.
    m_desc.AddValueTrait(2, "RX_RFFREQ", 474999999);
    m_desc.AddFlagTrait(3, "RX_IQ");
    m_desc.AddFlagTrait(4, "RX_ASI");
    // Port 4 has a frequency trait but no RX_IQ, so the refusal expected for it must come from the
    // missing demodulator and not from a missing trait.
    m_desc.AddRangeTrait(4, "RX_RFFREQ", {{50000000, 860000000}});
    auto device = Attach();

    const struct
    {
        int port, attribute;
        KVAPI_RESULT want;
        int value;
    } cases[] = {
        {1, 4, KVAPI_OK, 1800}, {1, 6, KVAPI_OK, 1800},
        {1, 5, KVAPI_OK, 50},   {1, 7, KVAPI_OK, 50},
        {1, 8, KVAPI_E_NOT_SUPPORTED, -7},
        {2, 4, KVAPI_OK, 474},  {2, 5, KVAPI_OK, 474},  // whole MHz, the rest dropped
        {3, 4, KVAPI_E_NOT_FOUND, -7},  // a demodulator without a frequency trait
        {4, 4, KVAPI_E_NOT_SUPPORTED, -7},  // not a demodulator
        {5, 4, KVAPI_E_NOT_SUPPORTED, -7},  // not a port
        {-1, 17, KVAPI_OK, 0},  {-1, 18, KVAPI_OK, 0},  {-1, 19, KVAPI_OK, 0},
        {-1, 20, KVAPI_OK, 1},  {-1, 21, KVAPI_E_NOT_SUPPORTED, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + "/" + std::to_string(c.attribute));
        // The preset -7 is expected back in every failing row: an error must leave the caller's
        // value alone.
        int value = -7;
        EXPECT_EQ(device->GetAttribute(c.port, c.attribute, &value), c.want);
        EXPECT_EQ(value, c.value);
    }

    int temperature = 0;
    EXPECT_EQ(device->GetTemperature(1, &temperature), KVAPI_OK);
    EXPECT_EQ(temperature, 41);
    // Sensor 1 is answered and 2 is refused as an argument.
    EXPECT_EQ(device->GetTemperature(2, &temperature), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(device->UnsupportedOperation(0), KVAPI_E_NOT_SUPPORTED);
}

// Each list call must become one request, however many registers it names. Masked writes are
// included, so they may not turn into a separate read and write from the host.
TEST_F(Bb2DeviceTest, RegisterAndFieldListsGoAsOneBatchEach)
{
    auto device = Attach();
    ASSERT_EQ(device->WriteRegisters({0x10, 0x14, 0x18}, {1, 2, 0xF0F0}), KVAPI_OK);
    // Only the bits under the mask change: register 0x18 held 0xF0F0, and writing 0x0A under
    // 0x00FF leaves 0xF00A.
    ASSERT_EQ(device->WriteFields({{0x18, 0x00FF}, {0x1C, 0xFFFF}}, {0x0A, 0x1234}), KVAPI_OK);
    std::vector<uint32_t> values;
    ASSERT_EQ(device->ReadRegisters({0x10, 0x14, 0x18, 0x1C}, values), KVAPI_OK);
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 0xF00A, 0x1234}));
    // A field is returned in place and not shifted down: 0xF00A under the mask 0xFF00 gives
    // 0xF000, not 0xF0.
    ASSERT_EQ(device->ReadFields({{0x18, 0xFF00}, {0x10, 0x3}}, values), KVAPI_OK);
    EXPECT_EQ(values, (std::vector<uint32_t>{0xF000, 1}));
    // Two writes and two reads make four requests.
    EXPECT_EQ(RequestsOf(SimBb2Device::BrpCode).size(), 4u);

    m_host.ClearRequests();
    // Lists of different length are refused before anything is sent, so no part of such a batch
    // can reach the registers.
    EXPECT_EQ(device->WriteRegisters({1, 2, 3}, {1, 2}), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(device->WriteFields({{1, 1}}, {}), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());

    m_host.AddFault(SimFault{.m_code = SimBb2Device::BrpCode, .m_errno = EIO});
    EXPECT_EQ(device->ReadRegisters({0x10}, values), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(values, (std::vector<uint32_t>{0xF000, 1})) << "untouched after a failure";
}

// A transfer counts only when the bus device reports status 0. Otherwise the call fails with
// KVAPI_E_COMMUNICATION and the caller's buffer keeps its earlier content.
TEST_F(Bb2DeviceTest, I2cTransfersNeedTheDriversSuccess)
{
    // The three parts are the bytes to be read, the log of writes, still empty, and the status the
    // device answers with.
    m_node.SetBusDevice(0x50, {{0xA1, 0xA2, 0xA3}, {}, 0});
    auto device = Attach();
    std::vector<uint8_t> read;
    ASSERT_EQ(device->I2cRead(0x50, 2, read), KVAPI_OK);
    EXPECT_EQ(read, (std::vector<uint8_t>{0xA1, 0xA2}));
    ASSERT_EQ(device->I2cWrite(0x50, {1, 2}), KVAPI_OK);
    ASSERT_EQ(device->I2cWriteRead(0x50, {3}, 3, read), KVAPI_OK);
    EXPECT_EQ(read, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    // The combined transfer logs its write part {3} like a plain write, and the plain read adds
    // nothing to the log.
    EXPECT_EQ(m_node.BusDevice(0x50).m_writes, (std::vector<Bytes>{{1, 2}, {3}}));

    // Any status but the driver's success: the bytes are not taken.
    m_node.SetBusDevice(0x50, {{0xA1}, {}, 3});
    EXPECT_EQ(device->I2cWrite(0x50, {1}), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(device->I2cRead(0x50, 1, read), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(read, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(device->I2cRead(0x51, 1, read), KVAPI_E_COMMUNICATION) << "nobody at the address";
}

// The variant list is filtered by type number and subtype, and information on a variant comes
// either from the device's own description or from the block stored with its list entry.
TEST_F(Bb2DeviceTest, FirmwareVariantsAndTheirInformation)
{
    m_desc.m_Block1.m_Text2 = "running firmware";
    SimBb2DeviceConfig config;
    config.m_firmwareVariant = 1;
    m_node.SetConfig(config);
    SimBb2Desc other;
    other.m_FirmwareWords = {0, 0, 9, 6, 0, 0};
    // Packs items 0 to 3 of a description into the block of a list entry. The items are copied at
    // the time of the call, so the running firmware's text has to be set in m_desc before this is
    // used.
    auto block = [](const SimBb2Desc& d) {
        std::map<int, Bytes> items = d.Items();
        return SubDeviceBlock({{0, items[0]}, {1, items[1]}, {2, items[2]}, {3, items[3]}});
    };
    m_node.AddListEntry({config.m_typeNumber, config.m_subType, 1, 0, 0, 0, 0}, block(m_desc));
    m_node.AddListEntry({config.m_typeNumber, config.m_subType, 2, 0, 0, 0, 0}, block(other));
    // This entry has the next type number, so variant 3 must not appear in the result although it
    // is in the driver's list.
    m_node.AddListEntry({int16_t(config.m_typeNumber + 1), config.m_subType, 3, 0, 0, 0, 0});
    auto device = Attach();

    // The old element 99 must be gone afterwards: the call replaces the list and does not append
    // to it.
    std::vector<int> variants{99};
    ASSERT_EQ(device->GetFirmwareVariants(variants), KVAPI_OK);
    EXPECT_EQ(variants, (std::vector<int>{1, 2}));

    // Zero, a negative number and the running variant's own number all mean the running firmware.
    for (int own : {0, -3, 1}) {
        SCOPED_TRACE(own);
        KvBb2FirmwareInfo info;
        ASSERT_EQ(device->GetFirmwareInfo(own, &info), KVAPI_OK);
        EXPECT_EQ(info.m_Words[2], 4);
        EXPECT_EQ(info.m_Block1.m_Text2, "running firmware");
    }
    KvBb2FirmwareInfo info;
    ASSERT_EQ(device->GetFirmwareInfo(2, &info), KVAPI_OK);
    EXPECT_EQ(info.m_Words[2], 9);
    // A marker that no firmware has here, to show that a failed lookup leaves the caller's record
    // as it was.
    info.m_Words[2] = -5;
    EXPECT_EQ(device->GetFirmwareInfo(7, &info), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(info.m_Words[2], -5) << "untouched";

    std::string text = "old";
    EXPECT_EQ(device->GetFirmwareText(text), KVAPI_OK);
    EXPECT_EQ(text, "running firmware");
    EXPECT_EQ(device->SwitchFirmwareVariant(2), KVAPI_OK);
    EXPECT_EQ(m_node.LastCommand11(), 2);
}

// A clone shares no DAL with its original but takes over the port capabilities, so it costs one
// device request and no new read of the description. Two clones then run register batches side by
// side to show that neither disturbs the other.
TEST_F(Bb2DeviceTest, ClonesDriveRegisterBatchesFromTwoThreads)
{
    m_desc.AddFlagTrait(1, "RX_ASI");
    auto device = Attach();
    std::unique_ptr<IDevice2> clones[2];
    for (auto& clone : clones) {
        ASSERT_EQ(device->Clone(clone, true), KVAPI_OK);
        ASSERT_NE(clone, nullptr);
        EXPECT_NE(clone->GetDal(), device->GetDal());
        EXPECT_EQ(clone->GetPortCaps(0), device->GetPortCaps(0));
    }
    EXPECT_EQ(RequestsOf(SimBb2Device::DeviceCode).size(), 2u)
        << "one information query per clone, no description read again";

    // As a constexpr constant it can be used inside the lambda without being captured.
    constexpr int kRounds = 200;
    // Writes a pair of values and reads it back, until the rounds are done or one fails. The two
    // threads use separate registers, 0x100 and 0x104 against 0x200 and 0x204, so a wrong value
    // can only come from mixed-up requests. The result goes out through a flag of the thread's
    // own, which the test reads after the join.
    auto drive = [](IDevice2* clone, int base, bool* ok) {
        // The register calls are reached through another interface of the same object. A failed
        // cast would throw inside the thread and end the whole process.
        auto& registers = dynamic_cast<IDeviceInt2&>(*clone);
        *ok = true;
        for (int i = 0; i < kRounds && *ok; ++i) {
            const std::vector<int> addresses = {base, base + 4};
            std::vector<uint32_t> back;
            *ok = registers.WriteRegisters(addresses, {uint32_t(i), uint32_t(~i)}) == KVAPI_OK &&
                  registers.ReadRegisters(addresses, back) == KVAPI_OK &&
                  back == std::vector<uint32_t>{uint32_t(i), uint32_t(~i)};
        }
    };
    bool ok[2] = {};
    std::thread a(drive, clones[0].get(), 0x100, &ok[0]);
    std::thread b(drive, clones[1].get(), 0x200, &ok[1]);
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    // Collects the distinct handles behind the register batches. The original device sends none in
    // this test, so exactly the two clones' handles may appear.
    std::set<int> handles;
    for (const SimRequest& r : RequestsOf(SimBb2Device::BrpCode))
        handles.insert(r.m_fd);
    EXPECT_EQ(handles.size(), 2u) << "each clone on its own handle";
}

// Clone must clear the output pointer on failure, even if the caller passes one that still holds
// an object. Each half therefore starts with a non-null clone, so that the null afterwards has to
// come from the failed call.
TEST_F(Bb2DeviceTest, AFailedCloneLeavesNull)
{
    auto device = Attach();
    std::unique_ptr<IDevice2> clone;
    ASSERT_EQ(device->Clone(clone, true), KVAPI_OK);
    m_host.AddFault(SimFault{.m_code = SimBb2Device::DeviceCode, .m_errno = EIO});
    EXPECT_EQ(device->Clone(clone, true), KVAPI_E_COMMUNICATION) << "the clone's Init fails";
    EXPECT_EQ(clone, nullptr);
    int version[4];
    EXPECT_EQ(device->GetDriverVersion(version), KVAPI_OK) << "the original is unaffected";
    EXPECT_EQ(device->NumPorts(), 2);

    // A device without a DAL has nothing to open a second handle from, so Clone reports a driver
    // error.
    KvBb2Device unopened(nullptr);
    clone = std::make_unique<KvBb2Device>(nullptr);
    EXPECT_EQ(unopened.Clone(clone, true), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(clone, nullptr);
}

// The range table is read at the first query and then kept. A failed read must not be remembered
// as an empty table, or the ranges would stay lost for the life of the object.
TEST_F(Bb2DeviceTest, RangesLoadOnTheFirstQueryAndAFailedLoadIsTriedAgain)
{
    SimBb2DeviceConfig config;
    config.m_revision = 5;
    m_node.SetConfig(config);
    // The third number is the lowest revision an entry is for, and the order matters. With
    // revision 5 the first entry (7) is out of reach, the second (3) fits and is taken, and the
    // last (-1) would fit too but is not reached.
    m_desc.m_Ranges = {{0, "Gain", 7, {{1, 2}}}, {0, "Gain", 3, {{3, 4}}}, {0, "Gain", -1, {{5, 6}}}};
    auto device = Attach();
    // The fault hits one request only, so the second query below can succeed without any reset.
    m_host.AddFault(SimFault{.m_code = SimBb2Device::DeviceCode, .m_errno = EIO});
    KvBb2RangeEntry entry;
    // A failed load shows up as "not found", not as a communication error, so the caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(device->GetRange(0, "Gain", &entry), KVAPI_E_NOT_FOUND);
    ASSERT_EQ(device->GetRange(0, "Gain", &entry), KVAPI_OK);
    EXPECT_EQ(entry.m_MinRevision, 3) << "the first entry that revision 5 reaches";
    EXPECT_EQ(entry.m_Ranges, (std::vector<KvBb2Range>{{3, 4}}));
    m_host.ClearRequests();
    EXPECT_EQ(device->GetRange(0, "Other", &entry), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(m_host.Requests().empty()) << "loaded once";

    std::unique_ptr<IDevice2> clone;
    ASSERT_EQ(device->Clone(clone, true), KVAPI_OK);
    // Cleared after Clone, which sends an information query of its own, so that only requests
    // caused by GetRange would be seen.
    m_host.ClearRequests();
    ASSERT_EQ(clone->GetRange(0, "Gain", &entry), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty()) << "a clone takes the loaded table";
}
