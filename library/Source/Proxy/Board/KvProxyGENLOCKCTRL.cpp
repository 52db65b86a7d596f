/*
 * Talks to the genlock controller: lists its entries, reads its status and exchanges two parameter
 * sets. GetAllEntries drives GetEntries, which reports the driver's count even when the offered
 * room is too small, so that a second call can offer enough. Replies are unpacked by byte offset,
 * and counts and nanoseconds are range-checked before use.
 */
#include "Proxy/Board/KvProxyGENLOCKCTRL.h"

#include "VidStd/VidStdDriverCodes.h"

namespace Kvapi {

namespace {

// An entry reply is a 16-byte head, whose first word is the count, followed by 24 bytes per entry.
constexpr uint32_t kEntriesHead = 16;
constexpr uint32_t kEntrySize = 24;
// The most entries a reply length can describe.
constexpr uint32_t kMaxEntries = (0xFFFFFFFFu - kEntriesHead) / kEntrySize;
// One below a full second, the largest fraction a seconds-and-nanoseconds pair may carry.
constexpr uint32_t kGenlockMaxNanoseconds = 999999999;

} // namespace

KVAPI_RESULT KvProxyGENLOCKCTRL::GetEntries(std::vector<GenlockEntry>* entries, int* count)
{
    if (entries == nullptr || count == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Clearing first means that a later error leaves the list empty, except for a bad flag word,
    // which is reported with the entries in place.
    entries->clear();
    const int capacity = *count;
    // The limit is 178956969 entries; beyond it the 32-bit size computed below would wrap and the
    // buffer would be too short.
    if (capacity < 0 || uint32_t(capacity) > kMaxEntries)
        return KVAPI_E_INVALID_ARG;
    const uint32_t replySize = kEntriesHead + kEntrySize * uint32_t(capacity);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(Cmd::GetEntries, 20);
    request.Put<int32_t>(16, capacity);
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    const uint32_t c = KvFbGet<uint32_t>(reply.get(), 0);
    // This check also keeps the count within int for the conversion below.
    if (c > kMaxEntries)
        return KVAPI_E_DEV_DRIVER;  // no reply could hold them: not a count
    *count = int(c);
    // Comes after *count is stored, so the caller learns how much room to offer next time.
    if (c > uint32_t(capacity))
        return KVAPI_E_OUTBUF_TOO_SMALL;
    KVAPI_RESULT result = KVAPI_OK;
    entries->reserve(c);
    for (uint32_t i = 0; i < c; ++i) {
        const uint8_t* at = reply.get() + kEntriesHead + kEntrySize * i;
        // Reads the k-th 32-bit word of the current entry.
        auto word = [at](uint32_t k) { return KvFbGet<uint32_t>(at, 4 * k); };
        GenlockEntry entry;
        entry.m_id = int32_t(word(0));
        // The driver's word is 0 for a set flag.
        if (word(1) > 1)
            result = KVAPI_E_DEV_DRIVER;
        // A bad flag word such as 2 gives flag 0, and the loop goes on so the caller still gets
        // the remaining entries.
        entry.m_flag = word(1) == 0 ? 1 : 0;
        // Word 4 is the low half and word 5 the high half: 1 and 2 give 0x200000001.
        entry.m_value = int64_t(uint64_t(word(4)) | (uint64_t(word(5)) << 32));
        // Words 3 and 2 go to m_a and m_b in that order, the reverse of their place in the reply.
        entry.m_a = int32_t(word(3));
        entry.m_b = int32_t(word(2));
        entries->push_back(entry);
    }
    return result;
}

KVAPI_RESULT KvProxyGENLOCKCTRL::GetAllEntries(std::vector<GenlockEntry>* entries)
{
    int count = FirstCapacity;
    KVAPI_RESULT r = GetEntries(entries, &count);
    // With 7 entries the first call fails with count 7 and the second offers 7. There is one retry
    // only: if the list grows in between, the caller gets the too-small error and an empty list.
    if (r == KVAPI_E_OUTBUF_TOO_SMALL)
        r = GetEntries(entries, &count);
    return r;
}

KVAPI_RESULT KvProxyGENLOCKCTRL::GetParams5(int a, int32_t* b, uint64_t* v)
{
    if (b == nullptr || v == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetParams5, 20);
    request.Put<int32_t>(16, a);
    uint8_t reply[16];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *v = KvFbGet<uint64_t>(reply, 0);
    *b = KvFbGet<int32_t>(reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyGENLOCKCTRL::SetParams6(int a, int b)
{
    return SetWords(IoctlCode, Cmd::SetParams6, {uint32_t(a), uint32_t(b)});
}

KVAPI_RESULT KvProxyGENLOCKCTRL::GetStatus(GenlockStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[40];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Checked before anything is decoded, so a bad time leaves *status unchanged.
    const uint32_t ns = KvFbGet<uint32_t>(reply, 32);
    if (ns > kGenlockMaxNanoseconds)
        return KVAPI_E_DEV_DRIVER;
    GenlockStatus s;
    // Driver codes 1, 2, 3 and 4 become states 4, 2, 3 and 3; any other code, 0 included, becomes
    // 1.
    switch (KvFbGet<int32_t>(reply, 0)) {
    case 1:
        s.m_state = 4;
        break;
    case 2:
        s.m_state = 2;
        break;
    case 3:
    case 4:
        s.m_state = 3;
        break;
    default:
        s.m_state = 1;
        break;
    }
    s.m_vidStd1 = VidStdFromDriverCode(KvFbGet<int32_t>(reply, 4));
    s.m_vidStd2 = VidStdFromDriverCode(KvFbGet<int32_t>(reply, 8));
    s.m_a = KvFbGet<int32_t>(reply, 16);
    s.m_b = KvFbGet<int32_t>(reply, 20);
    s.m_flag = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 24));
    s.m_time.Set(KvFbGet<uint32_t>(reply, 28), ns);
    s.m_c = KvFbGet<int32_t>(reply, 36);
    *status = s;
    return KVAPI_OK;
}

} // namespace Kvapi
