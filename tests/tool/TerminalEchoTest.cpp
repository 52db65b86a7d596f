#include <gtest/gtest.h>

#include <csignal>
#include <pty.h>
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

TEST_F(TerminalEchoTest, InterruptRestoresEchoBeforeTheProgramEnds)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TerminalEcho terminal(m_slave);
        terminal.SetEcho(false);
        raise(SIGINT);
        _exit(0);  // not reached: the interrupt ends the program
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "the interrupt still ends it";
    EXPECT_TRUE(Echo());
}

TEST(TerminalEchoPlainInput, NothingHappensOnAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TerminalEcho terminal(fds[0]);
    terminal.SetEcho(false);
    terminal.SetEcho(true);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "no handler left behind";
    close(fds[0]);
    close(fds[1]);
}
