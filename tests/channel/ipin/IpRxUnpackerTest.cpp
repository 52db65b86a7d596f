// The receive side of the new-generation IP input, fed pipe records directly: bytes stored
// per receive mode, RTP loss counting, the free-space rule, malformed records, SMPTE 2022-6
// frames and the rate measurement.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Channel/Ip/IpRxUnpacker.h"
#include "sim/SimNwRecord.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

// One millisecond in units of a 54 MHz clock. The stamps the unpacker puts in the ring and the
// times handed to UpdateRate both count in it.
constexpr uint64_t kTicksPerMs = 54000;

// Splits the arrival time the way the card reports it: 1010 ms becomes 1 s and 10,000,000 ns. The
// other datagram fields keep their defaults, which is why SimNwRxPayloadOffset({}) gives the
// payload's place in these records.
std::vector<uint8_t> Record(const std::vector<uint8_t>& payload, uint64_t ms = 0)
{
    KvSim::SimDatagram d;
    d.m_payload = payload;
    d.m_seconds = uint32_t(ms / 1000);
    d.m_nanoseconds = uint32_t(ms % 1000 * 1000000);
    return KvSim::SimNwRxRecord(d);
}

// Puts the fixed 12-byte RTP header before the payload: version 2 without CSRC entries or
// extension, the marker in the top bit of the type byte, sequence number and time stamp
// big-endian, and 1, 2, 3, 4 as SSRC.
std::vector<uint8_t> Rtp(uint8_t type, uint16_t seq, const std::vector<uint8_t>& payload, bool marker = false,
                         uint32_t ts = 0x1000)
{
    std::vector<uint8_t> p{0x80, uint8_t(type | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq),
                           uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 1, 2, 3, 4};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

/// 204-byte packets: each 188-byte packet followed by 16 bytes of its own.
std::vector<uint8_t> Packets204(int count)
{
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(uint32_t(count));
    std::vector<uint8_t> out;
    for (int i = 0; i < count; i++) {
        out.insert(out.end(), ts.begin() + i * 188, ts.begin() + (i + 1) * 188);
        // The extra bytes run from 0xA0 to 0xAF, so they cannot be mistaken for the zero padding
        // of the 204-byte mode.
        for (int k = 0; k < 16; k++)
            out.push_back(uint8_t(0xA0 + k));
    }
    return out;
}

// Asks for exactly what is loaded, so the ring is empty afterwards. With nothing loaded this is a
// read of 0 bytes, which must succeed too.
std::vector<uint8_t> ReadAll(IpRxUnpacker& u)
{
    std::vector<uint8_t> out(static_cast<size_t>(u.Load()));
    EXPECT_EQ(u.Read(out.data(), int(out.size())), KVAPI_OK);
    return out;
}

TEST(IpRxUnpacker, BytesStoredPerReceiveMode)
{
    const std::vector<uint8_t> ts188 = kvtest::IndexedPackets(7);
    const std::vector<uint8_t> ts204 = Packets204(7);
    // Ring bytes per packet add up from the mode: a trailer slot is 188 + 16 padding + 4 trailer =
    // 208, and a stamped one is 4 + 188 = 192.
    const struct
    {
        const char* what;
        int mode;
        const std::vector<uint8_t>* payload;
        int packetSize;
        int perPacket;   // bytes each packet takes in the ring
        int dataBytes;   // of which the packet's own bytes
    } cases[] = {
        {"188 as 188", 17, &ts188, 188, 188, 188},
        {"204 cut to 188", 17, &ts204, 204, 188, 188},
        {"188 padded to 204", 18, &ts188, 188, 204, 188},
        {"204 as received", 19, &ts204, 204, 204, 204},
        {"188 as received", 20, &ts188, 188, 188, 188},
        {"trailer", 25, &ts188, 188, 208, 188},
        {"time stamps", 17 | 0x1000000, &ts188, 188, 192, 188},
        {"nothing stored", 21, &ts188, 188, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IpRxUnpacker u;
        ASSERT_TRUE(u.AllocateRing(64 * 1024));
        u.SetRxMode(c.mode);
        u.SetRxControl(1);
        // Arrival at 5 ms gives a stamp that is not zero, 5 * 54000 = 270,000, so a stamp left
        // unwritten would be noticed.
        const std::vector<uint8_t> rec = Record(*c.payload, 5);
        u.OnRecord(rec.data(), int(rec.size()));
        // The packet size is detected from the datagram even in the mode that stores nothing.
        EXPECT_EQ(u.PacketSize(), c.packetSize);
        const std::vector<uint8_t> got = ReadAll(u);
        ASSERT_EQ(got.size(), size_t(7 * c.perPacket));
        const int stamp = (c.mode & 0x1000000) != 0 ? 4 : 0;
        for (int i = 0; i < 7 && c.perPacket != 0; i++) {
            const uint8_t* slot = got.data() + i * c.perPacket;
            if (stamp != 0) {
                uint32_t word;
                std::memcpy(&word, slot, 4);
                EXPECT_EQ(word, uint32_t(5 * kTicksPerMs));
            }
            // Source and ring advance by different steps: for 204 cut to 188, packet 2 is read at
            // payload offset 408 and expected at ring offset 376.
            EXPECT_EQ(0, std::memcmp(slot + stamp, c.payload->data() + i * c.packetSize, size_t(c.dataBytes)));
            const int rest = c.perPacket - stamp - c.dataBytes;
            if ((c.mode & 0x1F) == 18 || (c.mode & 0x1F) == 25) {
                for (int k = 0; k < 16; k++)
                    ASSERT_EQ(slot[stamp + 188 + k], 0) << "padding of packet " << i;
            }
            if ((c.mode & 0x1F) == 25) {
                // The trailer follows the 188 packet bytes and 16 zeros: a marker letter, the
                // packet size, then the packet's index within its datagram.
                const uint8_t* trailer = slot + 204;
                EXPECT_EQ(trailer[0], 'X');
                EXPECT_EQ(trailer[1], 188);
                EXPECT_EQ(trailer[2], i);
                EXPECT_EQ(rest, 16 + 4);
            }
        }
    }

    // Not a whole number of packets: nothing stored, packet size 0.
    IpRxUnpacker u;
    ASSERT_TRUE(u.AllocateRing(64 * 1024));
    u.SetRxControl(1);
    // 1000 bytes are 5 packets of 188 and 60 over, or 4 of 204 and 184 over, so neither size
    // divides them although every byte is a sync byte.
    const std::vector<uint8_t> odd = Record(std::vector<uint8_t>(1000, 0x47));
    u.OnRecord(odd.data(), int(odd.size()));
    EXPECT_EQ(u.PacketSize(), 0);
    EXPECT_EQ(u.Load(), 0);
}

TEST(IpRxUnpacker, LossCountAcrossTheSequenceWrap)
{
    IpRxUnpacker u;
    ASSERT_TRUE(u.AllocateRing(64 * 1024));
    u.SetRxControl(1);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
    // Numbers 1 and 2 are missing after the wrap from 65535 to 0. The packet count includes them:
    // 5 received + 2 lost = 7.
    for (const uint16_t seq : {65534, 65535, 0, 3, 4}) {
        const std::vector<uint8_t> rec = Record(Rtp(33, seq, ts));
        u.OnRecord(rec.data(), int(rec.size()));
    }
    EXPECT_EQ(u.PacketCount(), 7u);
    EXPECT_EQ(u.LostPackets(), 2u);
    // The RTP headers are not stored, only the 1316 payload bytes of each datagram.
    EXPECT_EQ(u.Load(), 5 * 7 * 188);
    EXPECT_EQ(u.DetectedStandard(), 0);
}

// A datagram may take more of the ring than the 1456 bytes a fixed margin would allow for:
// 7 packets with trailer and time stamp take 1484. It is refused whole, and unread data stays.
TEST(IpRxUnpacker, FreeSpaceMustCoverWhatTheDatagramTakes)
{
    IpRxUnpacker u;
    // After the first datagram 2960 - 1484 = 1476 bytes are free: more than 1456, yet 8 short of
    // what the second needs.
    ASSERT_TRUE(u.AllocateRing(2960));
    u.SetRxMode(25 | 0x1000000);
    u.SetRxControl(1);
    const std::vector<uint8_t> first = Record(kvtest::IndexedPackets(7));
    u.OnRecord(first.data(), int(first.size()));
    ASSERT_EQ(u.Load(), 1484);
    // 204-byte packets take the same 4 + 204 + 4 = 212 bytes each in this mode, so this datagram
    // also needs 1484.
    const std::vector<uint8_t> second = Record(Packets204(7));
    u.OnRecord(second.data(), int(second.size()));
    EXPECT_EQ(u.Load(), 1484);
    EXPECT_EQ(u.Flags() & KVAPI_RX_FLAG_OVFL, KVAPI_RX_FLAG_OVFL);
    EXPECT_EQ(u.Latched() & KVAPI_RX_FLAG_OVFL, KVAPI_RX_FLAG_OVFL);
    const std::vector<uint8_t> got = ReadAll(u);
    // The ring starts with the 4-byte time stamp; the first packet behind it must still be that of
    // the first datagram.
    EXPECT_EQ(0, std::memcmp(got.data() + 4, first.data() + KvSim::SimNwRxPayloadOffset({}), 188));
    // Room again: stored, overflow status cleared, the latched bit stays until cleared.
    u.OnRecord(second.data(), int(second.size()));
    EXPECT_EQ(u.Load(), 1484);
    EXPECT_EQ(u.Flags() & KVAPI_RX_FLAG_OVFL, 0);
    u.ClearLatched(KVAPI_RX_FLAG_OVFL);
    EXPECT_EQ(u.Latched(), 0);
}

TEST(IpRxUnpacker, RecordsThatClaimMoreThanTheyHoldAreDropped)
{
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
    const uint32_t at = KvSim::SimNwRxPayloadOffset({});
    // The first two cases alter the RTP header inside a finished record. 0x8F announces 15 CSRC
    // entries, 60 bytes where 20 follow; 0x90 announces an extension whose length, 0x4000 words,
    // is 65,536 bytes where 8 follow.
    const struct
    {
        const char* what;
        std::vector<uint8_t> record;
        int cut;  // bytes taken off the record's given length
    } cases[] = {
        {"CSRC list past the datagram", [&] { auto r = Record(Rtp(33, 1, std::vector<uint8_t>(20, 0x47))); r[at] = 0x8F; return r; }(), 0},
        {"extension past the datagram", [&] { auto r = Record(Rtp(33, 1, std::vector<uint8_t>(8, 0))); r[at] = 0x90; r[at + 14] = 0x40; return r; }(), 0},
        {"2022-6 extension words past the datagram", [&] { std::vector<uint8_t> m(16, 0); m[0] = 0xF8; m[4] = 0x01; m[5] = 0x10; return Record(Rtp(98, 1, m)); }(), 0},
        {"frame past the record", Record(ts), 16},
        {"UDP header past the frame", [&] { auto r = Record(ts); r[5] = 0xFF; return r; }(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IpRxUnpacker u;
        ASSERT_TRUE(u.AllocateRing(64 * 1024));
        u.SetRxMode(20 | 0x1000);
        u.SetRxControl(1);
        // The cut shortens only the length passed in, so the record's own fields still claim the
        // full frame.
        u.OnRecord(c.record.data(), int(c.record.size()) - c.cut);
        EXPECT_EQ(u.Load(), 0);
        EXPECT_EQ(u.PacketSize(), 0);
    }
}

// A 625-line frame of 10-bit samples sent as ST 2022-6 packets (samples most significant bit
// first) arrives in the ring as little-endian groups of four, behind its time stamp and
// frame header block; a frame with a lost packet is never published.
TEST(IpRxUnpacker, Sdi2022_6FramesArriveByteExact)
{
    constexpr int kSamples = 1080000;
    constexpr int kFrameBytes = kSamples * 10 / 8;
    constexpr int kPayload = 1376;
    std::vector<uint16_t> samples(kSamples);
    // The i >> 9 term shifts the pattern by 2 every 1024 samples, so neighbouring stretches differ
    // and a misplaced one is noticed.
    for (int i = 0; i < kSamples; i++)
        samples[size_t(i)] = uint16_t((i * 37 + (i >> 9)) & 0x3FF);
    std::vector<uint8_t> wire(kFrameBytes), want(kFrameBytes);
    // Four 10-bit samples fill 5 bytes exactly. The first group is 0, 37, 74, 111: its second byte
    // is 0x02 on the wire, from the top bits of 37, and 0x94 in the ring, from its low bits.
    for (int g = 0; g < kSamples / 4; g++) {
        uint64_t msb = 0, lsb = 0;
        for (int k = 0; k < 4; k++) {
            msb = msb << 10 | samples[size_t(g * 4 + k)];
            lsb |= uint64_t(samples[size_t(g * 4 + k)]) << (10 * k);
        }
        for (int b = 0; b < 5; b++) {
            wire[size_t(g * 5 + b)] = uint8_t(msb >> (8 * (4 - b)));
            want[size_t(g * 5 + b)] = uint8_t(lsb >> (8 * b));
        }
    }
    const auto frame = [&](uint8_t count, int skipPacket) {
        std::vector<std::vector<uint8_t>> records;
        // Rounded up: 981 full packets leave 144 of the 1,350,000 bytes, so packet 982 carries
        // those and 1232 zeros, which must not reach the ring.
        const int packets = (kFrameBytes + kPayload - 1) / kPayload;
        for (int p = 0; p < packets; p++) {
            std::vector<uint8_t> media{0x08, count, 0, 0, 0x01, 0x10, 0, 0};
            for (int k = 0; k < kPayload; k++) {
                const size_t i = size_t(p * kPayload + k);
                media.push_back(i < wire.size() ? wire[i] : 0);
            }
            // A skipped packet still uses up its sequence number, so the receiver sees a gap; -1
            // skips none. Count 7 uses 7000 to 7981 and count 8 starts at 8000, so numbers also
            // jump between frames. Frames are 40 ms apart, and arrival times step by 1 ms every
            // 100 packets.
            if (p != skipPacket)
                records.push_back(Record(Rtp(98, uint16_t(count * 1000 + p), media, p == packets - 1, 0x5000 + count),
                                         uint64_t(count) * 40 + uint64_t(p) / 100));
        }
        return records;
    };

    IpRxUnpacker u;
    ASSERT_TRUE(u.AllocateRing(4 * 1024 * 1024));
    u.SetRxMode(0x1000 | 0x20000 | 0x1000000);
    u.SetRxControl(1);
    for (const auto& r : frame(7, -1))
        u.OnRecord(r.data(), int(r.size()));
    EXPECT_EQ(u.DetectedStandard(), 89);
    const std::vector<uint8_t> got = ReadAll(u);
    ASSERT_EQ(got.size(), size_t(4 + 32 + kFrameBytes));
    uint32_t words[4];
    std::memcpy(words, got.data() + 4, sizeof words);
    EXPECT_EQ(words[0], 7u);           // frame count
    EXPECT_EQ(words[1], 0x5007u);      // RTP time stamp of the first packet
    EXPECT_LE(words[2], words[3]);     // smallest and largest packet interval
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 36));
    EXPECT_EQ(u.Flags() & KVAPI_RX_FLAG_SYNCERR, 0);

    // Packet 300 is missing, well inside the frame. The load must stay 0, so the part already
    // received is not readable either.
    for (const auto& r : frame(8, 300))
        u.OnRecord(r.data(), int(r.size()));
    EXPECT_EQ(u.Load(), 0);
    EXPECT_EQ(u.Latched() & KVAPI_RX_FLAG_SYNCERR, KVAPI_RX_FLAG_SYNCERR);
    // The next whole frame is stored without any reset after the damaged one.
    for (const auto& r : frame(9, -1))
        u.OnRecord(r.data(), int(r.size()));
    EXPECT_EQ(u.Load(), 4 + 32 + kFrameBytes);
}

// Reception is never switched on here, so the rate must come from arriving records rather than
// from stored bytes: 1316 * 8 bits * 100 datagrams per second = 1,052,800.
TEST(IpRxUnpacker, RateFollowsTheByteCountAndFallsToZeroWhenIdle)
{
    IpRxUnpacker u;
    ASSERT_TRUE(u.AllocateRing(64 * 1024));
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
    // 7 packets every 10 ms: 1316 bytes, 1,052,800 bit/s, received or not.
    for (uint64_t ms = 0; ms <= 1000; ms += 10) {
        const std::vector<uint8_t> rec = Record(ts, 1000 + ms);
        u.OnRecord(rec.data(), int(rec.size()));
        if (ms % 100 == 0)
            u.UpdateRate((1000 + ms) * kTicksPerMs, true);
    }
    EXPECT_EQ(u.Rate(), 1052800);
    EXPECT_EQ(u.Load(), 0);
    // The last record came at 2000 ms. After 1999 ms of silence the old rate still stands; at 2000
    // ms it drops to 0.
    u.UpdateRate((2000 + 1999) * kTicksPerMs, true);
    EXPECT_EQ(u.Rate(), 1052800);
    u.UpdateRate((2000 + 2000) * kTicksPerMs, true);
    EXPECT_EQ(u.Rate(), 0);
}

} // namespace
