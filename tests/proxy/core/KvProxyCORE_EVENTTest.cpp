/*
 * Checks how the event proxy turns the library's subscription masks into driver masks, and driver
 * events into library types and values. The first test subscribes through a simulated card and
 * compares request bodies. The second calls the static translator directly, then prepares an
 * asynchronous wait and decodes a shortened reply from that same request object.
 */
#include "support/CoreFixture.h"
#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Xp/Driver/XpAsyncIoCtlLinux.h"

using namespace Kvapi;
using namespace KvSim;

using KvProxyCORE_EVENTTest = CoreFixture;

TEST_F(KvProxyCORE_EVENTTest, TranslatesSubscriptionMasks)
{
    const struct
    {
        int mask;
        KVAPI_RESULT want;
        int32_t sent;  // meaningful when accepted
    } cases[] = {
        {0x1C, KVAPI_OK, 7}, {4, KVAPI_OK, 1}, {8, KVAPI_OK, 2}, {16, KVAPI_OK, 4},
        {0, KVAPI_OK, 0},    {-1, KVAPI_OK, -1}, {0x20, KVAPI_E_NOT_SUPPORTED, 0},
        {0x1D, KVAPI_E_NOT_SUPPORTED, 0},
    };
    // An accepted mask goes out shifted right by two bits: 0x1C = 28 becomes 7, and -1 stays -1.
    // 0x1D is refused as a whole because bit 0 lies outside 0x1C, although its other bits are
    // valid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        m_host.ClearRequests();
        EXPECT_EQ(m_core.GetEvent()->Subscribe(c.mask), c.want);
        const std::vector<SimRequest> requests = m_host.Requests();
        if (c.want != KVAPI_OK) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        // Type 0xCC travels without a size header.
        EXPECT_EQ(requests[0].m_in, std::vector<uint8_t>(Wire().Fb(0, -1, 1).I32(c.sent)));
    }
    m_host.ClearRequests();
    EXPECT_EQ(m_core.GetEvent()->SendEventCommand(1, 2, 3, true), KVAPI_OK);
    EXPECT_EQ(m_card.LastEventCommand()[3], 1);
    EXPECT_EQ(m_core.GetEvent()->Unsubscribe(), KVAPI_OK);
    EXPECT_EQ(m_host.Requests().back().m_in, std::vector<uint8_t>(Wire().Fb(0, -1, 3)));
}

TEST_F(KvProxyCORE_EVENTTest, DecodesEventReplies)
{
    const struct
    {
        int kind, a, b;
        int type, value, value2;
    } cases[] = {
        {1, 1, 9, 4, 2, 0}, {1, 2, 0, 4, 1, 0}, {1, 3, 0, 4, 0, 0}, {2, 1, 0, 8, 1, 0},
        {2, 2, 0, 8, 2, 0}, {2, 7, 0, 8, 0, 0}, {4, 0, 5, 16, 1, 5}, {3, 1, 1, 0, 0, 0},
    };
    // Kind 1 maps a = 1, 2, 3 to the values 2, 1, 0, while kind 2 keeps 1 and 2 and turns 7 into
    // 0. Of the kinds tried, only 4 passes b on, as m_value2; kind 3 gives an all-zero event.
    for (const auto& c : cases) {
        const KvDriverEvent e = KvProxyCORE_EVENT::TranslateEvent(c.kind, c.a, c.b);
        EXPECT_EQ(e.m_type, c.type) << c.kind << "/" << c.a;
        EXPECT_EQ(e.m_value, c.value) << c.kind << "/" << c.a;
        EXPECT_EQ(e.m_value2, c.value2) << c.kind << "/" << c.a;
    }

    XpAsyncIoCtlLinux request;
    ASSERT_EQ(m_core.GetEvent()->PrepareEventWait(&request), KVAPI_OK);
    EXPECT_EQ(request.m_code, 0xC020CC68u);
    uint32_t size = 0;
    const auto* in = static_cast<const uint8_t*>(request.GetInputBuffer(&size));
    EXPECT_EQ(std::vector<uint8_t>(in, in + size), std::vector<uint8_t>(Wire().Fb(0, -1, 0)));
    request.GetOutputBuffer(&size);
    EXPECT_EQ(size, 12u);

    request.ResizeOutput(8);  // a reply too short to hold an event
    int type = 1, value = 1, value2 = 1;
    EXPECT_EQ(KvProxyCORE_EVENT::DecodeEvent(&request, &type, &value, &value2), KVAPI_E_DEV_DRIVER);
}
