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

/// Indices the IO-direction rules refer to.
enum IoConfigIndex : int {
    IOCONFIG_IODIR = 0,
    IOCONFIG_RFCLKSEL = 4,
    IOCONFIG_FAILSAFE = 13,
    IOCONFIG_GENREF = 16,
    IOCONFIG_TRUE = 18,
    IOCONFIG_FALSE = 19,
    IOCONFIG_RFCLKEXT = 96,
    IOCONFIG_DISABLED = 20,
    IOCONFIG_INPUT = 21,
    IOCONFIG_INTOUTPUT = 23,
    IOCONFIG_MONITOR = 24,
    IOCONFIG_OUTPUT = 25,
    IOCONFIG_SHAREDANT = 26,
    IOCONFIG_DBLBUF = 27,
    IOCONFIG_LOOPS2L3 = 28,
    IOCONFIG_LOOPS2TS = 29,
    IOCONFIG_LOOPTHR = 30,
    // IO standards of the SDI ports; the video standards follow as codes 50..89, the
    // same numbers as the video-standard codes.
    IOCONFIG_IOSTD = 1,
    IOCONFIG_12GSDI = 31,
    IOCONFIG_3GSDI = 32,
    IOCONFIG_6GSDI = 33,
    IOCONFIG_HDSDI = 40,
    IOCONFIG_SDI = 47,
    IOCONFIG_SPISDI = 49,
    IOCONFIG_SPI525I59_94 = 90,
    IOCONFIG_SPI625I50 = 91,
    // Transport-stream standards, the SPI groups and the TS-rate selection.
    IOCONFIG_SPICLKSEL = 5,
    IOCONFIG_SPIMODE = 6,
    IOCONFIG_SPISTD = 7,
    IOCONFIG_TSRATESEL = 8,
    IOCONFIG_ASI = 34,
    IOCONFIG_DEMOD = 37,
    IOCONFIG_MOD = 43,
    IOCONFIG_SPI = 48,
    IOCONFIG_525I59_94 = 88,
    IOCONFIG_625I50 = 89,
    IOCONFIG_SPICLKEXT = 98,
    IOCONFIG_SPICLKINT = 99,
    IOCONFIG_SPIFIXEDCLK = 100,
    IOCONFIG_SPIDVBMODE = 101,
    IOCONFIG_SPISER8B = 102,
    IOCONFIG_SPISER10B = 103,
    IOCONFIG_SPILVDS1 = 104,
    IOCONFIG_SPILVDS2 = 105,
    IOCONFIG_SPILVTTL = 106,
    IOCONFIG_EXTTSRATE = 107,
    IOCONFIG_EXTRATIO = 108,
    IOCONFIG_INTTSRATE = 109,
    IOCONFIG_LOCK2INP = 110,
    // Down-scaling of 12G inputs.
    IOCONFIG_IODOWNSCALE = 2,
    IOCONFIG_SCALE_12GTO3G = 92,
};

} // namespace Kvapi
