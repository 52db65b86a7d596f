// Proxies on simulated blocks that keep the values set through them.
#pragma once

#include "support/CoreFixture.h"
#include "sim/SimStateBlock.h"

class StateFixture : public CoreFixture
{
protected:
    static constexpr int32_t kPort = 1;

    /// A proxy of class P on a block of its type that keeps state.
    template <class P>
    P Make()
    {
        const uint32_t id = 0x2000 + uint32_t(P::Type);
        m_card.AddModelBlock(P::Type, kPort, id);
        return P(m_core.GetDriver(), "", kPort, id);
    }

    /// The model block of each P answers on the proxy's ioctl code.
    template <class... P>
    void ExpectModelCodes()
    {
        uint32_t id = 0x3000;
        (ExpectModelCode<P>(++id), ...);
    }

    /// Every mode of a three-state block, starting away from the idle it starts in.
    template <class P>
    void ThreeStateMode()
    {
        SCOPED_TRACE(::testing::Message() << "type " << int(P::Type));
        P p = Make<P>();
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 1, 0, 1});
    }

    /// Sets each value and reads it back: one row per value.
    template <class P, class T>
    void RoundTrip(P& p, KVAPI_RESULT (P::*set)(T), KVAPI_RESULT (P::*get)(T*), std::initializer_list<T> values)
    {
        for (const T& value : values) {
            SCOPED_TRACE(::testing::Message() << "value " << value);
            ASSERT_EQ((p.*set)(value), KVAPI_OK);
            T got{};
            ASSERT_EQ((p.*get)(&got), KVAPI_OK);
            EXPECT_EQ(got, value);
        }
    }

private:
    template <class P>
    void ExpectModelCode(uint32_t id)
    {
        EXPECT_EQ(m_card.AddModelBlock(P::Type, kPort, id).Code(), P::IoctlCode)
            << "type " << int(P::Type);
    }
};
