/*
 * Checks the ASI receiver, transmitter, serialiser and stream-input proxies against exact command
 * words. A row pairs a proxy call with the result it must return and the request expected on the
 * wire, plus the reply size and the reply to feed back where there is one. The row lambdas look at
 * the output variables right after the call, which covers both the decoding and what a failed call
 * leaves in them. Rows of one test share their locals by reference, so a value written by one row
 * is still there when the next one starts. Rows that refuse an argument expect an empty request.
 */
#include <gtest/gtest.h>

#include "support/CommandGolden.h"
#include "Proxy/Asi/KvProxyASIRX.h"
#include "Proxy/Asi/KvProxyASITXG.h"
#include "Proxy/Asi/KvProxyASITXSER.h"
#include "Proxy/Asi/KvProxyIOPARIN.h"
#include "Proxy/Asi/KvProxyIOSERIN.h"

using namespace Kvapi;

namespace {

using AsiCommandsTest = CommandGoldenTest;

} // namespace

// Commands 0 to 6 read and 7 to 10 set, with the new value as one signed word after the header. A
// value the receiver does not know is refused in both directions but with different results: mode
// 1 as an argument gives KVAPI_E_INVALID_ARG, and mode 1 in a reply gives KVAPI_E_DEV_DRIVER.
TEST_F(AsiCommandsTest, Receiver)
{
    using P = KvProxyASIRX;
    P p = Make<P>();
    // No row expects -9 from a successful decode, so an output that still holds -9 was not
    // written.
    int lock = -9, f1 = -9, f2 = -9, polarity = -9, v = -9;
    uint32_t u = 0;
    auto status = [&] {
        // Without this reset a row would see the results of the row before it, and the checks for
        // untouched outputs would mean nothing.
        lock = f1 = f2 = polarity = -9;
        return p.GetStatus(&lock, &f1, &f2, &polarity);
    };

    Check<P>({
        {"mode run",
         [&] {
             const auto r = p.GetOperationalMode(&v);
             EXPECT_EQ(v, 2);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(2)},
        {"no standby from the driver", [&] { return p.GetOperationalMode(&v); }, KVAPI_E_DEV_DRIVER, Req<P>(0), 4,
         Wire().U32(1)},
        {"raw mode 1",
         [&] {
             const auto r = p.GetRawMode(&v);
             EXPECT_EQ(v, 1);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"raw mode 2 from the driver", [&] { return p.GetRawMode(&v); }, KVAPI_E_DEV_DRIVER, Req<P>(1), 4,
         Wire().U32(2)},
        {"polarity control 3",
         [&] {
             const auto r = p.GetPolarityCtrl(&v);
             EXPECT_EQ(v, 3);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().U32(3)},
        {"polarity control 1 from the driver", [&] { return p.GetPolarityCtrl(&v); }, KVAPI_E_DEV_DRIVER, Req<P>(2),
         4, Wire().U32(1)},
        {"status 1, 5, 0, 3",
         [&] {
             // Lock word 1 decodes to 2 and polarity word 3 to 1. The two middle words are flags:
             // 5 becomes 1 and 0 stays 0.
             const auto r = status();
             EXPECT_EQ(lock, 2);
             EXPECT_EQ(f1, 1);
             EXPECT_EQ(f2, 0);
             EXPECT_EQ(polarity, 1);
             return r;
         },
         KVAPI_OK, Req<P>(3), 16, Wire().U32(1).U32(5).U32(0).U32(3)},
        {"status: lock 0 and 2, polarity 1 and 2",
         [&] {
             // Lock word 2 decodes to 3 and polarity word 1 to -1. Together with the other rows
             // the lock mapping is 0 to 0, 1 to 2 and 2 to 3.
             auto r = status();
             EXPECT_EQ(lock, 3);
             EXPECT_EQ(polarity, -1);
             return r;
         },
         KVAPI_OK, Req<P>(3), 16, Wire().U32(2).U32(0).U32(0xFFFFFFFF).U32(1)},
        {"status: polarity 0 leaves the polarity out only",
         [&] {
             // The call fails on the polarity word, yet the lock and both flags have been written
             // by then, so a caller can find three fresh values next to an error.
             const auto r = status();
             EXPECT_EQ(lock, 0);
             EXPECT_EQ(f1, 1);
             EXPECT_EQ(f2, 1);
             EXPECT_EQ(polarity, -9);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(3), 16, Wire().U32(0).U32(1).U32(7).U32(0)},
        {"status: lock 3 writes nothing",
         [&] {
             // An unknown lock word fails before the outputs are stored, unlike an unknown
             // polarity word.
             const auto r = status();
             EXPECT_EQ(lock, -9);
             EXPECT_EQ(f1, -9);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(3), 16, Wire().U32(3).U32(1).U32(1).U32(2)},
        {"param 4 is 2",
         [&] {
             // 2 is accepted here and 3 is refused in the next row.
             const auto r = p.GetParam4(&v);
             EXPECT_EQ(v, 2);
             return r;
         },
         KVAPI_OK, Req<P>(4), 4, Wire().U32(2)},
        {"param 4 is 3", [&] { return p.GetParam4(&v); }, KVAPI_E_DEV_DRIVER, Req<P>(4), 4, Wire().U32(3)},
        {"param 5",
         [&] {
             // The top bit is set in this value, so it must come through as an unsigned word,
             // without a range check.
             const auto r = p.GetParam5(&u);
             EXPECT_EQ(u, 0xDEADBEEFu);
             return r;
         },
         KVAPI_OK, Req<P>(5), 4, Wire().U32(0xDEADBEEF)},
        {"param 6",
         [&] {
             const auto r = p.GetParam6(&u);
             EXPECT_EQ(u, 12u);
             return r;
         },
         KVAPI_OK, Req<P>(6), 4, Wire().U32(12)},
        {"set run", [&] { return p.SetOperationalMode(2); }, KVAPI_OK, Req<P>(7).I32(2)},
        {"set standby: the receiver has none", [&] { return p.SetOperationalMode(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set raw mode 1", [&] { return p.SetRawMode(1); }, KVAPI_OK, Req<P>(8).I32(1)},
        {"set raw mode 2", [&] { return p.SetRawMode(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set polarity control 2", [&] { return p.SetPolarityCtrl(2); }, KVAPI_OK, Req<P>(9).I32(2)},
        {"set polarity control 1", [&] { return p.SetPolarityCtrl(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set param 10 to 0", [&] { return p.SetParam10(0); }, KVAPI_OK, Req<P>(10).I32(0)},
        {"set param 10 to -1", [&] { return p.SetParam10(-1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"no status output", [&] { return p.GetStatus(&lock, nullptr, &f2, &polarity); }, KVAPI_E_INVALID_ARG,
         Wire()},
    });
}

// The rows listed here cover commands 0, 2 and 4, and ModeRows adds the shared mode rows for
// commands 1 and 3. The vector type has to be spelled out because a bare braced list cannot stand
// on the left of a plus sign.
TEST_F(AsiCommandsTest, Transmitter)
{
    using P = KvProxyASITXG;
    P p = Make<P>();
    // Starts at -1 because the first row expects 0, which a call that wrote nothing would
    // otherwise appear to deliver.
    int v = -1;
    Check<P>(std::vector<Golden>{
                 {"param 0",
                  [&] {
                      const auto r = p.GetParam0(&v);
                      EXPECT_EQ(v, 0);
                      return r;
                  },
                  KVAPI_OK, Req<P>(0), 4, Wire().U32(0)},
                 {"param 0 is 5", [&] { return p.GetParam0(&v); }, KVAPI_E_DEV_DRIVER, Req<P>(0), 4, Wire().U32(5)},
                 {"set param 2 to 1", [&] { return p.SetParam2(1); }, KVAPI_OK, Req<P>(2).I32(1)},
                 {"set param 2 to 2", [&] { return p.SetParam2(2); }, KVAPI_E_INVALID_ARG, Wire()},
                 {"clear flags", [&] { return p.ClearFlags(); }, KVAPI_OK, Req<P>(4)},
             } +
             ModeRows(p, 1, 3));
}

TEST_F(AsiCommandsTest, SerialiserAndStreamInputsHaveModesOnly)
{
    CheckModeOnly<KvProxyASITXSER>(0, 1);
    CheckModeOnly<KvProxyIOPARIN>(0, 1);
    CheckModeOnly<KvProxyIOSERIN>(0, 1);
}
