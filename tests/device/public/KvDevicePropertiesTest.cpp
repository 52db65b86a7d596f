// Identity, sensors, attributes and IO configuration of the public device, on a classic
// card and on a new-generation device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DeviceKit.h"
#include "KvDeviceInt.h"
#include "SimCards.h"

using namespace Kvapi;

namespace {

// The tests run tables of operations against a classic card, a new-generation device and an object
// that is never attached, and compare result codes and output values. NotAValue serves two
// purposes: it fills outputs before a call, so an untouched one can be recognised, and in a table
// it marks a value that is not compared. The fixture attaches its objects before each test, so
// tests that need other card properties set them first and attach an object of their own. The last
// test replaces the simulated card with a small device double whose number of ports shrinks when a
// port is disabled.
constexpr int NotAValue = 12345;
constexpr int64_t PropsBb2Serial = 2178000011;

/// A classic PCIe card (serial 20) and a new-generation device side by side.
class KvDevicePropertiesTest : public SimCardsTest
{
protected:
    // The firmware numbers 7 and 1 come back as expected values in the tables below. They have to
    // be in the configuration before AddCards creates the card from it. The second argument of
    // Card gives it two ports, which makes port 3 the first one out of range.
    void SetUp() override
    {
        KvSim::SimPcieCardConfig card = Card(20, 2);
        card.m_firmwareVersion = 7;
        card.m_firmwareVariant = 1;
        AddCards({card});
        devkit::AddBb2Device(m_host, 0, PropsBb2Serial, 2178, 1);
        ASSERT_EQ(m_classic.AttachToSerial(20), KVAPI_OK);
        ASSERT_EQ(m_bb2.AttachToSerial(PropsBb2Serial), KVAPI_OK);
        ASSERT_TRUE(m_bb2.IsBb2Device());
    }

    KvDevice m_detached;
    KvDevice m_classic;
    KvDevice m_bb2;
};

} // namespace

TEST_F(KvDevicePropertiesTest, ValueQueriesOfBothKinds)
{
    // These queries return a bare value, so -1 stands for "unknown" or "not attached". In the
    // LastFirmwareVersion row, only the new-generation device is really asked; for the other two
    // the lambda supplies the -1. An empty capability set is contained in every port of an
    // attached device, but an unattached one still answers false.
    const struct
    {
        const char* what;
        std::function<int(KvDevice&)> query;
        int detached, classic, bb2;
    } cases[] = {
        {"Category", [](KvDevice& d) { return d.Category(); }, -1, KV_CAT_PCI, 1},
        {"FirmwareVersion", [](KvDevice& d) { return d.FirmwareVersion(); }, -1, 7, 4},
        {"FirmwareStatus", [](KvDevice& d) { return d.FirmwareStatus(); }, -1, -1, -1},
        {"TypeNumber", [](KvDevice& d) { return d.TypeNumber(); }, -1, 5086, 2178},
        {"LastFirmwareVersion of the new generation",
         [](KvDevice& d) { return d.IsBb2Device() ? d.LastFirmwareVersion() : -1; }, -1, -1, -1},
        {"HasCaps of nothing", [](KvDevice& d) { return int(d.HasCaps(1, KvCaps())); }, 0, 1, 1},
        {"HasCaps outside the ports",
         [](KvDevice& d) { return int(d.HasCaps(9, KvCaps::FromIndex(CAP_INPUT))); }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.query(m_detached), c.detached);
        EXPECT_EQ(c.query(m_classic), c.classic);
        EXPECT_EQ(c.query(m_bb2), c.bb2);
    }
}

TEST_F(KvDevicePropertiesTest, ResultOperationsOfBothKinds)
{
    // Both kinds refuse port 0, while sensor 2 separates them: the classic card has no temperature
    // query at all, the new generation has one but no second sensor. Attribute 20 is read in two
    // ways, and port -1 of GetAttribute must behave like GetDeviceAttribute.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT(KvDevice&, int&)> op;
        KVAPI_RESULT classic, bb2;
        int classicValue, bb2Value;  ///< NotAValue: not looked at
    } cases[] = {
        {"GetFirmwareVersion", [](KvDevice& d, int& v) { return d.GetFirmwareVersion(v); },
         KVAPI_OK, KVAPI_OK, 7, 4},
        {"GetFirmwareVariant", [](KvDevice& d, int& v) { return d.GetFirmwareVariant(v); },
         KVAPI_OK, KVAPI_OK, 1, 0},
        {"GetTemperature (0)", [](KvDevice& d, int& v) { return d.GetTemperature(0, v); },
         KVAPI_E_INVALID_PORT, KVAPI_E_INVALID_PORT, NotAValue, NotAValue},
        {"GetTemperature (2)", [](KvDevice& d, int& v) { return d.GetTemperature(2, v); },
         KVAPI_E_NOT_SUPPORTED, KVAPI_E_INVALID_ARG, NotAValue, NotAValue},
        {"GetTemperature (1)", [](KvDevice& d, int& v) { return d.GetTemperature(1, v); },
         KVAPI_E_NOT_SUPPORTED, KVAPI_OK, NotAValue, 41},
        {"GetFanSpeed (0)", [](KvDevice& d, int& v) { return d.GetFanSpeed(0, v); },
         KVAPI_E_INVALID_PORT, KVAPI_E_INVALID_PORT, NotAValue, NotAValue},
        {"GetFanSpeed (1)", [](KvDevice& d, int& v) { return d.GetFanSpeed(1, v); },
         KVAPI_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED, NotAValue, NotAValue},
        {"LedControl (6)", [](KvDevice& d, int&) { return d.LedControl(6); },
         KVAPI_E_INVALID_MODE, KVAPI_E_INVALID_MODE, NotAValue, NotAValue},
        {"GetDeviceAttribute (20)", [](KvDevice& d, int& v) { return d.GetDeviceAttribute(20, v); },
         KVAPI_OK, KVAPI_OK, NotAValue, 1},
        {"GetAttribute (-1, 20)", [](KvDevice& d, int& v) { return d.GetAttribute(-1, 20, v); },
         KVAPI_OK, KVAPI_OK, NotAValue, 1},
        {"GetDeviceAttribute (99)", [](KvDevice& d, int& v) { return d.GetDeviceAttribute(99, v); },
         KVAPI_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED, NotAValue, NotAValue},
        {"GetAttribute outside the ports",
         [](KvDevice& d, int& v) { return d.GetAttribute(3, 1, v); }, KVAPI_E_NO_SUCH_PORT,
         KVAPI_E_NO_SUCH_PORT, NotAValue, NotAValue},
        {"GetAttributeForModPars (0)",
         [](KvDevice& d, int& v) { return d.GetAttributeForModPars(0, 1, nullptr, v); },
         KVAPI_E_NO_SUCH_PORT, KVAPI_E_NO_SUCH_PORT, NotAValue, NotAValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int value = NotAValue;
        // Even the rows with bad arguments give this result, so attachment is checked before
        // ports, modes and attributes.
        EXPECT_EQ(c.op(m_detached, value), KVAPI_E_NOT_ATTACHED);
        value = NotAValue;
        EXPECT_EQ(c.op(m_classic, value), c.classic);
        if (c.classicValue != NotAValue) {
            EXPECT_EQ(value, c.classicValue);
        }
        value = NotAValue;
        EXPECT_EQ(c.op(m_bb2, value), c.bb2);
        if (c.bb2Value != NotAValue) {
            EXPECT_EQ(value, c.bb2Value);
        }
    }

    int v[4] = {};
    // All four numbers differ, so a swapped pair would be noticed. The classic version below could
    // not show that for its first two, which are both 3.
    ASSERT_EQ(m_bb2.GetDriverVersion(v[0], v[1], v[2], v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{2, 4, 1, 118}))
        << "four different words in their order";
    ASSERT_EQ(m_classic.GetDriverVersion(v[0], v[1], v[2], v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{3, 3, 4, 369}));
    int last = NotAValue;
    EXPECT_EQ(m_bb2.GetLastFirmwareVersion(last), KVAPI_OK);
    EXPECT_EQ(last, -1) << "OK also for -1";
}

TEST_F(KvDevicePropertiesTest, LedOfTypesWithoutOneIsRefused)
{
    KvSim::SimPcieCardConfig c = Card(30, 1);
    c.m_typeNumber = 947;
    AddCards({c});
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(30), KVAPI_OK);
    // State 2 is in range and -2 is not above 5, so both pass the check that refuses 6 in the
    // table above, and the card type decides.
    EXPECT_EQ(device.LedControl(2), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(device.LedControl(-2), KVAPI_E_NOT_SUPPORTED) << "only states above 5 are refused first";
}

TEST_F(KvDevicePropertiesTest, IoConfigurationChecksOfBothKinds)
{
    // Port 1 of the card can be an input or an output; port 2 has no capability at all.
    for (const char* cap : {"CAP_INPUT", "CAP_OUTPUT"})
        m_cards[0]->SetProperty(cap, 0, 1);
    // A fresh object is attached after the capabilities are set; m_classic was attached in SetUp,
    // before they existed.
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(20), KVAPI_OK);

    // The port is checked first, then the group, then whether the port can be configured.
    // IoConfigCount and -1 lie just outside the list of constants, and IOCONFIG_INPUT lies inside
    // it but is a value, not a group. Port 2 exists only on the card, so the card answers that it
    // is not supported and the other device that there is no such port.
    const struct
    {
        int port, group;
        KVAPI_RESULT classic, bb2;
    } cases[] = {
        {0, IOCONFIG_IODIR, KVAPI_E_NO_SUCH_PORT, KVAPI_E_NO_SUCH_PORT},
        {3, IOCONFIG_IODIR, KVAPI_E_NO_SUCH_PORT, KVAPI_E_NO_SUCH_PORT},
        {1, IoConfigCount, KVAPI_E_INVALID_ARG, KVAPI_E_INVALID_ARG},
        {1, -1, KVAPI_E_INVALID_ARG, KVAPI_E_INVALID_ARG},
        {1, IOCONFIG_INPUT, KVAPI_E_INVALID_ARG, KVAPI_E_INVALID_ARG},
        {2, IOCONFIG_IODIR, KVAPI_E_NOT_SUPPORTED, KVAPI_E_NO_SUCH_PORT},
        {1, IOCONFIG_IODIR, KVAPI_OK, KVAPI_E_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " group " << c.group);
        for (auto [d, want] : {std::pair{&device, c.classic}, std::pair{&m_bb2, c.bb2}}) {
            // Four outputs filled with NotAValue show that a failing call on an attached device
            // sets every one of them to -1, instead of leaving old content behind.
            int value = NotAValue, sub = NotAValue;
            int64_t e0 = NotAValue, e1 = NotAValue;
            EXPECT_EQ(d->GetIoConfig(c.port, c.group, value, sub, e0, e1), want);
            if (want != KVAPI_OK) {
                EXPECT_EQ(value, -1);
                EXPECT_EQ(sub, -1);
                EXPECT_EQ(e0, -1);
                EXPECT_EQ(e1, -1);
            } else {
                EXPECT_EQ(value, IOCONFIG_INPUT);
            }
        }
    }
    int value = NotAValue;
    // Without a device the rule is different: the call returns before it touches the output.
    EXPECT_EQ(m_detached.GetIoConfig(1, IOCONFIG_IODIR, value), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(value, NotAValue);
    // The record form leaves the caller's record as it was, too.
    IoConfigRecord record{1, IOCONFIG_IODIR, NotAValue, NotAValue, 7, 8};
    EXPECT_EQ(m_detached.GetIoConfig(record), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(record.m_Value, NotAValue);
    EXPECT_EQ(record.m_SubValue, NotAValue);
    EXPECT_EQ(record.m_ParXtra0, 7);
    EXPECT_EQ(record.m_ParXtra1, 8);
}

TEST_F(KvDevicePropertiesTest, SetIoConfigValidatesEveryRecordBeforeSending)
{
    for (const char* cap : {"CAP_INPUT", "CAP_OUTPUT"})
        m_cards[0]->SetProperty(cap, 0, 1);
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(20), KVAPI_OK);
    // A valid record that always goes first. If records were applied one by one, port 1 would be
    // disabled by the time the second record is refused.
    const IoConfigRecord disable{1, IOCONFIG_IODIR, IOCONFIG_DISABLED, -1, -1, -1};
    const struct
    {
        const char* what;
        IoConfigRecord second;
        KVAPI_RESULT want;
    } cases[] = {
        {"port 0", {0, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1}, KVAPI_E_NO_SUCH_PORT},
        {"port 3", {3, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1}, KVAPI_E_NO_SUCH_PORT},
        {"value of another group", {2, IOCONFIG_IODIR, IOCONFIG_TRUE, -1, -1, -1},
         KVAPI_E_INVALID_ARG},
        {"a value as the group", {2, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1, -1},
         KVAPI_E_INVALID_ARG},
        {"sub-value of another value", {2, IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_INPUT, -1, -1},
         KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const IoConfigRecord records[2] = {disable, c.second};
        EXPECT_EQ(device.SetIoConfig(records, 2), c.want);
        KvSim::SimIoConfigEntry entry;
        // The simulator counts ports from 0, so its entry 0 is the public port 1.
        ASSERT_TRUE(m_cards[0]->GetIoConfig(0, "IODIR", &entry));
        EXPECT_EQ(entry.m_value, "INPUT") << "the first record was not applied either";
    }
    EXPECT_EQ(device.SetIoConfig(1, IOCONFIG_IODIR, IOCONFIG_OUTPUT, -1, -1, -1),
              KVAPI_E_INVALID_ARG)
        << "an output needs its sub-mode";
    // The refused calls must not have changed the descriptor either, which makes the change to
    // KV_PORT_NONE below the effect of the one accepted call.
    EXPECT_EQ(device.HwFuncs()[0].m_PortClass, KV_PORT_INPUT);
    ASSERT_EQ(device.SetIoConfig(1, IOCONFIG_IODIR, IOCONFIG_DISABLED, -1, -1, -1), KVAPI_OK);
    KvSim::SimIoConfigEntry entry;
    ASSERT_TRUE(m_cards[0]->GetIoConfig(0, "IODIR", &entry));
    EXPECT_EQ(entry.m_value, "DISABLED");
    EXPECT_EQ(device.HwFuncs()[0].m_PortClass, KV_PORT_NONE) << "descriptors are re-read";
}

TEST_F(KvDevicePropertiesTest, TaintedFirmwareRefusesPortOperations)
{
    KvSim::SimPcieCardConfig c = Card(31, 1);
    c.m_firmwareStatus = 4;
    AddCards({c});
    // The new card is the last in the list; m_cards[0] is the one from SetUp. The capability gives
    // port 1 a real input, so the refusals below are due to the firmware and not to a missing port
    // function.
    m_cards.back()->SetProperty("CAP_INPUT", 0, 1);
    KvDevice device;
    // Attaching reports the firmware state with a success code, and the object is usable. The port
    // operations turn the same state into a failure.
    ASSERT_EQ(device.AttachToSerial(31), KVAPI_OK_TAINTED_FW);
    int value = 0;
    EXPECT_EQ(device.GetIoConfig(1, IOCONFIG_IODIR, value), KVAPI_E_TAINTED_FW);
    EXPECT_EQ(device.SetIoConfig(1, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1), KVAPI_E_TAINTED_FW);
    EXPECT_EQ(device.GetAttribute(1, 1, value), KVAPI_E_TAINTED_FW);
    EXPECT_EQ(device.GetFirmwareVersion(value), KVAPI_OK) << "device-level reads still work";
}

namespace {

// A card whose port count follows its IO configuration: a port set to "DISABLED" goes away.
class SplittingHal : public devkit::NetworkHal
{
public:
    // Has to be set before the first SetIoConfig, because calling an empty std::function throws.
    std::function<void(const IoConfigRecord&)> m_OnSet;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override
    {
        for (int i = 0; i < count; i++)
            m_OnSet(records[i]);
        return KVAPI_OK;
    }
};

// Stands for a device that reconfigures itself while SetIoConfig is running. Its constructor gives
// the HAL a callback that captures this, so a record passed down to the HAL changes the port count
// of the device above it. Whichever port is disabled, the count drops by one and the remaining
// ports are numbered from 1 again.
class SplittingDevice : public TestDevice
{
public:
    SplittingDevice() : TestDevice(new SplittingHal)
    {
        ReadDescriptor();
        SetPorts(3);
        static_cast<SplittingHal*>(GetHal())->m_OnSet = [this](const IoConfigRecord& r) {
            if (r.m_Group == IOCONFIG_IODIR && r.m_Value == IOCONFIG_DISABLED)
                SetPorts(m_NumPorts - 1);
        };
    }
    // The two counts and the capability list must stay in step, since there has to be one entry
    // for each port.
    void SetPorts(int n)
    {
        m_NumPorts = m_PortCount = n;
        m_PortCaps.assign(size_t(n), KvCaps::FromIndex(CAP_INPUT));
    }
};

class HoldingDevice : public KvDevice
{
public:
    // Puts a device in place without a scan or an attach. The refresh is needed because the
    // descriptors would otherwise not describe the new device.
    void Hold(Device* device)
    {
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

} // namespace

TEST(KvDeviceIoConfig, PortCountChangeResizesTheDescriptorArray)
{
    HoldingDevice device;
    device.Hold(new SplittingDevice);
    ASSERT_EQ(device.HwFuncs().size(), 3u);
    // The record travels through the HAL to the callback, which cuts the ports from 3 to 2 before
    // the call returns. The descriptors read afterwards must follow: index 1 is now the last entry
    // and still describes port 2 as an input.
    ASSERT_EQ(device.SetIoConfig(3, IOCONFIG_IODIR, IOCONFIG_DISABLED, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(device.Descriptor().m_NumPorts, 2);
    ASSERT_EQ(device.HwFuncs().size(), 2u);
    EXPECT_EQ(device.HwFuncs()[1].m_Port, 2);
    EXPECT_EQ(device.HwFuncs()[1].m_PortClass, KV_PORT_INPUT);
}
