/*
 * Checks that GSE packets come out whole however their carrier is cut. MakeGseStream builds random
 * packets, and CutHemFrames and CutContinuousFrames spread them over baseband frames. These go
 * bare or wrapped in L3 records to a GseReassembler, which hands each finished packet to Collect.
 * The expected packets come from the generator and, for high-efficiency frames, are confirmed by a
 * separate decoder in Oracle. A reassembler keeps state between feeds, so frames go in order and
 * each scenario has its own instance.
 */
#include "Channel/L3/GseReassembly.h"

#include <gtest/gtest.h>

#include <random>

#include "L3Streams.h"
#include "core/owned.h"
#include "stream/gse_bb.h"

using namespace Kvapi;
using namespace l3test;

namespace {

// The bytes are the packets joined without gaps; CutHemFrames relies on this when it adds up
// packet sizes to find where each one starts.
struct GseStream {
    std::vector<Bytes> packets;
    Bytes bytes;
};

GseStream MakeGseStream(std::mt19937& rng, int count)
{
    GseStream s;
    for (int i = 0; i < count; ++i) {
        uint8_t label[6];
        for (auto& b : label)
            b = static_cast<uint8_t>(rng());
        Bytes pdu(4 + rng() % 700);
        for (auto& b : pdu)
            b = static_cast<uint8_t>(rng());
        // The protocol type rises with each packet, so a lost or swapped packet shows in the
        // comparison.
        s.packets.push_back(MakeGsePacket(static_cast<uint16_t>(0x0800 + i), label, pdu));
        s.bytes.insert(s.bytes.end(), s.packets.back().begin(), s.packets.back().end());
    }
    return s;
}

// Both dfl and syncd are in bits. tsGs fills the top two bits of matype1: 1 is continuous, 2 high
// efficiency and 3 a transport stream, so 2 gives 0xB0.
Bytes GseBbHeader(uint8_t tsGs, int dfl, int syncd)
{
    BbHeader h;
    h.matype1 = static_cast<uint8_t>(tsGs << 6 | 0x30);
    h.upl = 0;
    h.dfl = dfl;
    h.syncd = syncd;
    h.mode = tsGs == 2 ? 1 : 0;
    return MakeBbHeader(h);
}

/// High-efficiency frames over the stream's bits, fields of the given bit lengths.
std::vector<Bytes> CutHemFrames(const GseStream& s, const std::vector<size_t>& dflBits)
{
    std::vector<size_t> startBits;
    size_t at = 0;
    for (const auto& p : s.packets) {
        startBits.push_back(at);
        at += 8 * p.size();
    }
    std::vector<Bytes> frames;
    const size_t total = 8 * s.bytes.size();
    size_t next = 0;
    at = 0;
    for (size_t i = 0; at < total; ++i) {
        // The lengths are used in turn, over and over; the last field takes just the bits that are
        // left.
        const size_t n = std::min(dflBits[i % dflBits.size()], total - at);
        while (next < startBits.size() && startBits[next] < at)
            ++next;
        // The distance in bits to the first packet starting in this field, or 0xFFFF if none does.
        // After fields of 8001 and 12 bits, if the next start is bit 8048, the second field gets
        // 0xFFFF and the third 8048 - 8013 = 35.
        const int syncd = next < startBits.size() && startBits[next] < at + n ? static_cast<int>(startBits[next] - at)
                                                                                : 0xFFFF;
        Bytes f = GseBbHeader(2, static_cast<int>(n), syncd);
        const Bytes field = TakeBits(s.bytes, at, n);
        f.insert(f.end(), field.begin(), field.end());
        frames.push_back(f);
        at += n;
    }
    return frames;
}

/// Continuous-mode frames: whole packets from offset 0, the rest padding.
std::vector<Bytes> CutContinuousFrames(const GseStream& s, size_t fieldBytes)
{
    std::vector<Bytes> frames;
    size_t i = 0;
    while (i < s.packets.size()) {
        Bytes field;
        // Takes packets while they fit. Each must be no longer than fieldBytes, or i would stop
        // advancing; the 1500 used below exceeds the longest packet, 10 header and 703 PDU bytes.
        while (i < s.packets.size() && field.size() + s.packets[i].size() <= fieldBytes) {
            field.insert(field.end(), s.packets[i].begin(), s.packets[i].end());
            ++i;
        }
        field.resize(fieldBytes, 0);
        // The length counts the padding too, so the reassembler itself has to tell padding from a
        // packet.
        Bytes f = GseBbHeader(1, static_cast<int>(8 * fieldBytes), 0);
        f.insert(f.end(), field.begin(), field.end());
        frames.push_back(f);
    }
    return frames;
}

void Collect(void* ctx, const std::vector<uint8_t>& packet)
{
    static_cast<std::vector<Bytes>*>(ctx)->push_back(packet);
}

// Protocol type, label and PDU of a complete packet with a 6-byte label: the form the
// reference decoder gives.
Bytes RecordOf(const Bytes& packet)
{
    // Leaves out the first two bytes, which hold the flags and the GSE length.
    return Bytes(packet.begin() + 2, packet.end());
}

std::vector<Bytes> Oracle(const std::vector<Bytes>& frames)
{
    std::vector<Bytes> records;
    gse_bb_params params{};
    params.user = &records;
    // The lambda captures nothing, so it converts to a plain function pointer; the records are
    // reached through user.
    params.packet_cb = [](void* user, int, const uint8_t* r, int n, int, const time_stamp*) {
        static_cast<std::vector<Bytes>*>(user)->emplace_back(r, r + n);
    };
    sigmd::COwned<gse_bb, &gse_bb_end> g{gse_bb_init(&params)};
    EXPECT_TRUE(g);
    for (const auto& f : frames)
        gse_bb_decode(g.get(), f.data(), static_cast<int>(f.size()), 0);
    return records;
}

} // namespace

TEST(GseReassemblyTest, BothModesGiveThePacketsOfTheReferenceDecoder)
{
    std::mt19937 rng(21);
    const GseStream s = MakeGseStream(rng, 300);
    std::vector<Bytes> want;
    for (const auto& p : s.packets)
        want.push_back(RecordOf(p));

    // Field lengths off byte boundaries, some shorter than a packet.
    const auto hem = CutHemFrames(s, {8001, 12, 3333, 20001, 807, 58112, 95});
    // The generated frames are held against the reference decoder first, so a mismatch here does
    // not come from the reassembler.
    const auto oracle = Oracle(hem);
    ASSERT_EQ(oracle.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(oracle[i] == want[i]) << i;

    // A failing ASSERT in here leaves only the lambda, so the later scenarios still run.
    const auto check = [&](const std::vector<Bytes>& got) {
        ASSERT_EQ(got.size(), s.packets.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(RecordOf(got[i]) == want[i]) << i;
    };
    {
        SCOPED_TRACE("high efficiency, L3 records");
        GseReassembler r;
        std::vector<Bytes> got;
        for (const auto& f : hem) {
            const Bytes rec = MakeRecord(8, 8, 0, f, 1, 2, 33);  // with padding behind the field
            r.FeedL3Record(rec.data(), rec.size(), Collect, &got);
        }
        check(got);
    }
    {
        SCOPED_TRACE("high efficiency, baseband frames");
        GseReassembler r;
        std::vector<Bytes> got;
        for (const auto& f : hem)
            r.FeedBbFrame(f.data(), f.size(), Collect, &got);
        check(got);
    }
    {
        SCOPED_TRACE("continuous with padding");
        GseReassembler r;
        std::vector<Bytes> got;
        for (const auto& f : CutContinuousFrames(s, 1500)) {
            const Bytes rec = MakeRecord(0, 8, 0, f);
            r.FeedL3Frame(rec.data(), rec.size(), Collect, &got);
        }
        check(got);
    }
    {
        SCOPED_TRACE("plain bytes");
        GseReassembler r;
        std::vector<Bytes> got;
        // One stray byte leads the stream and must not cost a packet. Only the first call passes
        // true; the later ones carry on in pieces of 777 bytes that ignore packet borders.
        Bytes bytes = {0xEE};
        bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
        r.FeedBytes(bytes.data(), 1000, true, Collect, &got);
        for (size_t at = 1000; at < bytes.size(); at += 777)
            r.FeedBytes(bytes.data() + at, std::min<size_t>(777, bytes.size() - at), false, Collect, &got);
        check(got);
    }
}

TEST(GseReassemblyTest, BadHeadersAndForeignFramesAreSkipped)
{
    std::mt19937 rng(4);
    const GseStream s = MakeGseStream(rng, 3);
    // Field 1: a header whose GSE length (3) is below its header length less 2 (8), then
    // bytes a resynchronising machine must not take for packets; field 2 starts packet 1
    // 4 bits in; a transport-stream frame in between that looks like GSE is ignored.
    Bytes field1 = {0xC0, 0x03};
    // Packet 0 is whole but follows the bad header, so it must not be delivered: the rest of the
    // field is given up.
    field1.insert(field1.end(), s.packets[0].begin(), s.packets[0].end());
    Bytes f1 = GseBbHeader(2, static_cast<int>(8 * field1.size()), 0);
    f1.insert(f1.end(), field1.begin(), field1.end());

    // The packet inside is valid, so the frame type alone has to keep it out.
    Bytes ts = GseBbHeader(3, static_cast<int>(8 * s.packets[2].size()), 0);
    ts.insert(ts.end(), s.packets[2].begin(), s.packets[2].end());

    // Field 2: 4 bits of the end of something, packet 1, 20 bits of padding.
    const size_t dfl2 = 4 + 8 * s.packets[1].size() + 20;
    Bytes f2 = GseBbHeader(2, static_cast<int>(dfl2), 4);
    // Reading from bit 4 uses the low half of 0x0A, then the packet, then 20 of the 32 zero bits.
    Bytes src = {0x0A};
    src.insert(src.end(), s.packets[1].begin(), s.packets[1].end());
    src.insert(src.end(), 4, 0);
    const Bytes field = TakeBits(src, 4, dfl2);
    f2.insert(f2.end(), field.begin(), field.end());

    GseReassembler r;
    std::vector<Bytes> got;
    r.FeedBbFrame(f1.data(), f1.size(), Collect, &got);
    r.FeedBbFrame(ts.data(), ts.size(), Collect, &got);
    r.FeedBbFrame(f2.data(), f2.size(), Collect, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], s.packets[1]);
    // Frames too short or with another sync byte are ignored.
    const Bytes rec = MakeRecord(0, 8, 0, f2);
    Bytes wrongSync = rec;
    wrongSync[0] = 0xB9;
    // Reset clears the reassembler but not got, so the count stays at 1 until the good record at
    // the end adds packet 1 again.
    r.Reset();
    r.FeedL3Frame(wrongSync.data(), wrongSync.size(), Collect, &got);
    r.FeedL3Frame(rec.data(), 14, Collect, &got);
    // Ten bytes are the baseband header alone, without any data field.
    r.FeedBbFrame(f2.data(), 10, Collect, &got);
    EXPECT_EQ(got.size(), 1u);
    r.FeedL3Frame(rec.data(), rec.size(), Collect, &got);
    EXPECT_EQ(got.size(), 2u);
}

TEST(GseReassemblyTest, ShortPaddingOrABrokenPacketDoesNotCostTheNextField)
{
    std::mt19937 rng(8);
    const GseStream s = MakeGseStream(rng, 4);
    auto continuous = [](const Bytes& packet, size_t padding) {
        Bytes f = GseBbHeader(1, static_cast<int>(8 * (packet.size() + padding)), 0);
        f.insert(f.end(), packet.begin(), packet.end());
        f.insert(f.end(), padding, 0);
        return f;
    };
    // A single padding byte leaves half a fixed header; a packet cut short leaves bytes
    // missing. Either way the next field starts a packet at 0.
    Bytes cut(s.packets[2].begin(), s.packets[2].begin() + 20);
    // The cut packet announces more than the 20 bytes in its field. A high-efficiency packet may
    // go on in the next field, but here the piece must be dropped, so that packet 3 is found at
    // offset 0.
    const Bytes frames[] = {continuous(s.packets[0], 1), continuous(s.packets[1], 0), continuous(cut, 0),
                            continuous(s.packets[3], 5)};
    GseReassembler r;
    std::vector<Bytes> got;
    for (const auto& f : frames)
        r.FeedBbFrame(f.data(), f.size(), Collect, &got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], s.packets[0]);
    EXPECT_EQ(got[1], s.packets[1]);
    EXPECT_EQ(got[2], s.packets[3]);
}

TEST(GseReassemblyTest, HeaderFields)
{
    // A value of -1 marks a field that this kind of packet lacks. The header takes 2 + 2 bytes
    // plus label in a complete packet, and 2 + 1 + 2 + 2 plus label in a first fragment, so 7 + 3
    // = 10; a middle fragment has just 3.
    const struct {
        const char* what;
        Bytes packet;
        int s, e, lt, gseLength, fragId, totalLength, protocol, labelLength, headerLength;
        bool complete;
    } cases[] = {
        // S E LT 0, 6-byte label at 4.
        {"complete, 6-byte label", {0xC0, 0x0A, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 0xAA, 0xBB},
         1, 1, 0, 10, -1, -1, 0x0800, 6, 10, true},
        // S, not E, LT 1: fragment id, total length, protocol, 3-byte label at 7.
        {"first fragment, 3-byte label", {0x90, 0x0B, 0x07, 0x01, 0x00, 0x86, 0xDD, 9, 8, 7, 0xCC, 0xDD, 0xEE},
         1, 0, 1, 11, 7, 256, 0x86DD, 3, 10, true},
        // Neither: an intermediate fragment.
        {"middle fragment", {0x00 | 0x30, 0x05, 0x07, 1, 2, 3, 4}, 0, 0, 3, 5, 7, -1, -1, 0, 3, true},
        // S E LT 2 (broadcast): no label.
        {"broadcast", {0xE0, 0x03, 0x08, 0x00, 0x11}, 1, 1, 2, 3, -1, -1, 0x0800, 0, 4, true},
        {"too short for its header", {0xC0, 0x03, 0x08, 0x00, 1}, 1, 1, 0, 3, -1, -1, 0x0800, 0, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t* p = c.packet.data();
        const size_t n = c.packet.size();
        EXPECT_EQ(GseReassembler::GetS(p, n), c.s);
        EXPECT_EQ(GseReassembler::GetE(p, n), c.e);
        EXPECT_EQ(GseReassembler::GetLabelType(p, n), c.lt);
        EXPECT_EQ(GseReassembler::GetGseLength(p, n), c.gseLength);
        EXPECT_EQ(GseReassembler::GetFragmentId(p, n), c.fragId);
        EXPECT_EQ(GseReassembler::GetTotalLength(p, n), c.totalLength);
        EXPECT_EQ(GseReassembler::GetProtocolType(p, n), c.protocol);
        // No case expects 99, so GetLabel must write the length even when there is no label. In
        // the last case only one label byte is present: the length is 0, while the header length
        // is still 10.
        size_t labelLength = 99;
        const uint8_t* label = GseReassembler::GetLabel(p, n, &labelLength);
        EXPECT_EQ(labelLength, static_cast<size_t>(c.labelLength));
        if (c.labelLength > 0) {
            EXPECT_EQ(label, p + (c.e ? 4 : 7));
        }
        EXPECT_EQ(GseReassembler::GetHeaderLength(p, n), c.headerLength);
        EXPECT_EQ(GseReassembler::IsHeaderComplete(p, n), c.complete);
    }
}
