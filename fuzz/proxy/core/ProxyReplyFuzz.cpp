// Driver replies are outside input: the simulated card answers each CORE request with
// the fuzzer's bytes in place of its own reply, and the proxies must refuse what does
// not fit without reading or writing past any buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Caps/IoConfigTable.h"
#include "Proxy/Core/KvPcieDeviceInfo.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_DEBUG.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Common/SecNsTime.h"
#include "sim/SimHost.h"
#include "support/FuzzReplies.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// A single card with known properties, I/O settings and one VPD item is set up and opened once,
// while it still gives its own answers. Each input then installs its bytes from the third on as
// the answer to requests, the first byte picks one proxy call and the second sets a size or count.
// Return values are ignored, so a finding shows up as a crash or a sanitizer report. The installed
// answer is cleared at the end because the card is shared by later inputs.
struct Card
{
    Card()
    {
        host.SetRecording(false);
        card.SetStringProperty("NAME", -1, "card");
        card.SetTableProperty("MAP", -1, std::vector<std::array<int32_t, 4>>(8, {1, 2, 3, 4}));
        card.SetIoConfig(0, "IODIR", SimIoConfigEntry{"INPUT", "INPUT", 0, 0, 0});
        card.SetIoConfig(1, "IODIR", SimIoConfigEntry{"OUTPUT", "LOOPS2TS", 1, 2, 0});
        card.SetVpdItem("SN", SimVpdItem{1, std::vector<uint8_t>(40, 7), 0});
        core.Open(0, true);
    }
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Card c;
    if (size < 2)
        return 0;
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    const std::vector<uint8_t> reply(data + 2, data + size);
    kvtest::AnswerEveryRequestWith(c.host, reply);

    switch (op % 9) {
    case 0: {
        std::string text;
        c.core.GetProps()->GetStringProperty("NAME", -1, &text);
        break;
    }
    case 1: {
        std::vector<KvTableEntry> entries;
        int count = 0;
        // arg % 16 gives 0 to 15, on both sides of the 8 rows the table was set up with.
        c.core.GetProps()->GetTableProperty("MAP", -1, {}, arg % 16, &entries, &count);
        break;
    }
    case 2: {
        // One or two records for ports 1 and 2, so a reply sized for one record also meets a
        // request for two.
        std::vector<IoConfigRecord> records(1 + arg % 2);
        for (size_t i = 0; i < records.size(); ++i)
            records[i] = IoConfigRecord{int32_t(i + 1), IOCONFIG_IODIR, -1, -1, -1, -1};
        c.core.GetIoConfig()->GetIoConfig(&records);
        break;
    }
    case 3: {
        // The buffer has exactly the length announced to the proxy, so one byte too many leaves
        // the heap block. With arg 0 it is empty and its data pointer may be null.
        std::vector<uint8_t> buffer(arg);
        int length = arg;
        c.core.GetVpd()->ReadItem(1, "SN", buffer.data(), &length, -1);
        break;
    }
    case 4: {
        std::vector<uint8_t> buffer(arg);
        int length = arg;
        c.core.GetVpd()->ReadRaw(0, buffer.data(), 0, &length, -1);
        break;
    }
    case 5: {
        KvPcieDeviceInfo info;
        c.core.GetDeviceInfo(&info);
        break;
    }
    case 6: {
        SecNsTime time;
        uint64_t ticks = 0;
        // Both readers decode the same bytes, each in its own layout.
        c.core.GetTod()->GetTime(&time);
        c.core.GetTod()->GetTimeTicks(&ticks);
        break;
    }
    case 7: {
        std::vector<KvRegisterValue> values;
        // Zero to seven registers are asked for, all at the same address, so the reply can hold
        // fewer or more values than requested.
        c.core.GetDebug()->ReadRegisters(std::vector<uint32_t>(arg % 8, 0x100), &values);
        break;
    }
    default: {
        // A null buffer with length 0: whatever length the reply claims, nothing may be copied.
        int length = 0;
        c.core.GetVpd()->ReadItem(1, "SN", nullptr, &length, -1);
        break;
    }
    }
    c.host.ClearFaults();
    return 0;
}
