#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "DeviceGathering.h"
#include "DeviceInfo.h"
#include "VersionReport.h"

namespace Lanthor {

/// The application object: options, gathered facts and the run sequence.
class LanthorApp
{
public:
    static constexpr int kVersionMajor = 1;
    static constexpr int kVersionMinor = 7;
    static constexpr int kVersionBugfix = 1;
    /// Driver kinds Kva, KvaNw, KvPcie, KvPcieNw, Kvu, in report order.
    static constexpr int kNumDriverKinds = 5;

    /// Reports and tables go to out; the banner always goes to standard output first.
    /// Versions and devices come from the device library unless a test gives its own.
    explicit LanthorApp(std::ostream& out = std::cout,
                        VersionSource versions = VersionSource::Library(),
                        DeviceSource devices = DeviceSource::Library());

    /// 0 after a normal run, -1 after an error, also when the output could not be written.
    int Run(int argc, char* argv[]);
    /// Sets the option members from the argument list (index 0 is the program name).
    int ParseArguments(const std::vector<std::string>& args);
    void PrintUsage();

    void GatherDeviceInfo();
    void PrintVersionInfo();
    void PrintDeviceList();
    void RunRateTest();
    /// The version of one driver kind.
    VersionRecord QueryDriverVersion(int kind) const;

    bool UsageRequested() const { return m_usageRequested; }
    bool RateTestRequested() const { return m_rateTestRequested; }
    int64_t RateSerial() const { return m_rateSerial; }
    int32_t RatePort() const { return m_ratePort; }
    int64_t ExtraRate() const { return m_extraRate; }
    const std::vector<DeviceInfo>& Devices() const { return m_devices; }
    const VersionRecord& ServiceVersion() const { return m_serviceVersion; }
    const VersionRecord& DriverVersion(int index) const { return m_driverVersions[index]; }

private:
    std::ostream& m_out;
    VersionSource m_versions;
    DeviceSource m_deviceSource;
    std::vector<DeviceInfo> m_devices;
    VersionRecord m_serviceVersion;
    VersionRecord m_driverVersions[kNumDriverKinds];
    bool m_usageRequested = false;
    bool m_rateTestRequested = false;
    int64_t m_rateSerial = -1;
    int32_t m_ratePort = 1;
    int64_t m_extraRate = 0;
};

} // namespace Lanthor
