/*
 * Checks that terminal echo can be switched off and comes back, whether the object is told so, is
 * destroyed or the program is interrupted. The fixture opens a pseudo-terminal and reads the echo
 * flag from its slave side. The interrupt case runs this executable a second time and hands over
 * the descriptor number in an environment variable; the parent then checks how the child ended and
 * what state the shared terminal is in.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "TerminalEcho.h"

using Lanthor::TerminalEcho;

namespace {

class TerminalEchoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            GTEST_SKIP() << "no pseudo-terminal available here";
    }
    void TearDown() override
    {
        if (m_slave >= 0)
            close(m_slave);
        if (m_master >= 0)
            close(m_master);
    }
    bool Echo() const
    {
        termios t;
        EXPECT_EQ(tcgetattr(m_slave, &t), 0);
        return (t.c_lflag & ECHO) != 0;
    }

    // Both start at -1 so that TearDown, which also runs after a skipped SetUp, closes only what
    // was opened.
    int m_master = -1;
    int m_slave = -1;
};

} // namespace

TEST_F(TerminalEchoTest, SwitchesEchoOfTheTerminal)
{
    TerminalEcho terminal(m_slave);
    ASSERT_TRUE(Echo());
    terminal.SetEcho(false);
    EXPECT_FALSE(Echo());
    terminal.SetEcho(true);
    EXPECT_TRUE(Echo());
    {
        TerminalEcho forgotten(m_slave);
        forgotten.SetEcho(false);
    }
    EXPECT_TRUE(Echo()) << "an object going away turns echo back on";
}

// The interrupted program is this test executable run again for the case below: a
// fresh process, since a thread sanitizer does not deliver signals to the child of a
// multi-threaded fork.
TEST_F(TerminalEchoTest, InterruptRestoresEchoBeforeTheProgramEnds)
{
    // env keeps a bare pointer into this string, so it must live until execve. The number stays
    // valid in the child because the slave descriptor is inherited across fork and exec.
    const std::string fdVar = "KV_TERMINAL_ECHO_FD=" + std::to_string(m_slave);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.push_back(const_cast<char*>(fdVar.c_str()));
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=TerminalEchoInterrupted.*";
    char* argv[] = {self, filter, nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execve(self, argv, env.data());
        // Reached only if execve fails. The child then exits normally with 127, and the check for
        // death by SIGINT reports it.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        << "the interrupt still ends it (status " << status << ")";
    // The flag belongs to the terminal, not to a process, so the parent sees what the child left
    // behind.
    EXPECT_TRUE(Echo());
}

// Run only as the program above interrupts.
TEST(TerminalEchoInterrupted, TurnsEchoOffAndIsInterrupted)
{
    const char* fd = std::getenv("KV_TERMINAL_ECHO_FD");
    if (fd == nullptr)
        GTEST_SKIP() << "run by InterruptRestoresEchoBeforeTheProgramEnds";
    TerminalEcho terminal(std::atoi(fd));
    terminal.SetEcho(false);
    raise(SIGINT);
    FAIL() << "the interrupt did not end the program";
}

TEST(TerminalEchoPlainInput, NothingHappensOnAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TerminalEcho terminal(fds[0]);
    terminal.SetEcho(false);
    terminal.SetEcho(true);
    struct sigaction now;
    // A null new action only queries the current one. SetEcho(false) on a pipe must leave SIGINT
    // at its default.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "no handler left behind";
    close(fds[0]);
    close(fds[1]);
}
