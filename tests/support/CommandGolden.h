// Golden request/reply tables for function-block command sets: each row calls one proxy
// command against a scripted block and states the exact request, the reply room the proxy
// offers, the driver's reply and the result.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "Proxy/Core/KvProxyBase.h"
#include "support/Wire.h"
#include "sim/SimScriptedBlock.h"

struct Golden
{
    std::string what;
    std::function<KVAPI_RESULT()> call;
    KVAPI_RESULT want;
    Wire request;              // after the size header; empty: nothing may reach the driver
    uint32_t replySize = 0;    // the reply length the proxy offers
    Wire reply = {};           // the driver's answer
};

class CommandGoldenTest : public CoreFixture
{
protected:
    static constexpr int32_t kPort = 2;

    /// A proxy of class P on a scripted block of its type.
    template <class P>
    P Make()
    {
        const uint32_t id = FbId<P>();
        if (m_blocks.count(id) == 0)
            m_blocks[id] = static_cast<KvSim::SimScriptedBlock*>(
                &m_card.AddBlock(std::make_unique<KvSim::SimScriptedBlock>(P::IoctlCode, id, kPort)));
        return P(m_core.GetDriver(), "", kPort, id);
    }
    template <class P>
    static uint32_t FbId()
    {
        return 0x1000 + uint32_t(P::Type);
    }
    /// The request header of command cmd to the block of P.
    template <class P>
    static Wire Req(int32_t cmd)
    {
        return Wire().Fb(FbId<P>(), kPort, cmd);
    }

    template <class P>
    void Check(const std::vector<Golden>& rows)
    {
        KvSim::SimScriptedBlock& block = *m_blocks.at(FbId<P>());
        for (const Golden& row : rows) {
            SCOPED_TRACE(row.what);
            m_host.ClearRequests();
            const std::vector<uint8_t> want = row.request;
            if (want.size() >= 12) {
                int32_t command;
                std::memcpy(&command, want.data() + 8, 4);
                block.SetReply(command, row.reply);
            }
            EXPECT_EQ(row.call(), row.want);
            const std::vector<KvSim::SimRequest> sent = m_host.Requests();
            if (want.empty()) {
                EXPECT_TRUE(sent.empty()) << "a refused argument reached the driver";
                continue;
            }
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].m_code, P::IoctlCode);
            const Wire header = Wire().U32(uint32_t(want.size())).U32(row.replySize);
            EXPECT_EQ(sent[0].m_in, std::vector<uint8_t>(Wire(header).Append(row.request)));
        }
    }

    /// The operational-mode rows every three-state block shares.
    template <class P>
    std::vector<Golden> ModeRows(P& p, int32_t getCmd, int32_t setCmd)
    {
        auto mode = std::make_shared<int>(-1);
        return {
            {"mode standby", [&p, mode] { *mode = -1; const auto r = p.GetOperationalMode(mode.get()); EXPECT_EQ(*mode, 1); return r; },
             KVAPI_OK, Req<P>(getCmd), 4, Wire().U32(1)},
            {"mode 3 from the driver", [&p, mode] { *mode = -1; const auto r = p.GetOperationalMode(mode.get()); EXPECT_EQ(*mode, -1); return r; },
             KVAPI_E_DEV_DRIVER, Req<P>(getCmd), 4, Wire().U32(3)},
            {"set standby", [&p] { return p.SetOperationalMode(1); }, KVAPI_OK, Req<P>(setCmd).I32(1)},
            {"set mode 3", [&p] { return p.SetOperationalMode(3); }, KVAPI_E_INVALID_ARG, Wire()},
            {"set mode -1", [&p] { return p.SetOperationalMode(-1); }, KVAPI_E_INVALID_ARG, Wire()},
        };
    }

    /// Blocks whose only commands are the three-state mode at getCmd and setCmd.
    template <class P>
    void CheckModeOnly(int32_t getCmd, int32_t setCmd)
    {
        SCOPED_TRACE(KvProxyTypeFind(P::Type)->m_name);
        P p = Make<P>();
        Check<P>(ModeRows(p, getCmd, setCmd));
    }

    std::map<uint32_t, KvSim::SimScriptedBlock*> m_blocks;
};

inline std::vector<Golden> operator+(std::vector<Golden> a, const std::vector<Golden>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
