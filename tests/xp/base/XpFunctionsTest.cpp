/*
 * Exercises the platform helpers: bounded formatting and copying of text, number conversion,
 * checked memory copies, atomics, clocks and the errno translation. Several tests pin the buffer
 * as well as the result, because a refusal differs between helpers: XpSnprintf leaves the cut text
 * behind, while XpStrCopy leaves the destination as it was. The XpSwprintf test replaces the
 * stream behind NullStream and has to put it back for later calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include "Xp/Base/XpFunctions.h"

using namespace Kvapi;

TEST(XpFunctionsTest, SnprintfFitsOnlyWithTerminator)
{
    // Six bytes hold five characters and the terminator, so "abcde" just fits and "abcdef" is one
    // too long.
    char buf[6];
    EXPECT_EQ(XpSnprintf(buf, sizeof buf, "%s", "abcde"), KVAPI_OK);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(XpSnprintf(buf, sizeof buf, "%s", "abcdef"), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_STREQ(buf, "abcde");  // cut text and terminator

    // The fill shows that a null format is refused before the first byte is written.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(XpSnprintf(buf, sizeof buf, nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(XpSnprintf(nullptr, 4, "a"), KVAPI_E_INVALID_ARG);
}

TEST(XpFunctionsTest, NumberToText)
{
    char buf[32];
    // The smallest value is spelled as a subtraction because 9223372036854775808 does not fit a
    // long long before the minus is applied.
    EXPECT_EQ(XpInt64ToStr(-9223372036854775807LL - 1, buf, sizeof buf), KVAPI_OK);
    EXPECT_STREQ(buf, "-9223372036854775808");
    // Five digits need six bytes with the terminator.
    EXPECT_EQ(XpIntToStr(12345, buf, 5), KVAPI_E_BUF_TOO_SMALL);

    wchar_t wbuf[16];
    // The wide helpers take their size in characters, not bytes.
    EXPECT_EQ(XpIntToWStr(-42, wbuf, 16), KVAPI_OK);
    EXPECT_STREQ(wbuf, L"-42");
    EXPECT_EQ(XpStrToWStr(wbuf, "hello", 16), KVAPI_OK);
    EXPECT_STREQ(wbuf, L"hello");
    EXPECT_EQ(XpStrToWStr(wbuf, "hello", 5), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(XpWStrToStr(buf, L"wide", sizeof buf), KVAPI_OK);
    EXPECT_STREQ(buf, "wide");

    // The magnitude is 2 to the power 33, which a 32-bit conversion would lose. Parsing ends at
    // the first character that is no digit.
    EXPECT_EQ(XpStrToInt64("-8589934592xyz"), -8589934592LL);
    EXPECT_EQ(XpWStrToInt(L"77"), 77);
    EXPECT_EQ(XpWStrToInt64(L"8589934592"), 8589934592LL);
}

TEST(XpFunctionsTest, SwprintfRefusesWithoutNullStream)
{
    wchar_t wbuf[8];
    FILE* saved = XpDetail::NullStream();
    ASSERT_NE(saved, nullptr);
    // XpSwprintf depends on this stream and reports an internal error without it. The saved
    // pointer goes back before the next call, which has to succeed.
    XpDetail::NullStream() = nullptr;
    EXPECT_EQ(XpSwprintf(wbuf, 8, L"%d", 1), KVAPI_E_INTERNAL);
    XpDetail::NullStream() = saved;
    EXPECT_EQ(XpSwprintf(wbuf, 8, L"%d", 1), KVAPI_OK);
    EXPECT_EQ(XpSwprintf(nullptr, 8, L"%d", 1), KVAPI_E_INVALID_ARG);
}

TEST(XpFunctionsTest, StrCopyNeedsRoomForTerminator)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(XpStrCopy(buf, 3, "abc"), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(buf[0], 'x');  // untouched
    EXPECT_EQ(XpStrCopy(buf, 4, "abc"), KVAPI_OK);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(XpStrCopy(nullptr, 4, "abc"), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(XpStrCopy(buf, 4, nullptr), KVAPI_E_INVALID_ARG);
}

TEST(XpFunctionsTest, MemCopyAndMoveCheckSizes)
{
    char dst[4] = {};
    const char src[8] = "1234567";
    // A copy is refused only when the count exceeds the room: 0 into 0 and 4 into 4 pass, 5 into 4
    // does not.
    EXPECT_EQ(XpMemCopy(dst, 0, src, 0), KVAPI_OK);
    EXPECT_EQ(XpMemCopy(dst, 4, src, 5), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(XpMemCopy(dst, 4, src, 4), KVAPI_OK);
    EXPECT_EQ(std::memcmp(dst, "1234", 4), 0);
    EXPECT_EQ(XpMemCopy(nullptr, 4, src, 1), KVAPI_E_INVALID_ARG);

    // Source bytes 0 to 5 and target bytes 1 to 6 overlap, so a plain forward copy would smear the
    // first 'a' over the rest. The terminator at index 7 is not touched.
    char overlap[8] = "abcdefg";
    EXPECT_EQ(XpMemMove(overlap + 1, 7, overlap, 6), KVAPI_OK);
    EXPECT_STREQ(overlap, "aabcdef");
}

TEST(XpFunctionsTest, AtomicsUnderContention)
{
    // Each pass adds one on balance, so 4 threads of 10000 passes end at 40000. An update lost
    // between threads would shift that total.
    int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                XpAtomicIncrement(&counter);
                XpAtomicDecrement(&counter);
                XpAtomicIncrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);

    // The expected value comes before the new one, and the return is the value found, so a caller
    // sees success when it equals the expected value.
    EXPECT_EQ(XpAtomicCompareExchange(&counter, 1, 5), 40000);  // no match, unchanged
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(XpAtomicCompareExchange(&counter, 40000, 5), 40000);
    EXPECT_EQ(counter, 5);
    XpAtomicExchange(&counter, -1);
    EXPECT_EQ(counter, -1);
}

TEST(XpFunctionsTest, ClocksAndProcessFacts)
{
    const uint64_t t0 = XpGetTimeNs();
    const uint32_t tick0 = XpGetTickCount();
    XpSleep(0);
    XpSleep(20);
    EXPECT_GE(XpGetTimeNs() - t0, 20000000u);
    // For example, a start of 0xFFFFFFFF and an end of 19 give 20 in 32-bit unsigned arithmetic.
    EXPECT_GE(static_cast<uint32_t>(XpGetTickCount() - tick0), 19u);  // differences survive the wrap

    // A power of two shares no bit with its predecessor, as in 4096 & 4095 = 0.
    EXPECT_EQ(XpGetPageSize() & (XpGetPageSize() - 1), 0u);
    EXPECT_GT(XpGetProcessId(), 0);
    // This ties the test to the name of its executable, which must contain "xp_tests".
    EXPECT_NE(XpGetProcessName().find("xp_tests"), std::string::npos);
    EXPECT_EQ(XpNotImplemented(), KVAPI_E_NOT_IMPLEMENTED);
}

TEST(XpFunctionsTest, ErrnoTranslations)
{
    // Several errno values share one result, so the cause cannot be recovered from it: EPERM and
    // EACCES both give KVAPI_E_NO_PERMISSION.
    const struct { int err; KVAPI_RESULT want; } cases[] = {
        {ENOMEM, KVAPI_E_OUT_OF_MEM},       {ENOBUFS, KVAPI_E_OUT_OF_MEM},
        {EPERM, KVAPI_E_NO_PERMISSION},     {EACCES, KVAPI_E_NO_PERMISSION},
        {EINVAL, KVAPI_E_INVALID_ARG},      {EDEADLK, KVAPI_E_LOCKED},
        {EAGAIN, KVAPI_E_TIMEOUT},          {EMFILE, KVAPI_E_OUT_OF_RESOURCES},
        {ENFILE, KVAPI_E_OUT_OF_RESOURCES}, {ENOPROTOOPT, KVAPI_E_NOT_SUPPORTED},
        {EIO, KVAPI_E_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(XpResultFromErrno(c.err), c.want);
    }
}
