// The tool against the stand-in demodulation service started as a program.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/NetDevServiceGuard.h"

extern char** environ;

namespace {

// The stand-in service program in its own pipe directory, ended with the object.
class DemodSvcProgram
{
public:
    // Returns only after the child has written its first line or closed its output, so the caller
    // checks Ready() before using the service. If pipe() fails, nothing is spawned and Ready()
    // stays false.
    DemodSvcProgram(const std::string& dir, const char* version)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The child gets the directory through environ, so the variable is set in the test process
        // just for the spawn and removed afterwards.
        setenv("KVAPI_PIPES_PATH", (dir + "/").c_str(), 1);
        char* argv[] = {const_cast<char*>(KVDEMODSVC_EXE), const_cast<char*>(version), nullptr};
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling
        // anything.
        if (posix_spawn(&m_pid, KVDEMODSVC_EXE, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        unsetenv("KVAPI_PIPES_PATH");
        posix_spawn_file_actions_destroy(&actions);
        // If the parent kept its write end open, fgets would never see end of file when the child
        // exits without a word.
        close(out[1]);
        // "ready" once the request pipe exists.
        char line[16] = {};
        FILE* f = fdopen(out[0], "r");
        m_ready = f != nullptr && fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
        if (f != nullptr)
            fclose(f);
    }
    ~DemodSvcProgram()
    {
        // The check matters because kill with -1 would signal every process it may reach. Waiting
        // reaps the child, so it is gone before the test removes the directory.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    // A copy would signal and reap the same pid a second time.
    DemodSvcProgram(const DemodSvcProgram&) = delete;
    DemodSvcProgram& operator=(const DemodSvcProgram&) = delete;
    bool Ready() const { return m_pid > 0 && m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Returns an empty string if popen fails. The exit status is not looked at, since the caller
// searches the text for one line.
std::string LanthorOutputWithService(const std::string& dir)
{
    // The network-device service lists nothing, so the scan probes no network.
    const KvTest::NetDevServiceInDir netDevService(dir);
    const std::string cmd = "KVAPI_PIPES_PATH=" + dir + "/ " + LANTHOR_EXE + " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

} // namespace

TEST(LanthorServiceTest, VersionLineShowsTheServiceVersion)
{
    char dir[] = "/tmp/kvlanthorsvcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
        DemodSvcProgram service(dir, "5.3.1.42");
        ASSERT_TRUE(service.Ready());
        const std::string out = LanthorOutputWithService(dir);
        EXPECT_NE(out.find("  KVAPI Service : v5.3.1.42\n"), std::string::npos) << out;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
