/*
 * Holds the capability table as constant data, computed by the compiler from an array of names and
 * two rules: which capabilities a row implies and whether it stands on its own. Queries by index
 * read those rows directly and leave their map parameter unused; queries by name go through a map
 * filled from the same array. A null name marks a reserved row, which is kept out of the map, of
 * the text form of a set and of the index queries that return a result code.
 */
#include "Caps/CapabilityTable.h"

#include <cstring>
#include <initializer_list>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// The position in the array is the capability index, and the number at the start of each line is
// the index of its first entry. A name inserted or dropped shifts everything behind it away from
// the CAP_ constants.
constexpr const char* kNames[CapabilityCount] = {
    /*   0 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*   6 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  12 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  18 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /*  24 */ nullptr, nullptr, nullptr, nullptr, "AUTOBFGEN", "BW",
    /*  30 */ "DMATESTMODE", "FAILSAFE", "FRACMODE", "GENLOCKED", "GENREF", "SWS2APSK",
    /*  36 */ "ANTPWR", "LNB", "RX_ADV", "RX_ADV_A3", "RX_ADV_BASIC", "RX_ADV_T2",
    /*  42 */ "RX_AUTO_SPECINV", "RX_AUTO_SYMRATE", "RX_MAN_SYMRATE", "LBAND", "VHF", "UHF",
    /*  48 */ nullptr, nullptr, "HDMI1_4", "HDMI2_0", "DISABLED", "INPUT",
    /*  54 */ "INTINPUT", "INTOUTPUT", "MONITOR", "OUTPUT", "SHAREDANT", "DBLBUF",
    /*  60 */ "LOOPS2L3", "LOOPS2TS", "LOOPTHR", "ASIPOL", "AVFIFO", "GENREFSLAVE",
    /*  66 */ "HUFFMAN", "IPPAIR", "L3MODE", "MATRIX", "MATRIX2", "PTP",
    /*  72 */ "QUADLINK", "RAWASI", "SDI10BNBO", "SDITIME", "SFP10G", "SFP25G",
    /*  78 */ "ST2110", "TIMESTAMP64", "TRPMODE", "TS", "TXONTIME", "VIRTUAL",
    /*  84 */ "12GSDI", "3GSDI", "6GSDI", "ASI", "AVENC", "VORLEXST",
    /*  90 */ "DEMOD", "GPSTIME", "HDMI", "HDSDI", "IFADC", "IP",
    /*  96 */ "MOD", "PHASENOISE", "RS422", "SDIRX", "SDI", "SPI",
    /* 102 */ "SPISDI", "2160P50", "2160P50B", "2160P59_94", "2160P59_94B", "2160P60",
    /* 108 */ "2160P60B", "1080P50", "1080P50B", "1080P59_94", "1080P59_94B", "1080P60",
    /* 114 */ "1080P60B", "2160P23_98", "2160P24", "2160P25", "2160P29_97", "2160P30",
    /* 120 */ "1080I50", "1080I59_94", "1080I60", "1080P23_98", "1080P24", "1080P25",
    /* 126 */ "1080P29_97", "1080P30", "1080PSF23_98", "1080PSF24", "1080PSF25", "1080PSF29_97",
    /* 132 */ "1080PSF30", "720P23_98", "720P24", "720P25", "720P29_97", "720P30",
    /* 138 */ "720P50", "720P59_94", "720P60", "525I59_94", "625I50", "SPI525I59_94",
    /* 144 */ "SPI625I50", "SCALE_12GTO3G", "SCALE_BYPASS", "MODHQ", "LOWPWR", "TX_ATSC",
    /* 150 */ "TX_ATSC3", "TX_CMMB", "TX_DAB", "TX_DRM", "TX_DTMB", "TX_DVBC2",
    /* 156 */ "TX_DVBS", "TX_DVBS2", "TX_DVBS2X", "TX_DVBT", "TX_DVBT2", nullptr,
    /* 162 */ "TX_HW8CH", "TX_IQ", "TX_ISDBS", "TX_ISDBS3", "TX_ISDBT", "TX_ISDBTMM",
    /* 168 */ "TX_MH", "TX_QAMA", "TX_QAMB", "TX_QAMC", "TX_SWMC", "TX_T2MI",
    /* 174 */ "TX_T2SPLP", "ADJLVL", "CM", "CW", "DIGIQ", "DVBCID",
    /* 180 */ "IF", "MUTE", "ROLLOFF", "S2APSK", "SNR", "SNR_GAUSSIAN",
    /* 186 */ "TX_16MHZ", "TX_SFN", "RFCLKEXT", "RFCLKINT", "RX_ATSC", "RX_ATSC3",
    /* 192 */ "RX_ATSC3_KOREAN", "RX_CMMB", "RX_DAB", "RX_DTMB", "RX_DVBC2", "RX_CID",
    /* 198 */ "RX_DVBS", "RX_DVBS2", "RX_DVBS2_MIS", "RX_DVBT", "RX_DVBT2", nullptr,
    /* 204 */ "RX_IQ", "RX_ISDBS", "RX_ISDBT", "RX_ISDBT_1_3", "RX_MH", "RX_QAMA",
    /* 210 */ "RX_QAMB", "RX_QAMC", "RX_T2MI", "SPICLKEXT", "SPICLKINT", "SPIFIXEDCLK",
    /* 216 */ "SPIDVBMODE", "SPISER8B", "SPISER10B", "SPILVDS1", "SPILVDS2", "SPILVTTL",
    /* 222 */ "EXTTSRATE", "EXTRATIO", "INTTSRATE", "LOCK2INP", "TODREF_INTERNAL", "TODREF_STEADYCLOCK",
    /* 228 */ "ENC_H264", "ENC_MP2V",
};

constexpr KvCaps Set(std::initializer_list<int> indices)
{
    KvCaps c;
    for (int i : indices)
        c.OrAssign(KvCaps::FromIndex(i));
    return c;
}

// Both ends are included, and the result is empty when last lies before first. Callers rely on
// related capabilities having adjacent indices: a new index placed between the two ends joins the
// set by itself.
constexpr KvCaps Range(int first, int last)
{
    KvCaps c;
    for (int i = first; i <= last; ++i)
        c.OrAssign(KvCaps::FromIndex(i));
    return c;
}

// The IO directions list themselves along with their sub-modes, whereas the SDI carriers list only
// video standards. CAP_MONITOR thus yields itself, while CAP_SDI yields the 525 and 625 line
// standards without CAP_SDI. Rows that fall to the default imply nothing.
constexpr KvCaps Implied(int index)
{
    switch (index) {
    case CAP_INPUT:
        return Set({CAP_INPUT, CAP_SHAREDANT});
    case CAP_INTINPUT:
        return Set({CAP_INTINPUT});
    case CAP_INTOUTPUT:
        return Set({CAP_INTOUTPUT, CAP_DBLBUF, CAP_LOOPS2L3, CAP_LOOPS2TS, CAP_LOOPTHR});
    case CAP_MONITOR:
        return Set({CAP_MONITOR});
    case CAP_OUTPUT:
        return Set({CAP_OUTPUT, CAP_DBLBUF, CAP_LOOPS2L3, CAP_LOOPS2TS, CAP_LOOPTHR});
    case CAP_12GSDI:
        return Range(CAP_2160P50, CAP_2160P60B);
    case CAP_3GSDI:
        return Range(CAP_1080P50, CAP_1080P60B);
    case CAP_6GSDI:
        return Range(CAP_2160P23_98, CAP_2160P30);
    case CAP_HDSDI:
        return Range(CAP_1080I50, CAP_720P60);
    case CAP_SDI:
        return Set({CAP_525I59_94, CAP_625I50});
    case CAP_SPISDI:
        return Set({CAP_SPI525I59_94, CAP_SPI625I50});
    default:
        return KvCaps{};
    }
}

// The IO-direction sub-modes and the video standards only mean something under a
// capability that implies them.
constexpr bool TopLevel(int index)
{
    if (kNames[index] == nullptr)
        return false;
    // Both excluded blocks include their ends, so CAP_OUTPUT, just before the first block, is
    // still top-level, while CAP_SHAREDANT and CAP_LOOPTHR are not.
    return !(index >= CAP_SHAREDANT && index <= CAP_LOOPTHR) &&
           !(index >= CAP_2160P50 && index <= CAP_SPI625I50);
}

// A function cannot return a bare array, so the struct carries it out of BuildRows.
struct Rows
{
    CapabilityInfo m_Rows[CapabilityCount];
};

constexpr Rows BuildRows()
{
    Rows t{};
    for (int i = 0; i < CapabilityCount; ++i)
        t.m_Rows[i] = CapabilityInfo{kNames[i], TopLevel(i), Implied(i)};
    return t;
}

// Being constexpr, the rows exist before any code runs and need no lock or start-up order.
constexpr Rows kRows = BuildRows();

constexpr int NamedRows()
{
    int n = 0;
    for (const char* name : kNames)
        n += name != nullptr;
    return n;
}
// Catches a name lost or added without adjusting the count of reserved rows. Two swapped names
// would pass, because only the number is compared.
static_assert(NamedRows() == CapabilityCount - 32, "28 + 4 reserved rows");

bool Reserved(int index)
{
    // The bounds are tested first, so the name array is never read outside its range.
    return index < 0 || index >= CapabilityCount || kNames[index] == nullptr;
}

} // namespace

// Joins the bare names in index order with a newline between them and none at the end. A set of
// CAP_IP and CAP_ASI gives ASI, a newline, then IP, whatever order they were added in. An empty
// set gives an empty string, and bits of reserved rows are left out.
std::string KvCaps::ToString() const
{
    std::string text;
    for (int i = 0; i < CapabilityCount; ++i) {
        if (kNames[i] == nullptr || KvCaps::And(*this, KvCaps::FromIndex(i)).IsEmpty())
            continue;
        if (!text.empty())
            text += '\n';
        text += kNames[i];
    }
    return text;
}

CapabilityNameMap::CapabilityNameMap()
{
    // Reserved rows must be skipped: a std::string key cannot be built from a null pointer.
    for (int i = 0; i < CapabilityCount; ++i)
        if (kNames[i] != nullptr)
            m_map[kNames[i]] = i;
}

const CapabilityInfo& CapabilityNameMap::Row(int index) const
{
    // The index is not checked here; the caller has to keep it within the table.
    return kRows.m_Rows[index];
}

int CapabilityNameMap::Find(const std::string& name) const
{
    const auto it = m_map.find(name);
    return it == m_map.end() ? -1 : it->second;
}

const CapabilityNameMap& GetCapabilityNameMap()
{
    static const CapabilityNameMap map;
    return map;
}

KVAPI_RESULT GetCapabilityName(const CapabilityNameMap&, int index, char* buffer, unsigned size)
{
    if (buffer == nullptr || size == 0)
        return KVAPI_E_BUF_TOO_SMALL;
    buffer[0] = '\0';
    if (Reserved(index))
        return KVAPI_E_INVALID_ARG;
    // The prefix and the terminator count towards the size, so index CAP_IP needs 7 bytes.
    if (auto r = XpSnprintf(buffer, size, "CAP_%s", kNames[index]); r != KVAPI_OK) {
        // On failure the buffer goes back to an empty string, so no cut-off name is left in it.
        buffer[0] = '\0';
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT GetImpliedCaps(const CapabilityNameMap&, int index, KvCaps* out)
{
    // The top-level test comes last because it reads the row, which needs a valid index. A
    // top-level row that implies nothing, such as CAP_ASI, succeeds with an empty set.
    if (out == nullptr || Reserved(index) || !kRows.m_Rows[index].m_TopLevel)
        return KVAPI_E_INVALID_ARG;
    *out = kRows.m_Rows[index].m_Implied;
    return KVAPI_OK;
}

KVAPI_RESULT CapabilityNameToIndex(const CapabilityNameMap& map, const char* name, int* index)
{
    if (index == nullptr)
        return KVAPI_E_INVALID_ARG;
    *index = -1;
    // An empty name is an error here, unlike in IoConfigNameToIndex, where it stands for no value.
    if (name == nullptr || name[0] == '\0')
        return KVAPI_E_INVALID_ARG;
    const int i = map.Find(name);
    if (i < 0)
        return KVAPI_E_INVALID_ARG;
    *index = i;
    return KVAPI_OK;
}

} // namespace Kvapi
