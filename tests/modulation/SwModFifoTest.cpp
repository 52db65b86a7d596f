// The stream ring of host modulation and the framed-input readers over it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Modulation/SwModFifo.h"
#include "Modulation/SwModInputReaders.h"

using namespace Kvapi;

namespace {

// Each test starts on an empty 4096-byte ring. A failed assertion here keeps the test body from
// running, so no test works on a ring without memory.
struct SwModFifoFixture : testing::Test
{
    void SetUp() override
    {
        ASSERT_EQ(fifo.Init(), KVAPI_OK);
        ASSERT_EQ(fifo.Allocate(4096), KVAPI_OK);
    }
    // A zero timeout makes a ring without room fail at once instead of hanging the test. The
    // assertion leaves only this helper, so the calling test still runs on.
    void Put(const std::vector<uint8_t>& bytes) { ASSERT_EQ(fifo.Write(bytes.data(), int(bytes.size()), 0), KVAPI_OK); }
    SwModFifo fifo;
};

// The fill covers the whole vector first and the header is then written over its front, so only
// the payload keeps the fill value.
std::vector<uint8_t> SwModRecord(int length, uint8_t fill, int64_t num = 0, int64_t den = 1)
{
    std::vector<uint8_t> r(size_t(kSwModRecordHeader) + size_t(length), fill);
    SwModMakeRecordHeader(r.data(), length, num, den);
    return r;
}

// The length goes in high byte first and counts neither the 10 bytes before the payload nor the 2
// after it, hence the 12 extra bytes.
std::vector<uint8_t> SwModAf(uint32_t length, char protocol = 'T')
{
    std::vector<uint8_t> p(size_t(length) + 12, 0x55);
    p[0] = 'A';
    p[1] = 'F';
    p[2] = uint8_t(length >> 24);
    p[3] = uint8_t(length >> 16);
    p[4] = uint8_t(length >> 8);
    p[5] = uint8_t(length);
    p[9] = uint8_t(protocol);
    return p;
}

} // namespace

TEST_F(SwModFifoFixture, WrapsKeepsFourBytesFreeAndRefusesWhatCanNeverFit)
{
    EXPECT_EQ(fifo.Room(), 4092);
    EXPECT_EQ(uintptr_t(fifo.Begin()) % 4096, 0u);
    std::vector<uint8_t> a(3000), b(2000);
    for (size_t k = 0; k < a.size(); ++k)
        a[k] = uint8_t(k);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = uint8_t(k * 3 + 1);
    Put(a);
    // With 3000 bytes held only 1092 are free, so 2000 do not fit. The load of 2000 further down
    // shows that the refused write stored nothing.
    EXPECT_EQ(fifo.Write(b.data(), 2000, 0), KVAPI_E_TIMEOUT);
    fifo.Consume(3000);
    Put(b);  // wraps at the end
    EXPECT_EQ(fifo.Load(), 2000);
    std::vector<uint8_t> back(2000);
    ASSERT_EQ(fifo.Peek(back.data(), 2000), KVAPI_OK);
    EXPECT_EQ(back, b);
    uint8_t* p = nullptr;
    int contiguous = 0;
    ASSERT_EQ(fifo.WaitRead(p, contiguous, 1, 0), KVAPI_OK);
    // A reader gets only the run up to the end of the ring: 1096 of the 2000 bytes. The other 904
    // lie at its start, and Peek joins the two parts.
    EXPECT_EQ(contiguous, 4096 - 3000);
    EXPECT_EQ(fifo.Peek(back.data(), 2001), KVAPI_E_INSUF_LOAD);

    // One byte above the 4092 an empty ring can take. Waiting without limit could never end, so
    // the write must be refused even with a timeout of -1.
    std::vector<uint8_t> huge(4093);
    EXPECT_EQ(fifo.Write(huge.data(), 4093, -1), KVAPI_E_BUF_TOO_LARGE);
    EXPECT_EQ(fifo.AllocateOnce(8192), KVAPI_E_INTERNAL);
}

TEST_F(SwModFifoFixture, BlockedWriterAndReaderEndOnStop)
{
    // Only 92 bytes stay free, so the write of 1000 has to wait, as does the read on the empty
    // ring.
    std::vector<uint8_t> a(4000);
    Put(a);
    std::atomic<KVAPI_RESULT> wr{KVAPI_OK}, rd{KVAPI_OK};
    std::thread writer([&] { wr = fifo.Write(a.data(), 1000, -1); });
    SwModFifo empty;
    ASSERT_EQ(empty.Init(), KVAPI_OK);
    ASSERT_EQ(empty.Allocate(4096), KVAPI_OK);
    std::thread reader([&] {
        uint8_t* p;
        int c;
        rd = empty.WaitRead(p, c, 1, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fifo.Stop();
    empty.Stop();
    writer.join();
    reader.join();
    EXPECT_EQ(wr.load(), KVAPI_E_CANCELLED);
    EXPECT_EQ(rd.load(), KVAPI_E_CANCELLED);
    // The cancelled write must leave no part of its 1000 bytes behind.
    EXPECT_EQ(fifo.Load(), 4000);
}

TEST_F(SwModFifoFixture, WaitingWriterWakesWhenTheReaderConsumes)
{
    std::vector<uint8_t> a(4000);
    Put(a);
    std::thread writer([&] { EXPECT_EQ(fifo.Write(a.data(), 1000, 2000), KVAPI_OK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This raises the room from 92 to 2092 bytes, enough for the waiting 1000. The load then ends
    // at 4000 - 2000 + 1000 = 3000.
    fifo.Consume(2000);
    writer.join();
    EXPECT_EQ(fifo.Load(), 3000);
}

TEST_F(SwModFifoFixture, RecordReaderSkipsGarbageAndOverlongRecords)
{
    ASSERT_EQ(fifo.Reallocate(3 * 65536), KVAPI_OK);
    std::vector<uint8_t> bytes = {1, 2, 3, 0x44};  // garbage, then a lone marker byte
    // A header alone, with its length patched in low byte first. No payload follows, so a reader
    // that trusted the length would swallow the good record behind it.
    std::vector<uint8_t> tooLong = SwModRecord(0, 0);
    tooLong[2] = uint8_t(65513 & 0xFF);
    tooLong[3] = uint8_t(65513 >> 8);  // 65513: one above the limit
    bytes.insert(bytes.end(), tooLong.begin(), tooLong.end());
    const std::vector<uint8_t> good = SwModRecord(65512, 0xAB, 7, 3);
    bytes.insert(bytes.end(), good.begin(), good.end());
    Put(bytes);
    SwModRecordHeader h;
    ASSERT_TRUE(SwModFindRecord(fifo, h));
    EXPECT_EQ(h.m_Length, 65512);
    EXPECT_EQ(h.m_TimeNum, 7);
    EXPECT_EQ(h.m_TimeDen, 3);
    // The search drops what precedes the record but leaves the record itself in the ring, for the
    // caller to consume.
    EXPECT_EQ(fifo.Load(), int(good.size()));
    fifo.Consume(int(good.size()));
    Put({0x44, 0x50, 1});  // a header cut short waits for more
    EXPECT_FALSE(SwModFindRecord(fifo, h));
    EXPECT_EQ(fifo.Load(), 3);
}

TEST_F(SwModFifoFixture, AfReaderNeedsTheProtocolByteAndALengthThatFits)
{
    ASSERT_EQ(fifo.Reallocate(3 * 65536), KVAPI_OK);
    // Well formed but for its protocol byte, so that byte alone must rule it out.
    std::vector<uint8_t> bytes = SwModAf(20, 'X');
    std::vector<uint8_t> wraps = SwModAf(0);
    // 0xFFFFFFF8 + 12 wraps to 4 in 32 bits
    wraps[2] = wraps[3] = wraps[4] = 0xFF;
    wraps[5] = 0xF8;
    bytes.insert(bytes.end(), wraps.begin(), wraps.end());
    const std::vector<uint8_t> limit = SwModAf(65524);  // exactly 65536 in all
    bytes.insert(bytes.end(), limit.begin(), limit.end());
    Put(bytes);
    uint32_t l = 0;
    ASSERT_TRUE(SwModFindAfPacket(fifo, l));
    EXPECT_EQ(l, 65524u);
    EXPECT_EQ(fifo.Load(), int(limit.size()));
    fifo.Consume(int(limit.size()));
    // 65525 + 12 is 65537, one byte over the limit. The search drops the packet but may keep a
    // tail too short to reach a protocol byte at offset 9.
    Put(SwModAf(65525));
    EXPECT_FALSE(SwModFindAfPacket(fifo, l));
    EXPECT_LT(fifo.Load(), 10);
}
