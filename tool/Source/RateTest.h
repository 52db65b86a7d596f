// The sustainable DMA rate test: one port of one device is measured while, on request,
// every other input or output port carries an extra DMA load; a progress line is rewritten
// four times a second until the user presses ENTER.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "RateTestRig.h"
#include "TerminalEcho.h"

namespace Lanthor {

struct RateTestOptions
{
    int64_t serial = -1;
    int32_t port = 1;       ///< 1-based
    int64_t extraRate = 0;  ///< Mbit/s per loaded port; 0 loads nothing
};

class RateTest
{
public:
    static constexpr int kPeriodMs = 250;

    /// input is read for ENTER on a thread of its own; terminal echo is off while it waits.
    RateTest(IRateTestRig& rig, std::ostream& out, std::istream& input, ITerminal& terminal);

    /// Returns after ENTER (or the end of input). A failure to set up throws
    /// std::runtime_error with the message to print; the device's ports are left as they
    /// were found, whichever way the test ends.
    void Run(const RateTestOptions& options);

    /// hh:mm:ss, each part at least two digits.
    static std::string FormatDuration(double seconds);
    /// One decimal in Gbps, Mbps or kbps.
    static std::string FormatRate(int64_t bitsPerSecond);
    /// The whole progress line, from its carriage return on.
    static std::string ProgressLine(double seconds, int64_t bitsPerSecond);

private:
    IRateTestRig& m_Rig;
    std::ostream& m_Out;
    std::istream& m_Input;
    ITerminal& m_Terminal;
};

} // namespace Lanthor
