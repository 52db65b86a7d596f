/*
 * Checks text logging to standard output and event logging, where an EventTextProvider supplies
 * the priority and format for each event code.
 */
#include <gtest/gtest.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpLogLinux.h"

using namespace Kvapi;

TEST(XpLogTest, LogHonoursThresholdAndWritesPrefix)
{
    testing::internal::CaptureStdout();
    // A message is dropped when its first number is below the second, and printed when they are
    // equal. LogText adds neither prefix nor newline.
    Xp::Instance().Log(2, 3, "a.c", 7, "hidden %d", 1);
    Xp::Instance().Log(3, 3, "a.c", 7, "value %d", 42);
    Xp::Instance().LogText("plain");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a.c, line 7] value 42\nplain");
}

namespace {
struct CountingProvider : EventTextProvider
{
    int asked = 0;
    bool GetEventText(unsigned code, int* priority, const char** format) override
    {
        asked++;
        *priority = 6;
        *format = "event %d";
        // Only code 1 is known; the outputs are filled in either way.
        return code == 1;
    }
};
} // namespace

TEST(XpLogTest, EventLogNeedsProvider)
{
    XpLogLinux log;
    EXPECT_EQ(log.OpenEventLog("kvapi-test", nullptr), KVAPI_E_INVALID_ARG);
    Xp::Instance().LogEvent(1, 5);  // before opening: nothing, no failure

    static CountingProvider provider;  // the log keeps it after closing
    provider.asked = 0;
    ASSERT_EQ(Xp::Instance().OpenEventLog("kvapi-test", &provider), KVAPI_OK);
    Xp::Instance().LogEvent(1, 5);
    Xp::Instance().LogEvent(2, 5);  // unknown to the provider: sends nothing
    Xp::Instance().CloseEventLog();
    // Both events reached the provider, so an unknown code is dropped only after its false return.
    EXPECT_EQ(provider.asked, 2);
}
