/*
 * Checks the simulated host: building it from description text, loading it from a built-in name or
 * a file, and serving the calls of the driver layer. The tests of parsing and loading use a
 * detached host and question it directly; the others build a plain SimHost, add nodes and reach
 * them by path through XpSys or XpDriverLinux. On that route the host can fail a request by a
 * fault, record it, or let the node put its answer off. The file sink and source are tested
 * without a host, in a temporary folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/FbTypes.h"
#include "Xp/Driver/XpDriverLinux.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimHost.h"
#include "sim/SimFileStream.h"
#include "sim/SimHostDescription.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

// Each text either builds and gives its node paths in order, or fails with a message that starts
// with the line. Comments and blank lines alone make a valid host without nodes.
TEST(SimHostTest, BuildsHostsFromDescriptions)
{
    const struct
    {
        const char* text;
        bool ok;
        std::vector<std::string> nodes;
        const char* error;
    } cases[] = {
        {"pcie 0\npcie 3 serial=5086200099 driver=1.2.3.4 # second card\n", true,
         {"/dev/KvPcie0", "/dev/KvPcie3"}, ""},
        {"# nothing\n\n", true, {}, ""},
        {"pcie\n", false, {}, "line 1: a device index 0 to 49 must follow \"pcie\""},
        {"pcie 50\n", false, {}, "line 1: a device index 0 to 49 must follow \"pcie\""},
        {"pcie 0\nfloppy 1\n", false, {}, "line 2: unknown device family \"floppy\""},
        {"pcie 0 driver=1.2.3\n", false, {}, "line 1: bad value \"1.2.3\" for driver"},
        {"pcie 0 colour=red\n", false, {}, "line 1: unknown option \"colour\""},
        {"pcie 0 serial\n", false, {}, "line 1: \"serial\" is not key=value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_EQ(BuildSimHost(host, c.text, &error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(host.NodePaths(), c.nodes);
        }
    }

    SimHost host(SimHost::Detached{});
    std::string error;
    ASSERT_TRUE(LoadSimHost(host, "pcie2", &error)) << error;
    // FindNode hands back a general node, so the cast gives null both for a path without a node
    // and for a node of another type.
    auto second = std::dynamic_pointer_cast<SimPcieCard>(host.FindNode("/dev/KvPcie1"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Config().m_serial, 5086200016u);
    EXPECT_FALSE(LoadSimHost(host, "/nonexistent/host.txt", &error));
}

// Mistakes in a description are refused with their line and what is wrong, before any
// program sees a half-built host.
TEST(SimHostTest, RefusesDescriptionMistakesNamingTheLine)
{
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"pcie 0 serial=1\npcie 0 serial=2\n", "line 2: pcie 0 is already described on line 1"},
        {"pcie 0 serial=1\npcie 1 serial=1\n", "line 2: serial number 1 is already pcie0's (line 1)"},
        {"pcie 0 serial=1 serial=2\n", "line 1: \"serial\" is given twice"},
        {"pcie 0 name=a serial=1\npcie 1 name=a serial=2\n",
         "line 2: the name \"a\" is already the card's of line 1"},
        {"pcie 0 ports=2 dma=3\n", "line 1: dma=3 names more ports than the card's 2"},
        {"kva 0 ports=2 modports=1,7\n", "line 1: modports: the card has 2 ports, counted from 1: no port 7"},
        {"pcie 0 ports=2\nport pcie0:3 kind=asi\n", "line 2: pcie0 has 2 ports, counted from 1: no port 3"},
        {"pcie 0 ports=2\nport pcie0:0 kind=asi\n", "line 2: pcie0 has 2 ports, counted from 1: no port 0"},
        {"port pcie0:1 kind=asi\n", "line 1: no card is named \"pcie0\""},
        {"pcie 0\nport pcie0\n", "line 2: \"pcie0\" is not <card>:<port>"},
        {"pcie 0\nport pcie0:1\n", "line 2: pcie0:1 needs a kind= (its card's type gives it none)"},
        {"pcie 0\nport pcie0:1 kind=floppy\n", "line 2: pcie0:1: no port of kind \"floppy\" on pcie cards"},
        {"kva9xx 0\nport kva9xx0:1 kind=asi\n", "line 2: kva9xx0 has 0 ports, counted from 1: no port 1"},
        {"pcie 0\ncable pcie0:0\n",
         "line 2: an output <card>:<port> and an input <card>:<port> must follow \"cable\""},
        {"pcie 0\ncable pcie0:1 pcie0:1\n", "line 2: a cable joins two ports"},
        {"pcie 0 serial=\"12\n", "line 1: a quoted value has no closing quote"},
        {"netdev 0\n", "line 1: an address 1 to 254 (127.0.0.N) must follow \"netdev\""},
        {"netdev 5\nnetdev 5\n", "line 2: netdev 5 is already described on line 1"},
        {"netdev 5 colour=red\n", "line 1: unknown option \"colour\""},
        {"service demodulator\n", "line 1: a service is demod, par or netdev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, c.text, &error));
        // A message may go on with the kinds the family knows, which grow with its ports.
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
    }

    // Quoted values keep their spaces and '#'; services and network devices are collected.
    SimHost host(SimHost::Detached{});
    SimHostServices services;
    std::string error;
    // The network device's options are kept as text under their keys, so the serial 8140000001,
    // too large for 32 bits, is compared as a string.
    ASSERT_TRUE(BuildSimHost(host, "pcie 0 name=\"my card #1\" serial=7\nnetdev 3 serial=8140000001\nservice demod\n",
                             &error, &services))
        << error;
    EXPECT_EQ(host.NodePaths(), std::vector<std::string>{"/dev/KvPcie0"});
    ASSERT_EQ(services.m_netDevs.size(), 1u);
    EXPECT_EQ(services.m_netDevs[0].m_address, 3);
    EXPECT_EQ(services.m_netDevs[0].m_options.at("serial"), "8140000001");
    EXPECT_TRUE(services.m_demodService);
    // No service line names netdev: describing a network device is enough to turn its service on,
    // while par, which nothing asks for, stays off.
    EXPECT_TRUE(services.m_netDevService);
    EXPECT_FALSE(services.m_parService);
}

// Only a regular file of a sane size is read: a FIFO, a device without end and a
// folder are refused with the loader's message, and nothing blocks.
TEST(SimHostTest, LoadsOnlyRegularFilesOfASaneSize)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/simhost-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", big = std::string(dir) + "/big",
                      good = std::string(dir) + "/host.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // The temporary stream closes at the end of its statement and out closes with the block,
        // so both files are complete before a loader opens them.
        std::ofstream(good) << "pcie 0\n";
        std::ofstream out(big);
        // Seeking to 17 * 1048576 - 1 = 17825791 and writing one byte gives a file of exactly 17
        // MiB without writing the bytes before it.
        out.seekp((17 << 20) - 1);
        out.put('\n');
    }
    for (const std::string& source : {fifo, std::string("/dev/zero"), std::string(dir), big}) {
        SCOPED_TRACE(source);
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(LoadSimHost(host, source, &error));
        EXPECT_EQ(error, "\"" + source + "\" is neither a built-in host nor a readable file");
    }
    SimHost host(SimHost::Detached{});
    std::string error;
    EXPECT_TRUE(LoadSimHost(host, good, &error)) << error;
    EXPECT_EQ(host.NodePaths(), std::vector<std::string>{"/dev/KvPcie0"});
    std::filesystem::remove_all(dir);
}

// Ownership goes by device family, not by which cards exist: card 9 was never added, yet its path
// belongs to the host and opening it gives ENOENT. A path outside the family goes on to the
// system.
TEST(SimHostTest, OwnsItsFamiliesAndPassesEverythingElseOn)
{
    SimHost host;
    SimPcieCard::AddTo(host, 0);
    EXPECT_TRUE(host.OwnsPath("/dev/KvPcie0"));
    EXPECT_TRUE(host.OwnsPath("/dev/KvPcie9"));
    EXPECT_FALSE(host.OwnsPath("/dev/null"));

    // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(XpSys::Open("/dev/KvPcie9", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    const int null = XpSys::Open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(host.OwnsFd(null));
    EXPECT_EQ(XpSys::Write(null, "x", 1), 1);
    EXPECT_EQ(XpSys::Close(null), 0);

    const int fd = XpSys::Open("/dev/KvPcie0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(host.OwnsFd(fd));
    // Both descriptors lead to one open file. Closing the first must leave the copy open, and
    // after the second close the host must forget the number, since the system may give it out
    // again.
    const int copy = XpSys::Dup(fd);
    EXPECT_EQ(host.FindFile(copy), host.FindFile(fd));
    EXPECT_EQ(XpSys::Close(fd), 0);
    EXPECT_EQ(XpSys::Close(copy), 0);
    EXPECT_FALSE(host.OwnsFd(copy));
}

// The fault names card 1, one request code and two uses, so the same request to card 0 succeeds
// and does not use the fault up.
TEST(SimHostTest, FaultsMatchByPathCodeAndCount)
{
    SimHost host;
    SimPcieCard::AddTo(host, 0);
    SimPcieCard::AddTo(host, 1);
    host.AddFault(SimFault{.m_path = "/dev/KvPcie1",
                           .m_code = KvWire::FbDriverVersionCode,
                           .m_status = KvWire::DRV_E_TIMEOUT,
                           .m_times = 2});

    XpDriverLinux zero("/dev/KvPcie"), one("/dev/KvPcie");
    ASSERT_EQ(zero.OpenByIndex(0, true, 1, 0, nullptr), KVAPI_OK);
    ASSERT_EQ(one.OpenByIndex(1, true, 1, 0, nullptr), KVAPI_OK);
    uint8_t request[16] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto version = [&](XpDriverLinux& drv) {
        uint8_t reply[16];
        uint32_t size = sizeof reply;
        return drv.IoCtl(KvWire::FbDriverVersionCode, request, sizeof request, reply, &size, nullptr);
    };
    EXPECT_EQ(version(zero), KVAPI_OK);
    EXPECT_EQ(version(one), KVAPI_E_TIMEOUT);
    EXPECT_EQ(version(one), KVAPI_E_TIMEOUT);
    EXPECT_EQ(version(one), KVAPI_OK) << "the fault was used up";

    host.SetRecording(false);
    host.ClearRequests();
    EXPECT_EQ(version(zero), KVAPI_OK);
    EXPECT_TRUE(host.Requests().empty());

    // A long run keeps the newest requests only.
    host.SetRecording(true);
    // MaxRequests calls to card 0 and one to card 1 make one more than the limit, so something has
    // to be dropped. The bounds below allow old entries to go in bulk, but the request to card 1
    // must still be the last.
    for (size_t i = 0; i < SimHost::MaxRequests; i++)
        ASSERT_EQ(version(zero), KVAPI_OK);
    EXPECT_EQ(version(one), KVAPI_OK);
    const std::vector<SimRequest> kept = host.Requests();
    EXPECT_LE(kept.size(), SimHost::MaxRequests);
    EXPECT_GE(kept.size(), SimHost::MaxRequests / 2);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().m_path, "/dev/KvPcie1");
}

// A port's file is made at its first byte, and a source reads once or loops, never
// spinning on an empty file.
TEST(SimHostTest, PortFilesOpenAtTheFirstByteAndLoopOnRequest)
{
    char dir[] = "/tmp/simfiles-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.bin", empty = std::string(dir) + "/empty.bin";
    {
        SimFileSink sink(out);
        EXPECT_FALSE(std::filesystem::exists(out)) << "made before any byte";
        ASSERT_TRUE(sink.Write("abc", 3));
        ASSERT_TRUE(sink.Write("de", 2));
        EXPECT_EQ(sink.Written(), 5u);
    }
    std::ofstream(empty).flush();

    // With the 5 bytes "abcde" on disk, a looping read of 12 returns 5 + 5 + 2 bytes and has not
    // ended, while a single pass asked for 8 returns 5 and has ended within that same call. A
    // looping empty file returns 0 bytes without ending, so 0 alone does not mean the end.
    const struct
    {
        const std::string* path;
        bool loop;
        size_t ask;
        std::string want;
        bool ended;
    } cases[] = {
        {&out, false, 8, "abcde", true},
        {&out, true, 12, "abcdeabcdeab", false},
        {&empty, true, 4, "", false},
        {&empty, false, 4, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.path + (c.loop ? " loop" : " once"));
        SimFileSource source(*c.path, c.loop);
        std::string got(c.ask, '\0');
        got.resize(source.Read(got.data(), got.size()));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(source.Ended(), c.ended);
    }
    // An impossible path goes unnoticed when the sink is built; the failure shows at the first
    // write, when the file is to be made.
    SimFileSink bad(std::string(dir) + "/no/such/dir/out.bin");
    EXPECT_FALSE(bad.Write("x", 1));
    std::filesystem::remove_all(dir);
}

namespace {

// Answers code 1 only a while after it is first asked, code 2 at once; the value is how
// often the node answered.
class LateNode : public SimNode
{
public:
    static constexpr auto Delay = std::chrono::milliseconds(500);

    int Decode(SimIoctl&) override { return 0; }
    // The first request with code 1 sets m_answerAt and returns without touching the caller's
    // value or the count. When the host asks again, m_deferred is set, so the same request falls
    // through to the counting line and gets its value there.
    int Answer(SimIoctl& call) override
    {
        if (call.m_code == 1 && !m_deferred) {
            m_deferred = true;
            m_due = std::chrono::steady_clock::now() + Delay;
            call.m_answerAt = m_due;
            m_waiting = true;
            return 0;
        }
        *static_cast<int*>(call.m_arg) = ++m_answers;
        return 0;
    }

    bool m_deferred = false;
    std::chrono::steady_clock::time_point m_due{};
    // Atomic because the test's thread polls it while Answer runs in another thread; the test
    // reads m_due after joining that thread, so m_due can be plain.
    std::atomic<bool> m_waiting{false};
    int m_answers = 0;
};

} // namespace

// Two descriptors on one node are used from two threads. If the node stayed locked while the late
// request waits, the second request could not return until the late one was answered.
TEST(SimHostTest, ANodeThatIsNotReadyAnswersLaterAndLeavesItsLockMeanwhile)
{
    SimHost host;
    LateNode& node = host.Add("/dev/KvPcie0", std::make_shared<LateNode>(), "/dev/KvPcie");
    const int late = XpSys::Open("/dev/KvPcie0", O_RDWR);
    const int other = XpSys::Open("/dev/KvPcie0", O_RDWR);
    ASSERT_GE(late, 0);
    ASSERT_GE(other, 0);

    int lateValue = 0;
    std::atomic<bool> lateDone{false};
    std::chrono::steady_clock::time_point lateReturned{};
    std::thread waiter([&] {
        EXPECT_EQ(XpSys::Ioctl(late, 1, &lateValue), 0);
        lateReturned = std::chrono::steady_clock::now();
        lateDone = true;
    });
    // Waits until the late request has reached the node, giving up after 5000 naps of 1 ms.
    // Without this the second request could come first and would meet no waiting one.
    for (int i = 0; i < 5000 && !node.m_waiting; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(node.m_waiting);
    int otherValue = 0;
    EXPECT_EQ(XpSys::Ioctl(other, 2, &otherValue), 0);
    EXPECT_FALSE(lateDone) << "the other request waited for the late one";
    waiter.join();
    EXPECT_EQ(otherValue, 1);
    // The deferral itself counted nothing: code 2 took answer 1, and the repeated code 1 took
    // answer 2.
    EXPECT_EQ(lateValue, 2) << "asked again once due";
    EXPECT_GE(lateReturned, node.m_due);
    XpSys::Close(late);
    XpSys::Close(other);
}
