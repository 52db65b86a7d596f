// A flash chip answers the CFI query from its own memory: the fuzzer's first byte picks
// the bus width (1, 2 or 4 bytes), the rest is what every word address reads (repeated
// when the reads go further). Identification and the geometry must refuse what does not
// fit, never read or index past what they sized.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Device/Firmware/CfiProtocol.h"

using namespace Kvapi;

namespace {

struct FuzzChip
{
    std::vector<uint8_t> memory;
    int width = 1;
};

KVAPI_RESULT FuzzChipRead(uint32_t wordAddr, uint8_t* buf, uint32_t bytes, void* ctx)
{
    const auto* chip = static_cast<const FuzzChip*>(ctx);
    const uint64_t at = uint64_t(wordAddr) * uint64_t(chip->width);
    for (uint32_t i = 0; i < bytes; i++)
        buf[i] = chip->memory.empty() ? 0xFF : chip->memory[size_t((at + i) % chip->memory.size())];
    return KVAPI_OK;
}

KVAPI_RESULT FuzzChipWrite(uint32_t, const uint8_t*, uint32_t, void*)
{
    return KVAPI_OK;  // commands change nothing: the chip answers from its memory
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kWidths[3] = {1, 2, 4};
    FuzzChip chip;
    chip.width = kWidths[data[0] % 3];
    chip.memory.assign(data + 1, data + size);
    CfiProtocol cfi(chip.width, FuzzChipRead, FuzzChipWrite, &chip);
    if (cfi.Identify() != KVAPI_OK)
        return 0;
    CfiInfo info;
    if (cfi.GetInfo(&info) == KVAPI_OK && info.minBlockSize > info.maxBlockSize)
        std::abort();
    return 0;
}
