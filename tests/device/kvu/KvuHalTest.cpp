/*
 * Checks which requests KvuHal sends to its device node and how it turns the answers into results
 * and out parameters. A test seeds the simulated device m_dev, calls m_hal or a HAL of its own,
 * then compares the outcome with the requests recorded by m_host. The record grows with each
 * ioctl, so tests that count requests, or expect none, clear it just before the calls in question
 * unless they begin with them. Device properties that a HAL reads at attach must be set before
 * that HAL is created.
 */
#include <array>
#include <functional>
#include <string>

#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "UsbFixture.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/UsbRequests.h"
#include "Xp/Xp.h"
#include "sim/SimFile.h"

namespace KvSim {
namespace {

using namespace Kvapi;

// Runs on the fixture's default device, which reports type number 685; KvuHal653Test below chooses
// another type because exclusive access behaves differently there.
class KvuHalTest : public UsbFixture
{
};

// The first member is the port that selects the property: -1 matches entries stored with port -1,
// as the tests using this key do.
const KvHalPropKey kDevice{-1, -1, -1, 0, 0, -1};

// Appends the name as a fixed field padded with zeros, the layout in which property requests carry
// it. The name must not be longer than the field, since the copy length comes from the name alone.
// "TEXT_X" in a field of 52 gives 6 characters and 46 zeros.
std::vector<uint8_t> WithName(std::vector<uint8_t> head, const char* name, size_t field)
{
    std::vector<uint8_t> f(field, 0);
    std::memcpy(f.data(), name, std::strlen(name));
    head.insert(head.end(), f.begin(), f.end());
    return head;
}

// Takes the first vector by value, so the caller's vector stays as it was and calls can be nested.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every request of the driver: the code and the bytes the node reads. Requests of type
// 0xAE are whole records of the code's size, those of 0xAF what follows the size header.
TEST_F(KvuHalTest, EveryRequestHasItsCodeAndBytes)
{
    // The port given here must equal the first member of the key used in the table below (3, -1
    // and 2), or the lookups would not find their entries.
    m_dev.SetProperty("PROP_X", 3, 77);
    m_dev.SetText("TEXT_X", -1, "abc");
    m_dev.SetTable("TABLE_X", 2, {{1, 2, 3, 4}});
    m_dev.SetIoConfig(0, "IODIR", "INPUT", "INPUT");
    m_dev.m_i2c[0xA0] = std::vector<uint8_t>(16, 0x5A);
    m_dev.m_vpdItems[{1, "PN"}] = {'x'};
    m_dev.m_vendorReplies[9] = {1, 2};
    // Shared as the target of several cases, so what it holds at the end depends on the order of
    // the table.
    uint8_t buffer[64] = {};
    int a = 0, b = 0, c = 0, d = 0;
    int64_t v = 0;
    int length = 0;
    KvTableEntry entries[2];
    std::pair<uint32_t, uint32_t> list[3] = {{0x10, 1}, {0x14, 2}, {0x18, 3}};
    // Records count ports from 1 while requests count from 0, so port 1 here is expected as 0 in
    // the two IO configuration cases.
    IoConfigRecord record{1, IOCONFIG_IODIR, -1, -1, -1, -1};
    KvVideoStandard standard;
    const uint8_t data[2] = {9, 8};

    // The calls are stored as lambdas and run later, one by one, so the loop can clear the record
    // before each. They capture by reference and share the device's state, which makes the order
    // matter: the lock comes before the unlock and the DMA buffer is created before it is
    // released.
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT()> op;
        // The code follows the Linux ioctl layout, with the record size in bits 16 to 29, the type
        // in bits 8 to 15 and the number in bits 0 to 7. 0xC210AE54 therefore carries 0x210 = 528
        // bytes, which for I2C is a header of four words and 512 bytes of data.
        uint32_t code;
        // The expected bytes show how arguments are rearranged. The key {3, 7, 1, 8, 9, 5} of the
        // integer property goes out as the words 7, 8, 9, 3, and for the table property {2, 7, 1,
        // 8, 9, 5} becomes 7, 0, 0, 5, 2. I2C reads set the low address bit (0xA0 becomes 0xA1)
        // and writes clear it (0xA1 becomes 0xA0).
        std::vector<uint8_t> bytes;  ///< the first bytes read; empty: not checked
        // Checked even where the bytes are not. For the integer property it is 16 bytes of key
        // words, 52 of name and 12 of trailing words, 80 together.
        uint32_t size;               ///< all bytes read
    } cases[] = {
        {"device information", [&] { return m_hal.GetDeviceInfo(buffer); }, 0x8028AE51, {}, 40},
        {"driver version", [&] { return m_hal.GetDriverVersion(&a, &b, &c, &d); }, 0x8010AE53, {}, 16},
        {"I2C lock", [&] { return m_hal.I2cLockPort(2, 100); }, 0xC210AE54, Words({1, 2, 100}), 528},
        {"I2C unlock", [&] { return m_hal.I2cUnlockPort(2); }, 0xC210AE54, Words({2, 2}), 528},
        {"I2C read", [&] { return m_hal.I2cRead(5, 0xA0, buffer, 3); }, 0xC210AE54, Words({3, -1, 0xA1, 3}), 528},
        {"I2C write", [&] { return m_hal.I2cWrite(1, 0xA1, data, 2); }, 0xC210AE54,
         Concat(Words({4, 1, 0xA0, 2}), {9, 8}), 528},
        {"register events", [&] { return m_hal.RegisterEvents(0x14); }, 0x4004AE56, Words({3}), 4},
        {"unregister events", [&] { return m_hal.UnregisterEvents(); }, 0x0000AE56, {}, 0},
        {"read register", [&] { uint32_t w; return m_hal.ReadRegister(0x40, &w); }, 0xC004AE58, Words({0x40}), 4},
        {"masked write", [&] { return m_hal.WriteRegisterMasked(0x40, 0x30, 4, 3); }, 0x4010AE59,
         Words({0x40, 0x30, 4, 3}), 16},
        {"receive read", [&] { return m_hal.RxRead(buffer, 8, nullptr); }, 0xC018AE5A, Words({-1, 0}), 24},
        {"transmit write", [&] { return m_hal.TxWrite(buffer, 8, nullptr); }, 0x4018AE5B, Words({-1, 0}), 24},
        {"exclusive access", [&] { return m_hal.ExclusiveAccessRequest(1, 5); }, 0xC00CAE5E, Words({1, 5, 1}), 12},
        {"video standard", [&] { return m_hal.GetPortVidStd(2, &standard); }, 0xC00CAE5E, Words({3, 2}), 12},
        {"receive reset", [&] { return m_hal.RxReset(1); }, 0xC00CAE5F, Words({1, -1, 1}), 12},
        {"transmit reset", [&] { return m_hal.TxReset(0); }, 0xC00CAE60, Words({1, -1, 0}), 12},
        {"text property", [&] { length = 64; return m_hal.GetPropertyStr("TEXT_X", {-1, 7, 1, 8, 9, 5}, (char*)buffer, &length); },
         0xC064AE63, WithName(Words({7, 8, 9, -1}), "TEXT_X", 52), 100},
        {"sub-type", [&] { return m_hal.GetSubType(&a); }, 0x8004AE64, {}, 4},
        {"integer property", [&] { return m_hal.GetPropertyValue("PROP_X", {3, 7, 1, 8, 9, 5}, 0, &v); },
         0xC050AE65, Concat(WithName(Words({7, 8, 9, 3}), "PROP_X", 52), Words({6, 8, 0})), 80},
        {"DMA buffer", [&] { return m_hal.DmaBufferCreate(0, 0, 0, 64, buffer); }, 0xC020AE66, Words({1, -1, 0, 0}), 32},
        {"DMA release", [&] { return m_hal.DmaBufferRelease(0, 0); }, 0xC020AE66, Words({2, -1, 0, 0}), 32},
        {"driver option", [&] { return m_hal.RebootDevice(0); }, 0x0000AE67, {}, 0},
        {"port status", [&] { return m_hal.GetPortStatus(3, &a); }, 0xC004AE69, Words({3}), 4},
        {"driver trigger", [&] { return m_hal.SendDriverTrigger(); }, 0x0000AE6A, {}, 0},
        {"port value", [&] { return m_hal.GetPortValue(2, 7, &a); }, 0xC010AE6B, Words({2, 7}), 16},
        {"set port value", [&] { return m_hal.SetPortValue(2, 9); }, 0x4010AE6C, Words({2, 0, 9, 0}), 16},
        {"channel word", [&] { return m_hal.GetChannelWord(&a); }, 0xC004AE6D, Words({-1}), 4},
        {"driver value", [&] { return m_hal.SetUsbDriverValue(5); }, 0x4004AE6F, Words({5}), 4},
        {"driver pair", [&] { return m_hal.SetUsbDriverPair(0x12, 7); }, 0x4008AE71, Words({0x12, 7}), 8},
        {"register list", [&] { return m_hal.WriteRegisterList(list, 3); }, 0x4010AE72, {}, 16},
        {"VPD read", [&] { length = 0; return m_hal.VpdRead(1, "PN", nullptr, &length, -1); }, 0xC024AF52,
         Concat(Concat(Words({1, 1, 2}), {'P', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Words({0, 63})), 36},
        {"IO configuration query", [&] { return m_hal.GetIoConfig(&record, 1); }, 0xC008AF5C,
         Concat(Words({1, 0}), {'I', 'O', 'D', 'I', 'R', 0}), 60},
        {"IO configuration set", [&] { return m_hal.SetIoConfig(&record, 1); }, 0xC008AF5D, Words({1, 0, 0}), 208},
        {"vendor request", [&] { length = 4; return m_hal.VendorRequest(9, 0x1234, 0x5678, 1, buffer, &length); },
         0xC010AF68, {9, 0, 0x34, 0x12, 0x78, 0x56, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, 16},
        {"table property", [&] { return m_hal.GetTableProperty({2, 7, 1, 8, 9, 5}, "TABLE_X", 2, entries, &a); },
         0xC058AF70, Concat(WithName(Words({7, 0, 0, 5, 2}), "TABLE_X", 52), Words({2, 6, 8, 0})), 88},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Drops what earlier cases sent, so that exactly one request must come from this call.
        m_host.ClearRequests();
        EXPECT_EQ(t.op(), KVAPI_OK);
        const auto requests = m_host.Requests();
        // Must be an ASSERT, because the next line indexes the first request. A failure here ends
        // the whole test, not just this case.
        ASSERT_EQ(requests.size(), 1u);
        const SimRequest& r = requests[0];
        EXPECT_EQ(uint32_t(r.m_code), t.code);
        EXPECT_EQ(r.m_in.size(), t.size);
        // Guards the iterator arithmetic below, which would run past the end of a shorter request.
        ASSERT_GE(r.m_in.size(), t.bytes.size());
        // Compares a prefix only; a case with no expected bytes compares two empty vectors and
        // passes.
        EXPECT_EQ(std::vector<uint8_t>(r.m_in.begin(), r.m_in.begin() + t.bytes.size()), t.bytes);
    }
    // The register list went out as address/value pairs from the caller's memory.
    EXPECT_EQ(m_dev.Register(0x14), 2u);
    EXPECT_EQ(m_dev.Register(0x18), 3u);
    // The value stored for port 3, so the port in the key's first member reached the device.
    EXPECT_EQ(v, 77);
    // These are the two bytes of vendor reply 9. That case is the last one to fill the shared
    // buffer, so a later case writing to it would break this check.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
}

// Covers good replies and also what the out parameters hold after a failure: versions become -1,
// the information block and the sub-type become 0, so callers do not see stale values.
TEST_F(KvuHalTest, RepliesAreDecoded)
{
    int v[4];
    ASSERT_EQ(m_hal.GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{4, 9, 2, 118}));
    EXPECT_EQ(m_hal.TypeNumber(), 685);

    m_dev.m_portVidStd[1] = -1;
    // Starts with values other than the expected ones, which proves that both members are written.
    KvVideoStandard standard{55, 1};
    ASSERT_EQ(m_hal.GetPortVidStd(1, &standard), KVAPI_OK);
    EXPECT_EQ(standard.m_VidStd, KvHal::VidStdFromDriver(-1));
    EXPECT_EQ(standard.m_Variant, 0);

    // The injected failure hits the next ioctl, so it has to be armed directly before the call it
    // is meant for.
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_hal.GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{-1, -1, -1, -1}));
    uint8_t info[40];
    // The 0xEE fill makes the later comparison with zeros prove that the HAL cleared all 40 bytes
    // on failure.
    std::memset(info, 0xEE, sizeof info);
    // Here the driver answers with a status of its own, while FailNextIoctl makes the ioctl itself
    // fail with an errno.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_BUSY);
    EXPECT_NE(m_hal.GetDeviceInfo(info), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(info, info + 40), std::vector<uint8_t>(40, 0));
    int sub = 5;
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_hal.GetSubType(&sub), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(sub, 0);
}

TEST_F(KvuHalTest, AttachOpensTheIndexedNodeOrReportsNotFound)
{
    std::vector<std::string> names;
    ASSERT_EQ(m_hal.GetDeviceNodeNames(&names), KVAPI_OK);
    EXPECT_EQ(names, std::vector<std::string>{"/dev/usb/Vorlex/Kvu0"});
    // One node exists, Kvu0, so index 3 has nothing to open. The HAL must stay usable enough to
    // refuse a register read with an error afterwards.
    KvuHal other;
    EXPECT_EQ(other.AttachDevice(3, -1, 0), KVAPI_E_NOT_FOUND);
    uint32_t w;
    EXPECT_NE(other.ReadRegister(0, &w), KVAPI_OK);
}

TEST_F(KvuHalTest, InitLocatesBlocksAndSensorsOfItsPort)
{
    m_dev.SetProperty("REGISTERS_TX", 1, 0x800);
    m_dev.SetProperty("REGISTERS_RX", 1, 0x900);
    m_dev.SetProperty("REGISTERS_MOD", 1, 0xA00);
    m_dev.SetProperty("TEMP_SENS_COUNT", -1, 2);
    m_dev.SetProperty("TEMP_SENS_TYPE", -1, 1);
    // The channel reads the block addresses and sensor properties when it is created, so they have
    // to be set above this line.
    auto channel = Channel(1);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->OwnPort(), 1);
    EXPECT_EQ(channel->TxBase(), 0x800u);
    EXPECT_EQ(channel->RxBase(), 0x900u);
    EXPECT_EQ(channel->ModBase(), 0xA00u);
    EXPECT_EQ(channel->RfBase(), 0xFFFFFFFFu);  // not located
    EXPECT_EQ(channel->TypeNumber(), 685);

    // Block primitives add the base; a block never located sends nothing.
    ASSERT_EQ(channel->WriteModRegister(0x10, 0xCAFE), KVAPI_OK);
    // The MOD base 0xA00 plus the offset 0x10.
    EXPECT_EQ(m_dev.Register(0xA10), 0xCAFEu);
    uint32_t w = 0;
    m_host.ClearRequests();
    EXPECT_EQ(channel->ReadRfRegister(0, &w), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(channel->ReadGpsRegister(0, &w), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_host.Requests().empty());

    // The bridge block's temperature word holds sensor 0 low, sensor 1 high.
    m_dev.SetRegister(0x1000020, 0x002D0028);
    // In the word set above, the high half 0x002D is 45 and the low half 0x0028 is 40, both in
    // whole degrees.
    int degrees = 0;
    ASSERT_EQ(channel->GetTemperature(1, &degrees), KVAPI_OK);
    EXPECT_EQ(degrees, 45);
    ASSERT_EQ(channel->GetTemperature(0, &degrees), KVAPI_OK);
    EXPECT_EQ(degrees, 40);
    // TEMP_SENS_COUNT is 2, so 0 and 1 are the valid indexes and both neighbours are refused.
    EXPECT_EQ(channel->GetTemperature(2, &degrees), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(channel->GetTemperature(-1, &degrees), KVAPI_E_INVALID_ARG);
    // The device HAL read the same sensors at its own attach.
    EXPECT_EQ(m_hal.GetTemperature(0, &degrees), KVAPI_E_INVALID_ARG);
}

TEST_F(KvuHalTest, TemperatureOfAnotherSensorTypeIsNotSupported)
{
    // With a count of 1, index 0 is in range, so the refusal below must come from the sensor type.
    m_dev.SetProperty("TEMP_SENS_COUNT", -1, 1);
    m_dev.SetProperty("TEMP_SENS_TYPE", -1, 2);
    auto channel = Channel(0);
    int degrees = 0;
    EXPECT_EQ(channel->GetTemperature(0, &degrees), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvuHalTest, FieldReadsShiftAndMaskedWritesKeepOtherBits)
{
    m_dev.SetRegister(0x30, 0xFFFFFFFF);
    // The value is shifted to the field before masking: 1 << 4 sets bit 4 and clears bit 5 of mask
    // 0x30, which turns 0xFFFFFFFF into 0xFFFFFFDF.
    ASSERT_EQ(m_hal.WriteRegisterMasked(0x30, 0x30, 4, 0x1), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x30), 0xFFFFFFDFu);
    // A value wider than the field changes nothing outside it.
    ASSERT_EQ(m_hal.WriteRegisterMasked(0x30, 0x30, 4, 0xFF), KVAPI_OK);
    // 0xFF << 4 is 0xFF0, and mask 0x30 leaves 0x30 of it, so bit 5 is set again.
    EXPECT_EQ(m_dev.Register(0x30), 0xFFFFFFFFu);
    uint32_t v = 0;
    m_dev.SetRegister(0x34, 0x00000A50);
    ASSERT_EQ(m_hal.ReadRegisterField(0x34, 0xF0, 36, &v), KVAPI_OK);  // shift taken mod 32
    // A shift of 36 acts as 4: 0xA50 & 0xF0 is 0x50, and 0x50 >> 4 is 5.
    EXPECT_EQ(v, 5u);
    // The plain write replaces the whole word, unlike the masked one.
    ASSERT_EQ(m_hal.WriteRegister(0x34, 0x12345678), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x34), 0x12345678u);
}

TEST_F(KvuHalTest, EventMaskIsTranslated)
{
    // API bit 4 becomes driver bit 1 and API bit 16 becomes driver bit 2, so 0x14 is sent as 3.
    // Bit 31 passes through. The mask -1 goes out unchanged instead of being reduced to the known
    // bits, and 0x0B has no known bit and gives 0.
    const struct
    {
        int mask;
        int32_t sent;
    } cases[] = {{0x14, 3}, {int(0x80000004u), int32_t(0x80000001u)}, {-1, -1}, {0x0B, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        ASSERT_EQ(m_hal.RegisterEvents(c.mask), KVAPI_OK);
        EXPECT_EQ(m_dev.m_eventMask, c.sent);
    }
}

TEST_F(KvuHalTest, EventRepliesAreDecoded)
{
    std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
    ASSERT_EQ(m_hal.InitEventRequest(request.get()), KVAPI_OK);
    // The size part of the code is 0x0C, the three words of an event reply.
    EXPECT_EQ(request->m_code, 0x800CAE55u);
    // Driver type 2 is reported as 16 with the value raised by one, so 0 gives 1 and INT32_MAX
    // wraps to INT32_MIN. Type 1 is reported as 4 with the values 1 and 2 exchanged; 3 is an
    // error. Type 0x80000000 fills in the type alone. An unknown type, or a reply of two words, is
    // an error.
    const struct
    {
        std::vector<uint8_t> reply;
        KVAPI_RESULT result;
        // The value -5 means the out parameter must be left as it was, as with the extra word of
        // type 4 events.
        int type, value, extra;
    } cases[] = {
        {Words({2, 0, 7}), KVAPI_OK, 16, 1, 7},
        {Words({2, INT32_MAX, 7}), KVAPI_OK, 16, INT32_MIN, 7},
        {Words({1, 1, 9}), KVAPI_OK, 4, 2, -5},
        {Words({1, 2, 9}), KVAPI_OK, 4, 1, -5},
        {Words({1, 3, 9}), KVAPI_E_DEV_DRIVER, -5, -5, -5},
        {Words({int64_t(0x80000000u), 4, 4}), KVAPI_OK, int(0x80000000u), -5, -5},
        {Words({5, 0, 0}), KVAPI_E_DEV_DRIVER, -5, -5, -5},
        {Words({2, 0}), KVAPI_E_DEV_DRIVER, -5, -5, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reply));
        // Built by hand and never started: the reply is copied straight into its output buffer, so
        // decoding is tested apart from any I/O.
        IXpAsyncIoCtl completed;
        completed.ResizeOutput(uint32_t(c.reply.size()));
        std::memcpy(completed.GetOutputBuffer(nullptr), c.reply.data(), c.reply.size());
        int type = -5, value = -5, extra = -5;
        EXPECT_EQ(m_hal.DecodeEventRequest(&completed, &type, &value, &extra), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(extra, c.extra);
    }
}

TEST_F(KvuHalTest, EventWaitCompletesWithTheNodesAnswer)
{
    std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
    ASSERT_EQ(m_hal.InitEventRequest(request.get()), KVAPI_OK);
    ASSERT_EQ(m_hal.StartAsyncRequest(request.get()), KVAPI_OK);
    // The HAL's handle is the only open file of the node.
    bool pushed = false;
    // The test does not know the HAL's descriptor number, so it tries each one until the simulated
    // host finds a file behind it.
    for (int fd = 0; fd < 1024 && !pushed; ++fd)
        if (auto file = m_host.FindFile(fd)) {
            file->PushPending(Words({2, 4, 11}));
            pushed = true;
        }
    // Stops the test before the wait if no answer was queued.
    ASSERT_TRUE(pushed);
    ASSERT_EQ(m_hal.WaitAsyncRequest(request.get()), KVAPI_OK);
    int type = 0, value = 0, extra = 0;
    ASSERT_EQ(m_hal.DecodeEventRequest(request.get(), &type, &value, &extra), KVAPI_OK);
    EXPECT_EQ(type, 16);
    // Driver type 2 raises the value by one, so the 4 in the reply arrives as 5.
    EXPECT_EQ(value, 5);
    EXPECT_EQ(extra, 11);
}

// A name of 49 characters is accepted and one of 50 is refused before anything is sent. The
// refusal code differs: the value and text calls return KVAPI_E_BUF_TOO_SMALL, the table call
// KVAPI_E_TOO_LONG.
TEST_F(KvuHalTest, PropertyNamesAreBoundedBeforeAnyRequest)
{
    const std::string name49(49, 'N');
    const std::string name50(50, 'N');
    m_dev.SetProperty(name49, -1, 1);
    m_dev.SetText(name49, -1, "t");
    m_dev.SetTable(name49, -1, {});
    int64_t v = 0;
    char text[8];
    int length = 8;
    KvTableEntry entries[1];
    int count = 0;
    EXPECT_EQ(m_hal.GetPropertyValue(name49.c_str(), kDevice, 0, &v), KVAPI_OK);
    EXPECT_EQ(m_hal.GetPropertyStr(name49.c_str(), kDevice, text, &length), KVAPI_OK);
    EXPECT_EQ(m_hal.GetTableProperty(kDevice, name49.c_str(), 1, entries, &count), KVAPI_OK);
    m_host.ClearRequests();
    // The successful text read above replaced the length with that of its text, so the capacity is
    // set again.
    length = 8;
    EXPECT_EQ(m_hal.GetPropertyValue(name50.c_str(), kDevice, 0, &v), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(m_hal.GetPropertyStr(name50.c_str(), kDevice, text, &length), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(m_hal.GetTableProperty(kDevice, name50.c_str(), 1, entries, &count), KVAPI_E_TOO_LONG);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvuHalTest, TextPropertyFitsWithItsTerminatorOrNotAtAll)
{
    // The capacity passed is 8: seven characters and the terminator fit, eight characters would
    // need nine bytes.
    const struct
    {
        std::string text;
        KVAPI_RESULT result;
    } cases[] = {{"1234567", KVAPI_OK}, {"12345678", KVAPI_E_BUF_TOO_SMALL}, {"", KVAPI_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        m_dev.SetText("T", -1, c.text);
        // One byte more than the capacity given to the call; this last byte must still hold '#'
        // afterwards.
        char buffer[9];
        std::memset(buffer, '#', sizeof buffer);
        int length = 8;
        EXPECT_EQ(m_hal.GetPropertyStr("T", kDevice, buffer, &length), c.result);
        // The text's length is reported on failure too, so a caller can tell how large a buffer it
        // needs.
        EXPECT_EQ(length, int(c.text.size()));
        if (c.result == KVAPI_OK)
            EXPECT_STREQ(buffer, c.text.c_str());
        else
            EXPECT_EQ(buffer[0], '#');
        EXPECT_EQ(buffer[8], '#');
    }
    // A reply that fills its 96 bytes without a terminator is read within the reply.
    m_dev.SetText("T", -1, std::string(120, 'z'));
    // Larger than the 96 characters and a terminator, so the cut comes from the reply and not from
    // this capacity.
    char big[200];
    int length = sizeof big;
    ASSERT_EQ(m_hal.GetPropertyStr("T", kDevice, big, &length), KVAPI_OK);
    EXPECT_EQ(length, 96);
    // Building the string from a plain pointer relies on the HAL having added the terminator
    // itself.
    EXPECT_EQ(std::string(big), std::string(96, 'z'));
}

TEST_F(KvuHalTest, TablePropertyAboveCapacityCopiesNothing)
{
    m_dev.SetTable("T", -1, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    KvTableEntry entries[3] = {};
    int count = -1;
    // Three rows do not fit a capacity of 2. The count still tells the number needed, and the
    // zeroed entries must stay untouched.
    EXPECT_EQ(m_hal.GetTableProperty(kDevice, "T", 2, entries, &count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(entries[0].m_word[0], 0);
    ASSERT_EQ(m_hal.GetTableProperty(kDevice, "T", 3, entries, &count), KVAPI_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(entries[2].m_word[3], 12);
    m_host.ClearRequests();
    // A negative capacity is refused before any request, and the count is reset to 0 instead of
    // keeping the 3 from before.
    EXPECT_EQ(m_hal.GetTableProperty(kDevice, "T", -1, entries, &count), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvuHalTest, VpdItemReadLengths)
{
    m_dev.m_vpdItems[{1, "PN"}] = {'K', 'V', '-', '6', '8', '5'};
    m_dev.m_vpdItems[{2, "ABC"}] = std::vector<uint8_t>(12, 0x42);
    // Length 0 asks for the item's length and copies nothing; the limit sent is then 63 for the
    // two-letter keyword and 0xFFFF for the longer one. Section bits above the lowest three are
    // dropped, so 9 is sent as 1. Arguments refused before a request leave the length as passed,
    // while a missing item sets it to 0.
    const struct
    {
        const char* name;
        int sections;
        const char* keyword;
        int length;
        KVAPI_RESULT result;
        int32_t maxSent;  ///< -1: no request
        int lengthOut;
        int copied;
    } cases[] = {
        {"short keyword, default", 1, "PN", 0, KVAPI_OK, 63, 6, 0},
        {"long keyword, default", 2, "ABC", 0, KVAPI_OK, 0xFFFF, 12, 0},
        {"given length", 1, "PN", 6, KVAPI_OK, 6, 6, 6},
        {"item longer than asked", 2, "ABC", 10, KVAPI_E_EEPROM_READ, 10, 10, 0},
        {"missing item", 1, "XY", 8, KVAPI_E_NOT_FOUND, 8, 0, 0},
        {"sections 9 map to 1", 9, "PN", 6, KVAPI_OK, 6, 6, 6},
        {"no section", 0, "PN", 6, KVAPI_E_INVALID_ARG, -1, 6, 0},
        {"negative length", 1, "PN", -1, KVAPI_E_INVALID_ARG, -1, -1, 0},
        {"keyword above 16", 1, "ABCDEFGHIJKLMNOPQ", 6, KVAPI_E_INVALID_ARG, -1, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.ClearRequests();
        uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        int length = c.length;
        EXPECT_EQ(m_hal.VpdRead(c.sections, c.keyword, buffer, &length, -1), c.result);
        EXPECT_EQ(length, c.lengthOut);
        const auto requests = m_host.Requests();
        if (c.maxSent < 0) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            // Word 8 is the last of the 36-byte request and holds the length limit; word 1 holds
            // the sections.
            EXPECT_EQ(WordAt(requests[0].m_in, 8), c.maxSent);
            EXPECT_EQ(WordAt(requests[0].m_in, 1), c.sections & 7);
        }
        // None of the items contains 0xEE, so a byte that differs from the fill was copied. This
        // also catches a copy running past the item.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(buffer[i] != 0xEE, i < c.copied) << i;
    }
    int length = 6;
    EXPECT_EQ(m_hal.VpdRead(1, "PN", nullptr, &length, 0), KVAPI_E_INVALID_ARG);
}

TEST_F(KvuHalTest, VpdWriteSwapsTheFlagBitsAndDeleteRemoves)
{
    // Bits 0 and 1 change places and higher bits are dropped: 1 is sent as 2, 3 stays 3, and 0x15
    // has just bit 0 among the two, so it gives 2.
    const struct
    {
        int flags;
        int32_t sent;
    } cases[] = {{1, 2}, {2, 1}, {3, 3}, {4, 0}, {0x15, 2}};
    const uint8_t data[3] = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        m_host.ClearRequests();
        ASSERT_EQ(m_hal.VpdWrite(1, "VK", data, 3, c.flags, -1), KVAPI_OK);
        const SimRequest r = Last();
        EXPECT_EQ(WordAt(r.m_in, 7), c.sent);
        EXPECT_EQ(WordAt(r.m_in, 8), 3);
        // The 36 bytes of the read request's layout followed by the 3 data bytes.
        EXPECT_EQ(r.m_in.size(), 39u);
    }
    // The extra parentheses are needed because the comma inside the braces would otherwise split
    // the macro's argument.
    EXPECT_EQ((m_dev.m_vpdItems[{1, "VK"}]), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(m_hal.VpdWrite(1, nullptr, data, 1, 0, -1), KVAPI_OK);
    // Word 2 is the keyword's length, so a null keyword is sent as an empty one and not refused.
    EXPECT_EQ(WordAt(Last().m_in, 2), 0);
    ASSERT_EQ(m_hal.VpdDelete(1, "VK", -1), KVAPI_OK);
    // Eight words, since a delete carries no length word and no data.
    EXPECT_EQ(Last().m_in.size(), 32u);
    EXPECT_EQ(m_dev.m_vpdItems.count({1, "VK"}), 0u);
    m_host.ClearRequests();
    EXPECT_EQ(m_hal.VpdDelete(0, "VK", -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.VpdWrite(1, "VK", data, 1, 0, 2), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.VpdWrite(1, "VK", data, -1, 0, -1), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvuHalTest, RawVpdReadsAndWritesTheEeprom)
{
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(m_hal.VpdWriteRaw(0, data, 100, 4, -1), KVAPI_OK);
    // Two bytes longer than the read, so that a copy beyond the 4 requested bytes would show in
    // back[4].
    uint8_t back[6] = {};
    const int length = 4;
    ASSERT_EQ(m_hal.VpdReadRaw(0, back, 100, &length, -1), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
    EXPECT_EQ(back[4], 0);
    m_host.ClearRequests();
    const int negative = -1;
    EXPECT_EQ(m_hal.VpdReadRaw(0, back, 0, &negative, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.VpdWriteRaw(0, data, 0, -1, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.VpdReadRaw(1, back, 0, &length, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.VpdWriteRaw(0, data, 0, 4, 0), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvuHalTest, I2cLengthsAddressesAndFailures)
{
    m_dev.m_i2c[0xA0] = std::vector<uint8_t>(600, 0);
    // One byte above the limit of 512, so that the refused sizes below still lie within real
    // memory.
    std::vector<uint8_t> data(513, 0x11);
    data[0] = 0;  // register pointer
    std::vector<uint8_t> buffer(513, 0);
    // The first byte is the register pointer, so 512 bytes store 511 values at offsets 0 to 510,
    // and offset 511 keeps its 0. The odd address still reaches device 0xA0 because writes clear
    // the low bit.
    EXPECT_EQ(m_hal.I2cWrite(-1, 0xA1, data.data(), 512), KVAPI_OK);
    EXPECT_EQ(m_hal.I2cWrite(-1, 0xA0, data.data(), 1), KVAPI_OK);  // pointer back to 0
    EXPECT_EQ(m_hal.I2cRead(-1, 0xA0, buffer.data(), 512), KVAPI_OK);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[510], 0x11);
    EXPECT_EQ(buffer[511], 0x00);
    m_host.ClearRequests();
    EXPECT_EQ(m_hal.I2cRead(-1, 0xA0, buffer.data(), 513), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal.I2cWrite(-1, 0xA0, data.data(), 513), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal.I2cRead(-1, 0xA0, buffer.data(), -1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal.I2cWrite(-1, 0xA0, data.data(), -1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_hal.I2cReadDev(0xA0, buffer.data(), 1, 0), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());
    // Every driver failure of a transfer is an I2C failure.
    EXPECT_EQ(m_hal.I2cRead(-1, 0x50, buffer.data(), 1), KVAPI_E_I2C);
    // The same errno gives KVAPI_E_COMMUNICATION for a version query, but a transfer reports
    // KVAPI_E_I2C.
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_hal.I2cWrite(-1, 0xA0, data.data(), 1), KVAPI_E_I2C);
    // Another open of the node holding the lock keeps the bus.
    KvuHal other;
    ASSERT_EQ(other.AttachDevice(0, -1, 0), KVAPI_OK);
    ASSERT_EQ(other.I2cLock(100), KVAPI_OK);
    EXPECT_EQ(m_hal.I2cReadDev(0xA0, buffer.data(), 1, -1), KVAPI_E_I2C);
    ASSERT_EQ(other.I2cUnlock(), KVAPI_OK);
    // Succeeds once the other handle has released the lock, which shows that the failure above
    // came from the lock.
    EXPECT_EQ(m_hal.I2cWriteReadDev(0xA0, data.data(), 1, 0xA0, buffer.data(), 2, -1), KVAPI_OK);
}

TEST_F(KvuHalTest, ExclusiveAccessClaimsAcrossHandles)
{
    // Claims belong to an open of the node; a channel HAL shares its device HAL's.
    auto first = std::make_unique<KvuHal>();
    auto second = std::make_unique<KvuHal>();
    // The second argument makes port 1 the HAL's own port, and that is what an exclusive access
    // with port 0 sends. A given port such as 5 is sent as it is.
    ASSERT_EQ(first->AttachDevice(0, 1, 0), KVAPI_OK);
    ASSERT_EQ(second->AttachDevice(0, 1, 0), KVAPI_OK);
    ASSERT_EQ(first->ExclusiveAccess(1, 0), KVAPI_OK);
    EXPECT_EQ(WordAt(Last().m_in, 1), 1);  // the own port
    EXPECT_EQ(second->ExclusiveAccess(1, 0), KVAPI_E_IN_USE);
    // The simulated node returns the driver status negated; the HAL translates it to
    // KVAPI_E_IN_USE.
    EXPECT_EQ(Last().m_result, -int(KvWire::DRV_E_IN_USE));
    EXPECT_EQ(second->ExclusiveAccess(3, 5), KVAPI_OK);
    EXPECT_EQ(WordAt(Last().m_in, 1), 5);
    // Command 2 releases the claim made by command 1, after which the second handle can take the
    // port.
    ASSERT_EQ(first->ExclusiveAccess(2, 0), KVAPI_OK);
    EXPECT_EQ(second->ExclusiveAccess(1, 0), KVAPI_OK);
    m_host.ClearRequests();
    // Commands above 3 are not known at port level, though the device-level call further down
    // accepts 4.
    EXPECT_EQ(first->ExclusiveAccessRequest(4, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_host.Requests().empty());
    // Other refusals come as they are.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_BUSY);
    EXPECT_EQ(first->ExclusiveAccess(1, 0), KVAPI_E_BUSY);
}

class KvuHal653Test : public UsbFixture
{
protected:
    KvuHal653Test() : UsbFixture(653) {}
};

// One call on this device type gives two requests, with 0 and then 1 in the second word. The 7
// passed by the caller is not sent.
TEST_F(KvuHal653Test, ExclusiveAccessSendsValuesZeroAndOne)
{
    ASSERT_EQ(m_hal.ExclusiveAccess(1, 7), KVAPI_OK);
    const auto requests = m_host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].m_in, Words({1, 0, 1}));
    EXPECT_EQ(requests[1].m_in, Words({1, 1, 1}));
}

TEST_F(KvuHalTest, VendorRequestsBothWays)
{
    // Four bytes more than the 16 the caller offers. The call must fail without copying a part and
    // leave the length at 16.
    m_dev.m_vendorReplies[3] = std::vector<uint8_t>(20, 0x33);
    m_dev.m_vendorReplies[4] = {7, 6, 5};
    uint8_t buffer[16];
    std::memset(buffer, 0, sizeof buffer);
    int length = 16;
    EXPECT_EQ(m_hal.VendorRequest(3, 0, 0, 1, buffer, &length), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(buffer[0], 0);
    ASSERT_EQ(m_hal.VendorRequest(4, 0, 0, 1, buffer, &length), KVAPI_OK);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(buffer[2], 5);

    const uint8_t out[5] = {1, 2, 3, 4, 5};
    length = 5;
    // Direction 0 sends data to the device and 1 reads from it. Both use the same non-const buffer
    // parameter, hence the cast.
    ASSERT_EQ(m_hal.VendorRequest(0x41, 0xABCD, 2, 0, const_cast<uint8_t*>(out), &length), KVAPI_OK);
    ASSERT_EQ(m_dev.m_vendorWrites.size(), 1u);
    // A header of 16 bytes and 5 data bytes, which puts the last data byte at index 20.
    EXPECT_EQ(m_dev.m_vendorWrites[0].size(), 21u);
    EXPECT_EQ(m_dev.m_vendorWrites[0][20], 5);
    // Byte 2 is the low half of 0xABCD, since the header is little-endian.
    EXPECT_EQ(m_dev.m_vendorWrites[0][2], 0xCD);

    m_host.ClearRequests();
    length = 4;
    // The length is valid here, so the refusal is due to direction 2.
    EXPECT_EQ(m_hal.VendorRequest(1, 0, 0, 2, buffer, &length), KVAPI_E_INVALID_ARG);
    length = -1;
    EXPECT_EQ(m_hal.VendorRequest(1, 0, 0, 1, buffer, &length), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.VendorRequest(1, 0, 0, 0, buffer, &length), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvuHalTest, RegisterListAndRebootRefuseBadArguments)
{
    const std::pair<uint32_t, uint32_t> one{0x20, 1};
    EXPECT_EQ(m_hal.WriteRegisterList(&one, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.WriteRegisterList(nullptr, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_hal.RebootDevice(1), KVAPI_E_INVALID_ARG);
    // Nothing is cleared in this test, so it also relies on the record being empty when the
    // fixture hands over.
    EXPECT_TRUE(m_host.Requests().empty());
    ASSERT_EQ(m_hal.RebootDevice(0), KVAPI_OK);
    EXPECT_EQ(m_dev.m_driverOptions, 1);
}

TEST_F(KvuHalTest, IoConfigurationRoundTrip)
{
    m_dev.SetIoConfig(1, "IODIR", "OUTPUT", "DBLBUF", 3, -1);
    // Port 2 of the record is port 1 of the simulated device. The texts "OUTPUT" and "DBLBUF" must
    // come back as their numeric constants.
    IoConfigRecord read{2, IOCONFIG_IODIR, -1, -1, -1, -1};
    ASSERT_EQ(m_hal.GetIoConfig(&read, 1), KVAPI_OK);
    EXPECT_EQ(read.m_Value, IOCONFIG_OUTPUT);
    EXPECT_EQ(read.m_SubValue, IOCONFIG_DBLBUF);

    auto channel = Channel(1);
    IoConfigRecord set{2, IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1};
    ASSERT_EQ(channel->SetIoConfig(&set, 1), KVAPI_OK);
    const SimRequest r = Last();
    ASSERT_EQ(r.m_in.size(), 208u);
    // The item starts after 8 bytes and keeps its port, counted from 0, at offset 192.
    EXPECT_EQ(r.m_in[8 + 192], 1);  // the item is the channel's own port
    // Read back through the device HAL, which shows that the channel's change reached the device
    // both of them use.
    ASSERT_EQ(m_hal.GetIoConfig(&read, 1), KVAPI_OK);
    EXPECT_EQ(read.m_Value, IOCONFIG_INPUT);

    // Setting number 500 is refused before any request is made.
    IoConfigRecord bad{1, 500, -1, -1, -1, -1};
    m_host.ClearRequests();
    EXPECT_NE(m_hal.GetIoConfig(&bad, 1), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvuHalTest, DeviceExclusiveAccessIsOneDeviceLevelRequest)
{
    auto first = std::make_unique<KvuHal>();
    auto second = std::make_unique<KvuHal>();
    ASSERT_EQ(first->AttachDevice(0, 1, 0), KVAPI_OK);
    ASSERT_EQ(second->AttachDevice(0, 1, 0), KVAPI_OK);
    // Attaching may send requests of its own, and just the one from the claim is to be counted.
    m_host.ClearRequests();
    ASSERT_EQ(first->DeviceExclusiveAccess(1, 0), KVAPI_OK);
    ASSERT_EQ(m_host.Requests().size(), 1u);
    EXPECT_EQ(WordAt(Last().m_in, 0), int(KvWire::UsbDeviceExclusive));
    EXPECT_EQ(WordAt(Last().m_in, 2), 1);
    // Probes and acquires of another open see the holder; its own probe does not.
    for (const int command : {1, 3, 4}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(second->DeviceExclusiveAccess(command, 0), KVAPI_E_IN_USE);
    }
    EXPECT_EQ(first->DeviceExclusiveAccess(4, 0), KVAPI_OK);
    EXPECT_EQ(second->ExclusiveAccess(1, 0), KVAPI_OK) << "ports are claimed apart";
    // After the release, the probe with command 4 and then the claim with command 1 succeed on the
    // other handle.
    ASSERT_EQ(first->DeviceExclusiveAccess(2, 0), KVAPI_OK);
    EXPECT_EQ(second->DeviceExclusiveAccess(4, 0), KVAPI_OK);
    EXPECT_EQ(second->DeviceExclusiveAccess(1, 0), KVAPI_OK);
    m_host.ClearRequests();
    EXPECT_EQ(first->DeviceExclusiveAccess(5, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_host.Requests().empty());
}

} // namespace
} // namespace KvSim
