/*
 * Checks the offset arithmetic, wrapping copies and argument checks of a small ring buffer. The
 * fixture lays a 64-byte ring over a plain array, so a test can compare returned pointers and
 * copied bytes with that array directly. Offset, driver and transfer rules run from tables of
 * cases, with the failing row named by a trace. The transfer check is a free function and needs no
 * fixture.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "Proxy/Core/KvRing.h"

using namespace Kvapi;

namespace {

constexpr int32_t kSize = 64;

class KvRingTest : public ::testing::Test
{
protected:
    KvRingTest() { m_ring.Assign(m_bytes.data(), kSize, kSize - 8); }

    alignas(4) std::array<uint8_t, kSize> m_bytes{};
    KvRingBuffer m_ring;
};

TEST_F(KvRingTest, OffsetsWrapAtTheRingEnd)
{
    // Each row is worked modulo 64. From 60 to 4 the distance is 4 - 60 + 64 = 8. Room keeps one
    // word back, so from 16 to 8 it is 8 - 16 - 4 + 64 = 52.
    const struct
    {
        int32_t from, to;
        int32_t distance;  // unread from a reader at from to a writer at to
        int32_t room;      // what a writer at from may add before a reader at to
    } cases[] = {
        {0, 0, 0, kSize - 4},    // empty: a full ring must look different
        {8, 12, 4, 0},           // the writer stops a word short of the reader
        {8, 16, 8, 4},
        {60, 4, 8, kSize - 60},  // across the end
        {4, 60, 56, 52},
        {16, 8, kSize - 8, kSize - 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(m_ring.Distance(c.from, c.to), c.distance);
        EXPECT_EQ(m_ring.Room(c.from, c.to), c.room);
    }
    // 60 + 4 lands exactly on the end and must give 0, because 64 is not an offset inside the
    // ring.
    EXPECT_EQ(m_ring.Advance(60, 4), 0);
    EXPECT_EQ(m_ring.Advance(60, 8), 4);
    EXPECT_EQ(m_ring.Advance(0, INT32_MAX), int32_t(INT32_MAX % kSize));
}

TEST_F(KvRingTest, WindowStopsAtTheEndOrTheAvailableBytes)
{
    // Neither count can be -1 in a correct answer, so an output that was not written shows.
    int count = -1;
    int contiguous = -1;
    // Only 64 - 56 = 8 of the 16 bytes lie before the end; the other 8 continue at offset 0.
    EXPECT_EQ(m_ring.Window(56, 16, &count, &contiguous), m_bytes.data() + 56);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(contiguous, 8);
    EXPECT_EQ(m_ring.Window(8, 12, &count, &contiguous), m_bytes.data() + 8);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(contiguous, 12);
    EXPECT_EQ(m_ring.Window(8, 12, nullptr, nullptr), m_bytes.data() + 8);
}

TEST_F(KvRingTest, CopiesWrapAroundTheEnd)
{
    std::array<uint8_t, 12> in{};
    std::iota(in.begin(), in.end(), uint8_t(1));
    // The values 1 to 4 go to offsets 60 to 63 and 5 to 12 to offsets 0 to 7. Byte 8 must stay 0,
    // which shows that the copy stops in time.
    m_ring.CopyIn(kSize - 4, in.data(), int32_t(in.size()));
    EXPECT_EQ(m_bytes[kSize - 4], 1);
    EXPECT_EQ(m_bytes[0], 5);
    EXPECT_EQ(m_bytes[7], 12);
    EXPECT_EQ(m_bytes[8], 0);
    std::array<uint8_t, 12> out{};
    m_ring.CopyOut(kSize - 4, out.data(), int32_t(out.size()));
    EXPECT_EQ(out, in);
}

TEST_F(KvRingTest, DriverOffsetMustAddressTheRing)
{
    const struct
    {
        bool ring;
        uint32_t offset;
        KVAPI_RESULT want;
    } cases[] = {
        {true, 0, KVAPI_OK},
        {true, kSize - 1, KVAPI_OK},
        {true, kSize, KVAPI_E_DEV_DRIVER},
        {true, UINT32_MAX, KVAPI_E_DEV_DRIVER},
        // Without a ring the offset is only kept: it must still fit one.
        {false, kSize, KVAPI_OK},
        {false, uint32_t(INT32_MAX), KVAPI_OK},
        {false, uint32_t(INT32_MAX) + 1, KVAPI_E_DEV_DRIVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ring << " " << c.offset);
        KvRingBuffer ring;
        if (c.ring)
            ring = m_ring;
        // -7 marks the output as untouched: a refused offset must not be stored.
        int32_t out = -7;
        EXPECT_EQ(ring.CheckDriverOffset(c.offset, &out), c.want);
        EXPECT_EQ(out, c.want == KVAPI_OK ? int32_t(c.offset) : -7);
    }
}

TEST(KvRingCheckTransferTest, NeedsWholeWordsAtAnAlignedAddress)
{
    // The alignment makes data a valid word address and data + 1 a misaligned one on every run.
    alignas(4) uint8_t data[16] = {};
    const struct
    {
        const void* data;
        int count;
        int32_t available;
        KVAPI_RESULT want;
    } cases[] = {
        {data, 8, 8, KVAPI_OK},
        {data, 12, 8, KVAPI_E_INVALID_SIZE},
        {data, -4, 8, KVAPI_E_INVALID_SIZE},
        {data, 6, 8, KVAPI_E_INVALID_SIZE},
        {data + 1, 8, 8, KVAPI_E_INVALID_BUF},
        {data + 1, 6, 8, KVAPI_E_INVALID_SIZE},  // the size is judged first
        {nullptr, 4, 8, KVAPI_E_INVALID_BUF},
        {nullptr, 0, 0, KVAPI_OK},               // nothing to move needs no data
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.data << " " << c.count << "/" << c.available);
        EXPECT_EQ(KvRingCheckTransfer(c.data, c.count, c.available), c.want);
    }
}

} // namespace
