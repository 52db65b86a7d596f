#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

/// The application object: options, gathered facts and the run sequence.
class LanthorApp
{
public:
    static constexpr int kVersionMajor = 1;
    static constexpr int kVersionMinor = 7;
    static constexpr int kVersionBugfix = 1;
    /// Driver kinds Kva, KvaNw, KvPcie, KvPcieNw, Kvu, in report order.
    static constexpr int kNumDriverKinds = 5;

    /// 0 after a normal run, -1 after an error.
    int Run(int argc, char* argv[]);
    /// Sets the option members from the argument list (index 0 is the program name).
    int ParseArguments(const std::vector<std::string>& args);
    void PrintUsage();

    bool UsageRequested() const { return m_usageRequested; }
    bool RateTestRequested() const { return m_rateTestRequested; }
    int64_t RateSerial() const { return m_rateSerial; }
    int32_t RatePort() const { return m_ratePort; }
    int64_t ExtraRate() const { return m_extraRate; }

private:
    void GatherDeviceInfo();
    void PrintVersionInfo();
    void PrintDeviceList();
    void RunRateTest();

    VersionRecord m_serviceVersion;
    VersionRecord m_driverVersions[kNumDriverKinds];
    bool m_usageRequested = false;
    bool m_rateTestRequested = false;
    int64_t m_rateSerial = -1;
    int32_t m_ratePort = 1;
    int64_t m_extraRate = 0;
};

} // namespace Lanthor
