// A receive stream against the simulated device, which writes into the ring the stream
// hands it: buffers, start and stop, loads and copies across the wrap, the offsets the
// handle refuses, and a pattern drained while the device keeps writing.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "Bb2/KvBb2RxStream.h"
#include "Bb2DeviceFixture.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// A count whose every byte position within 16 MiB has its own value sequence.
uint8_t Counting(size_t n)
{
    // The low byte alone would repeat after 256 bytes and hide a slip of that length. Mixing in
    // the higher bytes gives 0 for position 0, but 1 for position 0x100 and 1 for 0x10000, so a
    // stale byte from one lap earlier in a 64 KiB ring also differs from the expected one.
    return uint8_t(n ^ (n >> 8) ^ (n >> 16));
}

class KvBb2RxStreamTest : public Bb2DeviceTest
{
protected:
    KvBb2RxStreamTest()
    {
        m_owner = m_desc.AddBlock("Rx", "IqBurstFifo");
        // Takes position 0, so that RxIq lands on stream number 1 and a number merely left at zero
        // would be noticed.
        m_desc.AddStream(m_owner, "Pad", 0);
        m_desc.AddStream(m_owner, "RxIq", 1);
        m_desc.AddStream(m_owner, "TxIq", 2);
        m_device = Attach();
    }

    /// Bound to "RxIq", with a ring of size bytes, receiving.
    void Start(KvBb2RxStream& stream, int size)
    {
        // The order is fixed: a buffer needs a bound stream, and starting needs a buffer, or the
        // calls return KVAPI_E_NOT_INITIALIZED. A failed assertion here leaves this helper but not
        // the calling test, which would go on with a stream that is not receiving.
        ASSERT_EQ(stream.Init(*m_device, "RxIq", m_owner), KVAPI_OK);
        ASSERT_EQ(stream.AllocBuffer(size), KVAPI_OK);
        ASSERT_EQ(stream.SetRxControl(1), KVAPI_OK);
    }

    void Produce(const KvBb2RxStream& stream, size_t count, uint8_t value)
    {
        const Bytes data(count, value);
        // StreamFill returns how many bytes the ring took, which is fewer than asked when it is
        // full. The test must therefore leave room for the whole count.
        ASSERT_EQ(m_node.StreamFill(stream.Stream(), data.data(), count), count);
    }

    int m_owner = -1;
    std::unique_ptr<KvBb2Device> m_device;
};

} // namespace

TEST_F(KvBb2RxStreamTest, BindsOnlyToAReceiveStreamItsOwnerHas)
{
    KvBb2RxStream stream;
    EXPECT_EQ(stream.Init(*m_device, "TxIq", m_owner), KVAPI_E_CONFIG);
    EXPECT_EQ(stream.Init(*m_device, "Nothing", m_owner), KVAPI_E_CONFIG);
    // The name alone is not enough: the same stream is refused under another owner. After three
    // refusals the object is still unbound and can be bound normally.
    EXPECT_EQ(stream.Init(*m_device, "RxIq", m_owner + 1), KVAPI_E_CONFIG);
    EXPECT_FALSE(stream.IsBound());
    ASSERT_EQ(stream.Init(*m_device, "RxIq", m_owner), KVAPI_OK);
    EXPECT_EQ(stream.Stream(), 1) << "the entry's position is the driver's stream number";
}

TEST_F(KvBb2RxStreamTest, BuffersAreWholePagesHandedToTheDriver)
{
    // Sizes are rounded up to pages of 4096 bytes, so 4097 becomes 8192. Rounding INT32_MAX up
    // would give 2147483648, one more than an int holds, so it is refused like zero and negative
    // sizes.
    const struct
    {
        int size;
        KVAPI_RESULT want;
        int pages;
    } cases[] = {{1, KVAPI_OK, 1}, {4096, KVAPI_OK, 1}, {4097, KVAPI_OK, 2},
                 {0, KVAPI_E_INVALID_ARG, 0}, {-4096, KVAPI_E_INVALID_ARG, 0},
                 {INT32_MAX, KVAPI_E_INVALID_ARG, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        KvBb2RxStream stream;
        ASSERT_EQ(stream.Init(*m_device, "RxIq", m_owner), KVAPI_OK);
        EXPECT_EQ(stream.AllocBuffer(c.size), c.want);
        int size = -1;
        EXPECT_EQ(stream.GetBufferSize(&size), c.want == KVAPI_OK ? KVAPI_OK : KVAPI_E_NOT_INITIALIZED);
        if (c.want != KVAPI_OK)
            continue;
        EXPECT_EQ(size, c.pages * 4096);
        const SimBb2Stream seen = m_node.Stream(1);
        EXPECT_EQ(seen.m_size, size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.m_buffer) % 4096, 0u);
        // A stream that already has a buffer refuses a second one, even of the same size.
        EXPECT_EQ(stream.AllocBuffer(c.size), KVAPI_E_INIT_ERROR);
    }

    KvBb2RxStream unbound;
    EXPECT_EQ(unbound.AllocBuffer(4096), KVAPI_E_NOT_INITIALIZED);
    KvBb2RxStream refused;
    ASSERT_EQ(refused.Init(*m_device, "RxIq", m_owner), KVAPI_OK);
    // The driver rejects the buffer after the size was accepted, so the handle must give it up and
    // report no size.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_OUT_OF_RESOURCES);
    EXPECT_NE(refused.AllocBuffer(4096), KVAPI_OK);
    int size;
    EXPECT_EQ(refused.GetBufferSize(&size), KVAPI_E_NOT_INITIALIZED) << "freed again";
}

TEST_F(KvBb2RxStreamTest, ControlStartsAndStops)
{
    KvBb2RxStream stream;
    ASSERT_EQ(stream.Init(*m_device, "RxIq", m_owner), KVAPI_OK);
    // Drops the requests made while binding, so that the empty list below speaks for the two
    // control calls.
    m_host.ClearRequests();
    EXPECT_EQ(stream.SetRxControl(1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(stream.SetRxControl(0), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty()) << "already idle";

    ASSERT_EQ(stream.AllocBuffer(8192), KVAPI_OK);
    EXPECT_EQ(stream.SetRxControl(2), KVAPI_E_INVALID_ARG);
    // The rate has to be set while idle; once the stream receives, the same call returns
    // KVAPI_E_NOT_IDLE.
    EXPECT_EQ(stream.SetRate(12345), KVAPI_OK);
    ASSERT_EQ(stream.SetRxControl(1), KVAPI_OK);
    EXPECT_TRUE(m_node.Stream(1).m_running);
    EXPECT_EQ(m_node.Stream(1).m_rate, 12345);
    EXPECT_EQ(stream.SetRate(1), KVAPI_E_NOT_IDLE);
    int control = -1;
    EXPECT_EQ(stream.GetRxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 1);

    m_host.FailNextIoctl(EIO);
    // The state follows what the driver confirmed. Had the handle turned idle here, it would
    // disagree with a device that is still writing into the ring, and the second stop would send
    // nothing.
    EXPECT_EQ(stream.SetRxControl(0), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(stream.GetRxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 1) << "a failed stop leaves it receiving";
    ASSERT_EQ(stream.SetRxControl(0), KVAPI_OK);
    EXPECT_FALSE(m_node.Stream(1).m_running);

    ASSERT_EQ(stream.SetRxControl(1), KVAPI_OK);
    // Called while receiving on purpose: the device has to be stopped before the memory goes away,
    // or it would write into a released ring.
    EXPECT_EQ(stream.FreeBuffer(), KVAPI_OK);
    EXPECT_FALSE(m_node.Stream(1).m_running) << "freeing stops";
    EXPECT_EQ(stream.GetRxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 0);
}

TEST_F(KvBb2RxStreamTest, LoadsAndCopiesAcrossTheWrap)
{
    KvBb2RxStream stream;
    Start(stream, 8192);
    Produce(stream, 8000, 0x11);
    // Moves the read offset to 8000 in a ring of 8192, leaving 192 bytes before the end. The 292
    // bytes that follow then split into 192 at the end and 100 at the start, so the write offset
    // is 8292 - 8192 = 100, and the load is 100 - 8000 + 8192 = 292.
    ASSERT_EQ(stream.Advance(8000), KVAPI_OK);
    Bytes tail(192, 0xAA), head(100, 0xBB);
    ASSERT_EQ(m_node.StreamFill(1, tail.data(), tail.size()), 192u);
    ASSERT_EQ(m_node.StreamFill(1, head.data(), head.size()), 100u);
    ASSERT_EQ(m_node.Stream(1).m_writeOffset, 100);

    int load = -1, contiguous = -1;
    const uint8_t* at = stream.Peek(&load, &contiguous);
    EXPECT_EQ(load, 292);
    EXPECT_EQ(contiguous, 192);
    EXPECT_EQ(at, m_node.Stream(1).m_buffer + 8000);
    EXPECT_EQ(stream.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 292);

    Bytes copy(292, 0);
    ASSERT_EQ(stream.Read(copy.data(), 292), KVAPI_OK);
    Bytes want = tail;
    want.insert(want.end(), head.begin(), head.end());
    EXPECT_EQ(copy, want);
    EXPECT_EQ(stream.Read(copy.data(), 0), KVAPI_OK);
    EXPECT_EQ(stream.Read(copy.data(), -1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(stream.Read(copy.data(), 293), KVAPI_E_INVALID_SIZE);
    // Read left the offset alone, so the full 292 bytes can still be released here; 8000 + 292
    // wraps to 100.
    ASSERT_EQ(stream.Advance(292), KVAPI_OK);
    int offset = -1;
    EXPECT_EQ(stream.GetReadOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 100);
    EXPECT_EQ(m_node.Stream(1).m_readOffset, 100) << "the driver was told";

    // While idle the handle reports nothing waiting, whatever the ring holds.
    Produce(stream, 50, 0x22);
    ASSERT_EQ(stream.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(stream.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    EXPECT_EQ(stream.GetReadOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 0);
    // A null pointer means idle. A receiving stream with an empty ring gives a pointer and a load
    // of 0 instead, which the pattern test relies on.
    EXPECT_EQ(stream.Peek(&load, &contiguous), nullptr);
    EXPECT_EQ(contiguous, 0);
    EXPECT_EQ(stream.Read(copy.data(), 1), KVAPI_E_IDLE);
    EXPECT_EQ(stream.ReadAndAdvance(copy.data(), 1), KVAPI_E_IDLE);
    EXPECT_EQ(stream.Advance(1), KVAPI_E_IDLE);
    EXPECT_EQ(stream.SetReadOffset(0), KVAPI_E_IDLE);
}

TEST_F(KvBb2RxStreamTest, OffsetsOutsideTheDataAreRefused)
{
    KvBb2RxStream stream;
    Start(stream, 4096);
    Produce(stream, 100, 0x33);
    EXPECT_EQ(stream.Advance(101), KVAPI_E_INVALID_SIZE) << "more than arrived";
    EXPECT_EQ(stream.Advance(-1), KVAPI_E_INVALID_SIZE);
    for (int offset : {-1, 4096, INT32_MAX}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(stream.SetReadOffset(offset), KVAPI_E_INVALID_ARG);
    }
    int offset = -1;
    EXPECT_EQ(stream.GetReadOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 0);
    // The last byte of the ring is a legal offset although just 100 bytes have arrived:
    // SetReadOffset checks against the ring size, while Advance checks against the load.
    ASSERT_EQ(stream.SetReadOffset(4095), KVAPI_OK);

    Bytes byte(1);
    ASSERT_EQ(stream.SetReadOffset(10), KVAPI_OK);
    ASSERT_EQ(stream.ReadAndAdvance(byte.data(), 1), KVAPI_OK);
    EXPECT_EQ(byte[0], 0x33);
    EXPECT_EQ(m_node.Stream(1).m_readOffset, 11);

    // A write offset from the driver outside the ring is not believed.
    m_host.AddFault(SimFault{.m_code = SimBb2Device::StreamCode,
                             .m_mutateReply = [](uint8_t* reply, size_t) { reply[8] = 0x00; reply[9] = 0x20; }});
    int load = -1;
    EXPECT_EQ(stream.GetFifoLoad(&load), KVAPI_E_DEV_DRIVER);
    // The reply was changed to hold 0x2000, or 8192, in a ring of 4096 bytes. The caller's
    // variable is not written on failure.
    EXPECT_EQ(load, -1);
    // Sets the top bit of the same field, which makes the write offset negative.
    m_host.AddFault(SimFault{.m_code = SimBb2Device::StreamCode,
                             .m_mutateReply = [](uint8_t* reply, size_t) { reply[11] = 0x80; }});
    int contiguous = -1;
    EXPECT_EQ(stream.Peek(&load, &contiguous), nullptr);
}

TEST_F(KvBb2RxStreamTest, APatternWrittenInRandomChunksArrivesWhole)
{
    // 3 MiB is 48 laps of the 64 KiB ring, and stays below the 16 MiB within which Counting is
    // distinctive.
    constexpr size_t kTotal = 3 << 20;
    KvBb2RxStream stream;
    Start(stream, 64 * 1024);
    // The device side: a counting pattern in chunks of random size, as fast as the ring
    // takes them.
    std::atomic<bool> stop{false};
    std::thread device([&] {
        std::mt19937 random(7);
        // The upper bound equals the pattern buffer's size; raising one without the other would
        // overrun it.
        std::uniform_int_distribution<size_t> chunk(1, 20000);
        Bytes pattern(20000);
        size_t sent = 0;
        while (sent < kTotal && !stop) {
            const size_t n = std::min(chunk(random), kTotal - sent);
            for (size_t i = 0; i < n; ++i)
                pattern[i] = Counting(sent + i);
            size_t done = 0;
            while (done < n && !stop) {
                // A nearly full ring takes part of a chunk, so the rest is offered again until the
                // reader has made room.
                done += m_node.StreamFill(stream.Stream(), pattern.data() + done, n - done);
                if (done < n)
                    std::this_thread::yield();
            }
            sent += done;
        }
    });

    // The reader alternates between reading in place and copying out.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> take(1, 30000);
    size_t received = 0;
    size_t mismatches = 0;
    Bytes copy(30000);
    KVAPI_RESULT failed = KVAPI_OK;
    // If bytes were lost the reader would wait forever; the time limit turns that into a failed
    // comparison of received with kTotal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; received < kTotal && failed == KVAPI_OK &&
                        std::chrono::steady_clock::now() < deadline;
         ++round) {
        int load = 0, contiguous = 0;
        const uint8_t* at = stream.Peek(&load, &contiguous);
        if (at == nullptr) {
            failed = KVAPI_E_DEV_DRIVER;
            break;
        }
        if (load == 0) {
            std::this_thread::yield();
            continue;
        }
        // The load seen by Peek can only grow until this thread advances, so n bytes are still
        // there for the calls below.
        const int n = std::min(load, take(random));
        if (round % 2 == 0) {
            // Reading in place must stop at the end of the ring; the copying branch is the one
            // that crosses it.
            const int direct = std::min(n, contiguous);
            for (int i = 0; i < direct; ++i)
                mismatches += at[i] != Counting(received + size_t(i));
            // Comes after the comparison, because advancing lets the device overwrite these bytes.
            failed = stream.Advance(direct);
            received += size_t(direct);
        } else {
            if ((failed = stream.ReadAndAdvance(copy.data(), n)) != KVAPI_OK)
                break;
            for (int i = 0; i < n; ++i)
                mismatches += copy[size_t(i)] != Counting(received + size_t(i));
            received += size_t(n);
        }
    }
    // Needed before the join: if the reader gave up early, the ring stays full and the device
    // thread would loop without end.
    stop = true;
    device.join();
    EXPECT_EQ(failed, KVAPI_OK);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatches, 0u);
}
