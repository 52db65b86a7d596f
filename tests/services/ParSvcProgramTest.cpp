// The parameter-service stand-in started as a program, with the version it is given.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "Demod/ParSvcClient.h"
#include "DeviceDescriptor.h"
#include "KvDevice.h"

// Passed to posix_spawn below, so the program inherits the pipe path the test has set.
extern char** environ;

namespace {

class ProgramDevice : public Kvapi::KvDevice
{
public:
    bool IsAttached() const override { return true; }
    KVAPI_RESULT GetDescriptor(Kvapi::DeviceDescriptor* d) override
    {
        *d = Kvapi::DeviceDescriptor{};
        return KVAPI_OK;
    }
};

// kvparsvc in a pipe directory of its own, ended with the object.
class ParSvcProgram
{
public:
    // Starts the program with its standard output on a pipe and returns once it has printed its
    // first line. If a step fails the object still exists, but Ready() is false.
    explicit ParSvcProgram(const char* major)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's output goes to the write end, and the read end, which only the parent uses,
        // is closed in the child.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(KVPARSVC_EXE), const_cast<char*>(major), nullptr};
        if (posix_spawn(&m_pid, KVPARSVC_EXE, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its own write end. Otherwise a program that exits without printing
        // would leave the read below waiting forever instead of meeting the end of the stream.
        close(out[1]);
        char line[16] = {};
        FILE* f = fdopen(out[0], "r");
        // Blocks until a line arrives, and accepts nothing but the exact word with its newline.
        m_ready = f != nullptr && fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
        if (f != nullptr)
            fclose(f);
    }
    ~ParSvcProgram()
    {
        // The check matters because kill with -1 would signal every process the user may reach.
        // The wait reaps the child, so no zombie remains.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    // A copy would end and wait for the same process twice.
    ParSvcProgram(const ParSvcProgram&) = delete;
    ParSvcProgram& operator=(const ParSvcProgram&) = delete;
    bool Ready() const { return m_pid > 0 && m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace

// Runs the client against a separate process, once with a major that is refused (17) and once with
// one that is accepted.
TEST(ParSvcProgramTest, TheProgramServesWithTheMajorItIsGiven)
{
    char dir[] = "/tmp/kvparsvcpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set before the program is spawned, since the child gets the environment as it is at that
    // moment.
    setenv("KVAPI_PIPES_PATH", (std::string(dir) + "/").c_str(), 1);
    ProgramDevice device;
    for (const char* major : {"3", "0x4"}) {
        SCOPED_TRACE(major);
        // Declared before the proxy and so destroyed after it: the program is still running if the
        // proxy's destructor has to detach.
        ParSvcProgram program(major);
        ASSERT_TRUE(program.Ready());
        Kvapi::Service::Proxy proxy;
        int32_t code = -1000;
        try {
            proxy.Attach(device, 1, 0, false);
            EXPECT_TRUE(proxy.GetParGroups().empty());
            proxy.Detach();
        } catch (const Kvapi::Service::Exc& e) {
            code = e.m_Code;
        }
        // For 0x4 the code keeps its starting value, which means that attach, the group request
        // and detach all went through without a service exception.
        EXPECT_EQ(code, std::string(major) == "3" ? 17 : -1000);
    }
    unsetenv("KVAPI_PIPES_PATH");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
