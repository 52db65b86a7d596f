/*
 * Tests the scheduler that hands stored PCR packets back out across the packet slots of each
 * layer. A test calls Reset, then NewFrame, reports incoming packets through OnPcrPacket or
 * OnOtherPacket, and draws slots with NextPcrPacket, which returns null for a slot without a PCR.
 * What was learned about a PID carries over into later frames, so expectations depend on the
 * frames before. The helpers build packets with a known PCR and decode what comes back.
 */
#include "Modulation/IsdbtPcrInfo.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace Kvapi {
namespace {

std::array<uint8_t, 188> PiPcrPacket(int pid, int64_t base, int ext)
{
    std::array<uint8_t, 188> p{};
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    // Adaptation field without payload: the length byte 0xB7 is 183, which fills the packet (4 + 1
    // + 183 = 188), and flag 0x10 in the next byte announces a PCR.
    p[3] = 0x20;
    p[4] = 0xB7;
    p[5] = 0x10;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    // The last bit of the 33-bit base sits on top, six reserved ones follow, and the ninth
    // extension bit is lowest. Extension 400 becomes 1 here and 144 in the next byte, so values
    // above 299 can be fed in too.
    p[10] = uint8_t(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
    p[11] = uint8_t(ext);
    return p;
}

int64_t PiPcr(const uint8_t* p)
{
    const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1)
                         | (p[10] >> 7);
    // The result is in 27 MHz ticks, 300 to each step of the base.
    return base * 300 + (((p[10] & 1) << 8) | p[11]);
}

// The PIDs handed out over `slots` calls for one layer, -1 for an empty slot.
std::vector<int> PiSlots(IsdbtPcrInfo& info, int layer, int slots)
{
    std::vector<int> out;
    for (int s = 0; s < slots; ++s) {
        int index = 0;
        const uint8_t* p = info.NextPcrPacket(layer, 1 << layer, &index);
        out.push_back(p == nullptr ? -1 : ((p[1] & 0x1F) << 8) | p[2]);
    }
    return out;
}

int PiCount(const std::vector<int>& v, int pid) { return int(std::count(v.begin(), v.end(), pid)); }

TEST(IsdbtPcrInfoTest, ListedPidsAreRegeneratedEvenlyPerLayer)
{
    IsdbtPcrInfo info;
    info.Reset(3, 1000, 40, 24, 0);  // mode 3: four per PID and frame
    info.NewFrame();
    const auto a = PiPcrPacket(0x100, 123456789, 17), ab = PiPcrPacket(0x200, 5, 299);
    info.OnPcrPacket(0x100, 1, a.data(), 10);
    info.OnPcrPacket(0x200, 3, ab.data(), 20);
    EXPECT_TRUE(info.IsListed(0x100));
    // Layer 0 carries both PIDs, 2 x 4 = 8; layer 1 carries only 0x200, whose layer mask 3 covers
    // both layers.
    EXPECT_EQ(info.CountPlanned(0), 8);
    EXPECT_EQ(info.CountPlanned(1), 4);
    EXPECT_EQ(info.CountPlanned(2), 0);
    EXPECT_EQ(info.CountSeen(0), 2);
    EXPECT_EQ(info.CountPlanned(3), 0);

    const std::vector<int> layerA = PiSlots(info, 0, 40);
    EXPECT_EQ(layerA[0], 0x100) << "the first slot carries a PCR";
    EXPECT_EQ(PiCount(layerA, 0x100), 4);
    EXPECT_EQ(PiCount(layerA, 0x200), 4);
    // Evenly: 8 packets over 40 slots, one every 5.
    for (size_t s = 0; s < layerA.size(); ++s)
        EXPECT_EQ(layerA[s] != -1, s % 5 == 0) << s;
    const std::vector<int> layerB = PiSlots(info, 1, 24);
    EXPECT_EQ(PiCount(layerB, 0x200), 4);
    EXPECT_EQ(PiCount(layerB, 0x100), 0);

    // The stored PCR comes back, with its position relative to the frame start.
    info.NewFrame();
    int index = 0;
    const uint8_t* p = info.NextPcrPacket(0, 1, &index);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PiPcr(p), 123456789LL * 300 + 17);
    EXPECT_EQ(p[3], 0x20);
    // The packet was seen at position 10 of a frame that began 1000 packets before the current
    // one, hence -990.
    EXPECT_EQ(index, -1000 + 10);
    p = info.NextPcrPacket(1, 2, &index);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PiPcr(p), 5LL * 300 + 299);
}

TEST(IsdbtPcrInfoTest, PacketsWithoutPcrUnlistAndSilentPidsExpire)
{
    IsdbtPcrInfo info;
    info.Reset(1, 500, 10, 0, 0);
    info.NewFrame();
    const auto a = PiPcrPacket(0x300, 1000, 400), b = PiPcrPacket(0x301, 2000, 0);
    info.OnPcrPacket(0x300, 1, a.data(), 3);
    info.OnPcrPacket(0x301, 1, b.data(), 4);
    info.OnOtherPacket(0x300);
    EXPECT_FALSE(info.IsListed(0x300));
    info.OnPcrPacket(0x300, 1, a.data(), 5);  // ignored for the rest of the frame
    EXPECT_FALSE(info.IsListed(0x300));
    // Mode 1 plans one packet per PID, so 0x301 takes the first slot and the other nine stay
    // empty.
    EXPECT_EQ(info.CountPlanned(0), 1);
    EXPECT_EQ(PiSlots(info, 0, 10), (std::vector<int>{0x301, -1, -1, -1, -1, -1, -1, -1, -1, -1}));

    // The next frame lists it again; an extension above 299 is kept as 299.
    info.NewFrame();
    info.OnPcrPacket(0x300, 1, a.data(), 6);
    EXPECT_TRUE(info.IsListed(0x300));
    int index = 0;
    std::vector<int64_t> pcrs;
    for (int s = 0; s < 10; ++s)
        if (const uint8_t* p = info.NextPcrPacket(0, 1, &index))
            pcrs.push_back(PiPcr(p));
    // 0x301 comes first, with the PCR stored in the previous frame, because 0x300 re-entered the
    // list behind it.
    EXPECT_EQ(pcrs, (std::vector<int64_t>{2000 * 300, 1000 * 300 + 299}));

    // Silent from now on: regenerated for 20 more frames, dropped on the 21st.
    for (int f = 1; f <= 20; ++f) {
        info.NewFrame();
        ASSERT_TRUE(info.IsListed(0x300)) << f;
        ASSERT_NE(info.NextPcrPacket(0, 1, &index), nullptr);
    }
    // 0x301, silent since one frame earlier, went first.
    EXPECT_FALSE(info.IsListed(0x301));
    EXPECT_EQ(index, -20 * 500 + 6) << "the last PCR of 0x300, 20 frames back";
    info.NewFrame();
    EXPECT_FALSE(info.IsListed(0x300));
    EXPECT_EQ(info.CountPlanned(0), 0);
    EXPECT_EQ(info.NextPcrPacket(0, 1, &index), nullptr);
    // Out of range arguments are ignored.
    info.OnPcrPacket(9000, 1, a.data(), 0);
    info.OnPcrPacket(-1, 1, a.data(), 0);
    info.OnOtherPacket(8192);
    EXPECT_EQ(info.NextPcrPacket(3, 8, &index), nullptr);
}

TEST(IsdbtPcrInfoTest, UnlistingTheCursorsEntryKeepsTheWalkOnTheList)
{
    IsdbtPcrInfo info;
    info.Reset(1, 100, 6, 0, 0);
    info.NewFrame();
    const auto p1 = PiPcrPacket(0x10, 1, 0), p2 = PiPcrPacket(0x20, 2, 0), p3 = PiPcrPacket(0x30, 3, 0);
    info.OnPcrPacket(0x10, 1, p1.data(), 0);
    info.OnPcrPacket(0x20, 1, p2.data(), 1);
    info.OnPcrPacket(0x30, 1, p3.data(), 2);
    int index = 0;
    const uint8_t* first = info.NextPcrPacket(0, 1, &index);  // 0x10; the cursor is on 0x20
    ASSERT_NE(first, nullptr);
    // Dropping the entry under the cursor must move the cursor on to 0x30; one left behind could
    // hand out the dropped PID or lose the rest of the list.
    info.OnOtherPacket(0x20);  // replans: budget 2 again
    // Collects only the low PID byte, which is enough here since the three PIDs are below 0x100.
    std::vector<int> rest;
    for (int s = 0; s < 6; ++s)
        if (const uint8_t* p = info.NextPcrPacket(0, 1, &index))
            rest.push_back(p[2]);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0], 0x30);
    for (int pid : rest)
        EXPECT_NE(pid, 0x20);
}

} // namespace
} // namespace Kvapi
