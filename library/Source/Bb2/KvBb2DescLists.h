// Decoding of the list items of a description: a count, then elements of one tag.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "Bb2/KvBb2DescReader.h"

namespace Kvapi {

/// Where the loaders take item n from (the driver or a sub-device block). The span stays
/// valid while the storage lives.
using KvBb2ItemSource = std::function<std::span<const uint8_t>(int item, std::vector<uint8_t>& storage)>;

/// Every element needs a tag byte and a length byte at least.
inline constexpr size_t KvBb2MinElementBytes = 2;

/// Decodes a list item into the table: resized to the count, entries overwritten in order.
template <class Record, class DecodeFields>
void KvBb2DecodeList(std::span<const uint8_t> item, int itemNumber, std::vector<Record>& table,
                     DecodeFields decodeFields)
{
    KvBb2DescReader reader(item);
    const int32_t count = reader.ReadCount(KvBb2MinElementBytes);
    table.resize(size_t(count));
    const auto tag = uint8_t(itemNumber + 1);
    for (Record& record : table) {
        const size_t end = reader.ReadElementHeader(tag);
        decodeFields(reader, record);
        reader.FinishElement(end);
    }
}

} // namespace Kvapi
