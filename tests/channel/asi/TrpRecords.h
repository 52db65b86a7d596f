// Receive records as a new-generation receiver writes them, for the converter's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Channel/Base/IConverterOutput.h"
#include "Channel/Base/TrpFmtConverter.h"

namespace AsiTest {

struct RecordSpec
{
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    int length = 188;
    uint16_t sequence = 0;
    bool inSync = true;
    uint8_t marker = 0x5;
};

/// Packet bytes: 0x47, then a pattern of the sequence number that never holds 0x5X bytes,
/// so no packet imitates a trailer.
inline std::vector<uint8_t> MakeRecord(const RecordSpec& s)
{
    std::vector<uint8_t> r(Kvapi::TrpFmtConverter::kRecordSize, 0);
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<uint8_t>(s.seconds >> (8 * i));
        r[4 + i] = static_cast<uint8_t>(s.nanoseconds >> (8 * i));
    }
    r[8] = 0x47;
    for (int i = 1; i < s.length; ++i)
        r[8 + i] = static_cast<uint8_t>(((s.sequence * 7 + i) % 0x40) | 0x80);
    r[212] = static_cast<uint8_t>(s.marker << 4 | (s.inSync ? 0x08 : 0));
    r[213] = static_cast<uint8_t>(s.length);
    r[214] = static_cast<uint8_t>(s.sequence);
    r[215] = static_cast<uint8_t>(s.sequence >> 8);
    return r;
}

/// `count` records 1 ms apart from 1 s on, sequence numbers from `firstSeq`.
inline std::vector<uint8_t> MakeStream(int count, int length = 188, uint16_t firstSeq = 0)
{
    std::vector<uint8_t> out;
    for (int k = 0; k < count; ++k) {
        RecordSpec s;
        const uint64_t ns = 1000000000ull + 1000000ull * static_cast<uint64_t>(k);
        s.seconds = static_cast<uint32_t>(ns / 1000000000);
        s.nanoseconds = static_cast<uint32_t>(ns % 1000000000);
        s.length = length;
        s.sequence = static_cast<uint16_t>(firstSeq + k);
        const auto r = MakeRecord(s);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

/// A sink of bounded room that keeps what it is given.
class VectorSink : public Kvapi::IConverterOutput
{
public:
    explicit VectorSink(int room = 1 << 30) : m_room(room) {}
    int GetFreeSpace() override { return m_room - static_cast<int>(m_data.size()); }
    void Write(const Kvapi::SecNsTime&, int tag, const char* data, int numBytes) override
    {
        m_tags.push_back(tag);
        m_data.insert(m_data.end(), data, data + numBytes);
    }
    int m_room;
    std::vector<char> m_data;
    std::vector<int> m_tags;
};

/// Feeds the stream the way a receive loop does: it keeps what was not consumed and asks
/// for a conversion once it holds a record in sync, or four records while searching.
inline void FeedInChunks(Kvapi::TrpFmtConverter& conv, const std::vector<uint8_t>& stream,
                         std::mt19937& rng, int maxChunk)
{
    std::vector<char> held;
    size_t at = 0;
    std::uniform_int_distribution<int> chunk(1, maxChunk);
    bool first = true;
    while (at < stream.size()) {
        const size_t n = std::min(stream.size() - at, static_cast<size_t>(chunk(rng)));
        held.insert(held.end(), stream.begin() + static_cast<long>(at),
                    stream.begin() + static_cast<long>(at + n));
        at += n;
        // The first read of a reception is a search too: the ring may start anywhere.
        const size_t need = first || conv.IsOutOfSync() ? Kvapi::TrpFmtConverter::kScratchSize
                                                        : Kvapi::TrpFmtConverter::kRecordSize;
        if (held.size() < need && at < stream.size())
            continue;
        first = false;
        int consumed = -1;
        conv.Convert(held.data(), static_cast<int>(held.size()), consumed);
        held.erase(held.begin(), held.begin() + consumed);
    }
}

inline uint32_t RecordTicks54(const std::vector<uint8_t>& record)
{
    uint32_t s = 0, ns = 0;
    std::memcpy(&s, record.data(), 4);
    std::memcpy(&ns, record.data() + 4, 4);
    return static_cast<uint32_t>((uint64_t(s) * 54000000u + uint64_t(ns) * 54u / 1000u) & 0xFFFFFFFFu);
}

/// What the receive mode makes of one record, built from the record's fields.
inline std::vector<char> ExpectedOutput(int rxMode, const std::vector<uint8_t>& rec)
{
    const int length = rec[213];
    std::vector<uint8_t> payload;
    switch (rxMode & 0x1F) {
    case 17: payload.assign(rec.begin() + 8, rec.begin() + 8 + 188); break;
    case 18:
        payload.assign(rec.begin() + 8, rec.begin() + 8 + length);
        payload.resize(204, 0);
        break;
    case 19:
    case 20: payload.assign(rec.begin() + 8, rec.begin() + 8 + length); break;
    case 25: payload.assign(rec.begin() + 8, rec.end()); break;
    }
    std::vector<char> out;
    if (rxMode & 0x1000000) {
        const uint32_t t = RecordTicks54(rec);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(t >> (8 * i)));
    } else if (rxMode & 0x4000000) {
        out.insert(out.end(), rec.begin(), rec.begin() + 8);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace AsiTest
