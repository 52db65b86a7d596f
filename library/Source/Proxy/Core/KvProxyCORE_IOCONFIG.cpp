/*
 * Reads and writes IO configuration as arrays of fixed-size items in which groups and values are
 * names. Records become queries or items on the way out, and answers become records on the way in.
 * GetIoConfig uses the caller's vector both as the list of questions and as the place for the
 * answers, matched by position. SetIoConfig converts the whole list before Send, so one record
 * that cannot be converted stops the batch before the driver sees it.
 */
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"

#include <cstring>
#include <memory>
#include <new>

#include "Caps/IoConfigTable.h"
#include "Proxy/Core/IoConfigConvert.h"

namespace Kvapi {

namespace {

constexpr uint32_t kGetItemsAt = uint32_t(KvWire::FbIoConfigQueriesAt);
constexpr uint32_t kReplyItemsAt = uint32_t(KvWire::FbIoConfigRepliesAt);
constexpr uint32_t kSetItemsAt = uint32_t(KvWire::FbIoConfigItemsAt);
constexpr uint32_t kIoConfigCountAt = uint32_t(KvWire::FbIoConfigCountAt);

// The driver's names must end inside their fields.
bool Terminated(const char (&field)[IoConfigNameSize])
{
    // Limited to the field size, the search cannot run on into the next field as strlen could.
    return std::memchr(field, '\0', IoConfigNameSize) != nullptr;
}

} // namespace

KVAPI_RESULT KvProxyCORE_IOCONFIG::GetIoConfig(std::vector<IoConfigRecord>* records)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (records == nullptr)
        return KVAPI_E_INVALID_ARG;
    const uint64_t n = records->size();
    // Queries and replies differ in item type and starting offset, so each total is tested. The
    // sums are 64-bit, which makes the later casts to 32 bits lossless.
    if (kGetItemsAt + sizeof(IoConfigQuery) * n > 0xFFFFFFFFu ||
        kReplyItemsAt + sizeof(IoConfigReply) * n > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_ARG;

    KvFbRequest request = Request(Cmd::GetIoConfig, uint32_t(kGetItemsAt + sizeof(IoConfigQuery) * n));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(kIoConfigCountAt, uint32_t(n));
    std::vector<IoConfigQuery> queries(n);
    const IoConfigNameMap& map = GetIoConfigNameMap();
    for (uint64_t i = 0; i < n; ++i) {
        IoConfigQuery& q = queries[i];
        std::memset(&q, 0, sizeof q);
        // Records count ports one higher than the wire does: port 1 is sent as 0, and port 0 as
        // -1.
        q.m_PortIndex = (*records)[i].m_Port - 1;
        if (auto r = IoConfigValueToName(map, (*records)[i].m_Group, q.m_Group, IoConfigNameSize);
            r != KVAPI_OK)
            return r;
        request.PutBytes(uint32_t(kGetItemsAt + sizeof q * i), &q, sizeof q);
    }

    const uint32_t replySize = uint32_t(kReplyItemsAt + sizeof(IoConfigReply) * n);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;

    for (uint64_t i = 0; i < n; ++i) {
        IoConfigReply a;
        // Copying into a local avoids reading the struct through a byte pointer whose offset may
        // not suit its alignment.
        std::memcpy(&a, reply.get() + kReplyItemsAt + sizeof a * i, sizeof a);
        if (!Terminated(a.m_Value) || !Terminated(a.m_SubValue))
            return KVAPI_E_DEV_DRIVER;
        const int64_t extra[2] = {a.m_ParXtra0, a.m_ParXtra1};
        // Port and group come from the question at the same index, not from the answer. Records
        // are filled one at a time, so a failure at index 2 leaves records 0 and 1 already
        // updated.
        if (auto r = IoConfigFromItem(queries[i].m_PortIndex, queries[i].m_Group, a.m_Value,
                                      a.m_SubValue, extra, &(*records)[i]);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_IOCONFIG::SetIoConfig(const std::vector<IoConfigRecord>& records)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const uint64_t n = records.size();
    if (kSetItemsAt + sizeof(IoConfigItem) * n > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::SetIoConfig, uint32_t(kSetItemsAt + sizeof(IoConfigItem) * n));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(kIoConfigCountAt, uint32_t(n));
    for (uint64_t i = 0; i < n; ++i) {
        IoConfigItem item;
        if (auto r = IoConfigToItem(records[i], &item); r != KVAPI_OK)
            return r;
        // IoConfigToItem gets just the record, so the flag that compares the item's port with this
        // proxy's own is set here.
        item.m_OwnPort = item.m_PortIndex == GetPortIndex() ? 1 : 0;
        request.PutBytes(uint32_t(kSetItemsAt + sizeof item * i), &item, sizeof item);
    }
    return Send(IoctlCode, request);
}

} // namespace Kvapi
