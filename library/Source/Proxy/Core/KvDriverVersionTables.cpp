/*
 * Holds the lowest driver version that each listed application function and function-block type
 * needs, with the lookups and the comparison that go with them. A caller finds a row by id or
 * type, then passes its minimum and the driver's version to DriverVersionAtLeast. The lookups give
 * null for an id or type without a row, so the result must be checked before the minimum is read.
 * The tables are constant and scanned from the top; a returned pointer stays valid for the whole
 * run and is not to be freed.
 */
#include "Proxy/Core/KvDriverVersionTables.h"

#include <iterator>

namespace Kvapi {

namespace {

// Table order is the search order.
constexpr AfTableRow kAfTable[] = {
    {0, "", {0, 0, 1, 0}},
    {1, "AF_ASISDIMON", {1, 3, 0, 91}},
    {2, "AF_ASISDIRX", {0, 0, 1, 0}},
    {3, "AF_ASISDITX", {0, 0, 1, 0}},
    {4, "AF_CIDCHANNEL", {2, 0, 0, 314}},
    {5, "AF_DDRFRONT", {2, 0, 0, 314}},
    {6, "AF_VORLEXSTPROBE", {0, 0, 1, 0}},
    {7, "AF_DMA", {1, 0, 5, 50}},
    {8, "AF_DMAPERFACCU", {1, 0, 5, 50}},
    {9, "AF_GENLOCKCTRL_AF", {1, 1, 0, 60}},
    {10, "AF_GPIO", {3, 3, 1, 364}},
    {11, "AF_GPSTIME", {2, 0, 0, 314}},
    {12, "AF_I2CM", {0, 0, 1, 0}},
    {14, "AF_IQDEMODRX", {2, 0, 4, 334}},
    {15, "AF_IQMODCHAN", {2, 0, 0, 314}},
    {16, "AF_KEEPALIVE", {1, 2, 2, 69}},
    {17, "AF_LEDBOARD", {0, 0, 1, 0}},
    {18, "AF_MBCFLASH_AF", {3, 3, 0, 0}},
    {19, "AF_MBCREBOOT_AF", {3, 3, 0, 0}},
    {20, "AF_NW", {2, 0, 0, 1}},
    {21, "AF_REBOOT", {0, 0, 1, 0}},
    {22, "AF_SDIPHYONLYRX", {1, 5, 1, 129}},
    {23, "AF_SDIPHYONLYTX", {1, 5, 1, 129}},
    {24, "AF_SDRFRONTEND", {2, 0, 4, 334}},
    {26, "AF_SPIM", {0, 0, 1, 0}},
    {27, "AF_SPIMF", {0, 0, 1, 0}},
    {28, "AF_TEMPFANMGR_AF", {0, 2, 0, 0}},
    {29, "AF_TODCLKCTRL_AF", {1, 13, 19, 296}},
    {30, "AF_TSTRPRX", {0, 0, 1, 0}},
    {31, "AF_TXCLKCNTRS", {3, 2, 0, 357}},
    {32, "AF_ATTNCTRL", {2, 0, 0, 314}},
    {25, "AF_SFNCTRL", {2, 0, 0, 314}},
    {33, "AF_IO", {2, 0, 0, 314}},
    {34, "AF_DEMODCHANNEL", {2, 0, 0, 314}},
    {35, "AF_DISEQCCONTROL", {2, 0, 0, 314}},
    {36, "AF_LNBPOWERCTRL", {3, 3, 1, 364}},
    {37, "AF_AD5320", {0, 0, 1, 0}},
    {38, "AF_ADS4246", {0, 0, 1, 0}},
    {39, "AF_DATASTMUX", {0, 0, 1, 0}},
    {40, "AF_IQCGRAB", {0, 0, 1, 0}},
    {41, "AF_IQFIR", {0, 0, 1, 0}},
    {42, "AF_IQPWR", {0, 0, 1, 0}},
    {43, "AF_IQSRC5923", {0, 0, 1, 0}},
    {44, "AF_LNBH25", {0, 0, 1, 0}},
    {45, "AF_S2STATS", {0, 0, 1, 0}},
    {46, "AF_AFS2CRDEMOD", {0, 0, 1, 0}},
};

constexpr ProxyVersionRow kProxyVersions[] = {
    {KvProxyType::ACCUFIFO, {1, 0, 4, 48}},
    {KvProxyType::AD9789ITF, {2, 0, 3, 334}},
    {KvProxyType::ASIRX, {1, 0, 4, 48}},
    {KvProxyType::ASITXG, {1, 0, 4, 48}},
    {KvProxyType::ASITXSER, {1, 0, 4, 48}},
    {KvProxyType::BURSTFIFO, {1, 0, 5, 50}},
    {KvProxyType::CDMAC, {1, 0, 4, 48}},
    {KvProxyType::CHSDIRX, {2, 0, 2, 328}},
    {KvProxyType::CHSDIRXPHYONLY, {2, 0, 2, 328}},
    {KvProxyType::CLKCNT, {3, 2, 0, 357}},
    {KvProxyType::CONSTSINK, {1, 0, 4, 48}},
    {KvProxyType::CONSTSOURCE, {1, 0, 4, 48}},
    {KvProxyType::DATAC, {2, 0, 3, 334}},
    {KvProxyType::DATACDC, {2, 0, 0, 314}},
    {KvProxyType::DATAFIFO, {2, 0, 0, 314}},
    {KvProxyType::DDRFIFO, {2, 0, 0, 314}},
    {KvProxyType::DDRFRONT, {2, 0, 0, 314}},
    {KvProxyType::GENLOCKCTRL, {1, 11, 8, 270}},
    {KvProxyType::GPIO, {3, 3, 1, 364}},
    {KvProxyType::GPSTIME, {2, 0, 0, 314}},
    {KvProxyType::I2CM, {1, 0, 4, 48}},
    {KvProxyType::DISEQC, {2, 0, 0, 314}},
    {KvProxyType::IOPARIN, {2, 0, 3, 334}},
    {KvProxyType::IOSERIN, {1, 11, 0, 262}},
    {KvProxyType::IQAGC, {2, 0, 3, 334}},
    {KvProxyType::IQDEMOD, {2, 0, 3, 334}},
    {KvProxyType::IQDOWNSRC, {2, 0, 3, 334}},
    {KvProxyType::IQFIR, {2, 0, 0, 314}},
    {KvProxyType::IQFIR2XCLK, {2, 0, 3, 334}},
    {KvProxyType::IQINV, {2, 0, 3, 334}},
    {KvProxyType::IQJESD, {2, 0, 0, 314}},
    {KvProxyType::IQMISC, {2, 0, 0, 314}},
    {KvProxyType::IQNOISE, {2, 0, 0, 314}},
    {KvProxyType::IQPWR, {2, 0, 3, 334}},
    {KvProxyType::IQSYNC, {2, 0, 0, 314}},
    {KvProxyType::IQUNPCK, {2, 0, 0, 314}},
    {KvProxyType::IQUP, {2, 0, 0, 314}},
    {KvProxyType::KA, {1, 0, 4, 48}},
    {KvProxyType::LEDB, {1, 0, 4, 48}},
    {KvProxyType::LMH1981, {1, 0, 10, 56}},
    {KvProxyType::MBCREBOOT, {3, 3, 4, 369}},
    {KvProxyType::Nw, {2, 0, 0, 1}},
    {KvProxyType::REBOOT, {1, 0, 4, 48}},
    {KvProxyType::S12GTO3G, {1, 7, 1, 154}},
    {KvProxyType::SDIDMX12G, {1, 2, 1, 68}},
    {KvProxyType::SDIMUX12G, {1, 2, 1, 68}},
    {KvProxyType::SDITXPHY, {1, 5, 4, 143}},
    {KvProxyType::SDIRX, {1, 4, 0, 111}},
    {KvProxyType::SDIRXF, {1, 0, 4, 48}},
    {KvProxyType::SDIRXP, {1, 4, 0, 111}},
    {KvProxyType::SDITXF, {1, 0, 4, 48}},
    {KvProxyType::SDITXP, {1, 0, 4, 48}},
    {KvProxyType::SDIXCFG, {1, 0, 4, 48}},
    {KvProxyType::SENSTEMP, {1, 0, 4, 48}},
    {KvProxyType::SPIM, {1, 0, 4, 48}},
    {KvProxyType::SPIMF, {1, 0, 4, 48}},
    {KvProxyType::SPIPROM, {1, 0, 4, 48}},
    {KvProxyType::ST425LR, {1, 2, 1, 68}},
    {KvProxyType::SWITCH, {1, 0, 4, 48}},
    {KvProxyType::TEMPFANMGR, {1, 0, 4, 48}},
    {KvProxyType::TODCLKCTRL, {1, 13, 19, 296}},
    {KvProxyType::TSRXFMT, {1, 0, 4, 48}},
    {KvProxyType::SI2166ITF, {1, 10, 3, 260}},
    {KvProxyType::ATTNCTRL_5807, {2, 0, 0, 314}},
    {KvProxyType::IO_5807, {2, 0, 0, 314}},
    {KvProxyType::AD5320_5923, {1, 0, 4, 48}},
    {KvProxyType::ADS4246_5923, {1, 0, 4, 48}},
    {KvProxyType::DATASTMUX_5923, {1, 0, 4, 48}},
    {KvProxyType::IQCGRAB_5923, {1, 0, 4, 48}},
    {KvProxyType::IQFIR_5923, {1, 0, 4, 48}},
    {KvProxyType::IQPWR_5923, {1, 0, 4, 48}},
    {KvProxyType::IQSRC5923_5923, {1, 0, 4, 48}},
    {KvProxyType::LNBH25_5923, {1, 0, 4, 48}},
    {KvProxyType::S2STATS_5923, {1, 0, 4, 48}},
    {KvProxyType::S2CRDEMOD_5923, {1, 0, 4, 48}},
};

// A row lost or added by accident fails the build, so a deliberate change of either table must
// change its count here too. The check sees only the number of rows; a wrong id or version still
// compiles.
static_assert(std::size(kAfTable) == 46 && std::size(kProxyVersions) == 75);

} // namespace

const AfTableRow* FindAfRow(int afId)
{
    for (const AfTableRow& row : kAfTable)
        if (row.m_afId == afId)
            return &row;
    return nullptr;
}

// The type comes in as a plain int, so a number outside the enum is allowed; it matches no row and
// gives null.
const ProxyVersionRow* FindProxyVersionRow(int type)
{
    for (const ProxyVersionRow& row : kProxyVersions)
        if (static_cast<int>(row.m_type) == type)
            return &row;
    return nullptr;
}

bool DriverVersionAtLeast(const DriverVersion& version, const DriverVersion& minimum)
{
    const int32_t have[] = {version.m_major, version.m_minor, version.m_bugfix, version.m_build};
    const int32_t need[] = {minimum.m_major, minimum.m_minor, minimum.m_bugfix, minimum.m_build};
    for (int i = 0; i < 4; ++i)
        if (have[i] != need[i])
            return have[i] > need[i];
    return true;
}

} // namespace Kvapi
