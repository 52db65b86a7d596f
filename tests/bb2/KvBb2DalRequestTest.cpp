// The exact bytes each access-layer operation hands to the driver, and the reply room it
// gives, captured below the layer.
#include <gtest/gtest.h>

#include <functional>

#include "Bb2/KvBb2Dal.h"
#include "Xp/Wire/Bb2Requests.h"
#include "support/RecordingDriver.h"

using namespace Kvapi;

namespace {

// The expected requests below use these names, while the assertion after them pins the numbers; a
// changed code then fails at compile time instead of changing both sides of a comparison.
constexpr uint32_t kDevice = KvWire::Bb2DeviceArea;
constexpr uint32_t kDriver = KvWire::Bb2DriverArea;
constexpr uint32_t kBrp = KvWire::Bb2BrpArea;
constexpr uint32_t kStream = KvWire::Bb2StreamArea;
constexpr uint32_t kVpd = KvWire::Bb2VpdArea;
// The driver's codes, written out: a slip in the definition shows here.
static_assert(kDevice == 0xC004DD61 && kDriver == 0xC004DD62 && kBrp == 0xC004DD64 &&
              kStream == 0xC004DD65 && kVpd == 0xC004DD66);

struct Areas
{
    // All five areas write to the same recorder, so requests are kept in the order they were sent,
    // whichever area sent them.
    explicit Areas(RecordingDriver& d) : device(d), brp(d), event(d), stream(d), vpd(d)
    {
        // A batch is refused until limits are set. The largest values keep them out of the way
        // here, and the cases about limits set their own.
        brp.SetLimits(INT32_MAX, INT32_MAX);
    }
    KvBb2Dal_Device device;
    KvBb2Dal_Brp brp;
    KvBb2Dal_Event event;
    KvBb2Dal_Stream stream;
    KvBb2Dal_Vpd vpd;
};

// Static, so the address put in the expected message is the one the call passes later; aligned to
// its own size of 4096.
alignas(4096) uint8_t g_ring[4096];

struct Case
{
    const char* name;
    std::function<KVAPI_RESULT(Areas&)> call;
    // The messages in sending order, each with its area code, exact bytes and the reply room
    // offered.
    std::vector<RecordedRequest> want;
    // Answers handed out one per request. Only operations that first ask for a size need one here.
    std::deque<std::vector<uint8_t>> replies = {};
};

std::vector<Case> Cases()
{
    const int64_t key = KvBb2Dal_Device::RequesterKey;
    const int64_t ring = int64_t(reinterpret_cast<uintptr_t>(g_ring));
    return {
        {"device list",
         [](Areas& a) {
             // Two steps: command 0x01 asks for the size with room for 4 bytes, and the answer of
             // 20 becomes both the argument and the reply room of command 0x02.
             std::vector<KvBb2DeviceListEntry> list;
             return a.device.GetDeviceList(list);
         },
         {{kDriver, Le().U8(0x01), 4}, {kDriver, Le().U8(0x02).I32(20), 20}},
         {Le().I32(20)}},
        {"sub-device block",
         [](Areas& a) {
             std::vector<uint8_t> block;
             // The fifth and sixth numbers, 4 and 5, are not sent. The last one, 6, goes out as 64
             // bits and also sets the reply room.
             return a.device.ReadSubDeviceBlock({2178, 1, 2, -3, 4, 5, 6}, block);
         },
         {{kDriver, Le().U8(0x03).I16(2178).U8(1).U8(2).I16(-3).I64(6), 6}}},
        {"release exclusive access",
         [](Areas& a) { return a.device.ReleaseExclusiveAccess(7); },
         {{kDevice, Le().U8(0x00).I32(7), 0}}},
        {"device information",
         [](Areas& a) {
             KvBb2DeviceInfo info;
             // The lambda supplies the result itself, so this case checks only the request.
             a.device.GetDeviceInfo(info);
             return KVAPI_OK;
         },
         {{kDevice, Le().U8(0x02), 57}}},
        {"description item",
         [](Areas& a) {
             std::vector<uint8_t> item;
             // Size first, then data, as for the device list, but both messages also name item 30.
             // The 3 from the answer is the length asked for and the reply room.
             return a.device.ReadItem(30, item);
         },
         {{kDevice, Le().U8(0x04).I32(30), 4}, {kDevice, Le().U8(0x03).I32(30).I32(3), 3}},
         {Le().I32(3)}},
        {"temperature",
         [](Areas& a) {
             KvBb2TemperatureInfo info;
             return a.device.GetTemperatureInfo(info);
         },
         {{kDevice, Le().U8(0x05), 86}}},
        {"exclusive access",
         [](Areas& a) { return a.device.ExclusiveAccess(2, 9); },
         {{kDevice, Le().U8(0x06).U8(2).I32(9).I64(key), 0}}},
        {"two LED entries",
         [](Areas& a) {
             // The count follows the command and a zero byte, then come five bytes per entry
             // without padding. An empty list still sends its count of 0.
             return a.device.SetLeds({KvBb2LedEntry{{100, 0, 100, 0, 100}}, KvBb2LedEntry{{1, 2, 3, 4, 5}}});
         },
         {{kDevice, Le().U8(0x08).U8(0).U8(2).U8(100).U8(0).U8(100).U8(0).U8(100).U8(1).U8(2).U8(3).U8(4).U8(5), 0}}},
        {"no LED entry",
         [](Areas& a) { return a.device.SetLeds({}); },
         {{kDevice, Le().U8(0x08).U8(0).U8(0), 0}}},
        {"firmware-variant command",
         [](Areas& a) { return a.device.SendCommand11(5); },
         {{kDevice, Le().U8(0x0B).I32(5), 0}}},
        {"events on",
         [](Areas& a) { return a.event.Enable(); },
         {{kDevice, Le().U8(0x09).U8(0).U8(0), 0}}},
        {"events off",
         [](Areas& a) { return a.event.Disable(); },
         {{kDevice, Le().U8(0x09).U8(1).U8(0), 0}}},
        {"register batch: read, write, masked read",
         [](Areas& a) {
             std::vector<KvBb2BrpResult> r;
             // A count, then each operation led by its kind byte. Only the two reads take reply
             // room, 4 bytes each, which makes 8.
             return a.brp.Execute({KvBb2BrpOp::Read(0x100), KvBb2BrpOp::Write(0x104, 0x55),
                                   KvBb2BrpOp::MaskedRead(0x108, 0xF0, 3)},
                                  r);
         },
         {{kBrp, Le().I32(3).U8(0x02).I32(0x100).U8(0x04).I32(0x104).I32(0x55).U8(0x01).I32(0x108).I32(0xF0).U8(3), 8}}},
        {"register batch: masked write only",
         [](Areas& a) { return a.brp.ExecuteDiscard({KvBb2BrpOp::MaskedWrite(0x10, 0x0F, 6, 1)}); },
         {{kBrp, Le().I32(1).U8(0x03).I32(0x10).I32(0x0F).I32(6).U8(1), 0}}},
        {"bus transfers of every mode",
         [](Areas& a) {
             // Lengths on the wire are in bits, and a transfer that reads or asks for status gets
             // one byte more than its data. Reading 2 bytes gives 3 * 8 = 24, status alone 8, a
             // plain write 0, and write-then-read of 1 byte 16. The reply room is the sum in
             // bytes: 3 + 1 + 0 + 2.
             return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_READ, 2, {}),
                                          KvBb2BrpOp::BusTransfer(0x51, BUS_WRITE_STATUS, 0, {0xAA}),
                                          KvBb2BrpOp::BusTransfer(0x52, BUS_WRITE, 0, {0xBB, 0xCC}),
                                          KvBb2BrpOp::BusTransfer(0x53, BUS_WRITE_READ, 1, {0xDD})});
         },
         {{kBrp,
           Le().I32(4)
               .U8(0x00).I32(0x50).I32(24).U8(0).I32(0)
               .U8(0x00).I32(0x51).I32(8).U8(1).I32(8).U8(0xAA)
               .U8(0x00).I32(0x52).I32(0).U8(1).I32(16).U8(0xBB).U8(0xCC)
               .U8(0x00).I32(0x53).I32(16).U8(2).I32(8).U8(0xDD),
           3 + 1 + 0 + 2}}},
        {"stream status",
         [](Areas& a) {
             int w, s;
             return a.stream.GetStatus(3, &w, &s);
         },
         {{kStream, Le().U8(0x00).I32(3), 12}}},
        {"stream read offset",
         [](Areas& a) { return a.stream.SetReadOffset(3, 100); },
         {{kStream, Le().U8(0x01).I32(3).I32(100), 0}}},
        {"stream release ends after the stream",
         [](Areas& a) { return a.stream.ReleaseBuffer(3); },
         {{kStream, Le().U8(0x01).I32(3), 0}}},
        {"stream start",
         [](Areas& a) { return a.stream.Start(3, 0x123456789A); },
         {{kStream, Le().U8(0x02).I32(3).I64(0x123456789A), 0}}},
        {"stream stop",
         [](Areas& a) { return a.stream.Stop(3); },
         {{kStream, Le().U8(0x03).I32(3), 0}}},
        {"stream ring",
         [](Areas& a) { return a.stream.MapBuffer(3, g_ring, sizeof g_ring); },
         {{kStream, Le().U8(0x07).I32(3).I32(4096).I64(ring), 4096}}},
        {"VPD delete",
         [](Areas& a) { return a.vpd.Delete(1, "SN"); },
         {{kVpd, Le().U8(0x00).U8(2).U8(2).Str("SN"), 0}}},
        {"VPD read",
         [](Areas& a) {
             std::vector<uint8_t> d;
             // The keyword goes out behind its length byte, and the reply room is one byte more
             // than the 16 asked for.
             return a.vpd.Read(4, "SN", d, 16);
         },
         {{kVpd, Le().U8(0x01).U8(4).U8(2).Str("SN").U8(16), 17}}},
        {"VPD write",
         [](Areas& a) { return a.vpd.Write(5, "PN", {1, 2, 3}); },
         {{kVpd, Le().U8(0x03).U8(6).U8(2).Str("PN").U8(3).U8(1).U8(2).U8(3), 0}}},
        {"VPD raw read",
         [](Areas& a) {
             std::vector<uint8_t> d;
             // Offset first, then length. Unlike the keyword read, the reply room is exactly the
             // length.
             return a.vpd.ReadRaw(d, 16, 8);
         },
         {{kVpd, Le().U8(0x02).I32(16).I32(8), 8}}},
        {"VPD raw read of nothing",
         [](Areas& a) {
             std::vector<uint8_t> d;
             // A length of 0 is still sent, with no reply room; only a negative one is refused
             // before the driver.
             return a.vpd.ReadRaw(d, 16, 0);
         },
         {{kVpd, Le().U8(0x02).I32(16).I32(0), 0}}},
        {"VPD raw write",
         [](Areas& a) { return a.vpd.WriteRaw({9, 8}, 32); },
         {{kVpd, Le().U8(0x04).I32(32).I32(2).U8(9).U8(8), 0}}},
    };
}

} // namespace

TEST(KvBb2DalRequestTest, EveryOperationSendsItsExactMessage)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        RecordingDriver driver;
        // The answers must be in place before the call, which uses them while it builds its later
        // requests.
        driver.m_replies = c.replies;
        Areas areas(driver);
        EXPECT_EQ(c.call(areas), KVAPI_OK);
        // Stops this test on a wrong count, since the loop indexes both lists together.
        ASSERT_EQ(driver.m_requests.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(driver.m_requests[i].m_code, c.want[i].m_code) << i;
            EXPECT_EQ(driver.m_requests[i].m_in, c.want[i].m_in) << i;
            EXPECT_EQ(driver.m_requests[i].m_replyRoom, c.want[i].m_replyRoom) << i;
        }
    }
}

TEST(KvBb2DalRequestTest, VpdSectionByteFromTheSectionFlags)
{
    // Flags 1 and 2, alone or together, give 2, and flag 4 gives 4; the parts add up, so 5 = 4 + 1
    // becomes 4 + 2 = 6. Flag 8 adds nothing.
    const struct { int flags; uint8_t byte; } cases[] = {
        {0, 0}, {1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 6}, {6, 6}, {7, 6}, {8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        RecordingDriver driver;
        KvBb2Dal_Vpd vpd(driver);
        std::vector<uint8_t> data;
        ASSERT_EQ(vpd.Read(c.flags, "K", data, 4), KVAPI_OK);
        ASSERT_EQ(driver.m_requests.size(), 1u);
        // Byte 0 is the command, so the section is byte 1.
        EXPECT_EQ(driver.m_requests[0].m_in[1], c.byte);
    }
}

TEST(KvBb2DalRequestTest, RefusedOperationsSendNothing)
{
    // Keyword and data lengths travel in one byte, so 256 is the first length that does not fit.
    const std::string longKeyword(256, 'K');
    const std::vector<uint8_t> longData(256, 1);
    const struct { const char* name; std::function<KVAPI_RESULT(Areas&)> call; KVAPI_RESULT want; } cases[] = {
        {"17 LED entries", [](Areas& a) { return a.device.SetLeds(std::vector<KvBb2LedEntry>(17)); },
         KVAPI_E_INVALID_ARG},
        {"VPD keyword of 256 bytes", [&](Areas& a) { return a.vpd.Delete(1, longKeyword); }, KVAPI_E_INVALID_ARG},
        {"VPD read keyword of 256 bytes",
         [&](Areas& a) {
             std::vector<uint8_t> d;
             return a.vpd.Read(1, longKeyword, d, 4);
         },
         KVAPI_E_INVALID_ARG},
        {"VPD read of more than 255 bytes",
         [](Areas& a) {
             std::vector<uint8_t> d;
             return a.vpd.Read(1, "SN", d, 256);
         },
         KVAPI_E_INVALID_ARG},
        {"VPD write keyword of 256 bytes", [&](Areas& a) { return a.vpd.Write(1, longKeyword, {1}); },
         KVAPI_E_INVALID_ARG},
        {"VPD write data of 256 bytes", [&](Areas& a) { return a.vpd.Write(1, "SN", longData); },
         KVAPI_E_INVALID_ARG},
        {"VPD raw read of a negative length",
         [](Areas& a) {
             std::vector<uint8_t> d;
             return a.vpd.ReadRaw(d, 0, -1);
         },
         KVAPI_E_INVALID_ARG},
        {"unknown operation kind",
         [](Areas& a) {
             KvBb2BrpOp op;
             op.m_Kind = 6;
             // A valid read comes first, to show that one bad operation stops the whole batch and
             // the read is not sent alone.
             return a.brp.ExecuteDiscard({KvBb2BrpOp::Read(0), op});
         },
         KVAPI_E_NOT_IMPLEMENTED},
        {"bus write with status and a read length",
         [](Areas& a) { return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE_STATUS, 4, {1})}); },
         KVAPI_E_INVALID},
        {"bus write without status and a read length",
         [](Areas& a) { return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE, 1, {1})}); },
         KVAPI_E_INVALID},
        {"bus mode 5", [](Areas& a) { return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, 5, 0, {})}); },
         KVAPI_E_INVALID},
        {"bus read of a negative length",
         [](Areas& a) { return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_READ, -2, {})}); },
         KVAPI_E_INVALID},
        {"bus write of 6 bytes over a request limit of 13",
         [](Areas& a) {
             // Five bytes weigh exactly 13 and pass in LimitsAllowOperationsAtTheirEdge; the sixth
             // goes over. The reply limit plays no part, as a plain write has no reply.
             a.brp.SetLimits(4, 13);
             return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE, 0, {1, 2, 3, 4, 5, 6})});
         },
         KVAPI_E_BUF_TOO_SMALL},
        {"bus read of 4 bytes over a reply limit of 4",
         [](Areas& a) {
             // The extra reply byte counts too: 4 + 1 = 5 is over the limit of 4.
             a.brp.SetLimits(4, 13);
             return a.brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_READ, 4, {})});
         },
         KVAPI_E_BUF_TOO_SMALL},
        {"masked write over a request limit of 12",
         [](Areas& a) {
             // The request limit also holds for register operations, not just for bus transfers.
             a.brp.SetLimits(4, 12);
             return a.brp.ExecuteDiscard({KvBb2BrpOp::MaskedWrite(0, 1, 1)});
         },
         KVAPI_E_BUF_TOO_SMALL},
        {"batch before the limits are set",
         [](Areas& a) {
             a.brp.SetLimits(-1, -1);
             return a.brp.ExecuteDiscard({KvBb2BrpOp::Read(0)});
         },
         KVAPI_E_NOT_INITIALIZED},
        {"batch with a reply limit of 0",
         [](Areas& a) {
             // A reply limit of 0 counts as not set, even beside a usable request limit, so the
             // error differs from that of an operation that is too large.
             a.brp.SetLimits(0, 100);
             return a.brp.ExecuteDiscard({KvBb2BrpOp::Read(0)});
         },
         KVAPI_E_NOT_INITIALIZED},
        {"empty batch", [](Areas& a) { return a.brp.ExecuteDiscard({}); }, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDriver driver;
        Areas areas(driver);
        EXPECT_EQ(c.call(areas), c.want);
        // Checked for the empty batch as well, which succeeds without a request.
        EXPECT_TRUE(driver.m_requests.empty());
    }
}

TEST(KvBb2DalRequestTest, LimitsAllowOperationsAtTheirEdge)
{
    RecordingDriver driver;
    KvBb2Dal_Brp brp(driver);
    // The request limit is compared with an operation's weight, not its size on the wire: the
    // five-byte write weighs 13 but takes 14 + 5 = 19 bytes in the message.
    brp.SetLimits(5, 13);
    // Weight 13 and 5 reply bytes are still inside.
    EXPECT_EQ(brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE, 0, {1, 2, 3, 4, 5}),
                                  KvBb2BrpOp::BusTransfer(0x50, BUS_READ, 4, {})}),
              KVAPI_OK);
    ASSERT_EQ(driver.m_requests.size(), 1u);
    // Nothing for the write, 4 + 1 for the read.
    EXPECT_EQ(driver.m_requests[0].m_replyRoom, 5u);
}

TEST(KvBb2DalRequestTest, BusDataLongerThanTheOtherOperationsIsWrittenWhole)
{
    // The batch takes room for every operation's fixed part first; these transfers carry
    // far more data than that room holds, one of them last.
    std::vector<uint8_t> a(300), b(70);
    // The bytes change from one to the next, so data that is cut short, shifted or overwritten
    // shows in the comparison.
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i * 7);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(200 - i);
    RecordingDriver driver;
    KvBb2Dal_Brp brp(driver);
    brp.SetLimits(INT32_MAX, INT32_MAX);
    // One long transfer is followed by a short read, which must land right after its data; the
    // other ends the batch, where nothing later could cover up a lost tail.
    ASSERT_EQ(brp.ExecuteDiscard({KvBb2BrpOp::Write(0x10, 1), KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE, 0, a),
                                  KvBb2BrpOp::Read(0x14), KvBb2BrpOp::BusTransfer(0x51, BUS_WRITE_STATUS, 0, b)}),
              KVAPI_OK);
    ASSERT_EQ(driver.m_requests.size(), 1u);
    // The data lengths are in bits, 2400 and 560. The whole message is 4 + 9 + 314 + 5 + 84 = 416
    // bytes.
    const std::vector<uint8_t> want = Le()
                                          .I32(4)
                                          .U8(0x04).I32(0x10).I32(1)
                                          .U8(0x00).I32(0x50).I32(0).U8(1).I32(300 * 8).Raw(a)
                                          .U8(0x02).I32(0x14)
                                          .U8(0x00).I32(0x51).I32(8).U8(1).I32(70 * 8).Raw(b)
                                          .m_bytes;
    EXPECT_EQ(driver.m_requests[0].m_in, want);
    // 4 bytes for the register read and 1 for the status; the two plain writes add nothing.
    EXPECT_EQ(driver.m_requests[0].m_replyRoom, 5u);

    // Refused after the room grew: nothing is sent.
    KvBb2BrpOp unknown;
    unknown.m_Kind = 9;
    EXPECT_EQ(brp.ExecuteDiscard({KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE, 0, a), unknown}),
              KVAPI_E_NOT_IMPLEMENTED);
    // Still the one request from the first batch.
    EXPECT_EQ(driver.m_requests.size(), 1u);
}
