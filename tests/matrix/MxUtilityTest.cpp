/*
 * Checks the pixel-format, frame-rate, checksum and status-name helpers against tables and
 * independently worked values, then the logger that queues formatted lines and writes them to
 * stdout. Log puts a line with its time into the queue, and RunOnce writes what is queued. Most
 * logger tests call RunOnce themselves under a fake clock, which makes the printed times exact;
 * the last two use AddUser and RemoveUser to run the real thread and wait for its text. A line
 * needs the queue that OnStarting sets up, and OnStopped throws away what has not been written.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KvMxFramePieceProps.h"
#include "MatrixTestSupport.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"

using namespace Kvapi;
using Kvapi::Test::FakeClock;
using Kvapi::Test::StdoutReader;

namespace {

// Splits written text into its lines, each without its newline.
std::vector<std::string> UtilityLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Text behind the last newline is left out: "a\nb" gives just "a". Counting lines thus also
    // checks that their newlines were written.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A logger whose queue and event exist, without its thread: the test runs its passes.
class LoggerPasses
{
public:
    // Tied to the object's lifetime, so the queue is released even when a failed ASSERT leaves the
    // test early.
    LoggerPasses() { m_Logger.OnStarting(); }
    ~LoggerPasses() { m_Logger.OnStopped(); }
    MxLogger& operator*() { return m_Logger; }
    MxLogger* operator->() { return &m_Logger; }

private:
    MxLogger m_Logger;
};

} // namespace

TEST(MxUtilityTest, LineSizeOfEveryCode)
{
    const struct
    {
        int code;
        // Asks for the line of a chroma plane. Width 1919 gives (1919 + 1) / 2 = 960 bytes in
        // YUV422P_8B, while YUV422P2_8B holds both chroma components in one plane and stays at
        // 1920 for width 1920.
        bool chroma;
        int width;
        // Byte multiple the line is rounded up to; -1 and 0 leave it as it is.
        int align;
        // Partial bytes round up before the alignment: 1919 pixels of 20 bits are 4797.5 bytes, so
        // 4798, and 4800 when aligned to 64. A 0 stands for a code without a line size.
        int bytes;
    } cases[] = {
        {UYVY422_8B, false, 1920, -1, 3840},      {UYVY422_10B, false, 1920, -1, 4800},
        {UYVY422_10B, false, 1919, -1, 4798},     {UYVY422_10B, false, 1919, 64, 4800},
        {UYVY422_16B, false, 1920, -1, 7680},     {UYVY422_10B_NBO, false, 1920, -1, 4800},
        {YUYV422_8B, false, 1920, -1, 3840},      {YUYV422_10B, false, 1, -1, 3},
        {YUYV422_16B, false, 1920, -1, 7680},     {Y_8B, false, 1920, -1, 1920},
        {Y_16B, false, 1920, -1, 3840},           {YUV422P_8B, false, 1919, -1, 1919},
        {YUV422P_8B, true, 1919, -1, 960},        {YUV422P_16B, false, 1919, -1, 3838},
        {YUV422P_16B, true, 1919, -1, 1920},      {YUV422P2_8B, true, 1920, -1, 1920},
        {YUV422P2_16B, false, 1920, -1, 3840},    {YUV420P2_8B, false, 1920, -1, 1920},
        {BGR_8B, false, 720, -1, 2160},           {BGR_8B, false, 720, 64, 2176},
        {BGRX_8B, false, 1920, -1, 0},            {V210, false, 1920, -1, 5120},
        {V210, false, 1280, -1, 3416},            {V210, false, 1280, 128, 3456},
        {Y_10B, false, 1920, -1, 0},              {PXFMT_INVALID, false, 1920, -1, 0},
        {UYVY422_8B, false, 1920, 256, 3840},     {UYVY422_8B, false, 100, 0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << (c.chroma ? " chroma " : " ") << c.width
                                          << " align " << c.align);
        EXPECT_EQ(MxUtility::GetLineSize(c.code, c.chroma, c.width, c.align), c.bytes);
    }

    EXPECT_EQ(MxUtility::AlignUp(100, -1), 100);
    // 100 goes up to 2 * 64, while 128 is already a multiple and must not grow by another 64.
    EXPECT_EQ(MxUtility::AlignUp(100, 64), 128);
    EXPECT_EQ(MxUtility::AlignUp(128, 64), 128);
    EXPECT_EQ(MxUtility::AlignUp(100, 0), 100) << "no alignment, no division by zero";
}

TEST(MxUtilityTest, PlanesAndTransferFormatOfEveryCode)
{
    // Codes without a defined answer (-1, 15, 17 and above) give 0 and false.
    for (int code = -1; code <= 30; code++) {
        SCOPED_TRACE(code);
        int planes = 0;
        // The expected values are written with plain code numbers, so a renumbered format constant
        // would show up here.
        if ((code >= 0 && code <= 8) || code == 14 || code == 16)
            planes = 1;
        else if (code == 9 || code == 10)
            planes = 3;
        else if (code >= 11 && code <= 13)
            planes = 2;
        EXPECT_EQ(MxUtility::GetNumPlanes(code), planes);
        EXPECT_EQ(MxUtility::IsPlanar(code), planes > 1);

        // Codes 0 to 8 alone have a format. Codes 14 and 16 have one plane and still give 0.
        int format = 0;
        if (code == 0 || code == 4 || code == 7)
            format = 32;
        else if (code == 1 || code == 5)
            format = 64;
        else if (code == 2 || code == 6 || code == 8)
            format = 128;
        else if (code == 3)
            format = 256;
        EXPECT_EQ(MxUtility::GetDmaDataFormat(code), format);
    }
}

TEST(MxUtilityTest, FrameRatesOfTheStandards)
{
    for (int code = 50; code <= 89; code++) {
        SCOPED_TRACE(code);
        const auto rate = GetFrameRateOfVidStd({code, 0});
        // Guards the division below.
        ASSERT_NE(rate.second, 0);
        // Rounded to the nearest hundredth: 30000 / 1001 = 29.970 frames per second becomes 2997.
        const int want = int(std::lround(100.0 * rate.first / rate.second));
        EXPECT_EQ(MxUtility::GetFrameRateHundredths({code, 0}), want);
    }
    // Fixed numbers, so the check does not rest on GetFrameRateOfVidStd alone. 24000 / 1001 =
    // 23.976 rounds up to 2398.
    EXPECT_EQ(MxUtility::GetFrameRateHundredths({88, 1}), 2997);
    EXPECT_EQ(MxUtility::GetFrameRateHundredths({62, 0}), 2398);
    // 49 and 90 are the direct neighbours of the valid range 50 to 89.
    for (const int code : {-1, 49, 90, 1000})
        EXPECT_EQ(MxUtility::GetFrameRateHundredths({code, 0}), -1) << code;
}

TEST(MxUtilityTest, Crc8AndStatusNames)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(MxUtility::Crc8(digits, 9), 0xB4);
    const uint8_t zero = 0;
    // A single zero byte does not give 0, so leading zeros change the checksum.
    EXPECT_EQ(MxUtility::Crc8(&zero, 1), 0xC4);
    // No data and a null pointer both give -1, which cannot be mistaken for a checksum of 0 to
    // 255.
    EXPECT_EQ(MxUtility::Crc8(digits, 0), -1);
    EXPECT_EQ(MxUtility::Crc8(nullptr, 4), -1);
    EXPECT_EQ(MxUtility::GetLogger().Crc8(digits, 9), 0xB4) << "on the process-wide object";

    // Indexed by status code, so the order of the entries matters.
    const char* names[] = {
        "KV_FRMSTATUS_OK",        "KV_FRMSTATUS_SKIPPED",          "KV_FRMSTATUS_DISABLED",
        "KV_FRMSTATUS_DUPLICATE", "KV_FRMSTATUS_LATE",             "KV_FRMSTATUS_NO_SIGNAL",
        "KV_FRMSTATUS_WRONG_VIDSTD", "KV_FRMSTATUS_DEV_DISCONNECTED",
        "KV_FRMSTATUS_ERROR_INTERNAL", "KV_FRMSTATUS_INVALID",
    };
    for (int code = 0; code < 10; code++)
        EXPECT_STREQ(MxUtility::GetFrameStatusName(code), names[code]);
    EXPECT_STREQ(MxUtility::GetFrameStatusName(10), "???");
    EXPECT_STREQ(MxUtility::GetFrameStatusName(-1), "???");
}

TEST(MxLoggerTest, TimeCountsFromTheFirstLineThatPasses)
{
    FakeClock clock;
    LoggerPasses logger;
    logger->Log(0, 1, "MxProcess", 7, "refused at level 0");  // does not set the time base
    // Half a second passes after the refused line. Had that line set the time base, the next one
    // would read 500.0 ms.
    clock.Advance(500'000);
    logger->Log(4, 1, "MxProcess", 12, "Dropping late frame #%lld", 5LL);
    clock.Advance(1'250'000);
    logger->Log(3, 3, "MxThread2", 300, "Max message queue size reached => erasing eldest");
    clock.Advance(99);  // below the 0.1 ms step
    logger->Log(4, 4, "MxAction", 1, "[%d] Decode done", 2);

    StdoutReader out;
    // The pass comes after the last Advance, so the differing times below prove that a line is
    // stamped when logged and not when written. 1250.099 ms prints as 1250.0, cut down and not
    // rounded up.
    logger->RunOnce();
    EXPECT_EQ(UtilityLines(out.Text()),
              (std::vector<std::string>{
                  "MxProcess(12): [0.0 ms] Dropping late frame #5",
                  "MxThread2(300): [1250.0 ms] Max message queue size reached => erasing eldest",
                  "MxAction(1): [1250.0 ms] [2] Decode done",
              }));
}

TEST(MxLoggerTest, TenLinesInOnePassInOrder)
{
    FakeClock clock;
    LoggerPasses logger;
    for (int i = 0; i < 10; i++) {
        logger->Log(4, 4, "MxProcess", 100 + i, "line %d", i);
        clock.Advance(100);
    }
    StdoutReader out;
    logger->RunOnce();
    const std::vector<std::string> lines = UtilityLines(out.Text());
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 10; i++) {
        char want[64];
        std::snprintf(want, sizeof want, "MxProcess(%d): [%d.%d ms] line %d", 100 + i, i / 10,
                      i % 10, i);
        EXPECT_EQ(lines[size_t(i)], want);
    }
    logger->RunOnce();  // nothing left: the pass times out and writes nothing
    EXPECT_EQ(UtilityLines(out.Text()).size(), 10u);
}

TEST(MxLoggerTest, LongLinesAreCutAndLinesWithoutThreadDropped)
{
    FakeClock clock;
    MxLogger logger;
    // No queue exists yet, so this line is lost; the first line written is the one from 2.
    logger.Log(4, 1, "MxProcess", 1, "before the thread exists");
    logger.OnStarting();
    logger.Log(4, 1, "MxProcess", 2, "%s", std::string(3000, 'x').c_str());
    logger.Log(4, 1, "MxProcess", 3, "after");
    StdoutReader out;
    logger.RunOnce();
    const std::vector<std::string> lines = UtilityLines(out.Text());
    // Two lines are found only if the cut line kept its newline; without it both would run
    // together.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), size_t(MxLogger::kLineSize - 2)) << "with its newline, 1023 bytes";
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(lines[0].rfind("MxProcess(2): [0.0 ms] xxx", 0), 0u);
    EXPECT_EQ(lines[1], "MxProcess(3): [0.0 ms] after");

    logger.Log(4, 1, "MxProcess", 4, "queued when the thread stops");
    logger.OnStopped();
    // A restart sets up an empty queue, so the line logged before the stop must not appear in the
    // pass that follows.
    logger.OnStarting();
    logger.RunOnce();
    logger.OnStopped();
    EXPECT_EQ(UtilityLines(out.Text()).size(), 2u) << "queued lines are discarded on stop";
}

TEST(MxLoggerTest, UsersStartAndStopTheThread)
{
    MxLogger logger;
    StdoutReader out;
    EXPECT_FALSE(logger.IsRunning());
    logger.AddUser();
    EXPECT_TRUE(logger.IsRunning());
    logger.AddUser();
    logger.Log(4, 2, "MxProcess", 10, "written by the thread");
    // Must come before the last RemoveUser: stopping discards lines that are still queued.
    EXPECT_TRUE(out.WaitForText("written by the thread\n"));

    logger.RemoveUser();
    EXPECT_TRUE(logger.IsRunning()) << "one user is left";
    logger.RemoveUser();
    EXPECT_FALSE(logger.IsRunning());
    // The count has to stay at 0. If it went below, the next AddUser would not count as the first
    // user and would start no thread.
    logger.RemoveUser();  // one too many changes nothing
    logger.Log(4, 2, "MxProcess", 11, "nobody writes this");

    logger.AddUser();
    EXPECT_TRUE(logger.IsRunning()) << "a fresh thread";
    logger.Log(4, 2, "MxProcess", 12, "the second thread writes this");
    EXPECT_TRUE(out.WaitForText("the second thread writes this\n"));
    logger.RemoveUser();
    EXPECT_FALSE(logger.IsRunning());
    // The line logged between the two threads is dropped, not kept for the second one.
    EXPECT_EQ(out.Text().find("nobody writes this"), std::string::npos);
}

TEST(MxLoggerTest, ManyThreadsLogAtOnce)
{
    MxLogger logger;
    StdoutReader out;
    logger.AddUser();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 50; i++)
                logger.Log(4, 4, "MxThread", t, "thread %d line %d", t, i);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Logged after the joins, so once it appears the 200 lines before it have been written.
    logger.Log(4, 4, "MxThread", 99, "last");
    ASSERT_TRUE(out.WaitForText("last\n"));
    logger.RemoveUser();

    int next[4] = {};
    for (const std::string& line : UtilityLines(out.Text())) {
        int t, i;
        // The starred conversions are read but not counted, so 2 means both numbers were found.
        // The "last" line fails here and is skipped.
        if (std::sscanf(line.c_str(), "MxThread(%*d): [%*f ms] thread %d line %d", &t, &i) != 2)
            continue;
        // Checked before t is used as an index.
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        EXPECT_EQ(i, next[t]++) << "each thread's lines stay in order";
    }
    // The full 50 per thread shows that no line was lost.
    for (const int n : next)
        EXPECT_EQ(n, 50);
}
