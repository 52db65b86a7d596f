/*
 * Checks the network proxy call by call against fixed request and reply bytes. MakeNw puts a
 * scripted block on the simulated card and then makes the proxy. A table row pairs one call with
 * its result code, the request expected on the wire and, where one is answered, the size and
 * content of the reply. Link and MAC requests are expected under the interface code, pipe and
 * module requests under the pipe code, so two tables with different type arguments drive one proxy
 * object.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "support/CommandGolden.h"
#include "Proxy/Network/KvProxyNw.h"

using namespace Kvapi;

namespace {

constexpr int32_t kPipeId = 5;

// The network block answers its interface code and its pipe code; a released pipe is
// addressed by its own id.
class ScriptedNwBlock : public KvSim::SimScriptedBlock
{
public:
    using SimScriptedBlock::SimScriptedBlock;
    bool Serves(uint32_t code) const override
    {
        return code == KvProxyNw::IoctlCode || code == KvProxyNw::PipeCode;
    }
    bool OwnsId(uint32_t id) const override { return id == uint32_t(kPipeId); }
};

// The same block seen through its pipe and module code.
struct NwPipeRequests : KvProxyNw
{
    // Hides the inherited constant, so Check<Q> and Req<Q> expect the pipe code while the calls
    // still run on the plain KvProxyNw object.
    static constexpr uint32_t IoctlCode = KvProxyNw::PipeCode;
};

class NwCommandsTest : public CommandGoldenTest
{
protected:
    KvProxyNw MakeNw()
    {
        const uint32_t id = FbId<KvProxyNw>();
        // The card owns the block; m_blocks keeps a plain pointer to it under the proxy's id,
        // entered before the proxy is made.
        m_blocks[id] = static_cast<KvSim::SimScriptedBlock*>(
            &m_card.AddBlock(std::make_unique<ScriptedNwBlock>(KvProxyNw::IoctlCode, id, kPort)));
        return Make<KvProxyNw>();
    }
};

} // namespace

TEST_F(NwCommandsTest, InterfacePipeAndModuleRequests)
{
    KvProxyNw p = MakeNw();
    using P = KvProxyNw;
    using Q = NwPipeRequests;
    uint8_t mac[6] = {};
    bool flag = true;
    int state = -1;
    // flag goes back to true before each call, so reading false proves that GetLinkStatus wrote
    // it. want is copied because it is a parameter that is gone once link returns.
    auto link = [&](int want) {
        return [&, want] {
            flag = true;
            const auto r = p.GetLinkStatus(&flag, &state);
            EXPECT_FALSE(flag);
            EXPECT_EQ(state, want);
            return r;
        };
    };

    Check<P>({
        {"MAC address in reply order",
         [&] {
             const auto r = p.GetMacAddress(mac);
             EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), (std::vector<uint8_t>{0x00, 0x14, 0xF4, 0x5A, 0x01, 0x02}));
             return r;
         },
         KVAPI_OK, Req<P>(4), 6, WireBytes({0x00, 0x14, 0xF4, 0x5A, 0x01, 0x02})},
        {"link state 7", link(7), KVAPI_OK, Req<P>(11), 4, Wire().I32(7)},
        {"link state 0", link(0), KVAPI_OK, Req<P>(11), 4, Wire().I32(0)},
        {"link state 8", link(8), KVAPI_OK, Req<P>(11), 4, Wire().I32(8)},
        {"link state 9 is unknown", link(6), KVAPI_OK, Req<P>(11), 4, Wire().I32(9)},
        {"link state -1 is unknown", link(6), KVAPI_OK, Req<P>(11), 4, Wire().I32(-1)},
        {"no MAC output", [&] { return p.GetMacAddress(nullptr); }, KVAPI_E_INVALID_ARG, Wire()},
    });

    int pipeId = 0;
    std::vector<uint8_t> data(128, 0xEE);
    std::vector<uint8_t> module(128);
    // 7 is odd, so the 128 bytes all differ (37 * 7 = 259 is stored as 3) and a shifted or
    // shortened copy cannot match.
    for (size_t i = 0; i < module.size(); ++i)
        module[i] = uint8_t(i * 7);
    Check<Q>({
        {"create a pipe",
         [&] {
             const auto r = p.CreatePipe(3, -1, &pipeId);
             EXPECT_EQ(pipeId, 0x41);
             return r;
         },
         KVAPI_OK, Req<Q>(2).I32(3).I32(-1), 4, Wire().I32(0x41)},
        {"release: the pipe id in place of the block's", [&] { return p.ReleasePipe(kPipeId); }, KVAPI_OK,
         Wire().Fb(kPipeId, kPort, 3)},
        {"module EEPROM, all 128 bytes",
         [&] {
             const auto r = p.ReadSfpEeprom(0, 128, data.data());
             EXPECT_EQ(data, module);
             return r;
         },
         KVAPI_OK, Req<Q>(5).I32(0).I32(128), 4 + 128, Wire().U32(128).Append(Wire{module})},
        {"module EEPROM answered with 96 of 128 bytes",
         [&] {
             data.assign(128, 0xEE);
             const auto r = p.ReadSfpEeprom(0, 128, data.data());
             // The count word says 96 where 128 were asked, so nothing may be copied, although 128
             // data bytes follow it. The refill above removes the previous row's data.
             EXPECT_EQ(data, std::vector<uint8_t>(128, 0xEE));
             return r;
         },
         KVAPI_E_EEPROM_READ, Req<Q>(5).I32(0).I32(128), 4 + 128, Wire().U32(96).Append(Wire{module})},
        {"module EEPROM of a negative length", [&] { return p.ReadSfpEeprom(0, -1, data.data()); },
         KVAPI_E_INVALID_ARG, Wire()},
        {"module EEPROM without room", [&] { return p.ReadSfpEeprom(0, 4, nullptr); }, KVAPI_E_INVALID_BUF, Wire()},
        {"no pipe id output", [&] { return p.CreatePipe(3, 3, nullptr); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}
