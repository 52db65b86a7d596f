/*
 * Reports the version of the library, the demodulation service and each driver, and checks whether
 * the installed drivers fit. QueryDriver is the one place that asks a driver, and it fills a
 * four-number array. KvapiGetDriverVersionInfo adds name and category from kDrivers,
 * KvapiListDriverVersions collects those results by category, and the compatibility checks work on
 * that list.
 */
#include "KvapiVersion.h"

#include "Bb2/KvBb2Device.h"
#include "Demod/DemodServiceVersion.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

struct DriverRow
{
    int m_Category;
    const wchar_t* m_Name;
};

// Indexed by driver kind, so the row order has to follow the KV_DRIVER_ values. A new driver needs
// a row here, a case in QueryDriver, a wider range check in KvapiGetDriverVersionInfo and a place
// in kGroups.
constexpr DriverRow kDrivers[7] = {
    {0, L"Kva"}, {0, L"KvPcie"}, {1, L"Kvu"}, {2, L"KvaNw"}, {5, L"KvaNwAp"}, {2, L"KvPcieNw"},
    {1, L"KvBb2"},
};

// Adapts queries that fill a DriverVersion to the four-number array; v keeps its earlier contents
// unless the query returns KVAPI_OK.
KVAPI_RESULT FromDriverVersion(KVAPI_RESULT (*query)(DriverVersion*), int v[4])
{
    DriverVersion version;
    const KVAPI_RESULT r = query(&version);
    if (r == KVAPI_OK) {
        v[0] = version.m_major;
        v[1] = version.m_minor;
        v[2] = version.m_bugfix;
        v[3] = version.m_build;
    }
    return r;
}

KVAPI_RESULT AccessPointVersion(int v[4])
{
    Xp xp;  // the query needs the OS layer's network object only for this call
    return xp.GetApDriverVersion(&v[0], &v[1], &v[2], &v[3]);
}

KVAPI_RESULT QueryDriver(int kind, int v[4])
{
    switch (kind) {
    case KV_DRIVER_KVA:
        return KvaDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]);
    case KV_DRIVER_KVPCIE:
        return FromDriverVersion(&PcieDevice::GetDriverVersion, v);
    case KV_DRIVER_KVU:
        return KvuDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]);
    case KV_DRIVER_KVANW:
        return KvaDevice::GetNwDriverVersion(&v[0], &v[1], &v[2], &v[3]);
    case KV_DRIVER_KVANWAP:
        return AccessPointVersion(v);
    case KV_DRIVER_KVPCIENW:
        return FromDriverVersion(&PcieDevice::GetNwDriverVersion, v);
    case KV_DRIVER_KVBB2: {
        Bb2DriverVersion version;
        const KVAPI_RESULT r = OpenFirstBb2Device(&version);
        if (r == KVAPI_OK) {
            v[0] = version.m_Major;
            v[1] = version.m_Minor;
            v[2] = version.m_Bugfix;
            v[3] = version.m_Build;
        }
        return r;
    }
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

} // namespace

KVAPI_RESULT KvapiGetVersion(int* major, int* minor, int* bugfix, int* build)
{
    if (major == nullptr || minor == nullptr || bugfix == nullptr || build == nullptr)
        return KVAPI_E_INVALID_ARG;
    *major = 6;
    *minor = 8;
    *bugfix = 0;
    *build = 236;
    return KVAPI_OK;
}

KVAPI_RESULT KvapiGetServiceVersion(int* major, int* minor, int* bugfix, int* build)
{
    return GetDemodServiceVersion(major, minor, bugfix, build);
}

KVAPI_RESULT KvapiGetDriverVersion(int kind, int* major, int* minor, int* bugfix, int* build)
{
    if (major == nullptr || minor == nullptr || bugfix == nullptr || build == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The numbers accepted here are not the KV_DRIVER_ kinds but match the category column of
    // kDrivers. Each selects one driver of its category: 1 gives Kvu, never KvBb2.
    int newKind;
    switch (kind) {
    case 0: newKind = KV_DRIVER_KVA; break;
    case 1: newKind = KV_DRIVER_KVU; break;
    case 2: newKind = KV_DRIVER_KVANW; break;
    case 5: newKind = KV_DRIVER_KVANWAP; break;
    default: return KVAPI_E_NOT_SUPPORTED;
    }
    // Starting from the caller's own values means that a query which fails without touching v
    // leaves the outputs as they were.
    int v[4] = {*major, *minor, *bugfix, *build};
    const KVAPI_RESULT r = QueryDriver(newKind, v);
    *major = v[0];
    *minor = v[1];
    *bugfix = v[2];
    *build = v[3];
    return r;
}

KVAPI_RESULT KvapiGetDriverVersionInfo(int kind, KvDriverVersionInfo* info)
{
    // This range check also protects the kDrivers index below. It comes first, so a bad kind with
    // a null info gives KVAPI_E_NOT_SUPPORTED.
    if (kind < 0 || kind > 6)
        return KVAPI_E_NOT_SUPPORTED;
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    int v[4] = {-1, -1, -1, -1};
    // Returning here leaves info unwritten, so its fields count only after KVAPI_OK.
    if (const KVAPI_RESULT r = QueryDriver(kind, v); r != KVAPI_OK)
        return r;
    info->m_Category = kDrivers[kind].m_Category;
    info->m_Kind = kind;
    info->m_Name = kDrivers[kind].m_Name;
    info->m_Major = v[0];
    info->m_Minor = v[1];
    info->m_Bugfix = v[2];
    info->m_Build = v[3];
    return KVAPI_OK;
}

KVAPI_RESULT KvapiListDriverVersions(int category, std::vector<KvDriverVersionInfo>* list)
{
    if (list == nullptr)
        return KVAPI_E_INVALID_ARG;
    list->clear();
    // The -1 in the last group fills an unused slot, which the kind >= 0 test skips. A category of
    // -1 from the caller selects every group.
    static constexpr struct
    {
        int m_Category;
        int m_Kinds[2];
    } kGroups[] = {{0, {KV_DRIVER_KVA, KV_DRIVER_KVPCIE}},
                   {1, {KV_DRIVER_KVU, KV_DRIVER_KVBB2}},
                   {2, {KV_DRIVER_KVANW, KV_DRIVER_KVPCIENW}},
                   {5, {KV_DRIVER_KVANWAP, -1}}};
    for (const auto& group : kGroups) {
        if (category != -1 && category != group.m_Category)
            continue;
        for (int kind : group.m_Kinds) {
            KvDriverVersionInfo info;
            // A driver whose query fails is left out without an error, so the list holds just
            // those that answered.
            if (kind >= 0 && KvapiGetDriverVersionInfo(kind, &info) == KVAPI_OK)
                list->push_back(info);
        }
    }
    // An unknown category and one where no driver answered give the same result.
    return list->empty() ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
}

KVAPI_RESULT KvapiCheckDriverCompat(int category)
{
    if (category != 0 && category != 1)
        return KVAPI_E_INVALID_ARG;
    std::vector<KvDriverVersionInfo> list;
    if (const KVAPI_RESULT r = KvapiListDriverVersions(category, &list); r != KVAPI_OK)
        return r;
    for (const KvDriverVersionInfo& d : list) {
        KVAPI_RESULT r = KVAPI_OK;
        switch (d.m_Kind) {
        case KV_DRIVER_KVA:
            r = KvaDevice::CheckDriverVersion(d.m_Major, d.m_Minor, d.m_Bugfix);
            break;
        case KV_DRIVER_KVPCIE:
            r = PcieDevice::CheckDriverVersion({d.m_Major, d.m_Minor, d.m_Bugfix, d.m_Build});
            break;
        case KV_DRIVER_KVU:
            r = KvuDevice::CheckDriverVersion(d.m_Major, d.m_Minor, d.m_Bugfix);
            break;
        case KV_DRIVER_KVBB2:
            r = CheckBb2DriverVersion({d.m_Major, d.m_Minor, d.m_Bugfix, d.m_Build});
            break;
        default:
            break;
        }
        // Results up to 4095 let the loop go on and are not passed to the caller; the first one
        // above that ends the check.
        if (r > 4095)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvapiCheckAllDrivers()
{
    // Only incompatibility counts here. A category with no answering driver yields
    // KVAPI_E_NOT_SUPPORTED, which is ignored, so a machine without any drivers gets KVAPI_OK.
    if (KvapiCheckDriverCompat(0) == KVAPI_E_DRIVER_INCOMP ||
        KvapiCheckDriverCompat(1) == KVAPI_E_DRIVER_INCOMP)
        return KVAPI_E_DRIVER_INCOMP;
    return KVAPI_OK;
}

} // namespace Kvapi
