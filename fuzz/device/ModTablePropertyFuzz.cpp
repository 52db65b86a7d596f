// The table-property read of a modulator port over scripted replies: each request takes
// from the input a result (OK, buffer too small or a failure), a reported count and a
// number of entries. The read may retry once; it must not copy more than the room it
// asked for, must hand back an array of exactly the count on success, and must neither
// leak nor double-free the caller's array.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Device/Dac/IqModChannel.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t at = 1;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const int callerCapacity = data[0] % 8;  // 0: no array
    KvTableEntry* table = callerCapacity != 0 ? new KvTableEntry[size_t(callerCapacity)] : nullptr;
    int capacity = callerCapacity;
    int count = -1;
    const IqModTableReader read = [&](int cap, std::vector<KvTableEntry>& entries, int& reported) {
        static const KVAPI_RESULT kResults[] = {KVAPI_OK, KVAPI_E_BUF_TOO_SMALL, KVAPI_E_DEV_DRIVER,
                                                KVAPI_E_NOT_FOUND};
        const KVAPI_RESULT r = kResults[next() % 4];
        reported = int(int8_t(next()));
        const size_t n = next() % 16;
        entries.assign(n, KvTableEntry{{int32_t(cap), 1, 2, 3}});
        return r;
    };
    const KVAPI_RESULT r = IqModChannel::ReadTable(read, table, capacity, count);
    std::unique_ptr<KvTableEntry[]> owned(table);
    if (r == KVAPI_OK) {
        if (table == nullptr || count < 0 || count > capacity)
            std::abort();
        volatile int32_t sink = 0;
        for (int i = 0; i < count; ++i)
            sink = sink + table[i].m_word[0];  // every entry reported is readable
    }
    return 0;
}
