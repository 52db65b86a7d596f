// Golden-table helpers shared by the board, RF front-end and satellite receiver command tests.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/CommandGolden.h"

class BoardGoldenTest : public CommandGoldenTest
{
protected:
    /// The operational-mode rows of a block without standby.
    template <class P>
    std::vector<Golden> TwoStateRows(P& p, int32_t getCmd, int32_t setCmd)
    {
        auto mode = std::make_shared<int>(-1);
        return {
            {"mode run", [&p, mode] { *mode = -1; const auto r = p.GetOperationalMode(mode.get()); EXPECT_EQ(*mode, 2); return r; },
             KVAPI_OK, Req<P>(getCmd), 4, Wire().U32(2)},
            {"standby from the driver", [&p, mode] { *mode = -1; const auto r = p.GetOperationalMode(mode.get()); EXPECT_EQ(*mode, -1); return r; },
             KVAPI_E_DEV_DRIVER, Req<P>(getCmd), 4, Wire().U32(1)},
            {"set idle", [&p] { return p.SetOperationalMode(0); }, KVAPI_OK, Req<P>(setCmd).I32(0)},
            {"set standby", [&p] { return p.SetOperationalMode(1); }, KVAPI_E_INVALID_ARG, Wire()},
            {"set mode 3", [&p] { return p.SetOperationalMode(3); }, KVAPI_E_INVALID_ARG, Wire()},
        };
    }

    /// Bytes 0, 1, 2 ... as a request or reply field.
    static Wire Bytes(std::initializer_list<uint8_t> bytes)
    {
        Wire w;
        w.m_bytes.assign(bytes.begin(), bytes.end());
        return w;
    }
    /// The characters of the text, without terminator.
    static Wire Raw(const std::string& text)
    {
        Wire w;
        w.m_bytes.assign(text.begin(), text.end());
        return w;
    }
};
