/*
 * Pins the wire format of nine small radio block proxies. A test makes one or two proxies on the
 * simulated board and hands Check a table whose rows hold a call, its result code, the expected
 * request and the scripted reply. Setters refuse values outside their range with an empty request,
 * so nothing is to reach the driver; getters refuse a bad reply only after the request went out.
 * Output variables are shared by the rows of a test, so several rows set them afresh before the
 * call.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/BoardGolden.h"
#include "Proxy/Rf/KvProxyAD5320_5923.h"
#include "Proxy/Rf/KvProxyADS4246_5923.h"
#include "Proxy/Rf/KvProxyATTNCTRL_5807.h"
#include "Proxy/Rf/KvProxyDATASTMUX_5923.h"
#include "Proxy/Rf/KvProxyIO_5807.h"
#include "Proxy/Rf/KvProxyIQCGRAB_5923.h"
#include "Proxy/Rf/KvProxyIQFIR_5923.h"
#include "Proxy/Rf/KvProxyIQPWR_5923.h"
#include "Proxy/Rf/KvProxyIQSRC5923_5923.h"

using namespace Kvapi;

namespace {

class ModelBlockCommandsTest : public BoardGoldenTest
{
};

} // namespace

TEST_F(ModelBlockCommandsTest, ModulatorIo)
{
    using P = KvProxyIO_5807;
    P p = Make<P>();
    int value = -1;
    bool f0 = false, f1 = true;
    // Takes the getter as a member pointer so that flags 3, 4 and 5 share one check. f starts as
    // the opposite of want, so a getter that returns success without writing fails the row. get
    // and want are copied because they are parameters of this outer lambda, while p outlives the
    // table.
    auto flag = [&](KVAPI_RESULT (P::*get)(bool*), bool want) {
        return [&p, get, want] {
            bool f = !want;
            const auto r = (p.*get)(&f);
            EXPECT_EQ(f, want);
            return r;
        };
    };
    // Two kinds of reply word appear here: param 1 refuses a 2 as a driver error, while a flag
    // takes 2 as a valid false. The byte setters cut their arguments to the low byte, so 0x103
    // goes out as 3 and 0x1FF as 0xFF.
    Check<P>({
        {"reset DAC", [&] { return p.ResetDac(); }, KVAPI_OK, Req<P>(0)},
        {"param 1",
         [&] {
             const auto r = p.GetParam1(&value);
             EXPECT_EQ(value, 1);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"param 1 of 2", [&] { return p.GetParam1(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().U32(2)},
        {"flags 2: only 1 is set",
         [&] {
             const auto r = p.GetFlags2(&f0, &f1);
             EXPECT_TRUE(f0);
             // The word is 3, so a test for nonzero would give true; f1 also starts out true, so
             // the false has to be written by the call.
             EXPECT_FALSE(f1);
             return r;
         },
         KVAPI_OK, Req<P>(2), 8, Wire().U32(1).U32(3)},
        {"flag 3", flag(&P::GetStatusFlag, true), KVAPI_OK, Req<P>(3), 4, Wire().U32(1)},
        {"flag 4 of 2", flag(&P::GetFlag4, false), KVAPI_OK, Req<P>(4), 4, Wire().U32(2)},
        {"flag 5", flag(&P::GetFlag5, true), KVAPI_OK, Req<P>(5), 4, Wire().U32(1)},
        {"param 6", [&] { return p.SetParam6(1); }, KVAPI_OK, Req<P>(6).I32(1)},
        {"param 6 of 2", [&] { return p.SetParam6(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"output: bytes", [&] { return p.SetOutput(0x103, 0x201); }, KVAPI_OK, Req<P>(7).U32(3).U32(1)},
        {"DAC flag", [&] { return p.SetDacFlag(0x1FF); }, KVAPI_OK, Req<P>(8).U32(0xFF)},
        {"flag 9", [&] { return p.SetFlag9(1); }, KVAPI_OK, Req<P>(9).U32(1)},
        {"command 10", [&] { return p.Command10(); }, KVAPI_OK, Req<P>(10)},
    });
}

TEST_F(ModelBlockCommandsTest, Attenuators)
{
    using P = KvProxyATTNCTRL_5807;
    P p = Make<P>();
    int a = 0, b = 0, c = 0;
    // Steps run from 0 to 63, one byte each, in the order c, b, a; a request adds a zero byte to
    // fill four. The limit applies to the low byte: 0x13F passes because its low byte is 0x3F =
    // 63, while 64 and -1 (low byte 0xFF) are refused. A reply has three bytes and no padding.
    Check<P>({
        {"three bytes, c first",
         [&] {
             const auto r = p.GetAttenuators(&a, &b, &c);
             EXPECT_EQ(a, 3);
             EXPECT_EQ(b, 2);
             EXPECT_EQ(c, 1);
             return r;
         },
         KVAPI_OK, Req<P>(0), 3, Bytes({1, 2, 3})},
        {"largest steps and a padding byte", [&] { return p.SetAttenuators(63, 63, 63); }, KVAPI_OK,
         Req<P>(1).Append(Bytes({0x3F, 0x3F, 0x3F, 0}))},
        {"c, b, a on the wire", [&] { return p.SetAttenuators(1, 2, 3); }, KVAPI_OK,
         Req<P>(1).Append(Bytes({3, 2, 1, 0}))},
        {"the low byte counts", [&] { return p.SetAttenuators(0x13F, 0, 0); }, KVAPI_OK,
         Req<P>(1).Append(Bytes({0, 0, 0x3F, 0}))},
        {"a of 64", [&] { return p.SetAttenuators(64, 0, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"c of 64", [&] { return p.SetAttenuators(0, 0, 64); }, KVAPI_E_INVALID_ARG, Wire()},
        {"b of -1", [&] { return p.SetAttenuators(0, -1, 0); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}

TEST_F(ModelBlockCommandsTest, ReceiverDac)
{
    using P = KvProxyAD5320_5923;
    P p = Make<P>();
    int flag = -1;
    int32_t value = 0;
    std::array<int32_t, 5> words{};
    // The vector type is spelled out because a bare braced list cannot be an operand of +.
    // TwoStateRows adds the rows for commands 3 and 6, the two numbers left out of this table.
    Check<P>(std::vector<Golden>{
        {"params 0",
         [&] {
             const auto r = p.GetParams0(&flag, &value);
             EXPECT_EQ(flag, 1);
             EXPECT_EQ(value, -100);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().U32(1).I32(-100)},
        {"params 0: flag 2",
         [&] {
             // The row before left 1 in flag; without this reset the check below could not show
             // that a refused reply leaves the output alone.
             flag = -1;
             const auto r = p.GetParams0(&flag, &value);
             EXPECT_EQ(flag, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(0), 8, Wire().U32(2).I32(0)},
        {"params 1",
         [&] {
             const auto r = p.GetParams1(&words);
             EXPECT_EQ(words, (std::array<int32_t, 5>{1, -2, 3, -4, 5}));
             return r;
         },
         KVAPI_OK, Req<P>(1), 20, Wire().I32(1).I32(-2).I32(3).I32(-4).I32(5)},
        {"params 2",
         [&] {
             const auto r = p.GetParams2(&flag, &value);
             EXPECT_EQ(flag, 0);
             EXPECT_EQ(value, 9);
             return r;
         },
         KVAPI_OK, Req<P>(2), 8, Wire().U32(0).I32(9)},
        {"params 4", [&] { return p.SetParams4(1, -5); }, KVAPI_OK, Req<P>(4).I32(1).I32(-5)},
        {"params 4: flag 2", [&] { return p.SetParams4(2, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"params 5", [&] { return p.SetParams5({5, 4, 3, 2, -1}); }, KVAPI_OK,
         Req<P>(5).I32(5).I32(4).I32(3).I32(2).I32(-1)},
    } + TwoStateRows(p, 3, 6));
}

TEST_F(ModelBlockCommandsTest, ReceiverAdcAndMultiplexer)
{
    KvProxyADS4246_5923 adc = Make<KvProxyADS4246_5923>();
    Check<KvProxyADS4246_5923>(TwoStateRows(adc, 0, 1));

    using P = KvProxyDATASTMUX_5923;
    P mux = Make<P>();
    int selection = -1;
    // Only 0 and 1 are selections. A 2 is refused on both sides, but with different codes: as a
    // driver error when it is read, as an invalid argument, with no request, when it is set.
    Check<P>({
        {"selection",
         [&] {
             const auto r = mux.GetSelection(&selection);
             EXPECT_EQ(selection, 1);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(1)},
        {"selection 2", [&] { return mux.GetSelection(&selection); }, KVAPI_E_DEV_DRIVER, Req<P>(0), 4, Wire().U32(2)},
        {"select 0", [&] { return mux.SetSelection(0); }, KVAPI_OK, Req<P>(1).I32(0)},
        {"select 2", [&] { return mux.SetSelection(2); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}

TEST_F(ModelBlockCommandsTest, CaptureAndFilter)
{
    using P = KvProxyIQCGRAB_5923;
    P grab = Make<P>();
    int32_t a = 0, b = 0;
    std::vector<int32_t> values{9};
    Check<P>({
        {"params 0",
         [&] {
             const auto r = grab.GetParams0(&a, &b);
             EXPECT_EQ(a, 4);
             EXPECT_EQ(b, -4);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().I32(4).I32(-4)},
        {"values: the leading word is skipped",
         [&] {
             const auto r = grab.GetValues(3, &values);
             // The reply is one leading word plus three values, 4 + 3 * 4 = 16 bytes. Were the
             // leading word not skipped, 0xBAD would show up as the first value.
             EXPECT_EQ(values, (std::vector<int32_t>{7, -8, 9}));
             return r;
         },
         KVAPI_OK, Req<P>(1).I32(3), 16, Wire().U32(0xBAD).I32(7).I32(-8).I32(9)},
        {"values: a negative count",
         [&] {
             const auto r = grab.GetValues(-1, &values);
             // The list is emptied even though the call is refused before any request. It holds
             // something beforehand, from its initializer or an earlier row, so this cannot pass
             // by accident.
             EXPECT_TRUE(values.empty());
             return r;
         },
         KVAPI_E_INVALID_ARG, Wire()},
        {"set values", [&] { return grab.SetValues({1, -1}); }, KVAPI_OK, Req<P>(2).U32(2).I32(1).I32(-1)},
    });

    using F = KvProxyIQFIR_5923;
    F fir = Make<F>();
    int32_t value = 0;
    Check<F>({
        {"param 0",
         [&] {
             const auto r = fir.GetParam0(&value);
             EXPECT_EQ(value, -3);
             return r;
         },
         KVAPI_OK, Req<F>(0), 4, Wire().I32(-3)},
        {"param 1",
         [&] {
             const auto r = fir.GetParam1(&value);
             EXPECT_EQ(value, 12);
             return r;
         },
         KVAPI_OK, Req<F>(1), 4, Wire().I32(12)},
        {"param 2", [&] { return fir.SetParam2(-77); }, KVAPI_OK, Req<F>(2).I32(-77)},
    });
}

TEST_F(ModelBlockCommandsTest, PowerMeterAveraging)
{
    using P = KvProxyIQPWR_5923;
    P p = Make<P>();
    std::vector<Golden> rows;
    // {enable, exponent} read as a length.
    const struct
    {
        // An enable of 0 means length 1 whatever the exponent; any other enable, 7 included, means
        // 2^(exponent + 1), so {1, 3} reads 2^4 = 16. Exponent 4, length 32, is the largest
        // accepted, and 0xFFFFFFFF checks that the limit holds for the whole unsigned range.
        uint32_t enable, exponent;
        KVAPI_RESULT want;
        int length;
    } reads[] = {
        {0, 9, KVAPI_OK, 1}, {1, 0, KVAPI_OK, 2}, {1, 3, KVAPI_OK, 16}, {7, 4, KVAPI_OK, 32},
        {1, 5, KVAPI_E_DEV_DRIVER, -1}, {1, 0xFFFFFFFF, KVAPI_E_DEV_DRIVER, -1},
    };
    // The lambdas are only stored here and run once Check gets the finished rows, so each keeps
    // its own copy of the case. length starts at -1 and must still be -1 after a refused reply.
    for (const auto& c : reads)
        rows.push_back({"read {" + std::to_string(c.enable) + ", " + std::to_string(c.exponent) + "}",
                        [&p, c] {
                            int length = -1;
                            const auto r = p.GetAvgLength(&length);
                            EXPECT_EQ(length, c.length);
                            return r;
                        },
                        c.want, Req<P>(0), 8, Wire().U32(c.enable).U32(c.exponent)});
    const struct
    {
        int length;
        // The inverse of the read table: 16 = 2^4 goes out as enable 1, exponent 3, and 1 as two
        // zero words. Refused lengths, which are 64, 3, 0 and -2, expect an empty request: too
        // long, no power of two, or not positive.
        Wire request;
        KVAPI_RESULT want;
    } writes[] = {
        {1, Req<P>(1).U32(0).U32(0), KVAPI_OK},  {2, Req<P>(1).U32(1).U32(0), KVAPI_OK},
        {16, Req<P>(1).U32(1).U32(3), KVAPI_OK}, {32, Req<P>(1).U32(1).U32(4), KVAPI_OK},
        {64, Wire(), KVAPI_E_INVALID_ARG},       {3, Wire(), KVAPI_E_INVALID_ARG},
        {0, Wire(), KVAPI_E_INVALID_ARG},        {-2, Wire(), KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : writes)
        rows.push_back({"length " + std::to_string(c.length), [&p, c] { return p.SetAvgLength(c.length); }, c.want,
                        c.request});
    Check<P>(rows);
}

TEST_F(ModelBlockCommandsTest, SampleSourceSerialPort)
{
    using P = KvProxyIQSRC5923_5923;
    P p = Make<P>();
    const uint8_t out[] = {0x10, 0x20, 0x30};
    std::array<uint8_t, 8> in{};
    int capacity = 0;
    Check<P>({
        {"param 0", [&] { return p.SetParam0(1); }, KVAPI_OK, Req<P>(0).I32(1)},
        {"param 0 of 2", [&] { return p.SetParam0(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"write", [&] { return p.Write(out, 3); }, KVAPI_OK, Req<P>(1).U32(3).Append(Bytes({0x10, 0x20, 0x30}))},
        {"write nothing", [&] { return p.Write(out, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"write no data", [&] { return p.Write(nullptr, 3); }, KVAPI_E_INVALID_BUF, Wire()},
        {"write-read: write length first; the count replaces the capacity",
         [&] {
             in = {};
             // capacity goes in as the room in the buffer and comes back as the count the driver
             // reports. The expected reply size follows from it: 4 bytes of count plus 8 of room
             // make 12.
             capacity = 8;
             const auto r = p.WriteRead(out, 2, in.data(), &capacity);
             EXPECT_EQ(capacity, 2);
             EXPECT_EQ(in[0], 0xAB);
             EXPECT_EQ(in[1], 0xCD);
             // The reply carries a third byte, 0xEE, but its count is 2, so only two bytes may be
             // copied.
             EXPECT_EQ(in[2], 0);
             return r;
         },
         KVAPI_OK, Req<P>(2).U32(2).U32(8).Append(Bytes({0x10, 0x20})), 12, Wire().U32(2).Append(Bytes({0xAB, 0xCD, 0xEE}))},
        {"write-read: 12 bytes for 8",
         [&] {
             in = {};
             capacity = 8;
             const auto r = p.WriteRead(out, 1, in.data(), &capacity);
             // The caller learns the 12 bytes needed even though the call fails, and the buffer
             // stays zero: no part of the 8 bytes that did arrive is handed over.
             EXPECT_EQ(capacity, 12);
             EXPECT_EQ(in, (std::array<uint8_t, 8>{}));
             return r;
         },
         KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(2).U32(1).U32(8).Append(Bytes({0x10})), 12,
         Wire().U32(12).Append(Bytes({1, 2, 3, 4, 5, 6, 7, 8}))},
        {"write-read: no room",
         [&] {
             capacity = 0;
             return p.WriteRead(out, 1, in.data(), &capacity);
         },
         KVAPI_E_INVALID_ARG, Wire()},
        {"write-read: nothing to write",
         [&] {
             // The row before left capacity at 0, which is refused with the same code; setting it
             // again makes the zero write length the only cause.
             capacity = 8;
             return p.WriteRead(out, 0, in.data(), &capacity);
         },
         KVAPI_E_INVALID_ARG, Wire()},
        {"write-read: no receive buffer",
         [&] {
             // Length and capacity are both valid here, so the missing buffer alone decides, and
             // it has its own result code.
             capacity = 8;
             return p.WriteRead(out, 1, nullptr, &capacity);
         },
         KVAPI_E_INVALID_BUF, Wire()},
        {"param 3: a byte", [&] { return p.SetParam3(0x1AB); }, KVAPI_OK, Req<P>(3).U32(0xAB)},
    });
}
