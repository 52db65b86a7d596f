#include "LanthorApp.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <regex>

#include "Xp/XpFunctions.h"

namespace Lanthor {

int LanthorApp::Run(int argc, char* argv[])
{
    std::printf("Lanthor V%d.%d.%d\n\n", kVersionMajor, kVersionMinor, kVersionBugfix);
    // Everything after the banner goes through std::cout; keep the banner first.
    std::fflush(stdout);

    try {
        std::vector<std::string> args;
        for (int i = 0; i < argc; i++)
            args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        ParseArguments(args);

        if (m_usageRequested) {
            PrintUsage();
            return 0;
        }
        GatherDeviceInfo();
        PrintVersionInfo();
        PrintDeviceList();
        if (m_rateTestRequested)
            RunRateTest();
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
        return -1;
    }
    return 0;
}

int LanthorApp::ParseArguments(const std::vector<std::string>& args)
{
    static const std::regex optionPattern("([-/])([a-zA-Z0-9?]+)");
    static const std::regex ratePattern(R"(^(\d{9,10})((.)([1-9][0-9]?))?((:)(\d{3,5}))?$)");

    size_t i = 1;
    while (i < args.size()) {
        std::smatch option;
        if (!std::regex_match(args[i], option, optionPattern)) {
            i++;
            continue;
        }
        const std::string name = option[2].str();
        if (name == "rate") {
            if (i + 1 >= args.size()) {
                i++;
                continue;
            }
            std::smatch rate;
            if (std::regex_match(args[i + 1], rate, ratePattern)) {
                // The conversion runs over the whole argument and stops at the first non-digit.
                m_rateSerial = Kvapi::XpStrToInt64(args[i + 1].c_str());
                if (rate[4].matched)
                    m_ratePort = std::stoi(rate[4].str());
                if (rate[7].matched)
                    m_extraRate = std::stoll(rate[7].str());
                m_rateTestRequested = true;
            }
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
    std::cout << "Usage:\n"
              << "  Lanthor [-rate <serial>]\n"
              << "\n"
              << "Where:\n"
              << "  -rate <serial>  Run sustainable rate test for device with SN=<serial>, e.g. "
                 "\"-rate 5086200015\"\n"
              << "\n"
              << "Examples:\n"
              << "  Lanthor\n"
              << "  Lanthor -rate 5086200015\n";
    std::cout.flush();
}

// The gathering, report, table and rate-test steps are filled in by the device layers.
void LanthorApp::GatherDeviceInfo() {}
void LanthorApp::PrintVersionInfo() {}
void LanthorApp::PrintDeviceList() {}
void LanthorApp::RunRateTest() {}

} // namespace Lanthor
