// Packet-stream records to transport packets (188, 204, padded, trailer), raw payloads and
// GSE behind "GSEP", byte-exact with their stamps; resynchronisation after garbage and a
// bad header; a full output drops whole packets; the same output for any split of the
// stream into pieces.
#include "Channel/L3/PsFmtConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/L3Streams.h"

using namespace Kvapi;
using Bytes = std::vector<uint8_t>;

namespace {

// Output with a fixed amount of room that gathers what the converter writes. Each write is checked
// against the room left, so a converter that writes without asking GetFreeSpace first fails the
// test. Clearing m_Out gives the room back.
class PsSink : public IConverterOutput
{
public:
    explicit PsSink(int room = 1 << 30) : m_Room(room) {}
    int GetFreeSpace() override { return m_Room - int(m_Out.size()); }
    void Write(const SecNsTime&, int tag, const char* data, int numBytes) override
    {
        EXPECT_EQ(tag, -1);
        EXPECT_LE(numBytes, GetFreeSpace());
        m_Out.insert(m_Out.end(), data, data + numBytes);
    }
    int m_Room;
    Bytes m_Out;
};

Bytes PsRecord(int type, uint32_t s, uint32_t ns, bool flag, const Bytes& payload)
{
    // Header of 12 bytes with the flag in byte 10 and the length minus one in byte 11, so 204
    // bytes are stored as 203 and 256 as 255. The payload must not be empty.
    Bytes r{0x48, uint8_t(type), 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(flag ? 0x80 : 0), uint8_t(payload.size() - 1)};
    std::memcpy(r.data() + 2, &s, 4);
    std::memcpy(r.data() + 6, &ns, 4);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// The content comes from the caller's seeded generator, so a failure repeats exactly. n must be at
// least 1, because the first byte is overwritten with `sync`.
Bytes TsPayload(std::mt19937& rng, size_t n, uint8_t sync = 0x47)
{
    Bytes p(n);
    for (auto& b : p)
        b = uint8_t(rng());
    p[0] = sync;
    return p;
}

// Records that are only counted, so the records before them get converted.
Bytes Tail()
{
    // Two largest records of 12 + 256 = 268 bytes. The converter wants that much input before it
    // converts, so a short record at the very end would stay unconverted. Mode 20 does write their
    // payloads, which its expected output therefore includes.
    Bytes t;
    for (int i = 0; i < 2; i++) {
        const Bytes r = PsRecord(3, 0, 0, false, Bytes(256, 0xEE));
        t.insert(t.end(), r.begin(), r.end());
    }
    return t;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void Convert(PsFmtConverter& c, const Bytes& stream)
{
    // Starts at -1 so that the first check fails if the converter never sets it. This is a single
    // call; what it leaves unconsumed is not offered again.
    int consumed = -1;
    c.ProcessBuffer(stream.data(), int(stream.size()), &consumed);
    EXPECT_GE(consumed, 0);
    EXPECT_LE(consumed, int(stream.size()));
}

TEST(PsFmtConverterTest, EachModeWritesItsLayout)
{
    std::mt19937 rng(1);
    const Bytes p188 = TsPayload(rng, 188), p204 = TsPayload(rng, 204), raw = TsPayload(rng, 50, 0x11);
    const Bytes stream = Cat({PsRecord(2, 1, 500, true, p188), PsRecord(0, 2, 0, false, raw),
                              PsRecord(2, 3, 1000, true, p204), Tail()});
    const Bytes z16(16, 0);
    auto part = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); };
    auto le32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    // Mode 17 cuts the 204-byte packet to 188, 18 pads the short one with 16 zeros, and 25 adds a
    // trailer whose third byte is 2 for the third record, so the raw one between counts too. The
    // 4-byte stamp runs at 54 MHz: 1 s and 500 ns give 54000000 + 27. With both stamp bits set,
    // the seconds follow it without the nanoseconds.
    const struct {
        const char* name;
        int mode;
        Bytes want;
    } cases[] = {
        {"17", 17, Cat({p188, part(p204, 188)})},
        {"18", 18, Cat({p188, z16, p204})},
        {"25", 25, Cat({p188, z16, {0x58, 188, 0, 0}, p204, {0x58, 204, 2, 0}})},
        {"19", 19, Cat({p188, p204})},
        {"20 raw", 20, Cat({p188, raw, p204, Bytes(256, 0xEE), Bytes(256, 0xEE)})},
        {"17 + 4-byte stamp", 0x1000011, Cat({le32(54000027), p188, le32(3 * 54000000 + 54), part(p204, 188)})},
        {"17 + 8-byte stamp", 0x4000011, Cat({le32(1), le32(500), p188, le32(3), le32(1000), part(p204, 188)})},
        {"17 + both", 0x5000011, Cat({le32(54000027), le32(1), p188, le32(3 * 54000000 + 54), le32(3), part(p204, 188)})},
        {"unknown mode", 21, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PsSink sink;
        PsFmtConverter conv(&sink);
        conv.SetRxMode(c.mode);
        Convert(conv, stream);
        EXPECT_EQ(sink.m_Out, c.want);
        int status = -1, latched = -1;
        conv.GetFlags(&status, &latched);
        // The raw and the type 3 records must not raise a flag either, even in modes that skip
        // them.
        EXPECT_EQ(status, 0);
        EXPECT_EQ(latched, 0);
    }
}

TEST(PsFmtConverterTest, PiecesOfAtLeastOneRecord)
{
    std::mt19937 rng(2);
    PsSink sink;
    PsFmtConverter conv(&sink);
    conv.SetRxMode(19);
    const Bytes stream = Cat({PsRecord(2, 0, 0, true, TsPayload(rng, 188)), PsRecord(2, 0, 0, true, TsPayload(rng, 188)),
                              Tail()});
    int consumed = -1;
    // One byte less than a largest record: nothing is consumed and the search has not even begun
    // to succeed, so the same bytes have to be offered again.
    conv.ProcessBuffer(stream.data(), 267, &consumed);
    EXPECT_EQ(consumed, 0);
    EXPECT_TRUE(conv.IsSearching());
    conv.ProcessBuffer(stream.data(), int(stream.size()), &consumed);
    EXPECT_FALSE(conv.IsSearching());
    // In sync, 268 bytes convert exactly the first record.
    sink.m_Out.clear();
    conv.ProcessBuffer(stream.data(), 268, &consumed);
    // The first record is 12 + 188 = 200 bytes. The 68 bytes after it are too few for another
    // step, although they begin with a valid header.
    EXPECT_EQ(consumed, 200);
    EXPECT_EQ(sink.m_Out.size(), 188u);
}

TEST(PsFmtConverterTest, ResynchronisesAfterGarbageAndABadHeader)
{
    std::mt19937 rng(3);
    Bytes garbage(333);
    for (auto& b : garbage)
        b = uint8_t(rng());
    garbage[10] = 0x48;  // a lone header-like byte
    const Bytes a = TsPayload(rng, 188), b = TsPayload(rng, 188), c = TsPayload(rng, 204);
    // Its payload is a good packet, so it can be missing from the output only because of its
    // header.
    Bytes bad = PsRecord(2, 0, 0, false, TsPayload(rng, 188));  // type 2 without the flag
    const Bytes noSync = TsPayload(rng, 188, 0x00);
    const Bytes stream = Cat({garbage, PsRecord(2, 0, 0, true, a), PsRecord(2, 0, 0, true, noSync), bad,
                              PsRecord(2, 0, 0, true, b), PsRecord(2, 0, 0, true, c), Tail()});
    PsSink sink;
    PsFmtConverter conv(&sink);
    conv.SetRxMode(19);
    // In pieces, each offered again from what the call before left.
    size_t at = 0;
    // The bound of 100 rounds ends the loop even if the converter stops consuming; the comparison
    // below would then fail instead of the test hanging.
    for (int guard = 0; guard < 100 && stream.size() - at >= 268; guard++) {
        const int piece = int(std::min<size_t>(stream.size() - at, 600));
        int consumed = 0;
        conv.ProcessBuffer(stream.data() + at, piece, &consumed);
        at += size_t(consumed);
    }
    EXPECT_EQ(sink.m_Out, Cat({a, b, c}));
    int status = 0, latched = 0;
    conv.GetFlags(&status, &latched);
    EXPECT_EQ(latched, 4);  // the packet without its sync byte
    EXPECT_EQ(status, 0);   // cleared by the good packets after it
    conv.ClearFlags(4);
    conv.GetFlags(&status, &latched);
    EXPECT_EQ(latched, 0);
}

TEST(PsFmtConverterTest, AnySplitGivesTheSameOutput)
{
    std::mt19937 rng(4);
    Bytes stream;
    for (int i = 0; i < 200; i++) {
        // A quarter of the records are raw with 1 to 256 bytes, a quarter hold 204-byte packets
        // and half 188-byte ones. The index as nanoseconds lets the stamps change along the
        // stream.
        const int kind = int(rng() % 4);
        const Bytes r = kind == 0   ? PsRecord(0, 1, uint32_t(i), false, Bytes(1 + rng() % 256, 0x33))
                        : kind == 1 ? PsRecord(2, 1, uint32_t(i), true, TsPayload(rng, 204))
                                    : PsRecord(2, 1, uint32_t(i), true, TsPayload(rng, 188));
        stream.insert(stream.end(), r.begin(), r.end());
    }
    const Bytes tail = Tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    for (const int mode : {0x1000019, 25, 20}) {
        SCOPED_TRACE(mode);
        PsSink whole;
        PsFmtConverter one(&whole);
        one.SetRxMode(mode);
        int consumed = 0;
        one.ProcessBuffer(stream.data(), int(stream.size()), &consumed);
        PsSink split;
        PsFmtConverter many(&split);
        many.SetRxMode(mode);
        size_t at = 0;
        while (stream.size() - at >= 268) {
            // Pieces have 268 to 967 bytes. A shorter one might consume nothing, and the loop
            // would not end. The generator runs on between modes, so each mode gets other splits.
            const int piece = int(std::min<size_t>(stream.size() - at, 268 + rng() % 700));
            many.ProcessBuffer(stream.data() + at, piece, &consumed);
            at += size_t(consumed);
        }
        EXPECT_FALSE(whole.m_Out.empty());
        EXPECT_EQ(split.m_Out, whole.m_Out);
    }
}

TEST(PsFmtConverterTest, AFullOutputDropsWholePacketsAndFlagsIt)
{
    std::mt19937 rng(5);
    const Bytes a = TsPayload(rng, 188), b = TsPayload(rng, 188);
    const Bytes stream = Cat({PsRecord(2, 0, 0, true, a), PsRecord(2, 0, 0, true, b), Tail()});
    // Room for 218 bytes. The first packet takes 208 and leaves 10, so the second does not fit and
    // must leave no part of itself behind.
    PsSink sink(188 + 16 + 4 + 10);  // one mode-25 packet and a bit
    PsFmtConverter conv(&sink);
    conv.SetRxMode(25);
    Convert(conv, stream);
    EXPECT_EQ(sink.m_Out.size(), 188u + 16 + 4);
    int status = 0, latched = 0;
    conv.GetFlags(&status, &latched);
    // The status stays set because no packet is written after the dropped one. ClearFlags below
    // has to clear it along with the latched value.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(latched, 2);
    conv.ClearFlags(2);
    conv.GetFlags(&status, &latched);
    EXPECT_EQ(status + latched, 0);
}

TEST(PsFmtConverterTest, GsePacketsComeOutBehindTheirHeader)
{
    const uint8_t label[6] = {1, 2, 3, 4, 5, 6};
    const Bytes pdu(10, 0x5A);
    const Bytes gse = l3test::MakeGsePacket(0x0800, label, pdu);  // 20 bytes
    ASSERT_EQ(gse.size(), 20u);
    // The packet split over two records; the first carries the start flag and a byte that
    // is no GSE data.
    Bytes first{0x00};
    // The first record takes 9 bytes of the packet and the second the other 11, so the converter
    // must join them before it can write anything.
    first.insert(first.end(), gse.begin(), gse.begin() + 9);
    const Bytes second(gse.begin() + 9, gse.end());
    const Bytes stream = Cat({PsRecord(0, 0, 0, true, first), PsRecord(0, 0, 0, false, second), Tail()});
    const Bytes header{'G', 'S', 'E', 'P', 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Header and packet need 16 + 20 = 36 bytes. The second room is 35, one too few, so the header
    // alone would fit but must not be written.
    for (const int room : {1 << 20, 16 + 19}) {
        SCOPED_TRACE(room);
        PsSink sink(room);
        PsFmtConverter conv(&sink);
        conv.SetRxMode(27);
        Convert(conv, stream);
        int status = 0, latched = 0;
        conv.GetFlags(&status, &latched);
        if (room > 36) {
            EXPECT_EQ(sink.m_Out, Cat({header, gse}));
            EXPECT_EQ(latched, 0);
        } else {
            EXPECT_TRUE(sink.m_Out.empty());  // dropped whole, not cut
            EXPECT_EQ(latched, 2);
        }
    }
}

} // namespace
