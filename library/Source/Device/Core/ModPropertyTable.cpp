/*
 * Answers modulator property and port-limit queries, either from a built-in table or from a HAL.
 * ReadModLimit maps a limit id to a property name and hands it to a reader supplied by the caller;
 * GetModPortLimitHal passes one that asks the HAL, GetModPortLimit one that goes through
 * GetModPropertyValue to the table. The map is shared by the whole process and filled on the first
 * look-up that reaches it.
 */
#include "Device/Core/ModPropertyTable.h"

#include <mutex>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {

// Created empty before main; the first look-up fills it, once, whichever thread it is on.
ModPropertyMap g_ModPropertyMap;
// Threads that arrive during the fill wait in call_once until it is done, so the look-ups after it
// can read the map without a lock.
std::once_flag g_ModPropertyFill;

// One name with its value for both device types; the initialisers below depend on this column
// order.
struct ModPropertyRow
{
    const char* m_Name;
    int64_t m_Type5062;  // type 5062 sub-type 2
    int64_t m_Type5807;  // type 5807 sub-type 0
};

constexpr ModPropertyRow kModPropertyRows[] = {
    {"MOD_LEVEL_MAX", -90, -20},
    {"MOD_LEVEL_RANGE", 230, 700},
    {"MOD_LEVEL_RANGE_DIGITAL", 230, 1300},
    {"MOD_LEVEL_STEP_SIZE", 1, 1},
    {"MOD_FREQ_ABSMAX", 1180, 3275},
    {"MOD_FREQ_ABSMIN", 20, 15},
    {"MOD_FREQ_MAX", 1002, 3225},
    {"MOD_FREQ_MIN", 36, 32},
    {"MOD_SAMPRATE_SRC_ABSMAX", 10937499, 125000000},
    {"MOD_SAMPRATE_SRC_ABSMIN", 100000, 20000},
    {"MOD_SAMPRATE_SRC_MAX", 10937499, 125000000},
    {"MOD_SAMPRATE_SRC_MIN", 100000, 100000},
    {"MOD_SAMPRATE_HW_ABSMAX", 9375000, 125000000},
    {"MOD_SAMPRATE_HW_ABSMIN", 4687500, 20000},
    {"MOD_SAMPRATE_HW_MAX", 9375000, 125000000},
    {"MOD_SAMPRATE_HW_MIN", 4687500, 100000},
    {"MOD_HW_RFPLL", 0, 5807},
    {"MOD_HW_SYM_SAMP_GEN", 50622, 5807},
    {"MOD_LEVEL_NUM_ATTN", 0, 3},
    {"MOD_HW_SAMP_PACKING", 0, 5807},
    {"MOD_SFN_HW_DELAY", -1, 0},
    {"MOD_SFN_FW_DELAY", -1, 0},
    {"MOD_HW_HAS_AD9789", 1, 0},
    {"MOD_HW_HAS_SEL_INTPOL", 0, 0},
    {"MOD_HW_HAS_PROG_INTPOL", 0, 0},
    {"MOD_HW_HAS_SYMIQ_MAPPING", 0, 0},
    {"MOD_LEVEL_HAS_VGA", 1, 0},
};

// The property each limit id reads, and whether a HAL gives it a 16 MHz variant.
struct ModLimitName
{
    int m_Id;
    const char* m_Name;
    bool m_Has16Mhz;
};

// Id 10 has no row and is therefore reported as not supported; id 21 is handled apart because of
// its fallback.
constexpr ModLimitName kModLimitNames[] = {
    {1, "MOD_LEVEL_MAX", false},
    {2, "MOD_LEVEL_RANGE", false},
    {3, "MOD_LEVEL_STEP_SIZE", false},
    {4, "MOD_FREQ_ABSMAX", false},
    {5, "MOD_FREQ_ABSMIN", false},
    {6, "MOD_FREQ_MAX", false},
    {7, "MOD_FREQ_MIN", false},
    {8, "MOD_SAMPRATE_HW_ABSMAX", true},
    {9, "MOD_SAMPRATE_HW_ABSMIN", true},
    {11, "MOD_SAMPRATE_HW_MAX", true},
    {12, "MOD_SAMPRATE_HW_MIN", true},
    {13, "MOD_SAMPRATE_SRC_ABSMAX", true},
    {14, "MOD_SAMPRATE_SRC_ABSMIN", true},
    {15, "MOD_SAMPRATE_SRC_MAX", true},
    {16, "MOD_SAMPRATE_SRC_MIN", true},
};

constexpr int kModLimitLevelRangeDigital = 21;

const ModLimitName* FindModLimitName(int id)
{
    for (const ModLimitName& n : kModLimitNames)
        if (n.m_Id == id)
            return &n;
    return nullptr;
}

// One limit through a reader of (name) -> (result, 64-bit value).
template <class Read>
KVAPI_RESULT ReadModLimit(int id, bool use16Mhz, int32_t& value, Read read)
{
    std::string name;
    // Any failure of the digital property leads to the plain range, not just a missing one. From
    // the table, type 5807 gives 1300 here, where id 2 gives 700.
    if (id == kModLimitLevelRangeDigital) {
        int64_t v = 0;
        KVAPI_RESULT r = read("MOD_LEVEL_RANGE_DIGITAL", v);
        if (r != KVAPI_OK)
            r = read("MOD_LEVEL_RANGE", v);
        if (r == KVAPI_OK)
            value = int32_t(v);
        return r;
    }
    const ModLimitName* n = FindModLimitName(id);
    if (n == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    name = n->m_Name;
    // With a 16 MHz port, id 8 asks for "MOD_SAMPRATE_HW_ABSMAX_TX_16MHZ", while id 6 keeps its
    // plain name.
    if (use16Mhz && n->m_Has16Mhz)
        name += "_TX_16MHZ";
    int64_t v = 0;
    const KVAPI_RESULT r = read(name.c_str(), v);
    if (KvapiSucceeded(r))
        value = int32_t(v);
    return r;
}

} // namespace

// Does not trigger the fill itself; call BuildModPropertyTable first to be sure of the contents.
const ModPropertyMap& ModPropertyTable()
{
    return g_ModPropertyMap;
}

void BuildModPropertyTable()
{
    std::call_once(g_ModPropertyFill, [] {
        for (const ModPropertyRow& row : kModPropertyRows) {
            // Both entries are stored for port 1 alone, so a look-up for a port index other than 0
            // finds nothing.
            g_ModPropertyMap.emplace(ModPropertyKey{5062, 2, 1, row.m_Name}, row.m_Type5062);
            g_ModPropertyMap.emplace(ModPropertyKey{5807, 0, 1, row.m_Name}, row.m_Type5807);
        }
    });
}

KVAPI_RESULT GetModPropertyValue(const Device* device, const std::string& name, int portIndex,
                                 int typeNumber, int subType, int /*q1*/, int /*q2*/,
                                 int /*q3*/, int64_t& value)
{
    // A null device is accepted as long as both type and sub-type are given, since it is then
    // never read.
    if ((typeNumber == -1 || subType == -1) && device == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (typeNumber == -1)
        typeNumber = device->TypeNumber();
    if (subType == -1)
        subType = device->SubType();
    // Once filled the table is only read.
    BuildModPropertyTable();
    // The key counts ports from 1. Index 0 of type 5807, sub-type 0, with "MOD_FREQ_MAX" looks up
    // {5807, 0, 1, "MOD_FREQ_MAX"} and yields 3225.
    const auto it = g_ModPropertyMap.find(ModPropertyKey{typeNumber, subType, portIndex + 1, name});
    if (it == g_ModPropertyMap.end())
        return KVAPI_E_NOT_FOUND;
    value = it->second;
    return KVAPI_OK;
}

KVAPI_RESULT GetModPortLimitHal(IKvHal* hal, const KvCaps& caps, int portIndex, int id,
                                int32_t& value)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The capabilities matter only for choosing the 16 MHz names. The port index goes to the HAL
    // zero-based, without the table's shift by one.
    return ReadModLimit(id, caps.Has(CAP_TX_16MHZ), value, [&](const char* name, int64_t& v) {
        return hal->GetPropertyValue(name, KvHalPropKey{portIndex, -1, -1, 0, 0, -1}, PROP_INT, &v);
    });
}

KVAPI_RESULT GetModPortLimit(const Device* device, const KvCaps& /*caps*/, int portIndex, int id,
                             int32_t& value)
{
    // The two -1 arguments select the device's own type and sub-type, so for a supported id a null
    // device ends in KVAPI_E_INVALID_ARG.
    return ReadModLimit(id, false, value, [&](const char* name, int64_t& v) {
        return GetModPropertyValue(device, name, portIndex, -1, -1, 0, 0, -1, v);
    });
}

} // namespace Kvapi
