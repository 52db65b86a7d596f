// VPD of the new-generation device object against the simulated device, whose write guard
// refuses raw writes outside the RW section unless unlocked and logs guard commands and
// changes in order.
#include <gtest/gtest.h>

#include "Bb2DeviceFixture.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

using Log = std::vector<std::string>;

// RO 0..199, RW 200..299, a boot region and a calibration region in a 512-byte memory.
class KvBb2DeviceVpdTest : public Bb2DeviceTest
{
protected:
    // The RW section is described twice, once in the description that the device object reads and
    // once in the simulated driver's own guard. The two must agree on 200 and 100, otherwise the
    // driver would refuse writes that the object takes for unguarded ones.
    KvBb2DeviceVpdTest()
    {
        m_desc.SetVpdLayout(0, 200, 200, 100, 512);
        m_desc.SetVpdRegion("Boot", 400, 16);
        m_desc.SetVpdRegion("Cal", 416, 32);
        // Architecture, vendor and product are needed for the boot record that a reset writes
        // back.
        m_desc.SetTextProperty("Device.Architecture", "FX3");
        m_desc.SetProperty("Device.VendorId", 0x1DA0);
        m_desc.SetProperty("Device.ProductId", 0x2178);
        SimBb2DeviceConfig config;
        config.m_vpdRwStart = 200;
        config.m_vpdRwSize = 100;
        m_node.SetConfig(config);
        // Zeros, so that the 0xFF of erased bytes can be told from memory nobody has touched.
        m_node.SetVpdRaw(Bytes(512, 0x00));
    }

    // The log is emptied after attaching, so that it begins with the test's own calls. A test that
    // changes m_desc has to attach again for the new layout to take effect.
    std::unique_ptr<KvBb2Device> AttachVpd()
    {
        auto device = Attach();
        m_node.ClearVpdLog();
        return device;
    }

    /// The last VPD request's bytes.
    Bytes LastVpdRequest() const
    {
        const auto requests = RequestsOf(SimBb2Device::VpdCode);
        // Without any request the result is empty, so a caller has to check the size before it
        // looks at single bytes.
        return requests.empty() ? Bytes{} : requests.back().m_in;
    }

    // A buffer of n equal bytes, used both as data to write and as the expected memory content.
    static Bytes Fill(size_t n, uint8_t value) { return Bytes(n, value); }
};

} // namespace

// Section 2 is RO, 4 is RW and 6 is both. Plain reads search both but accept only as much as the
// RW section holds, 100 bytes; only an explicit RO read gets the RO size of 200. Plain writes and
// deletes go to RW.
TEST_F(KvBb2DeviceVpdTest, KeywordOperationsChooseTheirSectionAndLimit)
{
    auto device = AttachVpd();
    std::vector<uint8_t> data;
    std::string text;
    const struct
    {
        const char* what;
        // The results are dropped on purpose: the keyword need not exist, as only the request that
        // was sent is examined.
        std::function<void()> call;
        KvWire::Bb2VpdCmd command;
        uint8_t section;
        int max;  ///< the read's length limit, -1 for a request without one
    } cases[] = {
        {"read", [&] { device->VpdRead("SN", data); }, KvWire::Bb2VpdCmd::Read, 6, 100},
        {"read text", [&] { device->VpdReadStr("SN", &text); }, KvWire::Bb2VpdCmd::Read, 6, 100},
        {"RO section", [&] { device->VpdReadSection(2, "SN", data); }, KvWire::Bb2VpdCmd::Read, 2, 200},
        {"RW section", [&] { device->VpdReadSection(4, "SN", data); }, KvWire::Bb2VpdCmd::Read, 4, 100},
        {"both sections", [&] { device->VpdReadSection(6, "SN", data); }, KvWire::Bb2VpdCmd::Read, 6, 100},
        {"write", [&] { device->VpdWrite("SN", {1}); }, KvWire::Bb2VpdCmd::Write, 4, -1},
        {"write text", [&] { device->VpdWriteStr("SN", "ab"); }, KvWire::Bb2VpdCmd::Write, 4, -1},
        {"delete", [&] { device->VpdDelete("SN"); }, KvWire::Bb2VpdCmd::Delete, 4, -1},
        {"write both", [&] { device->VpdWriteSection(6, "SN", {1}, 1); }, KvWire::Bb2VpdCmd::Write, 6, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_host.ClearRequests();
        c.call();
        const Bytes sent = LastVpdRequest();
        // Command, section, keyword length and the two letters of the keyword make five bytes, the
        // shortest request here, which is the delete. In a read the next byte is the length limit.
        ASSERT_GE(sent.size(), 5u);
        EXPECT_EQ(sent[0], uint8_t(c.command));
        EXPECT_EQ(sent[1], c.section);
        ASSERT_EQ(sent[2], 2u);  // keyword "SN"
        if (c.max >= 0) {
            EXPECT_EQ(sent[5], c.max);
        }
    }
    // This is still the request of the last row: command, section 6, keyword length 2, "SN", data
    // length 1 and the data byte 1.
    EXPECT_EQ(LastVpdRequest(), (Bytes{0x03, 6, 2, 'S', 'N', 1, 1}));
    m_host.ClearRequests();
    device->VpdWriteStr("SN", "ab");
    EXPECT_EQ(LastVpdRequest(), (Bytes{0x03, 4, 2, 'S', 'N', 2, 'a', 'b'})) << "no terminator";
}

// The limit depends on the section asked for, not on where the item is found. The 150-byte RO item
// therefore fails in a plain read, limited to 100, and succeeds in an RO read, limited to 200. The
// RW item of exactly 100 bytes still fits.
TEST_F(KvBb2DeviceVpdTest, ReadsFindItemsWithinTheirLimit)
{
    m_node.SetVpdItem(2, "RO", Fill(150, 'r'));
    m_node.SetVpdItem(4, "RW", Fill(100, 'w'));
    auto device = AttachVpd();

    std::vector<uint8_t> data;
    EXPECT_EQ(device->VpdRead("RO", data), KVAPI_E_BUF_TOO_SMALL)
        << "an RO item longer than the RW section is beyond the plain read";
    ASSERT_EQ(device->VpdReadSection(2, "RO", data), KVAPI_OK);
    EXPECT_EQ(data, Fill(150, 'r'));
    ASSERT_EQ(device->VpdRead("RW", data), KVAPI_OK);
    EXPECT_EQ(data, Fill(100, 'w'));
    std::string text;
    ASSERT_EQ(device->VpdReadStr("RW", &text), KVAPI_OK);
    // The text form cuts the value to 63 characters and still returns OK, so a caller who needs
    // the whole item has to use the byte form.
    EXPECT_EQ(text, std::string(63, 'w'));

    // A section larger than one length byte says: the limit is what the driver can answer.
    m_desc.SetVpdLayout(0, 200, 200, 300, 512);
    m_node.SetVpdItem(4, "RW", Fill(250, 'w'));
    device = AttachVpd();
    ASSERT_EQ(device->VpdRead("RW", data), KVAPI_OK);
    EXPECT_EQ(data.size(), 250u);
    EXPECT_EQ(LastVpdRequest()[5], 255);
}

// Only 2, 4 and 6 are valid section flags. Others are refused before any request goes out, and the
// maximum item size for them is -1.
TEST_F(KvBb2DeviceVpdTest, SectionReadsRefuseOtherFlagsAndAnUnreadableLayout)
{
    m_node.SetVpdItem(2, "SN", {'4', '2'});
    auto device = AttachVpd();
    std::vector<uint8_t> data{9};
    for (int flags : {0, 1, 3, 5, 7, -1}) {
        SCOPED_TRACE(flags);
        m_host.ClearRequests();
        EXPECT_EQ(device->VpdReadSection(flags, "SN", data), KVAPI_E_INVALID_ARG);
        EXPECT_TRUE(m_host.Requests().empty());
        EXPECT_EQ(device->GetVpdMaxItemSize(flags), -1);
    }

    // One missing size makes the whole layout unreadable. The RO read fails as well, although its
    // own values are still in the description.
    std::erase_if(m_desc.m_Properties, [](auto& p) { return p.m_Name == "Vpd.RwSize"; });
    device = AttachVpd();
    EXPECT_EQ(device->VpdRead("SN", data), KVAPI_E_NOT_FOUND) << "never OK without data";
    EXPECT_EQ(device->VpdReadSection(2, "SN", data), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(data, Bytes{9});
    EXPECT_TRUE(RequestsOf(SimBb2Device::VpdCode).empty());
    // Preset to ones, to show that the caller's record is overwritten even though the call fails.
    KvBb2VpdLayout layout{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(device->GetVpdLayout(&layout), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(layout, KvBb2VpdLayout{}) << "the record held: zeros before the first read";
    EXPECT_EQ(device->GetVpdMaxItemSize(4), -1);
}

// The last argument of VpdWriteSection selects the mode: 1 writes plainly, while 2 and 3 unlock
// first if the section includes RO. A write to RW alone needs no unlock in guard mode either. The
// dedicated RO calls always unlock here, whether their flag is false or true.
TEST_F(KvBb2DeviceVpdTest, KeywordWritesOutsideTheRwSectionUnlockWhenAsked)
{
    auto device = AttachVpd();
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT()> call;
        Log log;
    } cases[] = {
        {"RW, guard mode", [&] { return device->VpdWriteSection(4, "K", {1}, 3); }, {"write 4 K"}},
        {"RO, plain mode", [&] { return device->VpdWriteSection(2, "K", {1}, 1); }, {"write 2 K"}},
        {"RO, guard mode", [&] { return device->VpdWriteSection(2, "K", {1}, 2); },
         {"unlock", "write 2 K", "lock"}},
        {"both, guard mode", [&] { return device->VpdWriteSection(6, "K", {1}, 3); },
         {"unlock", "write 6 K", "lock"}},
        {"RO write", [&] { return device->VpdWriteRo("K", {1}, false); }, {"unlock", "write 2 K", "lock"}},
        {"RO text", [&] { return device->VpdWriteRoStr("K", "x", true); }, {"unlock", "write 2 K", "lock"}},
        {"RO delete", [&] { return device->VpdDeleteRo("K"); }, {"unlock", "delete 2 K", "lock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_node.ClearVpdLog();
        EXPECT_EQ(c.call(), KVAPI_OK);
        EXPECT_EQ(m_node.VpdLog(), c.log);
    }

    m_node.ClearVpdLog();
    // The fault hits the first VPD request, which is the unlock. The write must not follow it, and
    // so the log stays empty.
    m_host.AddFault(SimFault{.m_code = SimBb2Device::VpdCode, .m_errno = EIO});
    EXPECT_EQ(device->VpdWriteRo("K", {2}, true), KVAPI_E_COMMUNICATION);
    EXPECT_TRUE(m_node.VpdLog().empty()) << "a failed unlock ends the write before it starts";
}

// A raw write is unguarded only if it lies completely within the RW section, bytes 200 to 299. One
// byte too many at the end (200+101) or a start one byte too early (199) is enough to need the
// unlock.
TEST_F(KvBb2DeviceVpdTest, RawWritesOutsideTheRwSectionAreGuarded)
{
    auto device = AttachVpd();
    const struct
    {
        int area, offset, length;
        Log log;
    } cases[] = {
        {0, 200, 100, {"raw 200+100"}},  // exactly the RW section
        {0, 250, 10, {"raw 250+10"}},
        {0, 200, 101, {"unlock", "raw 200+101", "lock"}},
        {0, 199, 1, {"unlock", "raw 199+1", "lock"}},
        {0, 0, 16, {"unlock", "raw 0+16", "lock"}},  // inside the RO section
        {16, 0, 4, {"unlock", "raw 300+4", "lock"}},  // after the RW section
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.area) + ":" + std::to_string(c.offset) + "+" + std::to_string(c.length));
        m_node.ClearVpdLog();
        EXPECT_EQ(device->VpdWriteRaw(c.area, Fill(size_t(c.length), 0x5A), c.offset), KVAPI_OK);
        EXPECT_EQ(m_node.VpdLog(), c.log);
    }
    // Area 16 starts right behind the RW section, at 300. The last row wrote four bytes of 0x5A
    // there, and the fifth, at 304, still has the zero from the constructor.
    std::vector<uint8_t> data;
    ASSERT_EQ(device->VpdReadRaw(16, data, 0, 5), KVAPI_OK);
    EXPECT_EQ(data, (Bytes{0x5A, 0x5A, 0x5A, 0x5A, 0x00})) << "the bytes that follow the RW section";
    EXPECT_EQ(device->VpdReadRaw(3, data, 0, 5), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(device->VpdWriteRaw(1, {1}, 0), KVAPI_E_INVALID_ARG);

    // Without the guard the simulated driver refuses, as the real one does.
    m_node.ClearVpdLog();
    // Going straight to the DAL skips the unlock that the device object would have added.
    EXPECT_NE(device->GetDal()->GetVpd()->WriteRaw({1}, 0), KVAPI_OK);
    EXPECT_EQ(m_node.VpdLog(), Log{"refused raw 0+1"});
}

// The order is boot region, calibration region, RO, RW, and at the end the boot record. Each
// guarded step unlocks and locks for itself, so the memory is never left open between two steps.
// The RW erase needs no unlock.
TEST_F(KvBb2DeviceVpdTest, ResetErasesTheRegionsAndRestoresTheBootRecord)
{
    auto device = AttachVpd();
    ASSERT_EQ(device->VpdReset(-1), KVAPI_OK);
    EXPECT_EQ(m_node.VpdLog(), (Log{"unlock", "raw 400+16", "lock", "unlock", "raw 416+32", "lock",
                                    "unlock", "raw 0+200", "lock", "raw 200+100", "unlock",
                                    "raw 400+16", "lock"}));
    const Bytes raw = m_node.VpdRaw();
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 300), Fill(300, 0xFF));
    // Bytes 4 to 7 are the product and vendor numbers with the low byte first: 0x2178 becomes 78
    // 21 and 0x1DA0 becomes A0 1D. The rest of the 16-byte region is filled with zeros.
    EXPECT_EQ(Bytes(raw.begin() + 400, raw.begin() + 416),
              (Bytes{0x43, 0x59, 0x04, 0xB2, 0x78, 0x21, 0xA0, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(raw.begin() + 416, raw.begin() + 448), Fill(32, 0xFF));
    EXPECT_EQ(Bytes(raw.begin() + 300, raw.begin() + 400), Fill(100, 0x00)) << "outside every region";

    // The argument is a type number to check against, and -1 skips the check. A wrong type is
    // refused before the first write, so nothing is erased.
    EXPECT_EQ(device->VpdReset(2178), KVAPI_OK) << "the device's own type";
    m_node.ClearVpdLog();
    EXPECT_EQ(device->VpdReset(2179), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_node.VpdLog().empty());
}

// A missing or empty calibration region is skipped without an error, and another architecture gets
// no boot record. Other gaps in the description end the reset with an error, and the expected log
// shows how far it got by then.
TEST_F(KvBb2DeviceVpdTest, ResetFollowsTheRegionsTheDescriptionHas)
{
    auto drop = [](const char* name) {
        // Captures only the pointer to the name, which stays valid because the callers pass string
        // literals.
        return [name](SimBb2Desc& d) {
            std::erase_if(d.m_Properties, [name](auto& p) { return p.m_Name == name; });
        };
    };
    const struct
    {
        const char* what;
        std::function<void(SimBb2Desc&)> change;
        KVAPI_RESULT want;
        // A failed reset is not undone. The boot record is prepared after all erasing, so a
        // missing vendor or a region of 6 bytes is noticed when everything is already erased. Each
        // region is checked just before its own erase: a calibration region at 500 with 32 bytes
        // ends at 532, beyond 512, but the boot region is gone by then. A boot region at 510 with
        // 8 bytes ends at 518 and stops the reset before any write.
        Log log;
    } cases[] = {
        {"another architecture", [](SimBb2Desc& d) { d.SetTextProperty("Device.Architecture", "X2"); },
         KVAPI_OK,
         {"unlock", "raw 400+16", "lock", "unlock", "raw 416+32", "lock", "unlock", "raw 0+200", "lock",
          "raw 200+100"}},
        {"no calibration region", drop("Vpd.CalStart"), KVAPI_OK,
         {"unlock", "raw 400+16", "lock", "unlock", "raw 0+200", "lock", "raw 200+100", "unlock",
          "raw 400+16", "lock"}},
        {"an empty calibration region", [](SimBb2Desc& d) { d.SetVpdRegion("Cal", 416, 0); }, KVAPI_OK,
         {"unlock", "raw 400+16", "lock", "unlock", "raw 0+200", "lock", "raw 200+100", "unlock",
          "raw 400+16", "lock"}},
        // Without a layout no raw write knows whether it needs the guard.
        {"no RO start", drop("Vpd.RoStart"), KVAPI_E_NOT_FOUND, {}},
        {"no architecture", drop("Device.Architecture"), KVAPI_E_NOT_FOUND,
         {"unlock", "raw 400+16", "lock", "unlock", "raw 416+32", "lock", "unlock", "raw 0+200", "lock",
          "raw 200+100"}},
        {"a 6-byte boot region", [](SimBb2Desc& d) { d.SetVpdRegion("Boot", 400, 6); }, KVAPI_E_BUF_TOO_LARGE,
         {"unlock", "raw 400+6", "lock", "unlock", "raw 416+32", "lock", "unlock", "raw 0+200", "lock",
          "raw 200+100"}},
        {"no vendor", drop("Device.VendorId"), KVAPI_E_NOT_FOUND,
         {"unlock", "raw 400+16", "lock", "unlock", "raw 416+32", "lock", "unlock", "raw 0+200", "lock",
          "raw 200+100"}},
        // Sizes from the description are checked before they size a buffer.
        {"a negative region", [](SimBb2Desc& d) { d.SetVpdRegion("Cal", 416, -32); }, KVAPI_E_CONFIG,
         {"unlock", "raw 400+16", "lock"}},
        {"a region beyond the memory", [](SimBb2Desc& d) { d.SetVpdRegion("Cal", 500, 32); }, KVAPI_E_CONFIG,
         {"unlock", "raw 400+16", "lock"}},
        {"a huge region", [](SimBb2Desc& d) { d.SetVpdRegion("Cal", 0, INT32_MAX); }, KVAPI_E_CONFIG,
         {"unlock", "raw 400+16", "lock"}},
        {"a boot region beyond the memory", [](SimBb2Desc& d) { d.SetVpdRegion("Boot", 510, 8); },
         KVAPI_E_CONFIG, {}},
    };
    const SimBb2Desc original = m_desc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows drop or replace different properties, so each one needs the full description
        // back before its own change.
        m_desc = original;
        c.change(m_desc);
        auto device = AttachVpd();
        EXPECT_EQ(device->VpdReset(-1), c.want);
        EXPECT_EQ(m_node.VpdLog(), c.log);
    }
}
