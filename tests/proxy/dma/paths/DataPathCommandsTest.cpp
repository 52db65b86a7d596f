/*
 * Compares the driver requests and reply decoding of the data path proxies with fixed byte images.
 * A table row pairs a call with its expected result, the request it must send, the reply size and
 * the reply to feed back. Mode commands are the same in these blocks, so shared rows are appended
 * to the tables, or stand alone for the converter blocks. Arguments the proxy refuses are paired
 * with an empty request.
 */
#include <gtest/gtest.h>

#include "support/CommandGolden.h"
#include "Proxy/Rf/KvProxyAD9789ITF.h"
#include "Proxy/Dma/KvProxyCONSTSINK.h"
#include "Proxy/Dma/KvProxyCONSTSOURCE.h"
#include "Proxy/Dma/KvProxyDATAC.h"
#include "Proxy/Dma/KvProxyDATACDC.h"

using namespace Kvapi;

namespace {

using DataPathCommandsTest = CommandGoldenTest;

} // namespace

// Covers commands 0 to 14 of the constant sink; numbers 4 and 11, which the table leaves out, are
// passed to the mode rows. Setters narrow or check their argument: 0x1FF goes out as the byte 0xFF
// for command 8, while 2 is refused for command 9.
TEST_F(DataPathCommandsTest, ConstantSink)
{
    using P = KvProxyCONSTSINK;
    P p = Make<P>();
    bool flag = false;
    int v = -1;
    int32_t a = 0, b = 0;
    uint64_t u = 0;
    Check<P>(std::vector<Golden>{
                 {"param 0: any nonzero word",
                  [&] {
                      // The reply 0x100 has a zero low byte, so the flag is true only if the whole
                      // word is tested.
                      const auto r = p.GetParam0(&flag);
                      EXPECT_TRUE(flag);
                      return r;
                  },
                  KVAPI_OK, Req<P>(0), 4, Wire().U32(0x100)},
                 {"param 1",
                  [&] {
                      // A negative reply shows that the word is read as signed.
                      const auto r = p.GetParam1(&a);
                      EXPECT_EQ(a, -5);
                      return r;
                  },
                  KVAPI_OK, Req<P>(1), 4, Wire().I32(-5)},
                 {"param 2 is 1",
                  [&] {
                      // The reply may be 1 but not 2. The row after this one expects a driver
                      // error for 2, not a value passed on.
                      const auto r = p.GetParam2(&v);
                      EXPECT_EQ(v, 1);
                      return r;
                  },
                  KVAPI_OK, Req<P>(2), 4, Wire().U32(1)},
                 {"param 2 is 2", [&] { return p.GetParam2(&v); }, KVAPI_E_DEV_DRIVER, Req<P>(2), 4, Wire().U32(2)},
                 {"param 3: 64 bits",
                  [&] {
                      // The two halves differ, so swapped or dropped halves would give another
                      // number.
                      const auto r = p.GetParam3(&u);
                      EXPECT_EQ(u, 0x123456789ABCDEF0ull);
                      return r;
                  },
                  KVAPI_OK, Req<P>(3), 8, Wire().U64(0x123456789ABCDEF0ull)},
                 {"param 5",
                  [&] {
                      const auto r = p.GetParam5(&a);
                      EXPECT_EQ(a, 55);
                      return r;
                  },
                  KVAPI_OK, Req<P>(5), 4, Wire().I32(55)},
                 {"param 6",
                  [&] {
                      const auto r = p.GetParam6(&a);
                      EXPECT_EQ(a, 66);
                      return r;
                  },
                  KVAPI_OK, Req<P>(6), 4, Wire().I32(66)},
                 {"params 7: three words and one left 0",
                  [&] {
                      // Three arguments and a zero word go out, 16 bytes in all; the two reply
                      // words land in a and b in that order.
                      const auto r = p.GetParams7(1, -2, 3, &a, &b);
                      EXPECT_EQ(a, 70);
                      EXPECT_EQ(b, -71);
                      return r;
                  },
                  KVAPI_OK, Req<P>(7).I32(1).I32(-2).I32(3).U32(0), 8, Wire().I32(70).I32(-71)},
                 {"set param 8: a byte", [&] { return p.SetParam8(0x1FF); }, KVAPI_OK, Req<P>(8).U32(0xFF)},
                 {"set param 9 to 1", [&] { return p.SetParam9(1); }, KVAPI_OK, Req<P>(9).I32(1)},
                 {"set param 9 to 2", [&] { return p.SetParam9(2); }, KVAPI_E_INVALID_ARG, Wire()},
                 {"set param 10: 64 bits", [&] { return p.SetParam10(0xFEDCBA9876543210ull); }, KVAPI_OK,
                  Req<P>(10).U64(0xFEDCBA9876543210ull)},
                 {"set param 12", [&] { return p.SetParam12(-12); }, KVAPI_OK, Req<P>(12).I32(-12)},
                 {"command 13", [&] { return p.Command13(); }, KVAPI_OK, Req<P>(13)},
                 {"command 14", [&] { return p.Command14(); }, KVAPI_OK, Req<P>(14)},
             } +
             ModeRows(p, 4, 11));
}

// Covers the constant source. Its 64-bit values use high bits, such as 1ull << 40, which a 32-bit
// path would lose. A null output pointer and a value of -1 for command 6 are refused before a
// request is made.
TEST_F(DataPathCommandsTest, ConstantSource)
{
    using P = KvProxyCONSTSOURCE;
    P p = Make<P>();
    int32_t a = 0;
    uint64_t u = 0;
    Check<P>(std::vector<Golden>{
                 {"param 1: 64 bits",
                  [&] {
                      // The highest and the lowest bit are set, so losing either half of the value
                      // would be noticed.
                      const auto r = p.GetParam1(&u);
                      EXPECT_EQ(u, 0x8000000000000001ull);
                      return r;
                  },
                  KVAPI_OK, Req<P>(1), 8, Wire().U64(0x8000000000000001ull)},
                 {"param 3",
                  [&] {
                      const auto r = p.GetParam3(&a);
                      EXPECT_EQ(a, 3);
                      return r;
                  },
                  KVAPI_OK, Req<P>(3), 4, Wire().I32(3)},
                 {"param 4",
                  [&] {
                      const auto r = p.GetParam4(&a);
                      EXPECT_EQ(a, -4);
                      return r;
                  },
                  KVAPI_OK, Req<P>(4), 4, Wire().I32(-4)},
                 {"params 5: the 64-bit value at +16, the word at +24",
                  [&] {
                      // The 64-bit value comes first, then the word. A zero word brings the
                      // arguments to 16 bytes, a multiple of the 8 bytes of the leading value.
                      const auto r = p.GetParams5(0x1122334455667788ull, -7, &a);
                      EXPECT_EQ(a, 500);
                      return r;
                  },
                  KVAPI_OK, Req<P>(5).U64(0x1122334455667788ull).I32(-7).U32(0), 4, Wire().I32(500)},
                 {"set param 6 to 0", [&] { return p.SetParam6(0); }, KVAPI_OK, Req<P>(6).I32(0)},
                 {"set param 6 to -1", [&] { return p.SetParam6(-1); }, KVAPI_E_INVALID_ARG, Wire()},
                 {"set param 7: 64 bits", [&] { return p.SetParam7(1ull << 40); }, KVAPI_OK, Req<P>(7).U64(1ull << 40)},
                 {"set param 9", [&] { return p.SetParam9(9); }, KVAPI_OK, Req<P>(9).I32(9)},
                 {"command 10", [&] { return p.Command10(); }, KVAPI_OK, Req<P>(10)},
                 {"command 11", [&] { return p.Command11(); }, KVAPI_OK, Req<P>(11)},
                 {"no output", [&] { return p.GetParams5(1, 2, nullptr); }, KVAPI_E_INVALID_ARG, Wire()},
             } +
             ModeRows(p, 2, 8));
}

// These three proxies are checked for nothing but the mode commands, numbered 0 and 1 in each of
// them.
TEST_F(DataPathCommandsTest, ConverterBlocksHaveModesOnly)
{
    CheckModeOnly<KvProxyAD9789ITF>(0, 1);
    CheckModeOnly<KvProxyDATAC>(0, 1);
    CheckModeOnly<KvProxyDATACDC>(0, 1);
}
