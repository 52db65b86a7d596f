#include "VersionReport.h"

namespace Lanthor {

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
    for (int i = 0; i < 5; i++)
        out << kLabels[i] << FormatVersion(drivers[i]) << "\n";
    out << "\n";
}

} // namespace Lanthor
