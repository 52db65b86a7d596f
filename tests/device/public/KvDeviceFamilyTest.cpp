// The family-specific operations of the public device: one table per target kind of the
// forwarding rule, and the checks each operation adds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceKit.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "KvDevice.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"
#include "SimCards.h"
#include "sim/SimUsbDevice.h"

using namespace Kvapi;
using devkit::NetworkDouble;

namespace {

/// A card of the Kva family interface whose every operation records itself and answers
/// m_Answer. Port 2 is an IP port.
class KvaDouble : public TestDevice, public IKvaDevice
{
public:
    // The port data is assigned after ReadDescriptor, so the two ports set here stand whatever the
    // descriptor read left in those fields.
    KvaDouble()
    {
        ReadDescriptor();
        m_NumPorts = m_PortCount = 2;
        // Entry 0 belongs to public port 1 (ASI) and entry 1 to public port 2 (IP). The tests
        // below rely on this order when they expect port 1 to be refused by the network
        // operations.
        m_PortCaps = {KvCaps::FromIndex(CAP_ASI), KvCaps::FromIndex(CAP_IP)};
    }
    using Device::m_FirmwareStatus;
    // Returned by each operation after its outputs have been written. A failing answer therefore
    // still comes with fresh output values, which lets a test see whether the public device copies
    // them on.
    KVAPI_RESULT m_Answer = KVAPI_OK;
    std::vector<std::string> m_Calls;
    // Arguments of the latest call alone, while m_Calls keeps growing until a test clears it. Port
    // numbers are kept as received, which for this interface means counted from 0.
    std::vector<int> m_Args;

    KVAPI_RESULT GetPciIds(PciIdentity*) override { return Call("GetPciIds", {}); }
    KVAPI_RESULT GetGenlockStatus(GenlockStatusRecord* s) override
    {
        // Distinct values for each field, so that a mix-up in the public device's copying shows.
        // The time of 2 s and 5 ns must come out as 2 * 1000000000 + 5 = 2000000005 ns.
        s->m_State = 3;
        s->m_VidStd = 50;
        s->m_Word2 = 7;
        s->m_Time.Set(2, 5);
        return Call("GetGenlockStatus", {});
    }
    KVAPI_RESULT GetNwSpeed(int, uint8_t*, int*) override { return Call("GetNwSpeed", {}); }
    KVAPI_RESULT GetNwLinkStatus(int port, int* state, bool* up) override
    {
        *state = 4;
        *up = true;
        return Call("GetNwLinkStatus", {port});
    }
    KVAPI_RESULT GetRefClkCnt(uint32_t*) override { return Call("GetRefClkCnt", {}); }
    KVAPI_RESULT GetRefClkCnt64(uint64_t*) override { return Call("GetRefClkCnt64", {}); }
    KVAPI_RESULT GetTime(SecNsTime* t) override
    {
        // 1 s and 500 ns, which GetTimeOfDay has to join into the single number 1000000500.
        t->Set(1, 500);
        return Call("GetTime", {});
    }
    KVAPI_RESULT GetTodClockState(KvTodClockStatus* s) override
    {
        s->m_state = 2;
        return Call("GetTodClockState", {});
    }
    KVAPI_RESULT GetGenlockRefFreq(int, double*) override
    {
        return Call("GetGenlockRefFreq", {});
    }
    KVAPI_RESULT GetGenlockRefs(std::vector<KvGenlockRef>*) override
    {
        return Call("GetGenlockRefs", {});
    }
    KVAPI_RESULT GetLoopStatus(uint8_t*, int*, uint32_t*) override
    {
        return Call("GetLoopStatus", {});
    }
    KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) override
    {
        return Call("SetNwSpeed", {port, flag, speed});
    }
    KVAPI_RESULT SetGenlock(uint8_t enable, int value) override
    {
        return Call("SetGenlock", {enable, value});
    }
    KVAPI_RESULT SetGenlockRefFreq(int, double) override
    {
        return Call("SetGenlockRefFreq", {});
    }

private:
    // Appends the name but replaces the arguments, so an operation that passes an empty list also
    // wipes the arguments left by the one before it.
    KVAPI_RESULT Call(const char* name, std::vector<int> args)
    {
        m_Calls.push_back(name);
        m_Args = std::move(args);
        return m_Answer;
    }
};

/// A USB device of the family interface.
class KvuDouble : public TestDevice, public IKvuDevice
{
public:
    KvuDouble() : TestDevice(nullptr, nullptr, KV_CAT_USB) { ReadDescriptor(); }
    KVAPI_RESULT m_Answer = KVAPI_OK;
    std::vector<std::string> m_Calls;
    std::vector<int> m_Args;

    // Records the port exactly as it arrives. Unlike the card interface, this one is handed the
    // public number unshifted: 2 stays 2, and -1 is passed through as well.
    KVAPI_RESULT GetPortStatus(int port, int* value) override
    {
        *value = 11;
        m_Calls.push_back("GetPortStatus");
        m_Args = {port};
        return m_Answer;
    }
    // Writes 12 where GetPortStatus writes 11, so the value read back tells which of the two
    // operations was reached.
    KVAPI_RESULT GetDeviceInfoWord(int* value) override
    {
        *value = 12;
        m_Calls.push_back("GetDeviceInfoWord");
        m_Args = {};
        return m_Answer;
    }
};

// Puts a ready-made device straight under a public device, without attaching by serial number. The
// test keeps its own pointer to the double to set answers and read the recorded calls.
class Holding : public KvDevice
{
public:
    void Hold(Device* device)
    {
        // The device is stored before the refresh, so that RefreshDescriptors runs with the new
        // device in place.
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

// One row of a forwarding table. The arguments are those expected at the target, after the public
// device has converted them: a call for public port 2 of a card lists port 1 here.
struct FamilyOp
{
    const char* what;
    std::function<KVAPI_RESULT(KvDevice&)> op;
    std::vector<int> args;  ///< what the target is given
};

// Provides a public device for each branch of the forwarding rule: one never attached, one of the
// new generation, one holding the card double and one holding the network double. A test takes its
// target from these and uses another as the device that lacks the interface.
class KvDeviceFamilyTest : public SimCardsTest
{
protected:
    void SetUp() override
    {
        devkit::AddBb2Device(m_host, 0, 2178000071, 2178, 1);
        // A failed attach ends SetUp here and keeps the test body from running, so no test goes on
        // with the double pointers still null.
        ASSERT_EQ(m_bb2.AttachToSerial(2178000071), KVAPI_OK);
        m_kva.Hold(m_kvaDouble = new KvaDouble);
        m_networkDouble = new NetworkDouble;
        // Same layout as the card double: port 1 is ASI and port 2 is IP.
        m_networkDouble->SetPorts({KvCaps::FromIndex(CAP_ASI), KvCaps::FromIndex(CAP_IP)});
        m_network.Hold(m_networkDouble);
    }

    // The frame: detached, new generation, a device without the interface; then the
    // target's answers come back unchanged, a success other than 0 and a failure included.
    template <class Double>
    void CheckForwarding(const std::vector<FamilyOp>& ops, Holding& target, Double& twin,
                         Holding& other)
    {
        for (const FamilyOp& op : ops) {
            SCOPED_TRACE(op.what);
            EXPECT_EQ(op.op(m_detached), KVAPI_E_NOT_ATTACHED);
            EXPECT_EQ(op.op(m_bb2), KVAPI_E_NOT_SUPPORTED);
            twin.m_Calls.clear();
            EXPECT_EQ(op.op(other), KVAPI_E_NOT_SUPPORTED);
            for (const KVAPI_RESULT answer : {KVAPI_OK, KVAPI_OK_FAILSAFE, KVAPI_RESULT(5000)}) {
                twin.m_Answer = answer;
                // Cleared before each call, so that the size check below counts this call alone.
                // Exactly one entry also proves that m_Args was written by this call and is not
                // left over from an earlier row.
                twin.m_Calls.clear();
                EXPECT_EQ(op.op(target), answer);
                ASSERT_EQ(twin.m_Calls.size(), 1u);
                EXPECT_EQ(twin.m_Args, op.args);
            }
        }
    }

    KvDevice m_detached;
    KvDevice m_bb2;
    Holding m_kva;
    Holding m_network;
    // These point to the devices given to m_kva and m_network, and serve to set answers and
    // inspect calls. They are not to be deleted here.
    KvaDouble* m_kvaDouble = nullptr;
    NetworkDouble* m_networkDouble = nullptr;
};

} // namespace

TEST_F(KvDeviceFamilyTest, NetworkDeviceDisplay)
{
    const std::vector<FamilyOp> ops = {
        {"FlashDisplay", [](KvDevice& d) { return d.FlashDisplay(3, 200, 100); }, {3, 200, 100}},
        {"GetDisplayName", [](KvDevice& d) { char n[16]; return d.GetDisplayName(n); }, {}},
        {"SetDisplayName", [](KvDevice& d) { return d.SetDisplayName("NEWS"); }, {}},
    };
    CheckForwarding(ops, m_network, *m_networkDouble, m_kva);

    // CheckForwarding leaves the answer at its last value, 5000, so it has to be reset before a
    // success can be expected.
    m_networkDouble->m_Answer = KVAPI_OK;
    // A detached device is used on purpose: getting the buffer error instead of "not attached"
    // shows that the null check runs before the device is looked at.
    EXPECT_EQ(m_detached.GetDisplayNameW(nullptr), KVAPI_E_INVALID_BUF) << "checked first";
    EXPECT_EQ(m_detached.SetDisplayNameW(nullptr), KVAPI_E_INVALID_BUF);
    // The name has 18 characters; the last three, "O-B", are dropped without an error, which
    // leaves room for a terminator in a 16-character buffer.
    ASSERT_EQ(m_network.SetDisplayNameW(L"CONTROL-ROOM-TWO-B"), KVAPI_OK);
    EXPECT_EQ(m_networkDouble->m_DisplayName, "CONTROL-ROOM-TW") << "the first 15 characters";
    // A byte above 0x7F must widen to the character of the same number, 0xE9 to U+00E9. Widening
    // it as a negative char would give another character.
    m_networkDouble->m_DisplayName = "STUDIO\xE9";
    wchar_t wide[16] = {};
    ASSERT_EQ(m_network.GetDisplayNameW(wide), KVAPI_OK);
    EXPECT_STREQ(wide, L"STUDIO\u00E9");
    m_networkDouble->m_Answer = KVAPI_RESULT(5000);
    EXPECT_EQ(m_network.GetDisplayNameW(wide), KVAPI_RESULT(5000));
}

TEST_F(KvDeviceFamilyTest, CardFamilyOperations)
{
    // The expected arguments show the conversions: public port 2 arrives as 1 and true as 1, while
    // speed 6 and fine-tune value 900 arrive unchanged.
    const std::vector<FamilyOp> ops = {
        {"GetGenlockStateRecord", [](KvDevice& d) { KvGenlockStateRecord r; return d.GetGenlockStateRecord(r); }, {}},
        {"GetGenlockState (1)", [](KvDevice& d) { int a; return d.GetGenlockState(a); }, {}},
        {"GetNwLinkStatus", [](KvDevice& d) { int s; bool u; return d.GetNwLinkStatus(2, s, u); }, {1}},
        {"SetNwSpeed", [](KvDevice& d) { return d.SetNwSpeed(2, true, 6); }, {1, 1, 6}},
        {"SetGenlockFineTune", [](KvDevice& d) { return d.SetGenlockFineTune(true, 900); }, {1, 900}},
    };
    CheckForwarding(ops, m_kva, *m_kvaDouble, m_network);

    m_kvaDouble->m_Answer = KVAPI_OK;
    int state = 0, vidStd = 0, value = 0;
    ASSERT_EQ(m_kva.GetGenlockState(state, vidStd, value), KVAPI_OK);
    EXPECT_EQ(std::vector<int>({state, vidStd, value}), (std::vector<int>{3, 50, 7}));
    KvGenlockStateRecord record;
    ASSERT_EQ(m_kva.GetGenlockStateRecord(record), KVAPI_OK);
    EXPECT_EQ(record.m_TimeNs, 2000000005u);
    // A marker the double never writes. The double fills in state 3 even when it answers 5000, so
    // a copy made after the failure would replace the -9.
    state = vidStd = -9;
    m_kvaDouble->m_Answer = KVAPI_RESULT(5000);
    EXPECT_EQ(m_kva.GetGenlockState(state, vidStd), KVAPI_RESULT(5000));
    EXPECT_EQ(state, -9) << "nothing is copied after a failure";

    // The IP-port check comes before the speed check; neither reaches the card.
    m_kvaDouble->m_Calls.clear();
    // Speed 7 on the IP port passes the port check and fails on the speed. The same speed on port
    // 1 reports the port type instead, which fixes the order of the two checks.
    EXPECT_EQ(m_kva.SetNwSpeed(2, true, 7), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_kva.SetNwSpeed(1, true, 7), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(m_kva.SetNwSpeed(1, true, 3), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(m_kva.SetNwSpeed(3, true, 3), KVAPI_E_NO_SUCH_PORT);
    bool up = false;
    EXPECT_EQ(m_kva.GetNwLinkStatus(1, state, up), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(m_kva.GetNwLinkStatus(3, state, up), KVAPI_E_NO_SUCH_PORT);
    // Covers the six refused calls since the clear above, not just the last one.
    EXPECT_TRUE(m_kvaDouble->m_Calls.empty());
    m_kvaDouble->m_Answer = KVAPI_OK;
    ASSERT_EQ(m_kva.GetNwLinkStatus(2, state, up), KVAPI_OK);
    EXPECT_EQ(state, 4);
    EXPECT_TRUE(up);

    // Time of day: any device that is not classic answers "not attached".
    m_kvaDouble->m_Answer = KVAPI_OK;
    uint64_t tod = 0;
    ASSERT_EQ(m_kva.GetTimeOfDay(tod), KVAPI_OK);
    EXPECT_EQ(tod, 1000000500u);
    int status = 0;
    ASSERT_EQ(m_kva.GetTodClockStatus(status), KVAPI_OK);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(m_bb2.GetTimeOfDay(tod), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_bb2.GetTodClockStatus(status), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_network.GetTimeOfDay(tod), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvDeviceFamilyTest, PortChecksOfTheFailsafeOperations)
{
    int alive = 0;
    // Ports 0 and 3 lie just outside the valid range 1 to 2 on either side.
    EXPECT_EQ(m_kva.GetFailsafeAlive(0, alive), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(m_kva.SetFailsafeAlive(3), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(m_kva.GetFailsafeAlive(1, alive), KVAPI_E_NOT_SUPPORTED) << "no FAILSAFE";
    EXPECT_EQ(m_bb2.SetFailsafeConfig(1, true, 10), KVAPI_E_NOT_SUPPORTED);
    // The next call repeats port 0, which gave "no such port" above, so the changed result can
    // come only from the firmware status.
    m_kvaDouble->m_FirmwareStatus = 5;
    EXPECT_EQ(m_kva.GetFailsafeAlive(0, alive), KVAPI_E_OBSOLETE_FW)
        << "the firmware status comes before the port";
}

TEST_F(KvDeviceFamilyTest, ReferenceClockAndCoreDebug)
{
    // A card without a tick counter: the frequency is not read after the failing count.
    devkit::AddKvaCard(m_host, 0, 2145000071, 2145, {{"ASI", "INPUT"}});
    KvDevice card;
    ASSERT_EQ(card.AttachToSerial(2145000071), KVAPI_OK);
    uint32_t count = 0;
    // A marker value: it must survive the failing call, since the frequency output is left alone
    // when the count cannot be read.
    int frequency = -3;
    EXPECT_EQ(card.GetRefClkCntFreq(count, frequency), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(frequency, -3);
    ASSERT_EQ(card.GetRefClkFreq(frequency), KVAPI_OK);
    EXPECT_EQ(frequency, 27000000);
    EXPECT_EQ(card.CoreDebugCommand(-1), KVAPI_E_NOT_SUPPORTED) << "no function-block core";

    AddCards({Card(20, 2)});
    KvDevice core;
    ASSERT_EQ(core.AttachToSerial(20), KVAPI_OK);
    // -1 is accepted in place of a port and reaches the card as it is, whereas public port 2
    // arrives as 1. Other values outside the range, such as 0 and 3, are refused.
    ASSERT_EQ(core.CoreDebugCommand(-1), KVAPI_OK);
    EXPECT_EQ(m_cards[0]->LastPortCommand(), -1);
    ASSERT_EQ(core.CoreDebugCommand(2), KVAPI_OK);
    EXPECT_EQ(m_cards[0]->LastPortCommand(), 1);
    EXPECT_EQ(core.CoreDebugCommand(0), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(core.CoreDebugCommand(3), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(m_bb2.CoreDebugCommand(-1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_detached.CoreDebugCommand(-1), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceFamilyTest, UsbFamilyOperations)
{
    Holding usb;
    auto* twin = new KvuDouble;
    usb.Hold(twin);
    const std::vector<FamilyOp> ops = {
        {"UsbFamilyPortOp (-1)", [](KvDevice& d) { int v = 0; return d.UsbFamilyPortOp(-1, v); }, {-1}},
        {"UsbFamilyPortOp (2)", [](KvDevice& d) { int v = 0; return d.UsbFamilyPortOp(2, v); }, {2}},
    };
    // Follows the steps of CheckForwarding, with the card double as the device that lacks the
    // interface.
    for (const FamilyOp& op : ops) {
        SCOPED_TRACE(op.what);
        EXPECT_EQ(op.op(m_detached), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(op.op(m_bb2), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(op.op(m_kva), KVAPI_E_NOT_SUPPORTED);
        for (const KVAPI_RESULT answer : {KVAPI_OK, KVAPI_OK_FAILSAFE, KVAPI_RESULT(5000)}) {
            twin->m_Answer = answer;
            twin->m_Calls.clear();
            EXPECT_EQ(op.op(usb), answer);
            ASSERT_EQ(twin->m_Calls.size(), 1u);
            EXPECT_EQ(twin->m_Args, op.args);
        }
    }
    twin->m_Answer = KVAPI_OK;
    int value = 0;
    ASSERT_EQ(usb.GetUsbInfoValue(value), KVAPI_OK);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(m_kva.GetUsbInfoValue(value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_detached.GetUsbInfoValue(value), KVAPI_E_NOT_ATTACHED);
    // Set to something other than the expected 2, so that the check below proves the value was
    // written.
    value = 99;
    ASSERT_EQ(m_bb2.GetUsbInfoValue(value), KVAPI_OK) << "the new generation's stored value";
    EXPECT_EQ(value, 2) << "the information record's code";
}

// The family operations reach the USB device's own interface: ports count from 1, the
// information word comes from the driver's device information.
TEST_F(KvDeviceFamilyTest, UsbFamilyOperationsOfAUsbDevice)
{
    KvSim::SimUsbConfig config;
    config.m_driverVersion = {4, 8, 0, 11};
    config.m_typeNumber = 685;
    config.m_serial = 685000017;
    const int32_t infoWord = 0x1357;
    // The information word sits at byte offset 8 of the driver's device information and is copied
    // in the machine's own byte order, so GetUsbInfoValue must return 0x1357 whole.
    std::memcpy(config.m_deviceInfo.data() + 8, &infoWord, sizeof infoWord);
    KvSim::SimUsbDevice& sim = KvSim::SimUsbDevice::AddTo(m_host, 0, config);
    // Entries here count from 0. Public port 1 has to read entry 0, so this USB device subtracts
    // one itself, while -1 is looked up unchanged. The differing values 70 and 99 tell the two
    // apart.
    sim.m_portStatus[0] = 70;
    sim.m_portStatus[-1] = 99;
    KvDevice usb;
    ASSERT_EQ(usb.AttachToSerial(685000017), KVAPI_OK);

    int value = 0;
    ASSERT_EQ(usb.UsbFamilyPortOp(1, value), KVAPI_OK);
    EXPECT_EQ(value, 70);
    ASSERT_EQ(usb.UsbFamilyPortOp(-1, value), KVAPI_OK);
    EXPECT_EQ(value, 99);
    ASSERT_EQ(usb.GetUsbInfoValue(value), KVAPI_OK);
    EXPECT_EQ(value, infoWord);
}
