#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct RunResult
{
    std::string out;
    int status;
};

RunResult RunLanthor(const std::string& args)
{
    const std::string cmd = std::string(LANTHOR_EXE) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    RunResult r{{}, -1};
    if (p == nullptr)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const char* const kUsage =
    "Lanthor V1.7.1\n"
    "\n"
    "Usage:\n"
    "  Lanthor [-rate <serial>]\n"
    "\n"
    "Where:\n"
    "  -rate <serial>  Run sustainable rate test for device with SN=<serial>, e.g. \"-rate 5086200015\"\n"
    "\n"
    "Examples:\n"
    "  Lanthor\n"
    "  Lanthor -rate 5086200015\n";

} // namespace

TEST(LanthorUsageTest, UsageOptionPrintsBannerAndUsageOnly)
{
    for (const char* args : {"-?", "'/?'", "-rate 5086200015 -?", "-x -? extra"}) {
        SCOPED_TRACE(args);
        const RunResult r = RunLanthor(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
    }
}

TEST(LanthorUsageTest, PlainRunStartsWithBannerAndExitsZero)
{
    const RunResult r = RunLanthor("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Lanthor V1.7.1\n\n", 0), 0u) << r.out;
}
