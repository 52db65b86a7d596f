// The drivers' failure statuses: an ioctl returns one negated, outside the range of errno
// values. Named after the library result each one maps to; where several map to one
// result, the later ones carry their number.
#pragma once

#include <cstdint>

namespace KvWire {

enum DriverStatus : int32_t {
    DRV_OK = 0,
    DRV_E_OUT_OF_MEM = 0x10002,
    DRV_E_TOO_LONG = 0x10003,
    DRV_E_INVALID_ARG = 0x10004,
    DRV_E_NOT_SUPPORTED = 0x10005,
    DRV_E_NOT_FOUND = 0x10006,
    DRV_E_TIMEOUT = 0x10007,
    DRV_E_NOT_INITIALIZED = 0x10008,
    DRV_E_CONFIG = 0x10009,
    DRV_E_IN_USE = 0x1000A,
    DRV_E_OUT_OF_RESOURCES = 0x1000B,
    DRV_E_EVENT_POWER = 0x1000C,
    DRV_E_DEV_DRIVER = 0x1000D,
    DRV_E_DEV_DRIVER_1000E = 0x1000E,
    DRV_E_BUSY = 0x1000F,
    DRV_E_NOT_SUPPORTED_10010 = 0x10010,
    DRV_E_NOT_STARTED = 0x10011,
    DRV_E_OUT_OF_RESOURCES_10012 = 0x10012,
    DRV_E_DRIVER_INCOMP = 0x10013,
    DRV_E_BUF_TOO_SMALL = 0x10014,
    DRV_E_BUF_TOO_LARGE = 0x10015,
    DRV_E_DEV_DRIVER_10016 = 0x10016,
    DRV_E_NO_POWER = 0x10017,
    DRV_E_EXCL_ACCESS_REQD = 0x10018,
    DRV_E_LOCKED = 0x10019,
    DRV_E_NOT_IMPLEMENTED = 0x1001A,
    DRV_E_NOT_IMPLEMENTED_1001B = 0x1001B,
    DRV_E_INVALID_MODE = 0x1001C,
    DRV_E_DEV_DRIVER_1001D = 0x1001D,
    DRV_E_INVALID_MODE_1001E = 0x1001E,
    DRV_E_NOT_FOUND_1001F = 0x1001F,
    DRV_E_DEV_DRIVER_10020 = 0x10020,
    DRV_E_DEV_DRIVER_10021 = 0x10021,
    DRV_E_KEYWORD = 0x10022,
    DRV_E_TOO_LONG_10023 = 0x10023,
    DRV_E_EEPROM_FULL = 0x10024,
    DRV_E_ALREADY_EXCL_ACCESS = 0x10025,
};

/// The first and last failure status.
inline constexpr int32_t DriverStatusFirst = DRV_E_OUT_OF_MEM;
inline constexpr int32_t DriverStatusLast = DRV_E_ALREADY_EXCL_ACCESS;

} // namespace KvWire
