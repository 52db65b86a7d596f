// The function-block types of the PCIe driver: the type number, the name (also the suffix
// of the library's proxy class), the ioctl number and the code all its commands use; and
// the device-level requests of the same interface.
#pragma once

#include <cstdint>

#include "Xp/Wire/Ioctl.h"

namespace Kvapi {

/// Function-block type; 0 is no type. Types 1 to 6 are the CORE's own blocks.
enum class KvProxyType : int32_t {
    // No row of KvProxyTypeRows carries this value, so KvProxyTypeCode returns 0 for it.
    None = 0,
    // The only type whose code has type byte 0xCC (KvEventIoctlType) instead of 0xCD.
    // CarriesSizeHeader is false for 0xCC, so its requests reach the driver without the 8-byte
    // size header. Its row, 0xC020CC68, equals FbEventCode, which is KvIoctlCode(0xCC, 0x68,
    // 0x20).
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
    // Numbering goes from 30 to 32; 31 is no type. A loop over the numbers 1 to 82 must expect
    // KvProxyTypeCode to return 0 for 31.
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
    // A type of its own beside IQFIR (35), with a different code: 0xC014CD84 here, 0xC014CDA3
    // there. The suffix is part of the name, so the two can't be exchanged.
    IQFIR_5923 = 76,
    IQCGRAB_5923 = 77,
    IQPWR_5923 = 78,
    IQSRC5923_5923 = 79,
    LNBH25_5923 = 80,
    S2STATS_5923 = 81,
    S2CRDEMOD_5923 = 82,
};

// Ties the library's type number to the driver's ioctl number. The two numberings are independent:
// IQAGC is type 32 but ioctl number 0xB1, so neither can be computed from the other.
struct KvProxyTypeInfo
{
    // The key KvProxyTypeCode searches by. It must be unique in the table, because the search
    // stops at the first match.
    KvProxyType m_type;
    // Spelled exactly like the enumerator. The rows point at string literals, which live as long
    // as the program and must not be freed.
    const char* m_name;  ///< also the suffix of the proxy class
    // Repeats the low byte of m_code, so the two must change together: I2CM has 0x6A here and
    // 0xC01CCD6A there.
    uint8_t m_nr;        ///< ioctl number of the type's commands
    // Laid out as KvIoctlCode builds it. 0xC018CD67 splits into direction bits 3 (read-write),
    // size 0x18 = 24, type byte 0xCD and number 0x67. The code selects the type only; which
    // command is meant stands in FbHeader::m_command.
    uint32_t m_code;     ///< the ioctl code every command of the type uses
};

// Rows follow the order of the enum, but a row's position is not its type number. Up to IOSERIN
// the index is the type minus 1 (30 at index 29); from IQAGC on it is the type minus 2 (32 at
// index 30). Look rows up by m_type, not by index.
inline constexpr KvProxyTypeInfo KvProxyTypeRows[] = {
    {KvProxyType::CORE_DEBUG, "CORE_DEBUG", 0x67, 0xC018CD67u},
    {KvProxyType::CORE_EVENT, "CORE_EVENT", 0x68, 0xC020CC68u},
    {KvProxyType::CORE_IOCONFIG, "CORE_IOCONFIG", 0x6B, 0xC018CD6Bu},
    {KvProxyType::CORE_PROPS, "CORE_PROPS", 0x6E, 0xC070CD6Eu},
    {KvProxyType::CORE_TOD, "CORE_TOD", 0x7B, 0xC018CD7Bu},
    {KvProxyType::CORE_VPD, "CORE_VPD", 0x7D, 0xC030CD7Du},
    {KvProxyType::ACCUFIFO, "ACCUFIFO", 0x8D, 0xC014CD8Du},
    {KvProxyType::AD9789ITF, "AD9789ITF", 0xB7, 0xC014CDB7u},
    {KvProxyType::ASIRX, "ASIRX", 0x63, 0xC014CD63u},
    {KvProxyType::ASITXG, "ASITXG", 0x64, 0xC014CD64u},
    {KvProxyType::ASITXSER, "ASITXSER", 0x65, 0xC014CD65u},
    {KvProxyType::BURSTFIFO, "BURSTFIFO", 0x8E, 0xC018CD8Eu},
    {KvProxyType::CDMAC, "CDMAC", 0x66, 0xC020CD66u},
    {KvProxyType::CHSDIRX, "CHSDIRX", 0xAD, 0xC058CDADu},
    {KvProxyType::CHSDIRXPHYONLY, "CHSDIRXPHYONLY", 0xAE, 0xC058CDAEu},
    {KvProxyType::CLKCNT, "CLKCNT", 0xB8, 0xC010CDB8u},
    {KvProxyType::CONSTSINK, "CONSTSINK", 0x8B, 0xC020CD8Bu},
    {KvProxyType::CONSTSOURCE, "CONSTSOURCE", 0x8C, 0xC020CD8Cu},
    {KvProxyType::DISEQC, "DISEQC", 0x9F, 0xC018CD9Fu},
    {KvProxyType::DATAC, "DATAC", 0xAF, 0xC014CDAFu},
    {KvProxyType::DATACDC, "DATACDC", 0xA2, 0xC014CDA2u},
    {KvProxyType::DATAFIFO, "DATAFIFO", 0xAB, 0xC018CDABu},
    {KvProxyType::DDRFIFO, "DDRFIFO", 0xAC, 0xC018CDACu},
    {KvProxyType::DDRFRONT, "DDRFRONT", 0x9D, 0xC018CD9Du},
    {KvProxyType::GENLOCKCTRL, "GENLOCKCTRL", 0x90, 0xC028CD90u},
    {KvProxyType::GPIO, "GPIO", 0xBA, 0xC038CDBAu},
    {KvProxyType::GPSTIME, "GPSTIME", 0xA0, 0xC014CDA0u},
    {KvProxyType::I2CM, "I2CM", 0x6A, 0xC01CCD6Au},
    {KvProxyType::IOPARIN, "IOPARIN", 0xB0, 0xC014CDB0u},
    {KvProxyType::IOSERIN, "IOSERIN", 0x9E, 0xC014CD9Eu},
    {KvProxyType::IQAGC, "IQAGC", 0xB1, 0xC034CDB1u},
    {KvProxyType::IQDEMOD, "IQDEMOD", 0xB2, 0xC018CDB2u},
    {KvProxyType::IQDOWNSRC, "IQDOWNSRC", 0xB3, 0xC018CDB3u},
    {KvProxyType::IQFIR, "IQFIR", 0xA3, 0xC014CDA3u},
    {KvProxyType::IQFIR2XCLK, "IQFIR2XCLK", 0xB4, 0xC014CDB4u},
    {KvProxyType::IQINV, "IQINV", 0xB5, 0xC014CDB5u},
    {KvProxyType::IQJESD, "IQJESD", 0xA8, 0xC014CDA8u},
    {KvProxyType::IQMISC, "IQMISC", 0xA5, 0xC018CDA5u},
    {KvProxyType::IQNOISE, "IQNOISE", 0xA4, 0xC014CDA4u},
    {KvProxyType::IQPWR, "IQPWR", 0xB6, 0xC014CDB6u},
    {KvProxyType::IQSYNC, "IQSYNC", 0xA6, 0xC01CCDA6u},
    {KvProxyType::IQUNPCK, "IQUNPCK", 0xA1, 0xC014CDA1u},
    {KvProxyType::IQUP, "IQUP", 0xA7, 0xC01CCDA7u},
    {KvProxyType::KA, "KA", 0x6C, 0xC018CD6Cu},
    {KvProxyType::LEDB, "LEDB", 0x6D, 0xC020CD6Du},
    {KvProxyType::Nw, "Nw", 0x97, 0xC018CD97u},
    {KvProxyType::LMH1981, "LMH1981", 0x8F, 0xC018CD8Fu},
    {KvProxyType::MBCREBOOT, "MBCREBOOT", 0xBC, 0xC028CDBCu},
    {KvProxyType::REBOOT, "REBOOT", 0x6F, 0xC014CD6Fu},
    {KvProxyType::S12GTO3G, "S12GTO3G", 0x94, 0xC014CD94u},
    {KvProxyType::SDITXPHY, "SDITXPHY", 0x75, 0xC01CCD75u},
    {KvProxyType::SDIDMX12G, "SDIDMX12G", 0x91, 0xC014CD91u},
    {KvProxyType::SDIMUX12G, "SDIMUX12G", 0x92, 0xC014CD92u},
    {KvProxyType::SDIRX, "SDIRX", 0x70, 0xC030CD70u},
    {KvProxyType::SDIRXF, "SDIRXF", 0x71, 0xC024CD71u},
    {KvProxyType::SDIRXP, "SDIRXP", 0x72, 0xC02CCD72u},
    {KvProxyType::SDITXF, "SDITXF", 0x73, 0xC018CD73u},
    {KvProxyType::SDITXP, "SDITXP", 0x74, 0xC01CCD74u},
    {KvProxyType::SDIXCFG, "SDIXCFG", 0x76, 0xC018CD76u},
    {KvProxyType::SENSTEMP, "SENSTEMP", 0x89, 0xC068CD89u},
    {KvProxyType::SI2166ITF, "SI2166ITF", 0x95, 0xC018CD95u},
    {KvProxyType::SPIM, "SPIM", 0x77, 0xC018CD77u},
    {KvProxyType::SPIMF, "SPIMF", 0x78, 0xC018CD78u},
    {KvProxyType::SPIPROM, "SPIPROM", 0x79, 0xC018CD79u},
    {KvProxyType::ST425LR, "ST425LR", 0x93, 0xC014CD93u},
    {KvProxyType::SWITCH, "SWITCH", 0x7A, 0xC018CD7Au},
    {KvProxyType::TEMPFANMGR, "TEMPFANMGR", 0x8A, 0xC068CD8Au},
    {KvProxyType::TODCLKCTRL, "TODCLKCTRL", 0x96, 0xC020CD96u},
    {KvProxyType::TSRXFMT, "TSRXFMT", 0x7C, 0xC014CD7Cu},
    {KvProxyType::IO_5807, "IO_5807", 0xAA, 0xC018CDAAu},
    {KvProxyType::ATTNCTRL_5807, "ATTNCTRL_5807", 0xA9, 0xC014CDA9u},
    {KvProxyType::AD5320_5923, "AD5320_5923", 0x7F, 0xC024CD7Fu},
    {KvProxyType::ADS4246_5923, "ADS4246_5923", 0x7E, 0xC014CD7Eu},
    {KvProxyType::DATASTMUX_5923, "DATASTMUX_5923", 0x86, 0xC014CD86u},
    {KvProxyType::IQFIR_5923, "IQFIR_5923", 0x84, 0xC014CD84u},
    {KvProxyType::IQCGRAB_5923, "IQCGRAB_5923", 0x83, 0xC014CD83u},
    {KvProxyType::IQPWR_5923, "IQPWR_5923", 0x85, 0xC018CD85u},
    {KvProxyType::IQSRC5923_5923, "IQSRC5923_5923", 0x87, 0xC018CD87u},
    {KvProxyType::LNBH25_5923, "LNBH25_5923", 0x81, 0xC01CCD81u},
    {KvProxyType::S2STATS_5923, "S2STATS_5923", 0x82, 0xC018CD82u},
    {KvProxyType::S2CRDEMOD_5923, "S2CRDEMOD_5923", 0x80, 0xC014CD80u},
};

/// The ioctl code of a type; 0 for a number that is not a type.
constexpr uint32_t KvProxyTypeCode(KvProxyType type)
{
    // Compares m_type row by row, so the skipped number 31 does no harm and the order of the rows
    // doesn't affect the result. IQAGC matches at the 31st row and gives 0xC034CDB1.
    for (const KvProxyTypeInfo& row : KvProxyTypeRows)
        if (row.m_type == type)
            return row.m_code;
    // Reached for None, for 31 and for any other integer cast to the enum. 0 can't be mistaken for
    // a real code, since every row has both direction bits set.
    return 0;
}

} // namespace Kvapi

namespace KvWire {

using Kvapi::KvFbIoctlType;
using Kvapi::KvIoctlCode;

/// Device-level requests of the function-block driver (FB id 0).
inline constexpr uint32_t FbDriverVersionCode = KvIoctlCode(KvFbIoctlType, 0x60, 0x10);
// Comes to 0xC060CD61. Its size field says 96 while the reply is FbDeviceInfoSize, 104 bytes, so
// reply room must come from that constant and not from IoctlSize.
inline constexpr uint32_t FbDeviceInfoCode = KvIoctlCode(KvFbIoctlType, 0x61, 0x60);
// Comes to 0xC010CD69. Number 0x69, like those of the other device-level requests here, belongs to
// no row of KvProxyTypeRows, so the code alone tells them from a type's commands.
inline constexpr uint32_t FbExclusiveAccessCode = KvIoctlCode(KvFbIoctlType, 0x69, 0x10);
// Has its own number, 0x9C, and is a separate request from FbDriverVersionCode (0x60), though both
// have size 16.
inline constexpr uint32_t FbNwDriverVersionCode = KvIoctlCode(KvFbIoctlType, 0x9C, 0x10);
// Differs from FbDeviceInfoCode in the number alone, 0xB9 against 0x61; size field and reply size
// are the same.
inline constexpr uint32_t FbDeviceInfoExCode = KvIoctlCode(KvFbIoctlType, 0xB9, 0x60);
/// The device-information reply of either form.
inline constexpr uint32_t FbDeviceInfoSize = 104;
/// The zero-terminated name fields of the device's requests (properties, IO configuration).
inline constexpr uint32_t FbNameFieldSize = 50;
/// The driver's nodes: the prefix followed by the decimal device index.
inline constexpr const char* FbNodePrefix = "/dev/KvPcie";
/// The network block's pipe and ring requests, beside its type's own code.
inline constexpr uint32_t FbNwPipeCode = KvIoctlCode(KvFbIoctlType, 0x98, 0x18);
// Comes to 0xC048CD9A, with a size of 72 bytes against the pipe request's 24.
// KvProxyTypeCode(KvProxyType::Nw) gives 0xC018CD97 and neither of these two, so callers must name
// the constants directly.
inline constexpr uint32_t FbNwRingCode = KvIoctlCode(KvFbIoctlType, 0x9A, 0x48);

} // namespace KvWire
