/*
 * Controls the board's LED. SetLed turns a state number into a row of four control values, which
 * SetLedControl sends to the driver. GetLedState uses QueryLed only to learn whether the driver
 * answers.
 */
#include "Proxy/Board/KvProxyLEDB.h"

#include <iterator>

namespace Kvapi {

namespace {
constexpr uint32_t kLedReplySize = 16;

// One row of arguments for SetLedControl, in its parameter order.
struct LedControl
{
    int manual, c1, c2, c3;
};
// Indexed by state; the last releases the LED to the hardware.
constexpr LedControl kLedStates[] = {
    {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}, {1, 0, 0, 1}, {0, 0, 0, 0},
};
// Ties the table length to LedHardware, so the range check in SetLed also bounds the index.
static_assert(std::size(kLedStates) == KvProxyLEDB::LedHardware + 1);
} // namespace

KVAPI_RESULT KvProxyLEDB::GetLedState(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (auto r = QueryLed(); r != KVAPI_OK)
        return r;
    *state = LedHardware;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLEDB::QueryLed()
{
    uint8_t reply[kLedReplySize];
    return Query(IoctlCode, Cmd::QueryLed, reply, sizeof reply);
}

KVAPI_RESULT KvProxyLEDB::SetLedControl(int manual, int c1, int c2, int c3)
{
    return SetWords(IoctlCode, Cmd::SetLedControl, {KvFbByte(manual), KvFbByte(c1), KvFbByte(c2), KvFbByte(c3)});
}

KVAPI_RESULT KvProxyLEDB::SetLed(int state)
{
    if (state < 0 || state > LedHardware)
        return KVAPI_E_INVALID_ARG;
    // State 3 sends 1, 1, 1, 0.
    const LedControl& c = kLedStates[state];
    return SetLedControl(c.manual, c.c1, c.c2, c.c3);
}

} // namespace Kvapi
