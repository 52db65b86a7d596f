/*
 * Reads the port configuration table into a vector and sets a value for one of two selectors. The
 * table reply is a count followed by fixed-size entries, in a buffer sized for a full table. Each
 * entry's code is translated before it is stored.
 */
#include "Proxy/Sdi/KvProxySDIXCFG.h"

#include <memory>
#include <new>

namespace Kvapi {

namespace {
constexpr uint32_t kSdixcfgEntrySize = 12;
// 4 + 10 * 12 = 124 bytes: the count, then a full table.
constexpr uint32_t kReplySize = 4 + KvProxySDIXCFG::MaxEntries * kSdixcfgEntrySize;
constexpr int32_t kCodeMap[] = {3, 0, 1, 2};
} // namespace

KVAPI_RESULT KvProxySDIXCFG::GetConfigTable(std::vector<KvSdiXCfgEntry>* entries)
{
    if (entries == nullptr)
        return KVAPI_E_INVALID_ARG;
    entries->clear();
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(Cmd::GetConfigTable, KvFbRequest::HeaderSize + 4);
    request.Put<uint32_t>(16, MaxEntries);
    if (auto r = Send(IoctlCode, request, reply.get(), kReplySize); r != KVAPI_OK)
        return r;
    const uint32_t count = KvFbGet<uint32_t>(reply.get(), 0);
    // Keeps the loop inside the buffer: an eleventh entry would start at byte 124, just past its
    // end.
    if (count > MaxEntries)
        return KVAPI_E_OUTBUF_TOO_SMALL;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* slot = reply.get() + 4 + i * kSdixcfgEntrySize;
        const uint32_t code = KvFbGet<uint32_t>(slot, 4);
        // Must come before the lookup, as code 4 would index past the four-element map.
        if (code >= std::size(kCodeMap))
            return KVAPI_E_DEV_DRIVER;
        entries->push_back({KvFbGet<int32_t>(slot, 0), kCodeMap[code], KvFbGet<int32_t>(slot, 8)});
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDIXCFG::SetConfig(int selector, int32_t value)
{
    if (selector != 0 && selector != 1)
        return KVAPI_E_INVALID_ARG;
    return SetWords(IoctlCode, Cmd::SetConfig, {uint32_t(selector), uint32_t(value)});
}

} // namespace Kvapi
