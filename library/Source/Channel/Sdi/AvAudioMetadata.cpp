/*
 * Turns a raw ANC capture into audio metadata records in two stages. The first rebuilds packets
 * from the packed words and appends their user bytes to one stream per SDID. The second finds two
 * marked sections in a stream, walks their checksummed segments and lets fixed bit layouts fill
 * the record. Both sections write into the same record, so a later segment of a type replaces what
 * an earlier one stored. A stream that fails halfway leaves a partly filled record, which the
 * capture-level function drops.
 */
#include "Channel/Sdi/AvAudioMetadata.h"

#include <algorithm>
#include <cstring>

namespace Kvapi {

namespace {

constexpr uint32_t kAvMetaAncFlagWord = 0x3FFFFC00;  // 0x000 0x3FF 0x3FF
// Distance from the first sync byte of a section to the type byte of its first segment.
constexpr size_t kAvMetaSectionHeader = 9;

// A field of a segment layout: bit offset, width, and whether it is a flag.
struct AvMetaField
{
    int m_Bit;
    int m_Width;
};

// Bits 68 to 76 have no entry and are not stored. The last field ends at bit 125, so a full
// segment needs 16 bytes, the minimum AvMetaSection demands for type 3.
constexpr AvMetaField kAvMetaPart3[39] = {
    {0, 5}, {5, 5}, {10, 3}, {13, 3}, {16, 2}, {18, 2}, {20, 2}, {22, 1}, {23, 5}, {28, 1},
    {29, 8}, {37, 1}, {38, 5}, {43, 2}, {45, 1}, {46, 1}, {47, 1}, {48, 2}, {50, 3}, {53, 3},
    {56, 3}, {59, 3}, {62, 1}, {63, 2}, {65, 2}, {67, 1}, {77, 1}, {78, 1}, {79, 1}, {80, 1},
    {81, 1}, {82, 1}, {83, 1}, {84, 8}, {92, 1}, {93, 8}, {101, 8}, {109, 8}, {117, 8}};
constexpr AvMetaField kAvMetaPart4[13] = {
    {0, 5}, {5, 5}, {10, 3}, {13, 3}, {16, 1}, {17, 5}, {22, 1}, {23, 8}, {31, 1}, {32, 8},
    {40, 8}, {48, 8}, {56, 8}};
// Number of list bytes in a type 1 segment, indexed by its first 6-bit value. Values of 24 and
// above have no entry and give an empty list.
constexpr int kAvMetaListEntries[24] = {2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 8, 1,
                                        2, 3, 3, 4, 5, 6, 1, 2, 3, 4, 1, 1};

// Bits of a payload, most significant bit of the first byte first.
class AvMetaBits
{
public:
    // Keeps only the pointer, so the payload must outlive the reader.
    AvMetaBits(const uint8_t* data, size_t size) : m_Data(data), m_Bits(size * 8) {}
    bool Reaches(int bit, int width) const { return size_t(bit) + size_t(width) <= m_Bits; }
    /// -1 (a flag: 0) when the payload ends before the field does.
    int32_t Get(const AvMetaField& f) const
    {
        if (!Reaches(f.m_Bit, f.m_Width))
            return f.m_Width == 1 ? 0 : -1;
        uint32_t v = 0;
        for (int i = 0; i < f.m_Width; ++i) {
            // Bits 6 to 9 of the bytes 0x02 0x40 are 1, 0, 0, 1 and give 9: the field runs over
            // the byte boundary without special handling.
            const size_t b = size_t(f.m_Bit + i);
            v = (v << 1) | ((m_Data[b / 8] >> (7 - b % 8)) & 1u);
        }
        return int32_t(v);
    }

private:
    const uint8_t* m_Data;
    size_t m_Bits;
};

// Reads four consecutive bytes from any bit position. A byte beyond the payload becomes 0xFF,
// which looks the same as a real 0xFF.
void AvMetaWord(const AvMetaBits& bits, int bit, uint8_t (&out)[4])
{
    for (int i = 0; i < 4; ++i) {
        const int32_t v = bits.Get({bit + 8 * i, 8});
        out[i] = v < 0 ? 0xFF : uint8_t(v);
    }
}

void AvMetaSegment(int type, const uint8_t* payload, size_t length, KvAudioMetadata* record)
{
    const AvMetaBits bits(payload, length);
    switch (type) {
    case 1: {
        auto& p = record->m_Part1;
        p.m_Present = true;
        p.m_Values[0] = bits.Get({0, 6});
        p.m_Values[1] = bits.Get({6, 4});
        p.m_Values[2] = bits.Get({10, 12});
        AvMetaWord(bits, 22, p.m_Word1);
        AvMetaWord(bits, 54, p.m_Word2);
        p.m_List.clear();
        const int c = p.m_Values[0];
        const int entries = c >= 0 && c < 24 ? kAvMetaListEntries[c] : 0;
        // Entries are 8 bits wide but 10 bits apart. A first value of 0 asks for two entries, at
        // bits 86 and 96; a 12-byte payload holds just the first, and the loop stops there.
        for (int i = 0; i < entries && bits.Reaches(86 + 10 * i, 8); ++i)
            p.m_List.push_back(uint8_t(bits.Get({86 + 10 * i, 8})));
        break;
    }
    case 2: {
        auto& p = record->m_Part2;
        p.m_Present = true;
        p.m_Values[0] = bits.Get({0, 6});
        p.m_Values[1] = bits.Get({6, 4});
        p.m_Values[2] = bits.Get({10, 12});
        break;
    }
    case 3:
        record->m_Part3.m_Present = true;
        for (size_t i = 0; i < std::size(kAvMetaPart3); ++i)
            record->m_Part3.m_Values[i] = bits.Get(kAvMetaPart3[i]);
        break;
    case 4:
    // Types 4 and 6 share one layout and one destination, so whichever comes later in the stream
    // wins.
    case 6:
        record->m_Part4.m_Present = true;
        for (size_t i = 0; i < std::size(kAvMetaPart4); ++i)
            record->m_Part4.m_Values[i] = bits.Get(kAvMetaPart4[i]);
        break;
    }
}

// The section starting at pos; nothing past size is read.
KVAPI_RESULT AvMetaSection(const uint8_t* data, size_t size, size_t pos, KvAudioMetadata* record)
{
    // A failed search hands in pos == size, so a missing section ends here too.
    if (pos >= size || size - pos <= 8)
        return KVAPI_E_OUT_OF_SYNC;
    const uint8_t* s = data + pos;
    if (!((s[0] == 0xCF && s[1] == 0xFC) || (s[0] == 0x3F && s[1] == 0xF3)))
        return KVAPI_E_OUT_OF_SYNC;
    // A section with a nonzero upper half in its third byte is accepted without reading its
    // segments.
    if ((s[2] >> 4) != 0)
        return KVAPI_OK;
    size_t at = pos + kAvMetaSectionHeader;
    for (;;) {
        if (at >= size)
            return KVAPI_E_OUT_OF_SYNC;
        // Type 0 ends the segment list; running out of data before it is an error.
        const int type = data[at];
        if (type == 0)
            return KVAPI_OK;
        if (size - at < 2)
            return KVAPI_E_OUT_OF_SYNC;
        // A length byte of 0 stands for 256, so a payload is never empty.
        const size_t length = data[at + 1] == 0 ? 256 : data[at + 1];
        // Type, length byte, payload and checksum must lie inside the stream.
        if (size - at < length + 3)
            return KVAPI_E_OUT_OF_SYNC;
        const uint8_t* payload = data + at + 2;
        // The length byte, payload and checksum must add up to 0 modulo 256; the type byte is not
        // included. Length 1, payload 0x10 and checksum 0xEF give 256 and pass.
        unsigned sum = data[at + 1];
        for (size_t i = 0; i <= length; ++i)
            sum += payload[i];
        // A skipped segment is not an error: its length is still used to step to the next one.
        const bool skip = (sum & 0xFF) != 0 || type == 5 || type > 6 || (type == 3 && length < 16);
        if (!skip)
            AvMetaSegment(type, payload, length, record);
        at += length + 3;
    }
}

// Returns the first match, or size when there is none.
size_t AvMetaFind(const uint8_t* data, size_t size, uint8_t a, uint8_t b)
{
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == a && data[i + 1] == b)
            return i;
    return size;
}

} // namespace

void CollectAvMetadataStreams(const uint8_t* capture, size_t size,
                              std::vector<uint8_t> (&streams)[kAvMetadataStreams])
{
    std::vector<uint8_t> packet;
    bool collecting = false;
    for (size_t w = 0; w + 4 <= size; w += 4) {
        uint32_t word = 0;
        std::memcpy(&word, capture + w, 4);
        // A new flag drops whatever unfinished packet was being collected.
        if (word == kAvMetaAncFlagWord) {
            packet.assign({0x00, 0xFF, 0xFF});
            collecting = true;
            continue;
        }
        for (int k = 0; k < 3 && collecting; ++k) {
            // The cast keeps the low 8 bits of the 10-bit word and drops the two above them.
            packet.push_back(uint8_t(word >> (10 * k)));
            // Flag, DID, SDID, data count, user words and checksum.
            if (packet.size() < 6 || packet.size() <= size_t(packet[5]) + 6)
                continue;
            // With a count of 2 the packet is complete at 9 bytes: 3 flag, 3 header, 2 user and 1
            // checksum. The rest of the capture is ignored until the next flag.
            collecting = false;
            const int sdid = packet[4];
            const size_t count = packet[5];
            if (sdid < 1 || sdid > kAvMetadataStreams || count == 0)
                continue;
            const uint8_t* udw = packet.data() + 6;
            const size_t skip = (udw[0] != 0 && udw[0] != 0xCF) ? 1 : 0;
            streams[sdid - 1].insert(streams[sdid - 1].end(), udw + skip, udw + count);
        }
    }
}

KVAPI_RESULT ParseAvMetadataStream(const uint8_t* data, size_t size, KvAudioMetadata* record)
{
    if (const KVAPI_RESULT r = AvMetaSection(data, size, AvMetaFind(data, size, 0xCF, 0xFC), record);
        r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = AvMetaSection(data, size, AvMetaFind(data, size, 0x3F, 0xF3), record);
        r != KVAPI_OK)
        return r;
    return AvMetaFind(data, size, 0x0A, 0x0A) < size ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
}

void ParseAvMetadataCapture(const uint8_t* capture, size_t size,
                            std::vector<KvAudioMetadata>* list)
{
    std::vector<uint8_t> streams[kAvMetadataStreams];
    CollectAvMetadataStreams(capture, size, streams);
    for (int s = 0; s < kAvMetadataStreams; ++s) {
        if (streams[s].empty())
            continue;
        KvAudioMetadata record;
        // The first stream gets -1; the others get 0, 2, 4 and so on up to 14 for the ninth.
        record.m_FirstChannel = s == 0 ? -1 : 2 * s - 2;
        if (ParseAvMetadataStream(streams[s].data(), streams[s].size(), &record) == KVAPI_OK)
            list->push_back(std::move(record));
    }
}

} // namespace Kvapi
