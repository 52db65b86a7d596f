/*
 * Feeds random 16-bit I/Q values to a packetizer in uneven chunks, decodes the 188-byte packets it
 * hands out, and compares codes, frame offsets, PIDs and counters with values computed from the
 * position in the stream alone. Unpack knows both layouts: mode 0 carries 61 samples a packet,
 * mode 1 carries 60. Dither phase, frame position and counter run on from Init across calls, so
 * the output must not depend on how the input was cut. Two smaller tests pin the rounding edges
 * and the accounting of partly filled packets.
 */
#include "Channel/Mplp/IqTsPacketizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace Kvapi {
namespace {

// What a receiver of the packets reads back.
struct Unpacked
{
    std::vector<int> codes;  // 12-bit codes, I then Q per sample
    std::vector<int> frameOffsets;  // per packet: offset of the frame start, -1 without
    std::vector<int> pids, counters;
};

// Decodes whole packets only and ignores a trailing piece under 188 bytes, so the caller has to
// check the size. Header mismatches are reported with EXPECT, which lets decoding go on.
Unpacked Unpack(const std::vector<uint8_t>& ts, int mode)
{
    Unpacked u;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        EXPECT_EQ(p[0], 0x47);
        if (mode == 0) {
            EXPECT_EQ(p[2], 0xFF);
            EXPECT_EQ(p[3], 0xFF);
            EXPECT_EQ(p[4], 0xFF);
            // Bit 6 marks a frame start and the low six bits give its sample offset, enough for 0
            // to 60: 0x7B means offset 59.
            u.frameOffsets.push_back((p[1] & 0x40) ? (p[1] & 0x3F) : -1);
            EXPECT_EQ(p[1] & ~0x7F, 0);
            for (int s = 0; s < 61; ++s) {
                const uint8_t* b = p + 5 + 3 * s;
                u.codes.push_back((b[0] << 4) | (b[1] >> 4));
                u.codes.push_back(((b[1] & 0x0F) << 8) | b[2]);
            }
        } else {
            EXPECT_EQ(p[5], 0xFF);
            EXPECT_EQ(p[6], 0xFC);
            EXPECT_EQ(p[7], 60);
            EXPECT_EQ(p[3] & 0xF0, 0x10);
            u.frameOffsets.push_back((p[1] & 0x40) ? p[4] : -1);
            if (!(p[1] & 0x40)) {
                EXPECT_EQ(p[4], 0);
            }
            u.pids.push_back(((p[1] & 0x1F) << 8) | p[2]);
            u.counters.push_back(p[3] & 0x0F);
            for (int g = 0; g < 15; ++g) {
                uint32_t w[3];
                for (int k = 0; k < 3; ++k) {
                    const uint8_t* b = p + 8 + 12 * g + 4 * k;
                    w[k] = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
                }
                const int i0 = (w[0] >> 8) & 0xFFF, q0 = w[0] >> 20;
                const int q1 = ((w[0] & 0xFF) << 4) | (w[1] >> 28);
                const int i1 = (w[1] >> 16) & 0xFFF, q2 = (w[1] >> 4) & 0xFFF;
                const int i2 = ((w[1] & 0x0F) << 8) | (w[2] >> 24);
                const int q3 = (w[2] >> 12) & 0xFFF, i3 = w[2] & 0xFFF;
                for (int c : {i0, q0, i1, q1, i2, q2, i3, q3})
                    u.codes.push_back(c);
            }
        }
    }
    return u;
}

// The 12-bit code of the k-th value of the stream: the value over 16, rounded with a
// dither bit that is the carry of a 16-bit phase stepping by 33335, saturated, and never
// crossing zero.
int WantCode(int16_t s, long k)
{
    // The carry is the growth of floor(k * 33335 / 65536) since the previous value: 0 for k = 0
    // and 1, 1 for k = 2 (66670 passes 65536), 0 for k = 3.
    const long carry = (k * 33335) / 65536 - (k > 0 ? ((k - 1) * 33335) / 65536 : 0);
    // Integer division would round negative sums towards zero; -32768 without a carry gives -32761
    // / 16 = -2047.6, which has to become -2048.
    int c = int(std::floor((s + 7 + carry) / 16.0));
    c = std::clamp(c, -2048, 2047);
    // For -1 the sum is 6 or 7 and the floor 0, so the code is pulled back to -1, or 0xFFF.
    if (s < 0)
        c = std::min(c, -1);
    return c & 0xFFF;
}

std::vector<uint8_t> PacketizeInChunks(IqTsPacketizer& p, const std::vector<int16_t>& iq, std::mt19937& rng)
{
    std::vector<uint8_t> ts;
    const int total = int(iq.size() / 2);
    int at = 0;
    while (at < total) {
        const int want = std::min<int>(std::uniform_int_distribution<int>(0, 150)(rng), total - at);
        int done = 0;
        // A call stops once a packet is full, so 150 samples offered to an empty 61-sample packet
        // go as 61, 61 and 28. A want of 0 still makes one call, to show that an empty offer
        // disturbs nothing.
        while (done < want || want == 0) {
            int taken = -1;
            const uint8_t* packet = nullptr;
            EXPECT_EQ(p.Packetize(&iq[2 * size_t(at + done)], want - done, &taken, &packet), KVAPI_OK);
            done += taken;
            if (packet)
                ts.insert(ts.end(), packet, packet + 188);
            if (want == 0)
                break;
        }
        at += want;
    }
    return ts;
}

TEST(IqTsPacketizerTest, UnpackerRecoversEveryCodeAndFrameMarker)
{
    const struct { int mode, frame, perPacket; } cases[] = {
        {0, 61 * 40, 61},  // frames aligned to packets
        {0, 5000, 61},
        {1, 4321, 60},
        {1, 60, 60},  // a frame in every packet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " frame " << c.frame);
        std::mt19937 rng(c.frame);
        const int samples = c.perPacket * 400;
        std::vector<int16_t> iq(2 * size_t(samples));
        for (auto& v : iq)
            v = int16_t(std::uniform_int_distribution<int>(-32768, 32767)(rng));
        // The extremes and the rounding edges too.
        const int16_t edges[] = {32767, -32768, -1, 0, 8, 7, -8, -9, 32760, -32760};
        for (size_t k = 0; k < std::size(edges); ++k)
            iq[100 + k] = edges[k];

        IqTsPacketizer p;
        ASSERT_EQ(p.Init(c.mode, c.frame, 0x1ABC), KVAPI_OK);
        const std::vector<uint8_t> ts = PacketizeInChunks(p, iq, rng);
        ASSERT_EQ(ts.size(), 400u * 188);
        const Unpacked u = Unpack(ts, c.mode);
        ASSERT_EQ(u.codes.size(), iq.size());
        for (size_t k = 0; k < iq.size(); ++k)
            ASSERT_EQ(u.codes[k], WantCode(iq[k], long(k))) << "value " << k << " = " << iq[k];
        for (size_t pk = 0; pk < u.frameOffsets.size(); ++pk) {
            const long first = long(pk) * c.perPacket;
            // Rounds first up to a multiple of the frame length. With frames of 5000 and 61
            // samples a packet, packet 81 starts at 4941 and expects offset 59; packet 82 starts
            // at 5002 and expects -1.
            const long next = (first + c.frame - 1) / c.frame * c.frame;  // next frame start
            const int want = next < first + c.perPacket ? int(next - first) : -1;
            ASSERT_EQ(u.frameOffsets[pk], want) << "packet " << pk;
        }
        if (c.mode == 1) {
            for (size_t pk = 0; pk < u.pids.size(); ++pk) {
                ASSERT_EQ(u.pids[pk], 0x1ABC);
                ASSERT_EQ(u.counters[pk], int(pk % 16));
            }
        }
    }
}

TEST(IqTsPacketizerTest, RoundsToTwelveBitsWithoutWrapping)
{
    const struct { uint16_t v; bool dither; int code; } cases[] = {
        {0x7FFF, false, 0x7FF}, {0x7FFF, true, 0x7FF}, {0xFFFF, false, 0xFFF},
        {0xFFFF, true, 0xFFF},  {0x8000, false, 0x800}, {0x8000, true, 0x800},
        {8, false, 0},          {8, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.v << " dither " << c.dither);
        IqTsPacketizer p;
        ASSERT_EQ(p.Init(0, 1000, 0), KVAPI_OK);
        // The phase steps 0, 33335, 66670: the third value is the first with a carry.
        std::vector<uint16_t> iq(122, 0);
        // At index 2 the value 8 gives (8 + 7 + 1) / 16 = 1; at index 0, without the carry, 15 /
        // 16 drops to 0.
        iq[c.dither ? 2 : 0] = c.v;
        int taken = 0;
        const uint8_t* packet = nullptr;
        ASSERT_EQ(p.Packetize(iq.data(), 61, &taken, &packet), KVAPI_OK);
        ASSERT_NE(packet, nullptr);
        const std::vector<uint8_t> ts(packet, packet + 188);
        EXPECT_EQ(Unpack(ts, 0).codes[c.dither ? 2 : 0], c.code);
    }
}

TEST(IqTsPacketizerTest, PartialPacketsAndModes)
{
    IqTsPacketizer p;
    int taken = -1;
    const uint8_t* packet = nullptr;
    const std::vector<int16_t> iq(2 * 100, 5);
    EXPECT_EQ(p.Packetize(iq.data(), 10, &taken, &packet), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(p.Init(2, 1000, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(p.Packetize(iq.data(), 10, &taken, &packet), KVAPI_E_NOT_SUPPORTED);

    ASSERT_EQ(p.Init(0, 1000, 0), KVAPI_OK);
    ASSERT_EQ(p.Packetize(iq.data(), 40, &taken, &packet), KVAPI_OK);
    EXPECT_EQ(taken, 40);
    EXPECT_EQ(packet, nullptr);
    // The 40 samples already held count too: 40 + 20 is short of 61, 40 + 21 makes one packet, and
    // 40 + 143 = 183 makes three.
    EXPECT_EQ(p.SamplesToBytes(20), 0);
    EXPECT_EQ(p.SamplesToBytes(21), 188);
    EXPECT_EQ(p.SamplesToBytes(21 + 122), 3 * 188);
    ASSERT_EQ(p.Packetize(iq.data(), 100, &taken, &packet), KVAPI_OK);
    EXPECT_EQ(taken, 21);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet[1], 0x40);  // the first packet starts a frame at its first sample
    EXPECT_EQ(p.Buffered(), 0);

    ASSERT_EQ(p.Init(1, 1000, 0x1FFF), KVAPI_OK);  // Init starts over
    EXPECT_EQ(p.SamplesPerPacket(), 60);
    EXPECT_EQ(p.SamplesToBytes(59), 0);
    EXPECT_EQ(p.SamplesToBytes(60), 188);
}

} // namespace
} // namespace Kvapi
