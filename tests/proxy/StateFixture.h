// Proxies on simulated blocks that keep the values set through them.
#pragma once

#include "CoreFixture.h"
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
        m_card.AddModelBlock(int32_t(P::Type), kPort, id);
        return P(m_core.GetDriver(), "", kPort, id);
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
};
