// The drivers' failure statuses, as a simulated driver returns them (negated).
#pragma once

#include <cstdint>

namespace KvSim {

enum SimStatus : int32_t {
    SIM_OK = 0,
    SIM_OUT_OF_MEMORY = 0x10002,
    SIM_INVALID_ARG = 0x10004,
    SIM_NOT_SUPPORTED = 0x10005,
    SIM_NOT_FOUND = 0x10006,
    SIM_TIMEOUT = 0x10007,
    SIM_NOT_INITIALIZED = 0x10008,
    SIM_IN_USE = 0x1000A,
    SIM_BUSY = 0x1000F,
    SIM_BUF_TOO_SMALL = 0x10014,
    SIM_EXCL_ACCESS_REQD = 0x10018,
    SIM_KEYWORD = 0x10022,
    SIM_ALREADY_EXCL_ACCESS = 0x10025,
};

} // namespace KvSim
