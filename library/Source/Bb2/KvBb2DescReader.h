// Reader of one item of a compact device description: varints, strings, codes and
// elements, front to back. Every format error throws KvExc with KVAPI_E_INVALID_FORMAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Bb2/KvExc.h"

namespace Kvapi {

class IKvDal;

class KvBb2DescReader
{
public:
    explicit KvBb2DescReader(std::span<const uint8_t> item) : m_item(item) {}

    int64_t ReadVarint();
    int32_t ReadInt32();
    uint32_t ReadUint32();
    bool ReadBool();
    /// The raw byte; the caller maps it through its own table.
    uint8_t ReadCode();
    std::string ReadString();
    /// A count of entries that need at least minEntryBytes each: negative counts and
    /// counts that the rest of the item cannot hold are format errors, so that no count
    /// sizes an allocation beyond the item.
    int32_t ReadCount(size_t minEntryBytes);
    /// Tag and length of an element; returns the position of its end.
    size_t ReadElementHeader(uint8_t expectedTag);
    /// Skips what is left of the element; its fields must not have run past its end.
    void FinishElement(size_t elementEnd);

    size_t Position() const { return m_pos; }
    size_t Remaining() const { return m_pos < m_item.size() ? m_item.size() - m_pos : 0; }

private:
    [[noreturn]] static void Fail();
    uint8_t Byte();

    std::span<const uint8_t> m_item;
    size_t m_pos = 0;
};

/// Item n of the device's description; a failed read throws its result.
std::vector<uint8_t> FetchItem(IKvDal& dal, int item);

/// The content of the entry tagged n of a sub-device block (4-byte header, then
/// {tag, varint length, content} entries). A missing item is a format error.
std::span<const uint8_t> FindBlobItem(std::span<const uint8_t> block, int item);

} // namespace Kvapi
