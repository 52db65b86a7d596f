// Refusals where the base would reach registers the USB devices do not have: GPS, the RF
// chip's serial interface and the classic modulator's control and counter words.
#include "Device/Kvu/KvuHal.h"

namespace Kvapi {


// The parameter is unnamed because nothing is stored through it: the caller's variable keeps its
// old contents, so the result has to be checked before the value is used.
KVAPI_RESULT KvuHal::GetGpsSyncStatus(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::ClearGpsErrors()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetGpsErrors(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetGpsPpsStatus(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetGpsMode(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The mode is not examined, so valid and invalid values get the same refusal.
KVAPI_RESULT KvuHal::SetGpsMode(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetGpsCounter(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Neither output is written, so no partial time is left behind after the refusal.
KVAPI_RESULT KvuHal::GetGpsTime(uint32_t*, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::RfChipRead(int, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::RfChipReset()
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Returns at once without polling; a caller sees the refusal and not a timeout.
KVAPI_RESULT KvuHal::RfChipWaitReady()
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The byte is dropped and nothing is queued, so a later read cannot return it.
KVAPI_RESULT KvuHal::RfChipWrite(int, uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetModCtrlA(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::SetModCtrlA(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetRfFlag0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::SetRfFlag0(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetRfFlag2(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::SetRfFlag2(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Takes no value, unlike the setters of flags 0 and 2, but is refused in the same way.
KVAPI_RESULT KvuHal::SetRfFlag5()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetRfFlag5(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetModFlag17(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::SetModFlag17(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetModReg96(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::SetModReg96(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetModReg96Bit0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::SetModReg96Bit0(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::ClearModCounters(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Both flag outputs stay as the caller left them; initialise them if they are read regardless of
// the result.
KVAPI_RESULT KvuHal::GetModCounterFlags(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvuHal::GetModRegX78(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
