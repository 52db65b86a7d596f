// The millisecond clock of the streaming paths: tick count and sleep behind one seam, so
// that tests can run the FIFO and the paths on a clock they advance themselves.
#pragma once

#include <cstdint>

namespace Kvapi {

class IVdtpClock
{
public:
    virtual ~IVdtpClock() = default;
    /// Milliseconds on a 32-bit wrapping scale; compare differences only.
    virtual uint32_t Ticks() = 0;
    virtual void Sleep(int ms) = 0;

    /// The process's monotonic tick count and a real sleep.
    static IVdtpClock& System();
};

} // namespace Kvapi
