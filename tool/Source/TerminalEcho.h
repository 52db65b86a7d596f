// Echo of the terminal on standard input, switched off while the rate test waits for ENTER.
#pragma once

namespace Lanthor {

class ITerminal
{
public:
    virtual ~ITerminal() = default;
    virtual void SetEcho(bool on) = 0;
};

/// Sets or clears the echo flag of a terminal at once; on anything that is not a terminal
/// it does nothing. While echo is off, an interrupt, termination, hang-up or quit signal
/// first turns it back on and then takes its usual course, so the user's shell never
/// keeps a silent terminal.
class TerminalEcho : public ITerminal
{
public:
    explicit TerminalEcho(int fd);
    ~TerminalEcho() override;
    TerminalEcho(const TerminalEcho&) = delete;
    TerminalEcho& operator=(const TerminalEcho&) = delete;

    void SetEcho(bool on) override;

private:
    int m_Fd;
    bool m_Guarding = false;
};

/// Echo off for the life of the object, back on at every way out.
class EchoOff
{
public:
    explicit EchoOff(ITerminal& terminal) : m_Terminal(terminal) { m_Terminal.SetEcho(false); }
    ~EchoOff() { m_Terminal.SetEcho(true); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    ITerminal& m_Terminal;
};

} // namespace Lanthor
