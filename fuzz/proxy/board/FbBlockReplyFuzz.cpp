// Replies of function blocks outside the core: events, the serial masters (I2C, SPI), the
// temperature sensors and fan manager, and the pluggable module's EEPROM behind a network
// port. A block on the simulated card answers every command OK with the fuzzer's bytes as
// its payload; the proxies must refuse what does not fit and copy no more than asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Proxy/Board/KvProxyI2CM.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Proxy/Board/KvProxySENSTEMP.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "Proxy/Board/KvProxyTEMPFANMGR.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"
#include "sim/SimFunctionBlock.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// A single simulated card with five function blocks is built on the first run and kept for the
// process. Each input publishes its bytes from the third on through a shared pointer, the first
// byte picks a proxy, and the block's command handler copies those bytes into the reply the proxy
// decodes. The second byte serves as receive size, as index or as choice between two calls. A
// broken rule ends in abort, and the pointer is cleared before returning.
constexpr int32_t kFbFuzzPort = 2;
// Points at a vector local to the entry function, so it is valid only while one input runs. It is
// null while the card is being built and opened, and the blocks then put no payload bytes into
// their replies.
const std::vector<uint8_t>* g_fbFuzzReply = nullptr;

class FbFuzzBlock : public SimFunctionBlock
{
public:
    FbFuzzBlock(uint32_t code, uint32_t extraCode, uint32_t fbId)
        : SimFunctionBlock(code, fbId, kFbFuzzPort), m_extraCode(extraCode)
    {
    }
    // A block can answer two request codes: the network block also takes its pipe code, while the
    // others are given 0 as the extra one.
    bool Serves(uint32_t code) const override { return code == Code() || code == m_extraCode; }
    int32_t Command(SimFbCall& call) override
    {
        // The reply is cleared first, so input shorter than the requested size leaves the rest as
        // cleared. The copy is capped by the request: 10 input bytes for a 4-byte reply put 4.
        call.ClearReply(call.m_replySize);
        if (g_fbFuzzReply != nullptr)
            call.PutBytes(0, g_fbFuzzReply->data(),
                          uint32_t(std::min<size_t>(g_fbFuzzReply->size(), call.m_replySize)));
        return KvWire::DRV_OK;
    }

private:
    uint32_t m_extraCode;
};

template <class P>
uint32_t FbFuzzId()
{
    // Add and Make both derive the id here, so a proxy finds its own block. A Type of 5 would give
    // 0x1005.
    return 0x1000 + uint32_t(P::Type);
}

// Members are built in declaration order, so the host exists before the card is added to it, and
// core is destroyed before both. The constructor body then adds the blocks ahead of opening core.
struct FbFuzzCard
{
    FbFuzzCard()
    {
        host.SetRecording(false);
        Add<KvProxyI2CM>(0);
        Add<KvProxySPIM>(0);
        Add<KvProxySENSTEMP>(0);
        Add<KvProxyTEMPFANMGR>(0);
        Add<KvProxyNw>(KvProxyNw::PipeCode);
        // The proxies made later take their driver from core, so a failed open stops the run
        // instead of letting inputs test nothing.
        if (core.Open(0, true) != KVAPI_OK)
            std::abort();
    }
    template <class P>
    void Add(uint32_t extraCode)
    {
        card.AddBlock(std::make_unique<FbFuzzBlock>(P::IoctlCode, extraCode, FbFuzzId<P>()));
    }
    template <class P>
    P Make()
    {
        return P(core.GetDriver(), "", kFbFuzzPort, FbFuzzId<P>());
    }
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FbFuzzCard c;
    if (size < 2)
        return 0;
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    // An exact-size copy, empty when the input has just two bytes.
    const std::vector<uint8_t> reply(data + 2, data + size);
    g_fbFuzzReply = &reply;
    uint8_t buffer[256];
    const int room = arg;  // at most 255: the guard byte after it must stay untouched
    buffer[room] = 0xA5;
    int n = -1;

    // Remainders 5 and 6 both reach the network case.
    switch (op % 7) {
    case 0: {
        // Events need no card: the bytes go straight into a request's output buffer, as if the
        // request had completed with them. The copy is skipped for an empty reply, whose data
        // pointer may be null.
        std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
        request->ResizeOutput(uint32_t(reply.size()));
        if (!reply.empty())
            std::memcpy(request->GetOutputBuffer(nullptr), reply.data(), reply.size());
        int type = 0, value = 0, value2 = 0;
        KvProxyCORE_EVENT::DecodeEvent(request.get(), &type, &value, &value2);
        break;
    }
    case 1: {
        KvProxyI2CM p = c.Make<KvProxyI2CM>();
        const uint8_t out[2] = {0x10, 0x20};
        // The low bit of arg picks the call and is also part of room, so Read gets odd sizes and
        // WriteRead even ones, 0 included.
        const KVAPI_RESULT r = arg & 1 ? p.Read(0x50, room, buffer, &n)
                                       : p.WriteRead(0x50, 2, out, room, buffer, &n);
        // n starts at -1, so a success that never sets the count is caught as well as one that
        // reports more than room.
        if (r == KVAPI_OK && (n < 0 || n > room))
            std::abort();
        break;
    }
    case 2: {
        KvProxySPIM p = c.Make<KvProxySPIM>();
        KvSpimProperties properties;
        p.GetProperties(&properties);
        const uint8_t out[2] = {0x03, 0x00};
        const KVAPI_RESULT r = arg & 1 ? p.Read(buffer, room, &n)
                                       : p.WriteRead(out, 2, buffer, room, &n);
        if (r == KVAPI_OK && (n < 0 || n > room))
            std::abort();
        break;
    }
    case 3: {
        KvProxySENSTEMP p = c.Make<KvProxySENSTEMP>();
        KvSensorProperties properties;
        // A decoded name cannot hold more characters than the reply had bytes.
        if (p.GetProperties(&properties) == KVAPI_OK && properties.m_name.size() > reply.size())
            std::abort();
        int32_t temperature = 0;
        p.GetTemperature(&temperature);
        break;
    }
    case 4: {
        KvProxyTEMPFANMGR p = c.Make<KvProxyTEMPFANMGR>();
        // The calls below all receive the same reply bytes, so one input is decoded in several
        // layouts; their results are not checked.
        int32_t count = 0, temperature = 0;
        p.GetFanCount(&count);
        p.GetTempSensorCount(&count);
        KvFanState state;
        p.GetFanState(arg % 4, &state);
        KvSensorProperties properties;
        p.GetTempSensorProperties(arg % 4, &properties);
        p.GetTemperature(arg % 4, &temperature);
        break;
    }
    default: {
        KvProxyNw p = c.Make<KvProxyNw>();
        p.ReadSfpEeprom(arg % 2, room, buffer);
        uint8_t mac[6];
        p.GetMacAddress(mac);
        bool flag = false;
        int state = 0;
        // On success the state must lie in 0 to 8, whatever the reply held.
        if (p.GetLinkStatus(&flag, &state) == KVAPI_OK && (state < 0 || state > 8))
            std::abort();
        break;
    }
    }
    // Checked after the switch, so it covers each case that was given the buffer. With room 0 the
    // guard is the first byte, and a single byte written is noticed.
    if (buffer[room] != 0xA5)
        std::abort();
    // The reply vector dies on return, so the pointer must not outlive it.
    g_fbFuzzReply = nullptr;
    return 0;
}
