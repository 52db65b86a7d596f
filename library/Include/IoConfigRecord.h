// One IO-configuration item as it travels through the library, and the indices of the
// IO-configuration table that name its groups and values.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Group, value and sub-value are indices of the IO-configuration table; a sub-value of
/// -1 means none. Ports count from 1.
struct IoConfigRecord
{
    int32_t m_Port = 0;
    int32_t m_Group = -1;
    int32_t m_Value = -1;
    int32_t m_SubValue = -1;
    int64_t m_ParXtra0 = -1;
    int64_t m_ParXtra1 = -1;
};
static_assert(sizeof(IoConfigRecord) == 32);

inline constexpr int IoConfigCount = 113;

/// Every row of the IO-configuration table: the groups an IO configuration sets, their
/// values and the values' sub-values, as SetIoConfig and GetIoConfig take them. The names
/// are the texts the drivers exchange (IOCONFIG_12GSDI is "12GSDI").
enum IoConfigIndex : int {
    IOCONFIG_IODIR = 0,                 ///< group: direction of the port
    IOCONFIG_IOSTD = 1,                 ///< group: IO standard of the port
    IOCONFIG_IODOWNSCALE = 2,           ///< group: down-scaling of a 12G-SDI input
    IOCONFIG_PWRMODE = 3,               ///< group: power mode of the modulator
    IOCONFIG_RFCLKSEL = 4,              ///< group: source of the RF clock
    IOCONFIG_SPICLKSEL = 5,             ///< group: source of the SPI clock
    IOCONFIG_SPIMODE = 6,               ///< group: mode of the SPI port
    IOCONFIG_SPISTD = 7,                ///< group: electrical standard of the SPI port
    IOCONFIG_TSRATESEL = 8,             ///< group: source of the TS rate
    IOCONFIG_TODREFSEL = 9,             ///< group: reference of the time of day
    IOCONFIG_AUTOBFGEN = 10,            ///< boolean group, value TRUE or FALSE
    IOCONFIG_BW = 11,                   ///< boolean group, value TRUE or FALSE
    IOCONFIG_DMATESTMODE = 12,          ///< boolean group, value TRUE or FALSE
    IOCONFIG_FAILSAFE = 13,             ///< boolean group, value TRUE or FALSE
    IOCONFIG_FRACMODE = 14,             ///< boolean group, value TRUE or FALSE
    IOCONFIG_GENLOCKED = 15,            ///< boolean group, value TRUE or FALSE
    IOCONFIG_GENREF = 16,               ///< boolean group, value TRUE or FALSE
    IOCONFIG_SWS2APSK = 17,             ///< boolean group, value TRUE or FALSE
    IOCONFIG_TRUE = 18,                 ///< value of every boolean group; also a sub-value
    IOCONFIG_FALSE = 19,                ///< value of every boolean group; also a sub-value
    IOCONFIG_DISABLED = 20,             ///< value of IODIR
    IOCONFIG_INPUT = 21,                ///< value of IODIR; takes a sub-value
    IOCONFIG_INTINPUT = 22,             ///< value of IODIR
    IOCONFIG_INTOUTPUT = 23,            ///< value of IODIR; takes a sub-value
    IOCONFIG_MONITOR = 24,              ///< value of IODIR
    IOCONFIG_OUTPUT = 25,               ///< value of IODIR; takes a sub-value
    IOCONFIG_SHAREDANT = 26,            ///< sub-value of INPUT
    IOCONFIG_DBLBUF = 27,               ///< sub-value of INTOUTPUT and OUTPUT
    IOCONFIG_LOOPS2L3 = 28,             ///< sub-value of INTOUTPUT and OUTPUT
    IOCONFIG_LOOPS2TS = 29,             ///< sub-value of INTOUTPUT and OUTPUT
    IOCONFIG_LOOPTHR = 30,              ///< sub-value of INTOUTPUT and OUTPUT
    IOCONFIG_12GSDI = 31,               ///< value of IOSTD (video standards as sub-values)
    IOCONFIG_3GSDI = 32,                ///< value of IOSTD (video standards as sub-values)
    IOCONFIG_6GSDI = 33,                ///< value of IOSTD (video standards as sub-values)
    IOCONFIG_ASI = 34,                  ///< value of IOSTD
    IOCONFIG_AVENC = 35,                ///< value of IOSTD
    IOCONFIG_VORLEXST = 36,             ///< value of IOSTD
    IOCONFIG_DEMOD = 37,                ///< value of IOSTD
    IOCONFIG_GPSTIME = 38,              ///< value of IOSTD
    IOCONFIG_HDMI = 39,                 ///< value of IOSTD
    IOCONFIG_HDSDI = 40,                ///< value of IOSTD (video standards as sub-values)
    IOCONFIG_IFADC = 41,                ///< value of IOSTD
    IOCONFIG_IP = 42,                   ///< value of IOSTD
    IOCONFIG_MOD = 43,                  ///< value of IOSTD
    IOCONFIG_PHASENOISE = 44,           ///< value of IOSTD
    IOCONFIG_RS422 = 45,                ///< value of IOSTD
    IOCONFIG_SDIRX = 46,                ///< value of IOSTD
    IOCONFIG_SDI = 47,                  ///< value of IOSTD (video standards as sub-values)
    IOCONFIG_SPI = 48,                  ///< value of IOSTD
    IOCONFIG_SPISDI = 49,               ///< value of IOSTD (video standards as sub-values)
    IOCONFIG_2160P50 = 50,              ///< sub-value of 12GSDI: the video standard
    IOCONFIG_2160P50B = 51,             ///< sub-value of 12GSDI: the video standard
    IOCONFIG_2160P59_94 = 52,           ///< sub-value of 12GSDI: the video standard
    IOCONFIG_2160P59_94B = 53,          ///< sub-value of 12GSDI: the video standard
    IOCONFIG_2160P60 = 54,              ///< sub-value of 12GSDI: the video standard
    IOCONFIG_2160P60B = 55,             ///< sub-value of 12GSDI: the video standard
    IOCONFIG_1080P50 = 56,              ///< sub-value of 3GSDI: the video standard
    IOCONFIG_1080P50B = 57,             ///< sub-value of 3GSDI: the video standard
    IOCONFIG_1080P59_94 = 58,           ///< sub-value of 3GSDI: the video standard
    IOCONFIG_1080P59_94B = 59,          ///< sub-value of 3GSDI: the video standard
    IOCONFIG_1080P60 = 60,              ///< sub-value of 3GSDI: the video standard
    IOCONFIG_1080P60B = 61,             ///< sub-value of 3GSDI: the video standard
    IOCONFIG_2160P23_98 = 62,           ///< sub-value of 6GSDI: the video standard
    IOCONFIG_2160P24 = 63,              ///< sub-value of 6GSDI: the video standard
    IOCONFIG_2160P25 = 64,              ///< sub-value of 6GSDI: the video standard
    IOCONFIG_2160P29_97 = 65,           ///< sub-value of 6GSDI: the video standard
    IOCONFIG_2160P30 = 66,              ///< sub-value of 6GSDI: the video standard
    IOCONFIG_1080I50 = 67,              ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080I59_94 = 68,           ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080I60 = 69,              ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080P23_98 = 70,           ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080P24 = 71,              ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080P25 = 72,              ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080P29_97 = 73,           ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080P30 = 74,              ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080PSF23_98 = 75,         ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080PSF24 = 76,            ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080PSF25 = 77,            ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080PSF29_97 = 78,         ///< sub-value of HDSDI: the video standard
    IOCONFIG_1080PSF30 = 79,            ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P23_98 = 80,            ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P24 = 81,               ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P25 = 82,               ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P29_97 = 83,            ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P30 = 84,               ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P50 = 85,               ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P59_94 = 86,            ///< sub-value of HDSDI: the video standard
    IOCONFIG_720P60 = 87,               ///< sub-value of HDSDI: the video standard
    IOCONFIG_525I59_94 = 88,            ///< sub-value of SDI: the video standard
    IOCONFIG_625I50 = 89,               ///< sub-value of SDI: the video standard
    IOCONFIG_SPI525I59_94 = 90,         ///< sub-value of SPISDI: the video standard
    IOCONFIG_SPI625I50 = 91,            ///< sub-value of SPISDI: the video standard
    IOCONFIG_SCALE_12GTO3G = 92,        ///< value of IODOWNSCALE
    IOCONFIG_SCALE_BYPASS = 93,         ///< value of IODOWNSCALE
    IOCONFIG_MODHQ = 94,                ///< value of PWRMODE
    IOCONFIG_LOWPWR = 95,               ///< value of PWRMODE
    IOCONFIG_RFCLKEXT = 96,             ///< value of RFCLKSEL
    IOCONFIG_RFCLKINT = 97,             ///< value of RFCLKSEL
    IOCONFIG_SPICLKEXT = 98,            ///< value of SPICLKSEL
    IOCONFIG_SPICLKINT = 99,            ///< value of SPICLKSEL
    IOCONFIG_SPIFIXEDCLK = 100,         ///< value of SPIMODE
    IOCONFIG_SPIDVBMODE = 101,          ///< value of SPIMODE
    IOCONFIG_SPISER8B = 102,            ///< value of SPIMODE
    IOCONFIG_SPISER10B = 103,           ///< value of SPIMODE
    IOCONFIG_SPILVDS1 = 104,            ///< value of SPISTD
    IOCONFIG_SPILVDS2 = 105,            ///< value of SPISTD
    IOCONFIG_SPILVTTL = 106,            ///< value of SPISTD
    IOCONFIG_EXTTSRATE = 107,           ///< value of TSRATESEL
    IOCONFIG_EXTRATIO = 108,            ///< value of TSRATESEL
    IOCONFIG_INTTSRATE = 109,           ///< value of TSRATESEL
    IOCONFIG_LOCK2INP = 110,            ///< value of TSRATESEL
    IOCONFIG_TODREF_INTERNAL = 111,     ///< value of TODREFSEL
    IOCONFIG_TODREF_STEADYCLOCK = 112,  ///< value of TODREFSEL
};

} // namespace Kvapi
