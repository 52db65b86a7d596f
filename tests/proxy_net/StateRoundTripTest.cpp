// Values set through the proxies read back through them from blocks that keep them.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "../proxy/StateFixture.h"
#include "Proxy/KvProxyAD9789ITF.h"
#include "Proxy/KvProxyASIRX.h"
#include "Proxy/KvProxyASITXG.h"
#include "Proxy/KvProxyASITXSER.h"
#include "Proxy/KvProxyCONSTSINK.h"
#include "Proxy/KvProxyCONSTSOURCE.h"
#include "Proxy/KvProxyDATAC.h"
#include "Proxy/KvProxyDATACDC.h"
#include "Proxy/KvProxyGPIO.h"
#include "Proxy/KvProxyIOPARIN.h"
#include "Proxy/KvProxyIOSERIN.h"

using namespace Kvapi;

namespace {

// Adds two helpers that work from the proxy type alone: one walks a block through its modes, the
// other asks a simulated block for its ioctl code.
class StateRoundTripTest : public StateFixture
{
protected:
    /// Every mode of a three-state block, starting away from the idle it starts in.
    template <class P>
    void ThreeStateMode()
    {
        // Several types go through this helper within one test, so the trace tells which of them
        // failed.
        SCOPED_TRACE(::testing::Message() << "type " << int(P::Type));
        P p = Make<P>();
        // Mode 1 is reached twice, once from 2 and once from 0.
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 1, 0, 1});
    }

    template <class P>
    uint32_t ModelCode()
    {
        // Adds a new block to the card on each call. The type is part of the id, so different
        // types get different ids, and calling this twice for one type would ask for the same id
        // again.
        return m_card.AddModelBlock(int32_t(P::Type), kPort, 0x3000 + uint32_t(P::Type)).Code();
    }
};

} // namespace

TEST_F(StateRoundTripTest, ModelsUseTheTypesIoctlCodes)
{
    // The ModelCode calls run while the table is being built, so the blocks are all on the card
    // before the first comparison.
    const struct
    {
        const char* name;
        uint32_t model;
        uint32_t proxy;
    } cases[] = {
        {"ASIRX", ModelCode<KvProxyASIRX>(), KvProxyASIRX::IoctlCode},
        {"ASITXG", ModelCode<KvProxyASITXG>(), KvProxyASITXG::IoctlCode},
        {"ASITXSER", ModelCode<KvProxyASITXSER>(), KvProxyASITXSER::IoctlCode},
        {"IOPARIN", ModelCode<KvProxyIOPARIN>(), KvProxyIOPARIN::IoctlCode},
        {"IOSERIN", ModelCode<KvProxyIOSERIN>(), KvProxyIOSERIN::IoctlCode},
        {"CONSTSINK", ModelCode<KvProxyCONSTSINK>(), KvProxyCONSTSINK::IoctlCode},
        {"CONSTSOURCE", ModelCode<KvProxyCONSTSOURCE>(), KvProxyCONSTSOURCE::IoctlCode},
        {"AD9789ITF", ModelCode<KvProxyAD9789ITF>(), KvProxyAD9789ITF::IoctlCode},
        {"DATAC", ModelCode<KvProxyDATAC>(), KvProxyDATAC::IoctlCode},
        {"DATACDC", ModelCode<KvProxyDATACDC>(), KvProxyDATACDC::IoctlCode},
        {"GPIO", ModelCode<KvProxyGPIO>(), KvProxyGPIO::IoctlCode},
    };
    // A mismatch does not stop the loop, so one run reports each type that differs.
    for (const auto& c : cases)
        EXPECT_EQ(c.model, c.proxy) << c.name;
}

TEST_F(StateRoundTripTest, AsiReceiver)
{
    using P = KvProxyASIRX;
    P p = Make<P>();
    // Only modes 2 and 0 are used here, which is why this receiver does not go through
    // ThreeStateMode.
    RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    RoundTrip(p, &P::SetRawMode, &P::GetRawMode, {1, 0});
    RoundTrip(p, &P::SetPolarityCtrl, &P::GetPolarityCtrl, {3, 2, 0});
}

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
    // Exactly as long as a name may be. The end of the test adds one character to it to get the
    // shortest name that is too long.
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
    // The values are all written before the first is read. If two names shared a place, the later
    // write would show up under the earlier name.
    for (const auto& v : values)
        ASSERT_EQ(p.SetValue(v.name, v.value), KVAPI_OK) << v.name;
    for (const auto& v : values) {
        // Zero is not among the values in the table, so a GetValue that succeeds without writing
        // is noticed.
        int32_t got = 0;
        ASSERT_EQ(p.GetValue(v.name, &got), KVAPI_OK) << v.name;
        EXPECT_EQ(got, v.value) << v.name;
    }

    // Overwriting one name leaves the others.
    ASSERT_EQ(p.SetValue("a", 0), KVAPI_OK);
    // Both start away from what is expected, 0 for a and -1 for ab.
    int32_t a = -5, ab = 0;
    ASSERT_EQ(p.GetValue("a", &a), KVAPI_OK);
    ASSERT_EQ(p.GetValue("ab", &ab), KVAPI_OK);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(ab, -1);

    // A name too long for the field is refused and reaches no value.
    EXPECT_EQ(p.SetValue(longest + "n", 3), KVAPI_E_INVALID_ARG);
    // Had the overlong name been cut to the permitted length, it would have matched the longest
    // one and replaced INT32_MIN with 3.
    int32_t got = 0;
    ASSERT_EQ(p.GetValue(longest, &got), KVAPI_OK);
    EXPECT_EQ(got, INT32_MIN);
}
