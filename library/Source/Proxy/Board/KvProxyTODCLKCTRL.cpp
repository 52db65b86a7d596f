/*
 * Queries the time-of-day clock's status as one 32-byte reply and translates the driver's state
 * and source words to the library's numbers.
 */
#include "Proxy/Board/KvProxyTODCLKCTRL.h"

namespace Kvapi {

namespace {

int MapState(uint32_t word)
{
    switch (word) {
    case 0:
        return 4;
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        return 1;  // a state the library does not know reads as the first
    }
}

constexpr int kSourceFlagSet = 112;
constexpr int kSourceFlagClear = 111;

} // namespace

KVAPI_RESULT KvProxyTODCLKCTRL::GetStatus(KvTodClockStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[32];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    status->m_state = MapState(KvFbGet<uint32_t>(reply, 0));
    status->m_w1 = KvFbGet<int32_t>(reply, 4);
    // Only exactly 1 counts as set; a word of 2 gives 111.
    status->m_source = KvFbGet<uint32_t>(reply, 8) == 1 ? kSourceFlagSet : kSourceFlagClear;
    // The 64-bit times start at offset 16, so bytes 12 to 15 of the reply are not read.
    status->m_timeA.SetNs(KvFbGet<int64_t>(reply, 16));
    status->m_timeB.SetNs(KvFbGet<int64_t>(reply, 24));
    return KVAPI_OK;
}

} // namespace Kvapi
