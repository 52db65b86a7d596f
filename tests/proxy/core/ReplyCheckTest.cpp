/*
 * Feeds corrupted driver replies to the property, IO configuration, VPD and time proxies and
 * checks which error each one returns. The simulated card first gets an item for the property, IO
 * and VPD queries. Each table row then pairs a function that damages the reply with the call that
 * has to notice it. The fault is installed just before the call and cleared after it, so rows do
 * not affect each other through the host, though they do share the output variables.
 */
#include <functional>

#include "Caps/IoConfigTable.h"
#include "support/CoreFixture.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Common/SecNsTime.h"

using namespace Kvapi;
using namespace KvSim;

using ReplyCheckTest = CoreFixture;

// A driver that answers with lengths, counts or texts that do not fit its reply is
// refused, whatever the reply room held.
TEST_F(ReplyCheckTest, ImpossibleRepliesAreRefused)
{
    m_card.SetStringProperty("NAME", -1, "card");
    m_card.SetTableProperty("MAP", -1, {{1, 2, 3, 4}});
    m_card.SetIoConfig(0, "IODIR", SimIoConfigEntry{"INPUT", "INPUT", 0, 0, 0});
    m_card.SetVpdItem("SN", SimVpdItem{1, {1, 2, 3}, 0});
    // Overwrites the reply from a given offset to its end, so no terminator is left there. Bytes
    // before the offset stay as the driver wrote them: fill('A', 4) keeps the first word.
    auto fill = [](uint8_t byte, size_t from) {
        return [=](uint8_t* reply, size_t size) {
            for (size_t i = from; i < size; ++i)
                reply[i] = byte;
        };
    };
    // Replaces one 32-bit word in host byte order. On a little-endian host 0x00585858 at offset 8
    // becomes three equal characters and a zero, so that name is terminated and fails only at the
    // table lookup.
    auto word = [](size_t at, uint32_t value) {
        return [=](uint8_t* reply, size_t size) {
            // A reply too short for the whole word is left alone, which keeps the write inside the
            // buffer.
            if (at + 4 <= size)
                std::memcpy(reply + at, &value, 4);
        };
    };

    std::string text;
    std::vector<KvTableEntry> entries;
    int count = 0;
    std::vector<IoConfigRecord> records = {IoConfigRecord{1, IOCONFIG_IODIR, -1, -1, -1, -1}};
    int size = 0;
    SecNsTime time;
    const struct
    {
        const char* name;
        uint32_t code;
        std::function<void(uint8_t*, size_t)> lie;
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
    } cases[] = {
        {"text without terminator", KvProxyCORE_PROPS::IoctlCode, fill('A', 4),
         [&] { return m_core.GetProps()->GetStringProperty("NAME", -1, &text); }, KVAPI_E_DEV_DRIVER},
        {"table count beyond any size", KvProxyCORE_PROPS::IoctlCode, word(0, 0x80000000u),
         [&] { return m_core.GetProps()->GetTableProperty("MAP", -1, {}, 2, &entries, &count); },
         KVAPI_E_DEV_DRIVER},
        {"table count beyond the capacity", KvProxyCORE_PROPS::IoctlCode, word(0, 3),
         [&] { return m_core.GetProps()->GetTableProperty("MAP", -1, {}, 2, &entries, &count); },
         KVAPI_E_BUF_TOO_SMALL},
        {"IO value name without terminator", KvProxyCORE_IOCONFIG::IoctlCode, fill('B', 8),
         [&] { return m_core.GetIoConfig()->GetIoConfig(&records); }, KVAPI_E_DEV_DRIVER},
        {"IO value name not in the table", KvProxyCORE_IOCONFIG::IoctlCode, word(8, 0x00585858),
         [&] { return m_core.GetIoConfig()->GetIoConfig(&records); }, KVAPI_E_INVALID_ARG},
        {"VPD item longer than any item", KvProxyCORE_VPD::IoctlCode, word(0, 0x10000),
         [&] {
             // The variable is shared by the VPD rows, so each sets it again before its call.
             size = 0;
             return m_core.GetVpd()->ReadItem(1, "SN", nullptr, &size, -1);
         },
         KVAPI_E_DEV_DRIVER},
        {"VPD item longer than the buffer", KvProxyCORE_VPD::IoctlCode, word(0, 9),
         [&] {
             uint8_t buffer[4];
             size = 4;
             return m_core.GetVpd()->ReadItem(1, "SN", buffer, &size, -1);
         },
         KVAPI_E_EEPROM_READ},
        {"VPD raw length differs", KvProxyCORE_VPD::IoctlCode, word(0, 2),
         [&] {
             // The raw read asks for 4 bytes and the reply claims 2. Even a shorter length is
             // refused, not passed on as a partial read.
             uint8_t buffer[4];
             size = 4;
             return m_core.GetVpd()->ReadRaw(0, buffer, 0, &size, -1);
         },
         KVAPI_E_EEPROM_READ},
        {"nanoseconds of a second or more", KvProxyCORE_TOD::IoctlCode, word(4, 1000000000),
         [&] { return m_core.GetTod()->GetTime(&time); }, KVAPI_E_DEV_DRIVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.AddFault(SimFault{.m_code = c.code, .m_mutateReply = c.lie});
        EXPECT_EQ(c.call(), c.want);
        m_host.ClearFaults();
    }
    // Looks at the raw read alone, the last row that sets the variable. Had the claimed length
    // been stored, it would be 2 here.
    EXPECT_EQ(size, 4) << "unchanged by a refused reply";
}
