// The classic card driver's answers are outside input: the simulated card answers each
// request, then the fuzzer's bytes overwrite the reply. The HAL must refuse what does not
// fit and never hand back more than the caller's room or the reply's own bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Device/Kva/KvaHal.h"
#include "IoConfigRecord.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"
#include "sim/SimHost.h"
#include "support/FuzzReplies.h"
#include "sim/SimKvaCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// One card serves the whole run: the constructor gives it properties, a table and port settings to
// report, then attaches the HAL while replies are still honest. Each input then picks one HAL
// request, has its reply overwritten, and aborts if a call that succeeds returns a value outside
// its bounds. An error return is an accepted outcome.
struct KvaFuzzCard
{
    KvaFuzzCard()
    {
        host.SetRecording(false);
        card.SetProperty("REGISTERS_RX", 0, 0x200);
        card.SetStringProperty("SERIAL", -1, "S-42");
        card.SetTableProperty("T", -1, {{1, 2, 3, 4}, {5, 6, 7, 8}});
        card.SetIoConfig(0, "IODIR", "INPUT", "INPUT");
        card.SetIoConfig(1, "IODIR", "OUTPUT", "OUTPUT");
        card.SetTableProperty("SUBDVC_PORT_MAP", 0, {{1, 0, 1, 0}, {2, 0, 2, 0}});
        // Without an attached HAL nothing below reaches a decoder.
        if (hal.AttachDevice(0, 0, 0) != KVAPI_OK)
            std::abort();
    }
    // Declaration order matters: the card is added to the host, so the host must be built first,
    // and the HAL is destroyed before both.
    SimHost host;
    SimKvaCard& card = SimKvaCard::AddTo(host, 0);
    KvaHal hal;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KvaFuzzCard c;
    if (size < 2)
        return 0;
    // The first byte picks the request and the second its argument; the rest is the reply, which
    // is empty for a two-byte input.
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    const std::vector<uint8_t> reply(data + 2, data + size);
    kvtest::AnswerEveryRequestWith(c.host, reply);

    if (op % 10 == 8) {
        kvtest::DecodeEventReply(c.hal, reply);
        // The card outlives this input, so the overwritten replies are removed on this early exit
        // as well as at the end.
        c.host.ClearFaults();
        return 0;
    }

    switch (op % 10) {
    case 0: {
        // The newest layout the driver knows decides which of the four records is read.
        static const int kLayouts[4] = {64, 65, 48, 40};
        c.card.Config().m_infoLayout = kLayouts[arg % 4];
        KvaDeviceInfo info;
        c.hal.GetDeviceInfo(&info);
        break;
    }
    case 1: {
        KvHalPropKey key;
        key.m_Port = arg % 2 == 0 ? 0 : -1;
        int64_t value = 0;
        c.hal.GetPropertyValue("REGISTERS_RX", key, 8, &value);
        break;
    }
    case 2: {
        KvHalPropKey key;
        char text[64];
        // Room is 1 to 64 bytes, so arg 200 gives 1 + 200 % 64 = 9. On success the length must be
        // at most 8, leaving space for the terminator; strlen runs only once the length has
        // passed.
        const int room = 1 + arg % int(sizeof text);
        int length = room;
        if (c.hal.GetPropertyStr("SERIAL", key, text, &length) == KVAPI_OK &&
            (length < 0 || length >= room || std::strlen(text) != size_t(length)))
            std::abort();
        break;
    }
    case 3: {
        KvHalPropKey key;
        // A multiple of 16 gives capacity 0, where no entry at all may be reported.
        const int capacity = arg % 16;
        std::vector<KvTableEntry> entries(static_cast<size_t>(capacity));
        int count = 0;
        if (c.hal.GetTableProperty(key, "T", capacity, entries.data(), &count) == KVAPI_OK &&
            (count < 0 || count > capacity))
            std::abort();
        break;
    }
    case 4: {
        std::vector<SubDvcPortMapEntry> map;
        if (c.hal.GetSubDvcPortMap(&map) == KVAPI_OK && map.size() > 1024)
            std::abort();
        break;
    }
    case 5: {
        std::vector<uint8_t> log(4096 + arg);
        // Starting at -1 makes a success that never sets the length abort. The limit stays 4096
        // even when the buffer is larger, up to 4351 bytes.
        int length = -1;
        if (c.hal.ReadDeviceLog(0, log.data(), int(log.size()), &length) == KVAPI_OK &&
            (length < 0 || length > 4096))
            std::abort();
        break;
    }
    case 6: {
        // Zero lies outside the accepted 1 to 3, so a success must have written the state.
        int state = 0, vidStd = 0;
        if (c.hal.GetGenlockStatus(&state, &vidStd) == KVAPI_OK && (state < 1 || state > 3))
            std::abort();
        break;
    }
    case 9: {
        std::vector<IoConfigRecord> records(1 + arg % 2);
        for (size_t i = 0; i < records.size(); ++i)
            records[i] = IoConfigRecord{int32_t(i + 1), IOCONFIG_IODIR, -1, -1, -1, -1};
        c.hal.GetIoConfig(records.data(), int(records.size()));
        break;
    }
    // Only remainder 7 lands here, since 8 returned before the switch.
    default: {
        std::vector<KvaPortTableEntry> table;
        if (c.hal.GetPortTable(arg % 2, &table) == KVAPI_OK && table.size() > 32)
            std::abort();
        KvaPortTiming timing;
        c.hal.GetPortTiming(&timing);
        break;
    }
    }
    c.host.ClearFaults();
    return 0;
}
