/*
 * Drives the packet receive FIFO with numbered 1024-byte packets under a clock that the tests set
 * by hand. Insert places a packet by its 16-bit number and reports the first missing number and
 * how many are missing. A slot is released once the clock reaches its time plus the delay of 100
 * given to Init; GetLoad then tells how many released bytes are ready and Read takes them. The
 * table-driven tests run Teardown before each Init, because Init refuses a FIFO that is already
 * set up.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Network/VdtpPckRcvFifo.h"
#include "NetworkTestSupport.h"

namespace Kvapi {
namespace {

using Kvapi::Test::ManualClock;

constexpr uint32_t kNoPacketSize = 0;  // a mode code without a fixed packet size
constexpr uint32_t kMode188 = 17;

// The first two bytes hold the tag, high byte first, and the rest is a pattern derived from it, so
// ReadTags can both name the packet and check that it arrived whole.
std::vector<uint8_t> Payload(int tag)
{
    std::vector<uint8_t> p(1024);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(tag * 31 + i);
    p[0] = static_cast<uint8_t>(tag >> 8);
    p[1] = static_cast<uint8_t>(tag);
    return p;
}

class VdtpPckRcvFifoTest : public ::testing::Test
{
protected:
    // The assertion inside leaves only this helper when it fails; the calling test runs on.
    void Init(int size, uint32_t mode = kNoPacketSize, int maxGap = 16)
    {
        ASSERT_EQ(m_fifo.Init(size, maxGap, 100, mode), KVAPI_OK);
    }
    /// Inserts a packet whose payload is tagged with its number; returns the request.
    std::pair<int, int> Put(int seq, int time, int tag = -1)
    {
        // A tag that differs from the number marks a second copy, so the bytes read show which of
        // the two copies was kept.
        const auto p = Payload(tag < 0 ? seq : tag);
        uint16_t first = 0;
        int count = -1;
        EXPECT_EQ(m_fifo.Insert(static_cast<uint16_t>(seq), time, p.data(), &first, &count), KVAPI_OK);
        // Without missing packets the first number carries no meaning, so it is replaced by -1,
        // which no 16-bit number can equal.
        return {count == 0 ? -1 : first, count};
    }
    int Load()
    {
        int load = -1;
        EXPECT_EQ(m_fifo.GetLoad(&load), KVAPI_OK);
        return load;
    }
    std::vector<uint8_t> ReadAll()
    {
        std::vector<uint8_t> out(static_cast<size_t>(Load()));
        // Nothing released means nothing to read; a Read with the endless timeout -1 is made only
        // for bytes that are already there.
        if (!out.empty()) {
            EXPECT_EQ(m_fifo.Read(out.data(), static_cast<int>(out.size()), -1), KVAPI_OK);
        }
        return out;
    }
    /// The released bytes as the payload tags they came from, one per slot.
    std::vector<int> ReadTags()
    {
        const auto bytes = ReadAll();
        std::vector<int> tags;
        for (size_t at = 0; at + 1024 <= bytes.size(); at += 1024) {
            const int tag = bytes[at] << 8 | bytes[at + 1];
            const auto want = Payload(tag);
            // Comparing the whole slot turns a damaged or mixed payload into -1 instead of a
            // plausible tag.
            const bool whole = std::equal(want.begin(), want.end(), bytes.begin() + static_cast<long>(at));
            tags.push_back(whole ? tag : -1);
        }
        return tags;
    }

    // The clock is declared before the FIFO that is built on it, so it is constructed first and
    // destroyed last.
    ManualClock m_clock;
    VdtpPckRcvFifo m_fifo{m_clock};
};

TEST_F(VdtpPckRcvFifoTest, HoldsEightMebibytesAndOverflowsBeyond)
{
    Init(8388608);
    // 8388608 / 1024 is 8192 slots of data; the count in use is one more, and the capacity made is
    // one more again.
    EXPECT_EQ(m_fifo.SlotCapacity(), 8194);
    EXPECT_EQ(m_fifo.SlotCount(), 8193);
    EXPECT_EQ(m_fifo.SetSize(8388608), KVAPI_OK);
    const auto p = Payload(1);
    uint16_t first;
    int count;
    for (int seq = 1; seq <= 8192; ++seq)
        m_fifo.Insert(static_cast<uint16_t>(seq), 1000, p.data(), &first, &count);
    EXPECT_EQ(m_fifo.LatchedFlags().load(), 0u);
    // The extra slot does not hold data: packet 8193 finds 8192 stored, is dropped and latches
    // 0x02. The load below therefore stays at 8192 * 1024.
    m_fifo.Insert(8193, 1000, p.data(), &first, &count);
    EXPECT_EQ(m_fifo.LatchedFlags().load(), 0x02u);
    m_clock.Set(1100);
    EXPECT_EQ(Load(), 8388608);
}

TEST_F(VdtpPckRcvFifoTest, FirstPacketStartsTheSequence)
{
    Init(65536);
    // The first number after Init is taken as it comes, so 500 is not reported as a gap of 499
    // packets.
    EXPECT_EQ(Put(500, 1000).second, 0);
    EXPECT_EQ(Put(501, 1000).second, 0);
    m_clock.Set(1100);
    EXPECT_EQ(ReadTags(), (std::vector<int>{500, 501}));
    EXPECT_EQ(m_fifo.LatchedFlags().load(), 0u);
}

TEST_F(VdtpPckRcvFifoTest, ReportsGapsAndLetsLateCopiesFill)
{
    Init(65536);
    Put(9, 1000);  // expected 10 from here
    // Packet 12 arrives while 10 is expected, so 10 and 11 are requested and 13 is expected next.
    // The late copies fill their own slots without a new request.
    EXPECT_EQ(Put(12, 1000), std::make_pair(10, 2));
    EXPECT_EQ(Put(10, 1000).second, 0);
    EXPECT_EQ(Put(10, 1000, 999).second, 0);  // a second copy is dropped
    EXPECT_EQ(Put(11, 1000).second, 0);
    EXPECT_EQ(Put(13, 1000).second, 0);
    m_clock.Set(1100);
    EXPECT_EQ(ReadTags(), (std::vector<int>{9, 10, 11, 12, 13}));
    EXPECT_EQ(m_fifo.LatchedFlags().load(), 0u);
}

TEST_F(VdtpPckRcvFifoTest, JumpsRestartTheSequenceWithoutRequest)
{
    // After packet 9 the FIFO expects 10. Packet 26 is 16 ahead, which equals the maximum gap and
    // restarts the sequence; 25 is 15 ahead and still counts as a gap that starts at 10. With 4096
    // bytes there are five slots, so packet 5, five behind, is too old to be a late copy and
    // restarts as well.
    struct
    {
        const char* name;
        int size, next, want;
        uint32_t flags;
    } cases[] = {
        {"forward by the maximum gap", 65536, 26, -1, 0x80},
        {"forward by one less", 65536, 25, 10, 0},
        {"backward by the slot count", 4096, 5, -1, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fifo.Teardown();
        Init(c.size);
        Put(9, 1000);
        EXPECT_EQ(Put(c.next, 1000).first, c.want);
        EXPECT_EQ(m_fifo.LatchedFlags().load(), c.flags);
        if (c.flags != 0) {  // stored at the write index, the sequence goes on from it
            EXPECT_EQ(Put(c.next + 1, 1000).second, 0);
            m_clock.Set(1100);
            EXPECT_EQ(ReadTags(), (std::vector<int>{9, c.next, c.next + 1}));
        }
        m_clock.Set(1000);
    }
}

TEST_F(VdtpPckRcvFifoTest, GapsCountAcrossTheWrap)
{
    Init(65536);
    Put(65534, 1000);
    // The distance is taken modulo 65536: from the expected 65535 to 1 is 2, so 65535 and 0 are
    // missing.
    EXPECT_EQ(Put(1, 1000), std::make_pair(65535, 2));
    EXPECT_EQ(Put(0, 1000).second, 0);
    EXPECT_EQ(Put(65535, 1000).second, 0);
    m_clock.Set(1100);
    EXPECT_EQ(ReadTags(), (std::vector<int>{65534, 65535, 0, 1}));
}

TEST_F(VdtpPckRcvFifoTest, NoRoomDropsThePacketWithoutRequest)
{
    Init(2048);  // two slots of data
    Put(1, 1000);
    Put(2, 1000);
    // The dropped packet still moves the expected number on to 4. Without that, packet 4 would ask
    // for packet 3 again.
    EXPECT_EQ(Put(3, 1000).second, 0);
    EXPECT_EQ(m_fifo.LatchedFlags().load(), 0x02u);
    m_clock.Set(1100);
    EXPECT_EQ(ReadTags(), (std::vector<int>{1, 2}));
    EXPECT_EQ(Put(4, 1100).second, 0);  // counts as in order
}

TEST_F(VdtpPckRcvFifoTest, MissingSlotsGetSpreadTimes)
{
    // Missing slots share the time between their neighbours evenly, rounded down. Four slots
    // between 1000 and 1003 get 1000 + 3 * k / 5 for k = 1 to 4, which is 1000, 1001, 1001 and
    // 1002.
    struct
    {
        int newTime;
        std::vector<std::pair<int, int>> cutAndSlots;  // release cut, slots released
    } cases[] = {
        // missing slots at 1002, 1004, 1006, 1008
        {1010, {{1001, 1}, {1002, 2}, {1003, 2}, {1004, 3}, {1008, 5}, {1009, 5}, {1010, 6}}},
        // missing slots at 1000, 1001, 1001, 1002
        {1003, {{999, 0}, {1000, 2}, {1001, 4}, {1002, 5}, {1003, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newTime);
        m_fifo.Teardown();
        Init(65536);
        // The case before left the clock past 1100, where packets timed 1000 would be due at once.
        m_clock.Set(0);
        Put(1, 1000);
        EXPECT_EQ(Put(6, c.newTime).second, 4);
        for (const auto& [cut, slots] : c.cutAndSlots) {
            // The release cut is the clock less the delay of 100, so cut 1002 needs the clock at
            // 1102.
            m_clock.Set(static_cast<uint32_t>(cut + 100));
            EXPECT_EQ(Load(), slots * 1024) << "cut " << cut;
        }
    }
}

TEST_F(VdtpPckRcvFifoTest, OpenGapsBecomeErrorMarkedNullPacketsOnThePacketGrid)
{
    // Each filler packet starts where the packet grid of the stream puts it. With 188 bytes, slot
    // 0 ends 84 bytes into its sixth packet, which started at 940, so the first start in slot 1 is
    // 188 - 84 = 104. Two slots are 2048 bytes, 168 past a start, which gives 20 in slot 2.
    struct
    {
        uint32_t mode;
        int size;
        int phaseAfterSlot0, fill1, fill2;
    } cases[] = {
        {kMode188, 188, 940, 104, 20},
        {18, 204, 1020, 200, 196},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        m_fifo.Teardown();
        Init(65536, c.mode);
        EXPECT_EQ(m_fifo.PacketSize(), c.size);
        m_clock.Set(0);
        Put(1, 1000);
        EXPECT_EQ(Put(4, 1030).second, 2);  // slots 1 and 2 stay missing
        m_clock.Set(1100);
        // The phase moves only when GetLoad releases a slot, not when the clock does; that is why
        // it is read on both sides of Load.
        EXPECT_EQ(m_fifo.Phase(), 1024);
        EXPECT_EQ(Load(), c.phaseAfterSlot0);  // whole packets only
        EXPECT_EQ(m_fifo.Phase(), c.phaseAfterSlot0);
        EXPECT_EQ(m_fifo.LatchedFlags().load(), 0u);
        // The two missing slots got the times 1010 and 1020, so at 1100 they were still open to
        // late copies. Releasing them now makes the loss final and latches 0x80.
        m_clock.Set(1200);
        const auto bytes = ReadAll();
        ASSERT_GE(bytes.size(), 3u * 1024);
        EXPECT_EQ(bytes.size() % static_cast<size_t>(c.size), 0u);
        EXPECT_EQ(m_fifo.LatchedFlags().load(), 0x80u);
        for (const auto& [slot, from] : {std::pair{1, c.fill1}, std::pair{2, c.fill2}}) {
            for (int at = slot * 1024 + from; at < (slot + 1) * 1024; at += c.size) {
                SCOPED_TRACE(at);
                // 0x47 is the transport stream sync byte; 0x9F 0xFF is the null packet identifier
                // 0x1FFF with the transport error bit set.
                const uint8_t header[4] = {0x47, 0x9F, 0xFF, 0x10};
                // A filler packet may run over the slot's end, so the checks stop there; slot 3
                // holds real data.
                for (int b = 0; b < 4 && at + b < (slot + 1) * 1024; ++b)
                    EXPECT_EQ(bytes[static_cast<size_t>(at + b)], header[b]);
                for (int b = 4; b < c.size && at + b < (slot + 1) * 1024; ++b)
                    ASSERT_EQ(bytes[static_cast<size_t>(at + b)], 0);
            }
        }
        // Slot 0 and slot 3 keep their data.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1024, Payload(1).begin()));
        EXPECT_EQ(bytes[3 * 1024], Payload(4)[0]);
        m_clock.Set(1000);
    }
}

TEST_F(VdtpPckRcvFifoTest, FillerFollowsTheModeWordsExtraBytes)
{
    // Bit 25 puts 8 bytes before each packet; code 25 marks byte 204 of the packet.
    Init(65536, 25u | 1u << 25);
    EXPECT_EQ(m_fifo.PacketSize(), 216);
    m_clock.Set(0);
    Put(1, 1000);
    Put(3, 1000);
    m_clock.Set(1100);
    std::vector<uint8_t> bytes(static_cast<size_t>(Load()));
    ASSERT_GE(bytes.size(), 1024u + 216u);
    ASSERT_EQ(m_fifo.Read(bytes.data(), static_cast<int>(bytes.size()), -1), KVAPI_OK);
    // 1024 % 216 is 160, so the packet cut by the end of slot 0 has 56 bytes left and the next one
    // starts 56 bytes into slot 1.
    const int h = 216 - 1024 % 216;  // first packet start in slot 1
    const size_t at = 1024 + static_cast<size_t>(h);
    EXPECT_EQ(bytes[at + 8], 0x47);
    EXPECT_EQ(bytes[at + 9], 0x9F);
    EXPECT_EQ(bytes[at + 8 + 204], 0x58);
    EXPECT_EQ(bytes[at], 0);
}

TEST_F(VdtpPckRcvFifoTest, AFutureSlotHoldsBackLaterOnes)
{
    Init(65536);
    Put(1, 1000);
    // Release goes strictly in slot order. Packet 3 is due at 1110, but it waits behind packet 2,
    // which is due at 1300.
    Put(2, 1200);
    Put(3, 1010);
    m_clock.Set(1110);
    EXPECT_EQ(Load(), 1024);
    m_clock.Set(1300);
    EXPECT_EQ(Load(), 3 * 1024);
}

TEST_F(VdtpPckRcvFifoTest, SizeAndModeRules)
{
    Init(8192, kMode188);
    EXPECT_EQ(m_fifo.SetSize(1000), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_fifo.SetSize(-1024), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_fifo.SetSize(16384), KVAPI_E_INVALID_SIZE);  // more slots than made
    EXPECT_EQ(m_fifo.SlotCount(), 9);
    Put(1, 1000);
    Put(2, 1000);
    // The packet size can change only while the FIFO is empty, so the refused call must leave the
    // old mode in place.
    EXPECT_EQ(m_fifo.SetMode(kNoPacketSize), KVAPI_E_INTERNAL);  // not empty
    EXPECT_EQ(m_fifo.GetMode(), kMode188);
    // Shrinking a FIFO that holds data starts it over within the new slots.
    EXPECT_EQ(m_fifo.SetSize(1024), KVAPI_OK);
    EXPECT_EQ(m_fifo.SlotCount(), 2);
    // Shrinking discarded both packets, so the mode change that failed above is now accepted.
    EXPECT_EQ(m_fifo.SetMode(kNoPacketSize), KVAPI_OK);
    EXPECT_EQ(m_fifo.PacketSize(), -1);
    // The sequence also started over: 7 follows 2 without a gap being filled in.
    Put(7, 1000);
    m_clock.Set(1100);
    EXPECT_EQ(ReadTags(), std::vector<int>{7});
}

TEST_F(VdtpPckRcvFifoTest, UninitialisedOperationsAreInternalErrors)
{
    int load;
    uint16_t first;
    int count;
    const auto p = Payload(0);
    uint8_t buf[16];
    EXPECT_EQ(m_fifo.SetSize(1024), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_fifo.Reset(), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_fifo.SetMode(0), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_fifo.Insert(1, 0, p.data(), &first, &count), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_fifo.GetLoad(&load), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_fifo.Read(buf, 16, 10), KVAPI_E_INTERNAL);
    Init(1024);
    EXPECT_EQ(m_fifo.Init(1024, 16, 100, 0), KVAPI_E_INTERNAL);
}

TEST_F(VdtpPckRcvFifoTest, ReadTimeOutsAndLengths)
{
    Init(4096, kNoPacketSize);
    uint8_t buf[4096];
    // A timeout of 0 is refused as an argument; -1 means waiting without end.
    EXPECT_EQ(m_fifo.Read(buf, 10, 0), KVAPI_E_INVALID_TIMEOUT);
    // The size is checked before waiting. More bytes than the FIFO can hold would otherwise keep
    // an endless read waiting for good.
    EXPECT_EQ(m_fifo.Read(buf, 4097, -1), KVAPI_E_INVALID_SIZE);  // never fits
    EXPECT_EQ(m_fifo.Read(buf, -1, -1), KVAPI_E_INVALID_SIZE);
    Put(1, 1000);
    // The slot is due only at 1100: a finite wait gives up without taking anything.
    EXPECT_EQ(m_fifo.Read(buf, 100, 30), KVAPI_E_TIMEOUT);
    m_clock.Set(1100);
    EXPECT_EQ(Load(), 1024);
    // Partial reads run on through the slots.
    Put(2, 1000);
    const auto want1 = Payload(1), want2 = Payload(2);
    ASSERT_EQ(m_fifo.Read(buf, 100, -1), KVAPI_OK);
    // This read begins 100 bytes into the first slot and crosses into the second: 924 + 1024 =
    // 1948.
    ASSERT_EQ(m_fifo.Read(buf + 100, 1948, -1), KVAPI_OK);
    EXPECT_TRUE(std::equal(want1.begin(), want1.end(), buf));
    EXPECT_TRUE(std::equal(want2.begin(), want2.end(), buf + 1024));
    EXPECT_EQ(Load(), 0);
}

TEST(VdtpPckRcvFifoWaitTest, EndlessReadWaitsForTheRelease)
{
    ManualClock clock(true);  // every poll step moves time on
    VdtpPckRcvFifo fifo(clock);
    ASSERT_EQ(fifo.Init(8192, 16, 100, 0), KVAPI_OK);
    const auto p = Payload(5);
    uint16_t first;
    int count;
    // Stamped with the current time, the packet is due 100 later, so the read has to wait for the
    // clock.
    fifo.Insert(1, static_cast<int32_t>(clock.Ticks()), p.data(), &first, &count);
    const uint32_t start = clock.Ticks();
    std::vector<uint8_t> out(1024);
    ASSERT_EQ(fifo.Read(out.data(), 1024, -1), KVAPI_OK);
    EXPECT_GE(clock.Ticks() - start, 100u);
    EXPECT_EQ(out, p);
}

TEST(VdtpPckRcvFifoWaitTest, TeardownEndsAWaitingRead)
{
    ManualClock clock;
    VdtpPckRcvFifo fifo(clock);
    ASSERT_EQ(fifo.Init(8192, 16, 100, 0), KVAPI_OK);
    KVAPI_RESULT result = KVAPI_OK;
    std::thread reader([&] {
        uint8_t buf[1024];
        result = fifo.Read(buf, 1024, -1);
    });
    // Gives the reader time to enter Read, where it waits because no packet was inserted and the
    // clock stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fifo.Teardown();
    reader.join();
    // The join above orders the reader's write to the result before this read of it.
    EXPECT_EQ(result, KVAPI_E_INTERNAL);
}

} // namespace
} // namespace Kvapi
