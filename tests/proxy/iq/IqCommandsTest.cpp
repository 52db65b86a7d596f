/*
 * Compares the requests and reply decoding of the IQ block proxies with fixed byte images. Each
 * test makes a proxy and hands a table of rows to the checker; a row holds a call, the expected
 * result, the expected request and the reply to feed back. Expectations on outputs sit inside the
 * row's lambda, directly after the call. Rows common to several blocks come from templates, and
 * the mode commands from a shared helper that takes their two numbers. Refused arguments are
 * paired with an empty request, bad driver values with a driver error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "support/CommandGolden.h"
#include "Proxy/Iq/KvProxyIQAGC.h"
#include "Proxy/Iq/KvProxyIQDEMOD.h"
#include "Proxy/Iq/KvProxyIQDOWNSRC.h"
#include "Proxy/Iq/KvProxyIQFIR.h"
#include "Proxy/Iq/KvProxyIQFIR2XCLK.h"
#include "Proxy/Iq/KvProxyIQINV.h"
#include "Proxy/Iq/KvProxyIQJESD.h"
#include "Proxy/Iq/KvProxyIQMISC.h"
#include "Proxy/Iq/KvProxyIQNOISE.h"
#include "Proxy/Iq/KvProxyIQPWR.h"
#include "Proxy/Iq/KvProxyIQSYNC.h"
#include "Proxy/Iq/KvProxyIQUNPCK.h"
#include "Proxy/Iq/KvProxyIQUP.h"

using namespace Kvapi;

namespace {

class IqCommandsTest : public CommandGoldenTest
{
protected:
    /// The command set that the demodulation front end and the sample-rate converter share.
    template <class P>
    void CheckConfigBlock()
    {
        P p = Make<P>();
        bool flag = false;
        uint32_t value = 0;
        // The setter narrows its flag to a byte: 0x100 has a zero low byte, so 0 is sent, and the
        // value 7 follows as a full word.
        Check<P>(std::vector<Golden>{
            {"configuration",
             [&] {
                 // The value has all 32 bits set, so it must come back as unsigned.
                 const auto r = p.GetConfig(&flag, &value);
                 EXPECT_TRUE(flag);
                 EXPECT_EQ(value, 0xFFFFFFFFu);
                 return r;
             },
             KVAPI_OK, Req<P>(0), 8, Wire().U32(1).U32(0xFFFFFFFF)},
            {"flag word 2 is false",
             [&] {
                 // The flag is true for the word 1 alone; 2 is nonzero and still reads false.
                 const auto r = p.GetConfig(&flag, &value);
                 EXPECT_FALSE(flag);
                 return r;
             },
             KVAPI_OK, Req<P>(0), 8, Wire().U32(2).U32(0)},
            {"set: the flag as a byte", [&] { return p.SetConfig(0x100, 7); }, KVAPI_OK, Req<P>(2).U32(0).U32(7)},
        } + ModeRows(p, 1, 3));
    }

    // Builds the rows that both FIR proxies share. The lambdas hold references to the proxy and to
    // the vector, so both must outlive the check that runs the rows. A negative count is refused
    // before a request is made. Setting sends the count first and then the values, so an empty
    // list is the count 0 alone.
    template <class P>
    std::vector<Golden> FirRows(P& p, std::vector<int32_t>& coefficients)
    {
        return std::vector<Golden>{
            {"coefficients",
             [&] {
                 // The reply carries one word ahead of the coefficients, so two of them need 4 + 2
                 // * 4 = 12 bytes. That leading word, 0xDEAD, must not reach the caller.
                 const auto r = p.GetCoefficients(2, &coefficients);
                 EXPECT_EQ(coefficients, (std::vector<int32_t>{-1, 5}));
                 return r;
             },
             KVAPI_OK, Req<P>(1).I32(2), 12, Wire().U32(0xDEAD).I32(-1).I32(5)},
            {"no coefficients: 20 bytes, 4 reply bytes",
             [&] {
                 // Starts with one element, so an empty vector afterwards shows that the call
                 // cleared it. The reply shrinks to the leading word.
                 coefficients = {1};
                 const auto r = p.GetCoefficients(0, &coefficients);
                 EXPECT_TRUE(coefficients.empty());
                 return r;
             },
             KVAPI_OK, Req<P>(1).I32(0), 4, Wire().U32(0)},
            {"a negative count", [&] { return p.GetCoefficients(-1, &coefficients); }, KVAPI_E_INVALID_ARG, Wire()},
            {"set coefficients", [&] { return p.SetCoefficients({3, -4}); }, KVAPI_OK,
             Req<P>(3).U32(2).I32(3).I32(-4)},
            {"set no coefficients", [&] { return p.SetCoefficients({}); }, KVAPI_OK, Req<P>(3).U32(0)},
        } + ModeRows(p, 2, 4);
    }
};

} // namespace

// Covers commands 0 to 7 of the gain control, where flags follow different rules from command to
// command. Some turn any nonzero word into 1, others accept 1 alone, and on the way out one setter
// cuts to a byte while another sends 0 or 1.
TEST_F(IqCommandsTest, Agc)
{
    using P = KvProxyIQAGC;
    P p = Make<P>();
    int32_t f0 = -1, f1 = -1, value = 0;
    bool flag = false;
    std::array<int32_t, 6> words{};
    KvIqAgcConfig config;

    Check<P>(std::vector<Golden>{
        {"params 0: nonzero flags as 1",
         [&] {
             // Two flag words and six values make the 32-byte reply. The flag word 5 is delivered
             // as 1, not as 5.
             const auto r = p.GetParams0(&f0, &f1, &words);
             EXPECT_EQ(f0, 1);
             EXPECT_EQ(f1, 0);
             EXPECT_EQ(words, (std::array<int32_t, 6>{1, 2, 3, 4, 5, -6}));
             return r;
         },
         KVAPI_OK, Req<P>(0), 32, Wire().U32(5).U32(0).I32(1).I32(2).I32(3).I32(4).I32(5).I32(-6)},
        {"param 1: flag word 1",
         [&] {
             const auto r = p.GetParam1(&flag, &value);
             EXPECT_TRUE(flag);
             EXPECT_EQ(value, -9);
             return r;
         },
         KVAPI_OK, Req<P>(1), 8, Wire().U32(1).I32(-9)},
        {"param 3: flag word 2 reads false",
         [&] {
             // The flag word 2 counts as false here, yet it is no error: the value next to it is
             // still delivered.
             const auto r = p.GetParam3(&flag, &value);
             EXPECT_FALSE(flag);
             EXPECT_EQ(value, 4);
             return r;
         },
         KVAPI_OK, Req<P>(3), 8, Wire().U32(2).I32(4)},
        {"configuration",
         [&] {
             // Nine words, 36 bytes: the flag word 9 becomes 1, and the seven values keep their
             // order.
             const auto r = p.GetConfig(&config);
             EXPECT_EQ(config.m_flag0, 0);
             EXPECT_EQ(config.m_flag1, 1);
             EXPECT_EQ(config.m_words, (std::array<int32_t, 7>{7, 6, 5, 4, 3, 2, 1}));
             return r;
         },
         KVAPI_OK, Req<P>(2), 36, Wire().U32(0).U32(9).I32(7).I32(6).I32(5).I32(4).I32(3).I32(2).I32(1)},
        {"param 5: the flag as a byte", [&] { return p.SetParam5(0x1FF, -3); }, KVAPI_OK, Req<P>(5).U32(0xFF).I32(-3)},
        {"set configuration: flags as bools",
         [&] {
             // The flag 5 is sent as 1, unlike command 5, which keeps the low byte and sends 0xFF
             // for 0x1FF. The second flag is not assigned here and goes out as 0.
             KvIqAgcConfig c;
             c.m_flag0 = 5;
             c.m_words = {1, 2, 3, 4, 5, 6, 7};
             return p.SetConfig(c);
         },
         KVAPI_OK, Req<P>(6).U32(1).U32(0).I32(1).I32(2).I32(3).I32(4).I32(5).I32(6).I32(7)},
    } + ModeRows(p, 4, 7));
}

// Both blocks use the same command numbers and layouts; what differs is the proxy type, from which
// the expected requests are built.
TEST_F(IqCommandsTest, DemodAndDownSrc)
{
    CheckConfigBlock<KvProxyIQDEMOD>();
    CheckConfigBlock<KvProxyIQDOWNSRC>();
}

// The first filter has a configuration and a scale command on top of the shared rows; the second
// is checked with the shared rows alone.
TEST_F(IqCommandsTest, FirFilters)
{
    // Lives outside both tables because the shared rows refer to it while they run.
    std::vector<int32_t> coefficients;
    uint32_t a = 0, b = 0;
    KvProxyIQFIR fir = Make<KvProxyIQFIR>();
    Check<KvProxyIQFIR>(std::vector<Golden>{
        {"configuration",
         [&] {
             // The second word has its top bit set, which a signed reading would turn into a
             // negative number.
             const auto r = fir.GetConfig(&a, &b);
             EXPECT_EQ(a, 3u);
             EXPECT_EQ(b, 0x80000000u);
             return r;
         },
         KVAPI_OK, Req<KvProxyIQFIR>(0), 8, Wire().U32(3).U32(0x80000000u)},
        {"param 5", [&] { return fir.SetScale(11); }, KVAPI_OK, Req<KvProxyIQFIR>(5).I32(11)},
    } + FirRows(fir, coefficients));

    KvProxyIQFIR2XCLK fir2 = Make<KvProxyIQFIR2XCLK>();
    Check<KvProxyIQFIR2XCLK>(FirRows(fir2, coefficients));
}

// Reading and setting treat the flag differently. A reply counts as inverted for the word 1 alone,
// while the setter sends the low byte unchanged: 0x102 goes out as 2.
TEST_F(IqCommandsTest, Inversion)
{
    using P = KvProxyIQINV;
    P p = Make<P>();
    bool inverted = false;
    Check<P>(std::vector<Golden>{
        {"inverted",
         [&] {
             const auto r = p.GetInversion(&inverted);
             EXPECT_TRUE(inverted);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(1)},
        {"flag word 2 is not inverted",
         [&] {
             const auto r = p.GetInversion(&inverted);
             EXPECT_FALSE(inverted);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(2)},
        {"set: a byte", [&] { return p.SetInversion(0x102); }, KVAPI_OK, Req<P>(2).U32(2)},
    } + ModeRows(p, 1, 3));
}

// Commands 0 and 3 carry no arguments, so their requests consist of the command alone; command 5
// adds the flag as one word.
TEST_F(IqCommandsTest, Jesd)
{
    using P = KvProxyIQJESD;
    P p = Make<P>();
    bool flag = false;
    Check<P>(std::vector<Golden>{
        {"command 0", [&] { return p.Command0(); }, KVAPI_OK, Req<P>(0)},
        {"flag 2",
         [&] {
             const auto r = p.GetFlag2(&flag);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().U32(1)},
        {"command 3", [&] { return p.Command3(); }, KVAPI_OK, Req<P>(3)},
        {"flag 5", [&] { return p.SetFlag5(1); }, KVAPI_OK, Req<P>(5).U32(1)},
    } + ModeRows(p, 1, 4));
}

// Covers commands 0 to 13 of this block. Byte arguments are cut to their low 8 bits, 0x1AB to 0xAB
// and 0x101 to 1, whereas the noise level 0x3FFFF needs more than 16 bits and is sent whole.
TEST_F(IqCommandsTest, Misc)
{
    using P = KvProxyIQMISC;
    P p = Make<P>();
    // The start values are the opposite of what the first row expects, so an output that is not
    // written would be caught.
    bool f0 = false, f1 = true;
    int32_t value = 0;
    int mode = -1;
    Check<P>(std::vector<Golden>{
        {"flags: only 1 is set",
         [&] {
             // Of the words 1 and 3 the first alone counts as set, although both are nonzero and
             // have the lowest bit set.
             const auto r = p.GetFlags(&f0, &f1);
             EXPECT_TRUE(f0);
             EXPECT_FALSE(f1);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().U32(1).U32(3)},
        {"param 1",
         [&] {
             const auto r = p.GetParam1(&value);
             EXPECT_EQ(value, -1);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().I32(-1)},
        {"param 2",
         [&] {
             const auto r = p.GetParam2(&value);
             EXPECT_EQ(value, 2);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().I32(2)},
        {"param 4",
         [&] {
             const auto r = p.GetParam4(&value);
             EXPECT_EQ(value, 4);
             return r;
         },
         KVAPI_OK, Req<P>(4), 4, Wire().I32(4)},
        {"output flag",
         [&] {
             const auto r = p.GetOutputFlag(&f0);
             EXPECT_FALSE(f0);
             return r;
         },
         KVAPI_OK, Req<P>(5), 4, Wire().U32(0)},
        {"output mode 5",
         [&] {
             // 5 is the highest mode accepted, in a reply as well as in the setter further down.
             const auto r = p.GetOutputMode(&mode);
             EXPECT_EQ(mode, 5);
             return r;
         },
         KVAPI_OK, Req<P>(6), 4, Wire().U32(5)},
        {"output mode 6 from the driver",
         [&] {
             // Puts -1 back first, so the result does not depend on what an earlier row left
             // there. Mode 6 in a reply is a driver error and leaves the output alone; the same
             // number given to the setter is an invalid argument and is not sent.
             mode = -1;
             const auto r = p.GetOutputMode(&mode);
             EXPECT_EQ(mode, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(6), 4, Wire().U32(6)},
        {"test tone: two bytes", [&] { return p.SetTestTone(0x1AB, 3); }, KVAPI_OK, Req<P>(7).U32(0xAB).U32(3)},
        {"noise level", [&] { return p.SetNoiseLevel(0x3FFFF); }, KVAPI_OK, Req<P>(8).I32(0x3FFFF)},
        {"param 9", [&] { return p.SetParam9(-9); }, KVAPI_OK, Req<P>(9).I32(-9)},
        {"gain", [&] { return p.SetGain(1000); }, KVAPI_OK, Req<P>(11).I32(1000)},
        {"output flag: a byte", [&] { return p.SetOutputFlag(0x101); }, KVAPI_OK, Req<P>(12).U32(1)},
        {"output mode 5", [&] { return p.SetOutputMode(5); }, KVAPI_OK, Req<P>(13).I32(5)},
        {"output mode 6", [&] { return p.SetOutputMode(6); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 3, 10));
}

TEST_F(IqCommandsTest, Noise)
{
    using P = KvProxyIQNOISE;
    P p = Make<P>();
    uint8_t byte = 0;
    Check<P>(std::vector<Golden>{
        {"param 0: a one-byte reply",
         [&] {
             // The call asks for a single byte, although the row supplies a 16-bit word; its low
             // byte, 0xA5, is the result.
             const auto r = p.GetParam0(&byte);
             EXPECT_EQ(byte, 0xA5);
             return r;
         },
         KVAPI_OK, Req<P>(0), 1, Wire().U16(0xA5)},
    } + ModeRows(p, 1, 2));
}

// The driver deals in a mean square and in exponents of two, the caller in a root and in lengths.
// Setting therefore takes positive powers of two: 1 is sent as 0, 1024 as 10 and 2^30 as 30, while
// 0, 3, -4 and 2^30 + 1 are refused without a request.
TEST_F(IqCommandsTest, PowerMeter)
{
    using P = KvProxyIQPWR;
    P p = Make<P>();
    double rms = -1;
    int32_t length = 0;
    Check<P>(std::vector<Golden>{
        {"power of the largest mean square",
         [&] {
             // The result is the square root of the reply, just under 65536 for the largest word.
             // Read as signed, that word would be -1 and have no real root.
             const auto r = p.GetPower(&rms);
             EXPECT_DOUBLE_EQ(rms, std::sqrt(4294967295.0));
             EXPECT_GT(rms, 65535.99);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(0xFFFFFFFF)},
        {"averaging length 2^10",
         [&] {
             // The reply is an exponent: 10 stands for 2^10 = 1024.
             const auto r = p.GetAvgLength(&length);
             EXPECT_EQ(length, 1024);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().U32(10)},
        {"averaging length 2^31",
         [&] {
             // 2^31 does not fit a positive int32_t, so the bit pattern is compared as unsigned.
             // The setter cannot be given this length, as its largest power of two is 2^30.
             const auto r = p.GetAvgLength(&length);
             EXPECT_EQ(uint32_t(length), 0x80000000u);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().U32(31)},
        {"averaging exponent 32",
         [&] {
             // Exponent 32 has no 32-bit result, and shifting a 32-bit value that far is undefined
             // in C++. It is reported as a driver error, and the length keeps the 7 set here.
             length = 7;
             const auto r = p.GetAvgLength(&length);
             EXPECT_EQ(length, 7);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(2), 4, Wire().U32(32)},
        {"set length 1", [&] { return p.SetAvgLength(1); }, KVAPI_OK, Req<P>(4).U32(0)},
        {"set length 1024", [&] { return p.SetAvgLength(1024); }, KVAPI_OK, Req<P>(4).U32(10)},
        {"set length 2^30", [&] { return p.SetAvgLength(1 << 30); }, KVAPI_OK, Req<P>(4).U32(30)},
        {"set length 0", [&] { return p.SetAvgLength(0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set length 3", [&] { return p.SetAvgLength(3); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set length -4", [&] { return p.SetAvgLength(-4); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set length 2^30 + 1", [&] { return p.SetAvgLength((1 << 30) + 1); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 0, 3));
}

// Covers commands 0 to 10, with 0 and 6 as the mode commands. State and mode numbers are checked
// against their range in both directions: a bad one in a reply is a driver error, a bad one from
// the caller an invalid argument.
TEST_F(IqCommandsTest, Sync)
{
    using P = KvProxyIQSYNC;
    P p = Make<P>();
    std::array<int32_t, 3> words{};
    int state = -1;
    int mode = -1;
    int32_t value = 0;
    Check<P>(std::vector<Golden>{
        {"params 1",
         [&] {
             const auto r = p.GetParams1(&words);
             EXPECT_EQ(words, (std::array<int32_t, 3>{1, -2, 3}));
             return r;
         },
         KVAPI_OK, Req<P>(1), 12, Wire().I32(1).I32(-2).I32(3)},
        {"status synchronised",
         [&] {
             // The first reply word is the state and the next three are the values, 16 bytes
             // together.
             const auto r = p.GetStatus(&state, &words);
             EXPECT_EQ(state, 2);
             EXPECT_EQ(words, (std::array<int32_t, 3>{7, 8, 9}));
             return r;
         },
         KVAPI_OK, Req<P>(2), 16, Wire().U32(2).I32(7).I32(8).I32(9)},
        {"status with state 4 writes nothing",
         [&] {
             // The state has to be checked before any output is written: with state 4 the three
             // values stay 0 as well, although the reply contains ones for them.
             state = -1;
             words = {};
             const auto r = p.GetStatus(&state, &words);
             EXPECT_EQ(state, -1);
             EXPECT_EQ(words, (std::array<int32_t, 3>{}));
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(2), 16, Wire().U32(4).I32(1).I32(1).I32(1)},
        {"sync mode 2",
         [&] {
             // 2 is the highest mode a reply may hold; the next row feeds back 3 and expects a
             // driver error.
             const auto r = p.GetSyncMode(&mode);
             EXPECT_EQ(mode, 2);
             return r;
         },
         KVAPI_OK, Req<P>(3), 4, Wire().U32(2)},
        {"sync mode 3 from the driver", [&] { return p.GetSyncMode(&mode); }, KVAPI_E_DEV_DRIVER, Req<P>(3), 4,
         Wire().U32(3)},
        {"param 4",
         [&] {
             const auto r = p.GetParam4(&value);
             EXPECT_EQ(value, 44);
             return r;
         },
         KVAPI_OK, Req<P>(4), 4, Wire().I32(44)},
        {"param 5",
         [&] {
             const auto r = p.GetParam5(&value);
             EXPECT_EQ(value, -55);
             return r;
         },
         KVAPI_OK, Req<P>(5), 4, Wire().I32(-55)},
        {"params 7", [&] { return p.SetRateIncrement({1, -2, 3}); }, KVAPI_OK, Req<P>(7).I32(1).I32(-2).I32(3)},
        {"set sfn mode 2", [&] { return p.SetSfnMode(2); }, KVAPI_OK, Req<P>(8).I32(2)},
        {"set sfn mode 3", [&] { return p.SetSfnMode(3); }, KVAPI_E_INVALID_ARG, Wire()},
        {"param 9", [&] { return p.SetTimeOffset(9); }, KVAPI_OK, Req<P>(9).I32(9)},
        {"param 10", [&] { return p.SetCoarseDelay(10); }, KVAPI_OK, Req<P>(10).I32(10)},
    } + ModeRows(p, 0, 6));
}

// The value here is a number restricted to 0 and 1, not a flag: a reply of 2 is an error, where
// the flag words of other blocks would read as false. The setter refuses 2 too, before a request
// is made.
TEST_F(IqCommandsTest, Unpacker)
{
    using P = KvProxyIQUNPCK;
    P p = Make<P>();
    int value = -1;
    Check<P>(std::vector<Golden>{
        {"param 1",
         [&] {
             const auto r = p.GetParam1(&value);
             EXPECT_EQ(value, 1);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"param 1 of 2", [&] { return p.GetParam1(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().U32(2)},
        {"param 3", [&] { return p.SetPackMode(1); }, KVAPI_OK, Req<P>(3).I32(1)},
        {"param 3 of 2", [&] { return p.SetPackMode(2); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 0, 2));
}

// Commands 1 and 4 are a pair: the three words come back and go out in the same order, 12 bytes
// each way.
TEST_F(IqCommandsTest, UpConverter)
{
    using P = KvProxyIQUP;
    P p = Make<P>();
    int32_t value = 0;
    std::array<int32_t, 3> words{};
    Check<P>(std::vector<Golden>{
        {"param 0",
         [&] {
             const auto r = p.GetParam0(&value);
             EXPECT_EQ(value, 100);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().I32(100)},
        {"configuration",
         [&] {
             // Three different values, so words delivered in the wrong order would be noticed.
             const auto r = p.GetConfig(&words);
             EXPECT_EQ(words, (std::array<int32_t, 3>{4, 5, 6}));
             return r;
         },
         KVAPI_OK, Req<P>(1), 12, Wire().I32(4).I32(5).I32(6)},
        {"param 3", [&] { return p.SetPhaseOffset(-3); }, KVAPI_OK, Req<P>(3).I32(-3)},
        {"set configuration", [&] { return p.SetConfig({4, 5, 6}); }, KVAPI_OK, Req<P>(4).I32(4).I32(5).I32(6)},
    } + ModeRows(p, 2, 5));
}
