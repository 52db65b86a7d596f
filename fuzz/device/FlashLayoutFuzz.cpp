// The partition directory and the boot table come from the card's flash: both parses get
// the fuzzer's bytes as the block read and must stay inside it whatever its header says.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Device/Pcie/PcieFlashLayout.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> block(data, data + size);
    uint32_t address = 0, length = 0;
    ParseFlashPartitionDirectory(block, "CPB0", &address, &length);
    std::vector<uint64_t> positions;
    if (ParseBootTable(block, &positions) == KVAPI_OK) {
        // At most the table's 508 entries, and never an empty one.
        if (positions.size() > 508)
            std::abort();
        for (const uint64_t p : positions)
            if (p == 0 || p == ~uint64_t(0))
                std::abort();
    }
    return 0;
}
