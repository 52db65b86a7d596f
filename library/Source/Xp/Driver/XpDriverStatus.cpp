/*
 * Turns a positive driver status into a library result by direct table lookup. The table has one
 * row per status in ascending order, and a compile-time check ties row order and row count to the
 * first and last status of the range. The lookup relies on that check and does only a range test
 * of its own at run time.
 */
#include "Xp/Driver/XpDriverStatus.h"

#include <iterator>

namespace Kvapi {

namespace {

struct StatusRow
{
    // Read only by the compile-time check; the lookup goes by position.
    KvWire::DriverStatus m_status;
    uint16_t m_result;
};

// Indexed by status - first status; the drivers fix the values.
constexpr StatusRow kStatusTable[] = {
    {KvWire::DRV_E_OUT_OF_MEM, KVAPI_E_OUT_OF_MEM},
    {KvWire::DRV_E_TOO_LONG, KVAPI_E_TOO_LONG},
    {KvWire::DRV_E_INVALID_ARG, KVAPI_E_INVALID_ARG},
    {KvWire::DRV_E_NOT_SUPPORTED, KVAPI_E_NOT_SUPPORTED},
    {KvWire::DRV_E_NOT_FOUND, KVAPI_E_NOT_FOUND},
    {KvWire::DRV_E_TIMEOUT, KVAPI_E_TIMEOUT},
    {KvWire::DRV_E_NOT_INITIALIZED, KVAPI_E_NOT_INITIALIZED},
    {KvWire::DRV_E_CONFIG, KVAPI_E_CONFIG},
    {KvWire::DRV_E_IN_USE, KVAPI_E_IN_USE},
    {KvWire::DRV_E_OUT_OF_RESOURCES, KVAPI_E_OUT_OF_RESOURCES},
    {KvWire::DRV_E_EVENT_POWER, KVAPI_E_EVENT_POWER},
    {KvWire::DRV_E_DEV_DRIVER, KVAPI_E_DEV_DRIVER},
    {KvWire::DRV_E_DEV_DRIVER_1000E, KVAPI_E_DEV_DRIVER},
    {KvWire::DRV_E_BUSY, KVAPI_E_BUSY},
    {KvWire::DRV_E_NOT_SUPPORTED_10010, KVAPI_E_NOT_SUPPORTED},
    {KvWire::DRV_E_NOT_STARTED, KVAPI_E_NOT_STARTED},
    {KvWire::DRV_E_OUT_OF_RESOURCES_10012, KVAPI_E_OUT_OF_RESOURCES},
    {KvWire::DRV_E_DRIVER_INCOMP, KVAPI_E_DRIVER_INCOMP},
    {KvWire::DRV_E_BUF_TOO_SMALL, KVAPI_E_BUF_TOO_SMALL},
    {KvWire::DRV_E_BUF_TOO_LARGE, KVAPI_E_BUF_TOO_LARGE},
    {KvWire::DRV_E_DEV_DRIVER_10016, KVAPI_E_DEV_DRIVER},
    {KvWire::DRV_E_NO_POWER, KVAPI_E_NO_POWER},
    {KvWire::DRV_E_EXCL_ACCESS_REQD, KVAPI_E_EXCL_ACCESS_REQD},
    {KvWire::DRV_E_LOCKED, KVAPI_E_LOCKED},
    {KvWire::DRV_E_NOT_IMPLEMENTED, KVAPI_E_NOT_IMPLEMENTED},
    {KvWire::DRV_E_NOT_IMPLEMENTED_1001B, KVAPI_E_NOT_IMPLEMENTED},
    {KvWire::DRV_E_INVALID_MODE, KVAPI_E_INVALID_MODE},
    {KvWire::DRV_E_DEV_DRIVER_1001D, KVAPI_E_DEV_DRIVER},
    {KvWire::DRV_E_INVALID_MODE_1001E, KVAPI_E_INVALID_MODE},
    {KvWire::DRV_E_NOT_FOUND_1001F, KVAPI_E_NOT_FOUND},
    {KvWire::DRV_E_DEV_DRIVER_10020, KVAPI_E_DEV_DRIVER},
    {KvWire::DRV_E_DEV_DRIVER_10021, KVAPI_E_DEV_DRIVER},
    {KvWire::DRV_E_KEYWORD, KVAPI_E_KEYWORD},
    {KvWire::DRV_E_TOO_LONG_10023, KVAPI_E_TOO_LONG},
    {KvWire::DRV_E_EEPROM_FULL, KVAPI_E_EEPROM_FULL},
    {KvWire::DRV_E_ALREADY_EXCL_ACCESS, KVAPI_E_ALREADY_EXCL_ACCESS},
};
// Proves at compile time that row i holds status first + i, so a row that is missing, doubled or
// out of place stops the build instead of shifting the results after it.
constexpr bool IndexedByStatus()
{
    for (size_t i = 0; i < std::size(kStatusTable); ++i)
        if (kStatusTable[i].m_status != XpDriverStatusFirst + int64_t(i))
            return false;
    // Matching rows alone would let a table that ends early pass, and the lookup would then read
    // past its end for the last statuses.
    return std::size(kStatusTable) == XpDriverStatusLast - XpDriverStatusFirst + 1;
}
static_assert(IndexedByStatus());

} // namespace

KVAPI_RESULT XpDriverStatusToResult(int64_t status)
{
    // Both bounds belong to the table. The test has to precede the subtraction, since the index is
    // not checked again.
    if (status < XpDriverStatusFirst || status > XpDriverStatusLast)
        return KVAPI_E_DEV_DRIVER;
    // For example, first + 2 gives index 2, the row of KVAPI_E_INVALID_ARG.
    return kStatusTable[status - XpDriverStatusFirst].m_result;
}

} // namespace Kvapi
