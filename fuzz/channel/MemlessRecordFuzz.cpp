// Records of the memoryless receiver come from the driver: the fuzzer's bytes are a receive
// mode (four bytes) and then records. Every conversion stays inside its output record and
// stores what the mode promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Channel/Ts/MemlessTsInpChannel.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    int mode = 0;
    std::memcpy(&mode, data, 4);
    constexpr int kRec = MemlessTsInpChannel::kRecordBytes;
    for (size_t at = 4; at + kRec <= size; at += kRec) {
        uint8_t out[kRec];
        int stored = -1;
        bool lost = false;
        const auto r = MemlessTsInpChannel::ConvertRecord(data + at, mode, out, &stored, &lost);
        if (stored < 0 || stored > kRec)
            std::abort();
        if (r != MemlessTsInpChannel::RecordResult::Stored && stored != 0)
            std::abort();
    }
    return 0;
}
