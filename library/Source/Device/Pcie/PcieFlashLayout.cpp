/*
 * Decodes two kinds of flash block from bytes already in memory. Both parsers first check the
 * magic number and the entry count, then that the claimed entries fit the block, and only then
 * read them through FlashLayoutWord, which does no range check itself.
 */
#include "Device/Pcie/PcieFlashLayout.h"

#include <cstring>

namespace Kvapi {

namespace {

constexpr uint32_t kFlashDirMagic = 0x57713427;
constexpr uint32_t kFlashDirMaxEntries = 126;
constexpr uint32_t kFlashDirEntrySize = 32;
constexpr uint32_t kFlashBootTableMagic = 0x57789609;
constexpr uint32_t kFlashBootTableMaxEntries = 508;

// The caller guarantees that four bytes exist at the offset. Copying avoids an unaligned access,
// and the word is taken in the host's byte order.
uint32_t FlashLayoutWord(const std::vector<uint8_t>& block, size_t byteOffset)
{
    uint32_t w = 0;
    std::memcpy(&w, block.data() + byteOffset, sizeof w);
    return w;
}

} // namespace

KVAPI_RESULT ParseFlashPartitionDirectory(const std::vector<uint8_t>& dir, const std::string& name,
                                          uint32_t* address, uint32_t* size)
{
    if (address == nullptr || size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (dir.size() < 12)
        return KVAPI_E_NOT_FOUND;
    const uint32_t count = FlashLayoutWord(dir, 8);
    if (FlashLayoutWord(dir, 0) != kFlashDirMagic || count == 0 || count > kFlashDirMaxEntries)
        return KVAPI_E_NOT_FOUND;
    // Entry n (from 1) takes the n-th 32 bytes after the header's.
    if (uint64_t(count + 1) * kFlashDirEntrySize > dir.size())
        return KVAPI_E_NOT_FOUND;
    // Entry 1 has its name at byte 32, its address at 48 and its size at 56. The first match wins,
    // and the whole name must agree: "CPB" does not find "CPB0".
    for (uint32_t n = 1; n <= count; n++) {
        const uint8_t* entry = dir.data() + kFlashDirEntrySize * n;
        const size_t length = strnlen(reinterpret_cast<const char*>(entry), 16);
        // A name must end inside its field, before the address word.
        if (length == 16 || name.compare(0, std::string::npos,
                                         reinterpret_cast<const char*>(entry), length) != 0)
            continue;
        *address = FlashLayoutWord(dir, kFlashDirEntrySize * n + 16);
        *size = FlashLayoutWord(dir, kFlashDirEntrySize * n + 24);
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_FOUND;
}

KVAPI_RESULT ParseBootTable(const std::vector<uint8_t>& table, std::vector<uint64_t>* positions)
{
    if (positions == nullptr)
        return KVAPI_E_INVALID_ARG;
    positions->clear();
    if (table.size() < 24)
        return KVAPI_E_NOT_FOUND;
    const uint64_t blockSize = table.size();
    const uint32_t offset = FlashLayoutWord(table, 16);
    const uint32_t count = FlashLayoutWord(table, 20);
    if (FlashLayoutWord(table, 0) != kFlashBootTableMagic || count > kFlashBootTableMaxEntries)
        return KVAPI_E_NOT_FOUND;
    // The whole array must lie inside the block read.
    if (offset > blockSize || uint64_t(count) * 8 > blockSize - offset || offset % 4 != 0)
        return KVAPI_E_NOT_FOUND;
    // Walks from the last slot to the first to put the newest position in front. A count of 0
    // skips the loop and gives an empty list with KVAPI_OK.
    for (uint32_t i = count; i-- > 0;) {
        const uint32_t low = FlashLayoutWord(table, offset + 8 * size_t(i));
        const uint32_t high = FlashLayoutWord(table, offset + 8 * size_t(i) + 4);
        // All zeros or all ones marks an unused slot; erased flash reads as ones.
        if ((low == 0 && high == 0) || (low == 0xFFFFFFFF && high == 0xFFFFFFFF))
            continue;
        positions->push_back((uint64_t(high) << 32) | low);
    }
    return KVAPI_OK;
}

} // namespace Kvapi
