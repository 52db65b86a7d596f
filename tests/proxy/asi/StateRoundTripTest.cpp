// Values set through the proxies read back through them from blocks that keep them.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/StateFixture.h"
#include "Proxy/Rf/KvProxyAD9789ITF.h"
#include "Proxy/Asi/KvProxyASIRX.h"
#include "Proxy/Asi/KvProxyASITXG.h"
#include "Proxy/Asi/KvProxyASITXSER.h"
#include "Proxy/Dma/KvProxyCONSTSINK.h"
#include "Proxy/Dma/KvProxyCONSTSOURCE.h"
#include "Proxy/Dma/KvProxyDATAC.h"
#include "Proxy/Dma/KvProxyDATACDC.h"
#include "Proxy/Board/KvProxyGPIO.h"
#include "Proxy/Asi/KvProxyIOPARIN.h"
#include "Proxy/Asi/KvProxyIOSERIN.h"

using namespace Kvapi;

namespace {

using StateRoundTripTest = StateFixture;

} // namespace

// The list names the eleven proxies that the round trips below use; a proxy added to one of them
// belongs here as well.
TEST_F(StateRoundTripTest, ModelsUseTheTypesIoctlCodes)
{
    ExpectModelCodes<KvProxyASIRX, KvProxyASITXG, KvProxyASITXSER, KvProxyIOPARIN, KvProxyIOSERIN,
                     KvProxyCONSTSINK, KvProxyCONSTSOURCE, KvProxyAD9789ITF, KvProxyDATAC, KvProxyDATACDC,
                     KvProxyGPIO>();
}

TEST_F(StateRoundTripTest, AsiReceiver)
{
    using P = KvProxyASIRX;
    P p = Make<P>();
    // Mode 1 is left out because this receiver refuses it. The 0 comes after a nonzero value, so a
    // set that had no effect would leave the older value to be read.
    RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    RoundTrip(p, &P::SetRawMode, &P::GetRawMode, {1, 0});
    RoundTrip(p, &P::SetPolarityCtrl, &P::GetPolarityCtrl, {3, 2, 0});
}

// These four go through the shared three-state check, while the receiver above needs its own list
// of two mode values.
TEST_F(StateRoundTripTest, AsiTransmitAndStreamInputModes)
{
    ThreeStateMode<KvProxyASITXG>();
    ThreeStateMode<KvProxyASITXSER>();
    ThreeStateMode<KvProxyIOPARIN>();
    ThreeStateMode<KvProxyIOSERIN>();
}

TEST_F(StateRoundTripTest, TestDataAndConverterPathModes)
{
    ThreeStateMode<KvProxyCONSTSINK>();
    ThreeStateMode<KvProxyCONSTSOURCE>();
    ThreeStateMode<KvProxyAD9789ITF>();
    ThreeStateMode<KvProxyDATAC>();
    ThreeStateMode<KvProxyDATACDC>();
}

TEST_F(StateRoundTripTest, NamedIoKeepsOneValuePerName)
{
    using P = KvProxyGPIO;
    P p = Make<P>();
    // Exactly as long as a name may be; one more character is refused at the end of this test.
    const std::string longest(P::MaxNameLength, 'n');
    const struct
    {
        std::string name;
        int32_t value;
    } values[] = {
        {"a", 7},
        {"ab", -1},  // a name that extends another is another name
        {"b", INT32_MAX},
        {longest, INT32_MIN},
    };
    // All values are written before the first one is read, so a block that kept just the latest
    // value, or matched names by their beginning, would fail the reads.
    for (const auto& v : values)
        ASSERT_EQ(p.SetValue(v.name, v.value), KVAPI_OK) << v.name;
    for (const auto& v : values) {
        // None of the stored values is 0, so a read that leaves this untouched is noticed.
        int32_t got = 0;
        ASSERT_EQ(p.GetValue(v.name, &got), KVAPI_OK) << v.name;
        EXPECT_EQ(got, v.value) << v.name;
    }

    // Overwriting one name leaves the others.
    ASSERT_EQ(p.SetValue("a", 0), KVAPI_OK);
    // Both start values differ from the expected 0 and -1.
    int32_t a = -5, ab = 0;
    ASSERT_EQ(p.GetValue("a", &a), KVAPI_OK);
    ASSERT_EQ(p.GetValue("ab", &ab), KVAPI_OK);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(ab, -1);

    // A name too long for the field is refused and reaches no value.
    EXPECT_EQ(p.SetValue(longest + "n", 3), KVAPI_E_INVALID_ARG);
    // The refused name begins with all of the longest one. Had it been cut to fit, the 3 would
    // have replaced INT32_MIN here.
    int32_t got = 0;
    ASSERT_EQ(p.GetValue(longest, &got), KVAPI_OK);
    EXPECT_EQ(got, INT32_MIN);
}
