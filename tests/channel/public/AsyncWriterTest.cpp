// The asynchronous writer between a producer and a port: the producer never waits, the
// port gets blocks of at least 256 KiB only when its FIFO has room for them, underflows
// count only while sending, and every byte arrives in order.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "Channel/Mplp/AsyncWriter.h"
#include "KvOutpChannel.h"
#include "PublicChannelFixture.h"
#include "SimFifoPort.h"

using namespace Kvapi;

namespace {

constexpr int64_t kBlock = AsyncWriter::kMinBlock;

class AsyncWriterTest : public PublicChannelTest
{
protected:
    void SetUp() override
    {
        SetOutpChannelFactory([this](OutpChannelClass, Device*, int port, const std::atomic<bool>*) {
            return std::unique_ptr<OutpChannel>(new SimFifoPort(port, m_Port));
        });
        if (Sfn())
            Card({CAP_OUTPUT, CAP_IP, CAP_TX_SFN}, IOCONFIG_OUTPUT);
        else
            Card({CAP_OUTPUT, CAP_IP}, IOCONFIG_OUTPUT);
        ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    }
    virtual bool Sfn() const { return false; }
    /// Writes bytes 0, 1, 2, ... continuing the stream the test has written so far.
    bool Produce(int64_t n)
    {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        for (auto& v : b)
            v = uint8_t(m_Next++);
        return m_Writer.Write(b.data(), n);
    }
    int Flag(bool latched)
    {
        int c = -1, l = -1;
        EXPECT_EQ(m_Writer.GetFlags(c, l), KVAPI_OK);
        return latched ? l : c;
    }

    SimFifoState m_Port;
    KvOutpChannel m_Ch;
    AsyncWriter m_Writer{&m_Ch};
    uint32_t m_Next = 0;
};

TEST_F(AsyncWriterTest, ProducerNeverWaitsAndRefusesWhatDoesNotFit)
{
    const int64_t size = AsyncWriter::kRingSize;
    std::vector<uint8_t> big(static_cast<size_t>(size));
    EXPECT_FALSE(m_Writer.Write(big.data(), size - 3));
    EXPECT_TRUE(m_Writer.Write(big.data(), size - 4));
    EXPECT_FALSE(m_Writer.Write(big.data(), 1));
    m_Writer.Rewind();
    EXPECT_EQ(m_Writer.Pending(), 0);

    // A port whose FIFO stays full: the worker cannot move anything, and the producer's
    // writes are refused at once rather than waiting for it.
    m_Port.m_Drains = false;
    m_Port.Set(m_Port.m_FifoSize, 3);
    ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
    int accepted = 0;
    while (Produce(100000))
        ++accepted;
    EXPECT_EQ(accepted, 10);
    EXPECT_FALSE(Produce(1000000));
    m_Writer.Stop();
    EXPECT_EQ(m_Port.ByteCount(), 0u);
}

TEST_F(AsyncWriterTest, MovesBlocksOfAtLeast256KiBOnlyIntoRoomForThem)
{
    m_Port.m_Drains = false;
    m_Port.m_LogData = true;
    m_Port.m_FifoSize = 1 << 20;
    m_Port.Set(0, 3);
    ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
    ASSERT_TRUE(Produce(kBlock - 1));
    ASSERT_TRUE(Produce(1));
    // Had the worker written the 262143 bytes, the first move would be 262140 bytes.
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == size_t(kBlock); }));
    EXPECT_EQ(m_Port.TakeLog(), (std::vector<std::string>{"load 0", "write 262144"}));

    // One byte short of room for a block: the worker polls and writes nothing.
    m_Port.Set((1 << 20) - int(kBlock) + 1, 3);
    ASSERT_TRUE(Produce(300000));
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Log.size() >= 3; }));
    for (const std::string& e : m_Port.TakeLog())
        EXPECT_EQ(e.rfind("load", 0), 0u) << e;
    EXPECT_EQ(m_Port.ByteCount(), size_t(kBlock));

    // Room again: everything pending goes, in whole 4-byte units, the tail staying behind.
    m_Port.Set(0, 3);
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() > size_t(kBlock); }));
    m_Writer.Stop();
    EXPECT_EQ(m_Port.ByteCount(), size_t(kBlock) + 300000);
    EXPECT_EQ(m_Writer.Pending(), 0);
}

TEST_F(AsyncWriterTest, UnderflowOnlyWhileSending)
{
    m_Port.m_Drains = false;
    m_Port.m_SfnStatus = 1;  // no TX_SFN on this port: not asked
    ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
    const struct { int load, tx, current, latched; } steps[] = {
        {50000, 2, 0, 0},    // low while holding: not an underflow
        {50000, 3, 2, 2},    // low while sending
        {200000, 3, 0, 2},   // recovered; the latched flag stays
        {50000, 3, 2, 2},
    };
    size_t moved = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "load " << s.load << " tx " << s.tx);
        m_Port.Set(s.load, s.tx);
        ASSERT_TRUE(Produce(kBlock));
        moved += size_t(kBlock);
        ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == moved; }));
        m_Port.Set(s.load, s.tx);  // the writes raised the load
        EXPECT_EQ(Flag(false), s.current);
        EXPECT_EQ(Flag(true), s.latched);
    }
    m_Port.Set(0, 2);  // the current flag shows only while sending
    EXPECT_EQ(Flag(false), 0);
    EXPECT_EQ(Flag(true), 2);
    m_Writer.ClearFlags(1);
    EXPECT_EQ(Flag(true), 2);
    m_Writer.ClearFlags(2);
    m_Port.Set(0, 3);
    EXPECT_EQ(Flag(false), 0);
    EXPECT_EQ(Flag(true), 0);
}

class AsyncWriterSfnTest : public AsyncWriterTest
{
protected:
    bool Sfn() const override { return true; }
};

// On an SFN port a low load while the SFN logic holds the output is no underflow, and the
// watch leaves the flag as it was; a port without SFN never asks (its status is ignored).
TEST_F(AsyncWriterSfnTest, UnderflowWatchWaitsWhileTheSfnLogicHolds)
{
    m_Port.m_Drains = false;
    ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
    const struct { int load, sfn, current, latched; } steps[] = {
        {50000, 1, 0, 0},   // held: low is expected
        {50000, 0, 2, 2},   // released and low: underflow
        {200000, 1, 2, 2},  // held again: not cleared either
        {200000, 0, 0, 2},
    };
    size_t moved = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "load " << s.load << " sfn " << s.sfn);
        {
            std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
            m_Port.m_SfnStatus = s.sfn;
        }
        m_Port.Set(s.load, 3);
        ASSERT_TRUE(Produce(kBlock));
        moved += size_t(kBlock);
        ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == moved; }));
        m_Port.Set(s.load, 3);
        EXPECT_EQ(Flag(false), s.current);
        EXPECT_EQ(Flag(true), s.latched);
    }
}

TEST_F(AsyncWriterTest, StopWhileWaitingForDataEndsTheThreadAtOnce)
{
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
        ASSERT_EQ(m_Writer.StartIfStopped(), KVAPI_OK);
        ASSERT_TRUE(Produce(1000));  // not enough to move: the worker waits for more
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = std::chrono::steady_clock::now();
        m_Writer.Stop();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(m_Writer.Started());
        // Woken by the stop, not by the end of its one-second wait step.
        EXPECT_LT(took, std::chrono::milliseconds(500));
        m_Writer.Rewind();
    }
    EXPECT_EQ(m_Port.ByteCount(), 0u);
}

TEST_F(AsyncWriterTest, RefusedWriteStaysInTheRingAndIsReported)
{
    m_Port.Set(0, 3);
    m_Port.m_RefusedWrites = 1;
    ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
    ASSERT_TRUE(Produce(kBlock));
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == size_t(kBlock); }));
    m_Writer.Stop();
    const std::vector<uint8_t> got = m_Port.Bytes();
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], uint8_t(i)) << i;
    EXPECT_EQ(m_Writer.Pending(), 0);
    EXPECT_EQ(m_Writer.WriteError(), KVAPI_E_DEV_DRIVER);
    m_Writer.Rewind();
    EXPECT_EQ(m_Writer.WriteError(), KVAPI_OK);
}

TEST_F(AsyncWriterTest, BytesReachThePortInOrder)
{
    m_Port.Set(0, 3);
    ASSERT_EQ(m_Writer.Start(), KVAPI_OK);
    std::vector<uint8_t> stream(12 << 20);
    std::mt19937 rng(7);
    for (auto& b : stream)
        b = uint8_t(rng());
    std::thread producer([&] {
        size_t at = 0;
        std::mt19937 sizes(3);
        while (at < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - at, 1 + sizes() % 70000);
            if (m_Writer.Write(&stream[at], int64_t(n)))
                at += n;
            else
                std::this_thread::yield();  // full: offer again later
        }
    });
    producer.join();
    ASSERT_TRUE(m_Port.WaitUntil([&] { return stream.size() - m_Port.m_Bytes.size() < size_t(kBlock); }));
    m_Writer.Stop();
    const std::vector<uint8_t> got = m_Port.Bytes();
    ASSERT_EQ(got.size() % 4, 0u);
    ASSERT_EQ(got.size() + size_t(m_Writer.Pending()), stream.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
}

} // namespace
