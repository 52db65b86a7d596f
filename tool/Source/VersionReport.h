// The versions the tool reports: the local library service's and five kernel drivers'.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "KvapiVersion.h"

namespace Lanthor {

/// A version as a driver or service reports it; -1 while unknown.
struct VersionRecord
{
    bool present = false;
    int32_t major = -1;
    int32_t minor = -1;
    int32_t bugfix = -1;
    int32_t build = -1;
};

/// Driver kinds of the report, in report order: Kva, KvaNw, KvPcie, KvPcieNw, Kvu.
inline constexpr int kReportedDriverKinds[5] = {0, 3, 1, 5, 2};

/// The library calls the report's versions come from; tests put their own in.
struct VersionSource
{
    std::function<KVAPI_RESULT(int* major, int* minor, int* bugfix, int* build)> serviceVersion;
    std::function<KVAPI_RESULT(int kind, Kvapi::KvDriverVersionInfo* info)> driverVersionInfo;

    static VersionSource Library();
};

/// Present when the query succeeds with a major number other than -1.
VersionRecord QueryServiceVersion(const VersionSource& source);
VersionRecord QueryDriverVersion(const VersionSource& source, int kind);

/// "v" and the four numbers joined by "."; "not present" for a record not present.
std::string FormatVersion(const VersionRecord& version);

/// The version report, one line per version under "Version Info:", then an empty line.
void PrintVersionInfo(std::ostream& out, const VersionRecord& service,
                      const VersionRecord (&drivers)[5]);

} // namespace Lanthor
