#include "Xp/XpDriverStatus.h"

namespace Kvapi {

namespace {

// Indexed by status - 0x10002; the drivers fix the values, the entries are 16 bits wide.
constexpr uint16_t kStatusTable[] = {
    KVAPI_E_OUT_OF_MEM,        // 0x10002
    KVAPI_E_TOO_LONG,          // 0x10003
    KVAPI_E_INVALID_ARG,       // 0x10004
    KVAPI_E_NOT_SUPPORTED,     // 0x10005
    KVAPI_E_NOT_FOUND,         // 0x10006
    KVAPI_E_TIMEOUT,           // 0x10007
    KVAPI_E_NOT_INITIALIZED,   // 0x10008
    KVAPI_E_CONFIG,            // 0x10009
    KVAPI_E_IN_USE,            // 0x1000A
    KVAPI_E_OUT_OF_RESOURCES,  // 0x1000B
    KVAPI_E_EVENT_POWER,       // 0x1000C
    KVAPI_E_DEV_DRIVER,        // 0x1000D
    KVAPI_E_DEV_DRIVER,        // 0x1000E
    KVAPI_E_BUSY,              // 0x1000F
    KVAPI_E_NOT_SUPPORTED,     // 0x10010
    KVAPI_E_NOT_STARTED,       // 0x10011
    KVAPI_E_OUT_OF_RESOURCES,  // 0x10012
    KVAPI_E_DRIVER_INCOMP,     // 0x10013
    KVAPI_E_BUF_TOO_SMALL,     // 0x10014
    KVAPI_E_BUF_TOO_LARGE,     // 0x10015
    KVAPI_E_DEV_DRIVER,        // 0x10016
    KVAPI_E_NO_POWER,          // 0x10017
    KVAPI_E_EXCL_ACCESS_REQD,  // 0x10018
    KVAPI_E_LOCKED,            // 0x10019
    KVAPI_E_NOT_IMPLEMENTED,   // 0x1001A
    KVAPI_E_NOT_IMPLEMENTED,   // 0x1001B
    KVAPI_E_INVALID_MODE,      // 0x1001C
    KVAPI_E_DEV_DRIVER,        // 0x1001D
    KVAPI_E_INVALID_MODE,      // 0x1001E
    KVAPI_E_NOT_FOUND,         // 0x1001F
    KVAPI_E_DEV_DRIVER,        // 0x10020
    KVAPI_E_DEV_DRIVER,        // 0x10021
    KVAPI_E_KEYWORD,           // 0x10022
    KVAPI_E_TOO_LONG,          // 0x10023
    KVAPI_E_EEPROM_FULL,       // 0x10024
    KVAPI_E_ALREADY_EXCL_ACCESS,  // 0x10025
};
static_assert(sizeof kStatusTable / sizeof kStatusTable[0] == XpDriverStatusLast - XpDriverStatusFirst + 1);

} // namespace

KVAPI_RESULT XpDriverStatusToResult(int64_t status)
{
    if (status < XpDriverStatusFirst || status > XpDriverStatusLast)
        return KVAPI_E_DEV_DRIVER;
    return kStatusTable[status - XpDriverStatusFirst];
}

} // namespace Kvapi
