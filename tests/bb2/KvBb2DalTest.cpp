// The access layer against a simulated new-generation device: replies decoded into
// records, replies that do not fit refused, and the layer's own lifecycle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Bb2/KvBb2Dal.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Stores the low bytes of v, least significant first, as the simulated replies hold their
// integers: 500 in two bytes becomes F4 01. The count must not exceed 8, because shifting a 64-bit
// value by 64 or more is undefined.
void SetBytes(uint8_t* at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = uint8_t(v >> (8 * i));
}

// Gives each test a fresh host with one simulated node at index 0 and a layer already open on it.
// Tests prepare the node or queue a fault, then call the layer.
class KvBb2DalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_dal.OpenByIndex(0, true), KVAPI_OK);
        m_dal.GetBrp()->SetLimits(INT32_MAX, INT32_MAX);
        // Drops what opening the node put on record, so that a test can count its own requests;
        // the register batch test expects exactly one.
        m_host.ClearRequests();
    }

    /// Rewrites the next reply of the code.
    void MutateNext(uint32_t code, std::function<void(uint8_t*, size_t)> mutate)
    {
        // Faults of the same code are used up one per reply, in the order they were added. A test
        // that wants the second reply therefore queues a mutation that changes nothing for the
        // first.
        m_host.AddFault(SimFault{.m_code = code, .m_mutateReply = std::move(mutate)});
    }

    // The host comes first because the node's initialiser needs it. Members are destroyed in
    // reverse, so the layer goes away while the host it was opened on still exists.
    SimHost m_host;
    SimBb2Device& m_node = SimBb2Device::AddTo(m_host, 0);
    KvBb2Dal m_dal;
};

} // namespace

TEST_F(KvBb2DalTest, OpensTheNodeOfItsIndexOrStaysClosed)
{
    SimBb2Device::AddTo(m_host, 3);
    KvBb2Dal dal;
    ASSERT_EQ(dal.OpenByIndex(3, true), KVAPI_OK);
    std::string name;
    EXPECT_EQ(dal.GetNodeName(name), KVAPI_OK);
    EXPECT_EQ(name, "/dev/KvBb23");
    EXPECT_NE(dal.GetDevice(), nullptr);

    // The layer is still open on index 3 at this point. An open that fails must not leave it on
    // the old node, so its parts are expected to be null afterwards.
    EXPECT_EQ(dal.OpenByIndex(4, true), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(dal.GetDriver(), nullptr);
    EXPECT_EQ(dal.GetDevice(), nullptr);
    EXPECT_EQ(dal.GetBrp(), nullptr);
    EXPECT_EQ(dal.GetEvent(), nullptr);
    EXPECT_EQ(dal.GetIoConfig(), nullptr);
    EXPECT_EQ(dal.GetStream(), nullptr);
    EXPECT_EQ(dal.GetVpd(), nullptr);
    EXPECT_EQ(dal.GetNodeName(name), KVAPI_E_DEV_DRIVER);
    int version[4] = {};
    EXPECT_EQ(dal.GetDriverVersion(version), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(version[0], -1);

    EXPECT_EQ(dal.Open("KvBb2-by-id", true), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(dal.GetDriver(), nullptr);
    dal.Close();
    dal.Close();  // closing a closed layer does nothing
}

TEST_F(KvBb2DalTest, DriverVersion)
{
    int version[4] = {};
    ASSERT_EQ(m_dal.GetDriverVersion(version), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(version, version + 4), (std::vector<int>{2, 4, 1, 118}));

    // An ioctl that fails with an errno comes back as a communication error, while a status set by
    // the driver, as with FailNextIoctlStatus in later tests, is translated to its own result.
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_dal.GetDriverVersion(version), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(std::vector<int>(version, version + 4), (std::vector<int>{-1, -1, -1, -1}));

    EXPECT_EQ(ReadBb2DriverVersion(0, version), KVAPI_OK);
    EXPECT_EQ(version[3], 118);
    EXPECT_EQ(ReadBb2DriverVersion(9, version), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(version[0], -1);
}

TEST_F(KvBb2DalTest, CloneWorksOnItsOwnHandle)
{
    std::unique_ptr<IKvDal> clone;
    ASSERT_EQ(m_dal.Clone(clone, true), KVAPI_OK);
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(clone->GetDriver(), m_dal.GetDriver());
    // Closing the source before using the clone shows that the clone does not depend on the
    // source's driver handle; with a shared one the calls below would fail.
    m_dal.Close();
    int version[4];
    EXPECT_EQ(clone->GetDriverVersion(version), KVAPI_OK);
    std::string name;
    EXPECT_EQ(clone->GetNodeName(name), KVAPI_OK);
    EXPECT_EQ(name, "/dev/KvBb20");

    std::unique_ptr<IKvDal> none;
    EXPECT_EQ(m_dal.Clone(none, true), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(none, nullptr);
}

TEST_F(KvBb2DalTest, DeviceInformation)
{
    KvBb2DeviceInfo info;
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_Category, 1);
    // 2178000001 lies above the int32 maximum of 2147483647, so a serial number cut to a signed
    // 32-bit value would come out negative.
    EXPECT_EQ(info.m_Serial, 2178000001);
    EXPECT_EQ(info.m_TypeNumber, 2178);
    EXPECT_EQ(info.m_SubType, 0);
    EXPECT_EQ(info.m_Revision, 3);
    EXPECT_EQ(info.m_Name, "");
    EXPECT_EQ(info.m_FirmwareVariant, 0);
    EXPECT_EQ(info.m_FirmwareVersion, 4);
    EXPECT_EQ(info.m_IdA, 0x2178);
    EXPECT_EQ(info.m_IdB, 0x1DA0);
    EXPECT_EQ(info.m_UsbAddress, 7);
    EXPECT_EQ(info.m_UsbInfoCode, 2);
}

TEST_F(KvBb2DalTest, DeviceInformationEdges)
{
    SimBb2DeviceConfig config;
    config.m_typeNumber = -2;  // 16-bit numbers are sign-extended
    config.m_usbInfoCode = 9;
    config.m_nameFlag = true;
    config.m_name = "AB";  // the name overlays the firmware words
    m_node.SetConfig(config);
    KvBb2DeviceInfo info;
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_TypeNumber, -2);
    EXPECT_EQ(info.m_UsbInfoCode, -1);
    EXPECT_EQ(info.m_Name, "AB");
    // The shift binds before the or, giving 0x42 << 8 | 0x41 = 0x4241. The two letters fill the
    // first firmware word and the second holds zero bytes, so the version below is 0.
    EXPECT_EQ(info.m_FirmwareVariant, 'A' | 'B' << 8);
    EXPECT_EQ(info.m_FirmwareVersion, 0);

    // Not on USB: refused after the fields up to the firmware version.
    config = SimBb2DeviceConfig{};
    config.m_category = 0;
    m_node.SetConfig(config);
    KvBb2DeviceInfo other;
    // On this failure the record is left partly filled: the serial number and firmware version are
    // real, while the USB fields keep their initial 0. Callers must go by the result, not by the
    // fields.
    EXPECT_EQ(m_dal.GetDevice()->GetDeviceInfo(other), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(other.m_Category, -1);
    EXPECT_EQ(other.m_Serial, 2178000001);
    EXPECT_EQ(other.m_FirmwareVersion, 4);
    EXPECT_EQ(other.m_IdA, 0);
    EXPECT_EQ(other.m_UsbAddress, 0);
}

TEST_F(KvBb2DalTest, TemperatureInformation)
{
    KvBb2TemperatureInfo info;
    ASSERT_EQ(m_dal.GetDevice()->GetTemperatureInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_ValueA, 70);
    EXPECT_EQ(info.m_ValueB, 80);
    EXPECT_EQ(info.m_ValueC, 90);
    EXPECT_TRUE(info.m_Flag);
    EXPECT_EQ(info.m_Current, 41);
    EXPECT_EQ(info.m_State, 1);
    EXPECT_EQ(info.m_Name, "FPGA");

    SimBb2DeviceConfig config;
    config.m_temperatureState = 4;
    config.m_temperature = -12;
    config.m_sensorName = std::string(70, 'S');  // no terminator inside its 64 bytes
    m_node.SetConfig(config);
    ASSERT_EQ(m_dal.GetDevice()->GetTemperatureInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_State, -1);
    EXPECT_EQ(info.m_Current, -12);
    // The 70 letters are cut to the 64 the field holds. The decoder has to stop at the field's
    // end, since a search for a zero byte would run on into whatever follows.
    EXPECT_EQ(info.m_Name, std::string(64, 'S'));
}

TEST_F(KvBb2DalTest, DeviceListEntries)
{
    m_node.AddListEntry({2178, 0, 0, 1, 200, -5, 0});
    m_node.AddListEntry({2178, 1, -1, 0, 0, 0, 0}, {1, 2, 3});
    // One entry is already there, so two listed devices make three, with the new ones at 1 and 2.
    // A caller that reuses a list has to clear it first.
    std::vector<KvBb2DeviceListEntry> list(1);  // appended to
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceList(list), KVAPI_OK);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].m_TypeNumber, 2178);
    EXPECT_EQ(list[1].m_Word3, 1);
    EXPECT_EQ(list[1].m_Word4, 200);
    EXPECT_EQ(list[1].m_Word5, -5);
    EXPECT_EQ(list[2].m_SubType, 1);
    EXPECT_EQ(list[2].m_SubDevice, -1);
    EXPECT_EQ(list[2].m_BlockSize, 3);
}

TEST_F(KvBb2DalTest, DeviceListCountsAreCheckedAgainstTheReply)
{
    std::vector<KvBb2DeviceListEntry> list;
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceList(list), KVAPI_OK);  // an empty list
    EXPECT_TRUE(list.empty());

    m_node.AddListEntry({2178, 0, 0, 0, 0, 0, 0});
    // A count beyond what the reply holds reads what is there.
    MutateNext(SimBb2Device::DriverCode, [](uint8_t*, size_t) {});
    // The list takes two requests, one for its size and one for its entries. The mutation above
    // uses up the size reply unchanged, so this one sets the 16-bit count in the entries reply to
    // 500 while one entry is present.
    MutateNext(SimBb2Device::DriverCode, [](uint8_t* r, size_t) { SetBytes(r, 500, 2); });
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceList(list), KVAPI_OK);
    EXPECT_EQ(list.size(), 1u);

    // A count of 0 or below appends nothing.
    list.clear();
    MutateNext(SimBb2Device::DriverCode, [](uint8_t*, size_t) {});
    // 0xFFFF is -1 when read as a signed 16-bit count; read as unsigned, it would claim 65535
    // entries and the one in the reply would be appended.
    MutateNext(SimBb2Device::DriverCode, [](uint8_t* r, size_t) { SetBytes(r, 0xFFFF, 2); });
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceList(list), KVAPI_OK);
    EXPECT_TRUE(list.empty());

    // A negative list size is the driver's fault, not an allocation.
    MutateNext(SimBb2Device::DriverCode, [](uint8_t* r, size_t) { SetBytes(r, uint32_t(-20), 4); });
    EXPECT_EQ(m_dal.GetDevice()->GetDeviceList(list), KVAPI_E_DEV_DRIVER);
    EXPECT_TRUE(list.empty());
}

TEST_F(KvBb2DalTest, DescriptionItemsAndSubDeviceBlocks)
{
    m_node.SetItem(30, {5, 6, 7});
    // The old 9 must be gone after a successful read. The same value is put back further down to
    // show that failed reads leave the caller's vector alone.
    std::vector<uint8_t> item{9};
    ASSERT_EQ(m_dal.GetDevice()->ReadItem(30, item), KVAPI_OK);
    EXPECT_EQ(item, (std::vector<uint8_t>{5, 6, 7}));
    ASSERT_EQ(m_dal.GetDevice()->ReadItem(31, item), KVAPI_OK);  // absent reads as empty
    EXPECT_TRUE(item.empty());

    item = {9};
    MutateNext(SimBb2Device::DeviceCode, [](uint8_t* r, size_t) { SetBytes(r, uint32_t(-1), 4); });
    EXPECT_EQ(m_dal.GetDevice()->ReadItem(30, item), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(item, std::vector<uint8_t>{9});
    m_host.FailNextIoctlStatus(KvWire::DRV_E_NOT_FOUND);
    EXPECT_EQ(m_dal.GetDevice()->ReadItem(30, item), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(item, std::vector<uint8_t>{9});

    m_node.AddListEntry({2178, 2, 1, 0, 0, 0, 0}, {0xA, 0xB, 0xC, 0xD, 0xE});
    std::vector<KvBb2DeviceListEntry> list;
    ASSERT_EQ(m_dal.GetDevice()->GetDeviceList(list), KVAPI_OK);
    ASSERT_EQ(list.size(), 1u);
    std::vector<uint8_t> block;
    ASSERT_EQ(m_dal.GetDevice()->ReadSubDeviceBlock(list[0], block), KVAPI_OK);
    EXPECT_EQ(block, (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 0xE}));
    list[0].m_BlockSize = -1;
    EXPECT_EQ(m_dal.GetDevice()->ReadSubDeviceBlock(list[0], block), KVAPI_E_DEV_DRIVER);
}

TEST_F(KvBb2DalTest, ExclusiveAccessIsPerBlockAndHolder)
{
    KvBb2Dal other;
    ASSERT_EQ(other.OpenByIndex(0, true), KVAPI_OK);
    ASSERT_EQ(m_dal.GetDevice()->ExclusiveAccess(2, 5), KVAPI_OK);
    EXPECT_EQ(other.GetDevice()->ExclusiveAccess(2, 5), KVAPI_E_ALREADY_EXCL_ACCESS);
    // Block 5 is still held by the first layer, yet a claim on -1 goes through, because claims are
    // kept per second argument.
    EXPECT_EQ(other.GetDevice()->ExclusiveAccess(0, -1), KVAPI_OK);
    ASSERT_EQ(m_dal.GetDevice()->ReleaseExclusiveAccess(5), KVAPI_OK);
    EXPECT_EQ(other.GetDevice()->ExclusiveAccess(2, 5), KVAPI_OK);
    // A closed handle gives its claims back.
    other.Close();
    EXPECT_EQ(m_node.ExclusiveHolder(5), nullptr);
    EXPECT_EQ(m_dal.GetDevice()->ExclusiveAccess(0, 5), KVAPI_OK);
}

TEST_F(KvBb2DalTest, LedsEventsAndCommands)
{
    ASSERT_EQ(m_dal.GetDevice()->SetLeds({KvBb2LedEntry{{100, 100, 0, 0, 100}}}), KVAPI_OK);
    ASSERT_EQ(m_node.Leds().size(), 1u);
    EXPECT_EQ(m_node.Leds()[0], (std::array<uint8_t, 5>{100, 100, 0, 0, 100}));
    ASSERT_EQ(m_dal.GetDevice()->SetLeds({}), KVAPI_OK);
    EXPECT_TRUE(m_node.Leds().empty());

    ASSERT_EQ(m_dal.GetDevice()->SendCommand11(3), KVAPI_OK);
    EXPECT_EQ(m_node.LastCommand11(), 3);
    ASSERT_EQ(m_dal.GetEvent()->Enable(), KVAPI_OK);
    EXPECT_TRUE(m_node.EventsEnabled());
    ASSERT_EQ(m_dal.GetEvent()->Disable(), KVAPI_OK);
    EXPECT_FALSE(m_node.EventsEnabled());
    EXPECT_EQ(m_dal.GetIoConfig()->SetIoConfig({}), KVAPI_E_NOT_IMPLEMENTED);
    std::vector<IoConfigRecord> records;
    EXPECT_EQ(m_dal.GetIoConfig()->GetIoConfig(records), KVAPI_E_NOT_IMPLEMENTED);
}

TEST_F(KvBb2DalTest, EventWaitRequestAndItsDecoding)
{
    std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
    ASSERT_EQ(m_dal.GetEvent()->PrepareWait(*request), KVAPI_OK);
    EXPECT_EQ(request->m_code, SimBb2Device::DeviceCode);
    uint32_t size = 0;
    const auto* in = static_cast<const uint8_t*>(request->GetInputBuffer(&size));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 3), (std::vector<uint8_t>{0x09, 0x02, 0x00}));
    ASSERT_NE(request->GetOutputBuffer(&size), nullptr);
    EXPECT_EQ(size, 9u);
    // The Linux layer waits only for its three known requests.
    EXPECT_EQ(m_dal.StartAsyncIoCtl(request.get()), KVAPI_E_NOT_SUPPORTED);

    // Status 0 gives class 4 even when the event is unknown: events 1 and 2 are accepted, while 0
    // and 3 give event 0 with an error. The status of 1 in the last row leaves both class and
    // event at 0.
    const struct { uint8_t status; int32_t event; KVAPI_RESULT result; int cls, ev; } cases[] = {
        {0, 1, KVAPI_OK, 4, 1},
        {0, 2, KVAPI_OK, 4, 2},
        {0, 3, KVAPI_E_DEV_DRIVER, 4, 0},
        {0, 0, KVAPI_E_DEV_DRIVER, 4, 0},
        {1, 2, KVAPI_E_DEV_DRIVER, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // The test plays the driver and writes the reply straight into the request's buffer: the
        // status byte first, then the event as four bytes at offset 1.
        auto* reply = static_cast<uint8_t*>(request->GetOutputBuffer(nullptr));
        reply[0] = c.status;
        SetBytes(reply + 1, uint32_t(c.event), 4);
        int cls = 9, event = 9, value = 9;
        EXPECT_EQ(m_dal.GetEvent()->ParseEvent(*request, &cls, &event, &value), c.result);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(event, c.ev);
        EXPECT_EQ(value, 0);
    }
    // Status and event need 1 + 4 = 5 bytes, so a 4-byte reply has to be refused before the event
    // is read.
    request->ResizeOutput(4);
    int cls, event, value;
    EXPECT_EQ(m_dal.GetEvent()->ParseEvent(*request, &cls, &event, &value), KVAPI_E_DEV_DRIVER);
}

TEST_F(KvBb2DalTest, RegisterBatchResultsInOrder)
{
    m_node.SetRegister(0x100, 0xCAFEF00D);
    m_node.SetRegister(0x108, 0x12345678);
    m_node.SetRegister(0x10C, 0xFFFFFFFF);
    std::vector<KvBb2BrpResult> results(2);  // emptied first
    ASSERT_EQ(m_dal.GetBrp()->Execute({KvBb2BrpOp::Read(0x100), KvBb2BrpOp::Write(0x104, 0x55),
                                       KvBb2BrpOp::MaskedRead(0x108, 0x0000FF00),
                                       KvBb2BrpOp::MaskedWrite(0x10C, 0x0F, 0x3)},
                                      results),
              KVAPI_OK);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].m_Kind, BRP_READ);
    EXPECT_EQ(results[0].m_Value, 0xCAFEF00Du);
    EXPECT_EQ(results[1].m_Kind, BRP_WRITE);
    EXPECT_EQ(results[1].m_Value, 0u);
    EXPECT_EQ(results[2].m_Kind, BRP_MASKED_READ);
    // 0x12345678 & 0x0000FF00 = 0x5600: the selected bits stay in place and are not shifted down.
    EXPECT_EQ(results[2].m_MaskedValue, 0x5600u);
    EXPECT_EQ(results[3].m_Kind, BRP_MASKED_WRITE);
    EXPECT_EQ(m_node.Register(0x104), 0x55u);
    // The first number of the operation is the mask and the second the value: the low four bits
    // are cleared and set to 3, so 0xFFFFFFFF becomes 0xFFFFFFF3.
    EXPECT_EQ(m_node.Register(0x10C), 0xFFFFFFF3u);
    // One request for the whole batch.
    EXPECT_EQ(m_host.Requests().size(), 1u);
}

TEST_F(KvBb2DalTest, BusTransfersReportTheDriverStatus)
{
    m_node.SetBusDevice(0x50, {{0x11, 0x22, 0x33}, {}, 0});
    m_node.SetBusDevice(0x51, {{}, {}, 4});
    m_node.SetBusDevice(0x52, {{}, {}, 5});
    std::vector<KvBb2BrpResult> results;
    // Execute returns OK although some transfers in the batch fail. Its result covers the batch,
    // and the outcome of a transfer has to be read from its own m_Status.
    ASSERT_EQ(m_dal.GetBrp()->Execute({KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE_READ, 2, {0x07}),
                                       KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE, 0, {0x08, 0x09}),
                                       KvBb2BrpOp::BusTransfer(0x51, BUS_WRITE_STATUS, 0, {0x01}),
                                       KvBb2BrpOp::BusTransfer(0x52, BUS_READ, 1, {}),
                                       KvBb2BrpOp::BusTransfer(0x60, BUS_READ, 1, {})},
                                      results),
              KVAPI_OK);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].m_Status, 1);  // the driver's 0 is success
    EXPECT_EQ(results[0].m_Data, (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(results[1].m_Status, 0);  // no status in this mode
    EXPECT_TRUE(results[1].m_Data.empty());
    // Driver statuses 0 to 4 are reported one higher, so 4 becomes 5. That leaves 0 to mean that
    // no status is known, which covers both the mode without one and the driver's 5.
    EXPECT_EQ(results[2].m_Status, 5);
    EXPECT_EQ(results[3].m_Status, 0);  // beyond 4: unknown
    EXPECT_EQ(results[3].m_Data.size(), 1u);
    EXPECT_EQ(results[4].m_Status, 2);  // nobody at 0x60
    const SimBb2BusDevice written = m_node.BusDevice(0x50);
    EXPECT_EQ(written.m_writes, (std::vector<Bytes>{{0x07}, {0x08, 0x09}}));
}

TEST_F(KvBb2DalTest, StreamRingFilledByTheDriver)
{
    // Static storage keeps the memory valid if a fatal assertion leaves the body before
    // ReleaseBuffer; a local array would be gone with the mapping still in place.
    alignas(4096) static uint8_t ring[8192];
    KvBb2Dal_Stream& stream = *m_dal.GetStream();
    ASSERT_EQ(stream.MapBuffer(2, ring, sizeof ring), KVAPI_OK);
    ASSERT_EQ(stream.SetReadOffset(2, 0), KVAPI_OK);
    ASSERT_EQ(stream.Start(2, 5000000), KVAPI_OK);
    EXPECT_EQ(m_node.Stream(2).m_rate, 5000000);
    m_node.SetStreamStatusWord(2, 0x21);
    // Plays the device: five bytes go into the mapped ring from offset 0, so the write offset
    // becomes 5. This needs a started stream, as the refused write after Stop shows.
    ASSERT_TRUE(m_node.StreamWrite(2, {1, 2, 3, 4, 5}));

    int write = -1, status = -1;
    ASSERT_EQ(stream.GetStatus(2, &write, &status), KVAPI_OK);
    EXPECT_EQ(write, 5);
    EXPECT_EQ(status, 0x21);
    EXPECT_EQ(std::vector<uint8_t>(ring, ring + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(stream.SetReadOffset(2, 5), KVAPI_OK);
    EXPECT_EQ(m_node.Stream(2).m_readOffset, 5);

    ASSERT_EQ(stream.Stop(2), KVAPI_OK);
    EXPECT_FALSE(m_node.StreamWrite(2, {6}));
    ASSERT_EQ(stream.ReleaseBuffer(2), KVAPI_OK);

    write = -1;
    m_host.FailNextIoctlStatus(KvWire::DRV_E_NOT_FOUND);
    EXPECT_EQ(stream.GetStatus(2, &write, &status), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(write, -1);  // outputs only on success
    EXPECT_EQ(stream.GetStatus(7, &write, &status), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(stream.MapBuffer(2, nullptr, 4096), KVAPI_E_INVALID_ARG);
}

TEST_F(KvBb2DalTest, VpdItemsAndRawArea)
{
    KvBb2Dal_Vpd& vpd = *m_dal.GetVpd();
    ASSERT_EQ(vpd.Write(1, "SN", {'4', '2'}), KVAPI_OK);
    Bytes stored;
    // Written with 1, the item is found with 2 and deleted with 3, but reading with 4 fails: calls
    // that reach the same item need not pass the same first argument.
    ASSERT_TRUE(m_node.GetVpdItem(2, "SN", &stored));
    EXPECT_EQ(stored, (Bytes{'4', '2'}));

    std::vector<uint8_t> data;
    ASSERT_EQ(vpd.Read(2, "SN", data, 16), KVAPI_OK);
    EXPECT_EQ(data, (std::vector<uint8_t>{'4', '2'}));
    data = {7};
    m_host.ClearRequests();
    ASSERT_EQ(vpd.Read(2, "SN", data, -1), KVAPI_OK);  // the result alone
    EXPECT_EQ(data, std::vector<uint8_t>{7});
    // The driver writes the reply its request announces over the request: it gets the
    // room for it even though the reply is not wanted.
    ASSERT_EQ(m_host.Requests().size(), 1u);
    EXPECT_EQ(m_host.Requests()[0].m_in.back(), 0xFF);
    // The request announces 0xFF, so the reply may take 1 length byte plus 255 data bytes, 256 in
    // total. A smaller buffer would let the driver write past its end.
    EXPECT_EQ(m_host.Requests()[0].m_reply.size(), 256u);
    EXPECT_EQ(vpd.Read(4, "SN", data, 16), KVAPI_E_NOT_FOUND);

    // A reply that claims more than the room asked for is not believed.
    MutateNext(SimBb2Device::VpdCode, [](uint8_t* r, size_t) { r[0] = 5; });
    EXPECT_EQ(vpd.Read(2, "SN", data, 4), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(data, std::vector<uint8_t>{7});

    ASSERT_EQ(vpd.Delete(3, "SN"), KVAPI_OK);
    EXPECT_FALSE(m_node.GetVpdItem(2, "SN", &stored));
    EXPECT_EQ(vpd.Delete(3, "SN"), KVAPI_E_NOT_FOUND);

    ASSERT_EQ(vpd.WriteRaw({1, 2, 3}, 10), KVAPI_OK);
    ASSERT_EQ(vpd.ReadRaw(data, 9, 5), KVAPI_OK);
    // Offsets 9 to 13 are read and 10 to 12 were written; the unwritten bytes on both sides read
    // as 0xFF.
    EXPECT_EQ(data, (std::vector<uint8_t>{0xFF, 1, 2, 3, 0xFF}));
    EXPECT_EQ(vpd.ReadRaw(data, 510, 5), KVAPI_E_INVALID_ARG);
}
