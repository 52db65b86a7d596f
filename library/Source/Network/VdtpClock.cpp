/*
 * Supplies the process-wide millisecond clock from the platform's tick count and sleep, built on
 * first use; negative sleeps become zero.
 */
#include "Network/VdtpClock.h"

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

class VdtpSystemClock final : public IVdtpClock
{
public:
    uint32_t Ticks() override { return XpGetTickCount(); }
    void Sleep(int ms) override { XpSleep(ms > 0 ? static_cast<unsigned>(ms) : 0u); }
};

} // namespace

IVdtpClock& IVdtpClock::System()
{
    static VdtpSystemClock clock;
    return clock;
}

} // namespace Kvapi
