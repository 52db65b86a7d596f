// The internal device extension: pass-throughs by target kind, the I2C checks, the typed
// properties, the programming interface, whole-device exclusive access and the scan.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DeviceKit.h"
#include "FlashHals.h"
#include "Device/Hal/IKvaHal.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "KvDeviceInt.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "sim/SimPcieCard.h"
#include "Xp/Wire/KvaRequests.h"

using namespace Kvapi;
using devkit::NetworkDouble;
using fwkit::HoldingDeviceInt;

namespace {

// The tests send the same operation to several KvDeviceInt objects: one never attached, one on a
// simulated classic card, one on a simulated new-generation device and one holding a double. The
// unattached object has to answer KVAPI_E_NOT_ATTACHED, a target without the operation
// KVAPI_E_NOT_SUPPORTED, and the fitting target its own result. Where a simulator exists, the
// effect is checked in its registers, properties, locks or bus writes. Where none fits, a double
// records the integer arguments it gets and returns an answer the test chose, which shows that the
// public layer changes neither.
constexpr int64_t CardSerial = 2145000051;
constexpr int64_t Bb2Serial = 2178000051;

/// A classic card and a new-generation device; the network double is held directly.
class KvDeviceIntTest : public ::testing::Test
{
protected:
    // The simulated hardware must exist before the attach calls look it up by serial number.
    // m_double keeps the plain pointer so that the tests can set answers and read the recorded
    // calls after m_network has taken the object.
    void SetUp() override
    {
        m_card = &devkit::AddKvaCard(m_sim, 0, CardSerial, 2145, {{"ASI", "INPUT"}});
        m_bb2Node = &devkit::AddBb2Device(m_sim, 0, Bb2Serial, 2178, 1);
        ASSERT_EQ(m_classic.AttachToSerialInt(CardSerial, false), KVAPI_OK);
        ASSERT_EQ(m_bb2.AttachToSerialInt(Bb2Serial, false), KVAPI_OK);
        m_network.Hold(m_double = new NetworkDouble);
    }

    // Declared first so that it is destroyed last, after the device objects that are attached to
    // its hardware.
    KvSim::SimHost m_sim;
    KvSim::SimKvaCard* m_card = nullptr;
    KvSim::SimBb2Device* m_bb2Node = nullptr;
    KvDeviceInt m_detached;
    KvDeviceInt m_classic;
    KvDeviceInt m_bb2;
    HoldingDeviceInt m_network;
    NetworkDouble* m_double = nullptr;
};

} // namespace

TEST_F(KvDeviceIntTest, NetworkManufacturingPassThroughs)
{
    // args lists what the double must have recorded, not what the caller passed. UploadFirmware is
    // recorded as the size and a flag for a missing image: {0, 1} for the null pointer, {3, 0} for
    // the three-byte array. Pointer arguments such as the null one of SetApplication do not
    // appear.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT(KvDeviceInt&)> op;
        std::vector<int> args;
    } ops[] = {
        {"ExecuteTest", [](KvDeviceInt& d) { int code = 0; return d.ExecuteTest(3, 4, 5, &code); },
         {3, 4, 5}},
        {"GetApplication", [](KvDeviceInt& d) { int a = 0; return d.GetApplication(&a); }, {}},
        {"SetApplication", [](KvDeviceInt& d) { return d.SetApplication(9, nullptr); }, {9}},
        {"UploadFirmware without data",
         [](KvDeviceInt& d) { return d.UploadFirmware(nullptr, 0, nullptr); }, {0, 1}},
        {"UploadFirmware", [](KvDeviceInt& d) {
             const uint8_t image[3] = {1, 2, 3};
             return d.UploadFirmware(image, 3, nullptr);
         }, {3, 0}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.what);
        EXPECT_EQ(op.op(m_detached), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(op.op(m_bb2), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(op.op(m_classic), KVAPI_E_NOT_SUPPORTED) << "a card has no such interface";
        // The target's result comes back unchanged: a success other than 0, a failure.
        for (const KVAPI_RESULT answer : {KVAPI_OK, KVAPI_OK_FAILSAFE, KVAPI_RESULT(5000)}) {
            m_double->m_Answer = answer;
            // Cleared for each answer, so the size of 1 below means that this one operation
            // reached the double exactly once.
            m_double->m_Calls.clear();
            EXPECT_EQ(op.op(m_network), answer);
            ASSERT_EQ(m_double->m_Calls.size(), 1u);
            EXPECT_EQ(m_double->m_Args, op.args);
        }
    }
}

TEST_F(KvDeviceIntTest, TypedPropertiesReachTheClassicDevice)
{
    m_card->SetProperty("FIRMWARE_LAST_VER", -1, 9);
    m_card->SetStringProperty("VPD_ID", -1, "DVB card");
    // Every lambda narrows its own variable type to the common int64_t, so one loop can check all
    // overloads. The start values differ from the expected ones: -5 or 5 has to become 9, and for
    // the missing name 5 has to become 0, since a failed query clears the output. In the text row,
    // length goes in as the buffer size 16 and comes back as 8, the characters of "DVB card"
    // without the terminator. A wrong text would show up as -1.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT(KvDeviceInt&, int64_t&)> op;
        KVAPI_RESULT classic;
        int64_t value;
    } cases[] = {
        {"int", [](KvDeviceInt& d, int64_t& v) {
             int x = -5;
             const KVAPI_RESULT r = d.GetProperty("FIRMWARE_LAST_VER", -1, &x, -1, -1, 0, 0, -1);
             v = x;
             return r;
         }, KVAPI_OK, 9},
        {"uint16", [](KvDeviceInt& d, int64_t& v) {
             uint16_t x = 5;
             const KVAPI_RESULT r = d.GetProperty("FIRMWARE_LAST_VER", -1, &x, -1, -1, 0, 0, -1);
             v = x;
             return r;
         }, KVAPI_OK, 9},
        {"missing", [](KvDeviceInt& d, int64_t& v) {
             int64_t x = 5;
             const KVAPI_RESULT r = d.GetProperty("NO_SUCH_NAME", -1, &x, -1, -1, 0, 0, -1);
             v = x;
             return r;
         }, KVAPI_E_NOT_FOUND, 0},
        {"text", [](KvDeviceInt& d, int64_t& v) {
             char text[16] = {};
             int length = int(sizeof text);
             const KVAPI_RESULT r = d.GetProperty("VPD_ID", -1, text, &length, -1, -1, 0, 0, -1);
             v = std::string(text) == "DVB card" ? length : -1;
             return r;
         }, KVAPI_OK, 8},
        {"last firmware version", [](KvDeviceInt& d, int64_t& v) {
             int x = -5;
             const KVAPI_RESULT r = d.QueryLastFirmwareVersion(x, -1, -1, 0, -1);
             v = x;
             return r;
         }, KVAPI_OK, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t value = 0;
        EXPECT_EQ(c.op(m_detached, value), KVAPI_E_NOT_ATTACHED);
        ASSERT_EQ(c.op(m_classic, value), c.classic);
        EXPECT_EQ(value, c.value);
    }
    // The two queries part ways here: the new generation has an answer for the last firmware
    // version but offers no access to the named property behind it on the classic card.
    int version = -5;
    EXPECT_EQ(m_bb2.QueryLastFirmwareVersion(version, -1, -1, 0, -1), KVAPI_OK);
    EXPECT_EQ(version, 4) << "the new generation answers its own firmware version";
    int x = 0;
    EXPECT_EQ(m_bb2.GetProperty("FIRMWARE_LAST_VER", -1, &x, -1, -1, 0, 0, -1),
              KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvDeviceIntTest, I2cChecksInTheirOrder)
{
    // The value the single successful one-byte read must fetch. It is checked after the loop, so
    // the rows that follow the read must leave the shared buffer alone.
    m_card->m_i2c[0x50].m_regs[0] = 0xA7;
    uint8_t buffer[4] = {};
    enum Op { Read, Write, WriteRead };
    // Several rows break more than one rule, and the result shows which check comes first. A
    // negative length wins over port 2 with selector 1. For writes a missing buffer also wins over
    // that pair, as {Write, 2, 4, 1} gives KVAPI_E_INVALID_BUF without a buffer and
    // KVAPI_E_INVALID_ARG with one. Length 0 separates the directions: a write returns KVAPI_OK
    // before port and selector are looked at, while a read still refuses them. With port -1,
    // selector 3 raises no complaint of its own.
    const struct
    {
        Op op;
        int port, length, selector;
        bool buffer;
        KVAPI_RESULT want;
    } cases[] = {
        {Read, 2, -1, 1, true, KVAPI_E_INVALID_SIZE},
        {Read, 2, 4, 1, true, KVAPI_E_INVALID_ARG},
        {Read, 2, 0, 1, false, KVAPI_E_INVALID_ARG},
        {Read, -1, 0, -1, false, KVAPI_OK},
        {Read, -1, 4, 3, false, KVAPI_E_INVALID_BUF},
        {Read, -1, 1, -1, true, KVAPI_OK},
        {Write, 2, -1, 1, true, KVAPI_E_INVALID_SIZE},
        {Write, 2, 0, 1, false, KVAPI_OK},
        {Write, 2, 4, 1, false, KVAPI_E_INVALID_BUF},
        {Write, 2, 4, 1, true, KVAPI_E_INVALID_ARG},
        {WriteRead, -1, -1, -1, true, KVAPI_E_INVALID_SIZE},
        {WriteRead, 2, 4, 1, false, KVAPI_E_INVALID_BUF},
        {WriteRead, 2, 4, 1, true, KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " port " << c.port << " length " << c.length
                                        << " selector " << c.selector);
        // A null pointer is passed together with the row's length, which is how a missing buffer
        // with length 4 differs from a harmless one with length 0.
        uint8_t* data = c.buffer ? buffer : nullptr;
        KVAPI_RESULT r = KVAPI_OK;
        switch (c.op) {
        case Read:
            r = m_classic.I2cRead(c.port, 0x50, data, c.length, c.selector);
            // The new-generation device gives the same answer for every read row, bad lengths
            // included, so the kind of device is decided before the arguments are examined.
            EXPECT_EQ(m_bb2.I2cRead(c.port, 0x50, data, c.length, c.selector),
                      KVAPI_E_NOT_SUPPORTED);
            break;
        case Write:
            r = m_classic.I2cWrite(c.port, 0x50, data, c.length, c.selector);
            break;
        case WriteRead:
            r = m_classic.I2cWriteRead(c.port, 0x50, data, c.length, 0x50, data, 1, c.selector);
            break;
        }
        EXPECT_EQ(r, c.want);
    }
    EXPECT_EQ(buffer[0], 0xA7) << "the read reached the card's bus";
    EXPECT_EQ(m_detached.I2cRead(-1, 0x50, buffer, 1, -1), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceIntTest, I2cLockAcrossObjects)
{
    KvDeviceInt other;
    ASSERT_EQ(other.AttachToSerialInt(CardSerial, false), KVAPI_OK);
    ASSERT_EQ(m_classic.I2cLock(100), KVAPI_OK);
    EXPECT_NE(m_card->I2cLockHolder(), nullptr);
    // The one-argument form and the form with port -1 compete for the same lock. The attempt gives
    // up after its short timeout, and the test accepts any code above 4095 rather than one
    // particular failure.
    EXPECT_GT(other.I2cLock(-1, 10), 4095u) << "held by the other object";
    ASSERT_EQ(m_classic.I2cUnlock(), KVAPI_OK);
    EXPECT_EQ(m_card->I2cLockHolder(), nullptr);
    // The same call that failed a moment ago succeeds now, so the earlier refusal came from the
    // lock and left nothing behind in this object.
    EXPECT_EQ(other.I2cLock(-1, 10), KVAPI_OK);
    EXPECT_EQ(other.I2cUnlock(-1), KVAPI_OK);
    EXPECT_EQ(m_bb2.I2cLock(100), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_detached.I2cUnlock(), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceIntTest, ProgrammingInterfaceMapping)
{
    // Most property values are returned as they are, but two are translated: 256 becomes 4096 and
    // 512 becomes 256. An unknown primary value such as 8 fails before anything is written, so
    // both outputs keep -7. An unknown secondary value such as 3 fails later, when the primary
    // code 64 is already stored and the secondary has been set to 0. A missing secondary property
    // is no error and gives 0.
    const struct
    {
        int64_t primary;
        int64_t secondary;  ///< -1: the property is missing
        KVAPI_RESULT want;
        int code, second;
    } cases[] = {
        {0, -1, KVAPI_OK, 0, 0},       {1, 2, KVAPI_OK, 1, 2},
        {4, 128, KVAPI_OK, 4, 128},    {16, 0, KVAPI_OK, 16, 0},
        {128, 64, KVAPI_OK, 128, 64},  {256, -1, KVAPI_OK, 4096, 0},
        {512, 32, KVAPI_OK, 256, 32},  {8, 16, KVAPI_E_INTERNAL, -7, -7},
        {64, 256, KVAPI_E_INTERNAL, 64, 0}, {64, 512, KVAPI_E_INTERNAL, 64, 0},
        {64, 3, KVAPI_E_INTERNAL, 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primary << "/" << c.secondary);
        m_card->SetProperty("PROGRAMMING_ITF", -1, c.primary);
        // The card keeps its properties from row to row. Without the removal, the row {256, -1}
        // would still see the 64 left by {128, 64}.
        if (c.secondary >= 0)
            m_card->SetProperty("PROGRAMMING_SEC_ITF", -1, c.secondary);
        else
            m_card->RemoveProperty("PROGRAMMING_SEC_ITF", -1);
        int code = -7, second = -7;
        EXPECT_EQ(m_classic.GetProgrammingItf(code, second), c.want);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(second, c.second);
    }
    // Unlike the secondary property, the primary one is required, so its absence is reported as
    // KVAPI_E_NOT_FOUND.
    m_card->RemoveProperty("PROGRAMMING_ITF", -1);
    int code = -7;
    EXPECT_EQ(m_classic.GetProgrammingItf(code), KVAPI_E_NOT_FOUND);

    int second = -7;
    ASSERT_EQ(m_network.GetProgrammingItf(-1, "", code, second), KVAPI_OK)
        << "no property is read: the network double has none";
    EXPECT_EQ(code, 4);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(m_bb2.GetProgrammingItf(code), KVAPI_E_NOT_SUPPORTED);
    EXPECT_FALSE(m_bb2.UsesFlashFunction(-1, ""));
    // The last table row left the secondary property at 3, so the query fails although 512 is a
    // valid primary value. A failed query counts as "no" here. Once the secondary property is
    // gone, 512 is translated to 256 and the answer turns to true.
    m_card->SetProperty("PROGRAMMING_ITF", -1, 512);
    EXPECT_FALSE(m_classic.UsesFlashFunction(-1, "")) << "the secondary 3 fails the query";
    m_card->RemoveProperty("PROGRAMMING_SEC_ITF", -1);
    EXPECT_TRUE(m_classic.UsesFlashFunction(-1, ""));
    EXPECT_EQ(m_detached.GetProgrammingItf(code), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceIntTest, WholeDeviceExclusiveAccessAcrossObjects)
{
    // A second object on the same card is needed because the claim belongs to the object that
    // asked for it, not to the process.
    KvDeviceInt other;
    ASSERT_EQ(other.AttachToSerialInt(CardSerial, false), KVAPI_OK);
    EXPECT_EQ(m_classic.ExclusiveAccess(true), KVAPI_OK);
    EXPECT_EQ(other.ExclusiveAccess(true), KVAPI_E_IN_USE);
    // The card is still claimed by m_classic at this point, yet the answer is not KVAPI_E_IN_USE:
    // a request for a single port is turned down before the claim is tried.
    EXPECT_EQ(other.ExclusiveAccess(1, true), KVAPI_E_NOT_SUPPORTED) << "the device only";
    // The simulator confirms that the first claim is recorded for the device unit and survived the
    // two refused requests.
    EXPECT_NE(m_card->ClaimHolder(KvWire::KvaPort, KvSim::SimKvaCard::DeviceUnit), nullptr);
    EXPECT_EQ(m_classic.ExclusiveAccess(false), KVAPI_OK);
    EXPECT_EQ(other.ExclusiveAccess(true), KVAPI_OK);
    EXPECT_EQ(other.ExclusiveAccess(false), KVAPI_OK);
    EXPECT_EQ(m_bb2.ExclusiveAccess(true), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_network.ExclusiveAccess(true), KVAPI_E_NOT_SUPPORTED)
        << "a HAL without the request";
    EXPECT_EQ(m_detached.ExclusiveAccess(true), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceIntTest, InternalScanNeedsAnArray)
{
    int count = -1;
    // A null array is refused even though the stated capacity is 4, and the count keeps its -1.
    EXPECT_EQ(m_classic.ScanDevicesInt(4, &count, nullptr, false, false, false),
              KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, -1) << "nothing was scanned";
    DeviceDescriptor d[4] = {};
    // Scanning needs no attached device, so the unattached object finds both simulated ones, the
    // classic card first.
    ASSERT_EQ(m_detached.ScanDevicesInt(4, &count, d, false, false, false), KVAPI_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(d[0].m_Serial, CardSerial);
    EXPECT_EQ(d[1].m_Serial, Bb2Serial);
}

TEST_F(KvDeviceIntTest, VpdIdStringOfBothKinds)
{
    m_card->SetStringProperty("VPD_ID", -1, "Quad ASI input");
    std::wstring id = L"unchanged";
    ASSERT_EQ(m_classic.GetVpdIdString(id), KVAPI_OK);
    EXPECT_EQ(id, L"Quad ASI input");
    // 40 characters are set and 31 come back: a longer text is cut and still reported as KVAPI_OK.
    m_card->SetStringProperty("VPD_ID", -1, std::string(40, 'x'));
    ASSERT_EQ(m_classic.GetVpdIdString(id), KVAPI_OK);
    EXPECT_EQ(id, std::wstring(31, L'x')) << "at most 31 characters";
    id = L"unchanged";
    EXPECT_EQ(m_detached.GetVpdIdString(id), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(id, L"unchanged");
}

TEST_F(KvDeviceIntTest, TablePropertiesAndSubPorts)
{
    m_card->SetTableProperty("GAINS", 0, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    KvTableEntry entries[4] = {};
    int count = -1;
    // Room for one row is too little for three, but the count still reports 3, so a caller can
    // learn the needed size from the failed call and repeat it with a larger array.
    EXPECT_EQ(m_classic.GetPropertyTable(-1, "GAINS", 1, entries, &count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(m_classic.GetPropertyTable(-1, "GAINS", 4, entries, &count), KVAPI_OK);
    EXPECT_EQ(entries[2].m_word[3], 12);
    EXPECT_EQ(m_detached.GetPropertyTable(-1, "GAINS", 4, entries, &count), KVAPI_E_NOT_ATTACHED);

    // These queries have no result code: an unattached device and a port number out of range both
    // give a plain false or an empty list.
    for (KvDeviceInt* d : {&m_detached, &m_bb2, &m_classic}) {
        EXPECT_FALSE(d->HasSubPorts(0));
        EXPECT_FALSE(d->HasSubPorts(99));
        EXPECT_TRUE(d->GetSubPorts(0).empty());
    }
}

TEST_F(KvDeviceIntTest, RegisterAccessOfTheClassicDevice)
{
    ASSERT_EQ(m_classic.WriteRegister(0x40, 0x12345678, -1), KVAPI_OK);
    uint32_t value = 0;
    ASSERT_EQ(m_classic.ReadRegister(0x40, value, -1), KVAPI_OK);
    EXPECT_EQ(value, 0x12345678u);
    // The value is given unshifted, followed by mask and shift: 0xA << 8 is 0xA00, which replaces
    // the 0x600 under the mask 0xF00, so 0x12345678 becomes 0x12345A78.
    ASSERT_EQ(m_classic.WriteRegisterField(0x40, 0xA, 0xF00, 8, -1), KVAPI_OK);
    ASSERT_EQ(m_classic.ReadRegister(0x40, value, -1), KVAPI_OK);
    EXPECT_EQ(value, 0x12345A78u) << "only the field changes";
    // The reverse way: 0x12345A78 & 0xFF0000 is 0x340000, and the shift by 16 gives 0x34.
    ASSERT_EQ(m_classic.ReadRegisterField(0x40, value, 0xFF0000, 16, -1), KVAPI_OK);
    EXPECT_EQ(value, 0x34u);
    ASSERT_EQ(m_classic.WriteRegisterList({{0x44, 7}, {0x48, 9}}, -1), KVAPI_OK);
    std::vector<uint32_t> block;
    // The count is in registers, four bytes apart: 0x40, 0x44 and 0x48. The first still holds the
    // field written above, the other two come from the list write.
    ASSERT_EQ(m_classic.ReadRegisterBlock(0x40, 3, block, -1), KVAPI_OK);
    EXPECT_EQ(block, (std::vector<uint32_t>{0x12345A78u, 7, 9}));
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // The addresses are asked for in descending order on purpose, as the pairs must follow the
    // request and not the address.
    ASSERT_EQ(m_classic.ReadRegisterList({0x48, 0x44}, pairs, -1), KVAPI_OK);
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x48, 9}, {0x44, 7}}));
    EXPECT_EQ(m_classic.ReadRegisterBlock(0x40, -1, block, -1), KVAPI_E_INVALID_ARG);

    EXPECT_EQ(m_bb2.ReadRegister(0x40, value, -1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_bb2.WriteRegisterList({{0x44, 7}}, -1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_detached.WriteRegister(0x40, 1, -1), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvDeviceIntTest, NewGenerationPassThroughs)
{
    m_bb2Node->SetRegister(0x100, 0xABCD0012);
    KvSim::SimBb2BusDevice bus;
    bus.m_readData = {0x5A, 0x5B};
    m_bb2Node->SetBusDevice(0x50, bus);
    std::vector<uint32_t> values;
    std::vector<uint8_t> bytes;
    // The order of the rows matters for the checks after the loop. WriteRegisters puts 7 into
    // 0x104 before WriteFields changes its bits 4 to 7, and I2cWrite precedes I2cWriteRead, so the
    // first recorded bus write is {1, 2}. The last row releases access that was never taken, which
    // is expected to succeed.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT(KvDeviceInt&)> op;
    } ops[] = {
        {"ReadRegisters", [&](KvDeviceInt& d) { return d.Bb2ReadRegisters({0x100}, values); }},
        {"WriteRegisters", [&](KvDeviceInt& d) { return d.Bb2WriteRegisters({0x104}, {7}); }},
        {"ReadFields", [&](KvDeviceInt& d) { return d.Bb2ReadFields({{0x100, 0xFF00}}, values); }},
        {"WriteFields", [&](KvDeviceInt& d) { return d.Bb2WriteFields({{0x104, 0xF0}}, {0x30}); }},
        {"I2cRead", [&](KvDeviceInt& d) { return d.Bb2I2cRead(0x50, 2, bytes); }},
        {"I2cWrite", [&](KvDeviceInt& d) { return d.Bb2I2cWrite(0x50, {1, 2}); }},
        {"I2cWriteRead", [&](KvDeviceInt& d) { return d.Bb2I2cWriteRead(0x50, {3}, 1, bytes); }},
        {"ExclusiveAccess", [&](KvDeviceInt& d) { return d.Bb2ExclusiveAccess(false); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.what);
        EXPECT_EQ(op.op(m_detached), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(op.op(m_classic), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(op.op(m_bb2), KVAPI_OK);
    }
    // Field values are given in place here, not shifted down: 0x30 under the mask 0xF0 joins the 7
    // already in the register to make 0x37.
    ASSERT_EQ(m_bb2.Bb2ReadRegisters({0x100, 0x104}, values), KVAPI_OK);
    EXPECT_EQ(values, (std::vector<uint32_t>{0xABCD0012u, 0x37u})) << "register and field written";
    // Reading follows the same rule: 0xABCD0012 under 0xFF0000 gives 0xCD0000, where the classic
    // ReadRegisterField would shift the result down.
    ASSERT_EQ(m_bb2.Bb2ReadFields({{0x100, 0xFF0000}}, values), KVAPI_OK);
    EXPECT_EQ(values, std::vector<uint32_t>{0xCD0000}) << "fields stay in place";
    ASSERT_EQ(m_bb2.Bb2I2cRead(0x50, 2, bytes), KVAPI_OK);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x5A, 0x5B}));
    EXPECT_EQ(m_bb2Node->BusDevice(0x50).m_writes.front(), (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(m_bb2.Bb2ExclusiveAccess(true), KVAPI_OK);
    EXPECT_NE(m_bb2Node->ExclusiveHolder(-1), nullptr);
    ASSERT_EQ(m_bb2.Bb2ExclusiveAccess(false), KVAPI_OK);
    EXPECT_EQ(m_bb2Node->ExclusiveHolder(-1), nullptr);
}

namespace {

/// A card of the family's internal interface: every operation records its arguments.
class KvaIntDouble : public TestDevice, public IKvaDeviceInt
{
public:
    // The descriptor is read here so that the double is complete before a KvDeviceInt holds it.
    KvaIntDouble() { ReadDescriptor(); }
    KVAPI_RESULT m_Answer = KVAPI_OK;
    std::vector<int> m_Args;
    int m_Calls = 0;

    // The length is dereferenced to record its incoming value, so callers of this double must pass
    // a valid pointer. The buffer is neither recorded nor filled.
    KVAPI_RESULT DevDataRead(int value, uint8_t*, int* length, int extra) override
    {
        return Call({value, *length, extra});
    }
    KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t**) override { return Call({}); }
    KVAPI_RESULT GetDmaRecord(int value, KvaDmaRecord*) override { return Call({value}); }
    KVAPI_RESULT GetBlockTransferStatus(uint32_t*) override { return Call({}); }
    KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) override
    {
        // The cast is required because a braced list of int does not accept an unsigned value
        // without one.
        return Call({offset, int(mask), count});
    }
    KVAPI_RESULT RunBlockTransfer(int timeoutMs) override { return Call({timeoutMs}); }
    KVAPI_RESULT WaitBlockTransfer(int timeoutMs) override { return Call({timeoutMs}); }
    KVAPI_RESULT SetPowerMode(uint8_t mode) override { return Call({mode}); }

private:
    // Common end of all operations: counts the call, keeps only the latest arguments and returns
    // the answer the test has set.
    KVAPI_RESULT Call(std::vector<int> args)
    {
        m_Calls++;
        m_Args = std::move(args);
        return m_Answer;
    }
};

} // namespace

TEST_F(KvDeviceIntTest, CardFamilyInternalPassThroughs)
{
    HoldingDeviceInt card;
    auto* twin = new KvaIntDouble;
    // The test goes on using twin after handing it over, to set its answer and read its records.
    card.Hold(twin);
    uint8_t buffer[4];
    int length = 4;
    uint32_t mask = 0;
    volatile uint32_t* address = nullptr;
    KvaDmaRecord record;
    // One row is not a plain pass-through: GetDmaRecord is called with 3 and must arrive as 2, so
    // the public number counts from 1 and the card's from 0. Output pointers are not recorded,
    // which is why some lists are empty, while DevDataRead records the 4 that length points to.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT(KvDeviceInt&)> op;
        std::vector<int> args;
    } ops[] = {
        {"DevDataRead", [&](KvDeviceInt& d) { return d.KvaDevDataRead(5, buffer, &length, 6); },
         {5, 4, 6}},
        {"GetRefClkCntAddress", [&](KvDeviceInt& d) { return d.KvaGetRefClkCntAddress(&address); }, {}},
        {"GetDmaRecord", [&](KvDeviceInt& d) { return d.KvaGetDmaRecord(3, &record); }, {2}},
        {"GetBlockTransferStatus", [&](KvDeviceInt& d) { return d.KvaGetBlockTransferStatus(&mask); }, {}},
        {"SetupBlockTransfer", [&](KvDeviceInt& d) { return d.KvaSetupBlockTransfer(64, 0xF, 8); },
         {64, 0xF, 8}},
        {"RunBlockTransfer", [&](KvDeviceInt& d) { return d.KvaRunBlockTransfer(100); }, {100}},
        {"WaitBlockTransfer", [&](KvDeviceInt& d) { return d.KvaWaitBlockTransfer(-1); }, {-1}},
        {"SetPowerMode", [&](KvDeviceInt& d) { return d.KvaSetPowerMode(2); }, {2}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.what);
        EXPECT_EQ(op.op(m_detached), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(op.op(m_bb2), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(op.op(m_network), KVAPI_E_NOT_SUPPORTED) << "no such interface";
        // KVAPI_OK_FAILSAFE shows that a success other than KVAPI_OK is not flattened on its way
        // through, and 5000 does the same for a failure.
        for (const KVAPI_RESULT answer : {KVAPI_OK, KVAPI_OK_FAILSAFE, KVAPI_RESULT(5000)}) {
            twin->m_Answer = answer;
            twin->m_Calls = 0;
            EXPECT_EQ(op.op(card), answer);
            EXPECT_EQ(twin->m_Calls, 1);
            EXPECT_EQ(twin->m_Args, op.args);
        }
    }
}

namespace {

/// A USB device of the family's internal interface: every operation records its arguments.
class KvuIntDouble : public TestDevice, public IKvuDeviceInt
{
public:
    // Apart from its operations, this double differs from the card double in the category given to
    // the base class, which makes it a USB device.
    KvuIntDouble() : TestDevice(nullptr, nullptr, KV_CAT_USB) { ReadDescriptor(); }
    KVAPI_RESULT m_Answer = KVAPI_OK;
    std::vector<int> m_Args;
    int m_Calls = 0;

    KVAPI_RESULT SetUsbDriverValue(int value) override { return Call({value}); }
    KVAPI_RESULT SendDriverTrigger() override { return Call({}); }
    KVAPI_RESULT SetPortValue(int port, int value) override { return Call({port, value}); }
    KVAPI_RESULT VendorRequest(int request, int value, int index, int direction, uint8_t*,
                               int* length) override
    {
        // As in the card double, length must point to a valid value, because its content is
        // recorded.
        return Call({request, value, index, direction, *length});
    }

private:
    KVAPI_RESULT Call(std::vector<int> args)
    {
        m_Calls++;
        m_Args = std::move(args);
        return m_Answer;
    }
};

} // namespace

TEST_F(KvDeviceIntTest, UsbFamilyInternalPassThroughs)
{
    HoldingDeviceInt usb;
    auto* twin = new KvuIntDouble;
    usb.Hold(twin);
    uint8_t buffer[8];
    int length = 8;
    // The VendorRequest numbers are deliberately too wide for a USB setup packet, whose request
    // field has 8 bits and whose value and index fields have 16. 0x1A5, 0x12345 and 0x6789A must
    // still arrive whole, so any narrowing is left to the device behind the interface.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT(KvDeviceInt&)> op;
        std::vector<int> args;
    } ops[] = {
        {"SetDriverValue", [&](KvDeviceInt& d) { return d.KvuSetDriverValue(7); }, {7}},
        {"SendDriverTrigger", [&](KvDeviceInt& d) { return d.KvuSendDriverTrigger(); }, {}},
        {"SetPortValue", [&](KvDeviceInt& d) { return d.KvuSetPortValue(2, 9); }, {2, 9}},
        {"VendorRequest",
         [&](KvDeviceInt& d) { return d.KvuVendorRequest(0x1A5, 0x12345, 0x6789A, 1, buffer, &length); },
         {0x1A5, 0x12345, 0x6789A, 1, 8}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.what);
        EXPECT_EQ(op.op(m_detached), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(op.op(m_bb2), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(op.op(m_network), KVAPI_E_NOT_SUPPORTED) << "no such interface";
        for (const KVAPI_RESULT answer : {KVAPI_OK, KVAPI_RESULT(5000)}) {
            twin->m_Answer = answer;
            twin->m_Calls = 0;
            EXPECT_EQ(op.op(usb), answer);
            EXPECT_EQ(twin->m_Calls, 1);
            EXPECT_EQ(twin->m_Args, op.args);
        }
    }
}

TEST(KvDeviceIntTod, TimeOfDayBlockOfTheCore)
{
    KvSim::SimHost sim;
    KvSim::SimPcieCardConfig config;
    config.m_serial = 5086200033;
    auto& card = KvSim::SimPcieCard::AddTo(sim, 0, config);
    KvDeviceInt core;
    ASSERT_EQ(core.AttachToSerialInt(5086200033, false), KVAPI_OK);
    // The time needs 41 bits, so a path that cut it to 32 would be noticed.
    ASSERT_EQ(core.TodSetTime(0x123456789AB), KVAPI_OK);
    EXPECT_EQ(card.LastSetTime(), 0x123456789ABu);
    ASSERT_EQ(core.TodAdjustTime(77), KVAPI_OK);
    EXPECT_EQ(card.LastAdjustTime(), 77u);
    // The raw adjustment counts in units of 1/2^58, so 2^29 of them make 2^29 / 2^58 = 1 / 2^29.
    card.SetTodAdjustment(1u << 29);
    KvFraction adjustment;
    ASSERT_EQ(core.TodGetAdjustment(adjustment), KVAPI_OK);
    EXPECT_TRUE(adjustment == KvFraction(1, int64_t(1) << 29)) << "2^29 parts of 2^58";
    EXPECT_EQ(core.TodSetConfig(1, 2), KVAPI_OK);

    // The classic card joins the same host only now, after the first object is attached, and is
    // found by its own serial number.
    devkit::AddKvaCard(sim, 0, 2145000091, 2145, {{"ASI", "INPUT"}});
    KvDeviceInt hal;
    ASSERT_EQ(hal.AttachToSerialInt(2145000091, false), KVAPI_OK);
    EXPECT_EQ(hal.TodSetTime(1), KVAPI_E_NOT_SUPPORTED) << "no function-block core";
    KvDeviceInt detached;
    EXPECT_EQ(detached.TodGetAdjustment(adjustment), KVAPI_E_NOT_ATTACHED);
}
