// Versions of the library, of the local library service and of the kernel drivers, and
// the checks whether the installed drivers are new enough.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

/// Driver kinds of KvapiGetDriverVersionInfo and KvapiListDriverVersions.
enum KvDriverKind : int32_t {
    KV_DRIVER_KVA = 0,       ///< "Kva": classic PCI-card driver
    KV_DRIVER_KVPCIE = 1,    ///< "KvPcie": PCIe driver
    KV_DRIVER_KVU = 2,       ///< "Kvu": USB driver
    KV_DRIVER_KVANW = 3,     ///< "KvaNw": network variant of the PCI-card driver
    KV_DRIVER_KVANWAP = 4,   ///< "KvaNwAp": network access-point driver
    KV_DRIVER_KVPCIENW = 5,  ///< "KvPcieNw": network variant of the PCIe driver
    KV_DRIVER_KVBB2 = 6,     ///< "KvBb2": new-generation driver
};

/// Driver categories: 0 card drivers, 1 USB and new-generation drivers, 2 network
/// variants of the card drivers, 5 the network access-point driver; -1 lists all.
struct KvDriverVersionInfo
{
    int32_t m_Category = -1;
    int32_t m_Kind = -1;
    std::wstring m_Name;
    int32_t m_Major = -1;
    int32_t m_Minor = -1;
    int32_t m_Bugfix = -1;
    int32_t m_Build = -1;
};

/// The library's own version.
KVAPI_RESULT KvapiGetVersion(int* major, int* minor, int* bugfix, int* build);
/// The version the local library service reports, or the error of reaching it.
KVAPI_RESULT KvapiGetServiceVersion(int* major, int* minor, int* bugfix, int* build);
/// Older numbering: 0 PCI-card driver, 1 USB driver, 2 network variant of the PCI-card
/// driver, 5 network access-point driver; KVAPI_E_NOT_SUPPORTED for any other kind.
KVAPI_RESULT KvapiGetDriverVersion(int kind, int* major, int* minor, int* bugfix, int* build);
/// KVAPI_E_NOT_SUPPORTED for a kind outside 0..6; a failing query leaves the record alone.
KVAPI_RESULT KvapiGetDriverVersionInfo(int kind, KvDriverVersionInfo* info);
/// Every driver of the category that answers; KVAPI_E_NOT_SUPPORTED when none does.
KVAPI_RESULT KvapiListDriverVersions(int category, std::vector<KvDriverVersionInfo>* list);
/// Checks the installed drivers of category 0 or 1 against their minimum versions.
KVAPI_RESULT KvapiCheckDriverCompat(int category);
/// KVAPI_E_DRIVER_INCOMP when a driver of category 0 or 1 is too old, else KVAPI_OK.
KVAPI_RESULT KvapiCheckAllDrivers();

} // namespace Kvapi
