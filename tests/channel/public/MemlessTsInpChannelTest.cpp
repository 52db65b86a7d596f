// The memoryless TS input: record conversion by mode, and the ring fed from the shared
// buffer by the simulated receiver's byte counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Channel/Ts/MemlessTsInpChannel.h"
#include "ChannelFixture.h"

using namespace Kvapi;
using Result = MemlessTsInpChannel::RecordResult;

namespace {

constexpr int kRec = MemlessTsInpChannel::kRecordBytes;

/// A record: time stamp, packet bytes counting from `seed`, status and length.
std::vector<uint8_t> Record(uint32_t stamp, int length, bool sync = true, uint8_t seed = 0,
                            uint8_t high = 0x50)
{
    // Layout: stamp in bytes 0 to 3, packet area in 4 to 207, then status, length and two fixed
    // bytes. All 204 packet bytes are filled even for a 188-byte packet, which makes leftover tail
    // bytes visible.
    std::vector<uint8_t> r(kRec);
    std::memcpy(r.data(), &stamp, 4);
    for (int i = 0; i < 204; ++i)
        r[4 + i] = uint8_t(seed + i);
    // With the default high part the status is 0x58 in sync and 0x50 out of sync. Another high
    // part, such as 0x60, makes the record invalid.
    r[208] = uint8_t(high | (sync ? 0x08 : 0));
    r[209] = uint8_t(length);
    r[210] = 0xA1;
    r[211] = 0xB2;
    return r;
}

} // namespace

TEST(MemlessRecordTest, ConversionByModeTimeStampAndRecordKind)
{
    constexpr int kTs = 1 << 24;
    // Loss of sync is handled per mode: 17 drops the record and reports it, 25 stores the record
    // and reports it, 20 stores it and reports nothing. A wrong length in mode 17 is dropped
    // without being reported as lost sync.
    const struct
    {
        int m_Mode;
        int m_Length;
        bool m_Sync;
        Result m_Want;
        int m_Size;   ///< without the time stamp
        bool m_Lost;  ///< out of sync reported
    } cases[] = {
        {17, 188, true, Result::Stored, 188, false},
        {17, 204, true, Result::Stored, 188, false},
        {17, 100, true, Result::Dropped, 0, false},
        {17, 188, false, Result::Dropped, 0, true},
        {18, 188, true, Result::Stored, 204, false},
        {18, 204, true, Result::Stored, 204, false},
        {19, 204, true, Result::Stored, 204, false},
        {19, 188, true, Result::Stored, 188, false},
        {20, 100, false, Result::Stored, 100, false},
        {20, 255, true, Result::Stored, 204, false},  // never past the packet area
        {25, 188, true, Result::Stored, 208, false},
        {25, 188, false, Result::Stored, 208, true},
        {21, 188, true, Result::Dropped, 0, false},
    };
    for (const auto& c : cases) {
        // Setting bit 24 in the mode puts the 4-byte time stamp in front of the data. Each row
        // runs with and without it, because it must change nothing except the size and offset.
        for (const int ts : {0, kTs}) {
            SCOPED_TRACE(testing::Message() << c.m_Mode << " len " << c.m_Length << " ts " << ts);
            const std::vector<uint8_t> rec = Record(0xDEADBEEF, c.m_Length, c.m_Sync, 7);
            uint8_t out[kRec];
            std::memset(out, 0xEE, sizeof out);
            int size = -1;
            bool lost = false;
            ASSERT_EQ(MemlessTsInpChannel::ConvertRecord(rec.data(), c.m_Mode | ts, out, &size,
                                                         &lost),
                      c.m_Want);
            EXPECT_EQ(lost, c.m_Lost);
            if (c.m_Want != Result::Stored) {
                // A record that is not stored must still set the size to 0, replacing the -1 from
                // above.
                EXPECT_EQ(size, 0);
                continue;
            }
            const int t = ts ? 4 : 0;
            ASSERT_EQ(size, t + c.m_Size);
            if (t != 0) {
                EXPECT_EQ(std::memcmp(out, rec.data(), 4), 0);
            }
            // Mode 18 pads to 204 bytes, so only its first 188 are compared here and the tail
            // separately. Mode 25 gives 208 bytes, which covers the packet area and the four bytes
            // after it.
            const int packet = c.m_Mode == 18 ? 188 : std::min(c.m_Size, 208);
            EXPECT_EQ(std::memcmp(out + t, rec.data() + 4, size_t(packet)), 0);
            if (c.m_Mode == 18) {
                // A 204-byte packet keeps its own last 16 bytes; a 188-byte one gets zeros.
                const std::vector<uint8_t> zeros(16, 0);
                EXPECT_EQ(std::memcmp(out + t + 188,
                                      c.m_Length == 204 ? rec.data() + 192 : zeros.data(), 16),
                          0);
            }
        }
    }
    // Length and sync bit are good here, so the high part of the status byte alone decides the
    // result.
    const std::vector<uint8_t> bad = Record(1, 188, true, 0, 0x60);
    uint8_t out[kRec];
    int size = 0;
    bool lost = false;
    EXPECT_EQ(MemlessTsInpChannel::ConvertRecord(bad.data(), 17, out, &size, &lost),
              Result::Invalid);
}

class MemlessTest : public ChannelTest
{
protected:
    void SetUp() override
    {
        Port(0, {CAP_INPUT, CAP_ASI}, IOCONFIG_INPUT, IOCONFIG_ASI);
        Init();
        // Exclusive access is requested because this channel refuses to attach without it.
        ASSERT_EQ(m_Ch.Attach(m_Device, true), KVAPI_OK);
        State(0).m_Value = 0;  // the HAL's own flags: none
    }
    /// The receiver writes records at its byte counter, wrapping in the shared buffer.
    void Receive(const std::vector<uint8_t>& rec, int times = 1)
    {
        ChannelPortState& s = State(0);
        ASSERT_NE(s.m_Shared, nullptr);
        for (int i = 0; i < times; ++i) {
            // The shared buffer holds 8388416 bytes, which is exactly 39568 records of 212 bytes.
            // A record therefore does not straddle the wrap, and one plain copy is enough.
            const int64_t at = (m_Written % s.m_SharedSize);
            std::memcpy(s.m_Shared + at, rec.data(), kRec);
            m_Written += kRec;
            s.m_DmaCount = uint32_t(m_Written + 1024);  // the counter starts 1024 early
        }
    }
    // Asking for the load is also what moves new records from the shared buffer into the ring, so
    // tests call it even where they ignore the number.
    int Load()
    {
        int load = -1;
        EXPECT_EQ(m_Ch.GetFifoLoad(&load), KVAPI_OK);
        return load;
    }
    void Flags(int* flags, int* latched) { ASSERT_EQ(m_Ch.GetFlags(flags, latched), KVAPI_OK); }

    MemlessTsInpChannel m_Ch{0};
    // Counts all bytes since the start and is not reduced at the wrap; the position in the buffer
    // is derived from it.
    int64_t m_Written = 0;
};

TEST_F(MemlessTest, NeedsExclusiveAccessAndIdleForModeChanges)
{
    MemlessTsInpChannel shared(0);
    EXPECT_EQ(shared.Attach(m_Device, false), KVAPI_E_EXCL_MANDATORY);
    EXPECT_EQ(m_Ch.SetRxMode(21), KVAPI_E_INVALID_MODE);
    ASSERT_EQ(m_Ch.SetRxMode(18), KVAPI_OK);
    TakeCalls();
    ASSERT_EQ(m_Ch.SetRxControl(1), KVAPI_OK);
    // Starting creates the shared buffer and then starts it with the same size. Stopping releases
    // it, and the mode may change only while no reception is running.
    const std::vector<std::string> start = {"DmaBufferCreate 1 0 0 8388416",
                                            "DmaBufferStart 0 8388416"};
    EXPECT_EQ(TakeCalls(), start);
    EXPECT_EQ(m_Ch.SetRxMode(17), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(m_Ch.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"DmaBufferRelease 0 0"});
}

TEST_F(MemlessTest, RecordsFlowThroughTheRingAcrossTheSharedBufferWrap)
{
    ASSERT_EQ(m_Ch.SetRxMode(17 | (1 << 24)), KVAPI_OK);
    ASSERT_EQ(m_Ch.SetRxControl(1), KVAPI_OK);
    State(0).m_DmaCount = 1000;  // below the start offset: nothing yet
    EXPECT_EQ(Load(), 0);

    // More records than the shared buffer holds, read in pieces as they come.
    const int total = 39568 + 500;
    std::vector<uint8_t> got;
    std::vector<uint8_t> want;
    for (int i = 0; i < total; ++i) {
        // The stamp is the record's index, so a lost, repeated or reordered record shows up in the
        // comparison. Both packet lengths must come out as 188 bytes in this mode.
        const std::vector<uint8_t> rec = Record(uint32_t(i), i % 2 ? 188 : 204, true, uint8_t(i));
        want.insert(want.end(), rec.begin(), rec.begin() + 4);
        want.insert(want.end(), rec.begin() + 4, rec.begin() + 4 + 188);
        Receive(rec);
        // Reading every 3000 records keeps the backlog near 636000 bytes, far below the buffer
        // size. The second condition fetches the last 1068 records.
        if (i % 3000 == 2999 || i == total - 1) {
            const int load = Load();
            ASSERT_EQ(load % 192, 0);
            std::vector<uint8_t> chunk(static_cast<size_t>(load));
            ASSERT_EQ(m_Ch.Read(chunk.data(), load), KVAPI_OK);
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
    }
    EXPECT_EQ(got, want);
    int flags = 0, latched = 0;
    Flags(&flags, &latched);
    EXPECT_EQ(latched & 6, 0);
}

TEST_F(MemlessTest, OverrunGapRingOverflowAndSyncLossAreFlagged)
{
    ASSERT_EQ(m_Ch.SetRxMode(25), KVAPI_OK);
    ASSERT_EQ(m_Ch.SetRxControl(1), KVAPI_OK);
    // A gap larger than the shared buffer between two conversions skips it all.
    Receive(Record(1, 188), 39568 + 1);
    // The receiver has overwritten records that were not converted yet, so none of the backlog can
    // be used and the ring stays empty.
    EXPECT_EQ(Load(), 0);
    int flags = 0, latched = 0;
    Flags(&flags, &latched);
    EXPECT_EQ(latched & 2, 2);
    ASSERT_EQ(m_Ch.ClearFlags(2), KVAPI_OK);

    // Without reading, the 8 MiB ring overflows; records out of sync latch sync loss.
    for (int i = 0; i < 8 * 1024 * 1024 / 208 + 10; i += 1000) {
        Receive(Record(1, 188, (i / 1000) % 2 == 0), 1000);
        // Converting after each batch keeps the shared buffer from being overrun, so the overflow
        // seen below comes from the ring. Records out of sync fill it too, because mode 25 stores
        // them.
        Load();
    }
    Flags(&flags, &latched);
    EXPECT_EQ(latched & 6, 6);
    // The current flag is set as well as the latched one, because the ring is still full at this
    // moment.
    EXPECT_EQ(flags & 2, 2);
    EXPECT_LE(Load(), 8 * 1024 * 1024 - 4);

    // Reset 0 clears overflow only, reset 1 also the sync loss.
    ASSERT_EQ(m_Ch.Reset(0), KVAPI_OK);
    Flags(&flags, &latched);
    EXPECT_EQ(latched & 6, 4);
    ASSERT_EQ(m_Ch.Reset(1), KVAPI_OK);
    Flags(&flags, &latched);
    EXPECT_EQ(latched & 6, 0);
    EXPECT_EQ(TakeCalls().back(), "GetRxFlags");
    EXPECT_EQ(m_Ch.Reset(2), KVAPI_E_INVALID_MODE);
}

TEST_F(MemlessTest, InvalidRecordLatchesUntilTheHalReportsIt)
{
    ASSERT_EQ(m_Ch.SetRxControl(1), KVAPI_OK);
    Receive(Record(1, 188));
    Receive(Record(2, 188, true, 0, 0x30));
    Receive(Record(3, 188));
    int load = 0;
    EXPECT_EQ(m_Ch.GetFifoLoad(&load), KVAPI_E_RX_RATE_OVF);
    // Asking again gives the same error, so the invalid record is not skipped silently. It clears
    // once GetFlags has seen bit 3 from the HAL, and then one 188-byte record of the three is
    // available.
    EXPECT_EQ(m_Ch.GetFifoLoad(&load), KVAPI_E_RX_RATE_OVF);
    int flags = 0, latched = 0;
    State(0).m_Value = 8;  // the HAL's latched bit 3
    Flags(&flags, &latched);
    EXPECT_EQ(Load(), 188);
}

TEST_F(MemlessTest, StatusAndRateScaling)
{
    State(0).m_Value = 27000000;
    int size = 0, invalid = 0, clock = 0, lock = 0, rate = 0, inv = 0;
    ASSERT_EQ(m_Ch.GetStatus(&size, &invalid, &clock, &lock, &rate, &inv), KVAPI_OK);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(clock, 1);
    EXPECT_EQ(lock, -1);
    int bps = 0;
    ASSERT_EQ(m_Ch.GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_EQ(bps, 27000000);
    State(0).m_Hal->Word(TestHal::RegBlock::General, 12) = 3 << 1;  // 204-byte packets
    ASSERT_EQ(m_Ch.GetTsRateBps(&bps), KVAPI_OK);
    // For 204-byte packets the measured rate is scaled to the 188 bytes delivered: 27000000 * 188
    // / 204 gives 24882352. The product exceeds the int range, hence the 64-bit constant. Mode 20
    // passes packets as they are, so its rate stays unscaled.
    EXPECT_EQ(bps, int(27000000LL * 188 / 204));
    ASSERT_EQ(m_Ch.SetRxMode(20), KVAPI_OK);
    ASSERT_EQ(m_Ch.GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_EQ(bps, 27000000);
    // At this low rate GetStatus reports packet size and rate as 0.
    State(0).m_Value = 100000;
    ASSERT_EQ(m_Ch.GetStatus(&size, &invalid, &clock, &lock, &rate, &inv), KVAPI_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(rate, 0);
}

TEST_F(MemlessTest, ReadWaitsEndWhenReceptionStopsOrTheChannelDetaches)
{
    ASSERT_EQ(m_Ch.SetRxControl(1), KVAPI_OK);
    std::atomic<bool> detaching{false};
    m_Ch.SetDetachFlag(&detaching);
    std::vector<uint8_t> buf(4096);
    // The flag may be set before Read starts or while it waits for data that does not come. Both
    // orders must end in KVAPI_E_CANCELLED.
    std::thread t([&] { detaching = true; });
    EXPECT_EQ(m_Ch.Read(buf.data(), 4096), KVAPI_E_CANCELLED);
    t.join();
    // Cleared so that the next Read can only end because reception has stopped.
    detaching = false;
    ASSERT_EQ(m_Ch.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(m_Ch.Read(buf.data(), 4096), KVAPI_E_IDLE);
}
