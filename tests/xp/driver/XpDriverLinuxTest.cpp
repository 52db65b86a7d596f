/*
 * Tests the Linux driver class against simulated device nodes: how it frames requests, turns
 * statuses and errno values into results, repeats interrupted calls, and opens, reads, maps and
 * clones. EchoNode replies with a known pattern and notes the address it was handed, so the
 * framing test can tell the caller's input, the caller's reply room and a temporary block apart.
 * The status tests use the simulated card and inject failures through the host. Where requests are
 * counted, the host's list is cleared first so that earlier ones do not count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Xp/Wire/FbTypes.h"
#include "Xp/Wire/Ioctl.h"
#include "Xp/Driver/XpDriverLinux.h"
#include "Xp/Driver/XpDriverStatus.h"
#include "sim/SimHost.h"
#include "sim/SimNode.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Answers every request: notes the buffer it was handed and fills the reply room with
// 0xA0, 0xA1, ... For types without a size header the test says how long request and
// reply are.
class EchoNode : public SimNode
{
public:
    // For types without the header, both lengths have to be set before the request, since nothing
    // in the block itself tells them.
    uint32_t m_plainIn = 0;
    uint32_t m_plainRoom = 0;
    // Kept for comparing addresses only. A temporary block may be gone once the call returns, so
    // this must not be read through.
    const void* m_lastArg = nullptr;

    // Tells the simulation where the request and the reply lie and how long they are. Both start
    // at the same address, so the reply overwrites the request, header included. A nonzero return
    // is an errno value.
    int Decode(SimIoctl& call) override
    {
        auto* b = static_cast<uint8_t*>(call.m_arg);
        call.m_replyAt = b;
        call.m_inAt = b;
        if (KvWire::CarriesSizeHeader(KvWire::IoctlType(uint32_t(call.m_code)))) {
            uint32_t in, out;
            // The header holds the input length and then the reply length, 4 bytes each. Copying
            // them out avoids assuming that the block is aligned.
            std::memcpy(&in, b, 4);
            std::memcpy(&out, b + 4, 4);
            if (in > 64 || out > 64)
                return EINVAL;  // not a header: the test's buffers hold 64 bytes
            // The recorded request includes the header, so 16 bytes of input are noted as 24.
            call.m_inSize = 8 + in;
            call.m_replyRoom = out;
        } else {
            call.m_inSize = m_plainIn;
            call.m_replyRoom = m_plainRoom;
        }
        return 0;
    }
    int Answer(SimIoctl& call) override
    {
        m_lastArg = call.m_arg;
        // This sequence has to stay equal to the one in Pattern, which the framing test compares
        // it with.
        for (uint32_t i = 0; i < call.m_replyRoom; ++i)
            call.m_replyAt[i] = uint8_t(0xA0 + i);
        return 0;
    }
    // Fills the whole buffer and reports its full size, so a read from this node is never short.
    ptrdiff_t Read(SimFile&, void* buffer, size_t size) override
    {
        std::memset(buffer, 0x5A, size);
        return ptrdiff_t(size);
    }
};

// The reply expected from EchoNode for a room of n bytes.
std::vector<uint8_t> Pattern(uint32_t n)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = uint8_t(0xA0 + i);
    return v;
}

// Counts from 1, so 16 bytes hold 1 to 16 and cannot be mistaken for reply bytes from 0xA0 or the
// 0xEE fill.
std::vector<uint8_t> Input(uint32_t n)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = uint8_t(i + 1);
    return v;
}

// The 8 bytes a framed request starts with: input length, then reply length, in the machine's byte
// order, as EchoNode reads them.
std::vector<uint8_t> Header(uint32_t in, uint32_t out)
{
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &in, 4);
    std::memcpy(v.data() + 4, &out, 4);
    return v;
}

std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<uint8_t> v(a.size() + b.size());
    std::copy(a.begin(), a.end(), v.begin());
    std::copy(b.begin(), b.end(), v.begin() + a.size());
    return v;
}

class XpDriverLinuxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The driver joins prefix and index, so opening index 0 of "/dev/KvEcho" reaches this
        // node.
        m_host.Add("/dev/KvEcho0", m_echo, "/dev/KvEcho");
        SimPcieCard::AddTo(m_host, 0);
    }

    SimHost m_host;
    std::shared_ptr<EchoNode> m_echo = std::make_shared<EchoNode>();
};

} // namespace

// The drivers' types with the size header, written out: a slip in the rule shows here.
TEST(SizeHeaderRuleTest, OnlyTheDriversSizedTypesCarryTheHeader)
{
    const uint32_t sized[] = {0xAF, 0xBC, 0xBD, 0xCD};
    // The type takes one byte of a request code, so 256 values cover the whole range.
    for (uint32_t type = 0; type < 256; ++type) {
        SCOPED_TRACE(type);
        const bool want = std::find(std::begin(sized), std::end(sized), type) != std::end(sized);
        EXPECT_EQ(KvWire::CarriesSizeHeader(type), want);
        // Asks the driver as well, which has to extract the type from a complete request code
        // before it applies the same rule.
        EXPECT_EQ(XpDriverLinux::HasSizeHeader(KvIoctlCode(type, 1, 24)), want);
    }
}

TEST_F(XpDriverLinuxTest, FramesRequestsBySizeHeaderAndReplyRoom)
{
    // The buffer the node is handed: a block of the driver's own, the caller's reply room, or the
    // caller's input.
    enum Arg { Temporary, Output, TheInput };
    const struct
    {
        const char* name;
        // The type is the second lowest byte, as in 0xC018CD01, where it is 0xCD.
        uint32_t code;
        uint32_t inSize;
        bool withOut;
        uint32_t room;       // the caller's reply size
        uint32_t plainRoom;  // what a node without header writes
        // A plain request moves to the reply room only when that is larger than the input: 4 < 12
        // does, while 16 against 8 stays in the input.
        Arg arg;
        // False for the request without input as well: its block goes to the node just as the
        // caller filled it.
        bool headerSeen;
    } cases[] = {
        // 16 + 8 < 24 is false: a temporary block, 24 reply bytes copied back.
        {"header, room too small", 0xC018CD01, 16, true, 24, 0, Temporary, true},
        // 16 + 8 < 25: built in the caller's reply room, answered in place.
        {"header, room fits", 0xC018CD01, 16, true, 25, 0, Output, true},
        // Every type of the rule, whether or not a request of it is in use yet.
        {"header type 0xAF", 0xC018AF01, 4, true, 40, 0, Output, true},
        {"header type 0xBC", 0xC018BC01, 4, true, 40, 0, Output, true},
        {"header type 0xBD", 0xC018BD01, 4, true, 40, 0, Output, true},
        {"header type 0xBD, no reply", 0x4018BD01, 16, false, 0, 0, Temporary, true},
        // Their neighbours go as they are.
        {"plain type 0xAE", 0xC018AE01, 4, true, 12, 12, Output, false},
        {"plain type 0xBB", 0xC018BB01, 4, true, 12, 12, Output, false},
        {"plain type 0xBE", 0xC018BE01, 4, true, 12, 12, Output, false},
        {"plain type 0xCC", 0xC018CC01, 4, true, 12, 12, Output, false},
        {"plain type 0xCE", 0xC018CE01, 4, true, 12, 12, Output, false},
        {"header, no reply", 0xC018CD01, 16, false, 0, 0, Temporary, true},
        {"plain, no reply", 0x00000001, 16, false, 0, 0, TheInput, false},
        // The driver answers over the caller's input; its first 8 bytes are copied.
        {"plain, input covers room", 0x00000001, 16, true, 8, 8, TheInput, false},
        {"plain, room larger", 0x00000001, 4, true, 12, 12, Output, false},
        {"no input", 0xC018CD01, 0, true, 12, 0, Output, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XpDriverLinux drv("/dev/KvEcho");
        ASSERT_EQ(drv.OpenByIndex(0, false, 0, 0, nullptr), KVAPI_OK);
        // Only plain types use these two; for the others the node reads the lengths from the
        // header.
        m_echo->m_plainIn = c.inSize;
        m_echo->m_plainRoom = c.plainRoom;
        m_host.ClearRequests();

        std::vector<uint8_t> in = Input(c.inSize);
        // The node may answer over the caller's input, so the comparison below needs an untouched
        // copy.
        const std::vector<uint8_t> inCopy = in;
        // The fill marks bytes nobody wrote. At 64 bytes the buffer exceeds the largest room in
        // the table, 40, so reading out[c.room] stays inside it.
        std::vector<uint8_t> out(64, 0xEE);
        uint32_t room = c.room;
        // An unlikely start value, so that the 0 checked later must come from the call.
        int32_t status = -7;
        // Without input the driver adds no header, but the node expects one for type 0xCD. The
        // test writes the lengths 0 and 12 itself.
        if (c.arg == Output && c.inSize == 0)
            std::memcpy(out.data(), Header(0, c.room).data(), 8);  // what the node reads
        ASSERT_EQ(drv.IoCtl(c.code, c.inSize ? in.data() : nullptr, c.inSize,
                            c.withOut ? out.data() : nullptr, c.withOut ? &room : nullptr, &status),
                  KVAPI_OK);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(room, c.room) << "the caller's size is never changed";

        const void* arg = m_echo->m_lastArg;
        switch (c.arg) {
        case Temporary:
            // A temporary block is neither of the caller's buffers, so the address must differ
            // from both.
            EXPECT_NE(arg, in.data());
            EXPECT_NE(arg, out.data());
            break;
        case Output:
            EXPECT_EQ(arg, out.data());
            break;
        case TheInput:
            EXPECT_EQ(arg, in.data());
            break;
        }
        const std::vector<SimRequest> requests = m_host.Requests();
        // One call makes exactly one request, which also makes requests[0] valid below.
        ASSERT_EQ(requests.size(), 1u);
        if (c.headerSeen) {
            // In the first case these are the lengths 16 and 24 followed by the bytes 1 to 16, 24
            // bytes in all.
            EXPECT_EQ(requests[0].m_in, Concat(Header(c.inSize, c.room), inCopy));
        } else if (c.inSize != 0) {
            EXPECT_EQ(requests[0].m_in, inCopy);
        }
        if (c.withOut) {
            // The pattern must begin at the first byte, so no header is left in front of the
            // reply, even where the request was built in this buffer.
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.room), Pattern(c.room));
            EXPECT_EQ(out[c.room], 0xEE) << "nothing beyond the reply size";
        }
    }
}

TEST_F(XpDriverLinuxTest, MapsEveryDriverStatus)
{
    // The drivers' failure statuses and the result each one gives.
    struct Case
    {
        int32_t status;
        KVAPI_RESULT want;
    };
    std::vector<Case> cases = {
        {0x10002, KVAPI_E_OUT_OF_MEM},       {0x10003, KVAPI_E_TOO_LONG},
        {0x10004, KVAPI_E_INVALID_ARG},      {0x10005, KVAPI_E_NOT_SUPPORTED},
        {0x10006, KVAPI_E_NOT_FOUND},        {0x10007, KVAPI_E_TIMEOUT},
        {0x10008, KVAPI_E_NOT_INITIALIZED},  {0x10009, KVAPI_E_CONFIG},
        {0x1000A, KVAPI_E_IN_USE},           {0x1000B, KVAPI_E_OUT_OF_RESOURCES},
        {0x1000C, KVAPI_E_EVENT_POWER},      {0x1000D, KVAPI_E_DEV_DRIVER},
        {0x1000E, KVAPI_E_DEV_DRIVER},       {0x1000F, KVAPI_E_BUSY},
        {0x10010, KVAPI_E_NOT_SUPPORTED},    {0x10011, KVAPI_E_NOT_STARTED},
        {0x10012, KVAPI_E_OUT_OF_RESOURCES}, {0x10013, KVAPI_E_DRIVER_INCOMP},
        {0x10014, KVAPI_E_BUF_TOO_SMALL},    {0x10015, KVAPI_E_BUF_TOO_LARGE},
        {0x10016, KVAPI_E_DEV_DRIVER},       {0x10017, KVAPI_E_NO_POWER},
        {0x10018, KVAPI_E_EXCL_ACCESS_REQD}, {0x10019, KVAPI_E_LOCKED},
        {0x1001A, KVAPI_E_NOT_IMPLEMENTED},  {0x1001B, KVAPI_E_NOT_IMPLEMENTED},
        {0x1001C, KVAPI_E_INVALID_MODE},     {0x1001D, KVAPI_E_DEV_DRIVER},
        {0x1001E, KVAPI_E_INVALID_MODE},     {0x1001F, KVAPI_E_NOT_FOUND},
        {0x10020, KVAPI_E_DEV_DRIVER},       {0x10021, KVAPI_E_DEV_DRIVER},
        {0x10022, KVAPI_E_KEYWORD},          {0x10023, KVAPI_E_TOO_LONG},
        {0x10024, KVAPI_E_EEPROM_FULL},      {0x10025, KVAPI_E_ALREADY_EXCL_ACCESS},
    };
    // These values border the table on both sides and show that an unlisted status becomes the
    // general driver error.
    cases.push_back({0x10001, KVAPI_E_DEV_DRIVER});
    cases.push_back({0x10026, KVAPI_E_DEV_DRIVER});
    cases.push_back({-5, KVAPI_E_DEV_DRIVER});  // a positive return value is no success either

    XpDriverLinux drv("/dev/KvPcie");
    ASSERT_EQ(drv.OpenByIndex(0, true, 1, 0, nullptr), KVAPI_OK);
    uint8_t request[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Set anew in each round, right before the request that is to fail.
        m_host.FailNextIoctlStatus(c.status);
        uint8_t reply[16];
        uint32_t size = sizeof reply;
        int32_t status = 0;
        EXPECT_EQ(drv.IoCtl(KvWire::FbDriverVersionCode, request, sizeof request, reply, &size, &status), c.want);
        // The driver hands back the negated status, so 0x10002 arrives as -65538. The entry -5
        // arrives as 5.
        EXPECT_EQ(status, -c.status) << "the raw return value";
        // The mapping function on its own must agree with the result of the full request.
        EXPECT_EQ(XpDriverStatusToResult(c.status), c.want);
    }

    // Failures of the system call itself. Here status receives the errno value with its positive
    // sign, so EIO also leaves 5, like the entry -5 above; only the result tells the two apart.
    const struct {
        int err;
        KVAPI_RESULT want;
    } errnos[] = {
        {ENOTTY, KVAPI_E_COMMUNICATION},
        {EFAULT, KVAPI_E_COMMUNICATION},
        {EIO, KVAPI_E_COMMUNICATION},
        {ETIMEDOUT, KVAPI_E_TIMEOUT},
        {ENODEV, KVAPI_E_NO_SUCH_DEVICE},
        {EACCES, KVAPI_E_NO_PERMISSION},
        {EPERM, KVAPI_E_NO_PERMISSION},
        {ENOMEM, KVAPI_E_OUT_OF_MEM},
    };
    for (const auto& c : errnos) {
        SCOPED_TRACE(c.err);
        // Injected for each request, like the statuses above.
        m_host.FailNextIoctl(c.err);
        int32_t status = 0;
        EXPECT_EQ(drv.IoCtl(KvWire::FbDriverVersionCode, request, sizeof request, nullptr, nullptr, &status),
                  c.want);
        EXPECT_EQ(status, c.err);
    }
}

TEST_F(XpDriverLinuxTest, InterruptedCallsAreRepeatedButNotForEver)
{
    XpDriverLinux drv("/dev/KvPcie");
    ASSERT_EQ(drv.OpenByIndex(0, true, 1, 0, nullptr), KVAPI_OK);
    uint8_t request[16] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t reply[16];
    uint32_t size = sizeof reply;
    int32_t status = -1;

    // A few signals on the way: the request still gets its answer.
    m_host.AddFault(SimFault{.m_errno = EINTR, .m_times = 3});
    m_host.ClearRequests();
    EXPECT_EQ(drv.IoCtl(0xC010CD60, request, sizeof request, reply, &size, &status), KVAPI_OK);
    EXPECT_EQ(status, 0);
    // Three interrupted tries and the answered one; the host lists failed tries too.
    EXPECT_EQ(m_host.Requests().size(), 4u);

    // A driver that is interrupted on every try is answering.
    m_host.AddFault(SimFault{.m_errno = EINTR, .m_times = -1});
    // The four requests of the first part must not count towards the tries measured here.
    m_host.ClearRequests();
    EXPECT_EQ(drv.IoCtl(0xC010CD60, request, sizeof request, reply, &size, &status),
              KVAPI_E_COMMUNICATION);
    EXPECT_EQ(status, EINTR);
    const size_t tries = m_host.Requests().size();
    // The limits are loose on purpose of the check: more than the 4 tries needed above, yet an end
    // to the loop. The exact number of repeats may change within them.
    EXPECT_GT(tries, 4u);
    EXPECT_LE(tries, 1000u);
    m_host.ClearFaults();
}

TEST_F(XpDriverLinuxTest, OpensByPathAndIndex)
{
    XpDriverLinux drv("/dev/KvPcie");
    std::string path;
    // A successful open also reports the full path, made of the prefix and the index.
    EXPECT_EQ(drv.OpenByIndex(0, true, 1, 0, &path), KVAPI_OK);
    EXPECT_EQ(path, "/dev/KvPcie0");
    std::string name;
    EXPECT_EQ(drv.GetName(name), KVAPI_OK);
    EXPECT_EQ(name, "/dev/KvPcie0");

    // A node of a simulated family that is not there, as on a host without that card.
    path = "unchanged";
    // A failed open leaves the caller's path as it was, but the driver no longer has the file
    // opened before, so its name is empty.
    EXPECT_EQ(drv.OpenByIndex(7, true, 1, 0, &path), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(drv.GetName(name), KVAPI_OK);
    EXPECT_EQ(name, "");

    const std::string longest(255, 'x');
    // The slash and 254 letters make 255 characters, the longest path that is still looked up. One
    // more is refused as too long, with a different result.
    EXPECT_EQ(drv.Open(("/" + longest.substr(1)).c_str()), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(drv.Open((longest + "x").c_str()), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(drv.OpenAlternate(), KVAPI_E_NOT_SUPPORTED);

    // Requests on a closed handle fail as the system call does.
    int32_t status = 0;
    uint8_t request[16] = {};
    EXPECT_EQ(drv.IoCtl(KvWire::FbDriverVersionCode, request, sizeof request, nullptr, nullptr, &status),
              KVAPI_E_COMMUNICATION);
    // The failed opens above left no open file, hence the errno value for a bad descriptor.
    EXPECT_EQ(status, EBADF);
}

TEST_F(XpDriverLinuxTest, ReadReportsAFailedSystemCall)
{
    XpDriverLinux echo("/dev/KvEcho");
    ASSERT_EQ(echo.OpenByIndex(0, false, 0, 0, nullptr), KVAPI_OK);
    uint8_t buffer[8] = {};
    int count = 0;
    // The node fills all 8 bytes, so the count equals the size asked for and the last byte carries
    // the node's value.
    EXPECT_EQ(echo.Read(buffer, sizeof buffer, &count), KVAPI_OK);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(buffer[7], 0x5A);

    XpDriverLinux card("/dev/KvPcie");
    ASSERT_EQ(card.OpenByIndex(0, false, 0, 0, nullptr), KVAPI_OK);
    // The card's node fails the read, and count receives -1 in place of the 8 left from before.
    EXPECT_EQ(card.Read(buffer, sizeof buffer, &count), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(count, -1);
    // A failed write gives a different result from a failed read, so callers cannot test both for
    // the same code.
    EXPECT_EQ(card.Write(buffer, sizeof buffer), KVAPI_E_INTERNAL);
}

TEST_F(XpDriverLinuxTest, MapsTheRegionSelectedByOffset)
{
    // The first region covers offsets 0x10000 to 0x13FFF, the second 0x20000 to 0x21FFF. The
    // offset given to Mmap selects the region and the place in it.
    uint8_t* rx = m_echo->AddRegion(0x10000, 0x4000);
    uint8_t* tx = m_echo->AddRegion(0x20000, 0x2000);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    XpDriverLinux drv("/dev/KvEcho");
    ASSERT_EQ(drv.OpenByIndex(0, false, 0, 0, nullptr), KVAPI_OK);

    void* view = nullptr;
    ASSERT_EQ(drv.Mmap(0x2000, &view, 0x11000), KVAPI_OK);
    // The view starts 0x1000 into the first region, so its byte 5 is rx[0x1005].
    static_cast<uint8_t*>(view)[5] = 0x42;
    EXPECT_EQ(rx[0x1000 + 5], 0x42) << "the model sees what the library writes";
    // The other direction: the model writes first and the mapped view shows it.
    tx[0] = 0x17;
    void* txView = nullptr;
    ASSERT_EQ(drv.Mmap(0x1000, &txView, 0x20000), KVAPI_OK);
    EXPECT_EQ(static_cast<uint8_t*>(txView)[0], 0x17);
    // Each view is released with the length it was mapped with.
    EXPECT_EQ(drv.Munmap(0x2000, view), KVAPI_OK);
    EXPECT_EQ(drv.Munmap(0x1000, txView), KVAPI_OK);

    // Past the end of a region, or where there is none.
    for (uint64_t offset : {uint64_t(0x13000), uint64_t(0x30000)}) {
        // A value other than null, so the check below proves that a failed Mmap clears the
        // pointer.
        view = reinterpret_cast<void*>(1);
        EXPECT_EQ(drv.Mmap(0x2000, &view, offset), KVAPI_E_OUT_OF_MEM);
        EXPECT_EQ(view, nullptr);
    }
}

TEST_F(XpDriverLinuxTest, CloneSharesTheOpenFile)
{
    XpDriverLinux drv("/dev/KvPcie");
    ASSERT_EQ(drv.OpenByIndex(0, false, 0, 0, nullptr), KVAPI_OK);
    // The caller owns the clone, so it goes straight into a unique_ptr.
    std::unique_ptr<IXpDriver> clone(drv.Clone(false));
    ASSERT_NE(clone, nullptr);
    std::string name;
    clone->GetName(name);
    EXPECT_EQ(name, "/dev/KvPcie0");

    // Closing the original first means the next request can only go through the clone's own
    // descriptor.
    drv.Close();
    uint8_t request[16] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t reply[16];
    uint32_t size = sizeof reply;
    EXPECT_EQ(clone->IoCtl(KvWire::FbDriverVersionCode, request, sizeof request, reply, &size, nullptr), KVAPI_OK)
        << "the clone's descriptor outlives the original";

    // Cloning a driver that was never opened still gives an object, one with an empty name.
    XpDriverLinux closed("/dev/KvPcie");
    std::unique_ptr<IXpDriver> closedClone(closed.Clone(false));
    ASSERT_NE(closedClone, nullptr);
    closedClone->GetName(name);
    EXPECT_EQ(name, "");
}
