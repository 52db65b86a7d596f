/*
 * Fetches version numbers through replaceable library calls and turns them into a text report.
 * Each query yields a VersionRecord whose present flag decides what FormatVersion shows, so a
 * failed query gives a line, not an error. PrintVersionInfo makes no queries; it prints the
 * records it is given.
 */
#include "VersionReport.h"

namespace Lanthor {

VersionSource VersionSource::Library()
{
    return VersionSource{
        [](int* major, int* minor, int* bugfix, int* build) {
            return Kvapi::KvapiGetServiceVersion(major, minor, bugfix, build);
        },
        [](int kind, Kvapi::KvDriverVersionInfo* info) {
            return Kvapi::KvapiGetDriverVersionInfo(kind, info);
        },
    };
}

VersionRecord QueryServiceVersion(const VersionSource& source)
{
    VersionRecord v;
    // The call must come first, as it fills v.major; if it succeeds but the major number is still
    // -1, the record counts as not present.
    v.present = source.serviceVersion(&v.major, &v.minor, &v.bugfix, &v.build) == KVAPI_OK &&
                v.major != -1;
    return v;
}

VersionRecord QueryDriverVersion(const VersionSource& source, int kind)
{
    VersionRecord version;
    Kvapi::KvDriverVersionInfo info;
    // info is read only after a success; otherwise the record keeps its -1 values.
    if (source.driverVersionInfo(kind, &info) == KVAPI_OK && info.m_Major != -1) {
        version.present = true;
        version.major = info.m_Major;
        version.minor = info.m_Minor;
        version.bugfix = info.m_Bugfix;
        version.build = info.m_Build;
    }
    return version;
}

std::string FormatVersion(const VersionRecord& v)
{
    if (!v.present)
        return "not present";
    return "v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.bugfix) + "." + std::to_string(v.build);
}

void PrintVersionInfo(std::ostream& out, const VersionRecord& service,
                      const VersionRecord (&drivers)[5])
{
    // Every label is 18 characters wide, so the versions start in one column.
    static const char* const kLabels[5] = {
        "  Kva           : ", "  KvaNw         : ", "  KvPcie        : ",
        "  KvPcieNw      : ", "  Kvu           : ",
    };
    out << "Version Info:\n";
    out << "  KVAPI Service : " << FormatVersion(service) << "\n";
    // Labels and records pair by index, so drivers must follow kReportedDriverKinds: drivers[1] is
    // kind 3, KvaNw.
    for (int i = 0; i < 5; i++)
        out << kLabels[i] << FormatVersion(drivers[i]) << "\n";
    out << "\n";
}

} // namespace Lanthor
