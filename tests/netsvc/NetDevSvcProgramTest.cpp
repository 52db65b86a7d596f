// The stand-in network-device service started as a program in a private pipe directory.
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Device/Hal/KveSvcClient.h"
#include "NetDevSvcFixture.h"
#include "Network/KveListEnum.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives the child the
// test's environment, with the KVAPI_PIPES_PATH that SetUp has just set, so the service and the
// clients meet in the same directory.
extern char** environ;

namespace KvSim::Test {
namespace {

class NetDevSvcProgramTest : public NetDevSvcTest
{
protected:
    // Started with its arguments; true once it printed "ready".
    bool Spawn(std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), KVNETDEVSVC_EXE);
        // argv points into the strings of args, so args must not change from here on; the program
        // name is therefore inserted before this loop.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A failed spawn may leave the pid unspecified; -1 keeps TearDown from signalling and
        // waiting for a process that does not exist.
        if (posix_spawn(&m_pid, KVNETDEVSVC_EXE, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy of the write end still open, fgets would never see the end of the
        // pipe and would hang on a child that exits without printing.
        close(out[1]);
        char line[16] = {};
        FILE* f = fdopen(out[0], "r");
        const bool ready = f != nullptr && fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
        if (f != nullptr)
            fclose(f);
        return m_pid > 0 && ready;
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            // A process killed by SIGTERM fails WIFEXITED, so the service has to handle the signal
            // and return 0 by itself.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        NetDevSvcTest::TearDown();
    }
    pid_t m_pid = -1;
};

TEST_F(NetDevSvcProgramTest, ServesItsVersionAndItsList)
{
    ASSERT_TRUE(Spawn({"-v", "5.1.3.77", "-n", "3"}));
    {
        Kvapi::KveSvcClient client;
        ASSERT_EQ(OpenOnLoad(client), KVAPI_OK);
        int v[4] = {};
        ASSERT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{5, 1, 3, 77}));
    }
    KvapiService::KveListEnum list;
    ASSERT_TRUE(list.Open(true));
    std::vector<int64_t> serials;
    Kvapi::KveDeviceInfo info;
    // The cap of 10 turns a list that never ends into a failed comparison instead of a hang.
    while (serials.size() < 10 && list.Next(&info))
        serials.push_back(info.m_Serial);
    EXPECT_EQ(serials, (std::vector<int64_t>{1000, 1001, 1002}));
}

// With a host description, the list holds the netdev lines' devices and the service
// answers their types' properties.
TEST_F(NetDevSvcProgramTest, ListsTheNetworkDevicesOfAHostDescription)
{
    const std::string host = m_dir + "/net.host";
    // The temporary stream is flushed and closed at the end of this statement, before the program
    // reads the file. Device 41 names no serial number; the one expected below is 8152 * 1,000,000
    // + 41 = 8152000041.
    std::ofstream(host) << "netdev 40 serial=8120000040\nnetdev 41 type=8152 ports=3\n";
    ASSERT_TRUE(Spawn({"-f", host}));
    KvapiService::KveListEnum list;
    ASSERT_TRUE(list.Open(false));
    std::vector<int64_t> serials;
    Kvapi::KveDeviceInfo info;
    while (serials.size() < 10 && list.Next(&info))
        serials.push_back(info.m_Serial);
    list.Close();
    EXPECT_EQ(serials, (std::vector<int64_t>{8120000040, 8152000041}));
    Kvapi::KveSvcClient client;
    ASSERT_EQ(OpenOnLoad(client), KVAPI_OK);
    int64_t ports = 0;
    int v2 = 0, v3 = 0;
    ASSERT_EQ(client.GetPropertyValue("PORT_COUNT", 8152, 0, 0, -1, &ports, &v2, &v3), KVAPI_OK);
    EXPECT_EQ(ports, 3);
}

TEST_F(NetDevSvcProgramTest, RefusesBadArguments)
{
    const std::string bad = m_dir + "/bad.host", good = m_dir + "/good.host";
    std::ofstream(bad) << "netdev 40 serial=4711\n";
    std::ofstream(good) << "netdev 40\n";
    // A count of 513, an unacceptable serial number, a file that does not exist, and a count
    // together with a host file, although that file is acceptable by itself.
    const std::vector<std::string> cases[] = {
        {"-n", "513"}, {"-f", bad}, {"-f", m_dir + "/none.host"}, {"-n", "2", "-f", good}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        EXPECT_FALSE(Spawn(args));
        int status = 0;
        ASSERT_GT(m_pid, 0);
        waitpid(m_pid, &status, 0);
        // The process is already reaped, so TearDown must not signal or wait for this pid again.
        m_pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
}

} // namespace
} // namespace KvSim::Test
