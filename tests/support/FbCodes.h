// The ioctl codes of the function-block types the tests' simulated cards answer, written
// out as the driver interface fixes them (not taken from the library's type table).
#pragma once

#include <cstdint>

namespace kvtest::FbCode {

inline constexpr uint32_t CORE_DEBUG = 0xC018CD67u;
inline constexpr uint32_t CORE_EVENT = 0xC020CC68u;
inline constexpr uint32_t CORE_IOCONFIG = 0xC018CD6Bu;
inline constexpr uint32_t CORE_PROPS = 0xC070CD6Eu;
inline constexpr uint32_t CORE_TOD = 0xC018CD7Bu;
inline constexpr uint32_t CORE_VPD = 0xC030CD7Du;
inline constexpr uint32_t BURSTFIFO = 0xC018CD8Eu;
inline constexpr uint32_t CDMAC = 0xC020CD66u;
inline constexpr uint32_t CLKCNT = 0xC010CDB8u;
inline constexpr uint32_t DATAC = 0xC014CDAFu;
inline constexpr uint32_t DDRFIFO = 0xC018CDACu;
inline constexpr uint32_t GENLOCKCTRL = 0xC028CD90u;
inline constexpr uint32_t IQDOWNSRC = 0xC018CDB3u;
inline constexpr uint32_t IQINV = 0xC014CDB5u;
inline constexpr uint32_t IQSYNC = 0xC01CCDA6u;
inline constexpr uint32_t IQUP = 0xC01CCDA7u;
inline constexpr uint32_t KA = 0xC018CD6Cu;
inline constexpr uint32_t LEDB = 0xC020CD6Du;
inline constexpr uint32_t Nw = 0xC018CD97u;
inline constexpr uint32_t REBOOT = 0xC014CD6Fu;
inline constexpr uint32_t SPIMF = 0xC018CD78u;
inline constexpr uint32_t TODCLKCTRL = 0xC020CD96u;

} // namespace kvtest::FbCode
