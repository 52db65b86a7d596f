/*
 * Feeds argument lists to LanthorApp and reads back what it understood through its accessors.
 * ParseArguments is expected to return 1 for every list here, including those with unknown options
 * or malformed values, so the accessors are the only way to tell an accepted option from an
 * ignored one. No device is involved in parsing.
 */
#include <gtest/gtest.h>

#include "LanthorApp.h"

using Lanthor::LanthorApp;

namespace {
// One argument list and the state expected after it. Serial -1, port 1 and extra rate 0 are the
// values that remain when no rate option was accepted.
struct ParseCase
{
    std::vector<std::string> args;  // without the program name
    bool usage;
    bool rate;
    int64_t serial;
    int32_t port;
    int64_t extra;
};
} // namespace

TEST(LanthorAppTest, ParsesOptionsAsTheGrammarSays)
{
    // The digits after the serial decide their own meaning by length: ":50" is read as port 50,
    // ":500" as an extra rate of 500 on the default port 1, and ":123456" is too long, so the
    // whole value is dropped.
    const ParseCase cases[] = {
        {{}, false, false, -1, 1, 0},
        {{"-?"}, true, false, -1, 1, 0},
        {{"/?"}, true, false, -1, 1, 0},
        {{"-rate", "5086200015", "-?"}, true, true, 5086200015, 1, 0},
        {{"-rate", "5086200015"}, false, true, 5086200015, 1, 0},
        {{"/rate", "508620001"}, false, true, 508620001, 1, 0},
        {{"-rate", "5086200015.2:1000"}, false, true, 5086200015, 2, 1000},
        {{"-rate", "5086200015:500"}, false, true, 5086200015, 1, 500},
        {{"-rate", "5086200015-12"}, false, true, 5086200015, 12, 0},
        {{"-rate", "5086200015:50"}, false, true, 5086200015, 50, 0},
        {{"-rate", "5086200015:99"}, false, true, 5086200015, 99, 0},
        {{"-rate", "5086200015x7:00042"}, false, true, 5086200015, 7, 42},
        {{"-rate", "5086200015.12:12345"}, false, true, 5086200015, 12, 12345},  // the longest
        // Eleven digits: nine serial digits, "5" as separator, port 1; the serial
        // conversion still runs over all eleven.
        {{"-rate", "50862000151"}, false, true, 50862000151, 1, 0},
        // Names are case-sensitive.
        {{"-RATE", "5086200015"}, false, false, -1, 1, 0},
        {{"-Rate", "5086200015"}, false, false, -1, 1, 0},
        {{"-rate"}, false, false, -1, 1, 0},
        // Values that do not match are consumed and ignored.
        {{"-rate", "12345678"}, false, false, -1, 1, 0},
        {{"-rate", "5086200015.0"}, false, false, -1, 1, 0},
        {{"-rate", "5086200015.100"}, false, false, -1, 1, 0},
        {{"-rate", "5086200015:99999", "-?"}, true, true, 5086200015, 1, 99999},
        {{"-rate", "5086200015:123456"}, false, false, -1, 1, 0},
        {{"-rate", "-?"}, false, false, -1, 1, 0},
        // Not options at all.
        {{"--rate", "5086200015"}, false, false, -1, 1, 0},
        {{"rate", "5086200015"}, false, false, -1, 1, 0},
        {{"-", "-a-b", "-x", "?"}, false, false, -1, 1, 0},
        // A later option overwrites only what it sets.
        {{"-rate", "5086200015.3:700", "-rate", "123456789:800"}, false, true, 123456789, 3, 800},
        {{"-rate", "5086200015.3", "-rate", "12345"}, false, true, 5086200015, 3, 0},
        // Elements far longer than any that counts, which the matcher would take one
        // call deeper per character.
        {{"-" + std::string(200000, 'a'), "-?"}, true, false, -1, 1, 0},
        {{"/" + std::string(200000, '?')}, false, false, -1, 1, 0},
        {{"-rate", std::string(200000, '5'), "-?"}, true, false, -1, 1, 0},
        {{"-rate", "5086200015:" + std::string(200000, '5')}, false, false, -1, 1, 0},
        {{"-rate", "5086200015." + std::string(200000, '5')}, false, false, -1, 1, 0},
    };
    for (const auto& c : cases) {
        std::string trace;
        // Arguments are cut to 40 characters because some cases hold 200000 of them, which would
        // flood a failure message.
        for (const auto& a : c.args)
            trace += a.substr(0, 40) + " ";
        SCOPED_TRACE(trace);
        // The program name goes first, as in argv; the cases leave it out.
        std::vector<std::string> args{"Lanthor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A new app for each case keeps options from leaking into the next; accumulation is tested
        // only within one list.
        LanthorApp app;
        EXPECT_EQ(app.ParseArguments(args), 1);
        EXPECT_EQ(app.UsageRequested(), c.usage);
        EXPECT_EQ(app.RateTestRequested(), c.rate);
        EXPECT_EQ(app.RateSerial(), c.serial);
        EXPECT_EQ(app.RatePort(), c.port);
        EXPECT_EQ(app.ExtraRate(), c.extra);
    }
}

TEST(LanthorAppTest, EmptyArgumentListIsHarmless)
{
    LanthorApp app;
    // Not even the program name is present, so the parser cannot count on a first element.
    EXPECT_EQ(app.ParseArguments({}), 1);
    EXPECT_FALSE(app.UsageRequested());
    // With a count of 0 the argument pointer is null, so it must not be read.
    EXPECT_EQ(app.Run(0, nullptr), 0);
}
