/*
 * Takes the tool from its command line to the finished report. Run parses the options and then
 * either prints the usage or gathers versions and devices, prints both and, if asked, runs the
 * rate test. The steps hand their results on through members, so parsing and gathering must
 * precede the printing that reads them. Text goes to m_out, and an exception from any of these
 * steps ends as an error line and status -1.
 */
#include "LanthorApp.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <regex>
#include <unistd.h>

#include "DeviceInfoTable.h"
#include "LibraryRateTestRig.h"
#include "RateTest.h"
#include "TerminalEcho.h"

namespace Lanthor {

// Only a reference to out is kept, so the stream must outlive the application object.
LanthorApp::LanthorApp(std::ostream& out, VersionSource versions, DeviceSource devices)
    : m_out(out)
    , m_versions(std::move(versions))
    , m_deviceSource(std::move(devices))
{
}

int LanthorApp::Run(int argc, char* argv[])
{
    std::printf("Lanthor V%d.%d.%d\n\n", kVersionMajor, kVersionMinor, kVersionBugfix);
    // Everything after the banner goes through std::cout; keep the banner first.
    std::fflush(stdout);

    int status = 0;
    try {
        std::vector<std::string> args;
        // A std::string must not be built from a null pointer, so a null entry becomes an empty
        // argument, which matches no option.
        for (int i = 0; i < argc; i++)
            args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        ParseArguments(args);

        // Usage wins over everything else: "-rate 5086200015 -?" prints the help and queries no
        // device.
        if (m_usageRequested) {
            PrintUsage();
        } else {
            GatherDeviceInfo();
            PrintVersionInfo();
            PrintDeviceList();
            if (m_rateTestRequested)
                RunRateTest();
        }
    } catch (const std::exception& e) {
        m_out << "ERROR: " << e.what() << std::endl;
        status = -1;
    }
    // A report that could not be written is no normal run.
    m_out.flush();
    // The banner went through C stdio and the rest through m_out, so both are checked. A failed
    // write gives -1 even when the steps themselves succeeded.
    const bool written = !m_out.fail() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    return written ? status : -1;
}

int LanthorApp::ParseArguments(const std::vector<std::string>& args)
{
    static const std::regex optionPattern("([-/])([a-zA-Z0-9?]+)");
    // Group 1 is the serial number, group 4 the port after any one separator character, group 7
    // the extra rate after a colon. "5086200015.2:800" gives serial 5086200015, port 2 and rate
    // 800; in "5086200015:800" the port part stays unmatched.
    static const std::regex ratePattern(R"(^(\d{9,10})((.)([1-9][0-9]?))?((:)(\d{3,5}))?$)");
    // The matcher goes one call deeper per character, so a long element would exhaust the
    // stack. Longer ones cannot count: an option with another name than "rate" or "?" is
    // passed over like a non-option, and a rate value has at most 10 + 1 + 2 + 1 + 5
    // characters.
    constexpr size_t kLongestOption = 5;
    constexpr size_t kLongestRate = 19;

    size_t i = 1;
    while (i < args.size()) {
        std::smatch option;
        if (args[i].size() > kLongestOption || !std::regex_match(args[i], option, optionPattern)) {
            i++;
            continue;
        }
        const std::string name = option[2].str();
        if (name == "rate") {
            // An option at the very end has no value to read and is passed over.
            if (i + 1 >= args.size()) {
                i++;
                continue;
            }
            std::smatch rate;
            if (args[i + 1].size() <= kLongestRate && std::regex_match(args[i + 1], rate, ratePattern)) {
                // The conversion runs over the whole argument and stops at the first non-digit.
                m_rateSerial = std::strtoll(args[i + 1].c_str(), nullptr, 10);
                // An absent part leaves its member alone: port 1 and extra rate 0, unless an
                // earlier -rate set them.
                if (rate[4].matched)
                    m_ratePort = std::stoi(rate[4].str());
                if (rate[7].matched)
                    m_extraRate = std::stoll(rate[7].str());
                m_rateTestRequested = true;
            }
            // The value is consumed even when it does not match, so "-rate -?" does not request
            // the usage.
            i += 2;
        } else {
            if (name == "?")
                m_usageRequested = true;
            i++;
        }
    }
    return 1;
}

void LanthorApp::PrintUsage()
{
    m_out << "Usage:\n"
              << "  Lanthor [-rate <serial>]\n"
              << "\n"
              << "Where:\n"
              << "  -rate <serial>  Run sustainable rate test for device with SN=<serial>, e.g. "
                 "\"-rate 5086200015\"\n"
              << "\n"
              << "Examples:\n"
              << "  Lanthor\n"
              << "  Lanthor -rate 5086200015\n";
    m_out.flush();
}

VersionRecord LanthorApp::QueryDriverVersion(int kind) const
{
    // The qualification is needed: the bare name would find this member function instead of the
    // free one.
    return Lanthor::QueryDriverVersion(m_versions, kind);
}

void LanthorApp::GatherDeviceInfo()
{
    m_serviceVersion = QueryServiceVersion(m_versions);
    // The position in kReportedDriverKinds is also the index that DriverVersion takes.
    for (int i = 0; i < kNumDriverKinds; i++)
        m_driverVersions[i] = QueryDriverVersion(kReportedDriverKinds[i]);
    m_devices = GatherDevices(m_deviceSource);
}

void LanthorApp::PrintVersionInfo()
{
    Lanthor::PrintVersionInfo(m_out, m_serviceVersion, m_driverVersions);
}

void LanthorApp::PrintDeviceList()
{
    if (m_devices.empty()) {
        m_out << "No Vorlex adapters detected in the system\n";
        return;
    }
    m_out << "List of Vorlex adapters:\n";
    DeviceInfoTable table;
    table.SetupRows();
    // Records that share a serial number end up in one row, filled from the last of them.
    for (const DeviceInfo& info : m_devices)
        table.Add(info);
    m_out << table.ToString() << "\n";
}

void LanthorApp::RunRateTest()
{
    // The rig and the terminal are declared before the test that works with them, so they are
    // destroyed after it.
    LibraryRateTestRig rig;
    TerminalEcho terminal(STDIN_FILENO);
    RateTest test(rig, m_out, std::cin, terminal);
    test.Run(RateTestOptions{m_rateSerial, m_ratePort, m_extraRate});
}

} // namespace Lanthor
