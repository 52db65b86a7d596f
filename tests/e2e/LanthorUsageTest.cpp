/*
 * Runs the Lanthor executable as a child process and checks its text and exit status for usage
 * requests, runs without devices, unwritable output and a service that stays silent. Each run gets
 * a temporary pipe directory with a network-device service that lists nothing. Most cases go
 * through a shell with popen and compare all of standard output with a fixed text or golden file.
 * The unwritable-output case forks and executes the tool directly, because it must arrange the
 * child's descriptors and signal handling itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Xp.h"
#include "support/NetDevServiceGuard.h"

namespace {

struct RunResult
{
    std::string out;
    int status;
};

// Runs the tool with the given pipe directory.
RunResult RunLanthorIn(const std::string& dir, const std::string& args)
{
    // The network-device service lists nothing, so the scan probes no network.
    const KvTest::NetDevServiceInDir netDevService(dir);
    // The shell parses args as they stand, so several options fit in one string and callers quote
    // special characters themselves, as in '/?'.
    const std::string cmd = "KVAPI_PIPES_PATH=" + dir + "/ " + LANTHOR_EXE + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    RunResult r{{}, -1};
    if (p == nullptr)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs the tool with a pipe directory of its own, so no local service is found.
RunResult RunLanthor(const std::string& args)
{
    char dir[] = "/tmp/kvlanthorXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {{}, -1};
    RunResult r = RunLanthorIn(dir, args);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

enum class Output { Closed, Full, BrokenPipe };

// Runs the tool with its standard output closed, on /dev/full, or on a pipe whose reader
// is gone while broken pipes are ignored; its exit status.
int ExitStatusWithoutOutput(Output output, const char* arg)
{
    char dir[] = "/tmp/kvlanthorXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return -1;
    int pipeEnds[2] = {-1, -1};
    if (output == Output::BrokenPipe && pipe(pipeEnds) != 0)
        return -1;
    // Created before the fork so that it is there when the tool starts; the child leaves through
    // execl or _exit, so its copy of the object is never destroyed there.
    const auto netDevService = std::make_unique<KvTest::NetDevServiceInDir>(dir);
    const pid_t child = fork();
    if (child == 0) {
        setenv("KVAPI_PIPES_PATH", dir, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        switch (output) {
        case Output::Closed:
            close(1);
            break;
        case Output::Full:
            dup2(open("/dev/full", O_WRONLY), 1);
            break;
        case Output::BrokenPipe:
            // An ignored signal stays ignored across execl, so the tool gets a write error instead
            // of being killed by SIGPIPE.
            signal(SIGPIPE, SIG_IGN);
            // The child's inherited read end would itself count as a reader and keep the pipe from
            // being broken.
            close(pipeEnds[0]);
            dup2(pipeEnds[1], 1);
            break;
        }
        execl(LANTHOR_EXE, LANTHOR_EXE, arg, static_cast<char*>(nullptr));
        // Reached only if execl fails; 99 differs from the 255 the test expects.
        _exit(99);
    }
    if (pipeEnds[0] >= 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
    }
    int st = 0;
    // After a failed fork child is -1, and waitpid would then wait for any child, hence the check
    // first.
    const bool waited = child > 0 && waitpid(child, &st, 0) == child;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return waited && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadGoldenFile(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* const kUsage =
    "Lanthor V1.7.1\n"
    "\n"
    "Usage:\n"
    "  Lanthor [-rate <serial>]\n"
    "\n"
    "Where:\n"
    "  -rate <serial>  Run sustainable rate test for device with SN=<serial>, e.g. \"-rate 5086200015\"\n"
    "\n"
    "Examples:\n"
    "  Lanthor\n"
    "  Lanthor -rate 5086200015\n";

} // namespace

TEST(LanthorUsageTest, UsageOptionPrintsBannerAndUsageOnly)
{
    for (const char* args : {"-?", "'/?'", "-rate 5086200015 -?", "-x -? extra"}) {
        SCOPED_TRACE(args);
        const RunResult r = RunLanthor(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
    }
}

TEST(LanthorUsageTest, WithoutDevicesEveryVersionIsNotPresent)
{
    const std::string golden = ReadGoldenFile(KV_TEST_DATA_DIR "/tool/lanthor_no_devices.txt");
    // The unknown option changes nothing, and -rate with this eight-digit number also gives just
    // the plain report, unlike the ten-digit serial in the next test.
    for (const char* args : {"", "-x unknown", "-rate 12345678"}) {
        SCOPED_TRACE(args);
        const RunResult r = RunLanthor(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, golden);
    }
}

TEST(LanthorUsageTest, RateTestWithoutTheDeviceEndsWithAnError)
{
    const RunResult r = RunLanthor("-rate 5086200015");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, ReadGoldenFile(KV_TEST_DATA_DIR "/tool/lanthor_no_devices.txt") +
                         "ERROR: Failed to attach to device with SN=5086200015. Canceling "
                         "sustainable DMA rate test.\n");
}

TEST(LanthorUsageTest, ExitsWithTheErrorStatusWhenTheReportCannotBeWritten)
{
    const struct
    {
        Output output;
        const char* name;
    } outputs[] = {
        {Output::Closed, "closed"},
        {Output::Full, "/dev/full"},
        {Output::BrokenPipe, "broken pipe"},
    };
    for (const auto& o : outputs) {
        // The first argument asks for the usage text and the second leads to the normal report, so
        // both are tried on each of the three outputs.
        for (const char* arg : {"-?", "-x"}) {
            SCOPED_TRACE(std::string(o.name) + " " + arg);
            EXPECT_EQ(ExitStatusWithoutOutput(o.output, arg), 255);
        }
    }
}

TEST(LanthorUsageTest, AServiceThatNeverAnswersIsNotPresent)
{
    char dir[] = "/tmp/kvlanthorXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("KVAPI_PIPES_PATH", dir, 1);
    std::unique_ptr<Kvapi::IXpPipeListener> listener(Kvapi::Xp::Instance().CreatePipeListener());
    ASSERT_EQ(listener->Create("DemodRecvPipe"), KVAPI_OK);
    unsetenv("KVAPI_PIPES_PATH");
    // Takes the tool's connection and then says nothing, for ten seconds at most.
    std::atomic<bool> done{false};
    std::thread service([&] {
        Kvapi::IXpPipeConnection* accepted = nullptr;
        if (listener->Accept(&accepted) != KVAPI_OK)
            return;
        // 1000 waits of 10 ms make ten seconds, above the eight-second limit below, so a tool that
        // waited for the connection to close would fail the test.
        for (int i = 0; i < 1000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        delete accepted;
    });

    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = RunLanthorIn(dir, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    // The order matters: done ends the sleep loop, Cancel is for a thread still in Accept, and the
    // join must precede the reset because the thread uses the listener.
    done = true;
    listener->Cancel();
    service.join();
    listener.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadGoldenFile(KV_TEST_DATA_DIR "/tool/lanthor_no_devices.txt"));
}
