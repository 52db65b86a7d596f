/*
 * Decodes the compact byte format of a device description and locates the items that hold it. The
 * typed reads share one position and build on Byte and ReadVarint, except ReadString, which scans
 * for its zero terminator. Elements are bracketed by a pair of calls: ReadElementHeader gives the
 * end, the caller reads the fields, and FinishElement moves to that end.
 */
#include "Bb2/KvBb2DescReader.h"

#include <algorithm>
#include <new>

#include "Bb2/IKvDal.h"

namespace Kvapi {

void KvBb2DescReader::Fail()
{
    throw KvExc{KVAPI_E_INVALID_FORMAT};
}

uint8_t KvBb2DescReader::Byte()
{
    if (m_pos >= m_item.size())
        Fail();
    return m_item[m_pos++];
}

int64_t KvBb2DescReader::ReadVarint()
{
    if (m_pos >= m_item.size())
        Fail();
    const uint8_t b = m_item[m_pos];
    if (b == 0xFF) {  // a second way of writing 0
        ++m_pos;
        return 0;
    }
    // 0xF8 marks a full 64-bit value in the next eight bytes, high byte first, hence the nine
    // bytes required.
    if (b == 0xF8) {
        if (m_item.size() - m_pos < 9)
            Fail();
        uint64_t v = 0;
        for (int i = 1; i <= 8; ++i)
            v = v << 8 | m_item[m_pos + size_t(i)];
        m_pos += 9;
        return int64_t(v);
    }
    // Seven bits in two's complement: 0x3F is 63, 0x40 is -64 and 0x7F is -1.
    if (b < 0x80) {
        ++m_pos;
        return int64_t(b & 0x3F) - int64_t(b & 0x40);
    }
    int n = 1;
    while (n <= 5 && (b & (0x80 >> (n - 1))) != 0)
        ++n;
    // n counts the leading ones plus one; from 0xF9 up there are more than four ones.
    if (n > 5 || m_item.size() - m_pos < size_t(n))
        Fail();
    uint64_t r = 0;
    for (int i = 0; i < n; ++i)
        r = r << 8 | m_item[m_pos + size_t(i)];
    m_pos += size_t(n);
    // The length marker takes n bits, which leaves 7n for the value with the sign on top. For n =
    // 2 the sign bit is 0x2000: 0x80 0x40 gives 64, and 0xBF 0xBF gives 8127 - 8192 = -65.
    const uint64_t m = uint64_t(1) << (7 * n - 1);
    return int64_t(r & (m - 1)) - int64_t(r & m);
}

int32_t KvBb2DescReader::ReadInt32()
{
    const int64_t v = ReadVarint();
    if (v < INT32_MIN || v > INT32_MAX)
        Fail();
    return int32_t(v);
}

uint32_t KvBb2DescReader::ReadUint32()
{
    const int64_t v = ReadVarint();
    if (v < 0 || v > int64_t(UINT32_MAX))
        Fail();
    return uint32_t(v);
}

bool KvBb2DescReader::ReadBool()
{
    const uint8_t b = Byte();
    if (b > 1)
        Fail();
    return b == 1;
}

uint8_t KvBb2DescReader::ReadCode()
{
    return Byte();
}

std::string KvBb2DescReader::ReadString()
{
    const auto begin = m_item.begin() + ptrdiff_t(std::min(m_pos, m_item.size()));
    const auto end = std::find(begin, m_item.end(), uint8_t(0));
    if (end == m_item.end())
        Fail();
    std::string text(begin, end);
    m_pos += text.size() + 1;
    return text;
}

int32_t KvBb2DescReader::ReadCount(size_t minEntryBytes)
{
    const int32_t count = ReadInt32();
    // Dividing the bytes left avoids the overflow a product could have: with 10 bytes left and 2
    // per entry, a count of 5 passes and 6 fails.
    if (count < 0 || (minEntryBytes != 0 && size_t(count) > Remaining() / minEntryBytes))
        Fail();
    return count;
}

size_t KvBb2DescReader::ReadElementHeader(uint8_t expectedTag)
{
    if (Byte() != expectedTag)
        Fail();
    const int32_t length = ReadInt32();
    if (length < 0 || size_t(length) > Remaining())
        Fail();
    return m_pos + size_t(length);
}

void KvBb2DescReader::FinishElement(size_t elementEnd)
{
    if (m_pos > elementEnd)
        Fail();
    m_pos = elementEnd;
}

std::vector<uint8_t> FetchItem(IKvDal& dal, int item)
{
    KvDal_Device* device = dal.GetDevice();
    if (device == nullptr)
        throw KvExc{KVAPI_E_DEV_DRIVER};
    std::vector<uint8_t> bytes;
    if (auto r = device->ReadItem(item, bytes); r != KVAPI_OK)
        throw KvExc{r};
    return bytes;
}

// Walks the entries from the front on each call, so their order in the block is free and the first
// match wins. The result is a view into the block, which must outlive it.
std::span<const uint8_t> FindBlobItem(std::span<const uint8_t> block, int item)
{
    if (block.size() <= 4)
        throw KvExc{KVAPI_E_INVALID_FORMAT};
    KvBb2DescReader reader(block);
    for (int i = 0; i < 4; ++i)
        reader.ReadCode();
    for (;;) {
        if (reader.Remaining() == 0)
            throw KvExc{KVAPI_E_INVALID_FORMAT};
        const uint8_t tag = reader.ReadCode();
        const int32_t length = reader.ReadInt32();
        if (length < 0 || size_t(length) > reader.Remaining())
            throw KvExc{KVAPI_E_INVALID_FORMAT};
        const size_t at = reader.Position();
        if (tag == item)
            return block.subspan(at, size_t(length));
        reader.FinishElement(at + size_t(length));
    }
}

} // namespace Kvapi
