// The function-block types the library knows, with the ioctl code of each type.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Function-block type; 0 is no type. Types 1 to 6 are the CORE's own blocks.
enum class KvProxyType : int32_t {
    None = 0,
    CORE_DEBUG = 1,
    CORE_EVENT = 2,
    CORE_IOCONFIG = 3,
    CORE_PROPS = 4,
    CORE_TOD = 5,
    CORE_VPD = 6,
    ACCUFIFO = 7,
    AD9789ITF = 8,
    ASIRX = 9,
    ASITXG = 10,
    ASITXSER = 11,
    BURSTFIFO = 12,
    CDMAC = 13,
    CHSDIRX = 14,
    CHSDIRXPHYONLY = 15,
    CLKCNT = 16,
    CONSTSINK = 17,
    CONSTSOURCE = 18,
    DISEQC = 19,
    DATAC = 20,
    DATACDC = 21,
    DATAFIFO = 22,
    DDRFIFO = 23,
    DDRFRONT = 24,
    GENLOCKCTRL = 25,
    GPIO = 26,
    GPSTIME = 27,
    I2CM = 28,
    IOPARIN = 29,
    IOSERIN = 30,
    IQAGC = 32,
    IQDEMOD = 33,
    IQDOWNSRC = 34,
    IQFIR = 35,
    IQFIR2XCLK = 36,
    IQINV = 37,
    IQJESD = 38,
    IQMISC = 39,
    IQNOISE = 40,
    IQPWR = 41,
    IQSYNC = 42,
    IQUNPCK = 43,
    IQUP = 44,
    KA = 45,
    LEDB = 46,
    Nw = 47,
    LMH1981 = 48,
    MBCREBOOT = 49,
    REBOOT = 50,
    S12GTO3G = 51,
    SDITXPHY = 52,
    SDIDMX12G = 53,
    SDIMUX12G = 54,
    SDIRX = 55,
    SDIRXF = 56,
    SDIRXP = 57,
    SDITXF = 58,
    SDITXP = 59,
    SDIXCFG = 60,
    SENSTEMP = 61,
    SI2166ITF = 62,
    SPIM = 63,
    SPIMF = 64,
    SPIPROM = 65,
    ST425LR = 66,
    SWITCH = 67,
    TEMPFANMGR = 68,
    TODCLKCTRL = 69,
    TSRXFMT = 70,
    IO_5807 = 71,
    ATTNCTRL_5807 = 72,
    AD5320_5923 = 73,
    ADS4246_5923 = 74,
    DATASTMUX_5923 = 75,
    IQFIR_5923 = 76,
    IQCGRAB_5923 = 77,
    IQPWR_5923 = 78,
    IQSRC5923_5923 = 79,
    LNBH25_5923 = 80,
    S2STATS_5923 = 81,
    S2CRDEMOD_5923 = 82,
};

struct KvProxyTypeInfo
{
    KvProxyType m_type;
    const char* m_name;  ///< also the suffix of the proxy class
    uint8_t m_nr;        ///< ioctl number of the type's commands
    uint32_t m_code;     ///< the ioctl code every command of the type uses
};

/// The row of a type, null for a number that is not a type.
const KvProxyTypeInfo* KvProxyTypeFind(KvProxyType type);

/// Every row, in type order.
const KvProxyTypeInfo* KvProxyTypeTable(int* count);

/// _IOWR(type, nr, size): read-write direction, 14-bit size field, ioctl type and number.
constexpr uint32_t KvIoctlCode(uint32_t ioctlType, uint32_t nr, uint32_t size)
{
    return (3u << 30) | ((size & 0x3FFFu) << 16) | ((ioctlType & 0xFFu) << 8) | (nr & 0xFFu);
}

/// The function-block ioctl type, and CORE_EVENT's own.
inline constexpr uint32_t KvFbIoctlType = 0xCD;
inline constexpr uint32_t KvEventIoctlType = 0xCC;

} // namespace Kvapi
