/*
 * Translates IO-configuration names to table positions and back, with one fixed array of names
 * behind both directions. Position to name reads the array directly; name to position goes through
 * a map filled from the same array, so the two cannot disagree. An empty name and the index -1
 * stand for each other, which lets "none" pass through either conversion as a success.
 */
#include "Bb2/IoConfigTable.h"

#include <cstring>

namespace Kvapi {

namespace {

// A name's position is its index value: "IODIR" is 0, "IOSTD" is 1. Inserting or reordering names
// therefore changes the meaning of indices held elsewhere in IoConfigRecord.
constexpr const char* kNames[IoConfigCount] = {
    "IODIR", "IOSTD", "IODOWNSCALE", "PWRMODE", "RFCLKSEL", "SPICLKSEL", "SPIMODE", "SPISTD",
    "TSRATESEL", "TODREFSEL", "AUTOBFGEN", "BW", "DMATESTMODE", "FAILSAFE", "FRACMODE",
    "GENLOCKED", "GENREF", "SWS2APSK", "TRUE", "FALSE", "DISABLED", "INPUT", "INTINPUT",
    "INTOUTPUT", "MONITOR", "OUTPUT", "SHAREDANT", "DBLBUF", "LOOPS2L3", "LOOPS2TS", "LOOPTHR",
    "12GSDI", "3GSDI", "6GSDI", "ASI", "AVENC", "VORLEXST", "DEMOD", "GPSTIME", "HDMI", "HDSDI",
    "IFADC", "IP", "MOD", "PHASENOISE", "RS422", "SDIRX", "SDI", "SPI", "SPISDI", "2160P50",
    "2160P50B", "2160P59_94", "2160P59_94B", "2160P60", "2160P60B", "1080P50", "1080P50B",
    "1080P59_94", "1080P59_94B", "1080P60", "1080P60B", "2160P23_98", "2160P24", "2160P25",
    "2160P29_97", "2160P30", "1080I50", "1080I59_94", "1080I60", "1080P23_98", "1080P24",
    "1080P25", "1080P29_97", "1080P30", "1080PSF23_98", "1080PSF24", "1080PSF25",
    "1080PSF29_97", "1080PSF30", "720P23_98", "720P24", "720P25", "720P29_97", "720P30",
    "720P50", "720P59_94", "720P60", "525I59_94", "625I50", "SPI525I59_94", "SPI625I50",
    "SCALE_12GTO3G", "SCALE_BYPASS", "MODHQ", "LOWPWR", "RFCLKEXT", "RFCLKINT", "SPICLKEXT",
    "SPICLKINT", "SPIFIXEDCLK", "SPIDVBMODE", "SPISER8B", "SPISER10B", "SPILVDS1", "SPILVDS2",
    "SPILVTTL", "EXTTSRATE", "EXTRATIO", "INTTSRATE", "LOCK2INP", "TODREF_INTERNAL",
    "TODREF_STEADYCLOCK",
};

// The array has an explicit size, so a missing name would compile and leave a null pointer at the
// end; this check turns that into a build error.
constexpr bool EveryRowNamed()
{
    for (const char* n : kNames)
        if (n == nullptr)
            return false;
    return true;
}
static_assert(EveryRowNamed());

} // namespace

const char* IoConfigName(int index)
{
    return index >= 0 && index < IoConfigCount ? kNames[index] : nullptr;
}

IoConfigNameMap::IoConfigNameMap()
{
    for (int i = 0; i < IoConfigCount; ++i)
        m_map.emplace(kNames[i], i);
}

int IoConfigNameMap::Find(const std::string& name) const
{
    const auto it = m_map.find(name);
    return it == m_map.end() ? -1 : it->second;
}

const IoConfigNameMap& GetIoConfigNameMap()
{
    // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
    static const IoConfigNameMap map;
    return map;
}

KVAPI_RESULT IoConfigNameToIndex(const IoConfigNameMap& map, const char* name, int* index)
{
    if (index == nullptr)
        return KVAPI_E_INVALID_ARG;
    *index = -1;
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (name[0] == '\0')
        return KVAPI_OK;
    const int i = map.Find(name);
    if (i < 0)
        return KVAPI_E_INVALID_ARG;
    *index = i;
    return KVAPI_OK;
}

KVAPI_RESULT IoConfigValueToName(const IoConfigNameMap&, int index, char* buffer, unsigned size)
{
    if (buffer == nullptr || size == 0)
        return KVAPI_E_BUF_TOO_SMALL;
    // Terminating the buffer first means that a bad index or a name that does not fit leaves an
    // empty string.
    buffer[0] = '\0';
    if (index == -1)
        return KVAPI_OK;
    const char* name = IoConfigName(index);
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The terminator counts: "ASI" needs a size of 4, and a size of 3 is refused without a partial
    // copy.
    const size_t len = std::strlen(name);
    if (len + 1 > size)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, name, len + 1);
    return KVAPI_OK;
}

} // namespace Kvapi
